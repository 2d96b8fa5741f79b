/*
 * Builds the popover's top bar from one snapshot of state and flow: a mark and product name, then,
 * where shown, a connection summary and an account button. Text is measured before the layout
 * runs, because the place of the summary decides the bar's height. The bar is given a fixed
 * height, so whatever is added to it must also be counted in the sums here.
 */
#include <QFontMetrics>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ZozoridOziza/Views/DizevuMarkView.hpp"
#include "ZozoridOziza/Views/PopoverScreenParts.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

}  // namespace

QWidget* buildPopoverHeader(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const Header shown = header(build.state, build.flow, build.hasSetupModel);
  auto* bar = new RoundedSurface(systemQColor(SystemColour::controlBackground).toRgb(), 0);
  bar->setObjectName("popover-header");
  QColor barFill = systemQColor(SystemColour::controlBackground);
  barFill.setAlphaF(0.45f);
  bar->setFill(barFill);
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* rowWidget = new QWidget;
  // One pixel less than the header's height, left for the divider below the row.
  rowWidget->setFixedHeight(static_cast<int>(headerHeight) - 1);
  auto* row = makeRow(rowWidget, 10, 18, 18);

  auto* markTile = new RoundedSurface(lookColour(Colour::accentSoft), 10);
  markTile->setFixedSize(30, 30);
  auto* markLayout = new QVBoxLayout(markTile);
  markLayout->setContentsMargins(7, 7, 7, 7);
  markLayout->addWidget(new DizevuMarkView(DizevuMark::headerLineWidth, lookColour(Colour::accent)));
  row->addWidget(markTile);
  // The name keeps its first word whole.
  const QFont nameFont = popoverFont(15, scale, true);
  QLabel* productName = makeOneLineText(shown.productName, nameFont, popoverTextColour());
  productName->setMinimumWidth(firstWordWidth(shown.productName, nameFont));
  row->addWidget(productName, 0, Qt::AlignVCenter);
  row->addStretch(1);

  // The summary stands beside the name where both fit whole; else (the largest text sizes, a narrow
  // popover) it takes a line of its own under them, wrapped rather than cut, and the header grows.
  // The header never scrolls, so a status cut to "Todo c…" would never read whole anywhere.
  const int width = std::max(1, static_cast<int>(std::lround(build.flow.viewport().width)));
  // The button's 30 and the gap before it: 40 with the row's spacing of 10, or nothing when the
  // button is hidden.
  const int accountWidth = shown.showsAccountButton ? 30 + row->spacing() : 0;
  const QFont summaryFont = popoverFont(12, scale);
  const int dotWidth = 8;
  // Repeats the row's margins, tile, gaps and dot as numbers, so a change to any of them must be
  // made here too. In a popover 360 wide, with a name 100 wide and the account button, 360 - 18 -
  // 30 - 10 - 100 - 10 - 8 - 10 - 40 - 18 leaves 116: a summary 116 wide stays beside the name,
  // one of 117 goes under it.
  const int besideRoom = width - 18 - 30 - row->spacing() - QFontMetrics(nameFont).horizontalAdvance(qs(shown.productName)) -
                         row->spacing() - dotWidth - row->spacing() - accountWidth - 18;
  const bool summaryBeside =
      shown.showsConnectionSummary &&
      QFontMetrics(summaryFont).horizontalAdvance(qs(shown.connectionSummary)) <= besideRoom;
  QWidget* summaryLine = nullptr;
  if (shown.showsConnectionSummary) {
    auto* summary = new QWidget;
    summary->setObjectName("header-summary-row");
    auto* summaryLayout = makeRow(summary, 10);
    auto* dot = new DotWidget(lookColour(shown.summaryDot), dotWidth);
    dot->setObjectName("header-summary-dot");
    if (summaryBeside) {
      summaryLayout->addWidget(dot, 0, Qt::AlignVCenter);
    } else {
      // Level with the middle of the summary's first line.
      auto* dotColumn = new QWidget;
      auto* dotLayout = new QVBoxLayout(dotColumn);
      dotLayout->setContentsMargins(0, std::max(0, (QFontMetrics(summaryFont).height() - dotWidth) / 2), 0, 0);
      dotLayout->addWidget(dot);
      dotLayout->addStretch(1);
      summaryLayout->addWidget(dotColumn);
    }
    if (summaryBeside) {
      QLabel* text = makeOneLineText(shown.connectionSummary, summaryFont, secondaryTextColour());
      text->setObjectName("header-summary");
      summaryLayout->addWidget(text, 0, Qt::AlignVCenter);
      row->addWidget(summary, 0, Qt::AlignVCenter);
    } else {
      QLabel* text = makeWrappingText(shown.connectionSummary, summaryFont, secondaryTextColour());
      text->setObjectName("header-summary");
      summaryLayout->addWidget(text, 1);
      // Under the name, from the name's leading edge.
      const int left = 18 + 30 + row->spacing();
      // At a width of 360 the text starts at 58, and 360 - 58 - 8 - 10 - 18 leaves it 266. The
      // wrapped height is asked for at that width, so these numbers must match the margins set
      // below.
      const int textWidth = std::max(1, width - left - dotWidth - summaryLayout->spacing() - 18);
      summary->setFixedHeight(text->heightForWidth(textWidth));
      summaryLine = new QWidget;
      auto* lineLayout = makeRow(summaryLine, 0, left, 18);
      lineLayout->setContentsMargins(left, 0, 18, 10);
      lineLayout->addWidget(summary);
      // Fixing the height also makes height() correct at once, before any layout has run; the
      // bar's own height is read from it at the end. The added 10 is the line's bottom margin.
      summaryLine->setFixedHeight(summary->height() + 10);
    }
  }
  if (shown.showsAccountButton) {
    auto* account = new PlainButton;
    account->setObjectName("header-account");
    account->setAccessibleName(qs(shown.accountButtonLabel));
    account->setFixedSize(30, 30);
    account->setFocusRingRadius(15);
    auto* accountLayout = new QVBoxLayout(account);
    accountLayout->setContentsMargins(0, 0, 0, 0);
    auto* initials = new TileLabel(shown.accountInitials, popoverFont(11, scale, true),
                                   lookColour(Colour::raised), 15, 30);
    initials->setCircle(true);
    // The tile covers the whole button, so it lets the mouse through; otherwise clicks would land
    // on the tile first.
    initials->setAttribute(Qt::WA_TransparentForMouseEvents);
    accountLayout->addWidget(initials);
    QObject::connect(account, &QPushButton::clicked, build.owner,
                     [&actions = build.actions] { actions.openAccount(); });
    row->addWidget(account);
  }
  column->addWidget(rowWidget);
  if (summaryLine != nullptr) column->addWidget(summaryLine);
  column->addWidget(makeDivider());
  bar->setFixedHeight(static_cast<int>(headerHeight) + (summaryLine != nullptr ? summaryLine->height() : 0));
  return bar;
}

}  // namespace ZozoridOziza::Views
