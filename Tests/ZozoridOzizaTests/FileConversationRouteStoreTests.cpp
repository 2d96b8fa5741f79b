// The routes file: its bytes, modes, reading rules, atomic replacement and lock.
#include "ZozoridOziza/FileConversationRouteStore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "ConversationRouteTestSupport.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "TestSupport/ExecutableRun.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using namespace StoreTesting;
using namespace RouteTesting;
using RouteCase = ConversationRouteError::Case;
namespace Document = ConversationRoutesDocument;

// How many descriptors of this process are open on `file`.
int openDescriptorsOf(const fs::path& file) {
  int count = 0;
  std::error_code error;
  // Each entry is a link to the file that the descriptor has open. Descriptors can vanish while
  // the directory is listed, so errors are collected instead of thrown; a link that cannot be read
  // gives an empty path and is not counted.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == file) ++count;
  }
  return count;
}

// Gives each test a fresh directory tree and a clock that stands still. State passes between store
// objects through the files alone, so a test can write with one store and read with another.
class FileConversationRouteStoreTest : public ::testing::Test {
 protected:
  // Nothing below the temporary directory exists at first, so the store's own creation of missing
  // parents is exercised too.
  fs::path root() const { return temp_.path() / "profiles" / "claude" / "v1" / "conversations"; }
  fs::path routesFile() const { return root() / "routes.json"; }

  // Each call builds a new store, which has to read the file again. The clock reads now_ at the
  // time of use, and the store keeps a pointer to this fixture through it.
  FileConversationRouteStore store(std::int64_t retained = 4096, std::int64_t stored = 65536) {
    return FileConversationRouteStore(root(), retained, stored, [this] { return now_; });
  }

  // Sets up a private directory around the given file, so a refusal can be put down to the file's
  // bytes or mode. The explicit chmod is needed because create_directories leaves the mode to the
  // umask.
  void placeRoutesFile(const std::string& bytes, mode_t mode = 0600) {
    fs::create_directories(root());
    ::chmod(root().c_str(), 0700);
    writeFile(routesFile(), bytes, mode);
  }

  // Every operation of the store fails with `expected`, and the routes file stays as it was.
  void expectEveryOperationRefused(RouteCase expected, const char* label) {
    // One store serves all nine calls, reading and writing ones alike, so a refusal must not leave
    // it in a state in which a later call succeeds or fails differently.
    auto routes = store();
    std::error_code ignored;
    // is_regular_file follows links: for a link to a file, the bytes compared before and after are
    // those of its target. A directory in the file's place is not read at all.
    const bool present = fs::is_regular_file(routesFile(), ignored);
    const std::string before = present ? contents(routesFile()) : "";
    expectCase<ConversationRouteError>([&] { routes.snapshot(); }, expected, label);
    expectCase<ConversationRouteError>([&] { routes.resolve(std::nullopt); }, expected, label);
    expectCase<ConversationRouteError>([&] { routes.pendingInboundEvents(endpoint(1)); }, expected, label);
    expectCase<ConversationRouteError>([&] { routes.bindLatest(endpoint(1)); }, expected, label);
    expectCase<ConversationRouteError>([&] { routes.recordOutbound(hexID(1), endpoint(1)); }, expected, label);
    expectCase<ConversationRouteError>([&] { routes.assignInbound(hexID(1), std::nullopt); }, expected, label);
    expectCase<ConversationRouteError>([&] { routes.releaseInbound(hexID(1)); }, expected, label);
    expectCase<ConversationRouteError>([&] { routes.answerInbound(hexID(1), hexID(2)); }, expected, label);
    expectCase<ConversationRouteError>([&] { routes.settledRoutes(endpoint(1)); }, expected, label);
    if (present) {
      EXPECT_EQ(contents(routesFile()), before) << label;
    }
    // symlink_status does not follow a link, so the search for leftover temporaries is skipped
    // when the root itself is a link or a plain file.
    if (fs::is_directory(fs::symlink_status(root()))) {
      EXPECT_TRUE(namesWithPrefix(root(), ".routes-").empty()) << label;
    }
  }

  TemporaryDirectory temp_{"routes-file"};
  // Milliseconds since the epoch, fixed so that the assignedAt written to the file can be compared
  // byte for byte.
  std::uint64_t now_ = 1'700'000'000'123;
};

TEST_F(FileConversationRouteStoreTest, WritesCompactVersionTwoWithPrivateModes) {
  auto routes = store();
  // One call fills both parts of the document: the endpoint becomes the latest and also the return
  // route of this event.
  routes.recordOutbound(hexID(1), endpoint(1, 5, "l"));
  // The keys stand in alphabetical order without spaces, and the comparison is of whole texts, so
  // a change of order or spacing fails as surely as a changed value.
  const std::string endpointJSON =
      R"({"conversationID":"00000000-0000-4000-8000-000000000001","label":"l","observedAt":5,"provider":"claude",)"
      R"("workspace":"/home/ana/proyecto"})";
  EXPECT_EQ(contents(routesFile()), R"({"latest":)" + endpointJSON + R"(,"returnRoutes":{")" + hexID(1) +
                                        R"(":{"assignedAt":1700000000123,"endpoint":)" + endpointJSON +
                                        R"(,"pinned":false}},"version":2})");
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(root().parent_path()), 0700u);  // missing parents are made private too
  EXPECT_EQ(modeOf(routesFile()), 0600u);
  EXPECT_EQ(modeOf(root() / "routes.lock"), 0600u);
  // The lock file carries no data; it exists to be locked.
  EXPECT_EQ(fs::file_size(root() / "routes.lock"), 0u);

  // A message id given with an endpoint is never written.
  routes.bindLatest(endpoint(2, 6).withProviderMessageID(std::string("11111111-2222-4333-8444-555555555555")));
  EXPECT_EQ(contents(routesFile()).find("providerMessageID"), std::string::npos);
}

TEST_F(FileConversationRouteStoreTest, BindingAnOlderLatestStillRewritesTheFile) {
  auto routes = store();
  routes.bindLatest(endpoint(1, 100));
  struct stat before {};
  ASSERT_EQ(::stat(routesFile().c_str(), &before), 0);
  routes.bindLatest(endpoint(2, 50));
  struct stat after {};
  ASSERT_EQ(::stat(routesFile().c_str(), &after), 0);
  // The replacement is created while the old file still exists, so it must have another inode. An
  // equal number would mean that nothing was written or that the file was changed in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The observation at 100 outlasts the later call with 50: the newer observedAt decides, not the
  // order of the calls.
  EXPECT_EQ(routes.snapshot().latest, endpoint(1, 100));
}

TEST_F(FileConversationRouteStoreTest, VersionOneIsConvertedOnReadingAndWrittenAsVersionTwoOnSaving) {
  // In this version a route is the bare endpoint, with neither assignedAt nor pinned, so the
  // conversion has to supply both.
  const std::string v1 = R"({"version":1,"latest":null,"returnRoutes":{")" + hexID(1) +
                         R"(":{"provider":"codex","conversationID":")" + conversationID(3) +
                         R"(","workspace":"/w","label":"l","observedAt":1700000000}}})";
  placeRoutesFile(v1);
  auto routes = store();
  EXPECT_EQ(routes.snapshot(), (ConversationRouteSnapshot{std::nullopt, 1}));
  const LocalConversationEndpoint converted(LocalConversationProvider::codex, conversationID(3), "/w", "l", 1700000000,
                                            std::nullopt);
  EXPECT_EQ(routes.resolve(hexID(1)), converted);
  EXPECT_TRUE(routes.pendingInboundEvents(converted).empty());  // converted routes are not pinned
  EXPECT_EQ(contents(routesFile()), v1);                        // reading leaves the file alone

  // Any change writes the whole document, so the route that this call does not touch is stored in
  // the new form as well.
  routes.bindLatest(endpoint(2, 9));
  const auto document = Document::decode(contents(routesFile()));
  EXPECT_NE(contents(routesFile()).find(R"("version":2)"), std::string::npos);
  // The missing assignedAt is taken from observedAt as it stands, 1700000000, without turning
  // seconds into milliseconds.
  EXPECT_EQ(document.returnRoutes.at(hexID(1)), (PersistedRoute{converted, 1700000000, false}));
  EXPECT_EQ(document.latest, endpoint(2, 9));
}

TEST_F(FileConversationRouteStoreTest, ConvertedRoutesAreTheOldestWhenTrimming) {
  // A converted route carries seconds, so it is older than any route stored since, in milliseconds.
  placeRoutesFile(R"({"version":1,"returnRoutes":{")" + hexID(9) + R"(":{"provider":"codex","conversationID":")" +
                  conversationID(3) + R"(","workspace":"/w","label":"l","observedAt":1900000000}}})");
  // Room for one route. The converted one counts as 1'900'000'000 and the new one as
  // 1'700'000'000'123, so the converted one goes, although its date in seconds would be the later
  // of the two.
  auto routes = store(1, 65536);
  routes.recordOutbound(hexID(1), endpoint(1));
  EXPECT_EQ(routes.resolve(hexID(9)), std::nullopt);
  EXPECT_EQ(routes.resolve(hexID(1)), endpoint(1));
}

TEST_F(FileConversationRouteStoreTest, DocumentsThatBreakTheRulesAreMalformedAndLeftUntouched) {
  // The rows made from this text differ from a valid document in one place, so the refusal can be
  // traced to that place.
  const std::string good = Document::encode(documentWithRoutes(1, 1, [](std::size_t) { return true; }));
  const auto withKey = [&](const std::string& key) {
    std::string text = good;
    // If the key were not found, replace would throw for a position past the end, so a changed
    // document format cannot let the unaltered text slip through.
    text.replace(text.find(hexID(0)), 32, key);
    return text;
  };
  const std::string upperEndpoint = [&] {
    std::string text = good;
    const std::string id = conversationID(9);
    // The length stays that of a valid id; only the upper-case 'A' breaks the rule.
    text.replace(text.find(id), id.size(), "00000000-0000-4000-8000-00000000000A");
    return text;
  }();
  struct Row {
    const char* name;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"version 3", R"({"version":3,"returnRoutes":{}})"},
      {"version 0", R"({"version":0,"returnRoutes":{}})"},
      {"upper-case key", withKey(std::string(32, 'A'))},
      {"31-character key", R"({"version":2,"returnRoutes":{")" + std::string(31, '0') + R"(":)" +
                               good.substr(good.find(R"({"assignedAt")"))},
      {"key outside 0-9a-f", withKey(std::string(31, '0') + "g")},
      {"upper-case conversation id", upperEndpoint},
      {"an answer that is no event id",
       [&] {
         std::string text = good;
         // Replacing zero characters inserts the new member before "pinned". Its value has the 32
         // characters of an event id but the wrong case.
         text.replace(text.find(R"("pinned")"), 0, R"("answeredBy":")" + std::string(32, 'A') + R"(",)");
         return text;
       }()},
      {"latest breaking the rules",
       R"({"version":2,"latest":{"provider":"codex","conversationID":"x","workspace":"/w","label":"l","observedAt":1},)"
       R"("returnRoutes":{}})"},
  };
  // These documents have the right JSON shape and break a rule about values, which is reported as
  // the store's own malformed case.
  for (const auto& row : rows) {
    placeRoutesFile(row.bytes);
    expectEveryOperationRefused(RouteCase::malformed, row.name);
  }
}

TEST_F(FileConversationRouteStoreTest, JSONThatIsNoRoutesDocumentPassesTheReadersErrorOn) {
  // Here the JSON is cut short, lacks a member or has one of the wrong type, so decoding fails
  // before the rules on values come into play and the error is of another type.
  for (const std::string& bytes : {std::string("{"), std::string(R"({"returnRoutes":{}})"),
                                  std::string(R"({"version":"2","returnRoutes":{}})"), std::string(R"({"version":2})"),
                                  std::string(R"({"version":2,"returnRoutes":{"a":{"endpoint":{}}}})"),
                                  [] {
                                    std::string text = Document::encode(
                                        documentWithRoutes(1, 1, [](std::size_t) { return false; }));
                                    text.replace(text.find(R"("pinned")"), 0, R"("answeredBy":7,)");
                                    return text;
                                  }(),
                                  std::string("[]")}) {
    placeRoutesFile(bytes);
    EXPECT_THROW(store().snapshot(), StoreFileIO::StoredJSONDecodingError) << bytes;
    // A change has to read the old document first. Were the unreadable file taken for an empty
    // one, this call would overwrite it.
    EXPECT_THROW(store().bindLatest(endpoint(1)), StoreFileIO::StoredJSONDecodingError) << bytes;
    EXPECT_EQ(contents(routesFile()), bytes);
  }
}

TEST_F(FileConversationRouteStoreTest, RouteCountIsCappedAtTheStoredLimitOnReading) {
  placeRoutesFile(Document::encode(documentWithRoutes(65536, 1, [](std::size_t) { return true; })));
  // The limit itself is allowed. Reading also trims nothing: all 65,536 routes are reported
  // although this store retains 4,096.
  EXPECT_EQ(store().snapshot().returnRouteCount, 65536);
  placeRoutesFile(Document::encode(documentWithRoutes(65537, 1, [](std::size_t) { return true; })));
  expectCase<ConversationRouteError>([&] { store().snapshot(); }, RouteCase::malformed, "65,537 routes");
}

TEST_F(FileConversationRouteStoreTest, UnsafeRoutesFilesAreRefusedAndLeftUnchanged) {
  const std::string good = R"({"version":2,"returnRoutes":{}})";
  // Trailing spaces are legal JSON whitespace, so the padding changes the size and nothing else.
  // The text fills exactly 33,554,432 bytes; one more space passes the cap.
  const std::string padded = good + std::string(33554432 - good.size(), ' ');

  placeRoutesFile(padded);  // exactly the cap
  EXPECT_EQ(store().snapshot().returnRouteCount, 0);

  placeRoutesFile(padded + " ");
  expectEveryOperationRefused(RouteCase::insecureStorage, "33,554,433 bytes");

  placeRoutesFile(good, 0644);
  expectEveryOperationRefused(RouteCase::insecureStorage, "mode 0644");
  // The loose mode is reported and left as it was, unlike that of the directory, which the store
  // tightens itself.
  EXPECT_EQ(modeOf(routesFile()), 0644u);

  fs::remove(routesFile());
  const fs::path target = temp_.path() / "elsewhere.json";
  // The target would be accepted in its own right, with good content and mode 0600, so the refusal
  // is due to the link.
  writeFile(target, good, 0600);
  fs::create_symlink(target, routesFile());
  expectEveryOperationRefused(RouteCase::insecureStorage, "symbolic link");
  EXPECT_TRUE(fs::is_symlink(routesFile()));

  fs::remove(routesFile());
  fs::create_directory(routesFile());
  expectEveryOperationRefused(RouteCase::insecureStorage, "directory");
}

TEST_F(FileConversationRouteStoreTest, ALinkToNothingCountsAsNoFile) {
  fs::create_directories(root());
  ::chmod(root().c_str(), 0700);
  fs::create_symlink(temp_.path() / "missing.json", routesFile());
  auto routes = store();
  EXPECT_EQ(routes.snapshot().returnRouteCount, 0);
  // The rename that ends a write replaces the link itself. Writing through it would have created
  // missing.json outside the directory.
  routes.bindLatest(endpoint(1));
  EXPECT_FALSE(fs::is_symlink(routesFile()));
  EXPECT_FALSE(fs::exists(temp_.path() / "missing.json"));
  EXPECT_EQ(routes.snapshot().latest, endpoint(1));
}

TEST_F(FileConversationRouteStoreTest, DirectoryIsTightenedOrRefused) {
  fs::create_directories(root());
  ::chmod(root().c_str(), 0755);
  // Even a read tightens the directory, so the mode is put right before anything is changed.
  store().snapshot();
  EXPECT_EQ(modeOf(root()), 0700u);

  fs::remove_all(root());
  const fs::path real = temp_.path() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  // The target is a private directory that would do by itself, so being a link is the only thing
  // wrong with the root.
  fs::create_symlink(real, root());
  expectEveryOperationRefused(RouteCase::insecureStorage, "linked directory");
  // Nothing was created through the link, not even a lock file.
  EXPECT_TRUE(fs::is_empty(real));

  fs::remove(root());
  writeFile(root(), "", 0600);
  expectEveryOperationRefused(RouteCase::insecureStorage, "file in place of the directory");
}

TEST_F(FileConversationRouteStoreTest, AReadOnlyDirectoryIsAStorageFailureOfItsOwn) {
  // A sandbox shows the home read-only: the directory cannot be written, which is no unsafe one.
  // A child remounts it read-only in a mount namespace of its own (which needs root) and reports
  // through its status: 0 for storage(EROFS), 1 for anything else, 2 without the mount.
  store().snapshot();
  // The child leaves through _exit on every path, so it neither runs the remaining tests nor
  // destroys the fixture, which would delete the directory the parent still uses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string folder = root().string();
    // The order matters. The namespace comes first, and private propagation keeps the later mounts
    // from reaching the parent's. The folder is then bound onto itself to become a mount of its
    // own, and a second call makes it read-only, since Linux does not apply that flag while
    // creating the bind.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(2);
    }
    try {
      // Returning normally is a failure too: control then falls through to the exit with status 1.
      store().bindLatest(endpoint(1));
    } catch (const ConversationRouteError& error) {
      ::_exit(error == ConversationRouteError::storage(EROFS) ? 0 : 1);
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 says that the mount could not be set up, which tells nothing about the store, so the
  // test is skipped instead of failed.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private read-only mount can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileConversationRouteStoreTest, FilesAndDirectoriesOfAnotherOwnerAreRefused) {
  // Root can read the file whoever owns it, so the refusal below comes from the ownership check
  // and not from a failed open.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  placeRoutesFile(R"({"version":2,"returnRoutes":{}})");
  ASSERT_EQ(::chown(routesFile().c_str(), 65534, 65534), 0);
  expectEveryOperationRefused(RouteCase::insecureStorage, "another owner");

  fs::remove_all(root());
  // remove_all took the last directory only; its parents are still there, so creating one level is
  // enough.
  fs::create_directory(root());
  ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
  expectEveryOperationRefused(RouteCase::insecureStorage, "directory of another owner");
}

TEST_F(FileConversationRouteStoreTest, UnsafeLockFilesAreRefused) {
  fs::create_directories(root());
  ::chmod(root().c_str(), 0700);
  writeFile(root() / "routes.lock", "", 0644);
  // A lock file that opens but has loose permissions is insecure storage, while the two below
  // cannot be opened at all and are reported with the system's error number.
  expectEveryOperationRefused(RouteCase::insecureStorage, "lock mode 0644");

  fs::remove(root() / "routes.lock");
  writeFile(temp_.path() / "lock-target", "", 0600);
  fs::create_symlink(temp_.path() / "lock-target", root() / "routes.lock");
  auto routes = store();
  try {
    routes.snapshot();
    ADD_FAILURE() << "a linked lock file was used";
  } catch (const ConversationRouteError& error) {
    // ELOOP is what open reports for a final link it was told not to follow, so the target was not
    // opened.
    EXPECT_EQ(error, ConversationRouteError::storage(ELOOP));
  }

  fs::remove(root() / "routes.lock");
  fs::create_directory(root() / "routes.lock");
  try {
    routes.snapshot();
    ADD_FAILURE() << "a directory served as lock file";
  } catch (const ConversationRouteError& error) {
    // A directory cannot be opened for writing, which gives EISDIR.
    EXPECT_EQ(error, ConversationRouteError::storage(EISDIR));
  }
}

TEST_F(FileConversationRouteStoreTest, AStatusThatCannotBeReadIsInsecureForTheFileAndStorageForTheDirectory) {
  // Leaves a directory, a lock file and a routes file in good order, so the injected error is all
  // that can go wrong in the helper.
  store().recordOutbound(hexID(1), endpoint(1));
  const std::string before = contents(routesFile());
  // A snapshot in a process whose status reads of one name fail with EIO.
  const auto snapshotFailing = [this](const std::string& name) {
    CorvaneTesting::RunOptions options;
    // The helper is told the store's root, the name whose status reads shall fail and the error
    // number to fail them with.
    options.arguments = {root().string(), name, std::to_string(EIO)};
    options.environment = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    const auto result = CorvaneTesting::runProgram(ZOZORID_FAILING_STATUS_HELPER, options);
    EXPECT_EQ(result.status, 0) << result.standardError;
    return result.standardOutput;
  };
  // The control run: a name the store does not look at changes nothing, so the two failures below
  // are due to the injected error.
  EXPECT_EQ(snapshotFailing("elsewhere"), "ok\n");
  EXPECT_EQ(snapshotFailing("routes.json"), "insecureStorage\n");
  EXPECT_EQ(snapshotFailing(root().filename().string()), "storage: EIO\n");
  EXPECT_EQ(contents(routesFile()), before);
}

TEST_F(FileConversationRouteStoreTest, AWriteStoppedBeforeItsRenameLeavesTheOldFileAndNoTemporary) {
  auto routes = store();
  routes.recordOutbound(hexID(1), endpoint(1));
  const std::string before = contents(routesFile());
  // The last argument is called when the new content is ready but not yet renamed into place.
  // Throwing there stands for a write cut off at its latest point.
  FileConversationRouteStore stopped(root(), 4096, 65536, [this] { return now_; },
                                     [] { throw std::runtime_error("stopped before the rename"); });
  // The hook's own exception reaches the caller unchanged, not wrapped in a
  // ConversationRouteError.
  EXPECT_THROW(stopped.recordOutbound(hexID(2), endpoint(2)), std::runtime_error);
  EXPECT_EQ(contents(routesFile()), before);
  EXPECT_TRUE(namesWithPrefix(root(), ".routes-").empty());
  // The lock was given back: the next operation goes through.
  routes.recordOutbound(hexID(2), endpoint(2));
  EXPECT_EQ(routes.snapshot().returnRouteCount, 2);
}

TEST_F(FileConversationRouteStoreTest, ADocumentThatWouldPassTheSizeCapIsNotWritten) {
  // Pinned routes with the largest texts, as many as fit under the cap.
  const LocalConversationEndpoint wide(LocalConversationProvider::codex, conversationID(1), std::string(4096, 'w'),
                                       std::string(160, 'l'), 1, std::nullopt);
  PersistedConversationRoutes document;
  // Encodes a document of the given number of equal routes, to measure how its size grows.
  const auto sizeWith = [&](std::size_t count) {
    PersistedConversationRoutes probe;
    for (std::size_t index = 0; index < count; ++index) {
      probe.returnRoutes.insert_or_assign(hexID(static_cast<unsigned>(index)), PersistedRoute{wide, 1, true});
    }
    return Document::encode(probe).size();
  };
  const std::size_t base = sizeWith(1);
  const std::size_t perRoute = sizeWith(2) - base;
  // The first route costs base bytes and each further one perRoute, comma included. With a cap of
  // 100, a base of 30 and 20 per route this gives 1 + 70 / 20 = 4 routes in 90 bytes, and a fifth
  // would make 110.
  const std::size_t count = 1 + (33554432 - base) / perRoute;
  for (std::size_t index = 0; index < count; ++index) {
    document.returnRoutes.insert_or_assign(hexID(static_cast<unsigned>(index)), PersistedRoute{wide, 1, true});
  }
  const std::string bytes = Document::encode(document);
  // These two checks confirm the arithmetic: the document fits, and one more route of the same
  // size would not.
  ASSERT_LE(bytes.size(), 33554432u);
  ASSERT_GT(bytes.size() + perRoute, 33554432u);
  placeRoutesFile(bytes);

  // Retaining 65,536 routes keeps trimming by count from making room, so the size cap is what the
  // next call meets.
  auto routes = store(65536, 65536);
  // The id of 32 'f's is not among those stored, so this adds a route instead of replacing one,
  // and the same endpoint becomes the latest as well.
  expectCase<ConversationRouteError>([&] { routes.recordOutbound(std::string(32, 'f'), wide); }, RouteCase::malformed,
                                     "past the cap");
  EXPECT_EQ(contents(routesFile()), bytes);
  EXPECT_TRUE(namesWithPrefix(root(), ".routes-").empty());
}

TEST_F(FileConversationRouteStoreTest, ProcessesContendingForTheLockLoseNoChange) {
  store().snapshot();  // the directory exists before the children race
  // Each child opens the store for itself, so only the lock file orders their reads and writes.
  const auto statuses = runInChildren(4, [this](int child) {
    FileConversationRouteStore routes(root(), 4096, 65536);
    for (unsigned index = 0; index < 25; ++index) {
      // Child 2, for example, records ids 200 to 224 here and 250 to 274 below. No two ids meet,
      // so the total must be 4 * 50 = 200, and a change overwritten by another process would show
      // as a lower count.
      routes.recordOutbound(hexID(static_cast<unsigned>(child) * 100 + index), endpoint(static_cast<unsigned>(child)));
      routes.assignInbound(hexID(static_cast<unsigned>(child) * 100 + index + 50), std::nullopt);
    }
  });
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(store().snapshot().returnRouteCount, 200);
}

TEST_F(FileConversationRouteStoreTest, ConcurrencyStoreObjectsOfOneProcessFollowOneAnother) {
  FileConversationRouteStore shared(root(), 4096, 65536);
  std::vector<std::jthread> threads;
  for (unsigned thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&, thread] {
      FileConversationRouteStore own(root(), 4096, 65536);
      // Threads 0 and 2 work through the same object, 1 and 3 through their own, so sharing an
      // object and sharing just the file are tested at once.
      FileConversationRouteStore& routes = thread % 2 == 0 ? shared : own;
      for (unsigned index = 0; index < 20; ++index) {
        routes.recordOutbound(hexID(thread * 100 + index), endpoint(thread));
      }
    });
  }
  // Joins the threads, so all 4 * 20 records are complete before they are counted.
  threads.clear();
  EXPECT_EQ(store().snapshot().returnRouteCount, 80);
}

TEST_F(FileConversationRouteStoreTest, ConcurrencyAWaitForAHeldLockEndsOnAStopRequest) {
  store().snapshot();
  // Another holder keeps the lock, as a hung process of the profile would.
  const int holder = ::open((root() / "routes.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // flock belongs to the open file description, so this lock also blocks the store's own
  // descriptor within the same process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::promise<std::string> outcome;
  // Waiting on the future allows a time limit, which joining the thread would not.
  auto ended = outcome.get_future();
  std::jthread waiter([&](std::stop_token stop) {
    try {
      // The store is a temporary, so its descriptors are gone by the time the thread is joined.
      store().recordOutbound(hexID(1), endpoint(1), stop);
      outcome.set_value("recorded");
    } catch (const DevavuzIdevadid::CancellationError&) {
      outcome.set_value("cancelled");
    } catch (const std::exception& error) {
      outcome.set_value(error.what());
    }
  });
  // The stop is asked for only once the waiter has opened the lock file of its own: it is past the
  // check on entry, so only the wait itself can honour the stop.
  while (openDescriptorsOf(root() / "routes.lock") < 2) std::this_thread::yield();
  waiter.request_stop();
  // A wait that ignored the stop would hold on for good; past a generous bound the holder lets go
  // so that the failure is reported instead of hanging the run.
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::flock(holder, LOCK_UN);
    // The lock was released just before, so the waiter can finish and the get() below returns.
    ADD_FAILURE() << "the wait for the lock did not end on the stop request";
  }
  EXPECT_EQ(ended.get(), "cancelled");
  // The waiter must be gone before the lock is taken again below; after the fallback above it may
  // be holding it.
  waiter.join();
  // The cancelled call wrote nothing, and the snapshot at the start created the directory and the
  // lock file but no routes file.
  EXPECT_FALSE(fs::exists(routesFile()));
  ::flock(holder, LOCK_EX);

  // Without a stop the waiter gets the lock once the holder lets go.
  std::jthread patient([&] { store().recordOutbound(hexID(2), endpoint(2)); });
  ::flock(holder, LOCK_UN);
  // It makes no difference whether this thread began to wait before or after the release: in both
  // orders it gets the lock and records.
  patient.join();
  ::close(holder);
  EXPECT_EQ(store().resolve(hexID(2)), endpoint(2));
}

}  // namespace
}  // namespace ZozoridOziza
