/*
 * Checks the relay calls that need at most an account session. A scripted transport takes the
 * place of the network: a test queues an answer, makes the call, then looks at the result, the
 * error or the recorded request. The tests pin the exact text of each request, how strictly
 * answers are decoded, and that grants and authorisations are compared with the values of the
 * pairing in progress. An answer must be queued before its call, and the last recorded request
 * belongs to the latest call.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "EnrolmentAuthorisationAnswer.hpp"
#include "RelayClientFixtures.hpp"
#include "TestSupport/ScriptedTransport.hpp"

// Account, pairing and enrolment calls: account form, no proof, no nonce, no retry.

using namespace CorvaneRaveded;
using namespace RelayClientFixtures;
using TestSupport::ScriptedTransport;
using EnrolmentAuthorisationFixtures::AuthorisationAnswer;

namespace {

// The media type goes with the call: in the table below, v1 bodies carry contract_version, while
// the bodies for /pair/request, /pair/proof and /pair/claim do not and use plain JSON.
const std::string v1 = "application/vnd.corvane.v1+json";
const std::string legacy = "application/json";
const std::string accountOrigin = "https://relay.example/api/v1";
// Holds 32 bytes, the length that requestClaimChallenge wants of a claim nonce; 31 and 33 are
// refused further down.
const std::string nonce64 = CanonicalBase64::encode(Bytes(32, 7));

const std::string accountSessionBody =
    "{\"access_token\":\"acct-token\",\"account_id\":\"A\",\"account_session_id\":\"S\",\"contract_version\":1,"
    "\"expires_at\":5,\"scope\":\"PAIRING_ONLY\"}";

// The hashes are parameters because the client compares them with the ones it was called with.
// grant_record is the part that bootstrapAuthorisation passes on to the relay.
std::string grantBody(const std::string& pairHash, const std::string& bindingHash, const std::string& grantID = "G") {
  return "{\"account_id\":\"A\",\"account_session_id\":\"S\",\"contract_version\":1,\"device_auth_binding_hash\":\"" +
         bindingHash + "\",\"expires_at\":5,\"grant_id\":\"" + grantID + "\",\"grant_record\":\"AAAA\",\"issued_at\":1,\"nonce\":\"n\","
         "\"pair_request_hash\":\"" + pairHash + "\"}";
}

// The search text includes the quotes, so it finds the session id value and not an S inside
// another word; 3 is its length with the quotes. The new id goes in unescaped, so it must not hold
// quotes or backslashes.
AccountSession accountSession(const std::string& accountSessionID = "S") {
  std::string json = accountSessionBody;
  json.replace(json.find("\"S\""), 3, "\"" + accountSessionID + "\"");
  return AccountSession::decode(StrictJSON::parseObject(json));
}

// Goes through StrictJSON::write so that expected bodies get the same escaping as the requests,
// such as \/ for a slash.
std::string jsonText(const std::string& text) { return StrictJSON::write(JSONValue::string(text)); }

class RavededClientAccountTest : public ::testing::Test {
 protected:
  // The test shares this transport with the client, to queue answers and to read the requests
  // afterwards.
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  RavededClient client{RavededEndpoint::fromHost("relay.example"), transport};
  DeviceAuthKeyPair key;
};

// One row of the table. A body without a value means that neither a body nor a Content-Type header
// is sent. The answer is used for accepted and refused statuses alike.
struct AccountForm {
  const char* operation;
  std::function<void(RavededClient&)> call;
  std::string method;
  std::string path;
  std::string mediaType;
  bool bearer;
  std::optional<std::string> body;
  std::vector<int> accepted;
  std::string answer;
};

// The exact request of each account call, and its accepted statuses: each accepted one completes
// the call, a neighbouring one is a refusal.
TEST_F(RavededClientAccountTest, EachCallHasItsWireFormAndStatuses) {
  const std::string pairHash = std::string(64, 'a');
  const std::string bindingHash = std::string(64, 'b');
  const RedactedSecret deviceCode("DEVCODE-1");
  const auto session = accountSession();
  // requestPairing expects one of two ticket forms, chosen by whether it is given a signing key:
  // without one the short form, with one the form that adds pairing_expires_at, pairing_nonce and
  // proof_required. A later test crosses the two.
  const std::string legacyTicket = "{\"device_code\":\"12345678\",\"user_code\":\"123456\"}";
  const std::string d003aTicket = "{\"device_code\":\"12345678\",\"pairing_expires_at\":5,\"pairing_nonce\":\"" + nonce64 +
                                  "\",\"proof_required\":true,\"user_code\":\"123456\"}";
  const std::string result = ScriptedTransport::operationResultJSON();
  // Signed once and used for both the call and the expected body, so the comparison does not
  // depend on two signings giving the same bytes.
  const auto binding = DeviceAuthBinding::sign(Bytes(16, 1), Bytes(32, 2), key, Bytes(32, 3), 77, [](ByteView message) {
    return WireCrypto::sign(message, Bytes(32, 9));
  });
  const std::string bindingJSON = StrictJSON::write(binding.wireJSON());
  const auto authorisation = EnrolmentAuthorisation::decode(AuthorisationAnswer().complete());
  // Three bytes 0xfb encode to +/v7, which stands in the JSON body as +\/v7, so the signature text
  // also tests the escaping.
  const DeviceAuthClaim claim{Bytes(64, 0xfb)};  // Base64 with "/" in it
  // Bodies are compared as text, so member order counts: names stand in alphabetical order, and
  // pw/1 appears as pw\/1. Bytes are sent in Base64: three bytes 0x01 are AQEB, and two bytes 0xff
  // are //8=, escaped to \/\/8=. A RedactedSecret goes into the body with its real text. An answer
  // has to be valid only where the call decodes it; deleteAccountSession and
  // submitDeviceAuthPairProof complete with text that is not JSON. The lambdas hold references to
  // the locals above, which must outlive the table.
  const std::vector<AccountForm> forms{
      {"registerAccount", [&](RavededClient& c) { c.registerAccount("ana@example.com", RedactedSecret("pw/1"), "2026-01"); },
       "POST", "/accounts/register", v1, false,
       "{\"contract_version\":1,\"email\":\"ana@example.com\",\"legal_consent_version\":\"2026-01\",\"password\":\"pw\\/1\"}",
       {201}, accountSessionBody},
      {"createAccountSession", [&](RavededClient& c) { c.createAccountSession("", RedactedSecret(""), std::nullopt); },
       "POST", "/account-sessions", v1, false, "{\"contract_version\":1,\"email\":\"\",\"password\":\"\"}", {200},
       accountSessionBody},
      {"createAccountSession with a factor", [&](RavededClient& c) { c.createAccountSession("e", RedactedSecret("p"), std::string("totp")); },
       "POST", "/account-sessions", v1, false,
       "{\"contract_version\":1,\"email\":\"e\",\"password\":\"p\",\"verified_factor\":\"totp\"}", {200}, accountSessionBody},
      {"completeVerification", [&](RavededClient& c) { c.completeVerification(RedactedSecret("tok"), "S2", pairHash, bindingHash, session); },
       "POST", "/accounts/verification/complete", v1, true,
       "{\"account_session_id\":\"S2\",\"contract_version\":1,\"device_auth_binding_hash\":\"" + bindingHash +
           "\",\"pair_request_hash\":\"" + pairHash + "\",\"token\":\"tok\"}",
       {200}, grantBody(pairHash, bindingHash)},
      {"issueAccountBootstrapGrant", [&](RavededClient& c) { c.issueAccountBootstrapGrant("S", pairHash, bindingHash, session); },
       "POST", "/accounts/bootstrap-grants", v1, true,
       "{\"account_session_id\":\"S\",\"contract_version\":1,\"device_auth_binding_hash\":\"" + bindingHash +
           "\",\"pair_request_hash\":\"" + pairHash + "\"}",
       {200}, grantBody(pairHash, bindingHash)},
      {"deleteAccountSession", [&](RavededClient& c) { c.deleteAccountSession(session); }, "DELETE", "/account-sessions",
       v1, true, std::nullopt, {204}, "ignored body"},
      {"requestRecovery", [&](RavededClient& c) { c.requestRecovery("e"); }, "POST", "/accounts/recovery/request", v1,
       false, "{\"contract_version\":1,\"email\":\"e\"}", {200, 202, 204}, ""},
      {"completeRecovery", [&](RavededClient& c) { c.completeRecovery(RedactedSecret("t"), RedactedSecret("n")); },
       "POST", "/accounts/recovery/complete", v1, false, "{\"contract_version\":1,\"new_password\":\"n\",\"token\":\"t\"}",
       {200, 204}, ""},
      {"requestPairing legacy", [&](RavededClient& c) { c.requestPairing(Bytes(3, 1), "ch", "Mac", std::nullopt, session); },
       "POST", "/pair/request", legacy, true, "{\"challenge\":\"ch\",\"name\":\"Mac\",\"public_key\":\"AQEB\"}", {200},
       legacyTicket},
      {"requestPairing d003a", [&](RavededClient& c) { c.requestPairing(Bytes(3, 1), "ch", "Mac", Bytes(3, 2), session); },
       "POST", "/pair/request", legacy, true,
       "{\"challenge\":\"ch\",\"key_generation\":1,\"name\":\"Mac\",\"public_key\":\"AQEB\",\"sign_public_key\":\"AgIC\","
       "\"wire_suites\":[1]}",
       {200}, d003aTicket},
      {"publishDeviceAuthBinding", [&](RavededClient& c) { c.publishDeviceAuthBinding(deviceCode, pairHash, binding, session); },
       "POST", "/device-auth/bindings", v1, true,
       "{\"binding\":" + bindingJSON + ",\"contract_version\":1,\"device_code\":\"DEVCODE-1\",\"pair_request_hash\":\"" +
           pairHash + "\"}",
       {200}, "{\"contract_version\":1,\"device_auth_binding_hash\":\"h\",\"expires_at\":5}"},
      {"requestClaimChallenge", [&](RavededClient& c) { c.requestClaimChallenge(deviceCode, bindingHash, session); },
       "POST", "/device-auth/claim-challenges", v1, true,
       "{\"contract_version\":1,\"device_auth_binding_hash\":\"" + bindingHash + "\",\"device_code\":\"DEVCODE-1\"}",
       {200}, "{\"claim_nonce\":\"" + nonce64 + "\",\"contract_version\":1,\"expires_at\":5}"},
      {"authoriseDeviceEnrolment",
       [&](RavededClient& c) { c.authoriseDeviceEnrolment(deviceCode, bindingHash, Bytes(32, 7), claim, authorisation, session); },
       "POST", "/device-auth/enrolment-authorisations", v1, true,
       "{\"authorisation_kind\":\"FIRST_DEVICE_BOOTSTRAP\",\"authorisation_record\":" + jsonText(authorisation.record) +
           ",\"claim_nonce\":\"" + nonce64 + "\",\"contract_version\":1,\"device_auth_binding_hash\":\"" + bindingHash +
           "\",\"device_auth_claim_signature\":" + jsonText(CanonicalBase64::encode(claim.signature)) +
           ",\"device_code\":\"DEVCODE-1\"}",
       {200}, result},
      {"submitPairProof", [&](RavededClient& c) { c.submitPairProof(deviceCode, Bytes(2, 0xff), session); }, "POST",
       "/pair/proof", legacy, true, "{\"device_code\":\"DEVCODE-1\",\"pair_signature\":\"\\/\\/8=\"}", {200}, result},
      {"submitDeviceAuthPairProof", [&](RavededClient& c) { c.submitDeviceAuthPairProof(deviceCode, bindingHash, PairAuthProof{Bytes(1, 0)}, session); },
       "POST", "/device-auth/pair-proofs", v1, true,
       "{\"contract_version\":1,\"device_auth_binding_hash\":\"" + bindingHash +
           "\",\"device_auth_pair_signature\":\"AA==\",\"device_code\":\"DEVCODE-1\"}",
       {200, 204}, "anything"},
      {"claimPairedDevice", [&](RavededClient& c) { c.claimPairedDevice(deviceCode, "ver", session); }, "POST",
       "/pair/claim", legacy, true, "{\"device_code\":\"DEVCODE-1\",\"verifier\":\"ver\"}", {200},
       "{\"device_id\":\"D\",\"key_generation\":1,\"token\":\"" + std::string(32, 't') +
           "\",\"wire_enc_key_id\":\"e\",\"wire_sign_key_id\":\"s\",\"wire_suites\":[1]}"},
      {"deviceSessionChallenge", [&](RavededClient& c) { c.deviceSessionChallenge(deviceID, session); }, "POST",
       "/device-sessions/challenge", v1, true, "{\"contract_version\":1,\"device_id\":\"" + deviceID + "\"}", {200},
       "{\"challenge\":\"" + nonce64 + "\",\"challenge_id\":\"c\",\"contract_version\":1,\"expires_at\":10,\"issued_at\":5}"},
      {"createDeviceSession", [&](RavededClient& c) { c.createDeviceSession(deviceID, "c", DeviceSessionProof{Bytes(1, 1)}, session); },
       "POST", "/device-sessions", v1, true,
       "{\"challenge_id\":\"c\",\"contract_version\":1,\"device_auth_challenge_signature\":\"AQ==\",\"device_id\":\"" +
           deviceID + "\"}",
       {200}, sessionJSON(key, Bytes(32, 4), "a", "r")},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.operation);
    for (int status : form.accepted) {
      transport->enqueue(ScriptedTransport::answer(status, form.answer, Bytes(31, 0)));  // a nonce is never read
      EXPECT_NO_THROW(form.call(client)) << status;
    }
    // For a call with several accepted statuses this is the request made for the last of them; the
    // earlier ones are checked only for completing.
    const auto request = transport->requests().back();
    EXPECT_EQ(request.method, form.method);
    EXPECT_EQ(request.url, accountOrigin + form.path);
    // The whole header list is compared, order included, so an extra header such as a device proof
    // would fail here. The DELETE row has just Accept and Authorization.
    std::vector<RavededHTTPHeader> headers{{"Accept", form.mediaType}};
    if (form.body) headers.push_back({"Content-Type", form.mediaType});
    if (form.bearer) headers.push_back({"Authorization", "Bearer acct-token"});
    EXPECT_EQ(request.headers, headers);
    EXPECT_EQ(request.body ? std::optional(stringOf(*request.body)) : std::nullopt, form.body);

    // A neighbouring status that the call does not accept is refused. Every call has one.
    const int refused = std::find(form.accepted.begin(), form.accepted.end(), 201) == form.accepted.end() ? 201 : 202;
    // The status tried is 201, or 202 where 201 is accepted: registerAccount gets 202,
    // requestRecovery gets 201. A new row that accepts both stops here, since the refusal below
    // could not happen.
    ASSERT_EQ(std::find(form.accepted.begin(), form.accepted.end(), refused), form.accepted.end());
    // The body is the one that completes the call on an accepted status, so the status alone
    // causes the refusal.
    transport->enqueue(ScriptedTransport::answer(refused, form.answer));
    try {
      form.call(client);
      ADD_FAILURE() << "status " << refused << " was accepted";
    } catch (const RavededError& error) {
      EXPECT_EQ(error, RavededError::unexpectedStatus(refused));
    }
  }
}

// Two error types come up: StrictJSONError when the value is not an object or has a member too
// many, and RavededError when a member's value is not acceptable or the answer's form does not fit
// the call.
TEST_F(RavededClientAccountTest, AnswersAreReadStrictly) {
  const auto session = accountSession();
  const RedactedSecret code("c");
  transport->enqueue(ScriptedTransport::answer(200, "[]"));
  try {
    client.createAccountSession("e", RedactedSecret("p"), std::nullopt);
    FAIL();
  } catch (const StrictJSONError& error) {
    EXPECT_EQ(error, StrictJSONError::malformed("expected a JSON object"));
  }

  // 201 is the accepted status of this call, so the body gets read. Its scope differs from the
  // valid PAIRING_ONLY only in case, which shows that this comparison is exact.
  transport->enqueue(ScriptedTransport::answer(201, "{\"access_token\":\"a\",\"account_id\":\"A\",\"account_session_id\":\"S\","
                                                    "\"contract_version\":1,\"expires_at\":5,\"scope\":\"pairing_only\"}"));
  try {
    client.registerAccount("e", RedactedSecret("p"), "v");
    FAIL();
  } catch (const RavededError& error) {
    EXPECT_EQ(error, RavededError::malformedResponse("account-session scope"));
  }

  // The nonce length is tried from both sides, 31 and 33 bytes. The expiry must be a whole number:
  // 1.5 is refused and not rounded.
  const std::vector<std::pair<std::string, RavededError>> claims{
      {"{\"claim_nonce\":\"" + CanonicalBase64::encode(Bytes(31, 1)) + "\",\"contract_version\":1,\"expires_at\":5}",
       RavededError::malformedResponse("claim-challenge")},
      {"{\"claim_nonce\":\"" + CanonicalBase64::encode(Bytes(33, 1)) + "\",\"contract_version\":1,\"expires_at\":5}",
       RavededError::malformedResponse("claim-challenge")},
      {"{\"claim_nonce\":\"" + nonce64 + "\",\"contract_version\":1,\"expires_at\":1.5}",
       RavededError::malformedResponse("claim-challenge")},
  };
  for (const auto& [answer, expected] : claims) {
    transport->enqueue(ScriptedTransport::answer(200, answer));
    try {
      client.requestClaimChallenge(code, "h", session);
      ADD_FAILURE();
    } catch (const RavededError& error) {
      EXPECT_EQ(error, expected);
    }
  }

  // The same arguments are used for this call and the next, so the answer decides the error: first
  // a fractional expiry, then a member x that is not part of the form.
  transport->enqueue(ScriptedTransport::answer(200, "{\"contract_version\":1,\"device_auth_binding_hash\":\"h\",\"expires_at\":1.5}"));
  try {
    client.publishDeviceAuthBinding(code, "p", DeviceAuthBinding::sign(Bytes(16), Bytes(32), key, Bytes(32), 1, [](ByteView m) {
      return WireCrypto::sign(m, Bytes(32, 9));
    }), session);
    FAIL();
  } catch (const RavededError& error) {
    EXPECT_EQ(error, RavededError::malformedResponse("device-auth-binding"));
  }
  transport->enqueue(ScriptedTransport::answer(200, "{\"contract_version\":1,\"device_auth_binding_hash\":\"h\",\"expires_at\":1,\"x\":1}"));
  try {
    client.publishDeviceAuthBinding(code, "p", DeviceAuthBinding::sign(Bytes(16), Bytes(32), key, Bytes(32), 1, [](ByteView m) {
      return WireCrypto::sign(m, Bytes(32, 9));
    }), session);
    FAIL();
  } catch (const StrictJSONError& error) {
    EXPECT_EQ(error, StrictJSONError::unexpectedMember("x"));
  }

  // A signing key is passed, so the longer ticket is expected and the short one is refused.
  // Accepting it would leave the caller without the pairing nonce and the proof_required flag it
  // asked for.
  transport->enqueue(ScriptedTransport::answer(200, "{\"device_code\":\"12345678\",\"user_code\":\"123456\"}"));
  try {
    client.requestPairing(Bytes(1), "c", "n", Bytes(1), session);
    FAIL();
  } catch (const RavededError& error) {
    EXPECT_EQ(error, RavededError::pairResponseVariantMismatch());
  }
}

TEST_F(RavededClientAccountTest, GrantsMustBeBoundToThisPairingIgnoringCase) {
  const auto session = accountSession();
  const std::string pairHash = std::string(64, 'a');
  const std::string bindingHash = std::string(64, 'b');
  // The hash is passed as 64 times a and comes back as 64 times A, the same hex number, so the
  // grant is taken.
  transport->enqueue(ScriptedTransport::answer(200, grantBody(std::string(64, 'A'), bindingHash)));
  EXPECT_EQ(client.completeVerification(RedactedSecret("t"), "S", pairHash, bindingHash, session).grantID, "G");

  // The pair hash matches and only the binding hash differs, so one mismatch is enough for a
  // refusal.
  transport->enqueue(ScriptedTransport::answer(200, grantBody(pairHash, std::string(64, 'c'))));
  try {
    client.issueAccountBootstrapGrant("S", pairHash, bindingHash, session);
    FAIL();
  } catch (const RavededError& error) {
    EXPECT_EQ(error, RavededError::grantNotBoundToThisPairing());
  }
}

TEST_F(RavededClientAccountTest, BootstrapAuthorisationSendsTheGrantRecordAndChecksTheAnswer) {
  const auto session = accountSession();
  // The grant holds the hashes p and b while the call gets P and B. The request body below shows P
  // and B, so the hashes come from the arguments and the grant supplies its record AAAA.
  const auto grant = StrongVerificationGrant::decode(StrictJSON::parseObject(grantBody("p", "b")));
  // The answer holds nothing but the version, so the call fails after sending. The request is
  // recorded all the same and can be checked below.
  transport->enqueue(ScriptedTransport::answer(200, "{\"contract_version\":1}"));
  try {
    client.bootstrapAuthorisation(RedactedSecret("c"), "A", "P", "B", grant, session);
    FAIL();
  } catch (const EnrolmentError& error) {
    EXPECT_EQ(error, EnrolmentError::authorisationExteriorNotClosed());
  }
  const auto request = transport->requests().back();
  EXPECT_EQ(request.url, accountOrigin + "/pair/bootstrap-authorisation");
  EXPECT_EQ(stringOf(*request.body),
            "{\"contract_version\":1,\"device_auth_binding_hash\":\"B\",\"pair_request_hash\":\"P\","
            "\"strong_verification_grant\":\"AAAA\"}");
}

// A valid result that says REJECTED is the relay's answer to the authorisation, not a failure.
TEST_F(RavededClientAccountTest, AuthorisingEnrolmentReturnsARejectedResult) {
  const auto authorisation = EnrolmentAuthorisation::decode(AuthorisationAnswer().complete());
  // A well-formed result with status 200 completes the call without an exception, so the caller
  // must read the result's status to learn of the rejection.
  transport->enqueue(ScriptedTransport::answer(
      200, "{\"contract_version\":1,\"reason\":\"EXPIRED\",\"request_id\":\"" + std::string(32, '1') +
               "\",\"status\":\"REJECTED\"}"));
  const OperationResult result = client.authoriseDeviceEnrolment(RedactedSecret("c"), std::string(64, 'b'), Bytes(32, 7),
                                                                 DeviceAuthClaim{Bytes(64, 1)}, authorisation,
                                                                 accountSession());
  EXPECT_EQ(result.status, OperationResult::Status::rejected);
  EXPECT_EQ(transport->requestCount(), 1u);
}

// Which value feeds which comparison of the authorisation the relay answers with: each argument is
// compared lower-cased with its own field, the device code through its labelled hash, and an
// upper-case grant id still matches. Changing one value fails exactly its own comparison.
TEST_F(RavededClientAccountTest, BootstrapAuthorisationBindsTheAnswerToEachOfItsValues) {
  const std::string code = "DEVICE-code-7";
  AuthorisationAnswer answer(code);
  // Upper-case arguments make it visible that case is ignored, since the accepted grant id comes
  // back in lower case. The cast is there because std::toupper is undefined for a negative char.
  const auto upperHex = [](std::uint8_t fill) {
    std::string text = Hex::encode(Bytes(16, fill));
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // The low four bits of each fill are the field's key in the record: 0xa4 & 0x0f = 4, so the
  // grant id, sixteen bytes of 0xa4, is stored under key 4. Different fills keep a field from
  // matching the argument meant for another.
  const std::uint8_t accountFill = 0xa2, sessionFill = 0xa3, grantFill = 0xa4, pairFill = 0xa6, bindingFill = 0xa7;
  for (const std::uint8_t key : {accountFill, sessionFill, grantFill, pairFill, bindingFill}) {
    answer.record[key & 0x0f] = CBORValue::bytes(Bytes(16, key));
  }
  // The device code, the account id and the two hashes become arguments of the call; the session
  // id travels inside the account session and the grant id inside the grant.
  struct Values {
    std::string deviceCode, accountID, accountSessionID, grantID, pairRequestHash, bindingHash;
  };
  const Values sound{code, upperHex(accountFill), upperHex(sessionFill), upperHex(grantFill), upperHex(pairFill),
                     upperHex(bindingFill)};
  // The relay's answer is the same each time and only the values passed in change. The grant is
  // built from the same hashes as the arguments, so a mismatch comes from the comparison with the
  // answer and not from a grant that disagrees with the call.
  auto call = [&](const Values& v) {
    transport->enqueue(ScriptedTransport::answer(200, answer.json()));
    const auto grantRecord = StrongVerificationGrant::decode(StrictJSON::parseObject(grantBody(v.pairRequestHash, v.bindingHash, v.grantID)));
    return client.bootstrapAuthorisation(RedactedSecret(v.deviceCode), v.accountID, v.pairRequestHash, v.bindingHash,
                                         grantRecord, accountSession(v.accountSessionID));
  };

  const EnrolmentAuthorisation accepted = call(sound);
  EXPECT_EQ(accepted.grantID, Hex::encode(Bytes(16, grantFill)));
  // Sent as given; the device code and the account id are only compared, never sent.
  EXPECT_EQ(stringOf(*transport->requests().back().body),
            "{\"contract_version\":1,\"device_auth_binding_hash\":\"" + sound.bindingHash + "\",\"pair_request_hash\":\"" +
                sound.pairRequestHash + "\",\"strong_verification_grant\":\"AAAA\"}");

  // 0xee is none of the five fills, so this value matches no field.
  const std::string other = upperHex(0xee);
  struct Change {
    std::function<void(Values&)> change;
    const char* field;
  };
  // The device code is changed only in the case of its letters and must still fail, because its
  // hash is taken over the text as given. The other five need a really different value, since
  // their case is ignored.
  const std::vector<Change> changes{
      {[](Values& v) { v.deviceCode = "device-code-7"; }, "device_code_hash"},
      {[&](Values& v) { v.accountID = other; }, "account_id"},
      {[&](Values& v) { v.accountSessionID = other; }, "account_session_id"},
      {[&](Values& v) { v.grantID = other; }, "grant_id"},
      {[&](Values& v) { v.pairRequestHash = other; }, "pair_request_hash"},
      {[&](Values& v) { v.bindingHash = other; }, "device_auth_binding_hash"},
  };
  // Starting from sound each time leaves one wrong value per attempt, and the field named in the
  // error shows which comparison caught it.
  for (const auto& [change, field] : changes) {
    SCOPED_TRACE(field);
    Values values = sound;
    change(values);
    try {
      call(values);
      ADD_FAILURE() << "accepted";
    } catch (const EnrolmentError& error) {
      EXPECT_EQ(error, EnrolmentError::authorisationMismatch(field));
    }
  }
}

TEST_F(RavededClientAccountTest, ARefusalCarriesTheRelaysEnvelopeAndNoNonceIsRead) {
  // With an error envelope in the body the refusal becomes the api kind, which keeps both the HTTP
  // status 429 and the decoded code. The table test above shows the other case, where a body
  // without an envelope gives unexpectedStatus.
  transport->enqueue(ScriptedTransport::errorAnswer(429, "RATE_LIMITED"));
  try {
    client.requestRecovery("e");
    FAIL();
  } catch (const RavededError& error) {
    EXPECT_EQ(error.kind(), RavededError::Case::api);
    EXPECT_EQ(error.status(), 429);
    EXPECT_EQ(error.envelope()->code, APIErrorEnvelope::Code::rateLimited);
  }
  EXPECT_FALSE(client.isEnrolled());
}

}  // namespace
