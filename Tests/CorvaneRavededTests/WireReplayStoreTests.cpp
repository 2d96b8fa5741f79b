/*
 * Exercises the receipts that let a package be opened once. A claim is four ids, a package and its
 * digest; the first claim of an id combination stores a receipt, and a later one is judged against
 * it as replay or equivocation. The file store and the in-memory store run through one shared
 * contract, and the file store alone is then tested for layout, modes, broken receipts and racing
 * threads. The last fixtures seal a real package and open it through WirePackageOpener, which
 * claims the receipt only after its own checks pass.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneRaveded/WireReplayStore.hpp"
#include "RavededTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/Unprivileged.hpp"
#include "WirePackageFixtures.hpp"

namespace CorvaneRaveded {
namespace {

namespace fs = std::filesystem;
using namespace WirePackageFixtures;
using WireCrypto::ed25519PublicKey;

using CorvaneTesting::TemporaryDirectory;

using RavededTesting::readFile;

unsigned mode(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits and keeps setuid, setgid and sticky beside the nine
  // permission bits, so a stray one shows in a comparison with 0600 or 0700.
  return info.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  return names;
}

// Default arguments of one claim, with distinct fill bytes so that each id can be told apart in
// the receipt name. Tests copy it and change single fields.
struct Claim {
  Bytes dizevuID = filled(16, 0xd1);
  Bytes senderDeviceID = filled(16, 0x5e);
  Bytes eventID = filled(16, 0xe7);
  Bytes recipientDeviceID = filled(16, 0x4c);
  Bytes package = bytesOf("package bytes");
  Bytes digest = WireCrypto::sha256(bytesOf("package bytes"));

  static Claim of(Bytes package) {
    Claim c;
    // The digest must be taken before the move, since package no longer holds its bytes
    // afterwards.
    c.digest = WireCrypto::sha256(package);
    c.package = std::move(package);
    return c;
  }
  void on(WireReplayStoring& store) const {
    store.claim(dizevuID, senderDeviceID, eventID, recipientDeviceID, package, digest);
  }
  std::string name() const {
    return FileWireReplayStore::receiptName(dizevuID, senderDeviceID, eventID, recipientDeviceID);
  }
};

// Returns the refusal as a value, or nothing when the claim succeeded, so that results compare
// directly. Another exception type is not caught and fails the test.
std::optional<WireReplayError> claimError(WireReplayStoring& store, const Claim& claim) {
  try {
    claim.on(store);
  } catch (const WireReplayError& e) {
    return e;
  }
  return std::nullopt;
}

// The same behaviour from the file store and its in-memory twin.
struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<WireReplayStoring>(const fs::path& root)> make;
};

class WireReplayStoreContractTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Declared before store because store's initialiser reads its path; destruction runs the other
  // way, store first.
  TemporaryDirectory temporary;
  std::unique_ptr<WireReplayStoring> store = GetParam().make(temporary.path() / "receipts");
};

TEST_P(WireReplayStoreContractTest, FirstClaimSucceedsThenReplayOrEquivocation) {
  const Claim first;
  EXPECT_EQ(claimError(*store, first), std::nullopt);
  EXPECT_EQ(claimError(*store, first), WireReplayError::replay());
  EXPECT_EQ(claimError(*store, Claim::of(bytesOf("another package"))), WireReplayError::equivocation());
  // One byte longer than the first package, with a matching digest, so the arguments are valid and
  // only the comparison with the stored receipt can refuse it.
  EXPECT_EQ(claimError(*store, Claim::of(bytesOf("package bytes!"))), WireReplayError::equivocation());
  // Any other id makes another combination.
  Claim otherRecipient;
  otherRecipient.recipientDeviceID = filled(16, 0x4d);
  EXPECT_EQ(claimError(*store, otherRecipient), std::nullopt);
  Claim empty = Claim::of({});
  // The changed event id gives a fresh combination; under the default ids an empty package would
  // be an equivocation. An all-zero id and a zero-length package are both accepted.
  empty.eventID = filled(16, 0);
  EXPECT_EQ(claimError(*store, empty), std::nullopt);
  EXPECT_EQ(claimError(*store, empty), WireReplayError::replay());
}

TEST_P(WireReplayStoreContractTest, RefusesBadArgumentsBeforeAnyFileWork) {
  // The first five break a length: ids must have 16 bytes and get 15, 17, 15 and 0, the digest
  // gets 31 instead of 32. The last has the right length but does not hash the package.
  const std::function<void(Claim&)> changes[] = {
      [](Claim& c) { c.dizevuID.pop_back(); },
      [](Claim& c) { c.senderDeviceID.push_back(0); },
      [](Claim& c) { c.eventID = filled(15, 1); },
      [](Claim& c) { c.recipientDeviceID.clear(); },
      [](Claim& c) { c.digest.pop_back(); },
      [](Claim& c) { c.digest = WireCrypto::sha256(bytesOf("not the package")); },
  };
  for (const auto& change : changes) {
    Claim claim;
    change(claim);
    EXPECT_EQ(claimError(*store, claim), WireReplayError::storage(EINVAL));
  }
  // Shows for the file store that the refusal precedes creation of the root. The in-memory store
  // ignores the path, so there it holds trivially.
  EXPECT_FALSE(fs::exists(temporary.path() / "receipts"));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, WireReplayStoreContractTest,
    ::testing::Values(
        StoreKind{"File", [](const fs::path& root) { return std::make_unique<FileWireReplayStore>(root); }},
        StoreKind{"InMemory", [](const fs::path&) { return std::make_unique<InMemoryWireReplayStore>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileWireReplayStoreTest, WritesDigestAndPackageOwnerOnlyUnderTheFourIDs) {
  TemporaryDirectory temporary;
  const fs::path root = temporary.path() / "a" / "b" / "wire-receipts";
  FileWireReplayStore store(root);
  EXPECT_FALSE(fs::exists(temporary.path() / "a"));  // construction does no file work

  const Claim claim;
  claim.on(store);
  const fs::path receipt = root / claim.name();
  // Four ids of 32 hex digits and three hyphens: 4 * 32 + 3 = 131.
  EXPECT_EQ(claim.name().size(), 131u);
  EXPECT_EQ(claim.name(),
            "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1-5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e-"
            "e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7-4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c");
  // The receipt is the 32-byte digest followed by the package, here 32 + 13 = 45 bytes, with no
  // separator.
  Bytes expected = claim.digest;
  append(expected, claim.package);
  EXPECT_EQ(readFile(receipt), expected);
  EXPECT_EQ(mode(receipt), 0600u);
  for (const fs::path& directory : {temporary.path() / "a", temporary.path() / "a" / "b", root}) {
    EXPECT_EQ(mode(directory), 0700u) << directory;
  }
  // No temporary file stays behind, after a success or a refusal.
  EXPECT_EQ(entries(root), std::vector<std::string>{claim.name()});
  EXPECT_THROW(claim.on(store), WireReplayError);
  EXPECT_THROW(Claim::of(bytesOf("other")).on(store), WireReplayError);
  EXPECT_EQ(entries(root), std::vector<std::string>{claim.name()});
  EXPECT_EQ(readFile(receipt), expected);  // left as it was
}

TEST(FileWireReplayStoreTest, ResetsTheDirectoryModeOfAnExistingRoot) {
  TemporaryDirectory temporary;
  const fs::path root = temporary.path() / "receipts";
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  FileWireReplayStore store(root);
  Claim().on(store);
  EXPECT_EQ(mode(root), 0700u);
}

TEST(FileWireReplayStoreTest, ShortOrUnreadableReceiptsAreStorageErrors) {
  TemporaryDirectory temporary;
  const fs::path root = temporary.path() / "receipts";
  FileWireReplayStore store(root);
  const Claim claim;
  fs::create_directory(root);
  // Shorter than the 32-byte digest, so there is nothing to judge. The temporary stream closes at
  // the end of the statement, before the claim reads the file.
  std::ofstream(root / claim.name(), std::ios::binary) << "0123456789";  // 10 bytes
  EXPECT_EQ(claimError(store, claim), WireReplayError::storage(EIO));

  // A receipt of exactly a digest and nothing else is judged, not refused.
  const Claim emptyPackage = Claim::of({});
  // Claim::of changes no id, so this is the same name as before and the stream truncates the
  // 10-byte receipt before writing 32 bytes.
  std::ofstream(root / emptyPackage.name(), std::ios::binary)
      .write(reinterpret_cast<const char*>(emptyPackage.digest.data()), 32);
  EXPECT_EQ(claimError(store, emptyPackage), WireReplayError::replay());

  // A directory under the name cannot be read as a receipt.
  Claim directoryName;
  directoryName.eventID = filled(16, 1);
  fs::create_directory(root / directoryName.name());
  EXPECT_EQ(claimError(store, directoryName), WireReplayError::storage(EIO));
}

TEST(FileWireReplayStoreTest, DirectoryFailuresAreStorageErrors) {
  TemporaryDirectory temporary;
  std::ofstream(temporary.path() / "file") << "x";
  FileWireReplayStore underFile(temporary.path() / "file" / "receipts");
  EXPECT_EQ(claimError(underFile, Claim()), WireReplayError::storage(EIO));

  // A directory that may not be written: permission bits do not bind root, so root runs this as an
  // ordinary user.
  const fs::path locked = temporary.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  FileWireReplayStore underLocked(locked / "receipts");
  CorvaneTesting::runUnprivileged({temporary.path()}, [&] {
    EXPECT_EQ(claimError(underLocked, Claim()), WireReplayError::storage(EIO));
  });
  EXPECT_FALSE(fs::exists(locked / "receipts"));
}

TEST(FileWireReplayStoreTest, DefaultDirectoryIsUnderTheApplicationDataRoot) {
  EXPECT_EQ(FileWireReplayStore::defaultDirectory("/data"), fs::path("/data/Corvane/wire-receipts"));
  TemporaryDirectory temporary;
  const char* previous = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. Keeping nullopt for
  // an unset variable lets the end of the test unset it again instead of leaving it empty.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_DATA_HOME", temporary.path().c_str(), 1);
  const FileWireReplayStore store;
  EXPECT_EQ(store.root(), temporary.path() / "Corvane" / "wire-receipts");
  EXPECT_FALSE(fs::exists(store.root()));
  // EXPECT checks do not return from the test, so this restore runs even when one of them failed;
  // the environment is shared by the whole process.
  saved ? ::setenv("XDG_DATA_HOME", saved->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}

TEST(WireReplayErrorTest, NamesItsCaseAndTheErrorNumberBySymbol) {
  EXPECT_STREQ(WireReplayError::storage(EINVAL).what(), "storage: EINVAL");
  EXPECT_STREQ(WireReplayError::storage(EIO).what(), "storage: EIO");
  EXPECT_EQ(WireReplayError::storage(EIO).errorNumber(), EIO);
  EXPECT_STREQ(WireReplayError::replay().what(), "replay");
  EXPECT_STREQ(WireReplayError::equivocation().what(), "equivocation");
  EXPECT_NE(WireReplayError::storage(EIO), WireReplayError::storage(EINVAL));
}

// Many claimers of one combination at once: exactly one wins and every other reads a whole
// receipt, so it reports replay (same package) or equivocation (other package), never a storage
// error from a receipt that was still being written.
TEST(WireReplayStoreConcurrencyTest, ExactlyOneClaimWinsAndOthersSeeAWholeReceipt) {
  TemporaryDirectory temporary;
  for (const bool samePackage : {true, false}) {
    SCOPED_TRACE(samePackage);
    // Each pass has its own root, or receipts of the first would decide the second.
    const fs::path root = temporary.path() / (samePackage ? "same" : "other");
    constexpr int claimers = 16;
    const Bytes large(256 * 1024, 0x5a);  // large enough that a write is not instantaneous
    std::atomic<int> wins{0}, replays{0}, equivocations{0}, others{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < claimers; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs; the
      // other captures stay alive until the joins below.
      threads.emplace_back([&, i] {
        // A store object per thread means the claimers meet only in the directory, not in shared
        // memory.
        FileWireReplayStore store(root);
        Bytes package = large;
        // Values 0 to 15 all differ from each other, so no two claimers share a package.
        if (!samePackage) package[0] = static_cast<std::uint8_t>(i);
        const Claim claim = Claim::of(std::move(package));
        while (!go.load()) std::this_thread::yield();
        const auto error = claimError(store, claim);
        if (!error) {
          ++wins;
        } else if (*error == WireReplayError::replay()) {
          ++replays;
        } else if (*error == WireReplayError::equivocation()) {
          ++equivocations;
        } else {
          ++others;
        }
      });
    }
    // The threads build and hash their packages before they wait on go, so the release lets the
    // claims start close together.
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(others.load(), 0);
    EXPECT_EQ(samePackage ? replays.load() : equivocations.load(), claimers - 1);
    EXPECT_EQ(entries(root).size(), 1u);
  }
}

class WirePackageOpenerTest : public ::testing::Test {
 protected:
  // Order matters here: package is sealed from inputs, and opener takes the receipts that the
  // tests later count.
  SealInputs inputs;
  // The same tag as the single default recipient in SealInputs, so this private key fits
  // packages[0].
  Device recipient = device(0x21);
  Bytes package = inputs.seal().packages[0].result.package;
  std::shared_ptr<InMemoryWireReplayStore> receipts = std::make_shared<InMemoryWireReplayStore>();
  WirePackageOpener opener{receipts};

  // A context that matches the package. The two key ids come from its own header, the other values
  // from the sealing inputs, and the time is 60 seconds into the window.
  WireOpenContext context() const {
    const auto header = WireCrypto::packageHeaderReference(package);
    return WireOpenContext{inputs.dizevuID,        inputs.sender.deviceID,  recipient.deviceID,
                           header.senderSignKeyID, header.recipientEncKeyID, inputs.rosterEpoch,
                           inputs.rosterHash,      inputs.notBefore + 60};
  }
  WireCrypto::OpenResult open(const WireOpenContext& c) const {
    return opener.open(package, recipient.encPrivate, inputs.sender.signPublic, c);
  }
};

TEST_F(WirePackageOpenerTest, OpensOnceThenReportsReplay) {
  const WireCrypto::OpenResult result = open(context());
  EXPECT_EQ(result.semanticJSON, inputs.semanticJSON);
  EXPECT_EQ(receipts->count(), 1u);
  EXPECT_THROW(
      {
        try {
          open(context());
        } catch (const WireReplayError& e) {
          // The inner catch checks which replay store error it was and rethrows, because
          // EXPECT_THROW tests only the type.
          EXPECT_EQ(e, WireReplayError::replay());
          throw;
        }
      },
      WireReplayError);
}

TEST_F(WirePackageOpenerTest, RefusalsBeforeTheClaimLeaveNoReceipt) {
  WireOpenContext late = context();
  // The first refused second: the window accepts times below notAfter + 300.
  late.now = inputs.notAfter + 300;
  EXPECT_THROW(open(late), WireOpenValidationError);
  WireOpenContext otherRecipient = context();
  otherRecipient.recipientDeviceID = filled(16, 0x22);
  EXPECT_THROW(open(otherRecipient), WireOpenValidationError);
  EXPECT_THROW(opener.open(package, recipient.encPrivate, ed25519PublicKey(filled(32, 0x0d)), context()),
               WireCrypto::OpenError);
  EXPECT_THROW(opener.open(package, device(0x22).encPrivate, inputs.sender.signPublic, context()),
               WireCrypto::OpenError);
  EXPECT_EQ(receipts->count(), 0u);
  // Refused attempts must not use up the package: the same store still grants it once.
  EXPECT_NO_THROW(open(context()));
}

TEST_F(WirePackageOpenerTest, AClaimErrorDiscardsTheOpenedResult) {
  struct FailingStore : WireReplayStoring {
    void claim(ByteView, ByteView, ByteView, ByteView, ByteView, ByteView) override {
      throw WireReplayError::storage(ENOSPC);
    }
  };
  const WirePackageOpener failing(std::make_shared<FailingStore>());
  try {
    failing.open(package, recipient.encPrivate, inputs.sender.signPublic, context());
    ADD_FAILURE() << "opened without a receipt";
  } catch (const WireReplayError& e) {
    EXPECT_EQ(e, WireReplayError::storage(ENOSPC));
  }
}

TEST_F(WirePackageOpenerTest, FileReceiptHoldsTheOpenedPackage) {
  TemporaryDirectory temporary;
  const WirePackageOpener fileOpener(std::make_shared<FileWireReplayStore>(temporary.path()));
  const auto result = fileOpener.open(package, recipient.encPrivate, inputs.sender.signPublic, context());
  // The event id was not set in the inputs, so the name is built from the ids in the result.
  const fs::path receipt = temporary.path() / FileWireReplayStore::receiptName(
                                                  result.dizevuID, result.senderDeviceID,
                                                  result.eventID, result.recipientDeviceID);
  Bytes expected = result.packageSHA256;
  append(expected, package);
  EXPECT_EQ(readFile(receipt), expected);
}

class WirePackageOpenerConcurrencyTest : public WirePackageOpenerTest {};

TEST_F(WirePackageOpenerConcurrencyTest, OpensOfOnePackageAtOnceYieldOneResult) {
  TemporaryDirectory temporary;
  const WirePackageOpener fileOpener(std::make_shared<FileWireReplayStore>(temporary.path()));
  std::atomic<int> opened{0}, replays{0}, others{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        fileOpener.open(package, recipient.encPrivate, inputs.sender.signPublic, context());
        ++opened;
      } catch (const WireReplayError& e) {
        // A storage error would be a WireReplayError as well, so it is counted apart from replay.
        e == WireReplayError::replay() ? ++replays : ++others;
      } catch (...) {
        ++others;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(replays.load(), 7);
  EXPECT_EQ(others.load(), 0);
}

}  // namespace
}  // namespace CorvaneRaveded
