/*
 * Turns the routes document into JSON and back, and holds the rules by which routes are recorded,
 * pinned, released, looked up and dropped. Everything works on a document the caller passes in,
 * and no state is kept between calls. Stored bytes go through decode, which checks their shape
 * only, and then need validate before the limits and ids can be relied on. Operations that add a
 * route make room first, insert and then trim; releasing or answering one unpins it and trims.
 * Trimming passes over pinned routes, so age order among the unpinned ones decides what goes.
 */
#include "ZozoridOziza/PersistedConversationRoutes.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza::ConversationRoutesDocument {

namespace {

using Decoding = StoreFileIO::StoredJSONDecodingError;
using RouteError = ConversationRouteError;

const nlohmann::json& routesRequiredMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) throw Decoding(std::string("keyNotFound: ") + name);
  return *found;
}

// A JSON number that names a whole value in [minimum, maximum]; integral numbers written with a
// fraction or exponent count.
template <class Integer>
Integer routesIntegerMember(const nlohmann::json& object, const char* name) {
  const auto& value = routesRequiredMember(object, name);
  constexpr auto minimum = std::numeric_limits<Integer>::min();
  constexpr auto maximum = std::numeric_limits<Integer>::max();
  // Unsigned is tested first because the library's is_number_integer is true for unsigned numbers
  // too. Read as signed, 2^63 would wrap to a negative value and pass the lower bound; here it
  // exceeds the int64 maximum and ends in dataCorrupted.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(maximum)) return static_cast<Integer>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // Parsed text comes this way only when written with a minus sign, so the lower bound is
    // enough: -1 fits an int64 but falls through to the error for a uint64.
    if (number >= static_cast<std::int64_t>(minimum)) return static_cast<Integer>(number);
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 and 2^64 are exact doubles; anything at or past the bound does not fit.
    const double bound = std::is_signed_v<Integer> ? 9223372036854775808.0 : 18446744073709551616.0;
    // The range is checked before the cast because converting a double outside the integer's range
    // is undefined. Converting back then catches fractions: 3e2 passes as 300, while 3.5 becomes
    // 3, differs from 3.5 and is reported as corrupted.
    if (number >= static_cast<double>(minimum) && number < bound &&
        number == static_cast<double>(static_cast<Integer>(number))) {
      return static_cast<Integer>(number);
    }
  } else {
    throw Decoding(std::string("typeMismatch: ") + name);
  }
  throw Decoding(std::string("dataCorrupted: ") + name);
}

const nlohmann::json& objectMember(const nlohmann::json& object, const char* name) {
  const auto& value = routesRequiredMember(object, name);
  if (!value.is_object()) throw Decoding(std::string("typeMismatch: ") + name);
  return value;
}

std::optional<LocalConversationEndpoint> optionalEndpoint(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  // A missing member and an explicit null both mean no endpoint; any other value must decode as
  // one.
  if (found == object.end() || found->is_null()) return std::nullopt;
  return LocalConversationEndpoint::fromJSON(*found);
}

bool comesBefore(const std::string& leftID, const PersistedRoute& left, const std::string& rightID,
                 const PersistedRoute& right) {
  // The id breaks ties between routes assigned in the same millisecond. Ids are unique map keys,
  // so the order is total and the same routes are dropped whatever the order of the scan.
  if (left.assignedAt != right.assignedAt) return left.assignedAt < right.assignedAt;
  return leftID < rightID;
}

// The route that comes first in age order among those that pass, or the end.
auto oldest(PersistedConversationRoutes& document, bool pinned) {
  // The end iterator doubles as "none found yet", which is why it is tested before best is
  // dereferenced.
  auto best = document.returnRoutes.end();
  for (auto it = document.returnRoutes.begin(); it != document.returnRoutes.end(); ++it) {
    if (it->second.pinned != pinned) continue;
    if (best == document.returnRoutes.end() || comesBefore(it->first, it->second, best->first, best->second)) {
      best = it;
    }
  }
  return best;
}

void moveLatest(PersistedConversationRoutes& document, const LocalConversationEndpoint& endpoint) {
  // On equal times the later call wins, so a second conversation observed at the same time still
  // becomes the latest. An older observation leaves it alone.
  if (!document.latest || endpoint.observedAt() >= document.latest->observedAt()) document.latest = endpoint;
}

}  // namespace

bool validEventID(std::string_view eventID) { return StoreFileIO::lowerHex(eventID, 32); }

std::string encode(const PersistedConversationRoutes& document) {
  nlohmann::json routes = nlohmann::json::object();
  for (const auto& [eventID, route] : document.returnRoutes) {
    routes[eventID] = {{"endpoint", route.endpoint.toJSON()}, {"assignedAt", route.assignedAt}, {"pinned", route.pinned}};
    // Left out rather than written as null; decode reads both as no answer.
    if (route.answeredBy) routes[eventID]["answeredBy"] = *route.answeredBy;
  }
  nlohmann::json object = {{"version", document.version}, {"returnRoutes", std::move(routes)}};
  if (document.latest) object["latest"] = document.latest->toJSON();
  return object.dump();
}

PersistedConversationRoutes decode(std::string_view bytes) {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    throw Decoding(error.what());
  }
  if (!object.is_object()) throw Decoding("typeMismatch: document");
  // Read before the routes, since the version decides what shape each of them must have.
  const auto version = routesIntegerMember<std::int64_t>(object, "version");
  if (version != 1 && version != 2) throw RouteError::malformed();

  // The version member keeps its default of 2 whatever was read, so a converted document is
  // encoded in the second format from then on.
  PersistedConversationRoutes document;
  document.latest = optionalEndpoint(object, "latest");
  const auto& routes = objectMember(object, "returnRoutes");
  for (const auto& [eventID, value] : routes.items()) {
    if (version == 2) {
      if (!value.is_object()) throw Decoding("typeMismatch: route");
      const auto& pinned = routesRequiredMember(value, "pinned");
      if (!pinned.is_boolean()) throw Decoding("typeMismatch: pinned");
      // Routes written before answers were kept have none.
      std::optional<std::string> answeredBy;
      if (const auto answer = value.find("answeredBy"); answer != value.end() && !answer->is_null()) {
        if (!answer->is_string()) throw Decoding("typeMismatch: answeredBy");
        answeredBy = answer->get<std::string>();
      }
      document.returnRoutes.insert_or_assign(
          eventID, PersistedRoute{LocalConversationEndpoint::fromJSON(objectMember(value, "endpoint")),
                                  routesIntegerMember<std::uint64_t>(value, "assignedAt"), pinned.get<bool>(),
                                  std::move(answeredBy)});
    } else {
      // The first format kept neither a time nor a pin: the endpoint's own time stands in, in
      // seconds, so converted routes come first in age order.
      auto endpoint = LocalConversationEndpoint::fromJSON(value);
      // Read before the endpoint is moved away on the next line. A time of 1700000000 seconds
      // sorts before one of 1700000000000 milliseconds, though both name the same moment.
      const auto assignedAt = endpoint.observedAt();
      document.returnRoutes.insert_or_assign(eventID, PersistedRoute{std::move(endpoint), assignedAt, false});
    }
  }
  return document;
}

void validate(const PersistedConversationRoutes& document, const Limits& limits) {
  if (static_cast<std::int64_t>(document.returnRoutes.size()) > limits.maximumStoredRoutes) throw RouteError::malformed();
  // Ids are checked here because decode accepts any text as a key or as answeredBy.
  for (const auto& [eventID, route] : document.returnRoutes) {
    if (!validEventID(eventID) || (route.answeredBy && !validEventID(*route.answeredBy))) throw RouteError::malformed();
  }
  if (document.latest && !document.latest->satisfiesRules()) throw RouteError::malformed();
  for (const auto& [eventID, route] : document.returnRoutes) {
    if (!route.endpoint.satisfiesRules()) throw RouteError::malformed();
  }
}

std::vector<std::string> ageOrder(const PersistedConversationRoutes& document,
                                  const std::function<bool(const PersistedRoute&)>& include) {
  // Pointers to the map's own entries avoid copying routes while sorting. They hold only while the
  // document is unchanged, so the result is built from copied ids, which callers may use while
  // erasing.
  std::vector<const std::pair<const std::string, PersistedRoute>*> chosen;
  for (const auto& entry : document.returnRoutes) {
    if (include(entry.second)) chosen.push_back(&entry);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto* left, const auto* right) {
    return comesBefore(left->first, left->second, right->first, right->second);
  });
  std::vector<std::string> ids;
  ids.reserve(chosen.size());
  for (const auto* entry : chosen) ids.push_back(entry->first);
  return ids;
}

void trim(PersistedConversationRoutes& document, const Limits& limits) {
  std::int64_t unpinned = 0;
  for (const auto& [eventID, route] : document.returnRoutes) unpinned += route.pinned ? 0 : 1;
  if (unpinned <= limits.maximumRetainedUnpinnedRoutes) return;
  const auto order = ageOrder(document, [](const PersistedRoute& route) { return !route.pinned; });
  // A negative limit counts as 0, so the excess can never exceed the number of ids in the order.
  // With a limit of 4096 and 4100 unpinned routes, the four oldest go.
  const auto excess = static_cast<std::size_t>(unpinned - std::max<std::int64_t>(limits.maximumRetainedUnpinnedRoutes, 0));
  for (std::size_t index = 0; index < excess; ++index) document.returnRoutes.erase(order[index]);
}

void makeRoomForNewRoute(PersistedConversationRoutes& document, const Limits& limits, std::uint64_t now) {
  // Dropping one route is enough: a document at the limit goes to one below it, and the caller's
  // insertion fills that place again. Callers look the id up first, so that no route is dropped
  // for an id already stored.
  if (static_cast<std::int64_t>(document.returnRoutes.size()) < limits.maximumStoredRoutes) return;
  if (const auto unpinned = oldest(document, false); unpinned != document.returnRoutes.end()) {
    document.returnRoutes.erase(unpinned);
    return;
  }
  // Every route is pinned. An assignment whose answer never came would otherwise hold its place for
  // good, and once the document is full every send and delivery of the profile would fail; a route
  // far older than any package can live gives way instead.
  const auto pinned = oldest(document, true);
  // The first comparison keeps the unsigned subtraction from wrapping when the clock was set back
  // and the route seems to lie in the future. The age must exceed the expiry: at exactly
  // 2592000000 milliseconds the route stays. Only the oldest is tested, because if it has not
  // expired no other has.
  if (pinned != document.returnRoutes.end() && pinned->second.assignedAt < now &&
      now - pinned->second.assignedAt > pinnedRouteExpiryMilliseconds) {
    document.returnRoutes.erase(pinned);
    return;
  }
  throw RouteError::malformed();
}

bool recordOutbound(PersistedConversationRoutes& document, const std::string& eventID,
                    const LocalConversationEndpoint& endpoint, std::uint64_t now, const Limits& limits) {
  moveLatest(document, endpoint);
  if (const auto found = document.returnRoutes.find(eventID); found != document.returnRoutes.end()) {
    // An id recorded before keeps its route, time and pin as they were; it may only be repeated
    // for the same coordinate. The latest endpoint may already have moved when this throws, so the
    // caller must then discard the document.
    if (!found->second.endpoint.hasSameCoordinate(endpoint)) throw RouteError::malformed();
  } else {
    makeRoomForNewRoute(document, limits, now);
    document.returnRoutes.insert_or_assign(eventID, PersistedRoute{endpoint, now, false});
  }
  trim(document, limits);
  return true;
}

bool bindLatest(PersistedConversationRoutes& document, const LocalConversationEndpoint& endpoint) {
  moveLatest(document, endpoint);
  return true;
}

std::optional<LocalConversationEndpoint> assignInbound(PersistedConversationRoutes& document, const std::string& eventID,
                                                       std::optional<std::string_view> replyToEventID,
                                                       std::uint64_t now, const Limits& limits, bool& changed) {
  changed = false;
  // A repeated event gets the endpoint it was first given, even if the latest conversation has
  // moved since or the route was released. Nothing changes, so the reply-to id is not examined
  // either.
  if (const auto found = document.returnRoutes.find(eventID); found != document.returnRoutes.end()) {
    return found->second.endpoint;
  }
  std::optional<LocalConversationEndpoint> conversation;
  if (replyToEventID) {
    if (!validEventID(*replyToEventID)) throw RouteError::malformed();
    const auto answered = document.returnRoutes.find(*replyToEventID);
    // An unknown reply target gives no conversation instead of falling back to the latest one,
    // which might be a different conversation.
    if (answered == document.returnRoutes.end()) return std::nullopt;
    conversation = answered->second.endpoint;
  } else {
    if (!document.latest) return std::nullopt;
    conversation = document.latest;
  }
  // The endpoint was copied out above because making room may erase the very route it came from.
  makeRoomForNewRoute(document, limits, now);
  document.returnRoutes.insert_or_assign(eventID, PersistedRoute{*conversation, now, true});
  trim(document, limits);
  changed = true;
  return conversation;
}

bool releaseInbound(PersistedConversationRoutes& document, std::string_view eventID, const Limits& limits) {
  const auto found = document.returnRoutes.find(eventID);
  if (found == document.returnRoutes.end()) return false;
  // The route becomes subject to trimming at once and may be dropped by the next line, so the
  // iterator must not be used after it.
  found->second.pinned = false;
  trim(document, limits);
  return true;
}

bool answerInbound(PersistedConversationRoutes& document, std::string_view eventID, const std::string& replyEventID,
                   const Limits& limits) {
  const auto found = document.returnRoutes.find(eventID);
  if (found == document.returnRoutes.end()) return false;
  found->second.pinned = false;
  // Set before trimming, for the same reason as in releaseInbound. A second answer replaces the
  // first.
  found->second.answeredBy = replyEventID;
  trim(document, limits);
  return true;
}

std::optional<LocalConversationEndpoint> resolve(const PersistedConversationRoutes& document,
                                                 std::optional<std::string_view> replyToEventID) {
  if (!replyToEventID) return document.latest;
  if (!validEventID(*replyToEventID)) throw RouteError::malformed();
  const auto found = document.returnRoutes.find(*replyToEventID);
  // As in assignInbound, an unknown id yields nothing; only a missing reply-to id means the latest
  // conversation.
  if (found == document.returnRoutes.end()) return std::nullopt;
  return found->second.endpoint;
}

std::vector<std::string> pendingInboundEvents(const PersistedConversationRoutes& document,
                                              const LocalConversationEndpoint& endpoint) {
  return ageOrder(document, [&](const PersistedRoute& route) {
    return route.pinned && route.endpoint.hasSameCoordinate(endpoint);
  });
}

std::vector<SettledRoute> settledRoutes(const PersistedConversationRoutes& document,
                                        const LocalConversationEndpoint& endpoint) {
  const auto ids = ageOrder(document, [&](const PersistedRoute& route) {
    return !route.pinned && route.endpoint.hasSameCoordinate(endpoint);
  });
  std::vector<SettledRoute> settled;
  settled.reserve(ids.size());
  // Walked backwards, so the newest route comes first, unlike pendingInboundEvents, which lists
  // the oldest first. Outbound records are unpinned too and appear here, without an answer.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    settled.push_back({*id, document.returnRoutes.find(*id)->second.answeredBy});
  }
  return settled;
}

std::uint64_t currentMilliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Cast directly, a negative count would wrap to a huge time and make every pinned route look
  // expired.
  return milliseconds < 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
}

}  // namespace ZozoridOziza::ConversationRoutesDocument
