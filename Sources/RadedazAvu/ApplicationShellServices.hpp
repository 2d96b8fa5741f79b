#pragma once

// What the application shell's controller takes from outside, each behind a small interface with one
// real implementation, so that the controller's logic runs in tests against fakes, a manual main
// thread and a clock the test turns.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/PendingRosterChange.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"

namespace RadedazAvu {

// A dizevu of the local registrations whose roster admissions wait to be published.
struct PendingAdmission {
  std::string dizevuID;
  std::string dizevuName;
  bool operator==(const PendingAdmission&) const = default;
};

// An AI of this device that a dizevu lists and that nothing here knows (its join's record was lost):
// messages for it wait here, parked.
struct UnconnectedLocalAI {
  std::string dizevuID;
  std::string aiID;
  std::size_t messages = 0;
  std::string dizevuName;        // empty where this device does not know it
  std::size_t notDelivered = 0;  // its messages reported not delivered past the parking bound
  bool operator==(const UnconnectedLocalAI&) const = default;
};

// A look after the parked messages: the AIs they wait for, and the dizevus the look could not judge,
// of which nothing is known this time.
struct ParkedMessagesLook {
  std::vector<UnconnectedLocalAI> waiting;
  std::set<std::string> unjudgedDizevuIDs;
  bool operator==(const ParkedMessagesLook&) const = default;
};

// The active device runtime as the shell uses it. Copies of the runtime share its lease; the shell
// drops its reference at sign-out and at termination.
class ShellRuntime {
 public:
  virtual ~ShellRuntime() = default;

  // The registrations of this account and device, from the profile's catalog; a quick file read
  // made on the main thread. Throws a storage error.
  virtual std::vector<CorvaneRaveded::StoredMCPRegistration> localRegistrations() const = 0;

  // The calls below reach the relay: they block, run off the main thread and throw on failure.
  virtual CorvaneRaveded::WireRoster::Snapshot latestRoster(const std::string& dizevuID) const = 0;
  // Creates an invitation to the local dizevu of that name with the lifetime in seconds; its token.
  virtual std::string invitationToken(const std::string& dizevuName, std::int64_t expiresAfter) const = 0;
  virtual std::vector<PendingAdmission> pendingAdmissions() const = 0;
  virtual void publishPendingAdmissions(const std::string& dizevuName) const = 0;
  virtual CorvaneRaveded::OperationResult removeAI(const std::string& dizevuID, const std::string& aiID) const = 0;
  // The same removal as the person's request `requestID`, made once each time the person asks: asked
  // for again by the person, it is a new request of the relay even over the same roster.
  virtual CorvaneRaveded::OperationResult removeAIForRequest(const std::string& dizevuID, const std::string& aiID,
                                                             const std::string&) const {
    return removeAI(dizevuID, aiID);
  }
  // The dizevus (by id) whose removal, completed since the last call, took the place of another
  // change of their members that landed at the relay while it was asked for (an invitation accepted
  // meanwhile, which is then not admitted); each given once. Nothing for a runtime that cannot tell.
  virtual std::vector<std::string> takeRemovalsThatReplacedAChange() const { return {}; }
  // Gives back what was taken and not told (the refresh that took it was given up), to be taken
  // again before anything noted since.
  virtual void giveBackRemovalsThatReplacedAChange(std::vector<std::string>) const {}
  // The change of the dizevu's members that the relay holds pending; nothing when none is, or for a
  // runtime that cannot tell.
  virtual std::optional<ZozoridOziza::PendingRosterChange> pendingRosterChange(
      const std::string&) const {
    return std::nullopt;
  }
  // Registers the joins that waited for their admission and that their dizevu's roster now lists;
  // the registrations written. Nothing for a runtime that keeps no joins.
  virtual std::vector<CorvaneRaveded::StoredMCPRegistration> registerAdmittedJoins() const { return {}; }
  // The same look, naming in `overtaken` (once each) the joins that wait no more because their
  // dizevu's roster moved on past their acceptance without them.
  virtual std::vector<CorvaneRaveded::StoredMCPRegistration> lookAtKeptJoins(
      std::vector<CorvaneRaveded::StoredMCPRegistration>&) const {
    return registerAdmittedJoins();
  }
  // Drops the registrations whose AI another device removed, judged from the rosters just read
  // (dizevu id to members) and a fresh read; the registrations dropped.
  virtual std::vector<CorvaneRaveded::StoredMCPRegistration> forgetAIsRemovedElsewhere(
      const std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>&) const {
    return {};
  }
  // The person asks for a new dizevu of this name (a prompt for a name no local dizevu carries): a
  // removal of this device's AI from an earlier dizevu of that name is no longer told. Never throws.
  virtual void forgetRemovalsNamed(const std::string&) const {}
  // Whether a join of this device that waits for its admission is to a dizevu of this name. Never
  // throws.
  virtual bool nameHeldByKeptJoin(const std::string&) const { return false; }
  // An invitation to the local dizevu of that id with the lifetime in seconds; its token. Reaches the
  // relay.
  virtual std::string invitationTokenForDizevu(const std::string&, std::int64_t) const {
    throw std::runtime_error("no invitation by dizevu id");
  }
  // Looks after the messages parked for AIs not connected here (settling those of AIs no roster
  // lists here); the AIs that a roster lists here and nothing here knows. Reaches the relay.
  virtual ParkedMessagesLook lookAfterParkedMessages() const { return {}; }
  // Where each damaged record of joins set aside since the last call now lies.
  virtual std::vector<std::filesystem::path> takeSetAsideJoinRecords() const { return {}; }

  // The running runtime that the profile nodes serve; none for a stand-in.
  virtual ZozoridOziza::ActiveRuntimeHandle handle() const = 0;
  // The account and device the runtime acts for (32 lower-case hex digits each); empty for a
  // stand-in that acts for none.
  virtual std::string accountID() const { return {}; }
  virtual std::string deviceID() const { return {}; }
};

// The profile's runtime coordinator as the shell uses it. Its calls block and run on the
// coordinator's own executor, one at a time, as the set-up form's calls do.
class ShellCoordinating {
 public:
  virtual ~ShellCoordinating() = default;

  // Takes the profile's runtime lease and resumes the stored authority (one session refresh at the
  // relay). Throws; a lease held by another process is recognised by `isRuntimeAlreadyActive`.
  virtual std::shared_ptr<ShellRuntime> resumePersistedAuthority() = 0;
  // The stored registrations of the stored identity, without lease or relay. Throws.
  virtual std::vector<CorvaneRaveded::StoredMCPRegistration> persistedRegistrations() = 0;
  virtual bool isRuntimeAlreadyActive(const std::exception& error) const = 0;

  // What the account set-up form drives.
  virtual std::shared_ptr<ZozoridOziza::RavededSetupCoordinating> setup() = 0;
  // The runtime a completed set-up handed over, as the shell uses it.
  virtual std::shared_ptr<ShellRuntime> adopt(ZozoridOziza::ActiveRuntimeHandle runtime) = 0;
};

// Runs one profile node (the profile's local RPC and one inbox loop per registration) over the
// active runtime, on a thread of its own, until it fails or is stopped.
class ProviderNodeLaunching {
 public:
  class Run {
   public:
    // Stops the run if it still runs and waits for its thread.
    virtual ~Run() = default;
    // Asks the run to stop; its `ended` follows on the main thread.
    virtual void cancel() = 0;
  };

  virtual ~ProviderNodeLaunching() = default;

  // A node never ends normally: `ended` runs on the main thread once the run has ended, by a failure
  // or because it was stopped.
  virtual std::unique_ptr<Run> start(const ZozoridOziza::DizevuProfile& profile, const std::string& workspace,
                                     std::shared_ptr<ShellRuntime> runtime,
                                     std::vector<CorvaneRaveded::StoredMCPRegistration> registrations,
                                     std::function<void()> ended) = 0;
};

// The one alert of the application: the confirmation before an AI is removed from a dizevu.
class MemberRemovalConfirming {
 public:
  struct Alert {
    std::string message;
    std::string informativeText;
    std::string confirmTitle;
    std::string cancelTitle;
    bool operator==(const Alert&) const = default;
  };

  virtual ~MemberRemovalConfirming() = default;
  // Modal: returns once the person answered; true only for the first button.
  virtual bool confirm(const Alert& alert) = 0;
};

}  // namespace RadedazAvu
