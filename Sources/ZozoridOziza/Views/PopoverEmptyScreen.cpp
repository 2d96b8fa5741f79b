#include <QPushButton>

#include "ZozoridOziza/Views/PopoverScreenParts.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

}  // namespace

QWidget* buildEmptyScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const EmptyScreen shown = emptyScreen();
  auto [widget, layout] = makeColumn({}, true);
  layout->addStretch(1);
  auto* tile = new TileLabel("bubble.left.and.bubble.right", lookColour(Colour::accent), 34,
                             lookColour(Colour::accentSoft), 24, 76);
  layout->addWidget(tile, 0, Qt::AlignHCenter);
  addGap(layout, 22);
  layout->addWidget(makePopoverLabel(shown.title, popoverFont(24, scale, true)), 0, Qt::AlignHCenter);
  addGap(layout, 9);
  auto* text = makePopoverLabel(shown.text, popoverFont(14, scale), secondaryTextColour());
  text->setAlignment(Qt::AlignHCenter);
  layout->addWidget(text, 0, Qt::AlignHCenter);
  addGap(layout, 23);
  auto* button = new DizevuButton(DizevuButtonStyle::primary, shown.buttonTitle, scale, "plus", true);
  button->setFixedWidth(250);
  QObject::connect(button, &QPushButton::clicked, build.owner,
                   [&actions = build.actions] { actions.beginFirstDizevu(); });
  layout->addWidget(button, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
