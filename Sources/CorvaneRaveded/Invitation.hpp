#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/InvitationError.hpp"

namespace CorvaneRaveded {

// An invitation's bearer token and the deep link "corvane://invite/" + token that carries it.
// The token rule: 32 to 256 characters, each an ASCII letter, an ASCII digit, "_" or "-".
struct InvitationLink {
  std::string token;

  bool operator==(const InvitationLink&) const = default;

  // Raises InvitationError::malformed("invitation token") for a token outside the rule.
  static InvitationLink fromToken(std::string_view token);
  // Scheme "corvane" and host "invite" in any letter case and exactly one path segment, else
  // malformed("invitation deep link"); a segment outside the token rule is malformed("invitation
  // token"). Port, user information, query and fragment are not looked at.
  static InvitationLink fromURL(std::string_view url);

  static bool isValidToken(std::string_view token);

  // "corvane://invite/" + token.
  std::string url() const;
};

// What the relay answers when an invitation is created.
struct InvitationCreated {
  std::string invitationID;
  std::string token;
  std::string deepLink;
  std::uint64_t expiresAt = 0;

  bool operator==(const InvitationCreated&) const = default;

  static InvitationCreated decode(ByteView body);
};

// The public view of an invitation, readable with the token alone.
struct InvitationPreview {
  std::string invitationID;
  std::string dizevuID;
  std::string dizevuName;
  std::string ownerDisplayName;
  std::uint64_t expiresAt = 0;

  bool operator==(const InvitationPreview&) const = default;

  static InvitationPreview decode(ByteView body);
};

// The challenge that an invitee's signed acceptance answers.
struct InvitationAcceptanceChallenge {
  std::string invitationID;
  std::string dizevuID;
  std::uint64_t predecessorEpoch = 0;
  Bytes predecessorHash;  // 32 bytes
  std::uint64_t expiresAt = 0;

  bool operator==(const InvitationAcceptanceChallenge&) const = default;

  static InvitationAcceptanceChallenge decode(ByteView body);
};

// How far an acceptance has come.
struct InvitationAcceptanceStatus {
  enum class State { bound, pendingRoster, active, expired, revoked, cancelled };

  std::string invitationID;
  State state = State::bound;
  std::uint64_t expiresAt = 0;

  bool operator==(const InvitationAcceptanceStatus&) const = default;

  static InvitationAcceptanceStatus decode(ByteView body);
};

std::string_view rawValue(InvitationAcceptanceStatus::State state);
template <>
std::optional<InvitationAcceptanceStatus::State> fromRawValue<InvitationAcceptanceStatus::State>(std::string_view text);

}  // namespace CorvaneRaveded
