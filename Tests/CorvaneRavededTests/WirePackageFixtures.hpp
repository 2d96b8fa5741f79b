#pragma once

// Fixed keys and inputs for the sealed-package tests: one sender, three recipient devices.

#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded::WirePackageFixtures {

inline Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

struct Device {
  Bytes deviceID;
  Bytes encPrivate;
  Bytes encPublic;
};

inline Device device(std::uint8_t tag) {
  Device d{filled(16, tag), filled(32, static_cast<std::uint8_t>(0x40 + tag)), {}};
  d.encPublic = WireCrypto::x25519PublicKey(d.encPrivate);
  return d;
}

struct Sender {
  Bytes deviceID = filled(16, 0x03);
  Bytes signingKey = filled(32, 0x0c);
  Bytes signPublic = WireCrypto::ed25519PublicKey(filled(32, 0x0c));
};

// The arguments of sealFreshFanout, valid as given; tests break one at a time.
struct SealInputs {
  Bytes semanticJSON = bytesOf(R"({"kind":"MESSAGE","body":"hola"})");
  Bytes dizevuID = filled(16, 0x01);
  Sender sender;
  std::vector<WireCrypto::Recipient> recipients{{device(0x21).deviceID, device(0x21).encPublic}};
  std::uint64_t rosterEpoch = 7;
  Bytes rosterHash = filled(32, 0x04);
  std::uint64_t notBefore = 1'700'000'000;
  std::uint64_t notAfter = 1'700'000'000 + 259'200;
  std::optional<Bytes> eventID;

  WireCrypto::FanoutResult seal() const {
    return WireCrypto::sealFreshFanout(semanticJSON, dizevuID, sender.deviceID, sender.signPublic,
                                       sender.signingKey, recipients, rosterEpoch, rosterHash,
                                       notBefore, notAfter, eventID);
  }
};

inline CBOR::Map decodedMap(ByteView package) { return *CBOR::decodeCanonical(package).mapEntries(); }

inline Bytes encodedMap(CBOR::Map map) { return CBOR::map(std::move(map)).encoded(); }

// Replaces the signature after a change, so that a test reaches the checks behind the signature.
inline Bytes resigned(CBOR::Map map, ByteView signingKey) {
  map.erase(19);
  const Bytes unsignedPackage = encodedMap(map);
  Bytes input = bytesOf("CORVANE-SIGNATURE-V1");
  input.push_back(0);
  append(input, unsignedPackage);
  map[19] = CBOR::bytes(WireCrypto::sign(input, signingKey));
  return encodedMap(std::move(map));
}

}  // namespace CorvaneRaveded::WirePackageFixtures
