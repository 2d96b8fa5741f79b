#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/PersistedConversationRoutes.hpp"

namespace ZozoridOziza {

// The route store over "routes.json" in a private directory. Every operation, the reading ones too,
// holds an exclusive advisory lock on "routes.lock" from before its read to after its write, so that
// store objects over one directory, in one process or in several, follow one another. The lock
// belongs to the file opened for each operation, so it also makes the operations of one object run
// one at a time, and a wait for it can be stopped. Creating the object touches no file.
class FileConversationRouteStore final : public ConversationRouteStoring {
 public:
  static constexpr std::string_view stateFileName = "routes.json";
  static constexpr std::string_view lockFileName = "routes.lock";
  static constexpr std::string_view temporaryPrefix = ".routes-";
  static constexpr std::int64_t maximumStateBytes = 33554432;
  // What a profile gives every store of its "conversations" directory.
  static constexpr std::int64_t profileRetainedUnpinnedRoutes = 4096;
  static constexpr std::int64_t profileStoredRoutes = 65536;

  using Clock = std::function<std::uint64_t()>;  // milliseconds since 1970

  // `beforeCommit` runs after a new routes file is complete and before it is renamed into place:
  // nothing in the running system, a stand-in for a crash or failure at that moment in tests.
  FileConversationRouteStore(std::filesystem::path root, std::int64_t maximumRetainedUnpinnedRoutes,
                             std::int64_t maximumStoredRoutes, Clock nowMilliseconds = {},
                             std::function<void()> beforeCommit = {});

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

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& stateURL() const { return stateURL_; }
  std::int64_t maximumRetainedUnpinnedRoutes() const { return limits_.maximumRetainedUnpinnedRoutes; }
  std::int64_t maximumStoredRoutes() const { return limits_.maximumStoredRoutes; }

  static bool validEventID(std::string_view eventID);
  static bool validEndpoint(const LocalConversationEndpoint& endpoint);

 private:
  void prepareRoot() const;
  template <class Body>
  auto withExclusiveLock(const std::stop_token& stop, Body body);
  PersistedConversationRoutes load() const;
  void save(const PersistedConversationRoutes& document) const;
  std::uint64_t now() const;

  std::filesystem::path root_;
  std::filesystem::path stateURL_;
  ConversationRoutesDocument::Limits limits_;
  Clock clock_;
  std::function<void()> beforeCommit_;
};

}  // namespace ZozoridOziza
