/*
 * Puts the device runtime, its coordinator and the node runs behind the interfaces that the tray
 * shell's controller works with, and builds that controller. A coordinator made on the
 * controller's request resumes or adopts a runtime and wraps it in a shell; a node launcher later
 * takes the handle back out of that shell to run a node on a thread. Node threads and
 * notifications hold the main thread's tasks weakly, so neither keeps them alive at the
 * application's end. The quit token goes to the provider probe and the notifications, while a node
 * listens to its own run's stop token.
 */
#include "RadedazAvu/ApplicationShellComposition.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"
#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneRaveded/CurlTransport.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "DevavuzIdevadid/MCPEntryCommand.hpp"
#include "RadedazAvu/BundleResources.hpp"
#include "RadedazAvu/DiagnosticsCollector.hpp"
#include "RadedazAvu/MessageSoundFeedback.hpp"
#include "RadedazAvu/MessageSoundPlayer.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/NodeRunThread.hpp"
#include "RadedazAvu/PersonNotifications.hpp"
#include "RadedazAvu/QtMemberRemovalConfirmation.hpp"
#include "RadedazAvu/SafeRuntimeError.hpp"
#include "ZozoridOziza/LocalHostName.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/Views/QtPlatform.hpp"

namespace RadedazAvu {

using CorvaneRaveded::StoredMCPRegistration;

// MARK: - The runtime

std::vector<StoredMCPRegistration> ActiveRuntimeShell::localRegistrations() const { return runtime_->localRegistrations(); }

CorvaneRaveded::WireRoster::Snapshot ActiveRuntimeShell::latestRoster(const std::string& dizevuID) const {
  return runtime_->latestRoster(dizevuID);
}

// `expiresAfter` must be zero or more: the runtime takes an unsigned value, and the cast would
// turn -1 into 18446744073709551615. The same holds for the variant that goes by ID.
std::string ActiveRuntimeShell::invitationToken(const std::string& dizevuName, std::int64_t expiresAfter) const {
  return runtime_->invitationForDizevu(dizevuName, static_cast<std::uint64_t>(expiresAfter)).token;
}

std::string ActiveRuntimeShell::invitationTokenForDizevu(const std::string& dizevuID, std::int64_t expiresAfter) const {
  return runtime_->invitationForDizevuID(dizevuID, static_cast<std::uint64_t>(expiresAfter)).token;
}

// Translates the runtime's findings into the shell's own types. `look` is a local result, so its
// strings and lists can be moved out piece by piece.
ParkedMessagesLook ActiveRuntimeShell::lookAfterParkedMessages() const {
  auto look = runtime_->lookAfterParkedMessages();
  // Moves only the unjudged IDs; `look.waiting` is still whole for the loop below.
  ParkedMessagesLook found{{}, std::move(look.unjudgedDizevuIDs)};
  for (auto& ai : look.waiting) {
    // The values are matched to fields by position, so their order must follow the shell type's
    // declaration.
    found.waiting.push_back({ai.dizevuID, ai.aiID, ai.messages, std::move(ai.dizevuName), ai.notDelivered});
  }
  return found;
}

std::vector<PendingAdmission> ActiveRuntimeShell::pendingAdmissions() const {
  std::vector<PendingAdmission> admissions;
  for (const auto& admission : runtime_->pendingAdmissions()) admissions.push_back({admission.dizevuID, admission.name});
  return admissions;
}

void ActiveRuntimeShell::publishPendingAdmissions(const std::string& dizevuName) const {
  runtime_->publishPendingAdmissions(dizevuName);
}

// Passes no request ID and records nothing: a removal made this way never shows up in
// `takeRemovalsThatReplacedAChange`, unlike one made through `removeAIForRequest`.
CorvaneRaveded::OperationResult ActiveRuntimeShell::removeAI(const std::string& dizevuID, const std::string& aiID) const {
  return runtime_->removeAI(dizevuID, aiID);
}

// MARK: - The coordinator

RuntimeCoordinatorShell::RuntimeCoordinatorShell(std::shared_ptr<ZozoridOziza::RavededRuntimeCoordinator> coordinator)
    : coordinator_(coordinator),
      setup_(std::make_shared<ZozoridOziza::RavededRuntimeSetupCoordinator>(std::move(coordinator))) {}

// Moves the resumed runtime into shared ownership and wraps it through `adopt`, so a resumed
// runtime and one from the set-up form reach the controller in the same shape. Nothing is caught
// here: a failed resume reaches the caller as an exception, which `isRuntimeAlreadyActive` can
// then sort.
std::shared_ptr<ShellRuntime> RuntimeCoordinatorShell::resumePersistedAuthority() {
  return adopt(std::make_shared<ZozoridOziza::ActiveRavededRuntime>(coordinator_->resumePersistedAuthority()));
}

std::vector<StoredMCPRegistration> RuntimeCoordinatorShell::persistedRegistrations() {
  return coordinator_->persistedRegistrations();
}

bool RuntimeCoordinatorShell::isRuntimeAlreadyActive(const std::exception& error) const {
  return setup_->isRuntimeAlreadyActive(error);
}

// Each call makes a new wrapper with its own empty list of replaced removals. Removals noted in an
// earlier wrapper of the same runtime are not visible through the new one.
std::shared_ptr<ShellRuntime> RuntimeCoordinatorShell::adopt(ZozoridOziza::ActiveRuntimeHandle runtime) {
  return std::make_shared<ActiveRuntimeShell>(std::move(runtime));
}

// MARK: - Node runs

std::unique_ptr<ProviderNodeLaunching::Run> DizevuNodeLauncher::start(
    const ZozoridOziza::DizevuProfile& profile, const std::string& workspace, std::shared_ptr<ShellRuntime> runtime,
    std::vector<StoredMCPRegistration> registrations, std::function<void()> ended) {
  // Built on the caller's thread, so an exception from the constructor reaches the caller of
  // `start` instead of being swallowed by the catch in the thread's body.
  DizevuNode node(profile, workspace, environment_);
  std::weak_ptr<ZozoridOziza::MainActorTasks> tasks = tasks_;
  return std::make_unique<NodeRunThread>([node = std::move(node), runtime = std::move(runtime),
                                          registrations = std::move(registrations), ended = std::move(ended),
                                          tasks](std::stop_token stop) mutable {
    // A missing handle or a failed run must still get to the end of this body, or `ended` would
    // not be posted and the supervision would take the node for running.
    try {
      const auto handle = runtime->handle();
      if (handle) node.run(*handle, std::move(registrations), stop);
    } catch (...) {
      // The node says what ended it in its own lines; the supervision only needs to know it ended.
    }
    // Lets go of the shell before the end is posted, so this thread no longer holds the runtime
    // when the main thread acts on `ended`.
    runtime.reset();
    // With no main thread left, `ended` (and whatever it holds, this run perhaps) goes with this
    // thread's body; the run then lets the thread end by itself.
    if (const auto live = tasks.lock()) live->onMain(std::move(ended));
  });
}

std::string ActiveRuntimeShell::accountID() const { return CorvaneRaveded::Hex::encode(runtime_->fields().accountID); }

std::string ActiveRuntimeShell::deviceID() const { return CorvaneRaveded::Hex::encode(runtime_->fields().deviceID); }

// MARK: - The tray application's controller

std::unique_ptr<ApplicationShellController> makeApplicationShellController(
    std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow, const std::string& profileName,
    std::shared_ptr<ZozoridOziza::MainActorTasks> tasks, std::stop_token quit) {
  const auto dataRoot = CorvaneRaveded::PlatformPaths::applicationSupportDirectory();
  const auto home = CorvaneRaveded::PlatformPaths::homeDirectory();
  // One read-only preferences object is shared by the controller, the coordinator, the nodes and
  // the notifications.
  auto defaults = std::make_shared<const ZozoridOziza::UserDefaults>();
  const ZozoridOziza::DizevuProfile profile(profileName, dataRoot);
  // May be empty; the login item then gets the fallback path, and the copy counts as not
  // installed.
  const auto executable = currentExecutable();

  ApplicationShellController::Dependencies deps{profile};
  deps.applicationSupport = dataRoot;
  deps.home = home;
  deps.defaults = defaults;
  deps.hostName = [] { return ZozoridOziza::LocalHostName::localizedName(); };
  deps.tasks = tasks;
  deps.mainExecutor = std::make_shared<ZozoridOziza::Views::QtMainExecutor>();
  deps.coordinatorExecutor = std::make_shared<ZozoridOziza::SerialThreadExecutor>();
  deps.now = [] { return std::chrono::system_clock::now(); };
  // Runs after this function has returned, so it captures the profile and preferences by value.
  // Each call makes a separate coordinator.
  deps.makeCoordinator = [profile, defaults] {
    // What the coordinator says (a folder of another account that cannot be set aside among it) goes
    // to standard error, as a node's does.
    return std::make_shared<RuntimeCoordinatorShell>(profile.coordinator(
        [](const std::string& text) { writeStandardErrorLine("raveded diagnostic: " + text); },
        {nullptr, defaults, nullptr}));
  };
  // Must be filled in completely before it is moved into the launcher below, which hands it to the
  // nodes it starts.
  DizevuNodeEnvironment nodeEnvironment;
  nodeEnvironment.loop.defaults = defaults;
  // Sounds play on the main thread; a node waiting for one gives up once it is stopped, so a quit
  // that waits for the nodes cannot be held up by a sound.
  nodeEnvironment.loop.sounds = mainThreadSoundPlayer(
      deps.mainExecutor, [](MessageDirection direction, std::chrono::system_clock::time_point at) {
        MessageSoundFeedback::shared().play(direction == MessageDirection::outgoing
                                                ? MessageSoundFeedback::Direction::outgoing
                                                : MessageSoundFeedback::Direction::incoming,
                                            at);
      });
  deps.nodes = std::make_shared<DizevuNodeLauncher>(tasks, std::move(nodeEnvironment));
  deps.nodeIsLive = [](const std::filesystem::path& root) { return ZozoridOziza::LocalMCPNodeReadiness::isLive(root); };
  auto probeEnvironment = ProviderAvailabilityProbe::standardEnvironment(home);
  // With the default `quit` argument the token has no stop source behind it, so it never asks the
  // probe to stop.
  probeEnvironment.stop = quit;
  deps.probe = std::make_shared<ProviderAvailabilityProbe>(std::move(probeEnvironment));
  deps.confirmation = std::make_shared<QtMemberRemovalConfirmation>();
  deps.confirmedRemovals = std::make_shared<ZozoridOziza::FileConfirmedRemovalStore>(profile.confirmedRemovalRoot());
  deps.pasteboard = std::make_shared<ZozoridOziza::Views::QtPasteboard>();
  const bool installed = executable && isInstalledInApplications(*executable, home);
  // Shared by the launch-at-login preference and the diagnostics, so both work with the same
  // autostart entry.
  auto loginItem = std::make_shared<XDGAutostartLoginItem>(XDGAutostartLoginItem::defaultDirectory(),
                                                           executable.value_or(ApplicationShellController::fallbackExecutable));
  deps.launchAtLogin = std::make_shared<LaunchAtLoginPreference>(loginItem, defaults, installed);
  // Taken once, when the controller is put together; the login item's status is read afresh for
  // each snapshot.
  const auto bundle = DiagnosticsCollector::currentBundle(home);
  deps.collectDiagnostics = [bundle, loginItem](const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
    return DiagnosticsCollector::snapshot(root, bundle, now, loginItem->status());
  };
  deps.log = writeStandardErrorLine;
  deps.safeRuntimeError = [](std::exception_ptr error) { return safeRuntimeError(error); };
  deps.publicAPIBaseURI = BundleResources::publicAPIBaseURI();
  deps.executable = executable;
  deps.configStore = std::make_shared<DevavuzIdevadid::RealConfigFileStore>();
  // Read once here. An unset variable stays empty as an optional, while one set to nothing becomes
  // a present, empty string.
  std::optional<std::string> codexHome;
  if (const char* value = std::getenv("CODEX_HOME")) codexHome = value;
  deps.mcpEntryCommand = [home, codexHome](CorvaneRaveded::AIProvider provider) -> std::optional<std::string> {
    // This provider has no entry to look up, and must leave here: the choice below treats whatever
    // is not claude as codex.
    if (provider == CorvaneRaveded::AIProvider::ollamaBeta) return std::nullopt;
    DevavuzIdevadid::RealConfigFileStore files;
    return DevavuzIdevadid::MCPEntryCommand::installed(provider == CorvaneRaveded::AIProvider::claude
                                                           ? DevavuzIdevadid::AIIntegrationProvider::claude
                                                           : DevavuzIdevadid::AIIntegrationProvider::codex,
                                                       home, codexHome, files);
  };
  deps.abandonRelayExchanges = [] { CorvaneRaveded::CurlTransport::abandonExchangesSoFar(); };
  deps.markNodes = [folder = dataRoot / "Corvane"](std::optional<NodeServiceMark::State> state) {
    // Tests whether a state was given, not its value: a state whose underlying value is 0 is still
    // written, and only an absent one clears the mark.
    if (state) {
      NodeServiceMark::write(folder, *state);
    } else {
      NodeServiceMark::clear(folder);
    }
  };
  deps.executableReplaced = [] { return CorvaneProcessRunner::replacedExecutablePath(::getpid()).has_value(); };
  // Weak, so that this callback does not prolong the life of the tasks; once they are gone, a
  // notification is silently dropped.
  std::weak_ptr<ZozoridOziza::MainActorTasks> background = tasks;
  deps.notifyPerson = [background, defaults, quit](std::string_view text) {
    // `notify-send` may take its time: it runs on a background worker, and nothing comes back.
    if (const auto live = background.lock()) {
      // The text is copied because the view may point at memory that is gone by the time the
      // worker runs.
      live->inBackground([text = std::string(text), defaults, quit] {
        CorvaneProcessRunner::RealProcessRunner processes(CorvaneProcessRunner::RealProcessRunner::Configuration::standard());
        PersonNotifications::notify(text, "", processes, *defaults, quit);
      });
    }
  };
  // Comes last because it moves the dependencies away; anything added to them must be set above.
  return std::make_unique<ApplicationShellController>(std::move(popoverFlow), std::move(deps));
}

}  // namespace RadedazAvu
