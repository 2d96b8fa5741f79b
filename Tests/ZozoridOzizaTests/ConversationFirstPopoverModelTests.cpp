#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ZozoridOziza/ConversationFirstPopover.hpp"

namespace {

using ZozoridOziza::AIRemoval;
using ZozoridOziza::ConversationFirstPopoverModel;
using ZozoridOziza::ConversationFirstPopoverViewport;
using ZozoridOziza::ConversationFirstScreen;
using ZozoridOziza::MemoryPasteboard;
using ZozoridOziza::RemovalFailure;
using ZozoridOziza::ScreenRect;

TEST(ConversationFirstPopoverModelTest, ANewModelShowsHomeWithEveryPreferenceOn) {
  const ConversationFirstPopoverModel model;
  EXPECT_EQ(model.screen(), ConversationFirstScreen::home());
  EXPECT_EQ(model.dizevuDraft(), "");
  EXPECT_FALSE(model.isPreparing());
  EXPECT_EQ(model.inlineError(), std::nullopt);
  EXPECT_FALSE(model.copied());
  EXPECT_TRUE(model.notificationsEnabled());
  EXPECT_TRUE(model.launchAtLoginEnabled());
  EXPECT_TRUE(model.soundsEnabled());
  EXPECT_EQ(model.preferenceError(), std::nullopt);
  EXPECT_EQ(model.accountEmail(), "");
  EXPECT_EQ(model.pendingApprovalDizevu(), std::nullopt);
  EXPECT_FALSE(model.diagnosticsCopied());
  EXPECT_EQ(model.viewport(), (ConversationFirstPopoverViewport{486, 480}));
  EXPECT_EQ(model.approvalInFlight(), std::nullopt);
}

TEST(ConversationFirstPopoverModelTest, Transitions) {
  auto pasteboard = std::make_shared<MemoryPasteboard>();
  ConversationFirstPopoverModel model(pasteboard);
  int changes = 0;
  auto observation = model.observe([&] { ++changes; });

  model.setDizevuDraft("viejo");
  model.setInlineError("error anterior");
  model.beginFirstDizevu();
  EXPECT_EQ(model.dizevuDraft(), "");
  EXPECT_EQ(model.inlineError(), std::nullopt);
  EXPECT_EQ(model.screen(), ConversationFirstScreen::createDizevu());

  model.setIsPreparing(true);
  model.fail("No hemos podido preparar la invitación.");
  EXPECT_FALSE(model.isPreparing());
  EXPECT_EQ(model.inlineError(), "No hemos podido preparar la invitación.");
  EXPECT_EQ(model.screen(), ConversationFirstScreen::createDizevu());  // fail leaves the screen

  model.copy("primer prompt");
  model.copy("segundo prompt");
  EXPECT_TRUE(model.copied());
  EXPECT_EQ(pasteboard->text(), "segundo prompt");

  model.setIsPreparing(true);
  model.showInvitation("Equipo", "el prompt");
  EXPECT_FALSE(model.isPreparing());
  EXPECT_EQ(model.inlineError(), std::nullopt);
  EXPECT_FALSE(model.copied());  // a new prompt starts uncopied
  EXPECT_EQ(model.screen(), ConversationFirstScreen::invitation("Equipo", "el prompt"));
  EXPECT_GT(changes, 10);

  // Dropping the observation stops the notifications.
  observation.cancel();
  const int before = changes;
  model.setScreen(ConversationFirstScreen::account());
  EXPECT_EQ(changes, before);
}

TEST(ConversationFirstPopoverModelTest, ScreensCompareByCaseAndPayload) {
  EXPECT_EQ(ConversationFirstScreen::dizevu("Caf\u00e9"), ConversationFirstScreen::dizevu("Cafe\u0301"));
  EXPECT_NE(ConversationFirstScreen::dizevu("Equipo"), ConversationFirstScreen::attention("Equipo"));
  EXPECT_NE(ConversationFirstScreen::invitation("Equipo", "a"), ConversationFirstScreen::invitation("Equipo", "b"));
  EXPECT_EQ(ConversationFirstScreen::home(), ConversationFirstScreen::home());
}

TEST(ConversationFirstPopoverModelTest, AnApprovalInFlightEndsWithAFailureOrAChangedPendingApproval) {
  ConversationFirstPopoverModel model;
  model.setPendingApprovalDizevu("Equipo");
  model.setApprovalInFlight("Equipo");
  model.setPendingApprovalDizevu("Equipo");  // the monitor naming the same dizevu again changes nothing
  EXPECT_EQ(model.approvalInFlight(), "Equipo");
  model.setPendingApprovalDizevu(std::nullopt);  // published
  EXPECT_EQ(model.approvalInFlight(), std::nullopt);

  model.setApprovalInFlight("Equipo");
  model.fail("No hemos podido aprobar esta IA. Inténtalo de nuevo.");
  EXPECT_EQ(model.approvalInFlight(), std::nullopt);
}

TEST(ConversationFirstPopoverViewportTest, FittedWidths) {
  const ScreenRect anchor{100, 2000, 22, 22};
  struct Case {
    double visibleWidth;
    double width;
  };
  for (const auto& c : {Case{300, 276}, Case{600, 486}, Case{10, 1}, Case{510, 486}, Case{509, 485}, Case{25, 1}}) {
    SCOPED_TRACE(c.visibleWidth);
    EXPECT_EQ(ConversationFirstPopoverViewport::fitted({0, 0, c.visibleWidth, 3000}, anchor).width, c.width);
  }
}

TEST(ConversationFirstPopoverViewportTest, FittedHeights) {
  // The icon's bottom edge stands `above` points above the bottom of the visible frame.
  struct Case {
    double above;
    double height;
  };
  for (const auto& c : {Case{900, 480}, Case{300, 282}, Case{10, 1}, Case{498, 480}, Case{497, 479}, Case{-50, 1}}) {
    SCOPED_TRACE(c.above);
    const ScreenRect visible{0, 40, 1440, 860};
    const ScreenRect anchor{1200, 40 + c.above, 24, 22};
    EXPECT_EQ(ConversationFirstPopoverViewport::fitted(visible, anchor).height, c.height);
  }
}

// Larger text takes more of the room below the icon: at most the standard height times the type
// scale, never less than the standard height, and never more than the room.
TEST(ConversationFirstPopoverViewportTest, FittedHeightsGrowWithTheTypeScale) {
  struct Case {
    double above;
    double scale;
    double height;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : {Case{672, 3.0, 654}, Case{672, 1.0, 480}, Case{672, 0.82, 480}, Case{900, 1.4, 672},
                        Case{2000, 3.0, 1440}, Case{300, 3.0, 282}, Case{900, nan, 480}}) {
    SCOPED_TRACE(std::to_string(c.above) + " at " + std::to_string(c.scale));
    const ScreenRect visible{0, 28, 1024, 672};
    const ScreenRect anchor{900, 28 + c.above, 24, 22};
    const auto fitted = ConversationFirstPopoverViewport::fitted(visible, anchor, c.scale);
    EXPECT_EQ(fitted.height, c.height);
    EXPECT_EQ(fitted.width, 486);
  }
}

TEST(ConversationFirstPopoverViewportTest, NumbersThatAreNotNumbersGiveTheLowerBound) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto fitted = ConversationFirstPopoverViewport::fitted({0, 0, nan, 100}, {0, nan, 10, 10});
  EXPECT_EQ(fitted, (ConversationFirstPopoverViewport{1, 1}));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ConversationFirstPopoverViewport::fitted({0, 0, inf, 0}, {0, inf, 1, 1}),
            (ConversationFirstPopoverViewport{486, 480}));
}

}  // namespace

// A failure line is about the screen it was said on: going to another screen, whoever goes there,
// leaves it behind; staying on the same screen (the shell naming it again) keeps it.
TEST(ConversationFirstPopoverModelTest, AnInlineErrorStaysOnlyOnTheScreenItWasSaidOn) {
  using Screen = ConversationFirstScreen;
  struct Case {
    const char* name;
    Screen from;
    Screen to;
    bool kept;
  };
  const Case cases[] = {
      {"dizevu to attention", Screen::dizevu("Equipo"), Screen::attention("Equipo"), false},
      {"dizevu to another dizevu", Screen::dizevu("Equipo"), Screen::dizevu("Otro"), false},
      {"attention to home", Screen::attention("Equipo"), Screen::home(), false},
      {"dizevu to account", Screen::dizevu("Equipo"), Screen::account(), false},
      {"the same dizevu again", Screen::dizevu("Equipo"), Screen::dizevu("Equipo"), true},
      {"the same name, composed otherwise", Screen::dizevu("Caf\u00e9"), Screen::dizevu("Cafe\u0301"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationFirstPopoverModel model;
    model.setScreen(c.from);
    model.fail("No hemos podido preparar la invitación.");
    model.setScreen(c.to);
    EXPECT_EQ(model.inlineError().has_value(), c.kept);
  }
}

// A removal is the AI's own state, not the busy state of the screen's actions. Its failure is its
// AI's, not the screen's line: it stays through other lines and other screens until the person
// leaves the screen of its dizevu, or asks for the removal again.
TEST(ConversationFirstPopoverModelTest, ARemovalInFlightAndItsFailure) {
  ConversationFirstPopoverModel model;
  model.setScreen(ConversationFirstScreen::dizevu("Equipo"));
  const AIRemoval removal{"d1", "a2"};
  model.beginRemoval(removal);
  EXPECT_FALSE(model.isPreparing());
  model.setIsPreparing(true);
  model.fail("No hemos podido preparar la invitación.");  // another action's failure
  EXPECT_TRUE(model.removing(removal)) << "the removal goes on";
  EXPECT_TRUE(model.removalFailures().empty());

  int changes = 0;
  auto observation = model.observe([&] { ++changes; });
  model.failRemoval(removal, "Equipo", "No hemos podido eliminar esta IA.");
  EXPECT_GT(changes, 0);
  EXPECT_TRUE(model.removalsInFlight().empty());
  EXPECT_EQ(model.removalFailure(removal), "No hemos podido eliminar esta IA.");
  EXPECT_EQ(model.inlineError(), "No hemos podido preparar la invitación.") << "the screen's own line stays its own";
  EXPECT_EQ(model.screen(), ConversationFirstScreen::dizevu("Equipo"));

  model.fail("otra cosa");
  model.setInlineError(std::nullopt);
  EXPECT_EQ(model.removalFailure(removal), "No hemos podido eliminar esta IA.") << "no line replaces it";
  model.setScreen(ConversationFirstScreen::account());
  EXPECT_EQ(model.removalFailure(removal), std::nullopt) << "seen on its dizevu's screen, which the person left";

  // Failed while the person is elsewhere: it waits, through screens that do not show it (another
  // dizevu's included), for its dizevu's screen, and goes once the person leaves that one.
  model.beginRemoval(removal);
  model.failRemoval(removal, "Equipo", "No hemos podido eliminar esta IA.");
  for (const auto& screen : {ConversationFirstScreen::home(), ConversationFirstScreen::dizevu("Otro"),
                             ConversationFirstScreen::attention("Equipo"), ConversationFirstScreen::account(),
                             ConversationFirstScreen::dizevu("equipo")}) {
    model.setScreen(screen);
    EXPECT_EQ(model.removalFailure(removal), "No hemos podido eliminar esta IA.") << caseName(screen.kind);
  }
  model.setScreen(ConversationFirstScreen::dizevu("Equipo"));
  EXPECT_EQ(model.removalFailure(removal), "No hemos podido eliminar esta IA.");
  model.setScreen(ConversationFirstScreen::home());
  EXPECT_TRUE(model.removalFailures().empty());

  // Asked for again: the earlier failure is no longer the news; a later one replaces it.
  model.failRemoval(removal, "Equipo", "primera");
  model.beginRemoval(removal);
  EXPECT_TRUE(model.removalFailures().empty());
  model.failRemoval(removal, "Equipo", "segunda");
  model.failRemoval(removal, "Equipo", "tercera");
  EXPECT_EQ(model.removalFailures(), (std::vector<RemovalFailure>{{removal, "Equipo", "tercera"}}));
}

// Removals are kept by their AI, in the order confirmed: of one dizevu's removals the first goes to
// the relay and the later ones wait; the end or the failure of one leaves the others as they are.
TEST(ConversationFirstPopoverModelTest, RemovalsAreKeptByTheirAIInTheOrderConfirmed) {
  ConversationFirstPopoverModel model;
  const AIRemoval bruno{"d1", "b"}, carla{"d1", "c"}, other{"d2", "x"};
  model.beginRemoval(bruno);
  model.beginRemoval(carla);
  model.beginRemoval(other);
  model.beginRemoval(bruno);  // confirmed twice: still one, in its place
  EXPECT_EQ(model.removalsInFlight(), (std::vector<AIRemoval>{bruno, carla, other}));
  EXPECT_FALSE(model.removalWaits(bruno));
  EXPECT_TRUE(model.removalWaits(carla)) << "the relay holds one change of a dizevu at a time";
  EXPECT_FALSE(model.removalWaits(other)) << "another dizevu's removal goes at once";
  EXPECT_FALSE(model.removalWaits({"d1", "z"})) << "an AI without a removal waits for nothing";

  model.failRemoval(carla, "Equipo", "No hemos podido eliminar esta IA.");
  EXPECT_TRUE(model.removing(bruno)) << "another AI's failure ends only that removal";
  EXPECT_EQ(model.removalFailure(carla), "No hemos podido eliminar esta IA.");
  model.endRemoval(bruno);
  EXPECT_EQ(model.removalsInFlight(), std::vector<AIRemoval>{other});
  EXPECT_EQ(model.removalFailure(carla), "No hemos podido eliminar esta IA.")
      << "the end of another removal leaves the failure";

  int changes = 0;
  auto observation = model.observe([&] { ++changes; });
  model.endRemoval(bruno);
  EXPECT_EQ(changes, 0) << "ending a removal that is not under way changes nothing";
}

// What the device learnt while the person looked elsewhere waits on the screens that do not show it,
// shows on home or a dizevu's screen, and goes once the person leaves the screen that showed it.
TEST(ConversationFirstPopoverModelTest, TheLearntNoticeWaitsUntilAScreenShowsItAndGoesAfterIt) {
  using Screen = ConversationFirstScreen;
  struct Case {
    const char* name;
    Screen learntOn;
    std::vector<Screen> then;
    bool kept;
  };
  const Case cases[] = {
      {"on home, then a dizevu", Screen::home(), {Screen::dizevu("Otro")}, false},
      {"on home, home again", Screen::home(), {Screen::home()}, true},
      {"on a dizevu, then home", Screen::dizevu("Otro"), {Screen::home()}, false},
      {"on the account, then home", Screen::account(), {Screen::home()}, true},
      {"on the account, home, then a dizevu", Screen::account(), {Screen::home(), Screen::dizevu("Otro")}, false},
      {"on the account, then the create form", Screen::account(), {Screen::createDizevu()}, true},
      {"on an invitation, then a dizevu", Screen::invitation("Otro", "p"), {Screen::dizevu("Otro")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationFirstPopoverModel model;
    model.setScreen(c.learntOn);
    model.addLearntNotice("Han quitado a Codex de «Equipo» desde otro dispositivo.");
    for (const auto& screen : c.then) model.setScreen(screen);
    EXPECT_EQ(model.learntNotice().has_value(), c.kept);
  }

  ConversationFirstPopoverModel model;
  model.addLearntNotice("Han quitado a Codex de «Equipo» desde otro dispositivo.");
  model.addLearntNotice("Han quitado a Claude de «Equipo» desde otro dispositivo.");
  model.addLearntNotice("Han quitado a Codex de «Equipo» desde otro dispositivo.");
  EXPECT_EQ(model.learntNotice(), "Han quitado a Codex de «Equipo» desde otro dispositivo.\n"
                                  "Han quitado a Claude de «Equipo» desde otro dispositivo.")
      << "each line once, in the order learnt";
  model.setInlineError("otra cosa");
  model.setInlineError(std::nullopt);
  EXPECT_TRUE(model.learntNotice()) << "the screen's own line is another one";
  model.forgetLearntNotice();
  EXPECT_EQ(model.learntNotice(), std::nullopt);
}
