/*
 * Each fake answers from public fields that a test sets and records what it was asked, so a test
 * steers the controller and then reads the same objects. The fixture owns the fakes and hands them
 * to the controller through `dependencies`; `make` builds and attaches one, and `activated` also
 * gives it a runtime and drains the work this posts. Work posted through the executors goes to one
 * manual task queue, whose clock also drives the wall clock and the probe's clock, so time moves
 * only when a test moves it. Most answers are read when the call comes, but `installed` and
 * `executable` are copied while the dependencies are built and must be set before that.
 */
#pragma once

// A controller of the application shell over fakes: a runtime, a coordinator, node runs, the alert,
// the login item and the presenter, with a manual main thread and clock, real preference and profile
// files in a scratch folder, and the real provider probe over fake assistant tools.

#include <gtest/gtest.h>

#include <utility>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "DevavuzIdevadid/MCPEntryCommand.hpp"
#include "RadedazAvu/ApplicationShellController.hpp"
#include "RadedazAvu/DiagnosticsCollector.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"

namespace ShellTesting {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::StoredMCPRegistration;
using CorvaneRaveded::WireRoster::Member;
using CorvaneRaveded::WireRoster::Role;
using RadedazAvu::ApplicationShellController;
using ZozoridOziza::ShellState;

// Repeats the character 32 times, so `hexID('a')` is 32 letters a. The character is not checked:
// one outside 0-9 and a-f gives an id that is not hexadecimal.
inline std::string hexID(char c) { return std::string(32, c); }

// The first two ids are fixed and equal the default `account` and `device` of `FakeRuntime`;
// change them in both places or the registrations no longer belong to the runtime's own account
// and device.
inline StoredMCPRegistration registration(char ai, char dizevu, std::string name, AIProvider provider) {
  return {hexID('a'), hexID('d'), hexID(ai), hexID(dizevu), std::move(name), provider};
}

// `device`: the byte its device id repeats (the rows of one device share it).
inline Member member(char ai, Role role, unsigned char device = 0) {
  // A device byte of 0 means that none was given and leaves `deviceID` at its default, so an id of
  // sixteen zero bytes cannot be made here. With `device` 7 the id is sixteen bytes of 7, and two
  // members made with 7 count as rows of one device.
  Member made;
  made.agentID = hexID(ai);
  made.role = role;
  if (device != 0) made.deviceID = CorvaneRaveded::Bytes(16, device);
  return made;
}

// Posts to the manual main thread, or to its background (run inline when the test drains).
class TasksExecutor final : public ZozoridOziza::Executing {
 public:
  // Holds the queue by reference and does not own it; the fixture's shared pointer has to keep the
  // queue alive as long as the executor is used.
  TasksExecutor(ZozoridOziza::ManualMainActorTasks& tasks, bool background) : tasks_(tasks), background_(background) {}
  void post(std::function<void()> work) override {
    if (background_) tasks_.inBackground(std::move(work));
    else tasks_.onMain(std::move(work));
  }

 private:
  ZozoridOziza::ManualMainActorTasks& tasks_;
  bool background_;
};

// The interface's methods are const, which is why the records and the lists given once are
// mutable. A method that can fail records the call before it throws, so the counts and lists
// include failed attempts.
class FakeRuntime final : public RadedazAvu::ShellRuntime {
 public:
  std::vector<StoredMCPRegistration> localRegistrations() const override {
    ++registrationReads;
    if (registrationsFail) throw std::runtime_error("catalog unreadable");
    return registrations;
  }
  // A dizevu absent from `rosters` is a failed read, while one present with an empty list is a
  // successful read of a roster without members. Tests of the two cases must not confuse them.
  CorvaneRaveded::WireRoster::Snapshot latestRoster(const std::string& dizevuID) const override {
    rosterReads.push_back(dizevuID);
    const auto found = rosters.find(dizevuID);
    if (found == rosters.end()) throw std::runtime_error("roster unavailable");
    CorvaneRaveded::WireRoster::Snapshot snapshot;
    snapshot.members = found->second;
    snapshot.epoch = rosterEpoch;
    return snapshot;
  }
  // `invitationFailure` wins over the result, so a test can throw an error of a chosen type
  // without clearing `invitationResult`. An empty result gives the plain refusal instead.
  std::string invitationToken(const std::string& dizevuName, std::int64_t expiresAfter) const override {
    invitations.emplace_back(dizevuName, expiresAfter);
    if (invitationFailure) std::rethrow_exception(invitationFailure);
    if (!invitationResult) throw std::runtime_error("relay refused");
    return *invitationResult;
  }
  std::vector<RadedazAvu::PendingAdmission> pendingAdmissions() const override {
    ++admissionChecks;
    if (admissionsFail) throw std::runtime_error("relay refused");
    return admissions;
  }
  void publishPendingAdmissions(const std::string& dizevuName) const override {
    published.push_back(dizevuName);
    if (publishFails) throw std::runtime_error("relay refused");
  }
  // The order of steps is what tests rely on: the call is recorded, `beforeRemoval` runs, the next
  // failure in turn is used up, then the standing `removalFailure` and a missing result are looked
  // at. `onRemoval` runs only when the call is about to succeed. It does not take the member out
  // of `rosters` or `registrations`; a test that wants that does it in a callback.
  CorvaneRaveded::OperationResult removeAI(const std::string& dizevuID, const std::string& aiID) const override {
    removals.emplace_back(dizevuID, aiID);
    if (beforeRemoval) beforeRemoval();
    if (!removalFailuresInTurn.empty()) {
      // Copied and taken off the queue before it is thrown, so a retry meets the next entry. With
      // the queue {empty, X}, the first call goes on to the checks below, the second throws X, and
      // the third finds the queue empty and goes on.
      const auto failure = removalFailuresInTurn.front();
      removalFailuresInTurn.pop_front();
      if (failure) std::rethrow_exception(failure);
    }
    if (removalFailure) std::rethrow_exception(removalFailure);
    if (!removalResult) throw std::runtime_error("relay refused");
    if (onRemoval) onRemoval();
    return *removalResult;
  }
  CorvaneRaveded::OperationResult removeAIForRequest(const std::string& dizevuID, const std::string& aiID,
                                                     const std::string& requestID) const override {
    // Goes through `removeAI`, so one request adds to both `removalRequests` and `removals`. A
    // direct `removeAI` adds only to `removals`, and the two lists then no longer match index by
    // index.
    removalRequests.push_back(requestID);
    return removeAI(dizevuID, aiID);
  }
  // The dizevu asked for is ignored: the same pending change is the answer for each of them.
  std::optional<ZozoridOziza::PendingRosterChange> pendingRosterChange(const std::string&) const override {
    ++pendingChangeReads;
    if (pendingChangeFails) throw std::runtime_error("relay out of reach");
    return pendingChange;
  }
  std::vector<StoredMCPRegistration> registerAdmittedJoins() const override {
    ++joinChecks;
    // What the real runtime does with an admitted join: the registration is in the catalog.
    for (const auto& registration : admittedJoins) registrations.push_back(registration);
    // Emptied as it is returned, so a second check finds nothing new. The loop above must come
    // first, as it reads the list that this clears.
    return std::exchange(admittedJoins, {});
  }
  // The rosters passed in are recorded but not compared; what counts as removed is what the test
  // put in `removedElsewhere`. An entry goes to the caller even if the catalog holds no equal
  // registration.
  std::vector<StoredMCPRegistration> forgetAIsRemovedElsewhere(
      const std::map<std::string, std::vector<Member>>& read) const override {
    rostersJudged.push_back(read);
    // Erases every registration equal to this one, duplicates included.
    for (const auto& registration : removedElsewhere) std::erase(registrations, registration);
    return std::exchange(removedElsewhere, {});
  }
  void forgetRemovalsNamed(const std::string& name) const override { removalsForgotten.push_back(name); }
  bool nameHeldByKeptJoin(const std::string& name) const override { return heldNames.contains(name); }
  // Recorded apart from `invitations`, since here the dizevu is given by id and not by name.
  // `invitationFailure` has no effect on this path; only an empty `invitationResult` makes it
  // fail.
  std::string invitationTokenForDizevu(const std::string& dizevuID, std::int64_t expiresAfter) const override {
    invitationsByID.emplace_back(dizevuID, expiresAfter);
    if (!invitationResult) throw std::runtime_error("relay refused");
    return *invitationResult;
  }
  RadedazAvu::ParkedMessagesLook lookAfterParkedMessages() const override {
    ++parkingLooks;
    if (parkingLookFails) throw std::runtime_error("relay out of reach");
    // Copies, not taken away: repeated looks find the same things until the test changes the
    // fields.
    return {unconnected, unjudged};
  }
  std::vector<std::filesystem::path> takeSetAsideJoinRecords() const override { return std::exchange(setAside, {}); }
  std::vector<std::string> takeRemovalsThatReplacedAChange() const override {
    return std::exchange(removalsThatReplacedAChange, {});
  }
  void giveBackRemovalsThatReplacedAChange(std::vector<std::string> dizevuIDs) const override {
    // Put back at the front, so ids given back come before any added since they were taken. If x
    // was taken and y added meanwhile, giving x back leaves x, y.
    removalsThatReplacedAChange.insert(removalsThatReplacedAChange.begin(), dizevuIDs.begin(), dizevuIDs.end());
  }
  ZozoridOziza::ActiveRuntimeHandle handle() const override { return nullptr; }
  // The account and device of `registration`'s registrations.
  std::string accountID() const override { return account; }
  std::string deviceID() const override { return device; }
  std::string account = hexID('a');
  std::string device = hexID('d');

  // Registrations that the next look at pending joins or at removals finds, once.
  mutable std::vector<StoredMCPRegistration> admittedJoins;
  mutable std::vector<StoredMCPRegistration> removedElsewhere;
  mutable int joinChecks = 0;
  mutable std::vector<std::map<std::string, std::vector<Member>>> rostersJudged;
  mutable std::vector<std::string> removalsForgotten;
  std::set<std::string> heldNames;  // names a kept join holds
  mutable std::vector<std::pair<std::string, std::int64_t>> invitationsByID;
  std::vector<RadedazAvu::UnconnectedLocalAI> unconnected;  // what each look after parked messages finds
  std::set<std::string> unjudged;                           // the dizevus it could not judge
  bool parkingLookFails = false;
  mutable int parkingLooks = 0;
  mutable std::vector<std::filesystem::path> setAside;  // given once
  // Dizevus whose removal took the place of a change that landed meanwhile; given once.
  mutable std::vector<std::string> removalsThatReplacedAChange;
  // Mutable because `registerAdmittedJoins` adds to it and `forgetAIsRemovedElsewhere` erases from
  // it, both in const methods; the next `localRegistrations` shows the change.
  mutable std::vector<StoredMCPRegistration> registrations;
  bool registrationsFail = false;
  std::map<std::string, std::vector<Member>> rosters;
  std::optional<std::string> invitationResult = std::string("tok_abcdefghijklmnopqrstuvwxyz012345");
  std::exception_ptr invitationFailure;  // thrown by invitationToken when set
  std::vector<RadedazAvu::PendingAdmission> admissions;
  bool admissionsFail = false;
  bool publishFails = false;
  // Present by default, so a removal succeeds unless the test empties this or sets a failure.
  std::optional<CorvaneRaveded::OperationResult> removalResult = CorvaneRaveded::OperationResult{};
  std::function<void()> onRemoval;
  std::exception_ptr removalFailure;  // thrown by removeAI when set
  // Thrown by the next calls of removeAI, one each (an empty one lets that call go on), before
  // `removalFailure`; `beforeRemoval` runs at each call first.
  mutable std::deque<std::exception_ptr> removalFailuresInTurn;
  std::function<void()> beforeRemoval;
  // The epoch of every roster read.
  mutable std::uint64_t rosterEpoch = 1;

  mutable int registrationReads = 0;
  mutable std::vector<std::string> rosterReads;
  mutable std::vector<std::pair<std::string, std::int64_t>> invitations;
  mutable int admissionChecks = 0;
  mutable std::vector<std::string> published;
  mutable std::vector<std::pair<std::string, std::string>> removals;
  // The request id of each removal sent, in turn.
  mutable std::vector<std::string> removalRequests;
  // What the relay holds pending of a dizevu's members, as pendingRosterChange reads it.
  std::optional<ZozoridOziza::PendingRosterChange> pendingChange;
  bool pendingChangeFails = false;
  mutable int pendingChangeReads = 0;
};

// Both ways of getting a runtime, enrolment and restoring, end in a null handle. That is enough
// here because `FakeCoordinator::adopt` ignores its handle and returns the shared fake runtime.
class FakeSetupCoordinator final : public ZozoridOziza::RavededSetupCoordinating {
 public:
  void beginEnrolment(const std::string& base, const std::string& email, const std::string&, const std::string&,
                      const std::string&, ZozoridOziza::PasswordEnrolmentMode) override {
    // Recorded before the address is pinned, so the attempt is in `emails` even if pinning throws.
    // `restoreAuthority` adds to the same list, which therefore shows both kinds of attempt in
    // order.
    emails.push_back(email);
    // The real coordinator pins the base address first.
    if (pinsBaseAddress) CorvaneRaveded::RavededEndpoint::fromPublicAPIBaseURI(base);
  }
  ZozoridOziza::ActiveRuntimeHandle completePasswordEnrolment() override { return nullptr; }
  ZozoridOziza::ActiveRuntimeHandle restoreAuthority(const std::string& email, const std::string&) override {
    emails.push_back(email);
    return nullptr;
  }
  bool isRuntimeAlreadyActive(const std::exception&) const override { return false; }
  std::vector<std::string> emails;
  bool pinsBaseAddress = false;
};

// Resuming and adopting give out the same `runtime` object, so what a test sets on it or reads
// from it stays valid across repeated attempts.
class FakeCoordinator final : public RadedazAvu::ShellCoordinating {
 public:
  std::shared_ptr<RadedazAvu::ShellRuntime> resumePersistedAuthority() override {
    ++resumes;
    // Stays set until the test clears it, so each retry fails the same way. The attempt is already
    // counted in `resumes`.
    if (resumeFailure) std::rethrow_exception(resumeFailure);
    return runtime;
  }
  // Separate from the runtime's `registrations`: a test can have stored registrations differ from
  // those of an active runtime, and has to set both if they should agree.
  std::vector<StoredMCPRegistration> persistedRegistrations() override {
    if (persistedFail) throw std::runtime_error("unreadable");
    return persisted;
  }
  bool isRuntimeAlreadyActive(const std::exception& error) const override {
    // Casting the pointer gives null for an error of another type where casting a reference would
    // throw; the check below must test the pointer before it asks for the case.
    const auto* runtimeError = dynamic_cast<const ZozoridOziza::RavededRuntimeError*>(&error);
    return runtimeError && runtimeError->errorCase() == ZozoridOziza::RavededRuntimeError::Case::runtimeAlreadyActive;
  }
  std::shared_ptr<ZozoridOziza::RavededSetupCoordinating> setup() override { return setupCoordinator; }
  std::shared_ptr<RadedazAvu::ShellRuntime> adopt(ZozoridOziza::ActiveRuntimeHandle) override { return runtime; }

  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::exception_ptr resumeFailure;
  std::vector<StoredMCPRegistration> persisted;
  bool persistedFail = false;
  std::shared_ptr<FakeSetupCoordinator> setupCoordinator = std::make_shared<FakeSetupCoordinator>();
  int resumes = 0;
};

// Node runs that the test ends: `fail` ends a run as a failing node would; a cancelled run ends on
// the next turn of the main thread. Each start is recorded with its time and registrations.
class FakeNodes final : public RadedazAvu::ProviderNodeLaunching {
 public:
  // A record stays in `starts` after its run has ended, so its index identifies the run for good.
  // `cancelled` and `running` are both true only when `ignoreCancel` kept a cancelled run from
  // ending.
  struct Started {
    std::string profile;
    std::vector<std::string> aiIDs;
    ZozoridOziza::ManualMainActorTasks::Duration at;
    std::function<void()> ended;
    bool running = true;
    bool cancelled = false;
  };

  explicit FakeNodes(ZozoridOziza::ManualMainActorTasks& tasks) : tasks_(tasks) {}

  class FakeRun final : public Run {
   public:
    // Keeps an index into `starts`, so records must not be erased or reordered while runs are
    // held. Destroying a `FakeRun` without calling `cancel` leaves its record as running.
    FakeRun(FakeNodes& nodes, std::size_t index) : nodes_(nodes), index_(index) {}
    void cancel() override {
      auto& started = nodes_.starts[index_];
      // A second cancel, or one after the run has ended, does nothing, so `ended` is not posted
      // again.
      if (started.cancelled || !started.running) return;
      started.cancelled = true;
      // With `ignoreCancel` the node plays one that does not stop when told to; the test ends it
      // later with `end` or `fail`.
      if (!nodes_.ignoreCancel) nodes_.end(index_);
    }

   private:
    FakeNodes& nodes_;
    std::size_t index_;
  };

  std::unique_ptr<Run> start(const ZozoridOziza::DizevuProfile& profile, const std::string& workspace,
                             std::shared_ptr<RadedazAvu::ShellRuntime>, std::vector<StoredMCPRegistration> registrations,
                             std::function<void()> ended) override {
    workspaces.push_back(workspace);
    Started started{profile.name(), {}, tasks_.now(), std::move(ended)};
    for (const auto& registration : registrations) started.aiIDs.push_back(registration.aiID);
    starts.push_back(std::move(started));
    const std::size_t index = starts.size() - 1;
    // `end` needs the record, so this comes after the push. It posts `ended` to the main thread
    // and does not call it here, so the caller can receive and store the run before it hears that
    // the run is over.
    if (failAtOnce) end(index);
    return std::make_unique<FakeRun>(*this, index);
  }

  // Ends a run on the next turn, as a failure reported by the node's thread would.
  void end(std::size_t index) {
    auto& started = starts[index];
    // Together with the next line this keeps `ended` to one post per run, whichever of cancel,
    // `fail` or `failAtOnce` comes first. The run counts as not running at once, before the posted
    // callback has run.
    if (!started.running) return;
    started.running = false;
    tasks_.onMain(started.ended);
  }
  // Ends the earliest started run of the profile that is still running. With none, the test is
  // marked as failed; `FAIL` leaves only this function, which must return void for it to compile,
  // and the test's body carries on.
  void fail(const std::string& profile) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (starts[i].profile == profile && starts[i].running) return end(i);
    }
    FAIL() << "no running node of " << profile;
  }
  // The pointers lead into `starts` and are listed in order of start. A record's `running` may
  // turn false afterwards, so take a new list after ending a run.
  std::vector<const Started*> running() const {
    std::vector<const Started*> list;
    for (const auto& started : starts) {
      if (started.running) list.push_back(&started);
    }
    return list;
  }
  const Started* runningOf(const std::string& profile) const {
    for (const auto& started : starts) {
      if (started.running && started.profile == profile) return &started;
    }
    return nullptr;
  }

  // A deque, because adding at the end leaves references to earlier elements valid: pointers from
  // `running` and `runningOf` survive later starts, which a growing vector would not allow.
  std::deque<Started> starts;
  std::vector<std::string> workspaces;
  bool failAtOnce = false;
  bool ignoreCancel = false;

 private:
  ZozoridOziza::ManualMainActorTasks& tasks_;
};

class FakeConfirmation final : public RadedazAvu::MemberRemovalConfirming {
 public:
  // `whileOpen` is emptied before it is called, so it runs for one alert only, even if it leads to
  // another. `answer` is read after it, so it may also change the answer of the alert that is
  // open.
  bool confirm(const Alert& alert) override {
    alerts.push_back(alert);
    // What happens while the alert waits for the person.
    if (whileOpen) std::exchange(whileOpen, nullptr)();
    return answer;
  }
  bool answer = true;
  std::vector<Alert> alerts;
  std::function<void()> whileOpen;
};

class FakeLoginService final : public RadedazAvu::LaunchAtLoginService {
 public:
  Status status() const override { return current; }
  // The attempt is counted before it can fail, and a failure leaves the status as it was. On
  // success the status becomes `afterRegister`, which lets a test have a registration end in
  // something other than enabled.
  void registerItem() override {
    ++registers;
    if (failChange) throw std::runtime_error("refused");
    current = afterRegister;
    startsThis = true;
  }
  // Leaves `startsThis` untouched, so after unregistering `startsThisCopy` still gives its earlier
  // value.
  void unregisterItem() override {
    ++unregisters;
    if (failChange) throw std::runtime_error("refused");
    current = Status::notRegistered;
  }
  void openSettings() override { ++settingsOpened; }
  bool startsThisCopy() const override { return startsThis; }

  Status current = Status::notRegistered;
  Status afterRegister = Status::enabled;
  bool failChange = false;
  bool startsThis = true;
  int registers = 0;
  int unregisters = 0;
  int settingsOpened = 0;
};

class FakePresenter final : public RadedazAvu::ApplicationShellControlling::Presenting {
 public:
  // States and setup models are added together, so one index in `states` and `setups` means the
  // same showing. Only the newest callbacks are kept; a test that must use older ones copies them
  // before the next showing.
  void showContent(ShellState state, std::shared_ptr<ZozoridOziza::RavededSetupModel> setupModel,
                   ZozoridOziza::PopoverCallbacks callbacks) override {
    states.push_back(std::move(state));
    setups.push_back(std::move(setupModel));
    this->callbacks = std::move(callbacks);
  }
  void openPopoverSoon() override { ++opened; }
  void requestQuit() override { ++quits; }
  void alertOpening() override { alertEvents.push_back("opening"); }
  void alertAnswered() override { alertEvents.push_back("answered"); }

  std::vector<ShellState> states;
  std::vector<std::shared_ptr<ZozoridOziza::RavededSetupModel>> setups;
  ZozoridOziza::PopoverCallbacks callbacks;
  int opened = 0;
  int quits = 0;
  std::vector<std::string> alertEvents;
};

// Writes an executable script and returns its path.
inline std::filesystem::path writeScript(const std::filesystem::path& file, const std::string& body,
                                         mode_t mode = 0755) {
  // Makes the folders above the file, so `toolsDirectory()` need not exist before the first script
  // is written.
  std::filesystem::create_directories(file.parent_path());
  {
    // The block closes the stream before the mode is set and the path returned. Its contents are
    // flushed by then, and a script still open for writing may be refused when run. The mode is
    // set afterwards because a stream creates the file without execute bits.
    std::ofstream out(file, std::ios::trunc);
    // The interpreter line is added here, so `body` holds only the commands.
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(file.c_str(), mode);
  return file;
}

class ShellControllerTest : public ::testing::Test {
 protected:
  // Folder modes are set with chmod because those of newly made folders depend on the umask of
  // whoever runs the tests. Only the home folder is created; the data root and tools folder appear
  // when something writes there.
  void SetUp() override {
    ::chmod(temp.path().c_str(), 0700);
    std::filesystem::create_directories(home());
    ::chmod(home().c_str(), 0700);
  }

  std::filesystem::path home() const { return temp / "home"; }
  std::filesystem::path dataRoot() const { return home() / ".local" / "share"; }
  std::filesystem::path toolsDirectory() const { return temp / "tools"; }
  ZozoridOziza::DizevuProfile profile(const std::string& name) const { return ZozoridOziza::DizevuProfile(name, dataRoot()); }

  // Calling it again acts like a restart: the preferences, profile files and fakes stay, with what
  // they have recorded. The new controller is built before the old one is destroyed, and
  // references returned earlier are then invalid.
  ApplicationShellController& make(const std::string& profileName = "codex") {
    controller = std::make_unique<ApplicationShellController>(flow, dependencies(profileName));
    controller->attach(presenter);
    return *controller;
  }

  // Fakes, scratch folders and the manual main thread of this fixture.
  ApplicationShellController::Dependencies dependencies(const std::string& profileName = "codex") {
    ApplicationShellController::Dependencies deps{ZozoridOziza::DizevuProfile(profileName, dataRoot())};
    deps.applicationSupport = dataRoot();
    deps.home = home();
    deps.defaults = defaults;
    // Read at each call, so a test may change `hostName` after the controller is made.
    deps.hostName = [this] { return hostName; };
    deps.tasks = tasks;
    deps.mainExecutor = std::make_shared<TasksExecutor>(*tasks, false);
    deps.coordinatorExecutor = std::make_shared<TasksExecutor>(*tasks, true);
    // A held catalog lock is waited for a short while here.
    deps.signOutLockWait = std::chrono::milliseconds(200);
    // Adds the manual clock to the fixed start: when the manual clock reads 90 seconds, this gives
    // 1,760,000,090 seconds since the epoch.
    deps.now = [this] { return wallClock + std::chrono::duration_cast<std::chrono::system_clock::duration>(tasks->now()); };
    deps.makeCoordinator = [this] {
      ++coordinatorsMade;
      return coordinator;
    };
    deps.nodes = nodes;
    // Paths are compared as written, so a test must put a root into `liveNodes` in the same form
    // as the controller passes it.
    deps.nodeIsLive = [this](const std::filesystem::path& root) { return liveNodes.contains(root); };
    RadedazAvu::ProviderAvailabilityProbe::Environment environment;
    environment.home = home();
    // The empty list and a search path of only the scratch tools folder keep assistants installed
    // on the machine from deciding the outcome of a test.
    environment.fixedDirectories = {};
    environment.systemCodexConfiguration = home() / "no-system-config.toml";  // not the machine's
    environment.searchPath = toolsDirectory().string();
    // Shares `logLines` with the controller's log but does not run `onLog`, which sees only the
    // lines logged through `deps.log`.
    environment.log = [this](std::string_view line) { logLines.emplace_back(line); };
    environment.now = [this] { return std::chrono::steady_clock::time_point(tasks->now()); };
    // Built anew at each call, so the fixture's `probe` is that of the latest dependencies, and an
    // earlier controller keeps its own.
    probe = std::make_shared<RadedazAvu::ProviderAvailabilityProbe>(environment);
    deps.probe = probe;
    deps.confirmation = confirmation;
    deps.pasteboard = pasteboard;
    // `installed` is copied here; changing it after `make` does not reach the controller.
    deps.launchAtLogin = std::make_shared<RadedazAvu::LaunchAtLoginPreference>(loginService, defaults, installed);
    deps.collectDiagnostics = [this](const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
      diagnosticsRoots.push_back(root);
      return RadedazAvu::DiagnosticsCollector::snapshot(root, {std::string("1.0.0"), std::string("7"), true}, now,
                                                        loginService->current);
    };
    deps.log = [this](std::string_view line) {
      // The line is kept first, so `onLog` finds it as the last of `logLines`.
      logLines.emplace_back(line);
      if (onLog) onLog(line);
    };
    deps.notifyPerson = [this](std::string_view text) { notices.emplace_back(text); };
    deps.abandonRelayExchanges = [this] { ++relayExchangesAbandoned; };
    deps.markNodes = [this](std::optional<RadedazAvu::NodeServiceMark::State> state) { nodeMarks.push_back(state); };
    // Kept in files under the profile's folder, so a second controller for the same profile name
    // works over the same records, while another name has its own.
    deps.confirmedRemovals =
        std::make_shared<ZozoridOziza::FileConfirmedRemovalStore>(profile(profileName).confirmedRemovalRoot());
    // Wraps the text so that a test can see it came through here: an exception saying "relay
    // refused" becomes "safe(relay refused)".
    deps.safeRuntimeError = [](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& caught) {
        return std::string("safe(") + caught.what() + ")";
      }
    };
    deps.publicAPIBaseURI = "https://relay.example.com";
    deps.executable = executable;
    deps.configStore = std::make_shared<DevavuzIdevadid::RealConfigFileStore>();
    // The assistants' MCP entries as the person's files in the scratch home hold them.
    deps.mcpEntryCommand = [home = home()](AIProvider provider) -> std::optional<std::string> {
      // Made at each call, and the entry is looked up anew, so a test can edit the files between
      // two calls.
      DevavuzIdevadid::RealConfigFileStore files;
      return DevavuzIdevadid::MCPEntryCommand::installed(provider == AIProvider::claude
                                                             ? DevavuzIdevadid::AIIntegrationProvider::claude
                                                             : DevavuzIdevadid::AIIntegrationProvider::codex,
                                                         home, std::nullopt, files);
    };
    return deps;
  }

  // The controller with an active runtime holding these registrations.
  ApplicationShellController& activated(std::vector<StoredMCPRegistration> registrations,
                                        const std::string& profileName = "codex") {
    auto& made = make(profileName);
    // Set before `activate`, because the controller gets its registrations by asking the runtime.
    // The drain below then runs the posted work, so the caller gets a controller that has already
    // acted on them.
    runtime()->registrations = std::move(registrations);
    made.activate(runtime());
    tasks->drain();
    return made;
  }

  std::shared_ptr<FakeRuntime> runtime() { return coordinator->runtime; }
  // Takes fractions of a second; anything finer than the clock's own tick is cut off, not rounded.
  void advance(double seconds) {
    tasks->advance(std::chrono::duration_cast<ZozoridOziza::ManualMainActorTasks::Duration>(
        std::chrono::duration<double>(seconds)));
  }
  // Tells a key that was never stored, "absent", from one stored with an empty value, which gives
  // that value's own text.
  std::string mutedText() const {
    const auto value = defaults->value(ZozoridOziza::UserDefaults::mutedDizevuIDsKey);
    return value ? value->dump() : "absent";
  }

  // Short: the profiles' node sockets below it must stay within the socket path limit even under a
  // test stage's own temporary folder, or the application says that it cannot listen.
  CorvaneTesting::TemporaryDirectory temp{"cvs"};
  // Members are initialised in the order they are declared, and that order matters here:
  // `defaults` needs the path of `temp`, and `nodes` takes a reference to `*tasks`.
  std::shared_ptr<ZozoridOziza::ManualMainActorTasks> tasks = std::make_shared<ZozoridOziza::ManualMainActorTasks>();
  std::shared_ptr<ZozoridOziza::UserDefaults> defaults =
      std::make_shared<ZozoridOziza::UserDefaults>(temp.path() / "config" / "CorvaneZedi" / "preferences.json");
  std::optional<std::string> hostName = std::string("Portátil de Ana");
  std::chrono::system_clock::time_point wallClock{std::chrono::seconds(1'760'000'000)};
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  std::shared_ptr<FakeNodes> nodes = std::make_shared<FakeNodes>(*tasks);
  std::set<std::filesystem::path> liveNodes;
  std::shared_ptr<FakeConfirmation> confirmation = std::make_shared<FakeConfirmation>();
  std::shared_ptr<ZozoridOziza::MemoryPasteboard> pasteboard = std::make_shared<ZozoridOziza::MemoryPasteboard>();
  std::shared_ptr<FakeLoginService> loginService = std::make_shared<FakeLoginService>();
  bool installed = false;
  std::optional<std::filesystem::path> executable = std::filesystem::path("/opt/corvane/bin/RadedazAvu");
  std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> flow =
      std::make_shared<ZozoridOziza::ConversationFirstPopoverModel>();
  // One presenter serves every controller a test makes, so its `states` run on across repeated
  // calls of `make`.
  FakePresenter presenter;
  std::shared_ptr<RadedazAvu::ProviderAvailabilityProbe> probe;
  std::vector<std::string> logLines;
  // Runs after each line is logged, where a test acts at that moment.
  std::function<void(std::string_view)> onLog;
  std::vector<std::string> notices;  // the person's desktop notifications
  std::vector<std::filesystem::path> diagnosticsRoots;
  int coordinatorsMade = 0;
  int relayExchangesAbandoned = 0;
  // What the controller told the assistants' tool calls of its nodes, in order (none: the mark taken away).
  std::vector<std::optional<RadedazAvu::NodeServiceMark::State>> nodeMarks;
  // Declared last so that it is destroyed first, while the presenter, the fakes, the task queue
  // and the scratch folder it was given still exist.
  std::unique_ptr<ApplicationShellController> controller;
};

}  // namespace ShellTesting
