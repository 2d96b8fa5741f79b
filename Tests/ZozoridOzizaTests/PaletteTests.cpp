/*
 * Pins down the hexadecimal colour parser, the colours of the palette roles, the type scale and
 * the merging of overrides with the system appearance. Most tests walk a table and print the
 * failing input or role. Expected colours are written as numbers and built by rgb, so they do not
 * depend on the parser under test.
 */
#include "ZozoridOziza/Palette.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ZozoridOziza {
namespace {

namespace Tokens = CorvaneDesignTokens::DesignTokens;

// Splits a 24-bit number into bytes: 0x0F6E6E gives 0x0F, then 0x0F6E cut down to 0x6E, then 0x6E.
// The narrowing casts drop the higher bits.
RGBColor rgb(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value)};
}

// The rows fix the order of the rules: the text must be seven characters long, the first is
// dropped unseen, and the rest is read as a hexadecimal number up to the first non-digit. Magenta,
// 0xFF00FF, is the result for a wrong length or when no digit is found.
TEST(PaletteTest, ColorFromHexVectors) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  };
  // Length counts characters as a reader sees them, not bytes, which the accented rows prove.
  // Short digit runs are not padded on the right: "#12GHIJ" gives 0x000012, not 0x120000. Some
  // literals are split in two because a \x escape would otherwise swallow the digits that follow
  // it.
  const std::vector<Case> cases{
      {"#0F6E6E", 0x0F6E6E},
      {"#FFFFFF", 0xFFFFFF},
      {"#000000", 0x000000},
      {"#abcdef", 0xABCDEF},
      {"0F6E6E", 0xFF00FF},       // six characters: no number sign
      {"#0F6E6E00", 0xFF00FF},    // nine characters, all digits valid
      {"", 0xFF00FF},
      {"#", 0xFF00FF},
      {"X0F6E6E", 0x0F6E6E},      // the first character is never examined
      {"00F6E6E", 0x0F6E6E},
      {"#12GHIJ", 0x000012},      // digits stop early: the digits read count
      {"#Z12345", 0xFF00FF},      // no digit at all
      {"# 12345", 0x012345},      // white space before the digits is skipped
      {"#\t12345", 0x012345},
      {"#0x1234", 0x001234},      // a hexadecimal prefix is accepted
      {"#0X12ab", 0x0012AB},
      {"#0xZZZZ", 0x000000},      // the zero of the prefix is a digit
      {"#      ", 0xFF00FF},      // nothing but white space
      {"#12345\xC3\xA9", 0x012345},  // the accented letter ends the digits
      {"\xC3\xA9" "123456", 0x123456},  // a first character of two bytes is dropped whole
      {"#12345e\xCC\x81", 0x12345E},   // "e" with a combining accent is one character: still 7
      {"#123456\xCC\x81", 0x123456},   // the accent joins the last digit: 7 characters
      {"#\xE2\x80\x83" "12345", 0x012345},  // an em space is white space too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colorFromHex(c.text), rgb(c.expected)) << c.text;
  }
}

TEST(PaletteTest, ComponentsAreFractionsOf255) {
  // 0x0F is 15 and 0x6E is 110. The text carries no alpha, so opacity is expected to be full.
  const RGBColor color = colorFromHex("#0F6E6E");
  EXPECT_DOUBLE_EQ(color.redComponent(), 15 / 255.0);
  EXPECT_DOUBLE_EQ(color.greenComponent(), 110 / 255.0);
  EXPECT_DOUBLE_EQ(color.blueComponent(), 110 / 255.0);
  EXPECT_DOUBLE_EQ(color.opacity(), 1.0);
}

TEST(PaletteTest, EveryTokenParsesToItsOwnDigits) {
  // The tokens are listed by hand; a new one is covered only once it is added here.
  for (const auto& pair : {Tokens::WarmSlate::surface, Tokens::WarmSlate::surfaceRaised, Tokens::WarmSlate::textPrimary,
                           Tokens::WarmSlate::textSecondary, Tokens::WarmSlate::textTertiary,
                           Tokens::WarmSlate::hairline, Tokens::WarmSlate::outline, Tokens::WarmSlate::wash,
                           Tokens::WarmSlate::accent, Tokens::WarmSlate::accentIncreased, Tokens::WarmSlate::good,
                           Tokens::WarmSlate::warn, Tokens::WarmSlate::danger}) {
    for (std::string_view text : {pair.light, pair.dark}) {
      // Reads the digits by a second route, std::stoul after dropping the number sign, so the
      // parser is not compared with itself.
      const auto value = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(1)), nullptr, 16));
      EXPECT_EQ(colorFromHex(text), rgb(value)) << text;
      // Magenta is also the parser's failure result, so a token of that colour could not be told
      // from a malformed one.
      EXPECT_NE(colorFromHex(text), RGBColor::magenta()) << text;
    }
  }
}

TEST(PaletteTest, RolesByAppearance) {
  // Role, then light, light increased, dark, dark increased.
  struct Row {
    const char* role;
    // A pointer to a const member function lets one loop read each role from all four palettes.
    RGBColor (Palette::*read)() const;
    std::uint32_t light, lightIncreased, dark, darkIncreased;
  };
  // Only tertiaryReadable and accent react to increased contrast. The first then takes the value
  // of textSecondary, 0x544D48 in light and 0xB0A8A2 in dark; the other roles must repeat their
  // normal colour.
  const std::vector<Row> rows{
      {"surface", &Palette::surface, 0xFCFBFA, 0xFCFBFA, 0x181514, 0x181514},
      {"surfaceRaised", &Palette::surfaceRaised, 0xFFFFFF, 0xFFFFFF, 0x201C1A, 0x201C1A},
      {"textPrimary", &Palette::textPrimary, 0x1D1917, 0x1D1917, 0xF4F1EF, 0xF4F1EF},
      {"textSecondary", &Palette::textSecondary, 0x544D48, 0x544D48, 0xB0A8A2, 0xB0A8A2},
      {"tertiaryReadable", &Palette::tertiaryReadable, 0x675F59, 0x544D48, 0x9E958F, 0xB0A8A2},
      {"outline", &Palette::outline, 0x837B74, 0x837B74, 0x7E766F, 0x7E766F},
      {"wash", &Palette::wash, 0xF7F4F1, 0xF7F4F1, 0x1D1917, 0x1D1917},
      {"accent", &Palette::accent, 0x0F6E6E, 0x0A5757, 0x3FB5AE, 0x63C4C4},
      {"good", &Palette::good, 0x1B7F4B, 0x1B7F4B, 0x48C184, 0x48C184},
      {"danger", &Palette::danger, 0xA8322A, 0xA8322A, 0xFF7A6E, 0xFF7A6E},
  };
  const Palette light{ColorScheme::light, false}, lightIncreased{ColorScheme::light, true};
  const Palette dark{ColorScheme::dark, false}, darkIncreased{ColorScheme::dark, true};
  for (const Row& row : rows) {
    EXPECT_EQ((light.*row.read)(), rgb(row.light)) << row.role;
    EXPECT_EQ((lightIncreased.*row.read)(), rgb(row.lightIncreased)) << row.role;
    EXPECT_EQ((dark.*row.read)(), rgb(row.dark)) << row.role;
    EXPECT_EQ((darkIncreased.*row.read)(), rgb(row.darkIncreased)) << row.role;
  }
  // These two tokens have no row above, so they are read through color() directly, one in each
  // scheme.
  EXPECT_EQ(dark.color(Tokens::WarmSlate::warn), rgb(0xE3A83F));
  EXPECT_EQ(light.color(Tokens::WarmSlate::hairline), rgb(0xEAE6E2));
}

TEST(PaletteTest, TypeScaleTable) {
  const std::vector<std::pair<DynamicTypeSize, double>> table{
      {DynamicTypeSize::xSmall, 0.82},         {DynamicTypeSize::small, 0.88},
      {DynamicTypeSize::medium, 0.94},         {DynamicTypeSize::large, 1.0},
      {DynamicTypeSize::xLarge, 1.06},         {DynamicTypeSize::xxLarge, 1.12},
      {DynamicTypeSize::xxxLarge, 1.18},       {DynamicTypeSize::accessibility1, 1.4},
      {DynamicTypeSize::accessibility2, 1.7},  {DynamicTypeSize::accessibility3, 2.0},
      {DynamicTypeSize::accessibility4, 2.5},  {DynamicTypeSize::accessibility5, 3.0},
  };
  // Compared exactly, without tolerance, so a factor that is computed and off by a rounding error
  // fails.
  for (const auto& [size, factor] : table) EXPECT_EQ(TypeScale::factor(size), factor) << static_cast<int>(size);
  // A value outside the listed sizes falls back to 1.0, the factor of large.
  EXPECT_EQ(TypeScale::factor(static_cast<DynamicTypeSize>(42)), 1.0);
  EXPECT_EQ(PanelCeiling::width, 320);
  EXPECT_EQ(PanelCeiling::height, 600);
}

}  // namespace
}  // namespace ZozoridOziza

namespace ZozoridOziza {
namespace {

TEST(PaletteTest, OverridesWinOverTheEnvironment) {
  // The two systems differ in scheme, contrast and size, so a value taken from the wrong source
  // shows. By the type scale, large stands for 1.0 and accessibility5 for 3.0.
  const AppearanceEnvironment lightSystem{ColorScheme::light, false, DynamicTypeSize::large};
  const AppearanceEnvironment darkBigSystem{ColorScheme::dark, true, DynamicTypeSize::accessibility5};
  EXPECT_EQ(ResolvedAppearance::resolve({}, lightSystem), (ResolvedAppearance{{ColorScheme::light, false}, 1.0}));
  EXPECT_EQ(ResolvedAppearance::resolve({}, darkBigSystem), (ResolvedAppearance{{ColorScheme::dark, true}, 3.0}));
  // Sets all three against the opposite system: xSmall brings the factor to 0.82.
  const AppearanceOverrides all{ColorScheme::dark, true, DynamicTypeSize::xSmall};
  EXPECT_EQ(ResolvedAppearance::resolve(all, lightSystem), (ResolvedAppearance{{ColorScheme::dark, true}, 0.82}));
  // False and large must count as set values. If they were taken for "no override", the dark
  // system's contrast and its factor 3.0 would come through.
  const AppearanceOverrides lightNormal{ColorScheme::light, false, DynamicTypeSize::large};
  EXPECT_EQ(ResolvedAppearance::resolve(lightNormal, darkBigSystem),
            (ResolvedAppearance{{ColorScheme::light, false}, 1.0}));
  // Each override stands alone.
  EXPECT_EQ(ResolvedAppearance::resolve({std::nullopt, false, std::nullopt}, darkBigSystem),
            (ResolvedAppearance{{ColorScheme::dark, false}, 3.0}));
}

}  // namespace
}  // namespace ZozoridOziza
