/*
 * Runs the creation of a dizevu against a relay double and checks three results: the requests
 * sent, the roster that comes back and the registrations kept on the device. CreatorFixture enrols
 * a profile, resumes a runtime from it and then empties the double's request log, so index 0 is
 * the creator's first request. A test queues scripted answers or plants state in the double before
 * it calls create, because the creator talks to the relay within that call. Requests without a
 * script are answered from the double's own state. Refusals are told apart by how many requests
 * were logged, since they share one error value.
 */
#include "ZozoridOziza/LocalRavededDizevuCreator.hpp"

#include <gtest/gtest.h>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "RuntimeTestSupport.hpp"
#include "ZozoridOziza/RuntimeIdempotencyKey.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::Bytes;
using CorvaneRaveded::JSONValue;
using CorvaneRaveded::StoredMCPRegistration;
using RuntimeTesting::failureOf;
using RuntimeTesting::EnrolledProfile;
using TestSupport::RelayDouble;
using TestSupport::RelayDoubleAnswer;

using RuntimeTesting::aiID;
// The creation key is derived from this id, so two calls that both use it count as the same
// creation.
const std::string creatorRequestID = "ffeeddccbbaa99887766554433221100";

// Builds the relay's answer to a write. With nullopt the resource_id field is left out altogether,
// which differs from sending it empty or malformed.
std::string operationBody(const std::string& status, const std::optional<std::string>& resourceID,
                          const std::string& reason = "NONE") {
  JSONValue::Object object{{"contract_version", JSONValue::integer(1)},
                           {"reason", JSONValue::string(reason)},
                           {"request_id", JSONValue::string(std::string(32, '7'))},
                           {"status", JSONValue::string(status)}};
  if (resourceID) object["resource_id"] = JSONValue::string(*resourceID);
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(std::move(object)));
}

// A bootstrap roster intent as the relay states it.
std::string bootstrapIntentBody(const std::string& dizevuID, const std::string& state) {
  // The same id goes into the record and the outer field, so an intent built for another dizevu
  // agrees with itself and differs only from the id that was asked for.
  const Bytes record = CorvaneRaveded::bytesOf("{\"dizevu_id\":\"" + dizevuID + "\"}");
  // The hash covers this label, one zero byte and then the record, not the record alone. Changing
  // any of the three parts changes record_hash below.
  Bytes input = CorvaneRaveded::bytesOf("CORVANE-ROSTER-INTENT-BOOTSTRAP-HASH-V1");
  input.push_back(0);
  CorvaneRaveded::append(input, record);
  // Epoch 0 and 64 zeros stand for having no earlier roster, which is why the first published
  // roster has epoch 1.
  return CorvaneRaveded::StrictJSON::write(JSONValue::object({
      {"contract_version", JSONValue::integer(1)},
      {"dizevu_id", JSONValue::string(dizevuID)},
      {"intent_version", JSONValue::integer(1)},
      {"predecessor_epoch", JSONValue::integer(0)},
      {"predecessor_hash", JSONValue::string(std::string(64, '0'))},
      {"record", JSONValue::string(CorvaneRaveded::CanonicalBase64::encode(record))},
      {"record_format", JSONValue::string("DizevuBootstrapRosterIntentV1")},
      {"record_hash", JSONValue::string(CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(input)))},
      {"state", JSONValue::string(state)},
  }));
}

// The status and body are independent, so a script can pair a successful HTTP status with a body
// the creator must refuse.
TestSupport::RelayDoubleScript scriptedAnswer(std::string method, std::string path, int status, std::string body) {
  return {std::move(method), std::move(path), RelayDoubleAnswer::json(status, std::move(body)), true, false};
}

// The member order matters: enrolled is initialised with a reference to relay, and destruction
// runs in reverse, so the runtime goes first and the relay last.
struct CreatorFixture {
  RelayDouble relay;
  EnrolledProfile enrolled{relay};
  std::optional<ActiveRavededRuntime> runtime;

  explicit CreatorFixture(bool rotated = false) {
    // Rotation has to come before the resume, so that the runtime starts with wire generation 2
    // instead of 1.
    if (rotated) enrolled.rotateWire();
    runtime = enrolled.coordinator()->resumePersistedAuthority();
    // The AI is one this device publishes under its own key.
    relay.clearRequests();
  }
  LocalRavededDizevuCreator& creator() { return *runtime->dizevuCreator(); }
  std::vector<StoredMCPRegistration> registrations() { return runtime->localRegistrations(); }
  // The literal is split after \xBA because a hex escape takes in every hex digit that follows,
  // and the c of "cleo" is one. The defaults make two plain calls an exact repeat.
  std::string create(const std::string& name = "Equipo N\xC3\xBA" "cleo", const std::string& request = creatorRequestID) {
    return creator().createDizevu(name, {aiID}, request, AIProvider::codex);
  }
  // Lists the logged requests in order as "METHOD path". Headers and bodies are dropped and have
  // to be read from relay.requests().
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : relay.requests()) out.push_back(r.request.method + " " + r.request.operationPath);
    return out;
  }
};

TEST(LocalRavededDizevuCreatorTest, CreatesPublishesTheFirstRosterVerifiesAndRegisters) {
  CreatorFixture fixture;
  const std::string name = "  Equipo N\xC3\xBA" "cleo ";  // registered exactly as given
  const std::string dizevuID = fixture.create(name);
  // The length counts bytes, so 16 means 32 lower-case hex digits.
  EXPECT_TRUE(CorvaneRaveded::exactLowerHex(dizevuID, 16));

  const auto requests = fixture.relay.requests();
  const auto paths = fixture.paths();
  // Stops the test before the fixed indexes below could run past the end. Five is the four ordered
  // requests plus at least one read afterwards.
  ASSERT_GE(paths.size(), 5u);
  EXPECT_EQ(paths[0], "PUT /devices/self/agents/" + aiID);
  EXPECT_EQ(paths[1], "POST /dizevus");
  EXPECT_EQ(paths[2], "GET /dizevus/" + dizevuID + "/roster-intent");
  EXPECT_EQ(paths[3], "PUT /dizevus/" + dizevuID + "/rosters/1");
  // After the publication only reads below this dizevu may follow, however many there are. rfind
  // with position 0 matches only at the start of the string.
  for (std::size_t i = 4; i < paths.size(); ++i) EXPECT_EQ(paths[i].rfind("GET /dizevus/" + dizevuID + "/", 0), 0u);
  // The streamed text is evaluated only when the expectation fails, so an empty refusal is never
  // dereferenced.
  for (const auto& r : requests) EXPECT_FALSE(r.refusal) << *r.refusal;

  // This key depends on the AI and its provider but not on the request id or name, so it stays the
  // same across different creations.
  EXPECT_EQ(requests[0].request.header("Idempotency-Key"),
            runtimeIdempotencyKey(RuntimeIdempotencyLabel::agentBootstrap,
                                  {idempotencyField(aiID), idempotencyField("CODEX")}));
  // The name enters the key with its outer spaces, so trimming it anywhere on the way would change
  // the key.
  EXPECT_EQ(requests[1].request.header("Idempotency-Key"),
            runtimeIdempotencyKey(RuntimeIdempotencyLabel::createRequest,
                                  {idempotencyField(creatorRequestID), idempotencyField(name), idempotencyField(aiID)}));
  // The lambda returns the rosters by value, so they can be examined after the call on the
  // double's state has ended.
  const auto published = fixture.relay.withState([&](TestSupport::RelayDoubleState& state) {
    EXPECT_EQ(state.dizevus.at(dizevuID).intent.state, "FULFILLED");
    EXPECT_EQ(state.agents.at(aiID).provider, "CODEX");
    return state.rosters.at(dizevuID);
  });
  ASSERT_EQ(published.size(), 1u);
  // A roster publication is keyed by the hash of the signed record itself.
  EXPECT_EQ(requests[3].request.header("Idempotency-Key"),
            CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(published[0].record)));
  // The precondition is the quoted predecessor hash, all zeros here because no roster precedes
  // epoch 1.
  EXPECT_EQ(requests[3].request.header("If-Match"), "\"" + std::string(64, '0') + "\"");

  // This is the roster as the runtime holds it, checked apart from the record stored in the
  // double.
  const auto roster = fixture.runtime->latestRoster(dizevuID);
  EXPECT_EQ(roster.epoch, 1u);
  EXPECT_EQ(roster.members, (std::vector{fixture.enrolled.member(aiID, 1)}));
  EXPECT_EQ(roster.signerDeviceID, RuntimeTesting::bytesOfHex(fixture.enrolled.deviceID));

  // Comparing the whole vector also rules out a second registration.
  EXPECT_EQ(fixture.registrations(),
            (std::vector<StoredMCPRegistration>{{fixture.enrolled.accountID, fixture.enrolled.deviceID, aiID, dizevuID,
                                                 name, AIProvider::codex}}));
}

// A repeat reaches the same dizevu because its keys are equal. The first run left the intent
// FULFILLED, so the creator goes from reading the intent to reading the roster without publishing
// again.
TEST(LocalRavededDizevuCreatorTest, ARepeatSendsTheSameKeysAndSkipsTheFulfilledRoster) {
  CreatorFixture fixture;
  const std::string first = fixture.create();
  const auto firstRequests = fixture.relay.requests();
  fixture.relay.clearRequests();

  const std::string again = fixture.create();
  EXPECT_EQ(again, first);
  const auto paths = fixture.paths();
  const auto requests = fixture.relay.requests();
  EXPECT_EQ(paths[0], "PUT /devices/self/agents/" + aiID);
  EXPECT_EQ(paths[1], "POST /dizevus");
  EXPECT_EQ(paths[2], "GET /dizevus/" + first + "/roster-intent");
  // The agent publication is also a PUT, but under /devices/, so it does not match this search.
  for (const auto& path : paths) EXPECT_EQ(path.find("PUT /dizevus/"), std::string::npos) << path;
  EXPECT_EQ(requests[0].request.header("Idempotency-Key"), firstRequests[0].request.header("Idempotency-Key"));
  EXPECT_EQ(requests[1].request.header("Idempotency-Key"), firstRequests[1].request.header("Idempotency-Key"));
  // Registering the same dizevu again must not add a second entry.
  EXPECT_EQ(fixture.registrations().size(), 1u);

  // Another request id changes only the creation key, and so makes another dizevu.
  fixture.relay.clearRequests();
  // Only the last digit of the request id differs from the default; the name and the AI are the
  // same.
  const std::string other = fixture.create("Equipo N\xC3\xBA" "cleo", "ffeeddccbbaa99887766554433221101");
  EXPECT_NE(other, first);
  const auto third = fixture.relay.requests();
  EXPECT_EQ(third[0].request.header("Idempotency-Key"), firstRequests[0].request.header("Idempotency-Key"));
  EXPECT_NE(third[1].request.header("Idempotency-Key"), firstRequests[1].request.header("Idempotency-Key"));
  EXPECT_EQ(fixture.registrations().size(), 2u);
}

// The generation in the member row has to follow the runtime's current keys. A row fixed at 1
// would pass the unrotated tests and fail here.
TEST(LocalRavededDizevuCreatorTest, TheRosterRowNamesTheRuntimesWireGeneration) {
  CreatorFixture fixture(/*rotated=*/true);
  ASSERT_EQ(fixture.runtime->wireGeneration(), 2u);
  const std::string dizevuID = fixture.create();
  const auto roster = fixture.runtime->latestRoster(dizevuID);
  ASSERT_EQ(roster.members.size(), 1u);
  EXPECT_EQ(roster.members[0].keyGeneration, 2u);
  EXPECT_EQ(roster.members[0], fixture.enrolled.member(aiID, 2));
}

TEST(LocalRavededDizevuCreatorTest, RefusalsLeaveNoRegistration) {
  // Scripts for the later steps need the dizevu id in their path before it exists, so the double
  // is told to hand out this one next.
  const std::string known = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  struct Case {
    const char* name;
    std::function<void(CreatorFixture&)> prepare;
    std::size_t requests;  // how many reached the relay before the refusal
  };
  // The counts follow the order of the steps: 1 is the agent publication, 2 adds the creation, 3
  // the intent read and 4 the roster publication. The refused request is included.
  const Case cases[] = {
      {"agent publication waiting",
       [](CreatorFixture& f) {
         // HTTP 200 is not enough; an operation that is still WAITING counts as a refusal.
         f.relay.enqueueScript(scriptedAnswer("PUT", "/devices/self/agents/" + aiID, 200, operationBody("WAITING", aiID)));
       },
       1},
      {"agent publication for another AI",
       [](CreatorFixture& f) {
         f.relay.enqueueScript(
             scriptedAnswer("PUT", "/devices/self/agents/" + aiID, 200, operationBody("COMPLETED", std::string(32, 'e'))));
       },
       1},
      {"creation with an upper-case resource id",
       [](CreatorFixture& f) {
         // The length is right and the digits are valid hex, so only the upper case can cause the
         // refusal.
         f.relay.enqueueScript(scriptedAnswer("POST", "/dizevus", 201, operationBody("COMPLETED", std::string(32, 'A'))));
       },
       2},
      {"creation with a short resource id",
       [](CreatorFixture& f) {
         // Thirty lower-case digits make 15 bytes, one short of an id.
         f.relay.enqueueScript(scriptedAnswer("POST", "/dizevus", 201, operationBody("COMPLETED", std::string(30, 'a'))));
       },
       2},
      {"creation without a resource id",
       [](CreatorFixture& f) {
         f.relay.enqueueScript(scriptedAnswer("POST", "/dizevus", 201, operationBody("COMPLETED", std::nullopt)));
       },
       2},
      {"creation rejected",
       [](CreatorFixture& f) {
         // The refusal sits in the body of a 201, so it becomes the bootstrap error. A real 403
         // surfaces as an API error instead, as RelayRefusalsPassThroughUnchanged shows.
         f.relay.enqueueScript(
             scriptedAnswer("POST", "/dizevus", 201, operationBody("REJECTED", std::nullopt, "NOT_AUTHORISED")));
       },
       2},
      {"an intent of another dizevu",
       [&known](CreatorFixture& f) {
         // The creation itself is answered by the double with the known id; only the intent read
         // after it is scripted.
         f.relay.withState([&](TestSupport::RelayDoubleState& s) { s.nextDizevuIDs = {known}; });
         f.relay.enqueueScript(scriptedAnswer("GET", "/dizevus/" + known + "/roster-intent", 200,
                                      bootstrapIntentBody(std::string(32, 'c'), "PENDING")));
       },
       3},
      {"a cancelled intent",
       [&known](CreatorFixture& f) {
         f.relay.withState([&](TestSupport::RelayDoubleState& s) { s.nextDizevuIDs = {known}; });
         // The ids and hash are right here, so the state alone leads to the refusal.
         f.relay.enqueueScript(
             scriptedAnswer("GET", "/dizevus/" + known + "/roster-intent", 200, bootstrapIntentBody(known, "CANCELLED")));
       },
       3},
      {"roster publication waiting",
       [&known](CreatorFixture& f) {
         f.relay.withState([&](TestSupport::RelayDoubleState& s) { s.nextDizevuIDs = {known}; });
         // The double answers the first three steps normally, so the creator has already signed
         // and sent a roster when it meets this answer.
         f.relay.enqueueScript(
             scriptedAnswer("PUT", "/dizevus/" + known + "/rosters/1", 200, operationBody("WAITING", known)));
       },
       4},
      {"roster publication for another dizevu",
       [&known](CreatorFixture& f) {
         f.relay.withState([&](TestSupport::RelayDoubleState& s) { s.nextDizevuIDs = {known}; });
         f.relay.enqueueScript(scriptedAnswer("PUT", "/dizevus/" + known + "/rosters/1", 200,
                                      operationBody("COMPLETED", std::string(32, 'c'))));
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps scripts, logged requests and registrations from leaking
    // into the next.
    CreatorFixture fixture;
    c.prepare(fixture);
    EXPECT_EQ(failureOf<RavededRuntimeError>([&] { fixture.create(); }),
              RavededRuntimeError::dizevuBootstrapRejected());
    // Tells the cases apart: a refusal at the wrong step would raise the same error but give
    // another count.
    EXPECT_EQ(fixture.relay.requests().size(), c.requests);
    EXPECT_TRUE(fixture.registrations().empty());
  }
}

TEST(LocalRavededDizevuCreatorTest, NotExactlyOneAIFailsBeforeAnythingIsSent) {
  CreatorFixture fixture;
  // Covers both sides of the limit, with no AI and with two.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{aiID, std::string(32, 'e')}}) {
    // Calls the creator directly because the fixture's create passes exactly one AI.
    EXPECT_EQ(failureOf<RavededRuntimeError>(
                  [&] { fixture.creator().createDizevu("x", ids, creatorRequestID, AIProvider::codex); }),
              RavededRuntimeError::dizevuBootstrapRejected());
  }
  // Checked after the loop, so it covers both calls.
  EXPECT_TRUE(fixture.relay.requests().empty());
}

TEST(LocalRavededDizevuCreatorTest, RelayRefusalsPassThroughUnchanged) {
  CreatorFixture fixture;
  // The error comes out as a RavededError with its status kept, not wrapped in the
  // RavededRuntimeError used for answers the creator itself rejects.
  fixture.relay.enqueueScript({"POST", "/dizevus", RelayDoubleAnswer::error(403, "NOT_AUTHORISED"), true, false});
  const auto error = failureOf<CorvaneRaveded::RavededError>([&] { fixture.create(); });
  EXPECT_EQ(error.kind(), CorvaneRaveded::RavededError::Case::api);
  EXPECT_EQ(error.status(), 403);
  EXPECT_TRUE(fixture.registrations().empty());
}

// Plants a properly signed roster in which the requested AI is a member but belongs to another
// device. Registering it here would tie this device to an AI it does not carry.
TEST(LocalRavededDizevuCreatorTest, AVerifiedRosterWhoseLocalAIIsAnotherIsRefused) {
  CreatorFixture fixture;
  const std::string known = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  const std::string localOther = std::string(32, '9');
  // The requested AI runs on another device; this device carries a different AI.
  CorvaneRaveded::LocalWireIdentity otherWire;
  const std::string otherDevice = TestSupport::relayDoubleRandomHex(16);
  auto otherKeys = otherWire.exportPrivateForKeychain();
  // The identity record is signed with the other device's own key and carries its public keys, so
  // the remote row below has a matching identity.
  const Bytes otherRecord = CorvaneRaveded::WireCrypto::identityRecord(
      RuntimeTesting::bytesOfHex(otherDevice), otherWire.encryptPublicKey(), otherWire.signPublicKey(),
      otherKeys.signing, 1'760'000'000, 1);
  // Starts from the row this device would have, then replaces the device and both key ids so that
  // the row points wholly to the other device.
  CorvaneRaveded::WireRoster::Member remote = fixture.enrolled.member(aiID);
  remote.deviceID = RuntimeTesting::bytesOfHex(otherDevice);
  remote.encKeyID = CorvaneRaveded::WireCrypto::keyID(1, otherWire.encryptPublicKey());
  remote.signKeyID = CorvaneRaveded::WireCrypto::keyID(2, otherWire.signPublicKey());
  remote.role = CorvaneRaveded::WireRoster::Role::member;
  auto ownKeys = fixture.enrolled.wire.exportPrivateForKeychain();
  // This device signs the roster with its own key at epoch 1 over a zero predecessor, so the
  // refusal rests on which AI is local and not on a bad signature.
  const Bytes record = CorvaneRaveded::WireRoster::signedRoster(
      RuntimeTesting::bytesOfHex(known), 1, Bytes(32, 0), 1'760'000'000,
      RuntimeTesting::bytesOfHex(fixture.enrolled.deviceID), fixture.enrolled.member(localOther).signKeyID,
      {fixture.enrolled.member(localOther), remote}, ownKeys.signing);
  // The identity, the roster and the next id are all set before create runs, so the creation leads
  // straight to the planted roster.
  fixture.relay.withState([&](TestSupport::RelayDoubleState& s) {
    s.nextDizevuIDs = {known};
    s.identities[otherDevice] = {{1, CorvaneRaveded::WireCrypto::sha256(otherRecord), otherRecord}};
    s.rosters[known] = {{1, CorvaneRaveded::WireRoster::hash(record), record}};
  });
  // FULFILLED makes the creator skip its own publication and read the planted roster.
  fixture.relay.enqueueScript(
      scriptedAnswer("GET", "/dizevus/" + known + "/roster-intent", 200, bootstrapIntentBody(known, "FULFILLED")));

  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { fixture.create(); }), RavededRuntimeError::dizevuBootstrapRejected());
  // Publishing would mean the planted roster was not the one being judged.
  for (const auto& path : fixture.paths()) EXPECT_NE(path, "PUT /dizevus/" + known + "/rosters/1");
  EXPECT_TRUE(fixture.registrations().empty());
}

}  // namespace
}  // namespace ZozoridOziza
