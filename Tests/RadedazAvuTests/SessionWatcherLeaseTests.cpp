/*
 * These tests take session watcher leases on real folders and check what is left on disk. A lease
 * creates or narrows its folder, holds the conversation's lock file and writes a ready record
 * naming the process; its destructor removes the record and leaves the lock file. A conversation
 * already leased ends in CancellationError, while an unacceptable folder, lock file or
 * conversation name ends in a DizevuNodeError, which expectLeaseError checks by its case. Each
 * test has its own temporary directory, so no lock or record passes from one to another.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/SessionWatcherLease.hpp"
#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using RadedazAvu::DizevuNodeError;
using RadedazAvu::SessionWatcherLease;

const std::string leaseConversation = "0b6f3c2e-1c3b-4d5e-9f60-7a8b9c0d1e2f";

using CorvaneTesting::modeOf;

// A file that cannot be opened gives an empty string, not a failure.
std::string contents(const fs::path& path) {
  std::ifstream stream(path);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Only a DizevuNodeError is caught. An exception of another type leaves the function and fails the
// calling test, so a cancellation cannot pass for a refusal.
void expectLeaseError(DizevuNodeError::Case expected, const fs::path& root, const std::string& id = leaseConversation) {
  try {
    SessionWatcherLease lease(root, id);
    ADD_FAILURE() << "lease taken";
  } catch (const DizevuNodeError& error) {
    EXPECT_EQ(error.errorCase(), expected);
  }
}

TEST(SessionWatcherLease, TheLeaseWritesItsPrivateReadyRecordAndRemovesItOnRelease) {
  CorvaneTesting::TemporaryDirectory temp;
  // Neither v1 nor watchers exists yet, so the lease has to create both levels.
  const fs::path root = temp / "v1/watchers";
  {
    SessionWatcherLease lease(root, leaseConversation);
    EXPECT_GE(lease.descriptor(), 0);
    EXPECT_EQ(lease.readyURL(), root / (leaseConversation + ".ready.json"));
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / (leaseConversation + ".lock")), 0600u);
    EXPECT_EQ(modeOf(lease.readyURL()), 0600u);

    const std::string text = contents(lease.readyURL());
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);  // compact
    const auto record = nlohmann::json::parse(text);
    // The start time goes with the pid because the system reuses pids: the pair still tells this
    // process from a later one with the same number.
    const auto started = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(::getpid());
    ASSERT_TRUE(started);
    const nlohmann::json expected = {{"version", 1},
                                     {"pid", ::getpid()},
                                     {"startSeconds", started->seconds},
                                     {"startMicroseconds", started->microseconds}};
    EXPECT_EQ(record, expected);
  }
  // The block above has ended, so the lease's destructor has run.
  EXPECT_FALSE(fs::exists(root / (leaseConversation + ".ready.json")));
  EXPECT_TRUE(fs::exists(root / (leaseConversation + ".lock")));
}

TEST(SessionWatcherLease, ASecondWatcherOfTheConversationIsCancelledAndTouchesNothing) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path root = temp / "watchers";
  SessionWatcherLease first(root, leaseConversation);
  const std::string record = contents(first.readyURL());
  // Both leases are in this one process, so the refusal cannot rest on a classic fcntl record
  // lock, which never conflicts within its own process.
  EXPECT_THROW(SessionWatcherLease(root, leaseConversation), DevavuzIdevadid::CancellationError);
  EXPECT_EQ(contents(first.readyURL()), record);
  // Another conversation has a lease of its own.
  SessionWatcherLease other(root, "1b6f3c2e-1c3b-4d5e-9f60-7a8b9c0d1e2f");
  EXPECT_TRUE(fs::exists(other.readyURL()));
}

TEST(SessionWatcherLease, ARecordLeftBehindIsReplacedAndTheLockFileReused) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path root = temp / "watchers";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  // The leftover record names pid 1, which is running on a live system, and the lease is still
  // granted: a record alone does not hold the conversation.
  std::ofstream(root / (leaseConversation + ".ready.json")) << R"({"version":1,"pid":1,"startSeconds":1,"startMicroseconds":0})";
  { std::ofstream(root / (leaseConversation + ".lock")); }
  ::chmod((root / (leaseConversation + ".lock")).c_str(), 0600);
  struct stat before {};
  ::lstat((root / (leaseConversation + ".lock")).c_str(), &before);
  SessionWatcherLease lease(root, leaseConversation);
  EXPECT_EQ(nlohmann::json::parse(contents(lease.readyURL()))["pid"], ::getpid());
  struct stat after {};
  ::lstat((root / (leaseConversation + ".lock")).c_str(), &after);
  // The inode must stay the same. If the lock file were replaced, one process could lock the old
  // file while another locked the new one, and both would hold the conversation.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(SessionWatcherLease, TheFolderIsNarrowedToItsOwnerAndALinkedFolderIsRefused) {
  CorvaneTesting::TemporaryDirectory temp;
  fs::create_directories(temp / "open");
  ::chmod((temp / "open").c_str(), 0755);
  { SessionWatcherLease lease(temp / "open", leaseConversation); }
  EXPECT_EQ(modeOf(temp / "open"), 0700u);

  fs::create_directories(temp / "target");
  ::chmod((temp / "target").c_str(), 0755);
  fs::create_directory_symlink(temp / "target", temp / "linked");
  expectLeaseError(DizevuNodeError::Case::workerStopped, temp / "linked");
  // The target keeps its 0755 and stays empty, so the link was refused before anything was changed
  // or written through it.
  EXPECT_EQ(modeOf(temp / "target"), 0755u);
  EXPECT_TRUE(fs::is_empty(temp / "target"));
}

TEST(SessionWatcherLease, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  CorvaneTesting::TemporaryDirectory temp;
  fs::create_directories(temp / "watchers");
  ASSERT_EQ(::chown((temp / "watchers").c_str(), 65534, 65534), 0);
  // Root could open this folder whoever owns it, so the refusal comes from a check of the owner
  // and not from a failed open.
  expectLeaseError(DizevuNodeError::Case::workerStopped, temp / "watchers");
}

TEST(SessionWatcherLease, AnOpenOrLinkedLockFileIsRefusedAndNotRepaired) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path root = temp / "watchers";
  fs::create_directories(root);
  const fs::path lock = root / (leaseConversation + ".lock");
  { std::ofstream(lock.string()); }
  ::chmod(lock.c_str(), 0644);
  expectLeaseError(DizevuNodeError::Case::workerStopped, root);
  // Unlike the folder, which is narrowed from 0755 to 0700, a lock file with too wide a mode is
  // left as found.
  EXPECT_EQ(modeOf(lock), 0644u);
  EXPECT_FALSE(fs::exists(root / (leaseConversation + ".ready.json")));

  fs::remove(lock);
  { std::ofstream((temp / "elsewhere").string()); }
  ::chmod((temp / "elsewhere").c_str(), 0600);
  // The link's target is a 0600 file of the same user, so being a link is the only thing wrong
  // with this lock.
  fs::create_symlink(temp / "elsewhere", lock);
  expectLeaseError(DizevuNodeError::Case::workerStopped, root);
}

TEST(SessionWatcherLease, OnlyALowerCaseConversationUUIDNamesALease) {
  CorvaneTesting::TemporaryDirectory temp;
  for (const std::string& bad : {std::string("0B6F3C2E-1C3B-4D5E-9F60-7A8B9C0D1E2F"), std::string("../../x"),
                                std::string("")}) {
    expectLeaseError(DizevuNodeError::Case::unsupportedProvider, temp / "watchers", bad);
  }
  // The name is checked before the disk is touched: even the root folder was not created. A name
  // such as ../../x would otherwise lead out of it.
  EXPECT_FALSE(fs::exists(temp / "watchers"));
}

}  // namespace
