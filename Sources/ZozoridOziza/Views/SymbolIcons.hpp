#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QPixmap>

namespace ZozoridOziza::Views {

// The symbols that the screens name ("plus", "chevron.right", "bell.slash", …) as small SVG drawings
// compiled into the program: a 24 x 24 drawing of strokes and dots in one colour, which the caller
// picks, drawn crisp at any size and device pixel ratio. Keeping them in the program means the
// application, the gallery and the tests draw the same icons with no icon theme installed.
namespace SymbolIcons {

// Every symbol name known, in ascending order.
std::vector<std::string> names();

bool has(std::string_view name);

// The SVG document of a symbol drawn in `color`; an unknown name gives an empty drawing.
std::string svg(std::string_view name, const QColor& color);

// The symbol drawn in `color` into a square of `side` logical pixels at the given pixel ratio.
// An unknown name gives a transparent pixmap of that size.
QPixmap pixmap(std::string_view name, const QColor& color, int side, qreal devicePixelRatio = 1.0);

}  // namespace SymbolIcons

}  // namespace ZozoridOziza::Views
