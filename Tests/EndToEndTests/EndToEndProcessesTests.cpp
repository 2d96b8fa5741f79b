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

// Why a test that needs a private mount namespace is skipped: the harness's line, and where it is not
// plain, what it means (a chroot's / that is no mount point; a user who may not make a namespace).
TEST(EndToEndProcessesTest, AMountNamespaceThatCannotBeHadIsExplainedWithTheHarnessLine) {
  struct Case {
    std::string childError;
    int status;
    std::string reason;
  };
  const std::string privateRoot = "test harness: making / private (mount MS_REC | MS_PRIVATE) failed: errno 22 (Invalid argument)";
  const std::string noNamespace = "test harness: unshare(CLONE_NEWUSER | CLONE_NEWNS) failed: errno 1 (Operation not permitted)";
  const std::string bind = "test harness: bind mount over /home/ana failed: errno 2 (No such file or directory)";
  const std::vector<Case> cases = {
      {privateRoot + "\n", 125,
       "no private mount namespace here: " + privateRoot +
           "; the namespace was made, but / could not be made private in it: a chroot (whose / is no mount point) or a "
           "container does this"},
      {noNamespace + "\nlater output\n", 125,
       "no private mount namespace here: " + noNamespace +
           "; this user may not make one: neither root nor unprivileged user namespaces here (a container or a chroot "
           "may forbid them)"},
      {bind + "\n", 125, "no private mount namespace here: " + bind},
      {"", 127, "no private mount namespace here: the probe ended with status 127"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(CorvaneTesting::mountNamespaceFailureReason(each.childError, each.status), each.reason) << each.childError;
  }
}

}  // namespace
