/*
 * Gives the windows their fonts, colours and labels, and keeps text readable and focus in place.
 * The font functions start from the application font, and the scheme is judged from how light a
 * widget's window colour is. `LineLimitedLabel` lays out its own text: its height and its painting
 * both come from `drawnFontAt` and `lines`, so the space it asks for matches what it draws. The
 * colour functions build on one another, from blending to contrast to a search for a readable
 * tint, first by calculation and then by measuring drawn pixels. The focus pair remembers a widget
 * by object name, so that focus can survive a redraw that replaces the widgets.
 */
#include "ZozoridOziza/Views/WindowLook.hpp"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "ZozoridOziza/DizevuLook.hpp"

namespace ZozoridOziza::Views {

// Sizes are whole pixels, rounded to the nearest: 13 at scale 1.25 is 16.25 and becomes 16. The
// floor of 1 is needed because Qt does not accept a pixel size of zero or less.
QFont scaledFont(double size, double scale, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size * scale))));
  font.setWeight(weight);
  return font;
}

// Reads the surroundings from Qt at the moment of the call. The result is a snapshot, so it has to
// be asked for again after a palette or font change.
AppearanceEnvironment environmentOf(const QWidget& widget) {
  AppearanceEnvironment environment;
  const Appearance appearance =
      appearanceFrom(std::nullopt, widget.palette().color(QPalette::Window).lightnessF());
  environment.scheme = appearance == Appearance::dark ? ColorScheme::dark : ColorScheme::light;
  environment.increasedContrast = false;
  const QFont font = QApplication::font();
  // A font set in points reports a pixel size of -1, so its size is worked out from the screen's
  // resolution: 12 points at 96 dots per inch are 12 * 96 / 72 = 16 pixels.
  const double pixels = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * widget.logicalDpiY() / 72.0;
  environment.typeSize = dynamicTypeSizeForFontPixelSize(pixels);
  return environment;
}

QLabel* makeWindowLabel(const std::string& text, const QFont& font, const QColor& color, bool wraps,
                        QWidget* parent) {
  auto* label = new QLabel(parent);
  // Plain text is set before the text itself, so that characters such as "<" in a name or message
  // are shown as they are and not read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(qs(text));
  label->setFont(font);
  label->setWordWrap(wraps);
  setTextColor(*label, color);
  return label;
}

// Sizes here are fixed pixels and do not follow a type scale, unlike `scaledFont`. Styles that set
// no weight keep the application font's own.
QFont textStyleFont(TextStyle style) {
  QFont font = QApplication::font();
  switch (style) {
    case TextStyle::title2: font.setPixelSize(17); break;
    case TextStyle::headline:
      font.setPixelSize(13);
      font.setWeight(QFont::Bold);
      break;
    case TextStyle::body: font.setPixelSize(13); break;
    case TextStyle::bodyMedium:
      font.setPixelSize(13);
      font.setWeight(QFont::Medium);
      break;
    case TextStyle::caption: font.setPixelSize(10); break;
    case TextStyle::caption2: font.setPixelSize(10); break;
    case TextStyle::caption2Semibold:
      font.setPixelSize(10);
      font.setWeight(QFont::DemiBold);
      break;
  }
  return font;
}

// Chooses the light or dark variant by the same lightness test as `environmentOf`, so a tint
// agrees with the scheme reported for the same widget. The colour is not updated later; a change
// of palette needs a new call.
QColor systemTint(SystemTint tint, const QWidget& widget) {
  const Appearance appearance = appearanceFrom(std::nullopt, widget.palette().color(QPalette::Window).lightnessF());
  const bool dark = appearance == Appearance::dark;
  const auto qcolor = [](const RGBA& c) {
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                            static_cast<float>(c.alpha));
  };
  switch (tint) {
    case SystemTint::secondary: return qcolor(systemColour(SystemColour::secondaryText, appearance));
    case SystemTint::red: return qcolor(systemColour(SystemColour::red, appearance));
    case SystemTint::green: return dark ? QColor(0x30, 0xD1, 0x58) : QColor(0x34, 0xC7, 0x59);
    case SystemTint::sidebar: return qcolor(systemColour(SystemColour::windowBackground, appearance));
  }
  // Reached only for a value outside the enumeration, and gives an invalid colour.
  return {};
}

// A limit below 1 counts as 1. Only a label that may wrap announces that its height depends on its
// width; without that flag a layout would not ask `heightForWidth`. The colour is also kept in
// `color_`, because `paintEvent` draws with that and not with the palette.
LineLimitedLabel::LineLimitedLabel(const std::string& text, const QFont& font, const QColor& color, int maximumLines,
                                   QWidget* parent, Breaks breaks)
    : QLabel(parent), color_(color), maximumLines_(std::max(1, maximumLines)), breaks_(breaks) {
  setTextFormat(Qt::PlainText);
  setText(qs(text));
  setFont(font);
  setTextColor(*this, color);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(maximumLines_ > 1);
  setSizePolicy(policy);
}

namespace {

// Words are separated by any run of white space, line breaks included. Text with no words gives 0.
double widestWord(const QString& text, const QFont& font) {
  const QFontMetricsF metrics(font);
  double widest = 0;
  for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    widest = std::max(widest, metrics.horizontalAdvance(word));
  }
  return widest;
}

}  // namespace

// Scales the font by the ratio of room to need, then steps down a pixel at a time, because glyph
// widths do not shrink exactly in proportion. A 20-pixel font whose widest word takes 150 in a
// width of 100 starts at floor(20 * 100 / 150) = 13 and may go down to 10. At that smallest size
// the font is returned even if the word is still too wide, and the caller has to cut it.
QFont fontFittingWords(const QString& text, const QFont& font, double width) {
  if (width <= 0) return font;
  const double widest = widestWord(text, font);
  if (widest < width) return font;
  const int own = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
  // Half the size, rounded up: 13 gives 7.
  const int smallest = std::max(1, (own + 1) / 2);
  QFont smaller = font;
  int size = std::clamp(static_cast<int>(std::floor(own * width / widest)), smallest, own);
  for (;; --size) {
    smaller.setPixelSize(size);
    if (size <= smallest || widestWord(text, smaller) < width) break;
  }
  return smaller;
}

// The width that shows the first word whole, with room for an ellipsis if more words follow: "Anna
// Berg" is measured as "Anna…", "Anna" alone as it is. The extra pixel guards against a line that
// wraps or is cut at exactly its own width.
int firstWordWidth(const std::string& text, const QFont& font) {
  const QString whole = qs(text).simplified();
  const QString first = whole.section(QLatin1Char(' '), 0, 0);
  const QString shown = first.size() < whole.size() ? first + QChar(0x2026) : first;
  return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(shown))) + 1;
}

QFont LineLimitedLabel::drawnFontAt(int width) const {
  if (breaks_ != Breaks::betweenWords) return font();
  // A word wider than the whole line is never broken inside: the text is drawn smaller until that
  // word fits, down to half its size; past that the word is cut with an ellipsis.
  return fontFittingWords(text(), font(), width);
}

// Breaks the text into the strings to be drawn, at most `maximumLines_` of them, already trimmed
// and cut. A width of zero or less gives none.
QStringList LineLimitedLabel::lines(int width) const {
  const QFont drawn = drawnFontAt(width);
  const QFontMetrics metrics(drawn);
  QStringList result;
  if (width <= 0) return result;
  // A line break in the text starts a new line.
  QString laid = text();
  // The text layout breaks at this separator, not at a plain newline. One character replaces one
  // character, so the positions the layout reports still fit `laid`.
  laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(laid, drawn);
  QTextOption option;
  // Lines break between words. With `Breaks::anywhere` a word wider than the whole line is broken
  // rather than clipped; with `Breaks::betweenWords` it stays whole on its own line (drawn smaller,
  // see drawnFontAt) and is cut with an ellipsis if even that does not fit.
  const bool wholeWords = breaks_ == Breaks::betweenWords;
  option.setWrapMode(wholeWords ? QTextOption::WordWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // With a limit of 2, the first line is stored as laid out and the second comes here, as one is
    // already in the list. `simplified` turns any later line breaks into spaces, so the remainder
    // is one line.
    if (result.size() + 1 == maximumLines_) {
      // The last line allowed takes the rest of the text, cut with an ellipsis if it does not fit.
      const QString rest = laid.mid(line.textStart()).simplified();
      result.push_back(metrics.elidedText(rest, Qt::ElideRight, width));
      break;
    }
    const QString shown = laid.mid(line.textStart(), line.textLength()).trimmed();
    result.push_back(wholeWords ? metrics.elidedText(shown, Qt::ElideRight, width) : shown);
  }
  layout.endLayout();
  return result;
}

// Asks for the whole text on one line at the label's full font size. Any shrinking or wrapping
// happens only when the layout gives less.
QSize LineLimitedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  // Whole pixels, rounded up: a line laid out at exactly its width must not wrap.
  const int oneLine = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 1;
  return {oneLine, metrics.lineSpacing()};
}

// The narrowest width at which the label is still useful. Between words, that is the widest word
// at full size plus a pixel, which is just enough for `fontFittingWords` to leave the font alone,
// since it wants the word strictly narrower than the width.
QSize LineLimitedLabel::minimumSizeHint() const {
  const QFontMetricsF metrics(font());
  double narrowest = 0;
  if (breaks_ == Breaks::betweenWords) {
    narrowest = widestWord(text(), font());
  } else {
    // The first characters (whole graphemes) and the ellipsis: a cut name still says whose it is.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text());
    int end = 0;
    for (int kept = 0; kept < keptCharacters; ++kept) {
      const qsizetype next = graphemes.toNextBoundary();
      // The text ran out before the limit, so `end` stays at its full length and no ellipsis is
      // added below.
      if (next < 0) break;
      end = static_cast<int>(next);
    }
    const QString head = text().left(end);
    narrowest = metrics.horizontalAdvance(end < text().size() ? head + QStringLiteral("\u2026") : head);
  }
  return {static_cast<int>(std::ceil(narrowest)) + 1, QFontMetrics(font()).lineSpacing()};
}

// Counts the lines that would really be drawn at this width, in the font used for that width.
// Empty text still takes one line, so the label does not collapse.
int LineLimitedLabel::heightForWidth(int width) const {
  const QFontMetrics metrics(drawnFontAt(width));
  return std::max<qsizetype>(1, lines(width).size()) * metrics.lineSpacing();
}

// Takes the place of QLabel's own painting, which knows neither the line limit nor the smaller
// font. Lines are stacked from the top edge with the same spacing that `heightForWidth` counted;
// the label's alignment decides only their horizontal place.
void LineLimitedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFont drawn = drawnFontAt(width());
  painter.setFont(drawn);
  painter.setPen(color_);
  const QFontMetrics metrics(drawn);
  int y = 0;
  for (const QString& line : lines(width())) {
    painter.drawText(QRect(0, y, width(), metrics.lineSpacing()),
                     (alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, line);
    y += metrics.lineSpacing();
  }
}

// Call this before a redraw and pass the result to `restoreFocus` afterwards. It is empty if the
// focus lies outside `root`, on `root` itself, or on a widget with no object name.
QString focusedObjectName(const QWidget& root) {
  const QWidget* focused = QApplication::focusWidget();
  if (focused == nullptr || !root.isAncestorOf(focused)) return {};
  return focused->objectName();
}

// Old and new widgets can carry the same name for a while, so each match is tested and the first
// usable one gets the focus. False means that no widget was given it.
bool restoreFocus(QWidget& root, const QString& objectName) {
  if (objectName.isEmpty()) return false;
  // Widgets of the old drawing were hidden before they go; the new ones may not be shown yet.
  const auto dropped = [&root](const QWidget* widget) {
    // A widget that has never been shown also counts as hidden, so the test asks whether it was
    // hidden explicitly. Parents are checked too, because hiding a container does not mark its
    // children that way.
    for (; widget != nullptr && widget != &root; widget = widget->parentWidget()) {
      if (widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden()) return true;
    }
    return false;
  };
  for (QWidget* candidate : root.findChildren<QWidget*>(objectName)) {
    if (!dropped(candidate) && candidate->isEnabled() && candidate->focusPolicy() != Qt::NoFocus) {
      candidate->setFocus(Qt::OtherFocusReason);
      return true;
    }
  }
  return false;
}

// `weight` runs from 0 (all `bottom`) to 1 (all `top`): a channel of 200 over 100 at 0.25 gives 50
// + 75 = 125. The result is opaque, and the alpha of both inputs is ignored.
QColor blendedColour(const QColor& top, const QColor& bottom, double weight) {
  const auto mix = [weight](int over, int under) {
    return static_cast<int>(std::lround(over * weight + under * (1 - weight)));
  };
  return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

// The order of the arguments matters: `a` is the ink and is first blended onto the fill `b` by its
// alpha, while `b` is taken as opaque. The result runs from 1 for equal colours to 21 for black on
// white, (1 + 0.05) / (0 + 0.05).
double contrastRatio(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& colour) {
    const auto channel = [](double value) {
      return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
  };
  const QColor over = blendedColour(a, b, a.alphaF());
  const double x = luminance(over);
  const double y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Returns the tint untouched, alpha included, if it reaches `minimum` on every fill. Otherwise it
// moves in steps of one per cent towards black or white and takes the first colour that passes, so
// the hue changes as little as needed. The first fill alone decides between black and white and
// what a translucent tint is blended with, so put the main background first.
QColor readableOn(const QColor& tint, std::initializer_list<QColor> fills, double minimum) {
  if (fills.size() == 0) return tint;
  const QColor first = *fills.begin();
  const QColor drawn = blendedColour(tint, first, tint.alphaF());
  const auto reads = [&](const QColor& colour) {
    for (const QColor& fill : fills) {
      if (contrastRatio(colour, fill) < minimum) return false;
    }
    return true;
  };
  if (reads(tint)) return tint;
  const QColor ink = first.lightnessF() > 0.5 ? QColor(Qt::black) : QColor(Qt::white);
  for (int step = 1; step <= 100; ++step) {
    const QColor deeper = blendedColour(ink, drawn, step / 100.0);
    if (reads(deeper)) return deeper;
  }
  // Step 100 has already tried the pure ink, so this is reached only when even that misses
  // `minimum` on some fill. Callers cannot take the minimum as guaranteed.
  return ink;
}

namespace {

// The strongest contrast that any pixel of `text`, drawn in `ink` and `font` on `fill`, has with the
// fill.
double strongestDrawnContrast(const QColor& ink, const QColor& fill, const QFont& font, const QString& text) {
  const QFontMetrics metrics(font);
  // The margin of two pixels leaves room for smoothed edges that spill over the measured bounds.
  const QRect bounds = metrics.boundingRect(text).adjusted(-2, -2, 2, 2);
  if (bounds.isEmpty()) return contrastRatio(ink, fill);
  QImage image(bounds.size(), QImage::Format_RGB32);
  image.fill(fill);
  {
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(ink);
    // Text is placed by its baseline, and the bounds are relative to that point. With a left of -2
    // and a top of -12, drawing at (2, 12) puts the whole text inside the image.
    painter.drawText(-bounds.left(), -bounds.top(), text);
  }
  double strongest = 1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) strongest = std::max(strongest, contrastRatio(image.pixelColor(x, y), fill));
  }
  return strongest;
}

}  // namespace

// Small, thin letters may have no pixel in the full ink colour once their edges are smoothed, so
// they can look fainter than `readableOn` calculates. This starts from its answer and goes on
// until the drawn pixels themselves reach `minimum`. Each try draws the text once for each fill it
// gets to, which makes this far costlier than `readableOn`.
QColor readableAsDrawn(const QColor& tint, std::initializer_list<QColor> fills, const QFont& font, const QString& text,
                       double minimum) {
  const QColor colour = readableOn(tint, fills, minimum);
  // Blank text leaves no ink to measure and would fail every try, so the calculated colour stands.
  if (fills.size() == 0 || text.trimmed().isEmpty()) return colour;
  const QColor first = *fills.begin();
  const QColor drawn = blendedColour(colour, first, colour.alphaF());
  const auto reads = [&](const QColor& candidate) {
    for (const QColor& fill : fills) {
      if (strongestDrawnContrast(candidate, fill, font, text) < minimum) return false;
    }
    return true;
  };
  if (reads(colour)) return colour;
  const QColor ink = first.lightnessF() > 0.5 ? QColor(Qt::black) : QColor(Qt::white);
  // Steps of two per cent keep the search to at most 50 tries.
  for (int step = 2; step <= 100; step += 2) {
    const QColor deeper = blendedColour(ink, drawn, step / 100.0);
    if (reads(deeper)) return deeper;
  }
  return ink;
}

// Labels, text fields and buttons take their text from different palette roles, so all three are
// set. The colour applies to every state, so a disabled widget keeps it too.
void setTextColor(QWidget& widget, const QColor& color) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::ButtonText, color);
  widget.setPalette(palette);
}

}  // namespace ZozoridOziza::Views
