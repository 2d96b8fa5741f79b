/*
 * Checks how a ShellState becomes the PanelContent value and its spoken label, and which texts and
 * assistants PanelRowPresentation gives for a row. The first group of tests builds a state, passes
 * it through PanelContent::from and compares either the whole value or its accessibilityLabel();
 * the second calls the static PanelRowPresentation functions directly on a dizevu or a
 * participant. The list of two dizevus below is shared and const, so no test can alter what
 * another one reads. Texts are compared literally, so a change of wording has to be made here as
 * well.
 */
#include "ZozoridOziza/PanelContent.hpp"

#include <gtest/gtest.h>

#include "FlowStateFixtures.hpp"

namespace ZozoridOziza {
namespace {

using namespace Testing;
using Phase = ShellState::Phase;

// The first entry stores a count of 0 while two assistants sit under its device; the second stores
// 1 and has nobody under it. The summaries below read "2 assistants" and "1 assistant", so the
// stored number speaks where there is nothing to count.
const std::vector<Dizevu> twoDizevus{dizevu("Design", 0, true, {"Atlas", "Birch"}, {},
                                     {person("You", Role::owner, true,
                                             {device("This computer", true, {ai("Atlas", true, "a"), ai("Birch", true, "b")})})}),
                              dizevu("Review", 1)};

TEST(PanelContentTest, FromStateBySwitchAndPhase) {
  const std::string off = "Nothing is sent or received while it stays off.";
  struct Case {
    bool on;
    Phase phase;
    PanelContent expected;
  };
  // The switch wins over the phase: when it is off, the four phases give one and the same
  // collapsed value. When it is on, empty drops the list although the state passed in holds two
  // dizevus, while the other three phases keep the rows and change the sentence.
  const std::vector<Case> cases{
      {false, Phase::empty, PanelContent::collapsed(off)},
      {false, Phase::loading, PanelContent::collapsed(off)},
      {false, Phase::connected, PanelContent::collapsed(off)},
      {false, Phase::paused, PanelContent::collapsed(off)},
      {true, Phase::empty, PanelContent::expanded("No dizevus yet.", {})},
      {true, Phase::loading, PanelContent::expanded("Checking your dizevus\u2026", twoDizevus)},
      {true, Phase::connected, PanelContent::expanded("All quiet", twoDizevus)},
      {true, Phase::paused, PanelContent::expanded("Paused on this computer", twoDizevus)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PanelContent::from(state(c.on, c.phase, twoDizevus)), c.expected) << c.on << " " << caseName(c.phase);
  }
}

TEST(PanelContentTest, SpokenSummaries) {
  struct Case {
    ShellState state;
    std::string label;
  };
  // The parts are joined with a space and no full stop is added, hence "All quiet Design" next to
  // "No dizevus yet. No dizevus." The participants part comes from the stored names, so an entry
  // with assistants under its people but no names ends at "live".
  const std::vector<Case> cases{
      {state(false, Phase::connected, twoDizevus),
       "Corvane. This computer is off. Nothing is sent or received while it stays off. Toggle: turn on."},
      {state(true, Phase::empty, twoDizevus), "Corvane. No dizevus yet. No dizevus."},
      {state(true, Phase::loading, {}), "Corvane. Checking your dizevus\u2026 No dizevus."},
      {state(true, Phase::connected, twoDizevus),
       "Corvane. All quiet Design, 2 assistants, live, participants: Atlas, Birch. Review, 1 assistant, not reported"},
      {state(true, Phase::paused, {dizevu("Solo", 0)}), "Corvane. Paused on this computer Solo, 0 assistants, not reported"},
      // The count is the distinct assistants under the people, not the stored field.
      {state(true, Phase::connected,
             {dizevu("Five", 5, true, {}, {},
                     {person("You", Role::owner, true, {device("A", true, {ai("x", true, "1"), ai("y", true, "2")})})})}),
       "Corvane. All quiet Five, 2 assistants, live"},
      {state(true, Phase::connected,
             {dizevu("One", 9, true, {}, {},
                     {person("You", Role::owner, true, {device("A", true, {ai("x", true, "1")}), device("B", false, {ai("x", true, "1")})})})}),
       "Corvane. All quiet One, 1 assistant, live"},
  };
  // In "One" the stored count is 9 and the id "1" appears under devices A and B, so the label must
  // say 1: neither 9 nor 2.
  for (const Case& c : cases) EXPECT_EQ(PanelContent::from(c.state).accessibilityLabel(), c.label);
}

TEST(PanelContentTest, EqualityIgnoresNamesButNotOrder) {
  EXPECT_EQ(PanelContent::from(state(true, Phase::connected, twoDizevus, "Corvane Zedi", "This computer")),
            PanelContent::from(state(true, Phase::connected, twoDizevus, "Other", "Studio")));
  // The same two dizevus in the other order are different content, because the order is what the
  // panel shows.
  const std::vector<Dizevu> reversed{twoDizevus[1], twoDizevus[0]};
  EXPECT_NE(PanelContent::from(state(true, Phase::connected, twoDizevus)),
            PanelContent::from(state(true, Phase::connected, reversed)));
  // Same sentence and no rows on either side, so the two values differ only in being collapsed or
  // expanded, and equality must see that.
  EXPECT_NE(PanelContent::collapsed("All quiet"), PanelContent::expanded("All quiet", {}));
}

// The singular is for exactly one: zero takes the plural. Here liveness comes before the count,
// the reverse of the spoken summary of the whole panel.
TEST(PanelRowPresentationTest, AssistantsLabelAndLiveTexts) {
  EXPECT_EQ(PanelRowPresentation::assistantsLabel(dizevu("A", 1)), "1 AI");
  EXPECT_EQ(PanelRowPresentation::assistantsLabel(dizevu("A", 0)), "0 AIs");
  EXPECT_EQ(PanelRowPresentation::assistantsLabel(dizevu("A", 3)), "3 AIs");
  EXPECT_EQ(PanelRowPresentation::headerAccessibilityLabel(dizevu("Atlas", 2, true)), "Atlas, live, 2 AIs");
  EXPECT_EQ(PanelRowPresentation::headerAccessibilityLabel(dizevu("Atlas", 1, false)), "Atlas, not reported, 1 AI");
  EXPECT_EQ(PanelRowPresentation::liveText(dizevu("A", 0, true)), "Live");
  EXPECT_EQ(PanelRowPresentation::liveText(dizevu("A", 0, false)), "Not reported");
  EXPECT_EQ(PanelRowPresentation::participantStatus(ai("x", true)), "Available");
  EXPECT_EQ(PanelRowPresentation::participantStatus(ai("x", false)), "Not reported");
}

// Each source holds something different (a count of 7, the name "n1", the detail "detail", and p1
// and p2 under the people), so the result tells which source was used. The label follows the same
// choice and says 2, not 7.
TEST(PanelRowPresentationTest, DisplayAssistantsPreferPeopleThenDetailsThenNames) {
  const auto fromPeople = dizevu("D", 7, true, {"n1"}, {ai("detail")},
                                 {person("P", Role::member, false, {device("d1", false, {ai("p1", true, "1")}),
                                                                     device("d2", false, {ai("p2", false, "2")})})});
  EXPECT_EQ(PanelRowPresentation::displayAssistants(fromPeople),
            (std::vector<Participant>{ai("p1", true, "1"), ai("p2", false, "2")}));
  EXPECT_EQ(PanelRowPresentation::assistantsLabel(fromPeople), "2 AIs");

  // A person whose device holds no AI does not count as a source. The choice rests on the
  // assistants found, not on whether there are people, so it falls through to the details.
  const auto emptyDevices = dizevu("D", 0, true, {"n1"}, {ai("detail")},
                                    {person("P", Role::member, false, {device("d1", false, {})})});
  EXPECT_EQ(PanelRowPresentation::displayAssistants(emptyDevices), std::vector<Participant>{ai("detail")});

  // A bare name serves as both id and name and takes its liveness from the dizevu, which is why
  // both values of the flag are run.
  for (const bool live : {true, false}) {
    const auto names = dizevu("D", 0, live, {"n1", "n2"});
    EXPECT_EQ(PanelRowPresentation::displayAssistants(names),
              (std::vector<Participant>{Participant("n1", "n1", live, std::nullopt, false, true),
                                        Participant("n2", "n2", live, std::nullopt, false, true)}));
  }
  // A stored count of 3 makes up no rows, although the label of such a dizevu reads "3 AIs".
  EXPECT_TRUE(PanelRowPresentation::displayAssistants(dizevu("D", 3)).empty());
}

}  // namespace
}  // namespace ZozoridOziza
