// A logout or `kill` (SIGTERM) ends the tray application through its own quit: its node stopped,
// the node's ready record and socket removed, and the exit status 0 — also while the relay holds
// one of the application's requests, which the quit cuts short instead of waiting for its time-out.
#include <gtest/gtest.h>

#include <signal.h>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

TEST_F(EndToEndTest, TerminationSignalRunsTheQuitAndEndsWithStatusZero) {
  Device& ana = addDevice("ana");
  const json enrolled = ana.account({"enrol", "--email", "ana@example.com", "--password", "correct horse battery"});
  ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
  auto application = ana.startApplication();
  const fs::path rpc = ana.profile("codex") / "v1" / "rpc";
  ASSERT_TRUE(fs::exists(rpc / "node-ready.json"));

  EXPECT_EQ(application->quit(), 0) << ana.log("application");
  EXPECT_FALSE(fs::exists(rpc / "node-ready.json")) << "the node was stopped, not killed";
  EXPECT_FALSE(fs::exists(fs::symlink_status(rpc / "node.sock")));
}

// The relay holds one request of the running application (it never answers within the exchange's
// own time-out of 60 s), and a logout quits it. The quit cuts the exchange short, so the node ends
// by itself (its records removed, which a node left running at the quit's limit never does) and the
// process ends with 0 and no abort.
TEST_F(EndToEndTest, AQuitWhileTheRelayHoldsARequestEndsWithoutWaitingForIt) {
  struct Case {
    const char* name;
    const char* method;
    const char* pattern;
  };
  const std::vector<Case> cases = {
      {"the node's claim of envelopes", "GET", "/envelopes"},
      {"the participant refresh's roster read", "GET", "/dizevus/[0-9a-f]{32}/rosters"},
  };
  int index = 0;
  for (const Case& held : cases) {
    SCOPED_TRACE(held.name);
    Device& ana = addDevice("ana" + std::to_string(index++));
    const json enrolled = ana.account({"enrol", "--email", ana.root().filename().string() + "@example.com",
                                       "--password", "correct horse battery"});
    ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
    auto application = ana.startApplication();
    const RunResult connected =
        ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
    ASSERT_EQ(connected.status, 0) << connected.standardError;
    // The application serves the new AI: its node claims and its refresh reads the roster.
    const std::string device = enrolled.at("device_id").get<std::string>();
    ASSERT_TRUE(relay_.waitForRequests("GET", "/envelopes", 1, device)) << ana.log("application");
    ASSERT_TRUE(relay_.waitForRequests("GET", "/dizevus/[0-9a-f]{32}/rosters", 1, device)) << ana.log("application");

    relay_.hold(held.method, held.pattern);
    ASSERT_TRUE(relay_.waitHeld()) << ana.log("application");
    const fs::path rpc = ana.profile("codex") / "v1" / "rpc";
    ASSERT_TRUE(application->nodeReady());

    const auto status = application->quit();
    relay_.release();
    EXPECT_EQ(status, 0) << ana.log("application");
    const std::string log = ana.log("application");
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(rpc / "node-ready.json")) << "the node ended by itself";
  }
}

}  // namespace
