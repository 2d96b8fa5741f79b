// The tray application as a person starts it more than once: a second launch opens the running one
// and ends, so there is never a second icon, whatever another user's processes hold and however the
// data folder is reached, and it names the running copy when that is another one; an application
// that finds its runtime held takes it over as soon as it is free; and `cmake --install` over the
// running copy is told to the person and named in the refusal every new assistant session meets,
// until the application is started again.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "EndToEndFixture.hpp"
#include "TestSupport/AnotherUsersName.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

// Spanish, as the person reads it in the notification and the assistant's refusal (the popover names its own "Cerrar app").
constexpr const char* restartNotice =
    "Corvane se ha instalado de nuevo mientras estaba abierto. Ciérralo («Cerrar Corvane») y vuelve a abrirlo "
    "para que tus IAs puedan conectarse.";

// Spanish, as the person reads it in the notification of a launch that waits for a quit.
constexpr const char* waitingForQuitNotice =
    "Corvane ya está abierto, pero no responde (puede que se esté cerrando). Se abrirá en cuanto termine.";

Device& enrolled(Device& device, const std::string& email) {
  const json answer = device.account({"enrol", "--email", email, "--password", "correct horse battery"});
  EXPECT_EQ(answer.value("phase", ""), "activated") << answer.dump();
  return device;
}

// A launch of the tray application run to its end (a second launch ends by itself).
RunResult launchToEnd(const Device& device) {
  return runToEnd(device.options(device.executable(), {}, {"QT_QPA_PLATFORM=offscreen"}), "",
                  std::chrono::seconds(60));
}

TEST_F(EndToEndTest, ASecondLaunchOpensTheRunningApplicationAndEnds) {
  Device& ana = enrolled(addDevice("ana"), "ana@example.com");
  auto first = ana.startApplication();

  const RunResult second = launchToEnd(ana);
  EXPECT_EQ(second.status, 0) << second.standardError;
  EXPECT_NE(second.standardError.find("already running"), std::string::npos) << second.standardError;
  // The running one keeps its node: the second launch took nothing from it.
  EXPECT_TRUE(first->nodeReady()) << ana.log("application");

  // The first quits; the next launch is the application again, with its node.
  ASSERT_EQ(first->quit(), 0) << ana.log("application");
  first.reset();
  auto next = ana.startApplication("application-next");
  EXPECT_TRUE(next->nodeReady());
}

// The lock file removed, emptied or written over while the application runs: the application makes
// it good again, and a later launch opens the running one instead of starting a second application or
// waiting for the running one's end.
TEST_F(EndToEndTest, ALockFileRemovedOrEmptiedUnderTheRunningApplicationIsMadeGoodAgain) {
  Device& ana = enrolled(addDevice("ana"), "ana@example.com");
  auto first = ana.startApplication();
  const fs::path lockFile = ana.data() / "Corvane" / "application.lock";
  const std::vector<std::pair<std::string, std::function<void()>>> damages = {
      {"removed", [&] { fs::remove(lockFile); }},
      {"emptied", [&] { std::ofstream(lockFile, std::ios::trunc).flush(); }},
      {"written over", [&] { std::ofstream(lockFile, std::ios::trunc) << "not a name\n"; }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    damage();
    const RunResult second = launchToEnd(ana);
    EXPECT_EQ(second.status, 0) << second.standardError;
    EXPECT_NE(second.standardError.find("already running for this user: its window has been opened"),
              std::string::npos)
        << second.standardError;
    EXPECT_TRUE(first->nodeReady()) << ana.log("application");
  }
  ASSERT_EQ(first->quit(), 0) << ana.log("application");
}

// Abstract socket names are shared by every user of the machine and listed to all of them. Another
// user holds both the name the application's request port once had (derived from the data folder's
// path) and the name the last application wrote into its lock file: the next application still
// takes later launches' requests, and a launch through a link to the data folder reaches it too.
TEST_F(EndToEndTest, NoOtherUserKeepsASecondLaunchFromTheRunningApplication) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold names as the user nobody";
  Device& ana = enrolled(addDevice("ana"), "ana@example.com");
  const fs::path lockFile = ana.data() / "Corvane" / "application.lock";
  std::string previous;
  {
    auto earlier = ana.startApplication("application-earlier");
    previous = nonEmptyLines(readFile(lockFile)).at(0);
    ASSERT_EQ(earlier->quit(), 0) << ana.log("application-earlier");
  }
  const std::string folderPath = ana.data().string();
  const std::string derived =
      "dev.corvane.zedi.application." +
      CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(folderPath)));
  const CorvaneTesting::AnotherUsersName holdsDerived(derived, CorvaneTesting::Squat::listening);
  const CorvaneTesting::AnotherUsersName holdsPrevious(previous, CorvaneTesting::Squat::listening);
  ASSERT_TRUE(holdsDerived.held() && holdsPrevious.held());

  auto application = ana.startApplication();
  const fs::path linkedData = ana.root() / "linked-data";
  fs::create_directory_symlink(ana.data(), linkedData);
  for (const auto& environment : {std::vector<std::string>{}, std::vector<std::string>{"XDG_DATA_HOME=" + linkedData.string()}}) {
    SCOPED_TRACE(environment.empty() ? "the data folder" : "through a link");
    std::vector<std::string> more = environment;
    more.push_back("QT_QPA_PLATFORM=offscreen");
    const RunResult second = runToEnd(ana.options(ana.executable(), {}, more), "", std::chrono::seconds(60));
    EXPECT_EQ(second.status, 0) << second.standardError;
    EXPECT_NE(second.standardError.find("already running for this user: its window has been opened"),
              std::string::npos)
        << second.standardError;
  }
  EXPECT_TRUE(application->nodeReady()) << ana.log("application");
}

// The person runs the build folder's copy while the installed one runs (here: the shared prefix's
// copy while the device's own one runs): the launch opens the running one and says which copy that is.
TEST_F(EndToEndTest, ASecondLaunchOfAnotherCopyNamesTheRunningCopy) {
  Device& ana = enrolled(addDeviceWithItsOwnCopy("ana"), "ana@example.com");
  auto application = ana.startApplication();
  ASSERT_NE(ana.executable(), prefix_.executable());

  const RunResult other = runToEnd(ana.options(prefix_.executable(), {}, {"QT_QPA_PLATFORM=offscreen"}), "",
                                   std::chrono::seconds(60));
  EXPECT_EQ(other.status, 0) << other.standardError;
  EXPECT_NE(other.standardError.find("already running for this user from another copy ("), std::string::npos)
      << other.standardError;
  EXPECT_NE(other.standardError.find(".local/bin/RadedazAvu): its window has been opened."), std::string::npos)
      << other.standardError;
  // The same copy says nothing of copies.
  const RunResult same = launchToEnd(ana);
  EXPECT_EQ(same.status, 0) << same.standardError;
  EXPECT_EQ(same.standardError.find("another copy"), std::string::npos) << same.standardError;
}

// A command of the other installed copy (as a conversation whose entry names it runs it) meets the node
// of the copy the application runs: refused, saying which copy to use and how.
TEST_F(EndToEndTest, ACommandOfAnotherInstalledCopyIsToldWhichCopyTheApplicationRuns) {
  Device& ana = enrolled(addDeviceWithItsOwnCopy("ana"), "ana@example.com");
  auto application = ana.startApplication();
  ASSERT_TRUE(application->nodeReady()) << ana.log("application");
  ASSERT_NE(ana.executable(), prefix_.executable());

  const RunResult other = runToEnd(ana.options(prefix_.executable(), {"--health-check", "--profile", "codex"}, {}), "",
                                   std::chrono::seconds(60));
  EXPECT_EQ(other.status, 1) << other.standardError;
  EXPECT_NE(other.standardError.find("profile node health check failed\nEsta conversación usa otra copia de Corvane "
                                     "instalada, no la de la app abierta."),
            std::string::npos)
      << other.standardError;
  // Its own copy is let in.
  const RunResult own = runToEnd(ana.options(ana.executable(), {"--health-check", "--profile", "codex"}, {}), "",
                                 std::chrono::seconds(60));
  EXPECT_EQ(own.standardError.find("otra copia"), std::string::npos) << own.standardError;
}

// Another process holds the profile's runtime (here the test, through its lock file) when the
// application starts: it shows what it can and asks again every second; once the lock is free it
// runs its node without being started again.
TEST_F(EndToEndTest, AnApplicationThatFindsItsRuntimeHeldTakesItOverOnceFree) {
  Device& ana = enrolled(addDevice("ana"), "ana@example.com");
  const fs::path lockFile = ana.profile("codex") / "v1" / "authority" / "device-session.lock";
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0) << lockFile;
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  // Each attempt of the application opens the lock file.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, lockFile.c_str(), IN_OPEN), 0);

  Application application(ana, "application");
  int attempts = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (attempts < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{watch, POLLIN, 0};
    if (::poll(&readable, 1, 250) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t count = ::read(watch, buffer, sizeof buffer); count > 0; count = ::read(watch, buffer, sizeof buffer)) {
      for (ssize_t offset = 0; offset < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->mask & IN_OPEN) ++attempts;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  ::close(watch);
  ASSERT_GE(attempts, 2) << "the application did not ask for its runtime again:\n" << ana.log("application");
  EXPECT_FALSE(application.nodeReady());

  ::close(lock);
  EXPECT_TRUE(eventually([&] { return application.nodeReady(); })) << ana.log("application");
}

// `cmake --install` over the running copy writes a new file at its path. The application sees it
// and says so; a new assistant session is refused with the sentence that tells the person to start
// the application again, and the node's line names the reason. Started again, it serves them.
// A launch while the running application quits (it holds its lock and no longer answers; here the
// test holds the lock in its place) shows nothing yet: it says why on standard error and in a
// notification, and starts once the lock is free.
TEST_F(EndToEndTest, ALaunchWhileTheApplicationQuitsIsToldAndStartsOnceItHasEnded) {
  Device& ana = enrolled(addDevice("ana"), "ana@example.com");
  ana.recordNotices();
  fs::create_directories(ana.data() / "Corvane");
  const int lock = ::open((ana.data() / "Corvane" / "application.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  // A quitting application's lock still names its rendezvous, which no longer answers.
  const std::string name = "dev.corvane.zedi.application." + std::string(32, 'a') + "\n";
  ASSERT_EQ(::write(lock, name.data(), name.size()), static_cast<ssize_t>(name.size()));

  Application waiting(ana, "application");
  const std::string line =
      "Corvane Zedi is already running for this user and does not answer (it may be quitting); this copy starts once "
      "it has ended.";
  EXPECT_TRUE(eventually([&] { return ana.log("application").find(line) != std::string::npos; }))
      << ana.log("application");
  EXPECT_TRUE(eventually([&] {
    const auto notices = ana.notices();
    return std::find(notices.begin(), notices.end(), waitingForQuitNotice) != notices.end();
  })) << ::testing::PrintToString(ana.notices());
  EXPECT_FALSE(waiting.nodeReady());

  ::close(lock);
  EXPECT_TRUE(eventually([&] { return waiting.nodeReady(); })) << ana.log("application");
}

TEST_F(EndToEndTest, AnInstallOverTheRunningApplicationAsksForARestart) {
  Device& ana = enrolled(addDevice("ana"), "ana@example.com");
  auto application = ana.startApplication();

  const fs::path prefix = ana.executable().parent_path().parent_path();
  const fs::path info = prefix / "share" / "corvane-zedi" / "Info.json";
  const std::string relayInfo = readFile(info);
  ChildOptions install;
  install.program = CORVANE_E2E_CMAKE;
  install.arguments = {"--install", CORVANE_E2E_BUILD_FOLDER, "--prefix", prefix.string()};
  install.environment = {"PATH=/usr/bin:/bin"};
  const RunResult installed = runToEnd(install, "", std::chrono::seconds(120));
  ASSERT_EQ(installed.status, 0) << installed.standardOutput << installed.standardError;
  // The build's own relay address is not this test's relay.
  writeFile(info, relayInfo, fs::perms(0644));

  EXPECT_TRUE(eventually([&] {
    return ana.log("application").find("executable was installed again while it runs") != std::string::npos;
  })) << ana.log("application");

  {
    AssistantSession session(ana, ana.codex(), "codex");
    ASSERT_TRUE(session.ready()) << session.hello().dump();
    const json status = session.call("corvane.status.get", {{"contract_version", 1}});
    EXPECT_TRUE(status.value("isError", false)) << status.dump();
    EXPECT_NE(status.value("text", "").find(restartNotice), std::string::npos) << status.dump();
    session.finish();
  }
  EXPECT_NE(ana.log("application").find("stage=peer-executable reason=application-replaced"), std::string::npos)
      << ana.log("application");
  // The prompt's commands, run by the assistant, say the same.
  const std::vector<std::string> connect = {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")};
  for (const auto& arguments : {std::vector<std::string>{"--health-check", "--profile", "codex"}, connect}) {
    const RunResult refused = ana.runAsAssistant(ana.codex(), arguments);
    EXPECT_NE(refused.status, 0) << arguments.front();
    EXPECT_NE((refused.standardOutput + refused.standardError).find(restartNotice), std::string::npos)
        << arguments.front() << ": " << refused.standardOutput << refused.standardError;
  }

  ASSERT_EQ(application->quit(), 0) << ana.log("application");
  application.reset();
  auto restarted = ana.startApplication("application-restarted");
  const RunResult connected = ana.runAsAssistant(ana.codex(), connect);
  ASSERT_EQ(connected.status, 0) << connected.standardError << ana.log("application-restarted");
  EXPECT_NE(connected.standardOutput.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos)
      << connected.standardOutput;
  // The connection makes the application serve its nodes again, which may still be under way: the
  // assistant's call waits for them.
  AssistantSession session(ana, ana.codex(), "codex", {}, "assistant-after-restart");
  ASSERT_TRUE(session.ready()) << session.hello().dump();
  const json status = session.call("corvane.status.get", {{"contract_version", 1}});
  // The session's log holds the proxy's stage lines, which say what the call met on its way.
  EXPECT_FALSE(status.value("isError", true)) << status.dump() << "\nassistant session:\n"
                                              << ana.log("assistant-after-restart") << "\napplication:\n"
                                              << ana.log("application-restarted");
  session.finish();
}

}  // namespace
