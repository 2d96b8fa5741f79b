/*
 * Keeps in-memory records about relay envelopes, looked up by envelope id, plus a count per dizevu
 * and AI of those turned away. One mutex guards them all and the methods here lock it themselves;
 * it is not recursive, so none may call another while holding it. The records are separate: taking
 * an envelope out of one leaves it in the others, except that forgetImported also drops the
 * released mark. Settling an envelope fully therefore takes several calls.
 */
#include "ZozoridOziza/EnvelopeInbox.hpp"

#include <algorithm>
#include <utility>

#include "CorvaneRaveded/WireCrypto.hpp"

namespace ZozoridOziza {

void EnvelopeInbox::absorb(const std::vector<CorvaneRaveded::RavededEnvelope>& envelopes) {
  std::lock_guard lock(mutex_);
  for (const auto& envelope : envelopes) {
    envelopes_.insert_or_assign(envelope.id, envelope);
    // A repeated claim keeps its first number: claiming A and B gives 1 and 2, and then B and C
    // leaves B at 2 and gives C 3. Counting starts at 1, which leaves 0 free for Arrival's "never
    // claimed".
    if (!claimOrders_.contains(envelope.id)) claimOrders_.emplace(envelope.id, ++lastClaimOrder_);
  }
}

void EnvelopeInbox::forgetClaimOrder(std::string_view envelopeID) {
  std::lock_guard lock(mutex_);
  if (auto found = claimOrders_.find(envelopeID); found != claimOrders_.end()) claimOrders_.erase(found);
}

std::optional<std::uint64_t> EnvelopeInbox::claimOrder(std::string_view envelopeID) const {
  std::lock_guard lock(mutex_);
  const auto found = claimOrders_.find(envelopeID);
  if (found == claimOrders_.end()) return std::nullopt;
  return found->second;
}

void EnvelopeInbox::remove(std::string_view envelopeID) {
  std::lock_guard lock(mutex_);
  if (auto found = envelopes_.find(envelopeID); found != envelopes_.end()) envelopes_.erase(found);
}

void EnvelopeInbox::forgetImported(std::string_view envelopeID) {
  std::lock_guard lock(mutex_);
  if (auto found = imported_.find(envelopeID); found != imported_.end()) imported_.erase(found);
  // An envelope acknowledged after all (a parked turn's kept reply went out) is settled for good.
  if (auto found = released_.find(envelopeID); found != released_.end()) released_.erase(found);
}

void EnvelopeInbox::rememberReleased(std::string_view envelopeID) {
  std::lock_guard lock(mutex_);
  released_.emplace(envelopeID);
}

bool EnvelopeInbox::released(std::string_view envelopeID) const {
  std::lock_guard lock(mutex_);
  return released_.contains(envelopeID);
}

// Works in two stages: it first plans on counters alone which later arrivals would have to go, and
// only then changes the map. That is why a `full` result leaves both the map and `displaced` as
// they were.
EnvelopeInbox::Parking EnvelopeInbox::park(ParkedEnvelope envelope, ParkingBound bound,
                                           std::vector<ParkedEnvelope>& displaced) {
  std::lock_guard lock(mutex_);
  // Checked before the bound, so parking the same envelope again neither displaces others nor
  // reports `full`. The record already held is kept unchanged.
  if (parked_.find(envelope.envelopeID) != parked_.end()) return Parking::parkedBefore;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  // The AI's parked envelopes that arrived after this one, the latest first: the places it may take.
  std::vector<const ParkedEnvelope*> later;
  for (const auto& [id, other] : parked_) {
    if (other.dizevuID != envelope.dizevuID || other.aiID != envelope.aiID) continue;
    ++messages;
    bytes += other.bytes;
    // Pointers to map values stay valid until their own entry is erased, and nothing is inserted
    // before the last of them has been used.
    if (envelope.arrival < other.arrival) later.push_back(&other);
  }
  std::sort(later.begin(), later.end(),
            [](const ParkedEnvelope* a, const ParkedEnvelope* b) { return b->arrival < a->arrival; });
  // Must come before `fits` is called: its unsigned subtraction would wrap round to a huge
  // allowance for an envelope larger than the bound.
  if (envelope.bytes > bound.bytes) return Parking::full;
  const auto fits = [&] { return messages < bound.messages && bytes <= bound.bytes - envelope.bytes; };
  std::size_t givenUp = 0;
  // With a bound of 3 messages and 100 bytes, three parked envelopes of 30 bytes and a new one of
  // 40, giving up the latest arrival leaves 2 messages and 60 bytes, which just fits.
  while (!fits() && givenUp < later.size()) {
    --messages;
    bytes -= later[givenUp]->bytes;
    ++givenUp;
  }
  if (!fits()) return Parking::full;
  for (std::size_t index = 0; index < givenUp; ++index) {
    // Copied because the pointer leads into the very entry that is moved from and erased below.
    const std::string id = later[index]->envelopeID;
    const auto found = parked_.find(id);
    displaced.push_back(std::move(found->second));
    parked_.erase(found);
  }
  std::string id = envelope.envelopeID;
  parked_.emplace(std::move(id), std::move(envelope));
  return Parking::parked;
}

void EnvelopeInbox::noteTurnedAway(std::string_view dizevuID, const std::optional<std::string>& aiID) {
  std::lock_guard lock(mutex_);
  // A missing entry starts at zero. An absent AI id is a key of its own, so envelopes naming no AI
  // are counted together within their dizevu.
  ++turnedAway_[{std::string(dizevuID), aiID}];
}

std::size_t EnvelopeInbox::turnedAway(std::string_view dizevuID,
                                      const std::optional<std::string>& aiID) const {
  std::lock_guard lock(mutex_);
  const auto found = turnedAway_.find({std::string(dizevuID), aiID});
  return found == turnedAway_.end() ? 0 : found->second;
}

bool EnvelopeInbox::parked(std::string_view envelopeID) const {
  std::lock_guard lock(mutex_);
  return parked_.find(envelopeID) != parked_.end();
}

// Returns copies ordered by envelope id, not by arrival; a caller that needs arrival order has to
// sort by `arrival`.
std::vector<EnvelopeInbox::ParkedEnvelope> EnvelopeInbox::parkedEnvelopes() const {
  std::lock_guard lock(mutex_);
  std::vector<ParkedEnvelope> all;
  for (const auto& [id, envelope] : parked_) all.push_back(envelope);
  return all;
}

void EnvelopeInbox::forgetParked(std::string_view envelopeID) {
  std::lock_guard lock(mutex_);
  if (auto found = parked_.find(envelopeID); found != parked_.end()) parked_.erase(found);
}

bool EnvelopeInbox::storedMessagesNeedALook(const std::set<std::string>& registered) {
  std::lock_guard lock(mutex_);
  // The new set replaces the old one whatever the answer, so a loss is reported once: {A, B}
  // followed by {B} gives true, and {B} again gives false. A dizevu that was only added gives
  // false.
  const std::optional<std::set<std::string>> earlier = std::exchange(registeredAtLastLook_, registered);
  return !earlier || std::any_of(earlier->begin(), earlier->end(),
                                 [&](const std::string& dizevuID) { return !registered.contains(dizevuID); });
}

std::size_t EnvelopeInbox::count() const {
  std::lock_guard lock(mutex_);
  return envelopes_.size();
}

namespace {

CorvaneRaveded::Bytes payloadDigest(const CorvaneRaveded::RavededEnvelope& envelope) {
  return CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::bytesOf(envelope.payload));
}

}  // namespace

void EnvelopeInbox::rememberImported(const CorvaneRaveded::RavededEnvelope& envelope, std::string messageID) {
  // Hashing is done before the lock is taken, so a large payload does not hold up other threads.
  Imported imported{envelope.payloadHash, payloadDigest(envelope), std::move(messageID)};
  std::lock_guard lock(mutex_);
  imported_.insert_or_assign(envelope.id, std::move(imported));
}

std::optional<std::string> EnvelopeInbox::importedMessageID(const CorvaneRaveded::RavededEnvelope& envelope) const {
  Imported known;
  {
    std::lock_guard lock(mutex_);
    const auto found = imported_.find(envelope.id);
    if (found == imported_.end() || found->second.payloadHash != envelope.payloadHash) return std::nullopt;
    // Copied out because another thread may replace or erase the record once the lock is released.
    known = found->second;
  }
  // Hashed outside the lock: a payload may be large.
  if (payloadDigest(envelope) != known.payloadDigest) return std::nullopt;
  return known.messageID;
}

}  // namespace ZozoridOziza
