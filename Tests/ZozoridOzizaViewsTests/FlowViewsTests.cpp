/*
 * Builds the onboarding and uninstall views, their buttons and headers on an offscreen Qt
 * application and checks them as a person would meet them: visible texts in order, painted pixels,
 * geometry, clicks, keys and accessible names. Most tests construct a view from a screen value,
 * call show to give it its natural height, then inspect it. Appearance is normally passed in as
 * overrides so results do not depend on the system; the last test drops them and changes the
 * application's palette, which the tests share and which must therefore be put back.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractButton>
#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "TestSupport/OffscreenApplication.hpp"
#include "ViewTestSupport.hpp"
#include "ZozoridOziza/Views/FlowKit.hpp"
#include "ZozoridOziza/Views/FlowViews.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;
using CorvaneTesting::findButton;
using CorvaneTesting::visibleTexts;

// Qt needs an application object before the first widget is made, so it is created once, ahead of
// the suite's first test.
class FlowViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }
};

using ViewTesting::hex;

// Paints the widget with its children into an image and reads one pixel, so a check sees what is
// really drawn and not what a property claims. The point is in the widget's own coordinates.
QColor pixel(QWidget& widget, QPoint at) { return CorvaneTesting::render(widget).pixelColor(at); }

// Shows a view at its own width and the height its content needs.
void show(QWidget& view) {
  // heightForWidth gives -1 when a widget's height does not depend on its width; the size hint is
  // used then. Wrapping text needs the first branch, or its last lines would be cut off.
  CorvaneTesting::showAndSettle(view, view.width(), view.heightForWidth(view.width()) > 0
                                                         ? view.heightForWidth(view.width())
                                                         : view.sizeHint().height());
}

// Keeps the order in which describe reports the entries and leaves out buttons, so a header can be
// compared as an exact list.
std::vector<std::string> labelTexts(const QWidget& root) {
  std::vector<std::string> texts;
  for (const auto& entry : CorvaneTesting::describe(root)) {
    if (entry.kind == "label") texts.push_back(entry.text);
  }
  return texts;
}

// Built before main runs, and so before the application exists. That is fine for screen values,
// but a widget must not be added here.
const std::vector<OnboardingScreen> onboardingScreens{
    OnboardingScreen::welcome(),
    OnboardingScreen::signIn(),
    OnboardingScreen::signingIn(),
    OnboardingScreen::pairing(OnboardingScreen::PairingPhase::provingKey),
    OnboardingScreen::pairing(OnboardingScreen::PairingPhase::awaitingAuthorisation),
    OnboardingScreen::connectChecking(),
    OnboardingScreen::connectStep({"Codex isn't installed on this computer.", "Install Codex"}),
    OnboardingScreen::connectReady("Codex"),
    OnboardingScreen::complete("Studio", "Codex"),
};

TEST_F(FlowViewsTest, OnboardingShowsEachScreensHeaderAndButton) {
  for (const auto& screen : onboardingScreens) {
    int pressed = 0;
    OnboardingView view(screen, std::nullopt, std::nullopt, std::nullopt, 480, [&] { ++pressed; });
    show(view);
    // The list is compared exactly, so a screen without a detail must not show an extra label
    // either.
    std::vector<std::string> expected{screen.title(), screen.statusLine()};
    if (const auto detail = onboardingDetail(screen)) expected.push_back(*detail);
    EXPECT_EQ(labelTexts(view), expected);
    EXPECT_EQ(view.width(), 480);
    EXPECT_EQ(view.accessibleName().toStdString(), screen.accessibilityLabel());
    const auto action = screen.primaryAction();
    // Compares presence both ways: a screen with no action must have no button, and a screen with
    // one must have it.
    ASSERT_EQ(view.primaryButton() != nullptr, action.has_value()) << screen.title();
    if (action) {
      QAbstractButton* button = findButton(view, QString::fromStdString(*action));
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->geometry().left(), 24);  // at the leading edge, as wide as its label
      // The content is 480 less a margin of 24 on both sides, 432 wide. A button that stretched
      // across it would fail here.
      EXPECT_LT(button->width(), 480 - 48);
      CorvaneTesting::click(*button);
      EXPECT_EQ(pressed, 1);
    }
  }
}

TEST_F(FlowViewsTest, OnboardingWithoutCallbackStillShowsAWorkingButton) {
  // The callback is left at its default. Calling an empty std::function throws, so the click below
  // fails the test if the view does not check for one.
  OnboardingView view(OnboardingScreen::welcome(), std::nullopt, std::nullopt, std::nullopt, 480);
  show(view);
  ASSERT_NE(view.primaryButton(), nullptr);
  CorvaneTesting::click(*view.primaryButton());  // nothing happens, nothing breaks
  EXPECT_TRUE(view.primaryButton()->isEnabled());
}

TEST_F(FlowViewsTest, OnboardingColoursFollowTheOverrides) {
  // An empty scheme or contrast means no override for that setting. The edge is the colour of the
  // outermost pixels, the surface the colour just inside them.
  struct Case {
    std::optional<ColorScheme> scheme;
    std::optional<bool> contrast;
    const char* edge;
    const char* surface;
    const char* accent;
  };
  const std::vector<Case> cases{
      {ColorScheme::light, false, "#FFFFFF", "#FFFFFF", "#0F6E6E"},
      {ColorScheme::light, true, "#837B74", "#FFFFFF", "#0A5757"},
      {ColorScheme::dark, false, "#201C1A", "#201C1A", "#3FB5AE"},
      {ColorScheme::dark, true, "#7E766F", "#201C1A", "#63C4C4"},
      // No override: the test application's light palette, no increased contrast.
      {std::nullopt, std::nullopt, "#FFFFFF", "#FFFFFF", "#0F6E6E"},
  };
  for (const Case& c : cases) {
    OnboardingView view(OnboardingScreen::welcome(), c.scheme, c.contrast, std::nullopt, 480);
    show(view);
    // The corner and the middle of the right side are both read, so a border drawn on one side
    // alone would not pass. The point (3, 3) lies past the border.
    EXPECT_EQ(pixel(view, {0, 0}), hex(c.edge));
    EXPECT_EQ(pixel(view, {view.width() - 1, view.height() / 2}), hex(c.edge));
    EXPECT_EQ(pixel(view, {3, 3}), hex(c.surface));
    FlowButton* button = view.primaryButton();
    // The capsule's rectangle is in the button's coordinates, so its corner is mapped to the view
    // first. Ten pixels in and halfway down lands on the fill, clear of the rounded corners and
    // the label.
    const QPointF inCapsule = button->mapTo(&view, button->capsuleRect().topLeft().toPoint()) +
                              QPointF(10, button->capsuleRect().height() / 2);
    EXPECT_EQ(pixel(view, inCapsule.toPoint()), hex(c.accent));
  }
}

TEST_F(FlowViewsTest, OnboardingScalesFontsButNotItsWidth) {
  OnboardingView normal(OnboardingScreen::welcome(), ColorScheme::light, false, DynamicTypeSize::large, 480);
  OnboardingView largest(OnboardingScreen::welcome(), ColorScheme::light, false, DynamicTypeSize::accessibility5, 480);
  show(normal);
  show(largest);
  // The width stays fixed while the title grows from 20 to 60 pixels, three times the size, so the
  // extra room has to come from the height.
  EXPECT_EQ(largest.width(), 480);
  EXPECT_EQ(CorvaneTesting::findLabel(largest, "Welcome")->font().pixelSize(), 60);
  EXPECT_EQ(CorvaneTesting::findLabel(normal, "Welcome")->font().pixelSize(), 20);
  EXPECT_GT(largest.height(), normal.height() * 2);
}

TEST_F(FlowViewsTest, FlowButtonLooks) {
  const Palette light{ColorScheme::light, false};
  const Palette increased{ColorScheme::light, true};
  FlowButton primary("Go", FlowButton::Role::primary, light, 1.0, {});
  FlowButton quiet("Cancel", FlowButton::Role::quiet, light, 1.0, {});
  FlowButton destructive("Remove", FlowButton::Role::destructive, light, 1.0, {});
  EXPECT_EQ(primary.fillColor(), hex("#0F6E6E"));
  EXPECT_EQ(primary.textColor(), hex("#FCFBFA"));
  // No value means that nothing is drawn, which is different from a fill in the background's
  // colour. Only the primary role has a fill, and only the destructive one has a border.
  EXPECT_EQ(quiet.fillColor(), std::nullopt);
  EXPECT_EQ(quiet.borderColor(), std::nullopt);
  EXPECT_EQ(quiet.textColor(), hex("#544D48"));
  EXPECT_EQ(destructive.fillColor(), std::nullopt);
  EXPECT_EQ(destructive.borderColor(), hex("#A8322A"));
  EXPECT_EQ(destructive.textColor(), hex("#A8322A"));
  // Increased contrast changes the primary fill only.
  FlowButton primaryIncreased("Go", FlowButton::Role::primary, increased, 1.0, {});
  FlowButton destructiveIncreased("Remove", FlowButton::Role::destructive, increased, 1.0, {});
  EXPECT_EQ(primaryIncreased.fillColor(), hex("#0A5757"));
  EXPECT_EQ(primaryIncreased.textColor(), primary.textColor());
  EXPECT_EQ(destructiveIncreased.borderColor(), destructive.borderColor());
  for (FlowButton* button : {&primary, &quiet, &destructive}) {
    // A short label must still leave a button at least 28 pixels high, and assistive tools must
    // hear the same words that are drawn.
    EXPECT_GE(button->sizeHint().height(), 28);
    EXPECT_EQ(button->accessibleName(), button->text());
  }
}

TEST_F(FlowViewsTest, AQuietButtonDrawsNoShapeYetTakesClicksAcrossItsFrame) {
  int clicks = 0;
  QWidget host;
  // The host paints a plain white background, so a fill drawn by the button would stand out
  // against it.
  host.setAutoFillBackground(true);
  QPalette palette = host.palette();
  palette.setColor(QPalette::Window, Qt::white);
  host.setPalette(palette);
  // The host is the parent and deletes the button, so there is no delete in the test.
  auto* quiet = new FlowButton("Cancel", FlowButton::Role::quiet, {ColorScheme::light, false}, 1.0, [&] { ++clicks; },
                               &host);
  // The height is set to 40 whatever the hint says, which fixes where the corners are for the
  // clicks below.
  quiet->setGeometry(0, 0, quiet->sizeHint().width(), 40);
  CorvaneTesting::showAndSettle(host, 200, 60);
  EXPECT_EQ(pixel(host, {3, 20}), QColor(Qt::white));  // inside the frame, outside the text: no fill
  QTest::mouseClick(quiet, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));  // a corner of the frame
  // Both clicks land two pixels inside opposite corners, where the button draws nothing. The
  // second uses 38 because the frame is 40 high.
  QTest::mouseClick(quiet, Qt::LeftButton, Qt::NoModifier, QPoint(quiet->width() - 2, 38));
  EXPECT_EQ(clicks, 2);
}

TEST_F(FlowViewsTest, ALongTitleWrapsAndTheCapsuleGrows) {
  FlowButton button("Remove this computer anyway even though nothing else will do it for you", FlowButton::Role::destructive,
                    {ColorScheme::light, false}, 1.0, {});
  // At 2000 pixels the title fits on one line, which gives the height to compare with. At 150 it
  // has to wrap, and the button must become more than twice as high.
  const int oneLine = button.heightForWidth(2000);
  const int narrow = button.heightForWidth(150);
  EXPECT_GT(narrow, oneLine * 2);
  button.resize(150, narrow);
  // The capsule follows the button's full height after the resize. If it kept its one-line height,
  // the wrapped text would run outside the shape.
  EXPECT_EQ(button.capsuleRect().height(), narrow);
}

TEST_F(FlowViewsTest, HeaderLines) {
  const Palette light{ColorScheme::light, false};
  FlowScreenHeader two("Title", "Status", std::nullopt, light, 1.0);
  EXPECT_EQ(labelTexts(two), (std::vector<std::string>{"Title", "Status"}));
  FlowScreenHeader emptyDetail("Title", "Status", std::string(), light, 1.0);
  // An empty detail is not the same as none: it still makes a third label. The children are
  // counted because an empty label has no text to find it by.
  EXPECT_EQ(emptyDetail.findChildren<QLabel*>().size(), 3);
  // The detail's colour turns to the secondary text colour under increased contrast.
  FlowScreenHeader normal("T", "S", std::string("D"), light, 1.0);
  FlowScreenHeader increased("T", "S", std::string("D"), {ColorScheme::light, true}, 1.0);
  // Reads the colour from the label's palette, which avoids hunting for a text pixel blurred by
  // antialiasing.
  auto colourOf = [](const FlowScreenHeader& header, const char* text) {
    return CorvaneTesting::findLabel(header, text)->palette().color(QPalette::WindowText);
  };
  EXPECT_EQ(colourOf(normal, "D"), hex("#675F59"));
  EXPECT_EQ(colourOf(increased, "D"), hex("#544D48"));
  // The status line keeps its colour, so the change under increased contrast belongs to the
  // detail.
  EXPECT_EQ(colourOf(normal, "S"), colourOf(increased, "S"));
  EXPECT_EQ(colourOf(normal, "T"), hex("#1D1917"));
}

// Builds a confirmation for either way of removing the computer. The names in lastSigners are
// those for which this computer holds the last admin key; with an empty list there is nothing to
// warn about. The report's second member stays empty.
UninstallScreen confirming(bool emergency, std::vector<std::string> lastSigners) {
  const CustodyReport report{std::move(lastSigners), {}};
  return UninstallScreen::confirming(UninstallContent::confirmation(
      emergency ? UninstallPath::emergency(report) : UninstallPath::coordinated(report)));
}

TEST_F(FlowViewsTest, UninstallConfirmationRegionsInOrder) {
  UninstallView complete(confirming(false, {}), ColorScheme::light, false, std::nullopt, 480);
  show(complete);
  auto texts = visibleTexts(complete);
  // The checks below index into the list, so a list that is too short has to stop the test here
  // and not read past its end.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Remove Corvane from this computer?");
  EXPECT_EQ(texts[2], "This removes");
  EXPECT_EQ(complete.callout(), nullptr);
  EXPECT_EQ(texts.back(), "Uninstall completely");
  // Cancel comes just before the destructive answer, which is last on the screen.
  EXPECT_EQ(texts[texts.size() - 2], "Cancel");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "This keeps"), texts.end());

  UninstallView warned(confirming(false, {"Atlas"}), ColorScheme::light, false, std::nullopt, 480);
  show(warned);
  ASSERT_NE(warned.callout(), nullptr);
  texts = visibleTexts(warned);
  // Calling rfind with position 0 asks whether the text starts with the phrase, since the sentence
  // may go on after it. The callout takes index 2 and pushes "This removes" from 2 to 3.
  EXPECT_EQ(texts[2].rfind("This computer holds the last admin key for Atlas.", 0), 0u);
  EXPECT_EQ(texts[3], "This removes");
  // The callout sits on the wash colour.
  EXPECT_EQ(pixel(warned, warned.callout()->mapTo(&warned, QPoint(4, warned.callout()->height() / 2))),
            hex("#F7F4F1"));

  UninstallView emergency(confirming(true, {"Atlas"}), ColorScheme::light, false, std::nullopt, 480);
  show(emergency);
  // The emergency path puts the same warning in its list and not in a callout. Counting it once
  // below makes sure that it is neither lost nor shown twice.
  EXPECT_EQ(emergency.callout(), nullptr);
  texts = visibleTexts(emergency);
  EXPECT_EQ(texts[2], "What this gives up");
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("This computer holds the last admin key", 0) == 0; }),
            1);
  EXPECT_EQ(texts.back(), "Remove this computer anyway");
}

// Assistive tools read each inventory once, as one element labelled with its header and lines; its
// labels are hidden from them.
TEST_F(FlowViewsTest, EachInventoryIsOneAccessibleElement) {
  UninstallView view(confirming(false, {}), ColorScheme::light, false, std::nullopt, 480);
  show(view);
  int inventories = 0;
  std::vector<std::string> spoken;
  for (QAccessibleInterface* element : ViewTesting::accessibleElements(&view)) {
    spoken.push_back(element->text(QAccessible::Name).toStdString());
    // The name goes on with the inventory's lines after the header, so it is matched by its start.
    // The exact match at the end of the test looks for the header standing alone.
    if (element->text(QAccessible::Name).startsWith(QStringLiteral("This removes"))) {
      ++inventories;
      EXPECT_EQ(element->childCount(), 0);
    }
  }
  EXPECT_EQ(inventories, 1);
  // The header of the list is read as part of the element, never on its own.
  EXPECT_EQ(std::count(spoken.begin(), spoken.end(), "This removes"), 0);
}

TEST_F(FlowViewsTest, UninstallScreensWithoutAnswersShowTheHeadingOnly) {
  for (const auto& screen : {UninstallScreen::removing(), UninstallScreen::declined(), UninstallScreen::done()}) {
    int safe = 0, destructive = 0;
    UninstallView view(screen, ColorScheme::light, false, std::nullopt, 480, [&] { ++destructive; }, [&] { ++safe; });
    show(view);
    EXPECT_EQ(visibleTexts(view), (std::vector<std::string>{screen.title(), screen.statusLine()}));
    EXPECT_EQ(view.buttons(), nullptr);
    // With no buttons there is no answer for Return to give, so neither callback may run.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(safe + destructive, 0);
    EXPECT_EQ(view.accessibleName().toStdString(), screen.accessibilityLabel());
  }
}

TEST_F(FlowViewsTest, ReturnFiresTheSafeAnswer) {
  // The expected labels and role for one screen that asks a question.
  struct Case {
    UninstallScreen screen;
    const char* safeTitle;
    const char* destructiveTitle;
    FlowButton::Role safeRole;
  };
  // In both confirmations the answer that changes nothing is a quiet Cancel. While approval is
  // awaited it is "Try again", drawn as the primary button because it is the way forward.
  const std::vector<Case> cases{
      {confirming(false, {}), "Cancel", "Uninstall completely", FlowButton::Role::quiet},
      {confirming(true, {"A"}), "Cancel", "Remove this computer anyway", FlowButton::Role::quiet},
      {UninstallScreen::waitingForDizevuApproval(), "Try again", "Remove this computer anyway", FlowButton::Role::primary},
  };
  for (const Case& c : cases) {
    int safe = 0, destructive = 0;
    UninstallView view(c.screen, ColorScheme::light, false, std::nullopt, 480, [&] { ++destructive; }, [&] { ++safe; });
    show(view);
    ASSERT_NE(view.buttons(), nullptr);
    EXPECT_EQ(view.buttons()->safe()->text(), c.safeTitle);
    EXPECT_EQ(view.buttons()->safe()->role(), c.safeRole);
    EXPECT_EQ(view.buttons()->destructive()->text(), c.destructiveTitle);
    EXPECT_EQ(view.buttons()->destructive()->role(), FlowButton::Role::destructive);
    // Qt reports the main Return key and the keypad's Enter as different keys, so both are
    // pressed.
    QTest::keyClick(&view, Qt::Key_Return);
    QTest::keyClick(&view, Qt::Key_Enter);
    EXPECT_EQ(safe, 2);
    EXPECT_EQ(destructive, 0);
    // Return typed on a focused button still means the safe answer; only a click is destructive.
    view.buttons()->destructive()->setFocus();
    // The key goes to the destructive button itself, which holds the focus. The third safe answer
    // shows that the button hands the key on instead of treating it as a click.
    QTest::keyClick(view.buttons()->destructive(), Qt::Key_Return);
    EXPECT_EQ(safe, 3);
    EXPECT_EQ(destructive, 0);
    CorvaneTesting::click(*view.buttons()->destructive());
    EXPECT_EQ(destructive, 1);
  }
}

TEST_F(FlowViewsTest, TheAnswersStackWhenTheyDoNotFit) {
  UninstallView wide(confirming(false, {}), ColorScheme::light, false, DynamicTypeSize::large, 480);
  show(wide);
  EXPECT_FALSE(wide.buttons()->isStacked());
  // Side by side means the same top and the destructive answer further right.
  EXPECT_EQ(wide.buttons()->safe()->y(), wide.buttons()->destructive()->y());
  EXPECT_GT(wide.buttons()->destructive()->x(), wide.buttons()->safe()->x());
  // The destructive button sits at the trailing edge of the content.
  EXPECT_EQ(wide.buttons()->mapTo(&wide, QPoint(wide.buttons()->destructive()->geometry().right(), 0)).x(), 480 - 24 - 1);

  // There are two ways to run out of room: a narrow view at the normal text size, and a view of
  // the usual width with much larger text.
  for (const auto& [width, size] : std::vector<std::pair<int, DynamicTypeSize>>{
           {260, DynamicTypeSize::large}, {480, DynamicTypeSize::accessibility3}}) {
    UninstallView narrow(UninstallScreen::waitingForDizevuApproval(), ColorScheme::light, false, size, width);
    show(narrow);
    ASSERT_TRUE(narrow.buttons()->isStacked()) << width;
    EXPECT_EQ(narrow.buttons()->safe()->x(), 0);
    EXPECT_EQ(narrow.buttons()->destructive()->x(), 0);
    // Each capsule fills its button, so both start at the leading edge.
    for (FlowButton* button : {narrow.buttons()->safe(), narrow.buttons()->destructive()}) {
      EXPECT_EQ(button->capsuleRect(), QRectF(button->rect())) << button->text().toStdString() << " at " << width;
    }
    // bottom() is the last row of the upper button, so 1 reaches the next row and 12 is the gap.
    // An upper button at 0 and 40 high has its bottom at 39, which puts the lower one at 52.
    EXPECT_EQ(narrow.buttons()->destructive()->y(),
              narrow.buttons()->safe()->geometry().bottom() + 1 + 12);
    // Everything stays inside the view.
    const QRect destructive(narrow.buttons()->destructive()->mapTo(&narrow, QPoint(0, 0)),
                            narrow.buttons()->destructive()->size());
    EXPECT_TRUE(narrow.rect().contains(destructive)) << width;
  }
}

TEST_F(FlowViewsTest, UninstallBorderAndDarkOverride) {
  UninstallView increased(UninstallScreen::done(), ColorScheme::light, true, std::nullopt, 480);
  UninstallView plain(UninstallScreen::done(), ColorScheme::light, false, std::nullopt, 480);
  UninstallView dark(UninstallScreen::done(), ColorScheme::dark, false, std::nullopt, 480);
  show(increased);
  show(plain);
  show(dark);
  EXPECT_EQ(pixel(increased, {0, 10}), hex("#837B74"));
  // Two pixels in, the surface colour is back, so the border is at most two pixels wide.
  EXPECT_EQ(pixel(increased, {2, 10}), hex("#FFFFFF"));
  EXPECT_EQ(pixel(plain, {0, 10}), hex("#FFFFFF"));
  EXPECT_EQ(pixel(dark, {0, 10}), hex("#201C1A"));
  EXPECT_EQ(CorvaneTesting::findLabel(dark, "Corvane is off this computer")->palette().color(QPalette::WindowText),
            hex("#F4F1EF"));
}

TEST_F(FlowViewsTest, FactoryWindowsAreFixedTitledAndClosable) {
  // The vector shares ownership of both windows until the loop ends, so they outlive being closed
  // inside it.
  for (const auto& [window, title] : std::vector<std::pair<std::shared_ptr<QWidget>, const char*>>{
           {FlowWindowFactory::makeOnboardingWindow(OnboardingScreen::welcome()), "Corvane"},
           {FlowWindowFactory::makeUninstallWindow(confirming(false, {})), "Remove Corvane"}}) {
    EXPECT_EQ(window->windowTitle(), title);
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    // The shared pointer owns the window. If closing also deleted it, the pointer would be left
    // dangling and showing the window again would touch freed memory.
    EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
    window->show();
    CorvaneTesting::settle();
    EXPECT_EQ(window->width(), 480);
    // Equal minimum and maximum sizes fix the size whatever the window manager offers.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());  // cannot be resized
    // Its buttons do nothing, and nothing breaks.
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) CorvaneTesting::click(*button);
    window->close();
    CorvaneTesting::settle();
    EXPECT_FALSE(window->isVisible());
    window->show();  // the holder can show it again
    CorvaneTesting::settle();
    EXPECT_TRUE(window->isVisible());
    window->hide();
  }
}

}  // namespace

namespace {

TEST_F(FlowViewsTest, WithoutOverridesTheViewsFollowTheSystemAsItChanges) {
  QApplication& application = CorvaneTesting::offscreenApplication();
  // Kept so that it can be restored at the end. Other tests build views without overrides and
  // expect the light palette.
  const QPalette light = application.palette();
  OnboardingView onboarding(OnboardingScreen::welcome(), std::nullopt, std::nullopt, std::nullopt, 480);
  UninstallView uninstall(UninstallScreen::done(), std::nullopt, std::nullopt, std::nullopt, 480);
  // Only the scheme is fixed here, so this view shows that an override holds while the other two
  // change.
  OnboardingView pinned(OnboardingScreen::welcome(), ColorScheme::light, std::nullopt, std::nullopt, 480);
  show(onboarding);
  show(uninstall);
  show(pinned);
  EXPECT_EQ(onboarding.appearance().palette.scheme, ColorScheme::light);
  // The views are already on screen, so this checks that they react to the change and do not
  // merely read the palette when they are built.
  CorvaneTesting::applyDarkPalette(application);
  CorvaneTesting::settle();
  EXPECT_EQ(onboarding.appearance().palette.scheme, ColorScheme::dark);
  EXPECT_EQ(uninstall.appearance().palette.scheme, ColorScheme::dark);
  EXPECT_EQ(pixel(onboarding, {3, 3}), hex("#201C1A"));
  EXPECT_EQ(pinned.appearance().palette.scheme, ColorScheme::light);  // an override wins
  EXPECT_EQ(pixel(pinned, {3, 3}), hex("#FFFFFF"));
  // The checks above use EXPECT, which lets the test go on after a failure. An ASSERT there would
  // return early and leave the dark palette in place for later tests.
  application.setPalette(light);
  CorvaneTesting::settle();
  EXPECT_EQ(onboarding.appearance().palette.scheme, ColorScheme::light);
}

}  // namespace
