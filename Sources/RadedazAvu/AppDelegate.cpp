#include "RadedazAvu/AppDelegate.hpp"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFontMetrics>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "RadedazAvu/BundleResources.hpp"
#include "ZozoridOziza/DynamicTypeSize.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"
#include "ZozoridOziza/Views/DizevuMarkView.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/QtPlatform.hpp"

namespace RadedazAvu {

// The popover's window: a frameless popup under the tray icon, or an ordinary window titled
// "Corvane" when there is no tray, whose close button quits. A right press outside the popup closes
// it; `onRightPressOutside` is told where it was, and whether it showed something there itself (then
// the press is not replayed to what lies under the pointer).
class PopoverWindow : public QWidget {
 public:
  PopoverWindow(bool ordinaryWindow, std::function<void()> onClose, std::function<void()> onHidden,
                std::function<bool(QPoint)> onRightPressOutside)
      : QWidget(nullptr, ordinaryWindow ? Qt::Window : (Qt::Popup | Qt::FramelessWindowHint)),
        ordinaryWindow_(ordinaryWindow),
        onClose_(std::move(onClose)),
        onHidden_(std::move(onHidden)),
        onRightPressOutside_(std::move(onRightPressOutside)) {
    setWindowTitle("Corvane");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }

  // The new content takes the old one's place in the layout, and is shown before the old one is
  // hidden. The layout sizes the window to what it holds: a popup left for a moment with nothing
  // visible shrinks to nothing, which unmaps it, and an unmapped popup loses the focus and closes;
  // one that held both for a moment would grow to both stacked. So a shown popover stays open, at
  // its size, with the new content.
  void setContent(QWidget* content) {
    QWidget* previous = content_;
    content_ = content;
    if (previous) {
      delete layout()->replaceWidget(previous, content_);
    } else {
      layout()->addWidget(content_);
    }
    content_->show();
    if (previous) {
      previous->hide();
      previous->deleteLater();
    }
  }
  QWidget* content() const { return content_; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (ordinaryWindow_) {
      // Closing the window is quitting: the quit protocol decides when the window goes.
      event->ignore();
      if (onClose_) onClose_();
      return;
    }
    QWidget::closeEvent(event);
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (onHidden_) onHidden_();
  }
  // While the popup is open it takes every press on the screen; one outside it closes it.
  void mousePressEvent(QMouseEvent* event) override {
    const bool outside = !rect().contains(event->position().toPoint());
    const bool taken = !ordinaryWindow_ && outside && event->button() == Qt::RightButton && onRightPressOutside_ &&
                       onRightPressOutside_(event->globalPosition().toPoint());
    setAttribute(Qt::WA_NoMouseReplay, taken);
    QWidget::mousePressEvent(event);
  }

 private:
  bool ordinaryWindow_;
  std::function<void()> onClose_;
  std::function<void()> onHidden_;
  std::function<bool(QPoint)> onRightPressOutside_;
  QWidget* content_ = nullptr;
};

AppDelegate::AppDelegate(ShellControllerFactory makeController, Options options)
    : popoverFlow_(std::make_shared<ZozoridOziza::ConversationFirstPopoverModel>(
          std::make_shared<ZozoridOziza::Views::QtPasteboard>())),
      controller_(makeController(popoverFlow_)),
      trayAvailable_(options.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable())),
      resources_(options.resources.value_or(BundleResources::directory())),
      termination_([](std::chrono::milliseconds delay, std::function<void()> work) {
                     QTimer::singleShot(delay, qApp,
                                        [work = std::move(work)] { ZozoridOziza::Views::runPostedTask(work); });
                   },
                   [this] { finishTermination(); }),
      quitting_(std::move(options.quitting)) {
  controller_->attach(*this);
}

AppDelegate::AppDelegate(ShellControllerFactory makeController) : AppDelegate(std::move(makeController), Options{}) {}

AppDelegate::~AppDelegate() = default;

QIcon AppDelegate::loadStatusIcon() const {
  if (const auto file = BundleResources::menuBarIcon(resources_)) {
    const QString path = QString::fromStdString(file->string());
    if (QSvgRenderer(path).isValid()) {
      QIcon icon(path);
      icon.setIsMask(true);
      return icon;
    }
  }
  // No usable bundle icon: the brand mark drawn at 18 points.
  return ZozoridOziza::Views::DizevuMarkImage::statusItemIcon(18);
}

void AppDelegate::applicationDidFinishLaunching() {
  // No Dock icon has a Linux counterpart; what matters is that closing the popup does not quit.
  QApplication::setQuitOnLastWindowClosed(false);
  controller_->restorePreferences();

  statusIcon_ = loadStatusIcon();
  if (trayAvailable_) {
    statusMenu_ = std::make_unique<QMenu>();
    for (const auto& item : statusMenuItems()) {
      switch (item.action) {
        case StatusMenuItem::Action::separator: statusMenu_->addSeparator(); break;
        case StatusMenuItem::Action::openPanel:
          QObject::connect(statusMenu_->addAction(QString::fromStdString(item.title)), &QAction::triggered,
                           [this] { openPanelFromStatusMenu(); });
          break;
        case StatusMenuItem::Action::quit: {
          QAction* quit = statusMenu_->addAction(QString::fromStdString(item.title));
          quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
          QObject::connect(quit, &QAction::triggered, [this] { quitFromStatusMenu(); });
          break;
        }
      }
    }
    // The style lays the items out with gaps of fixed pixels round the shortcut column, and at large
    // text sizes cut the middle of "Cerrar Corvane" to make it fit: the menu is made as wide as its
    // texts, their shortcuts and a gap of two lines' height each need, in the font it shows then.
    QObject::connect(statusMenu_.get(), &QMenu::aboutToShow, statusMenu_.get(), [menu = statusMenu_.get()] {
      const QFontMetrics metrics(menu->font());
      int widest = 0;
      for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        const int shortcut = action->shortcut().isEmpty()
                                 ? 0
                                 : metrics.horizontalAdvance(action->shortcut().toString(QKeySequence::NativeText));
        widest = std::max(widest, metrics.horizontalAdvance(action->text()) + shortcut + 4 * metrics.height());
      }
      menu->setMinimumWidth(widest);
    });
    statusItem_ = std::make_unique<QSystemTrayIcon>(statusIcon_);
    // The accessibility description of the icon; trays show it as the icon's tooltip.
    statusItem_->setToolTip("Corvane");
    statusItem_->setContextMenu(statusMenu_.get());
    QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      togglePanel(reason == QSystemTrayIcon::Context ? StatusClick::right : StatusClick::left);
    });
    statusItem_->show();
  }

  popover_ = std::make_unique<PopoverWindow>(
      !trayAvailable_, [this] { requestQuit(); }, [this] { popoverClosedAt_ = std::chrono::steady_clock::now(); },
      [this](QPoint global) { return rightPressOutsidePopover(global); });
  popover_->setWindowIcon(statusIcon_);

  controller_->installClaudeConversationObserver();
  controller_->composeRaveded();

  if (!trayAvailable_) {
    // Nothing to click: the popover is the application's window from the start.
    fitPopover();
    showPopover();
  }
}

void AppDelegate::togglePanel(StatusClick click) {
  if (click != StatusClick::right && bringAlertForward()) return;
  bool shown = popoverShown();
  // A click on the icon while the popup is open first closes it (a click outside); that click must
  // not open it again.
  if (!shown && click != StatusClick::right &&
      std::chrono::steady_clock::now() - popoverClosedAt_ < std::chrono::milliseconds(300)) {
    return;
  }
  const ClickOutcome outcome = RadedazAvu::togglePanel(click, shown);
  if (outcome.closePopover) closePopover();
  // The menu itself is shown by the tray on a right click (it is the icon's context menu).
  if (outcome.openPopover) {
    fitPopover();
    showPopover();
  }
}

bool AppDelegate::rightPressOutsidePopover(QPoint global) {
  // The press that closes the popup is the popup's own and never reaches the icon: over the icon it
  // is the icon's right click, which also shows the menu, at the pointer as the tray shows it.
  if (!statusMenu_ || !pointOnIcon(iconFrame(), global.x(), global.y())) return false;
  QTimer::singleShot(0, statusMenu_.get(), [this, global] {
    if (!statusMenu_->isVisible()) statusMenu_->popup(global);
  });
  return true;
}

void AppDelegate::openPanelFromStatusMenu() {
  if (bringAlertForward()) return;
  if (!statusItem_ || popoverShown()) return;
  fitPopover();
  showPopover();
}

void AppDelegate::quitFromStatusMenu() { requestQuit(); }

void AppDelegate::openForAnotherLaunch() {
  if (terminated_ || terminationPending()) return;
  if (bringAlertForward()) return;
  if (popoverShown() || !statusItem_) {
    showPopover();
    return;
  }
  openPopoverSoon();
}

void AppDelegate::showContent(ZozoridOziza::ShellState state, std::shared_ptr<ZozoridOziza::RavededSetupModel> setupModel,
                              ZozoridOziza::PopoverCallbacks callbacks) {
  if (!popover_) return;
  auto* view = new ZozoridOziza::Views::ConversationFirstPopoverView(std::move(state), std::move(setupModel),
                                                                     popoverFlow_, std::move(callbacks));
  // The person stays where they were on the screen the new content shows again.
  if (auto* previous = dynamic_cast<ZozoridOziza::Views::ConversationFirstPopoverView*>(popover_->content())) {
    view->takePlaceOf(previous->place());
  }
  popover_->setContent(view);
  popover_->adjustSize();
  view->resumePlace();
}

void AppDelegate::openPopoverSoon() {
  if (!popover_) return;
  const auto deadline = std::chrono::steady_clock::now() + trayPlacementWait;
  // The popover is the timers' context: a delegate gone meanwhile takes its pending turns with it.
  QTimer::singleShot(0, popover_.get(), [this, deadline] {
    ZozoridOziza::Views::runPostedTask([&] { openWhenTrayPlaced(deadline); });
  });
}

void AppDelegate::openWhenTrayPlaced(std::chrono::steady_clock::time_point deadline) {
  if (!statusItem_ || popoverShown()) return;
  // Just after launch the tray may not have embedded the icon yet, and its frame says nothing: wait
  // for the tray (a little while), then open below the icon as a click would, or, when the tray
  // never tells, in the corner where it lies.
  if (!trayReportsIcon(iconFrame()) && std::chrono::steady_clock::now() < deadline) {
    QTimer::singleShot(trayPlacementPoll, popover_.get(), [this, deadline] {
      ZozoridOziza::Views::runPostedTask([&] { openWhenTrayPlaced(deadline); });
    });
    return;
  }
  fitPopover(true);
  showPopover();
}

std::optional<DownRect> AppDelegate::iconFrame() const {
  if (!statusItem_) return std::nullopt;
  const QRect icon = statusItem_->geometry();
  if (!icon.isValid() || icon.isEmpty()) return std::nullopt;
  return DownRect{double(icon.x()), double(icon.y()), double(icon.width()), double(icon.height())};
}

void AppDelegate::requestQuit() {
  if (terminated_) return;
  if (quitting_) std::exchange(quitting_, nullptr)();
  if (termination_.shouldTerminate(*controller_) == ApplicationTermination::Reply::now) finishTermination();
}

void AppDelegate::finishTermination() {
  if (terminated_) return;
  terminated_ = true;
  controller_->applicationWillTerminate();
  if (popover_) popover_->hide();
  if (statusItem_) statusItem_->hide();
  QCoreApplication::quit();
}

QWidget* AppDelegate::popover() const { return popover_.get(); }

bool AppDelegate::popoverShown() const { return popover_ && popover_->isVisible(); }

void AppDelegate::fitPopover(bool withoutClick) {
  std::optional<DownRect> anchor;
  std::optional<DownRect> available;
  QScreen* screen = nullptr;
  bool cornerOfTray = false;
  if (statusItem_) {
    // Trays that report where the icon is give its frame. With the others, a click happened where
    // the pointer is; a popover that opens by itself goes to the corner where the tray lies.
    const std::optional<DownRect> icon = iconFrame();
    if (trayReportsIcon(icon)) {
      anchor = icon;
    } else if (!withoutClick) {
      const QPoint pointer = QCursor::pos();
      anchor = DownRect{double(pointer.x()), double(pointer.y()), 1, 1};
    } else {
      cornerOfTray = true;
    }
    const QPoint centre = anchor ? QPoint(int(anchor->x + anchor->width / 2), int(anchor->y + anchor->height / 2))
                                 : QPoint();
    screen = anchor ? QGuiApplication::screenAt(centre) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
  }
  if (screen) {
    const QRect area = screen->availableGeometry();
    available = DownRect{double(area.x()), double(area.y()), double(area.width()), double(area.height())};
    if (cornerOfTray) {
      const QRect whole = screen->geometry();
      anchor = trayCornerAnchor(DownRect{double(whole.x()), double(whole.y()), double(whole.width()),
                                         double(whole.height())},
                                *available);
    }
  }
  const PopoverPlacement placement =
      placePopover(available, anchor, ZozoridOziza::typeScale(ZozoridOziza::Views::currentDynamicTypeSize()));
  popoverFlow_->setViewport(placement.viewport);
  if (placement.frame && popover_) popover_->move(int(placement.frame->x), int(placement.frame->y));
}

void AppDelegate::showPopover() {
  // The popover that would open by itself meanwhile (the set-up form after a sign-out) opens once the
  // alert is answered.
  if (!popover_ || bringAlertForward()) return;
  popover_->adjustSize();
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
}

void AppDelegate::closePopover() {
  if (popover_) popover_->hide();
}

bool AppDelegate::bringAlertForward() {
  if (!alertOpen_) return false;
  if (QWidget* alert = QApplication::activeModalWidget()) {
    alert->raise();
    alert->activateWindow();
  }
  return true;
}

void AppDelegate::alertOpening() {
  alertOpen_ = true;
  placeBeforeAlert_.reset();
  auto* view = popover_ ? dynamic_cast<ZozoridOziza::Views::ConversationFirstPopoverView*>(popover_->content()) : nullptr;
  if (view && popoverShown()) placeBeforeAlert_ = view->place();
  // The popup would close anyway when the alert takes the keyboard; the window without a tray stays
  // under it.
  if (statusItem_) closePopover();
}

void AppDelegate::alertAnswered() {
  alertOpen_ = false;
  const auto place = std::exchange(placeBeforeAlert_, std::nullopt);
  if (terminated_ || terminationPending() || !popover_) return;
  // The content may have been rebuilt while the alert was open: the view shown now goes back to the
  // place, so that a result or a failure line is seen where the person asked for it.
  auto* view = dynamic_cast<ZozoridOziza::Views::ConversationFirstPopoverView*>(popover_->content());
  if (view && place) view->returnTo(*place);
  if (statusItem_ && !popoverShown()) fitPopover(true);
  showPopover();
}

}  // namespace RadedazAvu
