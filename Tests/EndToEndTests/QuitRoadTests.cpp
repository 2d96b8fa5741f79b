// A person quits, or the session ends with a SIGTERM, at a moment when the application has work under
// way that the quit must cut short or finish: the set-up form's account creation, sign-in or
// restoration waiting for the relay, an assistant's tool slow to answer its probes, the registration
// catalog's lock held by another process, a sign-out whose node waits for the relay. The shipped
// program runs on a desktop with a tray (Xvfb and trayer) where a person's keys and clicks are
// needed; the quit ends within its limit of 10 s with status 0, never with an abort, and a sign-out
// asked for is complete when it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EndToEndFixture.hpp"
#include "TrayDesktop.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

constexpr const char* formPassword = "correct horse battery";

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// What the quit left in the application's log that no quit may leave: an abort, or the limit's line.
void expectACleanEnd(const std::string& log, bool limitAllowed = false) {
  EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
  EXPECT_EQ(log.find("Resource deadlock"), std::string::npos) << log;
  if (!limitAllowed) {
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
  }
}

// The set-up form's roads, each typed with the keyboard into the form that the application opens by
// itself: the keyboard starts in the e-mail field.
enum class FormRoad { createAccount, signIn, restore };

std::string typeTheForm(TrayDesktop& desktop, FormRoad road, const std::string& email) {
  switch (road) {
    case FormRoad::createAccount:
      return typeEach(desktop, {"text:" + email, "Tab", "text:" + std::string(formPassword)});
    case FormRoad::signIn:
      // Shift+Tab reaches the account choice's "Entrar" and Space chooses it; Tab goes back to the
      // e-mail field.
      return typeEach(desktop, {"Shift+Tab", "space", "Tab", "text:" + email, "Tab", "text:" + std::string(formPassword)});
    case FormRoad::restore:
      // The e-mail is the one the application remembers: Tab goes to the password.
      return typeEach(desktop, {"Tab", "text:" + std::string(formPassword)});
  }
  return "no such road";
}

class QuitRoadTest : public EndToEndTest {
 protected:
  // One quit during the set-up form with the relay holding `method` `pattern`: through "Cerrar
  // Corvane" in the tray menu, or through a SIGTERM.
  // `icon`: where the tray shows the application's icon, found once an application shows it.
  void quitDuringTheForm(TrayDesktop& desktop, std::optional<QPoint>& icon, FormRoad road, const std::string& method,
                         const std::string& pattern, bool byTrayMenu) {
    const std::string name = "form" + std::to_string(cases_++);
    SCOPED_TRACE(name + " " + method + " " + pattern + (byTrayMenu ? " tray menu" : " SIGTERM"));
    Device& ana = addDevice(name);
    const std::string email = name + "@example.com";
    if (road == FormRoad::signIn) {
      // The account exists: another device of the person created it.
      Device& other = addDevice(name + "-other");
      const json created = other.account({"enrol", "--email", email, "--password", formPassword});
      ASSERT_EQ(created.value("phase", ""), "activated") << created.dump();
    } else if (road == FormRoad::restore) {
      // An enrolled device whose session is gone: the form asks for the password again.
      const json enrolled = ana.account({"enrol", "--email", email, "--password", formPassword});
      ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
      fs::remove(ana.profile("codex") / "v1" / "credentials" / "device-session.json");
      fs::create_directories(ana.config() / "CorvaneZedi");
      writeFile(ana.config() / "CorvaneZedi" / "preferences.json",
                json{{"CorvaneZedi.accountEmail", email}}.dump(), fs::perms(0600));
    }
    relay_.hold(method, pattern);
    Application application(ana, "application", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
    ASSERT_TRUE(desktop.waitFor(popoverOpen)) << "the form did not open\n" << ana.log("application");
    if (!icon) icon = desktop.waitForIcon();
    ASSERT_TRUE(icon) << "no icon on the tray";
    ASSERT_EQ(typeTheForm(desktop, road, email), "") << ana.log("application");
    ASSERT_TRUE(desktop.type({"Return"}));
    ASSERT_TRUE(relay_.waitHeld()) << ana.log("application");

    const auto chosen = std::chrono::steady_clock::now();
    if (byTrayMenu) {
      EXPECT_EQ(quitFromTheTrayMenu(desktop, *icon), "") << ana.log("application");
    } else {
      ::kill(application.pid(), SIGTERM);
    }
    // The quit's own limit is 10 s; the wait is longer for a busy machine, and still short of the
    // held exchange's own time-out of 60 s.
    const auto status = application.waitForEnd(std::chrono::seconds(45));
    std::printf("%s: ended %lld ms after the quit\n", name.c_str(), millisecondsSince(chosen));
    relay_.release();
    ASSERT_TRUE(status) << "the application did not end after the quit:\n" << ana.log("application");
    EXPECT_EQ(*status, 0) << ana.log("application");
    expectACleanEnd(ana.log("application"));
  }

  // An enrolled device whose Codex AI joined a dizevu, and the application that serves it, on the
  // desktop (`display`) or on Qt's offscreen platform.
  std::unique_ptr<Application> connectedApplication(Device& device, const std::string& logName,
                                                    const std::optional<std::string>& display = std::nullopt) {
    const json enrolled = device.account({"enrol", "--email", device.root().filename().string() + "@example.com",
                                          "--password", formPassword});
    if (enrolled.value("phase", "") != "activated") throw std::runtime_error("not enrolled: " + enrolled.dump());
    auto application = std::make_unique<Application>(
        device, logName,
        display ? std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + *display}
                : std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
    if (!eventually([&] { return application->nodeReady(); })) {
      throw std::runtime_error("the node did not start:\n" + device.log(logName));
    }
    const RunResult connected =
        device.runAsAssistant(device.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
    if (connected.status != 0) throw std::runtime_error("not connected: " + connected.standardError);
    // The application serves the new AI: its node claims and its refresh reads the roster.
    const std::string id = enrolled.at("device_id").get<std::string>();
    if (!relay_.waitForRequests("GET", "/envelopes", 1, id) ||
        !relay_.waitForRequests("GET", "/dizevus/[0-9a-f]{32}/rosters", 1, id)) {
      throw std::runtime_error("the application does not serve the AI:\n" + device.log(logName));
    }
    return application;
  }

  int cases_ = 0;
};

// The process ids of the lines of a file ("probes-started").
std::vector<pid_t> processIDs(const fs::path& file) {
  std::vector<pid_t> ids;
  for (const std::string& line : nonEmptyLines(readFile(file))) ids.push_back(static_cast<pid_t>(std::stol(line)));
  return ids;
}

// Whether a process still runs (a zombie has ended).
bool stillRunning(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Whether /proc/locks shows the process waiting for a lock.
bool waitsForALock(pid_t pid) {
  std::istringstream locks(readFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode;
    pid_t holder = 0;
    if (fields >> number >> arrow >> kind >> advisory >> mode >> holder && arrow == "->" && holder == pid) return true;
  }
  return false;
}

// Each request the form's account creation makes, held in turn; the quits alternate between the
// tray menu and a SIGTERM.
TEST_F(QuitRoadTest, AQuitAtEachRequestOfTheSetUpFormsAccountCreationEndsWithoutAnAbort) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayDesktop desktop("form-requests");
  ASSERT_TRUE(desktop.start()) << desktop.problem;
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"POST", "/accounts/register"},
      {"POST", "/pair/request"},
      {"POST", "/device-auth/bindings"},
      {"POST", "/pair/proof"},
      {"POST", "/device-auth/pair-proofs"},
      {"POST", "/device-auth/claim-challenges"},
      {"POST", "/accounts/bootstrap-grants"},
      {"POST", "/pair/bootstrap-authorisation"},
      {"POST", "/device-auth/enrolment-authorisations"},
      {"POST", "/pair/claim"},
      {"POST", "/device-sessions/challenge"},
      {"POST", "/device-sessions"},
      {"PUT", "/devices/self/identities/[0-9]+"},
  };
  std::optional<QPoint> icon;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    quitDuringTheForm(desktop, icon, FormRoad::createAccount, requests[index].first, requests[index].second,
                      index % 2 == 0);
    if (HasFatalFailure()) return;
  }
}

// The abort this guards against came in 5 of 18 quits while the relay held the account's creation:
// the attempt's model, last held by the attempt itself once the quit had dropped the main thread's
// references, went on the coordinator's own thread, which then waited for itself.
TEST_F(QuitRoadTest, RepeatedQuitsWhileTheSetUpFormCreatesTheAccountNeverAbort) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayDesktop desktop("form-repeated");
  ASSERT_TRUE(desktop.start()) << desktop.problem;
  std::optional<QPoint> icon;
  for (int repeat = 0; repeat < 12; ++repeat) {
    quitDuringTheForm(desktop, icon, FormRoad::createAccount, "POST", "/accounts/register", repeat % 2 == 0);
    if (HasFatalFailure()) return;
  }
}

TEST_F(QuitRoadTest, AQuitWhileTheSetUpFormSignsInOrRestoresTheDeviceEndsWithoutAnAbort) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayDesktop desktop("form-sign-in");
  ASSERT_TRUE(desktop.start()) << desktop.problem;
  struct Case {
    FormRoad road;
    const char* method;
    const char* pattern;
  };
  const std::vector<Case> cases = {
      {FormRoad::signIn, "POST", "/account-sessions"},
      {FormRoad::signIn, "POST", "/pair/request"},
      {FormRoad::signIn, "POST", "/account-sessions"},
      {FormRoad::restore, "POST", "/account-sessions"},
      {FormRoad::restore, "POST", "/device-sessions/challenge"},
      {FormRoad::restore, "POST", "/device-sessions"},
      {FormRoad::restore, "POST", "/account-sessions"},
  };
  std::optional<QPoint> icon;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    quitDuringTheForm(desktop, icon, cases[index].road, cases[index].method, cases[index].pattern, index % 2 == 0);
    if (HasFatalFailure()) return;
  }
}

// The popover's "+ Añadir IA" waits for the relay's invitation while the person quits, again and
// again: through "Cerrar Corvane" in the tray menu, or a logout.
TEST_F(QuitRoadTest, RepeatedQuitsWhileThePopoverWaitsForTheRelayNeverAbort) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayDesktop desktop("popover-repeated");
  ASSERT_TRUE(desktop.start()) << desktop.problem;
  Device& ana = addDevice("ana");
  EXPECT_EQ(connectedApplication(ana, "first", desktop.display())->quit(), 0) << ana.log("first");
  std::optional<QPoint> icon;
  for (int repeat = 0; repeat < 6; ++repeat) {
    const std::string logName = "application" + std::to_string(repeat);
    SCOPED_TRACE(logName);
    Application application(ana, logName, {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
    ASSERT_TRUE(eventually([&] { return application.nodeReady(); })) << ana.log(logName);
    if (!icon) icon = desktop.waitForIcon();
    ASSERT_TRUE(icon) << "no icon on the tray";
    relay_.hold("POST", "/dizevus/[0-9a-f]{32}/invitations");
    // Tab reaches the home screen's "Nuevo" and then the dizevu's row, Return opens its screen with
    // the keyboard on "+ Añadir IA", and Return presses it.
    ASSERT_EQ(openPopover(desktop, *icon), "") << ana.log(logName);
    ASSERT_EQ(typeEach(desktop, {"Tab", "Tab", "Return"}), "") << ana.log(logName);
    ASSERT_TRUE(desktop.type({"Return"}));
    ASSERT_TRUE(relay_.waitHeld()) << ana.log(logName);

    const auto chosen = std::chrono::steady_clock::now();
    if (repeat % 2 == 0) {
      EXPECT_EQ(quitFromTheTrayMenu(desktop, *icon), "") << ana.log(logName);
    } else {
      ::kill(application.pid(), SIGTERM);
    }
    const auto status = application.waitForEnd(std::chrono::seconds(45));
    std::printf("%s: ended %lld ms after the quit\n", logName.c_str(), millisecondsSince(chosen));
    relay_.release();
    ASSERT_TRUE(status) << "the application did not end after the quit:\n" << ana.log(logName);
    EXPECT_EQ(*status, 0) << ana.log(logName);
    expectACleanEnd(ana.log(logName));
  }
}

// The assistant's tool answers its version and login probes only after 30 s (a machine busy at the
// end of a day, a tool that hangs): a logout (SIGTERM) while the application probes it stops the
// probe with the quit instead of waiting for it, twice over.
TEST_F(QuitRoadTest, AQuitBesideAnAssistantSlowToAnswerItsProbesEndsWithinItsLimit) {
  Device& ana = addDevice("ana");
  EXPECT_EQ(connectedApplication(ana, "first")->quit(), 0) << ana.log("first");
  writeFile(ana.assistants() / "probe-delay", "30", fs::perms(0600));
  auto application = std::make_unique<Application>(ana, "application");
  // The participant refresh probes the tool soon after the launch.
  ASSERT_TRUE(eventually([&] { return !processIDs(ana.assistants() / "probes-started").empty(); }))
      << ana.log("application");

  const auto start = std::chrono::steady_clock::now();
  ::kill(application->pid(), SIGTERM);
  const auto status = application->waitForEnd(std::chrono::seconds(25));
  std::printf("ended %lld ms after the SIGTERM\n", millisecondsSince(start));
  ASSERT_TRUE(status) << "the quit waited for the slow tool:\n" << ana.log("application");
  EXPECT_EQ(*status, 0) << ana.log("application");
  expectACleanEnd(ana.log("application"));
  for (const pid_t probe : processIDs(ana.assistants() / "probes-started")) {
    EXPECT_FALSE(stillRunning(probe)) << "the probe " << probe << " outlived the quit";
  }
}

// Another process holds the registration catalog's lock (a command-line mode in a long write, a
// stuck process): the application's registration monitor waits for it on a worker, so the popover
// still opens, and a logout ends the application within its limit of 10 s, saying that it ended at
// the limit.
TEST_F(QuitRoadTest, AQuitBesideAHeldCatalogLockEndsWithinItsLimitAndThePopoverStillOpens) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayDesktop desktop("catalog-lock");
  ASSERT_TRUE(desktop.start()) << desktop.problem;
  Device& ana = addDevice("ana");
  auto application = connectedApplication(ana, "application", desktop.display());
  const auto icon = desktop.waitForIcon();
  ASSERT_TRUE(icon) << "no icon on the tray";

  const fs::path lockFile = ana.profile("codex") / "v1" / "registration" / "mcp-registration-catalog.lock";
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0) << lockFile;
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // The monitor's next read (once a second) waits for the lock.
  ASSERT_TRUE(eventually([&] { return waitsForALock(application->pid()); })) << ana.log("application");
  EXPECT_EQ(openPopover(desktop, *icon), "") << "the main thread waits for the lock";

  const auto start = std::chrono::steady_clock::now();
  ::kill(application->pid(), SIGTERM);
  const auto status = application->waitForEnd(std::chrono::seconds(30));
  std::printf("ended %lld ms after the SIGTERM\n", millisecondsSince(start));
  ::close(lock);
  ASSERT_TRUE(status) << "the quit waited for the lock:\n" << ana.log("application");
  EXPECT_EQ(*status, 0) << ana.log("application");
  const std::string log = ana.log("application");
  expectACleanEnd(log, true);
  EXPECT_NE(log.find("did not stop within"), std::string::npos) << "the limit ended the quit, and says so\n" << log;
}

// "Cerrar sesión" while the relay holds the node's claim: the sign-out does not wait for it (its
// exchanges are abandoned as a quit's are), the device's credentials and catalog go and the set-up
// form opens; a logout then ends the application with 0, and the next launch is signed out (it opens
// the form by itself). A sign-out chosen just before a logout is complete when the application has
// ended.
TEST_F(QuitRoadTest, ASignOutWhileTheRelayHoldsTheNodesClaimCompletesBeforeTheQuitEnds) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  for (const bool quitAtOnce : {false, true}) {
    SCOPED_TRACE(quitAtOnce ? "a logout right after the sign-out" : "the sign-out, then a logout");
    const std::string name = quitAtOnce ? "sign-out-quit" : "sign-out";
    TrayDesktop desktop(name);
    ASSERT_TRUE(desktop.start()) << desktop.problem;
    Device& ana = addDevice(name);
    auto application = connectedApplication(ana, "application", desktop.display());
    const auto icon = desktop.waitForIcon();
    ASSERT_TRUE(icon) << "no icon on the tray";
    const fs::path credentials = ana.profile("codex") / "v1" / "credentials";
    const fs::path catalog = ana.profile("codex") / "v1" / "registration" / "mcp-registration-catalog.json";
    ASSERT_TRUE(fs::exists(credentials / "device-identity.json"));
    ASSERT_TRUE(fs::exists(catalog));

    relay_.hold("GET", "/envelopes");
    ASSERT_TRUE(relay_.waitHeld()) << ana.log("application");
    // From the account screen's back row Shift+Tab reaches the header's account button, then goes
    // round to "Cerrar app" and "Cerrar sesión" before it.
    ASSERT_EQ(openAccountScreen(desktop, *icon), "") << ana.log("application");
    ASSERT_EQ(typeEach(desktop, {"Shift+Tab", "Shift+Tab", "Shift+Tab"}), "") << ana.log("application");
    ASSERT_TRUE(desktop.type({"Return"}));

    if (!quitAtOnce) {
      // The credentials go first and the catalog last: the sign-out has ended when both are gone.
      EXPECT_TRUE(eventually([&] { return !fs::exists(credentials / "device-identity.json") && !fs::exists(catalog); },
                             std::chrono::seconds(30)))
          << "the sign-out waited for the held claim (credentials there: "
          << fs::exists(credentials / "device-identity.json") << ", catalog there: " << fs::exists(catalog) << ")\n"
          << ana.log("application");
    }
    ::kill(application->pid(), SIGTERM);
    const auto status = application->waitForEnd(std::chrono::seconds(45));
    relay_.release();
    ASSERT_TRUE(status) << "the application did not end after the quit:\n" << ana.log("application");
    EXPECT_EQ(*status, 0) << ana.log("application");
    expectACleanEnd(ana.log("application"));
    for (const char* file : {"device-identity.json", "device-session.json", "wire-signing.json"}) {
      EXPECT_FALSE(fs::exists(credentials / file)) << file;
    }
    EXPECT_FALSE(fs::exists(catalog));

    // Signed out: the next launch opens the set-up form by itself, which a signed-in one never does.
    Application again(ana, "again", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
    EXPECT_TRUE(desktop.waitFor(popoverOpen)) << ana.log("again");
  }
}

}  // namespace
