// The harness's own children: a step of the private mount namespace that fails before the program
// starts is named, with its error number, instead of a bare status.
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"
#include "TestSupport/ExecutableRun.hpp"

namespace {

using namespace EndToEnd;

TEST(EndToEndProcessesTest, AMountStepThatFailsInTheChildIsNamedWithItsErrorNumber) {
  const std::string reason = CorvaneTesting::homeOverlayUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  CorvaneTesting::TemporaryDirectory folder("corvane-harness-probe");
  ChildOptions options;
  options.program = "/bin/true";
  options.environment = {"PATH=/usr/bin:/bin"};
  options.binds = {{folder.path(), folder.path() / "missing"}};
  const RunResult result = runToEnd(options, "");
  EXPECT_EQ(result.status, 125);
  EXPECT_EQ(result.standardError, "test harness: bind mount over " + (folder.path() / "missing").string() +
                                      " failed: errno 2 (No such file or directory)\n");

  options.binds.clear();
  options.workingDirectory = folder.path() / "gone";
  const RunResult moved = runToEnd(options, "");
  EXPECT_EQ(moved.status, 125);
  EXPECT_EQ(moved.standardError, "test harness: chdir to " + (folder.path() / "gone").string() +
                                     " failed: errno 2 (No such file or directory)\n");
}

}  // namespace
