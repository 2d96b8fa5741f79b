#include <gtest/gtest.h>

#include "RadedazAvu/BundleResources.hpp"
#include "RadedazAvu/StatusItemLogic.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <fstream>

namespace {

using namespace RadedazAvu;
using ZozoridOziza::ConversationFirstPopoverViewport;

TEST(StatusItemLogicTest, Clicks) {
  EXPECT_EQ(togglePanel(StatusClick::right, true), (ClickOutcome{true, true, false}));
  EXPECT_EQ(togglePanel(StatusClick::right, false), (ClickOutcome{false, true, false}));
  EXPECT_EQ(togglePanel(StatusClick::left, true), (ClickOutcome{true, false, false}));
  EXPECT_EQ(togglePanel(StatusClick::left, false), (ClickOutcome{false, false, true}));
  EXPECT_EQ(togglePanel(StatusClick::none, false), (ClickOutcome{false, false, true}));
}

TEST(StatusItemLogicTest, Menu) {
  const auto& items = statusMenuItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "Abrir Corvane");
  EXPECT_EQ(items[0].keyEquivalent, "");
  EXPECT_EQ(items[1].action, StatusMenuItem::Action::separator);
  EXPECT_EQ(items[2].title, "Cerrar Corvane");
  EXPECT_EQ(items[2].keyEquivalent, "q");
}

TEST(StatusItemLogicTest, PlacementBelowATopTray) {
  // A 1440 x 900 screen with a 28-point top panel that is outside the available area.
  const DownRect available{0, 28, 1440, 872};
  const auto placed = placePopover(available, DownRect{1300, 2, 24, 24});
  // The room below the icon is 900 - 26 - 18 = 856: the standard height.
  EXPECT_EQ(placed.viewport, (ConversationFirstPopoverViewport{486, 480}));
  EXPECT_FALSE(placed.opensUpwards);
  ASSERT_TRUE(placed.frame.has_value());
  EXPECT_EQ(placed.frame->x, 1440 - 12 - 486);  // kept inside the right edge
  EXPECT_EQ(placed.frame->y, 35);               // 9 below the icon

  // At the largest text size the popover takes the room below the icon on a screen 700 high.
  const auto largest = placePopover(DownRect{0, 28, 1024, 672}, DownRect{950, 2, 24, 24}, 3.0);
  EXPECT_EQ(largest.viewport, (ConversationFirstPopoverViewport{486, 700 - 26 - 18}));
  EXPECT_EQ(largest.frame->y, 35);
  EXPECT_EQ(largest.frame->bottom(), 700 - 9);
}

TEST(StatusItemLogicTest, PlacementAboveABottomPanel) {
  const DownRect available{0, 0, 1280, 760};
  const auto placed = placePopover(available, DownRect{600, 770, 24, 24});
  EXPECT_TRUE(placed.opensUpwards);
  EXPECT_EQ(placed.viewport, (ConversationFirstPopoverViewport{486, 480}));
  EXPECT_EQ(placed.frame->y, 760 - 480);  // 9 above the icon would leave the available area
  EXPECT_EQ(placed.frame->x, 612 - 243);

  // A short screen clamps the height to the room above the icon, less 18.
  const auto shortScreen = placePopover(DownRect{0, 0, 1024, 300}, DownRect{500, 310, 24, 24});
  EXPECT_EQ(shortScreen.viewport.height, 292);
  EXPECT_EQ(shortScreen.frame->y, 8);  // 9 above would leave the screen by 1
}

// Before the tray embeds the icon its frame sits at the screen's origin: that is no place to open
// from. Without a reported frame the popover opens in the corner of the edge a panel reserves,
// inside the available area, never at the origin nor at the pointer.
TEST(StatusItemLogicTest, AnIconNotYetEmbeddedOpensAtTheTraysCorner) {
  EXPECT_FALSE(trayReportsIcon(std::nullopt));
  EXPECT_FALSE(trayReportsIcon(DownRect{0, 0, 22, 22}));
  EXPECT_FALSE(trayReportsIcon(DownRect{900, 0, 0, 0}));
  EXPECT_TRUE(trayReportsIcon(DownRect{980, 0, 22, 22}));
  EXPECT_TRUE(trayReportsIcon(DownRect{0, 740, 22, 22}));

  const DownRect screen{0, 0, 1024, 768};
  struct Case {
    DownRect available;
    bool upwards;
    double top;       // the popover's top edge
    double rightGap;  // from the popover's right edge to the available area's
  };
  const ConversationFirstPopoverViewport standard = ConversationFirstPopoverViewport::standard();
  for (const Case& c : std::vector<Case>{
           {{0, 24, 1024, 744}, false, 24 + 9, 12},            // a top panel
           {{0, 0, 1024, 740}, true, -1, 12},                  // a bottom panel
           {{0, 0, 1024, 768}, false, 1 + 9, 12},              // nothing reserved: the top right corner
       }) {
    const auto placed = placePopover(c.available, trayCornerAnchor(screen, c.available));
    ASSERT_TRUE(placed.frame.has_value());
    EXPECT_EQ(placed.opensUpwards, c.upwards);
    if (c.upwards) {
      EXPECT_DOUBLE_EQ(placed.frame->bottom(), c.available.bottom() - 9);
    } else {
      EXPECT_DOUBLE_EQ(placed.frame->y, c.top);
    }
    EXPECT_DOUBLE_EQ(c.available.right() - placed.frame->right(), c.rightGap);
    EXPECT_LE(placed.frame->width, standard.width);
  }
  // A panel on the left: the top of that edge, inside the available area.
  const DownRect leftPanel{48, 0, 976, 768};
  const auto left = placePopover(leftPanel, trayCornerAnchor(screen, leftPanel));
  EXPECT_FALSE(left.opensUpwards);
  EXPECT_DOUBLE_EQ(left.frame->x, 48 + 12);
}

// While the popover is open a press on the icon reaches only the popover, which asks whether the
// press lay on the icon: only where the tray has said the icon is, its edges included at the top left.
TEST(StatusItemLogicTest, APressOnTheIcon) {
  const DownRect icon{980, 3, 22, 22};
  struct Case {
    std::optional<DownRect> icon;
    double x, y;
    bool on;
  };
  const std::vector<Case> cases{
      {icon, 991, 14, true},           {icon, 980, 3, true},    {icon, 1001.5, 24.5, true},
      {icon, 1002, 14, false},         {icon, 991, 25, false},  {icon, 979, 14, false},
      {icon, 991, 2, false},           {std::nullopt, 991, 14, false},
      {DownRect{0, 0, 22, 22}, 5, 5, false},  // not yet embedded: the frame says nothing
  };
  for (const Case& c : cases) EXPECT_EQ(pointOnIcon(c.icon, c.x, c.y), c.on) << c.x << "," << c.y;
}

TEST(StatusItemLogicTest, PlacementOnANarrowScreenAndWithoutAScreen) {
  const auto narrow = placePopover(DownRect{0, 0, 300, 700}, DownRect{280, 0, 20, 20});
  EXPECT_EQ(narrow.viewport.width, 276);
  EXPECT_EQ(narrow.frame->x, 12);
  const auto none = placePopover(std::nullopt, DownRect{1, 1, 1, 1});
  EXPECT_EQ(none.viewport, ConversationFirstPopoverViewport::standard());
  EXPECT_FALSE(none.frame.has_value());
  // Without the icon's frame the middle of the top edge stands for it.
  const auto unknownIcon = placePopover(DownRect{0, 0, 1000, 800}, std::nullopt);
  EXPECT_FALSE(unknownIcon.opensUpwards);
  EXPECT_EQ(unknownIcon.frame->x, 500 - 243 + 0.5);
}

class FakeController : public ApplicationShellControlling {
 public:
  void attach(Presenting&) override {}
  void restorePreferences() override {}
  void installClaudeConversationObserver() override {}
  void composeRaveded() override {}
  bool hasNodeTasks() const override { return nodes; }
  void cancelNodeTasks(std::function<void()> ended) override {
    events.push_back("cancel");
    whenEnded = std::move(ended);
  }
  void dropActiveRuntime() override { events.push_back("drop runtime"); }
  void applicationWillTerminate() override { events.push_back("will terminate"); }

  bool nodes = false;
  std::function<void()> whenEnded;
  std::vector<std::string> events;
};

struct TerminationHarness {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  int terminated = 0;
  ApplicationTermination termination{
      [this](std::chrono::milliseconds delay, std::function<void()> work) { scheduled.emplace_back(delay, work); },
      [this] { ++terminated; }};
};

TEST(ApplicationTerminationTest, AQuitWithoutNodesTerminatesAtOnce) {
  FakeController controller;
  TerminationHarness harness;
  EXPECT_EQ(harness.termination.shouldTerminate(controller), ApplicationTermination::Reply::now);
  EXPECT_FALSE(harness.termination.pending());
  EXPECT_TRUE(controller.events.empty());
}

TEST(ApplicationTerminationTest, AQuitWhileNodesRunWaitsForThemThenDropsTheRuntime) {
  FakeController controller;
  controller.nodes = true;
  TerminationHarness harness;
  EXPECT_EQ(harness.termination.shouldTerminate(controller), ApplicationTermination::Reply::later);
  EXPECT_TRUE(harness.termination.pending());
  EXPECT_EQ(controller.events, std::vector<std::string>{"cancel"});
  // A second quit meanwhile starts nothing.
  EXPECT_EQ(harness.termination.shouldTerminate(controller), ApplicationTermination::Reply::later);
  EXPECT_EQ(controller.events, std::vector<std::string>{"cancel"});
  EXPECT_EQ(harness.terminated, 0);

  controller.whenEnded();
  EXPECT_EQ(controller.events, (std::vector<std::string>{"cancel", "drop runtime"}));
  EXPECT_EQ(harness.terminated, 1);
  EXPECT_FALSE(harness.termination.leftNodesRunning());
  // The limit passing later changes nothing.
  ASSERT_EQ(harness.scheduled.size(), 1u);
  harness.scheduled[0].second();
  EXPECT_EQ(harness.terminated, 1);
  EXPECT_FALSE(harness.termination.leftNodesRunning());
}

TEST(ApplicationTerminationTest, ANodeThatDoesNotEndCannotKeepTheApplicationFromQuitting) {
  FakeController controller;
  controller.nodes = true;
  TerminationHarness harness;
  harness.termination.shouldTerminate(controller);
  ASSERT_EQ(harness.scheduled.size(), 1u);
  // The nodes get 8 s of the quit's 10, so that what follows their end fits in the quit's limit.
  EXPECT_EQ(harness.scheduled[0].first, std::chrono::milliseconds(8000));
  harness.scheduled[0].second();  // eight seconds and the node is still stuck
  EXPECT_EQ(controller.events, (std::vector<std::string>{"cancel", "drop runtime"}));
  EXPECT_EQ(harness.terminated, 1);
  EXPECT_TRUE(harness.termination.leftNodesRunning()) << "the process must not wait for the stuck node";
  controller.whenEnded();  // ending late changes nothing
  EXPECT_EQ(harness.terminated, 1);
  EXPECT_TRUE(harness.termination.leftNodesRunning());
}

TEST(BundleResourcesTest, InfoAndIcon) {
  CorvaneTesting::TemporaryDirectory folder;
  EXPECT_EQ(BundleResources::publicAPIBaseURI(folder.path()), "");
  EXPECT_EQ(BundleResources::menuBarIcon(folder.path()), std::nullopt);
  std::ofstream(folder / "Info.json") << R"({"VADIZodovoZIDOdod": 7})";
  EXPECT_EQ(BundleResources::publicAPIBaseURI(folder.path()), "");
  std::ofstream(folder / "Info.json") << R"({"VADIZodovoZIDOdod": "https://relay.example"})";
  EXPECT_EQ(BundleResources::publicAPIBaseURI(folder.path()), "https://relay.example");
  std::ofstream(folder / "MenuBarIcon.svg") << "<svg/>";
  EXPECT_EQ(BundleResources::menuBarIcon(folder.path()), folder / "MenuBarIcon.svg");
}

}  // namespace
