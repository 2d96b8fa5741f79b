#include "TestSupport/OffscreenTextFit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextEdit>
#include <QWidget>

#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace CorvaneTesting {

namespace {

using ZozoridOziza::Views::DizevuButton;
using ZozoridOziza::Views::LineLimitedLabel;
using ZozoridOziza::Views::TextButton;

// One text as drawn: where its letters go (in the root's coordinates), and what is wrong with it.
struct DrawnText {
  const QWidget* widget = nullptr;
  QString text;
  QRect area;
  std::string fault;
};

QRect rectInRoot(const QWidget& widget, const QWidget& root) {
  return QRect(widget.mapTo(&root, QPoint(0, 0)), widget.size());
}

QString quoted(const QString& text) {
  const QString oneLine = QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
  return QLatin1Char('"') + (oneLine.size() > 60 ? oneLine.left(57) + QStringLiteral("...") : oneLine) +
         QLatin1Char('"');
}

std::string sizes(double neededWidth, double neededHeight, const QRect& room) {
  return "needs " + std::to_string(static_cast<int>(std::ceil(neededWidth))) + "x" +
         std::to_string(static_cast<int>(std::ceil(neededHeight))) + ", has " + std::to_string(room.width()) + "x" +
         std::to_string(room.height());
}

// Whether lines drawn for `text` show less than its first word (nothing, the ellipsis alone, a word
// cut inside): a cut text must still say what it is.
bool showsLessThanItsFirstWord(const QStringList& lines, const QString& text) {
  const QStringList words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  if (words.isEmpty()) return false;
  // A word broken over two lines (where a label breaks anywhere) still shows whole.
  return !lines.join(QString()).trimmed().startsWith(words.first());
}

// Whether the widget draws text of its own (a button whose content is child widgets does not).
bool drawsItsOwnText(const QAbstractButton& button) {
  if (button.text().isEmpty()) return false;
  for (const QObject* child : button.children()) {
    if (const auto* widget = qobject_cast<const QWidget*>(child); widget && !widget->isWindow()) return false;
  }
  return true;
}

// What a widget draws as text, in its own coordinates; nothing when it draws none.
std::optional<DrawnText> readText(const QWidget& widget) {
  if (const auto* label = dynamic_cast<const LineLimitedLabel*>(&widget)) {
    if (label->text().isEmpty()) return std::nullopt;
    const QStringList lines = label->visibleLines();
    const QFontMetricsF metrics(label->drawnFont());
    double widest = 0;
    for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
    const double height = static_cast<double>(lines.size()) * QFontMetrics(label->drawnFont()).lineSpacing();
    DrawnText drawn{&widget, label->text(), QRect(0, 0, static_cast<int>(std::ceil(widest)), static_cast<int>(height))};
    // Its lines end in an ellipsis where it has no room for more, as it means to; they must show whole,
    // and a cut text must still say what it is: its first word at the least.
    if (height > label->height()) {
      drawn.fault = "is cut: " + sizes(widest, height, label->rect());
    } else if (showsLessThanItsFirstWord(lines, label->text())) {
      drawn.fault = "is cut to less than its first word: shows " +
                    quoted(lines.join(QLatin1Char('/'))).toStdString() + " in " + std::to_string(label->width()) +
                    "x" + std::to_string(label->height());
    }
    drawn.area &= label->rect();
    return drawn;
  }
  if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
    if (label->text().isEmpty()) return std::nullopt;
    const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                      -label->margin());
    const int flags = static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    const QRect needed = QFontMetrics(label->font()).boundingRect(room, flags, label->text());
    DrawnText drawn{&widget, label->text(), needed & room};
    if (needed.width() > room.width() || needed.height() > room.height()) {
      drawn.fault = "is cut: " + sizes(needed.width(), needed.height(), room);
    }
    return drawn;
  }
  if (const auto* button = dynamic_cast<const DizevuButton*>(&widget)) {
    if (button->text().isEmpty()) return std::nullopt;
    // The fill is the button as a person sees it: a text under it is covered.
    DrawnText drawn{&widget, button->text(), button->fillArea().toAlignedRect() & button->rect()};
    if (!button->showsWholeText()) {
      drawn.fault = "is cut: shows " + quoted(button->shownLines().join(QLatin1Char('/'))).toStdString() + " in " +
                    std::to_string(button->width()) + "x" + std::to_string(button->height());
    }
    return drawn;
  }
  if (const auto* button = dynamic_cast<const TextButton*>(&widget)) {
    const QFontMetricsF metrics(button->font());
    const QRect room = button->rect().adjusted(TextButton::focusMargin, TextButton::focusMargin,
                                               -TextButton::focusMargin, -TextButton::focusMargin);
    const double width = metrics.horizontalAdvance(button->text());
    DrawnText drawn{&widget, button->text(), QRect(room.left(), room.top(), static_cast<int>(std::ceil(width)),
                                                   room.height()) & room};
    if (std::ceil(width) > room.width() || metrics.height() > room.height() + 1) {
      drawn.fault = "is cut: " + sizes(width, metrics.height(), room);
    }
    return drawn;
  }
  // Qt's own buttons, drawn by the style (a button class of the views that draws itself, as the flows'
  // buttons do, lays its text out by itself and is not read here).
  const bool styled = qobject_cast<const QPushButton*>(&widget) || qobject_cast<const QCheckBox*>(&widget) ||
                      qobject_cast<const QRadioButton*>(&widget);
  if (const auto* button = qobject_cast<const QAbstractButton*>(&widget); styled && drawsItsOwnText(*button)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    QStyle::SubElement contents = QStyle::SE_PushButtonContents;
    if (qobject_cast<const QCheckBox*>(button)) contents = QStyle::SE_CheckBoxContents;
    if (qobject_cast<const QRadioButton*>(button)) contents = QStyle::SE_RadioButtonContents;
    const QRect room = button->style()->subElementRect(contents, &option, button);
    double width = QFontMetricsF(button->font()).horizontalAdvance(button->text());
    if (!button->icon().isNull() && contents == QStyle::SE_PushButtonContents) width += button->iconSize().width() + 4;
    DrawnText drawn{&widget, button->text(), button->rect()};
    if (std::ceil(width) > room.width()) drawn.fault = "is cut: " + sizes(width, room.height(), room);
    return drawn;
  }
  return std::nullopt;
}

// Text fields and text boxes scroll their own text: what lies inside them is theirs.
bool insideScrollingText(const QWidget& widget, const QWidget& root) {
  for (const QWidget* up = &widget; up != nullptr && up != &root; up = up->parentWidget()) {
    if (qobject_cast<const QLineEdit*>(up) || qobject_cast<const QPlainTextEdit*>(up) ||
        qobject_cast<const QTextEdit*>(up)) {
      return true;
    }
  }
  return false;
}

bool isScrollingViewport(const QWidget& widget) {
  const auto* area = qobject_cast<const QAbstractScrollArea*>(widget.parentWidget());
  return area != nullptr && area->viewport() == &widget;
}

}  // namespace

std::vector<std::string> textFitFaults(const QWidget& root) {
  std::vector<std::string> faults;
  std::vector<DrawnText> shown;
  constexpr int far = std::numeric_limits<int>::max() / 4;
  for (const QWidget* widget : root.findChildren<QWidget*>()) {
    if (widget->isWindow() || !widget->isVisibleTo(&root) || insideScrollingText(*widget, root)) continue;
    std::optional<DrawnText> drawn = readText(*widget);
    if (!drawn) continue;
    const QPoint origin = widget->mapTo(&root, QPoint(0, 0));
    drawn->area.translate(origin);
    const std::string name = quoted(drawn->text).toStdString();
    if (!drawn->fault.empty()) faults.push_back(name + " " + drawn->fault);
    // What the containers between it and the root let show: all of a container's rect, except that a
    // scrolling area shows any height of its content (scrolled to it), but no more than its width.
    QRect clip(-far, -far, 2 * far, 2 * far);
    QRect seen = clip;
    bool scrolls = false;
    for (const QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
      const QRect area = rectInRoot(*up, root);
      seen &= area;
      scrolls = scrolls || isScrollingViewport(*up);
      clip &= scrolls ? QRect(area.left(), -far, area.width(), 2 * far) : area;
      if (up == &root) break;
    }
    if (drawn->fault.empty() && !drawn->area.isEmpty() && !clip.contains(drawn->area)) {
      const QRect inside = drawn->area & clip;
      faults.push_back(name + " runs past what holds it: drawn " + std::to_string(drawn->area.width()) + "x" +
                       std::to_string(drawn->area.height()) + ", " + std::to_string(inside.width()) + "x" +
                       std::to_string(inside.height()) + " of it shows");
    }
    drawn->area &= seen;
    if (!drawn->area.isEmpty()) shown.push_back(std::move(*drawn));
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      const DrawnText& a = shown[i];
      const DrawnText& b = shown[j];
      if (a.widget->isAncestorOf(b.widget) || b.widget->isAncestorOf(a.widget)) continue;
      const QRect both = a.area & b.area;
      if (both.isEmpty()) continue;
      faults.push_back(quoted(a.text).toStdString() + " and " + quoted(b.text).toStdString() + " overlap over " +
                       std::to_string(both.width()) + "x" + std::to_string(both.height()));
    }
  }
  return faults;
}

}  // namespace CorvaneTesting
