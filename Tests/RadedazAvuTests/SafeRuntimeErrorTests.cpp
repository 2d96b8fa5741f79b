/*
 * These tests pin the one-line text that safeRuntimeError makes from an exception pointer. Each
 * error is built as its concrete type, wrapped by the safe helper and compared with the full
 * expected string, so an added or lost detail fails the test. Errors of the runtime, the relay and
 * the account records show their case and chosen values, transport failures show a numeric URL
 * error code, and the other types tried show their qualified type name alone.
 */
#include "RadedazAvu/SafeRuntimeError.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"

namespace {

using namespace RadedazAvu;
using CorvaneRaveded::APIErrorEnvelope;
using CorvaneRaveded::RavededError;
using CorvaneRaveded::RavededTransportError;

// The error is copied under its static type E, so pass the concrete type: through a base reference
// it would be sliced before safeRuntimeError sees it.
template <class E>
std::string safe(const E& error) {
  return safeRuntimeError(std::make_exception_ptr(error));
}

// The request ID and the 30 seconds are filled in although no expected text has them, so the exact
// comparisons fail if either gets into the output.
APIErrorEnvelope envelope(APIErrorEnvelope::Code code, APIErrorEnvelope::Retry retry) {
  APIErrorEnvelope value;
  value.requestID = "req-secret-1";
  value.code = code;
  value.retry = retry;
  value.retryAfterSeconds = 30;
  return value;
}

TEST(SafeRuntimeErrorTest, RuntimeAndRelayErrorsShowTheirCasesAndValues) {
  EXPECT_EQ(safe(ZozoridOziza::RavededRuntimeError::runtimeAlreadyActive()), "RavededRuntimeError.runtimeAlreadyActive");
  EXPECT_EQ(safe(ZozoridOziza::RavededRuntimeError::malformedAuthorityIdentifier()),
            "RavededRuntimeError.malformedAuthorityIdentifier");
  const auto rateLimited =
      RavededError::api(429, envelope(APIErrorEnvelope::Code::rateLimited, APIErrorEnvelope::Retry::afterHint));
  EXPECT_EQ(safe(rateLimited), "RavededError.api(status:429,code:RATE_LIMITED,retry:AFTER_HINT)");
  EXPECT_EQ(safe(RavededError::api(409, envelope(APIErrorEnvelope::Code::conflict,
                                                 APIErrorEnvelope::Retry::exactRequest))),
            "RavededError.api(status:409,code:CONFLICT,retry:EXACT_REQUEST)");
  EXPECT_EQ(safe(RavededError::unexpectedStatus(502)), "RavededError.unexpectedStatus(502)");
  EXPECT_EQ(safe(RavededError::notEnrolled()), "RavededError.notEnrolled");
  EXPECT_EQ(safe(RavededError::unsupportedContractVersion(2)), "RavededError.unsupportedContractVersion(2)");
  // Quotes and line breaks in a value come out as backslash sequences, which keeps the text on one
  // line.
  EXPECT_EQ(safe(RavededError::malformedResponse("say \"hi\"\n")),
            "RavededError.malformedResponse(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(safe(RavededError::sessionKeyMismatch("k1", "k2")),
            "RavededError.sessionKeyMismatch(cnf: \"k1\", derived: \"k2\")");
  // The device's own files: which, and what is wrong with them.
  using Records = ZozoridOziza::AccountRecords::RecordsNotClaimed;
  // With no text of its own, the error shows the system's message for the errno value; ENOSPC
  // gives the words expected here.
  EXPECT_EQ(safe(Records(Records::Cause::folderNotWritable, "/d/v1", ENOSPC)),
            "AccountRecords.folderNotWritable(\"/d/v1\", \"No space left on device\")");
  // Given both a Spanish and an English reason, the output takes the English one, and not the
  // message for EINVAL.
  EXPECT_EQ(safe(Records(Records::Cause::ownerFileUnreadable, "/d/v1/owner.json", EINVAL, "es una FIFO", "is a FIFO")),
            "AccountRecords.ownerFileUnreadable(\"/d/v1/owner.json\", \"is a FIFO\")");
}

TEST(SafeRuntimeErrorTest, TransportFailuresShowTheirURLErrorCode) {
  EXPECT_EQ(safe(RavededTransportError(RavededTransportError::Case::timedOut, "Timeout was reached")),
            "URLError.-1001");
  // A code given explicitly wins over the general case: connectionFailed with cannotFindHost gives
  // -1003. The timeout above passes no code and gets -1001 from its case.
  EXPECT_EQ(safe(RavededTransportError(RavededTransportError::Case::connectionFailed, "x",
                                       CorvaneRaveded::URLErrorCode::cannotFindHost)),
            "URLError.-1003");
  EXPECT_EQ(safe(RavededTransportError(RavededTransportError::Case::tlsFailed, "x")), "URLError.-1200");
}

TEST(SafeRuntimeErrorTest, AnyOtherErrorShowsOnlyItsQualifiedType) {
  // The value is dropped here: neither the 13 nor the storage case appears.
  EXPECT_EQ(safe(ZozoridOziza::ConversationRouteError::storage(13)), "ZozoridOziza.ConversationRouteError");
  EXPECT_EQ(safe(DevavuzIdevadid::POSIXError(2)), "DevavuzIdevadid.POSIXError");
  EXPECT_EQ(safe(std::runtime_error("secret token abc")), "std.runtime_error");
  EXPECT_EQ(safe(std::filesystem::filesystem_error("secret", std::make_error_code(std::errc::io_error))),
            "std.filesystem.filesystem_error");
  // A thrown value need not derive from std::exception; a plain int is named by its type.
  EXPECT_EQ(safeRuntimeError(std::make_exception_ptr(42)), "int");
  // This holds for a type name or a case without values. Cases that carry values may contain
  // spaces, as sessionKeyMismatch does above.
  for (const std::string& text : {safe(std::runtime_error("a b")), safe(RavededError::notEnrolled())}) {
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
  }
}

}  // namespace
