// The records of a profile's stores belong to the account and device that wrote them: a runtime of
// another account, or of the same account on the device it became after signing in again, over the
// same profile never finds them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "RuntimeTestSupport.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/DizevuCreationStore.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::AIProvider;
using RuntimeTesting::EnrolledProfile;
using TestSupport::RelayDouble;

const std::string creationAI(32, 'c');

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
  EXPECT_TRUE(fs::exists(aside / "dizevu-creations" / "dizevu-creations.json"));
}

}  // namespace
}  // namespace ZozoridOziza
