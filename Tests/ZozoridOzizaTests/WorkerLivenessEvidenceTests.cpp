/*
 * Checks the small JSON record that shows when a worker last answered, using real files in a
 * temporary directory. Tests write with recordSuccess or plant bytes by hand, then ask
 * freshWorkerVersion or isFresh with a time they supply, so no result depends on the clock. A
 * record counts when its file mode, contents and age are all acceptable. Damage or age makes the
 * readers answer with nothing or false, while recordSuccess and clear throw for a malformed
 * identifier.
 */
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "StoreTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::AIProvider;
using CorvaneTesting::TemporaryDirectory;
namespace Evidence = WorkerLivenessEvidence;

constexpr const char* kAI = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherAI = "fedcba9876543210fedcba9876543210";

using StoreTesting::contents;

// Gives 0 when the action finishes without throwing, so a comparison with EINVAL also fails if no
// error was raised. Exceptions of another type pass through and fail the test by themselves.
int errnoOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const DevavuzIdevadid::POSIXError& error) {
    return error.code();
  }
  return 0;
}

TEST(WorkerLivenessEvidenceTest, WritesTheRecordCompactlyInMemberOrder) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "v1";
  Evidence::recordSuccess(root, kAI, AIProvider::claude, "codex-cli 1.2/3", 1700000000);
  const fs::path file = root / "worker-liveness-0123456789abcdef0123456789abcdef.json";
  // The whole file is compared byte for byte, which fixes the member order, the absence of spaces
  // and the escaped slash: "1.2/3" is stored as 1.2\/3.
  EXPECT_EQ(contents(file),
            "{\"version\":1,\"aiID\":\"0123456789abcdef0123456789abcdef\",\"provider\":\"CLAUDE\","
            "\"workerVersion\":\"codex-cli 1.2\\/3\",\"provenAt\":1700000000}");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // special bit fails the check too. The directory "v1" did not exist before, so its 0700 comes
  // from recordSuccess.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(WorkerLivenessEvidenceTest, FreshnessWindowIsInclusiveAndRefusesTheFuture) {
  TemporaryDirectory temp;
  const fs::path root = temp.path();
  const std::uint64_t t = 1700000000;
  Evidence::recordSuccess(root, kAI, AIProvider::codex, "1.0", t);
  struct Case {
    std::uint64_t now;
    bool fresh;
  };
  // With a window of 30 seconds, an age of 30 still counts and 31 does not. The t - 1 case matters
  // because the times are unsigned: subtracting the record's time from an earlier one would wrap
  // to a huge number instead of going negative.
  for (const Case& c : {Case{t - 1, false}, Case{t, true}, Case{t + 30, true}, Case{t + 31, false}}) {
    EXPECT_EQ(Evidence::freshWorkerVersion(root, kAI, AIProvider::codex, c.now, 30).has_value(), c.fresh) << c.now;
    EXPECT_EQ(Evidence::isFresh(root, kAI, AIProvider::codex, "1.0", c.now, 30), c.fresh) << c.now;
  }
  EXPECT_EQ(Evidence::freshWorkerVersion(root, kAI, AIProvider::codex, t, 30), "1.0");
  EXPECT_FALSE(Evidence::isFresh(root, kAI, AIProvider::codex, "2.0", t, 30));
}

TEST(WorkerLivenessEvidenceTest, RecordMustNameTheAIProviderAndAUsableVersion) {
  TemporaryDirectory temp;
  const fs::path root = temp.path();
  const std::uint64_t t = 1700000000;
  Evidence::recordSuccess(root, kAI, AIProvider::codex, "1.0", t);
  EXPECT_FALSE(Evidence::freshWorkerVersion(root, kAI, AIProvider::claude, t, 30));

  // A file renamed to another AI's name still names the first AI inside.
  fs::rename(Evidence::url(root, kAI), Evidence::url(root, kOtherAI));
  EXPECT_FALSE(Evidence::freshWorkerVersion(root, kOtherAI, AIProvider::codex, t, 30));

  const std::string sixtyFour(64, 'v');
  // The limit is 64 characters as a reader sees them, not bytes. The last case ends in a combining
  // accent that joins the final "e", so it takes 66 bytes yet still counts as 64 and is accepted.
  for (const auto& [version, fresh] : std::vector<std::pair<std::string, bool>>{
           {sixtyFour, true}, {sixtyFour + "v", false}, {"", false}, {std::string(64, 'e') + "\xcc\x81", true}}) {
    // Recording an unusable version does not throw; the refusal shows on reading. The same file is
    // reused, so a refused version must not leave the previous good record readable either.
    Evidence::recordSuccess(root, kAI, AIProvider::codex, version, t);
    EXPECT_EQ(Evidence::freshWorkerVersion(root, kAI, AIProvider::codex, t, 30).has_value(), fresh)
        << version.size();
  }
}

TEST(WorkerLivenessEvidenceTest, InvalidAIIDsAreRefusedBeforeTouchingTheDisk) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "never";
  // One character short, upper-case digits, one character long, and a path that would climb out of
  // the directory.
  for (const std::string& id : {std::string(31, 'a'), std::string("0123456789ABCDEF0123456789abcdef"),
                               std::string(33, 'a'), std::string("../../../../etc/passwd")}) {
    EXPECT_EQ(errnoOf([&] { Evidence::recordSuccess(root, id, AIProvider::codex, "1.0", 1); }), EINVAL) << id;
    EXPECT_EQ(errnoOf([&] { Evidence::clear(root, id); }), EINVAL) << id;
    EXPECT_FALSE(Evidence::freshWorkerVersion(root, id, AIProvider::codex, 1, 30)) << id;
    EXPECT_FALSE(Evidence::isFresh(root, id, AIProvider::codex, "1.0", 1, 30)) << id;
  }
  // A successful recordSuccess would have created this directory, so its absence shows that the
  // identifier was checked first.
  EXPECT_FALSE(fs::exists(root));
}

TEST(WorkerLivenessEvidenceTest, ClearIsSilentWhenNothingIsThere) {
  TemporaryDirectory temp;
  Evidence::recordSuccess(temp.path(), kAI, AIProvider::codex, "1.0", 5);
  Evidence::clear(temp.path(), kAI);
  EXPECT_FALSE(fs::exists(Evidence::url(temp.path(), kAI)));
  EXPECT_NO_THROW(Evidence::clear(temp.path(), kAI));
  EXPECT_NO_THROW(Evidence::clear(temp.path(), kAI));
}

TEST(WorkerLivenessEvidenceTest, UnsafeOrDamagedFilesReadAsNotFresh) {
  TemporaryDirectory temp;
  const fs::path root = temp.path();
  const fs::path file = Evidence::url(root, kAI);
  // Removing the file first matters because earlier steps leave it with a wider mode or as a
  // symbolic link. The error_code overload keeps the removal itself from throwing.
  const auto reset = [&] {
    std::error_code ignored;
    fs::remove(file, ignored);
    Evidence::recordSuccess(root, kAI, AIProvider::codex, "1.0", 10);
  };
  const auto fresh = [&] { return Evidence::freshWorkerVersion(root, kAI, AIProvider::codex, 10, 30).has_value(); };

  reset();
  ASSERT_TRUE(fresh());
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(fresh()) << "group/other readable";

  reset();
  const fs::path elsewhere = root / "elsewhere.json";
  // The copy holds a valid record, so the refusal below comes from the link and not from what it
  // points to.
  fs::copy_file(file, elsewhere);
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  EXPECT_FALSE(fresh()) << "symbolic link";

  // Plants arbitrary bytes at the record's path. The accepted file at the end of the test shows
  // that a file written this way can pass, so the refusals before it come from the bytes.
  const auto writeRaw = [&](const std::string& bytes) {
    std::error_code ignored;
    fs::remove(file, ignored);
    DevavuzIdevadid::AtomicFile::write(bytes, file);
  };
  writeRaw("");
  EXPECT_FALSE(fresh()) << "empty";
  writeRaw(std::string(16385, ' '));
  EXPECT_FALSE(fresh()) << "oversized";
  writeRaw("{\"version\":1,\"aiID\":\"" + std::string(kAI) + "\",\"provider\":\"CODEX\",\"workerVersion\":\"1.0\"}");
  EXPECT_FALSE(fresh()) << "missing provenAt";
  writeRaw("{\"version\":2,\"aiID\":\"" + std::string(kAI) +
           "\",\"provider\":\"CODEX\",\"workerVersion\":\"1.0\",\"provenAt\":10}");
  EXPECT_FALSE(fresh()) << "other version";
  // Unknown members are ignored; a file of exactly the cap is accepted.
  std::string padded = "{\"version\":1,\"aiID\":\"" + std::string(kAI) +
                       "\",\"provider\":\"CODEX\",\"workerVersion\":\"1.0\",\"provenAt\":10,\"extra\":\"";
  // The 2 leaves room for the closing quote and brace, so the total lands exactly on 16384, one
  // byte less than the oversized case above.
  padded += std::string(16384 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 16384u);
  writeRaw(padded);
  EXPECT_TRUE(fresh());
}

}  // namespace
}  // namespace ZozoridOziza
