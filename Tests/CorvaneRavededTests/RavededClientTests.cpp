/*
 * Checks what the client does with each answer, without a network: ScriptedTransport hands back
 * prepared answers and keeps the requests, and readProof() shows which nonce and which kind of
 * token each request was proved with. Two copies of the nonce matter throughout, the one in the
 * client's chain and the one in the store. Many tests spoil one of them and then look at the next
 * call: if it goes straight out the chain held, and if a refresh comes first the chain was empty
 * and the stored nonce was used. The resume tests start from stored state instead of an adopted
 * session. The last ones cover the status each operation accepts and the preview that works
 * without enrolment.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "RelayClientFixtures.hpp"
#include "TestSupport/ScriptedTransport.hpp"

using namespace CorvaneRaveded;
using namespace RelayClientFixtures;
using TestSupport::ScriptedTransport;

namespace {

// A body getDelivery() decodes without error, so rows that vary the status or the headers cannot
// fail because of it.
const std::string deliveryJSON =
    "{\"contract_version\":1,\"delivery_id\":\"" + std::string(32, '0') + "\",\"state\":\"DELIVERED\"}";

// Appends without looking for a header of the same name. Used on an answer that already has a
// nonce, it produces the two-nonce case.
RavededHTTPResponse withHeader(RavededHTTPResponse response, std::string name, std::string value) {
  response.headers.push_back({std::move(name), std::move(value)});
  return response;
}

// A session store whose calls can be made to fail or to run a hook first.
class HookedStore final : public DeviceSessionStateStoring {
 public:
  // Throws before the inner store is touched, so a failed save leaves the earlier state as it was.
  void save(const StoredDeviceIdentity& identity, const DeviceSession& session, ByteView nonce) override {
    if (failSave) throw DeviceIdentityStoreError::keychain(-25300);
    inner.save(identity, session, nonce);
  }
  // The order counts: the attempt is recorded first, then the hook may change the stored state,
  // and only then is a state chosen. A set loadAnswer goes round the inner store and its check of
  // the nonce length.
  StoredDeviceSessionState load(const StoredDeviceIdentity& identity) override {
    ++loads;
    if (beforeLoad) beforeLoad();
    if (loadAnswer) return *loadAnswer;
    return inner.load(identity);
  }
  void rotateNonce(const StoredDeviceIdentity& identity, ByteView expected, ByteView replacement) override {
    inner.rotateNonce(identity, expected, replacement);
  }
  void clear() override { inner.clear(); }

  InMemoryDeviceSessionStateStore inner;
  bool failSave = false;
  int loads = 0;
  std::function<void()> beforeLoad;
  // A state handed back as it is, as a store whose medium holds it would.
  std::optional<StoredDeviceSessionState> loadAnswer;
};

class RavededClientTest : public ::testing::Test {
 protected:
  // The transport can be passed on here because it is declared before the client, and members are
  // built in order of declaration.
  RavededClientTest() : client(RavededEndpoint::fromHost("relay.example"), transport) {}

  // With persist false the client gets neither identity nor store, so once its chain is empty it
  // has nothing to refresh from.
  void enrol(bool persist = true) {
    if (persist) {
      client.adopt(authority, identity, store);
    } else {
      client.adopt(authority, std::nullopt, nullptr);
    }
  }

  // The stored nonce, or empty bytes when nothing is stored.
  Bytes storedNonce() const {
    auto state = store->inner.stored();
    return state ? state->currentDPoPNonce : Bytes{};
  }

  DeliveryResult getDelivery() { return client.getDelivery(dizevuID, material()); }

  // Answers refreshes with a new session and the next nonce, and deliveries with a result.
  void answerEverything(std::uint8_t refreshNonce = 0x70) {
    // The refresh answer carries the same nonce in its body and its header, as the client refuses
    // a session where the two differ.
    transport->setFallback([this, refreshNonce](const RavededHTTPRequest& request) {
      if (request.url.find("/device-sessions/refresh") != std::string::npos) {
        return ScriptedTransport::answer(200, sessionJSON(key, nonceOf(refreshNonce), "access-2", "refresh-2"),
                                         nonceOf(refreshNonce));
      }
      return ScriptedTransport::answer(200, deliveryJSON, nonceOf(0x71));
    });
  }

  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  DeviceAuthKeyPair key;
  // Starts at nonceOf(1). When a later proof or the store shows that value, nothing has been
  // rotated since enrolment.
  DeviceAuthority authority{sessionFor(key, nonceOf(1)), key};
  StoredDeviceIdentity identity{accountID, deviceID, "relay.example"};
  std::shared_ptr<HookedStore> store = std::make_shared<HookedStore>();
  RavededClient client;
};

// Exceptions of other types pass through, so a store or nonce error is not mistaken for a relay
// refusal.
template <class Call>
std::optional<RavededError> ravededErrorOf(Call&& call) {
  try {
    call();
  } catch (const RavededError& error) {
    return error;
  }
  return std::nullopt;
}

// Each kind of answer to a device call: what the caller receives, what the chain holds afterwards
// (seen from the next call's proof) and what the store holds.
TEST_F(RavededClientTest, EachAnswerLeavesTheChainAndStoreAsItShould) {
  // The nonce the answers offer. It differs from the enrolled nonceOf(1), so wherever it turns up
  // it came from the answer.
  const Bytes R = nonceOf(0x42);
  const APIErrorEnvelope conflict{1, std::string(32, '0'), APIErrorEnvelope::Code::conflict,
                                  APIErrorEnvelope::Retry::never, std::nullopt};
  const APIErrorEnvelope authRequired{1, std::string(32, '0'), APIErrorEnvelope::Code::authRequired,
                                      APIErrorEnvelope::Retry::never, std::nullopt};
  const std::string envelope409 = ScriptedTransport::errorEnvelopeJSON("CONFLICT");
  // One row of the table. The rows show an order of precedence: a readable error envelope is
  // reported even when the nonce is absent or bad; without an envelope, a nonce fault hides the
  // status; with a good nonce, the status or the result comes through.
  struct Case {
    const char* name;
    RavededHTTPResponse answer;
    std::optional<RavededError> raised;  // absent: the delivery comes back
    // Separate from the store's flag because AUTH_REQUIRED sets them apart: the nonce is saved for
    // the refresh but is not offered to the next device call.
    bool chainHoldsR;
    bool storeHoldsR;
  };
  // The encoded nonces are near misses. Thirty-two bytes make 44 characters, the last being one
  // "=": cutting at 43 drops the padding. The 43rd character carries four bits of data and two
  // spare bits that must be zero; "B" has the value 1 and sets one of them. "AA==" is valid base64
  // but holds a single byte.
  const std::vector<Case> cases{
      {"accepted with a nonce", ScriptedTransport::answer(200, deliveryJSON, R), std::nullopt, true, true},
      {"refused with envelope and nonce", ScriptedTransport::answer(409, envelope409, R), RavededError::api(409, conflict), true, true},
      {"refused with envelope, no nonce", ScriptedTransport::answer(409, envelope409), RavededError::api(409, conflict), false, false},
      {"refused with envelope, bad nonce", withHeader(ScriptedTransport::answer(409, envelope409), "DPoP-Nonce", "AA=="), RavededError::api(409, conflict), false, false},
      {"refused without envelope, with nonce", ScriptedTransport::answer(500, "oops", R), RavededError::unexpectedStatus(500), true, true},
      {"refused without envelope or nonce", ScriptedTransport::answer(500, "oops"), RavededError::missingDPoPNonce(), false, false},
      {"refused without envelope, bad nonce", withHeader(ScriptedTransport::answer(500, "oops"), "DPoP-Nonce", "%%"), RavededError::malformedDPoPNonce(), false, false},
      {"accepted without nonce", ScriptedTransport::answer(200, deliveryJSON), RavededError::missingDPoPNonce(), false, false},
      {"accepted, 31-byte nonce", ScriptedTransport::answer(200, deliveryJSON, Bytes(31, 1)), RavededError::malformedDPoPNonce(), false, false},
      {"accepted, 33-byte nonce", ScriptedTransport::answer(200, deliveryJSON, Bytes(33, 1)), RavededError::malformedDPoPNonce(), false, false},
      {"accepted, unpadded nonce", withHeader(ScriptedTransport::answer(200, deliveryJSON), "DPoP-Nonce", CanonicalBase64::encode(R).substr(0, 43)), RavededError::malformedDPoPNonce(), false, false},
      {"accepted, nonce with spare bits", withHeader(ScriptedTransport::answer(200, deliveryJSON), "DPoP-Nonce", CanonicalBase64::encode(R).substr(0, 42) + "B="), RavededError::malformedDPoPNonce(), false, false},
      {"accepted, empty nonce", withHeader(ScriptedTransport::answer(200, deliveryJSON), "DPoP-Nonce", ""), RavededError::malformedDPoPNonce(), false, false},
      {"accepted, two nonces", withHeader(ScriptedTransport::answer(200, deliveryJSON, R), "dpop-nonce", CanonicalBase64::encode(R)), RavededError::malformedDPoPNonce(), false, false},
      {"accepted, undecodable body", ScriptedTransport::answer(200, "{\"contract_version\":2,\"delivery_id\":\"x\",\"state\":\"DELIVERED\"}", R), RavededError::malformedResponse("delivery"), false, false},
      {"a status the operation does not accept", ScriptedTransport::answer(201, deliveryJSON, R), RavededError::unexpectedStatus(201), true, true},
      // The relay no longer takes the session: its nonce is kept, but the next call refreshes.
      {"refused as needing a new session", ScriptedTransport::answer(401, ScriptedTransport::errorEnvelopeJSON("AUTH_REQUIRED"), R), RavededError::api(401, authRequired), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own transport, client and store, so what one answer leaves behind cannot
    // reach the next row.
    auto scripted = std::make_shared<ScriptedTransport>();
    RavededClient fresh(RavededEndpoint::fromHost("relay.example"), scripted);
    auto freshStore = std::make_shared<InMemoryDeviceSessionStateStore>();
    fresh.adopt(authority, identity, freshStore);
    scripted->enqueue(c.answer);

    const auto raised = ravededErrorOf([&] { fresh.getDelivery(dizevuID, material()); });
    EXPECT_EQ(raised, c.raised);
    // Without a usable nonce the store keeps the enrolled one, which the relay may still take for
    // a refresh.
    EXPECT_EQ(freshStore->stored()->currentDPoPNonce, c.storeHoldsR ? R : nonceOf(1));

    // The next call: with R in the chain it proves over R at once; otherwise it refreshes first.
    scripted->setFallback([&](const RavededHTTPRequest& request) {
      if (request.url.find("/device-sessions/refresh") != std::string::npos) {
        return ScriptedTransport::answer(200, sessionJSON(key, nonceOf(0x60), "access-2", "refresh-2"), nonceOf(0x60));
      }
      return ScriptedTransport::answer(200, deliveryJSON, nonceOf(0x61));
    });
    // Made to reveal the chain. It succeeds in each row, and what went out before it tells whether
    // the first answer left a nonce behind.
    fresh.getDelivery(dizevuID, material(2));
    const auto requests = scripted->requests();
    ASSERT_GE(requests.size(), 2u);
    if (c.chainHoldsR) {
      // Two requests are the scripted call and this one. With an empty chain there are three, the
      // refresh being the one in the middle.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(readProof(requests[1], key).nonce, R);
    } else {
      ASSERT_EQ(requests.size(), 3u);
      EXPECT_EQ(readProof(requests[1], key).bearerClass, "REFRESH");
      // The refresh proves over the stored nonce. For the AUTH_REQUIRED row that is R, though the
      // chain did not keep it.
      EXPECT_EQ(readProof(requests[1], key).nonce, c.storeHoldsR ? R : nonceOf(1));
    }
  }
}

TEST_F(RavededClientTest, AStoreThatCannotRotateFailsAnAcceptedCall) {
  enrol();
  auto stale = *store->inner.stored();
  stale.currentDPoPNonce = nonceOf(9);  // not the nonce the call uses
  store->inner.setStored(stale);
  // The relay accepts the call, but moving the store from nonceOf(1) to the new nonce fails
  // because it holds nonceOf(9). The caller gets the store's error instead of the delivery.
  transport->enqueue(ScriptedTransport::answer(200, deliveryJSON, nonceOf(0x42)));
  try {
    getDelivery();
    FAIL();
  } catch (const DeviceIdentityStoreError& error) {
    EXPECT_EQ(error, DeviceIdentityStoreError::malformedRecord());
  }
  // The chain is empty: the next call goes to the store for a refresh.
  answerEverything();
  getDelivery();
  EXPECT_EQ(store->loads, 1);
}

TEST_F(RavededClientTest, WithoutAuthorityNothingIsSent) {
  // Enrolment is checked ahead of the arguments: even with an empty name or an empty key, the
  // error is notEnrolled and not a complaint about the value.
  const std::vector<std::function<void()>> calls{
      [&] { client.claimEnvelopes(99, material()); },
      [&] { client.publishEnvelope("bad", "bad", {}, "k", material()); },
      [&] { client.listRosters("bad", 0, material()); },
      [&] { client.createDizevu("", {}, "", material()); },
      [&] { client.createInvitation("bad", 0, "", material()); },
      [&] { client.acceptInvitation("bad token", {}, "", material()); },
      [&] { client.requestDeviceRevocationConfirmation("bad", {}, "", material()); },
  };
  for (const auto& call : calls) EXPECT_EQ(ravededErrorOf(call), RavededError::notEnrolled());
  EXPECT_FALSE(client.isEnrolled());
  EXPECT_EQ(transport->requestCount(), 0u);
}

TEST_F(RavededClientTest, AnEmptyChainIsRefilledByOneRefreshAndTheCallRunsWithItsOwnMaterial) {
  enrol();
  transport->enqueue(ScriptedTransport::answer(500, "down"));  // leaves the chain empty
  EXPECT_THROW(getDelivery(), RavededError);
  answerEverything(0x70);

  // A jti and a time found nowhere else in the test, so the checks below can tell the caller's own
  // material from that of the refresh.
  const ProofMaterial given = material(0x33, 1'800'000'123);
  client.getDelivery(dizevuID, given);

  const auto requests = transport->requests();
  // The failed call, the refresh, then the caller's call.
  ASSERT_EQ(requests.size(), 3u);
  const auto refresh = readProof(requests[1], key);
  EXPECT_EQ(refresh.bearerClass, "REFRESH");
  // The answer of 500 brought no nonce, so the store was not rotated and the refresh still proves
  // over the enrolled one.
  EXPECT_EQ(refresh.nonce, nonceOf(1));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer refresh-token");
  const auto retried = readProof(requests[2], key);
  EXPECT_EQ(retried.nonce, nonceOf(0x70));
  EXPECT_EQ(retried.jti, given.jti);
  EXPECT_EQ(retried.issuedAt, given.issuedAt);
  // The retry proves with the refreshed session's token, matching the nonce it was issued with.
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer access-2");
  EXPECT_EQ(store->loads, 1);
  // The stored nonce went from nonceOf(1) to 0x70 with the refresh and to 0x71 with the call's own
  // answer.
  EXPECT_EQ(storedNonce(), nonceOf(0x71));
  EXPECT_EQ(store->inner.stored()->refreshToken, RedactedSecret("refresh-2"));
}

TEST_F(RavededClientTest, WithoutPersistenceAnEmptyChainCannotBeRefilled) {
  enrol(false);
  transport->enqueue(ScriptedTransport::answer(200, deliveryJSON, nonceOf(0x42)));
  getDelivery();
  EXPECT_EQ(readProof(transport->requests()[0], key).nonce, nonceOf(1));
  transport->enqueue(ScriptedTransport::answer(200, deliveryJSON));  // no nonce: chain empties
  EXPECT_THROW(getDelivery(), RavededError);
  // With no store there is nothing to refresh from, so the call fails locally; the request count
  // stays at the two sent before.
  EXPECT_EQ(ravededErrorOf([&] { getDelivery(); }), RavededError::dpopNonceUnavailable());
  EXPECT_EQ(transport->requestCount(), 2u);
}

// A device call that finds the chain empty and whose refresh fails raises the refresh's error; its
// own request is never sent, nothing is rotated, and the next call refreshes again.
TEST_F(RavededClientTest, ARefreshThatFailsReachesTheCallerAndTheOperationIsNotSent) {
  enrol();
  transport->enqueue(ScriptedTransport::answer(500, "down"));  // leaves the chain empty
  EXPECT_THROW(getDelivery(), RavededError);
  // This refusal offers a nonce, but 403 with NOT_AUTHORISED is no request to try again with it.
  // The refresh is not repeated and the stored nonce stays at nonceOf(1).
  transport->enqueue(ScriptedTransport::errorAnswer(403, "NOT_AUTHORISED", nonceOf(0x21)));
  const auto raised = ravededErrorOf([&] { getDelivery(); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->kind(), RavededError::Case::api);
  EXPECT_EQ(raised->status(), 403);
  auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u) << "only the refresh went out";
  EXPECT_EQ(readProof(requests[1], key).bearerClass, "REFRESH");
  EXPECT_EQ(storedNonce(), nonceOf(1));

  answerEverything(0x70);
  getDelivery();
  requests = transport->requests();
  // The failed call, the failed refresh, then a second refresh and the call it made possible.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(readProof(requests[2], key).bearerClass, "REFRESH");
  // Each recovery loads the state afresh instead of keeping what an earlier attempt had read.
  EXPECT_EQ(store->loads, 2);
}

// A stored nonce of the wrong length: a store that hands it back makes the refresh refuse it before
// anything is sent, and that error reaches the device call unchanged; a store that refuses to load
// such a state (as the file store and its twin do) fails the call with its own error.
TEST_F(RavededClientTest, AStoredNonceOfTheWrongLengthFailsTheCallWithoutSending) {
  enrol();
  transport->enqueue(ScriptedTransport::answer(500, "down"));
  EXPECT_THROW(getDelivery(), RavededError);
  auto shortNonce = *store->inner.stored();
  shortNonce.currentDPoPNonce = Bytes(31, 1);

  // Handed back past the inner store's own check, so the 31-byte nonce gets as far as the refresh,
  // which refuses it with a nonce error.
  store->loadAnswer = shortNonce;
  try {
    getDelivery();
    ADD_FAILURE() << "the call succeeded";
  } catch (const DPoPNonceError& error) {
    EXPECT_EQ(error, DPoPNonceError::malformed());
  }
  store->loadAnswer.reset();
  // The same state, now behind the inner store's check: load() itself throws, and the error is the
  // store's, not the nonce's.
  store->inner.setStored(shortNonce);
  try {
    getDelivery();
    ADD_FAILURE() << "the call succeeded";
  } catch (const DeviceIdentityStoreError& error) {
    EXPECT_EQ(error, DeviceIdentityStoreError::malformedRecord());
  }
  EXPECT_EQ(transport->requestCount(), 1u) << "nothing more was sent";
}

TEST_F(RavededClientTest, AFailedLoadReachesTheCaller) {
  enrol();
  transport->enqueue(ScriptedTransport::answer(500, "down"));
  EXPECT_THROW(getDelivery(), RavededError);
  // The chain is already empty and now the stored state is gone too, so the refresh cannot even be
  // prepared. The one request counted below is the earlier failure.
  store->inner.clear();
  EXPECT_THROW(getDelivery(), DeviceIdentityStoreError);
  EXPECT_EQ(transport->requestCount(), 1u);
}

// When another caller refills the chain while this call prepares its refresh, the call goes out on
// the new nonce instead of failing with a refresh it no longer needs.
TEST_F(RavededClientTest, ARecoveryOvertakenByAnotherRefillStillMakesTheCall) {
  enrol();
  transport->enqueue(ScriptedTransport::answer(500, "down"));
  EXPECT_THROW(getDelivery(), RavededError);
  // Runs inside load(), in the middle of the call's recovery, and calls back into the client. The
  // client must therefore not hold, while it loads, a lock that adopt() also takes, or this test
  // would hang.
  store->beforeLoad = [&] {
    auto refilled = *store->inner.stored();
    // The stored nonce moves together with the chain's. Otherwise the answer's rotation would look
    // for 0x50, find the old nonce and fail the call.
    refilled.currentDPoPNonce = nonceOf(0x50);
    store->inner.setStored(refilled);
    client.adopt(DeviceAuthority(sessionFor(key, nonceOf(0x50)), key), std::nullopt, nullptr);
  };
  transport->enqueue(ScriptedTransport::answer(200, deliveryJSON, nonceOf(0x51)));

  EXPECT_EQ(getDelivery().state, DeliveryResult::State::delivered);
  const auto requests = transport->requests();
  // The failed call and the delivery, with no refresh between them.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(readProof(requests[1], key).nonce, nonceOf(0x50));
}

TEST_F(RavededClientTest, AdoptChecksItsPersistenceAndSeedsTheChain) {
  // Identity and store come as a pair. Either one alone is refused, as a session could then be
  // neither saved nor found again.
  EXPECT_EQ(ravededErrorOf([&] { client.adopt(authority, identity, nullptr); }),
            RavededError::invalidRequest("incomplete session persistence"));
  EXPECT_EQ(ravededErrorOf([&] { client.adopt(authority, std::nullopt, store); }),
            RavededError::invalidRequest("incomplete session persistence"));
  store->failSave = true;
  // Saving comes before the client takes on the authority, so a failed save leaves it unenrolled
  // instead of running on a session it could not recover.
  EXPECT_THROW(client.adopt(authority, identity, store), DeviceIdentityStoreError);
  EXPECT_FALSE(client.isEnrolled());
  store->failSave = false;

  client.adopt(authority, identity, store);
  EXPECT_TRUE(client.isEnrolled());
  EXPECT_EQ(storedNonce(), nonceOf(1));

  // Neither identity nor store: nothing saved, the earlier persistence stays, the nonce is replaced.
  client.adopt(DeviceAuthority(sessionFor(key, nonceOf(3)), key), std::nullopt, nullptr);
  EXPECT_EQ(storedNonce(), nonceOf(1));
  // Has no nonce, so it empties the chain after the call has spent nonceOf(3). The next call then
  // has to recover.
  transport->enqueue(ScriptedTransport::answer(200, deliveryJSON));
  EXPECT_THROW(getDelivery(), RavededError);
  EXPECT_EQ(readProof(transport->requests()[0], key).nonce, nonceOf(3));
  answerEverything();
  getDelivery();
  // The load went to the store given to the earlier adopt(), which shows that adopting without a
  // pair did not drop it.
  EXPECT_EQ(store->loads, 1);

  try {
    // A nonce one byte short is refused, and the authority adopted before it stays in place.
    client.adopt(DeviceAuthority(sessionFor(key, Bytes(31, 1)), key), std::nullopt, nullptr);
    FAIL();
  } catch (const DPoPNonceError& error) {
    EXPECT_EQ(error, DPoPNonceError::malformed());
  }
  EXPECT_TRUE(client.isEnrolled());
}

// Starts from a stored state and an unenrolled client, as after a restart: resuming sends a
// refresh to obtain a new session.
class RavededClientResumeTest : public RavededClientTest {
 protected:
  // Uses nonceOf(0x20), unlike the nonceOf(1) of an adopted session, so a proof or a stored value
  // shows which of the two it came from.
  StoredDeviceSessionState state() const {
    return {accountID, deviceID, key.publicKey().keyIDHex(KeyPurpose::deviceAuth), RedactedSecret("refresh-token"),
            nonceOf(0x20)};
  }
  // Writes the state to the store as well as passing it in, since the refresh rotates and saves
  // there and a rotation must find the nonce it replaces.
  DeviceAuthority resume(StoredDeviceSessionState stored) {
    store->inner.setStored(stored);
    return client.resumeAuthority(identity, key, stored, store, material(0x44));
  }
};

TEST_F(RavededClientResumeTest, RefusesStateOfAnotherDeviceOrKeyWithoutSending) {
  auto otherAccount = state();
  otherAccount.accountID = std::string(32, 'b');
  auto otherKey = state();
  otherKey.cnfAuthKeyID = DeviceAuthKeyPair().publicKey().keyIDHex(KeyPurpose::deviceAuth);
  // Both mismatches raise the same error. For the other account, the two key ids it carries are
  // equal, as the account is what differs.
  for (const auto& stored : {otherAccount, otherKey}) {
    EXPECT_EQ(ravededErrorOf([&] { resume(stored); }),
              RavededError::sessionKeyMismatch(stored.cnfAuthKeyID, key.publicKey().keyIDHex(KeyPurpose::deviceAuth)));
  }
  EXPECT_EQ(transport->requestCount(), 0u);
}

// A relay that wrote the key id in upper case at enrolment must not lock the device out later.
// The refresh saves through the store and later recoveries reload from it: a missing store is
// refused before anything is recorded or sent.
TEST_F(RavededClientResumeTest, RefusesAMissingStoreWithoutSending) {
  // A refresh would be answered successfully if it were sent, so the error can come only from the
  // client's own check.
  answerEverything(0x70);
  EXPECT_EQ(ravededErrorOf([&] { client.resumeAuthority(identity, key, state(), nullptr, material(0x44)); }),
            RavededError::invalidRequest("incomplete session persistence"));
  EXPECT_EQ(transport->requestCount(), 0u);
  EXPECT_FALSE(client.isEnrolled());
  // Nothing was recorded: a later resume with a store works as usual.
  resume(state());
  EXPECT_TRUE(client.isEnrolled());
}

// The stored id is hex, where "ab" and "AB" name the same bytes, so the comparison with the key's
// own id must not depend on case.
TEST_F(RavededClientResumeTest, AcceptsTheConfirmationKeyIdInAnyCase) {
  auto upper = state();
  std::transform(upper.cnfAuthKeyID.begin(), upper.cnfAuthKeyID.end(), upper.cnfAuthKeyID.begin(), ::toupper);
  answerEverything(0x70);
  resume(upper);
  EXPECT_TRUE(client.isEnrolled());
}

TEST_F(RavededClientResumeTest, RefreshesAndSeedsTheChain) {
  transport->enqueue(ScriptedTransport::answer(200, sessionJSON(key, nonceOf(0x70), "access-2", "refresh-2"), nonceOf(0x70)));
  const auto resumed = resume(state());
  EXPECT_EQ(resumed.session().accessToken, RedactedSecret("access-2"));
  EXPECT_TRUE(client.isEnrolled());
  const auto refresh = readProof(transport->requests()[0], key);
  // The first proof is over the stored nonce, with the jti of the material the caller passed. From
  // then on the chain and the store carry the refreshed session's nonce.
  EXPECT_EQ(refresh.nonce, nonceOf(0x20));
  EXPECT_EQ(refresh.jti, material(0x44).jti);
  EXPECT_EQ(store->inner.stored()->currentDPoPNonce, nonceOf(0x70));
  EXPECT_EQ(store->inner.stored()->refreshToken, RedactedSecret("refresh-2"));

  transport->enqueue(ScriptedTransport::answer(200, deliveryJSON, nonceOf(0x71)));
  getDelivery();
  EXPECT_EQ(readProof(transport->requests()[1], key).nonce, nonceOf(0x70));
}

TEST_F(RavededClientResumeTest, ARefreshAskingForItsNewerNonceIsRetriedOnceInTheSameTurn) {
  // The pair of 401 and AUTH_REQUIRED with a nonce means that the stored nonce was out of date.
  // The refresh is repeated over 0x21, and with a new jti, since the caller's was used up by the
  // first proof.
  transport->enqueue(ScriptedTransport::errorAnswer(401, "AUTH_REQUIRED", nonceOf(0x21)));
  transport->enqueue(ScriptedTransport::answer(200, sessionJSON(key, nonceOf(0x22), "a", "r"), nonceOf(0x22)));
  resume(state());
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = readProof(requests[1], key);
  EXPECT_EQ(second.nonce, nonceOf(0x21));
  EXPECT_NE(second.jti, material(0x44).jti);
  EXPECT_EQ(store->inner.stored()->currentDPoPNonce, nonceOf(0x22));
}

TEST_F(RavededClientResumeTest, ASecondRefusalRotatesAgainAndIsRaised) {
  transport->enqueue(ScriptedTransport::errorAnswer(401, "AUTH_REQUIRED", nonceOf(0x21)));
  // Answers the repeated refresh. Its nonce is kept although the code is NOT_AUTHORISED, unlike on
  // a first attempt, and the error goes to the caller without a third try.
  transport->enqueue(ScriptedTransport::errorAnswer(403, "NOT_AUTHORISED", nonceOf(0x23)));
  const auto raised = ravededErrorOf([&] { resume(state()); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->status(), 403);
  EXPECT_EQ(store->inner.stored()->currentDPoPNonce, nonceOf(0x23));
  EXPECT_FALSE(client.isEnrolled());
}

TEST_F(RavededClientResumeTest, OtherRefusalsLeaveTheStoredNonce) {
  // Each pair has one half of what allows a repeat: the right status with another code, or the
  // right code with another status. Neither is enough.
  for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{{401, "NOT_AUTHORISED"}, {403, "AUTH_REQUIRED"}}) {
    transport->enqueue(ScriptedTransport::errorAnswer(status, code, nonceOf(0x21)));
    const auto raised = ravededErrorOf([&] { resume(state()); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->status(), status);
    EXPECT_EQ(store->inner.stored()->currentDPoPNonce, nonceOf(0x20));
  }
  // One request for each pair, so neither refresh was repeated.
  EXPECT_EQ(transport->requestCount(), 2u);
}

TEST_F(RavededClientResumeTest, ASessionWhoseNonceDiffersFromItsHeaderIsRefused) {
  // The body names 0x70 and the header 0x71. With no way to tell which the relay expects, the
  // session is refused and the stored nonce stays.
  transport->enqueue(ScriptedTransport::answer(200, sessionJSON(key, nonceOf(0x70), "a", "r"), nonceOf(0x71)));
  EXPECT_EQ(ravededErrorOf([&] { resume(state()); }), RavededError::malformedDPoPNonce());
  EXPECT_EQ(store->inner.stored()->currentDPoPNonce, nonceOf(0x20));
  EXPECT_FALSE(client.isEnrolled());
}

TEST_F(RavededClientResumeTest, ChainStateDecidesBeforeAnythingIsSent) {
  auto shortNonce = state();
  shortNonce.currentDPoPNonce = Bytes(31, 1);
  EXPECT_THROW(resume(shortNonce), DPoPNonceError);

  // Fills the chain without recording an identity or a store. Resuming then finds a nonce already
  // there and refuses before sending a refresh.
  client.adopt(authority, std::nullopt, nullptr);
  try {
    resume(state());
    FAIL();
  } catch (const DPoPNonceError& error) {
    EXPECT_EQ(error, DPoPNonceError::alreadyAvailable());
  }
  EXPECT_EQ(transport->requestCount(), 0u);
  // The identity and store were recorded all the same: an emptied chain now recovers from them.
  transport->enqueue(ScriptedTransport::answer(200, deliveryJSON));
  EXPECT_THROW(getDelivery(), RavededError);
  answerEverything();
  getDelivery();
  // adopt() was given no store, so this load can come only from the one the refused resume
  // recorded.
  EXPECT_EQ(store->loads, 1);
}

// One device operation with the status it accepts and a body it can decode. The call takes the
// client as an argument so that the same row can run twice.
struct StatusCase {
  const char* operation;
  std::function<void(RavededClient&)> call;
  int accepted;
  std::string body;
};

// Each device operation accepts exactly its own status and decodes its own record.
TEST_F(RavededClientTest, EachDeviceOperationAcceptsItsOwnStatusOnly) {
  const std::string token(40, 't');
  const std::string result = ScriptedTransport::operationResultJSON();
  const std::string created = "{\"contract_version\":1,\"deep_link\":\"corvane://invite/" + token +
                              "\",\"expires_at\":5,\"invitation_id\":\"" + dizevuID + "\",\"token\":\"" + token + "\"}";
  const std::string challenge = "{\"contract_version\":1,\"dizevu_id\":\"" + dizevuID + "\",\"expires_at\":5,\"invitation_id\":\"" +
                                dizevuID + "\",\"predecessor_epoch\":1,\"predecessor_hash\":\"" + payloadHash + "\"}";
  const std::string status =
      "{\"contract_version\":1,\"expires_at\":5,\"invitation_id\":\"" + dizevuID + "\",\"state\":\"ACTIVE\"}";
  const Bytes intentRecord = bytesOf("bootstrap proposal");
  // The length is given because the label ends in a zero byte that belongs to the hash input: 39
  // characters and the zero make 40. Without it the literal would be cut at the zero and
  // record_hash would not match.
  Bytes intentHashInput = bytesOf(std::string_view("CORVANE-ROSTER-INTENT-BOOTSTRAP-HASH-V1\0", 40));
  append(intentHashInput, intentRecord);
  const std::string bootstrapIntent =
      "{\"contract_version\":1,\"dizevu_id\":\"" + dizevuID + "\",\"intent_version\":1,\"predecessor_epoch\":0,"
      "\"predecessor_hash\":\"" + std::string(64, '0') + "\",\"record\":\"" + CanonicalBase64::encode(intentRecord) +
      "\",\"record_format\":\"DizevuBootstrapRosterIntentV1\",\"record_hash\":\"" +
      Hex::encode(WireCrypto::sha256(intentHashInput)) + "\",\"state\":\"PENDING\"}";
  // The lambdas that use the token capture it by reference, so the table must not outlive this
  // test body.
  const std::vector<StatusCase> cases{
      {"publishEnvelope", [](RavededClient& c) { c.publishEnvelope(dizevuID, otherDevice, bytesOf("p"), idempotencyKey, material()); }, 201, result},
      {"claimEnvelopes", [](RavededClient& c) { c.claimEnvelopes(0, material()); }, 200, "[]"},
      {"acknowledgeEnvelope", [](RavededClient& c) { c.acknowledgeEnvelope(dizevuID, payloadHash, material()); }, 200, result},
      {"getDelivery", [](RavededClient& c) { c.getDelivery(dizevuID, material()); }, 200, deliveryJSON},
      {"updateDelivery", [](RavededClient& c) { c.updateDelivery(dizevuID, DeliveryResult::State::completed, std::nullopt, idempotencyKey, material()); }, 200, result},
      {"listRosters", [](RavededClient& c) { c.listRosters(dizevuID, 0, material()); }, 200, "{\"records\":[],\"zedi_after_epoch\":9}"},
      {"listDeviceIdentities", [](RavededClient& c) { c.listDeviceIdentities(dizevuID, otherDevice, 0, material()); }, 200, "{\"records\":[]}"},
      {"publishDeviceIdentity", [](RavededClient& c) { c.publishDeviceIdentity(1, bytesOf("r"), idempotencyKey, material()); }, 200, result},
      {"rosterIntent", [](RavededClient& c) { c.rosterIntent(dizevuID, material()); }, 200, bootstrapIntent},
      {"createRosterRemovalIntent", [](RavededClient& c) { c.createRosterRemovalIntent(dizevuID, otherDevice, idempotencyKey, material()); }, 200, result},
      {"publishRoster", [](RavededClient& c) { c.publishRoster(dizevuID, 2, 1, Bytes(32), bytesOf("r"), idempotencyKey, material()); }, 200, result},
      {"publishAgent", [](RavededClient& c) { c.publishAgent(otherDevice, AIProvider::claude, std::nullopt, idempotencyKey, material()); }, 200, result},
      {"requestDeviceRevocationConfirmation", [](RavededClient& c) { c.requestDeviceRevocationConfirmation(otherDevice, bytesOf("c"), idempotencyKey, material()); }, 202, result},
      {"createDizevu", [](RavededClient& c) { c.createDizevu("Equipo", {otherDevice}, idempotencyKey, material()); }, 201, result},
      {"createInvitation", [&](RavededClient& c) { c.createInvitation(dizevuID, 0, idempotencyKey, material()); }, 201, created},
      {"invitationAcceptanceChallenge", [&](RavededClient& c) { c.invitationAcceptanceChallenge(token, material()); }, 200, challenge},
      {"acceptInvitation", [&](RavededClient& c) { c.acceptInvitation(token, bytesOf("a"), idempotencyKey, material()); }, 200, result},
      {"invitationAcceptanceStatus", [&](RavededClient& c) { c.invitationAcceptanceStatus(token, material()); }, 200, status},
  };
  // One client serves the whole table without a store. If an answer failed to leave its nonce in
  // the chain, the next call would fail with dpopNonceUnavailable.
  enrol(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    transport->enqueue(ScriptedTransport::answer(c.accepted, c.body, nonceOf(0x30)));
    EXPECT_NO_THROW(c.call(client));
    // Another success status: 201 where 200 is accepted, and 200 where 201 or 202 is. The body
    // stays the same, so the status alone causes the refusal.
    const int other = c.accepted == 200 ? 201 : 200;
    transport->enqueue(ScriptedTransport::answer(other, c.body, nonceOf(0x31)));
    EXPECT_EQ(ravededErrorOf([&] { c.call(client); }), RavededError::unexpectedStatus(other));
  }
}

TEST_F(RavededClientTest, ARejectedOperationIsAResultNotAnError) {
  enrol(false);
  transport->enqueue(ScriptedTransport::answer(
      200,
      "{\"contract_version\":1,\"reason\":\"EXPIRED\",\"request_id\":\"r\",\"status\":\"REJECTED\"}", nonceOf(0x30)));
  // The relay answered with status 200 and a record that says REJECTED. The outcome is in the
  // result, so a caller has to look at its status and not rely on an exception.
  const auto result = client.acceptInvitation(std::string(40, 't'), bytesOf("a"), idempotencyKey, material());
  EXPECT_EQ(result.status, OperationResult::Status::rejected);
}

TEST_F(RavededClientTest, InvitationPreviewNeedsNoAuthorityAndReadsNoNonce) {
  const std::string token(32, 'p');
  transport->enqueue(ScriptedTransport::answer(
      200, "{\"contract_version\":1,\"dizevu_id\":\"" + dizevuID + "\",\"dizevu_name\":\"Equipo\",\"expires_at\":7,"
           "\"invitation_id\":\"" + dizevuID + "\",\"owner_display_name\":\"Ana\",\"role\":\"MEMBER\"}"));
  // The client was never enrolled and the answer has no nonce, which would fail a device call.
  const auto preview = client.invitationPreview(token);
  EXPECT_EQ(preview.dizevuName, "Equipo");
  // Compares the whole list, so an Authorization or proof header added to this public request
  // would fail here.
  EXPECT_EQ(transport->requests()[0].headers,
            (std::vector<RavededHTTPHeader>{{"Accept", "application/vnd.corvane.v1+json"}}));

  transport->enqueue(ScriptedTransport::errorAnswer(404, "NOT_FOUND"));
  const auto refused = ravededErrorOf([&] { client.invitationPreview(token); });
  ASSERT_TRUE(refused);
  // For a device call a missing nonce could matter; here the relay's envelope is reported as it
  // stands.
  EXPECT_EQ(refused->kind(), RavededError::Case::api);
}

}  // namespace
