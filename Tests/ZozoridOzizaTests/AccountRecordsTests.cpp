#include "ZozoridOziza/AccountRecords.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;

const AccountRecordsOwner anaOwner{std::string(32, 'a'), std::string(32, '1')};
const AccountRecordsOwner brunoOwner{std::string(32, 'b'), std::string(32, '2')};

void writeRecord(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string readRecord(const fs::path& file) {
  std::ifstream stream(file);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

mode_t recordMode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every file under `root`, relative to it, with its content.
std::map<std::string, std::string> recordFilesUnder(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = readRecord(entry.path());
  }
  return files;
}

// A profile's state root as an account leaves it: a record in every folder of the account, and the
// files that are not the account's (credentials, catalog, the runtime's lock, the node socket).
void fillAccountRecords(const fs::path& state, const std::string& tag) {
  for (const std::string& folder : AccountRecords::accountFolders()) writeRecord(state / folder / "record.json", tag);
  writeRecord(state / "credentials" / "device-identity.json", "credentials");
  writeRecord(state / "registration" / "mcp-registration-catalog.json", "catalog");
  writeRecord(state / "authority" / "runtime.lock", "");
}

TEST(AccountRecords, SetAsideMovesEachAccountFolderIntoAnOwnerOnlyFolderOfTheAccountAndDevice) {
  CorvaneTesting::TemporaryDirectory temp("corvane-records");
  const fs::path state = temp.path() / "v1";
  fillAccountRecords(state, "anaOwner");
  // Written by an older build under a wider umask: what stays of an account is the owner's alone.
  fs::permissions(state / "messages" / "record.json", fs::perms::others_read, fs::perm_options::add);
  ASSERT_TRUE(AccountRecords::claim(state, anaOwner).empty());

  // A store outside the profile that holds the account's records too (the rejected envelopes an
  // earlier release kept for every profile) goes into the same folder, under the name it is given.
  const fs::path shared = temp.path() / "rejected-envelopes";
  writeRecord(shared / "record.json", "anaOwner's rejected");

  EXPECT_TRUE(
      AccountRecords::setAside(state, anaOwner, AccountRecords::accountFolders(), {{"shared-rejected", shared}}).empty());
  const fs::path aside = AccountRecords::setAsideRoot(state) / (anaOwner.accountID + "-" + anaOwner.deviceID);
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_EQ(readRecord(aside / "shared-rejected" / "record.json"), "anaOwner's rejected");
  for (const std::string& folder : AccountRecords::accountFolders()) {
    EXPECT_FALSE(fs::exists(state / folder)) << folder;
    EXPECT_EQ(readRecord(aside / folder / "record.json"), "anaOwner") << folder;
  }
  EXPECT_EQ(recordMode(AccountRecords::setAsideRoot(state)), 0700u);
  EXPECT_EQ(recordMode(aside), 0700u);
  EXPECT_EQ(recordMode(aside / "messages" / "record.json"), 0600u);
  EXPECT_TRUE(fs::exists(state / "credentials" / "device-identity.json")) << "not a record of the stores";
  EXPECT_TRUE(fs::exists(state / "registration" / "mcp-registration-catalog.json"));
  EXPECT_TRUE(fs::exists(state / "authority" / "runtime.lock"));
  // The owner stays recorded: what a process of Ana's still wrote after this is set aside as hers by
  // the next account's claim.
  EXPECT_EQ(AccountRecords::recordedOwner(state), anaOwner);

  // The same account and device set aside again (the rest of a sign-out finished at a launch): the
  // second part goes beside the first, which stays whole. Without an owner: a name of its own.
  writeRecord(state / "messages" / "record.json", "anaOwner, later");
  EXPECT_TRUE(AccountRecords::setAside(state, anaOwner, AccountRecords::accountFolders()).empty());
  writeRecord(state / "invocations" / "record.json", "unknown");
  EXPECT_TRUE(AccountRecords::setAside(state, std::nullopt, AccountRecords::accountFolders()).empty());
  EXPECT_EQ(readRecord(aside / "messages" / "record.json"), "anaOwner");
  std::map<std::string, std::string> besides;
  for (const auto& entry : fs::directory_iterator(AccountRecords::setAsideRoot(state))) {
    if (entry.path() != aside) besides.merge(recordFilesUnder(entry.path()));
  }
  EXPECT_EQ(besides, (std::map<std::string, std::string>{{"messages/record.json", "anaOwner, later"},
                                                          {"invocations/record.json", "unknown"}}));
  std::size_t unknown = 0;
  for (const auto& entry : fs::directory_iterator(AccountRecords::setAsideRoot(state))) {
    unknown += entry.path().filename().string().rfind("unknown-", 0) == 0;
  }
  EXPECT_EQ(unknown, 1u);
}

// The runtime of an account claims the profile's stores before it reads them: another account's or
// another device's records are set aside under their owner, the same owner's stay where they are.
// Records without an owner file (an earlier release's, whose sign-out wrote none) are the resuming
// device's; a new device (an enrolment or a sign-in, whatever its account) sets them aside.
TEST(AccountRecords, ClaimSetsAsideAnotherOwnersRecordsAndKeepsItsOwn) {
  const AccountRecordsOwner anaOnANewDevice{anaOwner.accountID, std::string(32, '3')};
  using Road = AccountRecords::ClaimRoad;
  const struct {
    const char* name;
    std::optional<AccountRecordsOwner> recorded;  // none: no owner file
    AccountRecordsOwner claimant;
    Road road;
    bool setAside;
  } cases[] = {
      {"the same account and device", anaOwner, anaOwner, Road::resumingDevice, false},
      {"another account", anaOwner, brunoOwner, Road::resumingDevice, true},
      {"another account enrolling", anaOwner, brunoOwner, Road::newDevice, true},
      {"the same account on a new device", anaOwner, anaOnANewDevice, Road::newDevice, true},
      {"records from before owners were kept, resumed", std::nullopt, brunoOwner, Road::resumingDevice, false},
      {"records from before owners were kept, another sign-in", std::nullopt, brunoOwner, Road::newDevice, true},
      {"records from before owners were kept, their account again", std::nullopt, anaOnANewDevice, Road::newDevice,
       true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CorvaneTesting::TemporaryDirectory temp("corvane-records");
    const fs::path state = temp.path() / "v1";
    if (row.recorded) {
      ASSERT_TRUE(AccountRecords::claim(state, *row.recorded).empty());
    }
    fillAccountRecords(state, "first");

    EXPECT_TRUE(AccountRecords::claim(state, row.claimant, row.road).empty());
    EXPECT_EQ(AccountRecords::recordedOwner(state), row.claimant);
    for (const std::string& folder : AccountRecords::accountFolders()) {
      EXPECT_EQ(fs::exists(state / folder), !row.setAside) << folder;
    }
    if (!row.setAside) {
      EXPECT_FALSE(fs::exists(AccountRecords::setAsideRoot(state)));
      continue;
    }
    // Under the owner that wrote them, or a name of their own when none is known.
    const std::string name = row.recorded ? row.recorded->accountID + "-" + row.recorded->deviceID : "unknown-";
    std::map<std::string, std::string> aside;
    for (const auto& entry : fs::directory_iterator(AccountRecords::setAsideRoot(state))) {
      EXPECT_EQ(entry.path().filename().string().rfind(name, 0), 0u) << entry.path();
      aside.merge(recordFilesUnder(entry.path()));
    }
    EXPECT_EQ(aside.size(), AccountRecords::accountFolders().size());
    EXPECT_EQ(aside["messages/record.json"], "first");
  }
}

// An owner file that is there but cannot be read names nobody: not another owner. The resuming
// device neither takes the records nor sets them aside (they may be its own parked messages, its
// queued reports, its ledger): the claim stops and names the file. A new device, whose records they
// never are, sets them aside under a name of their own.
TEST(AccountRecords, ADamagedOwnerFileStopsTheResumingDeviceAndNamesTheFile) {
  enum class Form { appended, cutShort, widened, tooLarge, link, fifo, folder };
  const struct {
    const char* name;
    Form form;
    int error;
    // What the person reads is wrong with it.
    const char* reason;
  } damages[] = {
      {"bytes appended", Form::appended, EBADMSG, "su contenido no es válido"},
      {"cut short", Form::cutShort, EBADMSG, "su contenido no es válido"},
      {"readable by others", Form::widened, EACCES, "otros usuarios pueden leerlo o escribirlo"},
      {"too large", Form::tooLarge, EFBIG, "es demasiado grande (5000 bytes)"},
      {"a link to a good owner file", Form::link, ELOOP, "es un enlace, no un archivo"},
      {"a FIFO", Form::fifo, EINVAL, "es una tubería con nombre (FIFO), no un archivo"},
      {"a folder", Form::folder, EISDIR, "es una carpeta, no un archivo"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    CorvaneTesting::TemporaryDirectory temp("corvane-records");
    const fs::path state = temp.path() / "v1";
    ASSERT_TRUE(AccountRecords::claim(state, anaOwner).empty());
    fillAccountRecords(state, "anaOwner");
    const fs::path owner = AccountRecords::ownerFile(state);
    switch (damage.form) {
      case Form::appended: std::ofstream(owner, std::ios::app) << "\nstray"; break;
      case Form::cutShort: std::ofstream(owner, std::ios::trunc) << "{\"account_id\":"; break;
      case Form::widened: fs::permissions(owner, fs::perms::others_read, fs::perm_options::add); break;
      case Form::tooLarge: std::ofstream(owner, std::ios::trunc) << std::string(5000, ' '); break;
      case Form::link:
        fs::rename(owner, temp.path() / "good-owner.json");
        fs::create_symlink(temp.path() / "good-owner.json", owner);
        break;
      case Form::fifo:
        fs::remove(owner);
        ASSERT_EQ(::mkfifo(owner.c_str(), 0600), 0);
        break;
      case Form::folder:
        fs::remove(owner);
        fs::create_directory(owner);
        break;
    }

    try {
      AccountRecords::claim(state, anaOwner, AccountRecords::ClaimRoad::resumingDevice);
      ADD_FAILURE() << "claimed over a damaged owner file";
    } catch (const AccountRecords::RecordsNotClaimed& error) {
      EXPECT_EQ(error.cause(), AccountRecords::RecordsNotClaimed::Cause::ownerFileUnreadable);
      EXPECT_EQ(error.path(), owner);
      EXPECT_EQ(error.code().value(), damage.error);
      EXPECT_EQ(error.sentence(), "Corvane no puede arrancar en este equipo: no puede leer el archivo " +
                                      owner.string() + " (" + damage.reason +
                                      "). Revisa el archivo y vuelve a intentarlo.");
    }
    EXPECT_FALSE(fs::exists(AccountRecords::setAsideRoot(state)));
    EXPECT_EQ(readRecord(state / "messages" / "record.json"), "anaOwner");

    // A folder cannot be replaced by the new owner file: a new device is stopped before it is paired
    // (the proof that the records can be written), with the same words.
    if (damage.form == Form::folder) {
      try {
        AccountRecords::proveWritable(state, owner.filename().string());
        ADD_FAILURE() << "a folder where the owner file goes passed the proof";
      } catch (const AccountRecords::RecordsNotClaimed& error) {
        EXPECT_EQ(error.path(), owner);
        EXPECT_EQ(error.code().value(), EISDIR);
        EXPECT_NE(error.sentence().find("(es una carpeta, no un archivo)"), std::string::npos) << error.sentence();
      }
      continue;
    }
    EXPECT_NO_THROW(AccountRecords::proveWritable(state, owner.filename().string()));
    EXPECT_TRUE(AccountRecords::claim(state, brunoOwner, AccountRecords::ClaimRoad::newDevice).empty());
    EXPECT_FALSE(fs::exists(state / "messages"));
    EXPECT_EQ(AccountRecords::recordedOwner(state), brunoOwner);
    for (const auto& entry : fs::directory_iterator(AccountRecords::setAsideRoot(state))) {
      EXPECT_EQ(entry.path().filename().string().rfind("unknown-", 0), 0u);
      EXPECT_EQ(readRecord(entry.path() / "messages" / "record.json"), "anaOwner");
    }
  }
}

// Records that cannot be set aside are told folder by folder, and the owner stays recorded: the next
// claim tries again, and no runtime takes the profile as its own meanwhile.
TEST(AccountRecords, AFolderThatCannotBeMovedIsToldAndTheClaimFails) {
  CorvaneTesting::TemporaryDirectory temp("corvane-records");
  const fs::path state = temp.path() / "v1";
  ASSERT_TRUE(AccountRecords::claim(state, anaOwner).empty());
  fillAccountRecords(state, "anaOwner");
  // The folder the records would go into cannot be made: a file stands where it would be.
  writeRecord(AccountRecords::setAsideRoot(state), "in the way");

  const auto failures = AccountRecords::claim(state, brunoOwner);
  ASSERT_EQ(failures.size(), AccountRecords::accountFolders().size());
  EXPECT_EQ(failures.front().folder, "messages");
  EXPECT_NE(failures.front().error, 0);
  EXPECT_EQ(failures.front().path, AccountRecords::setAsideRoot(state)) << "what stands in the way";
  EXPECT_EQ(AccountRecords::recordedOwner(state), anaOwner);
  EXPECT_TRUE(fs::exists(state / "messages" / "record.json"));
}

// The set-aside folder is used only when it is a real folder of the person's own: a link there would
// send an account's records wherever it points, and another user's folder would hand them over.
// Nothing is moved then, and the claim fails naming the folder.
TEST(AccountRecords, RecordsGoAsideOnlyIntoARealFolderOfThePersonsOwn) {
  const struct {
    const char* name;
    std::function<bool(const fs::path& setAside, const fs::path& elsewhere)> place;  // false: cannot be made here
    int error;
  } cases[] = {
      {"a link to a folder elsewhere",
       [](const fs::path& setAside, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, setAside);
         return true;
       },
       ENOTDIR},
      {"a link to nowhere",
       [](const fs::path& setAside, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, setAside);
         return true;
       },
       ENOTDIR},
      {"another user's folder",
       [](const fs::path& setAside, const fs::path&) {
         fs::create_directories(setAside);
         return ::chown(setAside.c_str(), ::geteuid() + 1, ::getegid()) == 0;
       },
       EACCES},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CorvaneTesting::TemporaryDirectory temp("corvane-records");
    const fs::path state = temp.path() / "v1";
    const fs::path elsewhere = temp.path() / "elsewhere";
    ASSERT_TRUE(AccountRecords::claim(state, anaOwner).empty());
    fillAccountRecords(state, "anaOwner");
    if (!row.place(AccountRecords::setAsideRoot(state), elsewhere)) {
      std::cout << "skipped: " << row.name << " cannot be made by this user\n";
      continue;
    }

    const auto failures = AccountRecords::claim(state, brunoOwner);
    ASSERT_EQ(failures.size(), AccountRecords::accountFolders().size());
    EXPECT_EQ(failures.front().error, row.error);
    EXPECT_EQ(failures.front().path, AccountRecords::setAsideRoot(state));
    EXPECT_EQ(readRecord(state / "messages" / "record.json"), "anaOwner");
    EXPECT_EQ(AccountRecords::recordedOwner(state), anaOwner);
    EXPECT_TRUE(recordFilesUnder(elsewhere).empty()) << "nothing went where the link points";
  }
}

TEST(PendingSignOut, TheMarkNamesTheAccountUntilItIsCleared) {
  CorvaneTesting::TemporaryDirectory temp("corvane-records");
  const fs::path state = temp.path() / "v1";
  EXPECT_FALSE(PendingSignOut::pending(state));
  PendingSignOut::mark(state, anaOwner);
  ASSERT_TRUE(PendingSignOut::pending(state));
  EXPECT_EQ(PendingSignOut::pending(state)->owner, anaOwner);
  EXPECT_EQ(recordMode(PendingSignOut::markFile(state)), 0600u);
  PendingSignOut::mark(state, std::nullopt);
  ASSERT_TRUE(PendingSignOut::pending(state));
  EXPECT_FALSE(PendingSignOut::pending(state)->owner);
  // A mark that cannot be read still says that a sign-out was asked for.
  writeRecord(PendingSignOut::markFile(state), "not JSON");
  fs::permissions(PendingSignOut::markFile(state), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(PendingSignOut::pending(state));
  PendingSignOut::clear(state);
  EXPECT_FALSE(PendingSignOut::pending(state));
  EXPECT_NO_THROW(PendingSignOut::clear(state));
}

}  // namespace
}  // namespace ZozoridOziza
