/*
 * Checks the wording and the state flow of removing the app from a computer. A custody report goes
 * into a coordinated or an emergency path, the path yields a confirmation, and the confirmation
 * fills a screen; events then move a machine from screen to screen. The expected texts are
 * constants shared by the tests, so the same sentence is compared in the confirmation, in the
 * spoken label and in the view body. A runner that joins a custody source to a new machine is
 * tested with a counting fake.
 */
#include "ZozoridOziza/UninstallFlow.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ZozoridOziza {
namespace {


// The freeze warning is drawn from the first list alone. With that list empty, the name in the
// second still leaves the expected warning absent.
const CustodyReport none{{}, {"Spare"}};
// Two names in the first list show how they are joined: "A" and "B" become "A, B" in the warning.
const CustodyReport twoCustodies{{"A", "B"}, {}};

// The full text expected for `twoCustodies`. Apart from the names, the wording is fixed: it says
// "that dizevu" for two names just as it does for one.
const std::string warningAB =
    "This computer holds the last admin key for A, B. Removing it freezes that dizevu: nothing new can arrive. "
    "The server never re-roots; a frozen dizevu stays frozen. Start a new dizevu and reinvite when you are ready.";
// Order matters here and in `kept`: the vectors are compared element by element, and the spoken
// labels join them in this order.
const std::vector<std::string> goes{"Its login item and local listener", "Corvane-owned MCP and skill entries",
                                    "Corvane credentials from this computer's keychain", "Local Corvane data and logs"};
const std::vector<std::string> kept{"Your AI clients and their own sign-ins",
                                    "Messages already delivered to other people's devices",
                                    "Everything unrelated to Corvane"};
// Together with `lostUpload` this makes up the emergency path's fixed losses. The coordinated path
// is expected to list none.
const std::string lostSignOut = "Corvane cannot confirm remote sign-out or relay cleanup from here.";
const std::string lostUpload =
    "Files still in flight lose their re-upload guarantee; recipients depend on the surviving relay copy.";

// The unwarned confirmations are compared whole, so a change to any compared member shows up; the
// warned ones are checked only where the custody report makes a difference.
TEST(UninstallFlowTest, ConfirmationContentOfBothPaths) {
  const UninstallConfirmation complete = UninstallContent::confirmation(UninstallPath::coordinated(none));
  // The two paths share both inventories and the "Cancel" label. They differ in title,
  // degradations, action label and the last flag, which is false here and true for the emergency.
  EXPECT_EQ(complete, (UninstallConfirmation{"Remove Corvane from this computer?", goes, kept, std::nullopt, {},
                                             "Uninstall completely", "Cancel", false}));
  const UninstallConfirmation completeWarned = UninstallContent::confirmation(UninstallPath::coordinated(twoCustodies));
  EXPECT_EQ(completeWarned.freezeWarning, warningAB);
  EXPECT_TRUE(completeWarned.degradations.empty());

  const UninstallConfirmation emergency = UninstallContent::confirmation(UninstallPath::emergency(none));
  EXPECT_EQ(emergency, (UninstallConfirmation{"Remove Corvane from this computer anyway?", goes, kept, std::nullopt,
                                              {lostSignOut, lostUpload}, "Remove this computer anyway", "Cancel", true}));
  const UninstallConfirmation emergencyWarned = UninstallContent::confirmation(UninstallPath::emergency(twoCustodies));
  EXPECT_EQ(emergencyWarned.freezeWarning, warningAB);
  // The emergency path carries the warning twice: in its own member and again among the
  // degradations, between the two fixed losses. The list thus grows from two entries to three, and
  // their order is part of the check.
  EXPECT_EQ(emergencyWarned.degradations, (std::vector<std::string>{lostSignOut, warningAB, lostUpload}));
}

TEST(UninstallFlowTest, FreezeWarningNamesEveryLastSignerDizevu) {
  EXPECT_EQ(UninstallContent::freezeWarning(none), std::nullopt);
  EXPECT_EQ(UninstallContent::freezeWarning({{}, {}}), std::nullopt);
  EXPECT_EQ(UninstallContent::freezeWarning(twoCustodies), warningAB);
  // "Other" sits in the second list and must not be named. The expected prefix has a full stop
  // right after "Atlas", so an extra name would break the match.
  const auto one = UninstallContent::freezeWarning({{"Atlas"}, {"Other"}});
  // Stops the test on an empty optional, which the next line would otherwise dereference.
  ASSERT_TRUE(one);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(one->rfind("This computer holds the last admin key for Atlas. Removing it freezes that dizevu", 0), 0u);
}

// The spoken label is built from the other two texts: "Corvane. ", the title, ". ", then the
// status line. Confirmations go on with what is removed, what is kept, any freeze warning, the
// action and the default.
TEST(UninstallFlowTest, ScreenTitlesStatusLinesAndSpokenSummaries) {
  struct Row {
    UninstallScreen screen;
    std::string title;
    std::string status;
    std::string spoken;
  };
  const UninstallScreen complete = UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::coordinated(none)));
  const UninstallScreen warned = UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::emergency(twoCustodies)));
  const std::string completeStatus =
      "This is the complete uninstall. It finishes only after your dizevus are handed over safely.";
  const std::string emergencyStatus =
      "This is an emergency removal. It removes Corvane here without the checks the complete uninstall makes.";
  const std::string removes =
      "Removes: Its login item and local listener, Corvane-owned MCP and skill entries, Corvane credentials from "
      "this computer's keychain, Local Corvane data and logs.";
  const std::string keeps =
      "Keeps: Your AI clients and their own sign-ins, Messages already delivered to other people's devices, "
      "Everything unrelated to Corvane.";
  // The joining full stop is added whatever the title ends with, hence "computer?. " in the
  // confirmations. For the warned emergency screen, the freeze warning is spoken after the kept
  // items, while the sign-out and upload losses are not part of the label.
  const std::vector<Row> rows{
      {complete, "Remove Corvane from this computer?", completeStatus,
       "Corvane. Remove Corvane from this computer?. " + completeStatus + " " + removes + " " + keeps +
           " Action: Uninstall completely. Default: Cancel."},
      {warned, "Remove Corvane from this computer anyway?", emergencyStatus,
       "Corvane. Remove Corvane from this computer anyway?. " + emergencyStatus + " " + removes + " " + keeps + " " +
           warningAB + " Action: Remove this computer anyway. Default: Cancel."},
      {UninstallScreen::waitingForDizevuApproval(), "Waiting for dizevu approval",
       "Another admitted device signs this computer out of your dizevus. That device has not responded.",
       "Corvane. Waiting for dizevu approval. Another admitted device signs this computer out of your dizevus. That "
       "device has not responded."},
      {UninstallScreen::removing(), "Removing\u2026", "Handing over your dizevus and cleaning up\u2026",
       "Corvane. Removing\u2026. Handing over your dizevus and cleaning up\u2026"},
      {UninstallScreen::declined(), "Nothing was removed", "You can close this window.",
       "Corvane. Nothing was removed. You can close this window."},
      {UninstallScreen::done(), "Corvane is off this computer", "You can move the app bundle to the Trash now.",
       "Corvane. Corvane is off this computer. You can move the app bundle to the Trash now."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.screen.title(), row.title);
    EXPECT_EQ(row.screen.statusLine(), row.status);
    EXPECT_EQ(row.screen.accessibilityLabel(), row.spoken);
  }
}

// Tries six screens against six events, 36 pairs in all. Confirming appears as two screens, so the
// six accepted rows cover eight of those pairs and the other 28 must be refused.
TEST(UninstallFlowTest, TransitionMatrixAcceptsExactlyTheFlowsPairs) {
  using K = UninstallScreen::Kind;
  using E = UninstallEvent::Kind;
  struct Expected {
    K from;
    E event;
    K to;
  };
  // Declined and done have no row as a starting point, so no event leads out of them. Degrading
  // leads back to confirming, which makes a second approval necessary before anything is removed.
  const std::vector<Expected> accepted{
      {K::confirming, E::approve, K::removing},
      {K::confirming, E::decline, K::declined},
      {K::removing, E::blocked, K::waitingForDizevuApproval},
      {K::removing, E::succeed, K::done},
      {K::waitingForDizevuApproval, E::tryAgain, K::removing},
      {K::waitingForDizevuApproval, E::degrade, K::confirming},
  };
  // Only the number of rows is compared with the machine's own table; what the rows say is checked
  // through `apply` below.
  ASSERT_EQ(UninstallMachine::transitions().size(), accepted.size());
  // Confirming is listed with both a complete and an emergency confirmation, which shows that
  // acceptance depends on the kind of screen and not on its content.
  const std::vector<UninstallScreen> screens{
      UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::coordinated(none))),
      UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::emergency(twoCustodies))),
      UninstallScreen::waitingForDizevuApproval(), UninstallScreen::removing(), UninstallScreen::declined(), UninstallScreen::done()};
  const std::vector<UninstallEvent> events{UninstallEvent::degrade(twoCustodies), UninstallEvent::approve(),  UninstallEvent::decline(),
                                  UninstallEvent::blocked(),    UninstallEvent::tryAgain(), UninstallEvent::succeed()};
  for (const UninstallScreen& screen : screens) {
    for (const UninstallEvent& event : events) {
      // A new machine for each pair keeps one result from affecting the next. Assigning the screen
      // directly reaches every state without first playing the events that lead to it.
      UninstallMachine machine(UninstallPath::coordinated(none));
      machine.screen = screen;
      const UninstallMachine before = machine;
      // Looks up the pair by kinds alone. No pair occurs twice in `accepted`, so the first match
      // is the only one.
      const auto row = std::find_if(accepted.begin(), accepted.end(), [&](const Expected& e) {
        return e.from == screen.kind() && e.event == event.kind;
      });
      const bool applied = machine.apply(event);
      EXPECT_EQ(applied, row != accepted.end())
          << "screen " << static_cast<int>(screen.kind()) << " event " << static_cast<int>(event.kind);
      if (row != accepted.end()) {
        EXPECT_EQ(machine.screen.kind(), row->to);
      } else {
        // A refused event must leave the whole machine equal to its earlier copy, not merely on
        // the same kind of screen.
        EXPECT_EQ(machine, before);
      }
    }
  }
}

// The machine starts with a report that gives no warning, while the degrade event brings one
// naming A and B. Finding that warning on the new screen proves that the event's report is used,
// not the starting one.
TEST(UninstallFlowTest, DegradeBuildsTheEmergencyConfirmationFromItsOwnReport) {
  UninstallMachine machine(UninstallPath::coordinated(none));
  // Each step is asserted because the next event is accepted only from the screen this one leads
  // to.
  ASSERT_TRUE(machine.apply(UninstallEvent::approve()));
  ASSERT_TRUE(machine.apply(UninstallEvent::blocked()));
  ASSERT_TRUE(machine.apply(UninstallEvent::degrade(twoCustodies)));
  EXPECT_EQ(machine.screen, UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::emergency(twoCustodies))));
  // Approving the emergency confirmation removes, exactly as on the complete one.
  ASSERT_TRUE(machine.apply(UninstallEvent::approve()));
  EXPECT_EQ(machine.screen, UninstallScreen::removing());
  ASSERT_TRUE(machine.apply(UninstallEvent::succeed()));
  EXPECT_EQ(machine.screen, UninstallScreen::done());
}

// Both sides of the second comparison hold the same report, so the inequality comes from the path
// alone.
TEST(UninstallFlowTest, MachinesCompareByValue) {
  EXPECT_EQ(UninstallMachine(UninstallPath::emergency(twoCustodies)), UninstallMachine(UninstallPath::emergency(twoCustodies)));
  EXPECT_NE(UninstallMachine(UninstallPath::emergency(twoCustodies)), UninstallMachine(UninstallPath::coordinated(twoCustodies)));
}

// Counts the requests and can be told to fail. The count goes up before the throw, so failed
// requests are counted too.
struct FakeCustody final : CustodyProviding {
  int calls = 0;
  bool fail = false;
  CustodyReport custodyReport() override {
    ++calls;
    if (fail) throw std::runtime_error("custody unknown");
    return twoCustodies;
  }
};

TEST(UninstallFlowTest, RunnerAsksOnceAndBuildsTheChosenPath) {
  for (const bool emergency : {false, true}) {
    // The test keeps its own shared pointer so that it can read the count after the runner has
    // used the fake.
    auto custody = std::make_shared<FakeCustody>();
    const UninstallRunner runner(custody);
    const UninstallMachine machine = runner.begin(emergency);
    EXPECT_EQ(custody->calls, 1);
    EXPECT_EQ(machine, UninstallMachine(emergency ? UninstallPath::emergency(twoCustodies) : UninstallPath::coordinated(twoCustodies)));
  }
  auto failing = std::make_shared<FakeCustody>();
  failing->fail = true;
  // The provider's exception must reach the caller of `begin`, so no machine is made from unknown
  // custody. The count of 1 that follows rules out a silent retry.
  EXPECT_THROW(UninstallRunner(failing).begin(false), std::runtime_error);
  EXPECT_EQ(failing->calls, 1);
}

}  // namespace
}  // namespace ZozoridOziza

namespace ZozoridOziza {
namespace {

using Body = UninstallViewContent::Body;
using Inventory = UninstallViewContent::Inventory;
using Buttons = UninstallViewContent::ButtonPair;

// Compares the whole body for each screen, including the order of the inventories.
TEST(UninstallViewContentTest, WhatEachScreenShowsBelowItsHeading) {
  const Inventory removes{"This removes", goes};
  const Inventory keeps{"This keeps", kept};
  // The middle flag is false for both confirmation pairs and true for the "Try again" pair of the
  // waiting screen.
  const Buttons cancelOrUninstall{"Cancel", false, "Uninstall completely"};
  const Buttons cancelOrRemove{"Cancel", false, "Remove this computer anyway"};
  struct Case {
    const char* name;
    UninstallScreen screen;
    Body expected;
  };
  // The warning has one place per path: the body's first member when complete, or the "What this
  // gives up" inventory in an emergency, where the first member stays empty. Waiting has buttons
  // but no inventories, and the last three screens expect an empty body.
  const std::vector<Case> cases{
      {"complete", UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::coordinated(none))),
       {std::nullopt, {removes, keeps}, cancelOrUninstall}},
      {"complete with warning",
       UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::coordinated(twoCustodies))),
       {warningAB, {removes, keeps}, cancelOrUninstall}},
      {"emergency", UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::emergency(none))),
       {std::nullopt, {{"What this gives up", {lostSignOut, lostUpload}}, removes, keeps}, cancelOrRemove}},
      {"emergency with warning",
       UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::emergency(twoCustodies))),
       {std::nullopt, {{"What this gives up", {lostSignOut, warningAB, lostUpload}}, removes, keeps}, cancelOrRemove}},
      {"waiting", UninstallScreen::waitingForDizevuApproval(),
       {std::nullopt, {}, Buttons{"Try again", true, "Remove this computer anyway"}}},
      {"removing", UninstallScreen::removing(), {}},
      {"declined", UninstallScreen::declined(), {}},
      {"done", UninstallScreen::done(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(UninstallViewContent::body(c.screen), c.expected) << c.name;
  // The label is the heading, a colon and the items joined by commas. Unlike the "Keeps:" sentence
  // of the screen's spoken summary, it has no closing full stop.
  EXPECT_EQ(keeps.accessibilityLabel(),
            "This keeps: Your AI clients and their own sign-ins, Messages already delivered to other people's devices, "
            "Everything unrelated to Corvane");
}

}  // namespace
}  // namespace ZozoridOziza
