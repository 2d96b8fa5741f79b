#include <QVBoxLayout>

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
  QColor barFill = systemQColor(SystemColour::controlBackground);
  barFill.setAlphaF(0.45f);
  bar->setFill(barFill);
  bar->setFixedHeight(static_cast<int>(headerHeight));
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* rowWidget = new QWidget;
  auto* row = makeRow(rowWidget, 10, 18, 18);

  auto* markTile = new RoundedSurface(lookColour(Colour::accentSoft), 10);
  markTile->setFixedSize(30, 30);
  auto* markLayout = new QVBoxLayout(markTile);
  markLayout->setContentsMargins(7, 7, 7, 7);
  markLayout->addWidget(new DizevuMarkView(DizevuMark::headerLineWidth, lookColour(Colour::accent)));
  row->addWidget(markTile);
  // At large text sizes the name and the summary share the row: each ends in an ellipsis where both
  // do not fit, so that neither runs into the dot or the account button.
  // The name keeps its first word whole; the summary gives way first.
  const QFont nameFont = popoverFont(15, scale, true);
  QLabel* productName = makeOneLineText(shown.productName, nameFont, popoverTextColour());
  productName->setMinimumWidth(firstWordWidth(shown.productName, nameFont));
  row->addWidget(productName, 0, Qt::AlignVCenter);
  row->addStretch(1);
  if (shown.showsConnectionSummary) {
    auto* dot = new DotWidget(lookColour(shown.summaryDot), 8);
    dot->setObjectName("header-summary-dot");
    row->addWidget(dot);
    QLabel* summary = makeOneLineText(shown.connectionSummary, popoverFont(12, scale), secondaryTextColour());
    summary->setObjectName("header-summary");
    row->addWidget(summary, 0, Qt::AlignVCenter);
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
    initials->setAttribute(Qt::WA_TransparentForMouseEvents);
    accountLayout->addWidget(initials);
    QObject::connect(account, &QPushButton::clicked, build.owner,
                     [&actions = build.actions] { actions.openAccount(); });
    row->addWidget(account);
  }
  column->addWidget(rowWidget, 1);
  column->addWidget(makeDivider());
  return bar;
}

}  // namespace ZozoridOziza::Views
