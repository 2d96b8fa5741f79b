#pragma once

#include <string_view>

namespace ZozoridOziza {

// The person's text size, in the twelve steps the popover and the set-up form know. Linux has no
// such setting: `dynamicTypeSize(forFontPixelSize:)` picks the step from the system font's size.
enum class DynamicTypeSize {
  xSmall,
  small,
  medium,
  large,
  xLarge,
  xxLarge,
  xxxLarge,
  accessibility1,
  accessibility2,
  accessibility3,
  accessibility4,
  accessibility5,
};

// The factor every font size is multiplied by: 0.82 for xSmall up to 3.0 for accessibility5, 1.0 for
// large (the default). Margins, frames, heights, radii and line widths do not scale.
double typeScale(DynamicTypeSize size);

// The step for a system font of the given pixel size: the one whose factor is nearest to the size's
// ratio to the usual default (10 points at 96 dots per inch, 13⅓ pixels). A size that is not a
// positive number gives large.
DynamicTypeSize dynamicTypeSizeForFontPixelSize(double pixelSize);

std::string_view caseName(DynamicTypeSize size);

}  // namespace ZozoridOziza
