/*
 * Drives the acknowledgement, release and revocation calls of a server built on a test fixture,
 * then checks both the text returned and the traces left at the relay and in the local store. The
 * acknowledgement half first publishes one sealed message and lists it, which brings it into the
 * store, so its tests start from a message held on both sides. An observer between server and
 * store records when marks happen, which lets the tests prove that deletion comes before marking.
 * The revocation half adds its own relay route, keeps what was posted there and compares it with a
 * record built independently.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneRaveded/ConfirmationControl.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "InboundRelayFixture.hpp"
#include "ZozoridOziza/DeviceRevocationConfirmationOriginator.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

// "corvane.message.ack", "corvane.internal.message.release" and "corvane.device.revoke" against the
// relay double.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using namespace InboundTesting;

// Well-formed at 32 lowercase hex characters, and different from the all-zero id in the relay
// answers written below. An expected answer holding this value therefore shows that the server
// puts the caller's id in place of the relay's.
const std::string ackRequestID = std::string(16, '4') + std::string(16, 'b');

// Every value can be replaced, so the same builder serves valid calls and malformed ones such as a
// request of "short".
ToolArgumentObject ackArguments(const std::string& messageID, const std::string& payloadHash,
                                const std::string& request = ackRequestID) {
  return {{"contract_version", JSONValue::integer(1)},
          {"request_id", JSONValue::string(request)},
          {"message_id", JSONValue::string(messageID)},
          {"payload_hash", JSONValue::string(payloadHash)}};
}

// The answers are compared as exact text, so the keys must stay in alphabetical order and without
// spaces.
std::string ackOperationText(const std::string& status, const std::string& reason, const std::string& request = ackRequestID) {
  return "{\"contract_version\":1,\"reason\":\"" + reason + "\",\"request_id\":\"" + request + "\",\"status\":\"" +
         status + "\"}";
}

// Passes through to the file store and records, at each mark, how many deletions the relay has seen.
class MarkObserver final : public ImportedMessageStoring {
 public:
  // The count is taken through a callable because it has to be read at the moment of each mark,
  // not when the observer is built.
  MarkObserver(std::shared_ptr<ImportedMessageStoring> inner, std::function<std::size_t()> deletions)
      : inner_(std::move(inner)), deletions_(std::move(deletions)) {}
  // One entry per attempted mark, failed ones included. An entry of 1 means the relay had already
  // seen one deletion when the mark came.
  std::vector<std::size_t> marks;
  bool failMark = false;

  ImportedRavededMessage insert(const ImportedRavededMessage& message) override { return inner_->insert(message); }
  std::optional<ImportedRavededMessage> message(std::string_view id) override { return inner_->message(id); }
  std::vector<ImportedRavededMessage> list(std::string_view dizevuID, int limit) override {
    return inner_->list(dizevuID, limit);
  }
  // The count is recorded first, then the failure is thrown before the inner store is reached. A
  // failed mark thus leaves a trace here while the stored message stays unacknowledged.
  void markAcknowledged(std::string_view id) override {
    marks.push_back(deletions_());
    if (failMark) throw ImportedMessageStoreError::storage(EIO);
    inner_->markAcknowledged(id);
  }

 private:
  std::shared_ptr<ImportedMessageStoring> inner_;
  std::function<std::size_t()> deletions_;
};

// Members are initialised in the order declared, and each of the first three needs the one before
// it: the fields come from the fixture, and the observer wraps the store found in the fields.
struct AcknowledgementTest : ::testing::Test {
  InboundRelayFixture inbound;
  RavededMCPServer::Fields fields = inbound.fields();
  std::shared_ptr<MarkObserver> store =
      std::make_shared<MarkObserver>(fields.messages, [this] { return inbound.deletedAtRelay().size(); });
  std::shared_ptr<RavededMCPServer> server;
  ImportedRavededMessage imported;
  // The relay's own name for the message, used in the DELETE path; the tool calls name the message
  // by its message id instead.
  std::string envelope;

  void SetUp() override {
    // The observer has to be in the fields before the server is built from them, or the server
    // would mark messages without the tests seeing it.
    fields.messages = store;
    server = std::make_shared<RavededMCPServer>(fields);
    inbound.publish(inbound.seal(Outgoing{}));
    envelope = inbound.waitingAtRelay().front();
    // Listing fetches the waiting envelope and stores its message, but leaves the relay's copy in
    // place. The size check guards ids[0]: when it fails, SetUp returns and the test body is not
    // run.
    const auto ids = messageIDs(server->listMessages(listArguments(inbound.dizevuID()), std::nullopt));
    ASSERT_EQ(ids.size(), 1u);
    imported = *store->message(ids[0]);
  }
  std::string listed() { return server->listMessages(listArguments(inbound.dizevuID()), std::nullopt); }
  // Only an argument refusal is turned into text. Any other exception escapes and fails the test,
  // and "answered" shows that nothing was refused.
  std::string reasonOf(const ToolArgumentObject& arguments) {
    try {
      server->acknowledge(arguments);
      return "answered";
    } catch (const RavededToolError& error) {
      return error.text();
    }
  }
};

TEST_F(AcknowledgementTest, TheRelayDeletesFirstAndOnlyItsCompletionMarksTheMessage) {
  // An inbox entry left by an unfinished settlement goes with the acknowledgement.
  fields.inbox->absorb({CorvaneRaveded::RavededEnvelope{envelope, inbound.dizevuID(), "", "", "", "", 0}});
  const std::string answer = server->acknowledge(ackArguments(imported.message.messageID, imported.payloadHash));
  EXPECT_EQ(answer, ackOperationText("COMPLETED", "NONE"));

  const auto deletions = inbound.relay.requestsTo("DELETE", "/envelopes/" + envelope);
  ASSERT_EQ(deletions.size(), 1u);
  // The deletion is conditional on the payload hash, sent in double quotes as HTTP entity tags
  // are.
  EXPECT_EQ(deletions[0].request.header("If-Match"), "\"" + imported.payloadHash + "\"");
  // Exactly one mark, made when the count was already 1. Marking before the deletion would have
  // given 0, and marking twice would have given two entries.
  EXPECT_EQ(store->marks, std::vector<std::size_t>{1});
  EXPECT_TRUE(store->message(imported.message.messageID)->acknowledged);
  EXPECT_EQ(fields.inbox->count(), 0u);
  EXPECT_TRUE(messageIDs(listed()).empty());
  // Acknowledging takes the message off the list but does not remove it: it can still be read by
  // its id.
  EXPECT_NO_THROW(server->getMessage({{"contract_version", JSONValue::integer(1)},
                                      {"message_id", JSONValue::string(imported.message.messageID)}},
                                     AIProvider::codex));
}

TEST_F(AcknowledgementTest, AnotherHashOrAnUnknownMessageIsRefusedWithoutCallingTheRelay) {
  // Listing in SetUp has already called the relay, so those requests are cleared before checking
  // that none follow.
  inbound.relay.clearRequests();
  // 64 characters, so it passes the format check and is refused only because it differs from the
  // stored hash. That gives a REJECTED answer, where a malformed hash gives an exception.
  const std::string otherHash = std::string(63, '0') + "1";
  EXPECT_EQ(server->acknowledge(ackArguments(imported.message.messageID, otherHash)),
            ackOperationText("REJECTED", "INVALID_STATE"));
  EXPECT_EQ(server->acknowledge(ackArguments(std::string(32, '9'), imported.payloadHash)),
            ackOperationText("REJECTED", "INVALID_STATE"));
  EXPECT_TRUE(inbound.relay.requests().empty());
  EXPECT_TRUE(store->marks.empty());
  EXPECT_FALSE(store->message(imported.message.messageID)->acknowledged);
}

TEST_F(AcknowledgementTest, ArgumentsAreCheckedInOrder) {
  std::string upper = imported.payloadHash;
  // An uppercase letter is enough for a refusal, whatever the first digit was: hashes are accepted
  // in lowercase only.
  upper[0] = 'F';
  const std::string id = imported.message.messageID;
  EXPECT_EQ(reasonOf(ackArguments(id, upper)), "payload_hash");
  EXPECT_EQ(reasonOf(ackArguments(id, imported.payloadHash.substr(0, 32))), "payload_hash");
  EXPECT_EQ(reasonOf(ackArguments(id, imported.payloadHash, "short")), "request_id");
  // Both ids are malformed here and message_id is the one reported, which fixes its check before
  // that of request_id.
  EXPECT_EQ(reasonOf(ackArguments("short", imported.payloadHash, "short")), "message_id");
  auto missing = ackArguments(id, imported.payloadHash);
  missing.erase("request_id");
  // An absent argument has its own wording, while a malformed one is reported by its bare name.
  EXPECT_EQ(reasonOf(missing), "missing argument: request_id");
  EXPECT_TRUE(inbound.relay.requestsTo("DELETE", "/envelopes/" + envelope).empty());
}

TEST_F(AcknowledgementTest, ARelayAnswerOtherThanCompletedOrAFailureChangesNothingLocally) {
  // HTTP 200 alone does not count as done: the status in the body decides, and WAITING is handed
  // back to the caller without a mark.
  inbound.relay.enqueueScript(TestSupport::RelayDoubleScript{
      "DELETE", "/envelopes/" + envelope,
      TestSupport::RelayDoubleAnswer::json(200, ackOperationText("WAITING", "NONE", std::string(32, '0'))), true});
  EXPECT_EQ(server->acknowledge(ackArguments(imported.message.messageID, imported.payloadHash)),
            ackOperationText("WAITING", "NONE"));
  inbound.relay.enqueueScript(TestSupport::RelayDoubleScript{
      "DELETE", "/envelopes/" + envelope, TestSupport::RelayDoubleAnswer::error(503, "TEMPORARY_UNAVAILABLE"), true});
  // An error answer from the relay surfaces as an exception, not as a REJECTED text, so callers
  // must handle both forms.
  EXPECT_THROW(server->acknowledge(ackArguments(imported.message.messageID, imported.payloadHash)),
               CorvaneRaveded::RavededError);
  EXPECT_TRUE(store->marks.empty());
  EXPECT_EQ(messageIDs(listed()), std::vector<std::string>{imported.message.messageID});
  EXPECT_EQ(inbound.waitingAtRelay(), std::vector<std::string>{envelope});
}

TEST_F(AcknowledgementTest, AFailingMarkAfterTheRelaysDeletionIsTheCallsFailure) {
  store->failMark = true;
  // The two sides now disagree: the relay's copy is gone while the local message is still
  // unacknowledged and can be acknowledged again.
  EXPECT_THROW(server->acknowledge(ackArguments(imported.message.messageID, imported.payloadHash)),
               ImportedMessageStoreError);
  EXPECT_TRUE(inbound.waitingAtRelay().empty());
  EXPECT_FALSE(store->message(imported.message.messageID)->acknowledged);
  // A repeat asks the relay again. The relay no longer knows the envelope this device claimed and
  // holds: it is deleted, as asked, and the mark follows as after a completed deletion.
  store->failMark = false;
  EXPECT_EQ(server->acknowledge(ackArguments(imported.message.messageID, imported.payloadHash)),
            ackOperationText("COMPLETED", "NONE"));
  EXPECT_EQ(inbound.relay.requestsTo("DELETE", "/envelopes/" + envelope).size(), 2u);
  EXPECT_TRUE(store->message(imported.message.messageID)->acknowledged);
  EXPECT_TRUE(messageIDs(listed()).empty());
}

// Only "not found" reads as deleted: another refusal of the repeat stays a failure.
TEST_F(AcknowledgementTest, ARepeatRefusedForAnotherReasonThanNotFoundStaysAFailure) {
  // Both refusals can share one fixture because neither changes the message, so the second pass
  // starts from the same state as the first.
  for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{{403, "NOT_AUTHORISED"}, {409, "CONFLICT"}}) {
    inbound.relay.enqueueScript(TestSupport::RelayDoubleScript{"DELETE", "/envelopes/" + envelope,
                                                               TestSupport::RelayDoubleAnswer::error(status, code), true});
    EXPECT_THROW(server->acknowledge(ackArguments(imported.message.messageID, imported.payloadHash)),
                 CorvaneRaveded::RavededError)
        << code;
    EXPECT_FALSE(store->message(imported.message.messageID)->acknowledged) << code;
  }
}

// MARK: Release of a parked message's relay copy

// "corvane.internal.message.release" deletes the envelope at the relay, as an acknowledgement does,
// and leaves the message stored, unacknowledged and listed. At the relay the sender's delivery keeps
// the state last reported, and later reports still reach it; a later acknowledgement (a kept reply
// that went out after all) finds the envelope gone, which counts as deleted, and marks the message.
TEST_F(AcknowledgementTest, AReleasedRelayCopyLeavesTheMessageListedAndItsDeliveryAsItWas) {
  const std::string id = imported.message.messageID;
  const auto report = [&](const std::string& state) {
    server->updateInboundDelivery({{"contract_version", JSONValue::integer(1)},
                                   {"message_id", JSONValue::string(id)},
                                   {"state", JSONValue::string(state)}});
  };
  // Reads the relay's own record of the delivery. The lookup with at() throws if the entry is
  // missing, so this also shows that deleting the envelope keeps its delivery.
  const auto deliveryState = [&] {
    return inbound.relay.withState(
        [&](TestSupport::RelayDoubleState& state) { return state.deliveries.at(envelope).state; });
  };
  // Gives the delivery a known state before the release, so that the later check can tell whether
  // the release altered it.
  report("DELIVERED");

  EXPECT_EQ(server->releaseRelayCopy(ackArguments(id, imported.payloadHash)), ackOperationText("COMPLETED", "NONE"));

  const auto deletions = inbound.relay.requestsTo("DELETE", "/envelopes/" + envelope);
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].request.header("If-Match"), "\"" + imported.payloadHash + "\"");
  EXPECT_TRUE(inbound.waitingAtRelay().empty());
  EXPECT_TRUE(store->marks.empty());
  EXPECT_FALSE(store->message(id)->acknowledged);
  EXPECT_EQ(messageIDs(listed()), std::vector<std::string>{id});
  EXPECT_EQ(deliveryState(), "DELIVERED");
  report("COMPLETED");
  EXPECT_EQ(deliveryState(), "COMPLETED");
  // Released again (a loop started anew): the relay no longer knows it, which is what was asked.
  EXPECT_EQ(server->releaseRelayCopy(ackArguments(id, imported.payloadHash)), ackOperationText("COMPLETED", "NONE"));
  EXPECT_FALSE(store->message(id)->acknowledged);

  EXPECT_EQ(server->acknowledge(ackArguments(id, imported.payloadHash)), ackOperationText("COMPLETED", "NONE"));
  EXPECT_TRUE(store->message(id)->acknowledged);
  EXPECT_TRUE(messageIDs(listed()).empty());
  EXPECT_EQ(deliveryState(), "COMPLETED");

  // An acknowledged message, another hash or an unknown message: refused without a relay call.
  inbound.relay.clearRequests();
  // The first arguments are the ones that completed twice above; only the acknowledgement since
  // then makes them refused.
  for (const auto& arguments : {ackArguments(id, imported.payloadHash), ackArguments(id, std::string(63, '0') + "1"),
                                ackArguments(std::string(32, '9'), imported.payloadHash)}) {
    EXPECT_EQ(server->releaseRelayCopy(arguments), ackOperationText("REJECTED", "INVALID_STATE"));
  }
  EXPECT_TRUE(inbound.relay.requests().empty());
}

// MARK: Device revocation

const std::string targetDevice = std::string(32, '7');
// Uses another digit than the target device, so a record with the two exchanged would not match
// the expected bytes.
const std::string sessionID = std::string(32, '6');

struct RevocationTest : ::testing::Test {
  InboundRelayFixture inbound;
  // Shared with the originator of each server built below, so a registration saved later is seen
  // by the next request.
  std::shared_ptr<CorvaneRaveded::InMemoryMCPRegistrationStore> registrations =
      std::make_shared<CorvaneRaveded::InMemoryMCPRegistrationStore>();
  std::string relayStatus = "CONFIRMATION_REQUIRED";
  std::vector<std::string> postedRecords;  // Base64, as sent

  RevocationTest() {
    inbound.relay.addRoute(
        "POST", "/devices/([0-9a-f]{32})/revocation", TestSupport::RelayDoubleAuth::device,
        [this](TestSupport::RelayDoubleCall& call) {
          const auto body = CorvaneRaveded::StrictJSON::parseObject(call.request.body);
          // Kept before the answer is chosen, so a request counts as posted even when the client
          // then refuses the answer.
          postedRecords.push_back(*body.at("confirmation_record").stringValue());
          std::string result = "{\"contract_version\":1,\"reason\":\"NONE\",\"request_id\":\"" +
                               std::string(32, '0') + "\",\"status\":\"COMPLETED\"}";
          // Any other value of relayStatus leaves the COMPLETED answer built above. Both go out
          // with HTTP 202, so the client has to tell them apart by the body.
          if (relayStatus == "CONFIRMATION_REQUIRED") {
            result = "{\"confirmation_id\":\"" + std::string(32, 'c') +
                     "\",\"contract_version\":1,\"reason\":\"CONFIRMATION_REQUIRED\",\"request_id\":\"" +
                     std::string(32, '0') + "\",\"status\":\"CONFIRMATION_REQUIRED\"}";
          }
          return TestSupport::RelayDoubleAnswer::json(202, result);
        });
  }

  // Builds a new server on each call over the same relay and registrations. Without the
  // originator, a revocation request is answered as REJECTED.
  RavededMCPServer server(bool withOriginator = true) {
    RavededMCPServer::Fields fields = inbound.fields();
    if (withOriginator) {
      // The fixed clock makes the record's time predictable, so the whole record can be rebuilt
      // and compared byte for byte.
      fields.revocationOriginator = std::make_shared<const DeviceRevocationConfirmationOriginator>(
          inbound.clientOf("bruno-desk"), std::string(32, 'a'), inbound.localDeviceHex(), sessionID, registrations,
          [] { return std::uint64_t{1'800'000'500}; });
    }
    return RavededMCPServer(fields);
  }
  static ToolArgumentObject revokeArguments(const std::string& device = targetDevice,
                                            const std::string& request = ackRequestID) {
    return {{"contract_version", JSONValue::integer(1)},
            {"request_id", JSONValue::string(request)},
            {"device_id", JSONValue::string(device)}};
  }
  void registerLocalAI() {
    // The first two values must equal those given to the originator in server(), since they tie
    // the registration to this device. The AI named here is the one that appears in the
    // confirmation record.
    registrations->save({std::string(32, 'a'), inbound.localDeviceHex(), brunoCodex, inbound.dizevuID(), "Equipo",
                         AIProvider::codex});
  }
};

TEST_F(RevocationTest, ARequestNeedsTheRelaysConfirmationAndCarriesTheConfirmationRecord) {
  registerLocalAI();
  EXPECT_EQ(server().requestDeviceRevocation(revokeArguments()),
            "{\"confirmation_id\":\"" + std::string(32, 'c') +
                "\",\"contract_version\":1,\"reason\":\"CONFIRMATION_REQUIRED\",\"request_id\":\"" + ackRequestID +
                "\",\"status\":\"CONFIRMATION_REQUIRED\"}");
  const auto posted = inbound.relay.requestsTo("POST", "/devices/" + targetDevice + "/revocation");
  ASSERT_EQ(posted.size(), 1u);
  // The caller's request id doubles as the idempotency key, so a repeated request can be
  // recognised as the same one.
  EXPECT_EQ(posted[0].request.header("Idempotency-Key"), ackRequestID);

  // The record is the one the record function makes from this device, its AI, the session, the
  // target, the request and the clock, with the fresh confirmation id and nonce it drew.
  ASSERT_EQ(postedRecords.size(), 1u);
  const auto bytes = *CorvaneRaveded::CanonicalBase64::decode(postedRecords[0]);
  const auto record = CorvaneRaveded::CBOR::decodeCanonical(bytes);
  // The values under keys 1 and 11 are drawn anew for each request and cannot be known beforehand.
  // They are read back from the received record, and the comparison then tests the remaining
  // fields and the encoding.
  const auto expected = CorvaneRaveded::DeviceRevocationConfirmationRecord::make(
      std::string(32, 'a'), inbound.localDeviceHex(), brunoCodex, sessionID, targetDevice, ackRequestID, 1'800'000'500,
      *record.valueForIntKey(1)->byteString(), *record.valueForIntKey(11)->byteString());
  EXPECT_EQ(bytes, expected.unsignedRecord);
}

TEST_F(RevocationTest, RefusalsAndFailures) {
  // No registration of this device: nothing to act as, and nothing is sent.
  EXPECT_EQ(server().requestDeviceRevocation(revokeArguments()), ackOperationText("REJECTED", "INVALID_STATE"));
  EXPECT_EQ(server(false).requestDeviceRevocation(revokeArguments()), ackOperationText("REJECTED", "INVALID_STATE"));
  EXPECT_TRUE(postedRecords.empty());

  registerLocalAI();
  // A revocation must pass through a confirmation, so an immediate COMPLETED is treated as a
  // malformed response and not as success.
  relayStatus = "COMPLETED";
  try {
    server().requestDeviceRevocation(revokeArguments());
    // Without this line the test would pass silently if no exception came.
    ADD_FAILURE() << "a completed answer was accepted";
  } catch (const CorvaneRaveded::RavededError& error) {
    EXPECT_EQ(error, CorvaneRaveded::RavededError::malformedResponse("revocation confirmation"));
  }

  const auto reasonOf = [&](const ToolArgumentObject& arguments) {
    try {
      server().requestDeviceRevocation(arguments);
      return std::string("answered");
    } catch (const RavededToolError& error) {
      return error.text();
    }
  };
  EXPECT_EQ(reasonOf(revokeArguments(targetDevice, "short")), "request_id");
  // The right length but not hexadecimal, so the characters are checked as well as the length.
  EXPECT_EQ(reasonOf(revokeArguments(std::string(32, 'G'), ackRequestID)), "device_id");
  // With both malformed, request_id is reported first, whereas acknowledge reports its message_id
  // before the request_id.
  EXPECT_EQ(reasonOf(revokeArguments("short", "short")), "request_id");
  // The single record comes from the COMPLETED attempt; the three malformed calls after it sent
  // nothing.
  EXPECT_EQ(postedRecords.size(), 1u);
}

}  // namespace
}  // namespace ZozoridOziza
