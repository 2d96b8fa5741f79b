/*
 * Holds the client's nonce chain against two other copies of the same nonce: the one in the
 * session store and the one the relay expects next. The fixture provisions a device at the relay
 * and adopts a session decoded from it, so the three start equal; each test then makes calls and
 * compares them again, with the refresh count telling whether the chain was lost on the way.
 * WitnessStore notes how far the relay had got at each rotation, which turns the order of saving
 * and sending into numbers. The concurrent tests park a request at the relay, queue callers one at
 * a time and read the resulting order from the relay's log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <functional>
#include <stop_token>
#include <thread>

#include "CorvaneRaveded/CallStop.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "RelayClientFixtures.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/RelayDoubleProofs.hpp"

// The client against the loopback relay double through the real libcurl transport: every proof
// is checked by the double, every answer carries a fresh nonce.

using namespace CorvaneRaveded;
using namespace RelayClientFixtures;
using TestSupport::RelayDouble;
using TestSupport::RelayDoubleAnswer;
using TestSupport::RelayDoubleScript;

namespace {

// Records, at each rotation, how many requests the relay had received by then.
class WitnessStore final : public DeviceSessionStateStoring {
 public:
  // Keeps a reference, so the relay has to outlive the store.
  explicit WitnessStore(const RelayDouble& relay) : relay_(relay) {}
  void save(const StoredDeviceIdentity& identity, const DeviceSession& session, ByteView nonce) override {
    inner.save(identity, session, nonce);
  }
  StoredDeviceSessionState load(const StoredDeviceIdentity& identity) override {
    loads.fetch_add(1);
    return inner.load(identity);
  }
  // The inner store rotates first, so a rotation that throws leaves no entry. The count is read
  // after the save: an entry of 2 means that the second answer's nonce was stored when two
  // requests had arrived.
  void rotateNonce(const StoredDeviceIdentity& identity, ByteView expected, ByteView replacement) override {
    inner.rotateNonce(identity, expected, replacement);
    std::lock_guard lock(mutex_);
    requestsSeenAtRotation.push_back(relay_.requests().size());
  }
  void clear() override { inner.clear(); }

  // Returns a copy taken under the lock, because claims made on other threads append to the list.
  std::vector<std::size_t> rotations() const {
    std::lock_guard lock(mutex_);
    return requestsSeenAtRotation;
  }

  // Public so that tests can read the stored state directly, without going through load() and
  // raising its count.
  InMemoryDeviceSessionStateStore inner;
  // Counted before the inner load runs, so a load that throws is counted too.
  std::atomic<int> loads{0};

 private:
  const RelayDouble& relay_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> requestsSeenAtRotation;
};

class RavededClientRelayTest : public ::testing::Test {
 protected:
  // The session is decoded from the device the relay has just provisioned, with the same key
  // registered there, so the first proof is made over the nonce the relay expects. Adopting with
  // an identity and a store also saves that first state, which the later rotations build on.
  RavededClientRelayTest() {
    const auto device = relay.provisionDevice(accountID, deviceID, key.publicKey().raw,
                                              key.publicKey().keyIDHex(KeyPurpose::deviceAuth));
    const auto session = DeviceSession::decode(StrictJSON::parseObject(RelayDouble::deviceSessionJSON(device)));
    identity = StoredDeviceIdentity{accountID, deviceID, relay.host()};
    client.adopt(DeviceAuthority(session, key), identity, store);
  }

  Bytes relayNonce() const { return relay.device(deviceID)->currentNonce; }
  Bytes storedNonce() const { return store->inner.stored()->currentDPoPNonce; }
  unsigned refreshes() const { return relay.device(deviceID)->refreshCount; }
  // Each call needs material of its own: the relay refuses a proof whose jti it has already seen.
  ProofMaterial fresh() const { return ProofMaterial::fresh(std::chrono::system_clock::now()); }

  // Gives the error back as a value, or nothing when the call succeeds. Exceptions of other types
  // pass through and fail the test.
  template <class Call>
  std::optional<RavededError> ravededErrorOf(Call&& call) {
    try {
      call();
    } catch (const RavededError& error) {
      return error;
    }
    return std::nullopt;
  }

  // The order of these members matters: the store takes a reference to the relay and the client is
  // built from its host and transport, so the relay comes first. Destruction runs in reverse, and
  // the relay goes last.
  RelayDouble relay;
  DeviceAuthKeyPair key;
  StoredDeviceIdentity identity;
  std::shared_ptr<WitnessStore> store = std::make_shared<WitnessStore>(relay);
  RavededClient client{RavededEndpoint::fromHost(relay.host()), relay.makeTransport()};
};

TEST_F(RavededClientRelayTest, EachAnswersNonceIsPersistedBeforeTheNextCallIsSent) {
  for (int call = 1; call <= 3; ++call) {
    client.claimEnvelopes(0, fresh());
    EXPECT_EQ(storedNonce(), relayNonce());
    EXPECT_EQ(relay.requests().back().answeredNonce, CanonicalBase64::encode(relayNonce()));
  }
  // Rotation n must find exactly n requests at the relay. Had the first nonce been stored only
  // after the second request was sent, the list would begin with 2.
  EXPECT_EQ(store->rotations(), (std::vector<std::size_t>{1, 2, 3}));
  for (const auto& record : relay.requests()) EXPECT_FALSE(record.refusal);
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(RavededClientRelayTest, EnvelopesTravelFromPublicationToAcknowledgement) {
  const Bytes payload = bytesOf("sealed package bytes");
  // The device publishes to itself, so the same client can claim the envelope further down.
  const auto published = client.publishEnvelope(dizevuID, deviceID, payload, idempotencyKey, fresh());
  EXPECT_EQ(published.status, OperationResult::Status::waiting);
  ASSERT_TRUE(published.resourceID);
  // The same key again gets the first answer back.
  EXPECT_EQ(client.publishEnvelope(dizevuID, deviceID, payload, idempotencyKey, fresh()), published);

  const auto claimed = client.claimEnvelopes(0, fresh());
  // One envelope after two publications: the repeated idempotency key did not create a second one,
  // although each request carried a fresh proof.
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].canonicalPayloadBytes(), payload);

  EXPECT_EQ(client.getDelivery(*published.resourceID, fresh()).state, DeliveryResult::State::waiting);
  const auto updated = client.updateDelivery(*published.resourceID, DeliveryResult::State::completed, payloadHash,
                                             std::string(64, '1'), fresh());
  EXPECT_EQ(updated.status, OperationResult::Status::completed);
  EXPECT_EQ(client.getDelivery(*published.resourceID, fresh()).state, DeliveryResult::State::completed);

  EXPECT_EQ(client.acknowledgeEnvelope(claimed[0].id, claimed[0].payloadHash, fresh()).status,
            OperationResult::Status::completed);
  EXPECT_TRUE(client.claimEnvelopes(0, fresh()).empty());
  // The first acknowledgement removed the envelope, so repeating it gives 404. That refusal does
  // not cost the chain its nonce either, as the refresh count below shows.
  const auto gone = ravededErrorOf([&] { client.acknowledgeEnvelope(claimed[0].id, claimed[0].payloadHash, fresh()); });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status(), 404);
  EXPECT_EQ(gone->envelope()->code, APIErrorEnvelope::Code::notFound);
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(RavededClientRelayTest, ARefusalWithANonceRotatesItAndTheNextCallNeedsNoRefresh) {
  client.publishEnvelope(dizevuID, deviceID, bytesOf("p"), idempotencyKey, fresh());
  const auto envelope = client.claimEnvelopes(0, fresh()).at(0);
  // Sixty-four zeros are well formed as a hash but do not match the claimed payload, so the relay
  // answers 412 and leaves the envelope in place for the correct acknowledgement below.
  const auto refused = ravededErrorOf([&] { client.acknowledgeEnvelope(envelope.id, std::string(64, '0'), fresh()); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 412);
  EXPECT_EQ(refused->envelope()->code, APIErrorEnvelope::Code::conflict);
  EXPECT_EQ(storedNonce(), relayNonce());

  client.acknowledgeEnvelope(envelope.id, envelope.payloadHash, fresh());
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(RavededClientRelayTest, AProofTheRelayRefusesSurfacesAsItsErrorEnvelope) {
  // Used for both calls on purpose of the check: the second proof is over a new nonce but repeats
  // the jti, and that alone gets it refused.
  const auto material = fresh();
  client.claimEnvelopes(0, material);
  const auto replayed = ravededErrorOf([&] { client.claimEnvelopes(0, material); });
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->kind(), RavededError::Case::api);
  EXPECT_EQ(replayed->status(), 401);
  EXPECT_EQ(replayed->envelope()->code, APIErrorEnvelope::Code::notAuthorised);
  EXPECT_EQ(relay.requests().back().refusal, "DPoP jti reused");
  // The refusal's nonce was kept: the next call goes straight through.
  client.claimEnvelopes(0, fresh());
  EXPECT_EQ(refreshes(), 0u);
}

// A relay that stops honouring the session's nonce answers AUTH_REQUIRED with a new one: that nonce
// is kept, and the next call refreshes the session with it and then succeeds.
TEST_F(RavededClientRelayTest, AfterAuthRequiredTheNextCallRefreshesInsteadOfFailingForever) {
  // Changes the relay's side alone. The client and the store still hold the old nonce, so the next
  // proof is over one the relay does not expect.
  relay.withState([](TestSupport::RelayDoubleState& state) { state.devices[deviceID].currentNonce = Bytes(32, 0xEE); });
  const auto refused = ravededErrorOf([&] { client.claimEnvelopes(0, fresh()); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->envelope()->code, APIErrorEnvelope::Code::authRequired);
  EXPECT_EQ(storedNonce(), relayNonce());

  // The store has the new nonce but the chain was left empty, so this call loads the stored state,
  // refreshes once and then claims.
  EXPECT_TRUE(client.claimEnvelopes(0, fresh()).empty());
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(store->loads.load(), 1);
  EXPECT_EQ(storedNonce(), relayNonce());
  // A refresh replaces the refresh token as well as the nonce. If the store kept the old token,
  // the next recovery would present one the relay has already replaced.
  EXPECT_EQ(store->inner.stored()->refreshToken.revealForAuthorization(), relay.device(deviceID)->refreshToken);
}

TEST_F(RavededClientRelayTest, ARedirectIsARefusalAndIsNotFollowed) {
  RelayDoubleAnswer redirect = RelayDoubleAnswer::json(302, "");
  redirect.headers = {{"Location", relay.origin() + "/elsewhere"}};
  relay.enqueueScript({"GET", "/envelopes", redirect, true});
  // The status surfaces, not a missing nonce, so this scripted answer has to carry one; the stored
  // nonce compared below confirms that it was kept.
  EXPECT_EQ(ravededErrorOf([&] { client.claimEnvelopes(0, fresh()); }), RavededError::unexpectedStatus(302));
  EXPECT_TRUE(relay.requestsTo("GET", "/elsewhere").empty());
  EXPECT_EQ(storedNonce(), relayNonce());
}

TEST_F(RavededClientRelayTest, AnOversizedAnswerIsRefusedAndTheChainRecovers) {
  auto options = relay.transportOptions();
  // The cap is 65,536 bytes, and the scripted body is 100 * 1024 spaces between two brackets,
  // 102,402 bytes. It is valid JSON for an empty list, so its size is the one thing that can get
  // it refused.
  options.maxResponseBodyBytes = 64 * 1024;
  RavededClient capped(RavededEndpoint::fromHost(relay.host()), std::make_shared<CurlTransport>(options));
  const auto device = relay.device(deviceID);
  const auto session = DeviceSession::decode(StrictJSON::parseObject(RelayDouble::deviceSessionJSON(*device)));
  // From here the capped client alone makes calls. The fixture's client holds the same nonce, and
  // using both would spend it twice.
  capped.adopt(DeviceAuthority(session, key), identity, store);

  relay.enqueueScript({"GET", "/envelopes", RelayDoubleAnswer::json(200, "[" + std::string(100 * 1024, ' ') + "]"), false});
  try {
    capped.claimEnvelopes(0, fresh());
    FAIL();
  } catch (const RavededTransportError& error) {
    EXPECT_EQ(error.errorCase(), RavededTransportError::Case::responseTooLarge);
  }
  // The transport threw before the client had a nonce from the answer, so the chain is empty. The
  // store still holds the earlier nonce, and one refresh from it restores the chain.
  EXPECT_TRUE(capped.claimEnvelopes(0, fresh()).empty());
  EXPECT_EQ(refreshes(), 1u);
}

// MARK: Concurrency

// What a publication's caller keeps of it is marked right before the request is built, once per call,
// with nothing of it at the relay yet. A mark that refuses keeps the request from being sent and hands
// its error on; the nonce it was given was never spent, so the chain keeps it and the next call needs
// no refresh.
TEST_F(RavededClientRelayTest, APublicationIsMarkedOnceBeforeItLeavesAndARefusingMarkSendsNothing) {
  const std::string posts = "/dizevus/" + dizevuID + "/envelopes";
  const Bytes payload = bytesOf("sealed package bytes");
  {
    std::vector<std::size_t> postsSeenAtMark;
    // The mark stays in force until the end of this block. Two publications run under it but the
    // list ends as {0}: it ran once, before the first POST reached the relay, and not again for
    // the second.
    const CallStop::BeforeCommit mark([&] { postsSeenAtMark.push_back(relay.requestsTo("POST", posts).size()); });
    client.publishEnvelope(dizevuID, deviceID, payload, idempotencyKey, fresh());
    client.publishEnvelope(dizevuID, deviceID, payload, std::string(64, '7'), fresh());
    EXPECT_EQ(postsSeenAtMark, std::vector<std::size_t>{0});
  }
  EXPECT_EQ(relay.requestsTo("POST", posts).size(), 2u);

  // Two ways for a mark to refuse: the stop the client itself uses, and an unrelated error that
  // must come out with its own message.
  const struct {
    const char* name;
    std::function<void()> refuse;
  } refusals[] = {
      {"stopped", [] { throw CallStopped(); }},
      {"another error", [] { throw std::runtime_error("store unreadable"); }},
  };
  // Both rows use the same new idempotency key. Since neither request leaves, the POST count stays
  // at the 2 reached above.
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    const Bytes nonce = relayNonce();
    const CallStop::BeforeCommit mark(row.refuse);
    std::stop_source caller;
    const CallStop::Scope scope(caller.get_token());
    try {
      client.publishEnvelope(dizevuID, deviceID, payload, std::string(64, '8'), fresh());
      ADD_FAILURE() << "published";
    } catch (const CallStopped&) {
      EXPECT_STREQ(row.name, "stopped");
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "store unreadable");
    }
    // Not committed: the caller's stop still holds the call back.
    caller.request_stop();
    // A committed call would run on in spite of the stop, so a claim that throws here proves that
    // the refused mark did not count as a commitment.
    EXPECT_THROW(client.claimEnvelopes(0, fresh()), CallStopped);
    EXPECT_EQ(relay.requestsTo("POST", posts).size(), 2u);
    EXPECT_EQ(relayNonce(), nonce);
  }
  // The mark and the scope ended with the loop body, so this claim runs freely and finds the
  // envelopes published at the start.
  EXPECT_FALSE(client.claimEnvelopes(0, fresh()).empty());
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_EQ(storedNonce(), relayNonce());
  for (const auto& record : relay.requests()) EXPECT_FALSE(record.refusal) << record.request.target;
}

// Adds the means to put callers in line in a known order: start a claim on its own thread, wait
// until the client counts it as waiting, then start the next.
class RavededClientConcurrencyTest : public RavededClientRelayTest {
 protected:
  // The 503 brings neither a nonce nor an error envelope, so the client reports the missing nonce
  // and is left with an empty chain, while the store keeps its last nonce.
  void emptyTheChain() {
    relay.enqueueScript({"GET", "/envelopes", RelayDoubleAnswer::json(503, "busy"), false});
    EXPECT_EQ(ravededErrorOf([&] { client.claimEnvelopes(0, fresh()); }), RavededError::missingDPoPNonce());
  }

  // The wait value doubles as the caller's label: claimOrder() reads it back from the query. The
  // proof material is made on the new thread.
  std::future<std::vector<RavededEnvelope>> claimInThread(int wait) {
    return std::async(std::launch::async, [this, wait] { return client.claimEnvelopes(wait, fresh()); });
  }

  // Polls for an exact count, for at least five seconds (5000 sleeps of 1 ms), then gives up with
  // false. Callers assert the result, as going on without it would leave the order of the line to
  // chance.
  bool waitForWaiters(std::size_t count) {
    for (int i = 0; i < 5000; ++i) {
      if (client.waitingDeviceCallCount() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Follows the relay's log, so it gives the order of arrival and not the order in which the
  // threads started. Paths other than refresh and claim are left out.
  std::vector<std::string> claimOrder() const {
    std::vector<std::string> order;
    for (const auto& record : relay.requests()) {
      if (record.request.operationPath == "/device-sessions/refresh") order.push_back("refresh");
      if (record.request.operationPath == "/envelopes") order.push_back(record.request.queryValue("wait").value_or("?"));
    }
    return order;
  }
};

// The caller that finds the chain empty refreshes once; callers arriving meanwhile wait behind the
// refresh and then go in arrival order, the recovering caller's own retry last.
TEST_F(RavededClientConcurrencyTest, OneRefreshThenTheCallsInArrivalOrder) {
  emptyTheChain();
  // Drops the 503 claim from the log, so that claimOrder() begins with the refresh.
  relay.clearRequests();
  // Set before the first claim starts, so its refresh is certain to be held while the others
  // queue.
  relay.holdNext("POST", "/device-sessions/refresh");
  auto first = claimInThread(1);
  ASSERT_TRUE(relay.waitUntilHeld());
  auto second = claimInThread(2);
  ASSERT_TRUE(waitForWaiters(1));
  auto third = claimInThread(3);
  ASSERT_TRUE(waitForWaiters(2));
  auto fourth = claimInThread(4);
  ASSERT_TRUE(waitForWaiters(3));
  relay.releaseHeld();

  for (auto* call : {&first, &second, &third, &fourth}) EXPECT_NO_THROW(call->get());
  // Caller 1 finds the chain empty and sends the refresh while 2, 3 and 4 line up. Once it is
  // done, caller 1 joins behind them, hence 2, 3, 4, 1.
  EXPECT_EQ(claimOrder(), (std::vector<std::string>{"refresh", "2", "3", "4", "1"}));
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(store->loads.load(), 1);
  EXPECT_EQ(storedNonce(), relayNonce());
  for (const auto& record : relay.requests()) EXPECT_FALSE(record.refusal) << record.request.target;
}

TEST_F(RavededClientConcurrencyTest, CallersThatFindTheChainEmptyTogetherShareOneRefresh) {
  relay.holdNext("GET", "/envelopes");
  // The held claim will be answered without a nonce, so the two callers already in line find the
  // chain empty when their turn comes.
  relay.enqueueScript({"GET", "/envelopes", RelayDoubleAnswer::json(503, "busy"), false});
  auto emptying = claimInThread(1);
  ASSERT_TRUE(relay.waitUntilHeld());
  auto second = claimInThread(2);
  ASSERT_TRUE(waitForWaiters(1));
  auto third = claimInThread(3);
  ASSERT_TRUE(waitForWaiters(2));
  relay.releaseHeld();

  // The caller whose answer emptied the chain gets the error and is not retried. The three claims
  // at the relay are this one and one for each waiting caller.
  EXPECT_THROW(emptying.get(), RavededError);
  EXPECT_NO_THROW(second.get());
  EXPECT_NO_THROW(third.get());
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(relay.requestsTo("GET", "/envelopes").size(), 3u);
  EXPECT_EQ(storedNonce(), relayNonce());
}

// A publication whose caller left while it waited its turn behind a held call leaves the line and is
// never sent; the held call and the chain go on as before. Once a call's publication has left the
// device, the rest of the call goes through whatever its caller does, so that no message is half
// sent.
TEST_F(RavededClientConcurrencyTest, ACallWhoseCallerLeftWhileItWaitsItsTurnIsNeverSent) {
  const Bytes payload = bytesOf("sealed package bytes");
  relay.holdNext("GET", "/envelopes");
  auto held = claimInThread(1);
  ASSERT_TRUE(relay.waitUntilHeld());
  std::stop_source caller;
  auto publication = std::async(std::launch::async, [&] {
    // Opened inside the task, so the stop applies to this publication and not to the claim held on
    // another thread.
    const CallStop::Scope scope(caller.get_token());
    try {
      client.publishEnvelope(dizevuID, deviceID, payload, idempotencyKey, fresh());
      return std::string("sent");
    } catch (const CallStopped&) {
      return std::string("stopped");
    }
  });
  // Without this wait the stop could come before the publication joined the line, and leaving the
  // line would go untested.
  ASSERT_TRUE(waitForWaiters(1));
  caller.request_stop();
  // The claim ahead is still held at the relay, so the publication can finish here only by leaving
  // the line. The time limit turns a hang into a failure.
  ASSERT_EQ(publication.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(publication.get(), "stopped");
  EXPECT_EQ(client.waitingDeviceCallCount(), 0u);
  relay.releaseHeld();
  EXPECT_NO_THROW(held.get());
  EXPECT_TRUE(relay.requestsTo("POST", "/dizevus/" + dizevuID + "/envelopes").empty());

  // Sent, then its caller left: the call's further publications still go.
  std::stop_source leaving;
  {
    const CallStop::Scope scope(leaving.get_token());
    client.publishEnvelope(dizevuID, deviceID, payload, idempotencyKey, fresh());
    leaving.request_stop();
    // The first publication committed the call, so the stop requested in between does not hold
    // back the second, which has its own idempotency key.
    EXPECT_NO_THROW(client.publishEnvelope(dizevuID, deviceID, payload, std::string(64, '7'), fresh()));
  }
  EXPECT_EQ(relay.requestsTo("POST", "/dizevus/" + dizevuID + "/envelopes").size(), 2u);
  EXPECT_EQ(storedNonce(), relayNonce());
}

TEST_F(RavededClientConcurrencyTest, ManyCallersRotateOneChainWithoutAStaleProof) {
  std::vector<std::future<std::vector<RavededEnvelope>>> calls;
  // Twelve calls give waits of 0 to 11. The claims may reach the relay in any order, since nothing
  // here makes one thread wait for another.
  for (int i = 0; i < 12; ++i) calls.push_back(claimInThread(i % 31));
  for (auto& call : calls) EXPECT_NO_THROW(call.get());
  EXPECT_EQ(relay.requests().size(), 12u);
  for (const auto& record : relay.requests()) EXPECT_FALSE(record.refusal);
  // Each rotation was stored while its call still held the turn: before the next request arrived.
  std::vector<std::size_t> expected(12);
  // The list is 1 to 12 whichever thread goes first. A rotation made after giving up the turn
  // could find a later request already counted and break the sequence.
  for (std::size_t i = 0; i < 12; ++i) expected[i] = i + 1;
  EXPECT_EQ(store->rotations(), expected);
  EXPECT_EQ(storedNonce(), relayNonce());
}

}  // namespace
