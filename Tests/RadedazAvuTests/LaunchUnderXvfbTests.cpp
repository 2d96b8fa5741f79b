// The real executable on a virtual X display with a fresh HOME: with no stored identity and no tray
// host, the popover opens as a window that shows the account set-up form. The screenshot is kept in
// the test folder of the build tree ("launch-setup-form.png").
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>

#include "TestSupport/LeakChecking.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

// A child process started with an argument vector and an environment, stopped when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int keepFd = -1) {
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
      ::dup2(null, STDERR_FILENO);
      for (int fd = 3; fd < 256; ++fd) {
        if (fd != keepFd) ::close(fd);
      }
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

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
  // still runs after 30 s.
  std::optional<int> terminate() {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  Child child(argv, environment);
  int status = 0;
  ::waitpid(child.pid(), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// Xvfb on a free display of 1024 x 700; the display's number, empty when it did not start.
std::string startDisplay(std::unique_ptr<Child>& server) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  server = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]),
                                                            "-screen", "0", "1024x700x24", "-nolisten", "tcp"},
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

TEST(LaunchUnderXvfbTest, AFreshHomeShowsTheSetUpForm) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh)";

  std::unique_ptr<Child> server;
  const std::string display = startDisplay(server);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  CorvaneTesting::TemporaryDirectory home("corvane-launch");
  const std::vector<std::string> environment = scratchEnvironment(home, display);
  // The application installs its prompt hook into the Claude Code settings of HOME at launch.
  Child application({CORVANE_APPLICATION}, environment);

  const std::filesystem::path screenshot = std::filesystem::path(CORVANE_TEST_OUTPUT_DIR) / "launch-setup-form.png";
  std::filesystem::remove(screenshot);
  Census seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(application.running()) << "the application ended";
    if (runToEnd({CORVANE_X_SCREENSHOT, screenshot.string()}, environment) == 0) {
      QImage image(QString::fromStdString(screenshot.string()));
      if (!image.isNull()) {
        seen = census(image.convertToFormat(QImage::Format_RGB32));
        // The window (486 x 480), its two white fields and its accent button are all on screen.
        if (seen.lit > 200000 && seen.white > 30000 && seen.teal > 500) break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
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
  // A logout's SIGTERM goes through the quit: the application ends with status 0.
  EXPECT_EQ(application.terminate(), 0);
}

// Rows of the screen, from `from` down, where at least `minimum` pixels are lit.
int firstLitRow(const QImage& image, int from, int minimum, int* left = nullptr, int* right = nullptr) {
  for (int y = from; y < image.height(); ++y) {
    int lit = 0, first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.red() + colour.green() + colour.blue() > 30) {
        ++lit;
        if (first < 0) first = x;
        last = x;
      }
    }
    if (lit >= minimum) {
      if (left) *left = first;
      if (right) *right = last;
      return y;
    }
  }
  return -1;
}

// With a tray host (trayer, docked at the top right, 28 high) the popover that opens by itself at
// the first launch waits for the tray to embed the icon and opens just below it, at the right;
// never in the screen's top left corner, where the icon's frame lies before the tray takes it.
TEST(LaunchUnderXvfbTest, WithATrayThePopoverOpensJustBelowTheIcon) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh)";
  if (::access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "trayer is not installed (scripts/install-deps.sh)";
  std::unique_ptr<Child> server;
  const std::string display = startDisplay(server);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  CorvaneTesting::TemporaryDirectory home("corvane-tray");
  const std::vector<std::string> environment = scratchEnvironment(home, display);
  constexpr int trayHeight = 28;
  Child tray({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
              "--heighttype", "pixel", "--height", std::to_string(trayHeight), "--transparent", "false", "--tint",
              "0x808080", "--SetDockType", "true"},
             environment);
  const std::filesystem::path screenshot = std::filesystem::path(CORVANE_TEST_OUTPUT_DIR) / "launch-tray-popover.png";
  // The tray is up once its strip at the top right is drawn.
  bool trayUp = false;
  for (int attempt = 0; attempt < 200 && !trayUp; ++attempt) {
    ASSERT_TRUE(tray.running()) << "trayer ended";
    if (runToEnd({CORVANE_X_SCREENSHOT, screenshot.string()}, environment) == 0) {
      const QImage image(QString::fromStdString(screenshot.string()));
      trayUp = !image.isNull() && image.pixelColor(1024 - 60, trayHeight / 2).lightness() > 30;
    }
    if (!trayUp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(trayUp) << "the tray did not come up";

  Child application({CORVANE_APPLICATION}, environment);
  int top = -1, left = -1, right = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(application.running()) << "the application ended";
    if (runToEnd({CORVANE_X_SCREENSHOT, screenshot.string()}, environment) == 0) {
      QImage image(QString::fromStdString(screenshot.string()));
      if (!image.isNull()) {
        image = image.convertToFormat(QImage::Format_RGB32);
        // The popover: the first wide run of lit rows below the tray's strip.
        top = firstLitRow(image, trayHeight + 1, 200, &left, &right);
        if (top >= 0) break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::printf("screenshot: %s (popover top %d, left %d, right %d)\n", screenshot.string().c_str(), top, left, right);
  ASSERT_GE(top, 0) << "no popover came up";
  // Just below the icon: 9 points under the tray's strip, give or take the icon's own inset.
  EXPECT_GE(top, trayHeight + 1);
  EXPECT_LE(top, trayHeight + 9 + 4);
  // At the right, under the tray, 12 points inside the screen's edge.
  EXPECT_GT(left, 1024 / 2 - 200);
  EXPECT_LE(right, 1024 - 12);
  EXPECT_GE(right, 1024 - 12 - 4);
}

}  // namespace
