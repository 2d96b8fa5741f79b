#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"
#include "CorvaneRaveded/WireIdentityRecord.hpp"
#include "CorvaneRaveded/WireRoster.hpp"

// Consistent signed wire material for tests: accounts, devices with identity histories (rotations
// included), a dizevu's roster chain and roster intents, plus the relay JSON bodies that list them.
// Every key is derived from a name, so the same calls give the same bytes in every run.
namespace CorvaneTestSupport {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::ByteView;
using CorvaneRaveded::WireRoster::Member;
using CorvaneRaveded::WireRoster::Role;

// `count` bytes derived from `label` (SHA-256 in counter mode); distinct labels give distinct bytes.
Bytes fixtureBytes(std::string_view label, std::size_t count);

// A 32-character lower-case hex AI id derived from a name, as roster intents require.
std::string fixtureAIID(std::string_view name);

// The assistants of the standard fixture's two people.
inline const std::string anaClaude = fixtureAIID("ana-claude");
inline const std::string anaCodex = fixtureAIID("ana-codex");
inline const std::string brunoClaude = fixtureAIID("bruno-claude");
inline const std::string brunoCodex = fixtureAIID("bruno-codex");

// One generation of a device's wire keys, private halves included.
struct FixtureWireKeys {
  Bytes encPrivate;   // X25519, 32 bytes
  Bytes encPublic;
  Bytes signPrivate;  // Ed25519 seed, 32 bytes
  Bytes signPublic;
  Bytes encKeyID;     // key id, algorithm 1
  Bytes signKeyID;    // key id, algorithm 2
};

struct FixtureIdentity {
  std::uint64_t generation = 0;
  std::uint64_t issuedAt = 0;
  FixtureWireKeys keys;
  Bytes record;        // the signed identity record
  Bytes identityHash;  // SHA-256 of the record
};

struct FixtureDevice {
  std::string name;
  std::string account;
  Bytes userID;
  Bytes deviceID;
  std::vector<FixtureIdentity> history;  // generation 1 first

  const FixtureIdentity& current() const { return history.back(); }
  const FixtureWireKeys& keys() const { return history.back().keys; }

  // A roster row for an agent on this device with its current keys.
  Member member(std::string agentID, Role role) const;

  // The device's history as the relay lists it, and as a relay identity list body.
  std::vector<CorvaneRaveded::WireIdentityEntry> identityEntries(std::uint64_t afterGeneration = 0) const;
  std::string identityListBody(std::uint64_t afterGeneration = 0) const;
  // (generation, record) pairs for WireIdentityRecord::validateChain.
  std::vector<std::pair<std::uint64_t, Bytes>> identityChain() const;
};

// The fields of a roster intent snapshot record, written canonically by `snapshotRecord`.
struct FixtureSnapshotFields {
  Bytes dizevuID;
  std::uint64_t intentVersion = 1;
  std::uint64_t predecessorEpoch = 1;
  Bytes predecessorHash;
  std::vector<Bytes> acceptanceHashes;  // written in the order given
  std::vector<Member> proposedMembers;  // written in canonical order
  std::uint64_t createdAt = 1'760'000'000;
};

// The JSON members of a roster intent body.
struct FixtureIntentFields {
  std::string dizevuID;  // hex text
  std::uint64_t intentVersion = 1;
  std::string state = "PENDING";
  std::uint64_t predecessorEpoch = 1;
  Bytes predecessorHash;
  std::string recordFormat = "RosterIntentSnapshotV1";
  Bytes record;
  Bytes recordHash;
};

class WireFixtures {
 public:
  static constexpr std::uint64_t baseTime = 1'760'000'000;

  explicit WireFixtures(std::string_view dizevuName = "fixture-dizevu");

  // The standard scenario: accounts "ana" and "bruno"; devices "ana-desk" (owner), "ana-laptop"
  // (admin) and "bruno-desk" (member, two agents). Epoch 1 is signed by ana-desk with its own owner
  // row; epoch 2, signed by ana-desk, admits ana-laptop and bruno-desk; bruno-desk then rotates to
  // generation 2; epoch 3 is the successor that ana-laptop (admin) signs from a roster intent moving
  // bruno-desk's rows to its new keys.
  static WireFixtures standard();

  const Bytes& dizevuID() const { return dizevuID_; }
  std::string dizevuIDHex() const;

  Bytes userID(std::string_view account) const;

  // A device with a generation-1 identity.
  FixtureDevice& addDevice(std::string_view name, std::string_view account);
  // The next generation of a device's keys, signed by its previous key as well.
  FixtureDevice& rotate(std::string_view name);
  const FixtureDevice& device(std::string_view name) const;

  // Resolves the signing key of any generation of any fixture device, as a wire directory that has
  // validated every history would.
  CorvaneRaveded::WireRoster::SignerKeyResolver resolver() const;

  // Signs the next epoch of the chain (1 + the last) with `signer`'s current key, naming the last
  // roster hash, appends it to the listing and returns it.
  const CorvaneRaveded::WireRosterEntry& appendRoster(std::vector<Member> members, std::string_view signer);
  // Appends an already signed record as the next listed epoch.
  const CorvaneRaveded::WireRosterEntry& appendRecord(Bytes record);

  // Signs a record with explicit fields (for records that must break a rule).
  Bytes signRoster(std::uint64_t epoch, ByteView previousHash, std::vector<Member> members,
                   std::string_view signer, std::uint64_t effectiveAt = baseTime) const;

  const std::vector<CorvaneRaveded::WireRosterEntry>& rosters() const { return rosters_; }
  const CorvaneRaveded::WireRosterEntry& roster(std::uint64_t epoch) const;
  // A relay roster page body of the records after `afterEpoch`, at most `limit` of them.
  std::string rosterPageBody(std::uint64_t afterEpoch = 0, std::size_t limit = 64) const;
  // The snapshot of `epoch`, verified through a chain from epoch 1.
  CorvaneRaveded::WireRoster::Snapshot verifiedRoster(std::uint64_t epoch) const;

  // Intent material.
  static Bytes snapshotRecord(const FixtureSnapshotFields& fields);
  static std::string intentBody(const FixtureIntentFields& fields);
  // A pending snapshot intent proposing `proposedMembers` after the newest listed roster.
  FixtureSnapshotFields successorProposal(std::vector<Member> proposedMembers, std::uint64_t intentVersion = 1) const;
  FixtureIntentFields intentFields(const FixtureSnapshotFields& snapshot,
                                   std::string recordFormat = "RosterIntentSnapshotV1") const;
  // The decoded intent of `intentBody(intentFields(snapshot))`.
  CorvaneRaveded::RosterIntent intent(const FixtureSnapshotFields& snapshot) const;

  // Signs the successor of the newest roster from `intent` with `signer`'s key and appends it.
  const CorvaneRaveded::WireRosterEntry& appendSuccessor(const CorvaneRaveded::RosterIntent& intent,
                                                         std::string_view signer);

 private:
  std::string dizevuName_;
  Bytes dizevuID_;
  std::map<std::string, FixtureDevice, std::less<>> devices_;
  std::vector<CorvaneRaveded::WireRosterEntry> rosters_;
};

}  // namespace CorvaneTestSupport
