#include <QApplication>

#include "ZozoridOziza/Views/PopoverScreenParts.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

}  // namespace

QWidget* buildAttentionScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const std::string name = build.flow.screen().dizevuName;
  const AttentionScreen shown = attentionScreen(name, build.flow, findDizevu(build.state, name));
  auto [widget, layout] = makeColumn();
  layout->addWidget(makeBackRowToHome(build, shown.backTitle));
  addGap(layout, 10);
  layout->addWidget(makeWrappingText(shown.title, popoverFont(26, scale, true, -0.5), popoverTextColour()));
  addGap(layout, 20);
  const QColor warning = lookColour(Colour::warning);
  if (!shown.needsAttention) {
    // Every AI this device sees can receive again: said as such, with no reconnection to offer.
    auto* notice = new RoundedSurface(lookColour(Colour::accentSoft), 15);
    notice->setObjectName("attention-resolved");
    auto* noticeLayout = new QVBoxLayout(notice);
    noticeLayout->setContentsMargins(16, 16, 16, 16);
    noticeLayout->setSpacing(8);
    noticeLayout->addWidget(makeSymbolText("checkmark", shown.noticeTitle, popoverFont(14, scale, true),
                                           lookColour(Colour::good), 6, true));
    noticeLayout->addWidget(makeWrappingText(shown.noticeText, popoverFont(13, scale), secondaryTextColour()));
    layout->addWidget(notice);
    addGap(layout, 16 - TextButton::focusMargin);
    auto* back = new TextButton(shown.laterTitle, QApplication::font(), lookColour(Colour::accent));
    back->setObjectName("attention-later");
    setLeadingReach(*back, TextButton::focusMargin);
    markMainAction(*back);
    QObject::connect(back, &QPushButton::clicked, build.owner, [&actions = build.actions] { actions.notNow(); });
    layout->addWidget(back, 0, Qt::AlignLeft);
    layout->addStretch(1);
    return widget;
  }
  auto* notice = new RoundedSurface(lookColour(Colour::warningSoft), 15);
  auto* noticeLayout = new QVBoxLayout(notice);
  noticeLayout->setContentsMargins(16, 16, 16, 16);
  noticeLayout->setSpacing(8);
  noticeLayout->addWidget(makeSymbolText("exclamationmark.triangle", shown.noticeTitle,
                                         popoverFont(14, scale, true), warning, 6, true));
  // What the person must do first (log the assistant's tool in) comes before the reassurance.
  if (shown.reason) {
    auto* reason = makeWrappingText(*shown.reason, popoverFont(13, scale, true), warning);
    reason->setObjectName("attention-reason");
    if (!shown.buttonIsMainAction) markReadFirst(*reason);
    noticeLayout->addWidget(reason);
  }
  noticeLayout->addWidget(makeWrappingText(shown.noticeText, popoverFont(13, scale), warning));
  layout->addWidget(notice);
  addGap(layout, 18);
  layout->addWidget(makeWrappingText(shown.text, popoverFont(14, scale), secondaryTextColour()));
  addGap(layout, 20);
  // Where the tool must be logged in first, the prompt is offered as a second choice, and the
  // keyboard does not land on it: the reason above is what the person reads and does.
  auto* create = new DizevuButton(
      shown.buttonIsMainAction ? DizevuButtonStyle::primary : DizevuButtonStyle::secondary, shown.buttonTitle, scale,
      {}, true);
  create->setObjectName("attention-reconnect");
  if (shown.buttonIsMainAction) markMainAction(*create);
  create->setEnabled(shown.buttonEnabled);
  create->setProgress(shown.showsProgress);
  QObject::connect(create, &QPushButton::clicked, build.owner,
                   [&actions = build.actions, name] { actions.createReconnectionPrompt(name); });
  layout->addWidget(create);
  if (shown.errorLine) {
    addGap(layout, 10);
    QWidget* line = build.mustReadErrorLine(*shown.errorLine, 12);
    line->setObjectName("attention-error-line");
    layout->addWidget(line);
  }
  // 16 above the text, whose button begins the ring's margin higher.
  addGap(layout, 16 - TextButton::focusMargin);
  auto* later = new TextButton(shown.laterTitle, QApplication::font(), lookColour(Colour::accent));
  later->setObjectName("attention-later");
  // Its text, inside the ring's margin, lines up with the title above.
  setLeadingReach(*later, TextButton::focusMargin);
  QObject::connect(later, &QPushButton::clicked, build.owner,
                   [&actions = build.actions] { actions.notNow(); });
  layout->addWidget(later, 0, Qt::AlignLeft);
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
