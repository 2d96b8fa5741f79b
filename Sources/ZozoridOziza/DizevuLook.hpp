#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ZozoridOziza {

// Light or dark: from the desktop's colour-scheme setting (the XDG desktop portal's
// "org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers light) when it states a
// preference, else from the lightness of the window colour of the palette in use.
enum class Appearance { light, dark };
Appearance appearanceFrom(std::optional<std::uint32_t> portalColorScheme, double windowLightness);

// A colour as red, green, blue and opacity, each 0…1 (sRGB).
struct RGBA {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  // Opacities multiply: a colour that has one and is given another ends with their product.
  constexpr RGBA withOpacity(double opacity) const { return {red, green, blue, alpha * opacity}; }
  bool operator==(const RGBA&) const = default;
};

// The desktop colours the popover is built on, for each appearance (the values of the platform the
// popover was first drawn on, so that it looks the same everywhere).
enum class SystemColour {
  windowBackground,
  controlBackground,
  separator,
  textBackground,
  primaryText,
  secondaryText,
  red,
};
RGBA systemColour(SystemColour colour, Appearance appearance);

// The popover's palette. The sRGB colours are fixed; surface, raised and outline are system colours
// at an opacity and follow the appearance.
namespace DizevuLook {
enum class Colour { accent, accentSoft, good, warning, warningDot, warningSoft, surface, raised, outline };
RGBA colour(Colour colour, Appearance appearance);
std::string_view caseName(Colour colour);
}  // namespace DizevuLook

// The popover's four button looks. Sizes in points; the text size is multiplied by the type scale.
enum class DizevuButtonStyle { primary, secondary, soft, compact };

struct DizevuButtonLook {
  double textSize;
  // The text colour: a system colour (primary: the text background), the accent (soft), or nothing
  // for the inherited foreground.
  enum class Text { textBackground, accent, inherited } text;
  double sideInset;
  double minimumHeight;
  DizevuLook::Colour fill;
  double pressedOpacity;
  double cornerRadius;
  bool outlined;  // the outline overlay of the same radius, kept while pressed
};
DizevuButtonLook buttonLook(DizevuButtonStyle style);
// The fill of a button of that style, pressed or not.
RGBA buttonFill(DizevuButtonStyle style, bool pressed, Appearance appearance);

}  // namespace ZozoridOziza
