// A person quits the tray application on a desktop with a tray (Xvfb and trayer) while the relay holds
// one of its requests: with "Cerrar Corvane" in the tray menu, or with "Cerrar app" on the popover's
// account screen, each chosen with the keyboard as a person types. The quit cuts the held exchange
// short, so the process ends by itself well before the exchange's own time-out, with status 0, no
// abort, and its node's records removed (which a node left running at the quit's limit never does).
// The screens the test saw are kept in the test folder of the build tree ("tray-quit*.png").
#include <gtest/gtest.h>

#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QString>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.hpp"
#include "TrayDesktop.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

TEST_F(EndToEndTest, AQuitFromTheTrayWhileTheRelayHoldsARequestEndsWithoutWaitingForIt) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  // "+ Añadir IA" in the dizevu's screen: Tab reaches the home screen's "Nuevo" and then the
  // dizevu's row, Return opens its screen with the keyboard on "+ Añadir IA", and Return presses it,
  // which asks the relay for an invitation.
  const auto addAI = [&](TrayDesktop& desktop, QPoint icon) -> std::string {
    if (std::string problem = openPopover(desktop, icon); !problem.empty()) return problem;
    if (std::string problem = typeEach(desktop, {"Tab", "Tab", "Return"}); !problem.empty()) return problem;
    return desktop.type({"Return"}) ? "" : "the keys did not reach the display";
  };
  const auto byTrayMenu = [](TrayDesktop& desktop, QPoint icon) { return quitFromTheTrayMenu(desktop, icon); };
  const auto byCloseApp = [](TrayDesktop& desktop, QPoint icon) { return quitWithCloseApp(desktop, icon); };
  // "Cerrar app" while the dizevu's screen waits for the invitation (its button turns, so that the
  // screen never holds still): Shift+Tab from the keyboard's nowhere reaches the header's account
  // button and Return opens the account screen; there the road is the one from home.
  const auto byCloseAppFromTheDizevu = [&](TrayDesktop& desktop, QPoint) -> std::string {
    if (!desktop.typeAndSettle({"Shift+Tab", "Return"})) return "the account screen did not come up";
    if (std::string problem = typeEach(desktop, {"Shift+Tab", "Shift+Tab"}); !problem.empty()) return problem;
    return desktop.type({"Return"}) ? "" : "the keys did not reach the display";
  };
  using Road = std::function<std::string(TrayDesktop&, QPoint)>;
  struct Case {
    const char* name;
    const char* method;
    const char* pattern;
    // What the person does before the quit so that the application makes the held request (none for
    // a request it makes by itself); empty once done, else what failed.
    Road request;
    // Chooses the quit; empty once chosen, else what failed.
    Road quit;
  };
  const char* claim = "/envelopes";
  const char* roster = "/dizevus/[0-9a-f]{32}/rosters";
  const char* invitation = "/dizevus/[0-9a-f]{32}/invitations";
  const std::vector<Case> cases = {
      {"menu-claim", "GET", claim, nullptr, byTrayMenu},
      {"menu-roster", "GET", roster, nullptr, byTrayMenu},
      {"menu-invitation", "POST", invitation, addAI, byTrayMenu},
      {"close-app-invitation", "POST", invitation, addAI, byCloseAppFromTheDizevu},
      {"close-app-claim", "GET", claim, nullptr, byCloseApp},
      {"close-app-roster", "GET", roster, nullptr, byCloseApp},
  };
  // One desktop and one enrolled device whose Codex AI joined a dizevu, for every case: a quit ends
  // the application and changes nothing the next launch reads, which serves the same AI again.
  TrayDesktop desktop("tray-quit");
  ASSERT_TRUE(desktop.start()) << desktop.problem;
  Device& ana = addDevice("ana");
  const json enrolled = ana.account({"enrol", "--email", ana.root().filename().string() + "@example.com",
                                     "--password", "correct horse battery"});
  ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
  const std::string device = enrolled.at("device_id").get<std::string>();
  bool connected = false;
  int index = 0;
  for (const Case& held : cases) {
    SCOPED_TRACE(held.name);
    const std::string logName = "application" + std::to_string(index++);
    // The application serves the AI once its node claims and its refresh reads the roster, each anew
    // after this launch.
    const std::size_t claims = relay_.requestsMatching("GET", claim, device).size();
    const std::size_t rosters = relay_.requestsMatching("GET", roster, device).size();
    Application application(ana, logName, {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
    ASSERT_TRUE(eventually([&] { return application.nodeReady(); })) << ana.log(logName);
    if (!connected) {
      const RunResult connection =
          ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
      ASSERT_EQ(connection.status, 0) << connection.standardError;
      connected = true;
    }
    ASSERT_TRUE(relay_.waitForRequests("GET", claim, claims + 1, device)) << ana.log(logName);
    ASSERT_TRUE(relay_.waitForRequests("GET", roster, rosters + 1, device)) << ana.log(logName);
    const auto icon = desktop.waitForIcon();
    ASSERT_TRUE(icon) << "no icon on the tray";

    relay_.hold(held.method, held.pattern);
    if (held.request) {
      ASSERT_EQ(held.request(desktop, *icon), "") << ana.log(logName);
    }
    ASSERT_TRUE(relay_.waitHeld()) << ana.log(logName);
    const fs::path rpc = ana.profile("codex") / "v1" / "rpc";

    const std::string problem = held.quit(desktop, *icon);
    EXPECT_EQ(problem, "") << ana.log(logName);
    // The quit ends within its own limit of 10 s; the wait is far longer, as a busy machine or a
    // sanitizer build's leak check at exit may take a while, and still well short of the held
    // exchange's own time-out of 60 s, which a quit held by the exchange (its event loop blocked, so
    // that its limit never fires) would wait for. A quit that reached its limit instead leaves its
    // line and its node's records behind, which the checks below read.
    const auto chosen = std::chrono::steady_clock::now();
    const auto status = application.waitForEnd(std::chrono::seconds(45));
    std::printf("%s: ended %lld ms after the quit was chosen\n", held.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - chosen)
                                           .count()));
    relay_.release();
    ASSERT_TRUE(status) << "the application did not end after the quit was chosen:\n" << ana.log(logName);
    EXPECT_EQ(*status, 0) << ana.log(logName);
    const std::string log = ana.log(logName);
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(rpc / "node-ready.json")) << "the node ended by itself";
  }
}

}  // namespace
