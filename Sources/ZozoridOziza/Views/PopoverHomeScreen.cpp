#include <QFontMetrics>
#include <algorithm>
#include <QScrollArea>
#include <QStyle>

#include "ZozoridOziza/Views/PopoverPlaceKeeping.hpp"
#include "ZozoridOziza/Views/PopoverScreenParts.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

// The list of dizevus: it scrolls on its own and takes the screen's room that the title row, the
// banner and the footer leave. It asks for no more than its first dizevu whole and the next dizevu's
// row, so that the person sees more than one dizevu at a time; where the other parts leave less (the
// largest text sizes) the screen grows and scrolls as a whole, those rows still in its list, rather
// than squeeze the footer or show one dizevu at a time.
class DizevuList : public KeyboardScrollArea {
 public:
  QSize sizeHint() const override { return {QScrollArea::sizeHint().width(), least}; }
  QSize minimumSizeHint() const override { return sizeHint(); }
  int least = 0;
};

}  // namespace

QWidget* buildHomeScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const HomeScreen shown = homeScreen(build.state, build.flow);
  auto [widget, layout] = makeColumn();

  auto* headerRow = new QWidget;
  auto* headerLayout = makeRow(headerRow, 8);
  // The title wraps where "Nuevo" leaves it too little room (large text sizes), never under it.
  QWidget* title = makeWrappingText(shown.title, popoverFont(24, scale, true, -0.4), popoverTextColour());
  title->setObjectName("home-title");
  markScreenTitle(*title);
  headerLayout->addWidget(title, 1, Qt::AlignVCenter);
  auto* create = new DizevuButton(DizevuButtonStyle::soft, shown.newTitle, scale, "plus");
  create->setObjectName("home-new");
  QObject::connect(create, &QPushButton::clicked, build.owner,
                   [&actions = build.actions] { actions.beginFirstDizevu(); });
  headerLayout->addWidget(create, 0, Qt::AlignVCenter);
  layout->addWidget(headerRow);
  addGap(layout, 17);

  if (shown.restartNotice) {
    layout->addWidget(warningNotice(*shown.restartNotice, scale));
    addGap(layout, 13);
  }
  if (shown.errorLine) {
    QWidget* line = build.mustReadErrorLine(*shown.errorLine, 12);
    line->setObjectName("home-lines");
    // News the person did not ask for (an AI of this device gone from a dizevu): read before any
    // control is armed, however large the text.
    if (build.flow.learntNotice()) markReadFirst(*line);
    layout->addWidget(line);
    addGap(layout, 13);
  }

  if (shown.showsBanner) {
    auto* banner = new PlainButton;
    banner->setObjectName("home-admission");
    banner->setAccessibleName(qs(shown.bannerText));
    // 52 points high, or as high as its text needs where it wraps (large text sizes): the request is
    // read whole, never "Una IA quiere un…".
    const QFont bannerFont = popoverFont(13, scale, true);
    const int textRoom = static_cast<int>(build.flow.viewport().width) - 2 * 18 - 2 * 13 - 18 - 12 - 2 * 10;
    const int textHeight =
        QFontMetrics(bannerFont)
            .boundingRect(QRect(0, 0, std::max(1, textRoom), 100000), Qt::TextWordWrap, qs(shown.bannerText))
            .height();
    banner->setFixedHeight(std::max(52, textHeight + 2 * 12));
    banner->setFocusRingRadius(13);
    auto* bannerFill = new RoundedSurface(lookColour(Colour::warningSoft), 13);
    bannerFill->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* bannerOuter = new QVBoxLayout(banner);
    bannerOuter->setContentsMargins(0, 0, 0, 0);
    bannerOuter->addWidget(bannerFill);
    auto* bannerRow = makeRow(bannerFill, 10, 13, 13);
    const QColor warning = lookColour(Colour::warning);
    bannerRow->addWidget(makeSymbol("person.crop.circle.badge.checkmark", warning, 18));
    auto* bannerText = makeWrappingText(shown.bannerText, bannerFont, warning);
    bannerText->setObjectName("home-admission-text");
    bannerRow->addWidget(bannerText, 1, Qt::AlignVCenter);
    bannerRow->addWidget(makeSymbol("chevron.right", warning, 12));
    QObject::connect(banner, &QPushButton::clicked, build.owner,
                     [&actions = build.actions] { actions.openPendingApproval(); });
    layout->addWidget(banner);
    addGap(layout, 13);
  }

  // The list of dizevus scrolls on its own, with its scroll bar shown.
  auto* list = new DizevuList;
  list->setObjectName("home-list");
  // A rebuild keeps how far the list is scrolled.
  list->setProperty("keepsPlace", true);
  list->setFocusPolicy(Qt::NoFocus);
  list->setFrameShape(QFrame::NoFrame);
  list->setWidgetResizable(true);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list->viewport()->setAutoFillBackground(false);
  auto [cards, cardsLayout] = makeColumn();
  cardsLayout->setSpacing(11);
  // A card is as wide as the screen's column, less the list's scroll bar.
  const int cardWidth = static_cast<int>(build.flow.viewport().width) - 2 * 18 -
                        list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
  for (std::size_t index = 0; index < shown.cards.size(); ++index) {
    const HomeCard& card = shown.cards[index];
    auto* surface = makeCard(16);
    auto* cardLayout = new QVBoxLayout(surface);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    auto* rowButton = new PlainButton;
    rowButton->setObjectName(QString("home-dizevu-%1").arg(index));
    rowButton->setAccessibleName(qs(card.name));
    const QFont nameFont = popoverFont(15, scale, true);
    const QFont subtitleFont = popoverFont(12, scale);
    // Where the list is narrow (a fitted popover, large text) the name and the subtitle wrap, and the
    // row grows, so that "3 IAs · Todo conectado" reads whole; the chevron keeps its place.
    auto* chevron = makeSymbol("chevron.right", secondaryTextColour(), 11);
    chevron->setObjectName(QString("home-chevron-%1").arg(index));
    QLabel* nameText = makeRowText(card.name, nameFont, popoverTextColour(), 2);
    QLabel* subtitleText = makeRowText(card.subtitle, subtitleFont, secondaryTextColour());
    const int textWidth = cardWidth - 13 - 34 - 11 - 11 - chevron->sizeHint().width() - 13;
    rowButton->setFixedHeight(rowHeightForTexts({nameText, subtitleText}, textWidth, 3, 58));
    // The first card whole (its row and its participants' rows, added below), then the next row.
    if (index < 2) list->least += rowButton->height() + (index == 1 ? cardsLayout->spacing() : 0);
    rowButton->setFocusRingRadius(16);
    auto* row = makeRow(rowButton, 11, 13, 13);
    row->addWidget(new TileLabel("bubble.left.and.bubble.right", popoverTextColour(), 17,
                                 lookColour(Colour::raised), 11, 34));
    auto* texts = new QWidget;
    texts->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(3);
    textColumn->addWidget(nameText);
    textColumn->addWidget(subtitleText);
    row->addWidget(texts, 1, Qt::AlignVCenter);
    row->addWidget(chevron);
    const std::string name = card.name;
    QObject::connect(rowButton, &QPushButton::clicked, build.owner,
                     [&actions = build.actions, name] { actions.openDizevu(name); });
    cardLayout->addWidget(rowButton);

    for (const auto& participant : card.participants) {
      const QFont participantFont = popoverFont(14, scale);
      const QFont statusFont = popoverFont(11, scale);
      auto* participantRow = new QWidget;
      auto* participantLayout = makeRow(participantRow, 10, 47, 13);
      participantLayout->addWidget(new TileLabel(participant.initials, popoverFont(10, scale, true),
                                                 lookColour(Colour::raised), 9, 29));
      auto* participantName = new LineLimitedLabel(participant.name, participantFont, popoverTextColour(), 1);
      if (!participant.showsStatus) {
        // Another device's AI: its name alone, as this device cannot tell whether it can receive.
        participantRow->setFixedHeight(rowHeightFor({participantFont}, 0, 46));
        participantLayout->addWidget(participantName, 1, Qt::AlignVCenter);
        cardLayout->addWidget(participantRow);
        continue;
      }
      auto* status = new QWidget;
      auto* statusLayout = makeRow(status, 10);
      statusLayout->addWidget(new DotWidget(lookColour(participant.dot), 7));
      statusLayout->addWidget(makePopoverLabel(participant.status, statusFont, secondaryTextColour()));
      // The status beside the name where the name keeps its first word beside it; else (the largest
      // text sizes) under it.
      const int besideRoom = cardWidth - 47 - 29 - 10 - 10 - status->sizeHint().width() - 13;
      if (besideRoom >= firstWordWidth(participant.name, participantFont)) {
        participantRow->setFixedHeight(rowHeightFor({participantFont}, 0, 46));
        participantLayout->addWidget(participantName, 1, Qt::AlignVCenter);
        participantLayout->addWidget(status);
      } else {
        participantRow->setFixedHeight(rowHeightFor({participantFont, statusFont}, 3, 46));
        auto* lines = new QWidget;
        auto* linesLayout = new QVBoxLayout(lines);
        linesLayout->setContentsMargins(0, 0, 0, 0);
        linesLayout->setSpacing(3);
        linesLayout->addWidget(participantName);
        linesLayout->addWidget(status, 0, Qt::AlignLeft);
        lines->setMinimumWidth(1);
        participantLayout->addWidget(lines, 1, Qt::AlignVCenter);
      }
      cardLayout->addWidget(participantRow);
      if (index == 0) list->least += participantRow->height();
    }
    cardsLayout->addWidget(surface);
  }
  cardsLayout->addStretch(1);
  list->setWidget(cards);
  layout->addWidget(list, 1);

  addGap(layout, 12);
  layout->addWidget(makeWrappingText(shown.footer, popoverFont(11, scale), secondaryTextColour(), Qt::AlignHCenter));
  return widget;
}

}  // namespace ZozoridOziza::Views
