// The records of a profile's stores belong to the account and device that wrote them: a runtime of
// another account, or of the same account on the device it became after signing in again, over the
// same profile never finds them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "EnrolmentTestSupport.hpp"
#include "RuntimeTestSupport.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/DizevuCreationStore.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::AIProvider;
using RuntimeTesting::EnrolledProfile;
using TestSupport::RelayDouble;

const std::string creationAI(32, 'c');

// A 1 MiB tmpfs over a folder for the object's life, which only root can mount; filled up, and freed.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Writes until the disk has no room left.
  void fill() const {
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(error, ENOSPC);
  }
  void free() const { fs::remove(folder_ / "filler"); }
  void makeReadOnly(bool readOnly) const {
    ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), "size=1m"), 0);
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST(AccountRecordsRuntime, AnotherAccountsRuntimeFindsNoneOfTheFirstAccountsRecords) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  const AccountRecordsOwner ana{enrolled.accountID, enrolled.deviceID};
  const fs::path state = enrolled.profile.stateRoot();
  {
    auto runtime = std::make_optional(enrolled.coordinator()->resumePersistedAuthority());
    EXPECT_EQ(AccountRecords::recordedOwner(state), ana);
    runtime->fields().creations->keep({creationAI, "Equipo", AIProvider::codex, ana});
    for (const std::string& folder : AccountRecords::accountFolders()) {
      fs::create_directories(state / folder);
      std::ofstream(state / folder / "record-of-ana") << "ana";
    }
    // What an earlier release kept for every profile, outside the profile's folders.
    fs::create_directories(enrolled.profile.sharedRejectedEnvelopeRoot());
    std::ofstream(enrolled.profile.sharedRejectedEnvelopeRoot() / "record-of-ana") << "ana";
  }

  // Another account enrols on the same profile (a sign-out that left the records where they were:
  // an older build's, or one cut short).
  enrolled.accountID = TestSupport::relayDoubleRandomHex(16);
  enrolled.deviceID = TestSupport::relayDoubleRandomHex(16);
  enrolled.store(1);
  const AccountRecordsOwner carla{enrolled.accountID, enrolled.deviceID};
  const auto runtime = enrolled.coordinator()->resumePersistedAuthority();

  EXPECT_EQ(AccountRecords::recordedOwner(state), carla);
  for (const std::string& folder : AccountRecords::accountFolders()) {
    EXPECT_FALSE(fs::exists(state / folder / "record-of-ana")) << folder;
  }
  EXPECT_FALSE(runtime.fields().creations->pending("Equipo", AIProvider::codex, carla));
  EXPECT_TRUE(runtime.fields().surface->fields().messages->pendingDizevuIDs().empty());
  const fs::path aside = AccountRecords::setAsideRoot(state) / (ana.accountID + "-" + ana.deviceID);
  EXPECT_TRUE(fs::exists(aside / "messages" / "record-of-ana"));
  EXPECT_TRUE(fs::exists(aside / "rejected-envelopes" / "record-of-ana"));
  EXPECT_TRUE(fs::exists(aside / "dizevu-creations" / "dizevu-creations.json"));
  EXPECT_FALSE(fs::exists(enrolled.profile.sharedRejectedEnvelopeRoot()));
  EXPECT_TRUE(fs::exists(aside / "shared-rejected-envelopes" / "record-of-ana"));
}

// A profile signed out by an earlier release: the credentials and catalogs gone, every record left,
// and no owner file (that release wrote none). Whoever signs in next, another account or the same
// one, is a new device: it finds none of those records, which wait aside under a name of their own.
TEST(AccountRecordsRuntime, ASignInAfterAnUpgradeFindsNoneOfTheRecordsAnEarlierSignOutLeft) {
  const struct {
    const char* name;
    const char* email;
    EnrolmentTesting::Mode mode;
  } signIns[] = {
      {"another account", "bruno@example.com", EnrolmentTesting::Mode::registerAccount},
      {"the same account again", "ana@example.com", EnrolmentTesting::Mode::signIn},
  };
  for (const auto& signIn : signIns) {
    SCOPED_TRACE(signIn.name);
    RelayDouble relay;
    EnrolmentTesting::FreshProfile fresh(relay);
    const fs::path state = fresh.profile.stateRoot();
    const fs::path claudeState = fresh.profile.profilesDirectory() / "claude" / "v1";
    AccountRecordsOwner ana;
    {
      auto runtime = fresh.enrol("ana@example.com");
      ana = {CorvaneRaveded::Hex::encode(runtime.accountID()), CorvaneRaveded::Hex::encode(runtime.deviceID())};
      runtime.fields().creations->keep({creationAI, "Equipo", AIProvider::codex, ana});
      for (const std::string& folder : AccountRecords::accountFolders()) {
        fs::create_directories(state / folder);
        std::ofstream(state / folder / "record-of-ana") << "ana";
      }
      // What the Claude node wrote for Ana in the profile "claude", its conversations' routes among it.
      for (const std::string& folder : AccountRecords::claudeNodeFolders()) {
        fs::create_directories(claudeState / folder);
        std::ofstream(claudeState / folder / "record-of-ana") << "ana";
      }
    }
    fs::remove(claudeState / AccountRecords::claudeNodeOwnerFileName());
    // The earlier release's sign-out.
    fs::remove_all(fresh.profile.credentialsRoot());
    fs::remove_all(fresh.profile.registrationRoot());
    fs::remove(AccountRecords::ownerFile(state));

    const auto runtime = fresh.enrol(signIn.email, signIn.mode);
    const AccountRecordsOwner next{CorvaneRaveded::Hex::encode(runtime.accountID()),
                                   CorvaneRaveded::Hex::encode(runtime.deviceID())};
    EXPECT_NE(next.deviceID, ana.deviceID);
    EXPECT_EQ(AccountRecords::recordedOwner(state), next);
    for (const std::string& folder : AccountRecords::accountFolders()) {
      EXPECT_FALSE(fs::exists(state / folder / "record-of-ana")) << folder;
    }
    EXPECT_FALSE(runtime.fields().creations->pending("Equipo", AIProvider::codex, ana));
    EXPECT_FALSE(runtime.fields().creations->pending("Equipo", AIProvider::codex, next));
    EXPECT_TRUE(runtime.fields().surface->fields().messages->pendingDizevuIDs().empty());
    std::size_t asideFolders = 0;
    for (const auto& entry : fs::directory_iterator(AccountRecords::setAsideRoot(state))) {
      ++asideFolders;
      EXPECT_EQ(entry.path().filename().string().rfind("unknown-", 0), 0u) << entry.path();
      EXPECT_TRUE(fs::exists(entry.path() / "messages" / "record-of-ana"));
      EXPECT_TRUE(fs::exists(entry.path() / "dizevu-creations" / "dizevu-creations.json"));
    }
    EXPECT_EQ(asideFolders, 1u);
    for (const std::string& folder : AccountRecords::claudeNodeFolders()) {
      EXPECT_FALSE(fs::exists(claudeState / folder / "record-of-ana")) << folder;
    }
    std::size_t claudeAside = 0;
    for (const auto& entry : fs::directory_iterator(AccountRecords::setAsideRoot(claudeState))) {
      ++claudeAside;
      EXPECT_TRUE(fs::exists(entry.path() / "conversations" / "record-of-ana"));
    }
    EXPECT_EQ(claudeAside, 1u);
  }
}

// An envelope the first account's device could not open, waiting for the relay's deletion in a store
// outside the profile's account folders: the earlier release's store that every profile shared, or
// the store the first account's runtime still holds (a node that has not stopped yet writes there
// after the sign-out, or after the next sign-in). Whoever signs in next, another account or the same
// one as a new device, never asks the relay to delete it, and the record is kept.
TEST(AccountRecordsRuntime, TheNextDeviceNeverSettlesAnEnvelopeTheFirstAccountRejected) {
  enum class Store { earlierReleasesShared, firstRuntimes };
  enum class SignOut { earlierRelease, thisRelease, cutShort };
  enum class Written { beforeSignOut, afterSignOut, afterNextSignIn };
  const struct {
    const char* name;
    Store store;
    SignOut signOut;
    Written written;
  } cases[] = {
      {"an upgrade: the earlier release's sign-out never touched the shared store", Store::earlierReleasesShared,
       SignOut::earlierRelease, Written::beforeSignOut},
      {"a node of the earlier release writes the shared store after the sign-out", Store::earlierReleasesShared,
       SignOut::thisRelease, Written::afterSignOut},
      {"a sign-out cut short before it set anything aside", Store::firstRuntimes, SignOut::cutShort,
       Written::beforeSignOut},
      {"the sign-out", Store::firstRuntimes, SignOut::thisRelease, Written::beforeSignOut},
      {"a straggler after the sign-out", Store::firstRuntimes, SignOut::thisRelease, Written::afterSignOut},
      {"a straggler after the next sign-in", Store::firstRuntimes, SignOut::thisRelease, Written::afterNextSignIn},
  };
  const struct {
    const char* name;
    const char* email;
    EnrolmentTesting::Mode mode;
  } signIns[] = {
      {"another account", "carla@example.com", EnrolmentTesting::Mode::registerAccount},
      {"the same account again", "ana@example.com", EnrolmentTesting::Mode::signIn},
  };
  for (const auto& row : cases) {
    for (const auto& signIn : signIns) {
      SCOPED_TRACE(std::string(row.name) + ", then " + signIn.name);
      RelayDouble relay;
      EnrolmentTesting::FreshProfile fresh(relay);
      const fs::path state = fresh.profile.stateRoot();
      const CorvaneRaveded::RavededEnvelope envelope{TestSupport::relayDoubleRandomHex(16),
                                                     TestSupport::relayDoubleRandomHex(16),
                                                     TestSupport::relayDoubleRandomHex(16),
                                                     "",
                                                     "",
                                                     TestSupport::relayDoubleRandomHex(32),
                                                     0};
      auto first = std::make_optional(fresh.enrol("ana@example.com"));
      const AccountRecordsOwner ana{CorvaneRaveded::Hex::encode(first->accountID()),
                                    CorvaneRaveded::Hex::encode(first->deviceID())};
      std::shared_ptr<RejectedEnvelopeStoring> rejected = first->fields().surface->fields().rejectedEnvelopes;
      if (row.store == Store::earlierReleasesShared) {
        rejected = std::make_shared<FileRejectedEnvelopeStore>(fresh.profile.sharedRejectedEnvelopeRoot());
      }
      const auto reject = [&] { rejected->quarantine(envelope, RejectedEnvelopeReason::invalidEnvelope, 1); };
      if (row.written == Written::beforeSignOut) reject();
      // The runtime ends; its store stays with whatever still writes for it.
      first.reset();

      fs::remove_all(fresh.profile.credentialsRoot());
      fs::remove_all(fresh.profile.registrationRoot());
      switch (row.signOut) {
        case SignOut::earlierRelease: fs::remove(AccountRecords::ownerFile(state)); break;
        case SignOut::thisRelease:
          ASSERT_TRUE(AccountRecords::setAside(state, ana, AccountRecords::accountFolders(),
                                               fresh.profile.outsideAccountFolders())
                          .empty());
          break;
        case SignOut::cutShort: break;
      }
      if (row.written == Written::afterSignOut) reject();

      const auto next = fresh.enrol(signIn.email, signIn.mode);
      if (row.written == Written::afterNextSignIn) reject();
      // The next device's own rejected envelope, which it does settle: the listing below reaches
      // the settlement.
      CorvaneRaveded::RavededEnvelope own = envelope;
      own.id = TestSupport::relayDoubleRandomHex(16);
      next.fields().surface->fields().rejectedEnvelopes->quarantine(own, RejectedEnvelopeReason::invalidEnvelope, 1);
      relay.clearRequests();
      using CorvaneRaveded::JSONValue;
      next.fields().surface->listMessages({{"contract_version", JSONValue::integer(1)},
                                           {"dizevu_id", JSONValue::string(TestSupport::relayDoubleRandomHex(16))},
                                           {"limit", JSONValue::integer(10)}},
                                          std::nullopt);
      EXPECT_EQ(relay.requestsTo("DELETE", "/envelopes/" + own.id).size(), 1u);
      EXPECT_TRUE(relay.requestsTo("DELETE", "/envelopes/" + envelope.id).empty());
      EXPECT_FALSE(next.fields().surface->fields().rejectedEnvelopes->record(envelope.id));
      // Kept, once, wherever it went.
      std::size_t kept = 0;
      for (const auto& entry : fs::recursive_directory_iterator(fresh.temp.path())) {
        if (entry.path().filename() == envelope.id) ++kept;
      }
      EXPECT_EQ(kept, 1u);
    }
  }
}

// A profile whose disk is full or read-only (here a small tmpfs, filled or remounted after the
// start): a sign-in, and a restore, ask nothing of the relay, so no device is paired and no session
// made, and each press says which folder cannot be written and why, in the form and on the
// diagnostic sink (standard error), until the cause is gone.
TEST(AccountRecordsRuntime, AFullOrReadOnlyDiskPairsNothingAndNamesTheFolderUntilTheCauseIsGone) {
  const struct {
    const char* name;
    bool readOnly;
    int error;
    const char* reason;
    const char* message;
  } faults[] = {
      {"a full disk", false, ENOSPC, "no queda espacio en el disco", "No space left on device"},
      {"a read-only disk", true, EROFS, "el disco es de solo lectura", "Read-only file system"},
  };
  const struct {
    const char* name;
    bool restore;
  } roads[] = {{"a sign-in", false}, {"a restore", true}};
  for (const auto& fault : faults) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(fault.name) + ", " + road.name);
      RelayDouble relay;
      EnrolmentTesting::FreshProfile fresh(relay);
      const fs::path state = fresh.profile.stateRoot();
      const SmallDisk disk(state);
      if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (root only)";
      if (road.restore) fresh.enrol("ana@example.com");
      // A read-only disk stops the runtime's lock before anything else: its folder is named.
      const fs::path folder = fault.readOnly ? state / "authority" : state;
      if (fault.readOnly) {
        disk.makeReadOnly(true);
      } else {
        disk.fill();
      }
      relay.clearRequests();
      const auto press = [&] {
        if (road.restore) return fresh.coordinator->restoreAuthority("ana@example.com", EnrolmentTesting::password);
        return fresh.enrol("bruno@example.com");
      };

      for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
          press();
          ADD_FAILURE() << "went on with a disk that cannot be written";
        } catch (const AccountRecords::RecordsNotClaimed& error) {
          EXPECT_EQ(error.cause(), AccountRecords::RecordsNotClaimed::Cause::folderNotWritable);
          EXPECT_EQ(error.path(), folder);
          EXPECT_EQ(error.code().value(), fault.error);
          EXPECT_EQ(error.sentence(), "Corvane no puede arrancar en este equipo: no puede escribir en la carpeta " +
                                          folder.string() + " (" + fault.reason +
                                          "). Libera espacio o revisa sus permisos y vuelve a intentarlo.");
        }
        EXPECT_TRUE(relay.requests().empty()) << "nothing asked of the relay";
      }
      const auto lines = fresh.diagnosticLines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(),
                           "profile folder not writable folder=" + folder.string() + " error=" + fault.message),
                3);

      // The cause gone, the next press goes through, with one pairing for a sign-in.
      if (fault.readOnly) {
        disk.makeReadOnly(false);
      } else {
        disk.free();
      }
      EXPECT_NO_THROW(press());
      EXPECT_EQ(relay.requestsTo("POST", "/pair/request").size(), road.restore ? 0u : 1u);
    }
  }
}

// Records of another account that cannot be set aside stop a sign-in before the relay pairs
// anything: each attempt says which folder and why, and none of them adds a device at the relay
// until the cause is gone.
TEST(AccountRecordsRuntime, RecordsThatCannotBeSetAsidePairNoDeviceUntilTheCauseIsGone) {
  RelayDouble relay;
  EnrolmentTesting::FreshProfile fresh(relay);
  const fs::path state = fresh.profile.stateRoot();
  fs::create_directories(state / "messages");
  std::ofstream(state / "messages" / "record-of-ana") << "ana";
  // Where the records would go, something that is not a folder stands.
  std::ofstream(AccountRecords::setAsideRoot(state)) << "in the way";

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      fresh.coordinator->beginEnrolment(fresh.baseURI(), "bruno@example.com", EnrolmentTesting::password, "1",
                                        "Test Mac", EnrolmentTesting::Mode::registerAccount);
      ADD_FAILURE() << "paired over records it could not set aside";
    } catch (const AccountRecords::RecordsNotClaimed& error) {
      EXPECT_EQ(error.cause(), AccountRecords::RecordsNotClaimed::Cause::folderNotSetAside);
      EXPECT_EQ(error.path(), AccountRecords::setAsideRoot(state));
      EXPECT_EQ(error.code().value(), ENOTDIR);
      EXPECT_EQ(error.sentence().rfind("Corvane no puede arrancar en este equipo: no puede apartar la carpeta " +
                                           error.path().string() + " (no es una carpeta).",
                                       0),
                0u)
          << error.sentence();
    }
    EXPECT_TRUE(relay.requests().empty()) << "nothing asked of the relay";
    EXPECT_FALSE(fresh.coordinator->hasPendingEnrolment());
  }
  const auto lines = fresh.diagnosticLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& line) {
                           return line.find("not set aside folder=" + AccountRecords::setAsideRoot(state).string()) !=
                                  std::string::npos;
                         }),
            lines.end());

  // The cause gone, the next attempt sets the records aside and pairs the one device.
  fs::remove(AccountRecords::setAsideRoot(state));
  const auto runtime = fresh.enrol("bruno@example.com");
  EXPECT_FALSE(fs::exists(state / "messages" / "record-of-ana"));
  EXPECT_EQ(relay.requestsTo("POST", "/pair/request").size(), 1u);
}

}  // namespace
}  // namespace ZozoridOziza
