#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string>

#include "ZozoridOziza/DizevuLook.hpp"
#include "ZozoridOziza/DynamicTypeSize.hpp"
#include "ZozoridOziza/Views/DotWidget.hpp"
#include "ZozoridOziza/Views/TextConversion.hpp"

class QBoxLayout;
class QPainter;

namespace ZozoridOziza::Views {

// Small Qt building blocks shared by the popover's screens and the set-up form. They draw the
// values of DizevuLook; none of them holds state of the screens.

// The appearance now: the desktop portal's colour scheme when it states one, else the palette.
Appearance currentAppearance();
// Reads the portal again (after the desktop's settings changed).
void refreshAppearance();

// The person's text size, from the application's font.
DynamicTypeSize currentDynamicTypeSize();

QColor toQColor(const RGBA& colour);
QColor lookColour(DizevuLook::Colour colour);
QColor systemQColor(SystemColour colour);

// The system font at `size` × `scale` logical pixels, medium or regular, with letter spacing in points.
QFont popoverFont(double size, double scale, bool medium = false, double letterSpacing = 0);

// A label in the given font and colour (an invalid colour keeps the palette's text colour).
QLabel* makePopoverLabel(const std::string& text, const QFont& font, const QColor& colour = QColor(),
                         bool wraps = false);
// The palette's secondary text colour.
QColor secondaryTextColour();

// A symbol drawn at `side` in `colour`, as a label that shows only the picture.
QLabel* makeSymbol(const std::string& name, const QColor& colour, int side);

// A horizontal row of a symbol and a label, `spacing` apart; the label is a child the caller can read.
QWidget* makeSymbolText(const std::string& symbol, const std::string& text, const QFont& font, const QColor& colour,
                        int spacing = 6, bool wraps = false);

// A rounded rectangle behind its children: fill, optional 1-point outline, corner radius.
class RoundedSurface : public QFrame {
 public:
  RoundedSurface(QColor fill, double radius, QColor outline = QColor(), QWidget* parent = nullptr);
  void setFill(QColor fill);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  QColor outline_;
  double radius_;
};

// A fixed-size tile: a rounded rectangle (or a circle) with centred text (initials, "IA") or a symbol.
// A text too wide for the tile at a large text size is drawn smaller, so that it shows whole inside it.
class TileLabel : public QLabel {
 public:
  TileLabel(const std::string& text, const QFont& font, QColor fill, double radius, int side);
  TileLabel(const std::string& symbol, QColor symbolColour, int symbolSide, QColor fill, double radius, int side);
  // Drawn as a circle: its text is fitted inside the round edge.
  void setCircle(bool circle);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void fitText();
  QColor fill_;
  double radius_;
  QFont textFont_;
  bool circle_ = false;
};

// A button in one of the popover's four looks: the label's font, colour, side insets, minimum height,
// rounded fill (dimmed while pressed) and outline. A button has no look of its own when disabled.
// With `fillsWidth` the label (and so the fill) spans the width the layout gives the button.
// Where the width it is given (a fixed width, a share of a row, the screen's at large text sizes) is
// narrower than its label on one line, the label wraps between words onto more lines, centred, and
// the button grows taller; a word wider than the whole line is drawn smaller (down to half its size)
// and, past that, cut with an ellipsis.
class DizevuButton : public QPushButton {
 public:
  DizevuButton(DizevuButtonStyle style, const std::string& text, double scale, const std::string& symbol = {},
               bool fillsWidth = false, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // The label's lines as drawn at the current width, and whether they show all of it (no word cut,
  // every line inside the button's height).
  QStringList shownLines() const { return lines(width()); }
  bool showsWholeText() const;
  // The label's font as drawn at the current width: smaller than its own only where a word does not
  // fit the line.
  QFont shownFont() const { return drawnFont(width()); }
  // Where the fill lies: the whole button, or the styled label's own width centred in it.
  QRectF fillArea() const;
  // A small spinning indicator before the text (the add button while preparing).
  void setProgress(bool shown);
  // The set-up form's button dims while it cannot be pressed; the popover's styles do not.
  void setDimsWhenDisabled(bool dims) { dimsWhenDisabled_ = dims; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // What stands before the text (the spinner, the symbol), and the text's own room at `width`.
  double leadWidth() const;
  double textRoom(int width) const;
  QFont drawnFont(int width) const;
  // `cut` is set where a word wider than the line had to be cut.
  QStringList lines(int width, bool* cut = nullptr) const;
  DizevuButtonStyle style_;
  std::string symbol_;
  bool fillsWidth_;
  bool progress_ = false;
  bool dimsWhenDisabled_ = false;
  int progressAngle_ = 0;
  int timer_ = 0;
  void timerEvent(QTimerEvent* event) override;
};

// Whether a control draws its keyboard focus ring now: it has the focus, and the focus of its window
// last moved by keyboard. The popover's own controls draw the ring along their outer edge, in the
// palette's highlight colour; without the focus they look exactly as they do without the ring.
bool showsFocusRing(const QWidget& control);
// The ring: a 2-point line in the palette's highlight colour along the outer edge of `area`, with a
// 1-point gap inside it, so that it stands apart from a fill of any colour.
void paintFocusRing(QPainter& painter, const QWidget& control, QRectF area, double radius);

// Shows or hides the ring of the control with the keyboard (the focus of its window last moved by
// keyboard, or not), and redraws what draws it.
void showKeyboardMark(QWidget& control, bool shown);

// The control a person would press next on a screen (its primary button): the keyboard lands there
// when the screen comes from another one.
void markMainAction(QWidget& control);
bool isMainAction(const QWidget& control);

// The title that says which screen (which dizevu) the person is on: it stays in view when the
// keyboard lands on the screen's main action.
void markScreenTitle(QWidget& title);
bool isScreenTitle(const QWidget& widget);
// What a screen without a main action asks the person to read and do first (log the assistant's tool
// in): the keyboard arms nothing there, and the line is brought into view, also at the largest sizes.
void markReadFirst(QWidget& line);
bool isReadFirst(const QWidget& widget);

// What draws the keyboard's mark of the controls inside it (the invitation's prompt box round its
// text): it is what is brought into view when one of them takes the keyboard.
void setKeyboardFrame(QWidget& frame);
QWidget& keyboardFrameOf(QWidget& control);
// A row whose controls act on what its texts name (an AI's "⋯" beside its name): the keyboard on one
// of them brings the whole row into view, where the area can show it, so that the person sees what
// the control acts on.
void markRowOfItsControls(QWidget& row);
// The row marked so round `control`, if any.
QWidget* rowOfControl(QWidget& control);

// A plain button (no frame, no fill) whose content is laid out by the caller; the whole rectangle
// reacts to clicks. `setText` gives it the text that describes it. Its focus ring is drawn over its
// content, with corners of `focusRingRadius` (the shape of what the button covers).
class PlainButton : public QPushButton {
 public:
  explicit PlainButton(QWidget* parent = nullptr);
  void setFocusRingRadius(double radius);
  double focusRingRadius() const { return ringRadius_; }
  // Shows the ring or takes it away, as the keyboard's focus now asks.
  void showRing();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  double ringRadius_ = 6;
  QWidget* ring_ = nullptr;
};

// A switch: a pill with a knob, accent-filled when on. It is a check box underneath, so keyboard and
// accessibility work as for any check box. The pill is 36 by 20 inside a margin of `focusMargin`
// that only the focus ring draws on.
class SwitchToggle : public QAbstractButton {
 public:
  static constexpr int focusMargin = 4;
  explicit SwitchToggle(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(36 + 2 * focusMargin, 20 + 2 * focusMargin); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A button of text alone in `colour`, as the platform's plain button style draws it ("Ahora no",
// "Reconectar"). It keeps a margin round its text that only the focus ring draws on, so that the
// ring stands clear of the glyphs.
class TextButton : public QPushButton {
 public:
  static constexpr int focusMargin = 4;
  TextButton(const std::string& text, const QFont& font, QColor colour, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
};

// The style sheet of the popover's and the set-up form's single-line text fields: a rounded 1-point
// border, and while the field has the keyboard a 2-point border in the palette's highlight colour
// (the text stays where it was).
QString textFieldStyleSheet();

// How far a control stands out past the leading edge of its column: the room before what it draws
// that only its focus ring uses. A column sets it out by as much, so that what it draws lines up
// with the column's other items.
int leadingReachOf(const QWidget& control);
void setLeadingReach(QWidget& control, int points);

// The back row: "‹ title" at 14 × scale, medium, 36 high (the title's line where that is taller),
// with room at its ends for the focus ring. It is as wide as its title, at most as wide as its column
// lets it be: a longer title ends in an ellipsis.
// Its leading reach is the room before the chevron's point (the ring's room and the blank of the
// chevron's drawing), so that a column lines the chevron up with the text below it.
PlainButton* makeBackRow(const std::string& title, double scale, std::function<void()> onPress);

// A thin divider, inset on the left (and on the right, where it must end before a rounded corner).
QWidget* makeDivider(int leftInset = 0, int rightInset = 0);

// Adds vertical space of `points` to a box layout (a fixed spacer).
void addGap(QBoxLayout* layout, int points);

}  // namespace ZozoridOziza::Views
