/*
 * Queues delivery-state reports per message and hands them out oldest first.
 * DeliveryUpdateOutboxEntry holds the rules for one message, while MemoryDeliveryUpdateOutbox
 * checks arguments, takes the mutex and finds the entry in its map. A report enters through stage,
 * shows up in heads once it is at the front, and leaves when complete is called with its key.
 * Completing keeps the last accepted report and the counter, which later calls to stage compare
 * against and number from.
 */
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"

#include <algorithm>
#include <limits>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {
using OutboxError = DeliveryUpdateOutboxError;
using State = CorvaneRaveded::DeliveryResult::State;
}  // namespace

std::string PendingDeliveryUpdate::idempotencyKeyFor(std::string_view messageID, std::string_view deliveryID,
                                                     std::uint64_t sequence, State state,
                                                     const std::optional<std::string>& outcomeHash) {
  // Needs a named variable, because the list of parts below holds only views and the text must
  // outlive the loop.
  const std::string sequenceText = std::to_string(sequence);
  // A missing hash becomes an empty part that still gets its separator, so the input has the same
  // number of fields with or without a hash.
  const std::string_view hashText = outcomeHash ? std::string_view(*outcomeHash) : std::string_view();
  std::string joined = "corvane-delivery-update-v2";
  for (std::string_view part : {messageID, deliveryID, std::string_view(sequenceText),
                                CorvaneRaveded::rawValue(state), hashText}) {
    joined.push_back('\0');
    joined.append(part);
  }
  return CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(joined)));
}

// The message starts from caseName(), which reads kind_, so kind_ must stay declared before what_.
OutboxError::DeliveryUpdateOutboxError(Case kind, int code) : kind_(kind), code_(code), what_(caseName()) {
  if (kind_ == Case::storage) what_ += ": errno " + std::to_string(code_);
}

const char* OutboxError::caseName() const {
  switch (kind_) {
    case Case::storage: return "storage";
    case Case::malformed: return "malformed";
    case Case::outOfOrder: return "outOfOrder";
    case Case::capacityExceeded: return "capacityExceeded";
    case Case::insecureStorage: return "insecureStorage";
  }
  return "storage";
}

bool DeliveryUpdateOutboxEntry::stage(std::string_view messageID, std::string_view deliveryID, State state,
                                      const std::optional<std::string>& outcomeHash, PendingDeliveryUpdate& result) {
  // A delivery reported COMPLETED is done. A report of the turn's start (DELIVERED, NEEDS_APPROVAL)
  // that comes after its end, from another loop or process or from a re-emission that read the ledger
  // before the turn ended, would take the sender's COMPLETED back: it stands for that COMPLETED report,
  // queued or sent, and nothing changes. Decided here, under the outbox's lock, so that a COMPLETED
  // staged by anyone just before is never missed.
  if ((state == State::delivered || state == State::needsApproval) && lastAccepted &&
      lastAccepted->deliveryID == deliveryID && lastAccepted->state == State::completed) {
    result = *lastAccepted;
    return false;
  }
  // Only the last accepted report counts as a repeat. DELIVERED, NEEDS_APPROVAL and DELIVERED
  // again for one delivery are three reports with sequences 1, 2 and 3. The message id is not
  // compared, since an entry belongs to one message.
  if (lastAccepted && lastAccepted->deliveryID == deliveryID && lastAccepted->state == state &&
      lastAccepted->outcomeHash == outcomeHash) {
    const bool queued = std::any_of(queue.begin(), queue.end(), [&](const auto& update) {
      return update.idempotencyKey == lastAccepted->idempotencyKey;
    });
    result = *lastAccepted;
    if (queued) return false;
    if (queue.size() >= maximumQueued) throw OutboxError::capacityExceeded();
    // complete removes only from the front, so once the last accepted report has left, the earlier
    // ones have too. Putting it back therefore keeps the queue in sequence order.
    queue.push_back(*lastAccepted);
    return true;
  }
  // At the largest value the increment below would wrap to 0, which validate refuses, so that
  // value is never given out. The check precedes every change, so a throw leaves the entry as it
  // was.
  if (queue.size() >= maximumQueued || zediSequence == std::numeric_limits<std::uint64_t>::max()) {
    throw OutboxError::capacityExceeded();
  }
  PendingDeliveryUpdate update{std::string(messageID), std::string(deliveryID), state, outcomeHash, zediSequence, {}};
  // The key is computed from the counter before it moves on: the first report gets sequence 1 and
  // leaves the counter at 2.
  update.idempotencyKey =
      PendingDeliveryUpdate::idempotencyKeyFor(messageID, deliveryID, zediSequence, state, outcomeHash);
  zediSequence += 1;
  lastAccepted = update;
  queue.push_back(update);
  result = std::move(update);
  return true;
}

// With keys A and B queued, completing B throws and leaves both; completing A and then B empties
// the queue, and completing A once more returns false. lastAccepted is not touched, so stage can
// still recognise a repeat afterwards.
bool DeliveryUpdateOutboxEntry::complete(std::string_view idempotencyKey) {
  if (queue.empty()) return false;
  if (queue.front().idempotencyKey == idempotencyKey) {
    queue.erase(queue.begin());
    return true;
  }
  for (std::size_t i = 1; i < queue.size(); ++i) {
    if (queue[i].idempotencyKey == idempotencyKey) throw OutboxError::outOfOrder();
  }
  return false;
}

bool MemoryDeliveryUpdateOutbox::lowerHex(std::string_view text, std::size_t length) {
  return StoreFileIO::lowerHex(text, length);
}

// WAITING cannot be staged as a report, so it is refused together with badly formed ids. Looks
// only at the arguments, so stage calls it before taking the mutex.
void MemoryDeliveryUpdateOutbox::validateStage(std::string_view messageID, std::string_view deliveryID, State state,
                                               const std::optional<std::string>& outcomeHash) {
  if (!lowerHex(messageID, 32) || !lowerHex(deliveryID, 32) || (outcomeHash && !lowerHex(*outcomeHash, 64)) ||
      state == State::waiting) {
    throw OutboxError::malformed();
  }
}

void MemoryDeliveryUpdateOutbox::validateComplete(std::string_view messageID, std::string_view idempotencyKey) {
  if (!lowerHex(messageID, 32) || !lowerHex(idempotencyKey, 64)) throw OutboxError::malformed();
}

void MemoryDeliveryUpdateOutbox::validate(const PendingDeliveryUpdate& update) {
  validateStage(update.messageID, update.deliveryID, update.state, update.outcomeHash);
  // Sequences start at 1, so 0 cannot come from stage.
  if (update.sequence == 0 || !lowerHex(update.idempotencyKey, 64)) throw OutboxError::malformed();
  // Ties the key to the other fields: a report whose state or sequence was altered after staging
  // no longer matches and is malformed.
  if (update.idempotencyKey != PendingDeliveryUpdate::idempotencyKeyFor(update.messageID, update.deliveryID,
                                                                        update.sequence, update.state,
                                                                        update.outcomeHash)) {
    throw OutboxError::malformed();
  }
}

// The key decides only between reports of the same message; heads takes one per entry, so there
// the message id settles the order.
void MemoryDeliveryUpdateOutbox::sortHeads(std::vector<PendingDeliveryUpdate>& heads) {
  std::sort(heads.begin(), heads.end(), [](const auto& a, const auto& b) {
    if (a.messageID != b.messageID) return a.messageID < b.messageID;
    return a.idempotencyKey < b.idempotencyKey;
  });
}

PendingDeliveryUpdate MemoryDeliveryUpdateOutbox::stage(std::string_view messageID, std::string_view deliveryID,
                                                        State state, const std::optional<std::string>& outcomeHash) {
  validateStage(messageID, deliveryID, state, outcomeHash);
  std::lock_guard guard(operation_);
  auto found = entries_.find(messageID);
  // Works on a copy and stores it only if the entry changed. A throw or an unchanged result leaves
  // the map alone, without an empty entry for a new message.
  DeliveryUpdateOutboxEntry entry = found == entries_.end() ? DeliveryUpdateOutboxEntry{} : found->second;
  PendingDeliveryUpdate result;
  if (entry.stage(messageID, deliveryID, state, outcomeHash, result)) entries_[std::string(messageID)] = entry;
  return result;
}

std::vector<PendingDeliveryUpdate> MemoryDeliveryUpdateOutbox::heads() {
  std::lock_guard guard(operation_);
  std::vector<PendingDeliveryUpdate> heads;
  for (const auto& [id, entry] : entries_) {
    if (!entry.queue.empty()) heads.push_back(entry.queue.front());
  }
  sortHeads(heads);
  return heads;
}

void MemoryDeliveryUpdateOutbox::complete(std::string_view messageID, std::string_view idempotencyKey) {
  validateComplete(messageID, idempotencyKey);
  std::lock_guard guard(operation_);
  auto found = entries_.find(messageID);
  // Changes the entry in place, since its complete throws before it removes anything. An unknown
  // message is ignored, like a key that is no longer queued.
  if (found != entries_.end()) found->second.complete(idempotencyKey);
}

// Still answers after the queue has been emptied, because entries stay in the map.
std::optional<PendingDeliveryUpdate> MemoryDeliveryUpdateOutbox::latest(std::string_view messageID) {
  if (!lowerHex(messageID, 32)) throw OutboxError::malformed();
  std::lock_guard guard(operation_);
  const auto found = entries_.find(messageID);
  if (found == entries_.end()) return std::nullopt;
  return found->second.lastAccepted;
}

// Counts reports, not messages: queues of 3 and 1 give 4.
std::int64_t MemoryDeliveryUpdateOutbox::pendingCount() {
  std::lock_guard guard(operation_);
  std::int64_t count = 0;
  for (const auto& [id, entry] : entries_) count += static_cast<std::int64_t>(entry.queue.size());
  return count;
}

}  // namespace ZozoridOziza
