// What a person sees and reaches by keyboard in the popover: text colours inside buttons, the
// keyboard's first stop and its focus ring, the lines that must be in view, and narrow popovers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFrame>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "TestSupport/OffscreenApplication.hpp"
#include "TestSupport/OffscreenTextFit.hpp"
#include "ViewTestSupport.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"
#include "ZozoridOziza/Views/RavededSetupView.hpp"
#include "ZozoridOziza/RestartNotice.hpp"

namespace {

using namespace ZozoridOziza;
using CorvaneTesting::settle;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Screen = ConversationFirstScreen;


// One dizevu, "Equipo", with three AIs, one of them not live.
ShellState threeAIs() {
  std::vector<Dizevu> dizevus;
  dizevus.emplace_back("id1", "Equipo", 3, false, false, std::vector<std::string>{},
                       std::vector<Participant>{Participant("a", "Claude Code", true, std::nullopt, true, true),
                                                Participant("b", "Codex", false, std::nullopt, true, true),
                                                Participant("c", "Codex", true, std::nullopt, true, true)},
                       std::vector<Dizevu::PersonSummary>{});
  return ShellState(true, ShellState::Phase::connected, std::move(dizevus), "Corvane Zedi", "Portátil");
}

// Three dizevus of three AIs each: the home screen's list is longer than it shows.
ShellState threeDizevus() {
  ShellState state = threeAIs();
  for (const char* name : {"Diseño", "Soporte"}) {
    Dizevu dizevu = state.dizevus.front();
    dizevu.id = std::string("id-") + name;
    dizevu.name = name;
    state.dizevus.push_back(dizevu);
  }
  return state;
}

// A prompt long enough to scroll inside its box.
std::string longPrompt() {
  std::string prompt;
  for (int line = 0; line < 30; ++line) prompt += "Línea " + std::to_string(line) + " del prompt de conexión.\n";
  return prompt;
}

QRect rectIn(const QWidget& ancestor, const QWidget& widget) {
  return QRect(widget.mapTo(&ancestor, QPoint(0, 0)), widget.size());
}

int colourDistance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

QColor over(QColor top, QColor bottom) {
  const double alpha = top.alphaF();
  const auto mix = [alpha](int t, int b) { return static_cast<int>(std::lround(t * alpha + b * (1 - alpha))); };
  return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

// The application's palette for one scheme, restored when the value goes.
class SchemeForTest {
 public:
  explicit SchemeForTest(bool dark) : before_(QApplication::palette()) {
    if (dark) CorvaneTesting::applyDarkPalette(CorvaneTesting::offscreenApplication());
  }
  ~SchemeForTest() { QApplication::setPalette(before_); }
  SchemeForTest(const SchemeForTest&) = delete;
  SchemeForTest& operator=(const SchemeForTest&) = delete;

 private:
  QPalette before_;
};

class PopoverLookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  void SetUp() override { flow = std::make_shared<ConversationFirstPopoverModel>(std::make_shared<MemoryPasteboard>()); }

  std::unique_ptr<Views::ConversationFirstPopoverView> show(const ShellState& state,
                                                            std::shared_ptr<RavededSetupModel> setup = nullptr,
                                                            DynamicTypeSize size = DynamicTypeSize::large) {
    auto view = std::make_unique<Views::ConversationFirstPopoverView>(state, setup, flow, PopoverCallbacks{}, size);
    view->show();
    settle();
    return view;
  }

  // Whether the widget lies wholly inside the visible part of the popover's scrolling area.
  static bool inView(const Views::ConversationFirstPopoverView& view, const QWidget& widget) {
    const QWidget* viewport = view.scrollArea()->viewport();
    return viewport->rect().contains(rectIn(*viewport, widget));
  }

  // The control of that name on that screen, drawn before the keyboard reaches it and again once
  // Tab, pressed as a person would from wherever the keyboard is (at least once: the window may
  // have put the keyboard there when it opened), has brought the keyboard to it. Both times it is
  // brought into view as the area brings a control that takes the keyboard: clear of its edges.
  struct FocusShots {
    std::unique_ptr<Views::ConversationFirstPopoverView> view;
    QWidget* control = nullptr;
    QImage before;
    QImage focused;
  };
  FocusShots focusByTab(const Screen& screen, const char* name) {
    SetUp();
    flow->setScreen(screen);
    FocusShots shots;
    shots.view = show(threeAIs());
    shots.control = shots.view->findChild<QWidget*>(name);
    if (shots.control == nullptr) return shots;
    Views::ConversationFirstPopoverView& view = *shots.view;
    QWidget& control = *shots.control;
    view.scrollArea()->ensureWidgetVisible(&control);
    settle();
    shots.before = CorvaneTesting::render(view).copy(rectIn(view, control));
    for (int press = 0; press < 40 && (press == 0 || !control.hasFocus()); ++press) {
      QWidget* focus = QApplication::focusWidget();
      QTest::keyClick(focus ? focus : &view, Qt::Key_Tab);
    }
    view.scrollArea()->ensureWidgetVisible(&control);
    settle();
    shots.focused = CorvaneTesting::render(view).copy(rectIn(view, control));
    return shots;
  }

  // The popover's window with its content view, replaced as the application shell replaces it: a new
  // view for every change of what it shows, taking the old one's place.
  struct Host {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    Views::ConversationFirstPopoverView* view = nullptr;
  };
  Host host(const ShellState& state, DynamicTypeSize typeSize = DynamicTypeSize::large,
            PopoverCallbacks callbacks = {}) {
    Host shown;
    auto* layout = new QVBoxLayout(shown.window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    shown.view = new Views::ConversationFirstPopoverView(state, nullptr, flow, std::move(callbacks), typeSize);
    layout->addWidget(shown.view);
    shown.window->show();
    settle();
    return shown;
  }
  void replace(Host& shown, const ShellState& state, DynamicTypeSize typeSize = DynamicTypeSize::large,
               PopoverCallbacks callbacks = {}) {
    auto* replacement = new Views::ConversationFirstPopoverView(state, nullptr, flow, std::move(callbacks), typeSize);
    replacement->takePlaceOf(shown.view->place());
    delete shown.window->layout()->replaceWidget(shown.view, replacement);
    replacement->show();
    delete std::exchange(shown.view, replacement);
    settle();
  }

  // Whether the widget shows whole in every scrolling area it lies in, and in the screen's area clear
  // of the fade at its bottom edge while the screen goes on below.
  static bool seenWhole(const Views::ConversationFirstPopoverView& view, const QWidget& widget) {
    for (const QWidget* up = widget.parentWidget(); up != nullptr && up != &view; up = up->parentWidget()) {
      const auto* area = qobject_cast<const QScrollArea*>(up);
      if (area == nullptr) continue;
      QRect shown = area->viewport()->rect();
      const QScrollBar* bar = area->verticalScrollBar();
      if (area == view.scrollArea() && bar->value() < bar->maximum()) shown.setBottom(shown.bottom() - 18);
      if (!shown.contains(rectIn(*area->viewport(), widget))) return false;
    }
    return true;
  }

  // The keyboard brought to the control, with its ring, as Tab brings it.
  static void keyboardOn(QWidget& control) {
    control.setFocus(Qt::TabFocusReason);
    Views::showKeyboardMark(control, true);
  }

  static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key, modifiers);
    settle();
  }

  std::shared_ptr<ConversationFirstPopoverModel> flow;
};

// A label inside a plain button (the admission banner, a dizevu row, the support row) is drawn in its
// own colour, not in the button-text colour that a button's children take by default: the ink of
// its text is its colour laid over the background it sits on, in both schemes.
TEST_F(PopoverLookTest, LabelsInsidePlainButtonsKeepTheirColourInBothSchemes) {
  struct Case {
    const char* text;
    std::function<void(ConversationFirstPopoverModel&)> configure;
  };
  const std::vector<Case> cases{
      {"Una IA quiere unirse a uno de tus dizevus",
       [](ConversationFirstPopoverModel& model) { model.setPendingApprovalDizevu("Equipo"); }},
      {"3 IAs \u00B7 Necesita atención", [](ConversationFirstPopoverModel&) {}},
      {"Copia un informe seguro para pedir ayuda",
       [](ConversationFirstPopoverModel& model) { model.setScreen(Screen::account()); }},
  };
  for (const bool dark : {false, true}) {
    SchemeForTest scheme(dark);
    for (const Case& shown : cases) {
      SCOPED_TRACE(std::string(shown.text) + (dark ? " (dark)" : " (light)"));
      SetUp();
      shown.configure(*flow);
      auto view = show(threeAIs());
      QLabel* label = CorvaneTesting::findLabel(*view, QString::fromStdString(shown.text));
      ASSERT_NE(label, nullptr);
      bool insideButton = false;
      for (QWidget* up = label->parentWidget(); up != nullptr; up = up->parentWidget()) {
        insideButton = insideButton || qobject_cast<QAbstractButton*>(up) != nullptr;
      }
      ASSERT_TRUE(insideButton);
      // Clear of the area's edges, where the cue that the screen goes on fades the content.
      view->scrollArea()->ensureWidgetVisible(label);
      settle();
      const QImage image = CorvaneTesting::render(*view);
      const QRect area = rectIn(*view, *label);
      // The label's top row lies above its glyphs: the background there.
      const QColor background = image.pixelColor(area.left() + 1, area.top());
      QColor ink = background;
      for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
          if (colourDistance(image.pixelColor(x, y), background) > colourDistance(ink, background)) {
            ink = image.pixelColor(x, y);
          }
        }
      }
      const QColor expected = over(label->palette().color(QPalette::WindowText), background);
      EXPECT_LE(colourDistance(ink, expected), 40)
          << "ink " << ink.name().toStdString() << ", expected " << expected.name().toStdString();
    }
  }
}

// The keyboard's first stop when the popover opens is the first text field of what it shows: the
// set-up form's e-mail field, the create form's name field. The scrolling areas are never a stop.
TEST_F(PopoverLookTest, TheFirstTextFieldTakesTheKeyboardWhenThePopoverOpens) {
  auto main = std::make_shared<ManualExecutor>();
  auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice, std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "",
                                       nullptr, {main, main});
  auto form = show(ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil"), setup);
  auto* formView = CorvaneTesting::findWidget<Views::RavededSetupView>(*form);
  ASSERT_NE(formView, nullptr);
  EXPECT_EQ(form->focusWidget(), formView->emailField());
  // Tab walks the form's controls and never stops on a scrolling area.
  for (int press = 0; press < 12; ++press) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_NE(form->focusWidget(), nullptr);
    EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(form->focusWidget()), nullptr);
    if (qobject_cast<QAbstractScrollArea*>(form->focusWidget())) break;
  }
  // Opened again, the popover puts the keyboard back in the first field, wherever the window had put
  // it (the first control of its chain); a field the person was typing in keeps it.
  form->findChild<QWidget*>("setup-register")->setFocus(Qt::ActiveWindowFocusReason);
  form->hide();
  settle();
  form->show();
  settle();
  EXPECT_EQ(form->focusWidget(), formView->emailField());
  formView->passwordField()->setFocus(Qt::MouseFocusReason);
  form->hide();
  settle();
  form->show();
  settle();
  EXPECT_EQ(form->focusWidget(), formView->passwordField());
  form.reset();

  flow->beginFirstDizevu();
  auto create = show(threeAIs());
  EXPECT_EQ(create->focusWidget(), create->findChild<QLineEdit*>("create-dizevu-name"));
  create.reset();

  // A screen without text fields leaves the keyboard to the window, never to the scrolling areas.
  flow->setScreen(Screen::home());
  auto home = show(threeAIs());
  for (auto* area : home->findChildren<QAbstractScrollArea*>()) EXPECT_EQ(area->focusPolicy(), Qt::NoFocus);
  // Opening the create form from the home screen gives its field the keyboard as well.
  CorvaneTesting::click(*CorvaneTesting::findButton(*home, "Nuevo"));
  settle();
  ASSERT_EQ(home->content(), PopoverScreens::Content::createDizevu);
  EXPECT_EQ(home->focusWidget(), home->findChild<QLineEdit*>("create-dizevu-name"));
}

// Tab reaches the popover's own controls (a switch, plain buttons, a styled button, a menu symbol)
// and each then draws a focus ring, in both schemes; without the keyboard on it each looks exactly
// as before.
TEST_F(PopoverLookTest, KeyboardFocusDrawsARingOnlyWhileTheControlHasIt) {
  const std::vector<std::pair<Screen, const char*>> controls{
      {Screen::account(), "account-preference-0"}, {Screen::account(), "account-diagnostics"},
      {Screen::account(), "account-sign-out"},     {Screen::account(), "header-account"},
      {Screen::dizevu("Equipo"), "dizevu-menu"},
  };
  for (const bool dark : {false, true}) {
    SchemeForTest scheme(dark);
    for (const auto& [screen, name] : controls) {
      SCOPED_TRACE(std::string(name) + (dark ? " (dark)" : " (light)"));
      auto shots = focusByTab(screen, name);
      ASSERT_TRUE(shots.control != nullptr && shots.control->hasFocus());
      ASSERT_TRUE(Views::showsFocusRing(*shots.control));
      auto& view = shots.view;
      QWidget* control = shots.control;
      const QImage& before = shots.before;
      const QImage& focused = shots.focused;
      const QRect area = rectIn(*view, *control);
      int changed = 0;
      for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) changed += before.pixel(x, y) != focused.pixel(x, y);
      }
      // A ring goes round the control: a good share of its edge changes.
      EXPECT_GT(changed, (area.width() + area.height()) / 2);

      control->clearFocus();
      settle();
      EXPECT_EQ(CorvaneTesting::render(*view).copy(rectIn(*view, *control)), before);
    }
  }
}

// The controls of text alone (the back row with its chevron, "Ahora no", "Reconectar") draw the ring
// round their content, clear of it: no pixel of the ring lies on or right beside a pixel of the
// chevron or the text, in both schemes.
TEST_F(PopoverLookTest, TheFocusRingStandsClearOfTextOnlyControls) {
  const std::vector<std::pair<Screen, const char*>> controls{
      {Screen::dizevu("Equipo"), "back-row"},
      {Screen::attention("Equipo"), "back-row"},
      {Screen::attention("Equipo"), "attention-later"},
      {Screen::dizevu("Equipo"), "dizevu-reconnect-1"},
  };
  for (const bool dark : {false, true}) {
    SchemeForTest scheme(dark);
    for (const auto& [screen, name] : controls) {
      SCOPED_TRACE(std::string(name) + (dark ? " (dark)" : " (light)"));
      const auto shots = focusByTab(screen, name);
      ASSERT_NE(shots.control, nullptr);
      ASSERT_TRUE(Views::showsFocusRing(*shots.control));
      const QImage& before = shots.before;
      const QImage& focused = shots.focused;
      const QRect area = rectIn(*shots.view, *shots.control);
      ASSERT_EQ(focused.size(), before.size());
      const QColor background = before.pixelColor(0, 0);
      const auto ink = [&](int x, int y) {
        return before.rect().contains(x, y) && colourDistance(before.pixelColor(x, y), background) > 24;
      };
      int ring = 0;
      int touching = 0;
      for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
          if (before.pixel(x, y) == focused.pixel(x, y)) continue;
          ++ring;
          bool nearInk = false;
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) nearInk = nearInk || ink(x + dx, y + dy);
          }
          touching += nearInk ? 1 : 0;
        }
      }
      EXPECT_GT(ring, area.width() + area.height());
      EXPECT_EQ(touching, 0);
      // The ring goes all the way round: it reaches each of the control's four sides.
      const auto changedAt = [&](int x, int y) { return before.pixel(x, y) != focused.pixel(x, y); };
      EXPECT_TRUE(changedAt(1, before.height() / 2));
      EXPECT_TRUE(changedAt(before.width() - 2, before.height() / 2));
      EXPECT_TRUE(changedAt(before.width() / 2, 1));
      EXPECT_TRUE(changedAt(before.width() / 2, before.height() - 2));
    }
  }
}

// A text field shows when it has the keyboard: its border turns to a 2-point line of the palette's
// highlight colour, in the set-up form and in the create form, in both schemes; the text inside does
// not move.
TEST_F(PopoverLookTest, TextFieldsShowWhenTheyHaveTheKeyboard) {
  for (const bool dark : {false, true}) {
    SchemeForTest scheme(dark);
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    for (const bool setupForm : {true, false}) {
      SCOPED_TRACE(std::string(setupForm ? "set-up form" : "create form") + (dark ? " (dark)" : " (light)"));
      SetUp();
      std::unique_ptr<Views::ConversationFirstPopoverView> view;
      auto main = std::make_shared<ManualExecutor>();
      if (setupForm) {
        auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                             std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                             {main, main});
        setup->setEmail("ana@example.com");
        view = show(ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil"), setup);
      } else {
        flow->beginFirstDizevu();
        flow->setDizevuDraft("Equipo");
        view = show(threeAIs());
      }
      auto* field = view->findChild<QLineEdit*>(setupForm ? "setup-email" : "create-dizevu-name");
      ASSERT_NE(field, nullptr);
      const auto look = [&] { return CorvaneTesting::render(*view).copy(rectIn(*view, *field)); };
      // (Not by Tab, which would select the text.)
      field->setFocus(Qt::OtherFocusReason);
      settle();
      ASSERT_TRUE(field->hasFocus());
      const QImage focused = look();
      field->clearFocus();
      settle();
      const QImage resting = look();
      const int middle = focused.height() / 2;
      for (const int x : {0, 1}) {
        EXPECT_LE(colourDistance(focused.pixelColor(x, middle), highlight), 40) << x;
        EXPECT_GT(colourDistance(resting.pixelColor(x, middle), highlight), 40) << x;
      }
      // The start of the text, well before the cursor at its end, is drawn in the same place.
      const QRect inside(4, 4, 60, focused.height() - 8);
      EXPECT_EQ(focused.copy(inside), resting.copy(inside));
    }
  }
}

// The set-up form's account choice shows which side is chosen: the chosen segment's fill stands
// out from the bare track by at least 3:1 and its title reads on it (4.5:1), in both schemes and
// whichever side is chosen.
TEST_F(PopoverLookTest, TheChosenSegmentStandsOutFromTheTrack) {
  for (const bool dark : {false, true}) {
    SchemeForTest scheme(dark);
    for (const auto mode : {PasswordEnrolmentMode::registerAccount, PasswordEnrolmentMode::signIn}) {
      const bool signIn = mode == PasswordEnrolmentMode::signIn;
      SCOPED_TRACE(std::string(signIn ? "sign in" : "register") + (dark ? " (dark)" : " (light)"));
      SetUp();
      auto main = std::make_shared<ManualExecutor>();
      auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                           std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                           {main, main});
      setup->setEnrolmentMode(mode);
      auto view = show(ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil"), setup);
      auto* chosen = view->findChild<QWidget*>(signIn ? "setup-sign-in" : "setup-register");
      auto* other = view->findChild<QWidget*>(signIn ? "setup-register" : "setup-sign-in");
      ASSERT_NE(chosen, nullptr);
      ASSERT_NE(other, nullptr);
      const QImage image = CorvaneTesting::render(*view);
      // Inside each segment, clear of its border and of its centred title.
      const auto fillOf = [&](const QWidget& segment) {
        const QRect area = rectIn(*view, segment);
        return image.pixelColor(area.left() + 6, area.center().y());
      };
      const QColor fill = fillOf(*chosen);
      const QColor track = fillOf(*other);
      EXPECT_GE(ViewTesting::contrast(fill, track), 3.0) << fill.name().toStdString() << " on "
                                                         << track.name().toStdString();
      const QRect area = rectIn(*view, *chosen);
      double title = 1;
      for (int y = area.top() + 3; y < area.bottom() - 2; ++y) {
        for (int x = area.left() + 3; x < area.right() - 2; ++x) {
          title = std::max(title, ViewTesting::contrast(image.pixelColor(x, y), fill));
        }
      }
      EXPECT_GE(title, 4.5);
    }
  }
}

// The keyboard on the account choice shows one mark: the segment's border in the highlight colour.
// Inside that border the segment looks as it does without the keyboard (the style draws no frame of
// its own round the title), in both schemes.
TEST_F(PopoverLookTest, AFocusedSegmentDrawsOneMark) {
  for (const bool dark : {false, true}) {
    SchemeForTest scheme(dark);
    SCOPED_TRACE(dark ? "dark" : "light");
    SetUp();
    auto main = std::make_shared<ManualExecutor>();
    auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                         std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                         {main, main});
    auto view = show(ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil"), setup);
    auto* segment = view->findChild<QWidget*>("setup-register");
    ASSERT_NE(segment, nullptr);
    // Inside the border, whose 2-point form with the keyboard is one point thicker, and clear of the
    // rounded corners on the leading side.
    const QRect inside = rectIn(*view, *segment).adjusted(8, 2, -2, -2);
    const QImage resting = CorvaneTesting::render(*view).copy(inside);
    for (int press = 0; press < 12 && !segment->hasFocus(); ++press) {
      QWidget* focus = QApplication::focusWidget();
      QTest::keyClick(focus ? focus : view.get(), Qt::Key_Tab);
    }
    ASSERT_TRUE(segment->hasFocus());
    settle();
    const QImage image = CorvaneTesting::render(*view);
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    EXPECT_LE(colourDistance(image.pixelColor(rectIn(*view, *segment).left(), inside.center().y()), highlight), 40);
    EXPECT_EQ(image.copy(inside), resting);
  }
}

// A click does not leave a ring behind: only focus that came by keyboard draws one.
TEST_F(PopoverLookTest, AClickedControlDrawsNoRing) {
  flow->setScreen(Screen::account());
  auto view = show(threeAIs());
  auto* toggle = view->findChild<QAbstractButton*>("account-preference-1");
  ASSERT_NE(toggle, nullptr);
  view->window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
  CorvaneTesting::click(*toggle);
  settle();
  toggle = view->findChild<QAbstractButton*>("account-preference-1");
  EXPECT_FALSE(Views::showsFocusRing(*toggle));
}

// The line a person must read next is in the visible part of the scrolling area when it appears,
// even where the screen is taller than the area: the waiting line of the invitation screen before
// and after the copy, the red line of the dizevu screen with three AIs, and on the account screen
// both the preference error and the copied support row.
TEST_F(PopoverLookTest, TheLineToReadIsInViewWhenItAppears) {
  struct Case {
    const char* name;
    std::function<void(ConversationFirstPopoverModel&)> configure;
    std::vector<std::string> lines;
  };
  const std::string error = "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.";
  const std::string prompt = longPrompt();
  const std::vector<Case> cases{
      {"invitation", [&](auto& model) { model.showInvitation("Equipo", prompt); }, {"Esperando una IA…"}},
      {"invitation copied",
       [&](auto& model) {
         model.showInvitation("Equipo", prompt);
         model.copy(prompt);
       },
       {"Prompt copiado. Esperando conexión…"}},
      {"dizevu error",
       [&](auto& model) {
         model.setScreen(Screen::dizevu("Equipo"));
         model.fail(error);
       },
       {error}},
      {"account",
       [&](auto& model) {
         model.setScreen(Screen::account());
         model.setDiagnosticsCopied(true);
         model.setPreferenceError("No se ha podido activar el inicio automático. Revisa los permisos de tu carpeta "
                                  "de configuración.");
       },
       {"No se ha podido activar el inicio automático. Revisa los permisos de tu carpeta de configuración.",
        "Copiado. Pégalo donde te lo pidan"}},
  };
  for (const Case& shown : cases) {
    SCOPED_TRACE(shown.name);
    SetUp();
    shown.configure(*flow);
    auto view = show(threeAIs());
    for (const std::string& line : shown.lines) {
      QLabel* label = CorvaneTesting::findLabel(*view, QString::fromStdString(line));
      ASSERT_NE(label, nullptr) << line;
      EXPECT_TRUE(inView(*view, *label)) << line;
    }
  }

  // Appearing while the screen is shown: after the copy, and when the preparation fails.
  SetUp();
  flow->showInvitation("Equipo", prompt);
  auto invitation = show(threeAIs());
  invitation->scrollArea()->verticalScrollBar()->setValue(0);
  CorvaneTesting::click(*CorvaneTesting::findButton(*invitation, "Copiar"));
  settle();
  QLabel* waiting = CorvaneTesting::findLabel(*invitation, "Prompt copiado. Esperando conexión…");
  ASSERT_NE(waiting, nullptr);
  EXPECT_TRUE(inView(*invitation, *waiting));
  // An AI comes to wait for this person's approval: the line and the button that answers it.
  flow->setPendingApprovalDizevu("Equipo");
  settle();
  QLabel* request = CorvaneTesting::findLabel(*invitation, "Una IA quiere unirse a «Equipo» y espera tu aprobación.");
  QAbstractButton* review = CorvaneTesting::findButton(*invitation, "Revisar solicitud");
  ASSERT_NE(request, nullptr);
  ASSERT_NE(review, nullptr);
  EXPECT_TRUE(inView(*invitation, *request));
  EXPECT_TRUE(inView(*invitation, *review));
  invitation.reset();

  SetUp();
  flow->setScreen(Screen::dizevu("Equipo"));
  auto dizevu = show(threeAIs());
  flow->fail(error);
  settle();
  QLabel* red = CorvaneTesting::findLabel(*dizevu, QString::fromStdString(error));
  ASSERT_NE(red, nullptr);
  EXPECT_TRUE(inView(*dizevu, *red));
}

// The set-up form taller than its area scrolls: with its failure line shown, at the standard size
// and in a popover fitted to a low screen, every control down to the button can be brought wholly
// into view, and the failure line is in view when it appears.
TEST_F(PopoverLookTest, TheSetUpFormScrollsAndShowsItsFailureLine) {
  const std::string failure = "No hemos podido conectar. Comprueba tu conexión e inténtalo de nuevo.";
  struct Case {
    const char* name;
    ConversationFirstPopoverViewport viewport;
    DynamicTypeSize typeSize;
  };
  const std::vector<Case> cases{
      {"standard", ConversationFirstPopoverViewport::standard(), DynamicTypeSize::large},
      // 700 device pixels at 1.5 times: a screen 467 points high.
      {"low screen", ConversationFirstPopoverViewport::fitted({0, 0, 1280, 467}, {1200, 443, 24, 24}),
       DynamicTypeSize::large},
      {"largest text", ConversationFirstPopoverViewport::standard(), DynamicTypeSize::accessibility5},
  };
  for (const auto& [shown, failsFirst] : std::vector<std::pair<Case, bool>>{
           {cases[0], true}, {cases[0], false}, {cases[1], true}, {cases[1], false}, {cases[2], false}}) {
    SCOPED_TRACE(std::string(shown.name) + (failsFirst ? ", failed before it opened" : ", failing while shown"));
    SetUp();
    flow->setViewport(shown.viewport);
    auto main = std::make_shared<ManualExecutor>();
    auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                         std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                         {main, main});
    setup->setEmail("ana.maria@example.com");
    setup->setPassword("una contraseña larga");
    const auto fail = [&] {
      setup->submit();
      main->drain();
    };
    if (failsFirst) fail();
    auto view = std::make_unique<Views::ConversationFirstPopoverView>(
        ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil"), setup, flow, PopoverCallbacks{},
        shown.typeSize);
    view->show();
    settle();
    if (!failsFirst) fail();
    settle();
    QLabel* line = CorvaneTesting::findLabel(*view, QString::fromStdString(failure));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(inView(*view, *line));
    auto* button = view->findChild<QWidget*>("setup-submit");
    ASSERT_NE(button, nullptr);
    if (shown.typeSize == DynamicTypeSize::large) {
      // Where both fit, the button to try again with comes into view whole below the line, and the
      // cue that the screen goes on does not fade over it.
      EXPECT_TRUE(inView(*view, *button));
      QWidget* cue = view->findChild<QWidget*>("scroll-cue");
      ASSERT_NE(cue, nullptr);
      if (cue->isVisible()) {
        EXPECT_GT(rectIn(*view, *cue).top(), rectIn(*view, *button).bottom());
      }
    }
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum());
    settle();
    EXPECT_TRUE(inView(*view, *button)) << rectIn(*view->scrollArea()->viewport(), *button).bottom() << " in "
                                        << view->scrollArea()->viewport()->height();
    // Nothing of the form is cut or squeezed: its button keeps the height it asks for.
    EXPECT_GE(button->height(), button->sizeHint().height());
  }
}

// A screen taller than its area shows that it goes on: the area's bottom edge fades into the window
// while there is more below, and is sharp once the screen's end is in view, or where the screen fits.
TEST_F(PopoverLookTest, AScreenThatGoesOnShowsItAtTheBottomEdge) {
  struct Case {
    const char* name;
    Screen screen;
    bool overflows;
  };
  const std::vector<Case> cases{
      {"account", Screen::account(), true},
      {"invitation", Screen::invitation("Equipo", "prompt"), true},
      {"attention", Screen::attention("Equipo"), false},
  };
  for (const auto& [name, screen, overflows] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    flow->setScreen(screen);
    auto view = show(threeAIs());
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    bar->setValue(0);
    settle();
    QWidget* cue = view->findChild<QWidget*>("scroll-cue");
    ASSERT_NE(cue, nullptr);
    EXPECT_EQ(cue->isVisible(), overflows);
    if (!overflows) continue;
    // Along the area's bottom edge, across its width; the window's colour at the very edge.
    const QRect area = rectIn(*view, *view->scrollArea()->viewport());
    const QRect faded = rectIn(*view, *cue);
    EXPECT_EQ(faded.bottom(), area.bottom());
    EXPECT_EQ(faded.width(), area.width());
    const QImage image = CorvaneTesting::render(*view);
    EXPECT_LE(colourDistance(image.pixelColor(area.center().x(), area.bottom()), view->palette().color(QPalette::Window)),
              8);
    bar->setValue(bar->maximum());
    settle();
    EXPECT_FALSE(cue->isVisible());
  }
}

// The approval screen's error line sits centred under its centred column, whole, at the standard
// width and where it wraps in a narrow popover.
TEST_F(PopoverLookTest, TheApprovalErrorLineIsCentredUnderItsColumn) {
  const std::string error = "No hemos podido aprobar esta IA. Inténtalo de nuevo.";
  for (const auto viewport : {ConversationFirstPopoverViewport::standard(),
                              ConversationFirstPopoverViewport::fitted({0, 0, 320, 1000}, {100, 800, 24, 24})}) {
    SCOPED_TRACE(viewport.width);
    SetUp();
    flow->setViewport(viewport);
    flow->setPendingApprovalDizevu("Equipo");
    flow->setScreen(Screen::approval("Equipo"));
    flow->fail(error);
    auto view = show(threeAIs());
    auto* line = view->findChild<QWidget*>("approval-error");
    QLabel* text = CorvaneTesting::findLabel(*view, QString::fromStdString(error));
    QLabel* title = CorvaneTesting::findLabel(*view, "Una IA quiere unirse");
    ASSERT_NE(line, nullptr);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(title, nullptr);
    EXPECT_NEAR(rectIn(*view, *line).center().x(), rectIn(*view, *title).center().x(), 1);
    EXPECT_TRUE(text->alignment() & Qt::AlignHCenter);
    // Every line of it shows.
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    EXPECT_TRUE(inView(*view, *text));
  }
}

// At the largest text sizes the rows grow with their lines: the home card's name and subtitle and
// each participant's name keep their whole height (descenders included) inside their rows.
TEST_F(PopoverLookTest, RowsGrowWithLargeText) {
  auto view = std::make_unique<Views::ConversationFirstPopoverView>(threeAIs(), nullptr, flow, PopoverCallbacks{},
                                                                    DynamicTypeSize::accessibility3);
  view->show();
  settle();
  auto* row = view->findChild<QWidget*>("home-dizevu-0");
  ASSERT_NE(row, nullptr);
  int checked = 0;
  for (const char* shown : {"Equipo", "Claude Code"}) {
    SCOPED_TRACE(shown);
    QLabel* label = CorvaneTesting::findLabel(*view, shown);
    ASSERT_NE(label, nullptr);
    EXPECT_GE(label->height(), QFontMetrics(label->font()).height());
    // Its whole line lies inside the row that holds it.
    QWidget* holder = label->parentWidget()->parentWidget();
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(QRect(QPoint(0, 0), holder->size()).contains(rectIn(*holder, *label)));
    ++checked;
  }
  EXPECT_EQ(checked, 2);
  const QRect rowArea(QPoint(0, 0), row->size());
  for (QLabel* label : row->findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    EXPECT_TRUE(rowArea.contains(rectIn(*row, *label))) << label->text().toStdString();
    EXPECT_GE(label->height(), QFontMetrics(label->font()).height()) << label->text().toStdString();
  }
}

// Every participant row of the dizevu screen has its divider, and the last one, along the card's
// bottom edge, ends before the card's rounded corner (radius 15).
TEST_F(PopoverLookTest, TheLastDividerStaysInsideTheCardsCorner) {
  flow->setScreen(Screen::dizevu("Equipo"));
  auto view = show(threeAIs());
  auto* card = view->findChild<QWidget*>("dizevu-participants");
  ASSERT_NE(card, nullptr);
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    auto* divider = view->findChild<QWidget*>(QString("dizevu-divider-%1").arg(index));
    ASSERT_NE(divider, nullptr);
    auto* line = divider->findChild<QFrame*>();
    ASSERT_NE(line, nullptr);
    const QRect area = rectIn(*card, *line);
    EXPECT_EQ(area.left(), 55);
    if (index < 2) {
      EXPECT_EQ(area.right(), card->width() - 1);
    } else {
      EXPECT_EQ(area.bottom(), card->height() - 1);
      EXPECT_LE(area.right(), card->width() - 1 - 15);
    }
  }
}

// "Ahora no" on the attention screen sits at the leading edge of its column, under the title: its
// text begins where the title's does (the button's ring margin lies before it), 24 from the edge.
TEST_F(PopoverLookTest, AttentionNotNowIsLeadingAligned) {
  flow->setScreen(Screen::attention("Equipo"));
  auto view = show(threeAIs());
  QAbstractButton* later = CorvaneTesting::findButton(*view, "Ahora no");
  QLabel* title = CorvaneTesting::findLabel(*view, "Una IA necesita atención");
  QAbstractButton* create = CorvaneTesting::findButton(*view, "Crear prompt de reconexión");
  ASSERT_NE(later, nullptr);
  ASSERT_NE(title, nullptr);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(rectIn(*view, *later).left() + Views::TextButton::focusMargin, rectIn(*view, *title).left());
  EXPECT_EQ(rectIn(*view, *title).left(), 24);
  EXPECT_EQ(rectIn(*view, *create).left(), 24);
  EXPECT_EQ(rectIn(*view, *create).right(), view->width() - 24 - 1);
  // 16 from the button above to the text.
  EXPECT_EQ(rectIn(*view, *later).top() + Views::TextButton::focusMargin, rectIn(*view, *create).bottom() + 1 + 16);
  EXPECT_LT(rectIn(*view, *later).right(), view->width() / 2);
}

// The back row's chevron lines up with the screen's leading edge, where the title, the fields, the
// cards and the buttons below it begin (the row's room for the focus ring lies in the margin before
// it): never to the right of the title's first letter. On every screen that has one, at the
// largest text size too.
TEST_F(PopoverLookTest, TheBackRowsChevronLinesUpWithTheTitle) {
  struct Case {
    const char* name;
    Screen screen;
    const char* title;  // nothing where the title is centred: the chevron begins at the margin
    int margin;
  };
  const std::vector<Case> cases{
      {"create", Screen::createDizevu(), "Ponle un nombre", 24},
      {"invitation", Screen::invitation("Equipo", "prompt"), "Añade una IA", 24},
      {"dizevu", Screen::dizevu("Equipo"), "Equipo", 18},
      {"attention", Screen::attention("Equipo"), "Una IA necesita atención", 24},
      {"approval", Screen::approval("Equipo"), nullptr, 24},
      {"account", Screen::account(), "Tu cuenta", 18},
  };
  // The first column, from the left, with a pixel of ink (far from the background) inside `area`.
  const auto inkLeft = [](const QImage& image, const QRect& area) {
    const QColor background = image.pixelColor(area.left(), area.top());
    for (int x = area.left(); x <= area.right(); ++x) {
      for (int y = area.top(); y <= area.bottom(); ++y) {
        if (colourDistance(image.pixelColor(x, y), background) > 80) return x;
      }
    }
    return -1;
  };
  for (const DynamicTypeSize size : {DynamicTypeSize::large, DynamicTypeSize::accessibility5}) {
    for (const auto& [name, screen, title, margin] : cases) {
      SCOPED_TRACE(std::string(name) + (size == DynamicTypeSize::large ? "" : " (largest text)"));
      SetUp();
      flow->setScreen(screen);
      auto view = std::make_unique<Views::ConversationFirstPopoverView>(threeAIs(), nullptr, flow, PopoverCallbacks{},
                                                                        size);
      view->show();
      settle();
      // A screen that brought a line into view further down is scrolled back to its top.
      view->scrollArea()->verticalScrollBar()->setValue(0);
      settle();
      auto* back = view->findChild<QWidget*>("back-row");
      ASSERT_NE(back, nullptr);
      const QImage image = CorvaneTesting::render(*view);
      const int chevron = inkLeft(image, rectIn(*view, *back));
      EXPECT_NEAR(chevron, margin, 1);
      if (title == nullptr) continue;
      QLabel* label = CorvaneTesting::findLabel(*view, title);
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(rectIn(*view, *label).left(), margin);
      EXPECT_LE(chevron, inkLeft(image, rectIn(*view, *label)));
    }
  }
}

// Every back row shows its whole title, at the standard and the largest text size: the approval
// screen's, which stands in a row with a flexible space after it, as much as those that fill a column.
// And "AM" keeps clear of the round edge of its circle in the header, where the focus ring runs.
TEST_F(PopoverLookTest, BackRowTitlesAndTheAccountInitialsShowWhole) {
  struct Case {
    Screen screen;
    const char* title;
  };
  const std::vector<Case> cases{{Screen::approval("Equipo"), "Solicitud"},
                                {Screen::dizevu("Equipo"), "Tus dizevus"},
                                {Screen::attention("Equipo"), "Equipo"},
                                {Screen::account(), "Cuenta"}};
  for (const DynamicTypeSize size : {DynamicTypeSize::large, DynamicTypeSize::accessibility5}) {
    for (const auto& [screen, title] : cases) {
      SCOPED_TRACE(std::string(title) + ", " + std::string(caseName(size)));
      SetUp();
      flow->setPendingApprovalDizevu("Equipo");
      flow->setScreen(screen);
      auto view = show(threeAIs(), nullptr, size);
      auto* back = view->findChild<QWidget*>("back-row");
      ASSERT_NE(back, nullptr);
      auto* label = CorvaneTesting::findWidget<Views::LineLimitedLabel>(*back);
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->visibleLines().join(' ').toStdString(), title);

      auto* account = view->findChild<QWidget*>("header-account");
      ASSERT_NE(account, nullptr);
      const QImage image = account->grab().toImage();
      const QPointF centre(image.width() / 2.0, image.height() / 2.0);
      const QColor fill = image.pixelColor(image.width() / 2, 2);
      double farthest = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          if (colourDistance(image.pixelColor(x, y), fill) < 120) continue;
          farthest = std::max(farthest, std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y()));
        }
      }
      EXPECT_GT(farthest, 3.0);  // the letters are drawn
      // The ring takes the outer 3 points of the radius of 15.
      EXPECT_LE(farthest, 15.0 - 3.0);
    }
  }
}

// The dizevu's ⋯ menu, opened from the keyboard, starts with its item active (the next Enter chooses
// it) and shows the item's text whole, in the popover's text size, at the standard and the largest
// size: drawn again in a menu 200 points wider, the text ends where it ended (a cut text, elided in
// its middle, ends further left).
TEST_F(PopoverLookTest, TheDizevuMenuOpensFromTheKeyboardOnItsWholeFirstItem) {
  for (const DynamicTypeSize size : {DynamicTypeSize::large, DynamicTypeSize::accessibility5}) {
    SCOPED_TRACE(std::string(caseName(size)));
    SetUp();
    flow->setScreen(Screen::dizevu("Equipo"));
    auto view = show(threeAIs(), nullptr, size);
    auto* button = view->findChild<QToolButton*>("dizevu-menu");
    ASSERT_NE(button, nullptr);
    QMenu* menu = button->menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_FALSE(menu->actions().isEmpty());
    QAction* item = menu->actions().first();
    EXPECT_EQ(menu->font().pixelSize(), static_cast<int>(std::lround(13 * typeScale(size))));
    keyboardOn(*button);
    // The rightmost column of the item's text: the last one with a pixel far from the menu's colour.
    const auto textEnd = [](const QImage& image) {
      const QColor background = image.pixelColor(image.width() - 2, image.height() / 2);
      for (int x = image.width() - 1; x >= 0; --x) {
        for (int y = 0; y < image.height(); ++y) {
          if (colourDistance(image.pixelColor(x, y), background) > 150) return x;
        }
      }
      return -1;
    };
    QAction* active = nullptr;
    int shownEnd = -1;
    int wholeEnd = -1;
    bool opened = false;
    // The menu runs inside the key press; it is looked at, and closed, once it is up.
    std::function<void()> look = [&] {
      if (!menu->isVisible()) {
        QTimer::singleShot(10, look);
        return;
      }
      opened = true;
      active = menu->activeAction();
      shownEnd = textEnd(menu->grab(menu->actionGeometry(item)).toImage());
      menu->setMinimumWidth(menu->width() + 200);
      menu->addAction(QString())->setVisible(false);  // the menu lays its items out again
      menu->resize(menu->sizeHint());
      QApplication::processEvents();
      wholeEnd = textEnd(menu->grab(menu->actionGeometry(item)).toImage());
      menu->close();
    };
    QTimer::singleShot(0, look);
    QTest::keyClick(button, Qt::Key_Return);
    ASSERT_TRUE(opened);
    EXPECT_EQ(active, item);
    EXPECT_GT(shownEnd, 0);
    EXPECT_NEAR(shownEnd, wholeEnd, 1);
  }
}

// The create form reached from home, as a person reaches it, lines its back row's chevron up with
// its title as a fresh view of the form does, and keeps it there however often its column is laid
// out again (a layout pass that finds nothing changed must not take the row further out).
TEST_F(PopoverLookTest, TheBackRowStaysInLineThroughRepeatedLayouts) {
  auto view = show(threeAIs());
  flow->beginFirstDizevu();
  settle();
  auto* back = view->findChild<QWidget*>("back-row");
  ASSERT_NE(back, nullptr);
  QLabel* title = CorvaneTesting::findLabel(*view, "Ponle un nombre");
  ASSERT_NE(title, nullptr);
  const int reach = Views::leadingReachOf(*back);
  EXPECT_GT(reach, 0);
  EXPECT_EQ(rectIn(*view, *back).left(), rectIn(*view, *title).left() - reach);
  QLayout* column = back->parentWidget()->layout();
  ASSERT_NE(column, nullptr);
  for (int pass = 0; pass < 3; ++pass) {
    column->setGeometry(column->geometry());
    settle();
    EXPECT_EQ(rectIn(*view, *back).left(), rectIn(*view, *title).left() - reach) << pass;
  }
}

// A dizevu of three AIs, all live or one not, named `name`.
ShellState namedDizevu(const std::string& name, bool allLive) {
  std::vector<Dizevu> dizevus;
  dizevus.emplace_back("id1", name, 3, allLive, false, std::vector<std::string>{},
                       std::vector<Participant>{Participant("a", "Claude Code", true, std::nullopt, true, true),
                                                Participant("b", "Codex", allLive, std::nullopt, true, true),
                                                Participant("c", "Codex", true, std::nullopt, true, true)},
                       std::vector<Dizevu::PersonSummary>{});
  return ShellState(true, ShellState::Phase::connected, std::move(dizevus), "Corvane Zedi", "Portátil de Ana");
}

// At every large text size (20 to 30 points: the three largest steps) every screen shows its texts
// whole, none cut off and none over another; and so does every screen that shows a dizevu's name
// when that name is long (77 characters) at the standard size. The area is looked at scrolled to its
// top and to its end.
TEST_F(PopoverLookTest, EveryScreenShowsItsTextsWholeAtLargeSizesAndWithLongNames) {
  const std::string longName = "Equipo de investigación y desarrollo de la nueva plataforma de pagos europeas";
  ASSERT_EQ(QString::fromStdString(longName).size(), 77);
  struct Case {
    const char* name;
    std::function<void(ConversationFirstPopoverModel&, const std::string&)> configure;
    bool empty = false;  // no dizevu at all
    bool setupForm = false;
  };
  const std::vector<Case> cases{
      {"set-up form", {}, true, true},
      {"empty", {}, true},
      {"home", {}},
      {"home with admission", [](auto& model, const auto& name) { model.setPendingApprovalDizevu(name); }},
      {"create", [](auto& model, const auto&) { model.beginFirstDizevu(); }},
      {"create with error",
       [](auto& model, const auto&) {
         model.beginFirstDizevu();
         model.setInlineError("Escribe un nombre para continuar.");
       }},
      {"invitation", [](auto& model, const auto& name) { model.showInvitation(name, "Conecta esta IA."); }},
      {"dizevu", [](auto& model, const auto& name) { model.setScreen(Screen::dizevu(name)); }},
      {"dizevu with review",
       [](auto& model, const auto& name) {
         model.setPendingApprovalDizevu(name);
         model.setScreen(Screen::dizevu(name));
       }},
      {"attention", [](auto& model, const auto& name) { model.setScreen(Screen::attention(name)); }},
      {"approval",
       [](auto& model, const auto& name) {
         model.setPendingApprovalDizevu(name);
         model.setScreen(Screen::approval(name));
       }},
      {"account",
       [](auto& model, const auto&) {
         model.setScreen(Screen::account());
         model.setAccountEmail("ana.maria.fernandez@example.com");
         model.setPreferenceError("No se ha podido activar el inicio automático.");
       }},
  };
  struct Look {
    DynamicTypeSize size;
    std::string name;
  };
  const std::vector<Look> looks{{DynamicTypeSize::accessibility3, "Equipo Rodezor"},
                                {DynamicTypeSize::accessibility4, "Equipo Rodezor"},
                                {DynamicTypeSize::accessibility5, "Equipo Rodezor"},
                                {DynamicTypeSize::large, longName},
                                {DynamicTypeSize::accessibility5, longName}};
  for (const Look& look : looks) {
    for (const bool allLive : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::string(caseName(look.size)) + ", " + look.name +
                     (allLive ? ", all live" : ""));
        SetUp();
        flow->setAccountEmail("ana.maria@example.com");
        if (c.configure) c.configure(*flow, look.name);
        std::shared_ptr<RavededSetupModel> setup;
        auto main = std::make_shared<ManualExecutor>();
        if (c.setupForm) {
          setup = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                          std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                          {main, main});
        }
        const ShellState state = c.empty ? ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil")
                                         : namedDizevu(look.name, allLive);
        auto view = std::make_unique<Views::ConversationFirstPopoverView>(state, setup, flow, PopoverCallbacks{},
                                                                          look.size);
        view->show();
        settle();
        QScrollBar* bar = view->scrollArea()->verticalScrollBar();
        for (const bool end : {false, true}) {
          bar->setValue(end ? bar->maximum() : 0);
          settle();
          const auto faults = CorvaneTesting::textFitFaults(*view);
          std::string listed;
          for (const auto& fault : faults) listed += "\n  " + fault;
          EXPECT_TRUE(faults.empty()) << (end ? "at the end:" : "at the top:") << listed;
        }
      }
    }
  }
}

// The prompt's scroll bar runs inside the rounded box: clear of its corners of radius 14 at the top
// and bottom, and of its 1-point outline at the right.
TEST_F(PopoverLookTest, ThePromptScrollBarStaysInsideTheRoundedBox) {
  flow->showInvitation("Equipo", longPrompt());
  auto view = show(threeAIs());
  auto* box = view->findChild<QWidget*>("invitation-prompt-box");
  auto* prompt = view->findChild<QPlainTextEdit*>("invitation-prompt");
  ASSERT_NE(box, nullptr);
  ASSERT_NE(prompt, nullptr);
  QScrollBar* bar = prompt->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());  // the prompt is longer than the box
  const QRect inside = box->rect().adjusted(1, 14, -2, -14);
  EXPECT_TRUE(inside.contains(rectIn(*box, *bar))) << rectIn(*box, *bar).x() << "," << rectIn(*box, *bar).y() << " "
                                                   << bar->width() << "x" << bar->height();
  // The text still starts 16 in from the box's top and leading edges.
  EXPECT_EQ(rectIn(*box, *prompt->viewport()).topLeft(), QPoint(16, 16));
}

// At the fitted width of 296 every home card fits the list's visible width: each keeps its chevron
// and each participant its whole status word; a long name gives way instead.
TEST_F(PopoverLookTest, HomeCardsFitANarrowPopover) {
  flow->setViewport(ConversationFirstPopoverViewport::fitted({0, 0, 320, 1000}, {100, 800, 24, 24}));
  ASSERT_EQ(flow->viewport().width, 296);
  ShellState state = threeAIs();
  state.dizevus.front() = Dizevu("id1", "Equipo de lectura nocturna", 3, false, false, std::vector<std::string>{},
                                 std::vector<Participant>{
                                     Participant("a", "Claude Code del portátil de Ana", true, std::nullopt, true, true),
                                     Participant("b", "Codex", false, std::nullopt, true, true)},
                                 std::vector<Dizevu::PersonSummary>{});
  auto view = show(state);
  auto* list = view->findChild<QScrollArea*>("home-list");
  ASSERT_NE(list, nullptr);
  const QRect visible = list->viewport()->rect();
  const auto fitsAcross = [&](const QWidget& widget) {
    const QRect area = rectIn(*list->viewport(), widget);
    return area.left() >= visible.left() && area.right() <= visible.right();
  };
  QWidget* chevron = view->findChild<QWidget*>("home-chevron-0");
  ASSERT_NE(chevron, nullptr);
  EXPECT_TRUE(fitsAcross(*chevron));
  int statuses = 0;
  for (QLabel* label : view->findChildren<QLabel*>()) {
    if (label->text() != "Disponible" && label->text() != "Reconectar") continue;
    ++statuses;
    EXPECT_TRUE(fitsAcross(*label)) << label->text().toStdString();
    EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
  }
  EXPECT_EQ(statuses, 2);
}

// The application shell builds a new view whenever what the popover shows changes. A new view of the
// same screen takes the old one's place: as far scrolled, with the keyboard (and its ring) on the
// same control; one of another screen starts at the top.
TEST_F(PopoverLookTest, ANewViewOfTheSameScreenKeepsThePersonsPlace) {
  struct Case {
    const char* name;
    Screen next;
    bool keepsPlace;
  };
  const std::vector<Case> cases{
      {"same screen", Screen::account(), true},
      {"another screen", Screen::dizevu("Equipo"), false},
  };
  for (const auto& [name, next, keepsPlace] : cases) {
    SCOPED_TRACE(name);
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    flow->setScreen(Screen::account());
    auto* old = new Views::ConversationFirstPopoverView(threeAIs(), nullptr, flow, PopoverCallbacks{},
                                                        DynamicTypeSize::large);
    layout->addWidget(old);
    window->show();
    settle();
    QWidget* signOut = old->findChild<QWidget*>("account-sign-out");
    ASSERT_NE(signOut, nullptr);
    for (int press = 0; press < 40 && !signOut->hasFocus(); ++press) {
      QWidget* focus = QApplication::focusWidget();
      QTest::keyClick(focus ? focus : window.get(), Qt::Key_Tab);
    }
    ASSERT_TRUE(signOut->hasFocus());
    QScrollBar* oldBar = old->scrollArea()->verticalScrollBar();
    oldBar->setValue(oldBar->maximum());
    const int scrolled = oldBar->value();
    ASSERT_GT(scrolled, 0);

    flow->setScreen(next);
    ShellState state = threeAIs();
    state.dizevus.front().live = true;
    auto* replacement = new Views::ConversationFirstPopoverView(state, nullptr, flow, PopoverCallbacks{},
                                                                DynamicTypeSize::large);
    replacement->takePlaceOf(old->place());
    delete layout->replaceWidget(old, replacement);
    replacement->show();
    delete old;
    settle();

    QWidget* focus = QApplication::focusWidget();
    if (keepsPlace) {
      EXPECT_EQ(replacement->scrollArea()->verticalScrollBar()->value(), scrolled);
      ASSERT_NE(focus, nullptr);
      EXPECT_EQ(focus->objectName().toStdString(), "account-sign-out");
      EXPECT_TRUE(replacement->isAncestorOf(focus));
      EXPECT_TRUE(Views::showsFocusRing(*focus));
    } else {
      EXPECT_EQ(replacement->scrollArea()->verticalScrollBar()->value(), 0);
      EXPECT_TRUE(focus == nullptr || focus->objectName() != "account-sign-out");
    }
  }
}

// "Cerrar sesión" pressed with the keyboard: the button says that the sign-out is under way and takes
// no second press, and the keyboard waits in the screen rather than on "Cerrar app", which the next
// Return of a person pressing again would otherwise press.
TEST_F(PopoverLookTest, ASignOutUnderWayShowsOnItsButtonAndTakesNoSecondPress) {
  int signOuts = 0;
  int quits = 0;
  PopoverCallbacks callbacks;
  callbacks.onSignOut = [&] {
    ++signOuts;
    flow->setSigningOut(true);
  };
  callbacks.onQuit = [&] { ++quits; };
  flow->setScreen(Screen::account());
  auto shown = host(threeAIs(), DynamicTypeSize::large, callbacks);
  auto* signOut = shown.view->findChild<QPushButton*>("account-sign-out");
  ASSERT_NE(signOut, nullptr);
  EXPECT_EQ(signOut->text().toStdString(), "Cerrar sesión");
  keyboardOn(*signOut);
  press(Qt::Key_Return);
  settle();

  signOut = shown.view->findChild<QPushButton*>("account-sign-out");
  ASSERT_NE(signOut, nullptr);
  EXPECT_EQ(signOut->text().toStdString(), "Cerrando sesión…");
  EXPECT_FALSE(signOut->isEnabled());
  QWidget* focus = QApplication::focusWidget();
  EXPECT_TRUE(focus == nullptr || focus->objectName() != "account-quit");
  QTest::keyClick(focus ? focus : shown.window.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(signOuts, 1);
  EXPECT_EQ(quits, 0);
}

// The home screen's list of dizevus scrolls on its own. Scrolled to its end, it stays there when the
// screen is rebuilt, by the same view (a field of the model changes) or by a new one (an AI's
// liveness changes), in the dark scheme as in the light one.
TEST_F(PopoverLookTest, TheHomeListKeepsItsPlaceThroughARebuild) {
  struct Case {
    const char* name;
    bool newView;
  };
  for (const bool dark : {false, true}) {
    SchemeForTest scheme(dark);
    for (const auto& [name, newView] : {Case{"same view", false}, Case{"new view", true}}) {
      SCOPED_TRACE(std::string(name) + (dark ? " (dark)" : " (light)"));
      SetUp();
      auto shown = host(threeDizevus());
      const auto list = [&] { return shown.view->findChild<QScrollArea*>("home-list"); };
      ASSERT_NE(list(), nullptr);
      QScrollBar* bar = list()->verticalScrollBar();
      ASSERT_GT(bar->maximum(), 0) << "the list fits: nothing to keep";
      bar->setValue(bar->maximum());
      const int scrolled = bar->value();
      if (newView) {
        ShellState state = threeDizevus();
        state.dizevus.front().live = true;
        replace(shown, state);
      } else {
        flow->setDiagnosticsCopied(true);
        settle();
      }
      ASSERT_NE(list(), nullptr);
      EXPECT_EQ(list()->verticalScrollBar()->value(), scrolled);
    }
  }
}

// A kept scroll position the content can no longer reach (the account screen scrolled to its end,
// then its error line goes) is as far as the shorter content goes, and is not gone back to later:
// once the person has moved up, neither a rebuild nor closing and opening the popover throws the
// screen back down.
TEST_F(PopoverLookTest, AKeptPlaceTheShorterContentCannotReachIsNotGoneBackTo) {
  flow->setScreen(Screen::account());
  flow->setPreferenceError("No se ha podido activar el inicio automático. Revisa los permisos de tu carpeta de "
                           "configuración.");
  auto shown = host(threeAIs());
  const auto bar = [&] { return shown.view->scrollArea()->verticalScrollBar(); };
  bar()->setValue(bar()->maximum());
  const int longEnd = bar()->value();
  ASSERT_GT(longEnd, 0);
  flow->setPreferenceError(std::nullopt);
  settle();
  ASSERT_LT(bar()->maximum(), longEnd);
  EXPECT_EQ(bar()->value(), bar()->maximum());

  // The person goes back up (by keyboard: a scroll no scroll bar made).
  bar()->setValue(0);
  ShellState state = threeAIs();
  state.dizevus.front().live = true;
  replace(shown, state);
  EXPECT_EQ(bar()->value(), 0);
  shown.window->hide();
  settle();
  shown.window->show();
  settle();
  EXPECT_EQ(bar()->value(), 0);
}

// Tab and Shift+Tab from the header's account button enter the screen's scrolling area, and the
// control they reach is brought into view whole, clear of the bottom fade: at the top of the long
// account screen Shift+Tab reaches its last control ("Cerrar app"), at its end Tab reaches the back
// row. At the largest text size the create form's field, which takes the keyboard when "+ Nuevo"
// opens the form, shows.
TEST_F(PopoverLookTest, TheKeyboardNeverLandsOutOfSight) {
  struct Case {
    const char* name;
    bool scrolledToEnd;
    Qt::KeyboardModifiers modifiers;
    const char* reached;
  };
  const std::vector<Case> cases{
      {"Shift+Tab at the top", false, Qt::ShiftModifier, "account-quit"},
      {"Tab at the end", true, Qt::NoModifier, "back-row"},
  };
  for (const auto& [name, scrolledToEnd, modifiers, reached] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    flow->setScreen(Screen::account());
    auto shown = host(threeAIs());
    QWidget* account = shown.view->findChild<QWidget*>("header-account");
    ASSERT_NE(account, nullptr);
    account->setFocus(Qt::TabFocusReason);
    QScrollBar* bar = shown.view->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(scrolledToEnd ? bar->maximum() : 0);
    settle();
    press(Qt::Key_Tab, modifiers);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), reached);
    EXPECT_TRUE(seenWhole(*shown.view, *focus));
  }

  SetUp();
  auto home = host(threeAIs(), DynamicTypeSize::accessibility5);
  QWidget* create = home.view->findChild<QWidget*>("home-new");
  ASSERT_NE(create, nullptr);
  keyboardOn(*create);
  press(Qt::Key_Space);
  ASSERT_EQ(home.view->content(), PopoverScreens::Content::createDizevu);
  QWidget* field = home.view->findChild<QLineEdit*>("create-dizevu-name");
  ASSERT_NE(field, nullptr);
  // The field does not show with the form's title at this size: the keyboard lands above the title,
  // on the back row, in sight, and the field is one Tab away.
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(focus->objectName().toStdString(), "back-row");
  EXPECT_TRUE(seenWhole(*home.view, *focus));
  press(Qt::Key_Tab);
  EXPECT_TRUE(field->hasFocus());
  EXPECT_TRUE(seenWhole(*home.view, *field));
}

// At the largest text size, in the popover of a screen 700 high (654 below the tray) and in one of
// the standard 480: a dizevu's row pressed by keyboard opens its screen with the dizevu's name whole
// in view, and the keyboard on a control that shows whole ("+ Añadir IA" where both fit, else the
// screen's first control, the back row above the name).
TEST_F(PopoverLookTest, LandingOnADizevuKeepsItsNameInView) {
  ShellState oneAI = threeAIs();
  auto& details = oneAI.dizevus.front().participantDetails;
  details.erase(details.begin() + 1, details.end());
  oneAI.dizevus.front().assistants = 1;
  struct Case {
    const char* name;
    ShellState state;
    double height;
    const char* lands;
  };
  for (const auto& [name, state, height, lands] :
       {Case{"one AI, a screen 700 high", oneAI, 654, "dizevu-add"},
        Case{"three AIs, a screen 700 high", threeAIs(), 654, "back-row"},
        // The header's summary takes a line of its own at this size: the title and "+ Añadir IA" no
        // longer fit together in the 480 high popover.
        Case{"one AI, the standard height", oneAI, 480, "back-row"},
        Case{"three AIs, the standard height", threeAIs(), 480, "back-row"}}) {
    SCOPED_TRACE(name);
    SetUp();
    flow->setViewport({486, height});
    auto shown = host(state, DynamicTypeSize::accessibility5);
    QWidget* row = shown.view->findChild<QWidget*>("home-dizevu-0");
    ASSERT_NE(row, nullptr);
    keyboardOn(*row);
    press(Qt::Key_Return);
    ASSERT_EQ(shown.view->content(), PopoverScreens::Content::dizevu);
    QWidget* title = shown.view->findChild<QWidget*>("dizevu-title");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(seenWhole(*shown.view, *title));
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), lands);
    EXPECT_TRUE(seenWhole(*shown.view, *focus));
    EXPECT_TRUE(Views::showsFocusRing(*focus));
  }
}

// At the largest text size in the standard 480 high popover, the prompt scrolled and "Copiar"
// pressed by keyboard: the waiting line that changes with the first copy does not scroll the prompt
// box away; the box stays whole in view, the prompt where it was.
TEST_F(PopoverLookTest, TheFirstCopyLeavesThePromptBoxInView) {
  flow->showInvitation("Equipo", longPrompt());
  auto shown = host(threeAIs(), DynamicTypeSize::accessibility5);
  QWidget* copy = shown.view->findChild<QWidget*>("invitation-copy");
  auto* prompt = shown.view->findChild<QAbstractScrollArea*>("invitation-prompt");
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(prompt, nullptr);
  keyboardOn(*copy);
  settle();
  prompt->verticalScrollBar()->setValue(prompt->verticalScrollBar()->maximum());
  const int promptScroll = prompt->verticalScrollBar()->value();
  ASSERT_GT(promptScroll, 0);
  press(Qt::Key_Space);
  ASSERT_TRUE(flow->copied());
  QWidget* box = shown.view->findChild<QWidget*>("invitation-prompt-box");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(seenWhole(*shown.view, *box));
  prompt = shown.view->findChild<QAbstractScrollArea*>("invitation-prompt");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->verticalScrollBar()->value(), promptScroll);
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "invitation-copy");
}

// At the largest text size the home list shows more than one dizevu: the first two rows whole, in
// the popover of a screen 700 high and in the standard one (where the screen scrolls as a whole).
TEST_F(PopoverLookTest, TheHomeListShowsMoreThanOneDizevuAtTheLargestSize) {
  for (const double height : {654.0, 480.0}) {
    SCOPED_TRACE(height);
    SetUp();
    flow->setViewport({486, height});
    auto shown = host(threeDizevus(), DynamicTypeSize::accessibility5);
    auto* list = shown.view->findChild<QScrollArea*>("home-list");
    ASSERT_NE(list, nullptr);
    for (const char* row : {"home-dizevu-0", "home-dizevu-1"}) {
      QWidget* control = shown.view->findChild<QWidget*>(row);
      ASSERT_NE(control, nullptr) << row;
      const QRect inList(control->mapTo(list->viewport(), QPoint(0, 0)), control->size());
      EXPECT_TRUE(list->viewport()->rect().contains(inList)) << row;
    }
  }
}

// When the control with the keyboard goes in a rebuild ("Reconectar" once the AI is back), the
// keyboard goes to the control that took its place, in view and with its ring; never to the header.
TEST_F(PopoverLookTest, TheKeyboardOfAControlThatGoesGoesToTheOneInItsPlace) {
  flow->setScreen(Screen::dizevu("Equipo"));
  auto shown = host(threeAIs());
  const QStringList before = Views::keyboardStops(*shown.view->scrollArea()->widget());
  const auto at = before.indexOf("dizevu-reconnect-1");
  ASSERT_GT(at, 0) << before.join(' ').toStdString();
  QWidget* reconnect = shown.view->findChild<QWidget*>("dizevu-reconnect-1");
  for (int press = 0; press < 40 && !reconnect->hasFocus(); ++press) {
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus ? focus : shown.window.get(), Qt::Key_Tab);
  }
  ASSERT_TRUE(reconnect->hasFocus());

  ShellState allLive = threeAIs();
  for (auto& participant : allLive.dizevus.front().participantDetails) {
    participant = Participant(participant.id(), participant.name(), true, participant.conversation(),
                              participant.removable(), participant.reconnectable());
  }
  allLive.dizevus.front().live = true;
  replace(shown, allLive);
  ASSERT_EQ(shown.view->findChild<QWidget*>("dizevu-reconnect-1"), nullptr);
  const QStringList after = Views::keyboardStops(*shown.view->scrollArea()->widget());
  const auto predecessor = after.indexOf(before.at(at - 1));
  ASSERT_GE(predecessor, 0);
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(focus->objectName(), after.value(predecessor + 1, after.value(0)));
  EXPECT_TRUE(shown.view->scrollArea()->widget()->isAncestorOf(focus));
  EXPECT_TRUE(seenWhole(*shown.view, *focus));
  EXPECT_TRUE(Views::showsFocusRing(*focus));
}

// Enter and the keypad's Enter press the button with the keyboard, as Space does, anywhere in the
// popover (the header's account button, a screen's button); in the create form's name field they
// press the form's button, as in any form.
TEST_F(PopoverLookTest, EnterPressesTheFocusedButton) {
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "keypad Enter");
    SetUp();
    int signedOut = 0;
    PopoverCallbacks callbacks;
    callbacks.onSignOut = [&] { ++signedOut; };
    auto shown = host(threeAIs(), DynamicTypeSize::large, callbacks);
    keyboardOn(*shown.view->findChild<QWidget*>("header-account"));
    press(key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    ASSERT_EQ(shown.view->content(), PopoverScreens::Content::account);
    keyboardOn(*shown.view->findChild<QWidget*>("account-sign-out"));
    press(key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    EXPECT_EQ(signedOut, 1);

    flow->beginFirstDizevu();
    settle();
    auto* field = shown.view->findChild<QLineEdit*>("create-dizevu-name");
    ASSERT_NE(field, nullptr);
    field->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(field, "Equipo");
    press(key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    EXPECT_TRUE(flow->isPreparing());
    EXPECT_EQ(shown.view->content(), PopoverScreens::Content::createDizevu);
  }
}

// A screen change a test makes by a key on `pressed` from `from`: the screen it leads to and the
// control the keyboard lands on there.
struct ScreenChangeCase {
  const char* name;
  Screen from;
  const char* pressed;
  PopoverScreens::Content content;
  const char* lands;
};

// A screen change made from the keyboard lands the keyboard, with its ring, on the control a person
// expects next: a dizevu's row on its "+ Añadir IA", the back row on home's "Nuevo", the account
// button on the account's back row. Made by a click, it lands there without a ring, and the first
// Space only shows the ring: nothing is pressed without its mark.
TEST_F(PopoverLookTest, AScreenChangeLandsTheKeyboardOnWhatComesNext) {
  using Case = ScreenChangeCase;
  const std::vector<Case> cases{
      {"a dizevu's row", Screen::home(), "home-dizevu-0", PopoverScreens::Content::dizevu, "dizevu-add"},
      {"the back row", Screen::dizevu("Equipo"), "back-row", PopoverScreens::Content::home, "home-new"},
      {"the account button", Screen::home(), "header-account", PopoverScreens::Content::account, "back-row"},
  };
  for (const auto& [name, from, pressed, content, lands] : cases) {
    for (const bool byKeyboard : {true, false}) {
      SCOPED_TRACE(std::string(name) + (byKeyboard ? " by keyboard" : " by a click"));
      SetUp();
      flow->setScreen(from);
      auto shown = host(threeAIs());
      auto* control = shown.view->findChild<QAbstractButton*>(pressed);
      ASSERT_NE(control, nullptr);
      if (byKeyboard) {
        keyboardOn(*control);
        press(Qt::Key_Return);
      } else {
        shown.window->setAttribute(Qt::WA_KeyboardFocusChange, false);
        CorvaneTesting::click(*control);
        settle();
      }
      ASSERT_EQ(shown.view->content(), content);
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      EXPECT_EQ(focus->objectName().toStdString(), lands);
      EXPECT_EQ(Views::showsFocusRing(*focus), byKeyboard);
      if (!byKeyboard) {
        press(Qt::Key_Space);
        EXPECT_EQ(shown.view->content(), content) << "a Space pressed a button without its ring";
        focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->objectName().toStdString(), lands);
        EXPECT_TRUE(Views::showsFocusRing(*focus));
      }
    }
  }
}

// A screen change made from the keyboard whose view is replaced (a liveness change, a state the
// shell publishes) after the new screen is built and before the keyboard landed on it: the new view
// lands it all the same, ringed, on the screen's main action ("Reconectar" to "Crear prompt de
// reconexión", a dizevu's row to "+ Añadir IA"), and the person is never left on a screen where no
// control has the keyboard.
TEST_F(PopoverLookTest, AScreenChangeLandsTheKeyboardThroughANewViewBuiltBeforeItLanded) {
  using Case = ScreenChangeCase;
  const std::vector<Case> cases{
      {"an AI's Reconectar", Screen::dizevu("Equipo"), "dizevu-reconnect-1", PopoverScreens::Content::attention,
       "attention-reconnect"},
      {"a dizevu's row", Screen::home(), "home-dizevu-0", PopoverScreens::Content::dizevu, "dizevu-add"},
  };
  for (const auto& [name, from, pressed, content, lands] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    flow->setScreen(from);
    auto shown = host(threeAIs());
    auto* control = shown.view->findChild<QAbstractButton*>(pressed);
    ASSERT_NE(control, nullptr);
    keyboardOn(*control);
    QTest::keyClick(control, Qt::Key_Return);
    // Due after the view's own rebuild, which the press asked for first, and before the landing that
    // rebuild asks for.
    bool replaced = false;
    QTimer::singleShot(0, shown.window.get(), [&] {
      if (shown.view->content() != content) return;
      QWidget* focus = QApplication::focusWidget();
      if (focus != nullptr && focus->objectName() == lands) return;
      auto* replacement =
          new Views::ConversationFirstPopoverView(threeAIs(), nullptr, flow, PopoverCallbacks{}, DynamicTypeSize::large);
      replacement->takePlaceOf(shown.view->place());
      delete shown.window->layout()->replaceWidget(shown.view, replacement);
      replacement->show();
      delete std::exchange(shown.view, replacement);
      replacement->resumePlace();
      replaced = true;
    });
    settle();
    settle();
    ASSERT_TRUE(replaced) << "the view was not replaced between the new screen's build and its landing";
    ASSERT_EQ(shown.view->content(), content);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), lands);
    EXPECT_TRUE(shown.view->isAncestorOf(focus));
    EXPECT_TRUE(Views::showsFocusRing(*focus));
  }
}

// A button that disables itself while it works ("Crear dizevu", "+ Añadir IA", "Aceptar"), pressed
// by keyboard: the keyboard waits in the screen, on no control, so that a person who presses Enter or
// Space again because the work is slow presses nothing (not "Silenciar dizevu", not "Ahora no");
// through a new view of the same screen as well (a participant refresh meanwhile). Once the work
// fails and the button is enabled, the keyboard is back on it, ringed.
TEST_F(PopoverLookTest, ABusyButtonKeepsTheKeyboardWhereKeysPressNothing) {
  struct Case {
    const char* name;
    std::function<void(ConversationFirstPopoverModel&)> configure;
    const char* button;
    bool rebuiltMeanwhile;
  };
  const std::vector<Case> cases{
      {"Crear dizevu",
       [](auto& model) {
         model.beginFirstDizevu();
         model.setDizevuDraft("Equipo");
       },
       "create-dizevu-submit", false},
      {"+ Añadir IA", [](auto& model) { model.setScreen(Screen::dizevu("Equipo")); }, "dizevu-add", false},
      {"+ Añadir IA, a new view meanwhile", [](auto& model) { model.setScreen(Screen::dizevu("Equipo")); },
       "dizevu-add", true},
      {"Aceptar",
       [](auto& model) {
         model.setPendingApprovalDizevu("Equipo");
         model.setScreen(Screen::approval("Equipo"));
       },
       "approval-accept", false},
      {"Crear prompt de reconexión", [](auto& model) { model.setScreen(Screen::attention("Equipo")); },
       "attention-reconnect", false},
  };
  for (const auto& [name, configure, button, rebuiltMeanwhile] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    std::vector<std::string> calls;
    PopoverCallbacks callbacks;
    callbacks.onPreparePrompt = [&](const std::string& dizevu) { calls.push_back("prepare " + dizevu); };
    callbacks.onPublishApproval = [&](const std::string& dizevu) { calls.push_back("approve " + dizevu); };
    callbacks.onReconnect = [&](const std::string& dizevu) { calls.push_back("reconnect " + dizevu); };
    callbacks.onMuteDizevu = [&](const std::string& id, bool) { calls.push_back("mute " + id); };
    callbacks.onRemoveMember = [&](const std::string&, const std::string& ai, const std::string&) {
      calls.push_back("remove " + ai);
    };
    configure(*flow);
    const Screen screen = flow->screen();
    auto shown = host(threeAIs(), DynamicTypeSize::large, callbacks);
    QWidget* busy = shown.view->findChild<QWidget*>(button);
    ASSERT_NE(busy, nullptr);
    keyboardOn(*busy);
    press(Qt::Key_Return);
    ASSERT_EQ(calls.size(), 1u);
    busy = shown.view->findChild<QWidget*>(button);
    ASSERT_NE(busy, nullptr);
    ASSERT_FALSE(busy->isEnabled());
    if (rebuiltMeanwhile) replace(shown, threeAIs(), DynamicTypeSize::large, callbacks);
    // Pressed again, and again, because the relay is slow.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Enter}) {
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      // (A menu symbol given the keyboard would open its menu and wait there.)
      ASSERT_EQ(qobject_cast<QAbstractButton*>(focus), nullptr) << focus->objectName().toStdString();
      EXPECT_TRUE(shown.view->isAncestorOf(focus));
      press(key);
    }
    QTest::qWait(0);
    settle();
    EXPECT_EQ(calls.size(), 1u) << calls.back();
    EXPECT_EQ(flow->screen(), screen);

    flow->fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
    settle();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), button);
    EXPECT_TRUE(focus->isEnabled());
    EXPECT_TRUE(Views::showsFocusRing(*focus));
  }
}

// "+ Añadir IA" or "Crear prompt de reconexión" pressed by keyboard, the popover closed (Escape)
// while the relay works, and the relay's refusal coming while it is closed: opened again, the popover
// shows the line with the keyboard on that button, ringed, and Space prepares a prompt again, as it
// would have had the person waited with the popover open; also where a new view of the screen was
// built meanwhile. A preparation that ends well meanwhile rings nothing.
TEST_F(PopoverLookTest, APreparationThatFailsWhileClosedRingsItsButtonOnceOpened) {
  struct Case {
    const char* name;
    Screen screen;
    const char* button;
    bool rebuiltMeanwhile;
    bool fails;
  };
  const std::vector<Case> cases{
      {"+ Añadir IA", Screen::dizevu("Equipo"), "dizevu-add", false, true},
      {"+ Añadir IA, a new view meanwhile", Screen::dizevu("Equipo"), "dizevu-add", true, true},
      {"Crear prompt de reconexión", Screen::attention("Equipo"), "attention-reconnect", false, true},
      {"+ Añadir IA, refused before the closing ends", Screen::dizevu("Equipo"), "dizevu-add", false, false},
  };
  const std::string refused = "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    int prepared = 0;
    PopoverCallbacks callbacks;
    callbacks.onPreparePrompt = [&](const std::string&) { ++prepared; };
    callbacks.onReconnect = [&](const std::string&) { ++prepared; };
    flow->setScreen(c.screen);
    auto shown = host(threeAIs(), DynamicTypeSize::large, callbacks);
    QWidget* button = shown.view->findChild<QWidget*>(c.button);
    ASSERT_NE(button, nullptr);
    keyboardOn(*button);
    press(Qt::Key_Return);
    ASSERT_EQ(prepared, 1);
    shown.window->hide();
    settle();
    if (c.rebuiltMeanwhile) {
      replace(shown, threeAIs(), DynamicTypeSize::large, callbacks);
      shown.window->hide();
      settle();
    }
    if (c.fails) {
      flow->fail(refused);
    } else {
      flow->setIsPreparing(false);
    }
    settle();
    shown.window->show();
    settle();
    QWidget* focus = shown.window->focusWidget();
    ASSERT_NE(focus, nullptr);
    if (!c.fails) {
      EXPECT_EQ(qobject_cast<QAbstractButton*>(focus), nullptr) << focus->objectName().toStdString();
      continue;
    }
    EXPECT_TRUE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), refused));
    EXPECT_EQ(focus->objectName().toStdString(), c.button);
    EXPECT_TRUE(focus->isEnabled());
    // (An offscreen window opened again is not made active: the ring is the window's keyboard mark.)
    EXPECT_TRUE(shown.window->testAttribute(Qt::WA_KeyboardFocusChange));
    QTest::keyClick(focus, Qt::Key_Space);
    settle();
    EXPECT_EQ(prepared, 2) << "Space prepares a prompt again";
  }
}

// Two removals of one dizevu: the second's row says that it waits, both "⋯" wait disabled, and
// "+ Añadir IA" stays as it is; once the first has ended the second's row says that it goes.
TEST_F(PopoverLookTest, ASecondRemovalOfTheDizevuShowsThatItWaits) {
  flow->setScreen(Screen::dizevu("Equipo"));
  auto shown = host(threeAIs());
  flow->beginRemoval(AIRemoval{"id1", "b"});
  flow->beginRemoval(AIRemoval{"id1", "c"});
  settle();
  const auto texts = CorvaneTesting::visibleTexts(*shown.view);
  EXPECT_TRUE(ViewTesting::contains(texts, "Eliminando del dizevu…"));
  EXPECT_TRUE(ViewTesting::contains(texts, "En espera…"));
  for (const char* menu : {"dizevu-participant-menu-b", "dizevu-participant-menu-c"}) {
    QWidget* control = shown.view->findChild<QWidget*>(menu);
    ASSERT_NE(control, nullptr);
    EXPECT_FALSE(control->isEnabled()) << menu;
  }
  QWidget* add = shown.view->findChild<QWidget*>("dizevu-add");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->isEnabled());
  flow->endRemoval(AIRemoval{"id1", "b"});
  settle();
  EXPECT_FALSE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), "En espera…"));
  EXPECT_TRUE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), "Eliminando del dizevu…"));
}

// At the largest text size on an 800×600 screen, an AI whose tool is logged out: reached from its
// "Reconectar" by keys, the attention screen shows the reason (what the person must run) in view and
// arms no button, as a reconnection prompt cannot log the tool in; Tab then reaches the controls.
TEST_F(PopoverLookTest, TheReasonOfALoggedOutToolIsInViewAndArmsNothing) {
  const std::string login = "Codex no ha iniciado sesión en este equipo. Ejecuta `codex login` en una terminal.";
  ShellState state = threeAIs();
  auto& rows = state.dizevus.front().participantDetails;
  rows[1] = rows[1].withAttention(login);
  flow->setViewport(ConversationFirstPopoverViewport::fitted({0, 0, 800, 576}, {700, 576, 24, 24}, 3.0));
  flow->setScreen(Screen::dizevu("Equipo"));
  auto shown = host(state, DynamicTypeSize::accessibility5);
  QWidget* reconnect = nullptr;
  for (auto* control : shown.view->findChildren<QWidget*>()) {
    if (control->objectName().startsWith("dizevu-reconnect-") && control->isVisible()) reconnect = control;
  }
  ASSERT_NE(reconnect, nullptr);
  keyboardOn(*reconnect);
  press(Qt::Key_Return);
  ASSERT_EQ(flow->screen(), Screen::attention("Equipo"));
  settle();
  QWidget* reason = shown.view->findChild<QWidget*>("attention-reason");
  ASSERT_NE(reason, nullptr);
  EXPECT_TRUE(inView(*shown.view, *reason));
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_EQ(qobject_cast<QAbstractButton*>(focus), nullptr) << focus->objectName().toStdString();
  press(Qt::Key_Tab);
  focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_NE(qobject_cast<QAbstractButton*>(focus), nullptr) << "Tab reaches the screen's controls";
}

// At the largest text size "Aceptar" and "Ahora no" stand one above the other, each at its full size
// and whole (not "Aceptar" drawn smaller beside a "Ahora no" cut at its bottom); at the standard size
// they stay side by side. The admission banner on the home screen wraps rather than end in "…".
TEST_F(PopoverLookTest, TheApprovalButtonsAndTheAdmissionBannerShowWholeAtEveryTextSize) {
  for (const DynamicTypeSize size : {DynamicTypeSize::large, DynamicTypeSize::accessibility5}) {
    const bool largest = size == DynamicTypeSize::accessibility5;
    SCOPED_TRACE(largest ? "largest" : "standard");
    SetUp();
    flow->setPendingApprovalDizevu("Equipo");
    flow->setScreen(Screen::approval("Equipo"));
    auto view = show(threeAIs(), nullptr, size);
    auto* accept = view->findChild<Views::DizevuButton*>("approval-accept");
    auto* later = view->findChild<Views::DizevuButton*>("approval-later");
    ASSERT_NE(accept, nullptr);
    ASSERT_NE(later, nullptr);
    for (Views::DizevuButton* button : {accept, later}) {
      SCOPED_TRACE(button->text().toStdString());
      EXPECT_TRUE(button->showsWholeText());
      EXPECT_EQ(button->shownLines().size(), 1);
      EXPECT_EQ(button->shownFont().pointSizeF(), button->font().pointSizeF()) << "drawn smaller";
    }
    EXPECT_EQ(accept->shownFont().pointSizeF(), later->shownFont().pointSizeF());
    const QRect acceptRect = rectIn(*view, *accept);
    const QRect laterRect = rectIn(*view, *later);
    if (largest) {
      EXPECT_LT(acceptRect.bottom(), laterRect.top()) << "one above the other, \"Aceptar\" first";
    } else {
      EXPECT_EQ(acceptRect.center().y(), laterRect.center().y()) << "side by side";
    }

    flow->setScreen(Screen::home());
    settle();
    auto* banner = view->findChild<QLabel*>("home-admission-text");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text().toStdString(), "Una IA quiere unirse a uno de tus dizevus");
    EXPECT_LE(banner->heightForWidth(banner->width()), banner->height());
    EXPECT_TRUE(rectIn(*view, *banner->parentWidget()).contains(rectIn(*view, *banner)));
  }
}

// The removal of an AI runs: its row says so and its "⋯" waits, disabled, with the keyboard waiting
// in the screen for it; "+ Añadir IA" stays as it is. When the removal fails, the keyboard is on that
// AI's "⋯" with its ring, whether the popover stayed open or was opened again after the failure, and
// Space opens its menu again.
TEST_F(PopoverLookTest, AFailedRemovalRingsThatAIsMenu) {
  for (const bool closedMeanwhile : {false, true}) {
    SCOPED_TRACE(closedMeanwhile ? "closed meanwhile" : "open");
    SetUp();
    flow->setScreen(Screen::dizevu("Equipo"));
    auto shown = host(threeAIs());
    QWidget* menu = shown.view->findChild<QWidget*>("dizevu-participant-menu-b");
    ASSERT_NE(menu, nullptr);
    keyboardOn(*menu);
    flow->beginRemoval(AIRemoval{"id1", "b"});
    settle();
    menu = shown.view->findChild<QWidget*>("dizevu-participant-menu-b");
    ASSERT_NE(menu, nullptr);
    EXPECT_FALSE(menu->isEnabled());
    auto* add = qobject_cast<QAbstractButton*>(shown.view->findChild<QWidget*>("dizevu-add"));
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->isEnabled());
    EXPECT_EQ(add->text().toStdString(), "Añadir IA");
    EXPECT_TRUE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), "Eliminando del dizevu…"));
    QWidget* waiting = QApplication::focusWidget();
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(qobject_cast<QAbstractButton*>(waiting), nullptr) << waiting->objectName().toStdString();

    if (closedMeanwhile) {
      shown.window->hide();
      settle();
    }
    flow->failRemoval(AIRemoval{"id1", "b"}, "Equipo",
                      "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.");
    settle();
    if (closedMeanwhile) {
      shown.window->show();
      settle();
    }
    // The window's keyboard (an offscreen window opened again is not made active: there the ring is
    // the window's keyboard mark on that control; the launch suite looks for it drawn).
    QWidget* focus = shown.window->focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), "dizevu-participant-menu-b");
    EXPECT_TRUE(focus->isEnabled());
    if (closedMeanwhile) {
      EXPECT_TRUE(shown.window->testAttribute(Qt::WA_KeyboardFocusChange));
    } else {
      EXPECT_TRUE(Views::showsFocusRing(*focus));
    }
    EXPECT_TRUE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view),
                                         "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a "
                                         "intentarlo."));
  }
}

// A removal that fails while the person is on "Tu cuenta" (the popover open, or the application
// showing a new view meanwhile, as it does when the state changes): nothing of it shows there or at
// home, and back on the dizevu the AI's row says that its removal failed, the line says why, and the
// keyboard is on that AI's "⋯" with its ring, at the standard and the largest text size. Once the
// person has left that screen, the failure has been seen and does not come back.
TEST_F(PopoverLookTest, ARemovalThatFailsOnAnotherScreenIsToldOnItsRowOnceBack) {
  const std::string failed = "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.";
  for (const DynamicTypeSize size : {DynamicTypeSize::large, DynamicTypeSize::accessibility5}) {
    for (const bool replacedMeanwhile : {false, true}) {
      SCOPED_TRACE(std::string(size == DynamicTypeSize::large ? "10 pt" : "30 pt") +
                   (replacedMeanwhile ? ", a new view meanwhile" : ""));
      SetUp();
      flow->setViewport(
          ConversationFirstPopoverViewport::fitted({0, 0, 800, 576}, {700, 576, 24, 24}, typeScale(size)));
      flow->setScreen(Screen::dizevu("Equipo"));
      auto shown = host(threeAIs(), size);
      QWidget* menu = shown.view->findChild<QWidget*>("dizevu-participant-menu-b");
      ASSERT_NE(menu, nullptr);
      keyboardOn(*menu);
      flow->beginRemoval(AIRemoval{"id1", "b"});
      settle();
      QWidget* account = shown.view->findChild<QWidget*>("header-account");
      ASSERT_NE(account, nullptr);
      keyboardOn(*account);
      press(Qt::Key_Return);
      ASSERT_EQ(flow->screen(), Screen::account());

      flow->failRemoval(AIRemoval{"id1", "b"}, "Equipo", failed);
      settle();
      EXPECT_FALSE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), failed));
      if (replacedMeanwhile) replace(shown, threeAIs(), size);
      flow->setScreen(Screen::home());
      settle();
      EXPECT_FALSE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), failed));
      flow->setScreen(Screen::dizevu("Equipo"));
      settle();

      const auto texts = CorvaneTesting::visibleTexts(*shown.view);
      EXPECT_TRUE(ViewTesting::contains(texts, "No se ha podido eliminar")) << "the row says it";
      // Why, in that AI's row.
      QWidget* line = shown.view->findChild<QWidget*>("dizevu-removal-failure-b");
      ASSERT_NE(line, nullptr);
      EXPECT_TRUE(line->isVisible());
      EXPECT_TRUE(seenWhole(*shown.view, *line)) << "the reason is in view";
      QWidget* focus = shown.window->focusWidget();
      ASSERT_NE(focus, nullptr);
      EXPECT_EQ(focus->objectName().toStdString(), "dizevu-participant-menu-b");
      EXPECT_TRUE(focus->isEnabled());
      EXPECT_TRUE(Views::showsFocusRing(*focus));
      EXPECT_TRUE(seenWhole(*shown.view, *focus)) << "the ringed ⋯ is in view";
      // The row of that ⋯ reads whole too, its name not left under the header, and no text is cut
      // at the area's top edge (the foot of the row above).
      for (auto* label : focus->parentWidget()->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
          EXPECT_TRUE(seenWhole(*shown.view, *label)) << label->text().toStdString();
        }
      }
      const QWidget* content = shown.view->scrollArea()->widget();
      const int top = shown.view->scrollArea()->verticalScrollBar()->value();
      for (auto* label : content->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(content) || label->text().isEmpty()) continue;
        const int labelTop = label->mapTo(content, QPoint(0, 0)).y();
        EXPECT_FALSE(top > labelTop && top < labelTop + label->height())
            << label->text().toStdString() << " cut at the top";
      }
      const auto fit = CorvaneTesting::textFitFaults(*shown.view);
      EXPECT_TRUE(fit.empty()) << fit.front();

      flow->setScreen(Screen::home());
      settle();
      flow->setScreen(Screen::dizevu("Equipo"));
      settle();
      EXPECT_FALSE(ViewTesting::contains(CorvaneTesting::visibleTexts(*shown.view), "No se ha podido eliminar"));
      EXPECT_EQ(shown.view->findChild<QWidget*>("dizevu-removal-failure-b"), nullptr) << "seen, and gone";
    }
  }
}

// While the restart banner asks for the application to be started again, the header says so too,
// beside the warning dot, instead of the green "Todo conectado" of AIs that are all connected, at the
// standard and the largest text size.
TEST_F(PopoverLookTest, TheHeaderAsksForTheRestartWhileTheBannerDoes) {
  ShellState state = threeAIs();
  auto& rows = state.dizevus.front().participantDetails;
  rows[1] = Participant("b", "Codex", true, std::nullopt, true, true);
  for (const DynamicTypeSize size : {DynamicTypeSize::large, DynamicTypeSize::accessibility5}) {
    SCOPED_TRACE(size == DynamicTypeSize::large ? "10 pt" : "30 pt");
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(restart ? "restart needed" : "running as installed");
      SetUp();
      flow->setRestartNeeded(restart);
      auto view = show(state, nullptr, size);
      auto* summary = view->findChild<QLabel*>("header-summary");
      auto* dot = view->findChild<QWidget*>("header-summary-dot");
      ASSERT_NE(summary, nullptr);
      ASSERT_NE(dot, nullptr);
      EXPECT_EQ(summary->text().toStdString(), restart ? "Reinicio necesario" : "Todo conectado");
      const QImage drawn = CorvaneTesting::render(*dot);
      const QColor centre = drawn.pixelColor(drawn.width() / 2, drawn.height() / 2);
      const QColor expected = Views::lookColour(restart ? DizevuLook::Colour::warningDot : DizevuLook::Colour::good);
      EXPECT_LT(colourDistance(centre, expected), 40) << centre.name().toStdString();
      EXPECT_EQ(ViewTesting::contains(CorvaneTesting::visibleTexts(*view), std::string(RestartNotice::popoverText)),
                restart)
          << "the banner asks for the same";
    }
  }
}

// Closed with the keyboard on "Cerrar sesión" and opened again, the popover has the keyboard on no
// button: a Space signs nothing out, and Tab brings the keyboard to the screen's first control.
TEST_F(PopoverLookTest, OpeningThePopoverAgainArmsNoButton) {
  int signedOut = 0;
  PopoverCallbacks callbacks;
  callbacks.onSignOut = [&] { ++signedOut; };
  flow->setScreen(Screen::account());
  auto shown = host(threeAIs(), DynamicTypeSize::large, callbacks);
  QWidget* signOut = shown.view->findChild<QWidget*>("account-sign-out");
  ASSERT_NE(signOut, nullptr);
  keyboardOn(*signOut);
  shown.window->hide();
  settle();
  shown.window->show();
  settle();
  // Where the window gives the keyboard once it is active again (Qt gives it to the control that
  // had it last).
  QWidget* kept = shown.window->focusWidget();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(qobject_cast<QAbstractButton*>(kept), nullptr) << kept->objectName().toStdString();
  QTest::keyClick(kept, Qt::Key_Space);
  QTest::keyClick(kept, Qt::Key_Return);
  settle();
  EXPECT_EQ(signedOut, 0);
  QTest::keyClick(kept, Qt::Key_Tab);
  settle();
  ASSERT_NE(shown.window->focusWidget(), nullptr);
  EXPECT_EQ(shown.window->focusWidget()->objectName().toStdString(), "back-row");
}

}  // namespace

namespace {

// The text check itself finds what a person cannot read, and nothing else: a label narrower than its
// text, a text that runs out of what holds it, two texts over each other, a wrapped text given less
// height than its lines; while a label that elides on purpose, a text scrolled out of view and texts
// side by side are whole.
TEST(TextFitCheckTest, FindsCutAndOverlappingTextsOnly) {
  CorvaneTesting::offscreenApplication();
  const QString longText = QStringLiteral("Un texto bastante largo para su sitio");
  struct Case {
    const char* name;
    std::function<void(QWidget&)> build;
    const char* fault;  // a part of the one fault expected; nothing when the texts are whole
  };
  const auto place = [](QWidget* widget, QWidget& parent, QRect area) {
    widget->setParent(&parent);
    widget->setGeometry(area);
  };
  const std::vector<Case> cases{
      {"narrow label", [&](QWidget& root) { place(new QLabel(longText), root, {10, 10, 60, 20}); }, "is cut"},
      {"wrapped label too low",
       [&](QWidget& root) {
         auto* label = new QLabel(longText);
         label->setWordWrap(true);
         place(label, root, {10, 10, 80, 20});
       },
       "is cut"},
      {"label past its holder",
       [&](QWidget& root) {
         auto* holder = new QWidget;
         place(holder, root, {0, 0, 100, 40});
         place(new QLabel(QStringLiteral("Nombre")), *holder, {60, 10, 80, 20});
       },
       "runs past"},
      {"texts over each other",
       [&](QWidget& root) {
         place(new QLabel(QStringLiteral("Primero")), root, {10, 10, 100, 20});
         place(new QLabel(QStringLiteral("Segundo")), root, {40, 14, 100, 20});
       },
       "overlap"},
      {"label cut to its ellipsis",
       [&](QWidget& root) {
         place(new Views::LineLimitedLabel("Solicitud", QApplication::font(), Qt::black, 1), root, {10, 10, 9, 20});
       },
       "less than its first word"},
      {"label cut inside its first word",
       [&](QWidget& root) {
         place(new Views::LineLimitedLabel("Necesita atención", QApplication::font(), Qt::black, 1), root,
               {10, 10, 40, 20});
       },
       "less than its first word"},
      {"eliding label",
       [&](QWidget& root) {
         place(new Views::LineLimitedLabel(longText.toStdString(), QApplication::font(), Qt::black, 1), root,
               {10, 10, 60, 20});
       },
       nullptr},
      {"texts side by side",
       [&](QWidget& root) {
         place(new QLabel(QStringLiteral("Primero")), root, {10, 10, 100, 20});
         place(new QLabel(QStringLiteral("Segundo")), root, {120, 10, 100, 20});
       },
       nullptr},
      {"text scrolled out of view",
       [&](QWidget& root) {
         auto* area = new QScrollArea;
         auto* content = new QWidget;
         content->setFixedSize(180, 400);
         auto* below = new QLabel(QStringLiteral("Más abajo"), content);
         below->setGeometry(10, 300, 100, 20);
         area->setWidget(content);
         place(area, root, {0, 0, 200, 100});
         place(new QLabel(QStringLiteral("Encima")), root, {10, 110, 100, 20});
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget root;
    c.build(root);
    CorvaneTesting::showAndSettle(root, 240, 160);
    const auto faults = CorvaneTesting::textFitFaults(root);
    if (c.fault == nullptr) {
      EXPECT_TRUE(faults.empty()) << (faults.empty() ? "" : faults.front());
    } else {
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
    }
  }
}

}  // namespace
