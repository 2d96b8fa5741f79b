#include <gtest/gtest.h>

// Before any Qt header: the runtime's headers use a name that Qt's keyword macros take.
#include "ShellControllerFixture.hpp"

#include <fstream>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include "RadedazAvu/AppDelegate.hpp"
#include "TestSupport/OffscreenApplication.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"

namespace {

using namespace RadedazAvu;
using ZozoridOziza::ShellState;

class RecordingController : public ApplicationShellControlling {
 public:
  explicit RecordingController(std::vector<std::string>& events) : events_(events) {}
  void attach(Presenting& presenter) override { presenter_ = &presenter; }
  void restorePreferences() override { events_.push_back("preferences"); }
  void installClaudeConversationObserver() override { events_.push_back("observer"); }
  void composeRaveded() override {
    events_.push_back("compose");
    ZozoridOziza::PopoverCallbacks callbacks;
    callbacks.onQuit = [this] { presenter_->requestQuit(); };
    presenter_->showContent(ShellState(false, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil"), nullptr,
                            callbacks);
  }
  bool hasNodeTasks() const override { return nodes; }
  void cancelNodeTasks(std::function<void()> ended) override {
    events_.push_back("cancel nodes");
    whenEnded = std::move(ended);
  }
  void dropActiveRuntime() override { events_.push_back("drop runtime"); }
  void applicationWillTerminate() override { events_.push_back("will terminate"); }

  bool nodes = false;
  std::function<void()> whenEnded;
  Presenting* presenter_ = nullptr;

 private:
  std::vector<std::string>& events_;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  std::unique_ptr<AppDelegate> launch(bool tray, const std::filesystem::path& resources) {
    auto delegate = std::make_unique<AppDelegate>(
        [this](std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel>) {
          auto made = std::make_unique<RecordingController>(events);
          controller = made.get();
          return made;
        },
        AppDelegate::Options{tray, resources});
    delegate->applicationDidFinishLaunching();
    CorvaneTesting::settle();
    return delegate;
  }

  std::vector<std::string> events;
  RecordingController* controller = nullptr;
  CorvaneTesting::TemporaryDirectory resources;
};

TEST_F(AppDelegateTest, WithoutATrayThePopoverIsAWindowOpenedAtLaunchAndClosingItQuits) {
  auto delegate = launch(false, resources.path());
  EXPECT_EQ(events, (std::vector<std::string>{"preferences", "observer", "compose"}));
  EXPECT_TRUE(delegate->usesWindow());
  EXPECT_EQ(delegate->statusItem(), nullptr);
  EXPECT_TRUE(delegate->popoverShown());
  EXPECT_EQ(delegate->popover()->windowTitle(), "Corvane");
  EXPECT_NE(CorvaneTesting::findWidget<ZozoridOziza::Views::ConversationFirstPopoverView>(*delegate->popover()), nullptr);
  // No screen or tray icon to fit to: the standard size.
  EXPECT_EQ(delegate->popoverFlow()->viewport(), ZozoridOziza::ConversationFirstPopoverViewport::standard());
  EXPECT_EQ(delegate->popover()->size(), QSize(486, 480));

  delegate->popover()->close();
  EXPECT_EQ(events.back(), "will terminate");
}

TEST_F(AppDelegateTest, TrayClicksAndMenu) {
  auto delegate = launch(true, resources.path());
  ASSERT_NE(delegate->statusItem(), nullptr);
  EXPECT_EQ(delegate->statusItem()->toolTip(), "Corvane");
  EXPECT_FALSE(delegate->popoverShown());

  delegate->togglePanel(StatusClick::left);
  EXPECT_TRUE(delegate->popoverShown());
  delegate->togglePanel(StatusClick::right);  // closes the popover; the tray shows the menu
  EXPECT_FALSE(delegate->popoverShown());

  const auto actions = delegate->statusMenu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "Abrir Corvane");
  EXPECT_TRUE(actions[0]->shortcut().isEmpty());
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "Cerrar Corvane");
  EXPECT_EQ(actions[2]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  actions[0]->trigger();
  EXPECT_TRUE(delegate->popoverShown());
  delegate->openPanelFromStatusMenu();  // already shown: nothing
  EXPECT_TRUE(delegate->popoverShown());
  delegate->togglePanel(StatusClick::left);
  EXPECT_FALSE(delegate->popoverShown());
}

TEST_F(AppDelegateTest, TheIconIsTheBundleSVGElseTheBrandMark) {
  auto withoutIcon = launch(true, resources.path());
  EXPECT_FALSE(withoutIcon->statusIcon().isNull());
  EXPECT_TRUE(withoutIcon->statusIcon().isMask());
  withoutIcon.reset();

  std::ofstream(resources / "MenuBarIcon.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18"><rect width="18" height="18" fill="red"/></svg>)";
  auto withIcon = launch(true, resources.path());
  const QImage image = withIcon->statusIcon().pixmap(18, 18).toImage();
  EXPECT_EQ(image.pixelColor(9, 9), QColor(Qt::red));
  EXPECT_EQ(withIcon->statusItem()->toolTip(), "Corvane");
}

TEST_F(AppDelegateTest, AQuitWhileNodesRunWaitsForThem) {
  auto delegate = launch(true, resources.path());
  controller->nodes = true;
  delegate->quitFromStatusMenu();
  EXPECT_TRUE(delegate->terminationPending());
  EXPECT_EQ(events.back(), "cancel nodes");
  delegate->quitFromStatusMenu();  // answered later, starts nothing
  EXPECT_EQ(events.back(), "cancel nodes");
  controller->whenEnded();
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"drop runtime", "will terminate"}));
}

// The tray application over the real shell controller (with the fakes of the controller's tests):
// a fresh profile opens the first-device form by itself, a stored identity that cannot be used the
// form that restores this computer.
class LaunchPathTest : public ShellTesting::ShellControllerTest {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  std::vector<std::string> launchTexts() {
    auto delegate = std::make_unique<AppDelegate>(
        [&](std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow) {
          return std::make_unique<ApplicationShellController>(std::move(popoverFlow), dependencies());
        },
        AppDelegate::Options{true, resources.path()});
    delegate->applicationDidFinishLaunching();
    tasks->drain();
    CorvaneTesting::settle();
    // Opened by itself, once the tray has placed the icon or has had its time to (the offscreen
    // platform's tray never does).
    EXPECT_TRUE(QTest::qWaitFor([&] { return delegate->popoverShown(); }, 10'000));
    auto texts = CorvaneTesting::visibleTexts(*delegate->popover());
    delegate.reset();
    return texts;
  }

  CorvaneTesting::TemporaryDirectory resources;
};

TEST_F(LaunchPathTest, TheLaunchPathOpensTheSetUpForm) {
  auto texts = launchTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Crea tu cuenta"), texts.end());

  const auto identity = profile("codex").credentialsRoot() / "device-identity.json";
  std::filesystem::create_directories(identity.parent_path());
  std::ofstream(identity) << "{}";
  texts = launchTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Vuelve a entrar"), texts.end());
}

}  // namespace
