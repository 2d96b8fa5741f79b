/*
 * Tests the file-backed and in-memory stores that keep sealed envelopes under a request id and a
 * fingerprint. Most tests save a request, move it through its states (unpublished, marked for
 * publishing, released, expired or quarantined) and compare both the answers and the exact bytes,
 * modes and names on disk. The fixture gives each file store a temporary directory and a clock
 * read from a field, so a test ages records by assigning that field. The two-store tests run the
 * same steps against both implementations, which differ in how they report an expired request. The
 * last two tests use child processes that share one directory, and gather their answers through a
 * pipe.
 */
#include "ZozoridOziza/OutboundRequestStore.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "StoreTestSupport.hpp"
#include "TestSupport/Unprivileged.hpp"

namespace ZozoridOziza {
namespace {

using namespace StoreTesting;
using RequestStoreCase = OutboundRequestStoreError::Case;
using Envelopes = std::vector<SealedRavededEnvelope>;

// Ten digits long, which matters where a test compares whole records or computes a file cap from
// the encoded size.
constexpr std::int64_t kStoreNow = 1'700'000'000;
// Seconds, seven days: 7 * 86400 = 604800.
constexpr std::uint64_t kRetention = 604800;

// Builds an envelope that passes the store's rules. Every envelope carries the same event id,
// because a request mixing events is refused; the recipient number varies the ids and the key. For
// recipient 1 the key is "key_", twenty times 'B', then "-1", 26 characters, which lies between
// the refused lengths 21 and 129.
SealedRavededEnvelope sealed(unsigned recipient, std::uint8_t fill = 0xff) {
  return {hexID(1, 'e'), hexID(recipient, 'a'), CorvaneRaveded::Bytes(3, fill), hexID(recipient, 'b'),
          "key_" + std::string(20, 'A' + static_cast<char>(recipient % 20)) + "-" + std::to_string(recipient)};
}

// Holds the directory and the clock that the file stores of one test share. Several stores made in
// one test work on the same files, as separate openings of one store would.
class OutboundRequestStoreTest : public ::testing::Test {
 protected:
  // A subdirectory that does not exist at first, so tests can check whether and with which mode
  // the store creates it.
  fs::path root() const { return temp.path() / "outbound-requests"; }
  // The defaults are 24 MiB for one file and 512 MiB in total, far above what the tests write, so
  // only a test that passes its own caps meets them. The clock lambda captures the fixture, so a
  // later change of the time field reaches stores that are already made.
  FileOutboundRequestStore make(std::int64_t fileCap = 25165824, std::int64_t totalCap = 536870912) {
    return FileOutboundRequestStore(root(), fileCap, totalCap, kRetention, [this] { return now; });
  }
  // Sets access and modification time alike, without following a link. Pruning picks files by
  // modification time, which the file system takes from the real clock and not from the fixture's,
  // so a test has to set it by hand.
  void setModificationTime(const fs::path& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  TemporaryDirectory temp;
  std::int64_t now = kStoreNow;
};

TEST_F(OutboundRequestStoreTest, WritesTheRecordInDeclarationOrderWithThePlatformEscapes) {
  auto store = make();
  // The payload bytes show both escape cases: three 0xff bytes are "////" in base64 and each slash
  // is written as "\/", while three zero bytes give "AAAA". Without a recipient, the field is left
  // out of the JSON and not written as null.
  auto unbound = sealed(2, 0x00);
  unbound.recipientAIID.reset();
  const Envelopes envelopes{sealed(1), unbound};
  EXPECT_EQ(store.saveIfAbsent(hexID(9), hexHash('f'), envelopes), envelopes);
  const fs::path file = root() / (hexID(9) + ".json");
  // The whole text is compared, so a change of field order, escaping or spacing in the encoder
  // fails here even if the record would still load.
  EXPECT_EQ(contents(file),
            "{\"version\":1,\"requestID\":\"" + hexID(9) + "\",\"fingerprint\":\"" + hexHash('f') +
                "\",\"createdAt\":1700000000,\"envelopes\":[{\"eventID\":\"" + hexID(1, 'e') +
                "\",\"recipientAIID\":\"" + hexID(1, 'a') + "\",\"payload\":\"\\/\\/\\/\\/\",\"toDevice\":\"" +
                hexID(1, 'b') + "\",\"idempotencyKey\":\"" + envelopes[0].idempotencyKey +
                "\"},{\"eventID\":\"" + hexID(1, 'e') + "\",\"payload\":\"AAAA\",\"toDevice\":\"" + hexID(2, 'b') +
                "\",\"idempotencyKey\":\"" + envelopes[1].idempotencyKey + "\"}],\"expired\":false,\"unpublished\":true}");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(root() / "outbound.lock"), 0600u);
  EXPECT_EQ(store.load(hexID(9)), envelopes);
  // A name with this prefix left behind would mean that the temporary file of the save was not
  // renamed or removed.
  EXPECT_TRUE(namesWithPrefix(root(), ".outbound-").empty());
  // Published, the record reads as one kept before publications were marked.
  const std::string unpublished = contents(file);
  EXPECT_TRUE(store.markPublishing(hexID(9), hexID(1, 'e')));
  // Marking drops the trailing field and nothing else: the 20 characters from the comma to the
  // closing brace become a single brace, so the file shrinks by 19 bytes.
  EXPECT_EQ(contents(file), unpublished.substr(0, unpublished.size() - std::string(",\"unpublished\":true}").size()) + "}");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(store.load(hexID(9)), envelopes);
  EXPECT_TRUE(namesWithPrefix(root(), ".compact-").empty());
}

TEST_F(OutboundRequestStoreTest, ARepeatedRequestGetsTheFirstEnvelopesAndAnotherFingerprintConflicts) {
  auto store = make();
  const Envelopes first{sealed(1)};
  store.saveIfAbsent(hexID(9), hexHash('f'), first);
  struct stat before {};
  ::lstat((root() / (hexID(9) + ".json")).c_str(), &before);
  // The second call brings other envelopes under the same fingerprint and gets the stored ones
  // back. A caller must go on with the returned envelopes, not with those it passed in.
  EXPECT_EQ(store.saveIfAbsent(hexID(9), hexHash('f'), {sealed(2)}), first);
  struct stat after {};
  ::lstat((root() / (hexID(9) + ".json")).c_str(), &after);
  // Replacing the file through a rename would give it a new inode, so an equal number shows that
  // the repeat did not rewrite the record in that way.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(store.load(hexID(9), hexHash('f')), first);
  EXPECT_EQ(store.load(hexID(8), hexHash('f')), std::nullopt);
  // The envelopes are the same here and only the fingerprint differs, so it is the fingerprint
  // alone that decides about a conflict.
  expectCase<OutboundRequestStoreError>([&] { store.saveIfAbsent(hexID(9), hexHash('e'), first); },
                                        RequestStoreCase::conflictingRequest);
  expectCase<OutboundRequestStoreError>([&] { store.load(hexID(9), hexHash('e')); }, RequestStoreCase::conflictingRequest);
}

// Each row breaks one rule, and both stores have to answer with the same case. Most limits are
// tested one step outside the allowed range.
TEST_F(OutboundRequestStoreTest, RequestRulesAreCheckedBeforeTheDiskInBothStores) {
  auto second = sealed(2);
  second.eventID = hexID(2, 'e');
  auto longKey = sealed(1);
  longKey.idempotencyKey = std::string(129, 'k');
  auto shortKey = sealed(1);
  shortKey.idempotencyKey = std::string(21, 'k');
  auto dotted = sealed(1);
  // Its length of 31 is within bounds, so the dot is what gets the key refused.
  dotted.idempotencyKey = std::string(30, 'k') + ".";
  auto empty = sealed(1);
  empty.payload.clear();
  auto huge = sealed(1);
  // One byte over 1 MiB (1048576).
  huge.payload.assign(1048577, 1);
  auto upperRecipient = sealed(1);
  upperRecipient.recipientAIID = std::string(32, 'A');
  Envelopes many;
  for (unsigned i = 0; i < 65; ++i) many.push_back(sealed(1));
  struct Row {
    const char* label;
    std::string requestID;
    Envelopes envelopes;
  };
  const std::vector<Row> rows = {
      {"two events", hexID(9), {sealed(1), second}}, {"no envelopes", hexID(9), {}},
      {"65 envelopes", hexID(9), many},               {"empty payload", hexID(9), {empty}},
      {"payload too large", hexID(9), {huge}},        {"key of 21", hexID(9), {shortKey}},
      {"key of 129", hexID(9), {longKey}},            {"key with a dot", hexID(9), {dotted}},
      {"upper-case recipient", hexID(9), {upperRecipient}},
      {"upper-case request", std::string(32, 'A'), {sealed(1)}},
  };
  auto file = make();
  MemoryOutboundRequestStore memory;
  for (const auto& row : rows) {
    expectCase<OutboundRequestStoreError>([&] { file.saveIfAbsent(row.requestID, hexHash('f'), row.envelopes); },
                                          RequestStoreCase::malformed, row.label);
    expectCase<OutboundRequestStoreError>([&] { memory.saveIfAbsent(row.requestID, hexHash('f'), row.envelopes); },
                                          RequestStoreCase::malformed, row.label);
  }
  // All rows ran against the file store and its directory is still absent, so the rules are
  // checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(root()));
  // The highest count that passes, one below the refused 65. The envelopes are identical, so
  // duplicates within a request are accepted.
  Envelopes sixtyFour(64, sealed(1));
  EXPECT_EQ(file.saveIfAbsent(hexID(9), hexHash('f'), sixtyFour).size(), 64u);
}

TEST_F(OutboundRequestStoreTest, FileAndTotalCaps) {
  const Envelopes envelopes{sealed(1)};
  // Encodes the record just as the save will, with expired false and unpublished true, to get its
  // exact size. The other ids and the fixed clock give records of the same length, so the size
  // holds for each save below.
  const auto size = static_cast<std::int64_t>(
      FileOutboundRequestStore::encode(hexID(9), hexHash('f'), kStoreNow, envelopes, false, true).size());
  // One byte too few for the record. Exceeding the cap for a single file counts as malformed,
  // while exceeding the total below has a case of its own.
  auto tight = make(size - 1);
  expectCase<OutboundRequestStoreError>([&] { tight.saveIfAbsent(hexID(9), hexHash('f'), envelopes); },
                                        RequestStoreCase::malformed);
  // Both caps are inclusive: a file of exactly the cap is stored, and two such files fill the
  // total to the last byte, so the third save is refused.
  auto exact = make(size, 2 * size);
  exact.saveIfAbsent(hexID(9), hexHash('f'), envelopes);
  exact.saveIfAbsent(hexID(8), hexHash('f'), envelopes);
  expectCase<OutboundRequestStoreError>([&] { exact.saveIfAbsent(hexID(7), hexHash('f'), envelopes); },
                                        RequestStoreCase::capacityExceeded);
  EXPECT_FALSE(fs::exists(root() / (hexID(7) + ".json")));
}

TEST_F(OutboundRequestStoreTest, AgesAndExpiredMarkers) {
  auto store = make();
  const Envelopes envelopes{sealed(1)};
  store.saveIfAbsent(hexID(9), hexHash('f'), envelopes);
  const fs::path file = root() / (hexID(9) + ".json");

  now = kStoreNow - 300;
  EXPECT_EQ(store.load(hexID(9)), envelopes) << "300 s ahead of the clock reads";
  // The record was created at 1700000000. A clock at 1699999700 still reads it, while 1699999699
  // puts it 301 s in the future and it is refused as malformed, not as expired.
  now = kStoreNow - 301;
  expectCase<OutboundRequestStoreError>([&] { store.load(hexID(9)); }, RequestStoreCase::malformed, "301 s ahead");

  // The age is now 604801 s, one second over the retention.
  now = kStoreNow + static_cast<std::int64_t>(kRetention) + 1;
  expectCase<OutboundRequestStoreError>([&] { store.load(hexID(9)); }, RequestStoreCase::expiredRequest, "aged");
  // An aged request is not stored afresh by a repeated save; its id stays refused.
  expectCase<OutboundRequestStoreError>([&] { store.saveIfAbsent(hexID(9), hexHash('f'), envelopes); },
                                        RequestStoreCase::expiredRequest, "aged save");
  // Finding a record too old in a load or a save of its own id only reports it. The file is
  // reduced later, when a save of another id prunes.
  EXPECT_NE(contents(file).find("\"expired\":false"), std::string::npos) << "still holds its envelopes";

  // A first save of another id prunes files whose modification time is older than the cut-off.
  setModificationTime(file, now - static_cast<std::int64_t>(kRetention) - 1);
  store.saveIfAbsent(hexID(8), hexHash('f'), envelopes);
  // The marker keeps the id, the fingerprint and the creation time but drops the envelopes and the
  // unpublished field, so the id stays taken without holding the payloads.
  EXPECT_EQ(contents(file), "{\"version\":1,\"requestID\":\"" + hexID(9) + "\",\"fingerprint\":\"" + hexHash('f') +
                                "\",\"createdAt\":1700000000,\"envelopes\":[],\"expired\":true}");
  // With the clock back at the creation time the age is zero, so the refusal below comes from the
  // stored expired flag and not from the age.
  now = kStoreNow;
  expectCase<OutboundRequestStoreError>([&] { store.load(hexID(9)); }, RequestStoreCase::expiredRequest, "marker");
  EXPECT_TRUE(namesWithPrefix(root(), ".compact-").empty());
}

TEST_F(OutboundRequestStoreTest, QuarantineOfLegacyUnboundRequests) {
  auto store = make();
  auto unbound = sealed(2);
  unbound.recipientAIID.reset();
  // One envelope without a recipient is enough to quarantine the whole request, including the
  // envelope that has one.
  store.saveIfAbsent(hexID(9), hexHash('f'), {sealed(1), unbound});
  store.saveIfAbsent(hexID(8), hexHash('f'), {sealed(1)});
  EXPECT_TRUE(store.quarantineLegacyUnbound(hexID(9)));
  expectCase<OutboundRequestStoreError>([&] { store.load(hexID(9)); }, RequestStoreCase::expiredRequest);
  // The answer tells whether this call changed something, so a second quarantine of the same id
  // answers false.
  EXPECT_FALSE(store.quarantineLegacyUnbound(hexID(9)));
  const std::string bound = contents(root() / (hexID(8) + ".json"));
  EXPECT_FALSE(store.quarantineLegacyUnbound(hexID(8)));
  // A request whose envelopes all name a recipient is left byte for byte as it was.
  EXPECT_EQ(contents(root() / (hexID(8) + ".json")), bound);
  EXPECT_FALSE(store.quarantineLegacyUnbound(hexID(7)));

  MemoryOutboundRequestStore memory;
  memory.saveIfAbsent(hexID(9), hexHash('f'), {unbound});
  EXPECT_TRUE(memory.quarantineLegacyUnbound(hexID(9)));
  // The memory store answers a quarantined request with an empty list, where the file store throws
  // expiredRequest. Code written against the shared interface has to handle both.
  EXPECT_EQ(memory.load(hexID(9)), Envelopes{});
  EXPECT_FALSE(memory.quarantineLegacyUnbound(hexID(9)));
  EXPECT_FALSE(memory.quarantineLegacyUnbound(hexID(7)));
}

// A request goes back to nothing only while no publication of it began, and only for the envelopes it
// was sealed with: a release after a mark, a release naming another event, or one of a record kept
// before publications were marked changes nothing, and a mark after a release (or after the id was
// prepared afresh) says that the envelopes in hand must not be sent.
TEST_F(OutboundRequestStoreTest, APublicationMarkAndAReleaseOfOneRequest) {
  const std::string event = hexID(1, 'e');
  auto fresh = sealed(1);
  fresh.eventID = hexID(2, 'e');
  using Step = std::function<void(OutboundRequestStoring&)>;
  // One history of a request. The arrange step runs after the first save, and the fields after it
  // give the answers that both stores owe from then on; kept is empty when the release has removed
  // the request.
  struct Row {
    const char* name;
    Step arrange;
    bool released;     // what a release of `event` answers
    bool markedAfter;  // what a mark of `event` answers after it
    std::optional<Envelopes> kept;
  };
  const std::vector<Row> rows = {
      {"unpublished", [](OutboundRequestStoring&) {}, true, false, std::nullopt},
      {"published", [&](OutboundRequestStoring& s) { EXPECT_TRUE(s.markPublishing(hexID(9), event)); }, false, true,
       Envelopes{sealed(1)}},
      {"published twice",
       [&](OutboundRequestStoring& s) {
         EXPECT_TRUE(s.markPublishing(hexID(9), event));
         EXPECT_TRUE(s.markPublishing(hexID(9), event));
       },
       false, true, Envelopes{sealed(1)}},
      {"a mark naming another event",
       [&](OutboundRequestStoring& s) { EXPECT_FALSE(s.markPublishing(hexID(9), fresh.eventID)); }, true, false,
       std::nullopt},
      {"a release naming another event",
       [&](OutboundRequestStoring& s) { EXPECT_FALSE(s.releaseUnpublished(hexID(9), fresh.eventID)); }, true, false,
       std::nullopt},
      {"let go, then prepared afresh with other words",
       [&](OutboundRequestStoring& s) {
         // The new preparation has another fingerprint and would conflict with a record still
         // present, so its success shows that the release freed the id. It also holds another
         // event, which is why the later release and mark of the first event both answer false.
         EXPECT_TRUE(s.releaseUnpublished(hexID(9), event));
         EXPECT_EQ(s.saveIfAbsent(hexID(9), hexHash('e'), {fresh}), Envelopes{fresh});
       },
       false, false, Envelopes{fresh}},
  };
  for (const auto& row : rows) {
    for (const bool onDisk : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (onDisk ? ", file" : ", memory"));
      // Every pass uses the same request id, so a record left by the pass before would change the
      // answers of this one.
      fs::remove_all(root());
      auto file = make();
      MemoryOutboundRequestStore memory;
      // The cast gives both branches the interface type; without it the conditional would have two
      // unrelated classes and not compile.
      OutboundRequestStoring& store = onDisk ? static_cast<OutboundRequestStoring&>(file) : memory;
      store.saveIfAbsent(hexID(9), hexHash('f'), {sealed(1)});
      row.arrange(store);
      // The order matters, as each answer depends on the call before. For "published": the release
      // is refused, the second mark succeeds again, the next release is still refused and the
      // envelopes load. For "unpublished": the release succeeds, so the mark finds nothing and the
      // load is empty.
      EXPECT_EQ(store.releaseUnpublished(hexID(9), event), row.released);
      EXPECT_EQ(store.markPublishing(hexID(9), event), row.markedAfter);
      EXPECT_FALSE(store.releaseUnpublished(hexID(9), event)) << "after a mark";
      EXPECT_EQ(store.load(hexID(9)), row.kept);
      EXPECT_FALSE(store.markPublishing(hexID(8), event)) << "an id never stored";
      EXPECT_FALSE(store.releaseUnpublished(hexID(8), event)) << "an id never stored";
    }
  }

  // A record written before publications were marked may have been sent: it stays.
  fs::remove_all(root());
  auto store = make();
  // Saving another request first makes the store create its directory again after the removal, so
  // that the handwritten record can be put into it.
  store.saveIfAbsent(hexID(8), hexHash('f'), {sealed(1)});
  // Omitting the last argument of encode leaves out the unpublished field, which gives the older
  // form of a record.
  writeFile(root() / (hexID(9) + ".json"),
            FileOutboundRequestStore::encode(hexID(9), hexHash('f'), kStoreNow, {sealed(1)}, false));
  EXPECT_FALSE(store.releaseUnpublished(hexID(9), event));
  EXPECT_EQ(store.load(hexID(9)), Envelopes{sealed(1)});
  // A quarantined one holds nothing to publish or let go.
  MemoryOutboundRequestStore memory;
  auto unbound = sealed(1);
  unbound.recipientAIID.reset();
  memory.saveIfAbsent(hexID(9), hexHash('f'), {unbound});
  ASSERT_TRUE(memory.quarantineLegacyUnbound(hexID(9)));
  EXPECT_FALSE(memory.releaseUnpublished(hexID(9), event));
  EXPECT_FALSE(memory.markPublishing(hexID(9), event));
}

// A node that starts lets go of every request a killed node left unpublished (stored, never marked),
// so that the corrected call under its id is prepared afresh, and removes the temporary files a
// writer killed mid-write left; published requests, records from before the marks, expired markers
// and other files stay. No store yet is left as it is.
TEST_F(OutboundRequestStoreTest, AStartLetsGoOfWhatAKilledNodeLeftUnpublished) {
  {
    auto absent = make();
    // Looking for leftovers must not create the directory as a side effect.
    EXPECT_EQ(absent.releaseAbandonedPreparations(), 0u);
    EXPECT_FALSE(fs::exists(root()));
  }
  const std::string event = hexID(1, 'e');
  auto store = make();
  store.saveIfAbsent(hexID(1), hexHash('f'), {sealed(1)});  // left unpublished
  store.saveIfAbsent(hexID(2), hexHash('f'), {sealed(1)});
  ASSERT_TRUE(store.markPublishing(hexID(2), event));
  writeFile(root() / (hexID(3) + ".json"),
            FileOutboundRequestStore::encode(hexID(3), hexHash('f'), kStoreNow, {sealed(1)}, false));
  writeFile(root() / (hexID(4) + ".json"), FileOutboundRequestStore::encode(hexID(4), hexHash('f'), kStoreNow, {}, true));
  // The content is no complete JSON, so these files can only be recognised by their names.
  for (const std::string name : {".compact-1.tmp", ".outbound-2.tmp"}) writeFile(root() / name, "{");
  writeFile(root() / "notes.txt", "kept");

  // Only the request with id 1 is counted; the two temporary files are removed as well but do not
  // add to the number. The lock file survives along with the kept records.
  EXPECT_EQ(make().releaseAbandonedPreparations(), 1u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{hexID(2) + ".json", hexID(3) + ".json", hexID(4) + ".json", "notes.txt",
                                          std::string(FileOutboundRequestStore::lockFileName)}));
  // The corrected call under the let-go id, with other words, is prepared afresh.
  auto corrected = sealed(2);
  // The changed fingerprint would conflict if the old record were still there. The store object
  // made before the cleanup sees the result of it, so it goes by the files and not by a remembered
  // state.
  EXPECT_EQ(store.saveIfAbsent(hexID(1), hexHash('e'), {corrected}), Envelopes{corrected});
  EXPECT_EQ(store.load(hexID(2)), Envelopes{sealed(1)});
  // The cleanup cannot tell a killed preparation from one still in progress: any unpublished
  // record is let go. It therefore belongs at a start, before new requests are prepared.
  EXPECT_EQ(make().releaseAbandonedPreparations(), 1u) << "the corrected one, still unpublished";

  MemoryOutboundRequestStore memory;
  memory.saveIfAbsent(hexID(1), hexHash('f'), {sealed(1)});
  memory.saveIfAbsent(hexID(2), hexHash('f'), {sealed(1)});
  ASSERT_TRUE(memory.markPublishing(hexID(2), event));
  EXPECT_EQ(memory.releaseAbandonedPreparations(), 1u);
  EXPECT_EQ(memory.load(hexID(1)), std::nullopt);
  EXPECT_EQ(memory.load(hexID(2)), Envelopes{sealed(1)});
}

TEST_F(OutboundRequestStoreTest, FilesThatAreNotPrivateAreRefused) {
  auto store = make();
  store.saveIfAbsent(hexID(9), hexHash('f'), {sealed(1)});
  const fs::path file = root() / (hexID(9) + ".json");
  const std::string good = contents(file);
  ::chmod(file.c_str(), 0644);
  expectCase<OutboundRequestStoreError>([&] { store.load(hexID(9)); }, RequestStoreCase::insecureStorage, "0644");
  fs::remove(file);
  // The target holds a valid record, so the refusal is due to the link and not to the content.
  writeFile(temp.path() / "target", good);
  fs::create_symlink(temp.path() / "target", file);
  expectCase<OutboundRequestStoreError>([&] { store.load(hexID(9)); }, RequestStoreCase::insecureStorage, "link");
  fs::remove(file);
  writeFile(file, good);
  ::chmod(root().c_str(), 0755);
  // A directory with too wide a mode is put back to 0700 and the load goes on, whereas a request
  // file with too wide a mode is refused above.
  EXPECT_TRUE(store.load(hexID(9)));
  EXPECT_EQ(modeOf(root()), 0700u);
  std::string other = good;
  // The 11 is the length of the replaced text "version":1 with its quotes.
  other.replace(other.find("\"version\":1"), 11, "\"version\":2");
  writeFile(file, other);
  expectCase<OutboundRequestStoreError>([&] { store.load(hexID(9)); }, RequestStoreCase::malformed, "version 2");
}

// A request file that passes the checks but cannot be read fails with the platform's reading
// error, not with a storage case of the store: in a load, a quarantine and the prune of a save.
TEST_F(OutboundRequestStoreTest, AFileThatCannotBeReadFailsWithTheReadingError) {
  auto store = make();
  store.saveIfAbsent(hexID(9), hexHash('f'), {sealed(1)});
  auto unbound = sealed(2);
  unbound.recipientAIID.reset();
  // A request without a recipient, so that the quarantine would have something to change if it
  // could read the file.
  store.saveIfAbsent(hexID(8), hexHash('f'), {unbound});
  const fs::path file = root() / (hexID(9) + ".json");
  // Owner-only and private, so every check passes; only the open is refused.
  ::chmod(file.c_str(), 0000);
  ::chmod((root() / (hexID(8) + ".json")).c_str(), 0000);
  // The superuser may open a file whatever its mode is, so the refusal can only be seen with the
  // privileges dropped.
  CorvaneTesting::runUnprivileged({temp.path()}, [&] {
    auto expectReadError = [](const auto& call, const char* label) {
      try {
        call();
        ADD_FAILURE() << label << ": no error";
      } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code().value(), EACCES) << label;
      } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": other error " << error.what();
      }
    };
    expectReadError([&] { store.load(hexID(9)); }, "load");
    expectReadError([&] { store.load(hexID(9), hexHash('f')); }, "load with fingerprint");
    expectReadError([&] { store.saveIfAbsent(hexID(9), hexHash('f'), {sealed(1)}); }, "save of the id");
    expectReadError([&] { store.quarantineLegacyUnbound(hexID(8)); }, "quarantine");
    // The cut-off is now ten seconds after the base time. The file for id 9 gets the base time as
    // its modification time and is due for pruning, so the save of an unrelated id has to read it
    // and fails.
    now = kStoreNow + static_cast<std::int64_t>(kRetention) + 10;
    timespec old[2] = {{kStoreNow, 0}, {kStoreNow, 0}};
    // Setting explicit times takes ownership of the file, not permission to read or write it, so
    // this works despite mode 0000.
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    expectReadError([&] { store.saveIfAbsent(hexID(7), hexHash('f'), {sealed(1)}); }, "prune");
  });
}

TEST(OutboundRequestStoreConcurrencyTest, RacingFirstSavesStoreOneSetOfEnvelopes) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "outbound-requests";
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const auto statuses = runInChildren(4, [&](int index) {
    FileOutboundRequestStore store(root, 25165824, 536870912, kRetention);
    // Each child fills its payload with its own index, so the first payload byte names the child
    // whose envelopes were stored. The losers get the winner's envelopes back.
    const auto stored = store.saveIfAbsent(hexID(9), hexHash('f'), {sealed(1, static_cast<std::uint8_t>(index))});
    const char winner = static_cast<char>(stored.at(0).payload.at(0));
    (void)::write(results[1], &winner, 1);
    // A save under an id of its own, made while the others are writing, checks that the processes
    // do not lose each other's records.
    store.saveIfAbsent(hexID(100 + index), hexHash('f'), {sealed(1)});
  });
  ::close(results[1]);
  EXPECT_EQ(statuses, std::vector<int>(4, 0));
  // Child 0 writes a zero byte, the same as this initial value, so only the check that four bytes
  // were read shows that every answer arrived.
  std::string winners(4, '\0');
  ASSERT_EQ(::read(results[0], winners.data(), 4), 4);
  ::close(results[0]);
  EXPECT_EQ(std::count(winners.begin(), winners.end(), winners[0]), 4) << "every process got the same envelopes";
  FileOutboundRequestStore store(root, 25165824, 536870912, kRetention);
  EXPECT_EQ(store.load(hexID(9))->at(0).payload.at(0), static_cast<std::uint8_t>(winners[0]));
  for (int index = 0; index < 4; ++index) EXPECT_TRUE(store.load(hexID(100 + index)));
}

// Processes of one device that publish a request while another lets it go: either the release comes
// first and no mark succeeds (nothing of it is sent), or a mark does and the request stays. Never
// both, which would let a second preparation under the id go out beside the first.
TEST(OutboundRequestStoreConcurrencyTest, AMarkAndAReleaseOfOneRequestNeverBothSucceed) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "outbound-requests";
  const std::string event = hexID(1, 'e');
  // A single race may happen to run in a harmless order, so it is repeated, each time with a fresh
  // id, as an id is used up once it is marked.
  for (unsigned round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string requestID = hexID(20 + round);
    // Saved before the children start, so that they race only over the mark and the release.
    FileOutboundRequestStore(root, 25165824, 536870912, kRetention).saveIfAbsent(requestID, hexHash('f'), {sealed(1)});
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    // Even children mark, odd ones release; each writes what it was answered.
    const auto statuses = runInChildren(4, [&](int index) {
      FileOutboundRequestStore store(root, 25165824, 536870912, kRetention);
      const bool done = index % 2 == 0 ? store.markPublishing(requestID, event) : store.releaseUnpublished(requestID, event);
      // Lower case means yes and upper case no: adding 'A' - 'a', which is -32, turns 'm' into 'M'
      // and 'r' into 'R'. A won release may read "rMRM", won marks "mRmR".
      const char answer = static_cast<char>((index % 2 == 0 ? 'm' : 'r') + (done ? 0 : 'A' - 'a'));
      (void)::write(results[1], &answer, 1);
    });
    ::close(results[1]);
    EXPECT_EQ(statuses, std::vector<int>(4, 0));
    std::string answers(4, '\0');
    ASSERT_EQ(::read(results[0], answers.data(), 4), 4);
    ::close(results[0]);
    // The letters stand in the order of arrival, not of the child index, so they are searched and
    // not read by position.
    const bool marked = answers.find('m') != std::string::npos;
    const bool released = answers.find('r') != std::string::npos;
    EXPECT_NE(marked, released) << answers;
    // Two children try to release. The first to succeed removes the record, so the second finds
    // nothing and answers no.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 'r'), released ? 1 : 0) << answers;
    // The file has to agree with the answers: the record is still there exactly when a mark
    // succeeded.
    EXPECT_EQ(FileOutboundRequestStore(root, 25165824, 536870912, kRetention).load(requestID).has_value(), marked);
  }
}

}  // namespace
}  // namespace ZozoridOziza
