/*
 * Checks which envelopes an opener refuses for good and which failures it hands on unchanged. A
 * fake directory stands behind the opener in most tests: it counts its calls, notes the time it
 * was given and returns or throws what the test chose. Each outcome is reduced to a short string,
 * so that one table row can state what it expects. The last test instead seals a real package with
 * the relay fixture and follows it through to the imported message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"
#include "InboundRelayFixture.hpp"
#include "ZozoridOziza/EnvelopeOpener.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::ByteView;
namespace CanonicalBase64 = CorvaneRaveded::CanonicalBase64;
using CorvaneRaveded::RavededEnvelope;
using CorvaneRaveded::WireOpenedEnvelope;
using CorvaneRaveded::WireOpenValidationError;
namespace WireCrypto = CorvaneRaveded::WireCrypto;
using namespace InboundTesting;

// Not a real package: the fake directory ignores the bytes it is given, so only their Base64 form
// and their hash matter here.
const Bytes packageBytes = CorvaneRaveded::bytesOf("a package as the relay holds it");

// The payload and its stated hash come from the same bytes, so the envelope agrees with itself
// until a test changes a field.
RavededEnvelope envelopeOf(const Bytes& package) {
  return RavededEnvelope{std::string(32, '1'), std::string(32, 'd'), std::string(32, 'f'), std::string(32, 'b'),
                         CanonicalBase64::encode(package), Hex::encode(WireCrypto::sha256(package)), 1'800'000'000};
}

// What the fake directory was asked, and how it answers.
struct FakeDirectory {
  // Replaced by tests that need a failure or a particular result; an exception thrown here leaves
  // through the opener's directory call.
  std::function<WireOpenedEnvelope()> answer = [] { return WireOpenedEnvelope{}; };
  int calls = 0;
  // Empty until the directory is asked, so comparing it with an expected number also proves that
  // the call took place.
  std::optional<std::uint64_t> seconds;

  // The returned opener holds a pointer to this object, which must therefore outlive it and stay
  // where it is.
  ADR0006EnvelopeOpener opener(ADR0006EnvelopeOpener::Clock clock = {}) {
    return ADR0006EnvelopeOpener(
        [this](ByteView, ByteView, std::uint64_t now) {
          ++calls;
          seconds = now;
          return answer();
        },
        Bytes(16, 0xbb), std::move(clock));
  }
};

// The failure `open` raised: "terminal", or the case name of what passed through unchanged.
std::string outcomeOf(ADR0006EnvelopeOpener& opener, const RavededEnvelope& envelope) {
  // An exception of a type not listed below escapes and fails the test, so an unexpected failure
  // cannot pass as an outcome.
  try {
    opener.open(envelope);
    return "opened";
  } catch (const EnvelopeOpenFailure& failure) {
    // Compared by value, so that another kind of EnvelopeOpenFailure is not mistaken for the
    // terminal one.
    return failure == EnvelopeOpenFailure::terminalInvalid() ? "terminal" : "other failure";
  } catch (const WireOpenValidationError& error) {
    return std::string("passed ") + error.caseName();
  } catch (const CorvaneRaveded::WireDirectoryError& error) {
    return std::string("passed ") + error.caseName();
  } catch (const CorvaneRaveded::RavededError& error) {
    return std::string("passed ") + error.caseName();
  }
}

TEST(ADR0006EnvelopeOpener, EnvelopeFieldsAreCheckedBeforeTheDirectoryIsAsked) {
  struct Case {
    const char* name;
    std::function<void(RavededEnvelope&)> change;
  };
  // Two rows turn on Base64 details. The byte 1 encodes as "AQ==", and cutting it to two
  // characters leaves "AQ" without padding. "AR==" would give the same byte 1 to a lenient
  // decoder, because the last four bits of 'R' (010001) are left over; they are 0001 instead of
  // zero, so the text is not canonical.
  const std::vector<Case> cases = {
      {"dizevu id of 31 characters", [](RavededEnvelope& e) { e.dizevuID.pop_back(); }},
      {"dizevu id of 33 characters", [](RavededEnvelope& e) { e.dizevuID.push_back('d'); }},
      {"dizevu id with an upper-case digit", [](RavededEnvelope& e) { e.dizevuID[0] = 'D'; }},
      {"empty payload", [](RavededEnvelope& e) { e.payload.clear(); }},
      {"payload that is not Base64", [](RavededEnvelope& e) { e.payload = "not base64!"; }},
      {"payload without its padding", [](RavededEnvelope& e) { e.payload = CanonicalBase64::encode(Bytes{1}); e.payload.resize(2); }},
      {"payload with non-zero trailing bits", [](RavededEnvelope& e) { e.payload = "AR=="; }},
      {"stated hash in upper case",
       [](RavededEnvelope& e) {
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& c : e.payloadHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"stated hash of another package",
       [](RavededEnvelope& e) { e.payloadHash = Hex::encode(WireCrypto::sha256(CorvaneRaveded::bytesOf("other"))); }},
  };
  for (const Case& test : cases) {
    FakeDirectory directory;
    auto opener = directory.opener();
    RavededEnvelope envelope = envelopeOf(packageBytes);
    test.change(envelope);
    EXPECT_EQ(outcomeOf(opener, envelope), "terminal") << test.name;
    // The outcome alone would not show the order of the checks; zero calls proves that the refusal
    // came first.
    EXPECT_EQ(directory.calls, 0) << test.name;
  }
}

TEST(ADR0006EnvelopeOpener, DirectoryFailuresAreTerminalOnlyWhenThePackageCanNeverOpen) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  };
  // The dividing line runs inside WireOpenValidationError: route and key mismatches are terminal,
  // while roster mismatch and invalid time pass through with their case name.
  const std::vector<Case> cases = {
      {"malformed package", [] { throw WireCrypto::OpenError::malformed("shape"); }, "terminal"},
      {"invalid signature", [] { throw WireCrypto::OpenError::signatureInvalid(); }, "terminal"},
      {"failed decryption", [] { throw WireCrypto::OpenError::decryptFailed(); }, "terminal"},
      {"bad padding", [] { throw WireCrypto::OpenError::padding(); }, "terminal"},
      {"route mismatch", [] { throw WireOpenValidationError::routeMismatch(); }, "terminal"},
      {"key mismatch", [] { throw WireOpenValidationError::keyMismatch(); }, "terminal"},
      {"roster mismatch", [] { throw WireOpenValidationError::rosterMismatch(); }, "passed rosterMismatch"},
      {"invalid time", [] { throw WireOpenValidationError::invalidTime(); }, "passed invalidTime"},
      {"empty roster history", [] { throw CorvaneRaveded::WireDirectoryError::emptyRoster(); }, "passed emptyRoster"},
      {"sender not in the newest roster",
       [] { throw CorvaneRaveded::WireDirectoryError::memberKeyMismatch(std::string(32, 'f')); },
       "passed memberKeyMismatch"},
      {"relay failure while listing", [] { throw CorvaneRaveded::RavededError::malformedResponse("rosters"); },
       "passed malformedResponse"},
  };
  for (const Case& test : cases) {
    FakeDirectory directory;
    // Each row's raise throws, so the return after it only satisfies the lambda's return type.
    directory.answer = [&]() -> WireOpenedEnvelope {
      test.raise();
      return {};
    };
    auto opener = directory.opener();
    EXPECT_EQ(outcomeOf(opener, envelopeOf(packageBytes)), test.expected) << test.name;
    // One call exactly: the failure came from the directory, and the opener did not ask again
    // after it.
    EXPECT_EQ(directory.calls, 1) << test.name;
  }
}

TEST(ADR0006EnvelopeOpener, APackageWhoseMessageDoesNotDecodeForThisDeviceIsTerminal) {
  FakeDirectory directory;
  directory.answer = [] {
    WireOpenedEnvelope opened;
    // Valid JSON without any message field: the directory succeeds, and the failure arises
    // afterwards, when the message is decoded.
    opened.package.semanticJSON = CorvaneRaveded::bytesOf("{}");
    return opened;
  };
  auto opener = directory.opener();
  EXPECT_EQ(outcomeOf(opener, envelopeOf(packageBytes)), "terminal");
}

TEST(ADR0006EnvelopeOpener, TheClockReachesTheDirectoryInWholeSecondsAndNeverBefore1970) {
  using std::chrono::system_clock;
  // The 999 milliseconds are cut off, not rounded up, so 1'800'000'000'999 ms gives 1'800'000'000
  // s. Five seconds before the epoch gives 0; a plain conversion to unsigned would wrap to a huge
  // time.
  const std::vector<std::pair<system_clock::time_point, std::uint64_t>> cases = {
      {system_clock::time_point(std::chrono::milliseconds(1'800'000'000'999)), 1'800'000'000},
      {system_clock::time_point(std::chrono::seconds(-5)), 0},
  };
  for (const auto& [time, expected] : cases) {
    FakeDirectory directory;
    // The time is noted before this is thrown, so the test needs no openable package and ignores
    // the outcome.
    directory.answer = []() -> WireOpenedEnvelope { throw WireOpenValidationError::invalidTime(); };
    auto opener = directory.opener([time = time] { return time; });
    outcomeOf(opener, envelopeOf(packageBytes));
    EXPECT_EQ(directory.seconds, expected);
  }
}

TEST(ADR0006EnvelopeOpener, OpensAGenuinePackageThroughTheWireDirectory) {
  InboundRelayFixture relay;
  const Bytes package = relay.seal(Outgoing{});
  RavededEnvelope envelope = envelopeOf(package);
  // The helper fills in a fixed id, so the fixture's own must replace it for envelope and package
  // to belong together.
  envelope.dizevuID = relay.dizevuID();
  auto opener = relay.opener();
  const ImportedRavededMessage imported = opener->open(envelope);
  EXPECT_EQ(imported.message.senderAIID, anaClaude);
  EXPECT_EQ(imported.message.recipientAIIDs, std::vector<std::string>{brunoCodex});
  EXPECT_EQ(imported.message.body, "¿Revisas el informe?");
  EXPECT_EQ(imported.ravededEnvelopeID, envelope.id);
  EXPECT_EQ(imported.payloadHash, envelope.payloadHash);
  // Both hashes equal the stated one, since the helper computed it as the SHA-256 of the package
  // bytes.
  EXPECT_EQ(imported.packageHash, envelope.payloadHash);
  EXPECT_FALSE(imported.acknowledged);
}

}  // namespace
}  // namespace ZozoridOziza
