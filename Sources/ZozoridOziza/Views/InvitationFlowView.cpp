/*
 * Draws an invitation model's presentation as a form and keeps the two in step. A change notice
 * from the model schedules refresh(), which adjusts the existing controls where it can and
 * otherwise rebuilds the form and hands the focus back. The controls' signals call the model and
 * leave the drawing alone; the picture follows from the model's next notice. The stored
 * presentation and the stepper and primary pointers must describe the same form, since the next
 * comparison relies on them.
 */
#include "ZozoridOziza/Views/InvitationFlowView.hpp"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "ZozoridOziza/DizevuLook.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

using Kind = InvitationFlowPresentation::Row::Kind;

QColor systemRed(const QWidget& widget) { return systemTint(SystemTint::red, widget); }

// The presentation with the stepper's label left out: two forms of equal shape differ at most in
// the stepper's value and the primary button.
InvitationFlowPresentation shapeOf(InvitationFlowPresentation presentation) {
  for (auto& row : presentation.rows) {
    if (row.kind == Kind::expiryStepper) row.text.clear();
  }
  // The button's title and enabled state are blanked on this copy, but showsPrimary is kept,
  // because a button that appears or goes away needs a rebuild.
  presentation.primaryEnabled = false;
  presentation.primaryTitle.clear();
  return presentation;
}

QLabel* plain(const std::string& text, QWidget& owner) {
  return makeWindowLabel(text, QApplication::font(), owner.palette().color(QPalette::WindowText), true);
}

}  // namespace

InvitationFlowView::InvitationFlowView(InvitationFlowModel& model, PasteboardWriting& pasteboard, bool loadOnShow,
                                       QWidget* parent)
    : QWidget(parent), model_(model), pasteboard_(pasteboard), loadOnShow_(loadOnShow) {
  setFixedWidth(480);
  // The model announces a change before making it: draw once the change is in.
  observation_ = model_.objectWillChange().subscribe([this] { scheduleRebuild(); });
  rebuild();
}

// The subscription captures this view, so it has to end before the view does; a later notice would
// call into a destroyed object.
InvitationFlowView::~InvitationFlowView() { model_.objectWillChange().unsubscribe(observation_); }

// No snapshot is passed along: refresh() reads the model when it runs and so draws its latest
// state, however many notices came before.
void InvitationFlowView::scheduleRebuild() {
  redraw_.schedule(this, [this] { refresh(); });
}

void InvitationFlowView::refresh() {
  const InvitationFlowPresentation next = InvitationFlowPresentation::of(model_);
  if (updateInPlace(next)) return;
  // A control that a passing phase took away (the stepper while a check runs) gets the focus back
  // when it returns, unless the person has put the focus elsewhere meanwhile.
  QString focused = focusedObjectName(*this);
  const QWidget* holder = QApplication::focusWidget();
  if (focused.isEmpty() && (holder == nullptr || holder == this || !isAncestorOf(holder))) focused = carriedFocus_;
  rebuild();
  // A name that finds no control is carried to the next rebuild. If the stepper had the focus and
  // the new phase has no stepper, "expiryStepper" is kept and tried again later. If the focus sits
  // on an unnamed child, the name stays empty and whatever was carried is dropped.
  carriedFocus_ = restoreFocus(*this, focused) ? QString() : focused;
}

// Returns false, with nothing changed, when the form has to be rebuilt. The stored presentation is
// replaced after both checks have passed.
bool InvitationFlowView::updateInPlace(const InvitationFlowPresentation& next) {
  if (!(shapeOf(next) == shapeOf(presentation_))) return false;
  if (presentation_.showsPrimary && primary_ == nullptr) return false;
  presentation_ = next;
  for (const auto& row : next.rows) {
    if (row.kind != Kind::expiryStepper || stepper_ == nullptr) continue;
    stepper_->setAccessibleName(qs(row.text));
    // A value typed or stepped is already in the box; writing it back would break the typing.
    const int hours = static_cast<int>(std::clamp<std::int64_t>(model_.expiryHours(), 1, 168));
    if (stepper_->value() != hours) {
      // Without the blocker, setValue() would emit valueChanged and send the number straight back
      // to the model as if the person had entered it.
      const QSignalBlocker quiet(stepper_);
      stepper_->setValue(hours);
    }
  }
  if (primary_ != nullptr) {
    primary_->setText(qs(next.primaryTitle));
    primary_->setEnabled(next.primaryEnabled);
  }
  return true;
}

void InvitationFlowView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!loadOnShow_) return;
  // Each appearance on screen refreshes what the phase shows.
  QTimer::singleShot(0, this, [this] { runPostedTask([this] { model_.load(); }); });
}

void InvitationFlowView::rebuild() {
  presentation_ = InvitationFlowPresentation::of(model_);
  // The old layout has to go first, because a widget that still has one does not accept another.
  delete layout();
  for (QObject* child : children()) {
    if (auto* widget = qobject_cast<QWidget*>(child)) {
      widget->hide();
      // The old controls linger until the event loop deletes them. Clearing their names keeps a
      // search by name, such as the one that restores the focus, from finding a dying control
      // instead of its replacement.
      widget->setObjectName(QString());
      widget->deleteLater();
    }
  }
  // Cleared because the new form may have neither control, and updateInPlace() tests both for
  // null.
  primary_ = nullptr;
  stepper_ = nullptr;

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(24, 24, 24, 24);
  form->setSpacing(10);
  QFont title = textStyleFont(TextStyle::title2);
  title.setBold(true);
  form->addWidget(makeWindowLabel(presentation_.header, title, palette().color(QPalette::WindowText), true));

  for (const auto& row : presentation_.rows) {
    switch (row.kind) {
      case Kind::expiryStepper: {
        stepper_ = new QSpinBox;
        stepper_->setObjectName(QStringLiteral("expiryStepper"));
        // The range comes before the value: a spin box starts with a maximum of 99, which would
        // cut 120 hours down to 99.
        stepper_->setRange(1, 168);
        stepper_->setSingleStep(1);
        stepper_->setPrefix(QStringLiteral("Expires in "));
        stepper_->setSuffix(QStringLiteral(" hours"));
        stepper_->setAccessibleName(qs(row.text));
        {
          const QSignalBlocker quiet(stepper_);
          stepper_->setValue(static_cast<int>(std::clamp<std::int64_t>(model_.expiryHours(), 1, 168)));
        }
        // Connected after the first value is set, so building the form does not write to the
        // model.
        connect(stepper_, &QSpinBox::valueChanged, this, [this](int hours) { model_.setExpiryHours(hours); });
        form->addWidget(stepper_, 0, Qt::AlignLeft);
        break;
      }
      case Kind::progress: {
        auto* progress = new QProgressBar;
        // A range of 0 to 0 makes Qt show a busy indicator instead of a share done.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(120, 8);
        form->addWidget(progress, 0, Qt::AlignLeft);
        break;
      }
      case Kind::headline: {
        form->addWidget(makeWindowLabel(row.text, textStyleFont(TextStyle::headline),
                                        palette().color(QPalette::WindowText), true));
        break;
      }
      case Kind::text:
      case Kind::invitationTitle:
        form->addWidget(plain(row.text, *this));
        break;
      case Kind::failureText:
        form->addWidget(makeWindowLabel(row.text, QApplication::font(), systemRed(*this), true));
        break;
      case Kind::invitationLink: {
        auto* link = plain(row.text, *this);
        link->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        link->setWordWrap(true);
        form->addWidget(link);
        break;
      }
      case Kind::copyLinkButton: {
        auto* copy = new QPushButton(qs(row.text));
        copy->setObjectName(QStringLiteral("copyLink"));
        // The link text of the row above: the deep link of the invitation being shown.
        std::string deepLink;
        for (const auto& other : presentation_.rows) {
          if (other.kind == Kind::invitationLink) deepLink = other.text;
        }
        // The link is captured by value, so the button copies the one it was drawn with. A
        // different link changes the form's shape, which leads to a rebuild and a new button.
        connect(copy, &QPushButton::clicked, this, [this, deepLink] {
          pasteboard_.clearContents();
          pasteboard_.setString(deepLink);
        });
        form->addWidget(copy, 0, Qt::AlignLeft);
        break;
      }
      case Kind::publishButton: {
        auto* publish = new QPushButton(qs(row.text));
        publish->setObjectName(QStringLiteral("publish"));
        connect(publish, &QPushButton::clicked, this, [this] { model_.publishPending(); });
        form->addWidget(publish, 0, Qt::AlignLeft);
        break;
      }
      case Kind::checkButton: {
        auto* check = new QPushButton(qs(row.text));
        check->setObjectName(QStringLiteral("check"));
        connect(check, &QPushButton::clicked, this, [this] { model_.load(); });
        form->addWidget(check, 0, Qt::AlignLeft);
        break;
      }
    }
  }
  // With no primary button to show, primary_ stays null and updateInPlace() skips it.
  if (presentation_.showsPrimary) {
    primary_ = new QPushButton(qs(presentation_.primaryTitle));
    primary_->setObjectName(QStringLiteral("primary"));
    primary_->setEnabled(presentation_.primaryEnabled);
    connect(primary_, &QPushButton::clicked, this, [this] { model_.primaryAction(); });
    form->addWidget(primary_, 0, Qt::AlignLeft);
  }
  // Takes up spare height, so the rows stay together at the top.
  form->addStretch(1);
}

}  // namespace ZozoridOziza::Views
