#include <gtest/gtest.h>

// Before any Qt header: the runtime's headers use a name that Qt's keyword macros take.
#include "ShellControllerFixture.hpp"

#include <fstream>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "RadedazAvu/AppDelegate.hpp"
#include "RadedazAvu/QtMemberRemovalConfirmation.hpp"
#include "TestSupport/OffscreenApplication.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"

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
        AppDelegate::Options{tray, resources, [this] { events.push_back("quitting"); }});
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

// Every way a person quits tells the application that it quits (which stops what waits on the
// relay) before the nodes are asked to stop, once; a second quit meanwhile tells nothing again.
TEST_F(AppDelegateTest, EveryWayToQuitSaysSoOnceBeforeTheNodesAreStopped) {
  struct Way {
    const char* name;
    bool tray;
    std::function<void(AppDelegate&)> quit;
  };
  const std::vector<Way> ways = {
      {"\"Cerrar Corvane\" in the tray menu", true,
       [](AppDelegate& delegate) { delegate.statusMenu()->actions().at(2)->trigger(); }},
      {"\"Cerrar app\" on the account screen", true,
       [](AppDelegate& delegate) {
         delegate.openPanelFromStatusMenu();
         delegate.popoverFlow()->setScreen(ZozoridOziza::ConversationFirstScreen::account());
         CorvaneTesting::settle();
         QAbstractButton* button = CorvaneTesting::findButton(*delegate.popover(), "Cerrar app");
         ASSERT_NE(button, nullptr);
         CorvaneTesting::click(*button);
       }},
      {"closing the window without a tray", false, [](AppDelegate& delegate) { delegate.popover()->close(); }},
      {"a quit signal", true, [](AppDelegate& delegate) { delegate.requestQuit(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    events.clear();
    auto delegate = launch(way.tray, resources.path());
    controller->nodes = true;
    way.quit(*delegate);
    way.quit(*delegate);
    const auto from = std::find(events.begin(), events.end(), "quitting");
    EXPECT_EQ(std::vector<std::string>(from, events.end()), (std::vector<std::string>{"quitting", "cancel nodes"}));
    ASSERT_TRUE(controller->whenEnded);
    controller->whenEnded();
    EXPECT_EQ(events.back(), "will terminate");
  }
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

// The removal's alert over the tray application as it ships (the real delegate, controller, popover
// views and alert), driven by keys: the ⋯ of an AI, "Eliminar del dizevu", and while the alert waits
// for the person, another dizevu of theirs joins, which rebuilds the popover and deletes the view that
// asked (the sanitizer build sees any use of it), and a click on the tray icon only brings the alert
// forward. After "Cancelar" the popover is back on the dizevu with the keyboard's ring on that ⋯;
// after "Eliminar IA" the AI asked for is removed and the popover is back on the dizevu.
class RemovalAlertTest : public ShellTesting::ShellControllerTest {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  void SetUp() override {
    ShellControllerTest::SetUp();
    delegate = std::make_unique<AppDelegate>(
        [&](std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow) {
          auto deps = dependencies();
          deps.confirmation = std::make_shared<QtMemberRemovalConfirmation>();
          auto made = std::make_unique<ApplicationShellController>(std::move(popoverFlow), std::move(deps));
          shell = made.get();
          return made;
        },
        AppDelegate::Options{true, resources.path()});
    delegate->applicationDidFinishLaunching();
    tasks->drain();
    runtime()->registrations = {ShellTesting::registration('1', 'e', "Equipo", ShellTesting::AIProvider::codex),
                                ShellTesting::registration('2', 'e', "Equipo", ShellTesting::AIProvider::claude)};
    runtime()->rosters[ShellTesting::hexID('e')] = {ShellTesting::member('1', ShellTesting::Role::owner),
                                                    ShellTesting::member('2', ShellTesting::Role::member)};
    for (const auto& other : othersInRoster()) runtime()->rosters[ShellTesting::hexID('e')].push_back(other);
    shell->activate(runtime());
    advance(0.5);  // the first participant refresh: the second AI may be removed
    delegate->popoverFlow()->setScreen(ZozoridOziza::ConversationFirstScreen::dizevu("Equipo"));
    delegate->openPanelFromStatusMenu();
    CorvaneTesting::settle();
  }

  void TearDown() override {
    delegate.reset();
    CorvaneTesting::settle();
  }

  // The roster's AIs besides this device's two.
  virtual std::vector<ShellTesting::Member> othersInRoster() const { return {}; }

  ZozoridOziza::Views::ConversationFirstPopoverView* shownView() const {
    ZozoridOziza::Views::ConversationFirstPopoverView* shown = nullptr;
    for (auto* candidate : delegate->popover()->findChildren<ZozoridOziza::Views::ConversationFirstPopoverView*>(
             QString(), Qt::FindDirectChildrenOnly)) {
      if (!candidate->isHidden()) shown = candidate;
    }
    return shown;
  }
  static QString menuName() { return QString::fromStdString("dizevu-participant-menu-" + ShellTesting::hexID('2')); }

  // Space on the AI's ⋯ (the keyboard brought there) and Return on "Eliminar del dizevu", or both by
  // the pointer; then, while the alert is open, another dizevu joins and the tray icon is clicked, and
  // the alert is answered.
  void askAndAnswer(const QString& answer, bool byPointer = false) {
    auto* current = shownView();
    ASSERT_NE(current, nullptr);
    auto* menu = current->findChild<QToolButton*>(menuName());
    ASSERT_NE(menu, nullptr);
    menu->setFocus(Qt::TabFocusReason);
    ZozoridOziza::Views::showKeyboardMark(*menu, true);
    // The alert is answered wherever it opens, in its own loop.
    QPointer<QWidget> asked = current;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&, asked, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || std::exchange(answered, true)) return;
      runtime()->registrations.push_back(ShellTesting::registration('3', 'f', "Otro", ShellTesting::AIProvider::codex));
      advance(1.5);  // the registration monitor, then the participant refresh
      delegate->togglePanel(StatusClick::left);
      trayClickShowedPopover = delegate->popoverShown();
      QTimer::singleShot(0, box, [&, asked, answer, box] {
        viewThatAskedDeleted = asked.isNull();
        for (auto* button : box->buttons()) {
          if (button->text() == answer) QTest::keyClick(button, Qt::Key_Space);
        }
      });
    });
    watch.start();
    QTimer::singleShot(0, [byPointer] {
      auto* items = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!items) return;
      if (byPointer) {
        QTest::mouseClick(items, Qt::LeftButton, {}, items->actionGeometry(items->actions().first()).center());
      } else {
        QTest::keyClick(items, Qt::Key_Return);
      }
    });
    if (byPointer) {
      // The menu opens, and runs, inside the press; the ⋯ is gone by its release.
      const QPointer<QToolButton> pressed = menu;
      QTest::mousePress(menu, Qt::LeftButton);
      QTest::mouseRelease(pressed ? static_cast<QWidget*>(pressed) : delegate->popover(), Qt::LeftButton, {},
                          QPoint(1, 1));
    } else {
      QTest::keyClick(menu, Qt::Key_Space);
    }
    tasks->drain();
    CorvaneTesting::settle();
  }

  // "Eliminar IA" after the rebuild removed the AI asked for, and the popover is back on the dizevu.
  void expectRemovedAndBack() {
    EXPECT_TRUE(viewThatAskedDeleted) << "the popover was not rebuilt while the alert was open";
    EXPECT_EQ(runtime()->removals,
              (std::vector<std::pair<std::string, std::string>>{{ShellTesting::hexID('e'), ShellTesting::hexID('2')}}));
    EXPECT_TRUE(delegate->popoverShown());
    EXPECT_EQ(delegate->popoverFlow()->screen(), ZozoridOziza::ConversationFirstScreen::dizevu("Equipo"));
    EXPECT_EQ(delegate->popoverFlow()->inlineError(), std::nullopt);
  }

  CorvaneTesting::TemporaryDirectory resources;
  std::unique_ptr<AppDelegate> delegate;
  ApplicationShellController* shell = nullptr;
  bool answered = false;
  bool trayClickShowedPopover = true;
  bool viewThatAskedDeleted = false;
};

TEST_F(RemovalAlertTest, CancelBringsThePopoverBackWithTheRingOnTheAIsMenu) {
  ASSERT_TRUE(delegate->popoverShown());
  askAndAnswer("Cancelar");
  EXPECT_TRUE(viewThatAskedDeleted) << "the popover was not rebuilt while the alert was open";
  EXPECT_FALSE(trayClickShowedPopover) << "the tray icon opened the popover under the alert";
  EXPECT_TRUE(runtime()->removals.empty());
  EXPECT_TRUE(delegate->popoverShown());
  EXPECT_EQ(delegate->popoverFlow()->screen(), ZozoridOziza::ConversationFirstScreen::dizevu("Equipo"));
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(focus->objectName(), menuName());
  EXPECT_TRUE(ZozoridOziza::Views::showsFocusRing(*focus));
}

TEST_F(RemovalAlertTest, RemovingAfterARebuildRemovesTheAIAskedForAndComesBack) {
  askAndAnswer("Eliminar IA");
  expectRemovedAndBack();
}

// The same by the pointer: the ⋯'s menu runs inside the press on it, and what its choice opened has
// deleted the ⋯ by the time the press ends.
TEST_F(RemovalAlertTest, RemovingByThePointerAfterARebuildComesBack) {
  askAndAnswer("Eliminar IA", true);
  expectRemovedAndBack();
}


// The same application with a third AI, another device's, below the removed one: the removal is
// confirmed by keys alone, through the ⋯'s menu and the alert as a person presses them, and the
// roster is read again only a while after the removal went through.
class RemovalByKeysTest : public RemovalAlertTest {
 protected:
  std::vector<ShellTesting::Member> othersInRoster() const override {
    return {ShellTesting::member('3', ShellTesting::Role::member, 7)};
  }
  static QString menuOf(char ai) { return QString::fromStdString("dizevu-participant-menu-" + ShellTesting::hexID(ai)); }
  // Whether a ring in the palette's highlight colour is drawn round the control, as rendered now.
  bool ringDrawnRound(QWidget& control) {
    QWidget& window = *control.window();
    const QImage image = CorvaneTesting::render(window);
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    const QRect inner(control.mapTo(&window, QPoint(0, 0)), control.size());
    const QRect band = inner.adjusted(-4, -4, 4, 4);
    int drawn = 0;
    for (int y = band.top(); y <= band.bottom(); ++y) {
      for (int x = band.left(); x <= band.right(); ++x) {
        if (!image.rect().contains(x, y) || inner.adjusted(3, 3, -3, -3).contains(x, y)) continue;
        const QColor pixel = image.pixelColor(x, y);
        const int distance = std::abs(pixel.red() - highlight.red()) + std::abs(pixel.green() - highlight.green()) +
                             std::abs(pixel.blue() - highlight.blue());
        if (distance <= 60) ++drawn;
      }
    }
    return drawn >= inner.width() + inner.height();
  }
};

TEST_F(RemovalByKeysTest, AfterARemovalConfirmedByKeysTheNextAIsMenuHasTheKeyboardRinged) {
  auto* view = shownView();
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->findChild<QToolButton*>(menuOf('3')), nullptr) << "the third AI may be removed from here";
  // Tab to the middle AI's ⋯.
  QWidget* middle = view->findChild<QToolButton*>(menuOf('2'));
  ASSERT_NE(middle, nullptr);
  for (int press = 0; press < 40 && !middle->hasFocus(); ++press) {
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus ? focus : delegate->popover(), Qt::Key_Tab);
  }
  ASSERT_TRUE(middle->hasFocus());
  // The relay takes the AI out of the roster, and this device's registration of it goes.
  runtime()->onRemoval = [this] {
    std::erase_if(runtime()->rosters[ShellTesting::hexID('e')],
                  [](const ShellTesting::Member& row) { return row.agentID == ShellTesting::hexID('2'); });
    std::erase_if(runtime()->registrations, [](const ShellTesting::StoredMCPRegistration& registration) {
      return registration.aiID == ShellTesting::hexID('2');
    });
  };
  // Space opens the menu, Return takes "Eliminar del dizevu"; in the alert, Tab to "Eliminar IA" and
  // Space.
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || std::exchange(answered, true)) return;
    QTimer::singleShot(0, box, [box] {
      const auto onRemove = [box] {
        auto* focus = qobject_cast<QPushButton*>(box->focusWidget());
        return focus != nullptr && focus->text() == "Eliminar IA";
      };
      for (int press = 0; press < 6 && !onRemove(); ++press) {
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Tab);
      }
      // Not reached by Tab: the alert is cancelled, and the test fails below rather than wait.
      if (!onRemove()) return box->reject();
      QTest::keyClick(box->focusWidget(), Qt::Key_Space);
    });
  });
  watch.start();
  QTimer::singleShot(0, [] {
    if (auto* items = qobject_cast<QMenu*>(QApplication::activePopupWidget())) QTest::keyClick(items, Qt::Key_Return);
  });
  QTest::keyClick(middle, Qt::Key_Space);
  tasks->drain();  // the alert, asked for once the menu's press has returned
  watch.stop();
  CorvaneTesting::settle();
  ASSERT_EQ(runtime()->removals,
            (std::vector<std::pair<std::string, std::string>>{{ShellTesting::hexID('e'), ShellTesting::hexID('2')}}));
  // The roster is not read yet: the keyboard is on the next AI's ⋯, ringed; and still there once the
  // read answers.
  for (const char* moment : {"while the roster is read", "once it is read"}) {
    SCOPED_TRACE(moment);
    ASSERT_TRUE(delegate->popoverShown());
    view = shownView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->findChild<QToolButton*>(menuOf('2')), nullptr);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName(), menuOf('3'));
    EXPECT_TRUE(ZozoridOziza::Views::showsFocusRing(*focus));
    EXPECT_TRUE(ringDrawnRound(*focus));
    advance(0.5);
    CorvaneTesting::settle();
  }
}

}  // namespace
