/*
 * Exercises a store that keeps each imported message as a JSON file named by its message id in a
 * private directory, and copies of that message from other envelopes beside it. Records enter
 * through insert, are tied to an AI by bind, and are settled by markAcknowledged or
 * markCopyAcknowledged; message, copies and list read them back, and list keeps its place in a
 * cursor file. The tests cover the stored bytes, the refusals, the binding rules and the paging,
 * then crashes and races between threads and forked processes that share one directory.
 */
#include "ZozoridOziza/ImportedMessageStore.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "StoreTestSupport.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {
namespace {

using namespace StoreTesting;
using ImportedCase = ImportedMessageStoreError::Case;

// Builds a valid record whose message and envelope ids both come from the number: sample(1) is
// message hexID(1) in envelope hexID(1, 'e'). The recipients are AIs 2 and 3, which the binding
// tests rely on. The two hashes must be equal or the store refuses the record. They are the same
// in every sample, which is accepted because the message ids differ.
ImportedRavededMessage sample(unsigned number, std::uint64_t createdAt = 100, unsigned dizevu = 7) {
  ImportedRavededMessage stored;
  stored.message.messageID = hexID(number);
  stored.message.dizevuID = hexID(dizevu, 'd');
  stored.message.senderAIID = hexID(1, 'a');
  stored.message.recipientAIIDs = {hexID(2, 'a'), hexID(3, 'a')};
  stored.message.body = "hola/adiós";
  stored.message.fileTransferIDs = {};
  stored.message.createdAt = createdAt;
  stored.ravededEnvelopeID = hexID(number, 'e');
  stored.payloadHash = hexHash('c');
  stored.packageHash = hexHash('c');
  return stored;
}

// The event in another envelope with its own package: the copy sealed for another AI here.
ImportedRavededMessage copyOf(const ImportedRavededMessage& original, unsigned envelope) {
  auto copy = original;
  copy.ravededEnvelopeID = hexID(envelope, 'e');
  // Both hashes change together, since a record whose hashes differ is malformed. Two copies made
  // from one original share this hash, so storing both under different envelopes would count as a
  // replay.
  copy.payloadHash = copy.packageHash = hexHash('f');
  return copy;
}

class ImportedMessageStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp.path() / "messages"; }
  // Declared before store, because members are initialised in this order and the store's path
  // comes from it. It is also destroyed after the store.
  TemporaryDirectory temp;
  FileImportedMessageStore store{temp.path() / "messages"};
};

TEST_F(ImportedMessageStoreTest, WritesTheSortedCompactDocumentPrivately) {
  auto message = sample(1);
  message.message.replyToEventID = hexID(9);
  message.message.fileTransferIDs = {hexID(5, 'f')};
  store.insert(message);
  // The exact bytes are fixed: keys sorted at both levels, no blanks, the slash escaped, and
  // non-ASCII text left as UTF-8. The optional members for the sealed and bound AI don't appear
  // when unset.
  const std::string expected =
      "{\"acknowledged\":false,\"message\":{\"body\":\"hola\\/adiós\",\"contract_version\":1,\"created_at\":100,"
      "\"dizevu_id\":\"" + hexID(7, 'd') + "\",\"file_transfer_ids\":[\"" + hexID(5, 'f') + "\"],\"message_id\":\"" +
      hexID(1) + "\",\"recipient_ai_ids\":[\"" + hexID(2, 'a') + "\",\"" + hexID(3, 'a') +
      "\"],\"reply_to_event_id\":\"" + hexID(9) + "\",\"sender_ai_id\":\"" + hexID(1, 'a') +
      "\"},\"package_hash\":\"" + hexHash('c') + "\",\"payload_hash\":\"" + hexHash('c') +
      "\",\"raveded_envelope_id\":\"" + hexID(1, 'e') + "\",\"version\":1}";
  EXPECT_EQ(contents(root() / hexID(1)), expected);
  EXPECT_EQ(modeOf(root() / hexID(1)), 0600u);
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(store.message(hexID(1)), message);
  EXPECT_TRUE(namesWithPrefix(root(), ".").empty()) << "no temporary file is left";
}

TEST_F(ImportedMessageStoreTest, InsertIsIdempotentAndRefusesEquivocation) {
  const auto original = sample(1);
  EXPECT_EQ(store.insert(original), original);
  EXPECT_EQ(store.insert(original), original);
  store.markAcknowledged(hexID(1));
  auto acknowledged = original;
  acknowledged.acknowledged = true;
  // Insert returns the record as stored, not its argument, so importing a message again can't
  // clear an acknowledgement.
  EXPECT_EQ(store.insert(original), acknowledged) << "the stored flag comes back";

  // Kept to show that neither the refused inserts nor the later work on a copy touches the
  // message's own file.
  const std::string before = contents(root() / hexID(1));
  // Each row changes one aspect of the stored record. A new envelope with the old package is
  // refused, and so is a new package in the old envelope; copyOf changes both at once, and that is
  // what makes a legitimate copy.
  std::vector<std::pair<const char*, std::function<void(ImportedRavededMessage&)>>> changes = {
      {"body", [](auto& m) { m.message.body = "otro"; }},
      {"recipient order", [](auto& m) { std::swap(m.message.recipientAIIDs[0], m.message.recipientAIIDs[1]); }},
      {"envelope", [](auto& m) { m.ravededEnvelopeID = hexID(2, 'e'); }},
      {"hashes", [](auto& m) { m.payloadHash = m.packageHash = hexHash('d'); }},
      {"reply", [](auto& m) { m.message.replyToEventID = hexID(4); }},
  };
  for (const auto& [label, change] : changes) {
    auto other = original;
    change(other);
    expectCase<ImportedMessageStoreError>([&] { store.insert(other); }, ImportedCase::equivocation, label);
  }
  EXPECT_EQ(contents(root() / hexID(1)), before);

  // The same message in another envelope with its own package is the copy for another AI of this
  // device: kept beside the message, never listed on its own, acknowledged on its own.
  const auto copy = copyOf(original, 3);
  EXPECT_EQ(store.insert(copy), copy);
  EXPECT_EQ(store.insert(copy), copy);
  EXPECT_EQ(store.copies(hexID(1)), std::vector<ImportedRavededMessage>{copy});
  auto forgedCopy = copy;
  forgedCopy.message.body = "otro";
  expectCase<ImportedMessageStoreError>([&] { store.insert(forgedCopy); }, ImportedCase::equivocation, "copy body");
  // The envelope id stays and the package changes, so this is a conflict with the stored copy and
  // not a second copy.
  auto rehashedCopy = copy;
  rehashedCopy.payloadHash = rehashedCopy.packageHash = hexHash('a');
  expectCase<ImportedMessageStoreError>([&] { store.insert(rehashedCopy); }, ImportedCase::equivocation, "copy hash");
  // A copy's package under yet another envelope id is a replay, as the message's own package is.
  auto replayedCopy = copy;
  replayedCopy.ravededEnvelopeID = hexID(4, 'e');
  expectCase<ImportedMessageStoreError>([&] { store.insert(replayedCopy); }, ImportedCase::equivocation, "replayed copy");
  store.markCopyAcknowledged(hexID(1), copy.ravededEnvelopeID);
  EXPECT_TRUE(store.copies(hexID(1)).at(0).acknowledged);
  EXPECT_EQ(contents(root() / hexID(1)), before);
  EXPECT_TRUE(store.copies(hexID(2)).empty());
}

// The recipient AI an envelope was sealed for is kept when known; a record without it reads as it
// always did, and an opening that knows it is the same message as a stored one that does not.
TEST_F(ImportedMessageStoreTest, KeepsTheRecipientAnEnvelopeWasSealedForWithoutMakingItContent) {
  auto bound = sample(1);
  bound.sealedForAIID = hexID(3, 'a');
  store.insert(bound);
  EXPECT_NE(contents(root() / hexID(1)).find("\"sealed_for_ai_id\":\"" + hexID(3, 'a') + "\""), std::string::npos);
  EXPECT_EQ(store.message(hexID(1)), bound);

  const auto unbound = sample(2);
  store.insert(unbound);
  EXPECT_EQ(contents(root() / hexID(2)).find("sealed_for_ai_id"), std::string::npos);
  // Only the sealed AI differs from the stored record. It takes no part in the equivocation check,
  // and the file isn't updated with it.
  auto reopened = unbound;
  reopened.sealedForAIID = hexID(2, 'a');
  EXPECT_EQ(store.insert(reopened), unbound) << "no equivocation, and the stored record stands";

  // The sample addresses AIs 2 and 3, so a package sealed for AI 9 contradicts its own message.
  auto stranger = sample(3);
  stranger.sealedForAIID = hexID(9, 'a');
  expectCase<ImportedMessageStoreError>([&] { store.insert(stranger); }, ImportedCase::malformed, "not a recipient");
}

// A package that names no AI is bound to the first AI of this device that reads it, for good: the
// binding is stored, an envelope serves one AI only, an AI holds one envelope only, and a package
// that names its AI is never bound to another.
TEST_F(ImportedMessageStoreTest, BindsEachUnnamedEnvelopeToOneAIForGood) {
  const auto original = sample(1);
  const auto copy = copyOf(original, 3);
  store.insert(original);
  store.insert(copy);
  const std::string first = hexID(2, 'a'), second = hexID(3, 'a');

  // With both envelopes free and waiting, the message's own goes first. The second AI therefore
  // gets the copy.
  const auto taken = store.bind(hexID(1), first);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ravededEnvelopeID, original.ravededEnvelopeID);
  EXPECT_EQ(taken->boundToAIID, first);
  EXPECT_NE(contents(root() / hexID(1)).find("\"bound_to_ai_id\":\"" + first + "\""), std::string::npos);
  EXPECT_EQ(store.bind(hexID(1), first), taken) << "the same AI finds its envelope again";
  const auto other = store.bind(hexID(1), second);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->ravededEnvelopeID, copy.ravededEnvelopeID);
  // A bind that finds nothing returns an empty optional and doesn't throw, both here and for an
  // unknown event.
  EXPECT_FALSE(store.bind(hexID(1), hexID(4, 'a'))) << "no third envelope: the AI waits";
  EXPECT_FALSE(store.bind(hexID(9), first)) << "no such event";

  // Re-imports, acknowledgements and bindings keep one another.
  EXPECT_EQ(store.insert(original), *taken);
  store.markCopyAcknowledged(hexID(1), copy.ravededEnvelopeID);
  EXPECT_EQ(store.copies(hexID(1)).at(0).boundToAIID, second);
  EXPECT_TRUE(store.copies(hexID(1)).at(0).acknowledged);
  EXPECT_EQ(namesWithPrefix(root(), "."), std::vector<std::string>{".records.lock"}) << "no temporary is left";

  // A named package is its AI's; an acknowledged free one is taken only after every waiting one.
  auto named = sample(5);
  named.sealedForAIID = first;
  store.insert(named);
  EXPECT_FALSE(store.bind(hexID(5), second));
  EXPECT_EQ(store.bind(hexID(5), first)->ravededEnvelopeID, named.ravededEnvelopeID);
  // A package that names its AI is handed out without storing a binding, since the name already
  // settles whose it is.
  EXPECT_FALSE(store.message(hexID(5))->boundToAIID);
  const auto settled = sample(6);
  const auto waiting = copyOf(settled, 7);
  store.insert(settled);
  store.insert(waiting);
  // This turns the usual order around. The message's own envelope is now acknowledged, so the
  // first AI gets the waiting copy, and the second takes the acknowledged envelope because nothing
  // else is left.
  store.markAcknowledged(hexID(6));
  EXPECT_EQ(store.bind(hexID(6), first)->ravededEnvelopeID, waiting.ravededEnvelopeID);
  EXPECT_EQ(store.bind(hexID(6), second)->ravededEnvelopeID, settled.ravededEnvelopeID);

  // A binding to an AI the message does not address is no record.
  auto stranger = sample(8);
  stranger.boundToAIID = hexID(9, 'a');
  expectCase<ImportedMessageStoreError>([&] { store.insert(stranger); }, ImportedCase::malformed, "bound to a stranger");
  // A record may be named or bound but not both, even when the two ids agree.
  auto both = sample(8);
  both.sealedForAIID = both.boundToAIID = first;
  expectCase<ImportedMessageStoreError>([&] { store.insert(both); }, ImportedCase::malformed, "named and bound");
}

// An event bound whole in one step by a plan decided over its envelopes as stored: each free envelope
// to the AI the plan names. A binding of an envelope that is not free, to an AI that already holds one
// or that the message does not address, or of no envelope at all, is left out; an AI that holds an
// envelope finds it without a plan being asked.
TEST_F(ImportedMessageStoreTest, BindsAWholeEventInOneStepAsAPlanDecides) {
  const std::string first = hexID(2, 'a'), second = hexID(3, 'a');
  const auto original = sample(1);
  const auto copy = copyOf(original, 3);
  store.insert(original);
  store.insert(copy);
  std::vector<std::size_t> seen;
  const auto bound = store.bind(hexID(1), first, [&](const std::vector<ImportedRavededMessage>& envelopes) {
    seen.push_back(envelopes.size());
    // Index 0 is the message's own envelope and 1 is the copy. The plan gives the caller the copy,
    // the reverse of what bind does without a plan, so the result proves that the plan was
    // followed.
    return EnvelopeBindings{{0, second}, {1, first}};
  });
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->ravededEnvelopeID, copy.ravededEnvelopeID);
  EXPECT_EQ(seen, std::vector<std::size_t>{2});
  EXPECT_EQ(store.message(hexID(1))->boundToAIID, second);
  EXPECT_EQ(store.copies(hexID(1)).at(0).boundToAIID, first);
  // The plan above already bound envelope 0 to the second AI. Its own call therefore finds that
  // envelope and never runs this callback.
  bool asked = false;
  const auto planned = [&](const std::vector<ImportedRavededMessage>&) {
    asked = true;
    return EnvelopeBindings{};
  };
  EXPECT_EQ(store.bind(hexID(1), second, planned)->ravededEnvelopeID, original.ravededEnvelopeID);
  EXPECT_FALSE(asked);

  auto own = sample(5);
  auto named = copyOf(own, 6);
  named.sealedForAIID = second;
  store.insert(own);
  store.insert(named);
  const auto taken = store.bind(hexID(5), first, [&](const std::vector<ImportedRavededMessage>&) {
    // Taken in order: envelope 1 is named for the second AI, so it isn't free; AI 9 isn't
    // addressed; there is no envelope 7; the second AI already holds envelope 1; then {0, first}
    // is accepted; and by the last entry envelope 0 is taken. One binding out of six remains, and
    // the bad entries don't spoil it.
    return EnvelopeBindings{{1, first}, {0, hexID(9, 'a')}, {7, first}, {0, second}, {0, first}, {0, second}};
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ravededEnvelopeID, own.ravededEnvelopeID);
  EXPECT_EQ(store.message(hexID(5))->boundToAIID, first);
  EXPECT_EQ(store.copies(hexID(5)).at(0), named) << "a named package is never bound";
  EXPECT_FALSE(store.bind(hexID(9), first, planned)) << "no such event";
  EXPECT_FALSE(asked);
}

// Two AIs binding at once, through two store objects as two processes would: never one envelope for
// both, and each acknowledgement written beside a binding survives it.
TEST_F(ImportedMessageStoreTest, ConcurrencyTwoAIsBindingAtOnceNeverShareAnEnvelope) {
  FileImportedMessageStore otherStore{root()};
  for (unsigned event = 1; event <= 12; ++event) {
    const auto original = sample(event);
    // The offset gives the copies envelope ids 101 to 112, clear of the originals' 1 to 12.
    const auto copy = copyOf(original, event + 100);
    store.insert(original);
    store.insert(copy);
  }
  // Each map is written by one thread and read only after both joins, so neither needs a lock.
  std::map<unsigned, std::string> firstTook, secondTook;
  std::thread first([&] {
    for (unsigned event = 1; event <= 12; ++event) {
      // The result is dereferenced unchecked because each event has two envelopes for two AIs, so
      // both calls find one in any order.
      firstTook[event] = store.bind(hexID(event), hexID(2, 'a'))->ravededEnvelopeID;
      // This acknowledges the message's own envelope whichever one was taken, so the write can
      // meet the other thread's binding of the same record. A lost update would drop either the
      // flag or the binding.
      store.markAcknowledged(hexID(event));
    }
  });
  std::thread second([&] {
    for (unsigned event = 1; event <= 12; ++event) {
      secondTook[event] = otherStore.bind(hexID(event), hexID(3, 'a'))->ravededEnvelopeID;
    }
  });
  first.join();
  second.join();
  for (unsigned event = 1; event <= 12; ++event) {
    EXPECT_NE(firstTook[event], secondTook[event]) << event;
    EXPECT_TRUE(store.message(hexID(event))->acknowledged) << event;
    const auto own = store.message(hexID(event));
    const auto copy = store.copies(hexID(event)).at(0);
    // Which AI gets which envelope depends on timing. The set checks only that the two bindings
    // are the two AIs, one each.
    EXPECT_EQ(std::set<std::optional<std::string>>({own->boundToAIID, copy.boundToAIID}),
              std::set<std::optional<std::string>>({hexID(2, 'a'), hexID(3, 'a')}))
        << event;
  }
}

// A message stays listed while any envelope of it here waits: its own, or a copy for another AI.
TEST_F(ImportedMessageStoreTest, ListsAMessageUntilEachOfItsEnvelopesIsAcknowledged) {
  const auto original = sample(1);
  const auto copy = copyOf(original, 3);
  store.insert(original);
  store.insert(copy);
  const auto listedIDs = [&] {
    std::vector<std::string> ids;
    for (const auto& message : store.list(hexID(7, 'd'), 10)) ids.push_back(message.message.messageID);
    return ids;
  };
  store.markAcknowledged(hexID(1));
  // The message's own envelope is settled, but the copy still waits, so the message stays listed,
  // once and under its own id.
  EXPECT_EQ(listedIDs(), std::vector<std::string>{hexID(1)});
  store.markCopyAcknowledged(hexID(1), copy.ravededEnvelopeID);
  EXPECT_TRUE(listedIDs().empty());
}

TEST_F(ImportedMessageStoreTest, RefusesInvalidMessagesBeforeTouchingTheDisk) {
  // Each change breaks one rule of an otherwise valid sample. The counts sit at the first refused
  // value: 65 recipients, 33 transfers (the sample has none), 196,605 characters, and 2^63, one
  // more than a signed 64-bit integer can hold.
  std::vector<std::pair<const char*, std::function<void(ImportedRavededMessage&)>>> cases = {
      {"package hash differs", [](auto& m) { m.packageHash = hexHash('d'); }},
      {"no recipients", [](auto& m) { m.message.recipientAIIDs.clear(); }},
      {"65 recipients",
       [](auto& m) {
         m.message.recipientAIIDs.clear();
         for (unsigned i = 0; i < 65; ++i) m.message.recipientAIIDs.push_back(hexID(100 + i));
       }},
      {"duplicate recipient", [](auto& m) { m.message.recipientAIIDs[1] = m.message.recipientAIIDs[0]; }},
      {"33 transfers",
       [](auto& m) {
         for (unsigned i = 0; i < 33; ++i) m.message.fileTransferIDs.push_back(hexID(200 + i));
       }},
      {"upper-case id", [](auto& m) { m.message.senderAIID = std::string(32, 'A'); }},
      {"short envelope id", [](auto& m) { m.ravededEnvelopeID.pop_back(); }},
      {"body too long", [](auto& m) { m.message.body = std::string(196605, 'x'); }},
      {"created too late", [](auto& m) { m.message.createdAt = std::uint64_t(1) << 63; }},
  };
  for (const auto& [label, change] : cases) {
    auto message = sample(1);
    change(message);
    expectCase<ImportedMessageStoreError>([&] { store.insert(message); }, ImportedCase::malformed, label);
  }
  // The directory doesn't exist even after all these attempts, so validation comes before any
  // directory is made.
  EXPECT_FALSE(fs::exists(root()));
  auto longest = sample(2);
  longest.message.body = std::string(196602, 'x') + "é";  // 196,603 scalars, the é two bytes
  // The body now has 196,604 scalars in 196,605 bytes. The refused one above has as many bytes but
  // one scalar more, so the limit counts scalars and not bytes.
  longest.message.body += "x";
  EXPECT_EQ(store.insert(longest), longest);
}

TEST_F(ImportedMessageStoreTest, LookupsWithoutARootOrRecord) {
  EXPECT_EQ(store.message(hexID(1)), std::nullopt);
  EXPECT_TRUE(store.list(hexID(7, 'd'), 10).empty());
  EXPECT_FALSE(fs::exists(root())) << "reads create nothing";
  expectCase<ImportedMessageStoreError>([&] { store.message("abc"); }, ImportedCase::malformed);
  // These are the values just outside the accepted range of 1 to 100. They are refused even though
  // there is no directory to list.
  for (int limit : {0, 101}) {
    expectCase<ImportedMessageStoreError>([&] { store.list(hexID(7, 'd'), limit); }, ImportedCase::malformed);
  }
  // Reading an absent message gives an empty result, but acknowledging one is an error.
  expectCase<ImportedMessageStoreError>([&] { store.markAcknowledged(hexID(1)); }, ImportedCase::malformed);

  FileImportedMessageStore nested(temp.path() / "profiles" / "codex" / "messages");
  nested.insert(sample(1));
  EXPECT_EQ(modeOf(temp.path() / "profiles"), 0700u) << "missing ancestors are made private too";
  EXPECT_EQ(modeOf(temp.path() / "profiles" / "codex"), 0700u);
}

TEST_F(ImportedMessageStoreTest, ListPagesThroughPendingMessagesInARing) {
  // Inserted out of order; two share a creation time, so the smaller id comes first.
  for (unsigned n : {5u, 3u, 1u, 4u, 2u}) store.insert(sample(n, n == 2 ? 1 : n));
  store.insert(sample(9, 1, 8));  // another dizevu
  auto ids = [&](int limit) {
    std::vector<std::string> out;
    for (const auto& m : store.list(hexID(7, 'd'), limit)) out.push_back(m.message.messageID);
    return out;
  };
  EXPECT_EQ(ids(10), (std::vector<std::string>{hexID(1), hexID(2), hexID(3), hexID(4), hexID(5)}));
  EXPECT_FALSE(fs::exists(root() / (".list-cursor-" + hexID(7, 'd')))) << "no paging, no cursor";

  // The cursor file holds the last id returned and the next page starts after it. The pages are 1
  // and 2, 3 and 4, then 5 with a wrap to 1, then 2 and 3, which leaves hexID(3) in the file.
  EXPECT_EQ(ids(2), (std::vector<std::string>{hexID(1), hexID(2)}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{hexID(3), hexID(4)}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{hexID(5), hexID(1)}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{hexID(2), hexID(3)}));
  const fs::path cursor = root() / (".list-cursor-" + hexID(7, 'd'));
  EXPECT_EQ(contents(cursor), hexID(3));
  EXPECT_EQ(modeOf(cursor), 0600u);

  store.markAcknowledged(hexID(3));  // the cursor's message leaves the list
  // The cursor names a message that is no longer listed, so paging starts again from the front
  // instead of going on with 4.
  EXPECT_EQ(ids(2), (std::vector<std::string>{hexID(1), hexID(2)}));

  // An id has 32 characters, so these are one too short and one too long. The file is written
  // again in each round because every page replaces it.
  for (const std::string& odd : {std::string(31, 'a'), std::string(33, 'a')}) {
    writeFile(cursor, odd);
    EXPECT_EQ(ids(2), (std::vector<std::string>{hexID(1), hexID(2)})) << "an odd-sized cursor is ignored";
  }
  ::chmod(cursor.c_str(), 0644);
  // An odd size is ignored, but a cursor that others may read makes the whole list fail.
  expectCase<ImportedMessageStoreError>([&] { store.list(hexID(7, 'd'), 2); }, ImportedCase::malformed);
}

TEST_F(ImportedMessageStoreTest, RefusesStoredFilesThatBreakTheRules) {
  store.insert(sample(1));
  const fs::path file = root() / hexID(1);
  const std::string good = contents(file);
  // Swaps the first match in the valid text. The searched text must occur, because replace throws
  // on a position past the end. The opening quote in "version" keeps that row from hitting
  // contract_version.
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
  const std::vector<Row> rows = {
      {"group-readable", good, 0640},
      {"version 2", replaced("\"version\":1", "\"version\":2"), 0600},
      {"extra member", replaced("{\"acknowledged\"", "{\"extra\":1,\"acknowledged\""), 0600},
      {"missing member", replaced("\"acknowledged\":false,", ""), 0600},
      {"duplicate key", replaced("{\"acknowledged\":false", "{\"acknowledged\":false,\"acknowledged\":false"), 0600},
      {"negative time", replaced("\"created_at\":100", "\"created_at\":-1"), 0600},
      {"not an object", "[]", 0600},
  };
  for (const auto& row : rows) {
    writeFile(file, row.bytes, row.mode);
    EXPECT_ANY_THROW(store.message(hexID(1))) << row.label;
    EXPECT_ANY_THROW(store.list(hexID(7, 'd'), 5)) << row.label << ": every list fails";
  }
  writeFile(file, good, 0640);
  // The rows above accept any exception; here and for the link below the exact case is pinned.
  expectCase<ImportedMessageStoreError>([&] { store.message(hexID(1)); }, ImportedCase::malformed, "mode");
  fs::remove(file);
  writeFile(temp.path() / "elsewhere", good);
  // The target holds valid content, so the link itself is the reason for the refusal.
  fs::create_symlink(temp.path() / "elsewhere", file);
  expectCase<ImportedMessageStoreError>([&] { store.message(hexID(1)); }, ImportedCase::malformed, "link");

  // A null reply reference reads as none.
  fs::remove(file);
  writeFile(file, replaced("\"sender_ai_id\"", "\"reply_to_event_id\":null,\"sender_ai_id\""));
  EXPECT_EQ(store.message(hexID(1)), sample(1));
}

TEST_F(ImportedMessageStoreTest, AcknowledgingTwiceWritesOnceAndOtherNamesAreNeverMessages) {
  store.insert(sample(1));
  store.markAcknowledged(hexID(1));
  // A changed record is written to a temporary file that then replaces the old one, which gives
  // the name a new inode. The same inode after the second call means that nothing was written.
  struct stat first {};
  ::lstat((root() / hexID(1)).c_str(), &first);
  store.markAcknowledged(hexID(1));
  struct stat second {};
  ::lstat((root() / hexID(1)).c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino) << "an acknowledged message is not rewritten";
  EXPECT_TRUE(store.message(hexID(1))->acknowledged);

  // None of these names is 32 lower-case hex digits: a leftover temporary, an ordinary word, and
  // an id in upper case. Their content is garbage, so list would throw if it read one. It returns
  // one message because the first is already acknowledged.
  writeFile(root() / ("." + hexID(2) + ".ABC.tmp"), "garbage");
  writeFile(root() / "README", "garbage");
  writeFile(root() / std::string(32, 'F'), "garbage");
  store.insert(sample(2));
  EXPECT_EQ(store.list(hexID(7, 'd'), 5).size(), 1u);
}

TEST_F(ImportedMessageStoreTest, AnInterruptedAcknowledgementLeavesTheOldFileAndNoTemporary) {
  store.insert(sample(1));
  const std::string before = contents(root() / hexID(1));
  // The callback runs after the temporary file is written and before it replaces the record.
  // Throwing there unwinds normally, so the temporary is removed.
  FileImportedMessageStore interrupted(root(), [] { throw std::runtime_error("interrupted"); });
  EXPECT_THROW(interrupted.markAcknowledged(hexID(1)), std::runtime_error);
  EXPECT_EQ(contents(root() / hexID(1)), before);
  // Only the lock every change of a record takes.
  EXPECT_EQ(namesWithPrefix(root(), "."), std::vector<std::string>{".records.lock"});

  // A process that dies at that moment leaves its temporary behind; nothing reads it.
  const auto statuses = runInChildren(1, [&](int) {
    // _exit runs no destructors, so unlike the exception above it leaves the temporary behind.
    FileImportedMessageStore dying(root(), [] { ::_exit(0); });
    dying.markAcknowledged(hexID(1));
  });
  EXPECT_EQ(statuses, std::vector<int>{0});
  EXPECT_EQ(contents(root() / hexID(1)), before);
  EXPECT_EQ(namesWithPrefix(root(), ".").size(), 2u) << "the lock and the temporary";
  EXPECT_EQ(store.list(hexID(7, 'd'), 5).size(), 1u);
  store.markAcknowledged(hexID(1));
  EXPECT_TRUE(store.message(hexID(1))->acknowledged);
}

TEST(ImportedMessageStoreConcurrencyTest, RacingProcessesLandEveryInsertOnce) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "messages";
  // Four processes insert the same twenty messages and two of their own each, all at once.
  const auto statuses = runInChildren(4, [&](int index) {
    FileImportedMessageStore store(root);
    for (unsigned n = 1; n <= 20; ++n) {
      // A process that loses the race must get back an equal record, not an error. An exception in
      // a child shows up as a non-zero status.
      if (store.insert(sample(n, n)) != sample(n, n)) throw std::runtime_error("different message returned");
    }
    // The process index keeps these ids apart: 100 and 101 for the first child, up to 106 and 107
    // for the fourth. With the twenty shared messages that makes 28.
    store.insert(sample(100 + 2 * index, 50));
    store.insert(sample(101 + 2 * index, 50));
  });
  EXPECT_EQ(statuses, std::vector<int>(4, 0));
  FileImportedMessageStore store(root);
  EXPECT_EQ(store.list(hexID(7, 'd'), 100).size(), 28u);
  // Inserting new messages leaves no lock file behind, unlike acknowledging, so no dot name is
  // expected at all.
  EXPECT_TRUE(namesWithPrefix(root, ".").empty());

  // The same id with another body from another process: exactly one body wins, the rest see equivocation.
  const auto racing = runInChildren(4, [&](int index) {
    auto message = sample(500);
    message.message.body = "versión " + std::to_string(index);
    FileImportedMessageStore(root).insert(message);
  });
  // Which body wins isn't fixed. The winner exits with 0, and the three others fail with the
  // exception from insert.
  EXPECT_EQ(std::count(racing.begin(), racing.end(), 0), 1);
}

TEST(ImportedMessageStoreConcurrencyTest, ReadsRacingWithAcknowledgementsNeverSeeAMalformedFile) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "messages";
  FileImportedMessageStore store(root);
  constexpr unsigned count = 150;
  for (unsigned n = 1; n <= count; ++n) store.insert(sample(n, n));
  // The pipe lines up the two processes: the parent blocks until the child sends one byte just
  // before its first acknowledgement, so the reads below overlap the writes.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[0]);
    FileImportedMessageStore writer(root);
    (void)::write(gate[1], "g", 1);
    // The child then leaves through _exit, so it doesn't run the destructor that would remove the
    // parent's temporary directory.
    for (unsigned n = 1; n <= count; ++n) writer.markAcknowledged(hexID(n));
    ::_exit(0);
  }
  ::close(gate[1]);
  char go = 0;
  (void)::read(gate[0], &go, 1);
  ::close(gate[0]);
  int failures = 0;
  for (int pass = 0; pass < 40; ++pass) {
    try {
      // Reads every seventh message, 1, 8 and so on up to 148, which makes 22 reads spread over
      // the range the child is working through.
      for (unsigned n = 1; n <= count; n += 7) {
        if (!store.message(hexID(n))) ++failures;
      }
      // The result is ignored, because the number of pending messages shrinks during the run. What
      // counts is that no half-written file makes the call throw.
      store.list(hexID(7, 'd'), 100);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "pass " << pass << ": " << error.what();
      ++failures;
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(failures, 0);
  // The child has ended by now, so an empty list means that all 150 acknowledgements were stored,
  // even though one page holds at most 100.
  EXPECT_TRUE(store.list(hexID(7, 'd'), 100).empty());
}

}  // namespace
}  // namespace ZozoridOziza
