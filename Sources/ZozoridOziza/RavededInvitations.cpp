#include <algorithm>
#include <limits>
#include <set>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/InvitationAcceptance.hpp"
#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WipeOnExit.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/RavededRuntimeSupport.hpp"

// Who belongs to a dizevu: inviting, accepting an invitation, publishing the roster successor that
// admits accepted invitations, and removing an AI. The relay proposes each next roster; this device
// checks the proposal against the roster it has verified before signing anything.

namespace ZozoridOziza {

using CorvaneRaveded::Bytes;
namespace Hex = CorvaneRaveded::Hex;
using CorvaneRaveded::InvitationAcceptanceStatus;
using CorvaneRaveded::InvitationError;
using CorvaneRaveded::InvitationPreview;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RosterIntent;
using CorvaneRaveded::StoredMCPRegistration;
using CorvaneRaveded::WireRoster::Member;
using CorvaneRaveded::WireRoster::Role;

namespace {

using RavededRuntimeSupport::completedFor;
using RavededRuntimeSupport::identifierBytes;

bool isPendingSnapshot(const RosterIntent& intent, RosterIntent::RecordFormat format) {
  return intent.state == RosterIntent::State::pending && intent.recordFormat == format && intent.snapshot.has_value();
}

// An admission may only add rows. Every row of the verified roster stays exactly as it is, and an
// added row ranks no higher than member, unless its device already holds that role (a further AI of
// an owner's device is an owner row, as every row of one device carries the same role). So a relay
// can neither drop nor change a member, nor raise anyone, through an admission.
bool admissionOnlyAdds(const CorvaneRaveded::WireRoster::Snapshot& current, const std::vector<Member>& proposed) {
  for (const Member& row : current.members) {
    if (std::find(proposed.begin(), proposed.end(), row) == proposed.end()) return false;
  }
  for (const Member& row : proposed) {
    if (std::find(current.members.begin(), current.members.end(), row) != current.members.end()) continue;
    if (row.role == Role::member) continue;
    const bool deviceHoldsRole = std::any_of(current.members.begin(), current.members.end(), [&](const Member& held) {
      return held.deviceID == row.deviceID && held.role == row.role;
    });
    if (!deviceHoldsRole) return false;
  }
  return true;
}

}  // namespace

// MARK: Shared pieces

std::uint64_t ActiveRavededRuntime::nowSeconds() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(fields_.now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

CorvaneRaveded::ProofMaterial ActiveRavededRuntime::freshMaterial() const {
  return CorvaneRaveded::ProofMaterial::fresh(fields_.now());
}

std::string ActiveRavededRuntime::newAIID() const { return Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16)); }

OperationResult ActiveRavededRuntime::publishSuccessor(const std::string& dizevuID, const RosterIntent& intent,
                                                       const CorvaneRaveded::WireRoster::Snapshot& authorisingRoster) const {
  const Bytes signKeyID = CorvaneRaveded::WireCrypto::keyID(2, fields_.wire.signPublicKey());
  Bytes record;
  {
    auto keys = fields_.wire.exportPrivateForKeychain();
    CorvaneRaveded::WireCrypto::WipeOnExit wipeEncryption(keys.encryption);
    CorvaneRaveded::WireCrypto::WipeOnExit wipeSigning(keys.signing);
    record = CorvaneRaveded::WireRoster::signedSuccessor(intent, authorisingRoster, nowSeconds(), fields_.deviceID,
                                                         signKeyID, keys.signing);
  }
  return fields_.client->publishRoster(dizevuID, intent.predecessorEpoch + 1, intent.intentVersion,
                                       intent.predecessorHash, record,
                                       Hex::encode(CorvaneRaveded::WireCrypto::sha256(record)), freshMaterial());
}

// MARK: Inviting

CorvaneRaveded::InvitationCreated ActiveRavededRuntime::createInvitation(const std::string& dizevuID,
                                                                         std::uint64_t expiresAt) const {
  // Keyed by the dizevu and the expiry alone, two invitations asked for in the same second would be
  // one request to the relay, and one token for two people: each call is a request of its own.
  return createInvitation(dizevuID, expiresAt, Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16)));
}

CorvaneRaveded::InvitationCreated ActiveRavededRuntime::createInvitation(const std::string& dizevuID,
                                                                         std::uint64_t expiresAt,
                                                                         const std::string& requestID) const {
  const std::string key = runtimeIdempotencyKey(
      RuntimeIdempotencyLabel::invitationCreate,
      {idempotencyField(dizevuID), idempotencyField(expiresAt), idempotencyField(requestID)});
  return fields_.client->createInvitation(dizevuID, expiresAt, key, freshMaterial());
}

CorvaneRaveded::InvitationCreated ActiveRavededRuntime::invitationForDizevu(const std::string& name,
                                                                            std::uint64_t lifetimeSeconds) const {
  const std::uint64_t now = nowSeconds();
  if (lifetimeSeconds > std::numeric_limits<std::uint64_t>::max() - now) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }
  for (const StoredMCPRegistration& registration : localRegistrations()) {
    if (CorvaneRaveded::UnicodeText::canonicallyEqual(registration.dizevuName, name)) {
      return createInvitation(registration.dizevuID, now + lifetimeSeconds);
    }
  }
  throw RavededRuntimeError::dizevuBootstrapRejected();
}

CorvaneRaveded::InvitationCreated ActiveRavededRuntime::invitationForDizevuID(const std::string& dizevuID,
                                                                              std::uint64_t lifetimeSeconds) const {
  const std::uint64_t now = nowSeconds();
  if (lifetimeSeconds > std::numeric_limits<std::uint64_t>::max() - now) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }
  const auto registrations = localRegistrations();
  if (std::none_of(registrations.begin(), registrations.end(),
                   [&](const StoredMCPRegistration& registration) { return registration.dizevuID == dizevuID; })) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }
  return createInvitation(dizevuID, now + lifetimeSeconds);
}

// MARK: Accepting

std::pair<InvitationPreview, InvitationAcceptanceStatus> ActiveRavededRuntime::acceptInvitation(
    const CorvaneRaveded::InvitationLink& link, std::uint64_t issuedAt) const {
  const StoredMCPRegistration primary = localRegistration();
  return acceptInvitation(link, {primary.aiID}, issuedAt);
}

std::pair<InvitationPreview, InvitationAcceptanceStatus> ActiveRavededRuntime::acceptInvitation(
    const CorvaneRaveded::InvitationLink& link, const std::vector<std::string>& aiIDs, std::uint64_t issuedAt,
    std::uint64_t* signedOnEpoch) const {
  if (aiIDs.empty()) throw RavededRuntimeError::dizevuBootstrapRejected();
  auto& client = *fields_.client;

  const InvitationPreview preview = client.invitationPreview(link.token);
  if (issuedAt >= preview.expiresAt) throw InvitationError::expired();

  const auto challenge = client.invitationAcceptanceChallenge(link.token, freshMaterial());
  if (challenge.invitationID != preview.invitationID || challenge.dizevuID != preview.dizevuID ||
      challenge.expiresAt != preview.expiresAt) {
    throw InvitationError::malformed("preview/challenge mismatch");
  }

  // An AI this device once removed from the dizevu may come back under its old id: it is taken off
  // the removal list before it can be admitted, so that its new envelopes are never settled unread.
  for (const std::string& aiID : aiIDs) forgetRemoval(preview.dizevuID, aiID);

  const Bytes record = CorvaneRaveded::InvitationAcceptanceV1::signedRecord(
      challenge, fields_.accountID, fields_.deviceID, fields_.wireGeneration, fields_.wire, aiIDs, issuedAt);
  const OperationResult submitted = client.acceptInvitation(
      link.token, record, Hex::encode(CorvaneRaveded::WireCrypto::sha256(record)), freshMaterial());
  if (submitted.status != OperationResult::Status::completed) throw RavededRuntimeError::dizevuBootstrapRejected();
  if (signedOnEpoch) *signedOnEpoch = challenge.predecessorEpoch;

  const InvitationAcceptanceStatus status = client.invitationAcceptanceStatus(link.token, freshMaterial());
  if (status.invitationID != preview.invitationID ||
      (status.state != InvitationAcceptanceStatus::State::pendingRoster &&
       status.state != InvitationAcceptanceStatus::State::active)) {
    throw InvitationError::malformed("acceptance status");
  }
  return {preview, status};
}

// MARK: Admitting

OperationResult ActiveRavededRuntime::publishPendingInvitations(const std::string& dizevuID) const {
  const auto registrations = localRegistrations();
  if (std::none_of(registrations.begin(), registrations.end(),
                   [&](const StoredMCPRegistration& registration) { return registration.dizevuID == dizevuID; })) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }

  const RosterIntent intent = fields_.client->rosterIntent(dizevuID, freshMaterial());
  if (!isPendingSnapshot(intent, RosterIntent::RecordFormat::rosterIntentSnapshot)) {
    throw InvitationError::intentMismatch("no pending invitation snapshot");
  }
  // The roster that authorises the successor, the successor itself and its publication all belong
  // to the dizevu asked for: an intent or snapshot of another dizevu is never signed.
  if (intent.dizevuID != dizevuID || Hex::encode(intent.snapshot->dizevuID) != dizevuID) {
    throw InvitationError::intentMismatch("intent of another dizevu");
  }
  const auto latest = fields_.directory->latestRoster(identifierBytes(dizevuID));
  if (!admissionOnlyAdds(latest, intent.snapshot->proposedMembers)) {
    throw InvitationError::intentMismatch("admission changes the roster");
  }
  return publishSuccessor(dizevuID, intent, latest);
}

OperationResult ActiveRavededRuntime::publishOwnAddition(const std::string& dizevuID, const std::string& aiID) const {
  const RosterIntent intent = fields_.client->rosterIntent(dizevuID, freshMaterial());
  if (!isPendingSnapshot(intent, RosterIntent::RecordFormat::rosterIntentSnapshot)) {
    throw InvitationError::intentMismatch("no pending invitation snapshot");
  }
  if (intent.dizevuID != dizevuID || Hex::encode(intent.snapshot->dizevuID) != dizevuID) {
    throw InvitationError::intentMismatch("intent of another dizevu");
  }
  const auto latest = fields_.directory->latestRoster(identifierBytes(dizevuID));
  if (!admissionOnlyAdds(latest, intent.snapshot->proposedMembers)) {
    throw InvitationError::intentMismatch("admission changes the roster");
  }
  // The roster this device signs admits its own AI alone: a row of anyone else, or a second
  // acceptance, is a join the person has not approved.
  const auto& proposed = intent.snapshot->proposedMembers;
  const bool onlyOwnRows = std::all_of(proposed.begin(), proposed.end(), [&](const Member& row) {
    const bool listed = std::find(latest.members.begin(), latest.members.end(), row) != latest.members.end();
    return listed || (row.agentID == aiID && row.deviceID == fields_.deviceID);
  });
  if (!onlyOwnRows || intent.snapshot->acceptanceHashes.size() != 1) {
    throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::admissionWaits);
  }
  return publishSuccessor(dizevuID, intent, latest);
}

bool ActiveRavededRuntime::admissionWaits(const std::string& dizevuID) const {
  const auto waiting = pendingRosterChange(dizevuID);
  return waiting && waiting->kind == PendingRosterChange::Kind::admission;
}

std::vector<ActiveRavededRuntime::PendingAdmission> ActiveRavededRuntime::pendingAdmissions() const {
  std::vector<PendingAdmission> admissions;
  std::vector<std::string> seen;
  for (const StoredMCPRegistration& registration : localRegistrations()) {
    if (std::find(seen.begin(), seen.end(), registration.dizevuID) != seen.end()) continue;
    seen.push_back(registration.dizevuID);
    const RosterIntent intent = fields_.client->rosterIntent(registration.dizevuID, freshMaterial());
    if (isPendingSnapshot(intent, RosterIntent::RecordFormat::rosterIntentSnapshot) &&
        !intent.snapshot->acceptanceHashes.empty()) {
      admissions.push_back({registration.dizevuID, registration.dizevuName});
    }
  }
  return admissions;
}

void ActiveRavededRuntime::publishPendingAdmissions(const std::string& dizevuName) const {
  // A name that several local dizevus carry: the ones whose admissions wait are published, by id.
  std::set<std::string> named;
  for (const StoredMCPRegistration& registration : localRegistrations()) {
    if (CorvaneRaveded::UnicodeText::canonicallyEqual(registration.dizevuName, dizevuName)) {
      named.insert(registration.dizevuID);
    }
  }
  if (named.size() > 1) {
    bool published = false;
    for (const PendingAdmission& admission : pendingAdmissions()) {
      if (named.count(admission.dizevuID) == 0) continue;
      if (publishPendingInvitations(admission.dizevuID).status != OperationResult::Status::completed) {
        throw RavededRuntimeError::dizevuBootstrapRejected();
      }
      published = true;
    }
    if (!published) throw RavededRuntimeError::dizevuBootstrapRejected();
    return;
  }
  for (const StoredMCPRegistration& registration : localRegistrations()) {
    if (!CorvaneRaveded::UnicodeText::canonicallyEqual(registration.dizevuName, dizevuName)) continue;
    if (publishPendingInvitations(registration.dizevuID).status != OperationResult::Status::completed) {
      throw RavededRuntimeError::dizevuBootstrapRejected();
    }
    return;
  }
  throw RavededRuntimeError::dizevuBootstrapRejected();
}

// MARK: Removing

std::optional<ActiveRavededRuntime::PendingRosterChange> ActiveRavededRuntime::pendingRosterChange(
    const std::string& dizevuID) const {
  return pendingRosterChange(dizevuID, fields_.client->rosterIntent(dizevuID, freshMaterial()));
}

std::optional<ActiveRavededRuntime::PendingRosterChange> ActiveRavededRuntime::pendingRosterChange(
    const std::string& dizevuID, const RosterIntent& intent) const {
  const Bytes dizevuBytes = identifierBytes(dizevuID);
  if (intent.state != RosterIntent::State::pending) return std::nullopt;
  const auto latest = fields_.directory->latestRoster(dizevuBytes);
  PendingRosterChange change;
  // Only a change built on the latest roster can still be published; one built on an older roster
  // waits for nothing.
  if (!intent.snapshot || intent.dizevuID != dizevuID || intent.snapshot->dizevuID != dizevuBytes ||
      intent.predecessorEpoch != latest.epoch || intent.predecessorHash != latest.rosterHash) {
    return change;
  }
  const auto& proposed = intent.snapshot->proposedMembers;
  if (intent.recordFormat == RosterIntent::RecordFormat::rosterIntentSnapshot &&
      !intent.snapshot->acceptanceHashes.empty()) {
    change.kind = PendingRosterChange::Kind::admission;
  } else if (intent.recordFormat == RosterIntent::RecordFormat::rosterRemovalIntent) {
    change.kind = PendingRosterChange::Kind::removal;
    std::vector<std::string> leftOut;
    for (const Member& row : latest.members) {
      const bool kept = std::any_of(proposed.begin(), proposed.end(),
                                    [&](const Member& other) { return other.agentID == row.agentID; });
      if (!kept && std::find(leftOut.begin(), leftOut.end(), row.agentID) == leftOut.end()) {
        leftOut.push_back(row.agentID);
      }
    }
    if (leftOut.size() == 1) change.removedAIID = leftOut.front();
  }
  return change;
}

OperationResult ActiveRavededRuntime::removeAI(const std::string& dizevuID, const std::string& aiID) const {
  return removeAIKeyed(dizevuID, aiID, std::nullopt, nullptr);
}

OperationResult ActiveRavededRuntime::removeAI(const std::string& dizevuID, const std::string& aiID,
                                               const std::string& requestID, bool* crossedAnotherChange) const {
  return removeAIKeyed(dizevuID, aiID, requestID, crossedAnotherChange);
}

OperationResult ActiveRavededRuntime::removeAIKeyed(const std::string& dizevuID, const std::string& aiID,
                                                    const std::optional<std::string>& requestID,
                                                    bool* crossedAnotherChange) const {
  if (crossedAnotherChange) *crossedAnotherChange = false;
  const Bytes dizevuBytes = identifierBytes(dizevuID);
  identifierBytes(aiID);

  const auto latest = fields_.directory->latestRoster(dizevuBytes);
  const bool administers = std::any_of(latest.members.begin(), latest.members.end(), [&](const Member& row) {
    return row.deviceID == fields_.deviceID && (row.role == Role::admin || row.role == Role::owner);
  });
  if (!administers) throw RavededRuntimeError::enrolmentNotAuthorised();

  std::vector<Member> remaining;
  std::size_t removed = 0;
  for (const Member& row : latest.members) {
    if (row.agentID == aiID) {
      ++removed;
    } else {
      remaining.push_back(row);
    }
  }
  const bool ownerRemains =
      std::any_of(remaining.begin(), remaining.end(), [](const Member& row) { return row.role == Role::owner; });
  if (remaining.empty() || removed != 1 || !ownerRemains) throw RavededRuntimeError::dizevuBootstrapRejected();

  auto& client = *fields_.client;
  // The relay holds one change of a dizevu's members at a time: a removal asked for while accepted
  // invitations wait for their admission would take the admission's place, and the invited AI would
  // wait for an approval that can no longer come. The removal waits for the admission instead.
  // The intent read here is noted: a change that lands at the relay between this look and the
  // removal's request (an invitation accepted meanwhile) is replaced by the removal, and is told.
  const RosterIntent seen = client.rosterIntent(dizevuID, freshMaterial());
  if (const auto waiting = pendingRosterChange(dizevuID, seen);
      waiting && waiting->kind == PendingRosterChange::Kind::admission) {
    throw RemovalBlockedByAdmission();
  }

  // An AI of this device is listed as removed before anything of its removal goes to the relay: from
  // the roster that takes it out on, its envelopes are never taken by anyone here, and a crash
  // between the two must not leave them waiting at the relay for good. A list that cannot be written
  // refuses the removal here, with nothing asked of the relay. Listed early, the AI still counts as
  // here while it stays registered, whatever becomes of the removal.
  const bool ofThisDevice = std::any_of(latest.members.begin(), latest.members.end(), [&](const Member& row) {
    return row.agentID == aiID && row.deviceID == fields_.deviceID;
  });
  if (ofThisDevice) recordRemoval(dizevuID, aiID);

  std::vector<Bytes> keyFields{idempotencyField(dizevuID), idempotencyField(aiID), idempotencyField(latest.epoch)};
  if (requestID) keyFields.push_back(idempotencyField(*requestID));
  const std::string key = runtimeIdempotencyKey(RuntimeIdempotencyLabel::rosterRemove, keyFields);
  if (!completedFor(client.createRosterRemovalIntent(dizevuID, aiID, key, freshMaterial()), dizevuID)) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }

  const RosterIntent intent = client.rosterIntent(dizevuID, freshMaterial());
  if (!isPendingSnapshot(intent, RosterIntent::RecordFormat::rosterRemovalIntent) ||
      intent.snapshot->proposedMembers != remaining) {
    throw InvitationError::intentMismatch("removal intent");
  }

  const OperationResult published = publishSuccessor(dizevuID, intent, latest);
  if (!completedFor(published, dizevuID)) throw RavededRuntimeError::dizevuBootstrapRejected();
  // The relay gives each change of the dizevu's members the next intent version: a removal intent
  // further on than the one after the version looked at took the place of a change that landed in
  // between. A removal answered again (the same request) stands at or before the version seen.
  if (crossedAnotherChange && intent.intentVersion > seen.intentVersion + 1) *crossedAnotherChange = true;

  if (auto* catalog = dynamic_cast<CorvaneRaveded::MCPRegistrationCatalogStoring*>(fields_.registrationStore.get())) {
    std::optional<StoredMCPRegistration> found;
    try {
      found = catalog->registration(accountIDHex(), deviceIDHex(), aiID, dizevuID);
    } catch (...) {
      // A lookup that fails counts as no local registration of the AI.
    }
    if (found) catalog->remove(accountIDHex(), deviceIDHex(), aiID, dizevuID);
  }
  return published;
}

}  // namespace ZozoridOziza