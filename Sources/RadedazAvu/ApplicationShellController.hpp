#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "RadedazAvu/ApplicationShellControlling.hpp"
#include "RadedazAvu/ApplicationShellServices.hpp"
#include "RadedazAvu/LaunchAtLoginPreference.hpp"
#include "RadedazAvu/NodeServiceMark.hpp"
#include "RadedazAvu/ProviderAvailabilityProbe.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/ConfirmedRemovalStore.hpp"
#include "ZozoridOziza/DiagnosticsSnapshot.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/Executing.hpp"
#include "ZozoridOziza/MainActorTasks.hpp"
#include "ZozoridOziza/Observation.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace RadedazAvu {

struct SignOutClearing;

// The application shell: composes the profile's runtime at launch (resuming the stored authority or
// opening the account set-up form), adopts a running runtime, supervises the two in-process profile
// nodes with their restart back-off, watches the registrations once a second, refreshes the
// participants every two seconds, answers the popover's actions, signs out and takes part in the
// quit. Free of Qt: everything runs on the main thread of the given `MainActorTasks`, whose
// background runs the blocking relay calls and whose timers pace the loops; the coordinator's calls
// go to the coordinator's executor. Work that finishes after the controller is gone does nothing.
class ApplicationShellController final : public ApplicationShellControlling {
 public:
  struct Dependencies {
    // The application's own profile ("--profile", default "codex").
    ZozoridOziza::DizevuProfile profile;
    // The per-user data root that holds "Corvane" (every profile lies under it).
    std::filesystem::path applicationSupport;
    // The user's home: the Claude Code settings, the provider tools, the report's "~".
    std::filesystem::path home;
    std::shared_ptr<const ZozoridOziza::UserDefaults> defaults;
    // This computer's display name; "This computer" when it gives nothing.
    std::function<std::optional<std::string>()> hostName;

    std::shared_ptr<ZozoridOziza::MainActorTasks> tasks;
    // The set-up form's main executor and the coordinator's executor.
    std::shared_ptr<ZozoridOziza::Executing> mainExecutor;
    std::shared_ptr<ZozoridOziza::Executing> coordinatorExecutor;
    // Dates liveness evidence and the diagnostics.
    std::function<std::chrono::system_clock::time_point()> now;

    // The profile's coordinator, made on first use.
    std::function<std::shared_ptr<ShellCoordinating>()> makeCoordinator;
    std::shared_ptr<ProviderNodeLaunching> nodes;
    // Whether a profile node answers in an "rpc" directory.
    std::function<bool(const std::filesystem::path&)> nodeIsLive;
    std::shared_ptr<ProviderAvailabilityProbe> probe;
    std::shared_ptr<MemberRemovalConfirming> confirmation;
    std::shared_ptr<ZozoridOziza::PasteboardWriting> pasteboard;
    std::shared_ptr<LaunchAtLoginPreference> launchAtLogin;
    std::function<ZozoridOziza::DiagnosticsSnapshot(const std::filesystem::path& root,
                                                    std::chrono::system_clock::time_point now)>
        collectDiagnostics;
    // Writes one line (without its line feed) to standard error.
    std::function<void(std::string_view)> log;
    // The short structured text of an error for the resume failure line.
    std::function<std::string(std::exception_ptr)> safeRuntimeError;
    // The relay's public API base handed to the set-up form.
    std::string publicAPIBaseURI;
    // This executable; none when it cannot be found.
    std::optional<std::filesystem::path> executable;
    // The store through which the Claude Code prompt hook is installed.
    std::shared_ptr<DevavuzIdevadid::ConfigFileStore> configStore;
    // The command that a provider's "corvane" MCP entry starts, as the assistant's configuration
    // names it; none without an entry or where it cannot be read. Called off the main thread. An
    // entry that names another file than this executable shows its AI as needing reconnection.
    std::function<std::optional<std::string>(CorvaneRaveded::AIProvider)> mcpEntryCommand;
    // Whether another file now lies where this executable was started from (it was installed again
    // while it runs); empty: never checked.
    std::function<bool()> executableReplaced;
    // Shows a desktop notification (unless the person muted them); empty: none.
    std::function<void(std::string_view text)> notifyPerson;
    // Ends every relay exchange under way now, and those made before it later (a sign-out's, whose
    // runtime goes); exchanges made afterwards go on. Empty: none.
    std::function<void()> abandonRelayExchanges;
    // Tells the assistants' tool calls what became of the nodes while they are away
    // (`NodeServiceMark`): being served, so that a call waits for them, or not coming while the
    // person is signed out; none takes the mark away. Empty: nothing is told.
    std::function<void(std::optional<NodeServiceMark::State>)> markNodes;
    // The removals the person confirmed that have not ended, kept across the application's end so
    // that the next launch carries them on. Empty: none kept.
    std::shared_ptr<ZozoridOziza::ConfirmedRemovalStoring> confirmedRemovals;
    // How long a sign-out waits for another process's hold on an AI registrations' lock before the
    // set-up form opens (the catalogs are then cleared once the lock is free, before any sign-in).
    std::chrono::milliseconds signOutLockWait{5000};
  };

  // Texts of the popover's actions.
  static constexpr const char* reconnectingText = "Corvane se está reconectando. Inténtalo de nuevo en un momento.";
  static constexpr const char* invitationFailedText =
      "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.";
  // The relay refused the invitation because the dizevu's newest roster no longer lists this device
  // (its AIs were removed from the dizevu): no connection or retry changes that.
  static constexpr const char* invitationNotAMemberText =
      "No hemos podido preparar la invitación: este dizevu ya no incluye a este dispositivo y solo sus miembros "
      "pueden invitar.";
  static constexpr const char* removalFailedText =
      "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.";
  // A removal refused before anything was sent, because the dizevu's newest roster lists this device
  // as no owner or admin of it: only those devices may remove AIs, and no retry changes that.
  static constexpr const char* removalNotAuthorisedText =
      "No hemos podido eliminar esta IA: solo los dispositivos que administran este dizevu pueden eliminar IAs, y "
      "este no es uno de ellos.";
  // A removal refused because this device's list of removed AIs, at `file`, cannot be written.
  static std::string removalListFailedText(const std::filesystem::path& file);
  // The relay holds another change of the dizevu's members (from another device, or another copy of
  // this one) that the removal cannot be made over: it can be tried again once that change is done.
  static constexpr const char* removalCrossedText =
      "No hemos podido eliminar esta IA: hay otro cambio de los miembros de este dizevu en curso. Vuelve a "
      "intentarlo en un momento.";
  // Accepted invitations to the dizevu wait for their admission: the relay holds one change of a
  // dizevu's members at a time, and a removal would take the admission's place.
  static constexpr const char* removalAdmissionWaitsText =
      "No hemos podido eliminar esta IA: una IA ha aceptado una invitación a este dizevu y espera a que la "
      "apruebes, y eliminar ahora la dejaría fuera. Apruébala antes (o espera a que caduque su invitación) y "
      "vuelve a intentarlo.";
  // The relay holds another removal of the dizevu, of the AI named `otherName` (none: not shown here),
  // that was never published: a removal asked for again takes its place.
  static std::string removalCrossedByRemovalText(const std::optional<std::string>& otherName);
  // How many times one removal is sent while the dizevu's members keep changing under it.
  static constexpr int removalAttempts = 3;
  // A removal confirmed before the application's last end, of a dizevu this device is no longer in:
  // it cannot be carried on from here.
  static std::string removalCutShortText(const std::string& aiName, const std::string& dizevuName);
  static constexpr const char* approvalFailedText = "No hemos podido aprobar esta IA. Inténtalo de nuevo.";
  static constexpr std::int64_t invitationLifetimeSeconds = 86400;
  // The executable named in a connection prompt when this process's own cannot be found.
  static constexpr const char* fallbackExecutable = "/usr/local/bin/RadedazAvu";
  static constexpr const char* workspaceFolder = "Ridirereviru";
  static constexpr std::chrono::milliseconds firstRefreshDelay{250};
  static constexpr std::chrono::seconds refreshInterval{2};
  static constexpr std::chrono::seconds monitorInterval{1};
  // How often a runtime held by another process (an application that is quitting, a command-line
  // mode) is asked for again.
  static constexpr std::chrono::seconds heldRuntimeRetryInterval{1};
  // How often the executable's path is looked at for a new install.
  static constexpr std::chrono::seconds executableCheckInterval{2};
  // Written once to standard error when the executable was installed again while it runs.
  static constexpr const char* executableReplacedLine =
      "Corvane: this application's executable was installed again while it runs; assistants started from the new "
      "file are refused until the application is started again.";
  // Written to standard error by a launch that finds a sign-out asked for and not finished (the
  // application ended before it was): it is finished before anything reads the credentials.
  static constexpr const char* pendingSignOutLine =
      "Corvane: a sign-out asked for earlier was not finished; its credentials and records are cleared now, "
      "and its AI registrations once no other process holds their lock (a sign-in waits for them).";
  // A sign-out whose AI registrations another Corvane process keeps locked past `signOutLockWait`:
  // the form opens saying so, and standard error says it too.
  static constexpr const char* signOutHeldUpText =
      "Otro proceso de Corvane está reteniendo el cierre de sesión. Puedes volver a entrar: Corvane esperará a "
      "que termine.";
  static constexpr const char* signOutHeldUpLine =
      "Corvane: another Corvane process holds the AI registrations' lock; the sign-out clears them once it is "
      "free, and a sign-in waits for that.";
  // Written once to standard error when a first-device attempt fails because the build holds no
  // relay address: the form's own message cannot say what to do about it.
  static constexpr const char* noRelayAddressLine =
      "Corvane: this build has no relay address (\"VADIZodovoZIDOdod\" in share/corvane-zedi/Info.json is "
      "empty); rebuild with CORVANE_RELAY_BASE_ADDRESS=https://<relay host>/api/v1 bash scripts/run.sh";

  ApplicationShellController(std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow,
                             Dependencies dependencies);
  ~ApplicationShellController() override;
  ApplicationShellController(const ApplicationShellController&) = delete;
  ApplicationShellController& operator=(const ApplicationShellController&) = delete;

  // ApplicationShellControlling
  void attach(Presenting& presenter) override { presenter_ = &presenter; }
  void restorePreferences() override;
  void installClaudeConversationObserver() override;
  void composeRaveded() override;
  // A sign-out that still waits for its nodes or its clearing counts: a quit completes it first.
  bool hasNodeTasks() const override { return nodeTask_ || claudeNodeTask_ || signOutWaits(); }
  void cancelNodeTasks(std::function<void()> ended) override;
  void dropActiveRuntime() override { activeRuntime_.reset(); }
  void applicationWillTerminate() override;

  // Composition and activation.
  void presentSetup(ZozoridOziza::RavededSetupMode mode);
  void activate(std::shared_ptr<ShellRuntime> runtime);
  // A change of this device's registrations that keeps, until the next roster read answers, what
  // the last read said of each dizevu that only lost AIs here: only the rows of the AIs that went
  // (`removedAIID` of `removedFrom`, and this device's AIs no longer registered) go.
  struct KeptRead {
    std::string removedFrom;
    std::string removedAIID;
  };
  void applyRegistrations(const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations,
                          const std::optional<KeptRead>& kept = std::nullopt);
  void projectProviderRegistrations(const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations);
  void installPanel();
  bool participationEnabled() const;

  // Node supervision and the registration monitor.
  void startProviderNodes(std::shared_ptr<ShellRuntime> runtime,
                          const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations);
  // `done` runs once the old nodes have ended and the new ones (if any) have started.
  void restartProviderNodes(std::shared_ptr<ShellRuntime> runtime,
                            std::vector<CorvaneRaveded::StoredMCPRegistration> registrations,
                            std::function<void()> done = nullptr);
  // `registrations`: what the runtime's catalog holds now, which the monitor's passes compare with.
  void startRegistrationMonitor(std::shared_ptr<ShellRuntime> runtime,
                                std::vector<CorvaneRaveded::StoredMCPRegistration> registrations);

  // One participant refresh pass; `done` runs when it has finished (not when it was abandoned).
  void refreshParticipants(std::shared_ptr<ShellRuntime> runtime,
                           std::vector<CorvaneRaveded::StoredMCPRegistration> registrations,
                           std::function<void()> done = nullptr);

  // The popover's actions.
  // `forThisMachine`: the reconnection of an assistant of this machine, whose command runs the copy
  // this application runs; otherwise a prompt that may be sent to another person.
  void prepareUniversalPrompt(const std::string& dizevuName, bool forThisMachine = false);
  void publishPendingApproval(const std::string& dizevuName);
  void setDizevuMuted(const std::string& dizevuID, bool muted);
  // Asks for the confirmation on the next turn of the main thread, over copies of the three values:
  // the alert waits for the person in a loop of its own, in which the popover may be rebuilt and the
  // view that asked deleted, so it never runs inside that view's click.
  void confirmMemberRemoval(std::string dizevuID, std::string aiID, std::string displayName);
  void copyDiagnostics();

  // Sign-out: the nodes are stopped and their relay exchanges abandoned, the popover says that it is
  // under way, and once the nodes have ended the device's files go on a background worker; then the
  // set-up form opens. A quit meanwhile completes it before the application ends.
  void signOut();
  bool signOutUnderWay() const { return signOut_ != nullptr; }
  void clearWorkerLiveness(const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations);

  // The callbacks handed to the popover at every rebuild.
  ZozoridOziza::PopoverCallbacks callbacks();

  // What tests look at.
  const ZozoridOziza::ShellState& state() const { return state_; }
  const std::shared_ptr<ZozoridOziza::RavededSetupModel>& setupModel() const { return setupModel_; }
  const std::shared_ptr<ShellRuntime>& activeRuntime() const { return activeRuntime_; }
  bool hasNodeTask() const { return nodeTask_ != nullptr; }
  bool hasClaudeNodeTask() const { return claudeNodeTask_ != nullptr; }
  bool hasParticipantRefreshTask() const { return participantRefreshTask_ != nullptr; }
  bool hasRegistrationMonitorTask() const { return registrationMonitorTask_ != nullptr; }
  const ZozoridOziza::DizevuProfile& profile() const { return deps_.profile; }

  // The local person of a dizevu, holding its participant rows on this computer.
  ZozoridOziza::ShellState::DizevuSummary::PersonSummary localPerson(
      std::vector<ZozoridOziza::ShellState::DizevuSummary::ParticipantSummary> assistants) const;
  // "Codex", "Claude", "Ollama".
  static std::string displayName(CorvaneRaveded::AIProvider provider);
  // dizevu id, ":", AI id, ":" and the provider's raw value.
  static std::string registrationKey(const CorvaneRaveded::StoredMCPRegistration& registration);
  // Whether a change of the local registrations (from the keys it had to these registrations) takes
  // the popover from this screen to home: only a screen whose dizevu this device no longer has, or an
  // invitation whose AI has now joined.
  // Whether the screen is one of a dizevu (its own, its attention or approval screen) that none of
  // these registrations is in.
  static bool showsDizevuNotIn(const ZozoridOziza::ConversationFirstScreen& screen,
                               const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations);
  static bool leavesScreenAfterRegistrationChange(
      const ZozoridOziza::ConversationFirstScreen& screen, const std::set<std::string>& earlierKeys,
      const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations);
  // What the popover says of a local AI that another device took out of its dizevu.
  static std::string removedElsewhereText(const CorvaneRaveded::StoredMCPRegistration& registration);
  // A removal of the dizevu took the place of a change of its members that landed while it was asked
  // for: an invitation accepted then is not admitted and must be sent again.
  static std::string removalReplacedAChangeText(const std::string& dizevuName);
  // The create-dizevu form's refusal of a name that a join of this device, waiting for its admission,
  // holds for another dizevu.
  static std::string nameHeldByJoinText(const std::string& dizevuName);
  // The name under which the popover shows that AI of the dizevu; none when it shows none.
  std::optional<std::string> participantName(const std::string& dizevuID, const std::string& aiID) const;
  // What the person is told once of their local AIs' joins: a damaged record of joins set aside (where
  // it now lies), messages waiting here for an AI of this device that is in a dizevu and not connected
  // here (the dizevu named where this device knows its name; the line is withdrawn once they wait no
  // more), further messages for it that were not kept past what this device keeps for one AI, and a
  // name that two dizevus of this device carry.
  static std::string joinRecordSetAsideText(const std::filesystem::path& keptAs);
  // A join of this device whose admission can no longer come (the roster moved on without it).
  static std::string joinOvertakenText(const std::string& dizevuName);
  static std::string unconnectedAIText(std::size_t messages, const std::string& dizevuName);
  static std::string parkingBoundText(const std::string& dizevuName);
  static std::string sharedNameText(const std::string& dizevuName);

 private:
  struct NodeTask;
  struct LoopTask;
  struct MonitorTask;
  struct RefreshPass;
  struct SignOutTask;
  // Takes the registrations that another device's removal dropped out of the pass and its loop, and
  // says so in the popover.
  void forgetRemovedElsewhere(RefreshPass& pass, const std::vector<CorvaneRaveded::StoredMCPRegistration>& removed);

  std::shared_ptr<ShellCoordinating> coordinator();
  std::string deviceName() const;
  bool participationActive() const;
  ZozoridOziza::ShellState emptyState(bool masterSwitchOn) const;
  std::optional<ZozoridOziza::DizevuProfile> claudeProfile() const;
  // The profile whose node serves a registration: "claude" for a Claude registration.
  std::optional<ZozoridOziza::DizevuProfile> profileOf(const CorvaneRaveded::StoredMCPRegistration& registration) const;
  std::vector<ZozoridOziza::ShellState::DizevuSummary> sortedByName(
      std::vector<ZozoridOziza::ShellState::DizevuSummary> dizevus) const;
  std::set<std::string> mutedDizevuIDs() const;
  void storePreference(std::string_view key, const nlohmann::json& value);

  // A blocking call on the background, its result back on the main thread while the controller lives.
  template <class Value>
  void inBackground(std::function<Value()> work, std::function<void(std::optional<Value>, std::exception_ptr)> then);
  void afterDelay(std::chrono::steady_clock::duration delay, std::function<void()> work);
  void onMain(std::function<void()> work);

  void startNode(std::shared_ptr<ShellRuntime> runtime, std::vector<CorvaneRaveded::StoredMCPRegistration> registrations);
  void startClaudeNode(std::shared_ptr<ShellRuntime> runtime,
                       std::vector<CorvaneRaveded::StoredMCPRegistration> registrations);
  std::shared_ptr<NodeTask> superviseNode(ZozoridOziza::DizevuProfile profile, bool changesPopover,
                                          std::shared_ptr<ShellRuntime> runtime,
                                          std::vector<CorvaneRaveded::StoredMCPRegistration> registrations);
  void runNode(const std::shared_ptr<NodeTask>& task);
  void nodeRunEnded(const std::shared_ptr<NodeTask>& task);
  static void cancel(const std::shared_ptr<NodeTask>& task);
  static void whenEnded(const std::vector<std::shared_ptr<NodeTask>>& tasks, std::function<void()> then);

  void startParticipantRefresh(std::vector<CorvaneRaveded::StoredMCPRegistration> registrations);
  void cancelParticipantRefresh();
  void refreshStep(const std::shared_ptr<LoopTask>& task);
  void beginPass(const std::shared_ptr<RefreshPass>& pass);
  void refreshRegistration(const std::shared_ptr<RefreshPass>& pass);
  void finishRefresh(const std::shared_ptr<RefreshPass>& pass);

  void monitorWait(const std::shared_ptr<MonitorTask>& task);
  void monitorRead(const std::shared_ptr<MonitorTask>& task);
  void monitorPass(const std::shared_ptr<MonitorTask>& task, std::vector<CorvaneRaveded::StoredMCPRegistration> registrations);
  void monitorCount(const std::shared_ptr<MonitorTask>& task);
  // Tells the person (popover line, notification, log) what they were not told yet.
  void tell(const std::string& key, const std::string& text, const std::string& logLine);
  // Takes back what `tell` said under the key once it is no longer true: its popover line goes, and
  // it is told again should it become true again.
  void withdraw(const std::string& key);
  // Tells what a look after the parked messages found, and withdraws what it no longer finds.
  void tellParkedMessages(const ParkedMessagesLook& look);

  void resume();
  void markNodes(std::optional<NodeServiceMark::State> state);
  // Looks at the executable's path every `executableCheckInterval` until a new install is seen, then
  // tells the person (popover, notification) once.
  void watchExecutable();
  // Says once, with the path, that a profile's node can never listen (its socket path is too long).
  void reportOverlongSocketPaths();
  void runtimeHeldElsewhere(const std::optional<std::vector<CorvaneRaveded::StoredMCPRegistration>>& registrations);
  void askMemberRemoval(const std::string& dizevuID, const std::string& aiID, const std::string& displayName);
  // Whether the state shows the AI among the participants of that dizevu.
  bool shows(const std::string& dizevuID, const std::string& aiID) const;
  // Sends a confirmed removal to the relay through `runtime`, unless that runtime is no longer the
  // active one (signed out meanwhile): the removal then ends without a word. `shownName`: the dizevu's
  // name when the removal was confirmed, the screen the person was on.
  void startRemoval(std::shared_ptr<ShellRuntime> runtime, std::string dizevuID, std::string aiID,
                    std::string shownName);
  void removeMember(std::shared_ptr<ShellRuntime> runtime,
                    std::optional<CorvaneRaveded::StoredMCPRegistration> found, std::string dizevuID, std::string aiID,
                    std::string shownName);
  // Shows the removal on its AI's row and sends it, or lets it wait for the removal of that dizevu
  // under way.
  void queueRemoval(const std::shared_ptr<ShellRuntime>& runtime, const std::string& dizevuID, const std::string& aiID,
                    std::string shownName);
  // The durable record of a confirmed removal: kept until the removal ends, so that a removal the
  // application's end cut short is carried on at the next launch. A record that cannot be written
  // or taken away is logged; the removal goes on.
  void keepConfirmedRemoval(const ShellRuntime& runtime, const std::string& dizevuID, const std::string& aiID,
                            const std::string& dizevuName, const std::string& aiName);
  void forgetConfirmedRemoval(const ShellRuntime& runtime, const std::string& dizevuID, const std::string& aiID);
  // At activation: the removals confirmed before the application's last end that did not end go on,
  // shown on their rows; those of a dizevu this device is no longer in are told.
  void resumeConfirmedRemovals(const std::shared_ptr<ShellRuntime>& runtime,
                               const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations);
  // The dizevu's name as the state shows it now; `fallback` when it shows no such dizevu.
  std::string shownDizevuName(const std::string& dizevuID, const std::string& fallback) const;
  bool signOutWaits() const;
  // `here`: on this thread, at once (the quit's end), without opening the set-up form.
  void clearSignedOut(const std::shared_ptr<SignOutTask>& task, bool here);
  // The account and device of the stored credentials; none when they cannot be read.
  std::optional<ZozoridOziza::AccountRecordsOwner> signedInOwner() const;
  SignOutClearing signOutClearing(std::optional<ZozoridOziza::AccountRecordsOwner> owner) const;
  // At launch, before the credentials are read: a sign-out whose mark is still there is finished
  // (credentials and records at once, catalogs on the coordinator's executor). True when one was.
  bool finishPendingSignOut();
  void finishSignOut(const std::shared_ptr<SignOutTask>& task, bool present);
  void finishSignOutAtQuit();
  // The removal going to the relay for that dizevu has ended: the next one waiting goes.
  void removalEnded(const std::string& dizevuID);
  void clearWorkerLiveness(const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations, bool reportFailures);
  void reportStepFailure(std::string_view step, std::exception_ptr error);

  std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow_;
  Dependencies deps_;
  Presenting* presenter_ = nullptr;
  // Held only by the controller: work that finds it expired belongs to a controller that is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  ZozoridOziza::ShellState state_;
  std::shared_ptr<ZozoridOziza::RavededSetupModel> setupModel_;
  // Watches a first-device attempt made without a relay address, to say once why it failed.
  ZozoridOziza::Observation setupFailureObservation_;
  bool toldNoRelayAddress_ = false;
  std::shared_ptr<ShellCoordinating> coordinator_;
  std::shared_ptr<ShellRuntime> activeRuntime_;
  // What another process that holds the runtime had registered when last shown.
  std::optional<std::vector<CorvaneRaveded::StoredMCPRegistration>> heldElsewhereRegistrations_;
  // Another process held the runtime at the last resume: the resumes that ask again every second
  // promise no node.
  bool runtimeHeldElsewhere_ = false;
  std::shared_ptr<NodeTask> nodeTask_;
  std::shared_ptr<NodeTask> claudeNodeTask_;
  std::shared_ptr<LoopTask> participantRefreshTask_;
  std::shared_ptr<MonitorTask> registrationMonitorTask_;
  // What `tell` has said in this run, by key: the last text of each.
  std::map<std::string, std::string> told_;
  std::shared_ptr<SignOutTask> signOut_;
  // The relay holds one roster change of a dizevu at a time, and a second removal's intent would
  // take the place of the first one's: the dizevus with a removal going to the relay, and per dizevu
  // the confirmed removals that wait for it, in the order confirmed.
  struct WaitingRemoval {
    std::shared_ptr<ShellRuntime> runtime;
    std::string aiID;
    std::string shownName;
  };
  std::set<std::string> removingDizevus_;
  std::map<std::string, std::deque<WaitingRemoval>> waitingRemovals_;
  // From the quit's start: a removal that ends in failure now was cut by the quit, and its record
  // stays for the next launch.
  bool quitting_ = false;
};

}  // namespace RadedazAvu
