/*
 * Tests the outbox that queues delivery updates per message until they are sent. Staging gives a
 * new report the next sequence number of its message and a key derived from its fields; heads
 * offers the oldest queued report of each message, and complete takes that one off. The last
 * accepted report and the counter outlive the queue, which is how a repeat is recognized after it
 * was sent. Parameterized tests hold the memory and the file outbox to the same rules. The later
 * ones check the file's bytes and refusals, then staging and draining from several processes and
 * threads.
 */
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "StoreTestSupport.hpp"
#include "ZozoridOziza/FileDeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {
namespace {

using namespace StoreTesting;
using OutboxCase = DeliveryUpdateOutboxError::Case;
using DeliveryState = CorvaneRaveded::DeliveryResult::State;

const std::string kMessage = std::string(32, '1');
const std::string kDelivery = std::string(32, '2');

TEST(DeliveryUpdateIdempotencyKeyTest, MatchesTheReferenceVectors) {
  struct Row {
    std::uint64_t sequence;
    DeliveryState state;
    std::optional<std::string> outcomeHash;
    const char* key;
  };
  // The keys are fixed text and not computed here, so a change in how they are derived fails this
  // test. Such a change would matter for stored queues too, since a file whose key does not fit
  // its update is refused as malformed.
  const std::vector<Row> rows = {
      {1, DeliveryState::delivered, std::nullopt, "e48a99a0dbb61bcfd096ef43526f938874a7dd64ed9684f403cce4c678cf6309"},
      {10, DeliveryState::notDelivered, std::nullopt, "c0fc888ca60705ee2eecf457a0ebba4484a711858f39585a76ba9d5b2a93349a"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(PendingDeliveryUpdate::idempotencyKeyFor(kMessage, kDelivery, row.sequence, row.state, row.outcomeHash),
              row.key);
  }
  // Thirty-two pairs of characters give the 64 that an outcome hash must have.
  std::string ab;
  std::string cd;
  for (int i = 0; i < 32; ++i) {
    ab += "ab";
    cd += "cd";
  }
  EXPECT_EQ(PendingDeliveryUpdate::idempotencyKeyFor(kMessage, kDelivery, 2, DeliveryState::completed, ab),
            "5270dc5570ec047fb8c99311f7cc304000bab2478ebf89ea2fb7f76401b40e6d");
  // This sequence is 2^64 - 2. It is beyond the signed 64-bit range, so the derivation has to
  // treat the number as unsigned all the way.
  EXPECT_EQ(PendingDeliveryUpdate::idempotencyKeyFor(kMessage, kDelivery, 18446744073709551614u, DeliveryState::needsApproval,
                                                     cd),
            "379a7917cc23e9b7f9d99cb11cc4aef7ba962505aea419720cd718ec2a9d84c4");
}

// The queue semantics, run against both implementations.
class DeliveryUpdateOutboxTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses the implementation: true for the file outbox, false for memory. Tests
  // also read it where only a directory can be checked.
  void SetUp() override {
    if (GetParam()) {
      outbox = std::make_unique<FileDeliveryUpdateOutbox>(temp.path() / "delivery-updates", 131072);
    } else {
      outbox = std::make_unique<MemoryDeliveryUpdateOutbox>();
    }
  }
  // The order differs from the outbox's own stage: the state comes first so that the rest can be
  // left at the defaults, and the hash stands before the message.
  PendingDeliveryUpdate stage(DeliveryState state, const std::string& delivery = kDelivery,
                              std::optional<std::string> hash = std::nullopt, const std::string& message = kMessage) {
    return outbox->stage(message, delivery, state, hash);
  }
  // Declared before the outbox so that the directory is destroyed after the object that uses it.
  TemporaryDirectory temp;
  std::unique_ptr<DeliveryUpdateOutboxStoring> outbox;
};

TEST_P(DeliveryUpdateOutboxTest, ARepeatKeepsItsRecordAndIsQueuedAgainAfterCompletion) {
  const auto first = stage(DeliveryState::delivered);
  EXPECT_EQ(first, (PendingDeliveryUpdate{kMessage, kDelivery, DeliveryState::delivered, std::nullopt, 1,
                                          "e48a99a0dbb61bcfd096ef43526f938874a7dd64ed9684f403cce4c678cf6309"}));
  EXPECT_EQ(stage(DeliveryState::delivered), first);
  EXPECT_EQ(outbox->pendingCount(), 1);
  // Completion empties the queue but keeps the last accepted report, so the same stage call below
  // finds it and queues it again with sequence 1 and the old key. The next different report
  // therefore gets 2, not 3.
  outbox->complete(kMessage, first.idempotencyKey);
  EXPECT_EQ(outbox->pendingCount(), 0);
  EXPECT_EQ(stage(DeliveryState::delivered), first) << "queued again with its old sequence and key";
  EXPECT_EQ(outbox->heads(), std::vector<PendingDeliveryUpdate>{first});
  EXPECT_EQ(stage(DeliveryState::completed).sequence, 2u) << "the counter did not move on the repeat";
}

TEST_P(DeliveryUpdateOutboxTest, OnlyTheLastAcceptedReportCountsAsARepeat) {
  // The third report equals the first but not the second, and the comparison is with the last
  // accepted report alone. It therefore gets sequence 3, and since the sequence enters the key, a
  // key of its own.
  const auto a = stage(DeliveryState::delivered);
  const auto b = stage(DeliveryState::needsApproval);
  const auto c = stage(DeliveryState::delivered);
  EXPECT_EQ((std::vector<std::uint64_t>{a.sequence, b.sequence, c.sequence}), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_NE(a.idempotencyKey, c.idempotencyKey);
  // Message, delivery and state equal those of the last report; the hash alone makes this a new
  // one.
  const auto hashed = stage(DeliveryState::delivered, kDelivery, std::string(64, 'f'));
  EXPECT_EQ(hashed.sequence, 4u) << "an outcome hash makes another report";
  EXPECT_EQ(outbox->pendingCount(), 4);
}

// A report of a turn's start staged after the delivery's COMPLETED (here by another instance, as
// another process would) stands for that COMPLETED, queued or sent, and changes nothing; what may
// follow COMPLETED is staged as ever.
TEST_P(DeliveryUpdateOutboxTest, AStartReportedAfterTheDeliverysCompletionStandsForTheCompletion) {
  // The memory outbox has no directory to share, so in that run the second reference names the
  // same object.
  std::unique_ptr<DeliveryUpdateOutboxStoring> another;
  if (GetParam()) another = std::make_unique<FileDeliveryUpdateOutbox>(temp.path() / "delivery-updates", 131072);
  DeliveryUpdateOutboxStoring& elsewhere = another ? *another : *outbox;
  const auto delivered = stage(DeliveryState::delivered);
  const auto completed = elsewhere.stage(kMessage, kDelivery, DeliveryState::completed, std::string(64, 'a'));
  // The first round runs with both reports queued, so two stay pending; the second with both
  // completed, so none do. The delivered report is completed first because completing a report
  // behind the head is refused.
  for (const bool sent : {false, true}) {
    if (sent) {
      outbox->complete(kMessage, delivered.idempotencyKey);
      outbox->complete(kMessage, completed.idempotencyKey);
    }
    for (const DeliveryState later : {DeliveryState::delivered, DeliveryState::needsApproval}) {
      SCOPED_TRACE(std::string(sent ? "sent, " : "queued, ") + std::string(CorvaneRaveded::rawValue(later)));
      // The call returns the COMPLETED report with its own sequence 2 and its hash, not a report
      // in the state that was asked for.
      EXPECT_EQ(stage(later), completed);
      EXPECT_EQ(outbox->pendingCount(), sent ? 0 : 2);
      EXPECT_EQ(outbox->latest(kMessage), completed);
    }
  }
  // The four start reports above used up no numbers, so the counter still stands at 3.
  const auto notDelivered = stage(DeliveryState::notDelivered);
  EXPECT_EQ(notDelivered.sequence, 3u) << "what may follow COMPLETED is a report of its own";
  // The last accepted report is now the one with sequence 3, so a start is staged as a new report
  // again.
  EXPECT_EQ(stage(DeliveryState::delivered).sequence, 4u) << "COMPLETED is no longer the last report";
}

TEST_P(DeliveryUpdateOutboxTest, RefusesBadArgumentsAsMalformed) {
  struct Row {
    const char* label;
    std::string message;
    std::string delivery;
    DeliveryState state;
    std::optional<std::string> hash;
  };
  // Each row has one bad argument among valid ones, so the refusal can be traced to it. The
  // waiting state is well formed but is not one that can be staged.
  const std::vector<Row> rows = {
      {"waiting", kMessage, kDelivery, DeliveryState::waiting, std::nullopt},
      {"upper-case message", std::string(32, 'A'), kDelivery, DeliveryState::delivered, std::nullopt},
      {"31 characters", kMessage, std::string(31, '2'), DeliveryState::delivered, std::nullopt},
      {"33 characters", std::string(33, '1'), kDelivery, DeliveryState::delivered, std::nullopt},
      {"space", " " + std::string(31, '1'), kDelivery, DeliveryState::delivered, std::nullopt},
      {"hash of 63", kMessage, kDelivery, DeliveryState::delivered, std::string(63, 'f')},
  };
  for (const auto& row : rows) {
    expectCase<DeliveryUpdateOutboxError>([&] { outbox->stage(row.message, row.delivery, row.state, row.hash); },
                                          OutboxCase::malformed, row.label);
  }
  // Completing checks the form of its arguments as well. A well-formed key that was never queued
  // is accepted without effect, as the capacity test shows.
  expectCase<DeliveryUpdateOutboxError>([&] { outbox->complete(kMessage, std::string(63, 'a')); }, OutboxCase::malformed);
  expectCase<DeliveryUpdateOutboxError>([&] { outbox->complete("x", std::string(64, 'a')); }, OutboxCase::malformed);
  // The refusals come before any work on disk, so the directory was never made.
  if (GetParam()) {
    EXPECT_FALSE(fs::exists(temp.path() / "delivery-updates"));
  }
}

TEST_P(DeliveryUpdateOutboxTest, CapacityOrderAndHeads) {
  EXPECT_TRUE(outbox->heads().empty());
  EXPECT_EQ(outbox->pendingCount(), 0);
  std::vector<PendingDeliveryUpdate> staged;
  // The state is the same each time, but the delivery ids differ, so these are 32 separate reports
  // and fill the queue of this message.
  for (unsigned n = 0; n < 32; ++n) staged.push_back(stage(DeliveryState::delivered, hexID(n)));
  expectCase<DeliveryUpdateOutboxError>([&] { stage(DeliveryState::delivered, hexID(99)); }, OutboxCase::capacityExceeded);
  // The second report cannot be completed while the first is still at the head.
  expectCase<DeliveryUpdateOutboxError>([&] { outbox->complete(kMessage, staged[1].idempotencyKey); },
                                        OutboxCase::outOfOrder);
  outbox->complete(kMessage, std::string(64, 'e'));  // never queued: done already
  outbox->complete(std::string(32, '9'), staged[0].idempotencyKey);  // never staged
  EXPECT_EQ(outbox->pendingCount(), 32);
  outbox->complete(kMessage, staged[0].idempotencyKey);
  outbox->complete(kMessage, staged[0].idempotencyKey);  // again: nothing happens
  // One completion made room for one report. The refused attempt at 99 took no number, so this one
  // follows 32 directly.
  EXPECT_EQ(stage(DeliveryState::delivered, hexID(99)).sequence, 33u);

  const std::string early = std::string(32, '0');
  const std::string late = std::string(32, 'f');
  // The higher message id is staged before the lower one, so that the order of heads below can
  // come from the ids and not from the time of staging.
  const auto lateHead = stage(DeliveryState::delivered, kDelivery, std::nullopt, late);
  const auto earlyHead = stage(DeliveryState::notDelivered, kDelivery, std::nullopt, early);
  stage(DeliveryState::completed, kDelivery, std::nullopt, early);
  // Each message gives its oldest report, ordered by message id: 0..., 1..., f.... For kMessage
  // that is staged[1], since staged[0] was completed.
  EXPECT_EQ(outbox->heads(), (std::vector<PendingDeliveryUpdate>{earlyHead, staged[1], lateHead}));
  // kMessage has 31 of its first reports and the late one, which makes 32; the other two messages
  // add 1 and 2. The cap of 32 therefore holds per message and not for the whole outbox.
  EXPECT_EQ(outbox->pendingCount(), 35);
}

INSTANTIATE_TEST_SUITE_P(BothOutboxes, DeliveryUpdateOutboxTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("File") : std::string("Memory"); });

// MARK: The file-backed outbox

class FileDeliveryUpdateOutboxTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp.path() / "delivery-updates"; }
  fs::path queueFile() const { return root() / (kMessage + ".json"); }
  TemporaryDirectory temp;
  // The path comes from temp, so temp has to be declared and initialized first.
  FileDeliveryUpdateOutbox outbox{temp.path() / "delivery-updates", 131072};
};

TEST_F(FileDeliveryUpdateOutboxTest, WritesTheQueueFileCompactInDeclarationOrder) {
  // Asking for the heads of an outbox never used before already creates the private directory and
  // its lock file.
  EXPECT_TRUE(outbox.heads().empty());
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(root() / ".lock"), 0600u);
  const auto first = outbox.stage(kMessage, kDelivery, DeliveryState::delivered, std::nullopt);
  const auto second = outbox.stage(kMessage, kDelivery, DeliveryState::completed, std::string(64, 'f'));
  // A report without an outcome hash leaves the member out instead of writing null. In the second
  // report it stands between state and sequence.
  const std::string firstJSON = "{\"messageID\":\"" + kMessage + "\",\"deliveryID\":\"" + kDelivery +
                                "\",\"state\":\"DELIVERED\",\"sequence\":1,\"idempotencyKey\":\"" +
                                first.idempotencyKey + "\"}";
  const std::string secondJSON = "{\"messageID\":\"" + kMessage + "\",\"deliveryID\":\"" + kDelivery +
                                 "\",\"state\":\"COMPLETED\",\"outcomeHash\":\"" + std::string(64, 'f') +
                                 "\",\"sequence\":2,\"idempotencyKey\":\"" + second.idempotencyKey + "\"}";
  // The stored zediSequence is the next number to give out, 3 after two reports. The last accepted
  // report is written in full beside the queue, although it is still queued too.
  EXPECT_EQ(contents(queueFile()), "{\"version\":2,\"messageID\":\"" + kMessage +
                                       "\",\"zediSequence\":3,\"lastAccepted\":" + secondJSON + ",\"updates\":[" +
                                       firstJSON + "," + secondJSON + "]}");
  EXPECT_EQ(modeOf(queueFile()), 0600u);
  outbox.complete(kMessage, first.idempotencyKey);
  outbox.complete(kMessage, second.idempotencyKey);
  // The file stays after the queue has drained. The report and the counter left in it let the
  // stage call below return the second report unchanged.
  EXPECT_EQ(contents(queueFile()), "{\"version\":2,\"messageID\":\"" + kMessage +
                                       "\",\"zediSequence\":3,\"lastAccepted\":" + secondJSON + ",\"updates\":[]}");
  EXPECT_EQ(outbox.stage(kMessage, kDelivery, DeliveryState::completed, std::string(64, 'f')), second);
  EXPECT_TRUE(namesWithPrefix(root(), ".delivery-update-").empty());
}

TEST_F(FileDeliveryUpdateOutboxTest, RefusesADirectoryThatIsNotPrivate) {
  fs::create_directory(root());
  ::chmod(root().c_str(), 0755);
  expectCase<DeliveryUpdateOutboxError>([&] { outbox.pendingCount(); }, OutboxCase::insecureStorage, "0755");
  EXPECT_EQ(modeOf(root()), 0755u) << "refused, not repaired";
  // fs::remove throws on a directory that is not empty, so it also shows that the refused call
  // left nothing inside.
  fs::remove(root());
  fs::create_directory(temp.path() / "real");
  ::chmod((temp.path() / "real").c_str(), 0700);
  // The directory behind the link has the right mode, so the link is the reason for the refusal.
  fs::create_directory_symlink(temp.path() / "real", root());
  expectCase<DeliveryUpdateOutboxError>([&] { outbox.heads(); }, OutboxCase::insecureStorage, "link");
  // The folder above the root is not created on the way, and the ENOENT is passed on in the
  // storage case.
  FileDeliveryUpdateOutbox orphan(temp.path() / "missing" / "delivery-updates", 131072);
  try {
    orphan.heads();
    ADD_FAILURE() << "a missing parent must fail";
  } catch (const DeliveryUpdateOutboxError& error) {
    EXPECT_EQ(error, DeliveryUpdateOutboxError::storage(ENOENT));
  }
}

TEST_F(FileDeliveryUpdateOutboxTest, RefusesQueueFilesThatBreakTheRules) {
  const auto first = outbox.stage(kMessage, kDelivery, DeliveryState::delivered, std::nullopt);
  const auto second = outbox.stage(kMessage, kDelivery, DeliveryState::completed, std::nullopt);
  // The fields are the next sequence, the last accepted report and the queue. Comparing the
  // encoded entry with the file on disk makes sure that the rows below start from exactly what a
  // real outbox writes.
  DeliveryUpdateOutboxEntry good{3, second, {first, second}};
  const std::string goodBytes = FileDeliveryUpdateOutbox::encode(kMessage, good);
  ASSERT_EQ(contents(queueFile()), goodBytes);

  // Padding with spaces keeps the document valid at any size.
  writeFile(queueFile(), goodBytes + std::string(131072 - goodBytes.size(), ' '));
  EXPECT_EQ(outbox.pendingCount(), 2) << "a file of exactly the cap is read";
  // One byte over the cap is refused for its size, as insecure storage, although the JSON itself
  // is valid.
  writeFile(queueFile(), goodBytes + std::string(131073 - goodBytes.size(), ' '));
  expectCase<DeliveryUpdateOutboxError>([&] { outbox.pendingCount(); }, OutboxCase::insecureStorage, "too large");
  writeFile(queueFile(), goodBytes, 0644);
  expectCase<DeliveryUpdateOutboxError>([&] { outbox.heads(); }, OutboxCase::insecureStorage, "0644");
  fs::remove(queueFile());
  writeFile(temp.path() / "target", goodBytes);
  fs::create_symlink(temp.path() / "target", queueFile());
  expectCase<DeliveryUpdateOutboxError>([&] { outbox.stage(kMessage, kDelivery, DeliveryState::completed, std::nullopt); },
                                        OutboxCase::insecureStorage, "link");
  fs::remove(queueFile());

  // Relies on the version being the first member of the document, as it replaces the text from
  // position 0.
  auto withVersion = [&](const std::string& version) {
    std::string text = goodBytes;
    text.replace(0, std::string("{\"version\":2").size(), "{\"version\":" + version);
    return text;
  };
  // Works on a fresh copy of the good entry, so changes do not add up from row to row. Encoding
  // does not check the rules, which is what lets it produce files the reader has to refuse.
  auto encodedWith = [&](const std::function<void(DeliveryUpdateOutboxEntry&)>& change) {
    auto entry = good;
    change(entry);
    return FileDeliveryUpdateOutbox::encode(kMessage, entry);
  };
  // These updates have sequences 1 to 33 and fitting keys. With the last accepted report and the
  // counter set to match, their number is the one fault in that row.
  std::vector<PendingDeliveryUpdate> many;
  for (std::uint64_t n = 1; n <= 33; ++n) {
    many.push_back({kMessage, kDelivery, DeliveryState::delivered, std::nullopt, n,
                    PendingDeliveryUpdate::idempotencyKeyFor(kMessage, kDelivery, n, DeliveryState::delivered, std::nullopt)});
  }
  // Each row breaks one rule. The counter must be one above the last accepted sequence: with 2
  // accepted it is 3, so 4 is refused. The row for a wrong order also sets the last accepted
  // report to sequence 1 and the counter to 2, which agree with each other and leave the order 2,
  // 1 in the queue as the fault. A queue with updates but no last accepted report is refused as
  // well.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"version 1", withVersion("1")},
      {"other message id", FileDeliveryUpdateOutbox::encode(std::string(32, '3'), good)},
      {"sequence 0", encodedWith([](auto& e) { e.zediSequence = 0; })},
      {"33 updates", encodedWith([&](auto& e) { e.queue = many; e.lastAccepted = many.back(); e.zediSequence = 34; })},
      {"equal keys", encodedWith([&](auto& e) { e.queue = {second, second}; })},
      {"last accepted off", encodedWith([](auto& e) { e.zediSequence = 4; })},
      {"out of order", encodedWith([&](auto& e) { e.queue = {second, first}; e.lastAccepted = first; e.zediSequence = 2; })},
      {"bad key", encodedWith([](auto& e) { e.queue[0].idempotencyKey = std::string(64, 'a'); })},
      {"no last accepted", encodedWith([](auto& e) { e.lastAccepted.reset(); })},
      {"unknown state", [&] {
         std::string text = goodBytes;
         // The last accepted report comes earlier in the text but is COMPLETED, so the first match
         // is the state of the first queued update.
         text.replace(text.find("DELIVERED"), 9, "DELIVERING");
         return text;
       }()},
      {"not JSON", "{"},
  };
  for (const auto& [label, bytes] : rows) {
    writeFile(queueFile(), bytes);
    expectCase<DeliveryUpdateOutboxError>([&] { outbox.heads(); }, OutboxCase::malformed, label);
  }
  fs::remove(queueFile());
  // Names that do not end in .json are passed over. A .json name that is not a message id fails
  // the whole scan, so a foreign file is not skipped silently.
  writeFile(root() / "notes.txt", "ignored");
  EXPECT_EQ(outbox.pendingCount(), 0);
  writeFile(root() / "notes.json", "{}");
  expectCase<DeliveryUpdateOutboxError>([&] { outbox.pendingCount(); }, OutboxCase::malformed, "foreign .json name");
}

TEST_F(FileDeliveryUpdateOutboxTest, AStageThatCannotBeWrittenLeavesTheOldFile) {
  outbox.stage(kMessage, kDelivery, DeliveryState::delivered, std::nullopt);
  const std::string before = contents(queueFile());
  // The cap equals the present size of the file. The repeat adds nothing and still fits; a second
  // report would make the file longer and is refused before the old one is touched.
  FileDeliveryUpdateOutbox small(root(), static_cast<std::int64_t>(before.size()));
  small.stage(kMessage, kDelivery, DeliveryState::delivered, std::nullopt);
  expectCase<DeliveryUpdateOutboxError>([&] { small.stage(kMessage, kDelivery, DeliveryState::completed, std::nullopt); },
                                        OutboxCase::capacityExceeded);
  EXPECT_EQ(contents(queueFile()), before);

  // The callback runs inside stage before the new file is in place. Its exception reaches the
  // caller unchanged, the old file stays as it was, and no temporary file is left.
  FileDeliveryUpdateOutbox interrupted(root(), 131072, [] { throw std::runtime_error("interrupted"); });
  EXPECT_THROW(interrupted.stage(kMessage, std::string(32, '4'), DeliveryState::completed, std::nullopt), std::runtime_error);
  EXPECT_EQ(contents(queueFile()), before);
  EXPECT_TRUE(namesWithPrefix(root(), ".delivery-update-").empty());
  EXPECT_EQ(outbox.pendingCount(), 1);
}

TEST(FileDeliveryUpdateOutboxConcurrencyTest, ProcessesStagingForOneMessageGetConsecutiveSequences) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "delivery-updates";
  // Variables set in a child process are not seen by the parent, so the sequences come back
  // through a pipe.
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const auto statuses = runInChildren(4, [&](int index) {
    FileDeliveryUpdateOutbox outbox(root, 131072);
    for (unsigned n = 0; n < 8; ++n) {
      // The ids are 0 to 7, 10 to 17, 20 to 27 and 30 to 37. None repeats, so the 32 calls are 32
      // new reports and just reach the cap.
      const auto staged = outbox.stage(kMessage, hexID(static_cast<unsigned>(index) * 10 + n), DeliveryState::delivered,
                                       std::nullopt);
      // The highest sequence is 32, so one byte holds it, and single bytes from several writers
      // cannot be torn apart in the pipe.
      const auto sequence = static_cast<std::uint8_t>(staged.sequence);
      (void)::write(results[1], &sequence, 1);
    }
  });
  ::close(results[1]);
  EXPECT_EQ(statuses, std::vector<int>(4, 0));
  // Has room for more than 32 so that extra bytes would show in the count.
  std::vector<std::uint8_t> sequences(64);
  // The children have finished, so one read gets what they wrote. The parent's own write end is
  // closed already; otherwise a read on an empty pipe would wait forever.
  const ssize_t count = ::read(results[0], sequences.data(), sequences.size());
  ::close(results[0]);
  ASSERT_EQ(count, 32);
  sequences.resize(32);
  // The order of arrival depends on scheduling. Sorted, the numbers must be 1 to 32, without a gap
  // or a duplicate.
  std::sort(sequences.begin(), sequences.end());
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);

  FileDeliveryUpdateOutbox outbox(root, 131072);
  EXPECT_EQ(outbox.pendingCount(), 32);
  // Draining from two processes at once completes every report exactly once, head first.
  const auto drained = runInChildren(2, [&](int) {
    FileDeliveryUpdateOutbox drainer(root, 131072);
    for (;;) {
      const auto heads = drainer.heads();
      if (heads.empty()) return;
      // The other process may have completed this head since it was read. Completing a report that
      // is no longer queued does nothing, so the loop simply reads the heads again.
      drainer.complete(heads.front().messageID, heads.front().idempotencyKey);
    }
  });
  EXPECT_EQ(drained, std::vector<int>(2, 0));
  EXPECT_EQ(outbox.pendingCount(), 0);
}

TEST(DeliveryUpdateOutboxConcurrencyTest, ThreadsSharingAnOutboxGetDistinctSequences) {
  TemporaryDirectory temp;
  FileDeliveryUpdateOutbox shared(temp.path() / "delivery-updates", 131072);
  MemoryDeliveryUpdateOutbox memory;
  for (DeliveryUpdateOutboxStoring* outbox : std::initializer_list<DeliveryUpdateOutboxStoring*>{&shared, &memory}) {
    std::vector<std::vector<std::uint64_t>> sequences(4);
    {
      // A jthread joins in its destructor, so the end of this block waits for the threads before
      // their results are read.
      std::vector<std::jthread> threads;
      for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          // Each thread also brings an instance of its own over the same directory.
          FileDeliveryUpdateOutbox own(temp.path() / "delivery-updates", 131072);
          for (unsigned n = 0; n < 8; ++n) {
            // For the file outbox, even rounds use the shared object and odd ones the thread's
            // own, which mixes calls within one instance with calls across instances. The memory
            // outbox has no directory in common, so its calls all go to the shared object.
            auto& target = (n % 2 == 0 || outbox == &memory) ? *outbox : own;
            // Each thread appends to its own inner vector, and the outer one does not change size,
            // so the results need no lock.
            sequences[t].push_back(target.stage(kMessage, hexID(t * 10 + n), DeliveryState::delivered, std::nullopt).sequence);
          }
        });
      }
    }
    std::vector<std::uint64_t> all;
    for (const auto& part : sequences) all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
    EXPECT_EQ(outbox->pendingCount(), 32);
  }
}

}  // namespace
}  // namespace ZozoridOziza
