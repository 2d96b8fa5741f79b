/*
 * Tests the stores that keep, per event, the pairs of recipient and delivery id. The file-backed
 * and the in-memory store are driven through one interface where they should agree, and apart
 * where they differ, as in the order of the result. The file store is also checked from outside:
 * its bytes, its modes, and what it does with files altered between calls. A record call reads
 * what is there, refuses or adds, and leaves the old bytes when it refuses. The last test runs
 * several processes over one root to show that their updates do not overwrite one another.
 */
#include "ZozoridOziza/DeliveryTrackingStore.hpp"

#include <gtest/gtest.h>

#include "StoreTestSupport.hpp"
#include "TestSupport/Unprivileged.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {
namespace {

using namespace StoreTesting;
using TrackingCase = DeliveryTrackingStoreError::Case;
using References = std::vector<OutboundDeliveryReference>;

const std::string kEvent = hexID(1, 'e');
const std::string kA = hexID(1, 'a');
const std::string kB = hexID(2, 'a');

class DeliveryTrackingStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp.path() / "deliveries"; }
  fs::path eventFile() const { return root() / (kEvent + ".json"); }
  TemporaryDirectory temp;
  // Members are initialized in declaration order, so temp has to stay above the store that takes
  // its path.
  FileDeliveryTrackingStore store{temp.path() / "deliveries", 131072};
};

TEST_F(DeliveryTrackingStoreTest, KeepsReferencesSortedInTheFileAndInRecordedOrderInMemory) {
  MemoryDeliveryTrackingStore memory;
  for (DeliveryTrackingStoring* target : std::initializer_list<DeliveryTrackingStoring*>{&store, &memory}) {
    // The pairs go in unsorted, the higher recipient first and delivery 9 before 1, so that sorted
    // order and recorded order give different lists below.
    target->record(kEvent, kB, hexID(2, 'd'));
    target->record(kEvent, kA, hexID(9, 'd'));
    target->record(kEvent, kA, hexID(1, 'd'));
    target->record(kEvent, kA, hexID(1, 'd'));  // the same pair again is a no-op
  }
  // The file orders by recipient and then by delivery: a1/d1, a1/d9, a2/d2. Memory gives them back
  // as they came: d2, d9, d1.
  EXPECT_EQ(store.references(kEvent), (References{{kA, hexID(1, 'd')}, {kA, hexID(9, 'd')}, {kB, hexID(2, 'd')}}));
  EXPECT_EQ(memory.references(kEvent), (References{{kB, hexID(2, 'd')}, {kA, hexID(9, 'd')}, {kA, hexID(1, 'd')}}));
  EXPECT_EQ(contents(eventFile()), "{\"version\":1,\"eventID\":\"" + kEvent + "\",\"deliveries\":[{\"recipientAIID\":\"" +
                                       kA + "\",\"deliveryID\":\"" + hexID(1, 'd') + "\"},{\"recipientAIID\":\"" + kA +
                                       "\",\"deliveryID\":\"" + hexID(9, 'd') + "\"},{\"recipientAIID\":\"" + kB +
                                       "\",\"deliveryID\":\"" + hexID(2, 'd') + "\"}]}");
  EXPECT_EQ(modeOf(eventFile()), 0600u);
  EXPECT_EQ(modeOf(root() / ".lock"), 0600u);
  EXPECT_TRUE(namesWithPrefix(root(), ".delivery-").empty());

  // A file put in place by a rename has another inode number, so an equal number shows that the
  // repeat did not replace the file.
  struct stat before {};
  ::lstat(eventFile().c_str(), &before);
  store.record(kEvent, kB, hexID(2, 'd'));
  struct stat after {};
  ::lstat(eventFile().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a no-op does not rewrite the file";

  // Delivery d1 already belongs to kA. Naming kB for it is a conflict and not a second entry,
  // because a delivery id has one recipient within an event.
  const std::string saved = contents(eventFile());
  for (DeliveryTrackingStoring* target : std::initializer_list<DeliveryTrackingStoring*>{&store, &memory}) {
    expectCase<DeliveryTrackingStoreError>([&] { target->record(kEvent, kB, hexID(1, 'd')); },
                                           TrackingCase::conflictingReference);
  }
  EXPECT_EQ(contents(eventFile()), saved);
}

TEST_F(DeliveryTrackingStoreTest, CapsAndArguments) {
  MemoryDeliveryTrackingStore memory;
  // The 256 different deliveries fill the event exactly; the pair with 999 would be the 257th.
  for (unsigned n = 0; n < 256; ++n) {
    store.record(kEvent, kA, hexID(n, 'd'));
    memory.record(kEvent, kA, hexID(n, 'd'));
  }
  expectCase<DeliveryTrackingStoreError>([&] { store.record(kEvent, kA, hexID(999, 'd')); }, TrackingCase::capacityExceeded);
  expectCase<DeliveryTrackingStoreError>([&] { memory.record(kEvent, kA, hexID(999, 'd')); }, TrackingCase::capacityExceeded);
  EXPECT_EQ(store.references(kEvent).size(), 256u);

  // The byte cap can be reached long before 256 entries. One entry makes a file of 174 bytes,
  // which fits in 200; a second adds 101 and would make 275.
  FileDeliveryTrackingStore small(temp.path() / "small", 200);
  small.record(kEvent, kA, hexID(1, 'd'));
  const std::string before = contents(temp.path() / "small" / (kEvent + ".json"));
  expectCase<DeliveryTrackingStoreError>([&] { small.record(kEvent, kA, hexID(2, 'd')); }, TrackingCase::capacityExceeded);
  EXPECT_EQ(contents(temp.path() / "small" / (kEvent + ".json")), before);

  FileDeliveryTrackingStore fresh(temp.path() / "fresh", 131072);
  // One id is too short, one too long and one in upper case. Each is tried as event id and as
  // recipient id while the other arguments stay valid.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A')}) {
    expectCase<DeliveryTrackingStoreError>([&] { fresh.record(bad, kA, hexID(1, 'd')); }, TrackingCase::malformed);
    expectCase<DeliveryTrackingStoreError>([&] { fresh.record(kEvent, bad, hexID(1, 'd')); }, TrackingCase::malformed);
    expectCase<DeliveryTrackingStoreError>([&] { memory.references(bad); }, TrackingCase::malformed);
  }
  // Arguments are checked before the disk is touched, so the refusals left no root. This has to be
  // checked before the next call, which creates it.
  EXPECT_FALSE(fs::exists(temp.path() / "fresh"));
  EXPECT_TRUE(fresh.references(kEvent).empty());
  EXPECT_EQ(modeOf(temp.path() / "fresh"), 0700u) << "a read creates the root";
}

TEST_F(DeliveryTrackingStoreTest, RefusesInsecureAndDamagedFiles) {
  store.record(kEvent, kA, hexID(1, 'd'));
  const std::string good = contents(eventFile());
  // Changes the first match in a copy of the valid text, so each damaged file has one fault. The
  // searched text must occur, or replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  writeFile(eventFile(), good, 0644);
  expectCase<DeliveryTrackingStoreError>([&] { store.references(kEvent); }, TrackingCase::insecureStorage, "0644");
  fs::remove(eventFile());
  // The link leads to valid contents, so the refusal comes from the link itself.
  writeFile(temp.path() / "target", good);
  fs::create_symlink(temp.path() / "target", eventFile());
  expectCase<DeliveryTrackingStoreError>([&] { store.record(kEvent, kA, hexID(2, 'd')); }, TrackingCase::insecureStorage,
                                         "link");
  fs::remove(eventFile());
  writeFile(eventFile(), replaced("\"version\":1", "\"version\":2"));
  expectCase<DeliveryTrackingStoreError>([&] { store.references(kEvent); }, TrackingCase::malformed, "version");
  // The first match is the eventID member. The file name still carries kEvent, and the two must
  // agree.
  writeFile(eventFile(), replaced(kEvent, hexID(2, 'e')));
  expectCase<DeliveryTrackingStoreError>([&] { store.references(kEvent); }, TrackingCase::malformed, "other event");
  // The version is accepted but the other members are absent, which surfaces as the decoding error
  // and not as the store's malformed case.
  writeFile(eventFile(), "{\"version\":1}");
  EXPECT_THROW(store.references(kEvent), StoreFileIO::StoredJSONDecodingError);
  writeFile(eventFile(), replaced("{\"version\":1", "{\"extra\":[1],\"version\":1"));
  EXPECT_EQ(store.references(kEvent).size(), 1u) << "unknown members are ignored";

  ::chmod(root().c_str(), 0755);
  // The file left by the step above is readable, so the mode of the root alone causes this
  // refusal.
  expectCase<DeliveryTrackingStoreError>([&] { store.references(kEvent); }, TrackingCase::insecureStorage, "root 0755");
  // The store creates its root but not the folder above it, so ENOENT reaches the caller inside
  // the storage case.
  FileDeliveryTrackingStore orphan(temp.path() / "missing" / "deliveries", 131072);
  try {
    orphan.references(kEvent);
    ADD_FAILURE() << "a missing parent must fail";
  } catch (const DeliveryTrackingStoreError& error) {
    EXPECT_EQ(error, DeliveryTrackingStoreError::storage(ENOENT));
  }
}

// An event file that passes the checks but cannot be read fails with the platform's reading
// error, not with the store's storage case.
TEST_F(DeliveryTrackingStoreTest, AFileThatCannotBeReadFailsWithTheReadingError) {
  store.record(kEvent, kA, hexID(1, 'd'));
  ::chmod(eventFile().c_str(), 0000);
  // Root may read a file of mode 0000, so the calls have to run without root's rights to meet
  // EACCES. A record fails like a read because it needs the old entries first.
  CorvaneTesting::runUnprivileged({temp.path()}, [&] {
    for (const auto& [label, call] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"references", [&] { store.references(kEvent); }},
             {"record", [&] { store.record(kEvent, kB, hexID(2, 'd')); }}}) {
      try {
        call();
        ADD_FAILURE() << label << ": no error";
      } catch (const std::filesystem::filesystem_error& error) {
        // filesystem_error derives from std::exception, so its handler has to stand before the
        // general one.
        EXPECT_EQ(error.code().value(), EACCES) << label;
      } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": other error " << error.what();
      }
    }
  });
}

TEST(DeliveryTrackingStoreConcurrencyTest, RecordsFromSeveralProcessesAllLand) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "deliveries";
  // Each child opens its own store and uses its own recipient and delivery range, such as 200 to
  // 214 for index 2, so no pair repeats or conflicts. Four times 15 gives the 60 entries expected
  // below; an update lost between reading and writing would leave fewer.
  const auto statuses = runInChildren(4, [&](int index) {
    FileDeliveryTrackingStore store(root, 131072);
    for (unsigned n = 0; n < 15; ++n) {
      store.record(kEvent, hexID(static_cast<unsigned>(index), 'a'), hexID(static_cast<unsigned>(index) * 100 + n, 'd'));
    }
  });
  EXPECT_EQ(statuses, std::vector<int>(4, 0));
  FileDeliveryTrackingStore store(root, 131072);
  EXPECT_EQ(store.references(kEvent).size(), 60u);
}

}  // namespace
}  // namespace ZozoridOziza
