#pragma once

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <functional>
#include <initializer_list>
#include <string>

#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"

class QLabel;
class QObject;
class QWidget;

namespace ZozoridOziza::Views {

// What every screen of the popover is built from. A screen's file builds its widgets from the model
// and the shell state and wires its controls to the actions; where the person is on it (scroll, the
// keyboard) and what they must read stays with the view, which the screen tells through `mustRead`.
struct PopoverScreenBuild {
  const ShellState& state;
  ConversationFirstPopoverModel& flow;
  PopoverScreens::Actions& actions;
  // Whether the account set-up form is shown instead of a screen (the header then says less).
  bool hasSetupModel;
  double scale;
  // The view: the screen's controls' handlers live as long as it does.
  QObject* owner;
  // A line the person must read (the waiting line, an error line): when it appears it is brought
  // into the scrolling area's view, should the screen be taller than the area.
  std::function<void(QWidget* line, const std::string& key)> mustRead;

  // A screen's red error line, to be read when it appears.
  QWidget* mustReadErrorLine(const std::string& text, double size) const;
};

// The screens, each in its own file.
QWidget* buildPopoverHeader(const PopoverScreenBuild& build);
QWidget* buildEmptyScreen(const PopoverScreenBuild& build);
QWidget* buildHomeScreen(const PopoverScreenBuild& build);
QWidget* buildCreateDizevuScreen(const PopoverScreenBuild& build);
QWidget* buildInvitationScreen(const PopoverScreenBuild& build);
QWidget* buildDizevuScreen(const PopoverScreenBuild& build);
QWidget* buildAttentionScreen(const PopoverScreenBuild& build);
QWidget* buildApprovalScreen(const PopoverScreenBuild& build);
QWidget* buildAccountScreen(const PopoverScreenBuild& build);

// Parts more than one screen draws.

QColor popoverTextColour();

// A column whose items may reach out past its leading edge: an item with a "leadingReach" of N
// points stands N points further left than the others. The back row and "Ahora no" keep room for
// their focus ring before what they draw; reaching out by that room, their chevron and their text
// line up with the rest of the screen. The column keeps the widest reach as its own leading margin,
// so that its items stay inside it.
class ReachingColumnLayout : public QVBoxLayout {
 public:
  using QVBoxLayout::QVBoxLayout;

  // The widest reach of its items.
  int reach() const;
  void setGeometry(const QRect& rect) override;
};

// A column that children are added to from top to bottom, with fixed gaps.
struct Column {
  QWidget* widget;
  QVBoxLayout* layout;
};
Column makeColumn(bool centred = false);

QHBoxLayout* makeRow(QWidget* owner, int spacing, int left = 0, int right = 0);

// A text that wraps between words onto as many lines as it needs at the width its column gives it,
// drawn `alignment` line by line; a word wider than the whole width is drawn smaller (down to half its
// size). Titles and names use it, so that the largest text sizes and long names never run out of the
// screen.
// With `maximumLines`, a longer text ends its last line in an ellipsis.
QLabel* makeWrappingText(const std::string& text, const QFont& font, const QColor& colour,
                         Qt::Alignment alignment = Qt::AlignLeft, int maximumLines = 64);
// A text kept to one line that ends in an ellipsis where its room runs out (a row of a fixed height,
// the header).
QLabel* makeOneLineText(const std::string& text, const QFont& font, const QColor& colour);

// A row's text (a name, a status): on one line where it fits, else wrapped between words onto up to
// `maximumLines` lines before it ends in an ellipsis, so that at the largest text sizes it reads
// whole. The row takes its height from `rowHeightForTexts`.
QLabel* makeRowText(const std::string& text, const QFont& font, const QColor& colour, int maximumLines = 3);
// The height of a row whose texts stand one above the other, `spacing` apart, in a column `width`
// wide: what they need with 6 points of air above and below, or `designed` where that is more.
int rowHeightForTexts(std::initializer_list<const QWidget*> texts, int width, int spacing, int designed);

// `content` at `width`, centred in the width its column gives: a text or a button of a fixed width
// that wraps takes the height it needs at that width (a column would ask for its height at the
// column's own width).
QWidget* centredAtWidth(QWidget* content, int width);

// The back row titled `title` that leads home (clearing the screen's error line on the way).
PlainButton* makeBackRowToHome(const PopoverScreenBuild& build, const std::string& title);

// The opening of a screen reached from home: its back row to home, then its title (size 26, medium,
// tracked -0.5) 10 points below it and a gap of 7 points for the line under the title.
void addOpeningBackToHome(QVBoxLayout* layout, const PopoverScreenBuild& build, const std::string& backTitle,
                          const std::string& title);
// The same opening with a back row that goes to `destination` (the screen its title names).
void addOpeningBackTo(QVBoxLayout* layout, const PopoverScreenBuild& build, const std::string& backTitle,
                      const ConversationFirstScreen& destination, const std::string& title);

// A red error line with the exclamation symbol before it, wrapping as far as it needs.
QWidget* errorLine(const std::string& text, double size, double scale);

// A warning the person must act on (the application must be started again): the warning colour on
// its soft fill, rounded, the text wrapping as far as it needs. Not a control.
QWidget* warningNotice(const std::string& text, double scale);

// The section label of the dizevu and account screens: upper-cased, 11 medium, letter spacing 0.7.
QLabel* sectionLabel(const std::string& text, double scale);

// A card: a rounded surface of radius `radius` with the outline overlay.
RoundedSurface* makeCard(double radius);

// A row of one-line texts stacked `spacing` apart is `designed` high, or more where its lines need
// more (large text sizes): every line keeps its whole height, descenders included, with 6 points of
// air above and below.
int rowHeightFor(std::initializer_list<QFont> lines, int spacing, int designed);

}  // namespace ZozoridOziza::Views
