#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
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

// The invitation as a pending join names it: the SHA-256 of the token's text, in lower-case hex.
std::string tokenDigest(const std::string& token) {
  return Hex::encode(CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(token)));
}

// The AIs whose join a run of the connect command carries on in this process right now (an empty id
// while its AI is not drawn yet). Such a run registers its AI itself once admitted; the registration
// monitor's look for admitted joins leaves it alone.
class JoinsUnderWay {
 public:
  static JoinsUnderWay& shared() {
    static JoinsUnderWay joins;
    return joins;
  }
  bool contains(const std::string& aiID) {
    const std::lock_guard<std::mutex> guard(mutex_);
    return ids_.count(aiID) > 0;
  }
  void add(const std::string& aiID) {
    const std::lock_guard<std::mutex> guard(mutex_);
    ++ids_[aiID];
  }
  void remove(const std::string& aiID) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto found = ids_.find(aiID);
    if (found != ids_.end() && --found->second == 0) ids_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> ids_;
};

// Marks an AI's join as under way for as long as it lives.
class JoinUnderWay {
 public:
  explicit JoinUnderWay(std::string aiID) : aiID_(std::move(aiID)) { JoinsUnderWay::shared().add(aiID_); }
  ~JoinUnderWay() { JoinsUnderWay::shared().remove(aiID_); }
  JoinUnderWay(const JoinUnderWay&) = delete;
  JoinUnderWay& operator=(const JoinUnderWay&) = delete;

 private:
  std::string aiID_;
};

// Every join record this device keeps, those whose admission can no longer come with them. What the
// record holds helps a join along and never stands in its way: a record that cannot be read keeps none.
std::vector<PendingLocalAIJoin> keptJoinRecords(LocalAIJoinStoring* joins) {
  if (!joins) return {};
  try {
    return joins->pending();
  } catch (...) {
    return {};
  }
}

// The joins this device keeps that still wait for their admission.
std::vector<PendingLocalAIJoin> keptJoins(LocalAIJoinStoring* joins) {
  auto kept = keptJoinRecords(joins);
  std::erase_if(kept, [](const PendingLocalAIJoin& join) { return join.overtaken; });
  return kept;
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

// Whether a creation that failed this way may be finished by the next run: it was cut short on its
// way (the stop, the network, a relay out of service or over its rate for now), not refused.
bool creationCanGoOn(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DevavuzIdevadid::CancellationError&) {
    return true;
  } catch (const CorvaneRaveded::RavededTransportError&) {
    return true;
  } catch (const CorvaneRaveded::RavededError& relay) {
    if (relay.kind() == CorvaneRaveded::RavededError::Case::dpopNonceUnavailable) return true;
    if (relay.kind() != CorvaneRaveded::RavededError::Case::api &&
        relay.kind() != CorvaneRaveded::RavededError::Case::unexpectedStatus) {
      return false;
    }
    return relay.status() >= 500 || relay.status() == 408 || relay.status() == 429;
  } catch (...) {
  }
  return false;
}

}  // namespace

// What the creations store holds only helps: a store that cannot be read or written never keeps a
// creation from going on (it is then not finished by a later run, as without a store).
std::optional<PendingDizevuCreation> ActiveRavededRuntime::pendingCreation(const std::string& name,
                                                                          CorvaneRaveded::AIProvider provider) const {
  if (!fields_.creations) return std::nullopt;
  try {
    return fields_.creations->pending(name, provider, {accountIDHex(), deviceIDHex()});
  } catch (...) {
    return std::nullopt;
  }
}

void ActiveRavededRuntime::keepCreation(const PendingDizevuCreation& creation) const {
  if (!fields_.creations) return;
  try {
    // Kept as this account's and device's: no other account's connection takes it up.
    PendingDizevuCreation owned = creation;
    owned.owner = {accountIDHex(), deviceIDHex()};
    fields_.creations->keep(owned);
  } catch (...) {
  }
}

void ActiveRavededRuntime::dropCreation(const std::string& aiID) const {
  if (!fields_.creations) return;
  try {
    fields_.creations->drop(aiID);
  } catch (...) {
  }
}

StoredMCPRegistration ActiveRavededRuntime::connectLocalAI(const std::string& dizevuName,
                                                           CorvaneRaveded::AIProvider provider,
                                                           const std::optional<std::string>& invitationToken,
                                                           std::stop_token stop, EarlierJoin* earlierJoin) const {
  const std::string name = connectableName(dizevuName);
  // From here on, with an invitation, this run may drop a stale registration and then wait.
  std::optional<JoinUnderWay> joining;
  if (invitationToken) joining.emplace("");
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
  // A registration of the name in another dizevu than the invitation's stands in the way only while
  // its AI is still there: the same name cannot stand for two dizevus here. One whose AI another
  // device removed is learnt as removed, and joining goes on.
  std::vector<StoredMCPRegistration> current;
  for (const StoredMCPRegistration& registration : registrations) {
    if (invited && named(registration) && invited->dizevuID != registration.dizevuID) {
      if (listsLocalAI(registration)) {
        // Unless this device's AI is in the invitation's dizevu already (admitted after the record
        // of its join was lost): the join goes on to connect it, and the application tells the
        // person of the two dizevus of one name.
        if (!unknownLocalAIListed(invited->dizevuID, registrations)) {
          throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::anotherDizevuOfTheSameName);
        }
        continue;
      }
      learnRemoval(registration, false);
      continue;
    }
    current.push_back(registration);
  }

  // Reuse, while the roster lists the AI; an AI removed since joins again when invited. With this
  // dizevu's invitation, an AI of this device that the roster lists and nothing here knows (admitted
  // after the record of its join was lost) is the one the prompt is for, not the registered AI beside
  // it: the join road registers it.
  std::optional<StoredMCPRegistration> removed;
  bool joinListedAI = false;
  for (const StoredMCPRegistration& registration : current) {
    if (!named(registration) || registration.provider != provider) continue;
    if (listsLocalAI(registration)) {
      if (invited && invited->dizevuID == registration.dizevuID &&
          unknownLocalAIListed(registration.dizevuID, registrations)) {
        joinListedAI = true;
        break;
      }
      return registration;
    }
    if (!invitationToken) {
      // Told now: the registration could never receive again.
      learnRemoval(registration, false);
      throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::removedFromDizevu);
    }
    removed = registration;
    break;
  }
  // The same dizevu under another provider: finish an earlier addition, or add a further AI. With an
  // invitation, only while this device's AI is still in that dizevu; otherwise the invitation joins.
  // A removed AI always joins again. Both ways sign the dizevu's next roster, which only a device the
  // roster lists as owner or admin may: on a member's device (every invited person's) the further AI
  // joins through the invitation it was given and waits for the inviter's admission, as any join does.
  if (!removed && !joinListedAI) {
    for (const StoredMCPRegistration& owner : current) {
      if (!named(owner)) continue;
      if (invited && !listsLocalAI(owner)) break;
      if (!maySignRostersOf(owner.dizevuID)) {
        if (invitationToken) break;
        throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::invitationNeeded);
      }
      if (auto recovered = recoverLocalAIAddition(owner, provider)) return *recovered;
      return addLocalAI(owner.dizevuID, provider, std::nullopt);
    }
  }
  // Join. A join of this device that waits for its admission to another dizevu holds the name.
  if (invitationToken) {
    for (const PendingLocalAIJoin& join : keptJoins(fields_.joins.get())) {
      if (!canonicallyEqual(join.dizevuName, name)) continue;
      if (!invited) {
        invited = fields_.client->invitationPreview(CorvaneRaveded::InvitationLink::fromToken(*invitationToken).token);
      }
      // One whose roster moved on past its acceptance without it can no longer be admitted, and holds
      // nothing.
      if (join.dizevuID != invited->dizevuID && !settleIfOvertaken(join)) {
        throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::nameHeldByJoin);
      }
    }
    StoredMCPRegistration joined = joinInvitation(*invitationToken, name, provider, std::move(stop), earlierJoin);
    // The removed AI's registration is replaced by the one that joined: it could never receive again.
    if (removed) {
      if (auto* catalog = dynamic_cast<CorvaneRaveded::MCPRegistrationCatalogStoring*>(fields_.registrationStore.get())) {
        catalog->remove(removed->accountID, removed->deviceID, removed->aiID, removed->dizevuID);
      }
    }
    return joined;
  }
  // This AI of the name was removed by another device since it last connected: said once, rather than
  // a new dizevu of the same name made in its place. Said first: whatever else of this device waits
  // for that dizevu (another AI's join), this AI's own news is its removal. A record that cannot be
  // read tells nothing.
  std::optional<LocalAIRemovedElsewhere> removal;
  if (fields_.joins) {
    try {
      removal = fields_.joins->takeRemoval(name, provider);
    } catch (...) {
    }
  }
  if (removal) throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::removedFromDizevu);
  // A join of this device that waits for its admission to a dizevu of this name holds the name: a
  // new one would leave two dizevus of one name here once it is admitted. One whose roster moved on
  // past its acceptance without it can no longer be admitted, and holds nothing.
  settleOvertakenJoinsNamed(name);
  const auto kept = keptJoins(fields_.joins.get());
  if (std::any_of(kept.begin(), kept.end(),
                  [&](const PendingLocalAIJoin& join) { return canonicallyEqual(join.dizevuName, name); })) {
    throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::nameHeldByJoin);
  }

  // New dizevu, or the one an earlier run of this name began: every key of its creation derives from
  // its AI, so with the same AI the relay answers each step done already again, and that dizevu is
  // finished rather than a second one of the name made beside it. The creation is kept before
  // anything is sent, and let go once it is registered, or refused for good.
  const auto begun = pendingCreation(name, provider);
  const std::string aiID = begun ? begun->aiID : newAIID();
  if (!begun) keepCreation({aiID, name, provider});
  const std::string requestID =
      runtimeIdempotencyKey(RuntimeIdempotencyLabel::bootstrapRequest, {idempotencyField(name), idempotencyField(aiID)})
          .substr(0, 32);
  try {
    fields_.dizevuCreator->createDizevu(name, {aiID}, requestID, provider);
  } catch (...) {
    if (!creationCanGoOn(std::current_exception())) dropCreation(aiID);
    throw;
  }
  dropCreation(aiID);
  for (const StoredMCPRegistration& registration : localRegistrations()) {
    if (registration.aiID == aiID && registration.provider == provider) return registration;
  }
  throw RavededRuntimeError::dizevuBootstrapRejected();
}

bool ActiveRavededRuntime::maySignRostersOf(const std::string& dizevuID) const {
  using Role = CorvaneRaveded::WireRoster::Role;
  const auto members = fields_.directory->latestRoster(identifierBytes(dizevuID)).members;
  return std::any_of(members.begin(), members.end(), [&](const CorvaneRaveded::WireRoster::Member& member) {
    return member.deviceID == fields_.deviceID && (member.role == Role::owner || member.role == Role::admin);
  });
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

  // The roster that admits this AI would admit every acceptance waiting on the same roster with
  // it: while someone else's waits for the person's approval, nothing is sent.
  if (admissionWaits(dizevuID)) throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::admissionWaits);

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

  // An acceptance that landed since the look above shares the intent: nothing is signed, and this
  // AI's own acceptance waits with it (approved with it, it is connected by the same prompt run
  // again, from the roster).
  if (!completedFor(publishOwnAddition(dizevuID, aiID), dizevuID)) throw RavededRuntimeError::dizevuBootstrapRejected();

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
  // Finished from the intent, only this AI is admitted: an intent that also carries someone else's
  // acceptance waits for the person's approval, and is refused before anything is forgotten or
  // signed.
  if (fromIntent) {
    const auto& proposed = intent.snapshot->proposedMembers;
    const auto latest = fields_.directory->latestRoster(dizevuBytes);
    const bool onlyOwnRows = std::all_of(proposed.begin(), proposed.end(), [&](const auto& row) {
      return row.deviceID == fields_.deviceID ||
             std::find(latest.members.begin(), latest.members.end(), row) != latest.members.end();
    });
    if (!onlyOwnRows || intent.snapshot->acceptanceHashes.size() != 1) {
      throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::admissionWaits);
    }
  }
  // The AI the roster lists for this device is connected again, whatever this device once removed.
  forgetRemoval(owner.dizevuID, candidates.front());

  if (fromIntent && !completedFor(publishOwnAddition(owner.dizevuID, candidates.front()), owner.dizevuID)) {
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
                                                           std::stop_token stop, EarlierJoin* earlierJoin) const {
  using State = InvitationAcceptanceStatus::State;
  const auto link = CorvaneRaveded::InvitationLink::fromToken(token);
  auto& client = *fields_.client;

  const auto preview = client.invitationPreview(link.token);
  if (!canonicallyEqual(preview.dizevuName, expectedDizevuName)) throw RavededRuntimeError::dizevuBootstrapRejected();
  const Bytes dizevuBytes = identifierBytes(preview.dizevuID);

  // A join of this invitation that an earlier run left waiting goes on with its own AI: a second AI
  // would be refused by the invitation and leave the first one admitted with nobody here for it.
  const std::string digest = tokenDigest(link.token);
  std::optional<PendingLocalAIJoin> pending;
  for (const PendingLocalAIJoin& join : keptJoinRecords(fields_.joins.get())) {
    if (join.tokenDigest == digest && join.provider == provider && join.dizevuID == preview.dizevuID) pending = join;
  }
  const auto forgetPending = [&] {
    if (!pending || !fields_.joins) return;
    try {
      fields_.joins->drop(pending->aiID);
    } catch (...) {
      // A join kept past its invitation's end is dropped a day after its expiry.
    }
  };
  const auto closedRefusal = [](State state) {
    return LocalAIConnectionRefusal(state == State::expired ? LocalAIConnectionRefusal::Reason::invitationExpired
                                                            : LocalAIConnectionRefusal::Reason::invitationWithdrawn);
  };

  State state = client.invitationAcceptanceStatus(link.token, freshMaterial()).state;
  const bool closed = state == State::expired || state == State::revoked || state == State::cancelled;
  if (closed) {
    forgetPending();
    throw closedRefusal(state);
  }
  // An earlier run of this prompt saw the roster move on past its acceptance without it: the relay
  // still holds the acceptance pending, and the admission still cannot come.
  if (pending && pending->overtaken && state == State::pendingRoster) {
    throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::admissionOvertaken);
  }
  if (!pending && state == State::active) {
    // Used: by this device's own AI when the dizevu lists one of it that nothing here knows (its join
    // was admitted after the record of it was lost), which is connected now; else by someone else.
    if (auto registration = registerUnknownListedAI(preview, provider)) return *registration;
    throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::invitationUsed);
  }
  // Accepted and not admitted yet, by an AI this device keeps no join of: whose acceptance it is can
  // only be told once it is admitted.
  if (!pending && state != State::bound) {
    throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::invitationAwaitingAdmission);
  }

  // Whether the dizevu's latest roster lists the AI on this device. The relay's refusal of the roster
  // to this device (403, 404) is an answer: a device outside the dizevu. Nothing when it cannot be read.
  const auto listedHere = [&](const std::string& aiID) -> std::optional<bool> {
    try {
      return listsLocalAI({accountIDHex(), deviceIDHex(), aiID, preview.dizevuID, preview.dizevuName, provider});
    } catch (const CorvaneRaveded::RavededError& refusal) {
      if (refusal.kind() == CorvaneRaveded::RavededError::Case::api &&
          (refusal.status() == 403 || refusal.status() == 404)) {
        return false;
      }
    } catch (...) {
    }
    return std::nullopt;
  };
  // Whether the dizevu's roster is past the one an acceptance was signed on: its admission follows
  // that roster, so it can no longer come unless the AI is listed. Read from this invitation's
  // challenge, which names the dizevu's latest roster; nothing when it cannot be read.
  const auto rosterPast = [&](std::uint64_t signedOn) -> std::optional<bool> {
    try {
      const auto challenge = client.invitationAcceptanceChallenge(link.token, freshMaterial());
      if (challenge.dizevuID != preview.dizevuID) return std::nullopt;
      return challenge.predecessorEpoch > signedOn;
    } catch (...) {
      return std::nullopt;
    }
  };

  // A join of this dizevu and provider that waits through another invitation (the prompt of an
  // earlier one, stopped while it waited): its AI is the one this prompt is for. A second AI would
  // leave this assistant with two in the dizevu once both admissions came.
  std::optional<PendingLocalAIJoin> earlier;
  if (!pending) {
    for (const PendingLocalAIJoin& join : keptJoinRecords(fields_.joins.get())) {
      if (join.provider == provider && join.dizevuID == preview.dizevuID && join.tokenDigest != digest) earlier = join;
    }
  }
  // What became of it, told with every answer from the moment this run takes it up.
  EarlierJoin note = EarlierJoin::none;
  const auto refusal = [&](LocalAIConnectionRefusal::Reason reason) { return LocalAIConnectionRefusal(reason, note); };
  EarlierJoin takingUp = EarlierJoin::none;
  if (earlier) {
    // Admitted already, through the earlier invitation: connected now, this one left unused.
    if (listedHere(earlier->aiID).value_or(false)) {
      const JoinUnderWay underWay(earlier->aiID);
      forgetRemoval(preview.dizevuID, earlier->aiID);
      fields_.directory->resolve(dizevuBytes, {earlier->aiID}, earlier->aiID);
      const StoredMCPRegistration registration{accountIDHex(),    deviceIDHex(),      earlier->aiID,
                                               preview.dizevuID, preview.dizevuName, provider};
      fields_.registrationStore->save(registration);
      forgetJoinOf(registration);
      if (earlierJoin) *earlierJoin = EarlierJoin::continued;
      return registration;
    }
    // Its admission can no longer come once its invitation expired (the expiry the relay stated) or
    // the roster moved on without it; otherwise it still may, and the AI now waits through both.
    bool overtaken = earlier->overtaken || nowSeconds() >= earlier->expiresAt;
    if (!overtaken && earlier->acceptedOnEpoch) overtaken = rosterPast(*earlier->acceptedOnEpoch).value_or(false);
    takingUp = overtaken ? EarlierJoin::replaced : EarlierJoin::continued;
  }

  const std::string aiID = pending ? pending->aiID : earlier ? earlier->aiID : newAIID();
  const JoinUnderWay underWay(aiID);
  if (state == State::bound) {
    const std::uint64_t now = nowSeconds();
    if (now >= preview.expiresAt) {
      forgetPending();
      throw LocalAIConnectionRefusal(LocalAIConnectionRefusal::Reason::invitationExpired);
    }
    // Kept before anything is published, so that no run leaves an AI at the relay that a later run
    // would not know. The earlier join's record goes first: the same AI now waits through this
    // invitation, and a record that cannot be written leaves that one as it was.
    if (!pending && fields_.joins) {
      pending = PendingLocalAIJoin{digest, aiID, preview.dizevuID, preview.dizevuName, provider, preview.expiresAt};
      if (earlier) fields_.joins->drop(earlier->aiID);
      try {
        fields_.joins->keep(*pending);
      } catch (...) {
        if (earlier) {
          try {
            fields_.joins->keep(*earlier);
          } catch (...) {
          }
        }
        throw;
      }
      note = takingUp;
    }
    // The same AI publishes under the same key: the relay answers an earlier publication again.
    const std::string agentKey = runtimeIdempotencyKey(
        RuntimeIdempotencyLabel::invitedLocalAgent,
        {idempotencyField(preview.dizevuID), idempotencyField(aiID), idempotencyField(CorvaneRaveded::rawValue(provider))});
    if (!completedFor(client.publishAgent(aiID, provider, std::nullopt, agentKey, freshMaterial()), aiID)) {
      throw RavededRuntimeError::dizevuBootstrapRejected();
    }
    std::uint64_t signedOn = 0;
    try {
      state = acceptInvitation(link, {aiID}, now, &signedOn).second.state;
    } catch (const CorvaneRaveded::RavededError& relayRefusal) {
      // Accepted by someone else meanwhile: this AI will never be admitted through it. An earlier
      // join whose admission may still come waits as it did.
      if (relayRefusal.kind() != CorvaneRaveded::RavededError::Case::api || relayRefusal.status() != 409) throw;
      forgetPending();
      if (earlier && note == EarlierJoin::continued) {
        try {
          fields_.joins->keep(*earlier);
        } catch (...) {
        }
      }
      throw refusal(LocalAIConnectionRefusal::Reason::invitationUsed);
    }
    // The roster the acceptance was signed on, for a later run to tell whether its admission can
    // still come. A record that cannot be written only leaves that unknown.
    if (pending && fields_.joins) {
      pending->acceptedOnEpoch = signedOn;
      try {
        fields_.joins->keep(*pending);
      } catch (...) {
      }
    }
  }

  // Admission is the inviting owner's step; wait for it, bounded, without holding anything. The
  // wait ends as soon as the dizevu's roster moves on from the one the acceptance was signed on
  // without admitting it (another change of the members took the admission's place): that
  // admission can no longer come, and the joiner is told at once rather than after the whole wait.
  for (int reads = 0; awaitingAdmission(state) && reads < admissionStatusReads; ++reads) {
    pause(fields_.admissionPollInterval, stop);
    state = client.invitationAcceptanceStatus(link.token, freshMaterial()).state;
    if (awaitingAdmission(state) && pending && pending->acceptedOnEpoch &&
        rosterPast(*pending->acceptedOnEpoch).value_or(false)) {
      break;
    }
  }
  // A stop asked for while the last read was under way still ends the join before anything is stored.
  if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
  if (state == State::expired || state == State::revoked || state == State::cancelled) {
    forgetPending();
    throw LocalAIConnectionRefusal(closedRefusal(state).reason(), note);
  }
  // Still waiting, on a roster the dizevu has moved on from: admitted all the same when the roster
  // lists the AI (through another invitation of the same AI), else that admission can no longer come.
  // Where either cannot be read, it is not said.
  if (state != State::active && pending && pending->acceptedOnEpoch &&
      rosterPast(*pending->acceptedOnEpoch).value_or(false)) {
    const std::optional<bool> listed = listedHere(aiID);
    if (listed && *listed) {
      state = State::active;
    } else if (listed) {
      // Kept, marked, rather than dropped: the same prompt run again can only tell this from its own
      // record, and so says it again instead of promising an admission.
      if (fields_.joins) {
        pending->overtaken = true;
        try {
          fields_.joins->keep(*pending);
        } catch (...) {
        }
      }
      throw refusal(LocalAIConnectionRefusal::Reason::admissionOvertaken);
    }
  }
  // Still waiting: the pending join stays, for the same prompt run again or for the admission seen
  // without one. Without a place to keep it, nothing would continue the join. A record lost during
  // the wait (removed, emptied, set aside as damaged) lost the join with it: this run still holds it
  // and writes it back, or says that only the prompt run again finishes the join.
  if (state != State::active) {
    if (!fields_.joins) throw RavededRuntimeError::enrolmentNotAuthorised();
    bool kept = false;
    if (pending) {
      const auto joins = keptJoins(fields_.joins.get());
      kept = std::any_of(joins.begin(), joins.end(),
                         [&](const PendingLocalAIJoin& join) { return join.aiID == pending->aiID; });
      if (!kept) {
        try {
          fields_.joins->keep(*pending);
          kept = true;
        } catch (...) {
        }
      }
    }
    throw refusal(kept ? LocalAIConnectionRefusal::Reason::admissionPending
                       : LocalAIConnectionRefusal::Reason::admissionPendingUnkept);
  }

  // Verified as this device's own row: the AI is its sender. Without one, a device with another AI
  // in the dizevu (a member's second assistant) could not tell which of its AIs sends.
  fields_.directory->resolve(dizevuBytes, {aiID}, aiID);

  const StoredMCPRegistration registration{accountIDHex(),    deviceIDHex(),      aiID,
                                           preview.dizevuID, preview.dizevuName, provider};
  fields_.registrationStore->save(registration);
  forgetJoinOf(registration);
  if (earlierJoin) *earlierJoin = note;
  return registration;
}

void ActiveRavededRuntime::forgetJoinOf(const StoredMCPRegistration& registration) const {
  if (!fields_.joins) return;
  try {
    fields_.joins->drop(registration.aiID);
    // This AI is in the dizevu of that name now: an earlier removal is no longer the news.
    fields_.joins->takeRemoval(registration.dizevuName, registration.provider);
  } catch (...) {
    // The registration stands: a join kept for it is dropped at the next look for admitted joins.
  }
}

std::vector<std::string> ActiveRavededRuntime::unknownLocalAIsListed(
    const std::string& dizevuID, const std::vector<StoredMCPRegistration>& registrations) const {
  std::vector<CorvaneRaveded::WireRoster::Member> members;
  try {
    members = fields_.directory->latestRoster(identifierBytes(dizevuID)).members;
  } catch (...) {
    // A dizevu this device is not in, or out of reach: it lists none of this device's AIs here.
    return {};
  }
  return unknownLocalAIsAmong(members, registrations);
}

std::vector<std::string> ActiveRavededRuntime::unknownLocalAIsAmong(
    const std::vector<CorvaneRaveded::WireRoster::Member>& members,
    const std::vector<StoredMCPRegistration>& registrations) const {
  std::set<std::string> known;
  for (const StoredMCPRegistration& registration : registrations) known.insert(registration.aiID);
  for (const PendingLocalAIJoin& join : keptJoinRecords(fields_.joins.get())) known.insert(join.aiID);
  // A row of this device that its own signing key signs for: one this device's acceptance put there.
  const Bytes signKeyID = CorvaneRaveded::WireCrypto::keyID(2, fields_.wire.signPublicKey());
  std::vector<std::string> unknown;
  for (const auto& member : members) {
    if (member.deviceID != fields_.deviceID || member.signKeyID != signKeyID) continue;
    if (known.count(member.agentID) != 0 || JoinsUnderWay::shared().contains(member.agentID)) continue;
    unknown.push_back(member.agentID);
  }
  return unknown;
}

bool ActiveRavededRuntime::unknownLocalAIListed(const std::string& dizevuID,
                                                const std::vector<StoredMCPRegistration>& registrations) const {
  return !unknownLocalAIsListed(dizevuID, registrations).empty();
}

std::optional<StoredMCPRegistration> ActiveRavededRuntime::registerUnknownListedAI(
    const CorvaneRaveded::InvitationPreview& preview, CorvaneRaveded::AIProvider provider) const {
  const std::vector<std::string> unknown = unknownLocalAIsListed(preview.dizevuID, localRegistrations());
  if (unknown.empty()) return std::nullopt;
  // Two such AIs cannot be told apart: which one this prompt's AI is, nothing here says.
  if (unknown.size() > 1) throw RavededRuntimeError::dizevuBootstrapRejected();
  const std::string& aiID = unknown.front();
  const JoinUnderWay underWay(aiID);
  forgetRemoval(preview.dizevuID, aiID);
  fields_.directory->resolve(identifierBytes(preview.dizevuID), {aiID}, aiID);
  const StoredMCPRegistration registration{accountIDHex(),    deviceIDHex(),      aiID,
                                           preview.dizevuID, preview.dizevuName, provider};
  fields_.registrationStore->save(registration);
  forgetJoinOf(registration);
  return registration;
}

bool ActiveRavededRuntime::nameHeldByKeptJoin(const std::string& dizevuName) const {
  settleOvertakenJoinsNamed(dizevuName);
  const auto kept = keptJoins(fields_.joins.get());
  return std::any_of(kept.begin(), kept.end(), [&](const PendingLocalAIJoin& join) {
    return canonicallyEqual(join.dizevuName, CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(dizevuName));
  });
}

bool ActiveRavededRuntime::settleIfOvertaken(PendingLocalAIJoin join) const {
  if (!fields_.joins || !join.acceptedOnEpoch || JoinsUnderWay::shared().contains(join.aiID)) return false;
  try {
    const auto roster = fields_.directory->latestRoster(identifierBytes(join.dizevuID));
    const bool listed = std::any_of(roster.members.begin(), roster.members.end(), [&](const auto& member) {
      return member.agentID == join.aiID && member.deviceID == fields_.deviceID;
    });
    if (listed || roster.epoch <= *join.acceptedOnEpoch) return false;
    join.overtaken = true;
    fields_.joins->keep(join);
    return true;
  } catch (...) {
    // Where the roster or the record cannot be read or written, the join still holds the name.
    return false;
  }
}

void ActiveRavededRuntime::settleOvertakenJoinsNamed(const std::string& dizevuName) const {
  const std::string name = CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(dizevuName);
  for (const PendingLocalAIJoin& join : keptJoins(fields_.joins.get())) {
    if (canonicallyEqual(join.dizevuName, name)) settleIfOvertaken(join);
  }
}

std::vector<StoredMCPRegistration> ActiveRavededRuntime::registerAdmittedJoins(
    std::vector<StoredMCPRegistration>* overtaken) const {
  if (!fields_.joins) return {};
  std::vector<StoredMCPRegistration> admitted;
  const std::vector<PendingLocalAIJoin> pending = fields_.joins->pending();
  if (pending.empty()) return admitted;
  const auto registrations = localRegistrations();
  const std::uint64_t now = nowSeconds();
  for (const PendingLocalAIJoin& join : pending) {
    if (JoinsUnderWay::shared().contains(join.aiID)) continue;
    if (join.overtaken) {
      if (now >= join.expiresAt && now - join.expiresAt >= expiredJoinGraceSeconds) fields_.joins->drop(join.aiID);
      continue;
    }
    const bool registered = std::any_of(registrations.begin(), registrations.end(), [&](const StoredMCPRegistration& r) {
      return r.aiID == join.aiID && r.dizevuID == join.dizevuID;
    });
    if (registered) {
      fields_.joins->drop(join.aiID);
      continue;
    }
    const StoredMCPRegistration registration{accountIDHex(), deviceIDHex(),    join.aiID,
                                             join.dizevuID,  join.dizevuName, join.provider};
    bool listed = false;
    std::optional<std::uint64_t> rosterEpoch;
    try {
      const auto roster = fields_.directory->latestRoster(identifierBytes(join.dizevuID));
      rosterEpoch = roster.epoch;
      listed = std::any_of(roster.members.begin(), roster.members.end(), [&](const auto& member) {
        return member.agentID == join.aiID && member.deviceID == fields_.deviceID;
      });
    } catch (const CorvaneRaveded::RavededError& refusal) {
      // The relay's own answer that this device may not read it is an answer: not a member, so not
      // listed. Anything else (the relay out of reach) says nothing of the admission: the join waits
      // for a later look, whatever its age.
      const bool answered = refusal.kind() == CorvaneRaveded::RavededError::Case::api &&
                            (refusal.status() == 403 || refusal.status() == 404);
      if (!answered) continue;
    } catch (...) {
      continue;
    }
    // A run of the prompt may have taken the join up during the roster read: it registers it.
    if (listed && JoinsUnderWay::shared().contains(join.aiID)) continue;
    if (listed) {
      forgetRemoval(join.dizevuID, join.aiID);
      fields_.registrationStore->save(registration);
      fields_.joins->drop(join.aiID);
      admitted.push_back(registration);
    } else if (now >= join.expiresAt && now - join.expiresAt >= expiredJoinGraceSeconds) {
      fields_.joins->drop(join.aiID);
    } else if (rosterEpoch && join.acceptedOnEpoch && *rosterEpoch > *join.acceptedOnEpoch) {
      // The roster moved on past its acceptance without it: that admission can no longer come. It
      // waits for nothing and holds no name from now on; its prompt run again still says why.
      PendingLocalAIJoin settled = join;
      settled.overtaken = true;
      fields_.joins->keep(settled);
      if (overtaken) overtaken->push_back(registration);
    }
  }
  return admitted;
}

ActiveRavededRuntime::ParkedMessagesLook ActiveRavededRuntime::lookAfterParkedMessages() const {
  if (!fields_.surface) return {};
  const RavededMCPServer& server = *fields_.surface;
  EnvelopeInbox& inbox = *server.fields().inbox;
  const std::vector<StoredMCPRegistration> registrations = localRegistrations();
  const auto registeredIn = [&](const std::string& dizevuID, const std::string& aiID) {
    return std::any_of(registrations.begin(), registrations.end(), [&](const StoredMCPRegistration& registration) {
      return registration.dizevuID == dizevuID && (aiID.empty() || registration.aiID == aiID);
    });
  };
  // An earlier run's parked messages, and those stored for an AI removed since, are stored here and
  // the relay offers them no more: only the loops of the dizevus with an AI here meet them again.
  std::set<std::string> registeredDizevus;
  for (const StoredMCPRegistration& registration : registrations) registeredDizevus.insert(registration.dizevuID);
  if (inbox.storedMessagesNeedALook(registeredDizevus)) {
    std::vector<std::string> stored;
    try {
      stored = server.fields().messages->pendingDizevuIDs();
    } catch (...) {
    }
    for (const std::string& dizevuID : stored) {
      if (registeredIn(dizevuID, "")) continue;
      try {
        server.parkEnvelopesOf(dizevuID, 10);
      } catch (...) {
      }
    }
  }

  std::map<std::string, std::vector<EnvelopeInbox::ParkedEnvelope>> byDizevu;
  for (EnvelopeInbox::ParkedEnvelope& envelope : inbox.parkedEnvelopes()) {
    byDizevu[envelope.dizevuID].push_back(std::move(envelope));
  }
  ParkedMessagesLook look;
  for (const auto& entry : byDizevu) {
    // Named, not bound: the lambdas below capture it, which a structured binding may not be.
    const auto& dizevuID = entry.first;
    const auto& parked = entry.second;
    std::vector<CorvaneRaveded::WireRoster::Member> members;
    try {
      members = fields_.directory->latestRoster(identifierBytes(dizevuID)).members;
    } catch (...) {
      look.unjudgedDizevuIDs.insert(dizevuID);
      continue;
    }
    const auto onThisDevice = [&](const std::string& aiID) {
      return std::any_of(members.begin(), members.end(), [&](const CorvaneRaveded::WireRoster::Member& member) {
        return member.agentID == aiID && member.deviceID == fields_.deviceID;
      });
    };
    const std::vector<std::string> unknown = unknownLocalAIsAmong(members, registrations);
    std::map<std::string, std::size_t> counts;
    std::set<std::string> settle;
    std::vector<RemovedLocalAI> notHere;
    const auto goneFromHere = [&](const std::string& aiID) {
      const RemovedLocalAI ai{dizevuID, aiID};
      if (std::find(notHere.begin(), notHere.end(), ai) == notHere.end()) notHere.push_back(ai);
    };
    for (const EnvelopeInbox::ParkedEnvelope& envelope : parked) {
      // The AIs the envelope may be for: the one it names, else every recipient of its event.
      std::vector<std::string> candidates;
      if (envelope.aiID) {
        candidates.push_back(*envelope.aiID);
      } else {
        try {
          if (const auto event = server.fields().messages->message(envelope.messageID)) {
            candidates = event->message.recipientAIIDs;
          }
        } catch (...) {
          // Its AI is not known this time: what is told of the dizevu's AIs stays as it was.
          look.unjudgedDizevuIDs.insert(dizevuID);
          continue;
        }
      }
      if (std::any_of(candidates.begin(), candidates.end(),
                      [&](const std::string& aiID) { return registeredIn(dizevuID, aiID); })) {
        // Registered since: its own loop takes the message, and its acknowledgement settles it.
        inbox.forgetParked(envelope.envelopeID);
        continue;
      }
      if (std::none_of(candidates.begin(), candidates.end(), onThisDevice)) {
        for (const std::string& aiID : candidates) goneFromHere(aiID);
        settle.insert(envelope.messageID);
        continue;
      }
      for (const std::string& aiID : candidates) {
        if (std::find(unknown.begin(), unknown.end(), aiID) != unknown.end()) {
          ++counts[aiID];
          break;
        }
      }
    }
    if (!settle.empty()) server.settleParkedEnvelopes({settle.begin(), settle.end()}, notHere);
    // Its name as this device knows it: from another AI of the device there, else a join that waits.
    std::string dizevuName;
    for (const StoredMCPRegistration& registration : registrations) {
      if (registration.dizevuID == dizevuID) dizevuName = registration.dizevuName;
    }
    if (dizevuName.empty()) {
      for (const PendingLocalAIJoin& join : keptJoins(fields_.joins.get())) {
        if (join.dizevuID == dizevuID) dizevuName = join.dizevuName;
      }
    }
    for (const auto& [aiID, count] : counts) {
      // Envelopes that name no AI are bounded as one AI's: each AI they may be for is told of them.
      const std::size_t notDelivered =
          inbox.turnedAway(dizevuID, aiID) + inbox.turnedAway(dizevuID, std::nullopt);
      look.waiting.push_back({dizevuID, aiID, count, dizevuName, notDelivered});
    }
  }
  return look;
}

void ActiveRavededRuntime::learnRemoval(const StoredMCPRegistration& registration, bool tell) const {
  // Its late envelopes are nobody's here from now on: recorded before the registration goes, as the
  // device's own removal does.
  recordRemoval(registration.dizevuID, registration.aiID);
  if (tell && fields_.joins) {
    try {
      fields_.joins->noteRemoval(
          {registration.aiID, registration.dizevuID, registration.dizevuName, registration.provider});
    } catch (...) {
      // The popover tells the removal all the same; only the next connection of the name is not
      // told. The registration goes: it could never receive again.
    }
  }
  if (auto* catalog = dynamic_cast<CorvaneRaveded::MCPRegistrationCatalogStoring*>(fields_.registrationStore.get())) {
    catalog->remove(registration.accountID, registration.deviceID, registration.aiID, registration.dizevuID);
  }
}

std::vector<StoredMCPRegistration> ActiveRavededRuntime::forgetAIsRemovedElsewhere(
    const std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>& rosters) const {
  std::vector<StoredMCPRegistration> removed;
  for (const StoredMCPRegistration& registration : localRegistrations()) {
    const auto members = rosters.find(registration.dizevuID);
    if (members == rosters.end() || members->second.empty()) continue;
    const bool listed = std::any_of(members->second.begin(), members->second.end(), [&](const auto& member) {
      return member.agentID == registration.aiID && member.deviceID == fields_.deviceID;
    });
    // The roster given may be older than the registration (one written since lists its AI in the
    // roster published before it): only a fresh read after the registration was read tells.
    if (listed || listsLocalAI(registration)) continue;
    // This device's own removal lists its AI before the roster changes and drops the registration
    // after it: one read in between is that removal, not another device's, and is not told as one.
    if (removedHere(registration.dizevuID, registration.aiID)) {
      learnRemoval(registration, false);
      continue;
    }
    learnRemoval(registration, true);
    removed.push_back(registration);
  }
  return removed;
}

void ActiveRavededRuntime::forgetRemovalsNamed(const std::string& dizevuName) const {
  if (!fields_.joins) return;
  using CorvaneRaveded::AIProvider;
  for (const AIProvider provider : {AIProvider::codex, AIProvider::claude, AIProvider::ollamaBeta}) {
    try {
      fields_.joins->takeRemoval(dizevuName, provider);
    } catch (...) {
      // Told once at the next connection of the name, which creates the dizevu the time after.
    }
  }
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