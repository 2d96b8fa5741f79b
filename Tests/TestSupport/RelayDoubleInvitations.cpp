/*
 * Serves the invitation and removal routes of the relay double and maintains the roster intents
 * they leave pending. Accepting needs an invitation in state BOUND and moves it to PENDING_ROSTER;
 * from there it becomes ACTIVE when a published roster fulfils the intent, or EXPIRED when its
 * time runs out. Roster decisions start from relayDoubleLatestRoster, which verifies the stored
 * chain again on each call, and new intents come from relayDoubleSnapshotIntent. The handlers
 * share RelayDoubleState; those for POST ask replay first and store their result body last.
 */
#include <algorithm>

#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/InvitationAcceptance.hpp"
#include "CorvaneRaveded/RosterIntentSnapshot.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireIdentityRecord.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/RelayDoubleHandlers.hpp"
#include "TestSupport/RelayDoubleRosters.hpp"
#include "TestSupport/WireFixtures.hpp"

namespace TestSupport {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::ByteView;
using CorvaneRaveded::CBOREntry;
using CorvaneRaveded::CBORValue;
using CorvaneRaveded::JSONValue;
using CorvaneRaveded::WireRoster::Member;
using CorvaneRaveded::WireRoster::Role;
using namespace RelayDoubleHandlers;
namespace Hex = CorvaneRaveded::Hex;
namespace Base64 = CorvaneRaveded::CanonicalBase64;

// MARK: Rosters

CorvaneRaveded::WireRoster::SignerKeyResolver relayDoublePublishedSigners(const RelayDoubleState& state) {
  // The resolver keeps a reference to the state, not a copy, so it must not outlive that state. In
  // return it sees identity records published after it was made.
  return [&state](ByteView deviceID, ByteView signKeyID) -> std::optional<Bytes> {
    auto found = state.identities.find(Hex::encode(deviceID));
    if (found == state.identities.end()) return std::nullopt;
    try {
      std::optional<CorvaneRaveded::WireIdentityRecord::Validated> previous;
      for (const auto& entry : found->second) {
        // Each record is validated against the one before it, so the walk has to start at the
        // oldest. Testing every generation, not just the newest, lets a roster signed before a key
        // change still find its signer.
        previous = CorvaneRaveded::WireIdentityRecord::validate(entry.record, deviceID, entry.generation, previous);
        // The first argument of keyID separates the two kinds of key: 2 goes with signing keys and
        // 1 with encryption keys throughout these handlers.
        if (CorvaneRaveded::WireCrypto::keyID(2, previous->signPublic) == Bytes(signKeyID.begin(), signKeyID.end())) {
          return previous->signPublic;
        }
      }
    } catch (const std::exception&) {
    }
    // Reached when no key matches or when a record fails validation. A bad record ends the walk,
    // so keys published after it do not resolve, while a match before it has already been
    // returned.
    return std::nullopt;
  };
}

std::optional<CorvaneRaveded::WireRoster::Snapshot> relayDoubleLatestRoster(const RelayDoubleState& state,
                                                                            const std::string& dizevuID) {
  auto listed = state.rosters.find(dizevuID);
  const auto dizevuBytes = Hex::decode(dizevuID);
  if (listed == state.rosters.end() || listed->second.empty() || !dizevuBytes) return std::nullopt;
  try {
    CorvaneRaveded::WireRoster::Chain chain;
    const auto signers = relayDoublePublishedSigners(state);
    // Records go in by stored order, each building on those accepted before. An exception from any
    // of them gives nothing at all, not the last roster that was still accepted.
    for (const auto& entry : listed->second) chain.accept(entry.record, *dizevuBytes, signers);
    return chain.current();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Only builds the intent; the caller has to assign it to dizevu.intent. The version is taken from
// the intent stored there, so that one must still be in place when this is called.
RelayDoubleRosterIntent relayDoubleSnapshotIntent(const RelayDoubleState& state, const RelayDoubleDizevu& dizevu,
                                                  std::vector<Member> proposed, std::vector<Bytes> acceptanceHashes,
                                                  const std::string& recordFormat) {
  const auto latest = relayDoubleLatestRoster(state, dizevu.dizevuID);
  std::sort(acceptanceHashes.begin(), acceptanceHashes.end());
  // std::unique drops only neighbouring duplicates, which is why the sort comes first: {b, a, b}
  // becomes {a, b, b} and then {a, b}.
  acceptanceHashes.erase(std::unique(acceptanceHashes.begin(), acceptanceHashes.end()), acceptanceHashes.end());

  CorvaneTestSupport::FixtureSnapshotFields fields;
  fields.dizevuID = *Hex::decode(dizevu.dizevuID);
  // Counts on from the stored intent whatever its state, so a replaced or cancelled version number
  // is not used again: after version 3, cancelled or not, comes 4.
  fields.intentVersion = dizevu.intent.intentVersion + 1;
  // Without a verified roster the intent builds on epoch 0 and a hash of 32 zero bytes. With a
  // newest roster at epoch 4, predecessorEpoch is 4, the epoch built upon and not the one
  // proposed.
  fields.predecessorEpoch = latest ? latest->epoch : 0;
  fields.predecessorHash = latest ? latest->rosterHash : Bytes(32, 0);
  fields.acceptanceHashes = acceptanceHashes;
  fields.proposedMembers = proposed;
  fields.createdAt = static_cast<std::uint64_t>(state.now);

  RelayDoubleRosterIntent intent;
  intent.intentVersion = fields.intentVersion;
  intent.state = "PENDING";
  intent.predecessorEpoch = fields.predecessorEpoch;
  intent.predecessorHash = fields.predecessorHash;
  intent.recordFormat = recordFormat;
  intent.record = CorvaneTestSupport::WireFixtures::snapshotRecord(fields);
  intent.recordHash = CorvaneRaveded::RosterIntentSnapshotV1::recordHash(intent.record);
  // Canonical order matters because relayDoubleSuccessorMatchesIntent compares the whole lists.
  // The rows can be moved from here because the record above was made from a copy.
  intent.proposedMembers = CorvaneRaveded::WireRoster::canonicalMembers(std::move(proposed));
  intent.acceptanceHashes = std::move(acceptanceHashes);
  return intent;
}

bool relayDoubleSuccessorMatchesIntent(const RelayDoubleRosterIntent& intent,
                                       const CorvaneRaveded::WireRoster::Snapshot& successor) {
  if (intent.recordFormat == "DizevuBootstrapRosterIntentV1") return true;
  return successor.members == intent.proposedMembers;
}

// Reads the admitted hashes from dizevu.intent, so it must run while the fulfilled intent is still
// stored there. An acceptance whose hash is not in that intent stays PENDING_ROSTER.
void relayDoubleIntentFulfilled(RelayDoubleState& state, const RelayDoubleDizevu& dizevu) {
  for (auto& [token, invitation] : state.invitations) {
    if (invitation.dizevuID != dizevu.dizevuID || invitation.acceptanceState != "PENDING_ROSTER") continue;
    const auto& admitted = dizevu.intent.acceptanceHashes;
    if (std::find(admitted.begin(), admitted.end(), invitation.acceptanceHash) != admitted.end()) {
      invitation.acceptanceState = "ACTIVE";
    }
  }
}

void relayDoubleEndExpiredInvitations(RelayDoubleState& state) {
  if (!state.invitationsExpire) return;
  for (auto& [token, invitation] : state.invitations) {
    const bool open = invitation.acceptanceState == "BOUND" || invitation.acceptanceState == "PENDING_ROSTER";
    // The expiry moment itself counts as expired: with expiresAt 100 an invitation is left alone
    // at 99 and ended at 100. States other than the two open ones, such as ACTIVE, are not
    // touched.
    if (!open || state.now < static_cast<std::int64_t>(invitation.expiresAt)) continue;
    // Has to be read before the state is overwritten. It tells whether an acceptance may have to
    // be withdrawn from an intent; a BOUND invitation has none.
    const bool accepted = invitation.acceptanceState == "PENDING_ROSTER";
    invitation.acceptanceState = "EXPIRED";
    auto found = state.dizevus.find(invitation.dizevuID);
    if (!accepted || found == state.dizevus.end()) continue;
    RelayDoubleDizevu& dizevu = found->second;
    auto& intent = dizevu.intent;
    auto hashes = intent.acceptanceHashes;
    const auto ownHash = std::find(hashes.begin(), hashes.end(), invitation.acceptanceHash);
    // Only a pending snapshot intent that lists this acceptance is rewritten. Bootstrap and
    // removal intents, and snapshots built without this hash, stay as they are.
    if (intent.state != "PENDING" || intent.recordFormat != "RosterIntentSnapshotV1" || ownHash == hashes.end()) {
      continue;
    }
    hashes.erase(ownHash);
    if (hashes.empty()) {
      // With no acceptance left there is nothing to propose. Only the state changes, since hashes
      // is a local copy; the old rows remain in the intent, but the accept route merges only into
      // a PENDING one and so does not pick them up.
      intent.state = "CANCELLED";
      continue;
    }
    auto rows = intent.proposedMembers;
    // Both device and AI must match, so rows of other devices and rows for AIs not named in this
    // acceptance stay. If device D accepted a1 and a2, only the rows D/a1 and D/a2 go.
    std::erase_if(rows, [&](const Member& row) {
      return Hex::encode(row.deviceID) == invitation.acceptingDevice &&
             std::find(invitation.acceptedAIs.begin(), invitation.acceptedAIs.end(), row.agentID) !=
                 invitation.acceptedAIs.end();
    });
    // The intent is rebuilt, not edited, so that record, hash and rows agree again under a new
    // version. If version 5 held acceptances A and B and A expires, version 6 holds B alone. Here
    // intent is a reference to dizevu.intent, which the call reads before the assignment replaces
    // it.
    intent = relayDoubleSnapshotIntent(state, dizevu, std::move(rows), std::move(hashes), "RosterIntentSnapshotV1");
  }
}

namespace {

RelayDoubleAnswer notFound() { return RelayDoubleAnswer::error(404, "NOT_FOUND"); }

// The parentheses make the token the route's first capture, which invitationOf reads as
// captures[0].
constexpr const char* tokenPattern = "([A-Za-z0-9_-]{32,256})";

// Gives a pointer into the state's own map, so what the accept route writes through it persists.
// Null means that the token is unknown.
RelayDoubleInvitation* invitationOf(RelayDoubleCall& call) {
  auto found = call.state.invitations.find(call.captures[0]);
  return found == call.state.invitations.end() ? nullptr : &found->second;
}

// A device can hold several rows, one per AI; the first one found is returned, and callers take
// the device's role from it.
std::optional<Member> rowOf(const CorvaneRaveded::WireRoster::Snapshot& roster, const std::string& deviceID) {
  for (const Member& row : roster.members) {
    if (Hex::encode(row.deviceID) == deviceID) return row;
  }
  return std::nullopt;
}

// The keys in force of a device, from the identity records it published.
std::optional<CorvaneRaveded::WireIdentityRecord::Validated> currentIdentity(const RelayDoubleState& state,
                                                                            const std::string& deviceID) {
  auto found = state.identities.find(deviceID);
  if (found == state.identities.end() || found->second.empty()) return std::nullopt;
  std::vector<std::pair<std::uint64_t, Bytes>> chain;
  for (const auto& entry : found->second) chain.emplace_back(entry.generation, entry.record);
  try {
    // The chain is validated as a whole, so one bad record leaves the device without a current
    // identity. The signer resolver above differs: it can still return a key found ahead of the
    // bad record.
    return CorvaneRaveded::WireIdentityRecord::validateChain(chain, *Hex::decode(deviceID));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Checks a signed acceptance as the relay does: the invitation, its dizevu and the newest roster,
// the caller's account, device and wire keys in force, AIs the caller published, an issue time
// before the expiry, and the caller's wire signature. Gives the AI ids, or nothing when refused.
std::optional<std::vector<std::string>> acceptedAIs(const RelayDoubleCall& call, const RelayDoubleInvitation& invitation,
                                                    const CorvaneRaveded::WireRoster::Snapshot& latest,
                                                    const CorvaneRaveded::WireIdentityRecord::Validated& identity,
                                                    ByteView recordBytes) {
  CBORValue record;
  try {
    record = CorvaneRaveded::CanonicalCBOR::decodeStrict(recordBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::vector<std::uint64_t> keys{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
  // The key set must match exactly, with no extra or absent key. This is also what allows bytesAt
  // and uintAt to dereference the result of uintKeyed without a test, so a key read below must be
  // in this list.
  if (record.uintKeys() != keys) return std::nullopt;
  auto bytesAt = [&](std::uint64_t key) { return record.uintKeyed(key)->byteValue(); };
  auto uintAt = [&](std::uint64_t key) { return record.uintKeyed(key)->uintValue(); };
  const auto issuedAt = uintAt(12);
  // Keys 5 and 6 tie the acceptance to the newest roster: one signed over epoch 4 is refused once
  // epoch 5 is published, and the device needs a new challenge. Keys 7 to 9 do the same for the
  // device's wire keys, so an acceptance made before a key change no longer passes. The test of
  // issuedAt must stay ahead of its dereference.
  if (uintAt(0) != 1u || bytesAt(1) != Hex::decode(invitation.invitationID) ||
      bytesAt(2) != Hex::decode(invitation.dizevuID) || bytesAt(3) != Hex::decode(call.device->accountID) ||
      bytesAt(4) != Hex::decode(call.device->deviceID) || uintAt(5) != latest.epoch || bytesAt(6) != latest.rosterHash ||
      uintAt(7) != identity.generation || bytesAt(8) != CorvaneRaveded::WireCrypto::keyID(1, identity.encPublic) ||
      bytesAt(9) != CorvaneRaveded::WireCrypto::keyID(2, identity.signPublic) || uintAt(11) != 0u || !issuedAt ||
      uintAt(13) != invitation.expiresAt || *issuedAt >= invitation.expiresAt) {
    return std::nullopt;
  }
  const auto aiArray = record.uintKeyed(10);
  const auto* ais = aiArray->arrayElements();
  if (ais == nullptr || ais->empty()) return std::nullopt;
  std::vector<std::string> aiIDs;
  for (const CBORValue& element : *ais) {
    const auto aiID = element.textValue();
    if (!aiID) return std::nullopt;
    auto agent = call.state.agents.find(*aiID);
    // An AI must be registered to the calling device; one unknown or foreign id refuses the entire
    // acceptance, not just that AI.
    if (agent == call.state.agents.end() || agent->second.deviceID != call.device->deviceID) return std::nullopt;
    aiIDs.push_back(*aiID);
  }
  // A signature cannot cover itself, so entry 15 is left out: of the 15 entries, 14 are encoded
  // again and verified behind the label. This works because strict decoding admits only the
  // canonical encoding, so encoding again gives the bytes that were signed.
  std::vector<CBOREntry> unsignedEntries;
  for (const auto& entry : *record.mapEntries()) {
    if (entry.key.uintValue() != 15u) unsignedEntries.push_back(entry);
  }
  Bytes input = CorvaneRaveded::InvitationAcceptanceV1::labelBytes();
  CorvaneRaveded::append(input, CorvaneRaveded::CanonicalCBOR::encode(CBORValue::map(unsignedEntries)));
  const auto signature = bytesAt(15);
  if (!signature || !CorvaneRaveded::WireCrypto::verify(*signature, input, identity.signPublic)) return std::nullopt;
  return aiIDs;
}

// Reports the stored state as it is; the expiry is passed on without being compared with the
// clock.
std::string invitationStatusJSON(const RelayDoubleInvitation& invitation) {
  return CorvaneRaveded::StrictJSON::write(JSONValue::object({
      {"contract_version", JSONValue::integer(1)},
      {"expires_at", JSONValue::integer(static_cast<std::int64_t>(invitation.expiresAt))},
      {"invitation_id", JSONValue::string(invitation.invitationID)},
      {"state", JSONValue::string(invitation.acceptanceState)},
  }));
}

void registerInvitationLifecycleRoutes(RelayDouble& relay) {
  // Any device with a row in the dizevu's newest roster may invite.
  relay.addRoute("POST", "/dizevus/([0-9a-f]{32})/invitations", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    std::string slot;
    // Comes before all checks so that a retry gets the first token back instead of creating a
    // second invitation. Since only successful results are stored, a refused request can be sent
    // again under the same key.
    if (auto answer = replay(call, contractType, 201, slot)) return *answer;
    auto body = bodyObject(call.request);
    if (!body || body->size() != 3 || member(*body, "role") != "MEMBER" || !body->count("expires_at") ||
        body->at("contract_version").int64Value() != 1) {
      return invalid();
    }
    const auto expiresAt = body->at("expires_at").int64Value();
    auto dizevu = call.state.dizevus.find(call.captures[0]);
    // A negative time is refused because it is cast to an unsigned type below, where -1 would turn
    // into the largest possible expiry.
    if (!expiresAt || *expiresAt < 0) return invalid();
    if (dizevu == call.state.dizevus.end()) return notFound();
    const auto latest = relayDoubleLatestRoster(call.state, dizevu->first);
    // A dizevu without a verifiable roster and a device without a row in it get the same refusal.
    if (!latest || !rowOf(*latest, call.device->deviceID)) return refused();
    RelayDoubleInvitation invitation;
    invitation.invitationID = relayDoubleRandomHex(16);
    invitation.token = relayDoubleRandomToken();
    invitation.dizevuID = dizevu->first;
    invitation.creatorDevice = call.device->deviceID;
    invitation.expiresAt = static_cast<std::uint64_t>(*expiresAt);
    // The token is the map key because the other invitation routes carry only the token in their
    // path.
    call.state.invitations[invitation.token] = invitation;
    const std::string result = CorvaneRaveded::StrictJSON::write(JSONValue::object({
        {"contract_version", JSONValue::integer(1)},
        {"deep_link", JSONValue::string("corvane://invite/" + invitation.token)},
        {"expires_at", JSONValue::integer(*expiresAt)},
        {"invitation_id", JSONValue::string(invitation.invitationID)},
        {"token", JSONValue::string(invitation.token)},
    }));
    call.state.idempotentAnswers[slot] = result;
    return RelayDoubleAnswer::json(201, result);
  });

  // The preview is public: it refuses a request that carries any credential.
  relay.addRoute("GET", std::string("/invitations/") + tokenPattern, RelayDoubleAuth::none, [](RelayDoubleCall& call) {
    if (call.request.header("Authorization") || call.request.header("DPoP")) return invalid();
    const RelayDoubleInvitation* invitation = invitationOf(call);
    if (invitation == nullptr) return notFound();
    // The lookup by at relies on the create route, which makes invitations only for a dizevu it
    // has found; it would throw if that dizevu were gone.
    const auto& dizevu = call.state.dizevus.at(invitation->dizevuID);
    return RelayDoubleAnswer::json(200, CorvaneRaveded::StrictJSON::write(JSONValue::object({
                                            {"contract_version", JSONValue::integer(1)},
                                            {"dizevu_id", JSONValue::string(invitation->dizevuID)},
                                            {"dizevu_name", JSONValue::string(dizevu.name)},
                                            {"expires_at", JSONValue::integer(static_cast<std::int64_t>(invitation->expiresAt))},
                                            {"invitation_id", JSONValue::string(invitation->invitationID)},
                                            {"owner_display_name", JSONValue::string("Owner")},
                                            {"role", JSONValue::string("MEMBER")},
                                        })));
  });

  relay.addRoute("GET", std::string("/invitations/") + tokenPattern + "/acceptance-challenge", RelayDoubleAuth::device,
                 [](RelayDoubleCall& call) {
                   const RelayDoubleInvitation* invitation = invitationOf(call);
                   if (invitation == nullptr) return notFound();
                   // The epoch and hash sent here are the values acceptedAIs later expects under
                   // keys 5 and 6, so an acceptance has to be signed over this answer. Without a
                   // verified roster there is nothing to sign over, hence the conflict.
                   const auto latest = relayDoubleLatestRoster(call.state, invitation->dizevuID);
                   if (!latest) return conflict();
                   return RelayDoubleAnswer::json(
                       200, CorvaneRaveded::StrictJSON::write(JSONValue::object({
                                {"contract_version", JSONValue::integer(1)},
                                {"dizevu_id", JSONValue::string(invitation->dizevuID)},
                                {"expires_at", JSONValue::integer(static_cast<std::int64_t>(invitation->expiresAt))},
                                {"invitation_id", JSONValue::string(invitation->invitationID)},
                                {"predecessor_epoch", JSONValue::integer(static_cast<std::int64_t>(latest->epoch))},
                                {"predecessor_hash", JSONValue::string(Hex::encode(latest->rosterHash))},
                            })));
                 });

  // An accepted invitation joins the dizevu's pending snapshot intent: the newest roster with a row
  // per accepted AI (the role its device already holds, else member), together with the
  // acceptances already pending on the same roster.
  relay.addRoute("POST", std::string("/invitations/") + tokenPattern + "/accept", RelayDoubleAuth::device,
                 [](RelayDoubleCall& call) {
                   std::string slot;
                   // Must precede the state check: after a success the invitation is
                   // PENDING_ROSTER, and a plain retry would otherwise get a conflict instead of
                   // its first answer.
                   if (auto answer = replay(call, contractType, 200, slot)) return *answer;
                   RelayDoubleInvitation* invitation = invitationOf(call);
                   if (invitation == nullptr) return notFound();
                   auto body = bodyObject(call.request);
                   const auto record = body && body->size() == 2 && body->at("contract_version").int64Value() == 1
                                           ? Base64::decode(member(*body, "acceptance_record"))
                                           : std::nullopt;
                   if (!record) return invalid();
                   // Lets an invitation be accepted once; a second attempt under another
                   // idempotency key ends here, as does one after expiry.
                   if (invitation->acceptanceState != "BOUND") return conflict();
                   auto& dizevu = call.state.dizevus.at(invitation->dizevuID);
                   const auto latest = relayDoubleLatestRoster(call.state, dizevu.dizevuID);
                   const auto identity = currentIdentity(call.state, call.device->deviceID);
                   if (!latest || !identity) return conflict();
                   const auto aiIDs = acceptedAIs(call, *invitation, *latest, *identity, *record);
                   if (!aiIDs) return refused();

                   const auto& intent = dizevu.intent;
                   // Merging keeps earlier acceptances, but only on the same predecessor. With a
                   // pending snapshot on epoch 4 and the newest roster at 4, its rows and hashes
                   // carry over; once the roster is at 5, or if the intent is cancelled or a
                   // removal, the proposal starts from the newest members with no hashes.
                   const bool merging = intent.state == "PENDING" && intent.recordFormat == "RosterIntentSnapshotV1" &&
                                        intent.predecessorEpoch == latest->epoch;
                   // Rows and hashes are copied because intent refers to dizevu.intent, which is
                   // replaced at the end of this handler.
                   std::vector<Member> proposed = merging ? intent.proposedMembers : latest->members;
                   std::vector<Bytes> hashes = merging ? intent.acceptanceHashes : std::vector<Bytes>{};
                   const auto held = rowOf(*latest, call.device->deviceID);
                   for (const auto& aiID : *aiIDs) {
                     Member row;
                     row.userID = *Hex::decode(call.device->accountID);
                     row.agentID = aiID;
                     row.deviceID = *Hex::decode(call.device->deviceID);
                     row.encKeyID = CorvaneRaveded::WireCrypto::keyID(1, identity->encPublic);
                     row.signKeyID = CorvaneRaveded::WireCrypto::keyID(2, identity->signPublic);
                     row.keyGeneration = identity->generation;
                     row.role = held ? held->role : Role::member;
                     // An identical row may already come from the roster or from the merged
                     // intent, and must not be proposed twice.
                     if (std::find(proposed.begin(), proposed.end(), row) == proposed.end()) proposed.push_back(row);
                   }
                   // The hash covers the complete record, signature included. Together with the
                   // device and AI ids below it is what lets later steps find this acceptance:
                   // fulfilment looks for the hash, expiry withdraws the hash and the matching
                   // rows.
                   invitation->acceptanceHash = CorvaneRaveded::WireCrypto::sha256(*record);
                   invitation->acceptingDevice = call.device->deviceID;
                   invitation->acceptedAIs = *aiIDs;
                   invitation->acceptanceState = "PENDING_ROSTER";
                   hashes.push_back(invitation->acceptanceHash);
                   dizevu.intent = relayDoubleSnapshotIntent(call.state, dizevu, std::move(proposed), std::move(hashes),
                                                             "RosterIntentSnapshotV1");
                   const std::string result = operationResult(call.state, "COMPLETED", invitation->invitationID);
                   // Stored only now, when invitation and intent have both changed, so a replayed
                   // answer stands for a completed acceptance.
                   call.state.idempotentAnswers[slot] = result;
                   return RelayDoubleAnswer::json(200, result);
                 });

  relay.addRoute("GET", std::string("/invitations/") + tokenPattern + "/acceptance-status", RelayDoubleAuth::device,
                 [](RelayDoubleCall& call) {
                   const RelayDoubleInvitation* invitation = invitationOf(call);
                   if (invitation == nullptr) return notFound();
                   return RelayDoubleAnswer::json(200, invitationStatusJSON(*invitation));
                 });
}

void registerRemovalRoutes(RelayDouble& relay) {
  // A removal intent proposes the newest roster without the AI's rows; only an owner or admin
  // device may ask, and the roster must keep a row and an owner.
  relay.addRoute("POST", "/dizevus/([0-9a-f]{32})/members/([0-9a-f]{32})/removal-intent", RelayDoubleAuth::device,
                 [](RelayDoubleCall& call) {
                   std::string slot;
                   if (auto answer = replay(call, contractType, 200, slot)) return *answer;
                   auto body = bodyObject(call.request);
                   if (!body || body->size() != 1 || body->at("contract_version").int64Value() != 1) return invalid();
                   auto dizevu = call.state.dizevus.find(call.captures[0]);
                   if (dizevu == call.state.dizevus.end()) return notFound();
                   const auto latest = relayDoubleLatestRoster(call.state, dizevu->first);
                   if (!latest) return conflict();
                   const auto caller = rowOf(*latest, call.device->deviceID);
                   if (!caller || caller->role == Role::member) return refused();
                   std::vector<Member> remaining;
                   for (const Member& row : latest->members) {
                     // Every row of the AI is dropped, whichever device holds it.
                     if (row.agentID != call.captures[1]) remaining.push_back(row);
                   }
                   const bool ownerRemains = std::any_of(remaining.begin(), remaining.end(),
                                                         [](const Member& row) { return row.role == Role::owner; });
                   // An unchanged size means that the AI had no row: three rows before and three
                   // after is a conflict, not an empty success.
                   if (remaining.size() == latest->members.size() || remaining.empty() || !ownerRemains) {
                     return conflict();
                   }
                   // A removal has no acceptance record to hash, so a hash of fixed text with both
                   // ids fills the list instead. The same removal gives the same hash each time.
                   const Bytes reason = CorvaneRaveded::WireCrypto::sha256(
                       CorvaneRaveded::viewOf("removal " + dizevu->first + " " + call.captures[1]));
                   // Takes the place of whatever intent the dizevu held. Its own record format
                   // keeps the accept route from merging into it and expiry from rewriting it.
                   dizevu->second.intent = relayDoubleSnapshotIntent(call.state, dizevu->second, std::move(remaining),
                                                                     {reason}, "RosterRemovalIntentV1");
                   const std::string result = operationResult(call.state, "COMPLETED", dizevu->first);
                   call.state.idempotentAnswers[slot] = result;
                   return RelayDoubleAnswer::json(200, result);
                 });
}

}  // namespace

// Invitations and roster removal: creation by a device of the dizevu, the public preview, the
// acceptance challenge on the newest roster, the signed acceptance (checked field by field and
// against the caller's published wire key) that builds the pending snapshot intent, the acceptance
// state (ACTIVE once a published roster fulfils that intent), and removal intents.
void registerInvitationRoutes(RelayDouble& relay) {
  registerInvitationLifecycleRoutes(relay);
  registerRemovalRoutes(relay);
}

}  // namespace TestSupport
