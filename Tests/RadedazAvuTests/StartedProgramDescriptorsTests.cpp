#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneRaveded/CurlTransport.hpp"
#include "TestSupport/RelayDouble.hpp"

namespace {

using TestSupport::RelayDouble;
using TestSupport::RelayDoubleAnswer;

// The sockets this process holds open now.
int openSockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// The relay transport keeps its connection (and libcurl its wake-up sockets) for the runtime's life,
// opened without close-on-exec; a program the application starts (the worker CLI, a probe) must hold
// none of them, or the commands its model runs could write into or hold open the relay session.
TEST(StartedProgramDescriptorsTest, AProgramStartedAfterAKeptRelayConnectionHoldsOnlyItsStandardStreams) {
  RelayDouble relay;
  relay.enqueueScript({"GET", "/probe", RelayDoubleAnswer::json(200, "{}"), false});
  const auto transport = relay.makeTransport();
  const int socketsBefore = openSockets();
  CorvaneRaveded::RavededHTTPRequest request;
  request.method = "GET";
  request.url = relay.origin() + "/probe";
  EXPECT_EQ(transport->send(request).status, 200);
  ASSERT_GT(openSockets(), socketsBefore) << "the transport kept no connection: the case shows nothing";

  CorvaneProcessRunner::RealProcessRunner runner(CorvaneProcessRunner::RealProcessRunner::Configuration::standard());
  // ls lists its own descriptors while it holds nothing else: the three streams and the folder it
  // reads, which takes the lowest free number, 3, unless an inherited descriptor holds it. (A shell's
  // `ls | sort` would also list the pipeline's pipe ends that the shell holds at that moment.)
  const auto result = runner.run({.argv = {"/bin/ls", "-1", "/proc/self/fd"}, .timeout = 10});
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "0\n1\n2\n3\n");
}

}  // namespace
