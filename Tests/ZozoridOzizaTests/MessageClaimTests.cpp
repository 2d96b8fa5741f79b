/*
 * Checks where envelopes claimed from the relay end up: stored as messages, quarantined and
 * deleted at the relay, or held for a later claim. SettlementRig hands envelopes straight to
 * processClaimed, with a scripted opener, stores that fail on demand and queued deletion answers.
 * ClaimTest mostly goes through listMessages, with sealed packages that are really opened. Both
 * read the outcome from the message store, the rejection record, the deletions, the inbox count
 * and the diagnostic lines. A rejection is recorded before the relay is asked to delete, and
 * marked acknowledged once the relay has completed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"
#include "InboundRelayFixture.hpp"
#include "ZozoridOziza/EnvelopeOpener.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

// "corvane.messages.list": the claim at the relay, the settlement of every claimed envelope, and
// the answer. The first half drives the settlement directly with scripted collaborators; the
// second runs whole list calls against the relay double with packages sealed by a second device.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RavededEnvelope;
using namespace InboundTesting;
using ToolServerTesting::ToolServerFixture;

// A relay answer with a fixed request id, for scripted deletions. Only the status varies; the
// rejected case adds its reason afterwards.
OperationResult claimAnswer(OperationResult::Status status) {
  OperationResult result;
  result.requestID = std::string(32, '9');
  result.status = status;
  return result;
}

// MARK: Scripted collaborators

class ScriptedOpener final : public EnvelopeOpening {
 public:
  // Has to be set before open is called, since an empty std::function throws. SettlementRig
  // installs an answer that succeeds, and single cases replace it.
  std::function<ImportedRavededMessage(const RavededEnvelope&)> answer;
  // Raised before the answer runs, so attempts that throw count too. Tests read it to prove that
  // an envelope was not opened.
  int calls = 0;
  ImportedRavededMessage open(const RavededEnvelope& envelope) override {
    ++calls;
    return answer(envelope);
  }
};

// The file store, with failures switched on per operation.
class FlakyRejectedStore final : public RejectedEnvelopeStoring {
 public:
  explicit FlakyRejectedStore(std::shared_ptr<RejectedEnvelopeStoring> inner) : inner_(std::move(inner)) {}
  // Each flag makes its operation throw before the wrapped store is reached, so a simulated
  // failure leaves nothing half written.
  bool failRecord = false, failPending = false, failQuarantine = false, failMark = false;

  std::optional<RejectedEnvelopeRecord> record(std::string_view id) override {
    if (failRecord) throw RejectedEnvelopeStoreError::storage(EIO);
    return inner_->record(id);
  }
  std::vector<RejectedEnvelopeRecord> pending(int limit) override {
    if (failPending) throw RejectedEnvelopeStoreError::storage(EIO);
    return inner_->pending(limit);
  }
  RejectedEnvelopeRecord quarantine(const RavededEnvelope& envelope, RejectedEnvelopeReason reason,
                                    std::int64_t observedAt) override {
    if (failQuarantine) throw RejectedEnvelopeStoreError::storage(EIO);
    return inner_->quarantine(envelope, reason, observedAt);
  }
  void markAcknowledged(std::string_view id, std::string_view payloadHash) override {
    if (failMark) throw RejectedEnvelopeStoreError::storage(EIO);
    inner_->markAcknowledged(id, payloadHash);
  }

 private:
  std::shared_ptr<RejectedEnvelopeStoring> inner_;
};

// Only insertion can be made to fail. Look-ups, lists and acknowledgements go to the wrapped
// store, so a test can still read what was stored earlier.
class FlakyImportedStore final : public ImportedMessageStoring {
 public:
  explicit FlakyImportedStore(std::shared_ptr<ImportedMessageStoring> inner) : inner_(std::move(inner)) {}
  bool failInsert = false;

  ImportedRavededMessage insert(const ImportedRavededMessage& message) override {
    if (failInsert) throw ImportedMessageStoreError::storage(ENOSPC);
    return inner_->insert(message);
  }
  std::optional<ImportedRavededMessage> message(std::string_view id) override { return inner_->message(id); }
  std::vector<ImportedRavededMessage> list(std::string_view dizevuID, int limit) override {
    return inner_->list(dizevuID, limit);
  }
  void markAcknowledged(std::string_view id) override { inner_->markAcknowledged(id); }

 private:
  std::shared_ptr<ImportedMessageStoring> inner_;
};

// These bytes need not be a real package, because the scripted opener does not look at them. What
// matters is that the envelope's payload and hash both derive from them and therefore agree.
const Bytes scriptedPackage = CorvaneRaveded::bytesOf("a package the scripted opener reads");

// Envelopes made here differ in their id alone: dizevu, devices, payload and hash are shared. A
// test that needs another difference changes the field on a copy.
RavededEnvelope scriptedEnvelope(const std::string& id = std::string(32, '1')) {
  return RavededEnvelope{id,
                         std::string(32, 'd'),
                         std::string(32, 'f'),
                         std::string(32, 'b'),
                         CorvaneRaveded::CanonicalBase64::encode(scriptedPackage),
                         Hex::encode(CorvaneRaveded::WireCrypto::sha256(scriptedPackage)),
                         1'800'000'000};
}

// The message id is 32 times e whatever the envelope, so two envelopes opened by the script claim
// to be the same message. The conflict case relies on this. The envelope's hash fills both hash
// fields.
ImportedRavededMessage importedFrom(const RavededEnvelope& envelope) {
  CorvaneRaveded::WireSemanticMessage message{std::string(32, 'e'), envelope.dizevuID, std::string(32, 'a'),
                                              {std::string(32, 'c')},  "hola",          std::nullopt,
                                              {},                      1'800'000'000};
  return ImportedRavededMessage{message, envelope.id, envelope.payloadHash, envelope.payloadHash, false};
}

// A tool server over real stores behind switchable failures, a scripted opener and a scripted
// terminal deletion.
struct SettlementRig {
  ToolServerFixture fixture;
  // Members are initialized in declaration order: base takes its stores from the fixture and the
  // two wrappers take theirs from base. Moving one of these lines up would wrap a store that does
  // not exist yet.
  RavededMCPServer::Fields base = fixture.fields();
  std::shared_ptr<FlakyRejectedStore> rejected = std::make_shared<FlakyRejectedStore>(base.rejectedEnvelopes);
  std::shared_ptr<FlakyImportedStore> messages = std::make_shared<FlakyImportedStore>(base.messages);
  ScriptedOpener opener;
  std::deque<std::function<OperationResult()>> deletions;  // one per call; COMPLETED once they run out
  std::vector<std::string> deleted;                        // envelope ids, in call order

  SettlementRig() {
    opener.answer = [](const RavededEnvelope& envelope) { return importedFrom(envelope); };
  }

  // Each call builds a new server over copied fields, with the wrappers in place of the real
  // stores. What one settlement leaves for the next therefore lives in the shared stores, not in a
  // server object.
  RavededMCPServer server() {
    RavededMCPServer::Fields fields = base;
    fields.rejectedEnvelopes = rejected;
    fields.messages = messages;
    return RavededMCPServer(fields);
  }
  // The lambda captures the rig and must not outlive it. The id is noted before the script runs,
  // so a deletion that throws still counts as an attempt. The step is popped before it is called,
  // so a throwing step is used up and the next deletion gets the next one.
  RavededMCPServer::AcknowledgeTerminal acknowledge() {
    return [this](const std::string& envelopeID, const std::string&) {
      deleted.push_back(envelopeID);
      if (deletions.empty()) return claimAnswer(OperationResult::Status::completed);
      auto next = std::move(deletions.front());
      deletions.pop_front();
      return next();
    };
  }
  // One settlement first retries the pending records and then handles the claimed envelopes, so
  // scripted deletions are consumed in that order.
  void settle(const std::vector<RavededEnvelope>& claimed) { server().processClaimed(claimed, opener, acknowledge()); }

  // Reads the real store behind the wrapper, which keeps the check working while failRecord is on.
  std::optional<RejectedEnvelopeRecord> record(const std::string& id) { return base.rejectedEnvelopes->record(id); }
  std::vector<std::string> lines() const { return fixture.diagnostics.lines(); }
};

// The line expected when an envelope is newly quarantined. A record that already existed produces
// none.
std::string rejectionLine(const RavededEnvelope& envelope) {
  return "rejected envelope " + envelope.id + " " + envelope.payloadHash + " INVALID_ENVELOPE";
}

// MARK: Settlement, one claimed envelope

TEST(MessageSettlement, EachOutcomeSettlesAsItsRowSays) {
  using State = RejectedEnvelopeState;
  // The arrange lambdas capture these locals by reference, so they have to be declared before the
  // table and live until the loop has run.
  const RavededEnvelope envelope = scriptedEnvelope();
  const auto terminal = [](const RavededEnvelope&) -> ImportedRavededMessage {
    throw EnvelopeOpenFailure::terminalInvalid();
  };
  const std::string held = "envelope settlement held " + envelope.id;
  const std::string rejection = rejectionLine(envelope);

  // In a row, deletions counts the requests made to the relay, completed or not, and inbox counts
  // the entries left after the settlement. An empty record means that no rejection was stored.
  struct Case {
    const char* name;
    std::function<void(SettlementRig&)> arrange;
    bool imported;
    std::optional<State> record;
    std::size_t deletions;
    std::size_t inbox;
    std::vector<std::string> lines;
  };
  // Failures to import fall into two groups. A terminal one is quarantined, deleted at the relay
  // and then marked locally; a retryable one leaves no record and no deletion, just a line saying
  // that the envelope is held, so a later claim can try again.
  const std::vector<Case> cases = {
      {"opened and inserted", [](SettlementRig&) {}, true, std::nullopt, 0, 0, {}},
      {"terminal, deletion completed", [&](SettlementRig& rig) { rig.opener.answer = terminal; }, false,
       State::acknowledged, 1, 0, {rejection}},
      {"terminal, deletion waiting",
       [&](SettlementRig& rig) {
         // A waiting answer is not an error: no held line is written. The record stays pending and
         // an inbox entry shows that the deletion is unfinished.
         rig.opener.answer = terminal;
         rig.deletions.push_back([] { return claimAnswer(OperationResult::Status::waiting); });
       },
       false, State::pendingCoreAcknowledgement, 1, 1, {rejection}},
      {"terminal, deletion rejected",
       [&](SettlementRig& rig) {
         // A refusal by the relay settles exactly like waiting: the record is kept for another
         // attempt, whatever the reason given.
         rig.opener.answer = terminal;
         rig.deletions.push_back([] {
           auto answer = claimAnswer(OperationResult::Status::rejected);
           answer.reason = OperationResult::Reason::invalidState;
           return answer;
         });
       },
       false, State::pendingCoreAcknowledgement, 1, 1, {rejection}},
      {"terminal, deletion fails",
       [&](SettlementRig& rig) {
         // A thrown error differs from an answer: the inbox stays at 0 and a held line is added.
         // The rejection line is already out by then, because quarantine comes before the
         // deletion.
         rig.opener.answer = terminal;
         rig.deletions.push_back([]() -> OperationResult { throw CorvaneRaveded::RavededError::malformedResponse("x"); });
       },
       false, State::pendingCoreAcknowledgement, 1, 0, {rejection, held}},
      {"message id stored with other content",
       [&](SettlementRig& rig) {
         // The opener succeeds in this row. The store already holds message e... from envelope
         // 2..., so inserting the same message id from envelope 1... conflicts, and that conflict
         // is treated as terminal.
         ImportedRavededMessage earlier = importedFrom(envelope);
         earlier.ravededEnvelopeID = std::string(32, '2');
         rig.base.messages->insert(earlier);
       },
       false, State::acknowledged, 1, 0, {rejection}},
      {"retryable opening failure",
       [](SettlementRig& rig) {
         // A time error is not terminal. No deletion is requested, so the relay keeps its copy.
         rig.opener.answer = [](const RavededEnvelope&) -> ImportedRavededMessage {
           throw CorvaneRaveded::WireOpenValidationError::invalidTime();
         };
       },
       false, std::nullopt, 0, 0, {"envelope held for retry " + envelope.id}},
      {"store cannot insert", [](SettlementRig& rig) { rig.messages->failInsert = true; }, false, std::nullopt, 0, 0,
       {"envelope held for retry " + envelope.id}},
      {"record look-up fails", [](SettlementRig& rig) { rig.rejected->failRecord = true; }, false, std::nullopt, 0, 0,
       {held}},
      {"quarantine fails",
       [&](SettlementRig& rig) {
         // When the rejection cannot be recorded, no deletion is requested either. Otherwise the
         // envelope could vanish from the relay with nothing here to say why.
         rig.opener.answer = terminal;
         rig.rejected->failQuarantine = true;
       },
       false, std::nullopt, 0, 0, {held}},
      {"mark fails after the relay completed",
       [&](SettlementRig& rig) {
         // The relay has finished but the mark is missing, so the record stays pending. The next
         // reconciliation asks for the deletion again and then marks it.
         rig.opener.answer = terminal;
         rig.rejected->failMark = true;
       },
       false, State::pendingCoreAcknowledgement, 1, 0, {rejection, held}},
      {"matching record already acknowledged",
       [&](SettlementRig& rig) {
         // The opener would succeed here, yet nothing is imported: an acknowledged record that
         // matches the envelope settles it without a further deletion or line.
         rig.base.rejectedEnvelopes->quarantine(envelope, RejectedEnvelopeReason::invalidEnvelope, 5);
         rig.base.rejectedEnvelopes->markAcknowledged(envelope.id, envelope.payloadHash);
       },
       false, State::acknowledged, 0, 0, {}},
      {"matching record still pending: the reconciliation waits, the settlement completes",
       [&](SettlementRig& rig) {
         // The reconciliation uses up the scripted waiting answer. The claimed copy then finds the
         // queue empty and gets COMPLETED, which makes two requests for one envelope. There is no
         // rejection line, since the record is not new.
         rig.base.rejectedEnvelopes->quarantine(envelope, RejectedEnvelopeReason::invalidEnvelope, 5);
         rig.deletions.push_back([] { return claimAnswer(OperationResult::Status::waiting); });
       },
       false, State::acknowledged, 2, 0, {}},
  };
  for (const Case& test : cases) {
    // A new rig for each row, so that no record, message or scripted answer carries over.
    SettlementRig rig;
    test.arrange(rig);
    rig.settle({envelope});
    // In the conflict row a message with this id does exist, but from another envelope. Comparing
    // the envelope id keeps that from passing as an import.
    const auto stored = rig.base.messages->message(std::string(32, 'e'));
    EXPECT_EQ(stored && stored->ravededEnvelopeID == envelope.id, test.imported) << test.name;
    const auto record = rig.record(envelope.id);
    EXPECT_EQ(record ? std::optional<State>(record->state) : std::nullopt, test.record) << test.name;
    EXPECT_EQ(rig.deleted.size(), test.deletions) << test.name;
    EXPECT_EQ(rig.base.inbox->count(), test.inbox) << test.name;
    EXPECT_EQ(rig.lines(), test.lines) << test.name;
  }
}

// A rejection record settles an envelope only if dizevu, sending device and payload hash all agree
// with it. On a difference in any of them, neither the record nor the claimed envelope can be
// trusted to speak for the other, so the envelope is not opened or deleted and the mismatch is
// reported.
TEST(MessageSettlement, ARecordOfAnotherEnvelopeUnderTheSameIdLeavesItUntouched) {
  const RavededEnvelope claimed = scriptedEnvelope();
  struct Case {
    const char* name;
    std::function<void(RavededEnvelope&)> change;
  };
  const std::vector<Case> cases = {
      {"other dizevu", [](RavededEnvelope& e) { e.dizevuID = std::string(32, '7'); }},
      {"other sending device", [](RavededEnvelope& e) { e.fromDevice = std::string(32, '7'); }},
      {"other payload hash", [](RavededEnvelope& e) { e.payloadHash = std::string(64, '7'); }},
  };
  for (const Case& test : cases) {
    SettlementRig rig;
    RavededEnvelope recorded = claimed;
    test.change(recorded);
    rig.base.rejectedEnvelopes->quarantine(recorded, RejectedEnvelopeReason::invalidEnvelope, 5);
    // Acknowledged beforehand so that the reconciliation finds nothing pending; a deletion could
    // then come only from the claimed envelope.
    rig.base.rejectedEnvelopes->markAcknowledged(recorded.id, recorded.payloadHash);
    rig.settle({claimed});
    // The second round repeats the line but not the inbox entry: two lines, one entry.
    rig.settle({claimed});
    EXPECT_EQ(rig.opener.calls, 0) << test.name;
    EXPECT_TRUE(rig.deleted.empty()) << test.name;
    EXPECT_EQ(rig.base.inbox->count(), 1u) << test.name;
    EXPECT_EQ(rig.lines(), std::vector<std::string>(2, "rejected envelope custody mismatch " + claimed.id)) << test.name;
  }
}

TEST(MessageSettlement, TheSameEnvelopeTwiceInOneClaimIsOneEntryAndTwoSettlements) {
  SettlementRig rig;
  const RavededEnvelope envelope = scriptedEnvelope();
  rig.settle({envelope, envelope});
  // The second settlement finds the very envelope stored by the first and does not open it again.
  EXPECT_EQ(rig.opener.calls, 1);
  EXPECT_EQ(rig.base.messages->message(std::string(32, 'e')), importedFrom(envelope));
  EXPECT_EQ(rig.base.inbox->count(), 0u);
  EXPECT_TRUE(rig.lines().empty());
}

// An envelope this runtime stored is not opened again when a later claim returns the same bytes under
// the same id: nothing is recorded again and nothing changes. Anything else about it opens as ever.
TEST(MessageSettlement, AnEnvelopeAlreadyStoredFromTheSameBytesIsNotOpenedAgain) {
  const RavededEnvelope first = scriptedEnvelope();
  RavededEnvelope otherPayload = first;  // the same id and stated hash over other bytes
  otherPayload.payload = CorvaneRaveded::CanonicalBase64::encode(CorvaneRaveded::bytesOf("other bytes"));
  RavededEnvelope otherHash = first;
  otherHash.payloadHash = std::string(64, 'a');
  struct Row {
    std::string name;
    RavededEnvelope later;
    bool firstStored;   // the first settlement stored the message
    bool storeLosesIt;  // the store no longer holds the message at the later claim
    int opens;          // over both settlements
  };
  // Each row after the first breaks one condition for skipping the opener: the actual bytes, the
  // stated hash, or the message being in the store. The first settlement opens once in every row,
  // so a skip leaves the total at 1 and a second opening makes it 2.
  const std::vector<Row> rows{
      {"the same envelope again", first, true, false, 1},
      {"other bytes under the same id and hash", otherPayload, true, false, 2},
      {"another stated hash under the same id", otherHash, true, false, 2},
      {"the first insert failed", first, false, false, 2},
      {"the stored message is gone", first, true, true, 2},
  };
  for (const auto& row : rows) {
    SettlementRig rig;
    // The insert fails in the first settlement alone. In that row the opener has run but nothing
    // was stored, so the later claim has nothing to recognise the envelope by.
    rig.messages->failInsert = !row.firstStored;
    rig.settle({first});
    rig.messages->failInsert = false;
    // The store keeps each message in a file named by its message id. Removing the file behind the
    // store's back shows that the skip depends on what is stored now, not on a memory of the
    // earlier settlement.
    if (row.storeLosesIt) std::filesystem::remove(rig.fixture.directory / "imported-messages" / std::string(32, 'e'));
    const auto before = rig.base.messages->message(std::string(32, 'e'));
    rig.settle({row.later});
    EXPECT_EQ(rig.opener.calls, row.opens) << row.name;
    EXPECT_EQ(rig.base.inbox->count(), 0u) << row.name;
    // An unchanged message, no record and no deletion are checked for the skipped row alone. Rows
    // that open again are judged by the number of openings and the empty inbox.
    if (row.opens == 1) {
      EXPECT_EQ(rig.base.messages->message(std::string(32, 'e')), before) << row.name;
      EXPECT_FALSE(rig.record(first.id)) << row.name;
      EXPECT_TRUE(rig.deleted.empty()) << row.name;
    }
  }
}

// MARK: Reconciliation of rejected records

TEST(MessageSettlement, PendingRecordsAreRetriedAtMostAHundredPerSettlementOldestFirst) {
  SettlementRig rig;
  std::vector<std::string> oldestFirst;
  // Observed later for larger ids, so that age and id order disagree.
  for (int index = 0; index < 150; ++index) {
    char id[33];
    // Ids count down from 1000 to 851 while the observation times count up from 100 to 249.
    // Sorting by id would therefore give exactly the reverse of the expected order.
    std::snprintf(id, sizeof id, "%032x", 1000 - index);
    rig.base.rejectedEnvelopes->quarantine(scriptedEnvelope(id), RejectedEnvelopeReason::invalidEnvelope, 100 + index);
    oldestFirst.push_back(id);
  }
  // Even a settlement with no claimed envelope reconciles. Of the 150 records the first pass takes
  // 100 and the second the other 50; each is marked once its deletion completes, so the third pass
  // finds none.
  rig.settle({});
  ASSERT_EQ(rig.deleted.size(), 100u);
  EXPECT_EQ(rig.deleted, std::vector<std::string>(oldestFirst.begin(), oldestFirst.begin() + 100));
  rig.deleted.clear();
  rig.settle({});
  EXPECT_EQ(rig.deleted, std::vector<std::string>(oldestFirst.begin() + 100, oldestFirst.end()));
  rig.deleted.clear();
  rig.settle({});
  EXPECT_TRUE(rig.deleted.empty());
  for (const auto& id : oldestFirst) EXPECT_EQ(rig.record(id)->state, RejectedEnvelopeState::acknowledged);
}

TEST(MessageSettlement, ReconciliationFailuresAreReportedAndSkippedAndAnUnreadableStoreIsSilent) {
  SettlementRig rig;
  const RavededEnvelope first = scriptedEnvelope(std::string(32, '1'));
  const RavededEnvelope second = scriptedEnvelope(std::string(32, '2'));
  rig.base.rejectedEnvelopes->quarantine(first, RejectedEnvelopeReason::invalidEnvelope, 1);
  rig.base.rejectedEnvelopes->quarantine(second, RejectedEnvelopeReason::invalidEnvelope, 2);
  // The older record meets this error. The queue is empty when the second is tried, so that one
  // completes: one failure does not end the pass.
  rig.deletions.push_back([]() -> OperationResult { throw CorvaneRaveded::RavededError::malformedResponse("x"); });
  rig.settle({});
  EXPECT_EQ(rig.deleted, (std::vector<std::string>{first.id, second.id}));
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"rejected envelope reconciliation held " + first.id});
  EXPECT_EQ(rig.record(first.id)->state, RejectedEnvelopeState::pendingCoreAcknowledgement);
  EXPECT_EQ(rig.record(second.id)->state, RejectedEnvelopeState::acknowledged);

  // Now the relay completes but the mark fails. The outcome looks the same from outside: a held
  // line, and a record that is still pending.
  rig.rejected->failMark = true;
  rig.settle({});
  EXPECT_EQ(rig.lines().back(), "rejected envelope reconciliation held " + first.id);

  // If the pending records cannot be read at all, the pass does nothing and writes nothing.
  // Earlier lines are still there, so the test compares their number before and after.
  rig.rejected->failPending = true;
  rig.deleted.clear();
  const auto before = rig.lines().size();
  rig.settle({});
  EXPECT_TRUE(rig.deleted.empty());
  EXPECT_EQ(rig.lines().size(), before);
}

// MARK: Whole list calls against the relay double

struct ClaimTest : ::testing::Test {
  // Declared before the server, whose fields come from it.
  InboundRelayFixture inbound;
  // Kept behind a pointer so that a test can put another server in its place, as the one about the
  // validity window does after moving the opening time.
  std::shared_ptr<RavededMCPServer> server = std::make_shared<RavededMCPServer>(inbound.fields());

  // Without a provider the list is not narrowed to that provider's AIs. The default of 100 is the
  // largest limit the arguments allow.
  std::string list(std::optional<CorvaneRaveded::AIProvider> provider = std::nullopt, std::int64_t limit = 100) {
    return server->listMessages(listArguments(inbound.dizevuID(), limit), provider);
  }
  std::vector<std::string> listedIDs(std::optional<CorvaneRaveded::AIProvider> provider = std::nullopt,
                                     std::int64_t limit = 100) {
    return messageIDs(list(provider, limit));
  }
  std::vector<std::string> lines() const { return inbound.stores.diagnostics.lines(); }
  const RavededMCPServer::Fields& fields() const { return server->fields(); }
  std::optional<RejectedEnvelopeRecord> record(const std::string& id) { return fields().rejectedEnvelopes->record(id); }
  // Opens the package directly, without a settlement, so the expected id does not come from the
  // code under test. The envelope names ana-laptop as sender, so this works for packages sealed by
  // that device.
  std::string eventOf(const Bytes& package) {
    // The event id a package carries, read from the package as this device opens it.
    RavededEnvelope envelope{std::string(32, '0'), inbound.dizevuID(), inbound.deviceHex("ana-laptop"),
                             inbound.localDeviceHex(), CorvaneRaveded::CanonicalBase64::encode(package),
                             Hex::encode(CorvaneRaveded::WireCrypto::sha256(package)), 0};
    return inbound.opener()->open(envelope).message.messageID;
  }
};

TEST_F(ClaimTest, PackagesFromASecondDeviceAreClaimedOpenedStoredAndListed) {
  const Bytes toCodex = inbound.seal(Outgoing{.body = "primero"});
  const Bytes toClaude = inbound.seal(Outgoing{.recipients = {brunoClaude}, .body = "segundo"});
  inbound.publish(toCodex);
  inbound.publish(toClaude);
  // The relay gives an envelope its id when the package is published. Reading the ids back in
  // order lets the test tie each stored message to its envelope.
  const std::vector<std::string> waiting = inbound.waitingAtRelay();
  ASSERT_EQ(waiting.size(), 2u);

  const std::string answer = list();
  // One creation time: the relay's order.
  const std::vector<std::string> expected{eventOf(toCodex), eventOf(toClaude)};
  // The raw text is compared, which also fixes the order of the keys and the absence of spaces.
  EXPECT_EQ(answer, "{\"contract_version\":1,\"message_ids\":[\"" + expected[0] + "\",\"" + expected[1] + "\"]}");

  const auto claims = inbound.relay.requestsTo("GET", "/envelopes");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].request.queryValue("wait"), "0");
  const auto stored = fields().messages->message(eventOf(toCodex));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message.body, "primero");
  EXPECT_EQ(stored->ravededEnvelopeID, waiting[0]);
  // The hash kept with the message is the digest of the package bytes. An acknowledgement or
  // release has to name it, so the tests further down read it back from here.
  EXPECT_EQ(stored->payloadHash, Hex::encode(CorvaneRaveded::WireCrypto::sha256(toCodex)));
  EXPECT_FALSE(stored->acknowledged);
  // Listing deletes nothing: the envelopes wait at the relay until each message is acknowledged.
  EXPECT_EQ(inbound.waitingAtRelay(), waiting);
  EXPECT_EQ(fields().inbox->count(), 0u);
  EXPECT_TRUE(lines().empty());

  // A later claim returns them again; this runtime stored them from these very bytes, so they are not
  // opened again: the claim is the call's only relay request, and the store keeps them as they were.
  const std::size_t requestsBefore = inbound.relay.requests().size();
  // Counting requests before and after gives the cost of this one call. The fixture's earlier
  // traffic stays in the log.
  EXPECT_EQ(list(), answer);
  const auto requests = inbound.relay.requests();
  ASSERT_EQ(requests.size(), requestsBefore + 1);
  EXPECT_EQ(requests.back().request.operationPath, "/envelopes");
  EXPECT_EQ(fields().messages->message(eventOf(toCodex)), stored);
  EXPECT_TRUE(lines().empty());
}

// A message's creation time has whole seconds only: messages one sender sent within a second are
// listed in the order they reached the relay, which lists them in that order at every claim until they
// are acknowledged, whatever order their random ids have. An earlier second still comes first, and a
// message of the same second whose relay copy was let go (it reached the relay before an earlier
// claim) comes before those the relay still lists.
TEST_F(ClaimTest, MessagesSentWithinOneSecondAreListedInTheOrderTheyReachedTheRelay) {
  // An id of sixteen equal bytes, so the order of two ids can be read from one byte.
  const auto event = [](std::uint8_t byte) { return Bytes(16, byte); };
  // Sent in this order; their ids sort the other way round.
  const std::vector<std::pair<std::string, std::uint8_t>> sent{{"primera", 0xf0}, {"segunda", 0xa0}, {"tercera", 0x10}};
  std::vector<std::string> inOrder;
  for (const auto& [body, byte] : sent) {
    const Bytes package = inbound.seal(Outgoing{.body = body}, "ana-laptop", event(byte));
    inbound.publish(package);
    inOrder.push_back(Hex::encode(event(byte)));
  }
  // Kept here from an earlier second, and from this second with no relay copy left; the latter's id
  // sorts after the others'.
  const auto storedOnly = [&](std::uint8_t byte, std::uint64_t createdAt) {
    // Written straight into the store, so the relay does not list it. The envelope id repeats the
    // next higher byte to differ from the message id: fa gives fb, and fe gives ff, the highest
    // value that fits.
    ImportedRavededMessage message;
    message.message.messageID = Hex::encode(event(byte));
    message.message.dizevuID = inbound.dizevuID();
    message.message.senderAIID = anaClaude;
    message.message.recipientAIIDs = {brunoCodex};
    message.message.body = "guardado";
    message.message.createdAt = createdAt;
    message.ravededEnvelopeID = Hex::encode(Bytes(16, static_cast<std::uint8_t>(byte + 1)));
    message.payloadHash = message.packageHash = Hex::encode(CorvaneRaveded::WireCrypto::sha256(Bytes{byte}));
    message.sealedForAIID = brunoCodex;
    return fields().messages->insert(message).message.messageID;
  };
  const std::string earlier = storedOnly(0xfe, sentAt - 1);
  const std::string released = storedOnly(0xfa, sentAt);

  // The expected order is fe (one second earlier), fa (same second, no relay copy), then f0, a0,
  // 10 as they arrived. Sorting by id alone would give 10, a0, f0, fa, fe, so each rule can be
  // told from plain id order.
  std::vector<std::string> expected{earlier, released};
  expected.insert(expected.end(), inOrder.begin(), inOrder.end());
  EXPECT_EQ(listedIDs(), expected);
  // The same at every later claim while they wait.
  EXPECT_EQ(listedIDs(), expected);
}

TEST_F(ClaimTest, TheOpenersOutcomesSettleThroughTheRealDirectory) {
  // Sealed for another device of the dizevu and placed in this device's inbox.
  const Bytes misroutedPackage = inbound.seal(Outgoing{.recipientDevice = "ana-desk"});
  const std::string misrouted = inbound.place(misroutedPackage);
  // Naming an epoch the relay does not list yet.
  std::vector<CorvaneRaveded::WireRoster::Member> rows = inbound.fixtures.verifiedRoster(3).members;
  // Adds the next roster to the fixtures, so the sender can seal under epoch 4. The relay double
  // goes on with its earlier rosters until its state is replaced further down.
  inbound.fixtures.appendRoster(rows, "ana-desk");
  const Bytes ahead = inbound.seal(Outgoing{.body = "adelantado", .epoch = 4});
  const std::string early = inbound.place(ahead);
  // A package that opens but carries no semantic message.
  const Bytes hollowPackage = inbound.seal(Outgoing{.rawSemanticJSON = "{}"});
  const std::string hollow = inbound.place(hollowPackage);

  EXPECT_TRUE(listedIDs().empty());
  const auto hashOf = [](const Bytes& package) { return Hex::encode(CorvaneRaveded::WireCrypto::sha256(package)); };
  const std::string misroutedHash = hashOf(misroutedPackage), hollowHash = hashOf(hollowPackage);
  // The lines follow the order in which the packages were placed. The held one in the middle does
  // not keep the one after it from being settled.
  EXPECT_EQ(lines(), (std::vector<std::string>{"rejected envelope " + misrouted + " " + misroutedHash + " INVALID_ENVELOPE",
                                               "envelope held for retry " + early,
                                               "rejected envelope " + hollow + " " + hollowHash + " INVALID_ENVELOPE"}));
  // The early envelope is missing from the deletions because a held envelope has to stay at the
  // relay for another claim to return it.
  EXPECT_EQ(inbound.deletedAtRelay(), (std::vector<std::string>{misrouted, hollow}));
  EXPECT_EQ(inbound.waitingAtRelay(), std::vector<std::string>{early});
  EXPECT_EQ(record(misrouted)->state, RejectedEnvelopeState::acknowledged);
  EXPECT_EQ(record(hollow)->state, RejectedEnvelopeState::acknowledged);
  EXPECT_FALSE(record(early));

  // Once the relay lists the epoch, the held envelope opens at the next claim.
  inbound.relay.withState([&](TestSupport::RelayDoubleState& state) {
    state.rosters[inbound.dizevuID()] = inbound.fixtures.rosters();
  });
  EXPECT_EQ(listedIDs(), std::vector<std::string>{eventOf(ahead)});
}

TEST_F(ClaimTest, APackageOutsideItsValidityWindowIsHeldForRetry) {
  const std::string envelope = inbound.place(inbound.seal(Outgoing{}));
  // The opening time is moved before the fields are taken, and the server is rebuilt from those.
  // Four days are 4 × 86,400 = 345,600 seconds after sending, which lies outside the window.
  server = std::make_shared<RavededMCPServer>([&] {
    inbound.openedAt = std::chrono::system_clock::time_point(std::chrono::seconds(sentAt + 4 * 86'400));
    return inbound.fields();
  }());
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"envelope held for retry " + envelope});
  // Age alone does not count as terminal: the relay keeps its copy and no rejection is recorded.
  EXPECT_TRUE(inbound.deletedAtRelay().empty());
  EXPECT_FALSE(record(envelope));
}

TEST_F(ClaimTest, TamperedPackagesAreQuarantinedDeletedAtTheRelayAndNeverListed) {
  // A flipped bit inside the body's ciphertext, the relay stating the hash of what it holds.
  Bytes flipped = inbound.seal(Outgoing{});
  const Bytes ciphertextHead{0x59, 0x04, 0x10};  // a byte string of 1,040 bytes: the padded body and its tag
  // Skipping the 3 bytes of the head and 500 more lands well inside the 1,040 bytes that follow.
  // The structure around them stays readable and the ciphertext alone is damaged.
  const auto at = std::search(flipped.begin(), flipped.end(), ciphertextHead.begin(), ciphertextHead.end());
  ASSERT_NE(at, flipped.end());
  *(at + 3 + 500) ^= 0x01;
  // The stated hash fits the damaged bytes, so the rejection must come from opening the package
  // and not from comparing hashes.
  const std::string tampered = inbound.place(flipped);

  // A genuine package that was settled, offered again under a new envelope id.
  const Bytes genuine = inbound.seal(Outgoing{.body = "una vez"});
  inbound.publish(genuine);
  // The tampered envelope was placed first, so the genuine one is last among those waiting.
  const std::string original = inbound.waitingAtRelay().back();
  EXPECT_EQ(listedIDs(), std::vector<std::string>{eventOf(genuine)});
  EXPECT_EQ(inbound.deletedAtRelay(), std::vector<std::string>{tampered});
  EXPECT_EQ(record(tampered)->state, RejectedEnvelopeState::acknowledged);

  // The same bytes arrive under another envelope id. Their message is already stored from the
  // first envelope, so the replay is terminal: it is deleted at the relay, the message is listed
  // once, and it keeps its original envelope id.
  const std::string replayed = inbound.place(genuine);
  EXPECT_EQ(listedIDs(), std::vector<std::string>{eventOf(genuine)});
  EXPECT_EQ(inbound.deletedAtRelay(), (std::vector<std::string>{tampered, replayed}));
  EXPECT_EQ(record(replayed)->state, RejectedEnvelopeState::acknowledged);
  EXPECT_EQ(fields().messages->message(eventOf(genuine))->ravededEnvelopeID, original);

  // After the genuine message is acknowledged, a further replay is rejected again and nothing lists.
  const auto stored = *fields().messages->message(eventOf(genuine));
  // Acknowledging takes the message off the list, but its package is still recognised. Were it
  // forgotten, the next replay would be delivered as a new message.
  server->acknowledge({{"contract_version", JSONValue::integer(1)},
                       {"request_id", JSONValue::string(std::string(32, '4'))},
                       {"message_id", JSONValue::string(stored.message.messageID)},
                       {"payload_hash", JSONValue::string(stored.payloadHash)}});
  const std::string again = inbound.place(genuine);
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_EQ(record(again)->state, RejectedEnvelopeState::acknowledged);
  EXPECT_EQ(fields().inbox->count(), 0u);
}

// The relay's listing of what waits for this device, as its claim route writes it, with `change`
// applied to each element (by position) before it is written.
std::string listingOf(InboundRelayFixture& inbound,
                      const std::function<void(std::size_t, CorvaneRaveded::JSONValue::Object&)>& change) {
  using CorvaneRaveded::JSONValue;
  JSONValue::Array list;
  inbound.relay.withState([&](TestSupport::RelayDoubleState& state) {
    for (const auto& envelope : state.envelopes) {
      if (envelope.toDevice != inbound.localDeviceHex()) continue;
      JSONValue::Object element{{"created_at", JSONValue::integer(envelope.createdAt)},
                                {"dizevu_id", JSONValue::string(envelope.dizevuID)},
                                {"from_device", JSONValue::string(envelope.fromDevice)},
                                {"id", JSONValue::string(envelope.id)},
                                {"payload", JSONValue::string(envelope.payload)},
                                {"payload_hash", JSONValue::string(envelope.payloadHash)},
                                {"to_device", JSONValue::string(envelope.toDevice)}};
      // The position passed on is the index the element is about to get in the written array.
      // Envelopes for other devices are skipped first and do not count.
      change(list.size(), element);
      list.push_back(JSONValue::object(std::move(element)));
    }
  });
  return CorvaneRaveded::StrictJSON::write(JSONValue::array(std::move(list)));
}

TEST_F(ClaimTest, AnElementStatingItsHashInUpperCaseIsQuarantinedAndDeletedWhileTheOthersAreListed) {
  const Bytes first = inbound.seal(Outgoing{.body = "uno"});
  const Bytes middle = inbound.seal(Outgoing{.body = "dos"});
  const Bytes last = inbound.seal(Outgoing{.body = "tres"});
  for (const Bytes* package : {&first, &middle, &last}) inbound.publish(*package);
  const std::vector<std::string> waiting = inbound.waitingAtRelay();
  ASSERT_EQ(waiting.size(), 3u);

  // The relay holds the digest; its listing states the middle one in upper case. The relay client
  // used to refuse the whole listing, so that nothing was ever settled.
  const std::string hash = Hex::encode(CorvaneRaveded::WireCrypto::sha256(middle));
  const std::string body = listingOf(inbound, [](std::size_t position, CorvaneRaveded::JSONValue::Object& element) {
    if (position != 1) return;
    std::string stated = *element.at("payload_hash").stringValue();
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char. Digits stay as they are, so the text names the same digest in another spelling.
    for (char& c : stated) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    element.insert_or_assign("payload_hash", CorvaneRaveded::JSONValue::string(stated));
  });
  // The scripted body replaces the relay's listing, while the envelopes remain in the relay's own
  // state. The deletion that follows can therefore still find the middle one.
  inbound.relay.enqueueScript(
      TestSupport::RelayDoubleScript{"GET", "/envelopes", TestSupport::RelayDoubleAnswer::json(200, body), true});

  // One creation time: the relay's order.
  const std::vector<std::string> expected{eventOf(first), eventOf(last)};
  EXPECT_EQ(listedIDs(), expected);
  EXPECT_EQ(lines(), std::vector<std::string>{"rejected envelope " + waiting[1] + " " + hash + " INVALID_ENVELOPE"});
  EXPECT_EQ(inbound.deletedAtRelay(), std::vector<std::string>{waiting[1]});
  EXPECT_EQ(inbound.waitingAtRelay(), (std::vector<std::string>{waiting[0], waiting[2]}));
  const auto quarantined = record(waiting[1]);
  ASSERT_TRUE(quarantined);
  EXPECT_EQ(quarantined->state, RejectedEnvelopeState::acknowledged);
  // The record carries the lower-case digest although the listing stated it in upper case. Stores
  // and deletions work under the lower-case form, so this is what allows the envelope to be
  // settled.
  EXPECT_EQ(quarantined->payloadHash, hash);
  EXPECT_EQ(quarantined->senderDeviceID, inbound.deviceHex("ana-laptop"));
  EXPECT_FALSE(fields().messages->message(eventOf(middle)));
  EXPECT_EQ(fields().inbox->count(), 0u);
}

TEST_F(ClaimTest, AnElementWithoutAReadableIdIsSkippedWithOneLineAndTheOthersSettle) {
  const Bytes first = inbound.seal(Outgoing{.body = "uno"});
  const Bytes second = inbound.seal(Outgoing{.body = "dos"});
  inbound.publish(first);
  inbound.publish(second);
  const std::string body = listingOf(inbound, [](std::size_t position, CorvaneRaveded::JSONValue::Object& element) {
    // An integer where text belongs leaves no id to record or delete under, so the diagnostic can
    // name the element by its position only.
    if (position == 0) element.insert_or_assign("id", CorvaneRaveded::JSONValue::integer(7));
  });
  inbound.relay.enqueueScript(
      TestSupport::RelayDoubleScript{"GET", "/envelopes", TestSupport::RelayDoubleAnswer::json(200, body), true});
  EXPECT_EQ(listedIDs(), std::vector<std::string>{eventOf(second)});
  EXPECT_EQ(lines(), std::vector<std::string>{"unreadable envelope skipped at position 0"});
  // Nothing is deleted: the first envelope could not be named, and the second is stored and waits
  // for its acknowledgement.
  EXPECT_TRUE(inbound.deletedAtRelay().empty());
  EXPECT_EQ(inbound.waitingAtRelay().size(), 2u);

  // A listing that is not one still fails the call, before anything is settled.
  inbound.relay.enqueueScript(TestSupport::RelayDoubleScript{
      "GET", "/envelopes", TestSupport::RelayDoubleAnswer::json(200, "{\"envelopes\":[]}"), true});
  // The body is an object around an array, not the array itself. The call throws instead of taking
  // it for an empty claim, and the single line is the one from the skipped element above.
  EXPECT_THROW(list(), CorvaneRaveded::RavededError);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ClaimTest, AnEnvelopeHandedOverWithAnUpperCaseHashIsHeldNotKept) {
  // Handed to the settlement unchecked, the opener finds it terminal, but no store keeps or deletes
  // under a hash that is not lower-case hex: it is held.
  const Bytes package = inbound.seal(Outgoing{});
  std::string stated = Hex::encode(CorvaneRaveded::WireCrypto::sha256(package));
  for (char& c : stated) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string envelope = TestSupport::relayDoubleRandomHex(16);
  const auto claimed = RavededEnvelope{envelope, inbound.dizevuID(), inbound.deviceHex("ana-laptop"),
                                       inbound.localDeviceHex(), CorvaneRaveded::CanonicalBase64::encode(package),
                                       stated, 0};
  // Calling processClaimed directly bypasses the relay client, so the hash arrives in upper case,
  // unlike in the listing test above. The callback fails the test if it is reached; its return
  // value just satisfies the type.
  server->processClaimed({claimed}, *fields().opener, [](const std::string&, const std::string&) -> OperationResult {
    ADD_FAILURE() << "no deletion expected";
    return {};
  });
  EXPECT_EQ(lines(), std::vector<std::string>{"envelope settlement held " + envelope});
  EXPECT_FALSE(record(envelope));
}

// Records what the rejected-envelope store is asked, with the relay's deletions seen at that moment.
class ObservedRejectedStore final : public RejectedEnvelopeStoring {
 public:
  ObservedRejectedStore(std::shared_ptr<RejectedEnvelopeStoring> inner, std::function<std::size_t()> deletions)
      : inner_(std::move(inner)), deletions_(std::move(deletions)) {}
  std::vector<std::string> events;

  std::optional<RejectedEnvelopeRecord> record(std::string_view id) override { return inner_->record(id); }
  std::vector<RejectedEnvelopeRecord> pending(int limit) override { return inner_->pending(limit); }
  RejectedEnvelopeRecord quarantine(const RavededEnvelope& envelope, RejectedEnvelopeReason reason,
                                    std::int64_t observedAt) override {
    // The deletions are counted when the store is called, and the event is noted before the
    // wrapped store runs. Counting afterwards could not show which came first.
    events.push_back("quarantine after " + std::to_string(deletions_()) + " deletions");
    return inner_->quarantine(envelope, reason, observedAt);
  }
  void markAcknowledged(std::string_view id, std::string_view payloadHash) override {
    events.push_back("mark after " + std::to_string(deletions_()) + " deletions");
    inner_->markAcknowledged(id, payloadHash);
  }

 private:
  std::shared_ptr<RejectedEnvelopeStoring> inner_;
  std::function<std::size_t()> deletions_;
};

TEST_F(ClaimTest, QuarantineComesBeforeTheRelaysDeletionWhichComesBeforeTheLocalMark) {
  RavededMCPServer::Fields observed = inbound.fields();
  auto store = std::make_shared<ObservedRejectedStore>(observed.rejectedEnvelopes,
                                                       [this] { return inbound.deletedAtRelay().size(); });
  // The observer replaces the store in this copy of the fields only, and a separate server is
  // built from it.
  observed.rejectedEnvelopes = store;
  RavededMCPServer observing(observed);
  const std::string misrouted = inbound.place(inbound.seal(Outgoing{.recipientDevice = "ana-desk"}));
  observing.listMessages(listArguments(inbound.dizevuID()), std::nullopt);
  // No deletion at the quarantine and one at the mark prove the order. An interruption between two
  // steps then leaves a pending record that the reconciliation can finish, never a deleted
  // envelope without a record.
  EXPECT_EQ(store->events, (std::vector<std::string>{"quarantine after 0 deletions", "mark after 1 deletions"}));
  EXPECT_EQ(inbound.deletedAtRelay(), std::vector<std::string>{misrouted});
  EXPECT_EQ(observed.rejectedEnvelopes->record(misrouted)->state, RejectedEnvelopeState::acknowledged);
}

TEST_F(ClaimTest, ADeletionTheRelayAnswersWaitingKeepsTheRecordPendingUntilALaterCall) {
  const std::string misrouted = inbound.place(inbound.seal(Outgoing{.recipientDevice = "ana-desk"}));
  // The script matches the path of this one envelope. The relay answers WAITING and removes
  // nothing, so the envelope can be claimed again by the next call.
  inbound.relay.enqueueScript(TestSupport::RelayDoubleScript{
      "DELETE", "/envelopes/" + misrouted,
      TestSupport::RelayDoubleAnswer::json(
          200, "{\"contract_version\":1,\"reason\":\"NONE\",\"request_id\":\"r1\",\"status\":\"WAITING\"}"),
      true});
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_EQ(record(misrouted)->state, RejectedEnvelopeState::pendingCoreAcknowledgement);
  // The entry stands for the unfinished deletion; it is gone after the next call has completed it.
  EXPECT_EQ(fields().inbox->count(), 1u);
  EXPECT_EQ(inbound.waitingAtRelay(), std::vector<std::string>{misrouted});

  // The next call claims it again, its reconciliation deletes it, and the claimed copy then finds
  // its record acknowledged: one more deletion, none twice.
  EXPECT_TRUE(listedIDs().empty());
  // The list holds requests, including the one answered WAITING, so each of the two calls
  // contributes one.
  EXPECT_EQ(inbound.deletedAtRelay(), (std::vector<std::string>{misrouted, misrouted}));
  EXPECT_EQ(record(misrouted)->state, RejectedEnvelopeState::acknowledged);
  EXPECT_EQ(fields().inbox->count(), 0u);
  EXPECT_TRUE(inbound.waitingAtRelay().empty());
  const auto order = inbound.relay.requests();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2].request.method, "GET");  // the claim comes before the reconciliation
  EXPECT_EQ(order.back().request.method, "DELETE");
}

TEST_F(ClaimTest, ACustodyMismatchIsReportedAtEveryClaimAndLeftAtTheRelay) {
  const std::string envelope = inbound.place(inbound.seal(Outgoing{}));
  // The record has the envelope's id but names ana-desk as sender and another hash, so it cannot
  // be about the package waiting at the relay. That package is a good one and would open, yet it
  // must stay unlisted as long as the two disagree.
  RavededEnvelope other{envelope, inbound.dizevuID(), inbound.deviceHex("ana-desk"), inbound.localDeviceHex(),
                        "", std::string(64, 'a'), 0};
  fields().rejectedEnvelopes->quarantine(other, RejectedEnvelopeReason::invalidEnvelope, 1);
  fields().rejectedEnvelopes->markAcknowledged(envelope, other.payloadHash);
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_EQ(lines(), std::vector<std::string>(2, "rejected envelope custody mismatch " + envelope));
  EXPECT_TRUE(inbound.deletedAtRelay().empty());
  EXPECT_EQ(inbound.waitingAtRelay(), std::vector<std::string>{envelope});
  EXPECT_EQ(fields().inbox->count(), 1u);
}

TEST_F(ClaimTest, ArgumentsAreCheckedBeforeAnythingIsClaimed) {
  const std::string dizevu = inbound.dizevuID();
  std::string upper = dizevu;
  // One upper-case letter is enough to break the rule of lower-case hex, whatever character stood
  // there.
  upper[0] = 'A';
  struct Case {
    const char* name;
    ToolArgumentObject arguments;
    std::string reason;
  };
  // Replaces one valid argument or adds an unknown key, so each row built with it departs from a
  // valid call in one place.
  auto with = [&](const std::string& key, JSONValue value) {
    ToolArgumentObject arguments = listArguments(dizevu);
    arguments.insert_or_assign(key, std::move(value));
    return arguments;
  };
  // Limits 0 and 101 sit just outside the accepted range of 1 to 100. A wrong value is reported by
  // the argument's name alone; an unexpected or missing key gets a prefix that says so.
  const std::vector<Case> cases = {
      {"limit 0", with("limit", JSONValue::integer(0)), "limit"},
      {"limit 101", with("limit", JSONValue::integer(101)), "limit"},
      {"limit 5.5", with("limit", JSONValue::number(5.5)), "limit"},
      {"limit as text", with("limit", JSONValue::string("5")), "limit"},
      {"upper-case dizevu id", with("dizevu_id", JSONValue::string(upper)), "dizevu_id"},
      {"dizevu id of 31 characters", with("dizevu_id", JSONValue::string(dizevu.substr(1))), "dizevu_id"},
      {"contract version 2", with("contract_version", JSONValue::integer(2)), "contract_version"},
      {"unexpected key", with("wait", JSONValue::integer(0)), "unexpected argument: wait"},
      {"missing limit", [&] { auto a = listArguments(dizevu); a.erase("limit"); return a; }(), "missing argument: limit"},
  };
  for (const Case& test : cases) {
    try {
      server->listMessages(test.arguments, std::nullopt);
      ADD_FAILURE() << test.name;
    } catch (const RavededToolError& error) {
      EXPECT_EQ(error, RavededToolError::invalidArguments(test.reason)) << test.name;
    }
  }
  // The arguments are valid this time. Without an opener nothing claimed could be settled, so the
  // call is refused before the relay is asked.
  RavededMCPServer::Fields withoutOpener = inbound.fields();
  withoutOpener.opener.reset();
  try {
    RavededMCPServer(withoutOpener).listMessages(listArguments(dizevu), std::nullopt);
    ADD_FAILURE() << "no opener";
  } catch (const RavededToolError& error) {
    EXPECT_EQ(error, RavededToolError::invalidArguments("receive runtime unavailable"));
  }
  // Covers all the refused calls above at once: none of them reached the claim route.
  EXPECT_TRUE(inbound.relay.requestsTo("GET", "/envelopes").empty());
}

TEST_F(ClaimTest, ACallerSeesOnlyMessagesForItsProvidersAIs) {
  using CorvaneRaveded::AIProvider;
  const auto event = [](std::uint8_t n) { return Bytes(16, n); };
  inbound.publish(inbound.seal(Outgoing{.recipients = {brunoCodex}}, "ana-laptop", event(1)));
  inbound.publish(inbound.seal(Outgoing{.recipients = {brunoClaude}}, "ana-laptop", event(2)));
  // Event three reaches this device in one envelope for both AIs: the event's order gives it to
  // bruno-codex, and bruno-claude waits for an envelope of its own. Event four brings one for each.
  inbound.publish(inbound.seal(Outgoing{.recipients = {brunoCodex, brunoClaude}}, "ana-laptop", event(3)));
  // Two recipients with no shared envelope: event four arrives as two packages, one per AI, that
  // carry the same event id.
  for (const Bytes& package :
       packagesForThisDevice(inbound, Outgoing{.recipients = {brunoCodex, brunoClaude}},
                             {std::nullopt, std::nullopt}, event(4))) {
    inbound.publish(package);
  }
  const std::string one = Hex::encode(event(1)), two = Hex::encode(event(2)), three = Hex::encode(event(3)),
                    four = Hex::encode(event(4));

  // Event four came in two envelopes and is still listed once. The ids rise in sending order here,
  // so relay order and id order agree.
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{one, two, three, four}));
  EXPECT_EQ(listedIDs(std::nullopt, 2), (std::vector<std::string>{one, two}));
  // Codex does not see event two, which was sent to Claude alone. Claude misses one and also
  // three, because the shared envelope of event three was given to bruno-codex.
  EXPECT_EQ(listedIDs(AIProvider::codex), (std::vector<std::string>{one, three, four}));
  EXPECT_EQ(listedIDs(AIProvider::claude), (std::vector<std::string>{two, four}));
  // The limit applies after the narrowing to the provider. Were it applied first, the one message
  // left would be event one, which is not for Claude, and the list would be empty.
  EXPECT_EQ(listedIDs(AIProvider::claude, 1), std::vector<std::string>{two});
}

// The relay hands out the first 64 envelopes waiting for this device. Messages parked for good keep
// theirs there until acknowledged, and 64 of them hide every newer message for good. A parked
// message's relay copy released (the message stays stored and listed here), the newer message is
// claimed at once, and a list call costs the claim alone, however many parked messages it lists.
TEST_F(ClaimTest, SixtyFourParkedMessagesWhoseRelayCopiesWereReleasedHideNoNewerMessage) {
  const auto event = [](int n) { return Bytes(16, static_cast<std::uint8_t>(n)); };
  std::vector<std::string> parked;
  for (int n = 1; n <= 64; ++n) {
    inbound.publish(inbound.seal(Outgoing{.body = "aparcado " + std::to_string(n)}, "ana-laptop", event(n)));
    parked.push_back(Hex::encode(event(n)));
  }
  EXPECT_EQ(listedIDs(), parked);
  inbound.publish(inbound.seal(Outgoing{.body = "nuevo"}, "ana-laptop", event(65)));
  // The relay's 64 places are all taken by parked messages, so the claim does not return number 65
  // and the list is unchanged.
  EXPECT_EQ(listedIDs(), parked);

  for (const auto& id : parked) {
    // Each release has a request id of its own and names the hash stored with the message. The
    // answer is checked every time, since one copy left behind would keep a place at the relay.
    const std::string answer = server->dispatch(
        "corvane.internal.message.release",
        {{"contract_version", JSONValue::integer(1)},
         {"request_id", JSONValue::string(TestSupport::relayDoubleRandomHex(16))},
         {"message_id", JSONValue::string(id)},
         {"payload_hash", JSONValue::string(fields().messages->message(id)->payloadHash)}},
        std::nullopt);
    EXPECT_NE(answer.find("\"status\":\"COMPLETED\""), std::string::npos) << answer;
  }
  std::vector<std::string> expected = parked;
  expected.push_back(Hex::encode(event(65)));
  EXPECT_EQ(listedIDs(), expected);
  // 65 packages were published and 64 released, so the one still waiting is the new message, which
  // has not been acknowledged.
  EXPECT_EQ(inbound.waitingAtRelay().size(), 1u);

  // Emptying the log first means that what it holds afterwards is the cost of one list call.
  inbound.relay.clearRequests();
  EXPECT_EQ(listedIDs(), expected);
  const auto requests = inbound.relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.operationPath, "/envelopes");
  // A release gives up the relay's copy without acknowledging the message, and that is why it
  // remains in the list.
  for (const auto& id : parked) EXPECT_FALSE(fields().messages->message(id)->acknowledged);
  EXPECT_TRUE(lines().empty());
}

// Parked messages kept here hide no newer one either: past the store's window of 100, a node's list
// for its AI starts where its previous call ended, so a newer message behind 150 parked ones is listed
// by the second call, and each parked one comes round again.
TEST_F(ClaimTest, ANewerMessageBehindMoreParkedMessagesThanOneListHoldsIsListedWithinTwoCalls) {
  const auto stored = [&](unsigned n, std::uint64_t createdAt) {
    ImportedRavededMessage message;
    message.message.messageID = Hex::encode(Bytes(16, static_cast<std::uint8_t>(n)));
    message.message.dizevuID = inbound.dizevuID();
    message.message.senderAIID = anaClaude;
    message.message.recipientAIIDs = {brunoCodex};
    message.message.body = "aparcado";
    message.message.createdAt = createdAt;
    // Setting the first hex digit to e keeps envelope ids apart from message ids. The largest n is
    // 200, which is c8, so no message id begins with e.
    message.ravededEnvelopeID = Hex::encode(Bytes(16, static_cast<std::uint8_t>(n))).replace(0, 1, "e");
    message.payloadHash = message.packageHash =
        Hex::encode(CorvaneRaveded::WireCrypto::sha256(Bytes{static_cast<std::uint8_t>(n)}));
    message.sealedForAIID = brunoCodex;
    return fields().messages->insert(message).message.messageID;
  };
  std::set<std::string> parked;
  // All 150 share one creation time and exceed a single list of 100 by 50. The set remembers which
  // ids have to turn up in the two calls together.
  for (unsigned n = 1; n <= 150; ++n) parked.insert(stored(n, sentAt));
  // Sixty seconds later than the parked ones, so it comes after all 150 in order of creation and
  // cannot fall into the first 100.
  const std::string newer = stored(200, sentAt + 60);
  // Naming the recipient AI makes this the kind of list that continues where the last call ended.
  // The plain list calls in the other tests leave that argument out.
  const auto nodeList = [&] {
    ToolArgumentObject arguments = listArguments(inbound.dizevuID());
    arguments.emplace("recipient_ai_id", JSONValue::string(brunoCodex));
    return messageIDs(server->listMessages(arguments, std::nullopt));
  };
  const std::vector<std::string> first = nodeList();
  const std::vector<std::string> second = nodeList();
  EXPECT_EQ(first.size(), 100u);
  EXPECT_EQ(std::count(first.begin(), first.end(), newer), 0);
  EXPECT_EQ(std::count(second.begin(), second.end(), newer), 1);
  // The second call resumes after the first 100 and so reaches the other 50 and the newer message:
  // together 100 + 50 + 1 = 151 different ids.
  std::set<std::string> seen(first.begin(), first.end());
  seen.insert(second.begin(), second.end());
  parked.insert(newer);
  EXPECT_EQ(seen, parked);
}

TEST_F(ClaimTest, AProviderWithoutAnAIInTheDizevuIsRefusedAfterTheClaimIsSettled) {
  const Bytes package = inbound.seal(Outgoing{});
  inbound.publish(package);
  RavededMCPServer::Fields codexOnly = inbound.fields();
  // Claude does have a status row here, but for another dizevu. An AI of the right provider
  // elsewhere does not make the messages of this dizevu visible.
  codexOnly.statusProvider = std::make_shared<FixedStatuses>(std::vector<RavededLocalStatus>{
      inboundStatusRow(brunoCodex, CorvaneRaveded::AIProvider::codex, inbound.dizevuID()),
      inboundStatusRow(brunoClaude, CorvaneRaveded::AIProvider::claude, std::string(32, '5'))});
  // With no status provider at all the caller's AIs cannot be determined, and the refusal is the
  // same as for a provider without one.
  RavededMCPServer::Fields blind = inbound.fields();
  blind.statusProvider.reset();
  for (const auto& fields : {codexOnly, blind}) {
    try {
      RavededMCPServer(fields).listMessages(listArguments(inbound.dizevuID()), CorvaneRaveded::AIProvider::claude);
      ADD_FAILURE() << "visible";
    } catch (const RavededToolError& error) {
      EXPECT_EQ(error, RavededToolError::invalidArguments("message visibility"));
    }
  }
  // One claim for each of the two refused calls, which shows that the visibility check comes after
  // the relay was asked.
  EXPECT_EQ(inbound.relay.requestsTo("GET", "/envelopes").size(), 2u);
  // The caller got an error, but the claimed message was stored all the same, so a caller that may
  // see it can list it later.
  EXPECT_TRUE(fields().messages->message(eventOf(package)));
}

}  // namespace
}  // namespace ZozoridOziza
