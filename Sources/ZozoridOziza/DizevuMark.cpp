/*
 * Computes the mark's points as fractions of a rectangle, and the square that is left inside a
 * status image once its inset is taken off both sides.
 */
#include "ZozoridOziza/DizevuMark.hpp"

#include <algorithm>

namespace ZozoridOziza {

DizevuMarkShape::Path DizevuMarkShape::path(const Rect& rect) {
  const double x0 = rect.x;
  const double y0 = rect.y;
  const double x1 = rect.x + rect.width;
  const double y1 = rect.y + rect.height;
  const double w = rect.width;
  const double h = rect.height;
  const double xm = x0 + w / 2;
  // Half of k holds the arch's feet and the pillars' lower ends off the edges: in a 100 × 100
  // rectangle k is 11, so the arch runs from x 5.5 to 94.5.
  const double k = std::max(std::min(w, h) * 0.11, 1.0);
  const double a = y0 + 0.42 * h;
  const double t = a - 0.06 * h;
  const double b = y1 - k / 2;
  return {{x0 + k / 2, a}, {xm, y0 + 0.02 * h}, {x1 - k / 2, a},
          {x0 + 0.3 * w, t}, {x0 + 0.3 * w, b},
          {x1 - 0.3 * w, t}, {x1 - 0.3 * w, b}};
}

namespace DizevuMark {
DizevuMarkShape::Rect statusImageRect(double side) {
  return {statusImageInset, statusImageInset, side - 2 * statusImageInset, side - 2 * statusImageInset};
}
}  // namespace DizevuMark

}  // namespace ZozoridOziza
