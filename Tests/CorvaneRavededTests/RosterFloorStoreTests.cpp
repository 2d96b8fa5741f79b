/*
 * Checks the stores that keep, for each dizevu, the highest roster epoch accepted and its hash. An
 * offer raises the floor, repeats it without effect, or is refused as a rollback, an equivocation
 * or a storage error. The file store is checked down to its bytes, modes and error numbers, with
 * obstacles put in the way of its floor, lock and temporary files, and the in-memory store is held
 * to the same ordering rules. The last tests fork real processes, because the lock file has to
 * order writers that share nothing but the directory.
 */
#include "CorvaneRaveded/RosterFloorStore.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "RavededTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/Unprivileged.hpp"
#include "TestSupport/WireFixtures.hpp"

namespace CorvaneRaveded {
namespace {

namespace fs = std::filesystem;
using CorvaneTestSupport::fixtureBytes;
using CorvaneTesting::TemporaryDirectory;

// Turns a refusal into a value that can be compared; nullopt means the offer was accepted. Other
// exception types pass through and fail the test.
std::optional<WireRosterFloorError> acceptError(WireRosterFloorStoring& store, ByteView dizevu, std::uint64_t epoch,
                                                ByteView hash) {
  try {
    store.accept(dizevu, epoch, hash);
  } catch (const WireRosterFloorError& error) {
    return error;
  }
  return std::nullopt;
}

using RavededTesting::readFile;

// Truncates first, so the file ends up with exactly these bytes; an empty array leaves an empty
// file.
void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The expected file content: the epoch as eight bytes, highest first, then the hash. Epoch 5 gives
// seven zero bytes and 05, and a 32-byte hash brings the total to 40.
Bytes floorBytes(std::uint64_t epoch, const Bytes& hash) {
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(epoch >> shift));
  append(bytes, hash);
  return bytes;
}

unsigned targetModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits, so a regular file and a directory compare by permissions
  // alone.
  return info.st_mode & 07777;
}

// Members are initialised in the order declared, so temporary must stay above root, and root and
// dizevu above the paths made from them. The root directory does not exist yet; the first accept
// creates it and its parent.
struct FloorStoreFixture : ::testing::Test {
  TemporaryDirectory temporary{"roster-floor"};
  fs::path root = temporary.path() / "profile" / "rosters";
  FileWireRosterFloorStore store{root};
  Bytes dizevu = fixtureBytes("floor-dizevu", 16);
  fs::path floorPath = root / Hex::encode(dizevu);
  fs::path lockPath = root / (Hex::encode(dizevu) + ".lock");
  Bytes hashA = fixtureBytes("hash-a", 32);
  Bytes hashB = fixtureBytes("hash-b", 32);
};

using RosterFloorStoreTest = FloorStoreFixture;

TEST_F(RosterFloorStoreTest, FirstAcceptWritesTheFloorFileByteForByte) {
  // Every byte of this epoch is different, so a wrong byte order in the file would show.
  store.accept(dizevu, 0x0102030405060708, hashA);
  EXPECT_EQ(readFile(floorPath), floorBytes(0x0102030405060708, hashA));
  EXPECT_EQ(readFile(floorPath).size(), 40u);
  EXPECT_EQ(targetModeOf(floorPath), 0600u);
  EXPECT_TRUE(fs::exists(lockPath));
  EXPECT_EQ(fs::file_size(lockPath), 0u);
  EXPECT_EQ(targetModeOf(lockPath), 0600u);
  EXPECT_EQ(targetModeOf(root), 0700u);
  EXPECT_EQ(targetModeOf(root.parent_path()), 0700u);
  // Nothing else is left in the directory: the temporary file was renamed over the floor.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

TEST_F(RosterFloorStoreTest, FloorOnlyRisesAndKeepsItsHash) {
  store.accept(dizevu, 5, hashA);
  const auto firstWrite = fs::last_write_time(floorPath);
  // A new floor arrives by renaming a temporary file over the old one, which changes the inode
  // number. Comparing inodes catches a rewrite even when the timestamp is too coarse to show it.
  struct stat before {};
  ::stat(floorPath.c_str(), &before);
  store.accept(dizevu, 5, hashA);
  struct stat after {};
  ::stat(floorPath.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an equal floor is not written again";
  EXPECT_EQ(fs::last_write_time(floorPath), firstWrite);

  // The same epoch with another hash is an equivocation. A lower epoch is a rollback whether its
  // hash matches the stored one or not.
  EXPECT_EQ(acceptError(store, dizevu, 5, hashB), WireRosterFloorError::equivocation());
  EXPECT_EQ(acceptError(store, dizevu, 4, hashA), WireRosterFloorError::rollback());
  EXPECT_EQ(acceptError(store, dizevu, 1, hashB), WireRosterFloorError::rollback());
  EXPECT_EQ(readFile(floorPath), floorBytes(5, hashA));

  store.accept(dizevu, 6, hashB);
  EXPECT_EQ(readFile(floorPath), floorBytes(6, hashB));
  EXPECT_EQ(targetModeOf(floorPath), 0600u);
  // The largest epoch must count as higher than 6; compared as a signed number it would be -1 and
  // look like a rollback.
  store.accept(dizevu, 0xFFFFFFFFFFFFFFFF, hashA);
  EXPECT_EQ(readFile(floorPath), floorBytes(0xFFFFFFFFFFFFFFFF, hashA));
}

TEST_F(RosterFloorStoreTest, DizevusHaveFloorsOfTheirOwn) {
  const Bytes other = fixtureBytes("other-dizevu", 16);
  store.accept(dizevu, 9, hashA);
  // Epoch 2 after 9 would be a rollback if the two shared a floor.
  store.accept(other, 2, hashB);
  EXPECT_EQ(readFile(root / Hex::encode(other)), floorBytes(2, hashB));
  EXPECT_EQ(readFile(floorPath), floorBytes(9, hashA));
}

TEST_F(RosterFloorStoreTest, InvalidArgumentsTouchNothing) {
  const WireRosterFloorError invalid = WireRosterFloorError::storage(EINVAL);
  // Epoch 0 is not valid, and the lengths tried lie one byte either side of the required 16 and
  // 32.
  EXPECT_EQ(acceptError(store, dizevu, 0, hashA), invalid);
  EXPECT_EQ(acceptError(store, Bytes(15, 1), 1, hashA), invalid);
  EXPECT_EQ(acceptError(store, Bytes(17, 1), 1, hashA), invalid);
  EXPECT_EQ(acceptError(store, dizevu, 1, Bytes(31, 1)), invalid);
  EXPECT_EQ(acceptError(store, dizevu, 1, Bytes(33, 1)), invalid);
  // Nothing was accepted before this, so a missing parent directory shows that the arguments are
  // checked before anything is created.
  EXPECT_FALSE(fs::exists(root.parent_path()));
  EXPECT_STREQ(invalid.what(), "storage: EINVAL");
  EXPECT_STREQ(WireRosterFloorError::rollback().what(), "rollback");
}

TEST_F(RosterFloorStoreTest, MalformedFloorFilesAreNeverRepaired) {
  store.accept(dizevu, 3, hashA);
  // An empty file, and files one byte short of and one byte past the 40 that make a floor. Epochs
  // 2 and 100 lie below and above the stored 3, and both must fail without changing the file:
  // taking it for a missing floor would let an old epoch in.
  for (std::size_t size : {0u, 39u, 41u}) {
    const Bytes malformed(size, 0x01);
    writeFile(floorPath, malformed);
    EXPECT_EQ(acceptError(store, dizevu, 2, hashA), WireRosterFloorError::storage(EIO)) << size;
    EXPECT_EQ(acceptError(store, dizevu, 100, hashA), WireRosterFloorError::storage(EIO)) << size;
    EXPECT_EQ(readFile(floorPath), malformed) << size;
  }
}

TEST_F(RosterFloorStoreTest, AnUnreadableFloorIsAnErrorNotAMissingOne) {
  store.accept(dizevu, 8, hashA);
  // A directory where the floor file should be cannot be read as a file; neither can a floor
  // without read permission (unless the tests run with privileges that ignore it).
  fs::remove(floorPath);
  fs::create_directory(floorPath);
  auto error = acceptError(store, dizevu, 1, hashB);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), WireRosterFloorError::Case::storage);
  // ENOENT would mean that no floor exists, and epoch 1 could then be stored although 8 had been
  // accepted.
  EXPECT_NE(error->errnoValue(), ENOENT);
  EXPECT_TRUE(fs::is_directory(floorPath));
  fs::remove(floorPath);

  store.accept(dizevu, 8, hashA);
  fs::permissions(floorPath, fs::perms::none);
  // Permission bits do not bind root, so root runs this as an ordinary user.
  CorvaneTesting::runUnprivileged({temporary.path()}, [&] {
    EXPECT_EQ(acceptError(store, dizevu, 1, hashB), WireRosterFloorError::storage(EACCES));
  });
  // Read permission has to come back before the test itself can open the file.
  fs::permissions(floorPath, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(floorPath), floorBytes(8, hashA));
}

TEST_F(RosterFloorStoreTest, StorageFailuresCarryTheirErrorNumbers) {
  // A root that is a regular file cannot be created as a directory.
  fs::create_directories(root.parent_path());
  writeFile(root, {});
  EXPECT_EQ(acceptError(store, dizevu, 1, hashA), WireRosterFloorError::storage(EIO));
  fs::remove(root);

  // A lock file that cannot be opened reports the open's error.
  fs::create_directories(lockPath);
  // Making the lock path a directory also created root. Opening a directory for writing fails with
  // EISDIR, and that number is passed on as it is.
  EXPECT_EQ(acceptError(store, dizevu, 1, hashA), WireRosterFloorError::storage(EISDIR));
  fs::remove(lockPath);
  EXPECT_FALSE(fs::exists(floorPath));

  // A floor that cannot be replaced (a directory stands where its temporary goes) leaves the old
  // one in place.
  store.accept(dizevu, 1, hashA);
  fs::path temporaryPath = floorPath;
  temporaryPath += ".tmp";
  fs::create_directory(temporaryPath);
  // Here the failure is reported as EIO, unlike the lock case above.
  EXPECT_EQ(acceptError(store, dizevu, 2, hashA), WireRosterFloorError::storage(EIO));
  EXPECT_EQ(readFile(floorPath), floorBytes(1, hashA));
  fs::remove(temporaryPath);
  // The same offer succeeds once the obstacle is gone, so the failed attempt left neither a raised
  // floor nor a held lock behind.
  store.accept(dizevu, 2, hashA);
  EXPECT_EQ(readFile(floorPath), floorBytes(2, hashA));
}

TEST(RosterFloorStoreDefaultTest, DefaultRootIsUnderTheApplicationData) {
  // Only the path is examined; an accept here would write to the default root and not to a
  // temporary directory.
  const FileWireRosterFloorStore store;
  EXPECT_EQ(store.root().filename(), "wire-roster-floors");
  EXPECT_EQ(store.root().parent_path().filename(), "Corvane");
}

TEST(InMemoryWireRosterFloorStoreTest, SameRulesAsTheFileStore) {
  InMemoryWireRosterFloorStore store;
  const Bytes dizevu(16, 4), a(32, 1), b(32, 2);
  EXPECT_EQ(acceptError(store, dizevu, 0, a), WireRosterFloorError::storage(EINVAL));
  store.accept(dizevu, 5, a);
  // Repeating the current floor must not throw.
  store.accept(dizevu, 5, a);
  EXPECT_EQ(acceptError(store, dizevu, 5, b), WireRosterFloorError::equivocation());
  EXPECT_EQ(acceptError(store, dizevu, 4, a), WireRosterFloorError::rollback());
  store.accept(dizevu, 6, b);
  EXPECT_EQ(store.floor(dizevu), (InMemoryWireRosterFloorStore::Floor{6, b}));
  EXPECT_FALSE(store.floor(Bytes(16, 5)));
}

// Two processes offering epochs 7 and 8 for one dizevu at the same moment: whatever the order,
// the floor ends at 8, and a 7 that comes after the 8 is refused as a rollback.
TEST(RosterFloorStoreConcurrencyTest, TwoProcessesEndAtTheHigherEpoch) {
  TemporaryDirectory temporary{"roster-floor"};
  const fs::path root = temporary.path() / "rosters";
  const Bytes hash7 = fixtureBytes("epoch-7", 32);
  const Bytes hash8 = fixtureBytes("epoch-8", 32);
  int sevenRefused = 0;
  int sevenStored = 0;
  for (int round = 0; round < 24; ++round) {
    // A new dizevu in each round means that both children start without a floor.
    const Bytes dizevu = fixtureBytes("concurrent-" + std::to_string(round), 16);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (std::uint64_t epoch : {7u, 8u}) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child must close its own copy of the write end, since read reports end of file only
      // when no process holds one open.
      if (child == 0) {
        ::close(gate[1]);
        char go;
        (void)!::read(gate[0], &go, 1);  // both start when the parent closes the pipe
        // Exit codes carry the result to the parent: 0 stored, 1 rollback, 2 another floor error,
        // 3 any other exception. Leaving through _exit keeps the child from running the rest of
        // the test or its destructors.
        int status = 3;
        try {
          FileWireRosterFloorStore(root).accept(dizevu, epoch, epoch == 7 ? hash7 : hash8);
          status = 0;
        } catch (const WireRosterFloorError& error) {
          status = error.errorCase() == WireRosterFloorError::Case::rollback ? 1 : 2;
        } catch (...) {
        }
        ::_exit(status);
      }
      children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> outcomes;
    // Children are waited for in the order they were forked, so outcomes[0] belongs to epoch 7 and
    // outcomes[1] to epoch 8.
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      outcomes.push_back(WEXITSTATUS(status));
    }
    EXPECT_EQ(outcomes[1], 0) << "epoch 8 is always accepted";
    EXPECT_TRUE(outcomes[0] == 0 || outcomes[0] == 1) << "epoch 7 is stored first or refused as a rollback";
    (outcomes[0] == 0 ? sevenStored : sevenRefused) += 1;
    EXPECT_EQ(readFile(root / Hex::encode(dizevu)), floorBytes(8, hash8));
  }
  // How the rounds divide depends on scheduling, so only the sum is checked.
  EXPECT_EQ(sevenStored + sevenRefused, 24);
}

TEST(RosterFloorStoreConcurrencyTest, ALockHolderMakesOthersWait) {
  TemporaryDirectory temporary{"roster-floor"};
  const fs::path root = temporary.path() / "rosters";
  const Bytes dizevu = fixtureBytes("held", 16);
  FileWireRosterFloorStore store(root);
  // This first accept creates the lock file that is opened below, and sets a floor that must stay
  // unchanged while the lock is held.
  store.accept(dizevu, 1, fixtureBytes("h1", 32));
  const fs::path lockPath = root / (Hex::encode(dizevu) + ".lock");
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description. The child inherits this descriptor, but an
  // accept that opens the lock file anew gets a description of its own and has to wait. The
  // explicit LOCK_UN further down matters too: closing the parent's copy alone would not release
  // the lock while the child still has one.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The child writes one byte here once its accept has returned or thrown.
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[0]);
    int status = 0;
    try {
      FileWireRosterFloorStore(root).accept(dizevu, 2, fixtureBytes("h2", 32));
    } catch (...) {
      status = 1;
    }
    (void)!::write(done[1], "x", 1);
    ::_exit(status);
  }
  ::close(done[1]);
  // While the lock is held the child cannot finish; poll its pipe briefly to see it still waiting.
  struct timeval wait {0, 200'000};
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(done[0], &readable);
  // A result of 0 means that 0.2 seconds passed with nothing to read. A written byte would make it
  // 1, and so would the end of file left by a child that died early.
  EXPECT_EQ(::select(done[0] + 1, &readable, nullptr, nullptr, &wait), 0);
  EXPECT_EQ(readFile(root / Hex::encode(dizevu)), floorBytes(1, fixtureBytes("h1", 32)));
  ::flock(held, LOCK_UN);
  ::close(held);
  int status = 0;
  // Waiting for the child to exit comes before the last read, so its write is finished by then.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(done[0]);
  EXPECT_EQ(readFile(root / Hex::encode(dizevu)), floorBytes(2, fixtureBytes("h2", 32)));
}

}  // namespace
}  // namespace CorvaneRaveded
