/*
 * Checks the HTTP requests that RavededRequestBuilder produces and the arguments it refuses,
 * without sending anything. A fixture supplies one endpoint, key, authority, nonce and set of
 * proof material, so a test can compare a built request with literal values and then read its DPoP
 * proof back with the same key. Two large tables drive most of the coverage: one lists exact wire
 * forms, the other lists bad or borderline arguments with the refusal expected. The remaining
 * tests cover the refresh, preview and account forms, header replacement, path refusal, the
 * invitation token rule and the port in the URL. A refusal is an exception compared by value, so
 * both its kind and its text are part of the contract.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/RavededRequestBuilder.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "RelayClientFixtures.hpp"

using namespace CorvaneRaveded;
using namespace RelayClientFixtures;

namespace {

// Forty letters, which lies inside the 32 to 256 characters that the token test below accepts, so
// invitation rows can use it without tripping that rule.
const std::string builderToken = std::string(40, 'T');
// Expected prefix of the URL and of the proof's htu for the fixture's endpoint. It must agree with
// the host and port given to fromHost: the scheme and /api/v1 are added by the endpoint, not by
// the caller.
const std::string builderOrigin = "https://relay.example:8443/api/v1";

// GoogleTest constructs a fresh fixture for each test, so nothing built in one test reaches
// another. Member order matters: authority is initialised from key, and C++ initialises members in
// declaration order, so key has to stay above it.
class RavededRequestBuilderTest : public ::testing::Test {
 protected:
  // An explicit port is used here so that its presence in both url and htu is tested; the last
  // test covers a host without one.
  RavededEndpoint endpoint = RavededEndpoint::fromHost("relay.example:8443");
  DeviceAuthKeyPair key;
  // The session made by sessionFor carries the bearer "access-token", which the wire form test
  // expects in the Authorization header and, hashed, in the proof.
  DeviceAuthority authority{sessionFor(key), key};
  // Kept as a member because tests pass it on as a ByteView, and the bytes must outlive the calls
  // that read them.
  Bytes nonce = nonceOf(5);
  ProofMaterial proofMaterial = material();
};

// One row of the wire table: a call to make and the literal request it must give. The expected
// parts are written out by hand rather than computed with the builder, so a change in the
// builder's output shows up as a mismatch.
struct WireForm {
  const char* operation;
  // The fixed signature gives the generic lambdas in the table their concrete parameter types.
  // They capture nothing, so values they use must be literals or namespace-scope constants; the
  // endpoint, authority, nonce and proof material arrive as arguments when the row runs.
  std::function<RavededHTTPRequest(const RavededEndpoint&, const DeviceAuthority&, ByteView, const ProofMaterial&)> build;
  std::string method;
  std::string urlTail;  // after the origin
  // Kept apart from urlTail because the proof covers the path alone. For claimEnvelopes the tail
  // is /envelopes?wait=30 while this is /envelopes; rows without a query repeat the same text.
  std::string htuPath;
  std::vector<RavededHTTPHeader> headers;  // without Authorization and DPoP, in order
  // An absent value means the request has no body at all, which is different from an empty string.
  std::optional<std::string> body;
};

// The exact request of every device operation: method, URL with query, header fields in the order
// set, body bytes with sorted keys, and the proof's htu without the query.
TEST_F(RavededRequestBuilderTest, DeviceOperationsHaveTheirExactWireForm) {
  using B = RavededRequestBuilder;
  // Accept and Content-Type are chosen separately per operation. publishDeviceIdentity and
  // publishRoster, for instance, accept the v1 type but send plain JSON. In the table, a body sent
  // as v1 carries contract_version 1, and a body sent as plain JSON does not.
  const std::string v1 = "application/vnd.corvane.v1+json";
  const std::string legacy = "application/json";
  // The POST and PUT rows carry this field and the GET rows do not. The one DELETE,
  // acknowledgeEnvelope, is conditional instead: it sends the payload hash in If-Match, inside the
  // double quotes that an HTTP entity tag needs.
  const RavededHTTPHeader idem{"Idempotency-Key", idempotencyKey};
  // Binary arguments travel as padded standard base64: the bytes "r" become cg== and "pkg/+"
  // becomes cGtnLys=. An empty payload is still sent, as an empty string, while an absent outcome
  // or worker version drops its key. The worker version "1.2/3" shows that a slash is escaped as
  // \/ in JSON. The name " Equipo " keeps its outer spaces and its trailing U+0085 is written as
  // raw UTF-8. UINT64_MAX as a cursor must print in full as 18446744073709551615, so a signed or
  // floating conversion would fail the row.
  const std::vector<WireForm> forms{
      {"publishEnvelope",
       [](auto& e, auto& a, auto n, auto& m) { return B::publishEnvelopeRequest(e, dizevuID, otherDevice, bytesOf("pkg/+"), idempotencyKey, a, n, m); },
       "POST", "/dizevus/" + dizevuID + "/envelopes", "/dizevus/" + dizevuID + "/envelopes",
       {{"Accept", legacy}, {"Content-Type", legacy}, idem},
       "{\"payload\":\"cGtnLys=\",\"to_device\":\"" + otherDevice + "\"}"},
      {"publishEnvelope with an empty payload",
       [](auto& e, auto& a, auto n, auto& m) { return B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, idempotencyKey, a, n, m); },
       "POST", "/dizevus/" + dizevuID + "/envelopes", "/dizevus/" + dizevuID + "/envelopes",
       {{"Accept", legacy}, {"Content-Type", legacy}, idem}, "{\"payload\":\"\",\"to_device\":\"" + otherDevice + "\"}"},
      {"claimEnvelopes",
       [](auto& e, auto& a, auto n, auto& m) { return B::claimEnvelopesRequest(e, 30, a, n, m); },
       "GET", "/envelopes?wait=30", "/envelopes", {{"Accept", v1}}, std::nullopt},
      {"acknowledgeEnvelope",
       [](auto& e, auto& a, auto n, auto& m) { return B::acknowledgeEnvelopeRequest(e, dizevuID, payloadHash, a, n, m); },
       "DELETE", "/envelopes/" + dizevuID, "/envelopes/" + dizevuID,
       {{"Accept", v1}, {"If-Match", "\"" + payloadHash + "\""}}, std::nullopt},
      {"getDelivery",
       [](auto& e, auto& a, auto n, auto& m) { return B::getDeliveryRequest(e, dizevuID, a, n, m); },
       "GET", "/deliveries/" + dizevuID, "/deliveries/" + dizevuID, {{"Accept", v1}}, std::nullopt},
      {"updateDelivery with an outcome",
       [](auto& e, auto& a, auto n, auto& m) { return B::updateDeliveryRequest(e, dizevuID, DeliveryResult::State::notDelivered, payloadHash, idempotencyKey, a, n, m); },
       "PUT", "/deliveries/" + dizevuID, "/deliveries/" + dizevuID, {{"Accept", v1}, {"Content-Type", v1}, idem},
       "{\"contract_version\":1,\"outcome_hash\":\"" + payloadHash + "\",\"state\":\"NOT_DELIVERED\"}"},
      {"updateDelivery without an outcome",
       [](auto& e, auto& a, auto n, auto& m) { return B::updateDeliveryRequest(e, dizevuID, DeliveryResult::State::waiting, std::nullopt, idempotencyKey, a, n, m); },
       "PUT", "/deliveries/" + dizevuID, "/deliveries/" + dizevuID, {{"Accept", v1}, {"Content-Type", v1}, idem},
       "{\"contract_version\":1,\"state\":\"WAITING\"}"},
      {"listRosters",
       [](auto& e, auto& a, auto n, auto& m) { return B::listRostersRequest(e, dizevuID, UINT64_MAX, a, n, m); },
       "GET", "/dizevus/" + dizevuID + "/rosters?after_epoch=18446744073709551615", "/dizevus/" + dizevuID + "/rosters",
       {{"Accept", legacy}}, std::nullopt},
      {"listDeviceIdentities",
       [](auto& e, auto& a, auto n, auto& m) { return B::listDeviceIdentitiesRequest(e, dizevuID, otherDevice, 0, a, n, m); },
       "GET", "/dizevus/" + dizevuID + "/devices/" + otherDevice + "/identities?after_generation=0",
       "/dizevus/" + dizevuID + "/devices/" + otherDevice + "/identities", {{"Accept", legacy}}, std::nullopt},
      {"publishDeviceIdentity",
       [](auto& e, auto& a, auto n, auto& m) { return B::publishDeviceIdentityRequest(e, 4294967295u, {}, idempotencyKey, a, n, m); },
       "PUT", "/devices/self/identities/4294967295", "/devices/self/identities/4294967295",
       {{"Accept", v1}, {"Content-Type", legacy}, idem}, "{\"record\":\"\"}"},
      {"rosterIntent",
       [](auto& e, auto& a, auto n, auto& m) { return B::rosterIntentRequest(e, dizevuID, a, n, m); },
       "GET", "/dizevus/" + dizevuID + "/roster-intent", "/dizevus/" + dizevuID + "/roster-intent", {{"Accept", v1}},
       std::nullopt},
      {"createRosterRemovalIntent",
       [](auto& e, auto& a, auto n, auto& m) { return B::createRosterRemovalIntentRequest(e, dizevuID, otherDevice, idempotencyKey, a, n, m); },
       "POST", "/dizevus/" + dizevuID + "/members/" + otherDevice + "/removal-intent",
       "/dizevus/" + dizevuID + "/members/" + otherDevice + "/removal-intent", {{"Accept", v1}, {"Content-Type", v1}, idem},
       "{\"contract_version\":1}"},
      {"publishRoster",
       [](auto& e, auto& a, auto n, auto& m) { return B::publishRosterRequest(e, dizevuID, 7, 3, Bytes(32, 0xab), bytesOf("r"), idempotencyKey, a, n, m); },
       "PUT", "/dizevus/" + dizevuID + "/rosters/7", "/dizevus/" + dizevuID + "/rosters/7",
       {{"Accept", v1}, {"Content-Type", legacy}, idem, {"If-Match", "\"" + Hex::encode(Bytes(32, 0xab)) + "\""}},
       "{\"intent_version\":3,\"record\":\"cg==\"}"},
      {"publishAgent",
       [](auto& e, auto& a, auto n, auto& m) { return B::publishAgentRequest(e, otherDevice, AIProvider::ollamaBeta, std::nullopt, idempotencyKey, a, n, m); },
       "PUT", "/devices/self/agents/" + otherDevice, "/devices/self/agents/" + otherDevice,
       {{"Accept", v1}, {"Content-Type", v1}, idem}, "{\"contract_version\":1,\"provider\":\"OLLAMA_BETA\"}"},
      {"publishAgent with a worker version",
       [](auto& e, auto& a, auto n, auto& m) { return B::publishAgentRequest(e, otherDevice, AIProvider::codex, std::string("1.2/3"), idempotencyKey, a, n, m); },
       "PUT", "/devices/self/agents/" + otherDevice, "/devices/self/agents/" + otherDevice,
       {{"Accept", v1}, {"Content-Type", v1}, idem},
       "{\"background_worker_version\":\"1.2\\/3\",\"contract_version\":1,\"provider\":\"CODEX\"}"},
      {"createDizevu",
       [](auto& e, auto& a, auto n, auto& m) { return B::createDizevuRequest(e, " Equipo \xC2\x85", {otherDevice, dizevuID}, idempotencyKey, a, n, m); },
       "POST", "/dizevus", "/dizevus", {{"Accept", v1}, {"Content-Type", v1}, idem},
       "{\"ai_ids\":[\"" + otherDevice + "\",\"" + dizevuID + "\"],\"contract_version\":1,\"name\":\" Equipo \xC2\x85\"}"},
      {"requestDeviceRevocationConfirmation",
       [](auto& e, auto& a, auto n, auto& m) { return B::requestDeviceRevocationConfirmationRequest(e, otherDevice, bytesOf("abc"), idempotencyKey, a, n, m); },
       "POST", "/devices/" + otherDevice + "/revocation", "/devices/" + otherDevice + "/revocation",
       {{"Accept", v1}, {"Content-Type", v1}, idem}, "{\"confirmation_record\":\"YWJj\",\"contract_version\":1}"},
      {"createInvitation",
       [](auto& e, auto& a, auto n, auto& m) { return B::createInvitationRequest(e, dizevuID, 0, idempotencyKey, a, n, m); },
       "POST", "/dizevus/" + dizevuID + "/invitations", "/dizevus/" + dizevuID + "/invitations",
       {{"Accept", v1}, {"Content-Type", v1}, idem}, "{\"contract_version\":1,\"expires_at\":0,\"role\":\"MEMBER\"}"},
      {"invitationAcceptanceChallenge",
       [](auto& e, auto& a, auto n, auto& m) { return B::invitationChallengeRequest(e, builderToken, a, n, m); },
       "GET", "/invitations/" + builderToken + "/acceptance-challenge", "/invitations/" + builderToken + "/acceptance-challenge",
       {{"Accept", v1}}, std::nullopt},
      {"acceptInvitation",
       [](auto& e, auto& a, auto n, auto& m) { return B::acceptInvitationRequest(e, builderToken, bytesOf("ok"), idempotencyKey, a, n, m); },
       "POST", "/invitations/" + builderToken + "/accept", "/invitations/" + builderToken + "/accept",
       {{"Accept", v1}, {"Content-Type", v1}, idem}, "{\"acceptance_record\":\"b2s=\",\"contract_version\":1}"},
      {"invitationAcceptanceStatus",
       [](auto& e, auto& a, auto n, auto& m) { return B::invitationStatusRequest(e, builderToken, a, n, m); },
       "GET", "/invitations/" + builderToken + "/acceptance-status", "/invitations/" + builderToken + "/acceptance-status",
       {{"Accept", v1}}, std::nullopt},
  };

  // Rows share the fixture's authority, nonce and proof material, so whatever differs between two
  // requests comes from the operation itself.
  for (const auto& form : forms) {
    // Adds the row's name to failures reported inside this iteration; without it a mismatch would
    // not tell which operation failed.
    SCOPED_TRACE(form.operation);
    const auto request = form.build(endpoint, authority, nonce, proofMaterial);
    EXPECT_EQ(request.method, form.method);
    EXPECT_EQ(request.url, builderOrigin + form.urlTail);
    // The same timeout is expected of every row, including claimEnvelopes with its longest
    // permitted wait of 30.
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    // Copied because the credentials are inserted into the list next and the table row is const.
    std::vector<RavededHTTPHeader> expected = form.headers;
    // Accept and Content-Type come first, then the credentials, then the operation's own fields.
    const auto firstExtra = std::find_if(expected.begin(), expected.end(), [](const RavededHTTPHeader& h) {
      // Finds where the operation's own fields begin. With only Accept in the row nothing matches,
      // the result is end(), and the credentials are simply appended.
      return h.name != "Accept" && h.name != "Content-Type";
    });
    // The insertion can reallocate the vector and invalidates firstExtra, so the returned iterator
    // is the one to continue from. For publishRoster the final order is Accept, Content-Type,
    // Authorization, DPoP, Idempotency-Key, If-Match.
    const auto at = expected.insert(firstExtra, {"Authorization", "Bearer access-token"});
    // The value is taken from the request itself, so the comparison that follows fixes only the
    // name and position of this header. Its contents are checked through readProof further down.
    expected.insert(at + 1, {"DPoP", *request.header("DPoP")});
    // Compares the whole list, so a missing, additional or reordered field fails as well as a
    // wrong value.
    EXPECT_EQ(request.headers, expected);
    // Both sides are optionals, so a request with an empty body does not pass for one without a
    // body. The bytes are turned into text to compare with the literal JSON, which makes key order
    // and escaping count.
    EXPECT_EQ(request.body ? std::optional(stringOf(*request.body)) : std::nullopt, form.body);

    // Decodes the DPoP header and checks its signature against the key that also backs the
    // authority.
    const auto proof = readProof(request, key);
    EXPECT_TRUE(proof.signatureValid);
    EXPECT_EQ(proof.method, form.method);
    EXPECT_EQ(proof.htu, builderOrigin + form.htuPath);
    // Nonce, jti and issue time must come out exactly as they went in; the builder takes them from
    // the caller, which is what makes the proof repeatable in a test.
    EXPECT_EQ(proof.nonce, nonce);
    EXPECT_EQ(proof.jti, proofMaterial.jti);
    EXPECT_EQ(proof.issuedAt, proofMaterial.issuedAt);
    EXPECT_EQ(proof.bearerClass, "ACCESS");
    // The hash covers the bare token, without the "Bearer " prefix used in the header.
    EXPECT_EQ(proof.tokenHash, WireCrypto::sha256(bytesOf("access-token")));
  }
}

// These two requests do not go through a DeviceAuthority. Refresh takes the refresh token and the
// key directly, and preview takes neither, since it is sent without credentials.
TEST_F(RavededRequestBuilderTest, RefreshAndPreviewHaveTheirOwnForms) {
  const auto refresh =
      RavededRequestBuilder::refreshRequest(endpoint, RedactedSecret("refresh-token"), key, nonce, proofMaterial);
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.url, builderOrigin + "/device-sessions/refresh");
  // A POST with no body, which is why Content-Type is absent and the count below is three: Accept,
  // Authorization and the proof.
  EXPECT_FALSE(refresh.body);
  // ASSERT rather than EXPECT, because the lines below index into the vector and must not run if
  // it is shorter.
  ASSERT_EQ(refresh.headers.size(), 3u);
  EXPECT_EQ(refresh.headers[0], (RavededHTTPHeader{"Accept", "application/vnd.corvane.v1+json"}));
  EXPECT_EQ(refresh.headers[1], (RavededHTTPHeader{"Authorization", "Bearer refresh-token"}));
  const auto proof = readProof(refresh, key);
  EXPECT_TRUE(proof.signatureValid);
  // Marks the proof as made for a refresh token. Device operations expect ACCESS here, so the two
  // kinds of proof stay distinguishable even when signed with the same key.
  EXPECT_EQ(proof.bearerClass, "REFRESH");
  EXPECT_EQ(proof.tokenHash, WireCrypto::sha256(bytesOf("refresh-token")));
  EXPECT_EQ(proof.htu, builderOrigin + "/device-sessions/refresh");

  const auto preview = RavededRequestBuilder::invitationPreviewRequest(endpoint, builderToken);
  EXPECT_EQ(preview.method, "GET");
  EXPECT_EQ(preview.url, builderOrigin + "/invitations/" + builderToken);
  // Comparing the entire list shows that neither Authorization nor DPoP is attached to a preview.
  EXPECT_EQ(preview.headers, (std::vector<RavededHTTPHeader>{{"Accept", "application/vnd.corvane.v1+json"}}));
}

// Body and token are independent optionals in the account form, and each brings its own header: a
// body adds Content-Type, a token adds Authorization. No DPoP proof is made on this path.
TEST_F(RavededRequestBuilderTest, AccountFormCarriesOnlyWhatItIsGiven) {
  const auto bare = RavededRequestBuilder::accountRequest(endpoint, "DELETE", "/account-sessions", std::nullopt,
                                                          std::nullopt, "application/json");
  EXPECT_EQ(bare.headers, (std::vector<RavededHTTPHeader>{{"Accept", "application/json"}}));
  EXPECT_FALSE(bare.body);

  // The object lists verifier before device_code on purpose; the body expected below has them in
  // sorted order, so the output does not depend on the order in which the caller writes them.
  const auto full = RavededRequestBuilder::accountRequest(
      endpoint, "POST", "/pair/claim",
      JSONValue::Object{{"verifier", JSONValue::string("v")}, {"device_code", JSONValue::string("c")}},
      RedactedSecret("account-token"), "application/json");
  EXPECT_EQ(full.headers, (std::vector<RavededHTTPHeader>{{"Accept", "application/json"},
                                                          {"Content-Type", "application/json"},
                                                          {"Authorization", "Bearer account-token"}}));
  EXPECT_EQ(stringOf(*full.body), "{\"device_code\":\"c\",\"verifier\":\"v\"}");
}

// Header names are compared without regard to case, as HTTP requires. The extra field takes the
// place of the existing one and brings its own spelling along.
TEST_F(RavededRequestBuilderTest, AnExtraHeaderReplacesOneOfTheSameNameInAnyCase) {
  const auto request = RavededRequestBuilder::deviceRequest(endpoint, "GET", "/envelopes", {}, std::nullopt, authority,
                                                            nonce, proofMaterial, "application/json",
                                                            {{"accept", "text/plain"}});
  EXPECT_EQ(request.headers.front(), (RavededHTTPHeader{"accept", "text/plain"}));
  // Three fields remain: accept, Authorization and DPoP. Had the extra one been appended instead
  // of replacing, there would be four.
  EXPECT_EQ(request.headers.size(), 3u);
}

TEST_F(RavededRequestBuilderTest, AnUnsafeOperationPathIsRefusedBeforeAnyRequest) {
  try {
    RavededRequestBuilder::deviceRequest(endpoint, "GET", "/dizevus/../envelopes", {}, std::nullopt, authority, nonce,
                                         proofMaterial, "application/json", {});
    // Reached only if no exception was thrown. FAIL records a fatal failure and returns from the
    // test, so the catch below plays no part in it.
    FAIL();
  } catch (const RavededError& error) {
    // The message is compared too, which ties the refusal to the dot segment and not to some other
    // path rule.
    EXPECT_EQ(error, RavededError::unsafeURI("operation path carries a dot segment"));
  }
}

// Each argument check, in its order: the first refusal wins and names the field.
TEST_F(RavededRequestBuilderTest, ArgumentChecksRefuseInOrder) {
  using B = RavededRequestBuilder;
  const auto& a = authority;
  // A non-owning view of the fixture's nonce. The lambdas in the table capture these locals by
  // reference, which holds because they are called before this function returns.
  const auto n = ByteView(nonce);
  const auto& m = proofMaterial;
  const auto& e = endpoint;
  // Thirty-two characters, the right length for an identifier, so it is refused only for its
  // uppercase last letter. The 31 and 33 character rows test the length separately.
  const std::string upper = std::string(31, 'a') + "A";
  // The four key lengths sit on both sides of the limits: 22 and 128 characters are accepted, 21
  // and 129 refused. In many rows key21 also serves as a second, later fault, to show which check
  // comes first.
  const std::string key21 = std::string(21, 'k');
  const std::string key22 = std::string(22, 'k');
  const std::string key128 = std::string(128, 'k');
  const std::string key129 = std::string(129, 'k');
  // Forty-three characters, the length of 32 bytes in unpadded base64url, including both - and _.
  // It shows that these two symbols are allowed in a key while =, + and . are not.
  const std::string base64url43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
  // One row of the refusal table. The call's result is discarded; only whether it throws, and with
  // what text, matters.
  struct Check {
    const char* name;
    std::function<void()> build;
    std::optional<std::string> refusal;  // absent: the request is built
  };
  // Order differs by operation, so keep it when changing a builder: publishRoster checks epoch,
  // intent_version, previous_hash, record and then the key, whereas updateDelivery checks the key
  // before outcome_hash. Worker versions are counted in Unicode scalars: 62 letters plus
  // "e\xCC\x81" make 64 scalars in 65 bytes and pass, and one more letter fails. The key with é is
  // 22 bytes long, so it is refused for its characters and not its byte count. Size limits are
  // inclusive: a roster record may have 1572864 bytes, a confirmation or acceptance 1048576, and
  // one byte more is refused.
  const std::vector<Check> checks{
      {"bad dizevu and key", [&] { B::publishEnvelopeRequest(e, upper, otherDevice, {}, key21, a, n, m); }, "dizevu_id"},
      {"31-digit device", [&] { B::publishEnvelopeRequest(e, dizevuID, std::string(31, 'a'), {}, key21, a, n, m); }, "to_device"},
      {"33-digit device", [&] { B::publishEnvelopeRequest(e, dizevuID, std::string(33, 'a'), {}, key22, a, n, m); }, "to_device"},
      {"key of 21", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key21, a, n, m); }, "idempotency-key"},
      {"key of 22", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key22, a, n, m); }, std::nullopt},
      {"key of 128", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key128, a, n, m); }, std::nullopt},
      {"key of 129", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key129, a, n, m); }, "idempotency-key"},
      {"base64url key", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, base64url43, a, n, m); }, std::nullopt},
      {"hex key", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, payloadHash, a, n, m); }, std::nullopt},
      {"key with =", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key22 + "=", a, n, m); }, "idempotency-key"},
      {"key with +", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key22 + "+", a, n, m); }, "idempotency-key"},
      {"key with .", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key22 + ".", a, n, m); }, "idempotency-key"},
      {"key with space", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key22 + " ", a, n, m); }, "idempotency-key"},
      {"key with é", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, std::string(20, 'k') + "\xC3\xA9", a, n, m); }, "idempotency-key"},
      {"key with CRLF", [&] { B::publishEnvelopeRequest(e, dizevuID, otherDevice, {}, key22 + "\r\n", a, n, m); }, "idempotency-key"},
      {"wait 31", [&] { B::claimEnvelopesRequest(e, 31, a, n, m); }, "wait must be 0...30"},
      {"wait -1", [&] { B::claimEnvelopesRequest(e, -1, a, n, m); }, "wait must be 0...30"},
      {"wait 0", [&] { B::claimEnvelopesRequest(e, 0, a, n, m); }, std::nullopt},
      {"envelope id", [&] { B::acknowledgeEnvelopeRequest(e, upper, "x", a, n, m); }, "envelope_id"},
      {"payload hash of 63", [&] { B::acknowledgeEnvelopeRequest(e, dizevuID, std::string(63, 'c'), a, n, m); }, "payload_hash"},
      {"delivery id", [&] { B::getDeliveryRequest(e, "", a, n, m); }, "delivery_id"},
      {"delivery before outcome", [&] { B::updateDeliveryRequest(e, upper, DeliveryResult::State::completed, "x", key21, a, n, m); }, "delivery_id"},
      {"key before outcome", [&] { B::updateDeliveryRequest(e, dizevuID, DeliveryResult::State::completed, "x", key21, a, n, m); }, "idempotency-key"},
      {"outcome of 63", [&] { B::updateDeliveryRequest(e, dizevuID, DeliveryResult::State::completed, std::string(63, 'c'), key22, a, n, m); }, "outcome_hash"},
      {"rosters dizevu", [&] { B::listRostersRequest(e, upper, 0, a, n, m); }, "dizevu_id"},
      {"identities device", [&] { B::listDeviceIdentitiesRequest(e, dizevuID, upper, 0, a, n, m); }, "device_id"},
      {"generation cursor 2^32", [&] { B::listDeviceIdentitiesRequest(e, dizevuID, otherDevice, 4294967296u, a, n, m); }, "after_generation"},
      {"generation cursor 2^32-1", [&] { B::listDeviceIdentitiesRequest(e, dizevuID, otherDevice, 4294967295u, a, n, m); }, std::nullopt},
      {"generation 0", [&] { B::publishDeviceIdentityRequest(e, 0, {}, key21, a, n, m); }, "key_generation"},
      {"generation 2^32", [&] { B::publishDeviceIdentityRequest(e, 4294967296u, {}, key22, a, n, m); }, "key_generation"},
      {"identity key", [&] { B::publishDeviceIdentityRequest(e, 1, {}, key21, a, n, m); }, "idempotency-key"},
      {"intent dizevu", [&] { B::rosterIntentRequest(e, upper, a, n, m); }, "dizevu_id"},
      {"removal ai", [&] { B::createRosterRemovalIntentRequest(e, dizevuID, upper, key21, a, n, m); }, "ai_id"},
      {"removal key", [&] { B::createRosterRemovalIntentRequest(e, dizevuID, otherDevice, key21, a, n, m); }, "idempotency-key"},
      {"roster epoch before hash", [&] { B::publishRosterRequest(e, dizevuID, 0, 0, {}, {}, key21, a, n, m); }, "epoch"},
      {"roster intent version", [&] { B::publishRosterRequest(e, dizevuID, 1, 0, {}, {}, key21, a, n, m); }, "intent_version"},
      {"previous hash of 31", [&] { B::publishRosterRequest(e, dizevuID, 1, 1, Bytes(31), {}, key21, a, n, m); }, "previous_hash"},
      {"previous hash of 33", [&] { B::publishRosterRequest(e, dizevuID, 1, 1, Bytes(33), {}, key21, a, n, m); }, "previous_hash"},
      {"empty roster record", [&] { B::publishRosterRequest(e, dizevuID, 1, 1, Bytes(32), {}, key21, a, n, m); }, "record"},
      {"roster record of 1572865", [&] { B::publishRosterRequest(e, dizevuID, 1, 1, Bytes(32), Bytes(1572865), key21, a, n, m); }, "record"},
      {"roster record of 1572864", [&] { B::publishRosterRequest(e, dizevuID, 1, 1, Bytes(32), Bytes(1572864), key22, a, n, m); }, std::nullopt},
      {"roster key", [&] { B::publishRosterRequest(e, dizevuID, 1, 1, Bytes(32), Bytes(1), key21, a, n, m); }, "idempotency-key"},
      {"agent id", [&] { B::publishAgentRequest(e, upper, AIProvider::codex, std::string(), key21, a, n, m); }, "ai_id"},
      {"agent key", [&] { B::publishAgentRequest(e, otherDevice, AIProvider::codex, std::string(), key21, a, n, m); }, "idempotency-key"},
      {"empty worker version", [&] { B::publishAgentRequest(e, otherDevice, AIProvider::codex, std::string(), key22, a, n, m); }, "background_worker_version"},
      {"worker version of 65", [&] { B::publishAgentRequest(e, otherDevice, AIProvider::codex, std::string(65, 'v'), key22, a, n, m); }, "background_worker_version"},
      {"worker version of 64 scalars", [&] { B::publishAgentRequest(e, otherDevice, AIProvider::codex, std::string(62, 'v') + "e\xCC\x81", key22, a, n, m); }, std::nullopt},
      {"worker version of 65 scalars", [&] { B::publishAgentRequest(e, otherDevice, AIProvider::codex, std::string(63, 'v') + "e\xCC\x81", key22, a, n, m); }, "background_worker_version"},
      {"empty name", [&] { B::createDizevuRequest(e, "", {}, key21, a, n, m); }, "name"},
      {"name of 81", [&] { B::createDizevuRequest(e, std::string(81, 'n'), {}, key21, a, n, m); }, "name"},
      {"name of 80", [&] { B::createDizevuRequest(e, std::string(80, 'n'), {otherDevice}, key22, a, n, m); }, std::nullopt},
      {"name with tab", [&] { B::createDizevuRequest(e, "a\tb", {otherDevice}, key22, a, n, m); }, "name"},
      {"name with line feed", [&] { B::createDizevuRequest(e, "a\nb", {otherDevice}, key22, a, n, m); }, "name"},
      {"name with DEL", [&] { B::createDizevuRequest(e, "a\x7F", {otherDevice}, key22, a, n, m); }, "name"},
      {"no ai ids", [&] { B::createDizevuRequest(e, "n", {}, key21, a, n, m); }, "ai_ids"},
      {"33 ai ids", [&] { B::createDizevuRequest(e, "n", std::vector<std::string>(33, otherDevice), key21, a, n, m); }, "ai_ids"},
      {"repeated ai id", [&] { B::createDizevuRequest(e, "n", {otherDevice, otherDevice}, key21, a, n, m); }, "ai_ids"},
      {"malformed ai id", [&] { B::createDizevuRequest(e, "n", {otherDevice, upper}, key21, a, n, m); }, "ai_ids"},
      {"dizevu key", [&] { B::createDizevuRequest(e, "n", {otherDevice}, key21, a, n, m); }, "idempotency-key"},
      {"revocation device", [&] { B::requestDeviceRevocationConfirmationRequest(e, upper, {}, key21, a, n, m); }, "device_id"},
      {"revocation key", [&] { B::requestDeviceRevocationConfirmationRequest(e, otherDevice, {}, key21, a, n, m); }, "idempotency-key"},
      {"empty confirmation", [&] { B::requestDeviceRevocationConfirmationRequest(e, otherDevice, {}, key22, a, n, m); }, "confirmation_record"},
      {"confirmation of 1048577", [&] { B::requestDeviceRevocationConfirmationRequest(e, otherDevice, Bytes(1048577), key22, a, n, m); }, "confirmation_record"},
      {"confirmation of 1048576", [&] { B::requestDeviceRevocationConfirmationRequest(e, otherDevice, Bytes(1048576), key22, a, n, m); }, std::nullopt},
      {"invitation dizevu", [&] { B::createInvitationRequest(e, upper, 0, key21, a, n, m); }, "dizevu_id"},
      {"invitation key", [&] { B::createInvitationRequest(e, dizevuID, 0, key21, a, n, m); }, "idempotency-key"},
      {"acceptance key", [&] { B::acceptInvitationRequest(e, builderToken, {}, key21, a, n, m); }, "idempotency-key"},
      {"empty acceptance", [&] { B::acceptInvitationRequest(e, builderToken, {}, key22, a, n, m); }, "acceptance_record"},
      {"acceptance of 1048577", [&] { B::acceptInvitationRequest(e, builderToken, Bytes(1048577), key22, a, n, m); }, "acceptance_record"},
      {"acceptance of 1048576", [&] { B::acceptInvitationRequest(e, builderToken, Bytes(1048576), key22, a, n, m); }, std::nullopt},
  };
  for (const auto& check : checks) {
    SCOPED_TRACE(check.name);
    try {
      check.build();
      // Runs only when the call returned normally, so a row that names a refusal fails here.
      EXPECT_FALSE(check.refusal) << "built";
    } catch (const RavededError& error) {
      // The fallback text matters for rows that should succeed: an unexpected refusal is then
      // reported as a mismatch against "(none)", with the actual error shown, instead of throwing
      // again from an empty optional.
      EXPECT_EQ(error, RavededError::invalidRequest(check.refusal.value_or("(none)")));
    }
  }
}

// The four operations that put the token in their path must apply the same rule: 32 to 256
// characters, with _ and - allowed. A refused token raises InvitationError, not the RavededError
// used for other arguments.
TEST_F(RavededRequestBuilderTest, TheTokenRuleGuardsEveryInvitationPath) {
  using B = RavededRequestBuilder;
  // The flag says whether the token is acceptable. Rows with a forbidden symbol are 40 characters
  // long, so length cannot be the cause of the refusal. Even . and ~, which a URL path may carry
  // unescaped, are refused.
  const std::vector<std::pair<std::string, bool>> tokens{
      {std::string(31, 't'), false}, {std::string(32, 't'), true},  {std::string(256, 't'), true},
      {std::string(257, 't'), false}, {std::string(39, 't') + ".", false}, {std::string(39, 't') + "~", false},
      {std::string(39, 't') + "%", false}, {std::string(39, 't') + "+", false}, {std::string(39, 't') + "/", false},
      {std::string(39, 't') + "=", false}, {std::string(39, 't') + " ", false}, {std::string(38, 't') + "_-", true},
  };
  // The lambdas below capture candidate, a structured binding, which standard C++ allows from
  // C++20 on.
  for (const auto& [candidate, valid] : tokens) {
    // The acceptance call is given the five-character key "short" as a second fault. With a bad
    // token the token error must win; with a good one the key error is the expected result, which
    // fixes the order of the two checks.
    const std::vector<std::function<void()>> builds{
        [&] { B::invitationPreviewRequest(endpoint, candidate); },
        [&] { B::invitationChallengeRequest(endpoint, candidate, authority, nonce, proofMaterial); },
        [&] { B::acceptInvitationRequest(endpoint, candidate, bytesOf("r"), "short", authority, nonce, proofMaterial); },
        [&] { B::invitationStatusRequest(endpoint, candidate, authority, nonce, proofMaterial); },
    };
    for (const auto& build : builds) {
      SCOPED_TRACE(candidate);
      try {
        build();
        EXPECT_TRUE(valid);
      } catch (const InvitationError& error) {
        EXPECT_FALSE(valid);
        // The error names the kind of value but does not repeat the token itself.
        EXPECT_EQ(error, InvitationError::malformed("invitation token"));
      } catch (const RavededError& error) {
        EXPECT_TRUE(valid);  // the acceptance's short key, checked after the token
        EXPECT_EQ(error, RavededError::invalidRequest("idempotency-key"));
      }
    }
  }
}

// With no port in the host, none appears in either the URL or the htu. The other tests, built on
// port 8443, show the opposite case, where it appears in both.
TEST_F(RavededRequestBuilderTest, PortsShowInTheHtuOnlyWhenNotDefault) {
  const auto plain = RavededEndpoint::fromHost("relay.example");
  // A wait of 0 is still written into the query and not left out as a default; the htu again stops
  // before the question mark.
  const auto request = RavededRequestBuilder::claimEnvelopesRequest(plain, 0, authority, nonce, proofMaterial);
  EXPECT_EQ(request.url, "https://relay.example/api/v1/envelopes?wait=0");
  EXPECT_EQ(readProof(request, key).htu, "https://relay.example/api/v1/envelopes");
}

}  // namespace
