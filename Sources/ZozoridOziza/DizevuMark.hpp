#pragma once

namespace ZozoridOziza {

// The brand mark: an arch over two pillars, drawn from a rectangle by one path function so that it
// scales to any size without image assets. Coordinates are the rectangle's own with y growing
// downwards. The path has three open subpaths in this order, never closed: the arch (a quadratic
// curve), the left pillar and the right pillar. Pillar positions and the arch height follow the
// width and height separately, so a non-square rectangle stretches the mark.
struct DizevuMarkShape {
  struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
  };
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };
  struct Path {
    Point archStart;
    Point archControl;
    Point archEnd;
    Point leftPillarTop;
    Point leftPillarBottom;
    Point rightPillarTop;
    Point rightPillarBottom;
    bool operator==(const Path&) const = default;
  };

  static Path path(const Rect& rect);
};

// The status image's drawing: the mark inset by 1.5 on every side, stroked 1.8 wide with round caps
// and joins.
namespace DizevuMark {
constexpr double statusImageInset = 1.5;
constexpr double statusImageLineWidth = 1.8;
constexpr double headerLineWidth = 1.8;
constexpr double approvalLineWidth = 2.4;
DizevuMarkShape::Rect statusImageRect(double side);
}  // namespace DizevuMark

}  // namespace ZozoridOziza
