/*
 * Checks that the stored launch-at-login choice, the switch shown by the flow and the item
 * registered with the desktop stay in step. The preference tests run over a fake login service:
 * they seed its status and the stored value, call restore or set, then read back the switch, the
 * error text, the call counters and what was stored. The autostart tests write real desktop
 * entries below a temporary folder and read them back, and the last test covers which folder
 * layouts count as installed. The moved-install test joins these pieces, running the preference
 * over a real entry.
 */
#include "RadedazAvu/LaunchAtLoginPreference.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "ShellControllerFixture.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using Status = LaunchAtLoginService::Status;
using ShellTesting::FakeLoginService;

// The expected texts are spelled out and compared in full, so changing a word in the preference's
// messages means changing it here too.
constexpr const char* approval = "Activa Corvane en Ajustes del Sistema → Ítems de inicio.";
constexpr const char* moveText =
    "Instala Corvane con cmake --install en ~/.local o /usr/local y abre esa copia para abrirlo al iniciar sesión.";
constexpr const char* enableFailed = "No hemos podido activar el inicio automático.";
constexpr const char* disableFailed = "No hemos podido desactivar el inicio automático.";

class LaunchAtLoginPreferenceTest : public ::testing::Test {
 protected:
  // Builds a new preference at each call, as a new start of the application would. What carries
  // over between two calls in one test lives in the shared service, the defaults and the flow.
  LaunchAtLoginPreference preference(bool installed = true) {
    return LaunchAtLoginPreference(service, defaults, installed);
  }
  // Empty when nothing was ever stored, which the tests keep apart from a stored false.
  std::optional<bool> stored() const { return defaults->boolean("CorvaneZedi.launchAtLoginEnabled"); }

  // Must stay declared before the defaults: members are initialised in order and the defaults take
  // their file path from this folder. Destruction runs in reverse, so the folder also outlasts
  // this pointer to them.
  CorvaneTesting::TemporaryDirectory temp;
  std::shared_ptr<ZozoridOziza::UserDefaults> defaults =
      std::make_shared<ZozoridOziza::UserDefaults>(temp.path() / "preferences.json");
  // Shared with each preference built above, so a test can change the item's status between calls
  // and read the counters afterwards.
  std::shared_ptr<FakeLoginService> service = std::make_shared<FakeLoginService>();
  ZozoridOziza::ConversationFirstPopoverModel flow;
};

TEST_F(LaunchAtLoginPreferenceTest, FirstLaunchRegistersTheItemAndStoresOn) {
  preference().restore(flow);
  EXPECT_TRUE(flow.launchAtLoginEnabled());
  EXPECT_EQ(service->registers, 1);
  // With nothing stored beforehand, the choice counts as on, and it is then written down.
  EXPECT_EQ(stored(), true);
  EXPECT_FALSE(flow.preferenceError());
}

TEST_F(LaunchAtLoginPreferenceTest, StoredOffUnregistersAnEnabledItem) {
  defaults->set("CorvaneZedi.launchAtLoginEnabled", false);
  service->current = Status::enabled;
  preference().restore(flow);
  EXPECT_FALSE(flow.launchAtLoginEnabled());
  EXPECT_EQ(service->unregisters, 1);
  EXPECT_EQ(stored(), false);
}

TEST_F(LaunchAtLoginPreferenceTest, AnItemWaitingForApproval) {
  service->current = Status::requiresApproval;
  service->afterRegister = Status::requiresApproval;
  preference().restore(flow);
  EXPECT_FALSE(flow.launchAtLoginEnabled());
  EXPECT_EQ(flow.preferenceError(), approval);
  // Restoring leaves a waiting item as it is; only the person's own request below opens the system
  // settings.
  EXPECT_EQ(service->registers + service->unregisters, 0);
  preference().set(true, flow);
  EXPECT_EQ(service->settingsOpened, 1);
  EXPECT_FALSE(flow.launchAtLoginEnabled());
  EXPECT_EQ(flow.preferenceError(), approval);
  // Tests for an absent value, not for a stored false: an optional holding false would fail here.
  // A request still waiting for approval leaves no choice behind.
  EXPECT_FALSE(stored());
}

TEST_F(LaunchAtLoginPreferenceTest, ACopyThatIsNotInstalledNeverTouchesTheItem) {
  preference(false).restore(flow);
  // The switch reads on although nothing was registered; only asking for it explicitly turns it
  // off and shows the text about installing.
  EXPECT_TRUE(flow.launchAtLoginEnabled());
  EXPECT_FALSE(flow.preferenceError());
  preference(false).set(true, flow);
  EXPECT_FALSE(flow.launchAtLoginEnabled());
  EXPECT_EQ(flow.preferenceError(), moveText);
  EXPECT_EQ(service->registers, 0);
  EXPECT_FALSE(stored());
}

TEST_F(LaunchAtLoginPreferenceTest, FailuresShowTheRealStateAndTheirText) {
  service->failChange = true;
  preference().set(true, flow);
  EXPECT_FALSE(flow.launchAtLoginEnabled());
  // The value stored is the state the item really has, not the one asked for: on was requested,
  // the change failed, so off is kept.
  EXPECT_EQ(stored(), false);
  EXPECT_EQ(flow.preferenceError(), enableFailed);

  // The mirror case: switching off fails, so the item is still enabled and both the switch and the
  // stored value stay on.
  service->current = Status::enabled;
  preference().set(false, flow);
  EXPECT_TRUE(flow.launchAtLoginEnabled());
  EXPECT_EQ(stored(), true);
  EXPECT_EQ(flow.preferenceError(), disableFailed);

  // Registered but still off afterwards.
  service->failChange = false;
  service->current = Status::notRegistered;
  // The fake now accepts the registration but reports this status after it. Success is judged by
  // the status read back, so a call without an error can still end in the failure text.
  service->afterRegister = Status::notRegistered;
  preference().set(true, flow);
  EXPECT_EQ(flow.preferenceError(), enableFailed);
  EXPECT_EQ(stored(), false);
}

TEST_F(LaunchAtLoginPreferenceTest, TurningOffAnUnregisteredItemCallsNothingAndStoresOff) {
  // An error left from before, to show that a successful change clears it.
  flow.setPreferenceError(std::string("old"));
  preference().set(false, flow);
  EXPECT_EQ(service->unregisters, 0);
  EXPECT_EQ(stored(), false);
  EXPECT_FALSE(flow.preferenceError());
}

// An enabled item left by a copy that was moved or removed is written again for the running copy, but
// only by an installed copy, only while the person wants it on, and a failure says so.
TEST_F(LaunchAtLoginPreferenceTest, AnEnabledItemOfAnotherCopyIsWrittenForThisOne) {
  service->current = Status::enabled;
  // The item is enabled but starts some other copy, which the status alone does not tell.
  service->startsThis = false;
  preference(false).restore(flow);
  EXPECT_EQ(service->registers, 0) << "a copy outside an installed prefix never touches the item";
  EXPECT_TRUE(flow.launchAtLoginEnabled());

  preference().restore(flow);
  EXPECT_EQ(service->registers, 1);
  EXPECT_TRUE(service->startsThis);
  EXPECT_TRUE(flow.launchAtLoginEnabled());
  EXPECT_FALSE(flow.preferenceError());
  preference().restore(flow);
  EXPECT_EQ(service->registers, 1) << "an item of this copy is left alone";

  // The item belongs to another copy again, and this time rewriting it fails.
  service->startsThis = false;
  service->failChange = true;
  preference().restore(flow);
  EXPECT_EQ(flow.preferenceError(), enableFailed);

  // Switched off: the other copy's item is removed, not moved.
  service->failChange = false;
  defaults->set("CorvaneZedi.launchAtLoginEnabled", false);
  flow.setPreferenceError(std::nullopt);
  preference().restore(flow);
  // The count went from 1 to 2 with the failed attempt above, which is counted too; this restore
  // with the choice off added none.
  EXPECT_EQ(service->registers, 2);
  EXPECT_EQ(service->unregisters, 1);
  EXPECT_FALSE(flow.launchAtLoginEnabled());
}

class AutostartEntryTest : public ::testing::Test {
 protected:
  CorvaneTesting::TemporaryDirectory temp;
};

// Returns the validator's exit status, 0 for a valid entry, or -1 when the shell did not exit
// normally. The path is put between single quotes, so it may hold spaces but no single quote.
int validate(const fs::path& file) {
  const std::string command = "desktop-file-validate '" + file.string() + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AutostartEntryTest, RegisteringWritesAValidEntryAndUnregisteringRemovesIt) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/install-deps.sh installs it)";
  }
  for (const std::string& executable :
       std::vector<std::string>{std::string("/usr/bin/RadedazAvu"), std::string("/opt/Corvane Zedi/bin/Radedaz \"Avu\" $HOME `x` 100%\\n")}) {
    // The second path holds characters that an Exec value must quote or escape: spaces, double
    // quotes, a dollar sign, backticks, a percent sign and a backslash. Its ending is a backslash
    // followed by the letter n, not a line break.
    SCOPED_TRACE(executable);
    XDGAutostartLoginItem item(temp / "autostart", executable);
    EXPECT_EQ(item.status(), LaunchAtLoginService::Status::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LaunchAtLoginService::Status::enabled);
    EXPECT_EQ(item.file(), temp / "autostart" / "corvane-zedi.desktop");
    EXPECT_EQ(validate(item.file()), 0) << XDGAutostartLoginItem::entry(executable);
    struct stat info {};
    ASSERT_EQ(::stat(item.file().c_str(), &info), 0);
    // The mode also carries the file type, so the mask keeps the permission bits alone: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    item.unregisterItem();
    EXPECT_EQ(item.status(), LaunchAtLoginService::Status::notRegistered);
    EXPECT_NO_THROW(item.unregisterItem()) << "an absent entry is already off";
  }
  EXPECT_NE(XDGAutostartLoginItem::entry("/opt/a b/x").find("Exec=\"/opt/a b/x\"\n"), std::string::npos);
  // The path is /opt/x%y\z. The percent sign is doubled, and the one backslash becomes four in the
  // file: doubled once for the quoted argument and again for the desktop entry's string value.
  EXPECT_NE(XDGAutostartLoginItem::entry("/opt/x%y\\z").find("Exec=\"/opt/x%%y\\\\\\\\z\"\n"), std::string::npos);
}

TEST_F(AutostartEntryTest, AHiddenEntryCountsAsOff) {
  fs::create_directories(temp / "autostart");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // status is read. The spaces around the equals sign must not hide the key.
  std::ofstream(temp / "autostart" / "corvane-zedi.desktop")
      << "[Desktop Entry]\nType=Application\nName=Corvane Zedi\nExec=x\nHidden = true\n";
  EXPECT_EQ(XDGAutostartLoginItem(temp / "autostart", "/usr/bin/x").status(), LaunchAtLoginService::Status::notRegistered);
  // Opening the file again empties it first. Hidden=true now stands in another group and is
  // ignored; only the value under [Desktop Entry] decides.
  std::ofstream(temp / "autostart" / "corvane-zedi.desktop")
      << "[Other]\nHidden=true\n[Desktop Entry]\nType=Application\nHidden=false\n";
  EXPECT_EQ(XDGAutostartLoginItem(temp / "autostart", "/usr/bin/x").status(), LaunchAtLoginService::Status::enabled);
}

TEST_F(AutostartEntryTest, TheProgramOfAnExecValue) {
  // The values are raw strings, so backslashes stand as in the file. Four of them shrink to two as
  // a string value and to one as a quoted argument. An \s turns into a space before the arguments
  // are split: within quotes it stays in the path, without them the program ends at /opt/a. A
  // missing closing quote or an empty program gives no result.
  const struct {
    std::string exec;
    std::optional<std::string> program;
  } cases[] = {
      {R"("/usr/bin/RadedazAvu")", "/usr/bin/RadedazAvu"},
      {R"(/usr/bin/RadedazAvu --flag %U)", "/usr/bin/RadedazAvu"},
      {R"("/opt/a b/x" --flag)", "/opt/a b/x"},
      {R"("/opt/x%%y\\\\z")", "/opt/x%y\\z"},
      {R"("/opt/\"q\" \$HOME \`x\`")", "/opt/\"q\" $HOME `x`"},
      {R"("/opt/a\sb")", "/opt/a b"},
      {R"(/opt/a\sb)", "/opt/a"},
      {R"("/opt/unterminated)", std::nullopt},
      {"", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const auto& item : cases) EXPECT_EQ(XDGAutostartLoginItem::program(item.exec), item.program) << item.exec;
  // What registering writes reads back as the executable, whatever its characters.
  for (const std::string executable : {"/usr/bin/RadedazAvu", "/opt/Corvane Zedi/bin/R \"A\" $H `x` 100%\\n"}) {
    const std::string entry = XDGAutostartLoginItem::entry(executable);
    // Skips the five characters of "Exec=", so that the value alone, up to its line end, is
    // parsed.
    const auto start = entry.find("Exec=") + 5;
    EXPECT_EQ(XDGAutostartLoginItem::program(entry.substr(start, entry.find('\n', start) - start)), executable);
  }
}

// The install moved from one prefix to another: the entry that the old copy wrote names a file that
// is gone. Starting the new, installed copy writes the entry for it, and the switch stays on.
TEST_F(AutostartEntryTest, AnEntryNamingARemovedCopyIsWrittenForTheRunningCopy) {
  const fs::path home = temp / "home";
  const fs::path removed = temp / "old prefix" / "bin" / "RadedazAvu";
  const fs::path running = home / ".local" / "bin" / "RadedazAvu";
  for (const auto& program : {removed, running}) {
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "";
  }
  // The launcher entry and the data folder make the running copy count as installed; without them
  // the preference would leave the old entry alone.
  fs::create_directories(home / ".local" / "share" / "applications");
  std::ofstream(home / ".local" / "share" / "applications" / "corvane-zedi.desktop") << "[Desktop Entry]\n";
  fs::create_directories(home / ".local" / "share" / "corvane-zedi");
  const fs::path autostart = home / ".config" / "autostart";
  XDGAutostartLoginItem(autostart, removed).registerItem();
  fs::remove(removed);

  auto item = std::make_shared<XDGAutostartLoginItem>(autostart, running);
  EXPECT_EQ(item->status(), LaunchAtLoginService::Status::enabled);
  // The entry is still enabled, yet it names the removed file; this difference is what makes
  // restore write it again.
  EXPECT_FALSE(item->startsThisCopy());
  auto defaults = std::make_shared<ZozoridOziza::UserDefaults>(temp / "preferences.json");
  defaults->set("CorvaneZedi.launchAtLoginEnabled", true);
  ZozoridOziza::ConversationFirstPopoverModel flow;
  LaunchAtLoginPreference(item, defaults, isInstalledInApplications(running, home)).restore(flow);
  EXPECT_TRUE(item->startsThisCopy());
  EXPECT_TRUE(flow.launchAtLoginEnabled());
  EXPECT_FALSE(flow.preferenceError());
  std::ifstream in(item->file());
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, XDGAutostartLoginItem::entry(running));

  // A link to the running file starts this copy too; another file does not.
  fs::create_symlink(running, temp / "link");
  // A second object writes the same entry file, and the first one answers from what the file says
  // now, not from what it registered itself.
  XDGAutostartLoginItem(autostart, temp / "link").registerItem();
  EXPECT_TRUE(item->startsThisCopy());
  // The other file really exists, so the answer below comes from it being a different file, not a
  // missing one.
  std::ofstream(temp / "other") << "";
  XDGAutostartLoginItem(autostart, temp / "other").registerItem();
  EXPECT_FALSE(item->startsThisCopy());
}

// Installed means laid out by `cmake --install` into a prefix whose launcher entries the desktop
// lists: /usr, /usr/local or ~/.local, with the launcher entry and the data folder beside bin/.
TEST(InstalledInApplicationsTest, OnlyAnInstalledLayoutInAListedPrefix) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path home = temp / "home";
  // Lays out a prefix with an empty executable. The launcher entry and the data folder are
  // optional, so that each can be left out alone.
  const auto layOut = [](const fs::path& prefix, bool entry, bool data) {
    fs::create_directories(prefix / "bin");
    std::ofstream(prefix / "bin" / "RadedazAvu") << "";
    fs::create_directories(prefix / "share" / "applications");
    if (entry) std::ofstream(prefix / "share" / "applications" / "corvane-zedi.desktop") << "[Desktop Entry]\n";
    if (data) fs::create_directories(prefix / "share" / "corvane-zedi");
  };
  layOut(home / ".local", true, true);
  EXPECT_TRUE(isInstalledInApplications(home / ".local" / "bin" / "RadedazAvu", home));
  EXPECT_TRUE(isInstalledInApplications(home / ".local" / "bin" / ".." / "bin" / "RadedazAvu", home));

  // The same layout elsewhere: a build tree, a copy, a prefix the desktop does not list.
  EXPECT_FALSE(isInstalledInApplications(home / ".local" / "bin" / "RadedazAvu", temp / "other-home"));
  // With an empty home there is no ~/.local to match, so the same file no longer counts.
  EXPECT_FALSE(isInstalledInApplications(home / ".local" / "bin" / "RadedazAvu", fs::path()));
  // The layout is complete here, so only the unlisted prefix can make the check fail.
  layOut(home / "src" / "build", true, true);
  EXPECT_FALSE(isInstalledInApplications(home / "src" / "build" / "bin" / "RadedazAvu", home));
  EXPECT_FALSE(isInstalledInApplications(home / ".local" / "RadedazAvu", home));
  EXPECT_FALSE(isInstalledInApplications("/opt/corvane/bin/RadedazAvu", home));
  EXPECT_FALSE(isInstalledInApplications("/tmp/RadedazAvu", home));

  // A listed prefix without the launcher entry or without the data folder.
  for (const auto& [entry, data] : {std::pair{false, true}, std::pair{true, false}}) {
    // Each pair gets its own home, home-01 and home-10, so that one layout cannot supply the piece
    // the other lacks.
    const fs::path other = temp / ("home-" + std::to_string(entry) + std::to_string(data));
    layOut(other / ".local", entry, data);
    EXPECT_FALSE(isInstalledInApplications(other / ".local" / "bin" / "RadedazAvu", other)) << entry << data;
  }
}

}  // namespace
}  // namespace RadedazAvu
