// A person quits the tray application on a desktop with a tray (Xvfb and trayer) while the relay holds
// one of its requests: with "Cerrar Corvane" in the tray menu, or with "Cerrar app" on the popover's
// account screen, each chosen with the keyboard as a person types. The quit cuts the held exchange
// short, so the process ends by itself well before the exchange's own time-out, with status 0, no
// abort, and its node's records removed (which a node left running at the quit's limit never does).
// The screens the test saw are kept in the test folder of the build tree ("tray-quit-*.png").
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

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

constexpr int screenWidth = 1024;
constexpr int trayHeight = 28;
constexpr int trayWidth = 120;

// A virtual display of 1024 x 700 with a tray host (trayer) docked at its top right, 120 by 28; the
// X tools of the build act on it as a person's pointer and keyboard do.
class TrayDesktop {
 public:
  explicit TrayDesktop(const std::string& name)
      : screenshot_(fs::path(CORVANE_E2E_OUTPUT_DIR) / ("tray-quit-" + name + ".png")) {}

  // Starts the display and the tray; false, with the reason in `problem`, when one did not come up.
  bool start() {
    ChildOptions server;
    server.program = "/usr/bin/Xvfb";
    server.arguments = {"-displayfd", "1", "-screen", "0", "1024x700x24", "-nolisten", "tcp"};
    server.environment = {"PATH=/usr/bin:/bin"};
    server_ = std::make_unique<ChildProcess>(server);
    const auto number = server_->readLine(std::chrono::seconds(60));
    if (!number || number->empty()) return fail("Xvfb did not start");
    display_ = ":" + *number;
    ChildOptions tray;
    tray.program = "/usr/bin/trayer";
    tray.arguments = {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                      std::to_string(trayWidth), "--heighttype", "pixel", "--height", std::to_string(trayHeight),
                      "--transparent", "false", "--tint", "0x808080", "--SetDockType", "true"};
    tray.environment = environment();
    tray_ = std::make_unique<ChildProcess>(tray);
    // The tray is up once its strip at the top right is drawn.
    if (!waitFor([](const QImage& image) { return image.pixelColor(screenWidth - 60, trayHeight / 2).lightness() > 30; })) {
      return fail("the tray did not come up");
    }
    return true;
  }

  // What a program needs to reach the display.
  std::vector<std::string> environment() const { return {"PATH=/usr/bin:/bin", "DISPLAY=" + display_}; }
  std::string display() const { return display_; }

  // The whole screen now, as RGB32 (kept as the case's picture); a null image when it could not be taken.
  QImage screen() {
    if (tool(CORVANE_E2E_X_SCREENSHOT, {screenshot_.string()}) != 0) return {};
    const QImage image(QString::fromStdString(screenshot_.string()));
    return image.isNull() ? image : image.convertToFormat(QImage::Format_RGB32);
  }

  // Takes pictures until `seen` holds for one; false when 60 s passed without it.
  bool waitFor(const std::function<bool(const QImage&)>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const QImage image = screen();
      if (!image.isNull() && seen(image)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  // The icon on the tray's strip once it is drawn: the middle of what the strip shows apart from its
  // own grey.
  std::optional<QPoint> waitForIcon() {
    std::optional<QPoint> icon;
    waitFor([&](const QImage& image) {
      const QColor strip = image.pixelColor(screenWidth - trayWidth + 2, trayHeight / 2);
      long sumX = 0, sumY = 0, count = 0;
      for (int y = 0; y < trayHeight; ++y) {
        for (int x = screenWidth - trayWidth; x < screenWidth; ++x) {
          if (std::abs(image.pixelColor(x, y).lightness() - strip.lightness()) > 80) {
            sumX += x;
            sumY += y;
            ++count;
          }
        }
      }
      if (count >= 10) icon = QPoint(int(sumX / count), int(sumY / count));
      return icon.has_value();
    });
    return icon;
  }

  // A click of `button` (1 left, 3 right) at the point; false when it did not reach the display.
  bool click(QPoint point, int button) {
    return tool(CORVANE_E2E_X_POINTER, {std::to_string(point.x()), std::to_string(point.y()), std::to_string(button)}) == 0;
  }

  // The keys typed one after the other ("Tab", "Shift+Tab", "Return", "Up"); false when they did not
  // reach the display.
  bool type(const std::vector<std::string>& keys) { return tool(CORVANE_E2E_X_KEYS, keys) == 0; }

  // Types the key and waits until the screen shows its effect (anything drawn differently); false
  // when the key did not reach the display or nothing changed within 60 s.
  bool typeAndWait(const std::string& key) {
    const QImage before = screen();
    if (before.isNull() || !type({key})) return false;
    QImage after;
    const bool changed = waitFor([&](const QImage& image) { return (after = image) != before; });
    after.save(QString::fromStdString(screenshot_.string()).replace(".png", "-" + QString::number(++keys_) + ".png"));
    return changed;
  }

  // Types the keys and waits until the screen shows their effect and then holds still (two pictures
  // alike): a new screen laid out whole. False when the keys did not reach the display or the screen
  // did not settle within the limits.
  bool typeAndSettle(const std::vector<std::string>& keys) {
    const QImage before = screen();
    if (before.isNull() || !type(keys)) return false;
    if (!waitFor([&](const QImage& image) { return image != before; })) return false;
    QImage last;
    return waitFor([&](const QImage& image) {
      const bool still = image == last;
      last = image;
      return still;
    });
  }

  std::string problem;

 private:
  bool fail(std::string reason) {
    problem = std::move(reason);
    return false;
  }

  int tool(const fs::path& program, const std::vector<std::string>& arguments) {
    ChildOptions options;
    options.program = program;
    options.arguments = arguments;
    options.environment = environment();
    return runToEnd(options, {}).status;
  }

  fs::path screenshot_;
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
  std::unique_ptr<ChildProcess> tray_;
  int keys_ = 0;
};

// Whether the popover is open below the tray: a wide run of lit rows beside the tray's strip.
bool popoverOpen(const QImage& image) {
  for (int y = trayHeight + 1; y < image.height(); ++y) {
    int lit = 0;
    for (int x = 0; x < screenWidth - trayWidth; ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.red() + colour.green() + colour.blue() > 30) ++lit;
    }
    if (lit >= 200) return true;
  }
  return false;
}

bool trayToolsMissing() { return ::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/trayer", X_OK) != 0; }

TEST_F(EndToEndTest, AQuitFromTheTrayWhileTheRelayHoldsARequestEndsWithoutWaitingForIt) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  // Opens the popover from the tray icon unless it is open already; empty once open.
  const auto openPopover = [](TrayDesktop& desktop, QPoint icon) -> std::string {
    const QImage now = desktop.screen();
    if (!now.isNull() && !popoverOpen(now) && !desktop.click(icon, 1)) return "the click did not reach the display";
    return desktop.waitFor(popoverOpen) ? "" : "the popover did not open";
  };
  // Types the keys, each once the screen shows the effect of the one before; empty once typed.
  const auto typeEach = [](TrayDesktop& desktop, const std::vector<std::string>& keys) -> std::string {
    for (const std::string& key : keys) {
      if (!desktop.typeAndWait(key)) return "nothing changed on the screen after " + key;
    }
    return {};
  };
  // "+ Añadir IA" in the dizevu's screen: Tab reaches the home screen's "Nuevo" and then the
  // dizevu's row, Return opens its screen with the keyboard on "+ Añadir IA", and Return presses it,
  // which asks the relay for an invitation.
  const auto addAI = [&](TrayDesktop& desktop, QPoint icon) -> std::string {
    if (std::string problem = openPopover(desktop, icon); !problem.empty()) return problem;
    if (std::string problem = typeEach(desktop, {"Tab", "Tab", "Return"}); !problem.empty()) return problem;
    return desktop.type({"Return"}) ? "" : "the keys did not reach the display";
  };
  const auto byTrayMenu = [](TrayDesktop& desktop, QPoint icon) -> std::string {
    // The right click shows the menu at the pointer (the popover, when open, closes); Up from
    // anywhere in it lands on its last item, "Cerrar Corvane".
    if (!desktop.click(icon, 3)) return "the click did not reach the display";
    if (!desktop.waitFor([](const QImage& image) { return !popoverOpen(image); })) return "the popover stayed open";
    return desktop.type({"Up", "Return"}) ? "" : "the keys did not reach the display";
  };
  const auto byCloseApp = [&](TrayDesktop& desktop, QPoint icon) -> std::string {
    if (std::string problem = openPopover(desktop, icon); !problem.empty()) return problem;
    // Tab reaches the home screen's "Nuevo", Shift+Tab the header's account button before it, Return
    // opens the account screen with the keyboard on its back row; from there Shift+Tab reaches the
    // header's account button and then goes round to the screen's last control, "Cerrar app", which
    // Return presses.
    if (std::string problem = typeEach(desktop, {"Tab", "Shift+Tab", "Return", "Shift+Tab", "Shift+Tab"});
        !problem.empty()) {
      return problem;
    }
    return desktop.type({"Return"}) ? "" : "the keys did not reach the display";
  };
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
  int index = 0;
  for (const Case& held : cases) {
    SCOPED_TRACE(held.name);
    TrayDesktop desktop(held.name);
    ASSERT_TRUE(desktop.start()) << desktop.problem;
    Device& ana = addDevice("ana" + std::to_string(index++));
    const json enrolled = ana.account({"enrol", "--email", ana.root().filename().string() + "@example.com",
                                       "--password", "correct horse battery"});
    ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
    Application application(ana, "application", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
    ASSERT_TRUE(eventually([&] { return application.nodeReady(); })) << ana.log("application");
    const RunResult connected =
        ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
    ASSERT_EQ(connected.status, 0) << connected.standardError;
    const std::string device = enrolled.at("device_id").get<std::string>();
    ASSERT_TRUE(relay_.waitForRequests("GET", "/envelopes", 1, device)) << ana.log("application");
    ASSERT_TRUE(relay_.waitForRequests("GET", "/dizevus/[0-9a-f]{32}/rosters", 1, device)) << ana.log("application");
    const auto icon = desktop.waitForIcon();
    ASSERT_TRUE(icon) << "no icon on the tray";

    relay_.hold(held.method, held.pattern);
    if (held.request) {
      ASSERT_EQ(held.request(desktop, *icon), "") << ana.log("application");
    }
    ASSERT_TRUE(relay_.waitHeld()) << ana.log("application");
    const fs::path rpc = ana.profile("codex") / "v1" / "rpc";

    const std::string problem = held.quit(desktop, *icon);
    EXPECT_EQ(problem, "") << ana.log("application");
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
    ASSERT_TRUE(status) << "the application did not end after the quit was chosen:\n" << ana.log("application");
    EXPECT_EQ(*status, 0) << ana.log("application");
    const std::string log = ana.log("application");
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(rpc / "node-ready.json")) << "the node ended by itself";
  }
}

}  // namespace
