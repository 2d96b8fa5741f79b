// The real executable on a virtual X display with a fresh HOME: with no stored identity and no tray
// host, the popover opens as a window that shows the account set-up form; with a tray host (trayer)
// it opens below the icon, and a right click on the icon closes it and shows the menu. The tray
// application over a stand-in of the relay's side (radedaz-popover-helper) keeps an open popover
// open while its content is replaced. Screenshots and the application's standard error are kept in
// the test folder of the build tree ("launch-*.png", "launch-*.stderr"). Each test ends the
// application as a logout does, and fails unless it ends with status 0 and no sanitizer report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QColor>
#include <QImage>
#include <QRect>
#include <xcb/xcb.h>

#include "TestSupport/LeakChecking.hpp"
#include "TestSupport/LeftoverSweep.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/XScreenGrab.hpp"

namespace {

// A child process started with an argument vector and an environment, stopped when dropped. Its
// standard error goes to `errorFile` when one is named. Once reaped, its process id is forgotten: a
// freed id soon belongs to another process (the system hands ids round again), which must never
// receive this child's signals.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int keepFd = -1,
        const std::filesystem::path& errorFile = {}) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      const int error = errorFile.empty() ? null : ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(error < 0 ? null : error, STDERR_FILENO);
      for (int fd = 3; fd < 256; ++fd) {
        if (fd != keepFd) ::close(fd);
      }
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    // Xvfb and the tray carry no folder of the test in their environment.
    if (pid_ > 0) CorvaneTesting::sweepProcessWhenThisProcessEnds(pid_);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped(status);
      return false;
    }
    return true;
  }

  // Waits for the end; the exit status, or -1 when a signal ended it.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // How a reaped child ended ("exit status 1", "signal 9"), for failure messages.
  const std::string& ending() const { return ending_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // SIGTERM, as a logout sends it, and the exit status (-1 when a signal ended it); nothing when it
  // still runs after 90 s (a sanitizer build checks for leaks at its end). A child that had already
  // ended gets no signal: its own exit status.
  std::optional<int> terminate() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 900; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

 private:
  void reaped(int status) {
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ending_ = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status));
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string ending_;
};

int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  return Child(argv, environment).wait();
}

std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What to say when the application ended by itself: how, and what it wrote on standard error.
std::string endedByItself(const Child& application, const std::filesystem::path& errorFile) {
  return "the application ended (" + application.ending() + "); its standard error:\n" + fileText(errorFile);
}

// Whether a text holds a line that opens a sanitizer's report.
bool holdsSanitizerReport(const std::string& text) {
  for (const char* opening : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: AddressSanitizer",
                              "WARNING: LeakSanitizer", "SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer",
                              "SUMMARY: UndefinedBehaviorSanitizer", ": runtime error: "}) {
    if (text.find(opening) != std::string::npos) return true;
  }
  return false;
}

// Quits the application as a logout does (SIGTERM) and reads how it ended: nothing when it ended with
// status 0 and its standard error holds no sanitizer report (a leak, a fault in its teardown), else
// what went wrong, with that standard error.
std::string quitProblem(Child& application, const std::filesystem::path& errorFile) {
  const auto status = application.terminate();
  std::string problem;
  if (!status) {
    problem = "the application did not end within 90 s of SIGTERM";
  } else if (*status != 0) {
    problem = "the application ended with " + application.ending();
  } else if (holdsSanitizerReport(fileText(errorFile))) {
    problem = "the application left a sanitizer report";
  }
  return problem.empty() ? problem : problem + "; its standard error:\n" + fileText(errorFile);
}

struct Census {
  int lit = 0;    // not the black root window
  int white = 0;  // the fields
  int teal = 0;   // the submit button's accent
};

Census census(const QImage& image) {
  Census counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.red() + colour.green() + colour.blue() > 30) ++counts.lit;
      if (colour.red() >= 250 && colour.green() >= 250 && colour.blue() >= 250) ++counts.white;
      const float hue = colour.hueF();
      if (colour.hsvSaturationF() > 0.2f && hue > 0.45f && hue < 0.54f) ++counts.teal;
    }
  }
  return counts;
}

// Xvfb on a free display, 1024 x 700 unless told otherwise; the display's number, empty when it did
// not start.
std::string startDisplay(std::unique_ptr<Child>& server, int width = 1024, int height = 700) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
  server = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]),
                                                            "-screen", "0", size, "-nolisten", "tcp"},
                                   std::vector<std::string>{"PATH=/usr/bin:/bin"}, pipeFds[1]);
  ::close(pipeFds[1]);
  std::string display;
  char byte = 0;
  while (::read(pipeFds[0], &byte, 1) == 1 && byte != '\n') display.push_back(byte);
  ::close(pipeFds[0]);
  return display;
}

// The environment of an application run in a scratch home on `display`: its own data,
// configuration, cache and (private) runtime folders below the home.
std::vector<std::string> scratchEnvironment(const CorvaneTesting::TemporaryDirectory& home, const std::string& display) {
  CorvaneTesting::sweepWhenThisProcessEnds(home.path());
  std::filesystem::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  return {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
      "DISPLAY=:" + display,
      "QT_QPA_PLATFORM=xcb",
      // A quit ends the application normally: under AddressSanitizer it reports its own leaks.
      CorvaneTesting::leakCheckOption,
      CorvaneTesting::leakSuppressionsOption(),
  };
}

// The launches are grouped into suites of a few minutes each: each suite runs as one ctest test
// under one time limit, and a long popover walk beside the short launches would outgrow it on a busy
// machine under AddressSanitizer.
TEST(LaunchUnderXvfbTest, AFreshHomeShowsTheSetUpForm) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh)";

  std::unique_ptr<Child> server;
  const std::string display = startDisplay(server);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  CorvaneTesting::TemporaryDirectory home("corvane-launch");
  const std::vector<std::string> environment = scratchEnvironment(home, display);
  const std::filesystem::path output(CORVANE_TEST_OUTPUT_DIR);
  // The application installs its prompt hook into the Claude Code settings of HOME at launch.
  Child application({CORVANE_APPLICATION}, environment, -1, output / "launch-setup-form.stderr");

  const std::filesystem::path screenshot = output / "launch-setup-form.png";
  std::filesystem::remove(screenshot);
  CorvaneTesting::XScreenGrab screen(":" + display);
  QImage last;
  Census seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(application.running()) << endedByItself(application, output / "launch-setup-form.stderr");
    if (const QImage image = screen.grab(); !image.isNull()) {
      last = image;
      seen = census(image);
      // The window (486 x 480), its two white fields and its accent button are all on screen.
      if (seen.lit > 200000 && seen.white > 30000 && seen.teal > 500) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!last.isNull()) last.save(QString::fromStdString(screenshot.string()));
  ::testing::Test::RecordProperty("screenshot", screenshot.string());
  std::printf("screenshot: %s (after %lld ms)\n", screenshot.string().c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - (deadline - std::chrono::seconds(60)))
                                         .count()));
  EXPECT_GT(seen.lit, 200000);
  EXPECT_GT(seen.white, 30000);
  EXPECT_GT(seen.teal, 500);
  // Nothing was written for an identity: the form only offered set-up.
  EXPECT_FALSE(std::filesystem::exists(home / "data/Corvane/profiles/codex/v1/credentials/device-identity.json"));
  // The launch installed the Claude conversation observer into the scratch home.
  EXPECT_TRUE(std::filesystem::exists(home / ".claude/settings.json"));
  // A logout's SIGTERM goes through the quit: the application ends with status 0, and without a
  // sanitizer's report.
  EXPECT_EQ(quitProblem(application, output / "launch-setup-form.stderr"), "");
}

// The first row of the screen, from the top, with at least `minimum` lit pixels left of column
// `besideTray` (the tray's own strip is lit too), and that row's first and last lit pixel.
struct LitRow {
  int y = -1;
  int left = -1;
  int right = -1;
};
LitRow firstLitRow(const QImage& image, int besideTray, int minimum) {
  for (int y = 0; y < image.height(); ++y) {
    int lit = 0;
    LitRow row{y, -1, -1};
    for (int x = 0; x < image.width(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.red() + colour.green() + colour.blue() <= 30) continue;
      if (x < besideTray) ++lit;
      if (row.left < 0) row.left = x;
      row.right = x;
    }
    if (lit >= minimum) return row;
  }
  return {};
}

int litPixels(const QImage& image, const QRect& area) {
  int lit = 0;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.red() + colour.green() + colour.blue() > 30) ++lit;
    }
  }
  return lit;
}

constexpr int screenWidth = 1024;
constexpr int trayHeight = 28;
constexpr int trayWidth = 120;

// Xvfb, a tray host (trayer, docked at the top right, 120 by 28) and the application in a fresh home;
// the popover opens by itself at the first launch. The application is the executable, or another
// program (given with the one descriptor it keeps).
class TrayLaunch {
 public:
  // On a display of 1024 x 700, or of the size given.
  explicit TrayLaunch(const std::string& name, int width = screenWidth, int height = 700)
      : width_(width),
        height_(height),
        home_("corvane-tray"),
        output_(CORVANE_TEST_OUTPUT_DIR),
        screenshot_(output_ / ("launch-" + name + ".png")),
        errorFile_(output_ / ("launch-" + name + ".stderr")) {}

  // The application is quit as a logout quits it, before the tray and the display go: it must end
  // with status 0 and no sanitizer report. An end the test was already told of is not told again.
  ~TrayLaunch() {
    keepLastScreen();
    if (!application_ || endReported_) return;
    const std::string problem = quitProblem(*application_, errorFile_);
    if (!problem.empty()) ADD_FAILURE() << problem;
  }
  TrayLaunch(const TrayLaunch&) = delete;
  TrayLaunch& operator=(const TrayLaunch&) = delete;

  // Starts everything; false (with the reason in `problem`) when a piece did not come up.
  bool start(const std::vector<std::string>& program = {CORVANE_APPLICATION}, int keepFd = -1) {
    display_ = startDisplay(server_, width_, height_);
    if (display_.empty()) return fail("Xvfb did not start");
    grab_ = std::make_unique<CorvaneTesting::XScreenGrab>(":" + display_);
    environment_ = scratchEnvironment(home_, display_);
    tray_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", std::to_string(trayWidth), "--heighttype", "pixel", "--height",
                                 std::to_string(trayHeight), "--transparent", "false", "--tint", "0x808080",
                                 "--SetDockType", "true"},
        environment_);
    // The tray is up once its strip at the top right is drawn.
    bool trayUp = false;
    for (int attempt = 0; attempt < 200 && !trayUp; ++attempt) {
      if (!tray_->running()) return fail("trayer ended");
      const QImage image = screen();
      trayUp = !image.isNull() && image.pixelColor(width_ - 60, trayHeight / 2).lightness() > 30;
      if (!trayUp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!trayUp) return fail("the tray did not come up");
    application_ = std::make_unique<Child>(program, environment_, keepFd, errorFile_);
    return true;
  }

  // The whole screen now, as RGB32 (the last one is kept as `screenshot()`); a null image when it
  // could not be taken.
  QImage screen() {
    if (!grab_) return {};
    QImage image = grab_->grab();
    if (!image.isNull()) last_ = image;
    return image;
  }

  // Takes screenshots until `seen` holds for one: false, with the problem, when the application
  // ended or 60 s passed without it.
  template <typename Seen>
  bool waitFor(Seen seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!application_->running()) return fail(ended());
      const auto began = std::chrono::steady_clock::now();
      const QImage image = screen();
      if (!image.isNull() && seen(image)) return true;
      // A look costs the display a copy of its screen and the test a scan of it, which the cores the
      // application runs on share: the pause after a look is twice as long as the look was.
      std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), 2 * (std::chrono::steady_clock::now() - began)));
    }
    return fail("what the test waited for did not show on the screen within 60 s");
  }

  // Clicks `button` (1 left, 3 right) at (x, y) as a person would.
  int click(int x, int y, int button) {
    return runToEnd({CORVANE_X_POINTER, std::to_string(x), std::to_string(y), std::to_string(button)}, environment_);
  }

  // The application started again as a person starts it (the launcher, a terminal), in the same
  // session and home, run to its end: its exit status and its standard error; none when it still
  // ran after 60 s.
  std::optional<std::pair<int, std::string>> launchAgain() {
    const std::filesystem::path errorFile = output_ / (errorFile_.stem().string() + "-again.stderr");
    Child again({CORVANE_APPLICATION}, environment_, -1, errorFile);
    for (int i = 0; i < 600 && again.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (again.running()) return std::nullopt;
    // Ended already: its own status, and no signal.
    return std::make_pair(again.terminate().value_or(-1), fileText(errorFile));
  }

  // The last screen looked at, kept.
  const std::filesystem::path& screenshot() {
    keepLastScreen();
    return screenshot_;
  }
  int width() const { return width_; }
  // ":N", the display everything runs on.
  std::string display() const { return ":" + display_; }
  // Why the application is not running any more; empty while it runs.
  std::string applicationEnded() { return application_->running() ? std::string() : ended(); }
  std::string problem;

 private:
  bool fail(std::string reason) {
    problem = std::move(reason);
    return false;
  }

  void keepLastScreen() {
    if (!last_.isNull()) last_.save(QString::fromStdString(screenshot_.string()));
  }

  std::string ended() {
    endReported_ = true;
    return endedByItself(*application_, errorFile_);
  }

  int width_;
  int height_;
  CorvaneTesting::TemporaryDirectory home_;
  std::filesystem::path output_;
  std::filesystem::path screenshot_;
  std::filesystem::path errorFile_;
  std::unique_ptr<Child> server_;
  std::string display_;
  std::unique_ptr<CorvaneTesting::XScreenGrab> grab_;
  QImage last_;
  std::vector<std::string> environment_;
  std::unique_ptr<Child> tray_;
  std::unique_ptr<Child> application_;
  bool endReported_ = false;
};

bool trayToolsMissing() {
  return ::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/trayer", X_OK) != 0;
}

// The popover: the first wide run of lit rows beside the tray's strip, looked for from the top of the
// screen, so that a popover drawn over the tray is seen where it is.
LitRow popoverTop(const QImage& image) { return firstLitRow(image, screenWidth - trayWidth, 200); }

// The popover that opens by itself at the first launch waits for the tray to embed the icon and
// opens just below it, at the right; never in the screen's top left corner, where the icon's frame
// lies before the tray takes it, nor over the tray, where the tray's corner lies.
TEST(LaunchUnderXvfbTest, WithATrayThePopoverOpensJustBelowTheIcon) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayLaunch launch("tray-popover");
  ASSERT_TRUE(launch.start()) << launch.problem;
  LitRow top;
  ASSERT_TRUE(launch.waitFor([&](const QImage& image) { return (top = popoverTop(image)).y >= 0; })) << launch.problem;
  std::printf("screenshot: %s (popover top %d, left %d, right %d)\n", launch.screenshot().c_str(), top.y, top.left,
              top.right);
  ASSERT_GE(top.y, 0) << "no popover came up";
  // Just below the icon: 9 points under the tray's strip, give or take the icon's own inset.
  EXPECT_GE(top.y, trayHeight + 1);
  EXPECT_LE(top.y, trayHeight + 9 + 4);
  // At the right, under the tray, 12 points inside the screen's edge.
  EXPECT_GT(top.left, screenWidth / 2 - 200);
  EXPECT_LE(top.right, screenWidth - 12);
  EXPECT_GE(top.right, screenWidth - 12 - 4);
}

// The icon on the tray's strip: the middle of the strip's accent-coloured pixels.
std::optional<QPoint> trayIcon(const QImage& image) {
  long sumX = 0, sumY = 0, count = 0;
  for (int y = 0; y < trayHeight; ++y) {
    for (int x = screenWidth - trayWidth; x < screenWidth; ++x) {
      const QColor colour = image.pixelColor(x, y);
      const float hue = colour.hueF();
      if (colour.hsvSaturationF() > 0.2f && hue > 0.45f && hue < 0.54f) {
        sumX += x;
        sumY += y;
        ++count;
      }
    }
  }
  if (count < 10) return std::nullopt;
  return QPoint(int(sumX / count), int(sumY / count));
}

// A right click on the icon while the popover is open closes the popover and shows the menu at the
// pointer, at the first click, although the press that closes the popup is the popup's own.
TEST(LaunchUnderXvfbTest, WithATrayARightClickOnTheIconClosesThePopoverAndShowsTheMenu) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayLaunch launch("tray-menu");
  ASSERT_TRUE(launch.start()) << launch.problem;
  LitRow top;
  std::optional<QPoint> icon;
  ASSERT_TRUE(launch.waitFor([&](const QImage& image) {
    top = popoverTop(image);
    icon = trayIcon(image);
    return top.y > trayHeight && icon;
  })) << launch.problem;
  ASSERT_GT(top.y, trayHeight) << "no popover came up below the tray";
  ASSERT_TRUE(icon) << "no icon on the tray";

  ASSERT_EQ(launch.click(icon->x(), icon->y(), 3), 0) << "the click did not reach the display";
  // The popover's lower left part goes dark, and a lit block of a menu's size appears at the pointer
  // (moved left so that it fits on the screen), just below the strip.
  const QRect popoverPart(top.left, top.y + 200, 100, 200);
  const QRect belowPointer(icon->x() - 300, trayHeight + 2, screenWidth - (icon->x() - 300), 20);
  int popoverLit = -1, menuLit = -1;
  LitRow menuRow;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const QImage image = launch.screen();
    if (!image.isNull()) {
      popoverLit = litPixels(image, popoverPart);
      menuLit = litPixels(image, belowPointer);
      menuRow = firstLitRow(image.copy(0, trayHeight + 2, screenWidth, 1), screenWidth, 1);
      if (popoverLit == 0 && menuLit > 1000) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("screenshot: %s (icon at %d,%d; popover part lit %d; below the pointer lit %d, from %d to %d)\n",
              launch.screenshot().c_str(), icon->x(), icon->y(), popoverLit, menuLit, menuRow.left, menuRow.right);
  EXPECT_EQ(popoverLit, 0) << "the popover is still open";
  EXPECT_GT(menuLit, 1000) << "no menu at the pointer";
  // A menu, not the popover again: narrower, and reaching the pointer.
  EXPECT_LT(menuRow.right - menuRow.left, 300);
  EXPECT_GE(menuRow.right, icon->x() - 2);
}

// Starting the application again while it runs (the installed copy after the build's, a second
// click in the launcher) gives no second icon: the new launch opens the running one's popover,
// closed meanwhile, below its icon, and ends with status 0.
TEST(LaunchUnderXvfbTest, WithATrayASecondLaunchOpensTheRunningOnesPopoverAndEnds) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayLaunch launch("second-launch");
  ASSERT_TRUE(launch.start()) << launch.problem;
  ASSERT_TRUE(launch.waitFor([](const QImage& image) { return popoverTop(image).y > trayHeight; }))
      << launch.problem;
  // A click far from the popover closes it.
  ASSERT_EQ(launch.click(60, 650, 1), 0) << "the click did not reach the display";
  ASSERT_TRUE(launch.waitFor([](const QImage& image) { return popoverTop(image).y < 0; })) << launch.problem;

  const auto again = launch.launchAgain();
  ASSERT_TRUE(again) << "the second launch did not end";
  EXPECT_EQ(again->first, 0) << again->second;
  EXPECT_NE(again->second.find("already running"), std::string::npos) << again->second;
  LitRow top;
  ASSERT_TRUE(launch.waitFor([&](const QImage& image) { return (top = popoverTop(image)).y > trayHeight; }))
      << launch.problem;
  EXPECT_LE(top.y, trayHeight + 9 + 4) << "not below the icon";
  EXPECT_EQ(launch.applicationEnded(), "");
}

// The tray application over a stand-in of the relay's side (radedaz-popover-helper), spoken to
// through a socket: one command, one answer line, within 60 s.
class PopoverHelper {
 public:
  PopoverHelper() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PopoverHelper() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  PopoverHelper(const PopoverHelper&) = delete;
  PopoverHelper& operator=(const PopoverHelper&) = delete;

  // The end the helper keeps, named on its command line; closed here once the helper has it.
  int helperEnd() const { return fds_[1]; }
  // With `points`, the desktop's font is that many points.
  std::vector<std::string> program(std::optional<double> points = std::nullopt) const {
    std::vector<std::string> argv{RADEDAZ_POPOVER_HELPER, std::to_string(fds_[1])};
    if (points) argv.push_back(std::to_string(*points));
    return argv;
  }
  void started() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

  // The answer; nothing when the helper ended or said nothing within the limit.
  std::optional<std::string> ask(const std::string& command) {
    const std::string line = command + "\n";
    // A helper that is gone is a failed answer, not a SIGPIPE that ends the test.
    if (::send(fds_[0], line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{fds_[0], POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t count = ::read(fds_[0], buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::string pending_;
};

// What the helper says the popover is: "view=N content=CASE shown=0|1 live=0|1 window=ID scroll=S
// focus=NAME keyboard=0|1 end=E list=L seen=0|1 mark=X,Y,W,H ring=RRGGBB prompt=P copied=0|1".
struct PopoverState {
  int view = 0;
  std::string content;
  bool shown = false;
  bool live = false;
  std::uint32_t window = 0;
  int scroll = 0;
  std::string focus;
  bool keyboard = false;
  int end = 0;   // how far the screen scrolls at most
  int list = 0;  // how far the home screen's list is scrolled
  bool seen = false;  // the control with the keyboard shows whole, clear of the bottom fade
  QRect mark;         // where on the screen the control with the keyboard draws its mark
  QColor ring;        // the colour of the keyboard's ring
  int prompt = 0;     // how far the invitation's prompt is scrolled
  bool copied = false;  // the prompt was copied
  std::string said;
};

std::optional<PopoverState> popoverState(PopoverHelper& helper) {
  const auto said = helper.ask("state");
  if (!said) return std::nullopt;
  PopoverState state;
  state.said = *said;
  char content[64] = {};
  char focus[64] = {};
  char ring[16] = {};
  int shown = 0, live = 0, keyboard = 0, seen = 0, x = 0, y = 0, width = 0, height = 0, copied = 0;
  unsigned long window = 0;
  if (std::sscanf(said->c_str(),
                  "view=%d content=%63s shown=%d live=%d window=%lu scroll=%d focus=%63s keyboard=%d end=%d list=%d "
                  "seen=%d mark=%d,%d,%d,%d ring=%15s prompt=%d copied=%d",
                  &state.view, content, &shown, &live, &window, &state.scroll, focus, &keyboard, &state.end,
                  &state.list, &seen, &x, &y, &width, &height, ring, &state.prompt, &copied) != 18) {
    return std::nullopt;
  }
  state.mark = QRect(x, y, width, height);
  state.copied = copied == 1;
  state.ring = QColor(QString("#") + ring);
  state.seen = seen == 1;
  state.content = content;
  state.focus = focus;
  state.keyboard = keyboard == 1;
  state.shown = shown == 1;
  state.live = live == 1;
  state.window = static_cast<std::uint32_t>(window);
  return state;
}

// Asks the helper until the popover is in `wanted` (60 s at most); the last state seen. `why` says why
// it stopped asking before (empty once reached).
PopoverState waitForPopover(PopoverHelper& helper, TrayLaunch& launch, std::string& why,
                            const std::function<bool(const PopoverState&)>& wanted) {
  PopoverState last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto state = popoverState(helper);
    if (!state) {
      why = "the helper did not answer; " + launch.applicationEnded();
      return last;
    }
    last = *state;
    if (wanted(last)) {
      why.clear();
      return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "not reached within 60 s; last: " + last.said;
  return last;
}

// One window of an X display seen from outside the application that owns it: whether it is mapped,
// every time it was unmapped since the watch began, and the largest size it was given meanwhile.
class WindowWatch {
 public:
  WindowWatch(const std::string& display, std::uint32_t window)
      : connection_(xcb_connect(display.c_str(), nullptr)), window_(window) {
    if (xcb_connection_has_error(connection_)) return;
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, window_, XCB_CW_EVENT_MASK, &mask);
    if (xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr)) {
      initial_ = largest_ = {geometry->width, geometry->height};
      std::free(geometry);
    }
  }
  ~WindowWatch() { xcb_disconnect(connection_); }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  bool connected() { return !xcb_connection_has_error(connection_); }

  bool viewable() {
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window_), nullptr);
    const bool seen = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return seen;
  }

  // The unmaps so far: everything the server did before this call is counted.
  int unmaps() {
    roundTrip();
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const auto type = event->response_type & 0x7f;
      if (type == XCB_UNMAP_NOTIFY && reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == window_) {
        ++unmaps_;
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        if (configure->window == window_) {
          largest_.first = std::max<int>(largest_.first, configure->width);
          largest_.second = std::max<int>(largest_.second, configure->height);
        }
      }
      std::free(event);
    }
    return unmaps_;
  }

  // Width and height when the watch began, and the largest of each since (as of the last `unmaps`).
  std::pair<int, int> initialSize() const { return initial_; }
  std::pair<int, int> largestSize() const { return largest_; }

 private:
  void roundTrip() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  std::uint32_t window_;
  int unmaps_ = 0;
  std::pair<int, int> initial_;
  std::pair<int, int> largest_;
};

// The popover's content is rebuilt whenever what it shows changes (the account is created, an AI
// joins while the invitation waits, a participant's liveness changes, a dizevu is muted, the
// account signs out and in again). An open popover stays open through each rebuild and shows the
// new content at once: its window is never unmapped, not even for a moment, and never grows past its
// size. Screen changes inside one content (the invitation, a dizevu's screen, the account screen
// scrolled to its end with the keyboard on "Cerrar sesión") are steps too; a rebuild of the screen
// shown keeps its scroll position and the keyboard's place, the home screen's list as well. A kept
// position that shorter content cannot reach (the account screen's error line gone) is as far as it
// goes, and once the person has gone up neither a rebuild nor reopening throws the screen back down.
// The keyboard never lands out of sight: Shift+Tab and Tab from the header at the top and the end of
// the account screen, and where "Reconectar" goes once the AI is back, the keyboard is on a control
// that shows whole. Enter and the keypad's Enter press the button with the keyboard. Each step's
// screen is kept as "launch-popover-<step>.png".
TEST(LaunchUnderXvfbPopoverTest, WithATrayAnOpenPopoverStaysOpenWhileItsContentIsReplaced) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  PopoverHelper helper;
  ASSERT_GE(helper.helperEnd(), 0) << "no socket pair";
  TrayLaunch launch("popover-content");
  ASSERT_TRUE(launch.start(helper.program(), helper.helperEnd())) << launch.problem;
  helper.started();

  // Asks until the popover is in `wanted`; the last state seen, and why it stopped asking.
  std::string why;
  const auto waitForState = [&](const std::function<bool(const PopoverState&)>& wanted) {
    return waitForPopover(helper, launch, why, wanted);
  };

  // The first launch opens the popover by itself with the set-up form.
  PopoverState state =
      waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "setupForm" && seen.window; });
  ASSERT_TRUE(why.empty()) << why << "; last: " << state.said;

  struct Step {
    const char* name;
    const char* command;
    const char* content;  // what the popover shows afterwards
    // By a new content view, not by the shown one changing its screen; either, where the application
    // may rebuild its content meanwhile on its own (its participant refresh).
    std::optional<bool> rebuilt;
    std::optional<bool> live;
    bool keepsPlace = false;  // the same scroll position and the keyboard on the same control
    const char* focus = nullptr;  // the control with the keyboard afterwards
    bool seen = false;            // that control shows whole, clear of the bottom fade
    std::optional<int> scroll;    // how far the screen is scrolled afterwards
    bool clampsShorter = false;   // at the end of content grown shorter than the place before it
    bool keepsListPlace = false;  // the home screen's list as far scrolled as before, and scrolled
    bool scrollsList = false;     // the home screen's list is scrolled
    bool notHeader = false;       // the keyboard is on a control of the screen, not of the header
    bool reopens = false;         // the popover closes and opens again: its window is unmapped meanwhile
  };
  const std::vector<Step> steps = {
      {"account-created", "create-account", "empty", true, false},
      {"invitation-waits", "invite Equipo", "invitation", false, false},
      {"ai-connected", "connect-ai Equipo", "home", true, false},
      {"account-shown", "show-account", "account", std::nullopt, false},
      {.name = "account-header-keyboard", .command = "focus header-account", .content = "account", .live = false,
       .focus = "header-account"},
      {.name = "account-shift-tab-at-top", .command = "key Backtab", .content = "account", .live = false,
       .focus = "account-quit", .seen = true},
      {.name = "account-header-again", .command = "focus header-account", .content = "account", .live = false,
       .focus = "header-account"},
      {"account-scrolled", "scroll-end", "account", std::nullopt, false},
      {.name = "account-tab-at-end", .command = "key Tab", .content = "account", .live = false,
       .focus = "back-row", .seen = true, .scroll = 0},
      {"account-keyboard", "focus account-sign-out", "account", std::nullopt, false},
      {"liveness-changed", "live", "account", true, true, true},
      {"account-error-shown", "preference-error on", "account", false, true},
      {"account-error-scrolled", "scroll-end", "account", false, true},
      {.name = "account-error-gone", .command = "preference-error off", .content = "account", .rebuilt = false,
       .live = true, .clampsShorter = true},
      {.name = "account-back-row", .command = "focus back-row", .content = "account", .live = true,
       .focus = "back-row", .seen = true, .scroll = 0},
      {.name = "account-liveness-after-shorter", .command = "not-live", .content = "account", .rebuilt = true,
       .live = false, .focus = "back-row", .scroll = 0},
      {.name = "account-reopened", .command = "reopen", .content = "account", .live = false, .scroll = 0,
       .reopens = true},
      {.name = "account-live-again", .command = "live", .content = "account", .rebuilt = true, .live = true,
       .scroll = 0},
      {"dizevu-shown", "show-dizevu Equipo", "dizevu", false, true},
      {"dizevu-ai-gone", "not-live", "dizevu", true, false},
      {.name = "dizevu-reconnect-keyboard", .command = "focus dizevu-reconnect-0", .content = "dizevu",
       .live = false, .focus = "dizevu-reconnect-0", .seen = true},
      {.name = "dizevu-reconnect-gone", .command = "live", .content = "dizevu", .rebuilt = true, .live = true,
       .seen = true, .notHeader = true},
      {"dizevu-muted", "mute Equipo", "dizevu", true, true},
      {"signed-out", "sign-out", "setupForm", true, false},
      {"signed-in", "sign-in", "home", true, std::nullopt},
      {"second-dizevu", "connect-ai Diseño", "home", true, std::nullopt},
      {"third-dizevu", "connect-ai Soporte", "home", true, std::nullopt},
      {.name = "home-list-scrolled", .command = "scroll-end home-list", .content = "home", .scrollsList = true},
      {.name = "home-list-rebuilt", .command = "not-live", .content = "home", .rebuilt = true, .live = false,
       .keepsListPlace = true},
      {.name = "home-header-keyboard", .command = "focus header-account", .content = "home", .live = false,
       .focus = "header-account"},
      {.name = "home-enter", .command = "key Return", .content = "account", .rebuilt = false, .live = false},
      {.name = "account-back-keyboard", .command = "focus back-row", .content = "account", .live = false,
       .focus = "back-row"},
      {.name = "account-keypad-enter", .command = "key Enter", .content = "home", .rebuilt = false, .live = false},
  };
  const std::filesystem::path output(CORVANE_TEST_OUTPUT_DIR);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step starts with the popover open (as "Abrir Corvane" opens it), so that each is judged
    // on its own.
    if (!state.shown) {
      ASSERT_EQ(helper.ask("open").value_or("no answer"), "ok") << launch.applicationEnded();
      state = waitForState([](const PopoverState& seen) { return seen.shown; });
      ASSERT_TRUE(why.empty()) << why << "; last: " << state.said;
    }
    WindowWatch watch(launch.display(), state.window);
    ASSERT_TRUE(watch.connected());
    const int before = state.view;
    const PopoverState placeBefore = state;
    // A scroll asked for while the screen is still being laid out is asked again once there is
    // something to scroll; any other answer stands.
    std::string answer = helper.ask(step.command).value_or("no answer");
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         answer == "nothing to scroll" && std::chrono::steady_clock::now() < deadline;
         answer = helper.ask(step.command).value_or("no answer")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(answer, "ok") << launch.applicationEnded();
    state = waitForState([&](const PopoverState& seen) {
      // A closed popover stays closed: no need to wait for more.
      return !seen.shown ||
             (seen.content == step.content && seen.live == step.live.value_or(seen.live) &&
              (!step.rebuilt || (*step.rebuilt ? seen.view > before : seen.view == before)) &&
              (!step.keepsPlace || (seen.scroll == placeBefore.scroll && seen.focus == placeBefore.focus)) &&
              (!step.focus || seen.focus == step.focus) && (!step.seen || seen.seen) &&
              seen.scroll == step.scroll.value_or(seen.scroll) &&
              (!step.clampsShorter || (seen.end < placeBefore.scroll && seen.scroll == seen.end)) &&
              (!step.keepsListPlace || seen.list == placeBefore.list) && (!step.scrollsList || seen.list > 0) &&
              (!step.notHeader || (seen.focus != "-" && seen.focus != "header-account")));
    });
    ASSERT_TRUE(why.empty()) << why << "; last: " << state.said;
    const bool unmapped = watch.unmaps() > 0 && !step.reopens;
    EXPECT_TRUE(state.shown) << "the popover closed: " << state.said;
    EXPECT_FALSE(unmapped) << "the popover's window was unmapped";
    EXPECT_TRUE(watch.viewable()) << "the popover's window is not mapped";
    EXPECT_LE(watch.largestSize().first, watch.initialSize().first) << "the popover grew wider for a moment";
    EXPECT_LE(watch.largestSize().second, watch.initialSize().second) << "the popover grew taller for a moment";
    if (step.keepsPlace) {
      EXPECT_GT(placeBefore.scroll, 0) << placeBefore.said;
      EXPECT_EQ(state.scroll, placeBefore.scroll) << state.said;
      EXPECT_EQ(state.focus, placeBefore.focus) << state.said;
      EXPECT_NE(state.focus, "-") << placeBefore.said;
      EXPECT_TRUE(state.keyboard) << state.said;
    }
    if (step.keepsListPlace) {
      EXPECT_GT(placeBefore.list, 0) << placeBefore.said;
      EXPECT_EQ(state.list, placeBefore.list) << state.said;
    }
    if (step.seen) {
      EXPECT_TRUE(state.seen) << state.said;
      EXPECT_TRUE(state.keyboard) << state.said;
    }
    const QImage screen = launch.screen();
    if (!screen.isNull()) {
      screen.save(QString::fromStdString((output / ("launch-popover-" + std::string(step.name) + ".png")).string()));
    }
    EXPECT_GE(popoverTop(screen).y, trayHeight) << "no popover on the screen";
    // An unmapped popup closes once the window system has taken the focus from it; the next step
    // waits for that rather than take it for its own doing.
    if (unmapped) state = waitForState([](const PopoverState& seen) { return !seen.shown; });
  }
}

// How many pixels of the keyboard's ring colour the screen shows where the control with the keyboard
// draws its mark (its ring, a text field's border): none where the keyboard is nowhere.
int ringPixels(const QImage& image, const PopoverState& state) {
  if (state.mark.isEmpty() || image.isNull()) return 0;
  int count = 0;
  const QRect inside = state.mark.adjusted(-1, -1, 1, 1).intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      const int distance = std::abs(colour.red() - state.ring.red()) + std::abs(colour.green() - state.ring.green()) +
                           std::abs(colour.blue() - state.ring.blue());
      if (distance <= 45) ++count;
    }
  }
  return count;
}

// The tray application over the stand-in of the relay's side, driven as a person drives it by keys
// (and the tray icon and the pointer, to close and open it): each command must be answered "ok", and
// each state is waited for (60 s at most).
class DrivenPopover {
 public:
  DrivenPopover(const std::string& name, std::optional<double> points, int width = screenWidth, int height = 700)
      : launch_(name, width, height), points_(points) {}

  bool start() {
    if (helper_.helperEnd() < 0) {
      launch_.problem = "no socket pair";
      return false;
    }
    if (!launch_.start(helper_.program(points_), helper_.helperEnd())) return false;
    helper_.started();
    return true;
  }

  // The helper's answer to a question (not a command).
  std::string ask(const std::string& line) { return helper_.ask(line).value_or("no answer"); }

  // Sends the command; empty when it was answered "ok", else what went wrong.
  std::string command(const std::string& line) {
    std::string answer = helper_.ask(line).value_or("no answer");
    // A scroll asked for while the screen is still being laid out is asked again.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         answer == "nothing to scroll" && std::chrono::steady_clock::now() < deadline;
         answer = helper_.ask(line).value_or("no answer")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer == "ok" ? std::string() : line + ": " + answer + "; " + launch_.applicationEnded();
  }

  // Asks until the popover is in `wanted`; the last state seen. `why` says why it stopped asking
  // before (empty once reached).
  PopoverState waitForState(const std::function<bool(const PopoverState&)>& wanted) {
    return waitForPopover(helper_, launch_, why, wanted);
  }

  // Waits until the screen draws the ring where the state puts the keyboard's mark; the pixels of the
  // ring's colour counted there, and the screen is kept as "launch-keyboard-<step>.png".
  int waitForRing(const PopoverState& state, const std::string& step) {
    int pixels = 0;
    launch_.waitFor([&](const QImage& image) { return (pixels = ringPixels(image, state)) >= minimumRing; });
    keep(step);
    return pixels;
  }

  void keep(const std::string& step) {
    const QImage screen = launch_.screen();
    if (!screen.isNull()) {
      screen.save(QString::fromStdString(
          (std::filesystem::path(CORVANE_TEST_OUTPUT_DIR) / ("launch-keyboard-" + step + ".png")).string()));
    }
  }

  // Closes the popover with a press of the pointer outside it, as a person clicks elsewhere.
  std::string clickOutside() { return launch_.click(200, 500, 1) == 0 ? "" : "the click did not reach the display"; }

  // Finds the tray icon: the middle of what the tray's strip draws apart from its own grey; empty
  // once found.
  std::string findIcon() {
    const auto drawnIcon = [](const QImage& image) -> std::optional<QPoint> {
      const int width = image.width();
      const QColor strip = image.pixelColor(width - trayWidth + 2, trayHeight / 2);
      long sumX = 0, sumY = 0, count = 0;
      for (int y = 0; y < trayHeight; ++y) {
        for (int x = width - trayWidth; x < width; ++x) {
          const QColor colour = image.pixelColor(x, y);
          if (std::abs(colour.lightness() - strip.lightness()) > 80) {
            sumX += x;
            sumY += y;
            ++count;
          }
        }
      }
      if (count < 10) return std::nullopt;
      return QPoint(int(sumX / count), int(sumY / count));
    };
    if (!launch_.waitFor([&](const QImage& image) { return (icon_ = drawnIcon(image)).has_value(); })) {
      return "no icon on the tray: " + launch_.problem;
    }
    return {};
  }

  // Opens the popover again from the tray icon, as a person's click on it does: later than the
  // 300 ms after a closing in which a click on the icon is taken for the one that closed it.
  // Opens the tray icon's menu, as a right click does.
  std::string rightClickIcon() {
    if (!icon_) return "the icon was not found";
    return launch_.click(icon_->x(), icon_->y(), 3) == 0 ? "" : "the click did not reach the display";
  }

  std::string clickIcon() {
    if (!icon_) return "the icon was not found";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return launch_.click(icon_->x(), icon_->y(), 1) == 0 ? "" : "the click did not reach the display";
  }

  // A ring drawn round a control has at least this many pixels of its colour.
  static constexpr int minimumRing = 40;
  std::string why;
  TrayLaunch& launch() { return launch_; }

 private:
  PopoverHelper helper_;
  TrayLaunch launch_;
  std::optional<double> points_;
  std::optional<QPoint> icon_;
};

bool onScreen(const PopoverState& state) { return state.focus != "-" && state.focus != "header-account"; }

// After every screen change made from the keyboard, the keyboard lands on the control a person
// expects next, with its ring drawn: the account created lands on "Crear mi primer dizevu", that
// button on the name field, "Crear dizevu" on "Copiar", a dizevu's row on "+ Añadir IA", the back row
// on home's "Nuevo", the account button on the account's back row. "+ Añadir IA", disabled while the
// relay's side works, leaves the keyboard waiting in the screen on no control: Return and Space
// pressed again because the relay is slow act on nothing (the dizevu's ⋯ menu before it stays shut,
// the dizevu unmuted), and the button takes the keyboard back, ringed, when the relay refuses. On
// the invitation, Shift+Tab from "Copiar" onto the scrolled prompt rings the box, shows
// it, and leaves the prompt where it was; a copy's rebuild keeps the prompt's place. Closed with the
// keyboard on "Cerrar sesión" (by Escape, by a click outside) and opened again from the tray, the
// popover shows the keyboard's ring or has the keyboard nowhere, and a Space signs nothing out.
// Everything is driven by keys at the desktop's 10 pt, and each ring is looked for on the screen
// ("launch-keyboard-<step>.png").
TEST(LaunchUnderXvfbKeyboardTest, WithATrayTheKeyboardLandsWhereAPersonSeesIt) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  DrivenPopover popover("keyboard", 10);
  ASSERT_TRUE(popover.start()) << popover.launch().problem;
  PopoverState state = popover.waitForState(
      [](const PopoverState& seen) { return seen.shown && seen.content == "setupForm" && seen.window; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.findIcon(), "");

  struct Step {
    const char* name;
    std::vector<std::string> commands;
    const char* content;
    // The control with the keyboard afterwards (nullptr: any control of the screen but the one in
    // `not`), drawn with its ring; "-": the keyboard waits in the screen, on no control.
    const char* focus;
    const char* notFocus = nullptr;
  };
  const std::vector<Step> steps = {
      {"account-created", {"fill-account", "focus setup-submit", "key Space"}, "empty", "empty-create"},
      {"create-form", {"key Return"}, "createDizevu", "create-dizevu-name"},
      {"create-submit", {"type Equipo", "key Tab"}, "createDizevu", "create-dizevu-submit"},
      {"invitation", {"key Return"}, "invitation", "invitation-copy"},
      {"home-after-ai", {"connect-ai Equipo"}, "home", "home-new"},
      {"dizevu-by-row", {"focus home-dizevu-0", "key Return"}, "dizevu", "dizevu-add"},
      {"add-busy", {"relay hold", "key Return"}, "dizevu", "-"},
      {"add-busy-pressed-again", {"key Return", "key Space", "key Enter"}, "dizevu", "-"},
      {"add-enabled-again", {"relay fail"}, "dizevu", "dizevu-add"},
      {"back-home", {"relay answer", "focus back-row", "key Return"}, "home", "home-new"},
      {"account-by-keyboard", {"focus header-account", "key Return"}, "account", "back-row"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& line : step.commands) ASSERT_EQ(popover.command(line), "");
    const bool waits = step.focus && std::string(step.focus) == "-";
    state = popover.waitForState([&](const PopoverState& seen) {
      if (waits) return seen.shown && seen.content == step.content && seen.focus == "-";
      return seen.shown && seen.content == step.content && seen.seen && seen.keyboard &&
             (step.focus ? seen.focus == step.focus : onScreen(seen) && seen.focus != step.notFocus);
    });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    if (waits) {
      popover.keep(step.name);
      continue;
    }
    EXPECT_GE(popover.waitForRing(state, step.name), DrivenPopover::minimumRing) << "no ring drawn: " << state.said;
  }
  // The keys pressed while the relay worked muted nothing.
  EXPECT_EQ(popover.ask("muted Equipo"), "no") << "a key meant for the busy button muted the dizevu";

  // Closed with the keyboard on "Cerrar sesión", by Escape or by a click outside, and opened again
  // from the tray icon.
  const std::vector<std::pair<const char*, bool>> closings = {{"escape", true}, {"click-outside", false}};
  for (const auto& [name, byEscape] : closings) {
    SCOPED_TRACE(name);
    ASSERT_EQ(popover.command("focus account-sign-out"), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.focus == "account-sign-out"; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    ASSERT_EQ(byEscape ? popover.command("key Escape") : popover.clickOutside(), "");
    state = popover.waitForState([](const PopoverState& seen) { return !seen.shown; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    ASSERT_EQ(popover.clickIcon(), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "account"; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    const std::string reopened = std::string("reopened-") + name;
    if (state.focus == "-") {
      popover.keep(reopened);
    } else {
      // The keyboard kept a control: its ring shows.
      EXPECT_GE(popover.waitForRing(state, reopened), DrivenPopover::minimumRing) << state.said;
    }
    // A Space presses nothing unseen: the account stays signed in, the popover on its screen.
    ASSERT_EQ(popover.command("key Space"), "");
    ASSERT_EQ(popover.command("key Return"), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.shown; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    EXPECT_EQ(state.content, "account") << state.said;
    // Tab then brings the keyboard into the screen, with its ring.
    if (state.focus == "-") {
      ASSERT_EQ(popover.command("key Tab"), "");
      state = popover.waitForState([](const PopoverState& seen) { return onScreen(seen) && seen.keyboard; });
      ASSERT_TRUE(popover.why.empty()) << popover.why;
      EXPECT_GE(popover.waitForRing(state, reopened + "-tab"), DrivenPopover::minimumRing) << state.said;
    }
  }
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown; });
  EXPECT_EQ(state.content, "account") << "signed out unseen: " << state.said;
}

// A name half typed in "Crear dizevu", the popover closed, and opened again from the tray: the name
// field has the keyboard again and the rest of the name goes on where the person stopped. Also when
// the screen changed size meanwhile, so that the opening fits the popover to the display anew and
// its content is rebuilt just after it shows: the keyboard then lands in the rebuilt field, and no
// letter typed is lost.
TEST(LaunchUnderXvfbReopenTest, WithATrayAReopenedCreateFormTakesTheTypedName) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  DrivenPopover popover("reopen", 10);
  ASSERT_TRUE(popover.start()) << popover.launch().problem;
  PopoverState state = popover.waitForState(
      [](const PopoverState& seen) { return seen.shown && seen.content == "setupForm" && seen.window; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.findIcon(), "");
  for (const auto& line : {"fill-account", "focus setup-submit", "key Space"}) ASSERT_EQ(popover.command(line), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "empty"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;

  struct Case {
    const char* name;
    const char* whileClosed;  // what changes while the popover is closed; nullptr: nothing
    const char* typedBefore;
    const char* typedAfter;
    const char* draft;
  };
  const Case cases[] = {
      {"same-screen", nullptr, "Equ", "ipo", "Equipo"},
      {"screen-resized", "viewport 400 300", "Dis", "eño", "Diseño"},
      {"screen-resized-back", "viewport 486 480", "Ot", "ro", "Otro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(popover.command("focus empty-create"), "");
    ASSERT_EQ(popover.command("key Return"), "");
    state = popover.waitForState([](const PopoverState& seen) {
      return seen.shown && seen.content == "createDizevu" && seen.focus == "create-dizevu-name";
    });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    ASSERT_EQ(popover.command(std::string("type ") + c.typedBefore), "");
    ASSERT_EQ(popover.ask("draft"), c.typedBefore);
    ASSERT_EQ(popover.command("key Escape"), "");
    state = popover.waitForState([](const PopoverState& seen) { return !seen.shown; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    if (c.whileClosed) {
      ASSERT_EQ(popover.command(c.whileClosed), "");
    }
    ASSERT_EQ(popover.clickIcon(), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "createDizevu"; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    ASSERT_EQ(popover.command(std::string("type ") + c.typedAfter), "");
    EXPECT_EQ(popover.ask("draft"), c.draft) << "letters typed after the opening were lost";
    state = popover.waitForState([](const PopoverState& seen) { return seen.shown; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    EXPECT_EQ(state.focus, "create-dizevu-name") << state.said;
    popover.keep(std::string("reopen-") + c.name);
    // Back home for the next case, the form emptied.
    ASSERT_EQ(popover.command("focus back-row"), "");
    ASSERT_EQ(popover.command("key Return"), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "empty"; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
  }
}

// The invitation's prompt, scrolled, at the desktop's 10 and 30 pt: Shift+Tab from "Copiar" brings
// the keyboard onto it with the box's ring drawn, the box in view and the prompt scrolled as before;
// Tab and Space on "Copiar" rebuild the screen, the prompt keeps its place, and the first copy's new
// waiting line leaves the box whole in view where the person had it.
TEST(LaunchUnderXvfbPromptTest, WithATrayTheScrolledPromptTakesTheKeyboardInPlace) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  for (const double points : {10.0, 30.0}) {
    const std::string size = std::to_string(static_cast<int>(points)) + "pt";
    SCOPED_TRACE(size);
    DrivenPopover popover("prompt-" + size, points);
    ASSERT_TRUE(popover.start()) << popover.launch().problem;
    PopoverState state = popover.waitForState(
        [](const PopoverState& seen) { return seen.shown && seen.content == "setupForm" && seen.window; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    ASSERT_EQ(popover.command("create-account"), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.content == "empty"; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    ASSERT_EQ(popover.command("invite Equipo"), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.content == "invitation"; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    ASSERT_EQ(popover.command("focus invitation-copy"), "");
    ASSERT_EQ(popover.command("scroll-end invitation-prompt"), "");
    const PopoverState scrolled = popover.waitForState(
        [](const PopoverState& seen) { return seen.focus == "invitation-copy" && seen.prompt > 0; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;

    ASSERT_EQ(popover.command("key Backtab"), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.focus == "invitation-prompt"; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    EXPECT_EQ(state.prompt, scrolled.prompt) << state.said;
    EXPECT_TRUE(state.seen) << state.said;
    EXPECT_GE(popover.waitForRing(state, "prompt-" + size), DrivenPopover::minimumRing) << state.said;

    ASSERT_EQ(popover.command("key Tab"), "");
    state = popover.waitForState([](const PopoverState& seen) { return seen.focus == "invitation-copy"; });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    const PopoverState beforeCopy = state;
    ASSERT_EQ(popover.command("key Space"), "");
    state = popover.waitForState([&](const PopoverState& seen) {
      return seen.focus == "invitation-copy" && seen.copied;
    });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    EXPECT_EQ(state.prompt, scrolled.prompt) << state.said;
    // The first copy's new waiting line does not scroll the prompt box away from the person.
    EXPECT_EQ(popover.ask("whole invitation-prompt-box"), "yes") << state.said;
    EXPECT_EQ(state.focus, beforeCopy.focus) << state.said;
    EXPECT_GE(popover.waitForRing(state, "prompt-copied-" + size), DrivenPopover::minimumRing) << state.said;
  }
}

// At the desktop's 30 pt on a screen 700 high: the popover takes the room below the icon, so that the
// home screen's list shows its first dizevu whole beside its title row and its footer, its texts
// wrapped rather than cut, and the next dizevu's row comes into view whole once the keyboard reaches
// it; a dizevu's row pressed by keyboard opens its screen with the dizevu's name in view and the
// keyboard, ringed, on "+ Añadir IA" below it.
TEST(LaunchUnderXvfbLargestTextTest, WithATrayTheLargestTextUsesTheScreensRoom) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  DrivenPopover popover("largest-text", 30);
  ASSERT_TRUE(popover.start()) << popover.launch().problem;
  PopoverState state = popover.waitForState(
      [](const PopoverState& seen) { return seen.shown && seen.content == "setupForm" && seen.window; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  for (const char* line : {"create-account", "connect-ai Equipo", "connect-ai Diseño", "connect-ai Soporte"}) {
    ASSERT_EQ(popover.command(line), "");
  }
  // The home screen once all three rows are there.
  state = popover.waitForState([&](const PopoverState& seen) {
    return seen.shown && seen.content == "home" && popover.ask("whole home-dizevu-0") != "no such control" &&
           popover.ask("whole home-dizevu-2") != "no such control";
  });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  popover.keep("largest-home");
  EXPECT_EQ(popover.ask("whole home-dizevu-0"), "yes") << state.said;
  ASSERT_EQ(popover.command("focus home-dizevu-1"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.focus == "home-dizevu-1"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  EXPECT_EQ(popover.ask("whole home-dizevu-1"), "yes") << state.said;

  ASSERT_EQ(popover.command("focus home-dizevu-0"), "");
  ASSERT_EQ(popover.command("key Return"), "");
  state = popover.waitForState([](const PopoverState& seen) {
    return seen.shown && seen.content == "dizevu" && seen.focus != "-" && seen.keyboard;
  });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  EXPECT_EQ(state.focus, "dizevu-add") << state.said;
  EXPECT_TRUE(state.seen) << state.said;
  EXPECT_EQ(popover.ask("whole dizevu-title"), "yes") << state.said;
  EXPECT_GE(popover.waitForRing(state, "largest-dizevu"), DrivenPopover::minimumRing) << state.said;
}

// Removing an AI of another device from a dizevu, by keys, as a person does: Tab to the AI's ⋯, Space,
// Return on "Eliminar del dizevu", and the alert. The alert closes the popover; a click on the tray
// icon meanwhile opens nothing over it. "Cancelar" brings the popover back on the dizevu with the
// keyboard's ring on that ⋯. While the alert is open, another dizevu of the person joins (the popover
// is rebuilt, the view that asked deleted); "Eliminar IA" then removes the AI asked for, and the
// program goes on with the popover back. While the alert is open again the AI leaves by itself;
// "Eliminar IA" then removes nothing. Each screen is kept as "launch-keyboard-removal-<step>.png".
TEST(LaunchUnderXvfbRemovalTest, WithATrayTheRemovalAlertSurvivesARebuildAndGivesThePopoverBack) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  DrivenPopover popover("removal", 10);
  ASSERT_TRUE(popover.start()) << popover.launch().problem;
  PopoverState state = popover.waitForState(
      [](const PopoverState& seen) { return seen.shown && seen.content == "setupForm" && seen.window; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.findIcon(), "");
  ASSERT_EQ(popover.command("create-account"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.content == "empty"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.command("connect-ai Equipo"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.content == "home"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.command("show-dizevu Equipo"), "");

  const std::string dizevu(32, 'e');
  const std::string other(32, '2');
  const std::string menu = "dizevu-participant-menu-" + other;
  // The other device's AI joins the roster; its ⋯ shows once the participant refresh has read it.
  const auto keyboardOnMenu = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = popover.command("focus " + menu);
      if (said.empty()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return said;
  };
  const auto askRemoval = [&]() -> std::string {
    for (const char* line : {"key Space", "key Return"}) {
      if (auto said = popover.command(line); !said.empty()) return said;
    }
    return {};
  };
  // Once the alert shows (60 s at most): Shift+Tab until its button of that title has the keyboard.
  const auto alertFocusOn = [&](const std::string& title) -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = popover.ask("alert");
      if (said == "open focus=" + title) return {};
      if (said.rfind("open", 0) == 0) {
        if (auto problem = popover.command("key Backtab"); !problem.empty()) return problem;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return "the alert is \"" + said + "\", without the keyboard on \"" + title + "\"; " +
           popover.launch().applicationEnded();
  };
  // Until the popover shows the other device's AI in the dizevu, or no longer (60 s at most).
  const auto showsOther = [&](bool shown) -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = popover.ask("participants Equipo");
      if ((said.find(other) != std::string::npos) == shown) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the dizevu shows " + said + "; " + popover.launch().applicationEnded();
  };

  ASSERT_EQ(popover.command("roster Equipo"), "");
  ASSERT_EQ(keyboardOnMenu(), "");
  ASSERT_EQ(askRemoval(), "");
  ASSERT_EQ(alertFocusOn("Cancelar"), "");
  state = popover.waitForState([](const PopoverState& seen) { return !seen.shown; });
  ASSERT_TRUE(popover.why.empty()) << "the popover stays open under the alert: " << popover.why;
  popover.keep("removal-alert");
  // The tray icon while the alert is open: the alert stays, the popover stays closed.
  ASSERT_EQ(popover.clickIcon(), "");
  ASSERT_EQ(alertFocusOn("Cancelar"), "");
  state = popover.waitForState([](const PopoverState&) { return true; });
  EXPECT_FALSE(state.shown) << "the tray icon opened the popover under the alert: " << state.said;

  // "Cancelar": the popover is back where the person was, the ring on the AI's ⋯.
  ASSERT_EQ(popover.command("key Space"), "");
  state = popover.waitForState([&](const PopoverState& seen) {
    return seen.shown && seen.content == "dizevu" && seen.focus == menu && seen.keyboard;
  });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  EXPECT_GE(popover.waitForRing(state, "removal-cancelled"), DrivenPopover::minimumRing) << state.said;
  EXPECT_EQ(popover.ask("removals"), "none");

  // The removal asked for, `change` made while the alert is open (the popover rebuilt under it, the
  // other device's AI shown or not once the rosters are read again), then "Eliminar IA": empty once
  // the popover is back on the dizevu.
  const auto removeAfter = [&](const std::string& change, bool otherShown) -> std::string {
    int viewBefore = 0;
    const std::vector<std::function<std::string()>> steps = {
        askRemoval,
        [&] { return alertFocusOn("Cancelar"); },
        [&] {
          viewBefore = popover.waitForState([](const PopoverState&) { return true; }).view;
          return popover.command(change);
        },
        [&] {
          popover.waitForState([&](const PopoverState& seen) { return seen.view > viewBefore; });
          return popover.why.empty() ? std::string() : "no rebuild while the alert was open: " + popover.why;
        },
        [&] { return showsOther(otherShown); },
        [&] { return alertFocusOn("Eliminar IA"); },
        [&] { return popover.command("key Space"); },
        [&] {
          popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "dizevu"; });
          return popover.why;
        },
    };
    for (const auto& step : steps) {
      if (auto problem = step(); !problem.empty()) return problem;
    }
    return std::string();
  };

  // Another dizevu of the person joins while the alert is open: the AI asked for is removed.
  ASSERT_EQ(removeAfter("connect-ai Otro", true), "");
  EXPECT_EQ(popover.ask("removals"), dizevu + ":" + other);
  popover.keep("removal-removed");

  // The AI leaves by itself while the alert is open: "Eliminar IA" removes nothing.
  ASSERT_EQ(popover.command("roster Equipo"), "");
  ASSERT_EQ(keyboardOnMenu(), "");
  ASSERT_EQ(removeAfter("roster-leave Equipo", false), "");
  EXPECT_EQ(popover.ask("removals"), dizevu + ":" + other) << "an AI that had left was removed";
  EXPECT_EQ(popover.launch().applicationEnded(), "");
}

// A slow relay, by keys: "Crear prompt de reconexión" pressed three times (Return, Space, keypad
// Enter) while the relay holds the invitation asks for one invitation, with the keyboard waiting in
// the screen on no control; the answer opens its invitation. A removal the relay refuses brings the
// keyboard's ring back onto that AI's ⋯; a removal held while the person goes to "Tu cuenta" ends
// there without moving them back to the dizevu. Each screen is kept as
// "launch-keyboard-slow-<step>.png".
TEST(LaunchUnderXvfbSlowRelayTest, WithATrayASlowOrFailingRelayActsOnceAndLeavesThePersonWhereTheyAre) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  DrivenPopover popover("slow", 10);
  ASSERT_TRUE(popover.start()) << popover.launch().problem;
  PopoverState state = popover.waitForState(
      [](const PopoverState& seen) { return seen.shown && seen.content == "setupForm" && seen.window; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.findIcon(), "");
  ASSERT_EQ(popover.command("create-account"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.content == "empty"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  // The AI joins and cannot receive (its node does not answer): its row offers "Reconectar".
  ASSERT_EQ(popover.command("connect-ai Equipo"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.content == "home"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.command("show-dizevu Equipo"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "dizevu"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.command("focus dizevu-reconnect-0"), "");
  ASSERT_EQ(popover.command("key Return"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "attention"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;

  ASSERT_EQ(popover.command("relay hold"), "");
  ASSERT_EQ(popover.command("focus attention-reconnect"), "");
  ASSERT_EQ(popover.command("key Return"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.content == "attention" && seen.focus == "-"; });
  ASSERT_TRUE(popover.why.empty()) << "the keyboard stayed on a control while the prompt is prepared: " << popover.why;
  for (const char* line : {"key Return", "key Space", "key Enter"}) ASSERT_EQ(popover.command(line), "");
  popover.keep("slow-reconnect-pressed");
  EXPECT_EQ(popover.ask("invitations"), "1");
  ASSERT_EQ(popover.command("relay answer"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "invitation"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  EXPECT_EQ(popover.ask("invitations"), "1") << "a key pressed while the relay worked prepared another prompt";

  // Another device's AI in the dizevu, whose removal the relay refuses.
  const std::string menu = "dizevu-participant-menu-" + std::string(32, '2');
  ASSERT_EQ(popover.command("roster Equipo"), "");
  ASSERT_EQ(popover.command("show-dizevu Equipo"), "");
  const auto keyboardOnMenu = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = popover.command("focus " + menu);
      if (said.empty()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return said;
  };
  // Space on the ⋯, Return on "Eliminar del dizevu", and the alert's "Eliminar IA" by Shift+Tab.
  const auto confirmRemoval = [&]() -> std::string {
    for (const char* line : {"key Space", "key Return"}) {
      if (auto said = popover.command(line); !said.empty()) return said;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = popover.ask("alert");
      if (said == "open focus=Eliminar IA") return popover.command("key Space");
      if (said.rfind("open", 0) == 0) {
        if (auto problem = popover.command("key Backtab"); !problem.empty()) return problem;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return "the alert is \"" + said + "\"; " + popover.launch().applicationEnded();
  };
  const auto removalEnded = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((said = popover.ask("removing")) == "no") return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the removal is still shown as going on: " + said;
  };

  ASSERT_EQ(popover.command("removal fail"), "");
  ASSERT_EQ(keyboardOnMenu(), "");
  ASSERT_EQ(confirmRemoval(), "");
  state = popover.waitForState([&](const PopoverState& seen) {
    return seen.shown && seen.content == "dizevu" && seen.focus == menu && seen.keyboard;
  });
  ASSERT_TRUE(popover.why.empty()) << "the failed removal left the ring elsewhere: " << popover.why;
  EXPECT_GE(popover.waitForRing(state, "slow-removal-failed"), DrivenPopover::minimumRing) << state.said;
  EXPECT_EQ(popover.ask("removals"), "none");

  // Held while the person goes to their account, then failed: nothing of it shows there or at home;
  // back on the dizevu, its line shows and the ring is on that AI's ⋯.
  ASSERT_EQ(popover.command("removal hold"), "");
  ASSERT_EQ(keyboardOnMenu(), "");
  ASSERT_EQ(confirmRemoval(), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "dizevu"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.command("show-account"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "account"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.command("removal fail"), "");
  ASSERT_EQ(removalEnded(), "");
  EXPECT_EQ(popover.ask("line"), "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.");
  popover.keep("slow-removal-failed-on-account");
  ASSERT_EQ(popover.command("show-home"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "home"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.command("show-dizevu Equipo"), "");
  state = popover.waitForState([&](const PopoverState& seen) {
    return seen.shown && seen.content == "dizevu" && seen.focus == menu && seen.keyboard;
  });
  ASSERT_TRUE(popover.why.empty()) << "back on the dizevu, the failed removal rang nothing: " << popover.why;
  EXPECT_GE(popover.waitForRing(state, "slow-removal-failed-back"), DrivenPopover::minimumRing) << state.said;
  EXPECT_EQ(popover.ask("line"), "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.");
  EXPECT_EQ(popover.ask("removals"), "none");

  // Held while the person goes to their account, then answered: they stay there.
  ASSERT_EQ(popover.command("removal hold"), "");
  ASSERT_EQ(keyboardOnMenu(), "");
  ASSERT_EQ(confirmRemoval(), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "dizevu"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.ask("removing"), "yes");
  ASSERT_EQ(popover.command("show-account"), "");
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "account"; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.command("removal answer"), "");
  ASSERT_EQ(removalEnded(), "");
  EXPECT_EQ(popover.ask("removals"), std::string(32, 'e') + ":" + std::string(32, '2'));
  state = popover.waitForState([](const PopoverState& seen) { return seen.shown; });
  EXPECT_EQ(state.content, "account") << "the ended removal moved the person: " << state.said;
  popover.keep("slow-removal-elsewhere");
  EXPECT_EQ(popover.launch().applicationEnded(), "");
}

// The ink of each line of text of a menu drawn light on the dark screen, top to bottom: for each band
// of rows with dark pixels inside the menu, the width of its first run of ink (its text, before the
// wide gap to a shortcut); empty while no menu is drawn.
std::vector<int> menuTextWidths(const QImage& image) {
  const int probeY = trayHeight + 40;
  int left = -1;
  for (int x = 0; x < image.width(); ++x) {
    if (image.pixelColor(x, probeY).lightness() > 200) {
      left = x;
      break;
    }
  }
  if (left < 0) return {};
  const auto dark = [&](int x, int y) { return image.pixelColor(x, y).lightness() < 100; };
  std::vector<int> widths;
  int y = 0;
  while (y < image.height()) {
    const auto inked = [&](int row) {
      for (int x = left + 4; x < image.width() - 4; ++x) {
        if (dark(x, row) && image.pixelColor(left + 1, row).lightness() > 200) return true;
      }
      return false;
    };
    if (!inked(y)) {
      ++y;
      continue;
    }
    const int top = y;
    while (y < image.height() && inked(y)) ++y;
    std::vector<bool> column(static_cast<std::size_t>(image.width()), false);
    for (int row = top; row < y; ++row) {
      for (int x = left + 4; x < image.width() - 4; ++x) {
        if (dark(x, row)) column[static_cast<std::size_t>(x)] = true;
      }
    }
    // The first run of ink, its words closer than the gap before a shortcut.
    constexpr int shortcutGap = 24;
    int start = -1, end = -1;
    for (int x = left + 4; x < image.width() - 4; ++x) {
      if (!column[static_cast<std::size_t>(x)]) continue;
      if (start < 0) start = x;
      else if (x - end > shortcutGap) break;
      end = x;
    }
    if (start >= 0) widths.push_back(end - start + 1);
  }
  return widths;
}

// At the desktop's 30 pt the tray icon's menu shows "Abrir Corvane" and "Cerrar Corvane" whole: the
// second, the longer text, is drawn wider than the first (not "Cerra…rvane" beside its Ctrl+Q). The
// screen is kept as "launch-keyboard-tray-menu-largest.png".
TEST(LaunchUnderXvfbLargestTextTest, WithATrayTheMenuShowsItsTextsWholeAtTheLargestSize) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  DrivenPopover popover("tray-menu-largest", 30);
  ASSERT_TRUE(popover.start()) << popover.launch().problem;
  popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.window; });
  ASSERT_TRUE(popover.why.empty()) << popover.why;
  ASSERT_EQ(popover.findIcon(), "");
  ASSERT_EQ(popover.rightClickIcon(), "");
  std::vector<int> widths;
  EXPECT_TRUE(popover.launch().waitFor([&](const QImage& image) {
    widths = menuTextWidths(image);
    return widths.size() == 2 && widths[0] > 0 && widths[1] > 0;
  })) << "no menu of two items drawn";
  popover.keep("tray-menu-largest");
  ASSERT_EQ(widths.size(), 2u);
  EXPECT_GT(widths[1], widths[0]) << "\"Cerrar Corvane\" is drawn narrower than \"Abrir Corvane\": cut";
}

// What a person drives by keys in a dizevu's screen, for the tests below: each step empty once done,
// else what went wrong.
class DizevuKeys {
 public:
  explicit DizevuKeys(DrivenPopover& popover) : popover_(popover) {}

  // Tab brings the keyboard to the control (it shows once the participant refresh has read the
  // roster).
  std::string focus(const std::string& control) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = popover_.command("focus " + control);
      if (said.empty()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return said;
  }
  // Space on the ⋯ that has the keyboard, Return on "Eliminar del dizevu", and the alert's "Eliminar
  // IA" by Shift+Tab and Space.
  std::string confirmRemoval() {
    for (const char* line : {"key Space", "key Return"}) {
      if (auto said = popover_.command(line); !said.empty()) return said;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = popover_.ask("alert");
      if (said == "open focus=Eliminar IA") return popover_.command("key Space");
      if (said.rfind("open", 0) == 0) {
        if (auto problem = popover_.command("key Backtab"); !problem.empty()) return problem;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return "the alert is \"" + said + "\"; " + popover_.launch().applicationEnded();
  }
  // Asks until the helper answers `wanted` (60 s at most).
  std::string answers(const std::string& question, const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((said = popover_.ask(question)) == wanted) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return question + " is \"" + said + "\", not \"" + wanted + "\"; " + popover_.launch().applicationEnded();
  }

 private:
  DrivenPopover& popover_;
};

// The popover opened on a display of that size at that text size, with the account made and the
// AI of the dizevu "Equipo" (and of "Otro" with `second`) on the home screen.
std::string openWithDizevus(DrivenPopover& popover, bool second) {
  if (!popover.start()) return popover.launch().problem;
  popover.waitForState(
      [](const PopoverState& seen) { return seen.shown && seen.content == "setupForm" && seen.window; });
  if (!popover.why.empty()) return popover.why;
  if (auto problem = popover.findIcon(); !problem.empty()) return problem;
  for (const std::string line : {"create-account", "connect-ai Equipo"}) {
    if (auto problem = popover.command(line); !problem.empty()) return problem;
  }
  if (second) {
    if (auto problem = popover.command("connect-ai Otro"); !problem.empty()) return problem;
  }
  const std::size_t rows = second ? 2 : 1;
  popover.waitForState([&](const PopoverState& seen) {
    return seen.shown && seen.content == "home" &&
           popover.ask("whole home-dizevu-" + std::to_string(rows - 1)) != "no such control";
  });
  return popover.why;
}

struct TextSize {
  const char* name;
  double points;
  int width;
  int height;
};
// The desktop's 10 pt on 1024 x 700, and its 30 pt on 800 x 600.
const TextSize textSizes[] = {{"10pt", 10, 1024, 700}, {"30pt", 30, 800, 600}};

const std::string removedElsewhereLine =
    "Han quitado a Codex de «Equipo» desde otro dispositivo. Para volver, pide una invitación nueva y ejecuta su "
    "prompt.";

// Two AIs of other devices removed from the dizevu one after the other, by keys, while the relay's
// side holds the first removal: the second's row waits ("En espera…"), nothing of it reaches the
// relay's side before the first has ended, and once the relay answers both are removed with no line
// of failure. At 10 pt on 1024 x 700 and at 30 pt on 800 x 600; the screens are kept as
// "launch-keyboard-two-removals-<step>-<size>.png".
TEST(LaunchUnderXvfbRemovalTest, WithATrayTwoRemovalsOfOneDizevuBothEndTruly) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  const std::string bruno(32, '2'), carla(32, '3'), dizevu(32, 'e');
  for (const auto& size : textSizes) {
    SCOPED_TRACE(size.name);
    DrivenPopover popover(std::string("two-removals-") + size.name, size.points, size.width, size.height);
    ASSERT_EQ(openWithDizevus(popover, false), "");
    DizevuKeys keys(popover);
    ASSERT_EQ(popover.command("roster-two Equipo"), "");
    ASSERT_EQ(popover.command("show-dizevu Equipo"), "");
    ASSERT_EQ(popover.command("removal hold"), "");
    ASSERT_EQ(keys.focus("dizevu-participant-menu-" + bruno), "");
    ASSERT_EQ(keys.confirmRemoval(), "");
    ASSERT_EQ(keys.answers("removal-states", bruno + ":going"), "");
    ASSERT_EQ(keys.focus("dizevu-participant-menu-" + carla), "");
    ASSERT_EQ(keys.confirmRemoval(), "");
    ASSERT_EQ(keys.answers("removal-states", bruno + ":going," + carla + ":waiting"), "");
    popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "dizevu"; });
    popover.keep(std::string("two-removals-waiting-") + size.name);
    EXPECT_EQ(popover.ask("removals"), "none") << "a removal reached the relay's side while another was there";

    ASSERT_EQ(popover.command("removal answer"), "");
    ASSERT_EQ(keys.answers("removal-states", "none"), "");
    EXPECT_EQ(popover.ask("removals"), dizevu + ":" + bruno + "," + dizevu + ":" + carla);
    EXPECT_EQ(popover.ask("line"), "none");
    EXPECT_EQ(keys.answers("participants Equipo", std::string(32, '1')), "");
    popover.keep(std::string("two-removals-ended-") + size.name);
    EXPECT_EQ(popover.launch().applicationEnded(), "");
  }
}

// The relay refuses a removal as not authorised (403 NOT_AUTHORISED): the line says that only the
// devices that administer the dizevu may remove AIs, and the keyboard's ring is on that AI's ⋯.
TEST(LaunchUnderXvfbRemovalTest, WithATrayARemovalTheRelayRefusesAsNotAuthorisedSaysWhy) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  const std::string menu = "dizevu-participant-menu-" + std::string(32, '2');
  for (const auto& size : textSizes) {
    SCOPED_TRACE(size.name);
    DrivenPopover popover(std::string("refused-removal-") + size.name, size.points, size.width, size.height);
    ASSERT_EQ(openWithDizevus(popover, false), "");
    DizevuKeys keys(popover);
    ASSERT_EQ(popover.command("roster Equipo"), "");
    ASSERT_EQ(popover.command("show-dizevu Equipo"), "");
    ASSERT_EQ(popover.command("removal refuse"), "");
    ASSERT_EQ(keys.focus(menu), "");
    ASSERT_EQ(keys.confirmRemoval(), "");
    ASSERT_EQ(keys.answers("line",
                           "No hemos podido eliminar esta IA: solo los dispositivos que administran este dizevu pueden "
                           "eliminar IAs, y este no es uno de ellos."),
              "");
    const PopoverState state = popover.waitForState([&](const PopoverState& seen) {
      return seen.shown && seen.content == "dizevu" && seen.focus == menu && seen.keyboard;
    });
    ASSERT_TRUE(popover.why.empty()) << popover.why;
    EXPECT_GE(popover.waitForRing(state, std::string("refused-removal-") + size.name), DrivenPopover::minimumRing)
        << state.said;
    EXPECT_EQ(popover.ask("removals"), "none");
  }
}

// Another device takes this device's AI out of «Equipo» while the person looks at that dizevu, at
// home or at "Tu cuenta", with one dizevu and with two: the person is taken from that dizevu's screen
// to home (the empty screen when it was the only one), where the line shows whole, once; from "Tu
// cuenta" they go home by its back row and read it there. Opening the popover again shows no screen
// of «Equipo», the line still there; moving on takes it away. With two dizevus, a person on «Otro»'s
// screen with the keyboard on "+ Añadir IA" stays there and reads the line whole below that button.
// Between the cases the AI joins «Equipo» again. At 10 pt on 1024 x 700 and at 30 pt on 800 x 600;
// the screens are kept as "launch-keyboard-removed-elsewhere-<case>-<size>.png".
TEST(LaunchUnderXvfbRemovedElsewhereTest, WithATrayARemovalFromAnotherDeviceIsToldOnceWithoutAGhost) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  for (const auto& size : textSizes) {
    for (const bool twoDizevus : {false, true}) {
      const std::string dizevus = twoDizevus ? "two" : "one";
      SCOPED_TRACE(dizevus + " " + size.name);
      DrivenPopover popover(std::string("removed-elsewhere-") + dizevus + "-" + size.name, size.points, size.width,
                            size.height);
      ASSERT_EQ(openWithDizevus(popover, twoDizevus), "");
      DizevuKeys keys(popover);
      const std::string homeContent = twoDizevus ? "home" : "empty";
      const std::string lines = twoDizevus ? "home-lines" : "empty-lines";
      std::vector<std::string> places = {"account", "home", "dizevu"};
      if (twoDizevus) places.push_back("other");
      bool first = true;
      for (const std::string& on : places) {
        SCOPED_TRACE(on);
        const std::string step = "removed-elsewhere-" + on + "-" + dizevus + "-" + size.name;
        if (!first) {
          // «Equipo» again, on the home screen.
          ASSERT_EQ(popover.command("connect-ai Equipo"), "");
          ASSERT_EQ(popover.command("show-home"), "");
          popover.waitForState([&](const PopoverState& seen) {
            return seen.shown && seen.content == "home" &&
                   popover.ask("whole home-dizevu-" + std::string(twoDizevus ? "1" : "0")) != "no such control";
          });
          ASSERT_TRUE(popover.why.empty()) << popover.why << "; " << popover.ask("participants Equipo") << "; "
                                           << popover.ask("notice") << "; " << popover.ask("line");
        }
        first = false;
        if (on == "dizevu" || on == "other") {
          // The dizevu's row by keys, as a person opens it: the keyboard lands on "+ Añadir IA".
          ASSERT_EQ(keys.focus(on == "dizevu" ? "home-dizevu-0" : "home-dizevu-1"), "");
          ASSERT_EQ(popover.command("key Return"), "");
          popover.waitForState([](const PopoverState& seen) {
            return seen.shown && seen.content == "dizevu" && seen.focus == "dizevu-add";
          });
          ASSERT_TRUE(popover.why.empty()) << popover.why;
        } else if (on == "account") {
          ASSERT_EQ(keys.focus("header-account"), "");
          ASSERT_EQ(popover.command("key Return"), "");
          popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "account"; });
          ASSERT_TRUE(popover.why.empty()) << popover.why;
        }
        ASSERT_EQ(popover.command("removed-elsewhere Equipo"), "");
        ASSERT_EQ(keys.answers("notice", removedElsewhereLine), "");
        ASSERT_EQ(keys.answers("participants Equipo", "none"), "");
        if (on == "other") {
          // «Otro»'s screen stays, the keyboard where it was, the line whole below the button.
          const PopoverState state = popover.waitForState([&](const PopoverState& seen) {
            return seen.shown && seen.content == "dizevu" && popover.ask("whole learnt-notice") == "yes";
          });
          ASSERT_TRUE(popover.why.empty()) << popover.why;
          EXPECT_EQ(state.focus, "dizevu-add") << state.said;
          EXPECT_TRUE(state.seen) << state.said;
          popover.keep(step);
          continue;
        }
        if (on == "account") {
          // The account screen stays; its back row takes the person home, where the line waits.
          const PopoverState state = popover.waitForState([](const PopoverState& seen) { return seen.shown; });
          EXPECT_EQ(state.content, "account") << state.said;
          ASSERT_EQ(keys.focus("back-row"), "");
          ASSERT_EQ(popover.command("key Return"), "");
        }
        PopoverState state = popover.waitForState([&](const PopoverState& seen) {
          return seen.shown && seen.content == homeContent && popover.ask("whole " + lines) == "yes";
        });
        ASSERT_TRUE(popover.why.empty()) << popover.why << "; " << popover.ask("notice");
        if (twoDizevus) {
          EXPECT_EQ(popover.ask("whole home-title"), "yes") << state.said;
        }
        popover.keep(step);
        EXPECT_EQ(popover.ask("notice"), removedElsewhereLine);

        // Closed and opened again: no screen of «Equipo», the line still there until the person moves on.
        ASSERT_EQ(popover.command("reopen"), "");
        state = popover.waitForState(
            [&](const PopoverState& seen) { return seen.shown && seen.content == homeContent; });
        ASSERT_TRUE(popover.why.empty()) << popover.why;
        EXPECT_EQ(popover.ask("notice"), removedElsewhereLine);
        // Moving on: "Tu cuenta" by keys; the line is gone.
        ASSERT_EQ(keys.focus("header-account"), "");
        ASSERT_EQ(popover.command("key Return"), "");
        ASSERT_EQ(keys.answers("notice", "none"), "");
      }
      EXPECT_EQ(popover.launch().applicationEnded(), "");
    }
  }
}

// "+ Añadir IA" or "Crear prompt de reconexión" pressed by keys, the popover closed with Escape while
// the relay works, the relay refusing while it is closed: opened again, the popover shows the line
// with the keyboard's ring on that button, and Space prepares again. At 10 pt on 1024 x 700 and at
// 30 pt on 800 x 600; the screens are kept as "launch-keyboard-closed-failure-<button>-<size>.png".
TEST(LaunchUnderXvfbSlowRelayTest, WithATrayAFailureWhileClosedIsRungOnceOpened) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  struct Case {
    const char* name;
    const char* button;
    bool reconnect;
    const char* line;
  };
  const Case cases[] = {{"add", "dizevu-add", false, "dizevu-error-line"},
                        {"reconnect", "attention-reconnect", true, "attention-error-line"}};
  for (const auto& size : textSizes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + size.name);
      const std::string step = std::string("closed-failure-") + c.name + "-" + size.name;
      DrivenPopover popover(step, size.points, size.width, size.height);
      ASSERT_EQ(openWithDizevus(popover, false), "");
      DizevuKeys keys(popover);
      // By keys: the dizevu's row, where the keyboard lands on "+ Añadir IA", ringed; for the other
      // button, its AI's "Reconectar", where it lands on "Crear prompt de reconexión".
      ASSERT_EQ(keys.focus("home-dizevu-0"), "");
      ASSERT_EQ(popover.command("key Return"), "");
      popover.waitForState([](const PopoverState& seen) {
        return seen.shown && seen.content == "dizevu" && seen.focus == "dizevu-add" && seen.keyboard;
      });
      ASSERT_TRUE(popover.why.empty()) << popover.why;
      if (c.reconnect) {
        ASSERT_EQ(keys.focus("dizevu-reconnect-0"), "");
        ASSERT_EQ(popover.command("key Return"), "");
      }
      popover.waitForState(
          [&](const PopoverState& seen) { return seen.shown && seen.focus == c.button && seen.keyboard; });
      ASSERT_TRUE(popover.why.empty()) << popover.why;
      ASSERT_EQ(popover.command("relay hold"), "");
      ASSERT_EQ(popover.command("key Return"), "");
      ASSERT_EQ(keys.answers("invitations", "1"), "");
      ASSERT_EQ(popover.command("key Escape"), "");
      PopoverState state = popover.waitForState([](const PopoverState& seen) { return !seen.shown; });
      ASSERT_TRUE(popover.why.empty()) << "Escape did not close the popover: " << popover.why;
      ASSERT_EQ(popover.command("relay fail"), "");
      ASSERT_EQ(keys.answers("line",
                             "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo."),
                "");
      ASSERT_EQ(popover.clickIcon(), "");
      state = popover.waitForState([&](const PopoverState& seen) {
        return seen.shown && seen.focus == c.button && seen.keyboard;
      });
      ASSERT_TRUE(popover.why.empty()) << "no ring on the button once opened: " << popover.why;
      EXPECT_GE(popover.waitForRing(state, step), DrivenPopover::minimumRing) << state.said;
      EXPECT_EQ(popover.ask(std::string("whole ") + c.line), "yes") << "the line is not read whole: " << state.said;
      ASSERT_EQ(popover.command("relay answer"), "");
      ASSERT_EQ(popover.command("key Space"), "");
      EXPECT_EQ(keys.answers("invitations", "2"), "") << "Space prepared nothing";
      state = popover.waitForState([](const PopoverState& seen) { return seen.shown && seen.content == "invitation"; });
      EXPECT_TRUE(popover.why.empty()) << popover.why;
    }
  }
}

}  // namespace
