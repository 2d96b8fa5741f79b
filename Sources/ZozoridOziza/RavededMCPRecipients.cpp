#include <algorithm>
#include <map>
#include <set>

#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededReplyIdentity.hpp"

// Which envelope of an event is whose among this device's recipient AIs, and the settlement of the
// envelopes that no AI of this device will ever take.

namespace ZozoridOziza {

namespace {

using CorvaneRaveded::DeliveryResult;

// The envelope an AI already holds: the one whose package names it, else the one bound to it.
const ImportedRavededMessage* heldEnvelope(const std::vector<ImportedRavededMessage>& envelopes,
                                           std::string_view aiID) {
  for (const ImportedRavededMessage& envelope : envelopes) {
    if (envelope.sealedForAIID == aiID) return &envelope;
  }
  for (const ImportedRavededMessage& envelope : envelopes) {
    if (envelope.boundToAIID == aiID) return &envelope;
  }
  return nullptr;
}

// The event's recipient AIs among the given registrations of this device, in the event's order.
std::vector<RegisteredLocalAI> recipientAIsAmong(const ImportedRavededMessage& event,
                                                 const std::vector<RegisteredLocalAI>& registered) {
  std::vector<RegisteredLocalAI> recipients;
  for (const std::string& recipient : event.message.recipientAIIDs) {
    for (const RegisteredLocalAI& ai : registered) {
      if (ai.dizevuID == event.message.dizevuID && ai.aiID == recipient) {
        recipients.push_back(ai);
        break;
      }
    }
  }
  return recipients;
}

std::vector<std::string> recipientsAmong(const ImportedRavededMessage& event,
                                         const std::vector<RegisteredLocalAI>& registered) {
  std::vector<std::string> ids;
  for (RegisteredLocalAI& ai : recipientAIsAmong(event, registered)) ids.push_back(std::move(ai.aiID));
  return ids;
}

bool isFree(const ImportedRavededMessage& envelope) {
  return !envelope.sealedForAIID && !envelope.boundToAIID;
}

}  // namespace

std::vector<RegisteredLocalAI> RavededMCPServer::localRecipientAIs(
    const ImportedRavededMessage& event) const {
  if (!fields_.statusProvider) return {};
  return recipientAIsAmong(event, fields_.statusProvider->registeredAIs());
}

std::vector<std::string> RavededMCPServer::localRecipients(const ImportedRavededMessage& event) const {
  if (!fields_.statusProvider) return {};
  return recipientsAmong(event, fields_.statusProvider->registeredAIs());
}

std::vector<ImportedRavededMessage> RavededMCPServer::envelopesOf(const ImportedRavededMessage& event) const {
  std::vector<ImportedRavededMessage> envelopes{event};
  for (ImportedRavededMessage& copy : fields_.messages->copies(event.message.messageID)) {
    envelopes.push_back(std::move(copy));
  }
  return envelopes;
}

RavededMCPServer::LedgerHolding RavededMCPServer::ledgerHoldingAt(LedgerRoot root) {
  if (!root) return {};
  return [root = std::move(root)](const RegisteredLocalAI& ai, const std::string& payloadHash) {
    const std::optional<std::filesystem::path> ledger = root(ai.provider);
    if (!ledger) return false;
    const auto entry = DevavuzIdevadid::InvocationLedger::storedEntry(*ledger, payloadHash);
    return entry && entry->aiID == ai.aiID;
  };
}

bool RavededMCPServer::ledgerHolds(const RegisteredLocalAI& ai,
                                   const ImportedRavededMessage& envelope) const {
  if (!fields_.ledgerHolds) return false;
  try {
    return fields_.ledgerHolds(ai, envelope.payloadHash);
  } catch (...) {
    return false;
  }
}

EnvelopeBindings RavededMCPServer::plannedBindings(const std::vector<ImportedRavededMessage>& envelopes,
                                                   const std::vector<RegisteredLocalAI>& local,
                                                   std::string_view aiID) const {
  EnvelopeBindings bindings;
  std::set<std::size_t> taken;
  std::set<std::string, std::less<>> served;
  for (const ImportedRavededMessage& envelope : envelopes) {
    if (envelope.sealedForAIID) served.insert(*envelope.sealedForAIID);
    if (envelope.boundToAIID) served.insert(*envelope.boundToAIID);
  }
  const auto give = [&](std::size_t position, const std::string& ai) {
    bindings.emplace_back(position, ai);
    taken.insert(position);
    served.insert(ai);
  };
  // Once one envelope of the event is bound, the event was bound whole: only the asking AI is left.
  const bool boundBefore =
      std::any_of(envelopes.begin(), envelopes.end(),
                  [](const ImportedRavededMessage& envelope) { return envelope.boundToAIID; });
  std::vector<RegisteredLocalAI> waiting;
  for (const RegisteredLocalAI& ai : local) {
    if (!served.contains(ai.aiID) && (!boundBefore || ai.aiID == aiID)) waiting.push_back(ai);
  }
  // An AI whose ledger already keyed a turn by one of the envelopes keeps that envelope: a record kept
  // from before bindings, whose turn ran (or was parked) under that envelope's payload hash.
  for (const RegisteredLocalAI& ai : waiting) {
    for (std::size_t position = 0; position < envelopes.size(); ++position) {
      if (isFree(envelopes[position]) && !taken.contains(position) && ledgerHolds(ai, envelopes[position])) {
        give(position, ai.aiID);
        break;
      }
    }
  }
  if (boundBefore) {
    if (!served.contains(aiID)) {
      if (const std::optional<std::size_t> first = firstFreeEnvelope(envelopes))
        give(*first, std::string(aiID));
    }
    return bindings;
  }
  // The order in which envelopes were always matched with this device's AIs: the event's own envelope
  // to its first recipient AI here, its copies to the next ones. An AI past the envelopes here waits
  // for its own.
  std::size_t position = 0;
  for (const RegisteredLocalAI& ai : waiting) {
    if (served.contains(ai.aiID)) continue;
    while (position < envelopes.size() && (!isFree(envelopes[position]) || taken.contains(position)))
      ++position;
    if (position == envelopes.size()) break;
    give(position, ai.aiID);
  }
  return bindings;
}

std::optional<ImportedRavededMessage> RavededMCPServer::envelopeFor(const ImportedRavededMessage& event,
                                                                    std::string_view aiID,
                                                                    FreeEnvelope free) const {
  std::vector<ImportedRavededMessage> envelopes = envelopesOf(event);
  if (const ImportedRavededMessage* held = heldEnvelope(envelopes, aiID)) return *held;
  // A package that names no AI (a sender that draws its delivery ids, a record kept from before ids
  // named AIs) is bound, for good, to one recipient AI of this device.
  const std::vector<RegisteredLocalAI> local = localRecipientAIs(event);
  const auto asking = std::find_if(local.begin(), local.end(),
                                   [&](const RegisteredLocalAI& ai) { return ai.aiID == aiID; });
  if (asking == local.end()) return std::nullopt;
  if (free == FreeEnvelope::pass) {
    // A report of a turn that the AI's ledger keyed by a free envelope (a record kept from before
    // bindings) is that AI's: the envelope is bound as a node's loop would bind it. An AI whose
    // ledger keyed nothing has run no turn on the event, and binds nothing.
    const bool keyedATurn = std::any_of(envelopes.begin(), envelopes.end(), [&](const ImportedRavededMessage& envelope) {
      return isFree(envelope) && ledgerHolds(*asking, envelope);
    });
    if (!keyedATurn) return std::nullopt;
    free = FreeEnvelope::bind;
  }
  if (free == FreeEnvelope::bind) {
    return fields_.messages->bind(
        event.message.messageID, aiID,
        [this, local, ai = std::string(aiID)](const std::vector<ImportedRavededMessage>& stored) {
          return plannedBindings(stored, local, ai);
        });
  }
  for (const auto& [position, ai] : plannedBindings(envelopes, local, aiID)) {
    if (ai == aiID) return envelopes[position];
  }
  return std::nullopt;
}

std::string RavededMCPServer::replyRequestID(const ImportedRavededMessage& event,
                                             std::string_view aiID) const {
  const std::vector<std::string> local = localRecipients(event);
  if (local.size() > 1 && std::find(local.begin(), local.end(), aiID) != local.end()) {
    return RavededReplyIdentity::requestID(event.message.messageID, aiID);
  }
  return RavededReplyIdentity::requestID(event.message.messageID);
}

void RavededMCPServer::settleSurplusEnvelopes(const std::vector<ImportedRavededMessage>& events) const {
  if (!fields_.statusProvider || events.empty()) return;
  // The catalog and the removal list are read once a pass, not once for every listed event.
  const std::vector<RegisteredLocalAI> registered = fields_.statusProvider->registeredAIs();
  settleSurplusEnvelopes(events, registered, removedLocalAIs(registered));
}

void RavededMCPServer::settleSurplusEnvelopes(const std::vector<ImportedRavededMessage>& events,
                                              const std::vector<RegisteredLocalAI>& registered,
                                              const std::vector<RemovedLocalAI>& removed) const {
  std::map<std::string, std::vector<std::string>> listedByDizevu;
  for (const ImportedRavededMessage& event : events) {
    const std::vector<std::string> local = recipientsAmong(event, registered);
    // The event's recipient AIs that this device removed: nobody here will take their envelopes.
    std::vector<std::string> gone;
    for (const std::string& recipient : event.message.recipientAIIDs) {
      const RemovedLocalAI candidate{event.message.dizevuID, recipient};
      const bool isLocal = std::find(local.begin(), local.end(), recipient) != local.end();
      if (!isLocal && std::find(removed.begin(), removed.end(), candidate) != removed.end()) {
        gone.push_back(recipient);
      }
    }
    std::vector<ImportedRavededMessage> envelopes;
    try {
      envelopes = envelopesOf(event);
      // An event for no AI this device knows is for an AI still being connected, or for one whose
      // join this device lost the record of: its envelopes are kept here for that AI, and their relay
      // copies go, so that they never fill the relay's claim page and hide newer messages.
      if (local.empty() && gone.empty()) {
        for (const ImportedRavededMessage& envelope : envelopes) parkEnvelope(event, envelope);
        continue;
      }
      // Where no registered AI here is addressed, a removed AI that holds no envelope of the event
      // takes a package naming no AI, as its first read would have: bound to it for good, then
      // settled as its own. No more go, so a package for an AI still being connected is never taken
      // for a removed AI's; and a package so settled is never offered to another AI.
      bool bound = false;
      for (const std::string& aiID : gone) {
        if (!local.empty() || heldEnvelope(envelopes, aiID)) continue;
        bound = fields_.messages->bind(event.message.messageID, aiID).has_value() || bound;
      }
      if (bound) envelopes = envelopesOf(event);
    } catch (...) {
      continue;
    }
    // An AI is done with its envelope once it acknowledged it, or once its relay copy was released
    // because its turn is parked for good.
    const auto settled = [&](const ImportedRavededMessage* own) {
      return own && (own->acknowledged || fields_.inbox->released(own->ravededEnvelopeID));
    };
    // Every AI of this device that the event addresses has settled the envelope it holds.
    std::set<std::string, std::less<>> held;
    bool everyAISettled = !local.empty();
    for (const std::string& aiID : local) {
      const ImportedRavededMessage* own = heldEnvelope(envelopes, aiID);
      if (own) held.insert(own->ravededEnvelopeID);
      everyAISettled = everyAISettled && settled(own);
    }
    // An event addressed to removed AIs alone has nobody else to wait for, here or being connected.
    const auto isGone = [&](const std::string& aiID) {
      return std::find(gone.begin(), gone.end(), aiID) != gone.end();
    };
    const auto& recipients = event.message.recipientAIIDs;
    everyAISettled = everyAISettled || std::all_of(recipients.begin(), recipients.end(), isGone);
    // Whether a package is for an AI of this device that the dizevu's newest roster lists and that is
    // not registered here (its join admitted after its record was lost): it waits for that AI, parked,
    // however the registered AIs beside it settled the event. The roster is read only when asked, once
    // a dizevu; one that cannot be read settles nothing.
    const auto forListedAI = [&](const std::optional<std::string>& named) {
      auto listedHere = listedByDizevu.find(event.message.dizevuID);
      if (listedHere == listedByDizevu.end()) {
        listedHere = listedByDizevu
                         .emplace(event.message.dizevuID, fields_.statusProvider->listedLocalAIs(event.message.dizevuID))
                         .first;
      }
      const auto isListed = [&](const std::string& aiID) {
        return std::find(listedHere->second.begin(), listedHere->second.end(), aiID) != listedHere->second.end();
      };
      if (named) return isListed(*named);
      return std::any_of(recipients.begin(), recipients.end(), [&](const std::string& aiID) {
        return std::find(local.begin(), local.end(), aiID) == local.end() && !isGone(aiID) && isListed(aiID);
      });
    };
    for (const ImportedRavededMessage& envelope : envelopes) {
      if (envelope.acknowledged || held.contains(envelope.ravededEnvelopeID)) continue;
      const std::optional<std::string>& named =
          envelope.sealedForAIID ? envelope.sealedForAIID : envelope.boundToAIID;
      const bool forAIHere = named && std::find(local.begin(), local.end(), *named) != local.end();
      const bool forRemovedAI = named && isGone(*named);
      const ImportedRavededMessage* own = forAIHere ? heldEnvelope(envelopes, *named) : nullptr;
      if (forAIHere) {
        // A second package for an AI of this device waits until that AI has settled the event, and
        // settles with the AI's own last state.
        if (!settled(own)) continue;
      } else if (!forRemovedAI) {
        // A package for an AI no longer here, or one that no AI here will take, waits until this
        // device's AIs are done with the event; nobody read it, which is all that can be said then.
        // Where no registered AI here is addressed, nobody here settles the event: it is parked, as
        // an event for no AI this device knows is.
        if (!everyAISettled) {
          if (local.empty()) parkEnvelope(event, envelope);
          continue;
        }
        try {
          if (forListedAI(named)) {
            parkEnvelope(event, envelope);
            continue;
          }
        } catch (...) {
          continue;
        }
      }
      try {
        std::optional<PendingDeliveryUpdate> state;
        if (own) {
          state = fields_.deliveryUpdates->latest(deliveryQueueOf(event, *own));
        } else if (forRemovedAI) {
          // A removed AI's own envelope keeps a final state it reached; a turn it never finished is
          // not delivered.
          state = fields_.deliveryUpdates->latest(deliveryQueueOf(event, envelope));
          if (state && state->state != DeliveryResult::State::completed) state.reset();
        }
        const DeliveryResult::State reported = state ? state->state : DeliveryResult::State::notDelivered;
        const std::optional<std::string> outcome = state ? state->outcomeHash : std::nullopt;
        if (reportEnvelopeState(event, envelope, reported, outcome).status !=
            CorvaneRaveded::OperationResult::Status::completed) {
          continue;
        }
        deleteEnvelope(event, envelope);
      } catch (...) {
        diagnose("surplus envelope held " + envelope.ravededEnvelopeID);
      }
    }
  }
}

void RavededMCPServer::parkEnvelope(const ImportedRavededMessage& event, const ImportedRavededMessage& envelope) const {
  using CorvaneRaveded::OperationResult;
  if (envelope.acknowledged || fields_.inbox->parked(envelope.ravededEnvelopeID)) return;
  // The envelope as stored now: the pass that listed it may since have settled it, as one that gave
  // its place up to an earlier arrival.
  try {
    const std::vector<ImportedRavededMessage> stored = envelopesOf(fields_.messages->message(event.message.messageID).value_or(event));
    const auto now = std::find_if(stored.begin(), stored.end(), [&](const ImportedRavededMessage& candidate) {
      return candidate.ravededEnvelopeID == envelope.ravededEnvelopeID;
    });
    if (now != stored.end() && now->acknowledged) return;
  } catch (...) {
    return;
  }
  const std::optional<std::string>& named =
      envelope.sealedForAIID ? envelope.sealedForAIID : envelope.boundToAIID;
  const std::string said =
      envelope.ravededEnvelopeID + " dizevu_id=" + event.message.dizevuID + " ai_id=" + named.value_or("-");
  // The bound keeps what arrived first, whatever order the store's rotating window lists it in: an
  // envelope that arrived before some of those parked takes the place of the latest of them.
  const EnvelopeInbox::Arrival arrival{fields_.inbox->claimOrder(envelope.ravededEnvelopeID).value_or(0),
                                       event.message.createdAt, event.message.messageID};
  // The place is taken before the relay's copy goes, so that two passes at once never park past the
  // bound; a copy that cannot go yet gives its place back.
  std::vector<EnvelopeInbox::ParkedEnvelope> displaced;
  const EnvelopeInbox::Parking parking =
      fields_.inbox->park({event.message.dizevuID, event.message.messageID, envelope.ravededEnvelopeID, named,
                           envelope.message.body.size(), arrival},
                          displaced);
  // Those whose places it took are past the bound now, and their relay copies are gone already: their
  // senders learn they were not delivered. One whose report fails stays stored, parked no more, and
  // the next pass that lists it meets the bound again. This holds even if this envelope's own copy
  // cannot go below: it stays stored and at the relay, and parks at the next pass, ahead of them.
  for (const EnvelopeInbox::ParkedEnvelope& later : displaced) turnAwayParked(later);
  if (parking == EnvelopeInbox::Parking::parkedBefore) return;
  if (parking == EnvelopeInbox::Parking::full) {
    // Past what this device keeps for one AI: the sender learns it was not delivered, as of a copy
    // that no AI here will take, and the relay's copy goes so that it never fills the claim page.
    turnAway(event, envelope, said);
    return;
  }
  bool deleted = false;
  try {
    deleted = deleteRelayCopy(envelope).status == OperationResult::Status::completed;
  } catch (...) {
    diagnose("envelope for no AI here held " + envelope.ravededEnvelopeID);
  }
  if (!deleted) {
    fields_.inbox->forgetParked(envelope.ravededEnvelopeID);
    return;
  }
  diagnose("envelope parked for an AI not connected here " + said);
}

bool RavededMCPServer::turnAway(const ImportedRavededMessage& event, const ImportedRavededMessage& envelope,
                                const std::string& said) const {
  using CorvaneRaveded::OperationResult;
  const std::optional<std::string>& named =
      envelope.sealedForAIID ? envelope.sealedForAIID : envelope.boundToAIID;
  try {
    if (reportEnvelopeState(event, envelope, DeliveryResult::State::notDelivered, std::nullopt).status !=
            OperationResult::Status::completed ||
        deleteEnvelope(event, envelope).status != OperationResult::Status::completed) {
      return false;
    }
  } catch (...) {
    diagnose("envelope past the parking bound held " + said);
    return false;
  }
  fields_.inbox->noteTurnedAway(event.message.dizevuID, named);
  diagnose("envelope past the parking bound not delivered " + said);
  return true;
}

void RavededMCPServer::turnAwayParked(const EnvelopeInbox::ParkedEnvelope& parked) const {
  const std::string said =
      parked.envelopeID + " dizevu_id=" + parked.dizevuID + " ai_id=" + parked.aiID.value_or("-");
  try {
    const std::optional<ImportedRavededMessage> event = fields_.messages->message(parked.messageID);
    if (!event) return;
    for (const ImportedRavededMessage& envelope : envelopesOf(*event)) {
      if (envelope.ravededEnvelopeID != parked.envelopeID) continue;
      if (!envelope.acknowledged) (void)turnAway(*event, envelope, said);
      return;
    }
  } catch (...) {
    diagnose("envelope past the parking bound held " + said);
  }
}

void RavededMCPServer::settleParkedEnvelopes(const std::vector<std::string>& messageIDs,
                                             const std::vector<RemovedLocalAI>& notHere) const {
  if (!fields_.statusProvider || messageIDs.empty()) return;
  std::vector<ImportedRavededMessage> events;
  for (const std::string& id : messageIDs) {
    try {
      if (auto event = fields_.messages->message(id)) events.push_back(std::move(*event));
    } catch (...) {
      diagnose("parked message unreadable " + id);
    }
  }
  const std::vector<RegisteredLocalAI> registered = fields_.statusProvider->registeredAIs();
  // The AIs that no roster lists here are settled as removed ones are; a registered AI never is.
  std::vector<RemovedLocalAI> removed = removedLocalAIs(registered);
  for (const RemovedLocalAI& ai : notHere) {
    const bool isRegistered = std::any_of(registered.begin(), registered.end(), [&](const RegisteredLocalAI& here) {
      return here.dizevuID == ai.dizevuID && here.aiID == ai.aiID;
    });
    if (!isRegistered && std::find(removed.begin(), removed.end(), ai) == removed.end()) removed.push_back(ai);
  }
  settleSurplusEnvelopes(events, registered, removed);
}

void RavededMCPServer::parkEnvelopesOf(std::string_view dizevuID, int pages) const {
  if (!fields_.statusProvider) return;
  const std::vector<RegisteredLocalAI> registered = fields_.statusProvider->registeredAIs();
  const std::vector<RemovedLocalAI> removed = removedLocalAIs(registered);
  for (int page = 0; page < pages; ++page) {
    const std::vector<ImportedRavededMessage> listed = fields_.messages->list(dizevuID, 100);
    settleSurplusEnvelopes(listed, registered, removed);
    if (listed.size() < 100) break;
  }
}

}  // namespace ZozoridOziza
