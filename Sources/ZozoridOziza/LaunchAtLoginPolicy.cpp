/*
 * Turns the stored preference and the login item's state into the switch's value and an action for
 * the item, and gives the enum values fixed names. It returns the decision and does not touch the
 * item.
 */
#include "ZozoridOziza/LaunchAtLoginPolicy.hpp"

namespace ZozoridOziza {

LaunchAtLoginRestoration LaunchAtLoginPolicy::restore(bool hasStoredPreference, bool storedEnabled,
                                                      LaunchAtLoginServiceState serviceState) {
  // With no stored preference, `storedEnabled` is ignored even when it is false.
  const bool wanted = !hasStoredPreference || storedEnabled;
  switch (serviceState) {
    case LaunchAtLoginServiceState::enabled:
      return wanted ? LaunchAtLoginRestoration{true, LaunchAtLoginAction::none, false}
                    : LaunchAtLoginRestoration{false, LaunchAtLoginAction::unregisterItem, false};
    case LaunchAtLoginServiceState::disabled:
      return wanted ? LaunchAtLoginRestoration{true, LaunchAtLoginAction::registerItem, false}
                    : LaunchAtLoginRestoration{false, LaunchAtLoginAction::none, false};
    case LaunchAtLoginServiceState::requiresApproval:
      // Wanted or not, the item is left as it is; a wanted one shows as off with the approval flag
      // raised.
      return wanted ? LaunchAtLoginRestoration{false, LaunchAtLoginAction::none, true}
                    : LaunchAtLoginRestoration{false, LaunchAtLoginAction::none, false};
  }
  // Reached only by a value outside the enumerators.
  return {};
}

const char* caseName(LaunchAtLoginAction action) {
  switch (action) {
    case LaunchAtLoginAction::none: return "none";
    case LaunchAtLoginAction::registerItem: return "register";
    case LaunchAtLoginAction::unregisterItem: return "unregister";
  }
  return "none";
}

const char* caseName(LaunchAtLoginServiceState state) {
  switch (state) {
    case LaunchAtLoginServiceState::enabled: return "enabled";
    case LaunchAtLoginServiceState::disabled: return "disabled";
    case LaunchAtLoginServiceState::requiresApproval: return "requiresApproval";
  }
  return "disabled";
}

}  // namespace ZozoridOziza
