#include "RadedazAvu/ApplicationShellController.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>
#include <unicode/coll.h>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "DevavuzIdevadid/ClaudeSessionHook.hpp"
#include "RadedazAvu/ApplicationShellTasks.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/RavededComposition.hpp"
#include "ZozoridOziza/RestartNotice.hpp"
#include "ZozoridOziza/SocketPathNotice.hpp"

namespace RadedazAvu {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::StoredMCPRegistration;
using ZozoridOziza::ConversationFirstScreen;
using ZozoridOziza::DizevuProfile;
using ZozoridOziza::ShellState;
using ZozoridOziza::UserDefaults;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;

namespace {

// The order people expect of names in a list: by the user's language, letter case ignored.
int localizedCaseInsensitiveCompare(const std::string& a, const std::string& b) {
  static const std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    made->setStrength(icu::Collator::SECONDARY);
    return made;
  }();
  if (!collator) return CorvaneRaveded::UnicodeText::compareCaseInsensitive(a, b);
  UErrorCode status = U_ZERO_ERROR;
  const auto order = collator->compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                           icu::StringPiece(b.data(), int32_t(b.size())), status);
  if (U_FAILURE(status)) return CorvaneRaveded::UnicodeText::compareCaseInsensitive(a, b);
  return order == UCOL_LESS ? -1 : (order == UCOL_GREATER ? 1 : 0);
}

}  // namespace

ApplicationShellController::ApplicationShellController(
    std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow, Dependencies dependencies)
    : popoverFlow_(std::move(popoverFlow)),
      deps_(std::move(dependencies)),
      state_(false, ShellState::Phase::loading, {}, "Corvane Zedi", "This computer") {}

ApplicationShellController::~ApplicationShellController() {
  // Work that comes back later finds the controller gone; the node runs stop and are waited for.
  alive_.reset();
  std::vector<std::shared_ptr<NodeTask>> tasks = {nodeTask_, claudeNodeTask_};
  if (signOut_) tasks.insert(tasks.end(), signOut_->nodes.begin(), signOut_->nodes.end());
  for (const auto& task : tasks) {
    if (task) {
      task->cancelled = true;
      task->run.reset();
      task->onEnd.clear();
    }
  }
  if (participantRefreshTask_) participantRefreshTask_->cancelled = true;
  if (registrationMonitorTask_) registrationMonitorTask_->cancelled = true;
}

// MARK: - Helpers

std::string ApplicationShellController::displayName(AIProvider provider) {
  switch (provider) {
    case AIProvider::codex: return "Codex";
    case AIProvider::claude: return "Claude";
    case AIProvider::ollamaBeta: return "Ollama";
  }
  return "Codex";
}

std::string ApplicationShellController::registrationKey(const StoredMCPRegistration& registration) {
  return registration.dizevuID + ":" + registration.aiID + ":" + std::string(CorvaneRaveded::rawValue(registration.provider));
}

std::string ApplicationShellController::deviceName() const {
  const auto name = deps_.hostName ? deps_.hostName() : std::nullopt;
  return name && !name->empty() ? *name : "This computer";
}

bool ApplicationShellController::participationEnabled() const {
  return deps_.defaults->flag(UserDefaults::participationEnabledKey, true);
}

bool ApplicationShellController::participationActive() const {
  return participationEnabled() && !deps_.defaults->flag(UserDefaults::dizevuPausedKey, false);
}

ShellState ApplicationShellController::emptyState(bool masterSwitchOn) const {
  return ShellState(masterSwitchOn, ShellState::Phase::empty, {}, "Corvane Zedi", deviceName());
}

std::optional<DizevuProfile> ApplicationShellController::claudeProfile() const {
  try {
    return DizevuProfile("claude", deps_.applicationSupport);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<DizevuProfile> ApplicationShellController::profileOf(const StoredMCPRegistration& registration) const {
  if (registration.provider == AIProvider::claude) return claudeProfile();
  return deps_.profile;
}

std::set<std::string> ApplicationShellController::mutedDizevuIDs() const {
  const auto ids = deps_.defaults->stringArray(UserDefaults::mutedDizevuIDsKey);
  return {ids.begin(), ids.end()};
}

std::vector<Dizevu> ApplicationShellController::sortedByName(std::vector<Dizevu> dizevus) const {
  std::stable_sort(dizevus.begin(), dizevus.end(), [](const Dizevu& a, const Dizevu& b) {
    return localizedCaseInsensitiveCompare(a.name, b.name) < 0;
  });
  return dizevus;
}

void ApplicationShellController::storePreference(std::string_view key, const nlohmann::json& value) {
  try {
    deps_.defaults->set(key, value);
  } catch (const std::exception& error) {
    deps_.log("preference not saved key=" + std::string(key) + " error=" + error.what());
  }
}

void ApplicationShellController::afterDelay(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  std::weak_ptr<int> alive = alive_;
  deps_.tasks->onMainAfter(delay, [alive, work = std::move(work)] {
    if (!alive.expired()) work();
  });
}

void ApplicationShellController::onMain(std::function<void()> work) {
  std::weak_ptr<int> alive = alive_;
  deps_.tasks->onMain([alive, work = std::move(work)] {
    if (!alive.expired()) work();
  });
}

std::shared_ptr<ShellCoordinating> ApplicationShellController::coordinator() {
  if (!coordinator_) coordinator_ = deps_.makeCoordinator();
  return coordinator_;
}

Dizevu::PersonSummary ApplicationShellController::localPerson(std::vector<Participant> assistants) const {
  const std::string device = deviceName();
  return Dizevu::PersonSummary("You", "You", Dizevu::Role::owner, true,
                               {Dizevu::DeviceSummary(device, device, true, std::move(assistants))});
}

// MARK: - Launch

void ApplicationShellController::restorePreferences() {
  popoverFlow_->setAccountEmail(deps_.defaults->string(UserDefaults::accountEmailKey).value_or(""));
  popoverFlow_->setNotificationsEnabled(!deps_.defaults->flag(UserDefaults::notificationsMutedKey, false));
  popoverFlow_->setSoundsEnabled(!deps_.defaults->flag(UserDefaults::soundsMutedKey, false));
  deps_.launchAtLogin->restore(*popoverFlow_);
}

void ApplicationShellController::installClaudeConversationObserver() {
  if (!deps_.executable) return;
  const auto claude = claudeProfile();
  if (!claude) return;
  try {
    DevavuzIdevadid::ClaudeSessionHookInstaller(deps_.configStore)
        .install(deps_.executable->string(), deps_.home / ".claude" / "settings.json",
                 claude->stateRoot() / "claude-session-hook.json");
  } catch (...) {
    deps_.log("Corvane could not install its Claude conversation observer.");
  }
}

void ApplicationShellController::composeRaveded() {
  finishPendingSignOut();
  const auto store = std::make_shared<CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore>(deps_.profile.credentialsRoot());
  const auto composition = ZozoridOziza::RavededAssembly(store).compose();
  state_ = composition.shellState();
  state_.deviceName = deviceName();
  switch (composition.kind()) {
    case ZozoridOziza::RavededComposition::Case::identityRestored:
      // The resume runs after the composition has returned.
      onMain([this] { resume(); });
      break;
    case ZozoridOziza::RavededComposition::Case::unusableIdentity:
      presentSetup(ZozoridOziza::RavededSetupMode::restoreAuthority);
      break;
    case ZozoridOziza::RavededComposition::Case::notEnrolled:
      presentSetup(ZozoridOziza::RavededSetupMode::firstDevice);
      break;
  }
  installPanel();
  watchExecutable();
  reportOverlongSocketPaths();
}

void ApplicationShellController::reportOverlongSocketPaths() {
  std::vector<DizevuProfile> profiles = {deps_.profile};
  if (const auto claude = claudeProfile(); claude && claude->name() != deps_.profile.name()) profiles.push_back(*claude);
  for (const auto& profile : profiles) {
    const auto socket = ZozoridOziza::LocalMCPRPCSocket::overlongSocketPath(profile.rpcRoot());
    if (!socket) continue;
    // Its node fails at every start, which says nothing of why: this is said once, with the path.
    deps_.log(ZozoridOziza::SocketPathNotice::logLine(*socket));
    if (deps_.notifyPerson) deps_.notifyPerson(ZozoridOziza::SocketPathNotice::text(*socket));
    return;
  }
}

void ApplicationShellController::watchExecutable() {
  if (!deps_.executableReplaced) return;
  afterDelay(executableCheckInterval, [this] {
    if (!deps_.executableReplaced()) return watchExecutable();
    deps_.log(executableReplacedLine);
    popoverFlow_->setRestartNeeded(true);
    if (deps_.notifyPerson) deps_.notifyPerson(ZozoridOziza::RestartNotice::text);
  });
}

void ApplicationShellController::markNodes(std::optional<NodeServiceMark::State> state) {
  if (deps_.markNodes) deps_.markNodes(state);
}

void ApplicationShellController::resume() {
  // The nodes come once the runtime is resumed: a tool call meanwhile waits for them.
  if (participationActive() && !runtimeHeldElsewhere_) markNodes(NodeServiceMark::State::serving);
  auto coordinating = coordinator();
  std::weak_ptr<int> alive = alive_;
  ZozoridOziza::MainActorTasks* tasks = deps_.tasks.get();
  const auto safeText = deps_.safeRuntimeError;
  deps_.coordinatorExecutor->post([this, coordinating, alive, tasks, safeText] {
    // Back on the main thread only while the controller lives.
    const auto back = [alive, tasks](std::function<void()> work) {
      tasks->onMain([alive, work = std::move(work)] {
        if (!alive.expired()) work();
      });
    };
    std::exception_ptr failure;
    try {
      auto runtime = coordinating->resumePersistedAuthority();
      back([this, runtime] { activate(runtime); });
      return;
    } catch (const std::exception& error) {
      if (coordinating->isRuntimeAlreadyActive(error)) {
        // Another process runs this profile: show what it registered, start nothing, and take the
        // runtime over once that process has let it go.
        std::optional<std::vector<StoredMCPRegistration>> registrations;
        try {
          registrations = coordinating->persistedRegistrations();
        } catch (...) {
        }
        back([this, registrations] { runtimeHeldElsewhere(registrations); });
        return;
      }
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    const std::string text = safeText(failure);
    back([this, text, failure] {
      deps_.log("Corvane authority resume failed: " + text);
      presentSetup(ZozoridOziza::RavededSetupMode::restoreAuthority);
      // The device's own files stop it: the form says so from the start, not only after a sign-in.
      try {
        std::rethrow_exception(failure);
      } catch (const ZozoridOziza::AccountRecords::RecordsNotClaimed&) {
        if (setupModel_) setupModel_->showFailure(failure);
      } catch (...) {
      }
    });
  });
}

void ApplicationShellController::runtimeHeldElsewhere(
    const std::optional<std::vector<StoredMCPRegistration>>& registrations) {
  // Another process serves the profile (or nothing does) until it lets the runtime go: no node of
  // this application is coming before then.
  if (!runtimeHeldElsewhere_) markNodes(std::nullopt);
  runtimeHeldElsewhere_ = true;
  // The popover is rebuilt only when what the other process registered changed.
  if (registrations && registrations != heldElsewhereRegistrations_) {
    heldElsewhereRegistrations_ = registrations;
    applyRegistrations(*registrations);
  }
  afterDelay(heldRuntimeRetryInterval, [this] {
    // Signed out or activated meanwhile: nothing is waited for any more.
    if (!activeRuntime_ && !setupModel_) resume();
  });
}

void ApplicationShellController::presentSetup(ZozoridOziza::RavededSetupMode mode) {
  markNodes(NodeServiceMark::State::signedOut);
  auto coordinating = coordinator();
  std::weak_ptr<int> alive = alive_;
  auto model = ZozoridOziza::RavededSetupModel::make(
      mode, coordinating->setup(), deps_.publicAPIBaseURI,
      [this, alive, coordinating](ZozoridOziza::ActiveRuntimeHandle runtime) {
        if (alive.expired()) return;
        activate(coordinating->adopt(std::move(runtime)));
      },
      {deps_.mainExecutor, deps_.coordinatorExecutor}, deps_.hostName);
  if (mode == ZozoridOziza::RavededSetupMode::restoreAuthority) {
    model->setEmail(deps_.defaults->string(UserDefaults::accountEmailKey).value_or(""));
  }
  setupFailureObservation_ = {};
  if (mode == ZozoridOziza::RavededSetupMode::firstDevice && deps_.publicAPIBaseURI.empty() && !toldNoRelayAddress_) {
    std::weak_ptr<ZozoridOziza::RavededSetupModel> watched = model;
    setupFailureObservation_ = model->observe([this, watched] {
      const auto current = watched.lock();
      if (!current || toldNoRelayAddress_ ||
          current->phase().kind != ZozoridOziza::RavededSetupModel::Phase::Case::failed) return;
      toldNoRelayAddress_ = true;
      deps_.log(noRelayAddressLine);
    });
  }
  setupModel_ = std::move(model);
  installPanel();
  if (presenter_) presenter_->openPopoverSoon();
}

// MARK: - Activation and projection

void ApplicationShellController::activate(std::shared_ptr<ShellRuntime> runtime) {
  if (setupModel_) {
    const std::string email = CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(setupModel_->email());
    if (!email.empty()) {
      storePreference(UserDefaults::accountEmailKey, email);
      popoverFlow_->setAccountEmail(email);
    }
  }
  activeRuntime_ = runtime;
  setupModel_.reset();
  runtimeHeldElsewhere_ = false;
  if (participationActive()) {
    markNodes(NodeServiceMark::State::serving);
  } else {
    markNodes(std::nullopt);
  }
  popoverFlow_->setScreen(ConversationFirstScreen::home());

  std::vector<StoredMCPRegistration> registrations;
  bool registrationsRead = true;
  try {
    registrations = runtime->localRegistrations();
  } catch (...) {
    // Treated as no registration: the nodes still run, each with none.
    registrationsRead = false;
  }
  if (!registrations.empty()) {
    projectProviderRegistrations(registrations);
    applyRegistrations(registrations);
    if (participationActive()) startProviderNodes(runtime, registrations);
  } else {
    state_ = emptyState(participationEnabled());
    installPanel();
    if (participationActive()) startProviderNodes(runtime, {});
  }
  // With nothing read, the monitor's first pass that reads registrations restarts the nodes.
  startRegistrationMonitor(runtime, registrations);
  // Only over registrations read: none read says nothing of which dizevus this device is in.
  if (registrationsRead) resumeConfirmedRemovals(runtime, registrations);
}

void ApplicationShellController::applyRegistrations(const std::vector<StoredMCPRegistration>& registrations,
                                                    const std::optional<KeptRead>& kept) {
  const bool participation = participationEnabled();
  const auto muted = mutedDizevuIDs();

  std::vector<Dizevu> dizevus;
  bool keptAny = false;
  for (const auto& [id, group] : registrationsByDizevu(registrations)) {
    // Drawn from the registrations alone, a dizevu would show no AI of another device and none of
    // this device's live until the next read: one whose AIs here only went keeps what was read.
    const auto shown = std::find_if(state_.dizevus.begin(), state_.dizevus.end(),
                                    [&](const Dizevu& dizevu) { return dizevu.id == id; });
    if (kept && shown != state_.dizevus.end()) {
      const auto registered = [&](const std::string& aiID) {
        return std::any_of(group.begin(), group.end(),
                           [&](const StoredMCPRegistration* registration) { return registration->aiID == aiID; });
      };
      const auto rows = shown->localAssistants();
      const bool onlyWent = std::all_of(group.begin(), group.end(), [&](const StoredMCPRegistration* registration) {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const Participant& row) { return row.id() == registration->aiID; });
      });
      if (onlyWent) {
        // A row of this device's own that a registration made is reconnectable; one whose
        // registration is gone went with it.
        std::vector<std::string> gone;
        for (const auto& row : rows) {
          if (row.reconnectable() && !registered(row.id())) gone.push_back(row.id());
        }
        if (kept->removedFrom == id) gone.push_back(kept->removedAIID);
        auto dizevu = shown->without(gone);
        dizevu.name = group.front()->dizevuName;
        dizevu.muted = muted.contains(id);
        dizevus.push_back(std::move(dizevu));
        keptAny = true;
        continue;
      }
    }
    std::vector<Participant> details;
    std::vector<std::string> names;
    for (const auto* registration : group) {
      details.emplace_back(registration->aiID, displayName(registration->provider), false, std::nullopt, false, true);
      names.push_back(details.back().name());
    }
    auto person = localPerson(details);
    dizevus.emplace_back(id, group.front()->dizevuName, static_cast<std::int64_t>(group.size()), false,
                         muted.contains(id), std::move(names), std::move(details),
                         std::vector<Dizevu::PersonSummary>{std::move(person)});
  }
  ShellState::Phase phase =
      participation ? (deps_.defaults->flag(UserDefaults::dizevuPausedKey, false) ? ShellState::Phase::paused
                                                                                  : ShellState::Phase::loading)
                    : ShellState::Phase::paused;
  // What was read of the connection stands too, as the refresh would say it over the rows kept.
  const bool read = state_.phase == ShellState::Phase::connected || state_.phase == ShellState::Phase::paused;
  if (keptAny && phase == ShellState::Phase::loading && read) {
    const bool anyLive = std::any_of(dizevus.begin(), dizevus.end(), [](const Dizevu& dizevu) { return dizevu.live; });
    phase = anyLive ? ShellState::Phase::connected : ShellState::Phase::paused;
  }
  state_ = ShellState(participation, phase, sortedByName(std::move(dizevus)), "Corvane Zedi", deviceName());
  installPanel();

  cancelParticipantRefresh();
  if (participationActive()) startParticipantRefresh(registrations);
}

void ApplicationShellController::projectProviderRegistrations(const std::vector<StoredMCPRegistration>& registrations) {
  // With "claude" as the application's own profile its catalog already holds them: copying would
  // only move its primary registration around.
  if (deps_.profile.name() == "claude") return;
  const auto claude = claudeProfile();
  if (!claude) return;
  CorvaneRaveded::FileMCPRegistrationStore store(claude->registrationRoot());
  for (const auto& registration : registrations) {
    if (registration.provider != AIProvider::claude) continue;
    try {
      store.upsert(registration);
    } catch (...) {
      // The next registration is still tried.
    }
  }
}

void ApplicationShellController::installPanel() {
  if (const auto email = deps_.defaults->string(UserDefaults::accountEmailKey)) popoverFlow_->setAccountEmail(*email);
  popoverFlow_->setNotificationsEnabled(!deps_.defaults->flag(UserDefaults::notificationsMutedKey, false));
  popoverFlow_->setSoundsEnabled(!deps_.defaults->flag(UserDefaults::soundsMutedKey, false));
  deps_.launchAtLogin->restore(*popoverFlow_);
  if (presenter_) presenter_->showContent(state_, setupModel_, callbacks());
}

ZozoridOziza::PopoverCallbacks ApplicationShellController::callbacks() {
  std::weak_ptr<int> alive = alive_;
  // Each callback that acts on the controller does nothing once it is gone.
  const auto guarded = [this, alive](auto action) {
    return [this, alive, action](auto&&... arguments) {
      if (alive.expired()) return;
      action(this, std::forward<decltype(arguments)>(arguments)...);
    };
  };
  ZozoridOziza::PopoverCallbacks made;
  made.onPreparePrompt = guarded([](auto* self, const std::string& name) { self->prepareUniversalPrompt(name); });
  made.onPublishApproval = guarded([](auto* self, const std::string& name) {
    if (self->activeRuntime_) self->publishPendingApproval(name);
  });
  made.onReconnect = guarded([](auto* self, const std::string& name) { self->prepareUniversalPrompt(name, true); });
  made.onMuteDizevu = guarded([](auto* self, const std::string& id, bool muted) { self->setDizevuMuted(id, muted); });
  made.onRemoveMember = guarded([](auto* self, const std::string& dizevuID, const std::string& aiID,
                                   const std::string& name) { self->confirmMemberRemoval(dizevuID, aiID, name); });
  made.onSignOut = guarded([](auto* self) { self->signOut(); });
  Presenting* presenter = presenter_;
  made.onQuit = [presenter] {
    if (presenter) presenter->requestQuit();
  };
  auto defaults = deps_.defaults;
  auto log = deps_.log;
  const auto storeNegation = [defaults, log](std::string_view key) {
    return [defaults, log, key](bool enabled) {
      try {
        defaults->set(key, !enabled);
      } catch (const std::exception& error) {
        log("preference not saved key=" + std::string(key) + " error=" + error.what());
      }
    };
  };
  made.onNotificationsChanged = storeNegation(UserDefaults::notificationsMutedKey);
  made.onSoundsChanged = storeNegation(UserDefaults::soundsMutedKey);
  made.onLaunchAtLoginChanged = guarded([](auto* self, bool enabled) {
    self->deps_.launchAtLogin->set(enabled, *self->popoverFlow_);
  });
  made.onCopyDiagnostics = guarded([](auto* self) { self->copyDiagnostics(); });
  return made;
}

// MARK: - Termination

void ApplicationShellController::cancelNodeTasks(std::function<void()> ended) {
  quitting_ = true;
  // A tool call that finds the nodes stopping reads why none is coming (a sign-out under way keeps
  // its own mark: its words hold after the quit too).
  if (!signOut_) markNodes(NodeServiceMark::State::closing);
  std::vector<std::shared_ptr<NodeTask>> tasks;
  for (auto* field : {&nodeTask_, &claudeNodeTask_}) {
    if (*field) tasks.push_back(std::move(*field));
    field->reset();
  }
  // A sign-out's nodes are waited for too: its clearing starts as soon as they have ended.
  if (signOut_) tasks.insert(tasks.end(), signOut_->nodes.begin(), signOut_->nodes.end());
  // A removal that waits for another is not started by the quit: the one at the relay is abandoned
  // with the quit's other exchanges, and the one behind it would go through in the quit's last
  // seconds, leaving the person's first choice undone and the second done. Both stay recorded: the
  // next launch carries them on, in the order confirmed.
  for (const auto& [dizevuID, waiting] : waitingRemovals_) {
    for (const auto& removal : waiting) popoverFlow_->endRemoval({dizevuID, removal.aiID});
  }
  waitingRemovals_.clear();
  cancelParticipantRefresh();
  for (const auto& task : tasks) cancel(task);
  whenEnded(tasks, std::move(ended));
}

void ApplicationShellController::applicationWillTerminate() {
  cancelParticipantRefresh();
  finishSignOutAtQuit();
  // The registrations the monitor read last: the catalog is not read again on the main thread, whose
  // quit must not wait for a lock that another process holds.
  if (activeRuntime_ && registrationMonitorTask_ && registrationMonitorTask_->runtime == activeRuntime_) {
    clearWorkerLiveness(registrationMonitorTask_->lastRegistrations, false);
  }
  activeRuntime_.reset();
}

}  // namespace RadedazAvu
