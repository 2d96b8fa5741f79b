#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace ZozoridOziza {

// One stored route of a relay event.
struct PersistedRoute {
  LocalConversationEndpoint endpoint;
  // Milliseconds since 1970 (routes converted from version 1 carry the endpoint's time in seconds).
  std::uint64_t assignedAt = 0;
  // An inbound assignment still in force; unpinned routes are outbound records or released ones.
  bool pinned = false;
  // For a released inbound assignment: the outbound event recorded as its answer, if any.
  std::optional<std::string> answeredBy;

  bool operator==(const PersistedRoute&) const = default;
};

// The routes document, version 2; routes keyed by event id.
struct PersistedConversationRoutes {
  std::int64_t version = 2;
  std::optional<LocalConversationEndpoint> latest;
  std::map<std::string, PersistedRoute, std::less<>> returnRoutes;

  bool operator==(const PersistedConversationRoutes&) const = default;
};

// The byte form of "routes.json" and the rules every route store applies to a document, shared by
// the file store and its in-memory twin.
namespace ConversationRoutesDocument {

// A pinned route older than this may give way when every route is pinned and one must be added.
inline constexpr std::uint64_t pinnedRouteExpiryMilliseconds = 30ull * 24 * 60 * 60 * 1000;

struct Limits {
  std::int64_t maximumRetainedUnpinnedRoutes = 4096;
  std::int64_t maximumStoredRoutes = 65536;
};

// 32 characters of 0-9 and a-f.
bool validEventID(std::string_view eventID);

// Compact JSON; a text that is not UTF-8 throws the JSON writer's error.
std::string encode(const PersistedConversationRoutes& document);

// Reads version 2, or version 1 converted (each route unpinned, assigned at its endpoint's
// observedAt). JSON that is not a routes document throws StoreFileIO::StoredJSONDecodingError; a
// version other than 1 or 2 throws ConversationRouteError::malformed. No rule is applied.
PersistedConversationRoutes decode(std::string_view bytes);

// The rules of a loaded document: at most `maximumStoredRoutes` routes, valid event ids, and every
// endpoint (the latest one too) keeping the endpoint's rules. Throws ConversationRouteError::malformed.
void validate(const PersistedConversationRoutes& document, const Limits& limits);

// Event ids in age order (assignedAt, then the id's bytes), oldest first, of the routes that pass.
std::vector<std::string> ageOrder(const PersistedConversationRoutes& document,
                                  const std::function<bool(const PersistedRoute&)>& include);

// Drops the oldest unpinned routes beyond the retained number.
void trim(PersistedConversationRoutes& document, const Limits& limits);

// Before a route is added under a new event id: when the document is full, drops the oldest
// unpinned route, or, when every route is pinned, the oldest pinned route assigned more than
// `pinnedRouteExpiryMilliseconds` before `now`; otherwise throws ConversationRouteError::malformed.
void makeRoomForNewRoute(PersistedConversationRoutes& document, const Limits& limits, std::uint64_t now);

// The operations' changes to a loaded document. Each returns whether the document must be saved
// and throws ConversationRouteError::malformed where the change cannot be made (the document may
// then be half changed and must not be saved). Arguments are checked by the caller beforehand, except
// the reply-to id of `assignInbound`, which is examined only when it decides.
bool recordOutbound(PersistedConversationRoutes& document, const std::string& eventID,
                    const LocalConversationEndpoint& endpoint, std::uint64_t now, const Limits& limits);
bool bindLatest(PersistedConversationRoutes& document, const LocalConversationEndpoint& endpoint);
std::optional<LocalConversationEndpoint> assignInbound(PersistedConversationRoutes& document, const std::string& eventID,
                                                       std::optional<std::string_view> replyToEventID,
                                                       std::uint64_t now, const Limits& limits, bool& changed);
bool releaseInbound(PersistedConversationRoutes& document, std::string_view eventID, const Limits& limits);
bool answerInbound(PersistedConversationRoutes& document, std::string_view eventID, const std::string& replyEventID,
                   const Limits& limits);
std::optional<LocalConversationEndpoint> resolve(const PersistedConversationRoutes& document,
                                                 std::optional<std::string_view> replyToEventID);
std::vector<std::string> pendingInboundEvents(const PersistedConversationRoutes& document,
                                              const LocalConversationEndpoint& endpoint);
std::vector<SettledRoute> settledRoutes(const PersistedConversationRoutes& document,
                                        const LocalConversationEndpoint& endpoint);

// The wall clock in milliseconds since 1970, truncated; 0 before 1970.
std::uint64_t currentMilliseconds();

}  // namespace ConversationRoutesDocument

}  // namespace ZozoridOziza
