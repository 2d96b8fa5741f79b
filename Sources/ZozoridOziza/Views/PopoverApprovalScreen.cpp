#include <QFontMetricsF>
#include <QLabel>
#include <QLayout>
#include <algorithm>
#include <cmath>
#include <tuple>

#include <QVBoxLayout>

#include "ZozoridOziza/Views/DizevuMarkView.hpp"
#include "ZozoridOziza/Views/PopoverScreenParts.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

}  // namespace

QWidget* buildApprovalScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const std::string name = build.flow.screen().dizevuName;
  const ApprovalScreen shown = approvalScreen(name, build.flow);
  auto [widget, layout] = makeColumn();
  auto* backHolder = new QWidget;
  auto* backLayout = makeRow(backHolder, 0);
  PlainButton* back = makeBackRowToHome(build, shown.backTitle);
  backLayout->addWidget(back);
  backLayout->addStretch(1);
  setLeadingReach(*backHolder, leadingReachOf(*back));
  layout->addWidget(backHolder);

  // The two tiles overlap by 8 points, the second drawn over the first. A layout cannot overlap its
  // items (a negative spacing means the style's own), so they are placed by hand.
  constexpr int tileSide = 52;
  constexpr int tileOverlap = 8;
  auto* tiles = new QWidget;
  tiles->setObjectName("approval-tiles");
  tiles->setFixedSize(2 * tileSide - tileOverlap, tileSide);
  auto* aiTile =
      new TileLabel(shown.aiTile, popoverFont(13, scale, true), lookColour(Colour::raised), 17, tileSide);
  aiTile->setParent(tiles);
  aiTile->setObjectName("approval-ai-tile");
  aiTile->move(0, 0);
  auto* markTile = new RoundedSurface(lookColour(Colour::accentSoft), 17);
  markTile->setObjectName("approval-mark-tile");
  markTile->setFixedSize(tileSide, tileSide);
  auto* markLayout = new QVBoxLayout(markTile);
  markLayout->setContentsMargins(13, 13, 13, 13);
  markLayout->addWidget(new DizevuMarkView(DizevuMark::approvalLineWidth, lookColour(Colour::accent)));
  markTile->setParent(tiles);
  markTile->move(tileSide - tileOverlap, 0);
  markTile->raise();
  layout->addWidget(tiles, 0, Qt::AlignHCenter);
  addGap(layout, 23);
  layout->addWidget(makeWrappingText(shown.title, popoverFont(23, scale, true), popoverTextColour(), Qt::AlignHCenter));
  addGap(layout, 10);
  // At most 330 wide, its lines centred, as high as they are at that width.
  auto* text = makeWrappingText(shown.text, popoverFont(14, scale), secondaryTextColour(), Qt::AlignHCenter);
  layout->addWidget(centredAtWidth(text, std::min(330, static_cast<int>(build.flow.viewport().width) - 48)));
  addGap(layout, 22);

  // 310 wide at every text size, side by side where both labels fit their halves on one line; else
  // (the largest text sizes) one above the other, "Aceptar" first, each as wide as the column, so
  // that neither label is drawn smaller nor cut.
  const int decisionWidth = std::min(310, static_cast<int>(build.flow.viewport().width) - 48);
  constexpr int decisionSpacing = 9;
  const auto makeButtons = [&](bool stacked) {
    auto* accept = new DizevuButton(DizevuButtonStyle::primary, shown.acceptTitle, scale, {}, stacked);
    auto* later = new DizevuButton(DizevuButtonStyle::secondary, shown.laterTitle, scale, {}, stacked);
    return std::pair{accept, later};
  };
  auto [accept, later] = makeButtons(false);
  const int half = (decisionWidth - decisionSpacing) / 2;
  const bool sideBySide = accept->sizeHint().width() <= half && later->sizeHint().width() <= half;
  if (!sideBySide) {
    delete accept;
    delete later;
    std::tie(accept, later) = makeButtons(true);
  }
  later->setObjectName("approval-later");
  QObject::connect(later, &QPushButton::clicked, build.owner,
                   [&actions = build.actions] { actions.notNow(); });
  accept->setObjectName("approval-accept");
  markMainAction(*accept);
  accept->setEnabled(shown.acceptEnabled);
  accept->setDimsWhenDisabled(true);
  QObject::connect(accept, &QPushButton::clicked, build.owner,
                   [&actions = build.actions, name] { actions.acceptApproval(name); });
  auto* decision = new QWidget;
  decision->setObjectName("approval-decision");
  if (sideBySide) {
    // Equal shares of the row, each styled button centred in its share at its own width.
    auto* decisionLayout = makeRow(decision, decisionSpacing);
    for (DizevuButton* button : {later, accept}) {
      auto* share = new QWidget;
      auto* shareLayout = makeRow(share, 0);
      shareLayout->addStretch(1);
      shareLayout->addWidget(button, 0, Qt::AlignVCenter);
      shareLayout->addStretch(1);
      decisionLayout->addWidget(share, 1);
    }
  } else {
    auto* decisionLayout = new QVBoxLayout(decision);
    decisionLayout->setContentsMargins(0, 0, 0, 0);
    decisionLayout->setSpacing(decisionSpacing);
    decisionLayout->addWidget(accept);
    decisionLayout->addWidget(later);
    // Tab goes down the column as it is drawn.
    QWidget::setTabOrder(accept, later);
  }
  layout->addWidget(centredAtWidth(decision, decisionWidth));
  if (shown.errorLine) {
    addGap(layout, 12);
    // Centred under the centred column: as wide as its symbol and text (at most the column), its
    // lines centred where it wraps, as high as they are at that width.
    QWidget* error = build.mustReadErrorLine(*shown.errorLine, 12);
    const auto labels = error->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    if (QLabel* message = labels.size() > 1 ? labels.at(1) : nullptr) {
      message->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      const int symbolAndGap = labels.at(0)->width() + error->layout()->spacing();
      const QFontMetricsF metrics(message->font());
      const int textWidth = static_cast<int>(std::ceil(metrics.horizontalAdvance(message->text()))) + 2;
      const int columnWidth = static_cast<int>(build.flow.viewport().width) - 48;
      const int width = std::min(symbolAndGap + textWidth, columnWidth);
      error->setFixedSize(width, error->layout()->totalHeightForWidth(width));
    }
    error->setObjectName("approval-error");
    layout->addWidget(error, 0, Qt::AlignHCenter);
  }
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
