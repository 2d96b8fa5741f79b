/*
 * Keeps conversation routes in memory as a single document guarded by one mutex. The routing rules
 * live in the ConversationRoutesDocument functions; the methods here check their arguments, honour
 * a stop, take the lock and delegate. recordOutbound and assignInbound edit a copy and swap it in,
 * while bindLatest, releaseInbound and answerInbound work on the stored document directly. Queries
 * return values, so callers hold nothing that points into the guarded document.
 */
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"

#include "DevavuzIdevadid/Cancellation.hpp"

namespace ZozoridOziza {

namespace {

namespace Document = ConversationRoutesDocument;
using RouteError = ConversationRouteError;

// Called before the lock is taken, so a stop requested while waiting for the mutex, or later, no
// longer prevents the operation.
void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
}

}  // namespace

MemoryConversationRouteStore::MemoryConversationRouteStore(std::int64_t maximumRetainedUnpinnedRoutes,
                                                           std::int64_t maximumStoredRoutes, Clock nowMilliseconds)
    : limits_{maximumRetainedUnpinnedRoutes, maximumStoredRoutes}, clock_(std::move(nowMilliseconds)) {}

// An empty clock falls back to the document's own current time. Both callers read it with the lock
// held, so times are taken in the order in which the changes are applied.
std::uint64_t MemoryConversationRouteStore::now() const {
  return clock_ ? clock_() : Document::currentMilliseconds();
}

// Each change works on a copy that replaces the document only when the change succeeded, as the
// file store replaces its file only then.
void MemoryConversationRouteStore::recordOutbound(std::string_view eventID, const LocalConversationEndpoint& endpoint,
                                                  std::stop_token stop) {
  // Malformed arguments are reported ahead of a stop, and neither case reaches the lock or the
  // document.
  if (!Document::validEventID(eventID) || !endpoint.satisfiesRules()) throw RouteError::malformed();
  checkStop(stop);
  std::lock_guard guard(operation_);
  auto document = document_;
  // The event ID arrives as a view of the caller's memory, so an owning string is made for the
  // document. The endpoint is passed without its provider message ID, as in bindLatest, whereas
  // the endpoint queries further down pass it as given.
  Document::recordOutbound(document, std::string(eventID), endpoint.withoutProviderMessageID(), now(), limits_);
  document_ = std::move(document);
}

void MemoryConversationRouteStore::bindLatest(const LocalConversationEndpoint& endpoint, std::stop_token stop) {
  if (!endpoint.satisfiesRules()) throw RouteError::malformed();
  checkStop(stop);
  std::lock_guard guard(operation_);
  Document::bindLatest(document_, endpoint.withoutProviderMessageID());
}

std::optional<LocalConversationEndpoint> MemoryConversationRouteStore::assignInbound(
    std::string_view eventID, std::optional<std::string_view> replyToEventID, std::stop_token stop) {
  if (!Document::validEventID(eventID)) throw RouteError::malformed();
  checkStop(stop);
  std::lock_guard guard(operation_);
  auto document = document_;
  bool changed = false;
  auto conversation = Document::assignInbound(document, std::string(eventID), replyToEventID, now(), limits_, changed);
  // The copy is kept only when the call reports a change; otherwise it is dropped and the stored
  // document stays untouched. The conversation is returned either way, and may be empty.
  if (changed) document_ = std::move(document);
  return conversation;
}

void MemoryConversationRouteStore::releaseInbound(std::string_view eventID, std::stop_token stop) {
  if (!Document::validEventID(eventID)) throw RouteError::malformed();
  checkStop(stop);
  std::lock_guard guard(operation_);
  Document::releaseInbound(document_, eventID, limits_);
}

void MemoryConversationRouteStore::answerInbound(std::string_view eventID, std::string_view replyEventID,
                                                 std::stop_token stop) {
  if (!Document::validEventID(eventID) || !Document::validEventID(replyEventID)) throw RouteError::malformed();
  checkStop(stop);
  std::lock_guard guard(operation_);
  Document::answerInbound(document_, eventID, std::string(replyEventID), limits_);
}

std::optional<LocalConversationEndpoint> MemoryConversationRouteStore::resolve(
    std::optional<std::string_view> replyToEventID, std::stop_token stop) {
  // An absent reply ID is a valid question here and goes to the document as it is, so a stop is
  // the only thing that refuses the call before the lookup.
  checkStop(stop);
  std::lock_guard guard(operation_);
  return Document::resolve(document_, replyToEventID);
}

std::vector<std::string> MemoryConversationRouteStore::pendingInboundEvents(const LocalConversationEndpoint& endpoint,
                                                                            std::stop_token stop) {
  if (!endpoint.satisfiesRules()) throw RouteError::malformed();
  checkStop(stop);
  std::lock_guard guard(operation_);
  return Document::pendingInboundEvents(document_, endpoint);
}

std::vector<SettledRoute> MemoryConversationRouteStore::settledRoutes(const LocalConversationEndpoint& endpoint,
                                                                      std::stop_token stop) {
  if (!endpoint.satisfiesRules()) throw RouteError::malformed();
  checkStop(stop);
  std::lock_guard guard(operation_);
  return Document::settledRoutes(document_, endpoint);
}

ConversationRouteSnapshot MemoryConversationRouteStore::snapshot(std::stop_token stop) {
  checkStop(stop);
  std::lock_guard guard(operation_);
  // Both values are read under one lock, so the latest endpoint and the route count belong to the
  // same moment.
  return ConversationRouteSnapshot{document_.latest, static_cast<std::int64_t>(document_.returnRoutes.size())};
}

// The copy is finished before the guard releases the mutex, so it cannot mix two states; later
// changes to the store do not show in it.
PersistedConversationRoutes MemoryConversationRouteStore::document() const {
  std::lock_guard guard(operation_);
  return document_;
}

// Replaces everything at once and takes the document as given: limits_ is not applied at this
// point.
void MemoryConversationRouteStore::setDocument(PersistedConversationRoutes document) {
  std::lock_guard guard(operation_);
  document_ = std::move(document);
}

}  // namespace ZozoridOziza
