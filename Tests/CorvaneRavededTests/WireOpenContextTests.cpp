/*
 * Checks how an open context is matched against a package's authenticated header. Two builders
 * produce a context and a header that agree, a table breaks the header in one or two places, and a
 * helper turns the outcome of validate into an optional case that can be compared directly. One
 * test pins the order in which differences are reported, another walks the edges of the time
 * window, including sums near the top of the 64-bit range, and the last pins the error texts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "CorvaneRaveded/WireOpenContext.hpp"
#include "WirePackageFixtures.hpp"

namespace CorvaneRaveded {
namespace {

using WirePackageFixtures::filled;
using OpenCase = WireOpenValidationError::Case;
constexpr std::uint64_t maxTime = std::numeric_limits<std::uint64_t>::max();

// Holds the same fill values as header() below, so the two agree until a test changes one. The
// positions differ: the header lists the sender key id (4) before the recipient device id (3), the
// context the other way round.
WireOpenContext context(std::uint64_t now) {
  return WireOpenContext{filled(16, 1), filled(16, 2), filled(16, 3), filled(16, 4), filled(16, 5),
                         7,             filled(32, 6), now};
}

WireCrypto::AuthenticatedHeader header(std::uint64_t notBefore, std::uint64_t notAfter) {
  return WireCrypto::AuthenticatedHeader{filled(16, 1), filled(16, 0xe), filled(16, 2),
                                         filled(16, 4), filled(16, 3),   filled(16, 5),
                                         7,             filled(32, 6),   notBefore,
                                         notAfter,      filled(16, 0xd)};
}

// An empty result means validate returned normally. Other exception types pass through and fail
// the test.
std::optional<OpenCase> outcome(const WireOpenContext& c, const WireCrypto::AuthenticatedHeader& h) {
  try {
    c.validate(h);
  } catch (const WireOpenValidationError& e) {
    return e.errorCase();
  }
  return std::nullopt;
}

TEST(WireOpenContextTest, FirstDifferenceDecidesInRouteKeysRosterTimeOrder) {
  using Change = std::function<void(WireCrypto::AuthenticatedHeader&)>;
  // Equal bounds give an empty window, which is refused whatever the current time is.
  const Change badTime = [](WireCrypto::AuthenticatedHeader& h) { h.notAfter = h.notBefore; };
  const struct {
    const char* name;
    Change change;
    std::optional<OpenCase> expected;
  } cases[] = {
      {"matching", [](auto&) {}, std::nullopt},
      {"event and delivery ids are not compared",
       [](auto& h) {
         h.eventID = filled(16, 0x55);
         h.deliveryID = {};
       },
       std::nullopt},
      {"dizevu and time",
       [&](auto& h) {
         h.dizevuID = filled(16, 9);
         badTime(h);
       },
       OpenCase::routeMismatch},
      {"sender device", [](auto& h) { h.senderDeviceID = filled(16, 9); }, OpenCase::routeMismatch},
      {"recipient device and keys",
       [](auto& h) {
         h.recipientDeviceID = filled(15, 3);
         h.senderSignKeyID = filled(16, 9);
       },
       OpenCase::routeMismatch},
      {"sender key and roster",
       [](auto& h) {
         h.senderSignKeyID = filled(16, 9);
         h.rosterEpoch = 8;
       },
       OpenCase::keyMismatch},
      {"recipient key", [](auto& h) { h.recipientEncKeyID = filled(16, 9); }, OpenCase::keyMismatch},
      {"epoch and time",
       [&](auto& h) {
         h.rosterEpoch = 6;
         badTime(h);
       },
       OpenCase::rosterMismatch},
      {"roster hash", [](auto& h) { h.rosterHash = filled(32, 9); }, OpenCase::rosterMismatch},
      {"time", badTime, OpenCase::invalidTime},
  };
  for (const auto& c : cases) {
    // 1500 lies inside 1000 to 2000, so time is an error only where a case breaks it.
    auto h = header(1000, 2000);
    c.change(h);
    EXPECT_EQ(outcome(context(1500), h), c.expected) << c.name;
  }
}

// Acceptance needs notBefore < notAfter, a length of at most 259200, now + 300 >= notBefore and
// now < notAfter + 300. So 700 passes, as 700 + 300 reaches 1000, while 2300 fails, as it equals
// 2000 + 300. A sum that would overflow is refused too.
TEST(WireOpenContextTest, TimeWindowEdges) {
  const struct {
    std::uint64_t now, notBefore, notAfter;
    bool accepted;
  } cases[] = {
      {1500, 1000, 2000, true},
      {700, 1000, 2000, true},    // 300 s early is within the skew
      {699, 1000, 2000, false},
      {2299, 1000, 2000, true},   // up to 300 s after the end
      {2300, 1000, 2000, false},
      {1000, 1000, 1000, false},  // empty window
      {1000, 1001, 1000, false},  // reversed window
      {1000, 1000, 1000 + 259200, true},
      {1000, 1000, 1000 + 259201, false},
      {0, 0, 1, true},
      {maxTime - 299, 0, 1, false},  // now = 2^64 - 300: now + 300 would overflow
      {maxTime - 299, maxTime - 1000, maxTime - 900, false},
      {maxTime - 300, maxTime - 1000, maxTime - 300, true},  // both sums reach 2^64 - 1 exactly
      {maxTime - 300, maxTime - 1000, maxTime - 299, false},  // notAfter + 300 would overflow
      {maxTime - 300, maxTime - 1000, maxTime, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(context(c.now), header(c.notBefore, c.notAfter)),
              c.accepted ? std::nullopt : std::optional<OpenCase>(OpenCase::invalidTime))
        << "now " << c.now << " window " << c.notBefore << ".." << c.notAfter;
  }
}

TEST(WireOpenContextTest, ErrorsNameTheirCase) {
  EXPECT_STREQ(WireOpenValidationError::routeMismatch().what(), "routeMismatch");
  EXPECT_STREQ(WireOpenValidationError::keyMismatch().what(), "keyMismatch");
  EXPECT_STREQ(WireOpenValidationError::rosterMismatch().what(), "rosterMismatch");
  EXPECT_STREQ(WireOpenValidationError::invalidTime().what(), "invalidTime");
}

}  // namespace
}  // namespace CorvaneRaveded
