#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "TestSupport/OffscreenApplication.hpp"
#include "ZozoridOziza/Views/PanelView.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Phase = ShellState::Phase;

class PanelViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }
  void SetUp() override { PanelView::overrideReduceMotion(true); }
  void TearDown() override { PanelView::overrideReduceMotion(std::nullopt); }
};

QColor hex(const char* text) { return QColor(QString::fromLatin1(text)); }

Participant ai(const std::string& name, bool live, const std::string& id) {
  return Participant(id, name, live, std::nullopt, false, true);
}

Dizevu withPeople(const std::string& name, bool live, std::vector<Participant> assistants) {
  using Device = Dizevu::DeviceSummary;
  using Person = Dizevu::PersonSummary;
  return Dizevu(std::nullopt, name, 0, live, false, {}, {},
                {Person(std::nullopt, "You", Dizevu::Role::owner, true,
                        {Device(std::nullopt, "This Mac", true, std::move(assistants))})});
}

ShellState state(bool on, Phase phase, std::vector<Dizevu> dizevus) {
  return ShellState(on, phase, std::move(dizevus), "Corvane Zedi", "This Mac");
}

const std::vector<Dizevu> twoDizevus{withPeople("Design", true, {ai("Atlas", true, "a"), ai("Birch", false, "b")}),
                                     Dizevu(std::nullopt, "Review", 1, false, false, {"Cedar"}, {}, {})};

struct Recorder {
  int settings = 0, invites = 0, connects = 0;
  std::vector<std::string> dizevus, participants;
  bool switchValue = false;
  PanelView::Callbacks all() {
    return {[this] { ++settings; }, [this](const std::string& n) { dizevus.push_back(n); }, [this] { ++invites; },
            [this] { ++connects; }, [this](const std::string& n) { participants.push_back(n); }};
  }
  BoolBinding binding() {
    return {[this] { return switchValue; }, [this](bool value) { switchValue = value; }};
  }
};

std::unique_ptr<PanelView> panel(const ShellState& s, Recorder& r, PanelView::Callbacks callbacks,
                                 std::optional<ColorScheme> scheme = ColorScheme::light,
                                 std::optional<bool> contrast = false,
                                 std::optional<DynamicTypeSize> size = DynamicTypeSize::large, bool scrollable = false) {
  auto view = std::make_unique<PanelView>(s, r.binding(), scheme, contrast, size, scrollable, std::move(callbacks));
  CorvaneTesting::showAndSettle(*view, 320, view->sizeHint().height());
  return view;
}

bool hasText(const QWidget& root, const std::string& text) {
  const auto texts = CorvaneTesting::visibleTexts(root);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(PanelViewTest, CollapsedShowsOnlyTheSwitchAndTheOffLines) {
  Recorder r;
  auto view = panel(state(false, Phase::connected, twoDizevus), r, r.all());
  EXPECT_EQ(view->content().kind, PanelContent::Kind::collapsed);
  EXPECT_NE(CorvaneTesting::findButton(*view, "Settings"), nullptr);
  EXPECT_EQ(view->masterSwitch()->text(), "Turn on");
  EXPECT_TRUE(hasText(*view, "This Mac is off"));
  EXPECT_TRUE(hasText(*view, "Nothing is sent or received while it stays off."));
  EXPECT_TRUE(view->rows().empty());
  EXPECT_EQ(CorvaneTesting::findButton(*view, "Invite"), nullptr);
  EXPECT_EQ(CorvaneTesting::findButton(*view, "Connect AI"), nullptr);
  EXPECT_EQ(view->accessibleName().toStdString(),
            "Corvane. This Mac is off. Nothing is sent or received while it stays off. Toggle: turn on.");
  CorvaneTesting::click(*CorvaneTesting::findButton(*view, "Settings"));
  EXPECT_EQ(r.settings, 1);
}

TEST_F(PanelViewTest, ExpandedWithoutDizevusOffersNoInvite) {
  Recorder r;
  PanelView::Callbacks callbacks;
  callbacks.onInvite = [&r] { ++r.invites; };
  auto view = panel(state(true, Phase::empty, twoDizevus), r, callbacks);
  EXPECT_EQ(view->masterSwitch()->text(), "On");
  EXPECT_TRUE(hasText(*view, "No dizevus yet."));
  EXPECT_TRUE(hasText(*view, "Create your first dizevu from the window."));
  EXPECT_EQ(CorvaneTesting::findButton(*view, "Settings"), nullptr);
  auto* actionRow = view->findChild<QWidget*>("actionRow");
  ASSERT_NE(actionRow, nullptr);  // present, holding no button
  EXPECT_TRUE(actionRow->findChildren<QAbstractButton*>().empty());
}

TEST_F(PanelViewTest, RowsSelectByNameAndParticipantsPassTheirNames) {
  Recorder r;
  auto view = panel(state(true, Phase::connected, twoDizevus), r, r.all());
  ASSERT_EQ(view->rows().size(), 2u);
  EXPECT_TRUE(hasText(*view, "All quiet"));
  CorvaneTesting::click(*view->rows()[1]->header());
  EXPECT_EQ(r.dizevus, std::vector<std::string>{"Review"});
  ASSERT_EQ(view->rows()[0]->participantLines().size(), 2u);
  CorvaneTesting::click(*view->rows()[0]->participantLines()[1]);
  EXPECT_EQ(r.participants, std::vector<std::string>{"Birch"});
  EXPECT_EQ(view->rows()[0]->header()->accessibleName(), "Design, live, 2 AIs");
  EXPECT_EQ(view->rows()[0]->header()->accessibleDescription(), "Opens dizevu details");
  EXPECT_EQ(view->rows()[0]->participantLines()[0]->accessibleDescription(), "Opens AI details");
  // The names-only dizevu lists its participant names, not reported like the dizevu.
  ASSERT_EQ(view->rows()[1]->participantLines().size(), 1u);
  EXPECT_TRUE(hasText(*view->rows()[1], "Not reported"));
  EXPECT_TRUE(hasText(*view->rows()[1], "1 AI"));
  CorvaneTesting::click(*CorvaneTesting::findButton(*view, "Invite"));
  CorvaneTesting::click(*CorvaneTesting::findButton(*view, "Connect AI"));
  EXPECT_EQ(r.invites, 1);
  EXPECT_EQ(r.connects, 1);
  EXPECT_EQ(CorvaneTesting::findButton(*view, "Invite")->accessibleDescription(), "Opens invitation management");
  EXPECT_EQ(view->accessibleName().toStdString(),
            "Corvane. All quiet Design, 2 assistants, live. Review, 1 assistant, not reported, participants: Cedar");
}

TEST_F(PanelViewTest, AbsentCallbacksDisableTheirLines) {
  Recorder r;
  PanelView::Callbacks onlyParticipants;
  onlyParticipants.onSelectParticipant = [&r](const std::string& n) { r.participants.push_back(n); };
  auto view = panel(state(true, Phase::connected, twoDizevus), r, onlyParticipants);
  EXPECT_FALSE(view->rows()[0]->header()->isEnabled());
  EXPECT_TRUE(view->rows()[0]->participantLines()[0]->isEnabled());
  CorvaneTesting::click(*view->rows()[0]->header());
  EXPECT_TRUE(r.dizevus.empty());
  EXPECT_EQ(view->findChild<QWidget*>("actionRow"), nullptr);

  PanelView::Callbacks onlyDizevus;
  onlyDizevus.onSelectDizevu = [&r](const std::string& n) { r.dizevus.push_back(n); };
  auto other = panel(state(true, Phase::connected, twoDizevus), r, onlyDizevus);
  EXPECT_TRUE(other->rows()[0]->header()->isEnabled());
  EXPECT_FALSE(other->rows()[0]->participantLines()[0]->isEnabled());
}

TEST_F(PanelViewTest, SwitchWritesTheBindingAndFollowsIt) {
  for (const bool contrast : {false, true}) {
    Recorder r;
    auto view = panel(state(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, contrast);
    PanelSwitch* toggle = view->masterSwitch();
    EXPECT_EQ(toggle->accessibleValue(), "off");
    EXPECT_EQ(toggle->knobRect().left(), 3);
    EXPECT_EQ(toggle->trackColor(), hex("#837B74"));
    EXPECT_GE(toggle->height(), 28);
    CorvaneTesting::click(*toggle);
    EXPECT_TRUE(r.switchValue);
    EXPECT_EQ(toggle->accessibleValue(), "on");
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(toggle->knobRect().right(), 44 - 3);
    EXPECT_EQ(toggle->trackColor(), hex(contrast ? "#0A5757" : "#0F6E6E"));
    // The drawn track takes that colour.
    const QImage image = CorvaneTesting::render(*toggle);
    EXPECT_EQ(image.pixelColor(8, toggle->height() / 2), hex(contrast ? "#0A5757" : "#0F6E6E"));
  }
}

TEST_F(PanelViewTest, AnOnBindingOverACollapsedStateDrawsTheSwitchOn) {
  Recorder r;
  r.switchValue = true;
  auto view = panel(state(false, Phase::connected, twoDizevus), r, r.all());
  EXPECT_EQ(view->masterSwitch()->text(), "Turn on");
  EXPECT_EQ(view->masterSwitch()->accessibleValue(), "on");
  EXPECT_EQ(view->masterSwitch()->knobRect().left(), 44 - 3 - 20);
  EXPECT_TRUE(hasText(*view, "This Mac is off"));
}

TEST_F(PanelViewTest, MotionIsReducedOnRequest) {
  Recorder r;
  auto still = panel(state(true, Phase::connected, {}), r, {});
  EXPECT_EQ(still->animationMs(), 0);
  CorvaneTesting::click(*still->masterSwitch());
  EXPECT_FALSE(still->masterSwitch()->isAnimating());
  EXPECT_EQ(still->masterSwitch()->knobRect().left(), 21);

  PanelView::overrideReduceMotion(false);
  Recorder s;
  auto moving = panel(state(true, Phase::connected, {}), s, {});
  EXPECT_EQ(moving->animationMs(), 120);
  CorvaneTesting::click(*moving->masterSwitch());
  EXPECT_TRUE(s.switchValue);
  EXPECT_TRUE(moving->masterSwitch()->isAnimating());
}

TEST_F(PanelViewTest, ColoursBorderAndMark) {
  Recorder r;
  auto plain = panel(state(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, false);
  auto increased = panel(state(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, true);
  auto dark = panel(state(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::dark, false);
  const QImage plainImage = CorvaneTesting::render(*plain);
  const QImage increasedImage = CorvaneTesting::render(*increased);
  EXPECT_EQ(plainImage.pixelColor(0, 40), hex("#FFFFFF"));
  EXPECT_EQ(increasedImage.pixelColor(0, 40), hex("#837B74"));
  EXPECT_EQ(increasedImage.pixelColor(319, 40), hex("#837B74"));
  EXPECT_EQ(CorvaneTesting::render(*dark).pixelColor(5, 5), hex("#201C1A"));

  // The mark is drawn in the accent, the stronger one under increased contrast.
  auto nearest = [](const QImage& image, QRect area, QColor target) {
    int best = 1 << 30;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        const int d = std::abs(c.red() - target.red()) + std::abs(c.green() - target.green()) +
                      std::abs(c.blue() - target.blue());
        best = std::min(best, d);
      }
    }
    return best;
  };
  EXPECT_LE(nearest(plainImage, plain->markGeometry(), hex("#0F6E6E")), 12);
  EXPECT_LE(nearest(increasedImage, increased->markGeometry(), hex("#0A5757")), 12);
  EXPECT_GT(nearest(increasedImage, increased->markGeometry(), hex("#0F6E6E")), 12);

  // Muted texts take the increased-contrast tertiary colour.
  const auto tertiary = [](const PanelView& view) {
    return CorvaneTesting::findLabel(view, "This Mac")->palette().color(QPalette::WindowText);
  };
  EXPECT_EQ(tertiary(*plain), hex("#675F59"));
  EXPECT_EQ(tertiary(*increased), hex("#544D48"));
  EXPECT_EQ(tertiary(*dark), hex("#9E958F"));
}

TEST_F(PanelViewTest, LargestTextScalesTypeAndVerticalRhythmButNotTheWidth) {
  Recorder r;
  auto view = panel(state(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, false,
                    DynamicTypeSize::accessibility5);
  EXPECT_EQ(view->width(), 320);
  EXPECT_EQ(CorvaneTesting::findLabel(*view, "All quiet")->font().pixelSize(), 60);
  const QMargins margins = view->body()->layout()->contentsMargins();
  EXPECT_EQ(margins.top(), 78);
  EXPECT_EQ(margins.bottom(), 60);
  EXPECT_EQ(margins.left(), 24);
  EXPECT_EQ(margins.right(), 24);
  EXPECT_EQ(view->markGeometry().width(), 47);  // 46.8 points, on whole pixels
}

TEST_F(PanelViewTest, ScrollsUnderTheCeilingOnlyWhenAsked) {
  std::vector<Dizevu> many;
  for (int i = 0; i < 14; ++i) many.push_back(withPeople("Dizevu " + std::to_string(i), true, {ai("AI", true, "x")}));
  Recorder r;
  auto tall = panel(state(true, Phase::connected, many), r, r.all(), ColorScheme::light, false,
                    DynamicTypeSize::large, false);
  EXPECT_EQ(tall->scrollArea(), nullptr);
  EXPECT_GT(tall->height(), 600);
  auto capped = panel(state(true, Phase::connected, many), r, r.all(), ColorScheme::light, false,
                      DynamicTypeSize::large, true);
  ASSERT_NE(capped->scrollArea(), nullptr);
  EXPECT_EQ(capped->height(), 600);
  EXPECT_GT(capped->scrollArea()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(capped->width(), 320);
}

TEST_F(PanelViewTest, LongNamesWrapToTwoLinesAndParticipantsToOne) {
  const std::string longName = "A dizevu with a remarkably long name that keeps going well past two lines of the row";
  Recorder r;
  auto view = panel(state(true, Phase::connected,
                          {withPeople(longName, true, {ai(longName, true, "l")})}),
                    r, r.all());
  // The view classes carry no meta-object of their own, so they are found by their C++ type.
  std::vector<LineLimitedLabel*> labels;
  for (QWidget* child : view->findChildren<QWidget*>()) {
    if (auto* label = dynamic_cast<LineLimitedLabel*>(child)) labels.push_back(label);
  }
  auto named = [&labels](const std::string& text) {
    std::vector<LineLimitedLabel*> found;
    for (auto* label : labels) {
      if (label->text().toStdString() == text) found.push_back(label);
    }
    return found;
  };
  const auto names = named(longName);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->visibleLines().size(), 2);
  EXPECT_TRUE(names[0]->visibleLines().back().endsWith(QChar(0x2026)));
  EXPECT_EQ(names[1]->visibleLines().size(), 1);
  EXPECT_TRUE(names[1]->visibleLines().back().endsWith(QChar(0x2026)));
}

}  // namespace
