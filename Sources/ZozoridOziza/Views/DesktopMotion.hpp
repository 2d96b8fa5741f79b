#pragma once

#include <memory>
#include <optional>

namespace ZozoridOziza::Views {

// The desktop's own answer to "should interfaces move?". Qt's platform themes here do not pass it
// on, so it is read where the desktops keep it.
class DesktopMotionSettings {
 public:
  virtual ~DesktopMotionSettings() = default;
  // GNOME's "enable-animations" of org.gnome.desktop.interface, when that schema is installed.
  virtual std::optional<bool> gnomeAnimationsEnabled() const = 0;
  // KDE's animation speed ("AnimationDurationFactor" of the [KDE] group of kdeglobals), when the
  // person has set it; 0 means no animation.
  virtual std::optional<double> kdeAnimationDurationFactor() const = 0;
};

// Reads GNOME's setting through GSettings and KDE's from $XDG_CONFIG_HOME/kdeglobals.
class SystemDesktopMotionSettings final : public DesktopMotionSettings {
 public:
  std::optional<bool> gnomeAnimationsEnabled() const override;
  std::optional<double> kdeAnimationDurationFactor() const override;
};

// True when either desktop asks for no animation; with neither setting to read, motion stays on.
bool desktopReducesMotion(const DesktopMotionSettings& settings);

}  // namespace ZozoridOziza::Views
