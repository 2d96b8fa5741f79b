#pragma once

#include <initializer_list>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <string>

#include "ZozoridOziza/Palette.hpp"
#include "ZozoridOziza/Views/TextConversion.hpp"

class QWidget;

namespace ZozoridOziza::Views {

// Shared drawing helpers of the secondary windows (flows, panel, invitation and management
// windows).

inline QColor toQColor(const RGBColor& color) { return QColor(color.red, color.green, color.blue); }

// The system font at `size` × `scale` logical pixels, rounded, in the given weight.
QFont scaledFont(double size, double scale, QFont::Weight weight = QFont::Normal);

// The system's side of the appearance as the widget sees it: dark when its window colour is dark,
// no increased contrast (the desktop offers no such setting to read), and the text size step of the
// system font.
AppearanceEnvironment environmentOf(const QWidget& widget);

// The platform's text styles used by the invitation and management windows, which draw with the
// desktop's own fonts and colours rather than the design tokens.
enum class TextStyle { title2, headline, body, bodyMedium, caption, caption2, caption2Semibold };
QFont textStyleFont(TextStyle style);

// The desktop's colours for the widget's appearance: the secondary text colour, the system red and
// green, and the sidebar's material.
enum class SystemTint { secondary, red, green, sidebar };
QColor systemTint(SystemTint tint, const QWidget& widget);

// A label that shows its text verbatim (never as rich text: names come from other people), in a
// colour and font of its own, wrapping over as many lines as it needs when `wraps`.
QLabel* makeWindowLabel(const std::string& text, const QFont& font, const QColor& color, bool wraps,
                        QWidget* parent = nullptr);

// `font`, or where a word of `text` is wider than `width`, the font made smaller until that word fits
// (down to half its size, where a longer word stays too wide).
QFont fontFittingWords(const QString& text, const QFont& font, double width);

// The width a one-line text needs to show its first word and the ellipsis after it (the whole text
// when it is one word): the least a row may leave it, as a text cut inside its first word says nothing.
int firstWordWidth(const std::string& text, const QFont& font);

// A label of plain text that wraps onto at most `maximumLines` lines and ends the last one with an
// ellipsis when the text needs more.
// It is a QLabel so that what it shows is read like any other label's text; its lines follow the
// label's horizontal alignment (leading unless set), and a line break in the text starts a new line.
// A cut text keeps at least its first few characters before the ellipsis however narrow the room;
// with `Breaks::betweenWords` the label asks for the width of its widest word and its lines break
// only between words: where the room is narrower than that word, the text is drawn smaller (down to
// half its size) and, past that, the word is cut with an ellipsis, never broken inside.
class LineLimitedLabel final : public QLabel {
 public:
  enum class Breaks { anywhere, betweenWords };
  // The characters a cut line keeps at the least.
  static constexpr int keptCharacters = 3;

  LineLimitedLabel(const std::string& text, const QFont& font, const QColor& color, int maximumLines,
                   QWidget* parent = nullptr, Breaks breaks = Breaks::anywhere);

  // The lines as drawn at the current width, and the font they are drawn in.
  QStringList visibleLines() const { return lines(width()); }
  QFont drawnFont() const { return drawnFontAt(width()); }
  int maximumLines() const { return maximumLines_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QStringList lines(int width) const;
  QFont drawnFontAt(int width) const;

  QColor color_;
  int maximumLines_;
  Breaks breaks_;
};

// A view that redraws itself from its model keeps the keyboard where it was: the object name of the
// widget inside `root` that has the focus (empty when none has, or it has no name), and, after the
// redraw, the focus given to the new widget of that name (false when there is none).
QString focusedObjectName(const QWidget& root);
bool restoreFocus(QWidget& root, const QString& objectName);

// `top` laid over `bottom` at `weight` (0 to 1), as one opaque colour.
QColor blendedColour(const QColor& top, const QColor& bottom, double weight);

// The contrast ratio of two colours, as the web's accessibility guidelines measure it (1 for the same
// colour, 21 for black on white); a translucent colour is taken as laid over `b`.
double contrastRatio(const QColor& a, const QColor& b);

// A text colour for `tint` that reads on every one of `fills` at `minimum` contrast or more: `tint`
// laid over the first fill, then taken towards black (on a light fill) or white (on a dark one) just
// as far as it needs. A tint that already reads is returned as it is drawn; the desktop's secondary
// grey and red keep their look and only deepen where they would be too faint.
QColor readableOn(const QColor& tint, std::initializer_list<QColor> fills, double minimum = 4.5);

// The colour of `readableOn`, deepened further where `text` drawn in `font` would not reach `minimum`
// as drawn: the thin strokes of a small text are smoothed into the fill and never reach the colour
// they are drawn in, so the text is drawn on each fill and its strongest pixel measured, step by step
// towards black (light fill) or white (dark fill), until it reads.
QColor readableAsDrawn(const QColor& tint, std::initializer_list<QColor> fills, const QFont& font, const QString& text,
                       double minimum = 4.5);

// Sets the text colour of a widget's own palette.
void setTextColor(QWidget& widget, const QColor& color);

}  // namespace ZozoridOziza::Views
