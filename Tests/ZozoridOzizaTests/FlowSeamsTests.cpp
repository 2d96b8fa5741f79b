/*
 * Checks the small value types behind the setup flows: the step a provider finding asks of the
 * user, whether a custody report names a last signer, and how findings compare and hash. The cases
 * need no shared state and can run in any order.
 */
#include "ZozoridOziza/FlowSeams.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace ZozoridOziza {
namespace {

using Finding = ProviderReport::Finding;

TEST(FlowSeamsTest, AttentionStepForEachFinding) {
  struct Case {
    std::string client;
    Finding finding;
    std::optional<AttentionStep> expected;
  };
  const std::vector<Case> cases{
      {"Codex", Finding::ready, std::nullopt},
      {"", Finding::ready, std::nullopt},
      {"Codex", Finding::clientMissing, AttentionStep{"Codex isn't installed on this computer.", "Install Codex"}},
      {"Claude Code", Finding::loginMissing, AttentionStep{"Claude Code needs you to sign in.", "Sign in"}},
      {"Codex", Finding::reconnectNeeded, AttentionStep{"Codex needs to reconnect.", "Continue"}},
      // The name goes in unchanged: an empty one leaves the leading blank and the trailing one.
      {"", Finding::clientMissing, AttentionStep{" isn't installed on this computer.", "Install "}},
      {" \"Odd\" ", Finding::reconnectNeeded, AttentionStep{" \"Odd\"  needs to reconnect.", "Continue"}},
  };
  // A ready client gives no step whatever its name, so the expected value is an empty optional
  // there. The other findings put the name into a fixed sentence.
  for (const Case& c : cases) {
    EXPECT_EQ(AttentionStep::forReport({c.client, c.finding}), c.expected) << c.client;
  }
}

TEST(FlowSeamsTest, CustodyReportLastSignerAndEquality) {
  EXPECT_FALSE((CustodyReport{{}, {"Atlas"}}).isLastSignerAnywhere());
  EXPECT_FALSE((CustodyReport{{}, {}}).isLastSignerAnywhere());
  // Only the first list decides: a name in the second list alone does not make a last signer.
  EXPECT_TRUE((CustodyReport{{"Atlas"}, {}}).isLastSignerAnywhere());
  // The lists compare element by element, so the same names in another order make a different
  // report.
  EXPECT_NE((CustodyReport{{"A", "B"}, {}}), (CustodyReport{{"B", "A"}, {}}));
  EXPECT_EQ((CustodyReport{{"A"}, {"B"}}), (CustodyReport{{"A"}, {"B"}}));
  EXPECT_NE((CustodyReport{{"A"}, {"B"}}), (CustodyReport{{"A"}, {}}));
}

TEST(FlowSeamsTest, FindingsHashByPosition) {
  const std::unordered_set<Finding> all{Finding::ready, Finding::clientMissing, Finding::loginMissing,
                                        Finding::reconnectNeeded};
  // Four entries in the set mean that no two findings are equal. The numeric values are pinned
  // below, so inserting or reordering an enumerator breaks this test.
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(static_cast<int>(Finding::ready), 0);
  EXPECT_EQ(static_cast<int>(Finding::reconnectNeeded), 3);
  EXPECT_NE((ProviderReport{"Codex", Finding::ready}), (ProviderReport{"Codex", Finding::loginMissing}));
}

}  // namespace
}  // namespace ZozoridOziza
