/*
 * Tests the sealer by sealing real messages and opening them again with the recipient devices' own
 * keys, so the checks run on the decrypted JSON as well as on the envelope fields. A fixture
 * supplies the device keys, an in-memory directory and a settable clock; the sealer gets the last
 * two as callbacks. The refusal test checks the errors that come out of a seal. The size rule is
 * called directly, without a fixture, and the last test calls one sealer from two threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "CorvaneRaveded/PackageOpening.hpp"
#include "OutboundTestSupport.hpp"
#include "ZozoridOziza/ADR0006EnvelopeSealer.hpp"

namespace ZozoridOziza {
namespace {

using namespace OutboundTesting;
namespace Hex = CorvaneRaveded::Hex;

const std::string aiA = digitID('1');
const std::string aiB = digitID('2');
const std::string sender = digitID('5');
// A fixed creation time in seconds since 1970, so that whole messages can be compared as text.
constexpr std::int64_t sealedAt = 1'800'000'000;

std::chrono::system_clock::time_point timeAt(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// The sending device and a directory with three recipient devices: one for aiA and two for aiB.
// Sealing to both assistants therefore gives three envelopes.
struct SealerFixture {
  KeyedDevice self{"self"};
  KeyedDevice deviceA{"device-a"};
  KeyedDevice deviceB1{"device-b1"};
  KeyedDevice deviceB2{"device-b2"};
  StaticDirectory roster;
  std::int64_t now = sealedAt;

  SealerFixture() {
    roster.localAI = sender;
    roster.add(aiA, deviceA);
    roster.add(aiB, deviceB1);
    roster.add(aiB, deviceB2);
  }

  // The clock callback captures this fixture and reads `now` at each call, so the fixture must
  // outlive the sealer and stay where it is.
  ADR0006EnvelopeSealer sealer() {
    return ADR0006EnvelopeSealer(roster.resolver(), self.deviceID, self.wire(), [this] { return timeAt(now); });
  }

  // The semantic message inside an envelope, opened with the recipient device's key.
  std::string opened(const SealedRavededEnvelope& envelope, const KeyedDevice& recipient) const {
    // The sending device's public signing key goes in beside the recipient's private key, so
    // opening takes keys from both ends.
    const auto result = CorvaneRaveded::WireCrypto::openMessage(envelope.payload, recipient.encPrivate, self.signPublic());
    return std::string(result.semanticJSON.begin(), result.semanticJSON.end());
  }
};

TEST(ADR0006EnvelopeSealer, SealsOneEnvelopePerRecipientDeviceOfOneEvent) {
  SealerFixture fixture;
  auto sealer = fixture.sealer();
  const auto envelopes = sealer.seal("Hola / hello", outboundDizevuID, {aiA, aiB}, std::nullopt, {}, std::nullopt);

  ASSERT_EQ(envelopes.size(), 3u);
  // Compared by index, so order counts: recipients as asked for, and aiB's devices in the order
  // they were added to the directory.
  const std::vector<std::pair<std::string, const KeyedDevice*>> expected = {
      {aiA, &fixture.deviceA}, {aiB, &fixture.deviceB1}, {aiB, &fixture.deviceB2}};
  std::set<std::string> keys;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    EXPECT_EQ(envelopes[i].eventID, envelopes[0].eventID);
    EXPECT_EQ(envelopes[i].recipientAIID, expected[i].first);
    EXPECT_EQ(envelopes[i].toDevice, expected[i].second->deviceHex());
    EXPECT_EQ(envelopes[i].idempotencyKey.size(), 43u);
    keys.insert(envelopes[i].idempotencyKey);
  }
  // A set drops duplicates, so three entries mean that the two devices of aiB have different keys
  // too.
  EXPECT_EQ(keys.size(), 3u);

  // The whole semantic message, byte for byte: compact, keys sorted, "/" escaped by the writer.
  const std::string& event = envelopes[0].eventID;
  // The event id is new for each seal, so it is read from the result. Without a reply it is also
  // the thread id, and without an asked sender the directory's localAI is named. The expiry is
  // 1800000000 + 259200 = 1800259200.
  const std::string expectedJSON =
      "{\"audience\":\"EXPLICIT\",\"body\":\"Hola \\/ hello\",\"created_at\":1800000000,\"dizevu_id\":\"" + outboundDizevuID +
      "\",\"event_id\":\"" + event + "\",\"expires_at\":1800259200,\"kind\":\"MESSAGE\",\"recipient_ai_ids\":[\"" +
      aiA + "\",\"" + aiB + "\"],\"roster_epoch\":7,\"roster_hash\":\"" + Hex::encode(fixture.roster.rosterHash) +
      "\",\"schema\":2,\"sender_ai_id\":\"" + sender + "\",\"thread_id\":\"" + event + "\",\"wake\":\"TARGETED\"}";
  // Each copy is opened with its own device's key, and all three must hold the same text.
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    EXPECT_EQ(fixture.opened(envelopes[i], *expected[i].second), expectedJSON) << i;
  }
}

TEST(ADR0006EnvelopeSealer, ReplyNamesItsThreadAndFilesOnlyWhenGiven) {
  SealerFixture fixture;
  auto sealer = fixture.sealer();
  const std::string answered = digitID('9');
  const std::string file = digitID('f');
  const auto envelopes = sealer.seal("ok", outboundDizevuID, {aiA}, aiB, {file}, answered);
  ASSERT_EQ(envelopes.size(), 1u);
  const auto message = parsed(fixture.opened(envelopes[0], fixture.deviceA));
  EXPECT_EQ(message["kind"], "REPLY");
  EXPECT_EQ(message["thread_id"], answered);
  EXPECT_EQ(message["reply_to_event_id"], answered);
  EXPECT_EQ(message["file_transfer_ids"], nlohmann::json::array({file}));
  EXPECT_EQ(message["sender_ai_id"], aiB) << "the sender asked for is passed to the directory";
  EXPECT_FALSE(message.contains("subject"));
}

TEST(ADR0006EnvelopeSealer, ClockBefore1970CountsAsZero) {
  SealerFixture fixture;
  // One day before 1970. The expiry below starts from the clamped zero, giving 259200; from the
  // raw clock it would be -86400 + 259200 = 172800.
  fixture.now = -86400;
  auto sealer = fixture.sealer();
  const auto message = parsed(fixture.opened(sealer.seal("x", outboundDizevuID, {aiA}, std::nullopt, {}, std::nullopt)[0],
                                             fixture.deviceA));
  EXPECT_EQ(message["created_at"], 0);
  EXPECT_EQ(message["expires_at"], 259200);
}

TEST(ADR0006EnvelopeSealer, RefusalsAndPassedOnErrors) {
  SealerFixture fixture;
  auto sealer = fixture.sealer();
  // Replacing the first character with a capital D keeps the id's length, so the refusal is not
  // about size.
  EXPECT_EQ(toolErrorOf([&] { sealer.seal("x", "D" + outboundDizevuID.substr(1), {aiA}, std::nullopt, {}, std::nullopt); }),
            "dizevu_id");
  // This has to come before the next seal, which does reach the directory.
  EXPECT_EQ(fixture.roster.calls, 0) << "a bad dizevu id is refused before the directory is asked";

  // No device was added for this recipient, and the directory's own error type must reach the
  // caller.
  EXPECT_THROW(sealer.seal("x", outboundDizevuID, {digitID('7')}, std::nullopt, {}, std::nullopt),
               CorvaneRaveded::WireDirectoryError);

  // Within the scalar limit, beyond the largest padding bucket once written.
  EXPECT_EQ(toolErrorOf([&] {
              sealer.seal(std::string(196604, 'a'), outboundDizevuID, {aiA}, std::nullopt, {}, std::nullopt);
            }),
            std::string(oversizedMessageReason));
}

TEST(ADR0006EnvelopeSealer, WhetherAMessageMayFitCountsTheWrittenBytes) {
  const std::string twoByte = "\xC3\xA9";  // é
  // The string constructor repeats a single char, so a two-byte scalar has to be appended unit by
  // unit.
  auto repeated = [](const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  // What decides is the body's size once written: 97000 x 2 = 194000 bytes fit, while 99000 x 2 =
  // 198000, 40000 x 6 = 240000 and 100000 x 2 = 200000 do not. The plain bodies put the limit
  // between 195000 and 196604, as the other fields take room too.
  const struct {
    std::string name;
    std::string body;
    bool fits;
  } cases[] = {
      {"plain body well under the bucket", std::string(195000, 'a'), true},
      {"plain body at the scalar limit", std::string(196604, 'a'), false},
      {"two-byte scalars, half the limit", repeated(twoByte, 97000), true},
      {"two-byte scalars, near the limit", repeated(twoByte, 99000), false},
      {"control characters escaped as six bytes", std::string(40000, '\x01'), false},
      {"slashes escaped as two bytes", std::string(100000, '/'), false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(semanticMessageMayFit(outboundDizevuID, {aiA}, each.body, {}, std::nullopt), each.fits) << each.name;
  }
}

// The relay reads of one sealing must not hold up another: both resolutions are under way at once.
TEST(ADR0006EnvelopeSealer, ConcurrencyResolutionsRunOutsideTheSealingTurn) {
  SealerFixture fixture;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool overlapped = false;
  auto resolver = [&](CorvaneRaveded::ByteView dizevu, const std::vector<std::string>& recipients,
                      const std::optional<std::string>& asked) {
    {
      std::unique_lock lock(mutex);
      inside += 1;
      changed.notify_all();
      overlapped = changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; }) || overlapped;
    }
    return fixture.roster.resolve(dizevu, recipients, asked);
  };
  ADR0006EnvelopeSealer sealer(resolver, fixture.self.deviceID, fixture.self.wire(), [] { return timeAt(sealedAt); });

  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates.
  std::vector<std::vector<SealedRavededEnvelope>> results(2);
  {
    // The jthreads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] { results[i] = sealer.seal("x", outboundDizevuID, {aiA}, std::nullopt, {}, std::nullopt); });
    }
  }
  EXPECT_TRUE(overlapped);
  ASSERT_EQ(results[0].size(), 1u);
  ASSERT_EQ(results[1].size(), 1u);
  // Body, recipient and clock are the same in both calls, so the event id cannot be derived from
  // these alone.
  EXPECT_NE(results[0][0].eventID, results[1][0].eventID);
}

}  // namespace
}  // namespace ZozoridOziza
