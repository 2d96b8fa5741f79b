#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "CorvaneDesignTokens/Tokens.hpp"
#include "ZozoridOziza/DynamicTypeSize.hpp"

namespace ZozoridOziza {

// The appearance a view draws in.
enum class ColorScheme { light, dark };

// An opaque sRGB colour, 8 bits per channel.
struct RGBColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  bool operator==(const RGBColor&) const = default;

  double redComponent() const { return red / 255.0; }
  double greenComponent() const { return green / 255.0; }
  double blueComponent() const { return blue / 255.0; }
  double opacity() const { return 1.0; }

  // The colour drawn when a colour text cannot be read.
  static constexpr RGBColor magenta() { return {0xFF, 0x00, 0xFF}; }
};

// Reads a colour text such as "#0F6E6E". The first character is dropped unexamined; the rest is read
// the way a text scanner reads a hexadecimal number (leading white space skipped, an optional "0x",
// the digits up to the first other character). A text that is not exactly 7 characters long, or whose
// rest holds no digit, gives magenta; it never fails.
RGBColor colorFromHex(std::string_view text);

// The colour roles of the secondary windows for one appearance. Nothing is cached: each read resolves
// its token afresh.
struct Palette {
  ColorScheme scheme = ColorScheme::light;
  bool increasedContrast = false;

  bool operator==(const Palette&) const = default;

  // The pair's dark colour in the dark scheme, its light colour otherwise.
  RGBColor color(const CorvaneDesignTokens::DesignTokens::ThemePair& pair) const;

  RGBColor surface() const;
  RGBColor surfaceRaised() const;
  RGBColor textPrimary() const;
  RGBColor textSecondary() const;
  RGBColor tertiaryReadable() const;  // the secondary text colour under increased contrast
  RGBColor outline() const;
  RGBColor wash() const;
  RGBColor accent() const;            // the stronger accent under increased contrast
  RGBColor good() const;
  RGBColor danger() const;
};

namespace TypeScale {
// The factor by which views multiply their font sizes: 0.82 for the smallest size, 1.0 at the
// default, 3.0 at the largest accessibility size; 1.0 for a size the table does not name.
double factor(DynamicTypeSize size);
}  // namespace TypeScale

// What a view of the secondary windows draws with: a palette and a type scale, each from the
// creator's override when given and from the system's setting otherwise. Worked out afresh whenever
// the view is drawn, so that an absent override follows the system as it changes.
struct AppearanceOverrides {
  std::optional<ColorScheme> scheme;
  std::optional<bool> increasedContrast;
  std::optional<DynamicTypeSize> typeSize;

  bool operator==(const AppearanceOverrides&) const = default;
};

// The system's side of the appearance.
struct AppearanceEnvironment {
  ColorScheme scheme = ColorScheme::light;
  bool increasedContrast = false;
  DynamicTypeSize typeSize = DynamicTypeSize::large;

  bool operator==(const AppearanceEnvironment&) const = default;
};

struct ResolvedAppearance {
  Palette palette;
  double scale = 1.0;

  bool operator==(const ResolvedAppearance&) const = default;

  static ResolvedAppearance resolve(const AppearanceOverrides& overrides, const AppearanceEnvironment& environment);
};

// The panel's fixed width and its maximal height, in points.
namespace PanelCeiling {
inline constexpr double width = 320;
inline constexpr double height = 600;
}  // namespace PanelCeiling

}  // namespace ZozoridOziza
