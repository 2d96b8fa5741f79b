#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/PersistedConversationRoutes.hpp"

namespace ZozoridOziza {

// The route store's rules without files: the same checks, answers, trimming and making room, for
// tests of the store's users. Copies share nothing; one object runs one operation at a time.
class MemoryConversationRouteStore final : public ConversationRouteStoring {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds since 1970

  explicit MemoryConversationRouteStore(std::int64_t maximumRetainedUnpinnedRoutes = 4096,
                                        std::int64_t maximumStoredRoutes = 65536, Clock nowMilliseconds = {});

  void recordOutbound(std::string_view eventID, const LocalConversationEndpoint& endpoint,
                      std::stop_token stop = {}) override;
  void bindLatest(const LocalConversationEndpoint& endpoint, std::stop_token stop = {}) override;
  std::optional<LocalConversationEndpoint> assignInbound(std::string_view eventID,
                                                         std::optional<std::string_view> replyToEventID,
                                                         std::stop_token stop = {}) override;
  void releaseInbound(std::string_view eventID, std::stop_token stop = {}) override;
  void answerInbound(std::string_view eventID, std::string_view replyEventID, std::stop_token stop = {}) override;
  std::optional<LocalConversationEndpoint> resolve(std::optional<std::string_view> replyToEventID,
                                                   std::stop_token stop = {}) override;
  std::vector<std::string> pendingInboundEvents(const LocalConversationEndpoint& endpoint,
                                                std::stop_token stop = {}) override;
  std::vector<SettledRoute> settledRoutes(const LocalConversationEndpoint& endpoint, std::stop_token stop = {}) override;
  ConversationRouteSnapshot snapshot(std::stop_token stop = {}) override;

  // The whole document as the file store would hold it.
  PersistedConversationRoutes document() const;
  // Replaces the document, as a test's starting state; the document is not checked.
  void setDocument(PersistedConversationRoutes document);

 private:
  std::uint64_t now() const;

  ConversationRoutesDocument::Limits limits_;
  Clock clock_;
  mutable std::mutex operation_;
  PersistedConversationRoutes document_;
};

}  // namespace ZozoridOziza
