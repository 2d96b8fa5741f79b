#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace ZozoridOziza {

// A read-only view of a profile's route store.
struct ConversationRouteSnapshot {
  std::optional<LocalConversationEndpoint> latest;
  std::int64_t returnRouteCount = 0;  // pinned and unpinned

  bool operator==(const ConversationRouteSnapshot&) const = default;
};

// An unpinned route of a conversation: an inbound event that waits there no more, with the outbound
// event that answered it where the answer was recorded, or the record of an outbound event.
struct SettledRoute {
  std::string eventID;
  std::optional<std::string> answeredBy;

  bool operator==(const SettledRoute&) const = default;
};

// The conversation route store of a profile: which local conversation each relay event belongs to,
// and which conversation is the latest one. Every operation is one whole read-modify-write.
//
// Errors: ConversationRouteError for bad arguments, a conflicting change, no room, and the store's
// files; the file store passes platform errors on (DevavuzIdevadid::POSIXError for a directory it
// cannot create or a file it cannot read, StoreFileIO::StoredJSONDecodingError for a file that is no
// routes document). A stop requested while the operation still waits for the store throws
// DevavuzIdevadid::CancellationError and changes nothing.
class ConversationRouteStoring {
 public:
  virtual ~ConversationRouteStoring() = default;

  // Records the conversation that sent an outbound event (never with a provider message id) and
  // moves the latest conversation to it unless the stored one was observed later. The same event
  // recorded again for the same coordinate keeps the first route; another coordinate is malformed.
  virtual void recordOutbound(std::string_view eventID, const LocalConversationEndpoint& endpoint,
                              std::stop_token stop = {}) = 0;

  // Makes the endpoint (without provider message id) the latest conversation unless the stored one
  // was observed later.
  virtual void bindLatest(const LocalConversationEndpoint& endpoint, std::stop_token stop = {}) = 0;

  // The conversation of an inbound event: the one already assigned to it; else, for a reply, the
  // conversation that sent the answered event (none when that has no route); else the latest. A
  // new assignment is stored pinned.
  virtual std::optional<LocalConversationEndpoint> assignInbound(std::string_view eventID,
                                                                 std::optional<std::string_view> replyToEventID,
                                                                 std::stop_token stop = {}) = 0;

  // Ends an inbound assignment (unpins it); an event without a route changes nothing.
  virtual void releaseInbound(std::string_view eventID, std::stop_token stop = {}) = 0;

  // Ends an inbound assignment as answered by the outbound event `replyEventID`: unpins it and keeps
  // which event answered it, so that another answer to it can be told which one it already has. An
  // event without a route changes nothing.
  virtual void answerInbound(std::string_view eventID, std::string_view replyEventID, std::stop_token stop = {}) = 0;

  // The conversation stored for the event, or the latest conversation when no id is given.
  virtual std::optional<LocalConversationEndpoint> resolve(std::optional<std::string_view> replyToEventID,
                                                           std::stop_token stop = {}) = 0;

  // The open (pinned) inbound events of the conversation's coordinate, oldest first.
  virtual std::vector<std::string> pendingInboundEvents(const LocalConversationEndpoint& endpoint,
                                                        std::stop_token stop = {}) = 0;

  // The unpinned routes of the conversation's coordinate, newest first.
  virtual std::vector<SettledRoute> settledRoutes(const LocalConversationEndpoint& endpoint,
                                                  std::stop_token stop = {}) = 0;

  virtual ConversationRouteSnapshot snapshot(std::stop_token stop = {}) = 0;
};

}  // namespace ZozoridOziza
