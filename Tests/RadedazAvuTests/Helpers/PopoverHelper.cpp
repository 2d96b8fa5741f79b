// radedaz-popover-helper FD [POINTS]: the tray application as the executable puts it together (the real
// AppDelegate with its tray icon and popover, the real shell controller and popover views) in the
// home and display of its environment, over a stand-in of the relay's side: a set-up that always
// succeeds, a runtime whose registrations the test adds, node runs that only end when stopped, and
// node liveness that the test turns on; with POINTS, the desktop's font is that many points, as the
// desktop's text size setting makes it. The test drives it through the connected socket FD, one
// command a line, each answered with one line:
//   state           "view=N content=CASE shown=0|1 live=0|1 window=ID scroll=S focus=NAME keyboard=0|1
//                   end=E list=L seen=0|1 mark=X,Y,W,H ring=RRGGBB prompt=P copied=0|1":
//                   N counts the popover's content views (a new number for each rebuilt one), CASE is
//                   what the shown one shows, live whether a participant is live, ID the popover's X
//                   window, S how far its screen is scrolled, NAME the control with the keyboard ("-"
//                   for none), keyboard whether the keyboard brought it there, E how far the screen
//                   scrolls at most, L how far the home screen's list is scrolled, and seen whether
//                   the control with the keyboard shows whole in every scrolling area it lies in
//                   (clear of the bottom fade while the screen goes on below); X,Y,W,H is where on the
//                   screen the control with the keyboard draws its mark (0,0,0,0 for none), RRGGBB
//                   the colour of the keyboard's ring, P how far the invitation's prompt is scrolled,
//                   and copied whether the prompt was copied
//   create-account  fills the set-up form and submits it, as "Crear cuenta" does
//   fill-account    fills the set-up form, for a key to submit it
//   invite NAME     prepares the connection prompt of a new dizevu: the invitation screen waits
//   connect-ai NAME an AI joins the dizevu of that name (its registration appears in the catalog)
//   live            the AI's profile node answers and its assistant is available
//   not-live        the AI's profile node no longer answers
//   show-dizevu NAME the dizevu's row is pressed: its screen shows
//   show-account    the header's account button is pressed: the account screen shows
//   show-home       the home screen shows
//   scroll-end [NAME] the shown screen (or its scrolling area of that name) is scrolled to its end
//                     ("nothing to scroll" while it still fits)
//   focus NAME      Tab brings the keyboard to the control of that name
//   key KEY         the key is pressed and released where the keyboard is (in an open menu, the menu):
//                   Tab, Backtab (Shift+Tab), Return, Enter (the keypad's), Space or Escape; in a menu
//                   or on a symbol that opens one it is handled after the answer, as a menu (and the
//                   alert its choice opens) runs a loop of its own until it is answered
//   alert           "open focus=TITLE" while the application's alert is open (TITLE: its button with
//                   the keyboard), else "none"
//   roster NAME     the relay's side has a roster for the dizevu of that name: its first AI, the owner,
//                   and an AI of another device (id 32 times "2"), a member, which may be removed
//   roster-leave NAME  that other device's AI leaves the dizevu's roster
//   roster-two NAME the same roster with a second AI of another device (id 32 times "3"), a member
//   removed-elsewhere NAME  another device has taken this device's AI out of the dizevu of that name:
//                   the next participant refresh learns it (the roster no longer lists it and its
//                   registration goes)
//   removals        the removals asked of the relay's side, "DIZEVU:AI" separated by ",", or "none"
//   participants NAME  the ids of the AIs the popover shows in the dizevu of that name, separated by
//                   ",", or "none"
//   type TEXT       the text is typed where the keyboard is, once what the application posted to
//                   itself is done
//   relay hold|fail|answer  the relay's side holds the invitations asked for (until told otherwise),
//                   refuses them, or answers them
//   removal hold|fail|answer|refuse  the same for the removals of AIs asked for; "refuse": the relay
//                   refuses them as not authorised (403 NOT_AUTHORISED)
//   line            the popover's inline error and the failures kept on AIs' rows, or "none"
//   notice          what the popover learnt meanwhile and has not yet shown (its learnt notice), or "none"
//   removal-states  each removal under way, "AI:going" or "AI:waiting", separated by ",", or "none"
//   invitations     how many invitations the relay's side was asked for
//   removing        "yes" while the popover shows a removal going to the relay, else "no"
//   preference-error on|off  the shell shows or clears an error line under the account's preferences
//   reopen          the popover closes and opens again
//   viewport W H    the popover's model takes the size W by H, as a screen of another size gives it
//                   while the popover is closed (the next opening fits it to the display again)
//   draft           the name typed in the create-dizevu form so far
//   mute NAME       "Silenciar dizevu" on that dizevu
//   muted NAME      "yes" when that dizevu is muted, else "no"
//   whole NAME      "yes" when the shown control of that name shows whole in every scrolling area it
//                   lies in (clear of the bottom fade while the screen goes on below), else "no"
//   sign-out        "Cerrar sesión"
//   sign-in         fills the set-up form with "Entrar" chosen and submits it
//   open            "Abrir Corvane"
// Every command but "state", "muted", "whole", "alert", "removals", "invitations", "removing", "draft",
// "participants", "line", "notice" and "removal-states" answers "ok".
// The answer is written once the window system has taken everything the application asked of it so
// far. SIGTERM, SIGINT and SIGHUP quit it as they quit the
// tray application, so that it ends through its normal end (a sanitizer build's leak check
// included), as the closed socket does.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "RadedazAvu/ApplicationShellController.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/SafeRuntimeError.hpp"

#include <QApplication>
#include <QAbstractButton>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QRegion>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSocketNotifier>

#include "RadedazAvu/AppDelegate.hpp"
#include "RadedazAvu/QtMemberRemovalConfirmation.hpp"
#include "RadedazAvu/QuitSignals.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/QtPlatform.hpp"

namespace {

using CorvaneRaveded::StoredMCPRegistration;

// How the relay's side answers a dizevu's invitation: at once, not until told otherwise, or not at all.
struct InvitationGate {
  enum class Mode { answer, hold, fail, refuse };
  void set(Mode mode) {
    {
      const std::lock_guard lock(mutex);
      this->mode = mode;
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  Mode mode = Mode::answer;
};

class StandInRuntime final : public RadedazAvu::ShellRuntime {
 public:
  std::vector<StoredMCPRegistration> localRegistrations() const override {
    const std::lock_guard lock(registrationsMutex);
    return registrations;
  }
  void addRegistration(StoredMCPRegistration registration) {
    const std::lock_guard lock(registrationsMutex);
    registrations.push_back(std::move(registration));
  }
  // The participant refresh learns it, off the main thread: the registration goes, as the runtime
  // forgets it.
  std::vector<StoredMCPRegistration> forgetAIsRemovedElsewhere(
      const std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>&) const override {
    const std::lock_guard lock(registrationsMutex);
    std::vector<StoredMCPRegistration> removed;
    for (const auto& name : removedElsewhere) {
      for (const auto& registration : registrations) {
        if (registration.dizevuName == name) removed.push_back(registration);
      }
      std::erase_if(registrations, [&](const auto& registration) { return registration.dizevuName == name; });
    }
    removedElsewhere.clear();
    return removed;
  }
  void removeElsewhere(const std::string& name) {
    const std::lock_guard lock(registrationsMutex);
    removedElsewhere.push_back(name);
  }
  // Asked off the main thread by the participant refresh.
  CorvaneRaveded::WireRoster::Snapshot latestRoster(const std::string& dizevuID) const override {
    const std::lock_guard lock(rosterMutex);
    const auto found = rosters.find(dizevuID);
    if (found == rosters.end()) throw std::runtime_error("no roster");
    CorvaneRaveded::WireRoster::Snapshot snapshot;
    snapshot.members = found->second;
    return snapshot;
  }
  void setRoster(const std::string& dizevuID, std::vector<CorvaneRaveded::WireRoster::Member> members) {
    const std::lock_guard lock(rosterMutex);
    rosters[dizevuID] = std::move(members);
  }
  void leaveRoster(const std::string& dizevuID, const std::string& aiID) const {
    const std::lock_guard lock(rosterMutex);
    std::erase_if(rosters[dizevuID], [&](const auto& member) { return member.agentID == aiID; });
  }
  std::string removalsText() const {
    const std::lock_guard lock(rosterMutex);
    std::string text;
    for (const auto& removal : removals) text += (text.empty() ? "" : ",") + removal;
    return text.empty() ? "none" : text;
  }
  std::string invitationToken(const std::string&, std::int64_t) const override {
    ++invitationsAsked;
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [this] { return gate.mode != InvitationGate::Mode::hold; });
    if (gate.mode == InvitationGate::Mode::fail) throw std::runtime_error("the relay refused the invitation");
    return "tok_abcdefghijklmnopqrstuvwxyz012345";
  }
  std::vector<RadedazAvu::PendingAdmission> pendingAdmissions() const override { return {}; }
  void publishPendingAdmissions(const std::string&) const override {}
  CorvaneRaveded::OperationResult removeAI(const std::string& dizevuID, const std::string& aiID) const override {
    {
      std::unique_lock lock(removalGate.mutex);
      removalGate.changed.wait(lock, [this] { return removalGate.mode != InvitationGate::Mode::hold; });
      if (removalGate.mode == InvitationGate::Mode::fail) throw std::runtime_error("the relay refused the removal");
      if (removalGate.mode == InvitationGate::Mode::refuse) {
        CorvaneRaveded::APIErrorEnvelope envelope;
        envelope.code = CorvaneRaveded::APIErrorEnvelope::Code::notAuthorised;
        throw CorvaneRaveded::RavededError::api(403, envelope);
      }
    }
    {
      const std::lock_guard lock(rosterMutex);
      removals.push_back(dizevuID + ":" + aiID);
    }
    leaveRoster(dizevuID, aiID);
    return {};
  }
  ZozoridOziza::ActiveRuntimeHandle handle() const override { return nullptr; }

  // Read through localRegistrations (the refresh may change them off the main thread).
  mutable std::vector<StoredMCPRegistration> registrations;
  mutable std::mutex registrationsMutex;
  mutable std::vector<std::string> removedElsewhere;
  mutable InvitationGate gate;
  mutable InvitationGate removalGate;
  mutable std::atomic<int> invitationsAsked = 0;

 private:
  mutable std::mutex rosterMutex;
  mutable std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>> rosters;
  mutable std::vector<std::string> removals;
};

class StandInSetup final : public ZozoridOziza::RavededSetupCoordinating {
 public:
  void beginEnrolment(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, ZozoridOziza::PasswordEnrolmentMode) override {}
  ZozoridOziza::ActiveRuntimeHandle completePasswordEnrolment() override { return nullptr; }
  ZozoridOziza::ActiveRuntimeHandle restoreAuthority(const std::string&, const std::string&) override { return nullptr; }
  bool isRuntimeAlreadyActive(const std::exception&) const override { return false; }
};

class StandInCoordinator final : public RadedazAvu::ShellCoordinating {
 public:
  explicit StandInCoordinator(std::shared_ptr<StandInRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<RadedazAvu::ShellRuntime> resumePersistedAuthority() override { return runtime_; }
  std::vector<StoredMCPRegistration> persistedRegistrations() override { return runtime_->localRegistrations(); }
  bool isRuntimeAlreadyActive(const std::exception&) const override { return false; }
  std::shared_ptr<ZozoridOziza::RavededSetupCoordinating> setup() override { return setup_; }
  std::shared_ptr<RadedazAvu::ShellRuntime> adopt(ZozoridOziza::ActiveRuntimeHandle) override { return runtime_; }

 private:
  std::shared_ptr<StandInRuntime> runtime_;
  std::shared_ptr<StandInSetup> setup_ = std::make_shared<StandInSetup>();
};

// A node run that serves nothing and ends, on the main thread, when it is stopped.
class IdleNodes final : public RadedazAvu::ProviderNodeLaunching {
 public:
  explicit IdleNodes(ZozoridOziza::MainActorTasks& tasks) : tasks_(tasks) {}

  class IdleRun final : public Run {
   public:
    IdleRun(ZozoridOziza::MainActorTasks& tasks, std::function<void()> ended)
        : tasks_(tasks), ended_(std::move(ended)) {}
    void cancel() override {
      if (ended_) tasks_.onMain(std::exchange(ended_, nullptr));
    }

   private:
    ZozoridOziza::MainActorTasks& tasks_;
    std::function<void()> ended_;
  };

  std::unique_ptr<Run> start(const ZozoridOziza::DizevuProfile&, const std::string&,
                             std::shared_ptr<RadedazAvu::ShellRuntime>, std::vector<StoredMCPRegistration>,
                             std::function<void()> ended) override {
    return std::make_unique<IdleRun>(tasks_, std::move(ended));
  }

 private:
  ZozoridOziza::MainActorTasks& tasks_;
};

struct World {
  std::shared_ptr<StandInRuntime> runtime = std::make_shared<StandInRuntime>();
  std::shared_ptr<RadedazAvu::ProviderAvailabilityProbe> probe;
  bool nodesLive = false;
  RadedazAvu::ApplicationShellController* controller = nullptr;
};

std::unique_ptr<RadedazAvu::ApplicationShellController> makeController(
    std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> flow, World& world,
    const std::shared_ptr<ZozoridOziza::Views::QtMainActorTasks>& tasks) {
  const auto dataRoot = CorvaneRaveded::PlatformPaths::applicationSupportDirectory();
  const auto home = CorvaneRaveded::PlatformPaths::homeDirectory();
  auto defaults = std::make_shared<const ZozoridOziza::UserDefaults>();
  RadedazAvu::ApplicationShellController::Dependencies deps{ZozoridOziza::DizevuProfile("codex", dataRoot)};
  deps.applicationSupport = dataRoot;
  deps.home = home;
  deps.defaults = defaults;
  deps.hostName = [] { return std::optional<std::string>("Equipo de prueba"); };
  deps.tasks = tasks;
  deps.mainExecutor = std::make_shared<ZozoridOziza::Views::QtMainExecutor>();
  deps.coordinatorExecutor = std::make_shared<ZozoridOziza::SerialThreadExecutor>();
  deps.now = [] { return std::chrono::system_clock::now(); };
  deps.makeCoordinator = [runtime = world.runtime] { return std::make_shared<StandInCoordinator>(runtime); };
  deps.nodes = std::make_shared<IdleNodes>(*tasks);
  deps.nodeIsLive = [&world](const std::filesystem::path&) { return world.nodesLive; };
  // No assistant's tool is found: an answer comes only from what the test records, and it never
  // ages, as the probe's clock stands still.
  RadedazAvu::ProviderAvailabilityProbe::Environment probing;
  probing.home = home;
  probing.fixedDirectories = {};
  probing.systemCodexConfiguration = home / "no-system-config.toml";  // not the machine's
  probing.searchPath = "";
  probing.now = [] { return std::chrono::steady_clock::time_point{}; };
  world.probe = std::make_shared<RadedazAvu::ProviderAvailabilityProbe>(std::move(probing));
  deps.probe = world.probe;
  deps.confirmation = std::make_shared<RadedazAvu::QtMemberRemovalConfirmation>();
  deps.pasteboard = std::make_shared<ZozoridOziza::Views::QtPasteboard>();
  auto loginItem = std::make_shared<RadedazAvu::XDGAutostartLoginItem>(
      RadedazAvu::XDGAutostartLoginItem::defaultDirectory(), RadedazAvu::ApplicationShellController::fallbackExecutable);
  deps.launchAtLogin = std::make_shared<RadedazAvu::LaunchAtLoginPreference>(loginItem, defaults, false);
  deps.collectDiagnostics = [](const std::filesystem::path&, std::chrono::system_clock::time_point) {
    return ZozoridOziza::DiagnosticsSnapshot{};
  };
  deps.log = RadedazAvu::writeStandardErrorLine;
  deps.safeRuntimeError = [](std::exception_ptr error) { return RadedazAvu::safeRuntimeError(error); };
  deps.publicAPIBaseURI = "https://relay.invalid/api/v1";
  deps.configStore = std::make_shared<DevavuzIdevadid::RealConfigFileStore>();
  auto controller = std::make_unique<RadedazAvu::ApplicationShellController>(std::move(flow), std::move(deps));
  world.controller = controller.get();
  return controller;
}

// The popover's content view that is not hidden, the last one added.
ZozoridOziza::Views::ConversationFirstPopoverView* shownView(QWidget* popover) {
  ZozoridOziza::Views::ConversationFirstPopoverView* shown = nullptr;
  for (QObject* child : popover->children()) {
    auto* view = dynamic_cast<ZozoridOziza::Views::ConversationFirstPopoverView*>(child);
    if (view && !view->isHidden()) shown = view;
  }
  return shown;
}

// What the application has posted to itself (a view rebuilt in place showing its new screen, laying
// it out) is done, as it is before a person's next key or scroll reaches it.
void finishPosted() {
  QCoreApplication::sendPostedEvents();
  for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// The view's control of that name that is shown. A view rebuilt in place keeps the screen it
// replaced, hidden, until the event loop deletes it: it has controls of the same names.
template <typename Control>
Control* shownControl(QWidget& view, const std::string& name) {
  for (auto* control : view.findChildren<Control*>(QString::fromStdString(name))) {
    if (control->isVisibleTo(&view)) return control;
  }
  return nullptr;
}

// Whether the control shows whole in every scrolling area of the view it lies in; in the screen's
// area, clear of the fade along its bottom edge while the screen goes on below.
bool seenWhole(const ZozoridOziza::Views::ConversationFirstPopoverView& view, const QWidget& control) {
  for (const QWidget* up = control.parentWidget(); up != nullptr && up != &view; up = up->parentWidget()) {
    const auto* area = qobject_cast<const QScrollArea*>(up);
    if (area == nullptr) continue;
    QRect shown = area->viewport()->rect();
    const QScrollBar* bar = area->verticalScrollBar();
    if (area == view.scrollArea() && bar->value() < bar->maximum()) {
      shown.setBottom(shown.bottom() - ZozoridOziza::Views::OverflowFade::height);
    }
    if (!shown.contains(QRect(control.mapTo(area->viewport(), QPoint(0, 0)), control.size()))) return false;
  }
  return true;
}

// Ids of 32 hexadecimal digits made from a name, so that each dizevu the test makes has its own.
std::string idFrom(const std::string& name, char pad) {
  std::string id;
  for (const unsigned char letter : name) {
    id += "0123456789abcdef"[letter >> 4];
    id += "0123456789abcdef"[letter & 15];
  }
  id.resize(32, pad);
  return id;
}

std::string argumentOf(const std::string& line) {
  const auto space = line.find(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}

}  // namespace

static int run(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: radedaz-popover-helper FD [POINTS]\n", stderr);
    return 2;
  }
  const int control = std::atoi(argv[1]);
  QApplication application(argc, argv);
  if (argc == 3) {
    QFont font = QApplication::font();
    font.setPointSizeF(std::atof(argv[2]));
    QApplication::setFont(font);
  }
  QApplication::setQuitOnLastWindowClosed(false);
  auto tasks = std::make_shared<ZozoridOziza::Views::QtMainActorTasks>();
  World world;
  RadedazAvu::AppDelegate delegate([&](std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> flow) {
    return makeController(std::move(flow), world, tasks);
  });
  RadedazAvu::QuitSignals quitSignals([&delegate] { delegate.requestQuit(); });
  delegate.applicationDidFinishLaunching();

  QPointer<QWidget> lastView;
  int views = 0;
  const auto state = [&] {
    auto* view = shownView(delegate.popover());
    if (view && view != lastView) {
      lastView = view;
      ++views;
    }
    bool live = false;
    for (const auto& dizevu : world.controller->state().dizevus) live = live || dizevu.live;
    QWidget* focus = QApplication::focusWidget();
    const bool focusInView = view && focus && view->isAncestorOf(focus) && !focus->objectName().isEmpty();
    const auto* list = view ? shownControl<QScrollArea>(*view, "home-list") : nullptr;
    const auto* prompt = view ? shownControl<QAbstractScrollArea>(*view, "invitation-prompt") : nullptr;
    QRect mark;
    if (focusInView) {
      QWidget& frame = ZozoridOziza::Views::keyboardFrameOf(*focus);
      mark = QRect(frame.mapToGlobal(QPoint(0, 0)), frame.size());
    }
    const QColor ring = QApplication::palette().color(QPalette::Highlight);
    return "view=" + std::to_string(views) + " content=" +
           (view ? ZozoridOziza::PopoverScreens::caseName(view->content()) : "none") +
           " shown=" + (delegate.popoverShown() ? "1" : "0") + " live=" + (live ? "1" : "0") +
           " window=" + std::to_string(delegate.popover()->winId()) +
           " scroll=" + std::to_string(view ? view->scrollArea()->verticalScrollBar()->value() : 0) +
           " focus=" + (focusInView ? focus->objectName().toStdString() : std::string("-")) +
           " keyboard=" + (delegate.popover()->testAttribute(Qt::WA_KeyboardFocusChange) ? "1" : "0") +
           " end=" + std::to_string(view ? view->scrollArea()->verticalScrollBar()->maximum() : 0) +
           " list=" + std::to_string(list ? list->verticalScrollBar()->value() : 0) +
           " seen=" + (focusInView && seenWhole(*view, *focus) ? "1" : "0") + " mark=" + std::to_string(mark.x()) +
           "," + std::to_string(mark.y()) + "," + std::to_string(mark.width()) + "," + std::to_string(mark.height()) +
           " ring=" + ring.name().mid(1).toStdString() +
           " prompt=" + std::to_string(prompt ? prompt->verticalScrollBar()->value() : 0) +
           " copied=" + (delegate.popoverFlow()->copied() ? "1" : "0");
  };
  // What a command leaves to do once its answer is written.
  std::function<void()> afterAnswer;
  // How many AIs joined each dizevu name so far.
  std::map<std::string, int> joins;
  const auto perform = [&](const std::string& line) -> std::string {
    if (line == "create-account" || line == "sign-in" || line == "fill-account") {
      if (const auto& setup = world.controller->setupModel()) {
        if (line == "sign-in") setup->setEnrolmentMode(ZozoridOziza::PasswordEnrolmentMode::signIn);
        setup->setEmail("ana@example.com");
        setup->setPassword("una contraseña larga");
        if (line != "fill-account") setup->submit();
      }
    } else if (line.rfind("show-dizevu ", 0) == 0) {
      delegate.popoverFlow()->setScreen(ZozoridOziza::ConversationFirstScreen::dizevu(argumentOf(line)));
    } else if (line == "show-account") {
      delegate.popoverFlow()->setScreen(ZozoridOziza::ConversationFirstScreen::account());
    } else if (line == "show-home") {
      delegate.popoverFlow()->setScreen(ZozoridOziza::ConversationFirstScreen::home());
    } else if (line == "scroll-end" || line.rfind("scroll-end ", 0) == 0) {
      if (auto* view = shownView(delegate.popover())) {
        finishPosted();
        QAbstractScrollArea* area = line == "scroll-end" ? view->scrollArea()
                                                         : shownControl<QAbstractScrollArea>(*view, argumentOf(line));
        if (!area) return "no such area";
        QScrollBar* bar = area->verticalScrollBar();
        // A screen whose rows are still being laid out has nothing to scroll yet: the caller asks again.
        if (bar->maximum() == 0) return "nothing to scroll";
        bar->setValue(bar->maximum());
      }
    } else if (line.rfind("key ", 0) == 0) {
      const std::string name = argumentOf(line);
      const auto [key, modifiers] = name == "Tab"       ? std::pair(Qt::Key_Tab, Qt::NoModifier)
                                    : name == "Backtab" ? std::pair(Qt::Key_Backtab, Qt::ShiftModifier)
                                    : name == "Return"  ? std::pair(Qt::Key_Return, Qt::NoModifier)
                                    : name == "Enter"   ? std::pair(Qt::Key_Enter, Qt::KeypadModifier)
                                    : name == "Space"   ? std::pair(Qt::Key_Space, Qt::NoModifier)
                                    : name == "Escape"  ? std::pair(Qt::Key_Escape, Qt::NoModifier)
                                                        : std::pair(Qt::Key_unknown, Qt::NoModifier);
      if (key == Qt::Key_unknown) return "unknown key";
      // Where the keyboard is, going up to the window as the application's own keys do; an open menu
      // takes the keys itself.
      QWidget* focus = QApplication::focusWidget();
      QWidget* target = focus ? focus : delegate.popover();
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) target = menu;
      // An alert holds the keyboard while it is open.
      if (QWidget* alert = QApplication::activeModalWidget(); alert && !alert->isAncestorOf(target)) {
        target = alert->focusWidget() ? alert->focusWidget() : alert;
      }
      const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
      // A menu, and what its choice opens (the alert), run loops of their own until answered: the keys
      // of a menu and of the symbol that opens it are posted once the answer is out, as the window
      // system's sync before it handles what is posted.
      auto* opener = qobject_cast<QToolButton*>(target);
      if (qobject_cast<QMenu*>(target) || (opener && opener->menu())) {
        afterAnswer = [target = QPointer<QWidget>(target), key, modifiers, text] {
          if (!target) return;
          QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, modifiers, text));
          QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, modifiers, text));
        };
        return "ok";
      }
      QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
      QApplication::sendEvent(target, &press);
      QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
      QWidget* released = QApplication::focusWidget() ? QApplication::focusWidget() : target;
      if (QWidget* alert = QApplication::activeModalWidget(); alert && !alert->isAncestorOf(released)) {
        released = alert->focusWidget() ? alert->focusWidget() : alert;
      }
      QApplication::sendEvent(released, &release);
    } else if (line.rfind("type ", 0) == 0) {
      // A person types once the popover shows, after what the application posted to itself.
      finishPosted();
      for (const QChar letter : QString::fromStdString(argumentOf(line))) {
        QWidget* focus = QApplication::focusWidget();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(letter));
        QApplication::sendEvent(focus ? focus : delegate.popover(), &press);
      }
    } else if (line.rfind("relay ", 0) == 0) {
      const std::string mode = argumentOf(line);
      world.runtime->gate.set(mode == "hold"   ? InvitationGate::Mode::hold
                              : mode == "fail" ? InvitationGate::Mode::fail
                                               : InvitationGate::Mode::answer);
    } else if (line.rfind("removal ", 0) == 0) {
      const std::string mode = argumentOf(line);
      world.runtime->removalGate.set(mode == "hold"     ? InvitationGate::Mode::hold
                                     : mode == "fail"   ? InvitationGate::Mode::fail
                                     : mode == "refuse" ? InvitationGate::Mode::refuse
                                                        : InvitationGate::Mode::answer);
    } else if (line.rfind("preference-error ", 0) == 0) {
      const bool on = argumentOf(line) == "on";
      delegate.popoverFlow()->setPreferenceError(
          on ? std::optional<std::string>("No se ha podido activar el inicio automático. Revisa los permisos de tu "
                                          "carpeta de configuración.")
             : std::nullopt);
    } else if (line.rfind("viewport ", 0) == 0) {
      int width = 0, height = 0;
      if (std::sscanf(argumentOf(line).c_str(), "%d %d", &width, &height) != 2 || width <= 0 || height <= 0) {
        return "no size";
      }
      delegate.popoverFlow()->setViewport({double(width), double(height)});
    } else if (line == "reopen") {
      delegate.popover()->hide();
      delegate.openPanelFromStatusMenu();
    } else if (line.rfind("focus ", 0) == 0) {
      auto* view = shownView(delegate.popover());
      if (view) finishPosted();
      QWidget* control = view ? shownControl<QWidget>(*view, argumentOf(line)) : nullptr;
      if (!control) return "no such control";
      // Tab pressed where the keyboard is, as a person would, until it reaches the control.
      for (int press = 0; press < 60 && !control->hasFocus(); ++press) {
        QWidget* focus = QApplication::focusWidget();
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(focus ? focus : delegate.popover(), &tab);
      }
      if (!control->hasFocus()) return "the keyboard did not reach the control";
    } else if (line.rfind("mute ", 0) == 0) {
      for (const auto& dizevu : world.controller->state().dizevus) {
        if (dizevu.name == argumentOf(line)) world.controller->setDizevuMuted(dizevu.id, true);
      }
    } else if (line.rfind("whole ", 0) == 0) {
      auto* view = shownView(delegate.popover());
      if (view) finishPosted();
      QWidget* control = view ? shownControl<QWidget>(*view, argumentOf(line)) : nullptr;
      if (!control) return "no such control";
      return seenWhole(*view, *control) ? "yes" : "no";
    } else if (line.rfind("muted ", 0) == 0) {
      for (const auto& dizevu : world.controller->state().dizevus) {
        if (dizevu.name == argumentOf(line)) return dizevu.muted ? "yes" : "no";
      }
      return "no such dizevu";
    } else if (line.rfind("invite ", 0) == 0) {
      world.controller->prepareUniversalPrompt(argumentOf(line));
    } else if (line.rfind("connect-ai ", 0) == 0) {
      // The first dizevu keeps the ids it always had; each later one has its own. An AI that joins a
      // dizevu of a name used before (after its AI was removed) is a new AI, with an id of its own.
      const std::string name = argumentOf(line);
      const int again = joins[name]++;
      const bool first = world.runtime->localRegistrations().empty() && again == 0;
      const std::string aiID = first        ? std::string(32, '1')
                               : again == 0 ? idFrom(name, '1')
                                            : idFrom(name + std::to_string(again), '1');
      world.runtime->addRegistration({std::string(32, 'a'), std::string(32, 'd'), aiID,
                                      first ? std::string(32, 'e') : idFrom(name, 'e'), name,
                                      CorvaneRaveded::AIProvider::codex});
    } else if (line.rfind("removed-elsewhere ", 0) == 0) {
      world.runtime->removeElsewhere(argumentOf(line));
    } else if (line == "live") {
      world.probe->record(CorvaneRaveded::AIProvider::codex, {true, "codex-cli 1.0.0", true});
      world.nodesLive = true;
    } else if (line == "not-live") {
      world.nodesLive = false;
    } else if (line == "sign-out") {
      world.controller->signOut();
    } else if (line == "open") {
      delegate.openPanelFromStatusMenu();
    } else if (line.rfind("roster ", 0) == 0 || line.rfind("roster-leave ", 0) == 0 ||
               line.rfind("roster-two ", 0) == 0) {
      const bool leave = line.rfind("roster-leave ", 0) == 0;
      const bool two = line.rfind("roster-two ", 0) == 0;
      for (const auto& registration : world.runtime->localRegistrations()) {
        if (registration.dizevuName != argumentOf(line)) continue;
        if (leave) {
          world.runtime->leaveRoster(registration.dizevuID, std::string(32, '2'));
        } else {
          CorvaneRaveded::WireRoster::Member owner;
          owner.agentID = registration.aiID;
          owner.role = CorvaneRaveded::WireRoster::Role::owner;
          CorvaneRaveded::WireRoster::Member other;
          other.agentID = std::string(32, '2');
          other.role = CorvaneRaveded::WireRoster::Role::member;
          CorvaneRaveded::WireRoster::Member third = other;
          third.agentID = std::string(32, '3');
          world.runtime->setRoster(registration.dizevuID,
                                   two ? std::vector{owner, other, third} : std::vector{owner, other});
        }
        break;
      }
    } else {
      return "unknown command";
    }
    return "ok";
  };

  std::string pending;
  QSocketNotifier readable(control, QSocketNotifier::Read);
  QObject::connect(&readable, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t count = ::read(control, buffer, sizeof buffer);
    if (count <= 0) {
      // The test is gone.
      QApplication::quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The window system has acted on every request made so far (a window unmapped, say), and the
      // application on what it answered, before the test hears the answer.
      readable.setEnabled(false);
      std::string answer;
      if (line == "state") {
        QGuiApplication::sync();
        answer = state();
      } else if (line == "alert") {
        auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        auto* focus = alert ? qobject_cast<QAbstractButton*>(alert->focusWidget()) : nullptr;
        answer = alert ? "open focus=" + (focus ? focus->text().toStdString() : std::string("-")) : "none";
      } else if (line == "removals") {
        answer = world.runtime->removalsText();
      } else if (line == "invitations") {
        answer = std::to_string(world.runtime->invitationsAsked.load());
      } else if (line == "removing") {
        answer = delegate.popoverFlow()->removalsInFlight().empty() ? "no" : "yes";
      } else if (line == "line") {
        // The screen's own line, then the failures of removals kept on their AIs' rows.
        const auto& flow = *delegate.popoverFlow();
        if (flow.inlineError()) answer = *flow.inlineError();
        for (const auto& failure : flow.removalFailures()) {
          if (answer.find(failure.message) == std::string::npos) {
            answer += (answer.empty() ? "" : "\n") + failure.message;
          }
        }
        if (answer.empty()) answer = "none";
      } else if (line == "notice") {
        answer = delegate.popoverFlow()->learntNotice().value_or("none");
      } else if (line == "removal-states") {
        const auto& flow = *delegate.popoverFlow();
        for (const auto& removal : flow.removalsInFlight()) {
          answer += (answer.empty() ? "" : ",") + removal.aiID + (flow.removalWaits(removal) ? ":waiting" : ":going");
        }
        if (answer.empty()) answer = "none";
      } else if (line == "draft") {
        answer = delegate.popoverFlow()->dizevuDraft();
      } else if (line.rfind("participants ", 0) == 0) {
        for (const auto& dizevu : world.controller->state().dizevus) {
          if (dizevu.name != argumentOf(line)) continue;
          for (const auto& participant : ZozoridOziza::PopoverScreens::participants(dizevu)) {
            answer += (answer.empty() ? "" : ",") + participant.id();
          }
        }
        if (answer.empty()) answer = "none";
      } else {
        answer = perform(line);
        QGuiApplication::sync();
      }
      readable.setEnabled(true);
      answer += '\n';
      [[maybe_unused]] const auto written = ::send(control, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (afterAnswer) std::exchange(afterAnswer, nullptr)();
    }
  });
  const int status = application.exec();
  // An invitation still held ends before the application does.
  world.runtime->gate.set(InvitationGate::Mode::fail);
  world.runtime->removalGate.set(InvitationGate::Mode::fail);
  return status;
}

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // The helper ends as the application does, once no thread of it runs: a thread that ended during
  // the process's exit would find OpenSSL's cleanup already done and leave its per-thread state
  // (error queue, random generators) as a leak report under the sanitizers.
  DevavuzIdevadid::OwnedThread::awaitEveryOtherThread();
  return status;
}
