#pragma once

// A virtual display with a tray for the tests that act as a person at the desktop: the tray
// application's icon, its popover and menu, reached with the keyboard (and a click on the icon).

#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.hpp"

namespace EndToEnd {

inline constexpr int screenWidth = 1024;
inline constexpr int trayHeight = 28;
inline constexpr int trayWidth = 120;

// A virtual display of 1024 x 700 with a tray host (trayer) docked at its top right, 120 by 28; the
// X tools of the build act on it as a person's pointer and keyboard do.
class TrayDesktop {
 public:
  explicit TrayDesktop(const std::string& name)
      : screenshot_(std::filesystem::path(CORVANE_E2E_OUTPUT_DIR) / ("tray-quit-" + name + ".png")) {}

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

  int tool(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    ChildOptions options;
    options.program = program;
    options.arguments = arguments;
    options.environment = environment();
    return runToEnd(options, {}).status;
  }

  std::filesystem::path screenshot_;
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
  std::unique_ptr<ChildProcess> tray_;
  int keys_ = 0;
};

// Whether the popover is open below the tray: a wide run of lit rows beside the tray's strip.
inline bool popoverOpen(const QImage& image) {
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

inline bool trayToolsMissing() { return ::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/trayer", X_OK) != 0; }

// Opens the popover from the tray icon unless it is open already; empty once open.
inline std::string openPopover(TrayDesktop& desktop, QPoint icon) {
  const QImage now = desktop.screen();
  if (!now.isNull() && !popoverOpen(now) && !desktop.click(icon, 1)) return "the click did not reach the display";
  return desktop.waitFor(popoverOpen) ? "" : "the popover did not open";
}

// Types the keys, each once the screen shows the effect of the one before; empty once typed.
inline std::string typeEach(TrayDesktop& desktop, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (!desktop.typeAndWait(key)) return "nothing changed on the screen after " + key;
  }
  return {};
}

// "Cerrar Corvane" in the tray menu; empty once chosen. The right click shows the menu at the pointer
// (the popover, when open, closes); Up from anywhere in it lands on its last item, "Cerrar Corvane".
inline std::string quitFromTheTrayMenu(TrayDesktop& desktop, QPoint icon) {
  if (!desktop.click(icon, 3)) return "the click did not reach the display";
  if (!desktop.waitFor([](const QImage& image) { return !popoverOpen(image); })) return "the popover stayed open";
  return desktop.type({"Up", "Return"}) ? "" : "the keys did not reach the display";
}

// Opens the account screen from the home screen; empty once open, with the keyboard on its back
// row. Tab reaches the home screen's "Nuevo", Shift+Tab the header's account button before it, and
// Return opens the account screen.
inline std::string openAccountScreen(TrayDesktop& desktop, QPoint icon) {
  if (std::string problem = openPopover(desktop, icon); !problem.empty()) return problem;
  return typeEach(desktop, {"Tab", "Shift+Tab", "Return"});
}

// "Cerrar app" on the account screen, from the home screen; empty once pressed. From the account
// screen's back row Shift+Tab reaches the header's account button and then goes round to the
// screen's last control, "Cerrar app", which Return presses.
inline std::string quitWithCloseApp(TrayDesktop& desktop, QPoint icon) {
  if (std::string problem = openAccountScreen(desktop, icon); !problem.empty()) return problem;
  if (std::string problem = typeEach(desktop, {"Shift+Tab", "Shift+Tab"}); !problem.empty()) return problem;
  return desktop.type({"Return"}) ? "" : "the keys did not reach the display";
}

}  // namespace EndToEnd
