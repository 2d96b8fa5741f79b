/*
 * Checks how a command line is read, without starting the program: argument lists go in, and
 * option lookup, the profile name, the first unrecognised argument and the selected mode come out.
 * Lookup and mode selection are both loose about position, so a word standing as an option's value
 * can still count as a flag. Rejecting stray words is a separate question, answered by
 * firstUnknown. The larger tests are tables whose failures print the argument list concerned.
 */
#include "RadedazAvu/CommandLineArguments.hpp"

#include <gtest/gtest.h>

#include "CommandLineTestSupport.hpp"

namespace {

using namespace RadedazAvu;

using RadedazAvuTesting::args;

TEST(CommandLineArgumentsTest, AnOptionIsTheArgumentAfterItsFirstOccurrence) {
  EXPECT_EQ(args({"--profile", "claude", "--profile", "codex"}).option("--profile"), "claude");
  // An option in last place has no argument after it, so it reads as absent rather than as an
  // empty string.
  EXPECT_EQ(args({"--mcp-stdio", "--profile"}).option("--profile"), std::nullopt);
  EXPECT_EQ(args({}).option("--profile"), std::nullopt);
  // With no value to read, the profile name falls back to "codex"; the trailing option is not an
  // error here.
  EXPECT_EQ(profileName(args({"--mcp-stdio", "--profile"})), "codex");
  EXPECT_EQ(profileName(args({"--profile", "claude", "--profile", "x"})), "claude");
  // A value that is itself a flag counts twice.
  const auto watcher = args({"--session-watcher", "--session-id", "--hook"});
  EXPECT_EQ(watcher.option("--session-id"), "--hook");
  EXPECT_TRUE(watcher.has("--hook"));
  // The scan starts at the program's own path, and compares whole arguments, case and all.
  EXPECT_EQ(CommandLineArguments(std::vector<std::string>{"--profile", "x"}).option("--profile"), "x");
  // EXPECT_FALSE tests that the optional holds nothing: "--Profile" differs in case, and
  // "--profile=claude" is one whole argument that is not split at the equals sign.
  EXPECT_FALSE(args({"--Profile", "x", "--profile=claude"}).option("--profile"));
}

// Every argument is a flag, an option or an option's value; the first that is none is named.
TEST(CommandLineArgumentsTest, TheFirstArgumentThatIsNoFlagOptionOrValueIsNamed) {
  // A value is accepted whatever it looks like, even with a leading dash, but it covers one
  // argument only: in "--profile claude claude" the second "claude" belongs to nothing and is
  // named.
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{"--send-stdin", "--dizevu-id", "d", "--recipient-ai-id", "r", "--reply-to", "e"}, std::nullopt},
      {{"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBv", "--invitation-token", "-starts-with-a-dash"},
       std::nullopt},
      {{"--session-watcher", "--session-id", "--hook"}, std::nullopt},
      {{"--profile", "--workspace", "/w"}, std::nullopt},  // an option given as a value takes its own
      {{"--background-worker", "--help", "-h"}, std::nullopt},
      {{"--send", "--dizevu-id", "d"}, "--send"},
      {{"--health-check", "--Profile", "x"}, "--Profile"},
      {{"--profile=claude"}, "--profile=claude"},
      {{"--mcp-stdio", "stray"}, "stray"},
      {{"--profile", "claude", "claude"}, "claude"},
      {{"--stdio "}, "--stdio "},
  };
  for (const auto& [list, expected] : cases) {
    EXPECT_EQ(args(list).firstUnknown(), expected) << testing::PrintToString(list);
  }
}

TEST(CommandLineArgumentsTest, TheFirstModeFlagByPrecedenceWins) {
  struct Case {
    std::vector<std::string> arguments;
    CommandLineMode mode;
  };
  // In the two-mode rows the winner stands second, so taking the first mode flag on the line would
  // fail. From "--connect-local-ai" down to "--stdio" each row pits neighbours against each other,
  // which pins that order; a new mode needs a row against both its neighbours.
  const std::vector<Case> cases = {
      {{}, CommandLineMode::application},
      {{"--background-worker"}, CommandLineMode::application},
      {{"--hook", "--profile", "claude"}, CommandLineMode::application},
      {{"--stdio"}, CommandLineMode::mcpStdio},
      {{"--mcp-stdio", "--stdio"}, CommandLineMode::mcpStdio},
      {{"--mcp-stdio", "--tool-call-stdin"}, CommandLineMode::toolCall},
      {{"--install-ai-integration", "--connect-local-ai"}, CommandLineMode::connectLocalAI},
      {{"--conversation-here", "--install-ai-integration"}, CommandLineMode::installIntegration},
      {{"--ack-message", "--conversation-here"}, CommandLineMode::conversationHere},
      {{"--send-stdin", "--ack-message"}, CommandLineMode::acknowledge},
      {{"--health-check", "--send-stdin"}, CommandLineMode::send},
      {{"--session-watcher", "--health-check"}, CommandLineMode::healthCheck},
      {{"--dizevu-node", "--session-watcher"}, CommandLineMode::sessionWatcher},
      {{"--stdio", "--dizevu-node"}, CommandLineMode::dizevuNode},
      {{"--profile", "--tool-call-stdin"}, CommandLineMode::toolCall},
      {{"--TOOL-CALL-STDIN", "--stdio "}, CommandLineMode::application},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(ModeFlags::read(args(item.arguments)).mode(), item.mode)
        << testing::PrintToString(item.arguments);
  }
  // The background flag is reported beside the mode and does not select one: here the mode would
  // be mcpStdio.
  EXPECT_TRUE(ModeFlags::read(args({"--stdio", "--background-worker"})).backgroundWorker);
  EXPECT_FALSE(ModeFlags::read(args({"--stdio"})).backgroundWorker);
}

}  // namespace
