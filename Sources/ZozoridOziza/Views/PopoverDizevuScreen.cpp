#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "ZozoridOziza/Views/PopoverScreenParts.hpp"
#include "ZozoridOziza/Views/SymbolIcons.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

// A symbol that opens a menu, drawn with the keyboard's focus ring round it while it has the focus.
// Opened from the keyboard (Enter, Space), its menu starts with its first item active, so that the
// next Enter chooses it, as a menu opened from a menu bar does; opened by the pointer, the pointer
// picks.
class MenuSymbolButton : public QToolButton {
 public:
  bool openingByPointer() const { return openingByPointer_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QToolButton::paintEvent(event);
    if (!showsFocusRing(*this)) return;
    QPainter painter(this);
    paintFocusRing(painter, *this, rect(), std::min(width(), height()) / 2.0);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // The menu opens (and runs its own loop) inside the press; what it chose may have rebuilt the
    // popover meanwhile and deleted this button.
    const QPointer<MenuSymbolButton> self(this);
    openingByPointer_ = true;
    QToolButton::mousePressEvent(event);
    if (self) openingByPointer_ = false;
  }

 private:
  bool openingByPointer_ = false;
};

// The menu's style, with its items' symbols as large as their text. The style reserves a column for
// them as wide as the symbols it is told of, and (Fusion) draws that column wider as the items grow
// taller: at the largest text sizes a column left at the small symbol size cut the items' text in
// the middle ("Silenc…dizevu").
class MenuSymbolStyle final : public QProxyStyle {
 public:
  explicit MenuSymbolStyle(int symbolSide)
      : QProxyStyle(QStyleFactory::create(QApplication::style()->name())), symbolSide_(symbolSide) {}
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_SmallIconSize) return symbolSide_;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

 private:
  int symbolSide_;
};

// A pull-down menu shown as a symbol, with one item, in the popover's text size.
QToolButton* makeMenuButton(const std::string& symbol, int symbolSide, const std::string& accessibleName,
                            const std::string& itemTitle, const std::string& itemSymbol, double scale,
                            std::function<void()> onChoose, bool destructive = false) {
  auto* button = new MenuSymbolButton;
  button->setAutoRaise(true);
  button->setIcon(QIcon(SymbolIcons::pixmap(symbol, secondaryTextColour(), symbolSide, 2.0)));
  button->setIconSize(QSize(symbolSide, symbolSide));
  button->setPopupMode(QToolButton::InstantPopup);
  button->setAccessibleName(qs(accessibleName));
  button->setStyleSheet(
      "QToolButton { border: none; } QToolButton::menu-indicator { image: none; width: 0; }");
  button->setCursor(Qt::PointingHandCursor);
  auto* menu = new QMenu(button);
  // The popover's body text, at the person's text size, and a symbol as tall as its letters.
  const QFont font = popoverFont(13, scale);
  menu->setFont(font);
  const int itemSymbolSide = std::max(16, static_cast<int>(std::lround(16 * scale)));
  auto* style = new MenuSymbolStyle(itemSymbolSide);
  style->setParent(menu);
  menu->setStyle(style);
  const QColor itemColour = destructive ? systemQColor(SystemColour::red) : popoverTextColour();
  QAction* item =
      menu->addAction(QIcon(SymbolIcons::pixmap(itemSymbol, itemColour, itemSymbolSide, 2.0)), qs(itemTitle));
  // The symbol whose menu made the choice takes the keyboard, also after a click (without its ring):
  // the place the popover goes back to after what the choice opens (the removal's alert).
  QObject::connect(item, &QAction::triggered, button, [button, onChoose = std::move(onChoose)] {
    if (!button->hasFocus()) {
      button->setFocus(Qt::OtherFocusReason);
      showKeyboardMark(*button, false);
    }
    onChoose();
  });
  QObject::connect(menu, &QMenu::aboutToShow, button, [button, menu] {
    if (!button->openingByPointer() && !menu->actions().isEmpty()) menu->setActiveAction(menu->actions().first());
  });
  button->setMenu(menu);
  return button;
}

}  // namespace

QWidget* buildDizevuScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const std::string name = build.flow.screen().dizevuName;
  const Dizevu* dizevu = findDizevu(build.state, name);
  const DizevuScreen shown = dizevuScreen(name, dizevu, build.flow);
  auto [widget, layout] = makeColumn();
  layout->addWidget(makeBackRowToHome(build, shown.backTitle));
  addGap(layout, 10);

  auto* headerRow = new QWidget;
  auto* headerLayout = makeRow(headerRow, 8);
  auto* titles = new QWidget;
  auto* titleColumn = new QVBoxLayout(titles);
  titleColumn->setContentsMargins(0, 0, 0, 0);
  titleColumn->setSpacing(5);
  // A long name wraps onto three lines at most, the last one ending in an ellipsis where it needs more.
  QWidget* title = makeWrappingText(shown.name, popoverFont(23, scale, true), popoverTextColour(), Qt::AlignLeft, 3);
  title->setObjectName("dizevu-title");
  markScreenTitle(*title);
  titleColumn->addWidget(title);
  titleColumn->addWidget(makeWrappingText(shown.subtitle, popoverFont(12, scale), secondaryTextColour()));
  headerLayout->addWidget(titles, 1, Qt::AlignTop);
  if (shown.showsMenu && dizevu) {
    const Dizevu target = *dizevu;
    auto* menu = makeMenuButton("ellipsis.circle", static_cast<int>(std::lround(16 * scale)), shown.menuLabel,
                                shown.muteItemTitle, shown.muteItemSymbol, scale,
                                [&actions = build.actions, target] { actions.toggleMute(target); });
    menu->setObjectName("dizevu-menu");
    headerLayout->addWidget(menu, 0, Qt::AlignTop);
  }
  layout->addWidget(headerRow);
  addGap(layout, 22);
  layout->addWidget(sectionLabel(shown.sectionLabel, scale));
  addGap(layout, 8);

  constexpr int cardRadius = 15;
  auto* card = makeCard(cardRadius);
  card->setObjectName("dizevu-participants");
  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  cardLayout->setSpacing(0);
  const auto shownParticipants = dizevu ? participants(*dizevu) : std::vector<Participant>{};
  // A row is as wide as the screen's column.
  const int rowWidth = static_cast<int>(build.flow.viewport().width) - 2 * 18;
  for (std::size_t index = 0; index < shown.rows.size(); ++index) {
    const auto& rowShown = shown.rows[index];
    auto* row = new QWidget;
    const QFont nameFont = popoverFont(14, scale, true);
    const QFont statusFont = popoverFont(11, scale);
    auto* rowLayout = makeRow(row, 11, 13, 13);
    rowLayout->addWidget(
        new TileLabel(rowShown.initials, popoverFont(10, scale, true), lookColour(Colour::raised), 9, 31));
    auto* texts = new QWidget;
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(4);
    // The name and the status wrap between words where "Reconectar" and the menu leave them too
    // little room on one line (large text sizes, long names), and the row grows: "No se ha podido
    // eliminar" reads whole.
    QLabel* nameText = makeRowText(rowShown.name, nameFont, popoverTextColour(), 2);
    textColumn->addWidget(nameText);
    QLabel* statusText = nullptr;
    // Another device's AI shows no status line: this device cannot tell whether it can receive.
    if (rowShown.showsStatus) {
      auto* statusRow = new QWidget;
      auto* statusLayout = makeRow(statusRow, 6);
      // The dot stands beside the status's first line, however many lines it takes.
      auto* dotHolder = new QWidget;
      auto* dotColumn = new QVBoxLayout(dotHolder);
      dotColumn->setContentsMargins(0, std::max(0, (QFontMetrics(statusFont).height() - 7) / 2), 0, 0);
      dotColumn->addWidget(new DotWidget(lookColour(rowShown.dot), 7));
      dotColumn->addStretch(1);
      statusLayout->addWidget(dotHolder, 0, Qt::AlignTop);
      statusText = makeRowText(rowShown.status, statusFont, secondaryTextColour());
      statusLayout->addWidget(statusText, 1);
      textColumn->addWidget(statusRow);
    }
    // Why its removal failed, in red under its status: each failed AI keeps its own reason in its
    // own row, however many failed.
    QLabel* failureText = nullptr;
    if (rowShown.removalFailure) {
      failureText = makeWrappingText(*rowShown.removalFailure, popoverFont(12, scale), systemQColor(SystemColour::red));
      failureText->setObjectName(QString("dizevu-removal-failure-%1").arg(QString::fromStdString(rowShown.id)));
      textColumn->addWidget(failureText);
      build.mustRead(failureText, "removal\x1f" + rowShown.id + "\x1f" + *rowShown.removalFailure);
    }
    // "Reconectar" and the menu keep their room before the texts keep their first letters.
    texts->setMinimumWidth(1);
    rowLayout->addWidget(texts, 1, Qt::AlignVCenter);
    // What the tile, the menu and the row's edges leave the texts.
    const int textRoom = rowWidth - (13 + 31 + 11 + 13) - (rowShown.showsMenu ? 11 + 28 : 0);
    const auto heightForTexts = [&](int width, int below) {
      int needed = 12 + nameText->heightForWidth(std::max(1, width));
      if (statusText != nullptr) needed += 4 + statusText->heightForWidth(std::max(1, width - 7 - 6));
      if (failureText != nullptr) needed += 4 + failureText->heightForWidth(std::max(1, width));
      return std::max(62, needed + below);
    };
    int height = heightForTexts(textRoom, 0);
    if (rowShown.showsReconnect) {
      auto* reconnect =
          new TextButton(shown.reconnectTitle, popoverFont(12, scale, true), lookColour(Colour::accent));
      reconnect->setObjectName(QString("dizevu-reconnect-%1").arg(index));
      const std::string dizevuName = name;
      QObject::connect(reconnect, &QPushButton::clicked, build.owner,
                       [&actions = build.actions, dizevuName] { actions.reconnect(dizevuName); });
      // Beside the texts where they keep their first words beside it; else (the largest text sizes)
      // under them.
      const int besideRoom = textRoom - 11 - reconnect->sizeHint().width();
      if (besideRoom >= std::max(firstWordWidth(rowShown.name, nameFont),
                                 7 + 6 + firstWordWidth(rowShown.status, statusFont))) {
        rowLayout->addWidget(reconnect);
        height = heightForTexts(besideRoom, 0);
      } else {
        textColumn->addWidget(reconnect, 0, Qt::AlignLeft);
        height = heightForTexts(textRoom, 4 + reconnect->sizeHint().height());
      }
    }
    row->setFixedHeight(height);
    markRowOfItsControls(*row);
    if (rowShown.showsMenu && dizevu && index < shownParticipants.size()) {
      const Dizevu target = *dizevu;
      const Participant participant = shownParticipants[index];
      auto* menu = makeMenuButton(
          "ellipsis", static_cast<int>(std::lround(13 * scale)), rowShown.menuLabel, shown.removeItemTitle,
          "person.badge.minus", scale,
          [&actions = build.actions, target, participant] { actions.removeMember(target, participant); },
          true);
      // Named by its AI, so that the keyboard stays on that AI's symbol when rows come and go.
      menu->setObjectName(QString("dizevu-participant-menu-%1").arg(QString::fromStdString(participant.id())));
      menu->setFixedSize(28, 28);
      // Waits while its removal goes to the relay: the keyboard on it waits with it, and is back on
      // it once the removal ends (or on what took the row's place, once it went).
      menu->setEnabled(!rowShown.removing);
      rowLayout->addWidget(menu);
    }
    cardLayout->addWidget(row);
    // The last divider lies along the card's bottom edge: it ends where the rounded corner begins.
    const bool last = index + 1 == shown.rows.size();
    auto* divider = makeDivider(55, last ? cardRadius : 0);
    divider->setObjectName(QString("dizevu-divider-%1").arg(index));
    cardLayout->addWidget(divider);
  }
  if (shown.rows.empty()) card->setMinimumHeight(2);
  layout->addWidget(card);
  addGap(layout, 14);

  if (shown.showsReview) {
    auto* review = new DizevuButton(DizevuButtonStyle::primary, shown.reviewTitle, scale,
                                    "person.crop.circle.badge.checkmark", true);
    review->setObjectName("dizevu-review");
    markMainAction(*review);
    QObject::connect(review, &QPushButton::clicked, build.owner,
                     [&actions = build.actions, name] { actions.reviewPendingApproval(name); });
    layout->addWidget(review);
  } else {
    auto* add = new DizevuButton(DizevuButtonStyle::primary, shown.addTitle, scale, "plus", true);
    add->setObjectName("dizevu-add");
    markMainAction(*add);
    add->setEnabled(shown.addEnabled);
    add->setProgress(shown.showsProgress);
    QObject::connect(add, &QPushButton::clicked, build.owner,
                     [&actions = build.actions, name] { actions.addAI(name); });
    layout->addWidget(add);
  }
  if (shown.errorLine) {
    addGap(layout, 10);
    QWidget* line = build.mustReadErrorLine(*shown.errorLine, 12);
    line->setObjectName("dizevu-error-line");
    layout->addWidget(line);
  }
  // What was learnt meanwhile (an AI of this device gone from a dizevu), after the screen's own
  // line: beside "+ Añadir IA", where the keyboard lands, so that both show whole at once even at
  // the largest text sizes.
  if (shown.notice) {
    addGap(layout, 10);
    QWidget* notice = build.mustReadErrorLine(*shown.notice, 12);
    notice->setObjectName("learnt-notice");
    markReadFirst(*notice);
    layout->addWidget(notice);
  }
  // A line that ends the screen keeps air below it: scrolled to its end, its last letters are not
  // drawn against the popover's edge.
  if (shown.errorLine || shown.notice) addGap(layout, 18);
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
