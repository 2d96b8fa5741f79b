// A logout or `kill` (SIGTERM) ends the tray application through its own quit: its node stopped,
// the node's ready record and socket removed, and the exit status 0.
#include <gtest/gtest.h>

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

}  // namespace
