/*
 * Drives the server's delivery update and reconcile calls and judges them by the answer text, the
 * PUTs that reached the relay and the reports still queued. The fixture's tests share one path:
 * imported() makes a message known to both the message store and the relay double, an update
 * stages a report in the outbox, and a drain sends queued reports and completes those the relay
 * accepts. Hand-written outboxes take the place of the in-memory one where a test needs a fixed
 * interleaving or an endless queue. They must be put into fields before server() is called,
 * because the server is built from the fields as they stand then. The last test swaps the relay
 * double for a transport that answers by itself, so that it can count over a thousand sends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "InboundRelayFixture.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

// "corvane.internal.delivery.update" and "corvane.internal.delivery.reconcile": staging in the
// outbox, the drain of one message's queue and the reconciliation of every queue.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::DeliveryResult;
using namespace InboundTesting;
using DeliveryState = DeliveryResult::State;

// Worked out apart from the code: the first 32 characters of the SHA-256 of
// "corvane-delivery-reconcile-v1" (printf 'corvane-delivery-reconcile-v1' | sha256sum).
const std::string reconciliationRequestID = "727da4134d6fc4f2257283d7bf2bae6f";

// The answers are compared as whole strings, so the order of the JSON keys matters here. The
// reason is NONE for WAITING answers too.
std::string deliveryOperationText(const std::string& status, const std::string& request) {
  return "{\"contract_version\":1,\"reason\":\"NONE\",\"request_id\":\"" + request + "\",\"status\":\"" + status + "\"}";
}

// The report's key from its parts, joined as the outbox's format says.
std::string keyOf(const std::string& messageID, const std::string& deliveryID, std::uint64_t sequence,
                  const std::string& state, const std::string& outcomeHash = "") {
  // A NUL goes in front of each part, so text cannot move from one part to its neighbour and give
  // the same key. An empty outcome hash still adds its NUL: a report without a hash ends in that
  // byte.
  std::string joined = "corvane-delivery-update-v2";
  for (const std::string& part : {messageID, deliveryID, std::to_string(sequence), state, outcomeHash}) {
    joined.push_back('\0');
    joined += part;
  }
  // The result is 64 hex characters. The whole of it is the Idempotency-Key, and its first 32
  // characters are the request_id of the answer.
  return Hex::encode(CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::bytesOf(joined)));
}

// Without an outcome hash the argument is left out altogether, not passed as null or as an empty
// string.
ToolArgumentObject updateArguments(const std::string& messageID, const std::string& state,
                                   std::optional<std::string> outcomeHash = std::nullopt) {
  ToolArgumentObject arguments{{"contract_version", JSONValue::integer(1)},
                               {"message_id", JSONValue::string(messageID)},
                               {"state", JSONValue::string(state)}};
  if (outcomeHash) arguments.emplace("outcome_hash", JSONValue::string(*outcomeHash));
  return arguments;
}

const ToolArgumentObject reconcileArguments{{"contract_version", JSONValue::integer(1)}};

// The outbox is held by the test as well as by the fields, so expectations look into the same
// queue the server works on. inbound has to be declared before fields, which is initialised from
// it.
struct DeliveryUpdateTest : ::testing::Test {
  InboundRelayFixture inbound;
  RavededMCPServer::Fields fields = inbound.fields();
  std::shared_ptr<MemoryDeliveryUpdateOutbox> outbox = std::make_shared<MemoryDeliveryUpdateOutbox>();

  DeliveryUpdateTest() { fields.deliveryUpdates = outbox; }
  // A new server for each call: what carries over between two calls in a test lives in the outbox,
  // the message store and the relay double.
  RavededMCPServer server() const { return RavededMCPServer(fields); }

  // An imported message whose delivery (the relay id of its envelope) the relay knows. Returns the
  // message id; the delivery id is envelopeOf(id).
  std::string imported(char mark) {
    // One mark gives one message: '1' becomes thirty-two 1s. Tests that need a delivery with no
    // past at the relay take another mark.
    const std::string messageID(32, mark);
    const std::string envelopeID = envelopeOf(messageID);
    inbound.relay.withState([&](TestSupport::RelayDoubleState& state) {
      // The delivery starts as WAITING, so another state read later through relayState() came from
      // an update.
      state.deliveries[envelopeID] = {envelopeID, envelopeID, "WAITING", std::nullopt};
    });
    CorvaneRaveded::WireSemanticMessage message{messageID, inbound.dizevuID(), anaClaude, {brunoCodex}, "hola",
                                                std::nullopt, {}, sentAt};
    // The server finds the delivery id through this stored message, since the update's arguments
    // carry only the message id. The two 64-character values are filler that no expectation reads.
    fields.messages->insert(ImportedRavededMessage{message, envelopeID, std::string(64, 'c'), std::string(64, 'c'), false});
    return messageID;
  }
  // For mark '1' this is sixteen e's followed by sixteen 1s. It differs from the message id, so a
  // mix-up of the two ids would show in the request path and in the key.
  static std::string envelopeOf(const std::string& messageID) { return std::string(16, 'e') + messageID.substr(16); }

  // The idempotency keys of the updates the relay received for a delivery, in order.
  std::vector<std::string> sentKeys(const std::string& deliveryID) const {
    std::vector<std::string> keys;
    for (const auto& record : inbound.relay.requestsTo("PUT", "/deliveries/" + deliveryID)) {
      // A request without the header is kept as "-", so it shows up in the comparison instead of
      // shortening the list.
      keys.push_back(record.request.header("Idempotency-Key").value_or("-"));
    }
    return keys;
  }
  std::string relayState(const std::string& deliveryID) {
    return inbound.relay.withState(
        [&](TestSupport::RelayDoubleState& state) { return state.deliveries.at(deliveryID).state; });
  }
  // Scripts the reply to one PUT for this delivery; a test that wants two held answers calls it
  // twice. The relay's request_id is all zeros, while the tests expect an id taken from the
  // report's key, so a relay id passed through to the caller would be noticed.
  void answerNext(const std::string& deliveryID, const std::string& status) {
    std::string reason = status == "REJECTED" ? "INVALID_STATE" : "NONE";
    inbound.relay.enqueueScript(TestSupport::RelayDoubleScript{
        "PUT", "/deliveries/" + deliveryID,
        TestSupport::RelayDoubleAnswer::json(200, "{\"contract_version\":1,\"reason\":\"" + reason +
                                                      "\",\"request_id\":\"" + std::string(32, '0') +
                                                      "\",\"status\":\"" + status + "\"}"),
        true});
  }
  // Gives "answered" when nothing is thrown, so a wrongly accepted argument fails as a readable
  // mismatch. Other exception types are not caught and fail the test.
  std::string reasonOf(const ToolArgumentObject& arguments) {
    try {
      server().updateInboundDelivery(arguments);
      return "answered";
    } catch (const RavededToolError& error) {
      return error.text();
    }
  }
};

TEST_F(DeliveryUpdateTest, AnUpdateIsStagedSentUnderItsKeyAndAnsweredUnderItsFirstHalf) {
  const std::string message = imported('1');
  const std::string delivery = envelopeOf(message);
  const std::string outcome(64, 'f');
  // The first report of a message has sequence 1, and the outcome hash is part of the key.
  const std::string key = keyOf(message, delivery, 1, "COMPLETED", outcome);
  EXPECT_EQ(server().updateInboundDelivery(updateArguments(message, "COMPLETED", outcome)),
            deliveryOperationText("COMPLETED", key.substr(0, 32)));
  EXPECT_EQ(sentKeys(delivery), std::vector<std::string>{key});
  const auto body = CorvaneRaveded::StrictJSON::parseObject(
      inbound.relay.requestsTo("PUT", "/deliveries/" + delivery).front().request.body);
  EXPECT_EQ(*body.at("state").stringValue(), "COMPLETED");
  EXPECT_EQ(*body.at("outcome_hash").stringValue(), outcome);
  EXPECT_EQ(outbox->pendingCount(), 0);

  // The same report again is the same report: same key, sent again, the relay's first answer.
  EXPECT_EQ(server().updateInboundDelivery(updateArguments(message, "COMPLETED", outcome)),
            deliveryOperationText("COMPLETED", key.substr(0, 32)));
  // The queue was already empty when the second call came, yet the key still hashes sequence 1:
  // the outbox must remember a message's last report after completing it. With a new sequence the
  // repeat would carry another key and look like a new report.
  EXPECT_EQ(sentKeys(delivery), (std::vector<std::string>{key, key}));
  EXPECT_EQ(outbox->pendingCount(), 0);
}

TEST_F(DeliveryUpdateTest, ArgumentsAndUnknownMessagesAreRefusedBeforeAnythingIsStaged) {
  const std::string message = imported('1');
  // WAITING is a status an answer can carry, but not a state a caller may report.
  EXPECT_EQ(reasonOf(updateArguments(message, "WAITING")), "state");
  EXPECT_EQ(reasonOf(updateArguments(message, "delivered")), "state");
  EXPECT_EQ(reasonOf(updateArguments(message, std::string(33, 'D'))), "state");
  // The length is right, so it is the upper-case digits that are refused.
  EXPECT_EQ(reasonOf(updateArguments(message, "DELIVERED", std::string(64, 'F'))), "outcome_hash");
  // Thirty-one characters, one too few. The next case is well formed but was never imported, and
  // both are refused with the same text.
  EXPECT_EQ(reasonOf(updateArguments(message.substr(1), "DELIVERED")), "message_id");
  EXPECT_EQ(reasonOf(updateArguments(std::string(32, '9'), "DELIVERED")), "message_id");
  ToolArgumentObject reconcileExtra = reconcileArguments;
  reconcileExtra.emplace("message_id", JSONValue::string(message));
  EXPECT_THROW(server().reconcileInboundDeliveries(reconcileExtra), RavededToolError);
  // Both the queue and the relay's log are checked: a refusal after staging would leave a report
  // that a later drain would send.
  EXPECT_EQ(outbox->pendingCount(), 0);
  EXPECT_TRUE(inbound.relay.requests().empty());
}

TEST_F(DeliveryUpdateTest, EarlierReportsAreSentFirstAndALaterOneWaitsBehindAHeldOne) {
  const std::string message = imported('1');
  const std::string delivery = envelopeOf(message);
  const std::string delivered = keyOf(message, delivery, 1, "DELIVERED");
  // A different state is a new report and takes the next sequence, 2, even while the first is
  // still queued.
  const std::string completed = keyOf(message, delivery, 2, "COMPLETED");

  answerNext(delivery, "WAITING");
  EXPECT_EQ(server().updateInboundDelivery(updateArguments(message, "DELIVERED")),
            deliveryOperationText("WAITING", delivered.substr(0, 32)));
  // The relay still holds DELIVERED back: the new report answers with that result and waits.
  answerNext(delivery, "WAITING");
  // The status belongs to the held DELIVERED, the request id to the COMPLETED the caller has just
  // reported.
  EXPECT_EQ(server().updateInboundDelivery(updateArguments(message, "COMPLETED")),
            deliveryOperationText("WAITING", completed.substr(0, 32)));
  EXPECT_EQ(outbox->pendingCount(), 2);
  // Both PUTs carry the first key. The drain stops at the first report the relay holds back, so
  // COMPLETED was not tried.
  EXPECT_EQ(sentKeys(delivery), (std::vector<std::string>{delivered, delivered}));

  // Once the relay accepts, one update sends both, oldest first.
  EXPECT_EQ(server().updateInboundDelivery(updateArguments(message, "COMPLETED")),
            deliveryOperationText("COMPLETED", completed.substr(0, 32)));
  // Repeating COMPLETED staged nothing new: it is still sequence 2. The third call therefore adds
  // two PUTs, DELIVERED for the third time and COMPLETED for the first, which makes four.
  EXPECT_EQ(sentKeys(delivery), (std::vector<std::string>{delivered, delivered, delivered, completed}));
  EXPECT_EQ(relayState(delivery), "COMPLETED");
  EXPECT_EQ(outbox->pendingCount(), 0);
}

// A report of a turn's start can reach the outbox after the report of its end (another loop or
// process, a re-emission that read the ledger before the turn ended): it never takes the sender's
// COMPLETED back. What may follow COMPLETED still goes out.
TEST_F(DeliveryUpdateTest, AReportOfTheTurnsStartThatComesAfterItsEndTakesNothingBack) {
  // sent tells whether the later report causes a second PUT, atTheRelay which state the relay ends
  // up with.
  const struct {
    const char* later;
    bool sent;
    const char* atTheRelay;
  } rows[] = {
      {"DELIVERED", false, "COMPLETED"},
      {"NEEDS_APPROVAL", false, "COMPLETED"},
      {"COMPLETED", true, "COMPLETED"},
      {"NOT_DELIVERED", true, "NOT_DELIVERED"},
  };
  char mark = '1';
  for (const auto& row : rows) {
    SCOPED_TRACE(row.later);
    // Rows use marks '1' to '4' and the check after the loop uses '5', so no row inherits the
    // relay state or the sequence of another.
    const std::string message = imported(mark++);
    const std::string delivery = envelopeOf(message);
    const std::string completed = keyOf(message, delivery, 1, "COMPLETED");
    ASSERT_EQ(server().updateInboundDelivery(updateArguments(message, "COMPLETED")),
              deliveryOperationText("COMPLETED", completed.substr(0, 32)));
    const std::string answer = server().updateInboundDelivery(updateArguments(message, row.later));
    // The COMPLETED row counts two PUTs as well, because a repeat is sent again under its old key.
    EXPECT_EQ(sentKeys(delivery).size(), row.sent ? 2u : 1u);
    EXPECT_EQ(relayState(delivery), row.atTheRelay);
    if (!row.sent) {
      // A start that comes too late is answered with the id of the standing COMPLETED, not with an
      // id of its own.
      EXPECT_EQ(answer, deliveryOperationText("COMPLETED", completed.substr(0, 32)));
    }
    EXPECT_EQ(outbox->pendingCount(), 0);
  }
  // Before the turn's end, its start is reported as ever.
  const std::string message = imported(mark);
  const std::string delivery = envelopeOf(message);
  (void)server().updateInboundDelivery(updateArguments(message, "DELIVERED"));
  EXPECT_EQ(relayState(delivery), "DELIVERED");
}

// Stages the turn's COMPLETED, as another loop or process would, right after the first read of the
// outbox or, where nothing is read first, right before the first stage.
class CompletionStagedMeanwhileOutbox final : public DeliveryUpdateOutboxStoring {
 public:
  CompletionStagedMeanwhileOutbox(std::shared_ptr<DeliveryUpdateOutboxStoring> inner, std::string deliveryID)
      : inner_(std::move(inner)), deliveryID_(std::move(deliveryID)) {}
  // Empty until the other caller has staged its report. Tests take the expected key from here.
  std::optional<PendingDeliveryUpdate> completion;

  PendingDeliveryUpdate stage(std::string_view messageID, std::string_view deliveryID, DeliveryState state,
                              const std::optional<std::string>& outcomeHash) override {
    // Covers a server that stages without reading first: the COMPLETED is in the queue before the
    // late start arrives.
    completeMeanwhile(messageID);
    return inner_->stage(messageID, deliveryID, state, outcomeHash);
  }
  std::optional<PendingDeliveryUpdate> latest(std::string_view messageID) override {
    const std::optional<PendingDeliveryUpdate> read = inner_->latest(messageID);
    // Runs after the read, so the value returned is already out of date. A server that decided
    // from it alone would let the start through; the decision has to hold inside stage() too.
    completeMeanwhile(messageID);
    return read;
  }
  std::vector<PendingDeliveryUpdate> heads() override { return inner_->heads(); }
  void complete(std::string_view messageID, std::string_view key) override { inner_->complete(messageID, key); }
  std::int64_t pendingCount() override { return inner_->pendingCount(); }

 private:
  // Once: the report of the turn's end, staged by the other caller.
  void completeMeanwhile(std::string_view messageID) {
    // Calls inner_ directly so that it does not come back through this class's own stage(). The
    // delivery id comes from the constructor because latest() is given only a message id.
    if (!completion) completion = inner_->stage(messageID, deliveryID_, DeliveryState::completed, std::nullopt);
  }
  std::shared_ptr<DeliveryUpdateOutboxStoring> inner_;
  std::string deliveryID_;
};

// The turn's COMPLETED is staged by another loop or process while a report of its start is on its
// way to the outbox, staged after it: the start never takes the COMPLETED back.
TEST_F(DeliveryUpdateTest, AStartReportedWhileTheTurnsEndIsStagedElsewhereTakesNothingBack) {
  for (const char* later : {"DELIVERED", "NEEDS_APPROVAL"}) {
    SCOPED_TRACE(later);
    // A new message for each state, because the relay double keeps what the previous round left
    // behind.
    const std::string message = imported(later[0] == 'D' ? '1' : '2');
    const std::string delivery = envelopeOf(message);
    auto meanwhile =
        std::make_shared<CompletionStagedMeanwhileOutbox>(std::make_shared<MemoryDeliveryUpdateOutbox>(), delivery);
    fields.deliveryUpdates = meanwhile;
    const std::string answer = server().updateInboundDelivery(updateArguments(message, later));
    // An assertion that stops the test, since the lines below dereference the completion.
    ASSERT_TRUE(meanwhile->completion.has_value());
    EXPECT_EQ(relayState(delivery), "COMPLETED");
    // Exactly one PUT, under the key of the COMPLETED: the late start was not sent, not even
    // before it.
    EXPECT_EQ(sentKeys(delivery), std::vector<std::string>{meanwhile->completion->idempotencyKey});
    EXPECT_EQ(answer, deliveryOperationText("COMPLETED", meanwhile->completion->idempotencyKey.substr(0, 32)));
    EXPECT_EQ(meanwhile->pendingCount(), 0);
  }
}

// Offers `earlier` reports of one message ahead of the one being staged, each appearing as the
// previous one completes, as reports staged while a drain runs would.
class EarlierReportsOutbox final : public DeliveryUpdateOutboxStoring {
 public:
  EarlierReportsOutbox(std::string messageID, std::string deliveryID, int earlier)
      : messageID_(std::move(messageID)), deliveryID_(std::move(deliveryID)), earlier_(earlier) {}

  PendingDeliveryUpdate stage(std::string_view, std::string_view, DeliveryState state,
                              const std::optional<std::string>& outcomeHash) override {
    // Sequence 1000 lies well above the earlier reports, which count up from 1 to at most 40 here,
    // so the staged report's key is its own.
    staged_ = report(1000, state, outcomeHash);
    return staged_;
  }
  std::vector<PendingDeliveryUpdate> heads() override {
    // The number of completions picks the head. With 32 earlier reports, 0 completions offer
    // sequence 1, 31 offer sequence 32, 32 offer the staged report and 33 leave the queue empty.
    if (completed_ < earlier_) return {report(static_cast<std::uint64_t>(completed_) + 1, DeliveryState::delivered, std::nullopt)};
    if (completed_ == earlier_) return {staged_};
    return {};
  }
  // Ignores which report is named and simply moves on, so the double relies on the drain
  // completing the head it was offered.
  void complete(std::string_view, std::string_view) override { ++completed_; }
  std::int64_t pendingCount() override { return 0; }

 private:
  PendingDeliveryUpdate report(std::uint64_t sequence, DeliveryState state, const std::optional<std::string>& outcomeHash) const {
    return {messageID_, deliveryID_, state, outcomeHash, sequence,
            PendingDeliveryUpdate::idempotencyKeyFor(messageID_, deliveryID_, sequence, state, outcomeHash)};
  }
  std::string messageID_, deliveryID_;
  int earlier_;
  int completed_ = 0;
  PendingDeliveryUpdate staged_;
};

TEST_F(DeliveryUpdateTest, ADrainCompletesAtMostThirtyTwoReportsBeforeItsOwn) {
  const std::string message = imported('1');
  const std::string delivery = envelopeOf(message);
  // Exactly at the limit: 32 earlier reports and then the update's own give 33 PUTs.
  fields.deliveryUpdates = std::make_shared<EarlierReportsOutbox>(message, delivery, 32);
  EXPECT_EQ(server().updateInboundDelivery(updateArguments(message, "COMPLETED")),
            deliveryOperationText("COMPLETED", keyOf(message, delivery, 1000, "COMPLETED").substr(0, 32)));
  EXPECT_EQ(sentKeys(delivery).size(), 33u);

  // Without this the 33 PUTs of the first half would be counted again below.
  inbound.relay.clearRequests();
  // With 40 earlier reports the drain sends sequences 1 to 33 and then throws, with 7 earlier ones
  // still ahead of its own.
  fields.deliveryUpdates = std::make_shared<EarlierReportsOutbox>(message, delivery, 40);
  try {
    server().updateInboundDelivery(updateArguments(message, "COMPLETED"));
    ADD_FAILURE() << "the drain ran past its bound";
  } catch (const DeliveryUpdateOutboxError& error) {
    EXPECT_EQ(error, DeliveryUpdateOutboxError::capacityExceeded());
  }
  // The 33rd completion ends the drain; its own report was never sent.
  EXPECT_EQ(sentKeys(delivery).size(), 33u);
}

// Lets the test hold the first update right after it staged its report.
class GatedOutbox final : public DeliveryUpdateOutboxStoring {
 public:
  explicit GatedOutbox(std::shared_ptr<DeliveryUpdateOutboxStoring> inner) : inner_(std::move(inner)) {}
  // staged tells the test that the report is in the queue; release lets the held update go on.
  std::promise<void> staged;
  std::promise<void> release;

  PendingDeliveryUpdate stage(std::string_view messageID, std::string_view deliveryID, DeliveryState state,
                              const std::optional<std::string>& outcomeHash) override {
    PendingDeliveryUpdate result = inner_->stage(messageID, deliveryID, state, outcomeHash);
    // Only the first caller gets in here. A promise can be fulfilled once, so a second pass
    // through would throw.
    if (!gated_.exchange(true)) {
      staged.set_value();
      release.get_future().wait();
    }
    return result;
  }
  std::vector<PendingDeliveryUpdate> heads() override { return inner_->heads(); }
  void complete(std::string_view messageID, std::string_view key) override { inner_->complete(messageID, key); }
  std::int64_t pendingCount() override { return inner_->pendingCount(); }

 private:
  std::shared_ptr<DeliveryUpdateOutboxStoring> inner_;
  std::atomic<bool> gated_{false};
};

TEST_F(DeliveryUpdateTest, ConcurrencyAReportAReconciliationDeliveredFirstAnswersCompleted) {
  for (const bool newerStaged : {false, true}) {
    SCOPED_TRACE(newerStaged ? "a newer report queued behind" : "the queue emptied");
    const std::string message = imported(newerStaged ? '2' : '1');
    const std::string delivery = envelopeOf(message);
    auto inner = std::make_shared<MemoryDeliveryUpdateOutbox>();
    auto gate = std::make_shared<GatedOutbox>(inner);
    fields.deliveryUpdates = gate;
    // A report an earlier call staged and never sent.
    const PendingDeliveryUpdate earlier = inner->stage(message, delivery, DeliveryState::delivered, std::nullopt);

    // Built on the test's thread, so the update thread does not read the fixture's fields.
    const RavededMCPServer updating = server();
    std::string answer;
    std::thread update([&] { answer = updating.updateInboundDelivery(updateArguments(message, "DELIVERED")); });
    // From here on the update is parked with its report staged and nothing sent, so the
    // reconciliation runs in a fixed order against it.
    gate->staged.get_future().wait();
    // The same report is queued once; the reconciliation sends and completes it meanwhile.
    EXPECT_EQ(server().reconcileInboundDeliveries(reconcileArguments),
              deliveryOperationText("COMPLETED", reconciliationRequestID));
    // Staged after the reconciliation and before the release: the woken update finds a head that
    // is not its own report, and must not take that for its own still being queued.
    if (newerStaged) inner->stage(message, delivery, DeliveryState::completed, std::nullopt);
    // Has to come before join(), or both threads would wait for each other.
    gate->release.set_value();
    update.join();

    // COMPLETED here is the status of the operation, not the end of the turn: the report itself
    // was DELIVERED. join() makes it safe to read the string the other thread wrote.
    EXPECT_EQ(answer, deliveryOperationText("COMPLETED", earlier.idempotencyKey.substr(0, 32)));
    // The single PUT is the reconciliation's. The woken update sends nothing, neither its own
    // report again nor the newer one, which stays queued.
    EXPECT_EQ(sentKeys(delivery), std::vector<std::string>{earlier.idempotencyKey});
    EXPECT_EQ(inner->pendingCount(), newerStaged ? 1 : 0);
  }
}

TEST_F(DeliveryUpdateTest, ReconciliationSendsEveryHeadPassByPass) {
  // Nothing queued: no relay call.
  EXPECT_EQ(server().reconcileInboundDeliveries(reconcileArguments),
            deliveryOperationText("COMPLETED", reconciliationRequestID));
  EXPECT_TRUE(inbound.relay.requests().empty());

  const std::string first = imported('1'), second = imported('2');
  // Staged with second ahead of first, while the expected order below starts with first, so the
  // order of sending is not the order of staging.
  for (const std::string& message : {second, first}) {
    outbox->stage(message, envelopeOf(message), DeliveryState::delivered, std::nullopt);
    outbox->stage(message, envelopeOf(message), DeliveryState::completed, std::string(64, 'a'));
  }
  EXPECT_EQ(server().reconcileInboundDeliveries(reconcileArguments),
            deliveryOperationText("COMPLETED", reconciliationRequestID));
  std::vector<std::string> order;
  for (const auto& record : inbound.relay.requests()) order.push_back(record.request.operationPath);
  const std::string one = "/deliveries/" + envelopeOf(first), two = "/deliveries/" + envelopeOf(second);
  // One pass sends the head of each queue, and completing it uncovers the next. Two messages with
  // two reports each make two passes of two PUTs, and neither message's COMPLETED overtakes its
  // DELIVERED.
  EXPECT_EQ(order, (std::vector<std::string>{one, two, one, two}));
  EXPECT_EQ(relayState(envelopeOf(first)), "COMPLETED");
  EXPECT_EQ(outbox->pendingCount(), 0);

  // A report the relay refuses: WAITING after one call, and it stays queued.
  inbound.relay.clearRequests();
  outbox->stage(first, envelopeOf(first), DeliveryState::notDelivered, std::nullopt);
  answerNext(envelopeOf(first), "REJECTED");
  EXPECT_EQ(server().reconcileInboundDeliveries(reconcileArguments), deliveryOperationText("WAITING", reconciliationRequestID));
  // A pass that completes nothing ends the reconciliation; going on would send the same refused
  // head again and again.
  EXPECT_EQ(inbound.relay.requests().size(), 1u);
  EXPECT_EQ(outbox->pendingCount(), 1);
}

// Answers every request with a COMPLETED operation result and a fresh nonce, without a network.
class CompletingTransport final : public CorvaneRaveded::RavededHTTPTransport {
 public:
  std::atomic<int> sent{0};
  CorvaneRaveded::RavededHTTPResponse send(const CorvaneRaveded::RavededHTTPRequest&) override {
    const int count = ++sent;
    CorvaneRaveded::RavededHTTPResponse response;
    response.status = 200;
    Bytes nonce(32, 0);
    // Writes the running count into the first four bytes, lowest byte first: request 1 gives 1, 0,
    // 0, 0 and request 1025 gives 1, 4, 0, 0. No two responses of the test share a nonce.
    for (int i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(count >> (8 * i));
    response.headers.push_back({"DPoP-Nonce", CorvaneRaveded::CanonicalBase64::encode(nonce)});
    response.headers.push_back({"Content-Type", "application/vnd.corvane.v1+json"});
    response.body = CorvaneRaveded::bytesOf(deliveryOperationText("COMPLETED", std::string(32, '0')));
    return response;
  }
};

// A queue that never empties: every completion reveals another head.
class BottomlessOutbox final : public DeliveryUpdateOutboxStoring {
 public:
  // A placeholder the interface asks for; the reconciliation works from heads() and complete().
  PendingDeliveryUpdate stage(std::string_view, std::string_view, DeliveryState, const std::optional<std::string>&) override {
    return {};
  }
  std::vector<PendingDeliveryUpdate> heads() override {
    const std::string message(32, '1'), delivery(32, 'e');
    // The sequence is part of the key, so each completion brings a head with a new key. Until then
    // repeated calls return the same head.
    return {{message, delivery, DeliveryState::delivered, std::nullopt, sequence_,
             PendingDeliveryUpdate::idempotencyKeyFor(message, delivery, sequence_, DeliveryState::delivered, std::nullopt)}};
  }
  void complete(std::string_view, std::string_view) override { ++sequence_; }
  std::int64_t pendingCount() override { return 1; }

 private:
  std::uint64_t sequence_ = 1;
};

TEST(DeliveryReconciliation, EndsAfterOneThousandAndTwentyFiveProgressingPasses) {
  ToolServerTesting::ToolServerFixture fixture;
  RavededMCPServer::Fields fields = fixture.fields();
  auto transport = std::make_shared<CompletingTransport>();
  const CorvaneRaveded::DeviceAuthKeyPair key;
  CorvaneRaveded::DeviceSession session;
  session.accountID = std::string(32, 'a');
  session.deviceID = std::string(32, 'b');
  // The session names the key it is bound to, so this id must come from the same key pair that is
  // handed to DeviceAuthority below.
  session.cnfAuthKeyID = key.publicKey().keyIDHex(CorvaneRaveded::KeyPurpose::deviceAuth);
  session.accessToken = CorvaneRaveded::RedactedSecret("access-token");
  session.refreshToken = CorvaneRaveded::RedactedSecret("refresh-token");
  session.initialDPoPNonce = Bytes(32, 1);
  session.expiresAt = 1'800'003'600;
  // The transport answers by itself, so the host name is never looked up; .invalid is a reserved
  // ending that does not resolve.
  fields.client = std::make_shared<CorvaneRaveded::RavededClient>(CorvaneRaveded::RavededEndpoint::fromHost("relay.invalid"),
                                                                  transport);
  fields.client->adopt(CorvaneRaveded::DeviceAuthority(session, key), std::nullopt, nullptr);
  fields.deliveryUpdates = std::make_shared<BottomlessOutbox>();
  try {
    RavededMCPServer(fields).reconcileInboundDeliveries(reconcileArguments);
    ADD_FAILURE() << "the reconciliation did not end";
  } catch (const DeliveryUpdateOutboxError& error) {
    EXPECT_EQ(error, DeliveryUpdateOutboxError::capacityExceeded());
  }
  // There is one head in each pass, so sends and passes are the same number. Pass 1025 still sends
  // and completes its report, and the error comes after it.
  EXPECT_EQ(transport->sent, 1025);
}

}  // namespace
}  // namespace ZozoridOziza
