#pragma once

#include <string_view>

namespace CorvaneDesignTokens::DesignTokens {

// The single source of the visual constants of the secondary windows and the menu-bar panel. Colours
// stay text ("#" and six upper-case hex digits) so that this library needs no UI framework; the
// palette turns a pair into a drawable colour for the appearance in effect.

// One colour for the light appearance and one for the dark.
struct ThemePair {
  std::string_view light;
  std::string_view dark;
};

// Spacing steps, in points.
namespace Space {
inline constexpr double xs = 4;
inline constexpr double sm = 8;
inline constexpr double md = 12;
inline constexpr double lg = 20;
inline constexpr double xl = 32;
inline constexpr double xxl = 48;
inline constexpr double xxxl = 72;
}  // namespace Space

// Corner radii, in points.
namespace Radius {
inline constexpr double control = 10;
inline constexpr double card = 18;
inline constexpr double sheet = 24;
inline constexpr double pill = 999;
}  // namespace Radius

// Fixed sizes, in points.
namespace Size {
inline constexpr double popoverMaxWidthPt = 320;
inline constexpr double popoverMaxHeightPt = 600;
inline constexpr double hitTargetMinPt = 28;
inline constexpr double iconInlinePt = 14;
inline constexpr double iconStatusPt = 10;
}  // namespace Size

// Font sizes in points at the standard text size; views multiply them by the type-scale factor.
namespace TypeSize {
inline constexpr double display = 28;
inline constexpr double title = 20;
inline constexpr double heading = 15;
inline constexpr double body = 13;
inline constexpr double label = 12;
inline constexpr double caption = 11;
inline constexpr double mono = 12;
}  // namespace TypeSize

// Animation durations, in milliseconds.
namespace Motion {
inline constexpr double instantMs = 0;
inline constexpr double quickMs = 120;
inline constexpr double gentleMs = 220;

// 0 when the person asked the system to reduce motion, else the duration unchanged (same unit, no
// clamping).
constexpr double resolved(double duration, bool reduceMotion) { return reduceMotion ? 0 : duration; }
}  // namespace Motion

// The warm-slate colour pairs. `hairline` and `warn` belong to the set although no palette role draws
// with them.
namespace WarmSlate {
inline constexpr ThemePair surface{"#FCFBFA", "#181514"};
inline constexpr ThemePair surfaceRaised{"#FFFFFF", "#201C1A"};
inline constexpr ThemePair textPrimary{"#1D1917", "#F4F1EF"};
inline constexpr ThemePair textSecondary{"#544D48", "#B0A8A2"};
inline constexpr ThemePair textTertiary{"#675F59", "#9E958F"};
inline constexpr ThemePair hairline{"#EAE6E2", "#2E2825"};
inline constexpr ThemePair outline{"#837B74", "#7E766F"};
inline constexpr ThemePair wash{"#F7F4F1", "#1D1917"};
inline constexpr ThemePair accent{"#0F6E6E", "#3FB5AE"};
inline constexpr ThemePair accentIncreased{"#0A5757", "#63C4C4"};
inline constexpr ThemePair good{"#1B7F4B", "#48C184"};
inline constexpr ThemePair warn{"#6B4300", "#E3A83F"};
inline constexpr ThemePair danger{"#A8322A", "#FF7A6E"};
}  // namespace WarmSlate

}  // namespace CorvaneDesignTokens::DesignTokens
