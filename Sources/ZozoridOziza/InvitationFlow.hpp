#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/Invitation.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"
#include "ZozoridOziza/MainActorTasks.hpp"
#include "ZozoridOziza/ObjectWillChange.hpp"

namespace ZozoridOziza {

class ActiveRavededRuntime;

// The six relay operations of the invitation flow. Each blocks until the relay has answered and may
// throw any error; the model runs them off the main thread and drops the error for a fixed sentence.
// The running device runtime serves them in the application.
class InvitationFlowServing {
 public:
  virtual ~InvitationFlowServing() = default;

  virtual CorvaneRaveded::InvitationPreview invitationPreview(const CorvaneRaveded::InvitationLink& link) = 0;
  virtual std::pair<CorvaneRaveded::InvitationPreview, CorvaneRaveded::InvitationAcceptanceStatus> acceptInvitation(
      const CorvaneRaveded::InvitationLink& link) = 0;
  virtual CorvaneRaveded::InvitationAcceptanceStatus invitationAcceptanceStatus(
      const CorvaneRaveded::InvitationLink& link) = 0;
  virtual CorvaneRaveded::InvitationCreated createInvitation(const std::string& dizevuID,
                                                             std::uint64_t expiresAt) = 0;
  virtual CorvaneRaveded::RosterIntent rosterIntent(const std::string& dizevuID) = 0;
  virtual CorvaneRaveded::OperationResult publishPendingInvitations(const std::string& dizevuID) = 0;
};

// The running device runtime as the invitation flow's service: the preview, acceptance-status and
// roster-intent calls go straight to the runtime's relay client, each status and intent call with
// proof material made just before it; acceptance, creation and publication are the runtime's own
// operations. Times come from the runtime's clock as whole seconds, a time before 1970 as 0.
class RuntimeInvitationFlowService final : public InvitationFlowServing {
 public:
  explicit RuntimeInvitationFlowService(std::shared_ptr<const ActiveRavededRuntime> runtime);

  CorvaneRaveded::InvitationPreview invitationPreview(const CorvaneRaveded::InvitationLink& link) override;
  std::pair<CorvaneRaveded::InvitationPreview, CorvaneRaveded::InvitationAcceptanceStatus> acceptInvitation(
      const CorvaneRaveded::InvitationLink& link) override;
  CorvaneRaveded::InvitationAcceptanceStatus invitationAcceptanceStatus(
      const CorvaneRaveded::InvitationLink& link) override;
  CorvaneRaveded::InvitationCreated createInvitation(const std::string& dizevuID, std::uint64_t expiresAt) override;
  CorvaneRaveded::RosterIntent rosterIntent(const std::string& dizevuID) override;
  CorvaneRaveded::OperationResult publishPendingInvitations(const std::string& dizevuID) override;

 private:
  std::shared_ptr<const ActiveRavededRuntime> runtime_;
};

// Drives the invitation window: an owner creates an invitation and later publishes the roster that
// admits the accepted ones; an invitee previews an invitation, accepts it and waits, polling, until
// an owner's roster makes them a member. Lives on the main thread; service calls run through
// `MainActorTasks::inBackground` and their results come back with `onMain`.
class InvitationFlowModel {
 public:
  struct OwnerMode {
    std::string dizevuID;  // 32 lower-case hex digits
    bool operator==(const OwnerMode&) const = default;
  };
  struct InviteeMode {
    CorvaneRaveded::InvitationLink link;
    bool operator==(const InviteeMode&) const = default;
  };
  using Mode = std::variant<OwnerMode, InviteeMode>;

  // Where the flow stands.
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Working {
    bool operator==(const Working&) const = default;
  };
  struct Preview {
    CorvaneRaveded::InvitationPreview preview;
    bool operator==(const Preview&) const = default;
  };
  struct Created {
    CorvaneRaveded::InvitationCreated invitation;
    bool operator==(const Created&) const = default;
  };
  struct Publishable {
    std::uint64_t intentVersion = 0;
    std::int64_t admissions = 0;
    bool operator==(const Publishable&) const = default;
  };
  struct PublicationFailed {
    std::optional<CorvaneRaveded::InvitationCreated> invitation;
    std::string text;
    bool operator==(const PublicationFailed&) const = default;
  };
  struct Pending {
    std::string dizevuName;
    bool operator==(const Pending&) const = default;
  };
  struct Active {
    std::string text;
    bool operator==(const Active&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  using Phase = std::variant<Ready, Working, Preview, Created, Publishable, PublicationFailed, Pending, Active, Failed>;

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds pollInterval{5};
  static constexpr int pollCycles = 120;

  // Starts nothing. `tasks` must outlive the model; the service is shared with the work in flight.
  InvitationFlowModel(Mode mode, std::shared_ptr<InvitationFlowServing> service, MainActorTasks& tasks,
                      WallClock now = std::chrono::system_clock::now);
  // The running runtime as the service (a copy shares the runtime's client and lease).
  InvitationFlowModel(Mode mode, const ActiveRavededRuntime& runtime, MainActorTasks& tasks,
                      WallClock now = std::chrono::system_clock::now);
  // Work still in flight is dropped: its results and the remaining polling cycles find no model.
  ~InvitationFlowModel();

  InvitationFlowModel(const InvitationFlowModel&) = delete;
  InvitationFlowModel& operator=(const InvitationFlowModel&) = delete;

  const Mode& mode() const { return mode_; }
  bool isOwner() const { return std::holds_alternative<OwnerMode>(mode_); }

  const Phase& phase() const { return phase_; }
  std::int64_t expiryHours() const { return expiryHours_; }
  void setExpiryHours(std::int64_t hours);

  // Published fields announce each change here before it is made.
  ObjectWillChange& objectWillChange() { return willChange_; }

  // Owner: check for a publishable pending roster intent. Invitee: fetch the preview.
  void load();
  // Owner: create an invitation. Invitee: accept the invitation.
  void primaryAction();
  // Owner: publish the pending roster. Invitee: nothing.
  void publishPending();

  // The fixed sentences shown for failures and for a published roster.
  static constexpr const char* checkFailedText = "Pending approvals could not be checked. Try again.";
  static constexpr const char* createFailedText = "The invitation could not be created. Check and try again.";
  static constexpr const char* publishFailedText = "No exact pending roster could be published yet.";
  static constexpr const char* previewFailedText = "This invitation is unavailable or has expired.";
  static constexpr const char* acceptFailedText = "The invitation could not be completed. Try again.";
  static constexpr const char* noLongerActiveText = "This invitation is no longer active.";
  static constexpr const char* publishedText = "Pending members";

 private:
  void setPhase(Phase phase);
  std::optional<CorvaneRaveded::InvitationCreated> retainedInvitation() const;
  // Runs `call` in the background and `apply` with its outcome on the main thread, while the model
  // lives; `failed` runs instead when the call throws.
  template <typename Result>
  void runService(std::function<Result(InvitationFlowServing&)> call, std::function<void(Result)> apply,
                  std::function<void()> failed);
  void reloadOwner(const std::string& dizevuID, std::optional<CorvaneRaveded::InvitationCreated> retained);
  void pollCycle(int cycle, CorvaneRaveded::InvitationLink link, std::string dizevuName);

  Mode mode_;
  std::shared_ptr<InvitationFlowServing> service_;
  MainActorTasks& tasks_;
  WallClock now_;
  std::int64_t expiryHours_ = 24;
  Phase phase_ = Ready{};
  ObjectWillChange willChange_;
  // Cleared when the model goes; work in flight checks it on the main thread before touching it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// True when the phase is the case `T`.
template <typename T>
bool phaseIs(const InvitationFlowModel::Phase& phase) {
  return std::holds_alternative<T>(phase);
}

// What the invitation window shows for the model's state: the header, the rows of the phase region
// in order, and the primary button.
struct InvitationFlowPresentation {
  struct Row {
    enum class Kind {
      expiryStepper,   // text is the stepper's label
      progress,        // an indeterminate indicator
      headline,        // the preview's dizevu name
      text,            // plain text
      failureText,     // text in the system red
      invitationTitle, // "Invitation ready"
      invitationLink,  // the deep link, selectable
      copyLinkButton,  // "Copy link"
      publishButton,   // "Publish pending members"
      checkButton,     // "Check pending approvals"
    };
    Kind kind;
    std::string text;
    bool operator==(const Row&) const = default;
  };

  std::string header;
  std::vector<Row> rows;
  bool showsPrimary = false;
  std::string primaryTitle;
  bool primaryEnabled = false;

  bool operator==(const InvitationFlowPresentation&) const = default;

  static InvitationFlowPresentation of(bool isOwner, const InvitationFlowModel::Phase& phase,
                                       std::int64_t expiryHours);
  static InvitationFlowPresentation of(const InvitationFlowModel& model) {
    return of(model.isOwner(), model.phase(), model.expiryHours());
  }
};

}  // namespace ZozoridOziza
