/*
 * Turns named colours, an appearance and button styles into the numbers a view paints with. The
 * appearance is settled first, from the desktop setting or the window's lightness, and is then
 * handed by the caller to the colour lookups. Three palette colours are built on the desktop
 * colours, and a button's fill runs from its style through its look to the palette. No state is
 * kept between calls, so the same arguments give the same result in whatever order they are asked.
 */
#include "ZozoridOziza/DizevuLook.hpp"

namespace ZozoridOziza {

// An absent setting compares unequal to both numbers, so it falls through to the lightness just as
// 0 or 3 does. A lightness of exactly 0.5 counts as light.
Appearance appearanceFrom(std::optional<std::uint32_t> portalColorScheme, double windowLightness) {
  if (portalColorScheme == 1u) return Appearance::dark;
  if (portalColorScheme == 2u) return Appearance::light;
  return windowLightness < 0.5 ? Appearance::dark : Appearance::light;
}

RGBA systemColour(SystemColour colour, Appearance appearance) {
  const bool dark = appearance == Appearance::dark;
  switch (colour) {
    case SystemColour::windowBackground:
      return dark ? RGBA{50 / 255.0, 50 / 255.0, 50 / 255.0, 1} : RGBA{236 / 255.0, 236 / 255.0, 236 / 255.0, 1};
    case SystemColour::controlBackground:
    case SystemColour::textBackground:
      return dark ? RGBA{30 / 255.0, 30 / 255.0, 30 / 255.0, 1} : RGBA{1, 1, 1, 1};
    case SystemColour::separator: return dark ? RGBA{1, 1, 1, 0.1} : RGBA{0, 0, 0, 0.1};
    case SystemColour::primaryText: return dark ? RGBA{1, 1, 1, 0.85} : RGBA{0, 0, 0, 0.85};
    case SystemColour::secondaryText: return dark ? RGBA{1, 1, 1, 0.55} : RGBA{0, 0, 0, 0.5};
    case SystemColour::red:
      return dark ? RGBA{1, 69 / 255.0, 58 / 255.0, 1} : RGBA{1, 59 / 255.0, 48 / 255.0, 1};
  }
  // Reached only by a value outside the enumeration: opaque black, since alpha defaults to 1.
  return {};
}

namespace DizevuLook {

RGBA colour(Colour colour, Appearance appearance) {
  switch (colour) {
    case Colour::accent: return {0.12, 0.62, 0.59, 1};
    case Colour::accentSoft: return {0.12, 0.62, 0.59, 0.17};
    case Colour::good: return {0.19, 0.74, 0.50, 1};
    case Colour::warning: return {0.86, 0.60, 0.16, 1};
    case Colour::warningDot: return {0.94, 0.66, 0.22, 1};
    case Colour::warningSoft: return {0.86, 0.60, 0.16, 0.18};
    case Colour::surface: return systemColour(SystemColour::controlBackground, appearance).withOpacity(0.58);
    // The separator already has opacity 0.1 and the two multiply: raised ends at 0.1 × 0.16 =
    // 0.016 and outline at 0.1 × 0.52 = 0.052.
    case Colour::raised: return systemColour(SystemColour::separator, appearance).withOpacity(0.16);
    case Colour::outline: return systemColour(SystemColour::separator, appearance).withOpacity(0.52);
  }
  return {};
}

std::string_view caseName(Colour colour) {
  switch (colour) {
    case Colour::accent: return "accent";
    case Colour::accentSoft: return "accentSoft";
    case Colour::good: return "good";
    case Colour::warning: return "warning";
    case Colour::warningDot: return "warningDot";
    case Colour::warningSoft: return "warningSoft";
    case Colour::surface: return "surface";
    case Colour::raised: return "raised";
    case Colour::outline: return "outline";
  }
  return "accent";
}

}  // namespace DizevuLook

DizevuButtonLook buttonLook(DizevuButtonStyle style) {
  using Text = DizevuButtonLook::Text;
  using DizevuLook::Colour;
  switch (style) {
    // The values are positional and follow the member order of DizevuButtonLook, so reordering
    // that struct silently changes these rows wherever the types still fit.
    case DizevuButtonStyle::primary: return {14, Text::textBackground, 16, 44, Colour::accent, 0.75, 12, false};
    case DizevuButtonStyle::secondary: return {14, Text::inherited, 16, 44, Colour::surface, 0.7, 12, true};
    case DizevuButtonStyle::soft: return {13, Text::accent, 11, 36, Colour::accentSoft, 0.72, 10, false};
    case DizevuButtonStyle::compact: return {12, Text::inherited, 10, 34, Colour::surface, 0.7, 9, true};
  }
  return {14, Text::textBackground, 16, 44, Colour::accent, 0.75, 12, false};
}

RGBA buttonFill(DizevuButtonStyle style, bool pressed, Appearance appearance) {
  const auto look = buttonLook(style);
  // Pressing scales the opacity the fill already has: soft goes from 0.17 to 0.17 × 0.72 = 0.1224.
  return DizevuLook::colour(look.fill, appearance).withOpacity(pressed ? look.pressedOpacity : 1.0);
}

}  // namespace ZozoridOziza
