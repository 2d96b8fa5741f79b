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
#include <string>
#include <vector>

#include "EndToEndFixture.hpp"
#include "TrayDesktop.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* password = "correct horse battery";

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the quit left in the application's log that no quit may leave: an abort, or the limit's line.
void expectACleanEnd(const std::string& log, bool limitAllowed = false) {
  EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
  EXPECT_EQ(log.find("Resource deadlock"), std::string::npos) << log;
  if (!limitAllowed) EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
}

// The set-up form's roads, each typed with the keyboard into the form that the application opens by
// itself: the keyboard starts in the e-mail field.
enum class FormRoad { createAccount, signIn, restore };

std::string typeTheForm(TrayDesktop& desktop, FormRoad road, const std::string& email) {
  switch (road) {
    case FormRoad::createAccount:
      return typeEach(desktop, {"text:" + email, "Tab", "text:" + std::string(password)});
    case FormRoad::signIn:
      // Shift+Tab reaches the account choice's "Entrar" and Space chooses it; Tab goes back to the
      // e-mail field.
      return typeEach(desktop, {"Shift+Tab", "space", "Tab", "text:" + email, "Tab", "text:" + std::string(password)});
    case FormRoad::restore:
      // The e-mail is the one the application remembers: Tab goes to the password.
      return typeEach(desktop, {"Tab", "text:" + std::string(password)});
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
      const json created = other.account({"enrol", "--email", email, "--password", password});
      ASSERT_EQ(created.value("phase", ""), "activated") << created.dump();
    } else if (road == FormRoad::restore) {
      // An enrolled device whose session is gone: the form asks for the password again.
      const json enrolled = ana.account({"enrol", "--email", email, "--password", password});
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

    const auto chosen = Clock::now();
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

  int cases_ = 0;
};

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

}  // namespace
