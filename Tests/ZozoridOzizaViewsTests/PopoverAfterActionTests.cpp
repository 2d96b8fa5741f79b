// Where the person is after they act in the popover: the keyboard on a control they can see, the
// screen that opens showing its start at the largest text size, and each line next to what it is
// about.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "TestSupport/OffscreenApplication.hpp"
#include "ViewTestSupport.hpp"
#include "ZozoridOziza/Executing.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

// Named: the test folder's files are compiled together.
namespace PopoverAfterAction {

using namespace ZozoridOziza;
using CorvaneTesting::settle;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Screen = ConversationFirstScreen;

const std::string failedText = "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.";
const std::string crossedText =
    "No hemos podido eliminar esta IA: hay otro cambio de los miembros de este dizevu en curso. Vuelve a "
    "intentarlo en un momento.";

// "Equipo" with `count` AIs of this device ("a0", "a1", …), all live, every one removable.
ShellState equipoWith(int count, const std::vector<std::string>& leaving = {}) {
  std::vector<Participant> rows;
  for (int index = 0; index < count; ++index) {
    const std::string id = "a" + std::to_string(index);
    if (std::find(leaving.begin(), leaving.end(), id) != leaving.end()) continue;
    rows.emplace_back(id, index % 2 == 0 ? "Claude Code " + std::to_string(index) : "Codex " + std::to_string(index),
                      true, std::nullopt, true, true);
  }
  std::vector<Dizevu> dizevus;
  const auto shown = static_cast<std::int64_t>(rows.size());
  dizevus.emplace_back("id1", "Equipo", shown, true, false, std::vector<std::string>{}, std::move(rows),
                       std::vector<Dizevu::PersonSummary>{});
  return ShellState(true, ShellState::Phase::connected, std::move(dizevus), "Corvane Zedi", "Portátil");
}

ShellState noDizevu() { return ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil"); }


QRect rectIn(const QWidget& ancestor, const QWidget& widget) {
  return QRect(widget.mapTo(&ancestor, QPoint(0, 0)), widget.size());
}

class PopoverAfterActionTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  void SetUp() override {
    flow = std::make_shared<ConversationFirstPopoverModel>(std::make_shared<MemoryPasteboard>());
    flow->setAccountEmail("ana.maria@example.com");
  }

  // The popover's viewport on a screen of that size with the tray at its top, at that text size.
  void onScreen(int width, int height, DynamicTypeSize size) {
    flow->setViewport(ConversationFirstPopoverViewport::fitted({0, 0, double(width), double(height - 24)},
                                                               {double(width - 100), double(height - 24), 24, 24},
                                                               typeScale(size)));
  }

  // The popover's window with its content view, replaced as the application shell replaces it.
  struct Host {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    Views::ConversationFirstPopoverView* view = nullptr;
  };
  Host host(const ShellState& state, DynamicTypeSize size, PopoverCallbacks callbacks = {},
            std::shared_ptr<RavededSetupModel> setup = nullptr) {
    Host shown;
    auto* layout = new QVBoxLayout(shown.window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    shown.view = new Views::ConversationFirstPopoverView(state, std::move(setup), flow, std::move(callbacks), size);
    layout->addWidget(shown.view);
    shown.window->show();
    settle();
    return shown;
  }
  void replace(Host& shown, const ShellState& state, DynamicTypeSize size, PopoverCallbacks callbacks = {},
               std::shared_ptr<RavededSetupModel> setup = nullptr) {
    auto* replacement =
        new Views::ConversationFirstPopoverView(state, std::move(setup), flow, std::move(callbacks), size);
    replacement->takePlaceOf(shown.view->place());
    delete shown.window->layout()->replaceWidget(shown.view, replacement);
    replacement->show();
    delete std::exchange(shown.view, replacement);
    replacement->resumePlace();
    settle();
  }
  // The removal's alert as the application shell shows it: the place kept, the popover closed while
  // the alert is open, then opened again at that place, the removal confirmed.
  static void confirmRemovalAlert(Host& shown, ConversationFirstPopoverModel& model, const AIRemoval& removal) {
    const auto place = shown.view->place();
    shown.window->hide();
    settle();
    shown.view->returnTo(place);
    shown.window->show();
    model.beginRemoval(removal);
    settle();
  }

  // Whether the widget shows whole in the screen's scrolling area, clear of the fade at its bottom
  // edge while the screen goes on below.
  static bool seenWhole(const Views::ConversationFirstPopoverView& view, const QWidget& widget) {
    const QScrollArea* area = view.scrollArea();
    QRect shown = area->viewport()->rect();
    const QScrollBar* bar = area->verticalScrollBar();
    if (bar->value() < bar->maximum()) shown.setBottom(shown.bottom() - 18);
    return shown.contains(rectIn(*area->viewport(), widget));
  }
  // The texts and controls that the area's top edge cuts.
  static std::vector<std::string> cutAtTheTop(const Views::ConversationFirstPopoverView& view) {
    std::vector<std::string> cut;
    const QWidget* content = view.scrollArea()->widget();
    const int top = view.scrollArea()->verticalScrollBar()->value();
    for (auto* widget : content->findChildren<QWidget*>()) {
      const auto* label = qobject_cast<const QLabel*>(widget);
      const bool text = label != nullptr && !label->text().isEmpty();
      const bool control = (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !widget->objectName().isEmpty();
      if ((!text && !control) || !widget->isVisibleTo(content)) continue;
      const int widgetTop = widget->mapTo(content, QPoint(0, 0)).y();
      if (top > widgetTop && top < widgetTop + widget->height()) {
        cut.push_back(text ? label->text().toStdString() : widget->objectName().toStdString());
      }
    }
    return cut;
  }

  // Whether the window's keyboard control draws its ring. A window opened again offscreen is not made
  // active (a desktop makes it active a moment later): there the ring is the window's keyboard mark
  // on that control.
  static bool ringed(const Host& shown, const QWidget& focus) {
    if (shown.window->focusWidget() != &focus) return false;
    return shown.window->isActiveWindow() ? Views::showsFocusRing(focus)
                                          : shown.window->testAttribute(Qt::WA_KeyboardFocusChange);
  }

  static void keyboardOn(QWidget& control) {
    control.setFocus(Qt::TabFocusReason);
    Views::showKeyboardMark(control, true);
  }
  static void press(Qt::Key key) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key);
    settle();
  }

  std::shared_ptr<ConversationFirstPopoverModel> flow;
};

// After each action the keyboard lands, with its ring, where the person goes on: on the removed
// AI's row's "⋯" once it can be pressed again (or, the AI gone, on the control in its place); after
// "Cerrar sesión" on the set-up form's first field, also when the popover opens again; after a
// dizevu is created with Return, on the invitation's "Copiar".
TEST_F(PopoverAfterActionTest, TheKeyboardLandsRingedAfterEachAction) {
  // The removal confirmed by keyboard; it ends with the AI still shown (its menu enabled again),
  // or with the AI gone from the dizevu.
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the AI gone" : "the AI still shown");
    SetUp();
    flow->setScreen(Screen::dizevu("Equipo"));
    auto shown = host(equipoWith(3), DynamicTypeSize::large);
    QWidget* menu = shown.view->findChild<QWidget*>("dizevu-participant-menu-a1");
    ASSERT_NE(menu, nullptr);
    keyboardOn(*menu);
    confirmRemovalAlert(shown, *flow, AIRemoval{"id1", "a1"});
    if (gone) replace(shown, equipoWith(3, {"a1"}), DynamicTypeSize::large);
    flow->endRemoval(AIRemoval{"id1", "a1"});
    settle();
    QWidget* focus = shown.window->focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(),
              gone ? "dizevu-participant-menu-a2" : "dizevu-participant-menu-a1");
    EXPECT_TRUE(focus->isEnabled());
    EXPECT_TRUE(ringed(shown, *focus));
    EXPECT_TRUE(seenWhole(*shown.view, *focus));
  }

  // "Cerrar sesión" pressed by keyboard; the set-up form comes with the popover open, or once it
  // opens again.
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "opened again" : "open");
    SetUp();
    PopoverCallbacks callbacks;
    callbacks.onSignOut = [this] { flow->setSigningOut(true); };
    flow->setScreen(Screen::account());
    auto shown = host(equipoWith(2), DynamicTypeSize::large, callbacks);
    QWidget* signOut = shown.view->findChild<QWidget*>("account-sign-out");
    ASSERT_NE(signOut, nullptr);
    keyboardOn(*signOut);
    press(Qt::Key_Return);
    ASSERT_TRUE(flow->signingOut());
    if (reopened) {
      shown.window->hide();
      settle();
    }
    auto main = std::make_shared<ManualExecutor>();
    auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                         std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                         {main, main});
    flow->setAccountEmail("");
    flow->setSigningOut(false);
    flow->setScreen(Screen::home());
    replace(shown, noDizevu(), DynamicTypeSize::large, {}, setup);
    if (reopened) {
      shown.window->show();
      settle();
    }
    ASSERT_EQ(shown.view->content(), PopoverScreens::Content::setupForm);
    QWidget* focus = shown.window->focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), "setup-email");
    EXPECT_TRUE(seenWhole(*shown.view, *focus));
  }

  // A dizevu created with Return in its name field.
  SetUp();
  PopoverCallbacks callbacks;
  callbacks.onPreparePrompt = [this](const std::string& name) { flow->showInvitation(name, "Prompt de " + name); };
  flow->beginFirstDizevu();
  auto shown = host(noDizevu(), DynamicTypeSize::large, callbacks);
  QWidget* field = QApplication::focusWidget();
  ASSERT_NE(field, nullptr);
  ASSERT_EQ(field->objectName().toStdString(), "create-dizevu-name");
  QTest::keyClicks(field, "Equipo");
  press(Qt::Key_Return);
  ASSERT_EQ(flow->screen().kind, Screen::Case::invitation);
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(focus->objectName().toStdString(), "invitation-copy");
  EXPECT_TRUE(Views::showsFocusRing(*focus));
}

// At 30 points on an 800×600 screen, each screen opens with its start in view (the title, the back
// row above it) as far as the control with the keyboard stays whole, and nothing cut at the top:
// the set-up form at the first start and after a sign-out, the create form, the invitation.
TEST_F(PopoverAfterActionTest, EachScreenOpensShowingItsTitleAtTheLargestTextSize) {
  const DynamicTypeSize size = DynamicTypeSize::accessibility5;
  struct Case {
    const char* name;
    // Brings the popover to the screen; returns it.
    std::function<Host(PopoverAfterActionTest&)> open;
    const char* title;
  };
  auto main = std::make_shared<ManualExecutor>();
  const auto setupModel = [main] {
    return RavededSetupModel::make(RavededSetupMode::firstDevice,
                                   std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr, {main, main});
  };
  const std::vector<Case> cases{
      {"set-up form at the first start",
       [&](PopoverAfterActionTest& test) { return test.host(noDizevu(), size, {}, setupModel()); }, "Crea tu cuenta"},
      {"set-up form after a sign-out",
       [&](PopoverAfterActionTest& test) {
         test.flow->setScreen(Screen::account());
         Host shown = test.host(equipoWith(2), size);
         QWidget* signOut = shown.view->findChild<QWidget*>("account-sign-out");
         if (signOut != nullptr) keyboardOn(*signOut);
         test.flow->setScreen(Screen::home());
         test.replace(shown, noDizevu(), size, {}, setupModel());
         return shown;
       },
       "Crea tu cuenta"},
      {"create form from home's Nuevo",
       [&](PopoverAfterActionTest& test) {
         Host shown = test.host(equipoWith(2), size);
         QWidget* create = shown.view->findChild<QWidget*>("home-new");
         if (create != nullptr) {
           keyboardOn(*create);
           press(Qt::Key_Return);
         }
         return shown;
       },
       "Ponle un nombre"},
      {"invitation after the create form's Return",
       [&](PopoverAfterActionTest& test) {
         PopoverCallbacks callbacks;
         callbacks.onPreparePrompt = [&test](const std::string& name) {
           test.flow->showInvitation(name, "Prompt de " + name);
         };
         test.flow->beginFirstDizevu();
         Host shown = test.host(equipoWith(2), size, callbacks);
         // Reached by Tab: at this size the form opens with the keyboard above its title.
         if (QWidget* field = shown.view->findChild<QWidget*>("create-dizevu-name")) {
           keyboardOn(*field);
           QTest::keyClicks(field, "Equipo");
         }
         press(Qt::Key_Return);
         return shown;
       },
       "Añade una IA"},
  };
  for (const auto& shownCase : cases) {
    SCOPED_TRACE(shownCase.name);
    SetUp();
    onScreen(800, 600, size);
    Host shown = shownCase.open(*this);
    QLabel* title = CorvaneTesting::findLabel(*shown.view, QString::fromUtf8(shownCase.title));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(seenWhole(*shown.view, *title)) << "the title is out of view";
    // The keyboard on a control of the screen, whole in view, or resting in the screen (the popover
    // opened on a form whose first field does not show with its title).
    QWidget* focus = shown.window->focusWidget();
    ASSERT_NE(focus, nullptr);
    const QWidget* content = shown.view->scrollArea()->widget();
    ASSERT_TRUE(focus == content || content->isAncestorOf(focus)) << focus->objectName().toStdString();
    if (focus != content) {
      EXPECT_TRUE(seenWhole(*shown.view, *focus)) << focus->objectName().toStdString();
    }
    EXPECT_EQ(cutAtTheTop(*shown.view), std::vector<std::string>{});
  }
}

// After the relay says that the account exists (409), with the keyboard in the password field where
// the person pressed Return: the field and its "Contraseña" label show whole, at 30 points on an
// 800×600 screen, with the line that says what happened as far as both fit.
TEST_F(PopoverAfterActionTest, AfterAnExistingAccountThePasswordFieldShowsWithItsLabel) {
  const DynamicTypeSize size = DynamicTypeSize::accessibility5;
  onScreen(800, 600, size);
  auto main = std::make_shared<ManualExecutor>();
  auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice, std::make_shared<ViewTesting::ExistingAccountCoordinator>(),
                                       "", nullptr, {main, main});
  setup->setEmail("ana.maria@example.com");
  setup->setPassword("una contraseña larga");
  auto shown = host(noDizevu(), size, {}, setup);
  auto* password = shown.view->findChild<QLineEdit*>("setup-password");
  ASSERT_NE(password, nullptr);
  password->setFocus(Qt::TabFocusReason);
  settle();
  QTest::keyClick(password, Qt::Key_Return);
  for (int round = 0; round < 5; ++round) {
    main->drain();
    settle();
  }
  QLabel* line = nullptr;
  for (auto* label : shown.view->findChildren<QLabel*>()) {
    if (label->text().startsWith("Ya existe una cuenta")) line = label;
  }
  ASSERT_NE(line, nullptr) << "the form says that the account exists";
  ASSERT_TRUE(password->hasFocus());
  QLabel* label = CorvaneTesting::findLabel(*shown.view, "Contraseña");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(seenWhole(*shown.view, *password));
  EXPECT_TRUE(seenWhole(*shown.view, *label)) << "the field's label is out of view";
  EXPECT_EQ(cutAtTheTop(*shown.view), std::vector<std::string>{});
}

// A removal confirmed on a dizevu scrolled down to its last AIs, at 30 points on a 1024×700 screen
// and at 10 points on an 800×600 one: once the AI has gone, neither the dizevu's title nor its "⋯"
// (nor any other text) is left half cut under the header, and the keyboard is on the control in the
// removed row's place, ringed and whole.
TEST_F(PopoverAfterActionTest, ARemovalOnAScrolledDizevuLeavesNothingCutAtTheTop) {
  struct Case {
    int width, height;
    DynamicTypeSize size;
  };
  for (const auto& [width, height, size] :
       {Case{1024, 700, DynamicTypeSize::accessibility5}, Case{800, 600, DynamicTypeSize::large},
        Case{800, 600, DynamicTypeSize::accessibility5}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) +
                 (size == DynamicTypeSize::large ? " 10 pt" : " 30 pt"));
    for (const int removed : {3, 4}) {
      SCOPED_TRACE("removing a" + std::to_string(removed));
      SetUp();
      onScreen(width, height, size);
      flow->setScreen(Screen::dizevu("Equipo"));
      auto shown = host(equipoWith(6), size);
      const QString name = QString("dizevu-participant-menu-a%1").arg(removed);
      QWidget* menu = shown.view->findChild<QWidget*>(name);
      ASSERT_NE(menu, nullptr);
      // Reached by Tab, as a person reaches it: the area scrolls down to it.
      for (int presses = 0; presses < 40 && !menu->hasFocus(); ++presses) press(Qt::Key_Tab);
      ASSERT_TRUE(menu->hasFocus());
      confirmRemovalAlert(shown, *flow, AIRemoval{"id1", "a" + std::to_string(removed)});
      replace(shown, equipoWith(6, {"a" + std::to_string(removed)}), size);
      flow->endRemoval(AIRemoval{"id1", "a" + std::to_string(removed)});
      settle();
      EXPECT_EQ(cutAtTheTop(*shown.view), std::vector<std::string>{});
      QWidget* focus = shown.window->focusWidget();
      ASSERT_NE(focus, nullptr);
      EXPECT_EQ(focus->objectName().toStdString(), "dizevu-participant-menu-a" + std::to_string(removed + 1));
      EXPECT_TRUE(ringed(shown, *focus)) << focus->objectName().toStdString();
      EXPECT_TRUE(seenWhole(*shown.view, *focus)) << focus->objectName().toStdString();
    }
  }
}

// Two removals of one dizevu that fail for different reasons: each row says that its removal
// failed and, below, why, and no red line of the screen mixes the two; at both text sizes.
TEST_F(PopoverAfterActionTest, TwoFailedRemovalsEachKeepTheirReasonWithTheirRow) {
  for (const DynamicTypeSize size : {DynamicTypeSize::large, DynamicTypeSize::accessibility5}) {
    SCOPED_TRACE(size == DynamicTypeSize::large ? "10 pt" : "30 pt");
    SetUp();
    onScreen(800, 600, size);
    flow->setScreen(Screen::dizevu("Equipo"));
    auto shown = host(equipoWith(3), size);
    flow->beginRemoval(AIRemoval{"id1", "a1"});
    flow->beginRemoval(AIRemoval{"id1", "a2"});
    settle();
    flow->failRemoval(AIRemoval{"id1", "a1"}, "Equipo", failedText);
    settle();
    flow->failRemoval(AIRemoval{"id1", "a2"}, "Equipo", crossedText);
    settle();
    EXPECT_EQ(shown.view->findChild<QWidget*>("dizevu-error-line"), nullptr);
    for (const auto& [ai, reason] : {std::pair{"a1", failedText}, std::pair{"a2", crossedText}}) {
      SCOPED_TRACE(ai);
      auto* line = shown.view->findChild<QLabel*>(QString("dizevu-removal-failure-%1").arg(ai));
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->text().toStdString(), reason);
      QWidget* menu = shown.view->findChild<QWidget*>(QString("dizevu-participant-menu-%1").arg(ai));
      ASSERT_NE(menu, nullptr);
      // In the row of that AI's "⋯", under its name.
      EXPECT_EQ(Views::rowOfControl(*line), Views::rowOfControl(*menu));
      EXPECT_TRUE(line->isVisibleTo(shown.view));
    }
    // The keyboard on the "⋯" of the later failure, its row and reason whole in view.
    QWidget* focus = shown.window->focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), "dizevu-participant-menu-a2");
    EXPECT_TRUE(seenWhole(*shown.view, *shown.view->findChild<QWidget*>("dizevu-removal-failure-a2")));
    const auto fit = CorvaneTesting::textFitFaults(*shown.view);
    EXPECT_TRUE(fit.empty()) << fit.front();
  }
}

// "Escribe un nombre para continuar." answers a press without a name: it goes once a name is typed
// (spaces are no name), and when the popover closes on it and opens again; so does the refusal of a
// name too long, once the name is short enough; another failure line stays while the person types,
// and goes when the popover closes on it.
TEST_F(PopoverAfterActionTest, TheCreateFormsLinesGoOnceTheyAreNoLongerTrue) {
  const auto lineShown = [](const QWidget& view) {
    return ViewTesting::contains(CorvaneTesting::visibleTexts(view), "Escribe un nombre para continuar.");
  };
  int prepared = 0;
  PopoverCallbacks callbacks;
  callbacks.onPreparePrompt = [&](const std::string&) { ++prepared; };
  flow->beginFirstDizevu();
  auto shown = host(equipoWith(2), DynamicTypeSize::large, callbacks);
  press(Qt::Key_Return);
  ASSERT_TRUE(lineShown(*shown.view));
  QTest::keyClicks(QApplication::focusWidget(), "  ");
  settle();
  EXPECT_TRUE(lineShown(*shown.view)) << "spaces are no name";
  QTest::keyClicks(QApplication::focusWidget(), "E");
  settle();
  EXPECT_FALSE(lineShown(*shown.view));
  QWidget* field = QApplication::focusWidget();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->objectName().toStdString(), "create-dizevu-name") << "typing goes on in the field";
  QTest::keyClicks(field, "quipo");
  settle();
  EXPECT_EQ(flow->dizevuDraft(), "  Equipo");
  EXPECT_EQ(prepared, 0);

  // Closed on the line (Escape), opened again.
  flow->setDizevuDraft("");
  press(Qt::Key_Return);
  ASSERT_TRUE(lineShown(*shown.view));
  shown.window->hide();
  settle();
  shown.window->show();
  settle();
  EXPECT_FALSE(lineShown(*shown.view));

  // A name too long, typed and pressed: one character less takes the line away; pressed again and
  // closed on, it is gone when the popover opens again. (The window opened again offscreen is not
  // made active: the keys go to the field itself.)
  const std::string tooLong = "Ese nombre es demasiado largo: usa 80 caracteres como máximo.";
  // The field as the form shows it now (a line that comes or goes rebuilds the form).
  const auto nameField = [&] { return shown.view->findChild<QLineEdit*>("create-dizevu-name"); };
  ASSERT_NE(nameField(), nullptr);
  const auto key = [&](Qt::Key pressed) {
    QTest::keyClick(nameField(), pressed);
    settle();
  };
  nameField()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(nameField(), Qt::Key_A, Qt::ControlModifier);  // what was typed goes with the next key
  QTest::keyClicks(nameField(), QString(81, QChar('a')));
  ASSERT_EQ(flow->dizevuDraft(), std::string(81, 'a'));
  key(Qt::Key_Return);
  ASSERT_TRUE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), tooLong));
  key(Qt::Key_Backspace);
  EXPECT_FALSE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), tooLong));
  QTest::keyClicks(nameField(), "a");
  key(Qt::Key_Return);
  ASSERT_TRUE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), tooLong));
  shown.window->hide();
  settle();
  shown.window->show();
  settle();
  EXPECT_FALSE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), tooLong));
  EXPECT_EQ(prepared, 0);

  // A failure of the preparation is not taken away by typing, but by closing on it.
  const std::string failed = "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.";
  flow->fail(failed);
  flow->setDizevuDraft("Equipo 2");
  settle();
  EXPECT_TRUE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), failed));
  shown.window->hide();
  settle();
  shown.window->show();
  settle();
  EXPECT_FALSE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), failed));
}

// The invitation's back row reads where it goes: the dizevu's name, and goes to that dizevu; while
// the state does not show the dizevu yet, "Tus dizevus", and goes home. Pressed by keyboard, it lands
// the keyboard on what comes next.
TEST_F(PopoverAfterActionTest, TheInvitationsBackRowGoesToTheDizevuItNames) {
  struct Case {
    const char* name;
    ShellState state;
    const char* reads;
    Screen destination;
  };
  const std::vector<Case> cases{
      {"the dizevu shown", equipoWith(2), "Equipo", Screen::dizevu("Equipo")},
      {"not shown yet", noDizevu(), "Tus dizevus", Screen::home()},
  };
  for (const auto& [name, state, reads, destination] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    flow->showInvitation("Equipo", "Prompt de Equipo");
    auto shown = host(state, DynamicTypeSize::large);
    auto* back = shown.view->findChild<QAbstractButton*>("back-row");
    ASSERT_NE(back, nullptr);
    const auto backTexts = CorvaneTesting::visibleTexts(*back);
    EXPECT_TRUE(ViewTesting::contains(backTexts, reads));
    keyboardOn(*back);
    press(Qt::Key_Return);
    EXPECT_EQ(flow->screen(), destination);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(Views::showsFocusRing(*focus)) << focus->objectName().toStdString();
  }
}


// After "Cerrar sesión" pressed by keyboard at the largest text size, the set-up form that comes
// gives its e-mail field the keyboard where the field shows whole under the form's title (a
// 1024×700 screen), and no control where it cannot (an 800×600 one): typing goes to the field or
// nowhere, never to a button or a segment.
TEST_F(PopoverAfterActionTest, AfterSigningOutTheKeyboardIsOnTheEmailFieldOrNowhere) {
  struct Case {
    const char* name;
    int width;
    int height;
  };
  for (const auto& c : {Case{"1024×700", 1024, 700}, Case{"800×600", 800, 600}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    onScreen(c.width, c.height, DynamicTypeSize::accessibility5);
    PopoverCallbacks callbacks;
    callbacks.onSignOut = [this] { flow->setSigningOut(true); };
    flow->setScreen(Screen::account());
    auto shown = host(equipoWith(2), DynamicTypeSize::accessibility5, callbacks);
    QWidget* signOut = shown.view->findChild<QWidget*>("account-sign-out");
    ASSERT_NE(signOut, nullptr);
    keyboardOn(*signOut);
    press(Qt::Key_Return);
    ASSERT_TRUE(flow->signingOut());
    auto main = std::make_shared<ManualExecutor>();
    auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                         std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                         {main, main});
    flow->setAccountEmail("");
    flow->setSigningOut(false);
    flow->setScreen(Screen::home());
    replace(shown, noDizevu(), DynamicTypeSize::accessibility5, {}, setup);
    ASSERT_EQ(shown.view->content(), PopoverScreens::Content::setupForm);
    QWidget* focus = shown.window->focusWidget();
    ASSERT_NE(focus, nullptr);
    QWidget* field = shown.view->findChild<QWidget*>("setup-email");
    ASSERT_NE(field, nullptr);
    const bool onField = focus == field;
    const bool nowhere = (focus->focusPolicy() & Qt::TabFocus) != Qt::TabFocus;
    EXPECT_TRUE(onField || nowhere) << focus->objectName().toStdString();
    if (onField) {
      EXPECT_TRUE(seenWhole(*shown.view, *field));
    }
  }
}

}  // namespace PopoverAfterAction
