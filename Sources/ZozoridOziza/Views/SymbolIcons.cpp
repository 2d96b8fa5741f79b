/*
 * Turns a symbol name and a colour into an SVG document, and that document into a pixmap, from one
 * table compiled into the program. `body` finds a drawing by name and gives an empty one for a
 * name not in the table, which is what `has` tests. `svg` puts the drawing inside a 24 x 24 root
 * element and writes the colour in as text. `pixmap` renders that document at device pixels and
 * then applies the colour's transparency as a separate pass. Nothing is cached, so each call
 * builds and renders its symbol afresh.
 */
#include "ZozoridOziza/Views/SymbolIcons.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace ZozoridOziza::Views::SymbolIcons {

namespace {

// Each drawing is the body of a 24 x 24 SVG whose strokes and dots use "currentColor"; the colour
// is filled in when a symbol is drawn. Strokes are 1.8 wide with round ends, like the brand mark.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kSymbols{{
    {"bell", R"(<path d="M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>)"},
    {"bell.slash",
     R"(<path d="M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/><path d="M3.5 3.5l17 17"/>)"},
    {"bubble.left.and.bubble.right",
     R"(<path d="M3 5.5A2.5 2.5 0 0 1 5.5 3h8A2.5 2.5 0 0 1 16 5.5v5a2.5 2.5 0 0 1-2.5 2.5H8.5L5 16v-3.2A2.5 2.5 0 0 1 3 10.5z"/><path d="M18.5 8.5h.5a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2v3l-3.5-3H11a2 2 0 0 1-2-2v-.5"/>)"},
    {"checkmark", R"(<path d="M5 12.5l4.5 4.5L19 7"/>)"},
    {"chevron.left", R"(<path d="M15 5l-7 7 7 7"/>)"},
    {"chevron.right", R"(<path d="M9 5l7 7-7 7"/>)"},
    {"doc.on.doc",
     R"(<rect x="8" y="8" width="12" height="13" rx="2"/><path d="M16 8V5a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v11a2 2 0 0 0 2 2h2"/>)"},
    {"ellipsis",
     R"(<circle cx="6" cy="12" r="1.4" class="dot"/><circle cx="12" cy="12" r="1.4" class="dot"/><circle cx="18" cy="12" r="1.4" class="dot"/>)"},
    {"ellipsis.circle",
     R"(<circle cx="12" cy="12" r="9"/><circle cx="8" cy="12" r="1.1" class="dot"/><circle cx="12" cy="12" r="1.1" class="dot"/><circle cx="16" cy="12" r="1.1" class="dot"/>)"},
    {"exclamationmark.circle",
     R"(<circle cx="12" cy="12" r="9"/><path d="M12 7.5v5.5"/><circle cx="12" cy="16.5" r="1.1" class="dot"/>)"},
    {"exclamationmark.triangle",
     R"(<path d="M12 3.5l9.5 16.5h-19z"/><path d="M12 9.5v5"/><circle cx="12" cy="17.3" r="1.1" class="dot"/>)"},
    {"laptopcomputer", R"(<rect x="5" y="5" width="14" height="10" rx="1.5"/><path d="M2.5 18.5h19"/>)"},
    {"lock", R"(<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5V7.5a4 4 0 0 1 8 0v3"/>)"},
    {"person.badge.minus",
     R"(<circle cx="10" cy="8" r="3.5"/><path d="M3.5 20c.8-3.5 3.3-5.5 6.5-5.5s5.7 2 6.5 5.5"/><path d="M16 9h6"/>)"},
    {"person.crop.circle.badge.checkmark",
     R"(<circle cx="10" cy="10" r="7.5"/><circle cx="10" cy="8.2" r="2.5"/><path d="M5.6 15.2c1.2-1.8 2.7-2.7 4.4-2.7s3.2.9 4.4 2.7"/><path d="M15 19l2 2 4-4.5"/>)"},
    {"plus", R"(<path d="M12 5v14"/><path d="M5 12h14"/>)"},
    {"power", R"(<path d="M12 3.5v8"/><path d="M7.2 6.3a7.5 7.5 0 1 0 9.6 0"/>)"},
    {"speaker.wave.2",
     R"(<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/><path d="M15.5 9a4 4 0 0 1 0 6"/><path d="M18 6.5a7.5 7.5 0 0 1 0 11"/>)"},
    {"waveform.path.ecg", R"(<path d="M2.5 12h4l2-5 3.5 10 3-8 1.5 3h5"/>)"},
    {"xmark", R"(<path d="M6 6l12 12"/><path d="M18 6L6 18"/>)"},
    {"gearshape",
     // Eight teeth standing on the rim, one closed outline, round a hub: a gear, not rays.
     R"(<path d="M10.5 4.9L10.7 2.5L13.3 2.5L13.5 4.9A7.3 7.3 0 0 1 16 5.9L17.8 4.4L19.6 6.2L18.1 8A7.3 7.3 0 0 1 19.1 10.5L21.5 10.7L21.5 13.3L19.1 13.5A7.3 7.3 0 0 1 18.1 16L19.6 17.8L17.8 19.6L16 18.1A7.3 7.3 0 0 1 13.5 19.1L13.3 21.5L10.7 21.5L10.5 19.1A7.3 7.3 0 0 1 8 18.1L6.2 19.6L4.4 17.8L5.9 16A7.3 7.3 0 0 1 4.9 13.5L2.5 13.3L2.5 10.7L4.9 10.5A7.3 7.3 0 0 1 5.9 8L4.4 6.2L6.2 4.4L8 5.9A7.3 7.3 0 0 1 10.5 4.9z"/><circle cx="12" cy="12" r="3"/>)"},
    // The management and panel windows' symbols.
    {"chevron.down", R"(<path d="M5 9l7 7 7-7"/>)"},
    {"link", R"(<path d="M10.5 13.5a4 4 0 0 0 6 .4l3-3a4 4 0 0 0-5.7-5.7l-1.3 1.3"/><path d="M13.5 10.5a4 4 0 0 0-6-.4l-3 3a4 4 0 0 0 5.7 5.7l1.3-1.3"/>)"},
    {"link.badge.plus",
     R"(<path d="M9 12.5a3.5 3.5 0 0 0 5.2.4l2.6-2.6a3.5 3.5 0 0 0-5-5l-1.1 1.1"/><path d="M11.5 10a3.5 3.5 0 0 0-5.2-.4l-2.6 2.6a3.5 3.5 0 0 0 5 5l1.1-1.1"/><path d="M18.5 15v6"/><path d="M15.5 18h6"/>)"},
    {"sparkles",
     R"(<path d="M10 3.5l1.6 4.9 4.9 1.6-4.9 1.6L10 16.5l-1.6-4.9L3.5 10l4.9-1.6z"/><path d="M17.5 14.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z"/>)"},
    {"sun.max",
     R"(<circle cx="12" cy="12" r="3.8"/><path d="M12 2.5v2.5M12 19v2.5M2.5 12H5M19 12h2.5M5.3 5.3l1.8 1.8M16.9 16.9l1.8 1.8M5.3 18.7l1.8-1.8M16.9 7.1l1.8-1.8"/>)"},
}};

// Scans the table from the top and compares whole names, so "bell" does not match "bell.slash".
// The view returned points into a string literal and stays valid for the program's whole run. An
// empty view means the name is unknown, so a table entry must not have an empty drawing.
std::string_view body(std::string_view name) {
  for (const auto& [key, drawing] : kSymbols) {
    if (key == name) return drawing;
  }
  return {};
}

// Replaces from left to right and resumes the search after the text just put in, so a `to` that
// contains `from` is not replaced again. `from` must not be empty: an empty string is found at
// every position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// The table is not in alphabetical order ("gearshape" stands after "xmark"), so the ascending
// order the header promises comes from the sort here. A new entry can therefore go anywhere in the
// table.
std::vector<std::string> names() {
  std::vector<std::string> result;
  for (const auto& entry : kSymbols) result.emplace_back(entry.first);
  std::sort(result.begin(), result.end());
  return result;
}

bool has(std::string_view name) { return !body(name).empty(); }

// The order of the two replacements matters: the first one writes new "currentColor" marks into
// the dots, and the last one turns those and the root element's stroke into the real colour. An
// unknown name leaves the drawing empty but still gives a complete, valid document.
std::string svg(std::string_view name, const QColor& color) {
  // This form is "#rrggbb" and drops the alpha: half-transparent red still gives "#ff0000".
  // `pixmap` brings the alpha back afterwards.
  const std::string hex = color.name(QColor::HexRgb).toStdString();
  std::string drawing(body(name));
  // Dots are filled, every other element stroked.
  drawing = replaceAll(std::move(drawing), R"( class="dot")", R"( fill="currentColor" stroke="none")");
  // The root sets no fill and a stroke in the symbol's colour, which its elements inherit. Dots
  // override both with their own attributes.
  std::string document =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" )"
      R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)" +
      drawing + "</svg>";
  return replaceAll(std::move(document), "currentColor", hex);
}

// Works in device pixels until the end and only then labels the result with its pixel ratio. The
// background stays transparent, so the symbol can be laid over any fill.
QPixmap pixmap(std::string_view name, const QColor& color, int side, qreal devicePixelRatio) {
  // A side of 24 at ratio 1.5 gives 36 pixels. A side of 0 still gives one pixel, so the image is
  // never null.
  const int pixels = std::max(1, qRound(side * devicePixelRatio));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (has(name)) {
    const std::string document = svg(name, color);
    QSvgRenderer renderer(QByteArray::fromStdString(document));
    {
      // The inner block ends this painter before `image` is read again, either for fading or for
      // conversion to a pixmap.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    // The SVG carries the colour without its alpha. It is applied to the finished drawing, not to
    // each stroke, so that where strokes cross the symbol is no darker than elsewhere.
    if (color.alphaF() < 1.0f) {
      // Fading needs a second image, because the opacity has to act on the drawing as a whole.
      // With an alpha of 0.5, a pixel under two crossing strokes ends at half strength, the same
      // as a pixel under one.
      QImage faded(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
      faded.fill(Qt::transparent);
      QPainter painter(&faded);
      painter.setOpacity(color.alphaF());
      painter.drawImage(0, 0, image);
      // The painter is still in scope here, so it is ended by hand before `faded` is handed on.
      painter.end();
      image = faded;
    }
  }
  QPixmap result = QPixmap::fromImage(image);
  // Tells Qt that the pixels are denser than logical ones: 36 pixels at ratio 1.5 are laid out as
  // 24. Without it the symbol would appear too large on a dense screen.
  result.setDevicePixelRatio(devicePixelRatio);
  return result;
}

}  // namespace ZozoridOziza::Views::SymbolIcons
