#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace EnrolmentAuthorisationFixtures {

using namespace CorvaneRaveded;

inline std::string labelledHex(ByteView label, ByteView data) {
  Bytes input(label.begin(), label.end());
  append(input, data);
  return Hex::encode(WireCrypto::sha256(input));
}

// A sound enrolment authorisation answer of the relay, built from its record; tests change one
// thing at a time. Record keys 1 to 8 hold 16 bytes of the key's number, except key 5, the
// labelled hash of the device code.
struct AuthorisationAnswer {
  std::map<std::uint64_t, CBORValue> record;
  JSONValue::Object members;  // members set here win over those derived from the record
  std::set<std::string> removed;

  explicit AuthorisationAnswer(std::string_view deviceCode = "device-code-0001") {
    record[0] = CBORValue::uint(1);
    for (std::uint64_t key = 1; key <= 8; ++key) record[key] = CBORValue::bytes(Bytes(16, static_cast<std::uint8_t>(key)));
    record[5] = CBORValue::bytes(*Hex::decode(labelledHex(AuthDomain::deviceCodeHash, viewOf(deviceCode))));
    record[9] = CBORValue::uint(1'800'000'000);
    record[10] = CBORValue::uint(1'800'000'300);
    record[15] = CBORValue::bytes(Bytes(64, 0x55));
    members["contract_version"] = JSONValue::integer(1);
    members["authorisation_kind"] = JSONValue::string("FIRST_DEVICE_BOOTSTRAP");
    members["issued_at"] = JSONValue::integer(1'800'000'000);
    members["expires_at"] = JSONValue::integer(1'800'000'300);
  }

  Bytes recordBytes() const {
    std::vector<CBOREntry> entries;
    for (const auto& [key, value] : record) entries.emplace_back(CBORValue::uint(key), value);
    return CanonicalCBOR::encode(CBORValue::map(entries));
  }

  // The members that repeat the record, as the relay writes them.
  JSONValue::Object complete() const {
    JSONValue::Object object = members;
    const char* names[] = {"", "authorisation_id", "account_id", "account_session_id", "grant_id",
                           "device_code_hash", "pair_request_hash", "device_auth_binding_hash", "nonce"};
    for (std::uint64_t key = 1; key <= 8; ++key) {
      if (!object.count(names[key])) {
        const auto bytes = record.at(key).byteValue();
        object[names[key]] = JSONValue::string(bytes ? Hex::encode(*bytes) : "");
      }
    }
    const Bytes bytes = recordBytes();
    if (!object.count("authorisation_record")) object["authorisation_record"] = JSONValue::string(CanonicalBase64::encode(bytes));
    if (!object.count("authorisation_hash")) {
      object["authorisation_hash"] = JSONValue::string(labelledHex(AuthDomain::bootstrapAuthorisationHash, bytes));
    }
    for (const auto& name : removed) object.erase(name);
    return object;
  }

  std::string json() const { return StrictJSON::write(JSONValue::object(complete())); }
};

}  // namespace EnrolmentAuthorisationFixtures
