/*
 * Tests the file store that sets rejected envelopes aside until they are acknowledged. An envelope
 * enters through quarantine as pending, moves to acknowledged through markAcknowledged, and may be
 * evicted only after that. The tests pin the exact file bytes and modes, the refusal of
 * conflicting or malformed arguments, the cap with its eviction order, the order of the pending
 * list and the handling of damaged files. A final test lets several processes work on one folder
 * at once.
 */
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"

#include <gtest/gtest.h>

#include "StoreTestSupport.hpp"

namespace ZozoridOziza {
namespace {

using namespace StoreTesting;
using RejectedCase = RejectedEnvelopeStoreError::Case;
using RejectedState = RejectedEnvelopeState;

// Only the id depends on the number, so two calls with the same number describe the same envelope,
// and a test changes a single field to create a conflict.
CorvaneRaveded::RavededEnvelope envelope(unsigned number) {
  CorvaneRaveded::RavededEnvelope e;
  e.id = hexID(number, 'e');
  e.dizevuID = hexID(7, 'd');
  e.fromDevice = hexID(3, 'b');
  e.toDevice = hexID(4, 'b');
  e.payload = "AAAA";
  e.payloadHash = hexHash('c');
  e.createdAt = 1;
  return e;
}

class RejectedEnvelopeStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp.path() / "rejected"; }
  // Declared before the store, because members are initialised in declaration order and the
  // store's path is taken from it. Destruction runs the other way round, so the store goes first.
  TemporaryDirectory temp;
  // The cap of 3 is small enough for the eviction test to fill the store.
  FileRejectedEnvelopeStore store{temp.path() / "rejected", 3};
};

TEST_F(RejectedEnvelopeStoreTest, QuarantineWritesTheSortedRecordOnce) {
  const auto first = store.quarantine(envelope(1), RejectedEnvelopeReason::invalidEnvelope, 50);
  EXPECT_EQ(first, (RejectedEnvelopeRecord{hexID(1, 'e'), hexID(7, 'd'), hexID(3, 'b'), hexHash('c'),
                                           RejectedEnvelopeReason::invalidEnvelope, 50, RejectedState::pendingCoreAcknowledgement}));
  const fs::path file = root() / hexID(1, 'e');
  // The bytes are compared whole: eight members in ascending key order without whitespace, in a
  // file named after the envelope id.
  EXPECT_EQ(contents(file), "{\"dizevu_id\":\"" + hexID(7, 'd') + "\",\"envelope_id\":\"" + hexID(1, 'e') +
                                "\",\"observed_at\":50,\"payload_hash\":\"" + hexHash('c') +
                                "\",\"reason\":\"INVALID_ENVELOPE\",\"sender_device_id\":\"" + hexID(3, 'b') +
                                "\",\"state\":\"PENDING_CORE_ACK\",\"version\":1}");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(root() / ".store.lock"), 0600u);

  struct stat before {};
  ::lstat(file.c_str(), &before);
  // The repeat passes time 99 but gets back the record with 50, so the first observation is kept.
  EXPECT_EQ(store.quarantine(envelope(1), RejectedEnvelopeReason::invalidEnvelope, 99), first);
  struct stat after {};
  ::lstat(file.c_str(), &after);
  // Replacing the file by a rename would have given it another inode.
  EXPECT_EQ(before.st_ino, after.st_ino) << "a repeat writes nothing";

  store.markAcknowledged(hexID(1, 'e'), hexHash('c'));
  auto acknowledged = first;
  acknowledged.state = RejectedState::acknowledged;
  // Quarantining an acknowledged envelope again must not turn it back to pending, or it would be
  // listed for acknowledgement once more.
  EXPECT_EQ(store.quarantine(envelope(1), RejectedEnvelopeReason::invalidEnvelope, 99), acknowledged);
  EXPECT_EQ(store.record(hexID(1, 'e')), acknowledged);
  EXPECT_TRUE(namesWithPrefix(root(), ".tmp-").empty());
}

TEST_F(RejectedEnvelopeStoreTest, EquivocationAndMalformedArguments) {
  store.quarantine(envelope(1), RejectedEnvelopeReason::invalidEnvelope, 50);
  const std::string before = contents(root() / hexID(1, 'e'));
  // Each change keeps the id and alters one field that the record stores, so the stored record and
  // the new envelope contradict each other.
  std::vector<std::pair<const char*, std::function<void(CorvaneRaveded::RavededEnvelope&)>>> changes = {
      {"dizevu", [](auto& e) { e.dizevuID = hexID(8, 'd'); }},
      {"sender", [](auto& e) { e.fromDevice = hexID(9, 'b'); }},
      {"payload hash", [](auto& e) { e.payloadHash = hexHash('d'); }},
  };
  for (const auto& [label, change] : changes) {
    auto other = envelope(1);
    change(other);
    expectCase<RejectedEnvelopeStoreError>(
        [&] { store.quarantine(other, RejectedEnvelopeReason::invalidEnvelope, 50); }, RejectedCase::equivocation, label);
  }
  EXPECT_EQ(contents(root() / hexID(1, 'e')), before);
  // An id that was never stored gives the same error case as a wrong hash.
  expectCase<RejectedEnvelopeStoreError>([&] { store.markAcknowledged(hexID(2, 'e'), hexHash('c')); },
                                         RejectedCase::equivocation, "unknown id");
  expectCase<RejectedEnvelopeStoreError>([&] { store.markAcknowledged(hexID(1, 'e'), hexHash('d')); },
                                         RejectedCase::equivocation, "other hash");

  // This store gets a folder that does not exist yet, which later shows whether a refused call
  // touched the disk.
  FileRejectedEnvelopeStore fresh(temp.path() / "untouched", 3);
  std::vector<std::pair<const char*, std::function<void(CorvaneRaveded::RavededEnvelope&)>>> bad = {
      {"upper-case id", [](auto& e) { e.id = std::string(32, 'E'); }},
      {"short dizevu", [](auto& e) { e.dizevuID.pop_back(); }},
      {"sender not hex", [](auto& e) { e.fromDevice = std::string(32, 'z'); }},
      {"short hash", [](auto& e) { e.payloadHash.pop_back(); }},
  };
  for (const auto& [label, change] : bad) {
    auto other = envelope(2);
    change(other);
    expectCase<RejectedEnvelopeStoreError>(
        [&] { fresh.quarantine(other, RejectedEnvelopeReason::invalidEnvelope, 1); }, RejectedCase::malformed, label);
  }
  expectCase<RejectedEnvelopeStoreError>(
      [&] { fresh.quarantine(envelope(2), RejectedEnvelopeReason::invalidEnvelope, -1); }, RejectedCase::malformed, "time");
  // One fault per id: upper-case letters, 31 characters instead of 32, and a letter outside the
  // hex digits.
  for (const std::string& id : {std::string(32, 'A'), std::string(31, 'a'), std::string(32, 'g')}) {
    expectCase<RejectedEnvelopeStoreError>([&] { fresh.record(id); }, RejectedCase::malformed, id.c_str());
  }
  // Arguments are checked before the folder is prepared, so neither the constructor nor the
  // refused calls have created it. The next lookup has a valid id and does create it, although it
  // finds nothing.
  EXPECT_FALSE(fs::exists(temp.path() / "untouched"));
  EXPECT_EQ(fresh.record(hexID(2, 'e')), std::nullopt);
  EXPECT_TRUE(fs::is_directory(temp.path() / "untouched")) << "a lookup prepares the root";
}

TEST_F(RejectedEnvelopeStoreTest, AFullStoreEvictsTheOldestAcknowledgedRecordOrRefuses) {
  // Envelope 2 is stored before 1 with the same time, so the eviction below shows that the id
  // breaks the tie and not the order of arrival.
  store.quarantine(envelope(2), RejectedEnvelopeReason::invalidEnvelope, 5);
  store.quarantine(envelope(1), RejectedEnvelopeReason::invalidEnvelope, 5);
  // This is the oldest record, yet it is never acknowledged and therefore has to survive both
  // evictions.
  store.quarantine(envelope(3), RejectedEnvelopeReason::invalidEnvelope, 1);
  store.markAcknowledged(hexID(2, 'e'), hexHash('c'));
  store.markAcknowledged(hexID(1, 'e'), hexHash('c'));
  // Lock file and temporaries never count towards the cap.
  writeFile(root() / (".tmp-" + std::string(36, 'A')), "x");

  store.quarantine(envelope(4), RejectedEnvelopeReason::invalidEnvelope, 9);
  EXPECT_EQ(store.record(hexID(1, 'e')), std::nullopt) << "equal times: the id that sorts first goes";
  EXPECT_TRUE(store.record(hexID(2, 'e')));
  // Envelope 2 is now the only acknowledged record left and makes room. The store then holds 3, 4
  // and 5, all pending.
  store.quarantine(envelope(5), RejectedEnvelopeReason::invalidEnvelope, 9);
  EXPECT_EQ(store.record(hexID(2, 'e')), std::nullopt);

  // With nothing acknowledged to evict, a new envelope is refused and no pending record is dropped
  // for it.
  expectCase<RejectedEnvelopeStoreError>(
      [&] { store.quarantine(envelope(6), RejectedEnvelopeReason::invalidEnvelope, 9); }, RejectedCase::quota);
  EXPECT_EQ(store.record(hexID(6, 'e')), std::nullopt);
  EXPECT_EQ(store.pending(100).size(), 3u);
  // The time stays 9 and not 10, because the existing record is returned and needs no free place.
  EXPECT_EQ(store.quarantine(envelope(4), RejectedEnvelopeReason::invalidEnvelope, 10).observedAt, 9)
      << "a stored envelope is still answered when full";
}

TEST_F(RejectedEnvelopeStoreTest, PendingListsWaitingRecordsOldestFirst) {
  store.quarantine(envelope(1), RejectedEnvelopeReason::invalidEnvelope, 30);
  store.quarantine(envelope(2), RejectedEnvelopeReason::invalidEnvelope, 10);
  store.quarantine(envelope(3), RejectedEnvelopeReason::invalidEnvelope, 20);
  store.markAcknowledged(hexID(2, 'e'), hexHash('c'));
  store.markAcknowledged(hexID(2, 'e'), hexHash('c'));  // repeat succeeds
  // Stored times are 30, 10 and 20 for envelopes 1, 2 and 3. Envelope 2 is acknowledged and drops
  // out, which leaves 3 with time 20 before 1 with time 30.
  const auto pending = store.pending(100);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].envelopeID, hexID(3, 'e'));
  EXPECT_EQ(pending[1].envelopeID, hexID(1, 'e'));
  // The limit is applied after sorting, so a limit of 1 gives the oldest record.
  EXPECT_EQ(store.pending(1).size(), 1u);
  EXPECT_EQ(store.pending(1)[0].envelopeID, hexID(3, 'e'));
  // These lie just outside the accepted range of 1 to 100.
  for (int limit : {0, 101}) {
    expectCase<RejectedEnvelopeStoreError>([&] { store.pending(limit); }, RejectedCase::malformed);
  }
}

TEST_F(RejectedEnvelopeStoreTest, RefusesDamagedRecordFiles) {
  store.quarantine(envelope(1), RejectedEnvelopeReason::invalidEnvelope, 30);
  const fs::path file = root() / hexID(1, 'e');
  const std::string good = contents(file);
  // Replaces the first match in a copy of the valid record. If the fragment is not there, find
  // gives npos and replace throws, so a changed file format cannot leave a row silently undamaged.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    const char* label;
    std::string bytes;
    mode_t mode;
  };
  // Each row breaks one rule and keeps the rest valid. The long one pads with spaces before the
  // closing brace, which is still correct JSON but 4097 bytes in size; the ninth member is called
  // "a" so that the keys stay sorted.
  const std::vector<Row> rows = {
      {"empty", "", 0600},
      {"too long", good.substr(0, good.size() - 1) + std::string(4097 - good.size(), ' ') + "}", 0600},
      {"mode 0644", good, 0644},
      {"member missing", replaced("\"version\":1", "\"x\":1").substr(0), 0600},
      {"ninth member", replaced("{\"dizevu_id\"", "{\"a\":1,\"dizevu_id\""), 0600},
      {"version 2", replaced("\"version\":1", "\"version\":2"), 0600},
      {"negative time", replaced("\"observed_at\":30", "\"observed_at\":-30"), 0600},
      {"other reason", replaced("INVALID_ENVELOPE", "EXPIRED"), 0600},
      {"unknown state", replaced("PENDING_CORE_ACK", "DONE"), 0600},
  };
  for (const auto& row : rows) {
    writeFile(file, row.bytes, row.mode);
    EXPECT_ANY_THROW(store.record(hexID(1, 'e'))) << row.label;
    // A single damaged record makes the whole listing fail; it is not skipped.
    EXPECT_ANY_THROW(store.pending(10)) << row.label;
  }
  writeFile(file, good + std::string(4096 - good.size(), ' '));
  EXPECT_TRUE(store.record(hexID(1, 'e'))) << "exactly 4096 bytes is accepted";
  // The file has to go first, because create_symlink fails when the name is already taken.
  fs::remove(file);
  writeFile(temp.path() / "target", good);
  fs::create_symlink(temp.path() / "target", file);
  // The link's target holds the bytes of a valid record, so it is the link itself that is refused.
  expectCase<RejectedEnvelopeStoreError>([&] { store.record(hexID(1, 'e')); }, RejectedCase::malformed, "link");

  ::chmod(root().c_str(), 0755);
  // Removes the link, which would otherwise make pending() throw before the mode could be checked.
  fs::remove(file);
  store.pending(10);
  EXPECT_EQ(modeOf(root()), 0700u) << "the root is tightened";
}

// Four processes store ten envelopes each under ids 100 to 139, with no overlap, and all of them
// compete for envelope 1. Lost or half-written updates would show up in the counts and the final
// state.
TEST(RejectedEnvelopeStoreConcurrencyTest, ProcessesSharingTheStoreKeepEveryRecord) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "rejected";
  const auto statuses = runInChildren(4, [&](int index) {
    // Each child opens its own store, so they share nothing but the folder. The cap of 4096 is far
    // above the 41 records, which rules out eviction.
    FileRejectedEnvelopeStore store(root, 4096);
    for (unsigned n = 0; n < 10; ++n) {
      store.quarantine(envelope(100 + index * 10 + n), RejectedEnvelopeReason::invalidEnvelope, n);
      // The time differs between children, but the envelope is the same, so whoever comes later
      // gets the stored record back and no equivocation error.
      store.quarantine(envelope(1), RejectedEnvelopeReason::invalidEnvelope, index);
      store.markAcknowledged(hexID(1, 'e'), hexHash('c'));
    }
  });
  EXPECT_EQ(statuses, std::vector<int>(4, 0));
  FileRejectedEnvelopeStore store(root, 4096);
  // 4 times 10 gives 40; envelope 1 is acknowledged and does not count.
  EXPECT_EQ(store.pending(100).size(), 40u);
  EXPECT_EQ(store.record(hexID(1, 'e'))->state, RejectedState::acknowledged);
  EXPECT_TRUE(namesWithPrefix(root, ".tmp-").empty());
}

}  // namespace
}  // namespace ZozoridOziza
