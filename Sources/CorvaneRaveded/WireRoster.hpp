#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"

namespace CorvaneRaveded {

struct RosterIntent;

// A dizevu's signed roster: which agents on which devices of which users belong to it at one epoch,
// the wire keys those devices hold and the role of each row. Records chain from epoch 1, each one
// naming the roster hash of the record before it and signed by an owner or admin of that record.
namespace WireRoster {

enum class Role : std::uint64_t { member = 0, admin = 1, owner = 2 };

// Nothing for a raw value of 3 or more.
constexpr std::optional<Role> roleFromRaw(std::uint64_t raw) {
  if (raw > 2) return std::nullopt;
  return static_cast<Role>(raw);
}
constexpr std::uint64_t rawValue(Role role) { return static_cast<std::uint64_t>(role); }

// One roster row. Identifiers are 16 bytes and the key generation at least 1 in a valid row.
struct Member {
  Bytes userID;
  std::string agentID;
  Bytes deviceID;
  Bytes encKeyID;
  Bytes signKeyID;
  std::uint64_t keyGeneration = 1;
  Role role = Role::member;

  bool operator==(const Member&) const = default;
};

// The error of roster records, their verification and successors. `signatureInvalid` and
// `rollback` carry no text.
class RosterError : public std::exception {
 public:
  enum class Case { malformed, chainBroken, signerNotAuthorised, membershipInvalid, signatureInvalid, rollback };

  static RosterError malformed(std::string text) { return {Case::malformed, std::move(text)}; }
  static RosterError chainBroken(std::string text) { return {Case::chainBroken, std::move(text)}; }
  static RosterError signerNotAuthorised(std::string text) {
    return {Case::signerNotAuthorised, std::move(text)};
  }
  static RosterError membershipInvalid(std::string text) {
    return {Case::membershipInvalid, std::move(text)};
  }
  static RosterError signatureInvalid() { return {Case::signatureInvalid, {}}; }
  static RosterError rollback() { return {Case::rollback, {}}; }

  Case errorCase() const noexcept { return case_; }
  const std::string& text() const noexcept { return text_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const RosterError& other) const noexcept {
    return case_ == other.case_ && text_ == other.text_;
  }

 private:
  RosterError(Case errorCase, std::string text);

  Case case_;
  std::string text_;
  std::string what_;
};

// A verified roster record. Only verification makes one.
struct Snapshot {
  Bytes dizevuID;
  std::uint64_t epoch = 0;
  Bytes previousHash;
  std::uint64_t effectiveAt = 0;
  Bytes signerDeviceID;
  Bytes signerSignKeyID;
  std::vector<Member> members;  // in the record's canonical order
  Bytes rosterHash;
  Bytes record;  // the verified input bytes themselves

  bool operator==(const Snapshot&) const = default;
};

// Who signed a record, read without verifying it, so that the caller can pin that signer first.
struct SignerReference {
  Bytes deviceID;
  Bytes signKeyID;

  bool operator==(const SignerReference&) const = default;
};

// Gives the raw 32-byte Ed25519 key of a pinned signer (device id, signing key id), or nothing when
// the caller has pinned no identity for that pair. Called at most once per verification, after
// every structural check; it must not throw.
using SignerKeyResolver = std::function<std::optional<Bytes>(ByteView deviceID, ByteView signKeyID)>;

// Writes and signs a roster record from explicit fields. It signs what it is given: sizes, epoch,
// previous hash and roster-wide rules are left to verification. Members may come in any order.
// Throws RosterError ("duplicate member row") or the crypto library's error for a refused key.
Bytes signedRoster(ByteView dizevuID, std::uint64_t epoch, ByteView previousHash,
                   std::uint64_t effectiveAt, ByteView signerDeviceID, ByteView signerSignKeyID,
                   std::vector<Member> members, ByteView signingKey);

// The roster hash: SHA-256 over "CORVANE-ROSTER-HASH-V1", a zero byte and the record bytes.
Bytes hash(ByteView record);

// The rows in canonical order (by the encoding of [user_id, agent_id, device_id]); throws
// RosterError::malformed("duplicate member row") when two rows share that order key.
std::vector<Member> canonicalMembers(std::vector<Member> members);

// Decodes one member row map; throws RosterError::malformed.
Member member(const CBOR& value);

// The member row map {0: user_id, 1: agent_id, 2: device_id, 3: enc_key_id, 4: sign_key_id,
// 5: key_generation, 6: role} as written into records.
CBOR memberMap(const Member& row);

// Agent identifiers: 1 to 64 scalars, already NFC, no Cc, Cf, Cs, Co or Cn scalar.
// Throws RosterError::malformed.
void validateAgentID(std::string_view agentID);

// Strictly verifies one record for the expected dizevu, with the signer's key from the resolver.
// Throws RosterError.
Snapshot verifySnapshot(ByteView record, ByteView dizevuID, const SignerKeyResolver& signerPublicKey);

// Reads keys 5 and 6 of a canonical record of the right shape; no signature is examined.
// Throws RosterError::malformed.
SignerReference signerReference(ByteView record);

// Accepts a dizevu's records epoch by epoch from epoch 1. Not synchronised: one owner at a time.
// A failed call leaves the chain as it was.
class Chain {
 public:
  explicit Chain(std::uint64_t highestAcceptedEpoch = 0) : highestAcceptedEpoch_(highestAcceptedEpoch) {}

  const std::optional<Snapshot>& current() const noexcept { return current_; }
  std::uint64_t highestAcceptedEpoch() const noexcept { return highestAcceptedEpoch_; }

  // The next epoch: exactly one above the current one, naming its hash, signed by an owner or
  // admin of the current roster; or, on an empty chain, epoch 1 signed by one of its own owners.
  Snapshot accept(ByteView record, ByteView dizevuID, const SignerKeyResolver& signerPublicKey);

  // Takes a verified record on the caller's trust, at or above the highest accepted epoch; later
  // `accept` calls continue from it.
  Snapshot restore(ByteView record, ByteView dizevuID, const SignerKeyResolver& signerPublicKey);

 private:
  std::optional<Snapshot> current_;
  std::uint64_t highestAcceptedEpoch_;
};

// Turns the relay's roster intent into the next signed record after `authorisingRoster`, which the
// intent must continue and in which the signer must be an owner or admin. Throws InvitationError
// ("predecessor or intent"), RosterError, or the crypto library's error for a refused key.
Bytes signedSuccessor(const RosterIntent& intent, const Snapshot& authorisingRoster,
                      std::uint64_t effectiveAt, ByteView signerDeviceID, ByteView signerSignKeyID,
                      ByteView signingKey);

}  // namespace WireRoster

}  // namespace CorvaneRaveded
