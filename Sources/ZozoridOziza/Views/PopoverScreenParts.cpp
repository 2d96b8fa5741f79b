/*
 * Builds the shared pieces of the popover's screens: columns, rows, texts, notices, cards and the
 * opening with its back row. Most of the functions return a widget without a parent, which the
 * caller adds to a layout so that Qt's parent ownership takes it over. Colours and scaled fonts
 * are worked out once, while a part is built. Presses travel the other way, from a back row's
 * handler into the `actions` that the build carries.
 */
#include "ZozoridOziza/Views/PopoverScreenParts.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <algorithm>

#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

// The key is derived from the text, so the same error gives the same key and a changed text gives
// a new one. `mustRead` has to hold a function, since calling an empty std::function throws.
QWidget* PopoverScreenBuild::mustReadErrorLine(const std::string& text, double size) const {
  QWidget* line = errorLine(text, size, scale);
  mustRead(line, "error\x1f" + text);
  return line;
}

QWidget* warningNotice(const std::string& text, double scale) {
  const QColor warning = lookColour(DizevuLook::Colour::warning);
  auto* fill = new RoundedSurface(lookColour(DizevuLook::Colour::warningSoft), 13);
  fill->setObjectName("restart-notice");
  fill->setAccessibleName(qs(text));
  auto* row = makeRow(fill, 10, 13, 13);
  // makeRow sets the top and bottom margins to 0, so the vertical padding has to be put back here.
  row->setContentsMargins(13, 10, 13, 10);
  row->addWidget(makeSymbol("exclamationmark.triangle", warning, 16), 0, Qt::AlignTop);
  row->addWidget(makeWrappingText(text, popoverFont(13, scale, true), warning), 1);
  return fill;
}

QColor popoverTextColour() { return QApplication::palette().color(QPalette::WindowText); }

// Gaps have no widget and are passed over. The search starts from 0, so an empty column answers 0
// and a negative reach changes nothing. Hidden items still count.
int ReachingColumnLayout::reach() const {
  int widest = 0;
  for (int index = 0; index < count(); ++index) {
    if (QWidget* item = itemAt(index)->widget()) widest = std::max(widest, leadingReachOf(*item));
  }
  return widest;
}

void ReachingColumnLayout::setGeometry(const QRect& rect) {
  QVBoxLayout::setGeometry(rect);
  // Placed from the column's leading edge, not from where the item stands: a box layout asked again
  // for the geometry it already has leaves its items where they are, and a shift from there would
  // take the item out by its reach once more on every such pass.
  const int leading = contentsRect().left();
  for (int index = 0; index < count(); ++index) {
    QWidget* item = itemAt(index)->widget();
    if (item == nullptr || item->isHidden()) continue;
    if (const int reach = leadingReachOf(*item); reach > 0) {
      QRect area = item->geometry();
      // With the leading edge at 20 and a reach of 5, the item lands at x 15. moveLeft keeps its
      // width.
      area.moveLeft(leading - reach);
      item->setGeometry(area);
    }
  }
}

Column makeColumn(bool centred) {
  auto* widget = new QWidget;
  auto* layout = new ReachingColumnLayout(widget);
  // The screen's margins are the frame's, round the whole column (its layout of the screen).
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (centred) layout->setAlignment(Qt::AlignHCenter);
  return {widget, layout};
}

QHBoxLayout* makeRow(QWidget* owner, int spacing, int left, int right) {
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(left, 0, right, 0);
  layout->setSpacing(spacing);
  return layout;
}

QLabel* makeWrappingText(const std::string& text, const QFont& font, const QColor& colour, Qt::Alignment alignment,
                         int maximumLines) {
  auto* label =
      new LineLimitedLabel(text, font, colour, maximumLines, nullptr, LineLimitedLabel::Breaks::betweenWords);
  label->setAlignment(alignment | Qt::AlignTop);
  // It asks for the width of its widest word; a narrower column draws that word smaller instead.
  label->setMinimumWidth(1);
  return label;
}

QLabel* makeOneLineText(const std::string& text, const QFont& font, const QColor& colour) {
  return new LineLimitedLabel(text, font, colour, 1);
}

QLabel* makeRowText(const std::string& text, const QFont& font, const QColor& colour, int maximumLines) {
  auto* label =
      new LineLimitedLabel(text, font, colour, maximumLines, nullptr, LineLimitedLabel::Breaks::betweenWords);
  label->setMinimumWidth(1);
  return label;
}

// Wrapped texts are measured at `width`, others by their size hint. Two texts of 17 and 34 with
// spacing 2 need 12 + 51 + 2 = 65, so a designed height of 44 gives way to 65.
int rowHeightForTexts(std::initializer_list<const QWidget*> texts, int width, int spacing, int designed) {
  int needed = 12;
  for (const QWidget* text : texts) {
    needed += text->hasHeightForWidth() ? text->heightForWidth(std::max(1, width)) : text->sizeHint().height();
  }
  needed += spacing * (static_cast<int>(texts.size()) - 1);
  return std::max(designed, needed);
}

QWidget* centredAtWidth(QWidget* content, int width) {
  auto* holder = new QWidget;
  auto* layout = makeRow(holder, 0);
  // The width must be fixed for the equal stretches on both sides to share out only what is left
  // over.
  content->setFixedWidth(width);
  layout->addStretch(1);
  layout->addWidget(content);
  layout->addStretch(1);
  return holder;
}

QWidget* errorLine(const std::string& text, double size, double scale) {
  return makeSymbolText("exclamationmark.circle", text, popoverFont(size, scale),
                        systemQColor(SystemColour::red), 6, true);
}

QLabel* sectionLabel(const std::string& text, double scale) {
  // Upper-casing goes through QString because the text is UTF-8: accented letters change too,
  // which a byte-by-byte conversion would miss.
  return makePopoverLabel(QString::fromStdString(text).toUpper().toStdString(),
                          popoverFont(11, scale, true, 0.7), secondaryTextColour());
}

RoundedSurface* makeCard(double radius) {
  return new RoundedSurface(lookColour(DizevuLook::Colour::surface), radius,
                            lookColour(DizevuLook::Colour::outline));
}

// Counts one line per font and never wraps; texts that may wrap need rowHeightForTexts instead.
int rowHeightFor(std::initializer_list<QFont> lines, int spacing, int designed) {
  int needed = 12;
  for (const QFont& font : lines) needed += QFontMetrics(font).lineSpacing();
  needed += spacing * (static_cast<int>(lines.size()) - 1);
  return std::max(designed, needed);
}

PlainButton* makeBackRowToHome(const PopoverScreenBuild& build, const std::string& title) {
  // The handler refers to the actions object itself, not to `build`, so `build` may be gone by the
  // time of a press but the actions must still exist.
  return makeBackRow(title, build.scale, [&actions = build.actions] { actions.back(ConversationFirstScreen::home()); });
}

void addOpeningBackToHome(QVBoxLayout* layout, const PopoverScreenBuild& build, const std::string& backTitle,
                          const std::string& title) {
  addOpeningBackTo(layout, build, backTitle, ConversationFirstScreen::home(), title);
}

void addOpeningBackTo(QVBoxLayout* layout, const PopoverScreenBuild& build, const std::string& backTitle,
                      const ConversationFirstScreen& destination, const std::string& title) {
  layout->addWidget(makeBackRow(backTitle, build.scale,
                                [&actions = build.actions, destination] { actions.back(destination); }));
  addGap(layout, 10);
  QLabel* shown = makeWrappingText(title, popoverFont(26, build.scale, true, -0.5), popoverTextColour());
  // The screen's start, which the person reads first when it opens.
  markScreenTitle(*shown);
  layout->addWidget(shown);
  addGap(layout, 7);
}

}  // namespace ZozoridOziza::Views
