#pragma once

namespace ZozoridOziza {

// The login item's state as launch at login sees it: on (the autostart entry is in place), off (no
// entry, or one that is hidden), or waiting for the person's approval in the system settings (a
// state the desktop's autostart never reports, kept so that the decisions stay whole).
enum class LaunchAtLoginServiceState { enabled, disabled, requiresApproval };

enum class LaunchAtLoginAction { none, registerItem, unregisterItem };

// What restoring the setting decides: the switch's value, what to do with the login item, and
// whether the person has to allow the item first.
struct LaunchAtLoginRestoration {
  bool displayedEnabled = false;
  LaunchAtLoginAction action = LaunchAtLoginAction::none;
  bool requiresApproval = false;

  bool operator==(const LaunchAtLoginRestoration&) const = default;
};

// The pure decision table behind restoring launch at login. Launch at login is on by default: an
// absent preference counts as a stored "on".
namespace LaunchAtLoginPolicy {

LaunchAtLoginRestoration restore(bool hasStoredPreference, bool storedEnabled, LaunchAtLoginServiceState serviceState);

}  // namespace LaunchAtLoginPolicy

// "none", "register", "unregister" for logs and test names.
const char* caseName(LaunchAtLoginAction action);
// "enabled", "disabled", "requiresApproval".
const char* caseName(LaunchAtLoginServiceState state);

}  // namespace ZozoridOziza
