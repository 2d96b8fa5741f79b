/*
 * Drives CurlTransport against a local relay double and checks both sides of an exchange: what the
 * caller gets back and what the relay recorded. A test first queues scripted answers or arms a
 * hold, then sends through a transport, and finally compares the answer or the thrown error with
 * the relay's list of requests. Where a send has to block, it runs on a second thread, so that the
 * test thread can stop, cut or release the held exchange. Tests of the default-constructed
 * transport change the process environment for a limited scope, because that transport takes its
 * trust settings from there.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <future>

#include "CorvaneRaveded/CurlTransport.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

using namespace CorvaneRaveded;
using TestSupport::RelayDouble;
using TestSupport::RelayDoubleAnswer;
using TestSupport::RelayDoubleScript;

namespace {

// GoogleTest builds a new fixture for each test, so scripts, holds and recorded requests do not
// carry over from one test to the next.
class CurlTransportTest : public ::testing::Test {
 protected:
  RavededHTTPRequest request(std::string method, std::string operationPath) {
    RavededHTTPRequest built;
    built.method = std::move(method);
    built.url = relay.origin() + operationPath;
    return built;
  }

  // Turns the expected throw into a value that can be compared. If the send succeeds, ADD_FAILURE
  // has already marked the test as failed, so the connectionFailed returned afterwards is a mere
  // filler and cannot make a test pass, even one that expects that case. Exceptions of other types
  // pass through.
  RavededTransportError::Case failureOf(CurlTransport& transport, const RavededHTTPRequest& built) {
    try {
      transport.send(built);
    } catch (const RavededTransportError& error) {
      return error.errorCase();
    }
    ADD_FAILURE() << "the send succeeded";
    return RavededTransportError::Case::connectionFailed;
  }

  // Works like failureOf but yields the finer URL error code, which tells apart failures that
  // share one case: a refused connection and a cancelled exchange are both connectionFailed.
  int urlCodeOf(CurlTransport& transport, const RavededHTTPRequest& built) {
    try {
      transport.send(built);
    } catch (const RavededTransportError& error) {
      return error.urlErrorCode();
    }
    ADD_FAILURE() << "the send succeeded";
    return 0;
  }

  // Transports are locals of the test bodies, so they are destroyed before this member and never
  // outlive the relay they talk to.
  RelayDouble relay;
};

TEST_F(CurlTransportTest, SendsExactlyTheBuildersFieldsAndBody) {
  relay.enqueueScript({"POST", "/probe", RelayDoubleAnswer::json(201, "{}"), false});
  auto sent = request("POST", "/probe");
  sent.setHeader("Accept", "application/json");
  sent.setHeader("Content-Type", "application/json");
  sent.setHeader("Idempotency-Key", "abcdefghijklmnopqrstuv");
  // The bytes are {"a":"b\/c"}. JSON allows the slash to be escaped but does not require it, so
  // parsing and writing the body again could drop the backslash; finding it at the relay shows
  // that the body travels byte for byte.
  sent.body = bytesOf("{\"a\":\"b\\/c\"}");

  const auto answer = relay.makeTransport()->send(sent);

  EXPECT_EQ(answer.status, 201);
  const auto recorded = relay.requestsTo("POST", "/probe");
  // Fatal on purpose: the next line indexes the first element, which must exist.
  ASSERT_EQ(recorded.size(), 1u);
  const auto& seen = recorded[0].request;
  EXPECT_EQ(seen.body, "{\"a\":\"b\\/c\"}");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Idempotency-Key"), "abcdefghijklmnopqrstuv");
  // None of these three was set on the request, so their presence would mean that the transport or
  // libcurl added them. libcurl adds Expect by itself to some requests with a body.
  EXPECT_FALSE(seen.header("Expect"));
  EXPECT_FALSE(seen.header("Cookie"));
  EXPECT_FALSE(seen.header("Authorization"));
}

TEST_F(CurlTransportTest, BodilessPostCarriesNoContentTypeOrDefaultAccept) {
  relay.enqueueScript({"POST", "/device-sessions/refresh", RelayDoubleAnswer::json(200, "{}"), false});
  relay.makeTransport()->send(request("POST", "/device-sessions/refresh"));

  const auto seen = relay.requestsTo("POST", "/device-sessions/refresh").at(0).request;
  EXPECT_TRUE(seen.body.empty());
  EXPECT_FALSE(seen.header("Content-Type"));
  EXPECT_FALSE(seen.header("Accept"));
}

TEST_F(CurlTransportTest, ReadsHeadersWithoutRegardToCaseAndKeepsRepeatedOnes) {
  RelayDoubleAnswer answer = RelayDoubleAnswer::json(200, "[1]");
  // The two nonce headers differ in case from each other and from the name looked up below, so a
  // count of 2 proves both that matching ignores case and that repeats are neither merged nor
  // overwritten.
  answer.headers = {{"dpop-nonce", "first"}, {"DPoP-Nonce", "second"}, {"X-Other", "x"}};
  relay.enqueueScript({"GET", "/probe", answer, false});

  const auto received = relay.makeTransport()->send(request("GET", "/probe"));

  EXPECT_EQ(received.status, 200);
  EXPECT_EQ(stringOf(received.body), "[1]");
  EXPECT_EQ(received.headerValues("DPOP-NONCE").size(), 2u);
  EXPECT_EQ(received.header("x-other"), "x");
}

TEST_F(CurlTransportTest, DoesNotFollowARedirect) {
  RelayDoubleAnswer redirect = RelayDoubleAnswer::json(302, "");
  redirect.headers = {{"Location", relay.origin() + "/elsewhere"}};
  relay.enqueueScript({"GET", "/probe", redirect, false});
  // The redirect's target has an answer ready, so a transport that did follow it would return 200
  // and leave a record at the relay, failing both checks below.
  relay.enqueueScript({"GET", "/elsewhere", RelayDoubleAnswer::json(200, "{}"), false});

  const auto received = relay.makeTransport()->send(request("GET", "/probe"));

  EXPECT_EQ(received.status, 302);
  EXPECT_TRUE(relay.requestsTo("GET", "/elsewhere").empty());
}

TEST_F(CurlTransportTest, RefusesABodyBeyondTheCapAndAcceptsOneAtIt) {
  auto options = relay.transportOptions();
  options.maxResponseBodyBytes = 4096;
  CurlTransport transport(options);
  // The limit is inclusive: 4096 bytes pass with a cap of 4096, and one byte more is refused.
  // Testing both neighbours catches an off-by-one in either direction.
  relay.enqueueScript({"GET", "/at-cap", RelayDoubleAnswer::json(200, std::string(4096, 'a')), false});
  relay.enqueueScript({"GET", "/past-cap", RelayDoubleAnswer::json(200, std::string(4097, 'a')), false});

  EXPECT_EQ(transport.send(request("GET", "/at-cap")).body.size(), 4096u);
  EXPECT_EQ(failureOf(transport, request("GET", "/past-cap")), RavededTransportError::Case::responseTooLarge);
}

TEST_F(CurlTransportTest, KeepsNoCookies) {
  RelayDoubleAnswer withCookie = RelayDoubleAnswer::json(200, "{}");
  // Path=/ makes the cookie apply to /second as well, and both sends use the same transport, so a
  // cookie store would show up in the second request.
  withCookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
  relay.enqueueScript({"GET", "/first", withCookie, false});
  relay.enqueueScript({"GET", "/second", RelayDoubleAnswer::json(200, "{}"), false});
  auto transport = relay.makeTransport();

  transport->send(request("GET", "/first"));
  transport->send(request("GET", "/second"));

  EXPECT_FALSE(relay.requestsTo("GET", "/second").at(0).request.header("Cookie"));
}

TEST_F(CurlTransportTest, FailuresBelowHTTP) {
  // Without the test CA the server's certificate does not verify.
  CurlTransport untrusting(CurlTransport::Options{.useEnvironmentProxy = false});
  EXPECT_EQ(failureOf(untrusting, request("GET", "/probe")), RavededTransportError::Case::tlsFailed);

  auto plain = request("GET", "/probe");
  // Only the scheme differs from a usable address, so the refusal is due to plain HTTP and not to
  // an unreachable host.
  plain.url = "http://" + relay.host() + "/api/v1/probe";
  auto transport = relay.makeTransport();
  EXPECT_EQ(failureOf(*transport, plain), RavededTransportError::Case::invalidRequest);

  auto injected = request("GET", "/probe");
  // Sent as it stands, the CR LF would end the X-Bad line and turn the rest into a header of its
  // own. The transport has to reject the value before anything is sent.
  injected.setHeader("X-Bad", "a\r\nInjected: yes");
  EXPECT_EQ(failureOf(*transport, injected), RavededTransportError::Case::invalidRequest);

  std::string closedHost;
  {
    // The inner scope destroys this second relay before the send, which leaves an address where a
    // server was listening a moment ago and none is now.
    RelayDouble gone;
    closedHost = gone.host();
  }
  auto unreachable = request("GET", "/probe");
  unreachable.url = "https://" + closedHost + "/api/v1/probe";
  EXPECT_EQ(failureOf(*transport, unreachable), RavededTransportError::Case::connectionFailed);
  // Covers all the attempts above: even the one that reached the relay's port failed in the TLS
  // handshake, before an HTTP request could be recorded.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(CurlTransportTest, FailuresBelowHTTPCarryTheURLErrorCodeTheyStandFor) {
  CurlTransport untrusting(CurlTransport::Options{.useEnvironmentProxy = false});
  // More specific than the code a tlsFailed error gets by default, secureConnectionFailed, which
  // is checked at the end of this test. The transport must therefore pass its own code when it
  // knows the reason.
  EXPECT_EQ(urlCodeOf(untrusting, request("GET", "/probe")), URLErrorCode::serverCertificateUntrusted);

  auto transport = relay.makeTransport();
  auto plain = request("GET", "/probe");
  plain.url = "http://" + relay.host() + "/api/v1/probe";
  EXPECT_EQ(urlCodeOf(*transport, plain), URLErrorCode::unsupportedURL);

  std::string closedHost;
  {
    RelayDouble gone;
    closedHost = gone.host();
  }
  auto unreachable = request("GET", "/probe");
  unreachable.url = "https://" + closedHost + "/api/v1/probe";
  EXPECT_EQ(urlCodeOf(*transport, unreachable), URLErrorCode::cannotConnectToHost);

  auto options = relay.transportOptions();
  options.maxResponseBodyBytes = 16;
  CurlTransport capped(options);
  relay.enqueueScript({"GET", "/large", RelayDoubleAnswer::json(200, std::string(64, 'a')), false});
  EXPECT_EQ(urlCodeOf(capped, request("GET", "/large")), URLErrorCode::dataLengthExceedsMaximum);

  // Made without a code, a failure takes its case's usual one.
  EXPECT_EQ(RavededTransportError(RavededTransportError::Case::timedOut, "").urlErrorCode(), URLErrorCode::timedOut);
  EXPECT_EQ(RavededTransportError(RavededTransportError::Case::tlsFailed, "").urlErrorCode(),
            URLErrorCode::secureConnectionFailed);
}

TEST_F(CurlTransportTest, ARequestsOwnTimeOutEndsAStalledExchange) {
  relay.holdNext("GET", "/slow");
  auto slow = request("GET", "/slow");
  slow.timeout = std::chrono::seconds(1);
  auto transport = relay.makeTransport();

  // The send blocks until its time-out, so it runs on another thread while this one confirms that
  // the request really arrived and is being held.
  auto outcome = std::async(std::launch::async, [&] { return failureOf(*transport, slow); });
  ASSERT_TRUE(relay.waitUntilHeld());
  // Must come before the release: once the relay may answer, the exchange could succeed and the
  // time-out would no longer be what ended it.
  const auto failure = outcome.get();
  relay.releaseHeld();

  EXPECT_EQ(failure, RavededTransportError::Case::timedOut);
}

// A quit stops the exchanges: one that waits for a held answer ends at once as cancelled, without
// waiting for its time-out, and a later one never reaches the relay. The same holds for a POST on a
// connection of its own and for a GET on the connection an earlier exchange kept open.
TEST_F(CurlTransportTest, AStopEndsAnExchangeThatWaitsAndRefusesTheNextOnes) {
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    relay.clearRequests();
    // A stop that has been requested cannot be taken back, so each round needs its own source and
    // its own transport.
    std::stop_source stop;
    auto options = relay.transportOptions();
    options.stop = stop.get_token();
    CurlTransport transport(options);
    // Returns the whole error, so that both its case and its code can be checked; an empty result
    // means that the send succeeded.
    const auto failureOfSend = [&transport](const RavededHTTPRequest& built) -> std::optional<RavededTransportError> {
      try {
        transport.send(built);
      } catch (const RavededTransportError& error) {
        return error;
      }
      return std::nullopt;
    };
    // Leaves an open connection behind, which the GET round then waits on.
    relay.enqueueScript({"GET", "/first", RelayDoubleAnswer::json(200, "{}"), false});
    ASSERT_FALSE(failureOfSend(request("GET", "/first")));
    relay.holdNext(method, "/invitations");

    auto outcome = std::async(std::launch::async, [&] { return failureOfSend(request(method, "/invitations")); });
    ASSERT_TRUE(relay.waitUntilHeld());
    stop.request_stop();
    // Well within the exchange's own time-out of 60 s, and while the relay still holds the answer.
    const bool endedWhileHeld = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the assertion, which returns from the test on failure. The future's
    // destructor waits for its thread, so a send that ignored the stop would otherwise keep the
    // test hanging on a held answer.
    relay.releaseHeld();
    ASSERT_TRUE(endedWhileHeld);

    // A braced list is evaluated left to right: the held exchange's result is fetched first, then
    // the later send is tried on the stopped transport. Both must fail in the same way.
    for (const auto& failure : {outcome.get(), failureOfSend(request("GET", "/dizevus"))}) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->errorCase(), RavededTransportError::Case::connectionFailed);
      EXPECT_EQ(failure->urlErrorCode(), URLErrorCode::cancelled);
    }
    EXPECT_TRUE(relay.requestsTo("GET", "/dizevus").empty());
    EXPECT_EQ(relay.requestsTo(method, "/invitations").size(), 1u);
  }
}

// MARK: Kept connections

// Successive exchanges go over the connection the first one opened, whoever's thread sends them.
TEST_F(CurlTransportTest, SuccessiveExchangesShareOneConnection) {
  auto transport = relay.makeTransport();
  for (int index = 0; index < 3; ++index) {
    relay.enqueueScript({"GET", "/probe", RelayDoubleAnswer::json(200, "{}"), false});
    // Each send gets a thread of its own, but get() waits for it before the next one starts.
    // Overlapping sends could not share one connection and would break the port comparison below.
    // It also rethrows whatever the send threw.
    std::async(std::launch::async, [&] { return transport->send(request("GET", "/probe")); }).get();
  }

  const auto seen = relay.requestsTo("GET", "/probe");
  ASSERT_EQ(seen.size(), 3u);
  // The peer port is the client's end of the connection as the relay sees it, so equal ports mean
  // the same connection was used again.
  EXPECT_EQ(seen[1].peerPort, seen[0].peerPort);
  EXPECT_EQ(seen[2].peerPort, seen[0].peerPort);
}

// A request that changes something at the relay is sent exactly once: it goes over a connection of
// its own, so that libcurl never sends it again on a new one when the connection ends without an
// answer; a GET that found its kept connection dead is asked again on a new one, as libcurl does.
TEST_F(CurlTransportTest, AnExchangeWhoseConnectionEndsUnansweredIsRepeatedOnlyWhenItChangesNothing) {
  struct Case {
    std::string method;
    // How often the relay must see the request: 1 when it is not repeated, 2 when the cut GET is
    // followed by its repeat.
    std::size_t received;
    std::optional<int> urlError;  // nothing: the exchange succeeds
  };
  const std::vector<Case> cases = {
      {"POST", 1, URLErrorCode::networkConnectionLost},
      {"DELETE", 1, URLErrorCode::networkConnectionLost},
      {"GET", 2, std::nullopt},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.method);
    auto transport = relay.makeTransport();
    relay.enqueueScript({"GET", "/first", RelayDoubleAnswer::json(200, "{}"), false});
    // Gives the transport a kept connection before the cut. The record is cleared afterwards, so
    // the counts below cover the /cut requests alone.
    transport->send(request("GET", "/first"));
    relay.clearRequests();
    relay.holdNext(item.method, "/cut");
    for (std::size_t index = 0; index < item.received; ++index) {
      relay.enqueueScript({item.method, "/cut", RelayDoubleAnswer::json(200, "{}"), false});
    }

    // Yields the URL error code, or nothing on success, which is the same form as the table's
    // urlError, so one comparison serves both outcomes.
    auto outcome = std::async(std::launch::async, [&]() -> std::optional<int> {
      try {
        transport->send(request(item.method, "/cut"));
      } catch (const RavededTransportError& error) {
        return error.urlErrorCode();
      }
      return std::nullopt;
    });
    ASSERT_TRUE(relay.waitUntilHeld());
    // The relay already has the request at this point, so the client cannot tell whether it was
    // acted on. That is why a POST or DELETE must end as networkConnectionLost instead of being
    // repeated.
    relay.releaseHeldWithoutAnswer();

    EXPECT_EQ(outcome.get(), item.urlError);
    EXPECT_EQ(relay.requestsTo(item.method, "/cut").size(), item.received);
  }
}

// A relay that closed the kept connection meanwhile (its idle limit, a restart) costs nothing: the
// next exchanges of every kind open a new connection and each reaches the relay once.
TEST_F(CurlTransportTest, AConnectionTheRelayClosedIsReplacedBeforeTheNextExchange) {
  auto transport = relay.makeTransport();
  relay.enqueueScript({"GET", "/first", RelayDoubleAnswer::json(200, "{}"), false});
  transport->send(request("GET", "/first"));
  const int firstPort = relay.requests().back().peerPort;

  for (const std::string method : {"GET", "POST"}) {
    // Done before each method, because the preceding exchange may have left a new connection open.
    // The close happens between exchanges, so no request is in flight when the connection goes
    // away.
    relay.closeConnections();
    relay.enqueueScript({method, "/next", RelayDoubleAnswer::json(200, "{}"), false});
    EXPECT_EQ(transport->send(request(method, "/next")).status, 200) << method;
  }

  const auto seen = relay.requests();
  // One first request plus one /next for each of the two methods; a fourth entry would mean that
  // something was sent twice.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(relay.requestsTo("GET", "/next").size(), 1u);
  EXPECT_EQ(relay.requestsTo("POST", "/next").size(), 1u);
  EXPECT_NE(seen[1].peerPort, firstPort);
}

// Sets environment variables for one scope and puts the earlier values back.
class ScopedEnvironment {
 public:
  // The earlier value is copied into a string before the change, because the pointer from getenv
  // may no longer be valid after setenv. Passing no value removes the variable for the scope.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* earlier = ::getenv(name.c_str());
    saved_.emplace_back(name, earlier ? std::optional<std::string>(earlier) : std::nullopt);
    apply(name, value);
  }
  // Goes backwards so that the oldest value wins when a name was set twice. With A at "x", then
  // set to "1" and "2", the list holds "x" and "1"; undoing it in reverse writes "1", then "x".
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  // No value and an empty value are different here: the first removes the variable, the second
  // leaves it defined as "".
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Name and earlier value in the order of the set calls; an empty optional records that the
  // variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The running system's transport trusts the test CA only when SSL_CERT_FILE names it: that variable
// replaces the system's anchors, and a named file that cannot be read fails closed.
TEST_F(CurlTransportTest, TheSystemTransportTrustsOnlyTheFileThatSSLCertFileNames) {
  CorvaneTesting::TemporaryDirectory folder("corvane-ca");
  const auto caFile = folder.path() / "ca.pem";
  // The temporary stream is closed at the end of this statement, so the certificate is completely
  // written before a transport reads the file.
  std::ofstream(caFile) << relay.caCertificatePEM();
  relay.enqueueScript({"GET", "/probe", RelayDoubleAnswer::json(200, "{}"), false});

  struct Case {
    std::optional<std::string> variable;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {caFile.string(), true},
      {std::nullopt, false},
      {"", false},
      {(folder.path() / "missing.pem").string(), false},
  };
  for (const auto& item : cases) {
    // Declared inside the loop, so each case starts from the original environment. The variables
    // must be set before the options are read and the transport is made.
    ScopedEnvironment environment;
    environment.set("SSL_CERT_FILE", item.variable);
    // Keeps a proxy configured on the machine running the tests out of the way of the loopback
    // relay.
    environment.set("NO_PROXY", "127.0.0.1");
    const auto options = CurlTransport::optionsFromEnvironment();
    // An empty variable counts as unset, while the path of a missing file is kept as it is; that
    // case then fails in the handshake instead of falling back to the system's anchors.
    EXPECT_EQ(options.caFile, item.variable && !item.variable->empty() ? item.variable : std::nullopt);
    EXPECT_FALSE(options.caPEM);

    CurlTransport system;
    if (item.reaches) {
      EXPECT_EQ(system.send(request("GET", "/probe")).status, 200);
    } else {
      EXPECT_EQ(failureOf(system, request("GET", "/probe")), RavededTransportError::Case::tlsFailed)
          << item.variable.value_or("(unset)");
    }
  }
  // Of the four cases, only the one naming the real certificate gets as far as an HTTP request.
  EXPECT_EQ(relay.requestsTo("GET", "/probe").size(), 1u);
}

// A sign-out abandons the exchanges of the runtime it drops: an exchange that waits for a held answer
// ends at once as cancelled, and so does every later send through a transport made before; a
// transport made afterwards (the set-up form's) reaches the relay.
TEST_F(CurlTransportTest, AbandoningTheExchangesSoFarStopsTheTransportsMadeBeforeOnly) {
  CorvaneTesting::TemporaryDirectory folder("corvane-ca");
  const auto caFile = folder.path() / "ca.pem";
  std::ofstream(caFile) << relay.caCertificatePEM();
  ScopedEnvironment environment;
  environment.set("SSL_CERT_FILE", caFile.string());
  environment.set("NO_PROXY", "127.0.0.1");
  relay.holdNext("POST", "/invitations");
  relay.enqueueScript({"GET", "/probe", RelayDoubleAnswer::json(200, "{}"), false});

  CurlTransport before;
  // The thread uses the transport by reference. As the future is declared after it, the future is
  // destroyed first and waits for the thread while the transport still exists.
  auto held = std::async(std::launch::async, [&] { return urlCodeOf(before, request("POST", "/invitations")); });
  ASSERT_TRUE(relay.waitUntilHeld());
  CurlTransport::abandonExchangesSoFar();
  const bool endedWhileHeld = held.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  relay.releaseHeld();
  ASSERT_TRUE(endedWhileHeld);
  EXPECT_EQ(held.get(), URLErrorCode::cancelled);
  // The queued /probe answer stays unused by this refused send, so the transport made below can
  // receive it; the final count of 1 confirms that.
  EXPECT_EQ(urlCodeOf(before, request("GET", "/probe")), URLErrorCode::cancelled);

  CurlTransport after;
  EXPECT_EQ(after.send(request("GET", "/probe")).status, 200);
  EXPECT_EQ(relay.requestsTo("GET", "/probe").size(), 1u);
}

// Needs no relay, hence TEST without the fixture. what() joins the case name and the detail with a
// colon and a space, and the URL error code does not appear in it.
TEST(RavededTransportErrorTest, NamesItsCaseAndDetailOnly) {
  RavededTransportError error(RavededTransportError::Case::responseTooLarge, "Failed writing received data");
  EXPECT_STREQ(error.caseName(), "responseTooLarge");
  EXPECT_STREQ(error.what(), "responseTooLarge: Failed writing received data");
}

}  // namespace
