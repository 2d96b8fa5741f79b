#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/RavededRuntimeSupport.hpp"

// Connecting a local AI to a dizevu: reusing its registration, finishing an earlier addition,
// adding a further AI of this device to one of its dizevus, joining someone else's dizevu through an
// invitation, or creating a new dizevu. Every way that succeeds leaves exactly one registration in
// the catalog, written last, so a failure part-way leaves none.

namespace ZozoridOziza {

using CorvaneRaveded::Bytes;
namespace Hex = CorvaneRaveded::Hex;
using CorvaneRaveded::InvitationAcceptanceStatus;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RosterIntent;
using CorvaneRaveded::StoredMCPRegistration;
using CorvaneRaveded::UnicodeText::canonicallyEqual;

namespace {

using RavededRuntimeSupport::completedFor;
using RavededRuntimeSupport::identifierBytes;
constexpr std::size_t kMaximumDizevuNameScalars = 80;

// The requested name without surrounding white space and line breaks, held to the name rule: 1 to 80
// scalars, none below U+0020 and none U+007F.
std::string connectableName(const std::string& requested) {
  std::string trimmed = CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(requested);
  const auto scalars = CorvaneRaveded::UnicodeText::scalars(trimmed);
  if (!scalars || scalars->empty() || scalars->size() > kMaximumDizevuNameScalars ||
      std::any_of(scalars->begin(), scalars->end(), [](char32_t c) { return c < 0x20 || c == 0x7F; })) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }
  return trimmed;
}

bool awaitingAdmission(InvitationAcceptanceStatus::State state) {
  return state == InvitationAcceptanceStatus::State::bound || state == InvitationAcceptanceStatus::State::pendingRoster;
}

// Waits `interval` on the monotonic clock, or until `stop` is requested, which ends the wait with
// the cancellation error.
void pause(std::chrono::steady_clock::duration interval, const std::stop_token& stop) {
  if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, interval, [] { return false; });
  if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
}

}  // namespace

StoredMCPRegistration ActiveRavededRuntime::connectLocalAI(const std::string& dizevuName,
                                                           CorvaneRaveded::AIProvider provider,
                                                           const std::optional<std::string>& invitationToken,
                                                           std::stop_token stop) const {
  const std::string name = connectableName(dizevuName);
  const auto registrations = localRegistrations();
  const auto named = [&](const StoredMCPRegistration& registration) {
    return canonicallyEqual(registration.dizevuName, name);
  };

  // With an invitation, a registration of the name stands for the connection only when it belongs to
  // the invitation's dizevu and the roster still lists its AI: a registration of another dizevu of
  // the same name, or of an AI someone has removed since, would report a connection that never
  // happened.
  std::optional<CorvaneRaveded::InvitationPreview> invited;
  if (invitationToken && std::any_of(registrations.begin(), registrations.end(), named)) {
    invited = fields_.client->invitationPreview(CorvaneRaveded::InvitationLink::fromToken(*invitationToken).token);
    if (!canonicallyEqual(invited->dizevuName, name)) throw RavededRuntimeError::dizevuBootstrapRejected();
  }
  const auto ofTheInvitation = [&](const StoredMCPRegistration& registration) {
    if (invited && invited->dizevuID != registration.dizevuID) {
      throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::anotherDizevuOfTheSameName);
    }
  };

  // Reuse, while the roster lists the AI; an AI removed since joins again when invited.
  std::optional<StoredMCPRegistration> removed;
  for (const StoredMCPRegistration& registration : registrations) {
    if (!named(registration) || registration.provider != provider) continue;
    ofTheInvitation(registration);
    if (listsLocalAI(registration)) return registration;
    if (!invitationToken) throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::removedFromDizevu);
    removed = registration;
    break;
  }
  // The same dizevu under another provider: finish an earlier addition, or add a further AI. With an
  // invitation, only while this device's AI is still in that dizevu; otherwise the invitation joins.
  // A removed AI always joins again.
  if (!removed) {
    for (const StoredMCPRegistration& owner : registrations) {
      if (!named(owner)) continue;
      ofTheInvitation(owner);
      if (invited && !listsLocalAI(owner)) break;
      if (auto recovered = recoverLocalAIAddition(owner, provider)) return *recovered;
      return addLocalAI(owner.dizevuID, provider, std::nullopt);
    }
  }
  // Join.
  if (invitationToken) {
    StoredMCPRegistration joined = joinInvitation(*invitationToken, name, provider, std::move(stop));
    // The removed AI's registration is replaced by the one that joined: it could never receive again.
    if (removed) {
      if (auto* catalog = dynamic_cast<CorvaneRaveded::MCPRegistrationCatalogStoring*>(fields_.registrationStore.get())) {
        catalog->remove(removed->accountID, removed->deviceID, removed->aiID, removed->dizevuID);
      }
    }
    return joined;
  }

  // New dizevu.
  const std::string aiID = newAIID();
  const std::string requestID =
      runtimeIdempotencyKey(RuntimeIdempotencyLabel::bootstrapRequest, {idempotencyField(name), idempotencyField(aiID)})
          .substr(0, 32);
  fields_.dizevuCreator->createDizevu(name, {aiID}, requestID, provider);
  for (const StoredMCPRegistration& registration : localRegistrations()) {
    if (registration.aiID == aiID && registration.provider == provider) return registration;
  }
  throw RavededRuntimeError::dizevuBootstrapRejected();
}

bool ActiveRavededRuntime::listsLocalAI(const StoredMCPRegistration& registration) const {
  const auto members = fields_.directory->latestRoster(identifierBytes(registration.dizevuID)).members;
  return std::any_of(members.begin(), members.end(), [&](const CorvaneRaveded::WireRoster::Member& member) {
    return member.agentID == registration.aiID && member.deviceID == fields_.deviceID;
  });
}

StoredMCPRegistration ActiveRavededRuntime::addLocalAI(const std::string& dizevuID, CorvaneRaveded::AIProvider provider,
                                                       const std::optional<std::string>& backgroundWorkerVersion) const {
  const auto registrations = localRegistrations();
  const auto owner = std::find_if(registrations.begin(), registrations.end(),
                                  [&](const StoredMCPRegistration& r) { return r.dizevuID == dizevuID; });
  if (owner == registrations.end()) throw RavededRuntimeError::dizevuBootstrapRejected();
  const std::string ownerName = owner->dizevuName;

  for (const StoredMCPRegistration& registration : localRegistrations()) {
    if (registration.dizevuID == dizevuID && registration.provider == provider) return registration;
  }

  auto& client = *fields_.client;
  const std::string aiID = newAIID();
  const std::string agentKey = runtimeIdempotencyKey(
      RuntimeIdempotencyLabel::localAgentAdd,
      {idempotencyField(dizevuID), idempotencyField(aiID), idempotencyField(CorvaneRaveded::rawValue(provider))});
  if (!completedFor(client.publishAgent(aiID, provider, backgroundWorkerVersion, agentKey, freshMaterial()), aiID)) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }

  // One time for the invitation's expiry and the acceptance's issue.
  const std::uint64_t now = nowSeconds();
  const auto created = createInvitation(dizevuID, now + localAdditionInvitationSeconds);
  const auto link = CorvaneRaveded::InvitationLink::fromToken(created.token);
  const auto accepted = acceptInvitation(link, {aiID}, now);
  if (accepted.first.dizevuID != dizevuID) throw RavededRuntimeError::dizevuBootstrapRejected();

  if (!completedFor(publishPendingInvitations(dizevuID), dizevuID)) throw RavededRuntimeError::dizevuBootstrapRejected();

  const StoredMCPRegistration registration{accountIDHex(), deviceIDHex(), aiID, dizevuID, ownerName, provider};
  fields_.registrationStore->save(registration);
  return registration;
}

std::optional<StoredMCPRegistration> ActiveRavededRuntime::recoverLocalAIAddition(
    const StoredMCPRegistration& owner, CorvaneRaveded::AIProvider provider) const {
  const Bytes dizevuBytes = identifierBytes(owner.dizevuID);
  std::set<std::string> known;
  for (const StoredMCPRegistration& registration : localRegistrations()) {
    if (registration.dizevuID == owner.dizevuID) known.insert(registration.aiID);
  }

  const RosterIntent intent = fields_.client->rosterIntent(owner.dizevuID, freshMaterial());
  const bool fromIntent = intent.state == RosterIntent::State::pending &&
                          intent.recordFormat == RosterIntent::RecordFormat::rosterIntentSnapshot &&
                          intent.snapshot.has_value();
  const std::vector<CorvaneRaveded::WireRoster::Member> members =
      fromIntent ? intent.snapshot->proposedMembers : fields_.directory->latestRoster(dizevuBytes).members;

  std::vector<std::string> candidates;
  for (const auto& member : members) {
    if (member.deviceID == fields_.deviceID && known.count(member.agentID) == 0) candidates.push_back(member.agentID);
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() > 1) throw RavededRuntimeError::dizevuBootstrapRejected();
  // The AI the roster lists for this device is connected again, whatever this device once removed.
  forgetRemoval(owner.dizevuID, candidates.front());

  if (fromIntent && !completedFor(publishPendingInvitations(owner.dizevuID), owner.dizevuID)) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }
  const StoredMCPRegistration registration{accountIDHex(),   deviceIDHex(),    candidates.front(),
                                           owner.dizevuID, owner.dizevuName, provider};
  fields_.registrationStore->save(registration);
  return registration;
}

StoredMCPRegistration ActiveRavededRuntime::joinInvitation(const std::string& token,
                                                           const std::string& expectedDizevuName,
                                                           CorvaneRaveded::AIProvider provider,
                                                           std::stop_token stop) const {
  const auto link = CorvaneRaveded::InvitationLink::fromToken(token);
  auto& client = *fields_.client;

  const auto preview = client.invitationPreview(link.token);
  if (!canonicallyEqual(preview.dizevuName, expectedDizevuName)) throw RavededRuntimeError::dizevuBootstrapRejected();

  const std::string aiID = newAIID();
  const std::string agentKey = runtimeIdempotencyKey(
      RuntimeIdempotencyLabel::invitedLocalAgent,
      {idempotencyField(preview.dizevuID), idempotencyField(aiID), idempotencyField(CorvaneRaveded::rawValue(provider))});
  if (!completedFor(client.publishAgent(aiID, provider, std::nullopt, agentKey, freshMaterial()), aiID)) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }

  auto state = acceptInvitation(link, {aiID}, nowSeconds()).second.state;

  // Admission is the inviting owner's step; wait for it, bounded, without holding anything.
  for (int reads = 0; awaitingAdmission(state) && reads < admissionStatusReads; ++reads) {
    pause(fields_.admissionPollInterval, stop);
    state = client.invitationAcceptanceStatus(link.token, freshMaterial()).state;
  }
  // A stop asked for while the last read was under way still ends the join before anything is stored.
  if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
  if (state != InvitationAcceptanceStatus::State::active) throw RavededRuntimeError::enrolmentNotAuthorised();

  const Bytes dizevuBytes = identifierBytes(preview.dizevuID);
  fields_.directory->resolve(dizevuBytes, {aiID}, std::nullopt);

  const StoredMCPRegistration registration{accountIDHex(),    deviceIDHex(),      aiID,
                                           preview.dizevuID, preview.dizevuName, provider};
  fields_.registrationStore->save(registration);
  return registration;
}

std::string ActiveRavededRuntime::bootstrapDizevu(const std::string& name, const std::string& aiID,
                                                  CorvaneRaveded::AIProvider provider,
                                                  const std::optional<std::string>&) const {
  const std::string requestID =
      runtimeIdempotencyKey(RuntimeIdempotencyLabel::bootstrapRequest, {idempotencyField(name), idempotencyField(aiID)})
          .substr(0, 32);
  return fields_.dizevuCreator->createDizevu(name, {aiID}, requestID, provider);
}

}  // namespace ZozoridOziza