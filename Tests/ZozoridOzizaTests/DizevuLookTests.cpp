/*
 * Pins the numbers behind the look: text scale steps, palette colours, button measures, the choice
 * between light and dark, and the geometry of the mark. The functions are called directly with
 * plain values, so no window or desktop setting is involved. Most numbers are compared exactly; a
 * tolerance is used where the expected value comes out of floating-point arithmetic.
 */
#include <gtest/gtest.h>

#include "ZozoridOziza/DizevuLook.hpp"
#include "ZozoridOziza/DizevuMark.hpp"
#include "ZozoridOziza/DynamicTypeSize.hpp"

namespace {

using namespace ZozoridOziza;

TEST(DizevuLookTest, TypeScaleTable) {
  // The factors are checked in both directions: size to factor, then a font of that factor back to
  // its size. Two steps with equal factors would break the way back.
  const std::pair<DynamicTypeSize, double> table[] = {
      {DynamicTypeSize::xSmall, 0.82},         {DynamicTypeSize::small, 0.88},
      {DynamicTypeSize::medium, 0.94},         {DynamicTypeSize::large, 1.0},
      {DynamicTypeSize::xLarge, 1.06},         {DynamicTypeSize::xxLarge, 1.12},
      {DynamicTypeSize::xxxLarge, 1.18},       {DynamicTypeSize::accessibility1, 1.4},
      {DynamicTypeSize::accessibility2, 1.7},  {DynamicTypeSize::accessibility3, 2.0},
      {DynamicTypeSize::accessibility4, 2.5},  {DynamicTypeSize::accessibility5, 3.0},
  };
  for (const auto& [size, factor] : table) {
    SCOPED_TRACE(std::string(caseName(size)));
    EXPECT_EQ(typeScale(size), factor);
    // The step found for a font of exactly that factor's size is the step itself.
    EXPECT_EQ(dynamicTypeSizeForFontPixelSize(factor * 40.0 / 3.0), size);
  }
  // A value outside the enumeration gets the neutral factor instead of failing.
  EXPECT_EQ(typeScale(static_cast<DynamicTypeSize>(99)), 1.0);
  // Zero and negative sizes describe no font, so they fall back to large, whereas an oversized
  // font ends at the last step.
  EXPECT_EQ(dynamicTypeSizeForFontPixelSize(0), DynamicTypeSize::large);
  EXPECT_EQ(dynamicTypeSizeForFontPixelSize(-3), DynamicTypeSize::large);
  EXPECT_EQ(dynamicTypeSizeForFontPixelSize(1000), DynamicTypeSize::accessibility5);
  // 14.6667 divided by 13.3333 is 1.1, which lies nearer to 1.12 than to 1.06.
  EXPECT_EQ(dynamicTypeSizeForFontPixelSize(14.6667), DynamicTypeSize::xxLarge);  // 11 pt at 96 dpi
}

TEST(DizevuLookTest, Palette) {
  EXPECT_EQ(DizevuLook::colour(DizevuLook::Colour::accent, Appearance::light), (RGBA{0.12, 0.62, 0.59, 1}));
  EXPECT_EQ(DizevuLook::colour(DizevuLook::Colour::accentSoft, Appearance::dark), (RGBA{0.12, 0.62, 0.59, 0.17}));
  EXPECT_EQ(DizevuLook::colour(DizevuLook::Colour::warningSoft, Appearance::light), (RGBA{0.86, 0.60, 0.16, 0.18}));
  EXPECT_EQ(DizevuLook::colour(DizevuLook::Colour::surface, Appearance::light), (RGBA{1, 1, 1, 0.58}));
  // The raised and outline opacities are products, 0.016 and 0.052, so the comparison allows for
  // rounding in the last digits.
  EXPECT_DOUBLE_EQ(DizevuLook::colour(DizevuLook::Colour::raised, Appearance::light).alpha, 0.1 * 0.16);
  EXPECT_DOUBLE_EQ(DizevuLook::colour(DizevuLook::Colour::outline, Appearance::dark).alpha, 0.1 * 0.52);
  EXPECT_EQ(DizevuLook::colour(DizevuLook::Colour::outline, Appearance::dark).red, 1.0);
}

TEST(DizevuLookTest, ButtonLooksAndPressedFills) {
  // Pressing lowers the opacity: 0.406 is 0.7 of the 0.58 that the surface colour has in light,
  // and a primary button drops from 1 to 0.75.
  EXPECT_DOUBLE_EQ(buttonFill(DizevuButtonStyle::secondary, true, Appearance::light).alpha, 0.406);
  EXPECT_DOUBLE_EQ(buttonFill(DizevuButtonStyle::soft, true, Appearance::light).alpha, 0.1224);
  EXPECT_DOUBLE_EQ(buttonFill(DizevuButtonStyle::primary, true, Appearance::light).alpha, 0.75);
  EXPECT_DOUBLE_EQ(buttonFill(DizevuButtonStyle::primary, false, Appearance::dark).alpha, 1.0);
  const auto primary = buttonLook(DizevuButtonStyle::primary);
  EXPECT_EQ(primary.textSize, 14);
  EXPECT_EQ(primary.sideInset, 16);
  EXPECT_EQ(primary.minimumHeight, 44);
  EXPECT_EQ(primary.cornerRadius, 12);
  EXPECT_FALSE(primary.outlined);
  const auto compact = buttonLook(DizevuButtonStyle::compact);
  EXPECT_EQ(compact.textSize, 12);
  EXPECT_EQ(compact.minimumHeight, 34);
  EXPECT_TRUE(compact.outlined);
  EXPECT_EQ(buttonLook(DizevuButtonStyle::soft).text, DizevuButtonLook::Text::accent);
}

// The first argument is the desktop portal's colour scheme, where 1 prefers dark and 2 prefers
// light, and it overrides the lightness in the second. With 0, no answer or an unknown value such
// as 7, the lightness decides: 0.1 and 0.2 give dark, 0.9 gives light.
TEST(DizevuLookTest, AppearanceFromThePortalElseThePalette) {
  EXPECT_EQ(appearanceFrom(1u, 0.9), Appearance::dark);
  EXPECT_EQ(appearanceFrom(2u, 0.1), Appearance::light);
  EXPECT_EQ(appearanceFrom(0u, 0.1), Appearance::dark);
  EXPECT_EQ(appearanceFrom(std::nullopt, 0.9), Appearance::light);
  EXPECT_EQ(appearanceFrom(7u, 0.2), Appearance::dark);
}

TEST(DizevuMarkTest, PathVectors) {
  using Point = DizevuMarkShape::Point;
  struct Case {
    const char* what;
    DizevuMarkShape::Rect rect;
    DizevuMarkShape::Path path;
  };
  // Points are fractions of the rectangle, except that the outer ends stay inside by half the
  // stroke. The stroke is 0.11 of the shorter side and at least 1: 100 gives 11 and an inset of
  // 5.5, 200 x 50 gives 2.75, and 5 would give 0.55, so 1 applies and the inset is 0.5. The status
  // image rectangle starts at 1.5 and is 15 wide, so its left end is 1.5 + 0.825 = 2.325.
  const Case cases[] = {
      {"100 x 100", {0, 0, 100, 100}, {{5.5, 42}, {50, 2}, {94.5, 42}, {30, 36}, {30, 94.5}, {70, 36}, {70, 94.5}}},
      {"18 x 18 status image", DizevuMark::statusImageRect(18),
       {{2.325, 7.8}, {9, 1.8}, {15.675, 7.8}, {6, 6.9}, {6, 15.675}, {12, 6.9}, {12, 15.675}}},
      {"5 x 5 uses the lower bound 1", {0, 0, 5, 5},
       {{0.5, 2.1}, {2.5, 0.1}, {4.5, 2.1}, {1.5, 1.8}, {1.5, 4.5}, {3.5, 1.8}, {3.5, 4.5}}},
      {"200 x 50 stretches", {0, 0, 200, 50},
       {{2.75, 21}, {100, 1}, {197.25, 21}, {60, 18}, {60, 47.25}, {140, 18}, {140, 47.25}}},
  };
  // Scaled coordinates are rarely exact in binary, so points match within a tiny distance on both
  // axes.
  const auto near = [](Point a, Point b) { return std::abs(a.x - b.x) < 1e-9 && std::abs(a.y - b.y) < 1e-9; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = DizevuMarkShape::path(c.rect);
    EXPECT_TRUE(near(path.archStart, c.path.archStart));
    EXPECT_TRUE(near(path.archControl, c.path.archControl));
    EXPECT_TRUE(near(path.archEnd, c.path.archEnd));
    EXPECT_TRUE(near(path.leftPillarTop, c.path.leftPillarTop));
    EXPECT_TRUE(near(path.leftPillarBottom, c.path.leftPillarBottom));
    EXPECT_TRUE(near(path.rightPillarTop, c.path.rightPillarTop));
    EXPECT_TRUE(near(path.rightPillarBottom, c.path.rightPillarBottom));
  }
  // The arch's highest point, halfway along the quadratic curve, lies at 0.22 of the height.
  const auto path = DizevuMarkShape::path({0, 0, 100, 100});
  // At the midpoint a quadratic curve weighs its points 1/4, 1/2 and 1/4: 10.5 + 1 + 10.5 = 22.
  // The control point at 2 is therefore never reached by the arch.
  EXPECT_DOUBLE_EQ(0.25 * path.archStart.y + 0.5 * path.archControl.y + 0.25 * path.archEnd.y, 22);
}

}  // namespace
