/*
 * Maps a system font's pixel size to one of twelve text-size steps, and gives each step its scale
 * factor and its name. The nearest-step search reads its factors from the same switch that callers
 * scale with, so changing a factor also moves the font sizes at which a step is picked. Nothing
 * here keeps state.
 */
#include "ZozoridOziza/DynamicTypeSize.hpp"

#include <array>
#include <cmath>

namespace ZozoridOziza {

namespace {

// The search goes through these in order, and on an exact tie the earlier step stays. Except for
// large, its starting value, a step missing here could not be picked from a font size.
constexpr std::array<DynamicTypeSize, 12> kSteps{
    DynamicTypeSize::xSmall,         DynamicTypeSize::small,          DynamicTypeSize::medium,
    DynamicTypeSize::large,          DynamicTypeSize::xLarge,         DynamicTypeSize::xxLarge,
    DynamicTypeSize::xxxLarge,       DynamicTypeSize::accessibility1, DynamicTypeSize::accessibility2,
    DynamicTypeSize::accessibility3, DynamicTypeSize::accessibility4, DynamicTypeSize::accessibility5,
};

// 10 points at 96 dots per inch: the usual size of the desktop's system font.
constexpr double kDefaultFontPixelSize = 10.0 * 96.0 / 72.0;

}  // namespace

double typeScale(DynamicTypeSize size) {
  switch (size) {
    case DynamicTypeSize::xSmall: return 0.82;
    case DynamicTypeSize::small: return 0.88;
    case DynamicTypeSize::medium: return 0.94;
    case DynamicTypeSize::large: return 1.0;
    case DynamicTypeSize::xLarge: return 1.06;
    case DynamicTypeSize::xxLarge: return 1.12;
    case DynamicTypeSize::xxxLarge: return 1.18;
    case DynamicTypeSize::accessibility1: return 1.4;
    case DynamicTypeSize::accessibility2: return 1.7;
    case DynamicTypeSize::accessibility3: return 2.0;
    case DynamicTypeSize::accessibility4: return 2.5;
    case DynamicTypeSize::accessibility5: return 3.0;
  }
  // Reached only by a value that is no enumerator, such as a cast integer. With no default label
  // above, a compiler can warn about an enumerator left out.
  return 1.0;
}

DynamicTypeSize dynamicTypeSizeForFontPixelSize(double pixelSize) {
  // Written as a negation so that NaN, which compares false with everything, is turned away along
  // with zero and negative sizes.
  if (!(pixelSize > 0) || std::isinf(pixelSize)) return DynamicTypeSize::large;
  const double ratio = pixelSize / kDefaultFontPixelSize;
  DynamicTypeSize best = DynamicTypeSize::large;
  double bestDistance = std::abs(ratio - 1.0);
  for (const auto step : kSteps) {
    const double distance = std::abs(ratio - typeScale(step));
    // For 16 pixels the ratio is 1.2: xxxLarge (1.18) is 0.02 away and accessibility1 (1.4) is 0.2
    // away, so xxxLarge is picked.
    if (distance < bestDistance) {
      best = step;
      bestDistance = distance;
    }
  }
  return best;
}

std::string_view caseName(DynamicTypeSize size) {
  switch (size) {
    case DynamicTypeSize::xSmall: return "xSmall";
    case DynamicTypeSize::small: return "small";
    case DynamicTypeSize::medium: return "medium";
    case DynamicTypeSize::large: return "large";
    case DynamicTypeSize::xLarge: return "xLarge";
    case DynamicTypeSize::xxLarge: return "xxLarge";
    case DynamicTypeSize::xxxLarge: return "xxxLarge";
    case DynamicTypeSize::accessibility1: return "accessibility1";
    case DynamicTypeSize::accessibility2: return "accessibility2";
    case DynamicTypeSize::accessibility3: return "accessibility3";
    case DynamicTypeSize::accessibility4: return "accessibility4";
    case DynamicTypeSize::accessibility5: return "accessibility5";
  }
  return "large";
}

}  // namespace ZozoridOziza
