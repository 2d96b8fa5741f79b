/*
 * Tests a panel widget offscreen: small builders make a shell state, a recorder supplies the
 * callbacks and the switch's binding, and a helper builds the view 320 wide at the height it asks
 * for. The tests read the view back through its accessors, visible texts, rendered pixels and
 * accessibility interfaces, and click it to see what reaches the recorder. State and binding are
 * separate inputs: the state picks the texts and rows, the binding gives the switch its value, and
 * several tests let the two disagree. The motion override, the motion settings and the application
 * palette outlive a single view, so the tests that change them set them before building a panel
 * and put them back afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "TestSupport/OffscreenApplication.hpp"
#include "TestSupport/OffscreenTextFit.hpp"
#include "ViewTestSupport.hpp"
#include "ZozoridOziza/Views/PanelView.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Phase = ShellState::Phase;

// Reduced motion is forced for each test so that the switch's knob is at its final place as soon
// as a click returns; geometry checks such as `knobRect().left() == 21` would otherwise race the
// slide. The override is static, hence the reset in `TearDown`: without it the choice would carry
// over into whatever test runs next in the process.
class PanelViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }
  void SetUp() override { PanelView::overrideReduceMotion(true); }
  void TearDown() override { PanelView::overrideReduceMotion(std::nullopt); }
};

using ViewTesting::contrast;
using ViewTesting::hex;

// The id differs from the name on purpose ("b" and "Birch"), so a test can tell which of the two a
// callback receives. A live AI is shown as "Available", one that is not live as "Not reported".
Participant ai(const std::string& name, bool live, const std::string& id) {
  return Participant(id, name, live, std::nullopt, false, true);
}

// Puts the AIs under a single owner's single device and leaves the plain name list empty. The
// number passed to the dizevu itself is 0, yet with two assistants the header reads "2 AIs", so
// the panel's count comes from the nested assistants here.
Dizevu withPeople(const std::string& name, bool live, std::vector<Participant> assistants) {
  using Device = Dizevu::DeviceSummary;
  using Person = Dizevu::PersonSummary;
  return Dizevu(std::nullopt, name, 0, live, false, {}, {},
                {Person(std::nullopt, "You", Dizevu::Role::owner, true,
                        {Device(std::nullopt, "This computer", true, std::move(assistants))})});
}

// `on` and `phase` are independent: a state may be off while its phase is `connected`, and the
// phase may be `empty` while dizevus are present. The tests use both combinations to see which
// input wins.
ShellState panelState(bool on, Phase phase, std::vector<Dizevu> dizevus) {
  return ShellState(on, phase, std::move(dizevus), "Corvane Zedi", "This computer");
}

// Two shapes of the same data. "Design" has people, devices and assistants with ids; "Review" has
// just a count of 1 and the name "Cedar", so its row must be built from names alone. The order
// matters, since the tests address them as `rows()[0]` and `rows()[1]`.
const std::vector<Dizevu> twoDizevus{withPeople("Design", true, {ai("Atlas", true, "a"), ai("Birch", false, "b")}),
                                     Dizevu(std::nullopt, "Review", 1, false, false, {"Cedar"}, {}, {})};

// The callbacks and the binding capture `this`, so a recorder must outlive the view built from it
// and must not be moved or copied in between. Declaring it before the view is enough, because
// locals are destroyed in reverse order.
struct PanelRecorder {
  int settings = 0, invites = 0, connects = 0;
  std::vector<std::string> dizevus, participants;
  bool switchValue = false;
  // Filled by position, so the order has to follow the fields of `Callbacks`. Three of the
  // handlers take nothing and two take a string: swapping two of the same kind would still compile
  // and count the wrong action.
  PanelView::Callbacks all() {
    return {[this] { ++settings; }, [this](const std::string& n) { dizevus.push_back(n); }, [this] { ++invites; },
            [this] { ++connects; }, [this](const std::string& n) { participants.push_back(n); }};
  }
  // Reads and writes `switchValue` directly, so a test can set the value before the panel is built
  // and see a click's effect in it straight away.
  BoolBinding binding() {
    return {[this] { return switchValue; }, [this](bool value) { switchValue = value; }};
  }
};

std::unique_ptr<PanelView> panel(const ShellState& s, PanelRecorder& r, PanelView::Callbacks callbacks,
                                 std::optional<ColorScheme> scheme = ColorScheme::light,
                                 std::optional<bool> contrast = false,
                                 std::optional<DynamicTypeSize> size = DynamicTypeSize::large, bool scrollable = false) {
  // The binding refers to `r` itself, not to a copy of its value, so the panel follows later
  // changes in the recorder.
  auto view = std::make_unique<PanelView>(s, r.binding(), scheme, contrast, size, scrollable, std::move(callbacks));
  // The height comes from the panel's own size hint. A panel that limits itself to 600 is
  // therefore shown at 600, and one that does not is shown at its full height, without this helper
  // choosing either.
  CorvaneTesting::showAndSettle(*view, 320, view->sizeHint().height());
  return view;
}

// Compares whole texts, not parts of them: looking for "1 AI" is not satisfied by a longer text
// that contains it.
bool hasText(const QWidget& root, const std::string& text) {
  const auto texts = CorvaneTesting::visibleTexts(root);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(PanelViewTest, CollapsedShowsOnlyTheSwitchAndTheOffLines) {
  PanelRecorder r;
  // The state is off but still carries two dizevus and a connected phase, so the empty `rows()`
  // below shows that being off hides them, not that there was nothing to show.
  auto view = panel(panelState(false, Phase::connected, twoDizevus), r, r.all());
  EXPECT_EQ(view->content().kind, PanelContent::Kind::collapsed);
  EXPECT_NE(CorvaneTesting::findButton(*view, "Settings"), nullptr);
  EXPECT_EQ(view->masterSwitch()->text(), "Turn on");
  EXPECT_TRUE(hasText(*view, "This computer is off"));
  EXPECT_TRUE(hasText(*view, "Nothing is sent or received while it stays off."));
  EXPECT_TRUE(view->rows().empty());
  EXPECT_EQ(CorvaneTesting::findButton(*view, "Invite"), nullptr);
  EXPECT_EQ(CorvaneTesting::findButton(*view, "Connect AI"), nullptr);
  EXPECT_EQ(view->accessibleName().toStdString(),
            "Corvane. This computer is off. Nothing is sent or received while it stays off. Toggle: turn on.");
  CorvaneTesting::click(*CorvaneTesting::findButton(*view, "Settings"));
  EXPECT_EQ(r.settings, 1);
}

// The phase decides, not the list: two dizevus are passed, yet with `Phase::empty` the panel says
// that there are none and leaves the invite button out even though its handler is set.
TEST_F(PanelViewTest, ExpandedWithoutDizevusOffersNoInvite) {
  PanelRecorder r;
  PanelView::Callbacks callbacks;
  callbacks.onInvite = [&r] { ++r.invites; };
  auto view = panel(panelState(true, Phase::empty, twoDizevus), r, callbacks);
  EXPECT_EQ(view->masterSwitch()->text(), "On");
  EXPECT_TRUE(hasText(*view, "No dizevus yet."));
  EXPECT_TRUE(hasText(*view, "Create your first dizevu from the window."));
  EXPECT_EQ(CorvaneTesting::findButton(*view, "Settings"), nullptr);
  // The row exists because an invite handler was given. With neither an invite nor a connect
  // handler the panel has no such widget at all, as the test of absent callbacks checks.
  auto* actionRow = view->findChild<QWidget*>("actionRow");
  ASSERT_NE(actionRow, nullptr);  // present, holding no button
  EXPECT_TRUE(actionRow->findChildren<QAbstractButton*>().empty());
}

TEST_F(PanelViewTest, RowsSelectByNameAndParticipantsPassTheirNames) {
  PanelRecorder r;
  auto view = panel(panelState(true, Phase::connected, twoDizevus), r, r.all());
  ASSERT_EQ(view->rows().size(), 2u);
  EXPECT_TRUE(hasText(*view, "All quiet"));
  // Rows keep the order of the state, so index 1 is "Review". It has no id, which leaves the name
  // as the value that can identify it to the handler.
  CorvaneTesting::click(*view->rows()[1]->header());
  EXPECT_EQ(r.dizevus, std::vector<std::string>{"Review"});
  ASSERT_EQ(view->rows()[0]->participantLines().size(), 2u);
  // The second line is "Birch", which is not live: a line stays clickable whatever its status, and
  // the handler gets the name and not the id "b".
  CorvaneTesting::click(*view->rows()[0]->participantLines()[1]);
  EXPECT_EQ(r.participants, std::vector<std::string>{"Birch"});
  EXPECT_EQ(view->rows()[0]->header()->accessibleName(), "Design, live, 2 AIs");
  EXPECT_EQ(view->rows()[0]->header()->accessibleDescription(), "Opens dizevu details");
  EXPECT_EQ(view->rows()[0]->participantLines()[0]->accessibleDescription(), "Opens AI details");
  // The names-only dizevu lists its participant names, not reported like the dizevu.
  ASSERT_EQ(view->rows()[1]->participantLines().size(), 1u);
  EXPECT_TRUE(hasText(*view->rows()[1], "Not reported"));
  // The count of 1 is worded in the singular, where "Design" has "2 AIs".
  EXPECT_TRUE(hasText(*view->rows()[1], "1 AI"));
  CorvaneTesting::click(*CorvaneTesting::findButton(*view, "Invite"));
  CorvaneTesting::click(*CorvaneTesting::findButton(*view, "Connect AI"));
  EXPECT_EQ(r.invites, 1);
  EXPECT_EQ(r.connects, 1);
  EXPECT_EQ(CorvaneTesting::findButton(*view, "Invite")->accessibleDescription(), "Opens invitation management");
  // The spoken summary has its own wording: "assistants" where the rows say "AIs", and participant
  // names just for the dizevu known by names alone. The earlier clicks do not alter it, since they
  // reach the recorder and leave the state as it was.
  EXPECT_EQ(view->accessibleName().toStdString(),
            "Corvane. All quiet Design, 2 assistants, live. Review, 1 assistant, not reported, participants: Cedar");
}

// Header lines and participant lines are enabled separately, each by its own handler. Two panels
// with opposite handlers show that neither kind depends on the other.
TEST_F(PanelViewTest, AbsentCallbacksDisableTheirLines) {
  PanelRecorder r;
  PanelView::Callbacks onlyParticipants;
  onlyParticipants.onSelectParticipant = [&r](const std::string& n) { r.participants.push_back(n); };
  auto view = panel(panelState(true, Phase::connected, twoDizevus), r, onlyParticipants);
  EXPECT_FALSE(view->rows()[0]->header()->isEnabled());
  EXPECT_TRUE(view->rows()[0]->participantLines()[0]->isEnabled());
  CorvaneTesting::click(*view->rows()[0]->header());
  EXPECT_TRUE(r.dizevus.empty());
  EXPECT_EQ(view->findChild<QWidget*>("actionRow"), nullptr);

  PanelView::Callbacks onlyDizevus;
  onlyDizevus.onSelectDizevu = [&r](const std::string& n) { r.dizevus.push_back(n); };
  auto other = panel(panelState(true, Phase::connected, twoDizevus), r, onlyDizevus);
  EXPECT_TRUE(other->rows()[0]->header()->isEnabled());
  EXPECT_FALSE(other->rows()[0]->participantLines()[0]->isEnabled());
}

TEST_F(PanelViewTest, SwitchWritesTheBindingAndFollowsIt) {
  // Inside the loop `contrast` is this flag and hides the ratio function of the same name, so that
  // function cannot be called here.
  for (const bool contrast : {false, true}) {
    PanelRecorder r;
    auto view = panel(panelState(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, contrast);
    PanelSwitch* toggle = view->masterSwitch();
    // The recorder starts at false while the state is on, so the switch's value is "off" even
    // though its label reads "On": the label follows the state, the value follows the binding.
    EXPECT_EQ(toggle->accessibleValue(), "off");
    EXPECT_EQ(toggle->knobRect().left(), 3);
    EXPECT_EQ(toggle->trackColor(), hex("#837B74"));
    EXPECT_GE(toggle->height(), 28);
    CorvaneTesting::click(*toggle);
    EXPECT_TRUE(r.switchValue);
    EXPECT_EQ(toggle->accessibleValue(), "on");
    EXPECT_TRUE(toggle->isChecked());
    // The track is 44 wide with a margin of 3, so the knob ends at 41 when on. Being 20 wide, it
    // then starts at 21; when off it spans 3 to 23.
    EXPECT_EQ(toggle->knobRect().right(), 44 - 3);
    // Increased contrast changes the track's colour only when the switch is on: the off colour
    // checked above is the same in both rounds.
    EXPECT_EQ(toggle->trackColor(), hex(contrast ? "#0A5757" : "#0F6E6E"));
    // The drawn track takes that colour.
    const QImage image = CorvaneTesting::render(*toggle);
    // x = 8 is bare track while the knob spans 21 to 41. With the switch off the knob would cover
    // that point, so the pixel is read after the click.
    EXPECT_EQ(image.pixelColor(8, toggle->height() / 2), hex(contrast ? "#0A5757" : "#0F6E6E"));
  }
}

TEST_F(PanelViewTest, AnOnBindingOverACollapsedStateDrawsTheSwitchOn) {
  PanelRecorder r;
  // The reverse of the usual mismatch: the binding says on while the state says off. It must be
  // set before the panel is built, as the test makes no click that would change it.
  r.switchValue = true;
  auto view = panel(panelState(false, Phase::connected, twoDizevus), r, r.all());
  EXPECT_EQ(view->masterSwitch()->text(), "Turn on");
  EXPECT_EQ(view->masterSwitch()->accessibleValue(), "on");
  // 44 - 3 - 20 = 21, the knob's resting place when on, reached here without a click or a slide.
  EXPECT_EQ(view->masterSwitch()->knobRect().left(), 44 - 3 - 20);
  EXPECT_TRUE(hasText(*view, "This computer is off"));
}

TEST_F(PanelViewTest, MotionIsReducedOnRequest) {
  PanelRecorder r;
  auto still = panel(panelState(true, Phase::connected, {}), r, {});
  EXPECT_EQ(still->animationMs(), 0);
  CorvaneTesting::click(*still->masterSwitch());
  EXPECT_FALSE(still->masterSwitch()->isAnimating());
  // The knob is already at 21 right after the click, which holds only because nothing is animated.
  EXPECT_EQ(still->masterSwitch()->knobRect().left(), 21);

  PanelView::overrideReduceMotion(false);
  // A second recorder is needed because the first click left `r.switchValue` true. With `s` the
  // new switch starts off, and its click turns it on as the next checks expect.
  PanelRecorder s;
  auto moving = panel(panelState(true, Phase::connected, {}), s, {});
  EXPECT_EQ(moving->animationMs(), 120);
  CorvaneTesting::click(*moving->masterSwitch());
  // The binding is written at the click and not at the end of the slide: the value is already true
  // while the knob is still moving.
  EXPECT_TRUE(s.switchValue);
  EXPECT_TRUE(moving->masterSwitch()->isAnimating());
}

// The desktop's answer, read through a stand-in: GNOME's "enable-animations" off, or KDE's
// animation speed at 0, stills the switch; animations on, a KDE speed above 0, or no setting at all
// leave the 0.12 s slide.
struct FakeMotionSettings final : DesktopMotionSettings {
  // An empty optional stands for a desktop that has no such setting, which is different from one
  // that answers false or 0.
  std::optional<bool> gnome;
  std::optional<double> kde;
  FakeMotionSettings(std::optional<bool> g, std::optional<double> k) : gnome(g), kde(k) {}
  std::optional<bool> gnomeAnimationsEnabled() const override { return gnome; }
  std::optional<double> kdeAnimationDurationFactor() const override { return kde; }
};

TEST_F(PanelViewTest, MotionFollowsTheDesktopsOwnSetting) {
  // The fixture forces reduced motion, and that would hide the desktop's answer in every case
  // below, so the override is lifted first.
  PanelView::overrideReduceMotion(std::nullopt);
  struct Case {
    std::optional<bool> gnome;
    std::optional<double> kde;
    bool reduces;
  };
  // Either desktop alone can ask for stillness: with GNOME's animations on and a KDE factor of 0
  // the result is still reduced. The factor is used as a yes or no and not as a multiplier, so 0.5
  // gives the full 120 ms, not 60.
  for (const Case& c : std::vector<Case>{{false, std::nullopt, true},
                                         {true, std::nullopt, false},
                                         {std::nullopt, 0.0, true},
                                         {std::nullopt, 0.5, false},
                                         {true, 0.0, true},
                                         {std::nullopt, std::nullopt, false}}) {
    // Set before the panel is built, so that its duration is worked out from this case's answers.
    PanelView::useMotionSettings(std::make_shared<FakeMotionSettings>(c.gnome, c.kde));
    EXPECT_EQ(PanelView::systemReducesMotion(), c.reduces);
    PanelRecorder r;
    auto view = panel(panelState(true, Phase::connected, {}), r, {});
    EXPECT_EQ(view->animationMs(), c.reduces ? 0 : 120);
    CorvaneTesting::click(*view->masterSwitch());
    EXPECT_EQ(view->masterSwitch()->isAnimating(), !c.reduces);
  }
  PanelView::useMotionSettings(nullptr);
}

// The links take the panel's accent whatever the desktop's link colour: an environment that links in
// pure blue leaves them readable on the dark panel (at least 4.5:1 in the rendered pixels), and
// increased contrast gives them the stronger accent.
TEST_F(PanelViewTest, TheLinksAreReadableOnEitherScheme) {
  QPalette blueLinks = QApplication::palette();
  blueLinks.setColor(QPalette::Link, QColor(0, 0, 255));
  // A second copy, taken before the application's palette is replaced, because `blueLinks` has
  // already been altered and cannot serve to restore it.
  const QPalette before = QApplication::palette();
  QApplication::setPalette(blueLinks);
  // The flag is named `increased` and not `contrast` because the loop calls the contrast function
  // further down.
  for (const auto& [scheme, increased] : std::vector<std::pair<ColorScheme, bool>>{
           {ColorScheme::dark, false}, {ColorScheme::dark, true}, {ColorScheme::light, false}}) {
    PanelRecorder r;
    auto view = panel(panelState(true, Phase::connected, twoDizevus), r, r.all(), scheme, increased);
    const Palette palette{scheme, increased};
    const QImage image = CorvaneTesting::render(*view);
    const QColor surface = toQColor(palette.surfaceRaised());
    for (const char* title : {"Invite", "Connect AI"}) {
      QAbstractButton* link = CorvaneTesting::findButton(*view, title);
      ASSERT_NE(link, nullptr);
      // The expected colour comes from the same palette type that the panel uses, so this checks
      // the choice of role (accent, not link) and stays true if the accent itself is changed.
      EXPECT_EQ(link->palette().color(QPalette::ButtonText), toQColor(palette.accent()));
      // The image shows the whole panel, so the link's rectangle has to be moved from its own
      // coordinates into the panel's before pixels are read.
      const QRect area(link->mapTo(view.get(), QPoint(0, 0)), link->size());
      // 1 is the lowest ratio two colours can have. The best pixel is kept because the edges of
      // letters are blended with the background and would score low even for readable text.
      double best = 1;
      for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) best = std::max(best, contrast(image.pixelColor(x, y), surface));
      }
      // Pure blue would not pass on the dark panel: against #201C1A, the colour checked in
      // `ColoursBorderAndMark`, it reaches only about 2:1.
      EXPECT_GE(best, 4.5) << title;
    }
  }
  QApplication::setPalette(before);
}

// The switch tells assistive tools its value, "off" then "on"; within the panel the status line is
// the first element read.
TEST_F(PanelViewTest, TheSwitchValueAndTheStatusLineReachAssistiveTools) {
  PanelRecorder r;
  auto view = panel(panelState(true, Phase::connected, twoDizevus), r, r.all());
  QAccessibleInterface* control = QAccessible::queryAccessibleInterface(view->masterSwitch());
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->role(), QAccessible::Button);
  // The name stays "On", from the state, while the value says "off", from the binding; a reader of
  // the switch has to use the value.
  EXPECT_EQ(control->text(QAccessible::Name), "On");
  EXPECT_EQ(control->text(QAccessible::Value), "off");
  EXPECT_FALSE(control->state().checked);
  CorvaneTesting::click(*view->masterSwitch());
  EXPECT_TRUE(r.switchValue);
  // The same interface object is asked again after the click, so the value must be read live and
  // not stored when the interface was made.
  EXPECT_EQ(control->text(QAccessible::Value), "on");
  EXPECT_TRUE(control->state().checked);
  ASSERT_NE(control->actionInterface(), nullptr);
  // A press made by an assistive tool has to take the same route as a click: it turns the binding
  // back to false, and the value follows.
  control->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_FALSE(r.switchValue);
  EXPECT_EQ(control->text(QAccessible::Value), "off");

  QAccessibleInterface* body = QAccessible::queryAccessibleInterface(view->body());
  ASSERT_NE(body, nullptr);
  ASSERT_GT(body->childCount(), 0);
  EXPECT_EQ(body->child(0)->text(QAccessible::Name).toStdString(), view->content().statusLine);
}

TEST_F(PanelViewTest, ColoursBorderAndMark) {
  PanelRecorder r;
  auto plain = panel(panelState(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, false);
  auto increased = panel(panelState(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, true);
  auto dark = panel(panelState(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::dark, false);
  const QImage plainImage = CorvaneTesting::render(*plain);
  const QImage increasedImage = CorvaneTesting::render(*increased);
  EXPECT_EQ(plainImage.pixelColor(0, 40), hex("#FFFFFF"));
  EXPECT_EQ(increasedImage.pixelColor(0, 40), hex("#837B74"));
  // Column 319 is the last of the 320, so the border is checked on both sides. In the plain panel
  // the same edge pixel is just the white surface.
  EXPECT_EQ(increasedImage.pixelColor(319, 40), hex("#837B74"));
  EXPECT_EQ(CorvaneTesting::render(*dark).pixelColor(5, 5), hex("#201C1A"));

  // The mark is drawn in the accent, the stronger one under increased contrast.
  auto nearest = [](const QImage& image, QRect area, QColor target) {
    // Larger than any possible distance, which is at most 3 × 255 = 765, so the first pixel always
    // replaces it.
    int best = 1 << 30;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Distance is the sum of the three channel differences. The two accents, #0F6E6E and
        // #0A5757, are 5 + 23 + 23 = 51 apart, so a tolerance of 12 allows for blended edges
        // without taking one accent for the other.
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
    return CorvaneTesting::findLabel(view, "This computer")->palette().color(QPalette::WindowText);
  };
  EXPECT_EQ(tertiary(*plain), hex("#675F59"));
  EXPECT_EQ(tertiary(*increased), hex("#544D48"));
  EXPECT_EQ(tertiary(*dark), hex("#9E958F"));
}

TEST_F(PanelViewTest, LargestTextScalesTypeAndVerticalRhythmButNotTheWidth) {
  PanelRecorder r;
  auto view = panel(panelState(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, false,
                    DynamicTypeSize::accessibility5);
  EXPECT_EQ(view->width(), 320);
  EXPECT_EQ(CorvaneTesting::findLabel(*view, "All quiet")->font().pixelSize(), 60);
  const QMargins margins = view->body()->layout()->contentsMargins();
  EXPECT_EQ(margins.top(), 78);
  EXPECT_EQ(margins.bottom(), 60);
  // The side margins do not grow with the text, which leaves 320 - 24 - 24 = 272 for content. That
  // is why the tests below expect large texts to wrap, shrink or be cut.
  EXPECT_EQ(margins.left(), 24);
  EXPECT_EQ(margins.right(), 24);
  EXPECT_EQ(view->markGeometry().width(), 47);  // 46.8 points, on whole pixels
}

// At the largest text size a participant's name is cut to one line after at least its first
// characters, never to a bare ellipsis, and the status texts break only between words (a status
// that does not fit beside the name goes under it).
TEST_F(PanelViewTest, AtTheLargestSizeNamesKeepTheirHeadAndStatusTextsKeepTheirWords) {
  PanelRecorder r;
  const std::vector<Dizevu> dizevus{withPeople("Design", true,
                                               {ai("Atlas Meridian Northwind", true, "a"), ai("Birch", false, "b")})};
  auto view = panel(panelState(true, Phase::connected, dizevus), r, r.all(), ColorScheme::light, false,
                    DynamicTypeSize::accessibility5);
  ASSERT_EQ(view->rows().size(), 1u);
  int names = 0, statuses = 0;
  for (RowButton* line : view->rows()[0]->participantLines()) {
    for (auto* label : line->findChildren<LineLimitedLabel*>()) {
      const QStringList shown = label->visibleLines();
      ASSERT_FALSE(shown.isEmpty());
      if (label->text() == "Atlas Meridian Northwind" || label->text() == "Birch") {
        ++names;
        ASSERT_EQ(shown.size(), 1) << label->text().toStdString();
        // `left` returns the whole string when it is shorter than the limit, so a short name has
        // to appear in full, while a long one needs only its first characters before the cut.
        const QString head = label->text().left(LineLimitedLabel::keptCharacters);
        EXPECT_TRUE(shown[0].startsWith(head)) << shown[0].toStdString();
      } else {
        ++statuses;
        // Lines made of whole words join back into the text; a word broken inside would not.
        EXPECT_EQ(shown.join(' '), label->text());
      }
    }
  }
  // The loops above would pass without checking anything if no label were found. Two AIs, each
  // with a name and a status, must give exactly two of both.
  EXPECT_EQ(names, 2);
  EXPECT_EQ(statuses, 2);
  for (auto* label : view->findChildren<LineLimitedLabel*>()) {
    if (label->text() != "Not reported" && label->text() != "Available" && label->text() != "Live") continue;
    // "Not reported" shown as "Not" and "reported" joins back to the same text; split as "Not rep"
    // and "orted" it would become "Not rep orted" and fail.
    EXPECT_EQ(label->visibleLines().join(' '), label->text()) << label->text().toStdString();
    for (const QString& piece : label->visibleLines()) EXPECT_FALSE(piece.isEmpty());
  }
}

// Every row grows to hold what its texts wrap to: at every text size each text of the panel shows
// whole (no line cut at a row's foot, none over another), with a long AI name and a status word that
// wraps ("Not reported"), off, empty and with dizevus, in a panel that fits its content and in one
// that scrolls. Nothing in it asks for more than the panel's width: a column lays out a line that
// does at that wider width, and the height the line takes there is lost to the rows under it.
TEST_F(PanelViewTest, EveryTextShowsWholeAtEveryTextSize) {
  const std::string longName = "Atlas Meridian Northwind of the long review";
  // One dizevu with people, one known by names alone and one with no participants, so the
  // different forms of a row are measured together with names long enough to wrap.
  const std::vector<Dizevu> dizevus{
      withPeople("Design", true, {ai("Atlas", true, "a"), ai(longName, false, "l"), ai("Birch", false, "b")}),
      Dizevu(std::nullopt, "Review with a name long enough to need a second line in the row", 1, false, false,
             {longName}, {}, {}),
      Dizevu(std::nullopt, "Quiet", 0, false, true, {}, {}, {})};
  struct State {
    const char* name;
    bool on;
    Phase phase;
  };
  const std::vector<State> states{{"connected", true, Phase::connected},
                                  {"paused", true, Phase::paused},
                                  {"loading", true, Phase::loading},
                                  {"empty", true, Phase::empty},
                                  {"off", false, Phase::connected}};
  // Walks the sizes by their integer values, so it depends on the enumerators being consecutive,
  // with `xSmall` first and `accessibility5` last. A size added outside that range would not be
  // covered.
  for (int step = static_cast<int>(DynamicTypeSize::xSmall); step <= static_cast<int>(DynamicTypeSize::accessibility5);
       ++step) {
    const auto size = static_cast<DynamicTypeSize>(step);
    for (const State& state : states) {
      for (const bool scrollable : {false, true}) {
        SCOPED_TRACE(std::string(state.name) + ", " + std::string(caseName(size)) + (scrollable ? ", scrolling" : ""));
        PanelRecorder r;
        auto view = panel(panelState(state.on, state.phase, dizevus), r, r.all(), ColorScheme::light, false, size,
                          scrollable);
        EXPECT_LE(view->body()->minimumSizeHint().width(), view->width());
        const auto faults = CorvaneTesting::textFitFaults(*view);
        std::string listed;
        // The faults are gathered into a single message, so one failure lists every text that does
        // not fit for that state, size and scrolling mode.
        for (const auto& fault : faults) listed += "\n  " + fault;
        EXPECT_TRUE(faults.empty()) << listed;
      }
    }
  }
}

TEST_F(PanelViewTest, ScrollsUnderTheCeilingOnlyWhenAsked) {
  std::vector<Dizevu> many;
  for (int i = 0; i < 14; ++i) many.push_back(withPeople("Dizevu " + std::to_string(i), true, {ai("AI", true, "x")}));
  PanelRecorder r;
  auto tall = panel(panelState(true, Phase::connected, many), r, r.all(), ColorScheme::light, false,
                    DynamicTypeSize::large, false);
  EXPECT_EQ(tall->scrollArea(), nullptr);
  EXPECT_GT(tall->height(), 600);
  // The same input as the panel above except for the last argument, so the height of exactly 600
  // and the scroll area come from that flag alone.
  auto capped = panel(panelState(true, Phase::connected, many), r, r.all(), ColorScheme::light, false,
                      DynamicTypeSize::large, true);
  ASSERT_NE(capped->scrollArea(), nullptr);
  EXPECT_EQ(capped->height(), 600);
  // A range above 0 shows that content really continues below the visible part and was not
  // squeezed into 600.
  EXPECT_GT(capped->scrollArea()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(capped->width(), 320);
}

TEST_F(PanelViewTest, LongNamesWrapToTwoLinesAndParticipantsToOne) {
  const std::string longName = "A dizevu with a remarkably long name that keeps going well past two lines of the row";
  PanelRecorder r;
  auto view = panel(panelState(true, Phase::connected,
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
  // The dizevu and its AI share the long name, so two labels match and are told apart by their
  // order in the widget tree: the header's comes first and may take two lines, the participant's
  // second and has one.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->visibleLines().size(), 2);
  // U+2026 is the single ellipsis character; three separate dots would not match.
  EXPECT_TRUE(names[0]->visibleLines().back().endsWith(QChar(0x2026)));
  EXPECT_EQ(names[1]->visibleLines().size(), 1);
  EXPECT_TRUE(names[1]->visibleLines().back().endsWith(QChar(0x2026)));
}

// At the largest text size a word wider than its column is drawn smaller, never broken inside: the
// product name keeps "Corvane" whole, and every line fits the label's width in the font it is drawn
// in.
TEST_F(PanelViewTest, AtTheLargestSizeTheProductNameKeepsItsWordsWhole) {
  PanelRecorder r;
  auto view = panel(panelState(true, Phase::connected, twoDizevus), r, r.all(), ColorScheme::light, false,
                    DynamicTypeSize::accessibility5);
  const auto productName = [](QWidget& panelView) -> LineLimitedLabel* {
    for (QWidget* child : panelView.findChildren<QWidget*>()) {
      if (auto* label = dynamic_cast<LineLimitedLabel*>(child); label && label->text() == "Corvane Zedi") return label;
    }
    return nullptr;
  };
  LineLimitedLabel* name = productName(*view);
  ASSERT_NE(name, nullptr);
  const QStringList lines = name->visibleLines();
  EXPECT_EQ(lines.join(' '), name->text());
  for (const QString& line : lines) {
    // Measured in the font used for drawing and not in the label's own `font()`, which keeps the
    // requested larger size and would give widths that are never drawn.
    EXPECT_LE(QFontMetricsF(name->drawnFont()).horizontalAdvance(line), name->width()) << line.toStdString();
  }
  // Smaller only as far as it must be.
  EXPECT_LT(name->drawnFont().pixelSize(), name->font().pixelSize());
  // The lower bound for the shrinking: the drawn size may not drop below half the requested one,
  // rounded down by the whole-number division.
  EXPECT_GE(name->drawnFont().pixelSize(), name->font().pixelSize() / 2);
  // At the default size nothing changes.
  auto regular = panel(panelState(true, Phase::connected, twoDizevus), r, r.all());
  LineLimitedLabel* regularName = productName(*regular);
  ASSERT_NE(regularName, nullptr);
  EXPECT_EQ(regularName->drawnFont(), regularName->font());
}

// Each panel row is one element for assistive tools, read by its own label: the dizevu's header line
// ("Design, live, 2 AIs") and each AI's line ("Atlas, Available"); the texts inside are not read a
// second time, and a press still selects.
TEST_F(PanelViewTest, EachRowIsOneAccessibleElement) {
  PanelRecorder r;
  auto view = panel(panelState(true, Phase::connected, twoDizevus), r, r.all());
  std::vector<std::string> spoken;
  // Collects the name of each element that an assistive tool would meet in the panel, so a text
  // read twice shows up as a count above 1 or as a bare word in the list below.
  for (QAccessibleInterface* element : ViewTesting::accessibleElements(view.get())) {
    spoken.push_back(element->text(QAccessible::Name).toStdString());
  }
  const auto count = [&](const std::string& text) { return std::count(spoken.begin(), spoken.end(), text); };
  EXPECT_EQ(count("Design, live, 2 AIs"), 1);
  EXPECT_EQ(count("Atlas, Available"), 1);
  EXPECT_EQ(count("Birch, Not reported"), 1);
  // These are the pieces from which the row labels are composed. Each must be absent as an element
  // of its own, "Cedar" too, although that row is built from names alone.
  for (const char* alone : {"Design", "2 AIs", "Live", "Atlas", "Available", "Birch", "Not reported", "Cedar"}) {
    EXPECT_EQ(count(alone), 0) << alone;
  }
  QAccessibleInterface* header = QAccessible::queryAccessibleInterface(view->rows()[0]->header());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->role(), QAccessible::Button);
  // No children means that a tool cannot step into the header and read its inner texts separately;
  // the press below still has to work on the header as a whole.
  EXPECT_EQ(header->childCount(), 0);
  ASSERT_NE(header->actionInterface(), nullptr);
  header->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(r.dizevus, std::vector<std::string>{"Design"});
}

}  // namespace
