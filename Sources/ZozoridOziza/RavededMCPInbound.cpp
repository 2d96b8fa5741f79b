#include "ZozoridOziza/RavededMCP.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/EnvelopeOpener.hpp"
#include "ZozoridOziza/RavededMCPSupport.hpp"
#include "ZozoridOziza/RavededReplyIdentity.hpp"

// Claiming, settling and reading inbound messages.

namespace ZozoridOziza {

namespace {

using RavededMCPSupport::freshMaterial;
using RavededMCPSupport::textArray;
using CorvaneRaveded::AIProvider;
using CorvaneRaveded::JSONValue;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RavededEnvelope;

constexpr int kStoreListLimit = 100;
constexpr int kRejectedPerSettlement = 100;

std::int64_t inboundWallClockSeconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The AI ids of this device's registrations in the dizevu that belong to the caller's provider,
// from the local catalog: no relay read, so no dizevu's roster bears on this one's messages.
// An empty set means the caller may see nothing there.
std::set<std::string, std::less<>> visibleAIs(RavededStatusProviding* statusProvider, std::string_view dizevuID,
                                              AIProvider provider) {
  if (!statusProvider) throw RavededToolError::invalidArguments("message visibility");
  std::set<std::string, std::less<>> visible;
  for (const RegisteredLocalAI& registered : statusProvider->registeredAIs()) {
    if (registered.dizevuID == dizevuID && registered.provider == provider) visible.insert(registered.aiID);
  }
  return visible;
}

bool addressedToAny(const ImportedRavededMessage& message, const std::set<std::string, std::less<>>& aiIDs) {
  for (const auto& recipient : message.message.recipientAIIDs) {
    if (aiIDs.contains(recipient)) return true;
  }
  return false;
}

// Open or insert failed: only a package that can never open, or a message id already holding other
// content, is settled as rejected; everything else may succeed at a later claim.
// An element that failed the listing's checks, in the form its quarantine and deletion use: a
// payload hash of 64 hexadecimal digits in either case names the same digest in lower case, the one
// form the record and the conditional deletion take. Anything else stays as sent, and a store that
// cannot keep it holds the element.
RavededEnvelope settledForm(RavededEnvelope envelope) {
  std::string lower = envelope.payloadHash;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (CorvaneRaveded::exactLowerHex(lower, 32)) envelope.payloadHash = std::move(lower);
  return envelope;
}

// The message stored from this very envelope when this runtime opened it before, read back from the
// store: opening the same bytes again would only give the same message and cost the wire directory's
// relay reads, at every claim while the envelope waits for its acknowledgement. None when this
// runtime never stored it, or the store no longer holds it as stored: then it is opened as ever.
std::optional<ImportedRavededMessage> importedEarlier(const EnvelopeInbox& inbox, ImportedMessageStoring& messages,
                                                      const RavededEnvelope& envelope) {
  const std::optional<std::string> messageID = inbox.importedMessageID(envelope);
  if (!messageID) return std::nullopt;
  const auto sameEnvelope = [&](const ImportedRavededMessage& stored) {
    return stored.ravededEnvelopeID == envelope.id && stored.payloadHash == envelope.payloadHash;
  };
  try {
    std::optional<ImportedRavededMessage> stored = messages.message(*messageID);
    if (!stored) return std::nullopt;
    if (sameEnvelope(*stored)) return stored;
    for (ImportedRavededMessage& copy : messages.copies(*messageID)) {
      if (sameEnvelope(copy)) return std::move(copy);
    }
  } catch (...) {
    // A store that cannot answer now: the envelope is opened and inserted as if never seen.
  }
  return std::nullopt;
}

// A message carries its creation time in whole seconds only, so messages that one sender sent within
// a second tie; their ids are random and tell nothing of the order. The relay lists the envelopes that
// wait for this device in the order they reached it, which for one sender is the order they were sent,
// and it lists each again at every claim until its message is acknowledged. So each run of listed
// messages with one creation time is put in the order of their envelopes in this call's claim. One
// whose envelope the claim did not list (its relay copy let go once it was stored) reached the relay
// before an earlier claim, before the envelopes that came since: those come first, in the store's
// order. Only neighbours are moved: the store's rotating window keeps its place.
void inRelayOrderWithinOneSecond(std::vector<ImportedRavededMessage>& listed,
                                 const CorvaneRaveded::RavededEnvelopeListing& claimed) {
  std::map<std::string, std::size_t, std::less<>> position;
  for (std::size_t index = 0; index < claimed.elements.size(); ++index) {
    position.try_emplace(claimed.elements[index].envelope.id, index + 1);
  }
  const auto positionOf = [&](const ImportedRavededMessage& message) -> std::size_t {
    const auto found = position.find(message.ravededEnvelopeID);
    return found == position.end() ? 0 : found->second;
  };
  for (auto run = listed.begin(); run != listed.end();) {
    const auto end = std::find_if(run, listed.end(), [&](const ImportedRavededMessage& message) {
      return message.message.createdAt != run->message.createdAt;
    });
    std::stable_sort(run, end, [&](const ImportedRavededMessage& a, const ImportedRavededMessage& b) {
      return positionOf(a) < positionOf(b);
    });
    run = end;
  }
}

bool terminalFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EnvelopeOpenFailure&) {
    return true;
  } catch (const ImportedMessageStoreError& error) {
    return error.kind() == ImportedMessageStoreError::Case::equivocation;
  } catch (...) {
    return false;
  }
}

}  // namespace

// MARK: Listing

std::string RavededMCPServer::listMessages(const ToolArgumentObject& arguments,
                                           std::optional<AIProvider> provider) const {
  const ToolArguments checked(arguments, {"contract_version", "dizevu_id", "limit"}, {"recipient_ai_id"});
  const std::string dizevuID = checked.requiredHex("dizevu_id", 32);
  const auto limit = static_cast<std::size_t>(checked.integer("limit", 1, 100));
  // A node's loop asks for the messages whose envelope for its own AI still waits here.
  const std::optional<std::string> recipientAIID = checked.optionalHex("recipient_ai_id", 32);
  if (!fields_.opener) throw RavededToolError::invalidArguments("receive runtime unavailable");

  const CorvaneRaveded::RavededEnvelopeListing claimed = fields_.client->claimEnvelopeListing(0, freshMaterial());
  const auto client = fields_.client;
  processClaimed(claimed, *fields_.opener, [client](const std::string& envelopeID, const std::string& payloadHash) {
    return client->acknowledgeEnvelope(envelopeID, payloadHash, freshMaterial());
  });
  settleDizevusWithoutLocalAIs(claimed, dizevuID);

  // A provider-scoped caller is filtered below; it asks for the store's whole window so that
  // messages for other AIs ahead of its own do not hide them.
  std::vector<ImportedRavededMessage> listed =
      fields_.messages->list(dizevuID, provider || recipientAIID ? kStoreListLimit : static_cast<int>(limit));
  inRelayOrderWithinOneSecond(listed, claimed);
  settleSurplusEnvelopes(listed);
  if (recipientAIID) {
    std::erase_if(listed, [&](const ImportedRavededMessage& message) {
      const auto envelope = envelopeFor(message, *recipientAIID, FreeEnvelope::bind);
      return !envelope || envelope->acknowledged;
    });
  }
  if (provider) {
    const auto visible = visibleAIs(fields_.statusProvider.get(), dizevuID, *provider);
    if (visible.empty()) throw RavededToolError::invalidArguments("message visibility");
    // A message is the caller's while the envelope of one of its provider's AIs still waits here;
    // an assistant's own listing binds no envelope to an AI, its node's loop does.
    std::erase_if(listed, [&](const ImportedRavededMessage& message) {
      return std::none_of(message.message.recipientAIIDs.begin(), message.message.recipientAIIDs.end(),
                          [&](const std::string& recipient) {
                            if (!visible.contains(recipient)) return false;
                            const auto envelope = envelopeFor(message, recipient, FreeEnvelope::look);
                            return envelope && !envelope->acknowledged;
                          });
    });
  }
  if (listed.size() > limit) listed.resize(limit);

  JSONValue::Array ids;
  ids.reserve(listed.size());
  for (const auto& message : listed) ids.push_back(JSONValue::string(message.message.messageID));
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(
      {{"contract_version", JSONValue::integer(1)}, {"message_ids", JSONValue::array(std::move(ids))}}));
}

// MARK: Settlement

void RavededMCPServer::processClaimed(const std::vector<RavededEnvelope>& claimed, EnvelopeOpening& opener,
                                      const AcknowledgeTerminal& acknowledgeTerminal) const {
  CorvaneRaveded::RavededEnvelopeListing listing;
  listing.elements.reserve(claimed.size());
  for (const RavededEnvelope& envelope : claimed) listing.elements.push_back({envelope, std::nullopt});
  processClaimed(listing, opener, acknowledgeTerminal);
}

void RavededMCPServer::processClaimed(const CorvaneRaveded::RavededEnvelopeListing& listing, EnvelopeOpening& opener,
                                      const AcknowledgeTerminal& acknowledgeTerminal) const {
  reconcileRejected(acknowledgeTerminal);
  EnvelopeInbox& inbox = *fields_.inbox;
  RejectedEnvelopeStoring& rejected = *fields_.rejectedEnvelopes;
  std::vector<RavededEnvelope> claimed;
  claimed.reserve(listing.elements.size());
  for (const auto& element : listing.elements) {
    claimed.push_back(element.failure ? settledForm(element.envelope) : element.envelope);
  }
  inbox.absorb(claimed);
  for (const std::size_t position : listing.unreadable) {
    diagnose("unreadable envelope skipped at position " + std::to_string(position));
  }

  for (std::size_t index = 0; index < claimed.size(); ++index) {
    const RavededEnvelope& envelope = claimed[index];
    // An element that failed the listing's checks is a package no opener may see.
    const bool invalid = listing.elements[index].failure.has_value();
    // Each step reports whether the envelope is settled; a failing store or relay call holds it.
    const auto hold = [&] {
      diagnose("envelope settlement held " + envelope.id);
      inbox.remove(envelope.id);
    };
    // The relay's deletion of a rejected envelope, then the record's mark; the entry stays in the
    // inbox while the relay has not confirmed.
    const auto acknowledgeTerminally = [&] {
      OperationResult result;
      try {
        result = acknowledgeTerminal(envelope.id, envelope.payloadHash);
      } catch (...) {
        return hold();
      }
      if (result.status != OperationResult::Status::completed) return;
      try {
        rejected.markAcknowledged(envelope.id, envelope.payloadHash);
      } catch (...) {
        return hold();
      }
      inbox.remove(envelope.id);
    };

    std::optional<RejectedEnvelopeRecord> record;
    try {
      record = rejected.record(envelope.id);
    } catch (...) {
      hold();
      continue;
    }

    if (record) {
      const bool matches = record->dizevuID == envelope.dizevuID && record->senderDeviceID == envelope.fromDevice &&
                           record->payloadHash == envelope.payloadHash;
      if (!matches) {
        // Another envelope under a quarantined id: it is neither opened nor deleted at the relay, and
        // its entry stays in the inbox.
        diagnose("rejected envelope custody mismatch " + envelope.id);
        continue;
      }
      if (record->state == RejectedEnvelopeState::acknowledged) {
        inbox.remove(envelope.id);
      } else {
        acknowledgeTerminally();
      }
      continue;
    }

    std::exception_ptr failure;
    std::optional<ImportedRavededMessage> stored;
    if (!invalid) {
      try {
        stored = importedEarlier(inbox, *fields_.messages, envelope);
        if (!stored) {
          stored = fields_.messages->insert(opener.open(envelope));
          inbox.rememberImported(envelope, stored->message.messageID);
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // A copy for another AI of this device is stored like the event's own envelope; that AI's
    // acknowledgement settles it, whenever it arrives.
    if (stored) {
      inbox.remove(envelope.id);
      continue;
    }
    if (!invalid && !terminalFailure(failure)) {
      diagnose("envelope held for retry " + envelope.id);
      inbox.remove(envelope.id);
      continue;
    }

    try {
      rejected.quarantine(envelope, RejectedEnvelopeReason::invalidEnvelope, inboundWallClockSeconds());
    } catch (...) {
      hold();
      continue;
    }
    diagnose("rejected envelope " + envelope.id + " " + envelope.payloadHash + " " +
             std::string(rawValue(RejectedEnvelopeReason::invalidEnvelope)));
    acknowledgeTerminally();
  }
}

void RavededMCPServer::reconcileRejected(const AcknowledgeTerminal& acknowledgeTerminal) const {
  std::vector<RejectedEnvelopeRecord> pending;
  try {
    pending = fields_.rejectedEnvelopes->pending(kRejectedPerSettlement);
  } catch (...) {
    return;
  }
  for (const RejectedEnvelopeRecord& record : pending) {
    OperationResult result;
    try {
      result = acknowledgeTerminal(record.envelopeID, record.payloadHash);
    } catch (...) {
      diagnose("rejected envelope reconciliation held " + record.envelopeID);
      continue;
    }
    if (result.status != OperationResult::Status::completed) continue;
    try {
      fields_.rejectedEnvelopes->markAcknowledged(record.envelopeID, record.payloadHash);
    } catch (...) {
      diagnose("rejected envelope reconciliation held " + record.envelopeID);
      continue;
    }
    fields_.inbox->remove(record.envelopeID);
  }
}

// MARK: Read

std::string RavededMCPServer::getMessage(const ToolArgumentObject& arguments,
                                         std::optional<AIProvider> provider) const {
  const ToolArguments checked(arguments, {"contract_version", "message_id"}, {"recipient_ai_id"});
  const std::string messageID = checked.requiredHex("message_id", 32);
  const std::optional<std::string> recipientAIID = checked.optionalHex("recipient_ai_id", 32);
  std::optional<ImportedRavededMessage> stored = fields_.messages->message(messageID);
  if (!stored) throw RavededToolError::invalidArguments("message_id not imported");
  // Read for one recipient AI (a node's loop): the view names the envelope sealed for that AI, whose
  // payload hash keys its turn and its acknowledgement, and the request id of that AI's reply.
  std::optional<std::string> replyRequestIDText;
  if (recipientAIID) {
    const auto& recipients = stored->message.recipientAIIDs;
    if (std::find(recipients.begin(), recipients.end(), *recipientAIID) != recipients.end()) {
      std::optional<ImportedRavededMessage> envelope =
          envelopeFor(*stored, *recipientAIID, FreeEnvelope::bind);
      if (!envelope) throw RavededToolError::invalidArguments("message_id not imported");
      replyRequestIDText = replyRequestID(*stored, *recipientAIID);
      stored = std::move(envelope);
    }
  }
  const ImportedRavededMessage& shown = *stored;
  const CorvaneRaveded::WireSemanticMessage& message = shown.message;

  if (provider) {
    const auto visible = visibleAIs(fields_.statusProvider.get(), message.dizevuID, *provider);
    if (visible.empty() || !addressedToAny(*stored, visible)) {
      throw RavededToolError::invalidArguments("message visibility");
    }
  }

  // Every text of the view goes out as UTF-8; a stored text that is not cannot be shown.
  const auto encodable = [](const std::string& text) {
    return CorvaneRaveded::UnicodeText::scalarCount(text).has_value();
  };
  bool representable = encodable(message.body) && message.createdAt <= static_cast<std::uint64_t>(
                                                                            std::numeric_limits<std::int64_t>::max());
  for (const auto* texts : {&message.recipientAIIDs, &message.fileTransferIDs}) {
    for (const auto& text : *texts) representable = representable && encodable(text);
  }
  for (const auto* text : {&message.messageID, &message.dizevuID, &message.senderAIID, &shown.payloadHash}) {
    representable = representable && encodable(*text);
  }
  if (message.replyToEventID) representable = representable && encodable(*message.replyToEventID);
  if (!representable) throw RavededToolError::invalidArguments("local message encoding");

  // The object keeps its members in byte order of their keys, which for these ASCII names is the
  // code-point order the view is written in.
  JSONValue::Object view{
      {"body", JSONValue::string(message.body)},
      {"contract_version", JSONValue::integer(1)},
      {"created_at", JSONValue::integer(static_cast<std::int64_t>(message.createdAt))},
      {"dizevu_id", JSONValue::string(message.dizevuID)},
      {"message_id", JSONValue::string(message.messageID)},
      {"payload_hash", JSONValue::string(shown.payloadHash)},
      {"recipient_ai_ids", textArray(message.recipientAIIDs)},
      {"sender_ai_id", JSONValue::string(message.senderAIID)},
  };
  if (!message.fileTransferIDs.empty()) view.emplace("file_transfer_ids", textArray(message.fileTransferIDs));
  if (message.replyToEventID) view.emplace("reply_to_event_id", JSONValue::string(*message.replyToEventID));
  if (replyRequestIDText) view.emplace("reply_request_id", JSONValue::string(*replyRequestIDText));
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(
      {{"contract_version", JSONValue::integer(1)}, {"message", JSONValue::object(std::move(view))}}));
}

}  // namespace ZozoridOziza
