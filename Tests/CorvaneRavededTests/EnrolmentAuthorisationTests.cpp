/*
 * Checks how an enrolment authorisation answer is decoded and then bound to the values the device
 * holds. Tests start from a sound AuthorisationAnswer, change it, and pass its completed members
 * to decode. Because those members are derived from the record after the change, a fault in the
 * record still arrives with a matching encoding and hash, and so reaches the check it is meant
 * for. The last test takes a decoded answer and compares it with the caller's own values, field by
 * field.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/Enrolment.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "EnrolmentAuthorisationAnswer.hpp"

using namespace CorvaneRaveded;
using EnrolmentAuthorisationFixtures::AuthorisationAnswer;
using EnrolmentAuthorisationFixtures::labelledHex;

namespace {

// Must equal the default device code of AuthorisationAnswer, whose labelled hash is put in record
// key 5; otherwise the accepted binding below would be refused.
const std::string deviceCode = "device-code-0001";

// Returns the caught error by value so that it can be compared whole, including the field it
// names. Nullopt means that the call was accepted; exceptions of other types go on to the test
// framework.
template <class Error>
std::optional<Error> authorisationErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

TEST(EnrolmentAuthorisationTest, DecodesASoundAnswer) {
  const AuthorisationAnswer answer;
  const auto decoded = EnrolmentAuthorisation::decode(answer.complete());
  // Record key 2 holds sixteen bytes of value 2, so the account ID is the pair 02 written sixteen
  // times, 32 hex digits in all.
  EXPECT_EQ(decoded.accountID, Hex::encode(Bytes(16, 2)));
  EXPECT_EQ(decoded.issuedAt, 1'800'000'000);
  // The member is hex text; decoded it must give the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(decoded.authorisationHashBytes().size(), 32u);
  // The decoded answer keeps the record as its Base64 text, not as the CBOR bytes.
  EXPECT_EQ(decoded.record, CanonicalBase64::encode(answer.recordBytes()));
}

TEST(EnrolmentAuthorisationTest, RefusesEachFaultWithItsError) {
  using Change = std::function<void(AuthorisationAnswer&)>;
  // A row sets at most one of the two errors. With both empty, decode must accept the answer, as
  // it does when key 15 holds text.
  struct Case {
    const char* name;
    Change change;
    std::optional<EnrolmentError> enrolment;
    std::optional<RavededError> relay;
  };
  // A sound answer has 14 members: four fixed, eight from the record, the encoded record and its
  // hash. One more or one fewer is refused. A version that is not an integer is reported as -1.
  // The lifetime rows change key 10 and expires_at together, since a difference between them would
  // be reported as a mismatch instead. The padding row lengthens key 15 until the Base64 ends in
  // an equals sign, because a record whose length divides by three has no padding to strip.
  const std::vector<Case> cases{
      {"fifteenth member", [](auto& a) { a.members["extra"] = JSONValue::integer(1); }, EnrolmentError::authorisationExteriorNotClosed(), std::nullopt},
      {"no nonce", [](auto& a) { a.removed.insert("nonce"); }, EnrolmentError::authorisationExteriorNotClosed(), std::nullopt},
      {"version 2", [](auto& a) { a.members["contract_version"] = JSONValue::integer(2); }, std::nullopt, RavededError::unsupportedContractVersion(2)},
      {"version 1.0", [](auto& a) { a.members["contract_version"] = JSONValue::number(1.0); }, std::nullopt, RavededError::unsupportedContractVersion(-1)},
      {"version \"1\"", [](auto& a) { a.members["contract_version"] = JSONValue::string("1"); }, std::nullopt, RavededError::unsupportedContractVersion(-1)},
      {"kind in lower case", [](auto& a) { a.members["authorisation_kind"] = JSONValue::string("first_device_bootstrap"); }, EnrolmentError::authorisationMismatch("authorisation_kind"), std::nullopt},
      {"record as a number", [](auto& a) { a.members["authorisation_record"] = JSONValue::integer(1); }, std::nullopt, RavededError::malformedResponse("authorisation_record")},
      {"record without padding", [](auto& a) { for (std::size_t n = 64; CanonicalBase64::encode(a.recordBytes()).back() != '='; ++n) a.record[15] = CBORValue::bytes(Bytes(n, 0x55)); auto t = CanonicalBase64::encode(a.recordBytes()); while (t.back() == '=') t.pop_back(); a.members["authorisation_record"] = JSONValue::string(t); }, EnrolmentError::authorisationRecordNotCanonical(), std::nullopt},
      {"record with a line break", [](auto& a) { auto t = CanonicalBase64::encode(a.recordBytes()); t.insert(4, "\n"); a.members["authorisation_record"] = JSONValue::string(t); }, EnrolmentError::authorisationRecordNotCanonical(), std::nullopt},
      {"empty record", [](auto& a) { a.members["authorisation_record"] = JSONValue::string(""); }, EnrolmentError::authorisationRecordNotCanonical(), std::nullopt},
      {"no key 15", [](auto& a) { a.record.erase(15); }, EnrolmentError::authorisationMismatch("record field set"), std::nullopt},
      {"key 11 as well", [](auto& a) { a.record[11] = CBORValue::uint(0); }, EnrolmentError::authorisationMismatch("record field set"), std::nullopt},
      {"key 15 as text", [](auto& a) { a.record[15] = CBORValue::text(""); }, std::nullopt, std::nullopt},
      {"record version 2", [](auto& a) { a.record[0] = CBORValue::uint(2); }, EnrolmentError::authorisationMismatch("record contract_version"), std::nullopt},
      {"key 3 as text", [](auto& a) { a.record[3] = CBORValue::text("x"); }, EnrolmentError::authorisationMismatch("record field 3"), std::nullopt},
      {"member not text", [](auto& a) { a.members["grant_id"] = JSONValue::integer(4); }, std::nullopt, RavededError::malformedResponse("grant_id")},
      {"account in upper case", [](auto& a) { a.members["account_id"] = JSONValue::string(std::string(32, '0').replace(1, 1, "2").replace(3, 1, "2")); }, EnrolmentError::authorisationMismatch("account_id"), std::nullopt},
      {"issued_at as text", [](auto& a) { a.members["issued_at"] = JSONValue::string("1"); }, std::nullopt, RavededError::malformedResponse("authorisation timestamps")},
      {"issued_at differs", [](auto& a) { a.members["issued_at"] = JSONValue::integer(1'800'000'001); }, EnrolmentError::authorisationMismatch("issued_at"), std::nullopt},
      {"expires_at differs", [](auto& a) { a.members["expires_at"] = JSONValue::integer(1'800'000'299); }, EnrolmentError::authorisationMismatch("expires_at"), std::nullopt},
      {"lifetime 301", [](auto& a) { a.record[10] = CBORValue::uint(1'800'000'301); a.members["expires_at"] = JSONValue::integer(1'800'000'301); }, EnrolmentError::authorisationLifetimeOutOfRange(1'800'000'000, 1'800'000'301), std::nullopt},
      {"lifetime 0", [](auto& a) { a.record[10] = CBORValue::uint(1'800'000'000); a.members["expires_at"] = JSONValue::integer(1'800'000'000); }, EnrolmentError::authorisationLifetimeOutOfRange(1'800'000'000, 1'800'000'000), std::nullopt},
      {"lifetime -5", [](auto& a) { a.record[10] = CBORValue::uint(1'799'999'995); a.members["expires_at"] = JSONValue::integer(1'799'999'995); }, EnrolmentError::authorisationLifetimeOutOfRange(1'800'000'000, 1'799'999'995), std::nullopt},
      {"hash in upper case", [](auto& a) { auto h = labelledHex(AuthDomain::bootstrapAuthorisationHash, a.recordBytes()); for (auto& c : h) c = static_cast<char>(toupper(c)); a.members["authorisation_hash"] = JSONValue::string(h); }, EnrolmentError::authorisationMismatch("authorisation_hash"), std::nullopt},
      {"hash without the zero byte", [](auto& a) { Bytes in(AuthDomain::bootstrapAuthorisationHash.begin(), AuthDomain::bootstrapAuthorisationHash.end() - 1); append(in, a.recordBytes()); a.members["authorisation_hash"] = JSONValue::string(Hex::encode(WireCrypto::sha256(in))); }, EnrolmentError::authorisationMismatch("authorisation_hash"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new answer per row keeps one row's change out of the next.
    AuthorisationAnswer answer;
    c.change(answer);
    // Completed only after the change, so that the encoded record, its hash and the repeated
    // members follow the altered record unless the row set them itself.
    const JSONValue::Object object = answer.complete();
    std::optional<EnrolmentError> enrolment;
    std::optional<RavededError> relay;
    // The two error types are caught apart because decode reports some faults as EnrolmentError
    // and others as RavededError.
    try {
      EnrolmentAuthorisation::decode(object);
    } catch (const EnrolmentError& error) {
      enrolment = error;
    } catch (const RavededError& error) {
      relay = error;
    }
    // Both are compared in each row, so an error of the wrong type fails twice: once as unexpected
    // and once as missing.
    EXPECT_EQ(enrolment, c.enrolment);
    EXPECT_EQ(relay, c.relay);
  }
}

// The record holds the issue time as an unsigned integer and cannot express -7. Decode must match
// the member -7 against a record value of 0, yet hand back -7 unchanged. The expiry of 100 keeps
// the lifetime within the limit of 300 whether it is counted from 0 or from -7.
TEST(EnrolmentAuthorisationTest, ANegativeIssueTimeCountsAsZeroAgainstTheRecord) {
  AuthorisationAnswer answer;
  answer.record[9] = CBORValue::uint(0);
  answer.record[10] = CBORValue::uint(100);
  answer.members["issued_at"] = JSONValue::integer(-7);
  answer.members["expires_at"] = JSONValue::integer(100);
  EXPECT_EQ(EnrolmentAuthorisation::decode(answer.complete()).issuedAt, -7);
}

TEST(EnrolmentAuthorisationTest, RequireBindingComparesInOrderAgainstLowerCasedArguments) {
  // The answer object is a temporary; decode returns a value of its own, which the rest of the
  // test uses.
  const auto authorisation = EnrolmentAuthorisation::decode(AuthorisationAnswer().complete());
  auto upper = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(toupper(c));
    return text;
  };
  const std::string account = upper(authorisation.accountID);
  // The device code goes in as plain text although the answer carries only its labelled hash, so
  // requireBinding has to hash it before comparing.
  EXPECT_NO_THROW(authorisation.requireBinding(deviceCode, account, authorisation.accountSessionID,
                                               upper(authorisation.grantID), authorisation.pairRequestHash,
                                               authorisation.deviceAuthBindingHash));
  struct Case {
    std::string code, account, session, grant, pair, binding, field;
  };
  const auto& a = authorisation;
  // Each row gets one more argument right, from the left, and leaves the rest as "x". The error
  // must name the first wrong field: the first row has six wrong values but reports
  // device_code_hash, and the last has only the binding hash wrong.
  const std::vector<Case> cases{
      {"device-code-0002", "x", "x", "x", "x", "x", "device_code_hash"},
      {deviceCode, "x", "x", "x", "x", "x", "account_id"},
      {deviceCode, a.accountID, "x", "x", "x", "x", "account_session_id"},
      {deviceCode, a.accountID, a.accountSessionID, "x", "x", "x", "grant_id"},
      {deviceCode, a.accountID, a.accountSessionID, a.grantID, "x", "x", "pair_request_hash"},
      {deviceCode, a.accountID, a.accountSessionID, a.grantID, a.pairRequestHash, "x", "device_auth_binding_hash"},
  };
  for (const auto& c : cases) {
    // An accepted call would give nullopt here, which does not equal the expected error, so a
    // skipped comparison is noticed too.
    EXPECT_EQ(authorisationErrorOf<EnrolmentError>([&] {
                authorisation.requireBinding(c.code, c.account, c.session, c.grant, c.pair, c.binding);
              }),
              EnrolmentError::authorisationMismatch(c.field));
  }
}

}  // namespace
