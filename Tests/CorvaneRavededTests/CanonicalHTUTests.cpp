/*
 * Checks how a public API address is reduced to an HTTPS origin, how operation paths are vetted,
 * and how request URIs are built from the two. Table rows go through parameterized tests that
 * compare the exact refusal text, with an empty text standing for acceptance, so both the verdict
 * and the order of the checks are pinned. Accepted addresses are also rendered and rebuilt from
 * their stored host. The last test runs the same pinning through the probe command and compares
 * its output and exit status.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "ProbeRun.hpp"

using namespace CorvaneRaveded;

namespace {

// The refusal text of an unsafeURI, or "" when the call passed.
template <class F>
std::string unsafeURIOf(F&& call) {
  try {
    call();
  } catch (const RavededError& error) {
    // A wrong error kind is recorded as a failure but does not stop the helper, so the caller
    // still gets the text to compare. Exceptions of other types are not caught here and fail the
    // test through GoogleTest.
    EXPECT_EQ(error.kind(), RavededError::Case::unsafeURI);
    return error.text();
  }
  return "";
}

const std::string kExtras = "origin carries userinfo, query or fragment";
const std::string kScheme = "origin scheme must be https";
const std::string kNoPath = "origin has no path";
const std::string kRoot = "origin root must be /api/v1";
const std::string kNotASCII = "origin host is not ASCII";
const std::string kNotDNS = "origin host is not an ASCII DNS name";
const std::string kPort = "origin port is not canonical";
const std::string kPathExact = "operation path is not an exact expanded path";
const std::string kPathDot = "operation path carries a dot segment";

// Rows for refused inputs stop after the refusal text; aggregate initialization leaves the
// remaining strings empty, and the test does not read them in that case.
struct BaseAddressCase {
  std::string input;
  std::string refusal;       // empty when accepted
  std::string rendered;      // when accepted
  std::string host;          // when accepted
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The quotes keep
// the empty-input row visible.
void PrintTo(const BaseAddressCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class BaseAddressTest : public testing::TestWithParam<BaseAddressCase> {};

TEST_P(BaseAddressTest, PinsOrRefusesWithTheFirstFailingRule) {
  const auto& c = GetParam();
  std::optional<RavededEndpoint> endpoint;
  const std::string refusal = unsafeURIOf([&] { endpoint = RavededEndpoint::fromPublicAPIBaseURI(c.input); });
  EXPECT_EQ(refusal, c.refusal) << c.input;
  if (c.refusal.empty()) {
    // The fatal check must come first, as the lines below dereference the optional.
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->origin.rendered(), c.rendered);
    EXPECT_EQ(endpoint->host(), c.host);
    // The stored host gives back an equal origin.
    EXPECT_EQ(RavededEndpoint::fromHost(endpoint->host()), *endpoint);
  }
}

// A DNS label may hold at most 63 octets, so these two sit on either side of the limit.
const std::string h63(63, 'a');
const std::string h64(64, 'a');

// Port 443 is dropped and others are kept: ":443" renders as no port, ":8443" stays. A numeric
// port must lie in 1 to 65535 without a leading zero, so "0443", "0" and "65536" fail the port
// rule. An empty or signed port is not read as a port at all; the colon stays in the host and
// fails the DNS rule. Scheme and host are lowered in case but the path is not, so "/API/V1" misses
// the root.
INSTANTIATE_TEST_SUITE_P(
    OriginPinning, BaseAddressTest,
    testing::Values(
        BaseAddressCase{"https://relay.example.com/api/v1", "", "https://relay.example.com/api/v1", "relay.example.com"},
        BaseAddressCase{"https://relay.example.com/api/v1/", "", "https://relay.example.com/api/v1", "relay.example.com"},
        BaseAddressCase{"https://relay.example.com/api/v1//", kRoot},
        BaseAddressCase{"", kScheme},
        BaseAddressCase{"http://relay.example.com/api/v1", kScheme},
        BaseAddressCase{"HTTPS://Relay.Example.COM/api/v1", "", "https://relay.example.com/api/v1", "relay.example.com"},
        BaseAddressCase{"https://relay.example.com", kNoPath},
        BaseAddressCase{"https:///api/v1", kRoot},
        BaseAddressCase{"https://relay.example.com/api/v2", kRoot},
        BaseAddressCase{"https://relay.example.com/API/V1", kRoot},
        // One final "/" is dropped before pinning, so this one has no path at all.
        BaseAddressCase{"https://relay.example.com/", kNoPath},
        BaseAddressCase{"https://relay.example.com//", kRoot},
        // The first failing step wins: a query beats a wrong scheme.
        BaseAddressCase{"http://relay.example.com/api/v1?x=1", kExtras},
        BaseAddressCase{"https://user@relay.example.com/api/v1", kExtras},
        BaseAddressCase{"https://relay.example.com/api/v1#top", kExtras},
        BaseAddressCase{"https://relay.example.com:443/api/v1", "", "https://relay.example.com/api/v1", "relay.example.com"},
        BaseAddressCase{"https://relay.example.com:8443/api/v1", "", "https://relay.example.com:8443/api/v1",
                        "relay.example.com:8443"},
        BaseAddressCase{"https://relay.example.com:65535/api/v1", "", "https://relay.example.com:65535/api/v1",
                        "relay.example.com:65535"},
        BaseAddressCase{"https://relay.example.com:0443/api/v1", kPort},
        BaseAddressCase{"https://relay.example.com:0/api/v1", kPort},
        BaseAddressCase{"https://relay.example.com:65536/api/v1", kPort},
        BaseAddressCase{"https://relay.example.com:99999999999999999999/api/v1", kPort},
        BaseAddressCase{"https://relay.example.com:/api/v1", kNotDNS},
        BaseAddressCase{"https://relay.example.com:+8443/api/v1", kNotDNS},
        BaseAddressCase{"https://relay.example.com:-1/api/v1", kNotDNS},
        BaseAddressCase{"https://[::1]:8443/api/v1", kNotDNS},
        BaseAddressCase{"https://" + h63 + ".example/api/v1", "", "https://" + h63 + ".example/api/v1", h63 + ".example"},
        BaseAddressCase{"https://" + h64 + ".example/api/v1", kNotDNS},
        BaseAddressCase{"https://relay.example.com./api/v1", kNotDNS},
        BaseAddressCase{"https://-relay.example.com/api/v1", kNotDNS},
        BaseAddressCase{"https://relay-.example.com/api/v1", kNotDNS},
        BaseAddressCase{"https://re_lay.example.com/api/v1", kNotDNS},
        BaseAddressCase{"https://relay..example.com/api/v1", kNotDNS},
        BaseAddressCase{"https://r\xC3\xA9lay.example.com/api/v1", kNotASCII},
        BaseAddressCase{"https://re-lay.example.com/api/v1", "", "https://re-lay.example.com/api/v1",
                        "re-lay.example.com"},
        BaseAddressCase{"https://localhost:8443/api/v1", "", "https://localhost:8443/api/v1", "localhost:8443"}));

// A single colon followed by digits alone separates a port. Otherwise the text comes back
// unchanged with no port, which leaves the later host check to refuse the colon.
TEST(CanonicalHTUTest, SplitKeepsAnAmbiguousAuthorityWhole) {
  using Split = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(CanonicalHTU::split("host"), (Split{"host", std::nullopt}));
  EXPECT_EQ(CanonicalHTU::split("host:8443"), (Split{"host", "8443"}));
  EXPECT_EQ(CanonicalHTU::split("host:"), (Split{"host:", std::nullopt}));
  EXPECT_EQ(CanonicalHTU::split("host:84a"), (Split{"host:84a", std::nullopt}));
  EXPECT_EQ(CanonicalHTU::split("a:b:1"), (Split{"a:b:1", std::nullopt}));
}

TEST(CanonicalHTUTest, HostCheckRefusesEmptyAsNotASCII) {
  EXPECT_EQ(unsafeURIOf([] { CanonicalHTU::requireASCIIDNSHost(""); }), kNotASCII);
  // Upper case passes this check because lowering is a separate step: the table above accepts
  // "Relay.Example.COM" and renders it in lower case.
  EXPECT_EQ(unsafeURIOf([] { CanonicalHTU::requireASCIIDNSHost("MiXeD.Case"); }), "");
}

struct PathCase {
  std::string path;
  std::string refusal;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class OperationPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(OperationPathTest, RequiresAnExactExpandedPath) {
  const auto& c = GetParam();
  EXPECT_EQ(unsafeURIOf([&] { CanonicalHTU::requireOperationPath(c.path); }), c.refusal) << c.path;
}

// A dot segment is a whole segment equal to "." or "..", so "/a/..b" and "/.well-known/x" pass
// while "/a/." does not. An empty segment is refused in the middle, as in "/a//b", but a single
// final slash is accepted.
INSTANTIATE_TEST_SUITE_P(OperationPaths, OperationPathTest,
                         testing::Values(PathCase{"/", ""}, PathCase{"/envelopes/", ""},
                                         PathCase{"/envelopes/claim", ""}, PathCase{"/.well-known/x", ""},
                                         PathCase{"/a/..b", ""}, PathCase{"", kPathExact},
                                         PathCase{"envelopes", kPathExact}, PathCase{"/a//b", kPathExact},
                                         PathCase{"/a%2Fb", kPathExact}, PathCase{"/a?b=1", kPathExact},
                                         PathCase{"/a#b", kPathExact}, PathCase{"/a/./b", kPathDot},
                                         PathCase{"/a/../b", kPathDot}, PathCase{"/..", kPathDot},
                                         PathCase{"/a/.", kPathDot}));

TEST(CanonicalHTUTest, URIIsTheRenderedOriginFollowedByThePath) {
  // The port is held as a number and the "/api/v1" root is added during rendering, so the path
  // argument starts after the root.
  const PublicOrigin origin{"relay.example.com", 8443};
  EXPECT_EQ(CanonicalHTU::uri(origin, "/device-sessions/refresh"),
            "https://relay.example.com:8443/api/v1/device-sessions/refresh");
  EXPECT_EQ(unsafeURIOf([&] { CanonicalHTU::uri(origin, "/a/../b"); }), kPathDot);
}

TEST(RavededEndpointTest, BaseURLDropsOneFinalSlash) {
  EXPECT_EQ(RavededEndpoint::fromBaseURL("https://relay.example.com/api/v1/").origin,
            (PublicOrigin{"relay.example.com", std::nullopt}));
  // A stored host goes through the same port and root rules as a full address: the extra "/x" is
  // reported as a wrong root, not as a bad host name.
  EXPECT_EQ(unsafeURIOf([] { RavededEndpoint::fromHost("relay.example.com:0443"); }), kPort);
  EXPECT_EQ(unsafeURIOf([] { RavededEndpoint::fromHost("relay.example.com/x"); }), kRoot);
}

TEST(RavededEndpointTest, URLWritesQueryItemsOnlyWhenThereAreAny) {
  const auto endpoint = RavededEndpoint::fromHost("relay.example.com:8443");
  EXPECT_EQ(endpoint.url("/envelopes", {}), "https://relay.example.com:8443/api/v1/envelopes");
  // An item without a value is written as its bare name with no "=", and items keep the order
  // given.
  EXPECT_EQ(endpoint.url("/envelopes", {{"limit", "100"}, {"flag", std::nullopt}}),
            "https://relay.example.com:8443/api/v1/envelopes?limit=100&flag");
  // Delimiters, "+", spaces and non-ASCII inside a value are escaped; ":" "/" "?" "@" stay.
  EXPECT_EQ(endpoint.url("/x", {{"a&b", "c=d+e f/g?h:i@\xC3\xA9"}}),
            "https://relay.example.com:8443/api/v1/x?a%26b=c%3Dd%2Be%20f/g?h:i@%C3%A9");
  // An empty path is allowed here and yields the root with no final slash, whereas
  // requireOperationPath refuses it.
  EXPECT_EQ(endpoint.url("", {}), "https://relay.example.com:8443/api/v1");
}

// Refusal is an empty optional here, not an exception as in CanonicalHTU::uri.
TEST(RavededEndpointTest, URLRefusesAPathThatIsNotAURLPath) {
  const auto endpoint = RavededEndpoint::fromHost("relay.example.com");
  EXPECT_EQ(endpoint.url("/a b", {}), std::nullopt);
  EXPECT_EQ(endpoint.url("/a?b", {}), std::nullopt);
  EXPECT_EQ(endpoint.url("/a#b", {}), std::nullopt);
  // A percent sign must be followed by two hex digits. A valid escape such as "%2F" is kept as it
  // stands and not escaped a second time to "%252F".
  EXPECT_EQ(endpoint.url("/a%zz", {}), std::nullopt);
  EXPECT_EQ(endpoint.url("/a%2F", {}), "https://relay.example.com/api/v1/a%2F");
}

}  // namespace

namespace {

TEST(OriginProbeTest, PrintsTheOriginAndHostOrTheRefusal) {
  struct Case {
    std::string input;
    std::string output;
    int exitStatus;
  };
  // Success prints the origin and then the host, each on its own line, with status 0; a refusal
  // prints its text alone with status 1. Inputs with and without a final newline are both covered.
  const std::vector<Case> cases{
      {"https://Relay.Example.com:8443/api/v1/\n", "https://relay.example.com:8443/api/v1\nrelay.example.com:8443\n", 0},
      {"https://relay.example.com:443/api/v1", "https://relay.example.com/api/v1\nrelay.example.com\n", 0},
      {"http://relay.example.com/api/v1\n", "origin scheme must be https\n", 1},
      {"https://relay.example.com/api/v1?x\n", "origin carries userinfo, query or fragment\n", 1},
      {"", "origin scheme must be https\n", 1},
  };
  for (const auto& c : cases) {
    const auto result = ProbeRun::run({"origin"}, c.input);
    EXPECT_EQ(result.output, c.output) << c.input;
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.input;
  }
}

}  // namespace
