#pragma once

// A virtual display with a tray host (trayer) docked at its top right, 120 by 28, on which the
// shipped tray application runs as a person's desktop shows it; the X tools of the build act on it
// as a person's pointer and keyboard do, and its pictures are what the tests read.

#include <QImage>
#include <QPoint>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EndToEndProcesses.hpp"

namespace CorvaneTesting {
class XScreenGrab;
}

namespace EndToEnd {

inline constexpr int trayHeight = 28;
inline constexpr int trayWidth = 120;

class TrayDesktop {
 public:
  // `picture`: the stem of the pictures kept in the test folder of the build tree ("<picture>.png",
  // and "<picture>-N.png" for each key typed with `typeAndWait`). The display is `width` by `height`.
  explicit TrayDesktop(const std::string& picture, int width = 1024, int height = 700);
  // Keeps the last screen it saw as "<picture>.png".
  ~TrayDesktop();
  TrayDesktop(const TrayDesktop&) = delete;
  TrayDesktop& operator=(const TrayDesktop&) = delete;

  // Starts the display and the tray; false, with the reason in `problem`, when one did not come up.
  bool start();

  // What a program needs to reach the display.
  std::vector<std::string> environment() const { return {"PATH=/usr/bin:/bin", "DISPLAY=" + display_}; }
  std::string display() const { return display_; }
  int width() const { return width_; }
  // The display's server and the tray, as a session's end signals them.
  pid_t serverPid() const { return server_ ? server_->pid() : -1; }
  pid_t trayPid() const { return tray_ ? tray_->pid() : -1; }

  // The whole screen now, as RGB32 (the last one is kept as the case's picture); a null image when it
  // could not be taken.
  QImage screen();
  // The screen now, kept as "<picture>-<step>.png".
  QImage keep(const std::string& step);

  // Looks at the screen until `seen` holds for a picture of it; false when 60 s passed without it.
  bool waitFor(const std::function<bool(const QImage&)>& seen);

  // The icon on the tray's strip once it is drawn: the middle of what the strip shows apart from its
  // own grey.
  std::optional<QPoint> waitForIcon();

  // A click of `button` (1 left, 3 right) at the point; false when it did not reach the display.
  bool click(QPoint point, int button);

  // The keys typed one after the other ("Tab", "Shift+Tab", "Return", "Up", "space", "Escape");
  // false when they did not reach the display.
  bool type(const std::vector<std::string>& keys);

  // Types the key and waits until the screen shows its effect (anything drawn differently); false
  // when the key did not reach the display or nothing changed within 60 s.
  bool typeAndWait(const std::string& key);

  // Types the keys and waits until the screen shows their effect and then holds still (two pictures
  // alike): a new screen laid out whole. False when the keys did not reach the display or the screen
  // did not settle within the limits.
  bool typeAndSettle(const std::vector<std::string>& keys);

  // Waits until the screen holds still (two pictures alike); false when it did not within 60 s.
  bool settle();

  std::string problem;

 private:
  bool fail(std::string reason);
  int tool(const std::filesystem::path& program, const std::vector<std::string>& arguments);

  int width_;
  int height_;
  std::filesystem::path screenshot_;
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
  // The test's own connection to the display, through which it reads the screen.
  std::unique_ptr<CorvaneTesting::XScreenGrab> grab_;
  QImage last_;
  std::unique_ptr<ChildProcess> tray_;
  int keys_ = 0;
};

// Whether the popover is open below the tray: a wide run of lit rows beside the tray's strip.
bool popoverOpen(const QImage& image);

bool trayToolsMissing();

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
