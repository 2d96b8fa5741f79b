// The relay double as a program: what the end-to-end cases rely on when they steer it from outside.
#include <gtest/gtest.h>

#include <future>

#include "CorvaneRaveded/CurlTransport.hpp"
#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;
using CorvaneRaveded::CurlTransport;
using CorvaneRaveded::RavededHTTPRequest;

// Each test starts a relay double as a separate process in its own temporary folder, talks to it
// over HTTPS and steers it by commands that refuse, hold or release requests. The requests carry
// no session, so a 401 shows that the route itself answered, while a 503 shows that an injected
// refusal did. The double's record of requests then confirms what reached it. The closing test
// uses the shared end-to-end fixture instead, planting sanitizer reports to see that they are
// collected.
class RelayDoubleProgramTest : public ::testing::Test {
 protected:
  // The double ends through its termination signal, so that its leak check runs, and leaves no
  // sanitizer report.
  void TearDown() override {
    // The process has to end before its reports are read, since leak checking runs at exit.
    // ADD_FAILURE does not return, so the reports are still gathered when ending the process
    // failed.
    if (const std::string problem = relay.finish(); !problem.empty()) ADD_FAILURE() << problem;
    for (const auto& report : sanitizerReportsIn(relay.sanitizerReports(), "the relay double")) ADD_FAILURE() << report;
  }

  // The path begins with a slash and is appended to an address that already ends in /api/v1.
  RavededHTTPRequest get(const std::string& operationPath) {
    RavededHTTPRequest request;
    request.method = "GET";
    request.url = relay.address() + operationPath;
    return request;
  }

  // The environment's proxy is ignored so that loopback requests go straight to the double.
  CurlTransport trusting() {
    CurlTransport::Options options;
    options.caFile = relay.caFile().string();
    options.useEnvironmentProxy = false;
    return CurlTransport(options);
  }

  // Declared before the relay: members are destroyed in reverse order, so the folder outlives the
  // process that writes in it.
  CorvaneTesting::TemporaryDirectory folder{"corvane-relay-program"};
  RelayDoubleProcess relay{folder.path()};
};

TEST_F(RelayDoubleProgramTest, ListensOnLoopbackWithTheCAItWroteAndAnswersItsCommands) {
  EXPECT_EQ(relay.address(), "https://" + relay.host() + "/api/v1");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(relay.host().rfind("127.0.0.1:", 0), 0u);
  ASSERT_TRUE(std::filesystem::is_regular_file(relay.caFile()));

  auto transport = trusting();
  EXPECT_EQ(transport.send(get("/envelopes")).status, 401);  // no session: the route's own refusal

  // The refusal is good for two matching requests, so the third one below reaches the route and
  // gets its 401.
  relay.fail("GET", "/deliveries/[0-9a-f]{32}", 503, "TEMPORARY_UNAVAILABLE", "EXACT_REQUEST", false, 2);
  const std::string id(32, 'a');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto answer = transport.send(get("/deliveries/" + id));
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(std::string(answer.body.begin(), answer.body.end()).find("\"TEMPORARY_UNAVAILABLE\""), std::string::npos);
  }
  EXPECT_EQ(transport.send(get("/deliveries/" + id)).status, 401);

  // The earlier request for /envelopes does not match this pattern, which leaves two refusals and
  // one 401, in order of arrival.
  const auto recorded = relay.requestsMatching("GET", "/deliveries/.*");
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].at("status"), 503);
  EXPECT_EQ(recorded[2].at("status"), 401);
  const auto state = relay.state();
  EXPECT_TRUE(state.at("envelopes").empty());
  EXPECT_TRUE(state.at("devices").empty());

  EXPECT_THROW(relay.command({{"command", "no-such-command"}}), std::runtime_error);
  // The pattern is an unclosed group and bracket; it is rejected when the command is given, not
  // when a request arrives.
  EXPECT_THROW(relay.fail("GET", "([", 503, "TEMPORARY_UNAVAILABLE"), std::runtime_error);
}

TEST_F(RelayDoubleProgramTest, HoldsAMatchingRequestUntilReleased) {
  relay.hold("GET", "/envelopes");
  auto transport = trusting();
  // The async policy is required: a deferred call would not start until get(), and no request
  // would arrive to be held.
  auto answer = std::async(std::launch::async, [&] { return transport.send(get("/envelopes")).status; });
  ASSERT_TRUE(relay.waitHeld());
  // A zero wait only polls, so timeout means that the answer is still pending.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  relay.release();
  EXPECT_EQ(answer.get(), 401);
}

TEST_F(RelayDoubleProgramTest, IsNotTrustedWithoutItsCA) {
  CurlTransport::Options options;
  options.useEnvironmentProxy = false;
  // With no CA file set, the double's certificate has no anchor to chain to.
  CurlTransport untrusting(options);
  try {
    untrusting.send(get("/envelopes"));
    FAIL() << "the system's anchors trusted the test CA";
  } catch (const CorvaneRaveded::RavededTransportError& error) {
    EXPECT_EQ(error.errorCase(), CorvaneRaveded::RavededTransportError::Case::tlsFailed);
  }
  // The handshake fails before any HTTP is sent, so the double has nothing to record.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RelayDoubleProgramTest, EndsOnTerminationAndLeavesTheCAFileItWasGiven) {
  EXPECT_EQ(relay.terminate(), 0);
  // This transport trusts the CA, so the failure can be told apart from a TLS one: nobody is
  // listening.
  auto transport = trusting();
  try {
    transport.send(get("/envelopes"));
    FAIL() << "the double still answers";
  } catch (const CorvaneRaveded::RavededTransportError& error) {
    EXPECT_EQ(error.errorCase(), CorvaneRaveded::RavededTransportError::Case::connectionFailed);
  }
  // The CA file belongs to the test's folder; the double only wrote it.
  EXPECT_TRUE(std::filesystem::exists(relay.caFile()));
}

}  // namespace

namespace {

using namespace EndToEnd;

// The relay double's sanitizer reports and the devices' alike reach the end of the test that ran
// them, named by whose they are.
TEST_F(EndToEndTest, TheRelayDoublesAndTheDevicesSanitizerReportsReachTheTestsEnd) {
  // Entries in environ end with a NUL byte; including it in the searches proves that each path is
  // the end of its value, not a prefix of a longer one.
  const std::string environment = readFile("/proc/" + std::to_string(relay_.pid()) + "/environ");
  EXPECT_NE(environment.find("ASAN_OPTIONS=log_path=" + (relay_.sanitizerReports() / "asan").string() + '\0'),
            std::string::npos);
  EXPECT_NE(environment.find(":log_path=" + (relay_.sanitizerReports() / "ubsan").string() + '\0'),
            std::string::npos);

  Device& ana = addDevice("ana");
  // An empty start ensures that the two reports counted later are the planted ones.
  EXPECT_TRUE(sanitizerReports().empty());
  // Sanitizers append the process id to log_path, so the planted names follow the same form:
  // asan.4242.
  const std::filesystem::path relayReport = relay_.sanitizerReports() / "asan.4242";
  const std::filesystem::path deviceReport = ana.sanitizerReports() / "ubsan.4343";
  writeFile(relayReport, "==4242==ERROR: AddressSanitizer: heap-use-after-free", std::filesystem::perms(0600));
  writeFile(deviceReport, "Foo.cpp:1:2: runtime error: signed integer overflow", std::filesystem::perms(0600));
  // A process killed while LeakSanitizer stopped its threads leaves only notes of the cut-off check.
  const std::filesystem::path cutOff = ana.sanitizerReports() / "asan.4444";
  writeFile(cutOff, "==4445==Unable to get registers from thread 4444.\n==4445==Unable to get registers from thread 4450.\n",
            std::filesystem::perms(0600));
  // Three files are planted but two reports are expected, because the cut-off notes are left out;
  // the relay's report comes before the device's.
  const auto reports = sanitizerReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "the relay double left a sanitizer report (asan.4242):\n"
                        "==4242==ERROR: AddressSanitizer: heap-use-after-free");
  EXPECT_EQ(reports[1], "a process of ana left a sanitizer report (ubsan.4343):\n"
                        "Foo.cpp:1:2: runtime error: signed integer overflow");
  // Planted here, they are not this test's failure.
  std::filesystem::remove(relayReport);
  std::filesystem::remove(deviceReport);
  std::filesystem::remove(cutOff);
}

}  // namespace
