#include <QPushButton>

#include <algorithm>
#include <cmath>

#include "ZozoridOziza/Views/PopoverScreenParts.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

}  // namespace

QWidget* buildEmptyScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const EmptyScreen shown = emptyScreen(build.flow);
  auto [widget, layout] = makeColumn(true);
  if (shown.restartNotice || shown.errorLine) {
    // The screen's column has no margins of its own: the notice keeps the home screen's.
    auto* inset = new QWidget;
    auto* insetLayout = new QVBoxLayout(inset);
    insetLayout->setContentsMargins(18, 18, 18, 0);
    insetLayout->setSpacing(13);
    if (shown.restartNotice) insetLayout->addWidget(warningNotice(*shown.restartNotice, scale));
    if (shown.errorLine) {
      QWidget* line = build.mustReadErrorLine(*shown.errorLine, 12);
      line->setObjectName("empty-lines");
      // News the person did not ask for (their last AI gone from its dizevu): read before the button
      // is armed, however large the text.
      if (build.flow.learntNotice()) markReadFirst(*line);
      insetLayout->addWidget(line);
    }
    layout->addWidget(inset);
  }
  layout->addStretch(1);
  auto* tile = new TileLabel("bubble.left.and.bubble.right", lookColour(Colour::accent), 34,
                             lookColour(Colour::accentSoft), 24, 76);
  layout->addWidget(tile, 0, Qt::AlignHCenter);
  addGap(layout, 22);
  // The title and the two lines wrap at large text sizes, centred line by line.
  layout->addWidget(makeWrappingText(shown.title, popoverFont(24, scale, true), popoverTextColour(), Qt::AlignHCenter));
  addGap(layout, 9);
  layout->addWidget(makeWrappingText(shown.text, popoverFont(14, scale), secondaryTextColour(), Qt::AlignHCenter));
  addGap(layout, 23);
  // 250 wide at the usual text sizes, wider with the text up to the screen's width: its label wraps
  // inside it, and the button grows taller, but not to a word a line.
  const int columnWidth = static_cast<int>(build.flow.viewport().width) - 2 * 18;
  const int buttonWidth = std::max(250, std::min(columnWidth, static_cast<int>(std::lround(250 * scale))));
  auto* button = new DizevuButton(DizevuButtonStyle::primary, shown.buttonTitle, scale, "plus", true);
  button->setObjectName("empty-create");
  markMainAction(*button);
  QObject::connect(button, &QPushButton::clicked, build.owner,
                   [&actions = build.actions] { actions.beginFirstDizevu(); });
  layout->addWidget(centredAtWidth(button, buttonWidth));
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
