#include "ZozoridOziza/Views/RavededSetupView.hpp"

#include <cmath>

#include <QApplication>
#include <QButtonGroup>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ZozoridOziza/Views/PopoverPlaceKeeping.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

// A region with padding above and below, so that hiding it removes its gaps too.
QWidget* padded(QWidget* content, int above, int below) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, above, 0, below);
  layout->setSpacing(0);
  layout->addWidget(content);
  return holder;
}

QLineEdit* makeField(double scale, const QString& objectName) {
  auto* field = new QLineEdit;
  field->setObjectName(objectName);
  const QFont font = popoverFont(RavededSetupLayout::fieldTextSize, scale);
  field->setFont(font);
  const double line = QFontMetricsF(font).height();
  field->setFixedHeight(static_cast<int>(std::ceil(RavededSetupLayout::fieldHeightFor(line))));
  field->setStyleSheet(textFieldStyleSheet());
  return field;
}

QPushButton* makeSegment(const QString& text) {
  auto* segment = new QPushButton(text);
  segment->setCheckable(true);
  segment->setCursor(Qt::PointingHandCursor);
  segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return segment;
}

// The chosen segment is filled with the text colour laid thickly over the window and labelled in
// the window's colour, so that it stands out from the bare track by far more than 3:1 in either
// scheme; a weight of its own would not show with every font. The keyboard's mark is the segment's
// border in the highlight colour alone: the style's own focus frame would draw a second one inside.
QString segmentStyleSheet() {
  const QPalette palette = QApplication::palette();
  const QColor track = palette.color(QPalette::Window);
  const QColor ink = palette.color(QPalette::WindowText);
  const QColor chosen = blendedColour(ink, track, 0.75);
  return QString(
             "QPushButton { border: 1px solid rgba(128,128,128,0.45); padding: 5px 12px; background: transparent; "
             "outline: none; }"
             "QPushButton:checked { background: %1; color: %2; border-color: %1; }"
             "QPushButton:focus { border: 2px solid palette(highlight); padding: 4px 11px; }"
             "QPushButton#setup-register { border-top-left-radius: 6px; border-bottom-left-radius: 6px; }"
             "QPushButton#setup-sign-in { border-left: none; border-top-right-radius: 6px; "
             "border-bottom-right-radius: 6px; }"
             "QPushButton#setup-sign-in:focus { border-left: 2px solid palette(highlight); }")
      .arg(chosen.name(QColor::HexRgb), track.name(QColor::HexRgb));
}

}  // namespace

RavededSetupView::RavededSetupView(std::shared_ptr<RavededSetupModel> model, DynamicTypeSize typeSize, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), typeSize_(typeSize) {
  build();
  apply();
  observation_ = model_->observe([this] { apply(); });
}

RavededSetupView::RavededSetupView(std::shared_ptr<RavededSetupModel> model, QWidget* parent)
    : RavededSetupView(std::move(model), currentDynamicTypeSize(), parent) {}

QPushButton* RavededSetupView::submitButton() const { return button_; }

void RavededSetupView::build() {
  const double scale = typeScale(typeSize_);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 26, 24, 26);
  column->setSpacing(0);

  title_ = makePopoverLabel({}, popoverFont(RavededSetupLayout::titleSize, scale, true, -0.5));
  title_->setWordWrap(true);
  // What the person reads first when the form opens.
  markScreenTitle(*title_);
  column->addWidget(title_);
  subtitle_ =
      makePopoverLabel({}, popoverFont(RavededSetupLayout::subtitleSize, scale), secondaryTextColour(), true);
  column->addWidget(padded(subtitle_, 7, 22));

  // The account choice: two segments, "Crear cuenta" and "Entrar".
  auto* segments = new QWidget;
  auto* segmentRow = new QHBoxLayout(segments);
  segmentRow->setContentsMargins(0, 0, 0, 0);
  segmentRow->setSpacing(0);
  registerSegment_ = makeSegment({});
  signInSegment_ = makeSegment({});
  registerSegment_->setObjectName("setup-register");
  signInSegment_->setObjectName("setup-sign-in");
  auto* group = new QButtonGroup(segments);
  group->setExclusive(true);
  group->addButton(registerSegment_);
  group->addButton(signInSegment_);
  segmentRow->addWidget(registerSegment_);
  segmentRow->addWidget(signInSegment_);
  segments->setStyleSheet(segmentStyleSheet());
  connect(registerSegment_, &QPushButton::clicked, this,
          [this] { model_->setEnrolmentMode(PasswordEnrolmentMode::registerAccount); });
  connect(signInSegment_, &QPushButton::clicked, this,
          [this] { model_->setEnrolmentMode(PasswordEnrolmentMode::signIn); });
  picker_ = padded(segments, 0, 20);
  column->addWidget(picker_);

  // Each field with its label above it, together: after a failure, the field the keyboard is in
  // shows with the label that names it.
  const QFont labelFont = popoverFont(RavededSetupLayout::labelSize, scale, true);
  const auto labelled = [](QLabel* label, QLineEdit* field, int below) {
    auto* row = new QWidget;
    auto* rowColumn = new QVBoxLayout(row);
    rowColumn->setContentsMargins(0, 0, 0, below);
    rowColumn->setSpacing(0);
    rowColumn->addWidget(padded(label, 0, 7));
    rowColumn->addWidget(field);
    return row;
  };
  email_ = makeField(scale, "setup-email");
  connect(email_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setEmail(text.toStdString()); });
  column->addWidget(labelled(makePopoverLabel("Email", labelFont), email_, 15));

  password_ = makeField(scale, "setup-password");
  password_->setEchoMode(QLineEdit::Password);
  connect(password_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_->setPassword(text.toStdString()); });
  column->addWidget(labelled(makePopoverLabel("Contraseña", labelFont), password_, 0));

  hint_ = padded(
      makePopoverLabel({}, popoverFont(RavededSetupLayout::hintSize, scale), secondaryTextColour(), true), 6,
      0);
  column->addWidget(hint_);

  const QFont messageFont = popoverFont(RavededSetupLayout::messageSize, scale);
  auto* messageRow = makeSymbolText("exclamationmark.circle", {}, messageFont, systemQColor(SystemColour::red), 6, true);
  // The symbol is the first label of the row, the text the second.
  const auto labels = messageRow->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  messageText_ = labels.size() > 1 ? labels.at(1) : labels.value(0);
  message_ = padded(messageRow, 12, 0);
  column->addWidget(message_);

  // Its label grows with the person's text size, as the form's other texts do.
  button_ = new DizevuButton(DizevuButtonStyle::primary, {}, scale);
  button_->setObjectName("setup-submit");
  button_->setDimsWhenDisabled(true);
  connect(button_, &QPushButton::clicked, this, [this] { model_->submit(); });
  // Return in either field presses the button, as in any form; while the button is disabled it does
  // nothing.
  for (QLineEdit* field : {email_, password_}) {
    connect(field, &QLineEdit::returnPressed, this, [this] {
      if (button_->isEnabled()) button_->click();
    });
  }
  auto* buttonRow = new QHBoxLayout;
  buttonRow->setContentsMargins(0, 18, 0, 0);
  buttonRow->addStretch(1);
  buttonRow->addWidget(button_);
  buttonRow->addStretch(1);
  column->addLayout(buttonRow);
  column->addStretch(1);
}

void RavededSetupView::apply() {
  const auto shown = RavededSetupPresentation::of(*model_, typeSize_);
  title_->setText(qs(shown.title));
  subtitle_->setText(qs(shown.subtitle));
  picker_->setVisible(shown.showsPicker);
  registerSegment_->setText(qs(shown.registerSegment));
  signInSegment_->setText(qs(shown.signInSegment));
  registerSegment_->setChecked(model_->enrolmentMode() == PasswordEnrolmentMode::registerAccount);
  signInSegment_->setChecked(model_->enrolmentMode() == PasswordEnrolmentMode::signIn);
  email_->setPlaceholderText(qs(shown.emailPlaceholder));
  password_->setPlaceholderText(qs(shown.passwordPlaceholder));
  // Only what differs is written back, so typing keeps its cursor.
  if (email_->text().toStdString() != model_->email()) email_->setText(qs(model_->email()));
  if (password_->text().toStdString() != model_->password()) password_->setText(qs(model_->password()));
  hint_->setVisible(shown.showsHint);
  if (auto* hintLabel = hint_->findChild<QLabel*>()) hintLabel->setText(qs(shown.hint));
  message_->setVisible(shown.message.has_value());
  if (messageText_) messageText_->setText(qs(shown.message.value_or("")));
  if (!shown.message) revealedMessage_.clear();
  if (shown.message && qs(*shown.message) != revealedMessage_) {
    revealedMessage_ = qs(*shown.message);
    revealPending_ = true;
    revealMessage();
  }
  // A failure line shown when the form opens is what the area shows (with the button to try again).
  message_->setProperty("keptOnOpening", true);
  button_->setText(qs(shown.buttonTitle));
  if (!shown.canSubmit && button_->hasFocus()) {
    // A disabled button would hand the keyboard on to the next control (round to the account
    // choice); the form keeps it meanwhile, and gives it back when the attempt fails.
    keyboardReturn_ = window()->testAttribute(Qt::WA_KeyboardFocusChange);
    setFocus(Qt::OtherFocusReason);
  }
  button_->setEnabled(shown.canSubmit);
  button_->updateGeometry();
  if (keyboardReturn_ && model_->phase().kind != RavededSetupModel::Phase::Case::working) returnKeyboard(shown);
}

void RavededSetupView::returnKeyboard(const RavededSetupPresentation& shown) {
  const bool keyboard = *keyboardReturn_;
  keyboardReturn_.reset();
  // Only while the form still holds it: where the person has moved the keyboard, it stays.
  if (QApplication::focusWidget() != this) return;
  // The button to try again with, once it can be pressed; otherwise the field that keeps it off.
  QWidget* target = button_;
  if (!shown.canSubmit) target = model_->email().empty() ? static_cast<QWidget*>(email_) : password_;
  target->setFocus(Qt::OtherFocusReason);
  showKeyboardMark(*target, keyboard);
}

void RavededSetupView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  revealMessage();
}

void RavededSetupView::revealMessage() {
  // Where the form is taller than the area it scrolls in, the failure line may lie below what shows:
  // it is brought into view once the form is shown and laid out with it.
  if (!revealPending_ || !isVisible()) return;
  QTimer::singleShot(0, this, [this] {
    if (!revealPending_ || !isVisible() || !message_->isVisible()) return;
    revealPending_ = false;
    QScrollArea* area = nullptr;
    for (QWidget* up = parentWidget(); up != nullptr && area == nullptr; up = up->parentWidget()) {
      area = qobject_cast<QScrollArea*>(up);
    }
    if (area == nullptr) return;
    // The form, its content and the area each lay out in turn.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The button below it comes into view whole as well, with the form's own room below it, so
    // that the person sees where to try again; the line itself wins where both do not fit.
    bringIntoView(*area, *button_, 26, 26);
    bringIntoView(*area, *message_, 8, 8);
    // No field's label or title is left cut at the area's top edge above them.
    if (QWidget* content = area->widget()) {
      const QRect line(message_->mapTo(content, QPoint(0, 0)), message_->size());
      const QRect button(button_->mapTo(content, QPoint(0, 0)), button_->size());
      const auto fits = [&](const QRect& rect) { return rect.height() + 16 <= area->viewport()->height(); };
      // The field the keyboard is in stays whole in view with its label ("Contraseña" above the
      // password the person corrects): it decides where the area stands, the line comes with it as
      // far as both fit.
      QWidget* focus = QApplication::focusWidget();
      QWidget* field = focus == email_ || focus == password_ ? focus->parentWidget() : nullptr;
      if (field != nullptr) {
        const QRect kept(field->mapTo(content, QPoint(0, 0)), field->size());
        QRect shown = kept.united(line);
        if (!fits(shown)) shown = kept;
        if (fits(shown.united(button))) shown = shown.united(button);
        QScrollBar* bar = area->verticalScrollBar();
        const int height = area->viewport()->height();
        int value = bar->value();
        if (shown.bottom() + 1 + 8 > value + height) value = shown.bottom() + 1 + 8 - height;
        if (shown.top() - 8 < value) value = std::max(0, shown.top() - 8);
        bar->setValue(value);
        keepTextsWhole(*area, shown, 8, kept);
        return;
      }
      const QRect shown = line.united(button);
      keepTextsWhole(*area, fits(shown) ? shown : line, 8);
    }
  });
}

}  // namespace ZozoridOziza::Views
