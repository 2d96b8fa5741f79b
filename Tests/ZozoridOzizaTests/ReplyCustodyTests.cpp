/*
 * Tests how a finished reply is held on disk until it has been published, and how that record is
 * brought into line with the invocation ledger. Preparing a reply writes a status record and,
 * beside it, the reply text; later marks move the status on and drop the text, with published as
 * the final state. The reconciler tests join custody, ledger and a fake publishing function, and
 * check that a reply is prepared if needed, published, and only then marked as done in both
 * places. Other tests cover refused files, the sweep of leftover texts, the mapping of relay
 * answers and several processes changing one record at once.
 */
#include "ZozoridOziza/ReplyCustody.hpp"

#include <gtest/gtest.h>

#include "StoreTestSupport.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {
namespace {

using namespace StoreTesting;
using CustodyCase = ReplyCustodyError::Case;
using CustodyStatus = ReplyCustodyStatus;
using DevavuzIdevadid::EngineResult;

const std::string kKey = std::string(64, '5');
const std::string kRequest = hexID(1, 'f');
const std::string kDizevu = hexID(7, 'd');
// This text is 16 bytes long, which is the byte count expected in the records below.
const EngineResult kEngineReply("Respuesta lista.");

// The temporary folder is declared before the store because members are initialised in declaration
// order and the store's path is taken from it.
class ReplyCustodyTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp.path() / "reply-custody"; }
  fs::path recordFile() const { return root() / (kKey + ".json"); }
  TemporaryDirectory temp;
  ReplyCustodyStore store{temp.path() / "reply-custody"};
};

TEST_F(ReplyCustodyTest, PrepareWritesTheSortedRecordAndIsIdempotent) {
  const auto record = store.prepare(kKey, kRequest, kDizevu, kEngineReply);
  EXPECT_EQ(record, (ReplyCustodyRecord{1, kKey, kRequest, kDizevu, kEngineReply.digest(), 16, CustodyStatus::preparing}));
  // The whole file is compared as text, which fixes the alphabetical member order and the absence
  // of whitespace as well as the values.
  EXPECT_EQ(contents(recordFile()), "{\"dizevuID\":\"" + kDizevu + "\",\"invocationKey\":\"" + kKey +
                                        "\",\"requestID\":\"" + kRequest + "\",\"resultByteCount\":16,"
                                        "\"resultDigest\":\"" + kEngineReply.digest() +
                                        "\",\"status\":\"preparing\",\"version\":1}");
  EXPECT_EQ(modeOf(recordFile()), 0600u);
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(store.prepare(kKey, kRequest, kDizevu, kEngineReply), record);
  store.markPublished(kKey);
  // Preparing the same reply again after publication returns the existing record; it does not
  // start over at preparing.
  EXPECT_EQ(store.prepare(kKey, kRequest, kDizevu, kEngineReply).status, CustodyStatus::published);

  const std::string before = contents(recordFile());
  // Each row changes one argument and keeps the key, so each of request, dizevu and reply text
  // must on its own be enough to make the call conflict with the stored record.
  const std::vector<std::tuple<const char*, std::string, std::string, EngineResult>> others = {
      {"request", hexID(2, 'f'), kDizevu, kEngineReply},
      {"dizevu", kRequest, hexID(8, 'd'), kEngineReply},
      {"reply text", kRequest, kDizevu, EngineResult("Otra respuesta.")},
  };
  for (const auto& [label, request, dizevu, reply] : others) {
    expectCase<ReplyCustodyError>([&] { store.prepare(kKey, request, dizevu, reply); }, CustodyCase::conflicting, label);
  }
  EXPECT_EQ(contents(recordFile()), before);
}

TEST_F(ReplyCustodyTest, ArgumentsAreCheckedBeforeAnythingIsReadOrWritten) {
  // 1048576 bytes is the largest reply accepted, and the first row below is one byte over. This
  // one is stored under another key so that the later check that no file exists for kKey still
  // means something.
  const EngineResult largest(std::string(1048576, 'x'));
  EXPECT_EQ(store.prepare(std::string(64, '6'), kRequest, kDizevu, largest).resultByteCount, 1048576);
  const std::vector<std::tuple<const char*, std::string, std::string, std::string, EngineResult>> rows = {
      {"reply too long", kKey, kRequest, kDizevu, EngineResult(std::string(1048577, 'x'))},
      {"upper-case key", std::string(64, 'A'), kRequest, kDizevu, kEngineReply},
      {"key of 63", std::string(63, '5'), kRequest, kDizevu, kEngineReply},
      {"key of 65", std::string(65, '5'), kRequest, kDizevu, kEngineReply},
      {"upper-case request", kKey, std::string(32, 'A'), kDizevu, kEngineReply},
      {"short dizevu", kKey, kRequest, std::string(31, 'd'), kEngineReply},
  };
  for (const auto& [label, key, request, dizevu, reply] : rows) {
    expectCase<ReplyCustodyError>([&] { store.prepare(key, request, dizevu, reply); }, CustodyCase::malformed, label);
  }
  // None of the refused calls may have left a record, and that absence is also the precondition
  // for the marks tried next.
  EXPECT_FALSE(fs::exists(recordFile()));
  // A mark can only change an existing record; without one it throws and does not create it.
  // Loading is milder: a missing record, even in a missing folder, is simply nullopt.
  for (const auto& mark : std::vector<std::function<void()>>{[&] { store.markPrepared(kKey); },
                                                             [&] { store.markPublished(kKey); },
                                                             [&] { store.markQuarantined(kKey); }}) {
    expectCase<ReplyCustodyError>(mark, CustodyCase::malformed, "no record");
  }
  EXPECT_EQ(ReplyCustodyStore(temp.path() / "absent").load(kKey), std::nullopt);
}

// Starts from each listed status and applies one mark. Quarantine can be left again, for prepared
// or for published, but both marks tried on a published record succeed without changing it.
TEST_F(ReplyCustodyTest, StatusChangesNeverLeavePublished) {
  struct Row {
    CustodyStatus from;
    std::function<void()> change;
    CustodyStatus to;
  };
  const std::vector<Row> rows = {
      {CustodyStatus::preparing, [&] { store.markPrepared(kKey); }, CustodyStatus::prepared},
      {CustodyStatus::quarantined, [&] { store.markPrepared(kKey); }, CustodyStatus::prepared},
      {CustodyStatus::prepared, [&] { store.markQuarantined(kKey); }, CustodyStatus::quarantined},
      {CustodyStatus::published, [&] { store.markPrepared(kKey); }, CustodyStatus::published},
      {CustodyStatus::published, [&] { store.markQuarantined(kKey); }, CustodyStatus::published},
      {CustodyStatus::quarantined, [&] { store.markPublished(kKey); }, CustodyStatus::published},
  };
  for (const auto& row : rows) {
    auto record = ReplyCustodyRecord{1, kKey, kRequest, kDizevu, kEngineReply.digest(), 16, row.from};
    fs::create_directories(root());
    // The record is written straight to disk, because going through the store could not put it
    // back from published to an earlier status for the next row.
    writeFile(recordFile(), ReplyCustodyStore::encode(record));
    row.change();
    EXPECT_EQ(store.load(kKey)->status, row.to) << rawValue(row.from) << " to " << rawValue(row.to);
  }
}

TEST_F(ReplyCustodyTest, RefusesRecordFilesThatAreNotPrivateOrDoNotMatch) {
  store.prepare(kKey, kRequest, kDizevu, kEngineReply);
  const std::string good = contents(recordFile());
  // Changes the first match in the valid text. If the pattern is absent, find gives npos and
  // replace throws out_of_range, so a stale pattern fails the test and does not quietly leave the
  // file valid.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  writeFile(recordFile(), good, 0644);
  expectCase<ReplyCustodyError>([&] { store.load(kKey); }, CustodyCase::insecure, "0644");
  // Pads with spaces before the closing brace, so the JSON stays valid and only its size can be at
  // fault. With a 300-byte record this is 299 + 16085 + 1 = 16385 bytes; the next write is one
  // byte smaller and must load.
  writeFile(recordFile(), good.substr(0, good.size() - 1) + std::string(16385 - good.size(), ' ') + "}");
  expectCase<ReplyCustodyError>([&] { store.load(kKey); }, CustodyCase::insecure, "16385 bytes");
  writeFile(recordFile(), good.substr(0, good.size() - 1) + std::string(16384 - good.size(), ' ') + "}");
  EXPECT_TRUE(store.load(kKey));
  fs::remove(recordFile());
  // The target holds a valid record, so the refusal must come from the link itself. The old file
  // is removed first because a link cannot be created over an existing name.
  writeFile(temp.path() / "target", good);
  fs::create_symlink(temp.path() / "target", recordFile());
  expectCase<ReplyCustodyError>([&] { store.load(kKey); }, CustodyCase::insecure, "link");
  // The link goes before the next write, which would otherwise follow it and change the target.
  fs::remove(recordFile());
  // The file name still carries kKey while the content names another key. A record is tied to
  // both, and a mismatch counts as a conflict, not as malformed data.
  writeFile(recordFile(), replaced("\"invocationKey\":\"" + kKey, "\"invocationKey\":\"" + std::string(64, '6')));
  expectCase<ReplyCustodyError>([&] { store.load(kKey); }, CustodyCase::conflicting, "other key");
  writeFile(recordFile(), replaced("\"version\":1", "\"version\":2"));
  expectCase<ReplyCustodyError>([&] { store.load(kKey); }, CustodyCase::malformed, "version 2");
  // An unknown status fails while the JSON is being decoded, so the error is of the decoder's type
  // and not a ReplyCustodyError. Callers that catch only the latter will not see it.
  writeFile(recordFile(), replaced("preparing", "sent"));
  EXPECT_THROW(store.load(kKey), StoreFileIO::StoredJSONDecodingError);
  writeFile(recordFile(), replaced("{\"dizevuID\"", "{\"note\":\"x\",\"dizevuID\""));
  EXPECT_TRUE(store.load(kKey)) << "unknown members are ignored";
}

// The reply text is kept beside a "preparing" record, exactly and owner-only, until the record moves
// on; a record without it (written before texts were kept, or whose text was lost) still loads.
TEST_F(ReplyCustodyTest, TheReplyTextIsKeptUntilTheRecordIsPrepared) {
  const fs::path kept = root() / (kKey + ".reply");
  store.prepare(kKey, kRequest, kDizevu, kEngineReply);
  EXPECT_EQ(contents(kept), kEngineReply.plaintext);
  EXPECT_EQ(modeOf(kept), 0600u);
  EXPECT_EQ(store.keptReply(kKey), kEngineReply.plaintext);

  // Losing the text does not invalidate the record, which still loads as preparing; only keptReply
  // comes back empty.
  fs::remove(kept);
  EXPECT_EQ(store.keptReply(kKey), std::nullopt);
  EXPECT_EQ(store.load(kKey)->status, CustodyStatus::preparing);
  store.prepare(kKey, kRequest, kDizevu, kEngineReply);  // the same reply handed over again keeps it again
  EXPECT_EQ(store.keptReply(kKey), kEngineReply.plaintext);

  // A private file with the wrong content is treated as no text, whereas the right content with
  // mode 0644 below is an error.
  writeFile(kept, "Otra respuesta.", 0600);
  EXPECT_EQ(store.keptReply(kKey), std::nullopt) << "only the recorded reply is ever given back";
  writeFile(kept, kEngineReply.plaintext, 0644);
  expectCase<ReplyCustodyError>([&] { store.keptReply(kKey); }, CustodyCase::insecure, "0644");
  writeFile(kept, kEngineReply.plaintext, 0600);

  // The order matters because all three marks act on one record: preparing to prepared, then
  // quarantined, then published. Published has to come last, since no later mark could change the
  // status.
  for (const auto& [label, change] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"prepared", [&] { store.markPrepared(kKey); }},
           {"quarantined", [&] { store.markQuarantined(kKey); }},
           {"published", [&] { store.markPublished(kKey); }}}) {
    // The previous mark removed the text, so it is put back each time to show that this mark
    // removes it too.
    writeFile(kept, kEngineReply.plaintext, 0600);
    change();
    EXPECT_FALSE(fs::exists(kept)) << label;
    EXPECT_EQ(store.keptReply(kKey), std::nullopt) << label;
  }
  store.prepare(kKey, kRequest, kDizevu, kEngineReply);
  EXPECT_FALSE(fs::exists(kept)) << "a record past preparing keeps no text";
  // A key that was never prepared also gives nullopt, not an error.
  EXPECT_EQ(store.keptReply(std::string(64, '6')), std::nullopt);
}

// The sweep lets go of texts no preparation will read: beside a record that has ended (its removal
// failed then) and without a record once older than the given age. A "preparing" record's text, a
// young text without a record, a record it cannot read and files that are no kept text all stay.
TEST_F(ReplyCustodyTest, TheSweepRemovesOnlyKeptTextsThatNothingWillPrepare) {
  EXPECT_TRUE(store.removeEndedKeptReplies(std::chrono::system_clock::now(), std::chrono::seconds(600)).empty());
  EXPECT_FALSE(fs::exists(root())) << "a sweep creates no folder";

  const auto keyOf = [](char digit) { return std::string(64, digit); };
  const auto keptOf = [&](const std::string& key) { return root() / (key + ".reply"); };
  // Writes the text without going through the store, which is how a text can come to lie beside a
  // record that has already moved on, or beside none.
  const auto keep = [&](const std::string& key) { writeFile(keptOf(key), kEngineReply.plaintext, 0600); };
  // A live reply, and one record of each ended status with its text left behind.
  store.prepare(keyOf('1'), kRequest, kDizevu, kEngineReply);
  // Pointers to member functions let one loop bring a record to each of the three later statuses.
  // The mark deletes the text, so keep puts it back afterwards to imitate a removal that failed.
  for (const auto& [digit, change] : std::vector<std::pair<char, void (ReplyCustodyStore::*)(std::string_view)>>{
           {'2', &ReplyCustodyStore::markPublished},
           {'3', &ReplyCustodyStore::markQuarantined},
           {'4', &ReplyCustodyStore::markPrepared}}) {
    store.prepare(keyOf(digit), kRequest, kDizevu, kEngineReply);
    (store.*change)(keyOf(digit));
    keep(keyOf(digit));
  }
  // Texts without a record: one written an hour ago, one just now; one beside an unreadable record.
  keep(keyOf('5'));
  // File times use their own clock, so the hour is subtracted from that clock's now and not from
  // the system clock that is passed to the sweep.
  fs::last_write_time(keptOf(keyOf('5')), fs::file_time_type::clock::now() - std::chrono::hours(1));
  keep(keyOf('6'));
  keep(keyOf('7'));
  // The lone brace is not valid JSON. As its status cannot be known, the text beside it must stay.
  writeFile(root() / (keyOf('7') + ".json"), "{", 0600);
  // The suffix matches but the stem is not a 64-character key, so the sweep must leave this file
  // alone.
  writeFile(root() / "notes.reply", "x", 0600);
  // Taken after the last write: a file's time is never later than the clock read after it, so ten
  // minutes on the young orphan is old enough however long the writes took.
  const auto now = std::chrono::system_clock::now();

  auto removed = store.removeEndedKeptReplies(now, std::chrono::seconds(600));
  // The order of the returned keys is not relied on, so they are sorted before comparison.
  std::sort(removed.begin(), removed.end());
  // Keys 2 to 4 go because their records have moved past preparing, whatever the text's age. Key 5
  // goes because it has no record and is 3600 seconds old against a limit of 600; key 6 has no
  // record either but is only moments old.
  EXPECT_EQ(removed, (std::vector<std::string>{keyOf('2'), keyOf('3'), keyOf('4'), keyOf('5')}));
  for (const char digit : {'2', '3', '4', '5'}) EXPECT_FALSE(fs::exists(keptOf(keyOf(digit)))) << digit;
  EXPECT_EQ(store.keptReply(keyOf('1')), kEngineReply.plaintext);
  for (const char digit : {'6', '7'}) EXPECT_TRUE(fs::exists(keptOf(keyOf(digit)))) << digit;
  EXPECT_TRUE(fs::exists(root() / "notes.reply"));
  EXPECT_EQ(store.load(keyOf('2'))->status, CustodyStatus::published) << "records stay as they are";

  // Ten minutes on, the young orphan has outlived any turn that could still write its record.
  EXPECT_EQ(store.removeEndedKeptReplies(now + std::chrono::minutes(10), std::chrono::seconds(600)),
            std::vector<std::string>{keyOf('6')});

  // A reply refused for good loses its text; its record stays.
  store.discardKeptReply(keyOf('1'));
  EXPECT_FALSE(fs::exists(keptOf(keyOf('1'))));
  EXPECT_EQ(store.load(keyOf('1'))->status, CustodyStatus::preparing);
}

TEST(PreparedReplyPublishResultTest, MapsOnlyTheFourRelayAnswers) {
  using R = PreparedReplyPublishResult;
  // Status and reason are matched as a pair and with exact case. REJECTED with NONE, or COMPLETED
  // with INVALID_STATE, is made of known words but maps to nothing, as does a pair with either
  // half missing.
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<R>>> rows = {
      {"COMPLETED", "NONE", R::completed},
      {"WAITING", "NONE", R::accepted},
      {"REJECTED", "INVALID_STATE", R::missingOutbox},
      {"REJECTED", "UNSUPPORTED_VERSION", R::quarantined},
      {"REJECTED", "NONE", std::nullopt},
      {"COMPLETED", "INVALID_STATE", std::nullopt},
      {"CONFIRMATION_REQUIRED", "NONE", std::nullopt},
      {"completed", "NONE", std::nullopt},
      {"COMPLETED", std::nullopt, std::nullopt},
      {std::nullopt, "NONE", std::nullopt},
  };
  for (const auto& [status, reason, expected] : rows) {
    EXPECT_EQ(preparedReplyPublishResultFromWire(status, reason), expected)
        << status.value_or("<none>") << "/" << reason.value_or("<none>");
  }
}

class ReplyPublicationReconcilerTest : public ::testing::Test {
 protected:
  // A ledger entry of the key moved to "INVOKING" or "COMPLETED".
  void bring(const std::string& state) {
    // The ledger steps run in this order: the event is imported, its invocation begins, and only
    // then can a result be recorded.
    ledger.importEvent({"event-1", kKey, kDizevu}, {"session-1", hexID(1, 'a'), hexID(1, 'b')}, {"codex-worker", "1"});
    ledger.beginInvocation(kKey, true);
    // The recorded digest is deliberately not that of kEngineReply, so a later test can tell
    // whether reconciling overwrote it.
    if (state == "COMPLETED") ledger.recordResult(kKey, std::string(64, 'd'), 3);
  }
  // Builds a new reconciler for each call, so anything remembered between calls must come from the
  // ledger and custody folders. It passes no preparation function. An empty answer makes the
  // publisher throw, after the attempt has been added to calls.
  ReplyReconciliationOutcome reconcile(std::optional<PreparedReplyPublishResult> answer) {
    ReplyPublicationReconciler reconciler{ledger, custody, [&](const std::string& request, const std::string& dizevu) {
                                            calls.emplace_back(request, dizevu);
                                            if (!answer) throw std::runtime_error("relay unreachable");
                                            return *answer;
                                          }};
    return reconciler.reconcile(kKey);
  }
  // The ledger and the custody store take their paths from this folder, so it has to be declared
  // before them.
  TemporaryDirectory temp;
  DevavuzIdevadid::InvocationLedger ledger{temp.path() / "invocations"};
  ReplyCustodyStore custody{temp.path() / "reply-custody"};
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST_F(ReplyPublicationReconcilerTest, SettlesEachCustodyState) {
  // With nothing in custody there is nothing to send: the outcome says so and the publisher is not
  // called, even though it would have answered completed.
  EXPECT_EQ(reconcile(PreparedReplyPublishResult::completed), ReplyReconciliationOutcome::noCustody);
  EXPECT_TRUE(calls.empty());

  bring("INVOKING");
  custody.prepare(kKey, kRequest, kDizevu, kEngineReply);
  custody.markPrepared(kKey);
  EXPECT_ANY_THROW(reconcile(std::nullopt));
  EXPECT_EQ(custody.load(kKey)->status, CustodyStatus::prepared) << "a failed publication changes nothing";
  // A missing outbox is reported to the caller but settles nothing. The record stays prepared and
  // the ledger stays INVOKING, which lets the next call try again and succeed.
  EXPECT_EQ(reconcile(PreparedReplyPublishResult::missingOutbox), ReplyReconciliationOutcome::missingOutbox);
  EXPECT_EQ(custody.load(kKey)->status, CustodyStatus::prepared);
  EXPECT_EQ(ledger.state(kKey), "INVOKING");

  // An accepted answer is enough to settle the reply; it need not be completed. Custody becomes
  // published, and the ledger is completed with the digest from the custody record.
  EXPECT_EQ(reconcile(PreparedReplyPublishResult::accepted), ReplyReconciliationOutcome::published);
  EXPECT_EQ(calls.back(), std::make_pair(kRequest, kDizevu));
  EXPECT_EQ(custody.load(kKey)->status, CustodyStatus::published);
  EXPECT_EQ(ledger.state(kKey), "COMPLETED");
  EXPECT_EQ(ledger.correlationRecord(kKey).outcomeDigest, kEngineReply.digest());

  // Three attempts have been made by now: the failure, the missing outbox and the accepted one.
  // The next call would be answered with quarantined, so an unchanged count and outcome show that
  // the stored status decides.
  const auto published = calls.size();
  EXPECT_EQ(reconcile(PreparedReplyPublishResult::quarantined), ReplyReconciliationOutcome::published);
  EXPECT_EQ(calls.size(), published) << "a published reply is never published again";
}

TEST_F(ReplyPublicationReconcilerTest, QuarantineAndAnEntryAlreadyCompleted) {
  bring("COMPLETED");
  custody.prepare(kKey, kRequest, kDizevu, kEngineReply);
  // The record is still preparing and this reconciler has no preparation function, so it goes
  // straight to publishing.
  EXPECT_EQ(reconcile(PreparedReplyPublishResult::completed), ReplyReconciliationOutcome::published);
  EXPECT_EQ(ledger.correlationRecord(kKey).outcomeDigest, std::string(64, 'd')) << "nothing recorded again";

  // A second custody folder is needed because the record in the first is already published, and
  // that status cannot be left for quarantine.
  ReplyCustodyStore other(temp.path() / "other-custody");
  ReplyPublicationReconciler reconciler{ledger, other, [&](const std::string&, const std::string&) {
                                          return PreparedReplyPublishResult::quarantined;
                                        }};
  other.prepare(kKey, kRequest, kDizevu, kEngineReply);
  EXPECT_EQ(reconciler.reconcile(kKey), ReplyReconciliationOutcome::quarantined);
  EXPECT_EQ(other.load(kKey)->status, CustodyStatus::quarantined);
  // Quarantine is kept in the record, and reconciling again reports the same outcome.
  EXPECT_EQ(reconciler.reconcile(kKey), ReplyReconciliationOutcome::quarantined);
}

// A reply whose preparation never confirmed its envelopes is prepared from its kept text, once, and
// then published, whatever the ledger's state; without a kept text the record is published as it is.
TEST_F(ReplyPublicationReconcilerTest, APreparationThatNeverFinishedIsPreparedFromTheKeptText) {
  std::vector<std::string> prepared;
  bool prepareFails = true;
  ReplyPublicationReconciler reconciler{
      ledger, custody,
      [&](const std::string& request, const std::string& dizevu) {
        calls.emplace_back(request, dizevu);
        return PreparedReplyPublishResult::completed;
      },
      [&](const ReplyCustodyRecord& record, std::string_view text) {
        if (prepareFails) throw std::runtime_error("relay unreachable");
        prepared.push_back(record.requestID + ":" + std::string(text));
      }};
  bring("INVOKING");
  custody.prepare(kKey, kRequest, kDizevu, kEngineReply);

  // Preparation comes before publishing, so its exception leaves calls empty. The kept text and
  // the INVOKING state survive, which is what makes the retry below possible.
  EXPECT_ANY_THROW(reconciler.reconcile(kKey));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(custody.keptReply(kKey), kEngineReply.plaintext) << "a failed preparation keeps the text";
  EXPECT_EQ(ledger.state(kKey), "INVOKING");

  prepareFails = false;
  EXPECT_EQ(reconciler.reconcile(kKey), ReplyReconciliationOutcome::published);
  EXPECT_EQ(prepared, std::vector<std::string>{kRequest + ":" + kEngineReply.plaintext});
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{kRequest, kDizevu}}));
  EXPECT_EQ(custody.load(kKey)->status, CustodyStatus::published);
  EXPECT_EQ(custody.keptReply(kKey), std::nullopt);
  EXPECT_EQ(ledger.state(kKey), "COMPLETED");
  // A further call neither prepares nor publishes again; both counts stay at one.
  EXPECT_EQ(reconciler.reconcile(kKey), ReplyReconciliationOutcome::published);
  EXPECT_EQ(prepared.size(), 1u);
  EXPECT_EQ(calls.size(), 1u);

  // A parked turn: the reply still goes out, and the entry stays parked.
  const std::string parkedKey(64, '7');
  ledger.importEvent({"event-2", parkedKey, kDizevu}, {"session-1", hexID(1, 'a'), hexID(1, 'b')},
                     {"codex-worker", "1"});
  ledger.beginInvocation(parkedKey, true);
  // Reporting a possible start failure moves the entry to AMBIGUOUS. Reconciling may publish the
  // reply, but it must not turn that state into COMPLETED.
  ledger.recordPossibleStartFailure(parkedKey, true);
  custody.prepare(parkedKey, hexID(3, 'f'), kDizevu, kEngineReply);
  EXPECT_EQ(reconciler.reconcile(parkedKey), ReplyReconciliationOutcome::published);
  EXPECT_EQ(prepared.size(), 2u);
  EXPECT_EQ(ledger.state(parkedKey), "AMBIGUOUS");

  // A record without its text, as older ones are: published as it stands.
  const std::string olderKey(64, '8');
  custody.prepare(olderKey, hexID(4, 'f'), kDizevu, kEngineReply);
  // Removing the text leaves a preparing record with nothing to prepare from. The count of
  // prepared replies therefore stays at two, while the publisher is still called.
  fs::remove(temp.path() / "reply-custody" / (olderKey + ".reply"));
  ledger.importEvent({"event-3", olderKey, kDizevu}, {"session-1", hexID(1, 'a'), hexID(1, 'b')},
                     {"codex-worker", "1"});
  EXPECT_EQ(reconciler.reconcile(olderKey), ReplyReconciliationOutcome::published);
  EXPECT_EQ(prepared.size(), 2u);
  EXPECT_EQ(calls.back(), std::make_pair(hexID(4, 'f'), kDizevu));
}

TEST(ReplyCustodyConcurrencyTest, APublishedRecordIsNeverOverwrittenByAnotherProcess) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "reply-custody";
  for (int round = 0; round < 5; ++round) {
    // 63 characters plus a one-digit round make a valid 64-character key. The loop must stay at
    // ten rounds or fewer, or the key becomes too long and is refused.
    const std::string key = std::string(63, '1') + std::to_string(round);
    ReplyCustodyStore(root).prepare(key, kRequest, kDizevu, kEngineReply);
    // Four children work on one record: child 0 publishes it halfway through its 20 passes,
    // children 1 and 3 keep marking it prepared, and child 2 quarantines it. Each also prepares
    // the same reply on every pass, which cannot conflict because the arguments are identical.
    // However the steps interleave, a write based on a status read before publication must not
    // land after it.
    const auto statuses = runInChildren(4, [&](int index) {
      // Each child opens its own store, so they share nothing but the files on disk.
      ReplyCustodyStore store(root);
      for (int n = 0; n < 20; ++n) {
        if (index == 0 && n == 10) store.markPublished(key);
        if (index % 2 == 1) store.markPrepared(key);
        if (index == 2) store.markQuarantined(key);
        store.prepare(key, kRequest, kDizevu, kEngineReply);
      }
    });
    EXPECT_EQ(statuses, std::vector<int>(4, 0));
    EXPECT_EQ(ReplyCustodyStore(root).load(key)->status, CustodyStatus::published) << "round " << round;
  }
  // Competing writers must also clean up after themselves: no temporary file may remain once the
  // children have finished.
  EXPECT_TRUE(namesWithPrefix(root, ".tmp-").empty());
}

}  // namespace
}  // namespace ZozoridOziza
