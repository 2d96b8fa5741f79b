/*
 * Checks the decision made from a stored launch-at-login preference and the state the service
 * reports. The table crosses no preference, stored on and stored off with the three service
 * states, and each result is compared as a whole with the expected restoration.
 */
#include "ZozoridOziza/LaunchAtLoginPolicy.hpp"

#include <gtest/gtest.h>

namespace ZozoridOziza {
namespace {

using A = LaunchAtLoginAction;
using S = LaunchAtLoginServiceState;

TEST(LaunchAtLoginPolicyTest, DecisionTableForEveryStoredPreferenceAndServiceState) {
  struct Row {
    bool hasStored;
    bool stored;
    S service;
    LaunchAtLoginRestoration expected;
  };
  // In the first three rows stored is false, yet they expect the same as stored on, so hasStored
  // has to be consulted first. With stored off, only an enabled service leads to an action.
  const Row rows[] = {
      // No preference counts as a stored "on".
      {false, false, S::enabled, {true, A::none, false}},
      {false, false, S::disabled, {true, A::registerItem, false}},
      {false, false, S::requiresApproval, {false, A::none, true}},
      {true, true, S::enabled, {true, A::none, false}},
      {true, true, S::disabled, {true, A::registerItem, false}},
      {true, true, S::requiresApproval, {false, A::none, true}},
      {true, false, S::enabled, {false, A::unregisterItem, false}},
      {true, false, S::disabled, {false, A::none, false}},
      {true, false, S::requiresApproval, {false, A::none, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.hasStored ? (row.stored ? "stored on" : "stored off") : "none") + " / " +
                 caseName(row.service));
    EXPECT_EQ(LaunchAtLoginPolicy::restore(row.hasStored, row.stored, row.service), row.expected)
        << caseName(LaunchAtLoginPolicy::restore(row.hasStored, row.stored, row.service).action);
  }
}

}  // namespace
}  // namespace ZozoridOziza
