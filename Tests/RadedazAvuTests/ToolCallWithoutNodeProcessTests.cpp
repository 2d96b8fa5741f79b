// An assistant's tool call through the executable's MCP server that finds no node: answered at once
// where none is coming, with the reason the assistant can pass on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ExecutableTestSupport.hpp"
#include "RadedazAvu/ApplicationInstance.hpp"
#include "RadedazAvu/NodeServiceMark.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace {

using namespace RadedazAvuTesting;
using nlohmann::json;
namespace fs = std::filesystem;
namespace Mark = RadedazAvu::NodeServiceMark;

class ToolCallWithoutNodeProcessTest : public ::testing::Test {
 protected:
  ScratchHome scratch;

  // The MCP server's answer text to one status call, after `initialize`.
  std::string statusCallAnswer() {
    RunOptions options;
    options.arguments = {"--mcp-stdio"};
    options.environment = scratch.environment();
    options.standardInput =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"corvane.status.get",)"
        R"("arguments":{"contract_version":1}}})"
        "\n";
    const RunResult result = runExecutable(options);
    EXPECT_EQ(result.status, 0) << result.standardError;
    const auto newline = result.standardOutput.find('\n');
    if (newline == std::string::npos) return "(no answer) " + result.standardOutput;
    const json answer = json::parse(result.standardOutput.substr(newline + 1));
    EXPECT_TRUE(answer["result"]["isError"].get<bool>()) << answer.dump();
    return answer["result"]["content"][0]["text"].get<std::string>();
  }
};

TEST_F(ToolCallWithoutNodeProcessTest, ACallThatFindsNoNodeSaysWhyNoneIsComing) {
  const std::string refused = "tool call rejected: corvane.status.get";
  struct Row {
    const char* name;
    bool applicationRuns;
    std::optional<Mark::State> mark;
    json preferences;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"closed", false, std::nullopt, json::object(),
       refused + "\nLa app de Corvane está cerrada: ábrela y vuelve a intentarlo."},
      {"signed out", true, Mark::State::signedOut, json::object(), refused + "\n" + std::string(Mark::signedOutText)},
      {"quitting", true, Mark::State::closing, json::object(), refused + "\n" + std::string(Mark::closingText)},
      // Closed since, its mark left behind: closed is what holds.
      {"quit and closed", false, Mark::State::closing, json::object(),
       refused + "\nLa app de Corvane está cerrada: ábrela y vuelve a intentarlo."},
      {"signed out and paused", true, Mark::State::signedOut, {{"CorvaneZedi.dizevuPaused", true}},
       refused + "\n" + std::string(Mark::signedOutText)},
      {"paused", true, std::nullopt, {{"CorvaneZedi.dizevuPaused", true}},
       refused + "\n" + std::string(Mark::pausedText)},
      {"participation off", true, std::nullopt, {{"CorvaneZedi.participationEnabled", false}},
       refused + "\n" + std::string(Mark::pausedText)},
      // Serving marked, but paused since: no node is coming.
      {"paused while serving", true, Mark::State::serving, {{"CorvaneZedi.participationEnabled", false}},
       refused + "\n" + std::string(Mark::pausedText)},
      // Running, signed in, its node away for a reason of its own (failed, say): nothing to add.
      {"running, no mark", true, std::nullopt, json::object(), refused},
  };
  const fs::path preferences = scratch.config() / "CorvaneZedi" / "preferences.json";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(preferences);
    const ZozoridOziza::UserDefaults defaults(preferences);
    for (const auto& [key, value] : row.preferences.items()) defaults.set(key, value);
    std::optional<RadedazAvu::ApplicationInstance> application;
    if (row.applicationRuns) {
      application.emplace(scratch.data());
      ASSERT_EQ(application->claim(), RadedazAvu::ApplicationInstance::Claim::first);
    }
    if (row.mark) {
      Mark::write(scratch.data() / "Corvane", *row.mark);
    } else {
      Mark::clear(scratch.data() / "Corvane");
    }
    EXPECT_EQ(statusCallAnswer(), row.answer);
  }
}

}  // namespace
