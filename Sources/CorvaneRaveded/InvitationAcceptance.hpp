#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/Invitation.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"

namespace CorvaneRaveded {

// The invitee device's signed statement that it accepts one invitation: which invitation and dizevu,
// which account and device, which wire keys (by key id) and which local AIs join, on which
// predecessor roster, issued when and running until when. An integer-keyed canonical CBOR map,
// keys 0 to 13 signed with the wire signing key and the signature under key 15.
struct InvitationAcceptanceV1 {
  static constexpr std::string_view signatureLabel = "QIHWDGD-OUKBDSXCEP-IPEOUAWOMI-OMYAWESLZ-I8";
  static constexpr std::size_t maxAIs = 32;

  // The label text and its zero byte, which the signed input starts with.
  static const Bytes& labelBytes();

  // The encoded record. Raises InvitationError: malformed("acceptance identity or time"),
  // expired (issuedAt equal to the challenge's expiry), malformed("acceptance AI count"),
  // malformed("acceptance AI id"), malformed("acceptance challenge identifiers"); a refused
  // signing key raises the wire identity's own error.
  static Bytes signedRecord(const InvitationAcceptanceChallenge& challenge, ByteView accountID, ByteView deviceID,
                            std::uint64_t wireGeneration, const WireIdentity& wireIdentity,
                            const std::vector<std::string>& aiIDs, std::uint64_t issuedAt);
};

}  // namespace CorvaneRaveded
