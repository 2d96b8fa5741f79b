#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QPushButton>
#include <QApplication>
#include <QTest>

#include "TestSupport/OffscreenApplication.hpp"
#include "TestSupport/OffscreenTextFit.hpp"
#include "ViewTestSupport.hpp"
#include "ZozoridOziza/Views/ManagementWindowView.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Device = Dizevu::DeviceSummary;
using Person = Dizevu::PersonSummary;
using Role = Dizevu::Role;
using Phase = ShellState::Phase;
using CorvaneTesting::findButton;
using CorvaneTesting::visibleTexts;

class ManagementWindowViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }
};

Dizevu namesOnly(const std::string& name, std::vector<std::string> participants, bool live = false,
                 std::int64_t assistants = 0) {
  return Dizevu(std::nullopt, name, assistants, live, false, std::move(participants), {}, {});
}

Dizevu withLocalAI(const std::string& name, const std::string& ai, Role role = Role::owner) {
  return Dizevu(std::nullopt, name, 0, true, false, {}, {},
                {Person(std::nullopt, "You", role, true,
                        {Device(std::nullopt, "Studio", true, {Participant(ai, ai, true, std::nullopt, false, true)})})});
}

struct ManagementRecorder {
  std::vector<DizevuLocalPreferences> changes;
  std::vector<std::string> connects, selects, deletes, leaves;
  int invites = 0;
};

struct Options {
  bool invite = true, connect = true, select = true, remove = true, leave = true;
};

struct ManagementFixture {
  ManagementRecorder r;
  std::unique_ptr<ManagementWindowModel> model;
  std::unique_ptr<ManagementWindowView> view;

  ManagementFixture(ShellState state, ManagementDestination destination, Options o = {}) {
    using Named = ManagementWindowModel::NamedAction;
    model = std::make_unique<ManagementWindowModel>(
        std::move(state), std::move(destination),
        DizevuLocalPreferences(false, false, AutonomyLevel::suggest, AutonomyLevel::ask),
        [this](const DizevuLocalPreferences& p) { r.changes.push_back(p); },
        o.invite ? ManagementWindowModel::Action([this] { ++r.invites; }) : ManagementWindowModel::Action{},
        o.connect ? Named([this](const std::string& l) { r.connects.push_back(l); }) : Named{},
        o.select ? Named([this](const std::string& n) { r.selects.push_back(n); }) : Named{},
        o.remove ? Named([this](const std::string& n) { r.deletes.push_back(n); }) : Named{},
        o.leave ? Named([this](const std::string& n) { r.leaves.push_back(n); }) : Named{});
    view = std::make_unique<ManagementWindowView>(*model);
    CorvaneTesting::showAndSettle(*view, 820, 540);
  }
  ~ManagementFixture() { view.reset(); }
  void settle() { CorvaneTesting::settle(); }
  std::vector<std::string> sidebarTexts() const { return visibleTexts(*view->sidebar()); }
  std::vector<std::string> detailTexts() const { return visibleTexts(*view->detail()); }
};

ShellState managementState(std::vector<Dizevu> dizevus, bool on = true, std::string device = "Studio") {
  return ShellState(on, Phase::connected, std::move(dizevus), "Corvane Zedi", std::move(device));
}

using ViewTesting::contains;

TEST_F(ManagementWindowViewTest, MinimumAndIdealSizes) {
  ManagementFixture f(managementState({}), ManagementDestination::settings());
  EXPECT_EQ(f.view->minimumSize(), QSize(760, 500));
  EXPECT_EQ(f.view->sizeHint(), QSize(820, 540));
  f.view->resize(400, 300);
  CorvaneTesting::settle();
  EXPECT_EQ(f.view->size(), QSize(760, 500));
  EXPECT_EQ(f.view->sidebar()->width(), 238);
}

TEST_F(ManagementWindowViewTest, SidebarWithoutDizevusStillShowsItsSections) {
  ManagementFixture f(managementState({}), ManagementDestination::settings());
  EXPECT_EQ(f.sidebarTexts(),
            (std::vector<std::string>{"Corvane Zedi", "Studio", "Settings", "Settings", "Connect AI", "Connect AI",
                                      "DIZEVUS"}));
}

TEST_F(ManagementWindowViewTest, SettingsPane) {
  ManagementFixture off(managementState({}, false), ManagementDestination::settings());
  EXPECT_EQ(off.detailTexts(),
            (std::vector<std::string>{"Settings", "Product", "Corvane Zedi", "Device", "Studio", "Participation", "Off",
                                      "Corvane keeps provider credentials out of the dizevu and routes encrypted "
                                      "messages to connected AIs."}));
  ManagementFixture on(managementState({}, true), ManagementDestination::settings());
  EXPECT_TRUE(contains(on.detailTexts(), "On"));
  // The navigation title is shown at the top of the pane, and read as its first element.
  QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(on.view->detail());
  ASSERT_NE(pane, nullptr);
  ASSERT_GT(pane->childCount(), 0);
  EXPECT_EQ(pane->child(0)->text(QAccessible::Name), "Settings");
  EXPECT_EQ(pane->text(QAccessible::Name), "Settings");
}

TEST_F(ManagementWindowViewTest, SidebarSelectsByName) {
  ManagementFixture f(managementState({namesOnly("Atlas", {"a1"}), namesOnly("Birch", {})}), ManagementDestination::settings());
  CorvaneTesting::click(*findButton(*f.view->sidebar(), "Birch"));
  EXPECT_EQ(f.model->destination(), ManagementDestination::dizevu("Birch"));
  f.settle();
  EXPECT_EQ(f.detailTexts().front(), "Birch");
  CorvaneTesting::click(*findButton(*f.view->sidebar(), "Connect AI"));
  EXPECT_EQ(f.model->destination(), ManagementDestination::connectAI());
  f.settle();
  CorvaneTesting::click(*findButton(*f.view->sidebar(), "Settings"));
  EXPECT_EQ(f.model->destination(), ManagementDestination::settings());
}

TEST_F(ManagementWindowViewTest, NamesOnlyDizevuCountsItsViewerAsOwner) {
  ManagementFixture f(managementState({namesOnly("Atlas", {"Pine", "Oak"})}), ManagementDestination::dizevu("Atlas"));
  const auto sidebar = f.sidebarTexts();
  EXPECT_TRUE(contains(sidebar, "Pine"));
  EXPECT_TRUE(contains(sidebar, "Oak"));
  const auto detail = f.detailTexts();
  EXPECT_EQ(std::count(detail.begin(), detail.end(), "Not reported"), 3);  // the heading and both AIs
  EXPECT_TRUE(contains(detail, "0 AIs"));
  ASSERT_NE(f.view->removalButton(), nullptr);
  EXPECT_EQ(f.view->removalButton()->text(), "Delete Atlas\u2026");
  CorvaneTesting::click(*f.view->removalButton());
  EXPECT_EQ(f.r.deletes, std::vector<std::string>{"Atlas"});
  CorvaneTesting::click(*findButton(*f.view->detail(), "Oak"));
  EXPECT_EQ(f.r.selects, std::vector<std::string>{"Oak"});
}

TEST_F(ManagementWindowViewTest, BareDizevuOffersOnlyLeaving) {
  ManagementFixture f(managementState({namesOnly("Bare", {}, false, 1)}), ManagementDestination::dizevu("Bare"));
  EXPECT_TRUE(contains(f.detailTexts(), "1 AI"));
  ASSERT_NE(f.view->removalButton(), nullptr);
  EXPECT_EQ(f.view->removalButton()->text(), "Leave Bare\u2026");
  Options noLeave;
  noLeave.leave = false;
  ManagementFixture g(managementState({namesOnly("Bare", {})}), ManagementDestination::dizevu("Bare"), noLeave);
  EXPECT_EQ(g.view->removalButton(), nullptr);
  // An owner without a delete callback leaves.
  Options noDelete;
  noDelete.remove = false;
  ManagementFixture h(managementState({withLocalAI("Mine", "Codex")}), ManagementDestination::dizevu("Mine"), noDelete);
  EXPECT_EQ(h.view->removalButton()->text(), "Leave Mine\u2026");
  CorvaneTesting::click(*h.view->removalButton());
  EXPECT_EQ(h.r.leaves, std::vector<std::string>{"Mine"});
}

TEST_F(ManagementWindowViewTest, ASharedNameShowsTheFirstAndRemovesNothing) {
  ManagementFixture f(managementState({namesOnly("Twin", {"First"}), namesOnly("Twin", {"Second"})}),
            ManagementDestination::dizevu("Twin"));
  EXPECT_TRUE(contains(f.detailTexts(), "First"));
  EXPECT_FALSE(contains(f.detailTexts(), "Second"));
  ASSERT_NE(f.view->removalButton(), nullptr);
  EXPECT_FALSE(f.view->removalButton()->isEnabled());
  CorvaneTesting::click(*f.view->removalButton());
  EXPECT_TRUE(f.r.deletes.empty());
  EXPECT_TRUE(f.r.leaves.empty());
}

TEST_F(ManagementWindowViewTest, AMissingDizevuIsUnavailable) {
  ManagementFixture f(managementState({namesOnly("Atlas", {})}), ManagementDestination::dizevu("Gone"));
  EXPECT_EQ(f.detailTexts(), std::vector<std::string>{"Dizevu unavailable"});
  // It comes back when a dizevu of that name does.
  f.model->setState(managementState({namesOnly("Gone", {"x"})}));
  f.settle();
  EXPECT_EQ(f.detailTexts().front(), "Gone");
  f.model->setState(managementState({}));
  f.settle();
  EXPECT_EQ(f.detailTexts(), std::vector<std::string>{"Dizevu unavailable"});
}

TEST_F(ManagementWindowViewTest, ConnectPaneByLocalAINames) {
  ManagementFixture f(managementState({withLocalAI("Mine", "Codex"), withLocalAI("Other", "claude")}), ManagementDestination::connectAI());
  EXPECT_EQ(f.detailTexts(),
            (std::vector<std::string>{"Connect AI", "Choose the client you already use. Corvane never asks for its password.",
                                      "Codex", "Connected on Studio", "Copy prompt", "Claude", "Ready to connect",
                                      "Connect"}));
  CorvaneTesting::click(*findButton(*f.view->detail(), "Copy prompt"));
  CorvaneTesting::click(*findButton(*f.view->detail(), "Connect"));
  EXPECT_EQ(f.r.connects, (std::vector<std::string>{"Codex", "Claude"}));

  Options none;
  none.connect = false;
  ManagementFixture g(managementState({}), ManagementDestination::connectAI(), none);
  EXPECT_FALSE(findButton(*g.view->detail(), "Connect")->isEnabled());
  const auto buttons = g.view->detail()->findChildren<QPushButton*>();
  EXPECT_EQ(buttons.size(), 2);
  EXPECT_EQ(std::count_if(buttons.begin(), buttons.end(), [](QPushButton* b) { return b->isEnabled(); }), 0);
}

TEST_F(ManagementWindowViewTest, AbsentCallbacksSwitchTheirControlsOff) {
  Options none{false, false, false, false, false};
  ManagementFixture f(managementState({withLocalAI("Mine", "Codex")}), ManagementDestination::dizevu("Mine"), none);
  EXPECT_EQ(findButton(*f.view->detail(), "Invite"), nullptr);
  ASSERT_NE(findButton(*f.view->detail(), "Codex"), nullptr);
  EXPECT_FALSE(findButton(*f.view->detail(), "Codex")->isEnabled());
  EXPECT_EQ(f.view->removalButton(), nullptr);
  ManagementFixture g(managementState({withLocalAI("Mine", "Codex")}), ManagementDestination::dizevu("Mine"));
  CorvaneTesting::click(*findButton(*g.view->detail(), "Invite"));
  EXPECT_EQ(g.r.invites, 1);
}

TEST_F(ManagementWindowViewTest, ThePauseSwitchWritesThePreferences) {
  ManagementFixture f(managementState({withLocalAI("Mine", "Codex")}), ManagementDestination::dizevu("Mine"));
  ASSERT_NE(f.view->pauseSwitch(), nullptr);
  // Its title stands beside it (and wraps where the pane is narrow); a click on the title turns it too.
  EXPECT_EQ(f.view->pauseSwitch()->accessibleName(), "Pause this dizevu on this computer");
  auto* title = f.view->findChild<QLabel*>("pauseTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Pause this dizevu on this computer");
  QTest::mouseClick(title, Qt::LeftButton, Qt::NoModifier, title->rect().center());
  f.settle();
  EXPECT_TRUE(f.view->pauseSwitch()->isChecked());
  QTest::mouseClick(title, Qt::LeftButton, Qt::NoModifier, title->rect().center());
  f.settle();
  EXPECT_FALSE(f.view->pauseSwitch()->isChecked());
  f.r.changes.clear();
  EXPECT_FALSE(f.view->pauseSwitch()->isChecked());
  CorvaneTesting::click(*f.view->pauseSwitch());
  f.settle();
  EXPECT_TRUE(f.view->pauseSwitch()->isChecked());
  CorvaneTesting::click(*f.view->pauseSwitch());
  f.settle();
  ASSERT_EQ(f.r.changes.size(), 2u);
  EXPECT_TRUE(f.r.changes[0].paused);
  EXPECT_FALSE(f.r.changes[1].paused);
  EXPECT_EQ(f.r.changes[0].autonomyCeiling, AutonomyLevel::suggest);
}

// The keyboard stays on the switch while it is used: Space turns it, the model's change moves the
// same switch, and a second Space turns it back. A sidebar move by keyboard keeps the focus on the
// sidebar button that was pressed.
TEST_F(ManagementWindowViewTest, TheKeyboardStaysOnTheControlItUses) {
  ManagementFixture f(managementState({withLocalAI("Mine", "Codex")}), ManagementDestination::dizevu("Mine"));
  f.view->activateWindow();
  QCheckBox* pause = f.view->pauseSwitch();
  ASSERT_NE(pause, nullptr);
  pause->setFocus();
  f.settle();
  ASSERT_EQ(QApplication::focusWidget(), pause);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  f.settle();
  EXPECT_EQ(f.view->pauseSwitch(), pause) << "a change of the preferences alone draws nothing anew";
  EXPECT_EQ(QApplication::focusWidget(), pause);
  EXPECT_TRUE(pause->isChecked());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  f.settle();
  EXPECT_FALSE(pause->isChecked());
  ASSERT_EQ(f.r.changes.size(), 2u);
  EXPECT_TRUE(f.r.changes[0].paused);
  EXPECT_FALSE(f.r.changes[1].paused);

  // A new destination draws the pane anew; the focus follows the sidebar button into the new drawing.
  auto* settings = findButton(*f.view->sidebar(), "Settings");
  settings->setFocus();
  QTest::keyClick(settings, Qt::Key_Space);
  f.settle();
  EXPECT_EQ(f.model->destination(), ManagementDestination::settings());
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "destination:Settings");
  EXPECT_TRUE(QApplication::focusWidget()->isVisible());

  // A change of state that comes while the switch has the focus gives it to the new switch.
  f.model->setDestination(ManagementDestination::dizevu("Mine"));
  f.settle();
  f.view->pauseSwitch()->setFocus();
  f.model->setState(managementState({withLocalAI("Mine", "Codex"), withLocalAI("Other", "Claude")}));
  f.settle();
  EXPECT_EQ(QApplication::focusWidget(), f.view->pauseSwitch());
}

// The settings form sets each value well apart from its label: at the trailing edge of its section,
// at least 24 points after the end of the label's text, however short the label.
TEST_F(ManagementWindowViewTest, SettingsValuesStandApartFromTheirLabels) {
  ManagementFixture f(managementState({}), ManagementDestination::settings());
  int rows = 0;
  for (const char* label : {"Product", "Device", "Participation"}) {
    SCOPED_TRACE(label);
    auto* value = f.view->detail()->findChild<QLabel*>(QStringLiteral("value:") + label);
    QLabel* name = CorvaneTesting::findLabel(*f.view->detail(), label);
    ASSERT_NE(value, nullptr);
    ASSERT_NE(name, nullptr);
    const int labelEnd =
        name->mapTo(f.view.get(), QPoint(0, 0)).x() + QFontMetrics(name->font()).horizontalAdvance(name->text());
    const int valueRight = value->mapTo(f.view.get(), QPoint(value->width(), 0)).x();
    const int valueStart = valueRight - QFontMetrics(value->font()).horizontalAdvance(value->text());
    EXPECT_GE(valueStart - labelEnd, 24);
    auto* section = qobject_cast<QGroupBox*>(value->parentWidget());
    ASSERT_NE(section, nullptr);
    EXPECT_GE(section->mapTo(f.view.get(), QPoint(section->width(), 0)).x() - valueRight, 8);
    EXPECT_LE(section->mapTo(f.view.get(), QPoint(section->width(), 0)).x() - valueRight, 16);
    ++rows;
  }
  EXPECT_EQ(rows, 3);
}

// Against a real dark desktop palette as against the light one, the pause switch's box shows
// (its edge at least 3:1 against the card it sits on) and the card is a shade apart from the window.
TEST_F(ManagementWindowViewTest, ThePauseSwitchAndItsCardShowInBothSchemes) {
  const QPalette light = QApplication::palette();
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    if (dark) CorvaneTesting::applyDarkPalette(CorvaneTesting::offscreenApplication());
    {
      ManagementFixture f(managementState({withLocalAI("Mine", "Codex")}), ManagementDestination::dizevu("Mine"));
      QCheckBox* pause = f.view->pauseSwitch();
      auto* card = f.view->findChild<QWidget*>("onThisComputer");
      ASSERT_NE(pause, nullptr);
      ASSERT_NE(card, nullptr);
      const QImage image = CorvaneTesting::render(*f.view);
      QStyleOptionButton option;
      option.initFrom(pause);
      const QRect box = pause->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, pause)
                            .translated(pause->mapTo(f.view.get(), QPoint(0, 0)));
      // Just outside the box, on the card; and the box's left edge, in its middle.
      const QColor around = image.pixelColor(box.left() - 2, box.center().y());
      double edge = 1;
      for (int x = box.left(); x <= box.left() + 1; ++x) {
        edge = std::max(edge, ViewTesting::contrast(image.pixelColor(x, box.center().y()), around));
      }
      EXPECT_GE(edge, 3.0);
      // Inside the card, clear of its texts, against the window beside the card.
      const QPoint inside = card->mapTo(f.view.get(), QPoint(card->width() - 12, card->height() - 6));
      const QPoint outside = card->mapTo(f.view.get(), QPoint(card->width() - 12, card->height() + 6));
      const QColor fill = image.pixelColor(inside);
      const QColor window = image.pixelColor(outside);
      EXPECT_EQ(window, QApplication::palette().color(QPalette::Window));
      const int apart = std::max({std::abs(fill.red() - window.red()), std::abs(fill.green() - window.green()),
                                  std::abs(fill.blue() - window.blue())});
      EXPECT_GE(apart, 10) << fill.name().toStdString() << " on " << window.name().toStdString();
    }
    QApplication::setPalette(light);
  }
}

// The desktop turning dark while the window is open draws the view anew in the dark colours: the
// card takes a dark shade, and the pause switch keeps the keyboard.
TEST_F(ManagementWindowViewTest, ADesktopTurningDarkRedrawsTheCards) {
  const QPalette light = QApplication::palette();
  ManagementFixture f(managementState({withLocalAI("Mine", "Codex")}), ManagementDestination::dizevu("Mine"));
  f.view->activateWindow();
  f.view->pauseSwitch()->setFocus();
  f.settle();
  const auto cardFill = [&f] {
    auto* card = f.view->findChild<QWidget*>("onThisComputer");
    if (card == nullptr) return QColor();
    return CorvaneTesting::render(*f.view).pixelColor(
        card->mapTo(f.view.get(), QPoint(card->width() - 12, card->height() - 6)));
  };
  EXPECT_GT(cardFill().lightness(), 128);
  CorvaneTesting::applyDarkPalette(CorvaneTesting::offscreenApplication());
  f.settle();
  EXPECT_LT(cardFill().lightness(), 128);
  EXPECT_EQ(QApplication::focusWidget(), f.view->pauseSwitch());
  QApplication::setPalette(light);
  f.settle();
  EXPECT_GT(cardFill().lightness(), 128);
}

// Every text of the window reads at 4.5:1 or more on what it is drawn on, in both schemes: the
// secondary texts on the window, on the sidebar and on a card ("Available", the AI count, the about
// text, the note under the pause switch), and the destructive "Delete …" on its button. Its colour
// does, and so does the text as drawn: the thin strokes of a small text are smoothed into the fill
// and never reach their colour, so the strongest pixel of each label's ink is measured too (the
// small secondary texts above all: the device under the product name, "DIZEVUS", "Ready to
// connect", the note under the pause switch).
TEST_F(ManagementWindowViewTest, EveryTextReadsOnItsFill) {
  // A colour laid over an opaque one.
  const auto over = [](const QColor& top, const QColor& bottom) {
    const double alpha = top.alphaF();
    const auto mix = [alpha](double t, double b) { return t * alpha + b * (1 - alpha); };
    return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                            static_cast<float>(mix(top.greenF(), bottom.greenF())),
                            static_cast<float>(mix(top.blueF(), bottom.blueF())));
  };
  const QPalette light = QApplication::palette();
  for (const bool dark : {false, true}) {
    if (dark) CorvaneTesting::applyDarkPalette(CorvaneTesting::offscreenApplication());
    for (const ManagementDestination& destination :
         {ManagementDestination::dizevu("Design"), ManagementDestination::settings(),
          ManagementDestination::connectAI()}) {
      SCOPED_TRACE(std::string(dark ? "dark, " : "light, ") + std::to_string(static_cast<int>(destination.kind)));
      Dizevu design = withLocalAI("Design", "Codex");
      ManagementFixture f(managementState({design, namesOnly("Review", {"Claude", "Dune"})}), destination);
      const QImage image = CorvaneTesting::render(*f.view);
      int texts = 0;
      int small = 0;
      for (QLabel* label : f.view->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->isVisibleTo(f.view.get())) continue;
        ++texts;
        // What the label is drawn on: the pixel at its top left corner, above its first line.
        const QColor fill = image.pixelColor(label->mapTo(f.view.get(), QPoint(0, 0)));
        const QColor ink = over(label->palette().color(label->foregroundRole()), fill);
        EXPECT_GE(ViewTesting::contrast(ink, fill), 4.5)
            << label->text().toStdString() << ": " << ink.name().toStdString() << " on " << fill.name().toStdString();
        const QRect area = QRect(label->mapTo(f.view.get(), QPoint(0, 0)), label->size()).intersected(image.rect());
        double strongest = 1;
        for (int y = area.top(); y <= area.bottom(); ++y) {
          for (int x = area.left(); x <= area.right(); ++x) {
            strongest = std::max(strongest, ViewTesting::contrast(image.pixelColor(x, y), fill));
          }
        }
        if (QFontInfo(label->font()).pixelSize() < 12) ++small;
        EXPECT_GE(strongest, 4.5) << label->text().toStdString() << " as drawn at "
                                  << QFontInfo(label->font()).pixelSize() << " px on " << fill.name().toStdString();
      }
      EXPECT_GT(texts, 5);
      EXPECT_GT(small, 0);
      if (auto* removal = f.view->findChild<QPushButton*>("removal")) {
        const QColor ink = removal->palette().color(QPalette::ButtonText);
        const QPoint origin = removal->mapTo(f.view.get(), QPoint(0, 0));
        // The button's face near its top and near its bottom, inside its frame.
        for (const QPoint inside : {QPoint(4, 3), QPoint(4, removal->height() - 4)}) {
          const QColor face = image.pixelColor(origin + inside);
          EXPECT_GE(ViewTesting::contrast(ink, face), 4.5)
              << removal->text().toStdString() << ": " << ink.name().toStdString() << " on " << face.name().toStdString();
        }
      }
    }
    QApplication::setPalette(light);
  }
}

// The desktop's text size, as the application font's size in points, while the value lives.
class DesktopFontForTest {
 public:
  explicit DesktopFontForTest(double points) : before_(QApplication::font()) {
    QFont font = before_;
    font.setPointSizeF(points);
    QApplication::setFont(font);
  }
  ~DesktopFontForTest() { QApplication::setFont(before_); }
  DesktopFontForTest(const DesktopFontForTest&) = delete;
  DesktopFontForTest& operator=(const DesktopFontForTest&) = delete;

 private:
  QFont before_;
};

// At the desktop's usual text size (10 points) with a dizevu name of 77 characters, and at the largest
// (30 points), every pane keeps its texts whole inside the window, at the ideal and the minimum size:
// nothing runs past the window's edge, no text is cut, the group titles stand clear of their cards'
// first lines. The labels grow with the desktop's font, as its buttons do.
TEST_F(ManagementWindowViewTest, LongNamesAndTheLargestTextSizeStayInsideTheWindow) {
  const std::string longName = "Equipo de investigación y desarrollo de la nueva plataforma de pagos europeas";
  ASSERT_EQ(QString::fromStdString(longName).size(), 77);
  struct Case {
    double points;
    std::string name;
    ManagementDestination destination;
  };
  const std::vector<Case> cases{{10, longName, ManagementDestination::dizevu(longName)},
                                {30, "Design", ManagementDestination::dizevu("Design")},
                                {30, "Design", ManagementDestination::settings()},
                                {30, "Design", ManagementDestination::connectAI()},
                                {30, longName, ManagementDestination::dizevu(longName)}};
  for (const Case& c : cases) {
    for (const QSize size : {QSize(820, 540), QSize(760, 500)}) {
      SCOPED_TRACE(std::to_string(c.points) + " points, " + c.name + ", " + std::to_string(size.width()));
      const DesktopFontForTest font(c.points);
      ManagementFixture f(managementState({withLocalAI(c.name, "Codex"), withLocalAI("Review", "Claude")}),
                          c.destination);
      f.view->resize(size);
      f.settle();
      EXPECT_EQ(f.view->size(), size);
      const auto faults = CorvaneTesting::textFitFaults(*f.view);
      std::string listed;
      for (const auto& fault : faults) listed += "\n  " + fault;
      EXPECT_TRUE(faults.empty()) << listed;
      // The body text is the desktop's font; a button's text is too.
      if (auto* invite = findButton(*f.view->detail(), "Invite")) {
        EXPECT_EQ(invite->font().pixelSize() > 0 ? invite->font().pixelSize() : QFontInfo(invite->font()).pixelSize(),
                  QFontInfo(QApplication::font()).pixelSize());
      }
      for (QLabel* label : f.view->detail()->findChildren<QLabel*>()) {
        if (label->text() == "Codex" || label->text() == "Product") {
          EXPECT_EQ(QFontInfo(label->font()).pixelSize(), QFontInfo(QApplication::font()).pixelSize());
        }
      }
      for (QGroupBox* group : f.view->findChildren<QGroupBox*>()) {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect title = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        const QRect needed(title.topLeft(), QSize(title.width(), QFontMetrics(group->font()).height()));
        for (QWidget* child : group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
          if (!child->isVisible()) continue;
          EXPECT_GE(child->geometry().top(), needed.bottom()) << group->title().toStdString();
        }
      }
    }
  }
}

}  // namespace
