/*
 * Puts up a virtual X display and a tray as child processes, then lets a test look at the screen
 * and send it clicks and keys. Looking goes through screen(), which also remembers the last good
 * picture, and each wait is a waitFor() that polls it with a predicate over pixels. Input runs a
 * separate helper program per call. start() has to succeed first: until then screen() gives null
 * images, on which a wait can only run out.
 */
#include "TrayDesktop.hpp"

#include <unistd.h>

#include <QColor>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "TestSupport/XScreenGrab.hpp"

namespace EndToEnd {

namespace fs = std::filesystem;

TrayDesktop::TrayDesktop(const std::string& picture, int width, int height)
    : width_(width), height_(height), screenshot_(fs::path(CORVANE_E2E_OUTPUT_DIR) / (picture + ".png")) {}

// Saves the last good look instead of taking a new one, since a test may have ended the display by
// now.
TrayDesktop::~TrayDesktop() {
  if (!last_.isNull()) last_.save(QString::fromStdString(screenshot_.string()));
}

bool TrayDesktop::start() {
  ChildOptions server;
  server.program = "/usr/bin/Xvfb";
  server.arguments = {"-displayfd", "1", "-screen", "0",
                      std::to_string(width_) + "x" + std::to_string(height_) + "x24", "-nolisten", "tcp"};
  server.environment = {"PATH=/usr/bin:/bin"};
  server_ = std::make_unique<ChildProcess>(server);
  // With -displayfd 1 the server picks a free display number and writes it to its standard output
  // once it is ready, so this read is also the wait for it. The line "7" makes the display ":7".
  const auto number = server_->readLine(std::chrono::seconds(60));
  if (!number || number->empty()) return fail("Xvfb did not start");
  display_ = ":" + *number;
  grab_ = std::make_unique<CorvaneTesting::XScreenGrab>(display_);
  ChildOptions tray;
  tray.program = "/usr/bin/trayer";
  tray.arguments = {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                    std::to_string(trayWidth), "--heighttype", "pixel", "--height", std::to_string(trayHeight),
                    "--transparent", "false", "--tint", "0x808080", "--SetDockType", "true"};
  tray.environment = environment();
  tray_ = std::make_unique<ChildProcess>(tray);
  // The tray is up once its strip at the top right is drawn.
  const int width = width_;
  const auto trayUp = [width](const QImage& image) {
    return image.pixelColor(width - 60, trayHeight / 2).lightness() > 30;
  };
  if (!waitFor(trayUp)) return fail("the tray did not come up");
  return true;
}

QImage TrayDesktop::screen() {
  if (!grab_) return {};
  QImage image = grab_->grab();
  // A failed grab leaves the earlier picture in place for the destructor to save.
  if (!image.isNull()) last_ = image;
  return image;
}

QImage TrayDesktop::keep(const std::string& step) {
  const QImage image = screen();
  if (!image.isNull()) {
    const QString file = QString::fromStdString(screenshot_.string());
    image.save(QString(file).replace(".png", QString::fromStdString("-" + step + ".png")));
  }
  return image;
}

// The predicate never gets a null image. The limit of 60 s is checked only between looks.
bool TrayDesktop::waitFor(const std::function<bool(const QImage&)>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto began = std::chrono::steady_clock::now();
    const QImage image = screen();
    if (!image.isNull() && seen(image)) return true;
    // A look costs the display a copy of its screen and the test a scan of it, which the two cores
    // the application runs on share: the pause after a look is twice as long as the look was.
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), 2 * (std::chrono::steady_clock::now() - began)));
  }
  return false;
}

std::optional<QPoint> TrayDesktop::waitForIcon() {
  std::optional<QPoint> icon;
  const int width = width_;
  // Pixels that differ from the strip's own lightness, sampled near its left end, by more than 80
  // belong to the icon: on a strip of 128, those under 48 or over 208. Their average position is
  // the point to click, which supposes a single icon.
  waitFor([&](const QImage& image) {
    const QColor strip = image.pixelColor(width - trayWidth + 2, trayHeight / 2);
    long sumX = 0, sumY = 0, count = 0;
    for (int y = 0; y < trayHeight; ++y) {
      for (int x = width - trayWidth; x < width; ++x) {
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

bool TrayDesktop::click(QPoint point, int button) {
  return tool(CORVANE_E2E_X_POINTER,
              {std::to_string(point.x()), std::to_string(point.y()), std::to_string(button)}) == 0;
}

bool TrayDesktop::type(const std::vector<std::string>& keys) { return tool(CORVANE_E2E_X_KEYS, keys) == 0; }

bool TrayDesktop::typeAndWait(const std::string& key) {
  const QImage before = screen();
  if (before.isNull() || !type({key})) return false;
  QImage after;
  // The predicate stores each look, so the picture saved below is the latest one even when nothing
  // changed in time.
  const bool changed = waitFor([&](const QImage& image) { return (after = image) != before; });
  after.save(QString::fromStdString(screenshot_.string()).replace(".png", "-" + QString::number(++keys_) + ".png"));
  return changed;
}

bool TrayDesktop::typeAndSettle(const std::vector<std::string>& keys) {
  const QImage before = screen();
  if (before.isNull() || !type(keys)) return false;
  // Waiting for a change first matters: settle() alone could accept the still picture from before
  // the keys took effect.
  if (!waitFor([&](const QImage& image) { return image != before; })) return false;
  return settle();
}

bool TrayDesktop::settle() {
  // Starts null, so the first look never counts as still; two successive looks must be equal.
  QImage last;
  return waitFor([&](const QImage& image) {
    const bool still = image == last;
    last = image;
    return still;
  });
}

bool TrayDesktop::fail(std::string reason) {
  problem = std::move(reason);
  return false;
}

int TrayDesktop::tool(const fs::path& program, const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.program = program;
  options.arguments = arguments;
  options.environment = environment();
  return runToEnd(options, {}).status;
}

// Open means one row below the strip, leaving out the tray's columns, has 200 lit pixels, not
// necessarily adjacent. A pixel of (10,10,10) sums to 30 and is not lit; (11,10,10) is.
bool popoverOpen(const QImage& image) {
  for (int y = trayHeight + 1; y < image.height(); ++y) {
    int lit = 0;
    for (int x = 0; x < image.width() - trayWidth; ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.red() + colour.green() + colour.blue() > 30) ++lit;
    }
    if (lit >= 200) return true;
  }
  return false;
}

bool trayToolsMissing() { return ::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/trayer", X_OK) != 0; }

}  // namespace EndToEnd
