#include <QFocusEvent>
#include <QGridLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <algorithm>

#include "ZozoridOziza/Views/PopoverScreenParts.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

// The prompt box: its corners' radius is what the scrolling text keeps clear of at the top, the
// scroll bar stands this far in from the right edge (clear of the outline), and the text ends this
// far above the bottom (16 and 34 more at the standard size, clear of the copy button, and the
// button's own height and its 16 points at larger sizes).
constexpr int promptRadius = 14;
constexpr int promptCornerClearance = 14;
constexpr int promptBarInset = 4;
constexpr int promptTextBottom = 50;
constexpr int promptButtonInset = 10;

// The box round the prompt: while the prompt has the keyboard the box draws the focus ring along its
// edge, as a text field draws its border (the caret alone may lie out of sight).
class PromptBox : public RoundedSurface {
 public:
  PromptBox() : RoundedSurface(lookColour(Colour::raised), promptRadius, lookColour(Colour::outline)) {
    setKeyboardFrame(*this);
  }
  QWidget* text = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override {
    RoundedSurface::paintEvent(event);
    if (text == nullptr || !text->hasFocus()) return;
    QPainter painter(this);
    paintFocusRing(painter, *this, rect(), promptRadius);
  }
};

// The prompt's text: selectable, scrolling, inset from the box's edges and clear of the copy button.
// Reached by Tab, its caret goes to the first line it shows, so that it stays where the person looks
// and the text does not scroll under them.
class PromptText : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  using QPlainTextEdit::setViewportMargins;

 protected:
  void focusInEvent(QFocusEvent* event) override {
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
      const int scrolled = verticalScrollBar()->value();
      setTextCursor(cursorForPosition(QPoint(0, 0)));
      verticalScrollBar()->setValue(scrolled);
    }
    QPlainTextEdit::focusInEvent(event);
    keyboardFrameOf(*this).update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QPlainTextEdit::focusOutEvent(event);
    keyboardFrameOf(*this).update();
  }
  // The whole prompt is laid out at every width: Qt lays out a paragraph only once it is shown,
  // counting the others as one line each, so that the scroll bar's range (in lines) and what a
  // position of it shows would change as the person scrolls, and a rebuild could not keep the place.
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    auto* lines = qobject_cast<QPlainTextDocumentLayout*>(document()->documentLayout());
    if (lines == nullptr) return;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
      lines->ensureBlockLayout(block);
    }
    emit lines->documentSizeChanged(lines->documentSize());
  }
};

}  // namespace

QWidget* buildInvitationScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const InvitationScreen shown = invitationScreen(build.flow.screen(), build.flow, build.state);
  auto [widget, layout] = makeColumn();
  addOpeningBackTo(layout, build, shown.backTitle, shown.backDestination, shown.title);
  layout->addWidget(makePopoverLabel(shown.instruction, popoverFont(14, scale), secondaryTextColour(), true));
  addGap(layout, 16);

  // The prompt box: a scrolling text 214 high with the copy button over its bottom-right corner.
  auto* box = new PromptBox;
  box->setObjectName("invitation-prompt-box");
  box->setFixedHeight(214);
  auto* boxLayout = new QGridLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  auto* prompt = new PromptText(qs(shown.prompt));
  box->text = prompt;
  prompt->setObjectName("invitation-prompt");
  // A rebuild (a liveness change, the copy) keeps how far the prompt is scrolled.
  prompt->setProperty("keepsPlace", true);
  prompt->setReadOnly(true);
  prompt->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  prompt->setFrameShape(QFrame::NoFrame);
  prompt->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  prompt->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont mono = popoverFont(12, scale);
  mono.setFamily("DejaVu Sans Mono");
  mono.setStyleHint(QFont::Monospace);
  prompt->setFont(mono);
  // A slim bar with a rounded thumb and no arrows, as the box's own scroller.
  prompt->setStyleSheet(
      "QPlainTextEdit { background: transparent; }"
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
      "QScrollBar::handle:vertical { background: rgba(128,128,128,0.55); border-radius: 4px; min-height: "
      "24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
  prompt->viewport()->setAutoFillBackground(false);
  // The text lies 16 in from every edge and 34 more at the bottom, so that the last line scrolls
  // above the button. The scrolling text itself stops short of the box's rounded corners and of its
  // outline, so that its scroll bar runs along the straight part of the right edge, inside the box.
  prompt->document()->setDocumentMargin(0);
  auto* copy = new DizevuButton(DizevuButtonStyle::compact, shown.copyTitle, scale, shown.copySymbol);
  copy->setObjectName("invitation-copy");
  markMainAction(*copy);
  // The last line scrolls clear of the button at every text size: above it by 6 points, as the
  // standard size's 50 leaves.
  const int textBottom = std::max(promptTextBottom, promptButtonInset + copy->sizeHint().height() + 6);
  auto* promptHolder = new QWidget;
  auto* promptLayout = new QVBoxLayout(promptHolder);
  promptLayout->setContentsMargins(0, promptCornerClearance, promptBarInset, textBottom);
  promptLayout->addWidget(prompt);
  prompt->setViewportMargins(16, 16 - promptCornerClearance, 16 - promptBarInset, 0);
  boxLayout->addWidget(promptHolder, 0, 0);
  const std::string promptText = shown.prompt;
  QObject::connect(copy, &QPushButton::clicked, build.owner,
                   [&actions = build.actions, promptText] { actions.copyPrompt(promptText); });
  // The button keeps 10 points from the bottom and trailing edges of the box.
  auto* corner = new QWidget;
  auto* cornerLayout = new QVBoxLayout(corner);
  cornerLayout->setContentsMargins(0, 0, promptButtonInset, promptButtonInset);
  cornerLayout->addWidget(copy);
  boxLayout->addWidget(corner, 0, 0, Qt::AlignRight | Qt::AlignBottom);
  layout->addWidget(box);

  addGap(layout, 13);
  layout->addWidget(
      makeSymbolText("lock", shown.privacyLine, popoverFont(12, scale), secondaryTextColour(), 6, true));
  addGap(layout, 20);
  // What happens next, and the request to answer when an AI waits: read together.
  auto* next = new QWidget;
  auto* nextLayout = new QVBoxLayout(next);
  nextLayout->setContentsMargins(0, 0, 0, 0);
  nextLayout->setSpacing(14);
  auto* waiting = new QWidget;
  auto* waitingRow = makeRow(waiting, 9);
  waitingRow->addWidget(new DotWidget(lookColour(Colour::accent), 9, true));
  waitingRow->addWidget(makeWrappingText(shown.waitingLine, popoverFont(13, scale), secondaryTextColour()), 1);
  nextLayout->addWidget(waiting);
  if (shown.showsApproval) {
    // The joining AI waits for this person, who waits here: the request is answered from here.
    auto* review = new DizevuButton(DizevuButtonStyle::primary, shown.approvalTitle, scale,
                                    "person.crop.circle.badge.checkmark", true);
    review->setObjectName("invitation-review");
    const std::string name = build.flow.screen().dizevuName;
    QObject::connect(review, &QPushButton::clicked, build.owner,
                     [&actions = build.actions, name] { actions.reviewPendingApproval(name); });
    nextLayout->addWidget(review);
  }
  // The screen is taller than the area at the standard size: the line that says what happens next
  // is brought into view, and again when it changes after the copy or when an AI comes to wait,
  // with the button that answers it.
  build.mustRead(next, "waiting\x1f" + shown.waitingLine + (shown.showsApproval ? "\x1f" "approval" : ""));
  layout->addWidget(next);
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
