/*
 * Builds the account screen of the popover as one column: back row and title, email line, a card
 * of preference switches, a device card, a diagnostics card, then the sign-out and quit buttons.
 * The texts and flags come from a single accountScreen() result, and nothing here updates the
 * widgets afterwards, so a changed state shows only when the screen is built again. User input
 * goes the other way, through signal handlers that call build.actions. The handlers hold that
 * object by reference, so it must outlive them; build.owner is their context, and Qt drops the
 * connections when it is destroyed.
 */
#include <QLabel>

#include "ZozoridOziza/Views/PopoverScreenParts.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

// The setting row of the account screen: icon tile, title and subtitle, a flexible space and a
// trailing element; 58 high (more at large text sizes), inset 13.
QWidget* settingRow(const std::string& symbol, const std::string& title, const std::string& subtitle,
                    QWidget* trailing, double scale, int cardWidth, QWidget* row = nullptr) {
  // A caller may pass its own widget to be filled, as the diagnostics card does with a button; the
  // result is then that same widget.
  if (!row) row = new QWidget;
  // A switch carries a margin for its focus ring: the row's inset is that much smaller at its side,
  // so that the pill itself keeps 13 points from the edge.
  const int trailingInset = dynamic_cast<SwitchToggle*>(trailing) ? 13 - (SwitchToggle::focusMargin - 1) : 13;
  auto* layout = makeRow(row, 11, 13, trailingInset);
  layout->addWidget(new TileLabel(symbol, popoverTextColour(), 17, lookColour(Colour::raised), 9, 31));
  auto* texts = new QWidget;
  // Presses on the texts go through to the row underneath, which matters when the row is itself a
  // button.
  texts->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* textColumn = new QVBoxLayout(texts);
  textColumn->setContentsMargins(0, 0, 0, 0);
  textColumn->setSpacing(3);
  const QFont titleFont = popoverFont(14, scale, true);
  const QFont subtitleFont = popoverFont(11, scale);
  // Where the tile and the trailing element leave too little room (large text sizes) the texts wrap
  // between words and the row grows: "Solo cuando necesites actuar" reads whole.
  QLabel* titleText = makeRowText(title, titleFont, popoverTextColour(), 2);
  QLabel* subtitleText = makeRowText(subtitle, subtitleFont, secondaryTextColour());
  textColumn->addWidget(titleText);
  textColumn->addWidget(subtitleText);
  layout->addWidget(texts, 1, Qt::AlignVCenter);
  if (trailing) layout->addWidget(trailing);
  const int trailingWidth = trailing ? layout->spacing() + trailing->sizeHint().width() : 0;
  // What is left for the texts once the insets, the 31-wide tile and the gaps are taken off. With
  // a card of 344, a spacing of 11 and a trailing element 40 wide at inset 13: 344 - 13 - 31 - 11
  // - 51 - 13 = 225. The tile size and leading inset repeat the values used above and must change
  // together with them.
  const int textWidth = cardWidth - 13 - 31 - layout->spacing() - trailingWidth - trailingInset;
  // The height is fixed once for this width, so a row laid out at another width would keep a
  // height measured for the wrong line breaks. The 3 matches the text column's spacing.
  row->setFixedHeight(rowHeightForTexts({titleText, subtitleText}, textWidth, 3, 58));
  return row;
}

}  // namespace

QWidget* buildAccountScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const AccountScreen shown = accountScreen(build.state, build.flow);
  // The cards span the screen's column, inside the frame's margins.
  const int cardWidth = static_cast<int>(build.flow.viewport().width) - 2 * 18;
  auto column = makeColumn();
  QWidget* widget = column.widget;
  QVBoxLayout* layout = column.layout;
  addOpeningBackToHome(layout, build, shown.backTitle, shown.title);
  layout->addWidget(makeWrappingText(shown.emailLine, popoverFont(14, scale), secondaryTextColour()));

  const auto section = [&](const std::string& text) {
    addGap(layout, 22);
    layout->addWidget(sectionLabel(text, scale));
    addGap(layout, 8);
  };

  section(shown.preferencesLabel);
  auto* preferences = makeCard(15);
  auto* preferencesLayout = new QVBoxLayout(preferences);
  preferencesLayout->setContentsMargins(0, 0, 0, 0);
  preferencesLayout->setSpacing(0);
  for (std::size_t index = 0; index < shown.preferences.size(); ++index) {
    const PreferenceRow& preference = shown.preferences[index];
    auto* toggle = new SwitchToggle;
    toggle->setObjectName(QString("account-preference-%1").arg(index));
    toggle->setAccessibleName(qs(preference.title));
    // Set before the signal is connected, so showing the stored value does not write it back
    // through setPreference.
    toggle->setChecked(preference.value);
    // Copied because the handler runs long after `shown` and its rows are gone.
    const auto which = preference.preference;
    QObject::connect(toggle, &QAbstractButton::toggled, build.owner,
                     [&actions = build.actions, which](bool on) { actions.setPreference(which, on); });
    preferencesLayout->addWidget(
        settingRow(preference.symbol, preference.title, preference.subtitle, toggle, scale, cardWidth));
    // Dividers go between rows only: three preferences get two, a single one gets none.
    if (index + 1 < shown.preferences.size()) preferencesLayout->addWidget(makeDivider(51));
  }
  layout->addWidget(preferences);
  if (shown.preferenceError) {
    auto* error = makePopoverLabel(*shown.preferenceError, popoverFont(11, scale),
                                   systemQColor(SystemColour::red), true);
    error->setContentsMargins(4, 8, 4, 0);
    // The message is part of the string, so a different error gives a different one.
    build.mustRead(error, "preference-error\x1f" + *shown.preferenceError);
    layout->addWidget(error);
  }

  section(shown.deviceLabel);
  auto* device = makeCard(15);
  auto* deviceLayout = new QVBoxLayout(device);
  deviceLayout->setContentsMargins(0, 0, 0, 0);
  deviceLayout->addWidget(settingRow("laptopcomputer", shown.deviceName, shown.deviceSubtitle,
                                     makeSymbol("checkmark", lookColour(Colour::good), 16), scale, cardWidth));
  layout->addWidget(device);

  section(shown.supportLabel);
  auto* support = makeCard(15);
  auto* supportLayout = new QVBoxLayout(support);
  supportLayout->setContentsMargins(0, 0, 0, 0);
  auto* supportButton = new PlainButton;
  supportButton->setObjectName("account-diagnostics");
  supportButton->setAccessibleName(qs(shown.supportTitle));
  supportButton->setFocusRingRadius(15);
  settingRow("waveform.path.ecg", shown.supportTitle, shown.supportSubtitle,
             makeSymbol(shown.supportSymbol,
                        shown.supportSymbolGood ? lookColour(Colour::good) : secondaryTextColour(), 16),
             scale, cardWidth, supportButton);
  // Runs after settingRow has created the children; findChildren is recursive, so the tile, texts
  // and symbol all let clicks reach the button.
  for (auto* child : supportButton->findChildren<QWidget*>())
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  QObject::connect(supportButton, &QPushButton::clicked, build.owner,
                   [&actions = build.actions] { actions.copyDiagnostics(); });
  // Its copied form says where the report went.
  if (shown.supportSymbolGood) build.mustRead(supportButton, "support\x1f" + shown.supportSubtitle);
  supportLayout->addWidget(supportButton);
  layout->addWidget(support);

  addGap(layout, 17);
  auto* actionsRow = new QWidget;
  auto* actionsLayout = makeRow(actionsRow, 9);
  auto* signOut = new DizevuButton(DizevuButtonStyle::secondary, shown.signOutTitle, scale);
  signOut->setObjectName("account-sign-out");
  signOut->setEnabled(shown.canSignOut);
  QObject::connect(signOut, &QPushButton::clicked, build.owner,
                   [&actions = build.actions] { actions.signOut(); });
  // Both halves of the row have stretch 1. Sign-out sits between two stretches and keeps its own
  // width at the centre of its half, while quit is placed in its half directly.
  auto* signOutShare = new QWidget;
  auto* signOutLayout = makeRow(signOutShare, 0);
  signOutLayout->addStretch(1);
  signOutLayout->addWidget(signOut, 0, Qt::AlignVCenter);
  signOutLayout->addStretch(1);
  actionsLayout->addWidget(signOutShare, 1);
  auto* quit = new DizevuButton(DizevuButtonStyle::secondary, shown.quitTitle, scale, "power", true);
  quit->setObjectName("account-quit");
  QObject::connect(quit, &QPushButton::clicked, build.owner, [&actions = build.actions] { actions.quit(); });
  actionsLayout->addWidget(quit, 1);
  layout->addWidget(actionsRow);
  addGap(layout, 13);
  layout->addWidget(makeWrappingText(shown.footer, popoverFont(11, scale), secondaryTextColour(), Qt::AlignHCenter));
  // Takes up the spare height, so the cards stay together at the top.
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
