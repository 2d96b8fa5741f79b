/*
 * Puts a digest cache through real files in temporary directories and compares its answers with
 * digests computed without it. The number of files hashed tells a stored answer from a fresh read,
 * and the number of entries shows what was kept. The cache takes its clock and its hasher from
 * outside, so a test can place the present before or after a file's change, or alter the file in
 * the middle of a read. Tests that change a file first wait for the file system's clock to move
 * on, because otherwise the change could carry the same times as the version already read. The
 * last tests share one cache between identity checks and between threads.
 */
#include "CorvaneProcessRunner/ExecutableDigestCache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "ProcessTestSupport.hpp"

namespace {

using CorvaneProcessRunner::ExecutableDigestCache;
using CorvaneProcessRunner::UniqueFd;
using CorvaneTesting::TemporaryDirectory;
using ProcessTestSupport::writeFile;
namespace fs = std::filesystem;
namespace Signature = CorvaneProcessRunner::RunningCodeSignature;

// A clock an hour ahead: every file the test wrote has settled.
ExecutableDigestCache::Clock settledClock() {
  return [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
}

// The empty Hasher leaves the hashing to the cache itself, and the tests hold its results against
// Signature::fileDigest. The default capacity is far above what the tests using it store, so
// nothing is dropped unless a test asks for fewer places.
std::shared_ptr<ExecutableDigestCache> settledCache(std::size_t capacity = 64) {
  return std::make_shared<ExecutableDigestCache>(capacity, ExecutableDigestCache::Hasher{}, settledClock());
}

// Opens the file anew for each lookup, so a stored digest has to be found by what the file is, not
// by the descriptor it was first read through. nullopt stands for a file that could not be opened
// as well as for a digest the cache declined to give.
std::optional<std::string> digestOf(ExecutableDigestCache& cache, const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return cache.digest(fd.get());
}

// Goes around the cache, so calling it leaves filesHashed() alone. A failed read becomes a plain
// string, which does not equal nullopt, so a failure here and one in the cache cannot pass for a
// match.
std::string uncachedDigest(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return Signature::fileDigest(fd.get()).value_or("");
}

struct stat statusOf(const fs::path& file) {
  struct stat status {};
  ::stat(file.c_str(), &status);
  return status;
}

// Both parts count: two changes within the same second differ only in their nanoseconds.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void awaitClockPast(const fs::path& file) {
  ASSERT_TRUE(ProcessTestSupport::awaitClockPast(file)) << "the file system's clock did not move";
}

// Sets the access time first and the modification time second, the order utimensat expects. The
// change time cannot be set this way: the kernel stamps it with the present, and that is the trace
// left after the other times were put back.
void setTimes(const fs::path& file, const struct stat& from) {
  const timespec times[2] = {from.st_atim, from.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ExecutableDigestCacheTest, AFileIsReadOnceUntilItChangesInAnyWay) {
  struct Row {
    const char* change;
    std::function<void(const fs::path&)> apply;
    // Whether the second digest must equal the first. The file is read again in either case.
    bool sameContent;
    // An earlier version of the same inode takes no place; a replaced file's stays until it is
    // forgotten as the oldest.
    std::size_t kept = 1;
  };
  const std::vector<Row> rows = {
      // The same size, its modification time put back as an installer that keeps times would.
      {"rewritten in place, same size and modification time",
       [](const fs::path& file) {
         const auto before = statusOf(file);
         UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
         // One byte over the leading "A", without truncation, so the size stays at 100001 bytes.
         ASSERT_EQ(::pwrite(fd.get(), "B", 1, 0), 1);
         // Closed before the times are put back, so that nothing done through this descriptor can
         // stamp the file afterwards.
         fd.reset();
         setTimes(file, before);
         // These two checks secure the premise of the row: if the time or the size differed, the
         // cache could notice the change without looking at the change time.
         ASSERT_TRUE(sameTime(statusOf(file).st_mtim, before.st_mtim));
         ASSERT_EQ(statusOf(file).st_size, before.st_size);
       },
       false},
      {"rewritten in place, same size, new modification time",
       [](const fs::path& file) {
         UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(fd.get(), "C", 1, 0), 1);
       },
       false},
      {"replaced by another file of the same size and times",
       [](const fs::path& file) {
         const auto before = statusOf(file);
         // Staged in the same directory, so the rename stays within one file system and replaces
         // the file in one step.
         const fs::path staged = file.parent_path() / "staged";
         writeFile(staged, "D" + ProcessTestSupport::readFile(file).substr(1), 0755);
         setTimes(staged, before);
         fs::rename(staged, file);
         // Both files exist side by side until the rename, so they cannot share an inode number.
         ASSERT_NE(statusOf(file).st_ino, before.st_ino);
       },
       false, 2},
      {"grown", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }, false},
      {"only its mode changed", [](const fs::path& file) { ::chmod(file.c_str(), 0700); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    // Directory and cache are new for each row, so the counts below start from zero.
    TemporaryDirectory dir;
    const auto file = dir / "claude";
    writeFile(file, "A" + std::string(100000, 'x'), 0755);
    auto cache = settledCache();

    const auto first = digestOf(*cache, file);
    ASSERT_EQ(first, uncachedDigest(file));
    EXPECT_EQ(digestOf(*cache, file), first);
    EXPECT_EQ(digestOf(*cache, file), first);
    EXPECT_EQ(cache->filesHashed(), 1u) << "an unchanged file was read again";

    // Must come before the change. This cache's clock is an hour ahead and takes even a file
    // written just now for settled, so a change within the same tick would go unnoticed.
    awaitClockPast(file);
    row.apply(file);
    const auto second = digestOf(*cache, file);
    EXPECT_EQ(cache->filesHashed(), 2u) << "a changed file was not read again";
    EXPECT_EQ(second, uncachedDigest(file));
    EXPECT_EQ(second == first, row.sameContent);
    EXPECT_EQ(digestOf(*cache, file), second);
    // Still two: the changed version was stored in its turn and answered the repeated lookup.
    EXPECT_EQ(cache->filesHashed(), 2u);
    EXPECT_EQ(cache->size(), row.kept);
  }
}

// Instead of sleeping, the test leaves the file alone and sets the cache's clock relative to the
// file's change time. A digest may be kept only once the file has settled, since a later write
// could still bear the same times.
TEST(ExecutableDigestCacheTest, AFileChangedMomentsAgoIsReadEachTime) {
  TemporaryDirectory dir;
  const auto file = dir / "codex";
  writeFile(file, "#!/bin/sh\necho 1\n", 0755);
  const auto changed = statusOf(file).st_ctim;
  const auto changedAt = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(changed.tv_sec) + std::chrono::nanoseconds(changed.tv_nsec)));
  struct Row {
    const char* clock;
    std::chrono::system_clock::time_point now;
    // Whether the second lookup is answered from the store: one file hashed if so, two if not.
    bool kept;
  };
  // The limit is inclusive: one millisecond short of settling is still too fresh, exactly settling
  // is enough. A clock that reads 30 seconds before the change gives a negative age, which must
  // count as unsettled too.
  const std::vector<Row> rows = {
      {"just changed", changedAt + std::chrono::milliseconds(10), false},
      {"short of settling", changedAt + ExecutableDigestCache::settling - std::chrono::milliseconds(1), false},
      {"before the change (a clock set back)", changedAt - std::chrono::seconds(30), false},
      {"settled", changedAt + ExecutableDigestCache::settling, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.clock);
    ExecutableDigestCache cache(64, {}, [&] { return row.now; });
    EXPECT_EQ(digestOf(cache, file), uncachedDigest(file));
    EXPECT_EQ(digestOf(cache, file), uncachedDigest(file));
    EXPECT_EQ(cache.filesHashed(), row.kept ? 1u : 2u);
  }
}

TEST(ExecutableDigestCacheTest, AFileWrittenWhileReadGivesNoDigestAndIsNotKept) {
  TemporaryDirectory dir;
  const auto file = dir / "claude";
  writeFile(file, "first version", 0755);
  awaitClockPast(file);
  std::atomic<bool> writeDuringRead{true};
  ExecutableDigestCache cache(
      64,
      [&](int fd) {
        // The digest is taken before the append, so it belongs to content the file no longer has
        // when the hasher returns. exchange(false) yields true only once, which leaves later reads
        // undisturbed.
        auto digest = Signature::fileDigest(fd);
        if (writeDuringRead.exchange(false)) std::ofstream(file, std::ios::app) << " and more";
        return digest;
      },
      settledClock());
  EXPECT_EQ(digestOf(cache, file), std::nullopt);
  EXPECT_EQ(digestOf(cache, file), uncachedDigest(file));
  EXPECT_EQ(digestOf(cache, file), uncachedDigest(file));
  // The disturbed read counts as the first and the repeat as the second. The third lookup is
  // answered from the store.
  EXPECT_EQ(cache.filesHashed(), 2u);
}

TEST(ExecutableDigestCacheTest, KeepsAtMostItsCapacityForgettingTheOldestFirst) {
  TemporaryDirectory dir;
  for (const char* name : {"a", "b", "c"}) writeFile(dir / name, name, 0755);
  auto cache = settledCache(2);
  // With two places, storing "c" pushes out "a". The later lookup of "c" therefore adds no read
  // (still 3), while that of "a" does (4).
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(digestOf(*cache, dir / name), uncachedDigest(dir / name));
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(digestOf(*cache, dir / "c"), uncachedDigest(dir / "c"));
  EXPECT_EQ(cache->filesHashed(), 3u);
  EXPECT_EQ(digestOf(*cache, dir / "a"), uncachedDigest(dir / "a"));
  EXPECT_EQ(cache->filesHashed(), 4u) << "the oldest file was still kept";

  // Neither a folder, a FIFO nor a missing file is read.
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer, and there is none.
  UniqueFd fifo(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_EQ(cache->digest(fifo.get()), std::nullopt);
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(cache->digest(folder.get()), std::nullopt);
  EXPECT_EQ(cache->digest(-1), std::nullopt);
  EXPECT_EQ(cache->filesHashed(), 4u);
}

TEST(ExecutableDigestCacheTest, EveryIdentityCheckOfAnUnchangedToolReadsItOnce) {
  TemporaryDirectory dir;
  const auto tool = ProcessTestSupport::writeScript(dir / "bin/claude", "echo 2.1.0\n");
  auto cache = settledCache();
  // The identity check and openVerified below are given the same cache, so the digest read here
  // serves them all: seven checks, one read.
  const auto pinned = Signature::authenticatedIdentity(tool, ProcessTestSupport::kClaude, *cache);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->cdHash, uncachedDigest(tool));
  for (int check = 0; check < 3; ++check) {
    EXPECT_TRUE(Signature::openVerified(tool, *pinned, *cache).has_value());
    EXPECT_EQ(Signature::authenticatedIdentity(tool, ProcessTestSupport::kClaude, *cache), pinned);
  }
  EXPECT_EQ(cache->filesHashed(), 1u);

  // Swapped for a file of the same size and times: refused, its digest read anew.
  awaitClockPast(tool);
  const auto before = statusOf(tool);
  // The script has the same length as the first one, and the times are copied next, so size and
  // modification time do not give the swap away.
  ProcessTestSupport::writeScript(dir / "bin/staged", "echo 6.6.6\n");
  setTimes(dir / "bin/staged", before);
  fs::rename(dir / "bin/staged", tool);
  EXPECT_FALSE(Signature::openVerified(tool, *pinned, *cache).has_value());
  EXPECT_EQ(cache->filesHashed(), 2u);
}

TEST(ExecutableDigestCacheConcurrencyTest, ThreadsSharingOneCacheEachGetTheirFilesDigest) {
  TemporaryDirectory dir;
  std::vector<fs::path> files;
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir / ("tool" + std::to_string(i)));
    // Each file has its own letter and length, so a digest handed out for the wrong file shows as
    // a mismatch.
    writeFile(files.back(), std::string(20000 + i, static_cast<char>('a' + i)), 0755);
    expected.push_back(uncachedDigest(files.back()));
  }
  // Fewer places than files, so that threads keep adding and forgetting while others look up.
  auto cache = settledCache(2);
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, so the checks after it see the final count and an
    // idle cache.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 40; ++round) {
          // Shifts the starting file by thread: thread 5 in round 2 takes file 7 % 4 = 3, while
          // threads 0 and 4 ask for the same file in step.
          const std::size_t which = static_cast<std::size_t>(t + round) % files.size();
          if (digestOf(*cache, files[which]) != expected[which]) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache->size(), 2u);
}

}  // namespace
