#include <gtest/gtest.h>

#include "ToolServerFixture.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

namespace ZozoridOziza {
namespace {

using ToolServerTesting::ToolServerFixture;

const std::vector<std::string> dispatchedNames = {
    "corvane.status.get",
    "corvane.dizevus.list",
    "corvane.dizevu.create",
    "corvane.messages.list",
    "corvane.message.get",
    "corvane.delivery.get",
    "corvane.message.send",
    "corvane.message.reply",
    "corvane.message.broadcast",
    "corvane.internal.message.prepare",
    "corvane.internal.message.publish",
    "corvane.internal.delivery.update",
    "corvane.internal.delivery.reconcile",
    "corvane.message.ack",
    "corvane.device.revoke",
};

// The unknown-tool name `dispatch` raised, or nothing when it raised anything else or nothing.
std::optional<std::string> unknownToolName(const RavededMCPServer& server, const std::string& name) {
  try {
    server.dispatch(name, {}, std::nullopt);
  } catch (const RavededToolError& error) {
    if (error.kind() == RavededToolError::Case::unknownTool) return error.text();
  } catch (...) {
  }
  return std::nullopt;
}

TEST(RavededMCPServerDispatch, EveryToolNameReachesAHandler) {
  ToolServerFixture fixture;
  RavededMCPServer server(fixture.fields());
  for (const auto& name : dispatchedNames) EXPECT_EQ(unknownToolName(server, name), std::nullopt) << name;
}

TEST(RavededMCPServerDispatch, OtherNamesAreUnknownAndKeptAsGiven) {
  ToolServerFixture fixture;
  RavededMCPServer server(fixture.fields());
  for (const std::string name : {"corvane.internal.ai.connect", "Corvane.status.get", "corvane.STATUS.get",
                                 "corvane.status.get ", "corvane.status", "", "corvane.status.get\n"}) {
    EXPECT_EQ(unknownToolName(server, name), name);
  }
}

TEST(RavededMCPServerDispatch, ProviderFollowsTheConversation) {
  LocalConversationEndpoint conversation;
  conversation.provider = LocalConversationProvider::claude;
  EXPECT_EQ(RavededMCPServer::provider(conversation), CorvaneRaveded::AIProvider::claude);
  conversation.provider = LocalConversationProvider::codex;
  EXPECT_EQ(RavededMCPServer::provider(conversation), CorvaneRaveded::AIProvider::codex);
  EXPECT_EQ(RavededMCPServer::provider(std::nullopt), std::nullopt);
}

TEST(RavededMCPServerDispatch, RequiredCollaboratorsMustBeGiven) {
  ToolServerFixture fixture;
  using Fields = RavededMCPServer::Fields;
  const std::vector<std::function<void(Fields&)>> removals = {
      [](Fields& f) { f.client.reset(); },           [](Fields& f) { f.inbox.reset(); },
      [](Fields& f) { f.messages.reset(); },         [](Fields& f) { f.outboundRequests.reset(); },
      [](Fields& f) { f.deliveryTracking.reset(); }, [](Fields& f) { f.deliveryUpdates.reset(); },
      [](Fields& f) { f.rejectedEnvelopes.reset(); },
  };
  for (const auto& remove : removals) {
    Fields fields = fixture.fields();
    remove(fields);
    EXPECT_THROW(RavededMCPServer{fields}, std::invalid_argument);
  }
  EXPECT_NO_THROW(RavededMCPServer{fixture.fields()});
}

}  // namespace
}  // namespace ZozoridOziza
