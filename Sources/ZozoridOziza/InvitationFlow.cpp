/*
 * Serves the invitation window by turning button presses into relay calls and relay answers into
 * phases. `InvitationFlowModel` sets the `Working` phase, hands a blocking call to `runService`,
 * and sets the next phase from the answer back on the main thread. `RuntimeInvitationFlowService`
 * is the service that forwards those calls to the device runtime. An invitee left waiting is
 * followed by `pollCycle`, which queues itself again after each unfinished answer.
 * `InvitationFlowPresentation::of` is a pure function from the phase to the rows and primary
 * button. Phase and `alive_` are read and changed on the main thread only, so no lock is needed.
 */
#include "ZozoridOziza/InvitationFlow.hpp"

#include <limits>

#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/RavededRuntimeSupport.hpp"

namespace ZozoridOziza {

namespace {

using RavededRuntimeSupport::wholeSeconds;
using CorvaneRaveded::InvitationAcceptanceStatus;
using CorvaneRaveded::InvitationCreated;
using CorvaneRaveded::InvitationLink;
using CorvaneRaveded::InvitationPreview;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RosterIntent;
using AcceptanceState = InvitationAcceptanceStatus::State;

}  // namespace

// MARK: The runtime as the flow's service

RuntimeInvitationFlowService::RuntimeInvitationFlowService(std::shared_ptr<const ActiveRavededRuntime> runtime)
    : runtime_(std::move(runtime)) {}

InvitationPreview RuntimeInvitationFlowService::invitationPreview(const InvitationLink& link) {
  return runtime_->client()->invitationPreview(link.token);
}

// Returns the preview together with the status, so the model has the dizevu name for its `Pending`
// and `Active` phases without a second request.
std::pair<InvitationPreview, InvitationAcceptanceStatus> RuntimeInvitationFlowService::acceptInvitation(
    const InvitationLink& link) {
  return runtime_->acceptInvitation(link, wholeSeconds(runtime_->fields().now()));
}

InvitationAcceptanceStatus RuntimeInvitationFlowService::invitationAcceptanceStatus(const InvitationLink& link) {
  // A proof is good for one call only, so each call gets its own, made just before it.
  return runtime_->client()->invitationAcceptanceStatus(
      link.token, CorvaneRaveded::ProofMaterial::fresh(runtime_->fields().now()));
}

InvitationCreated RuntimeInvitationFlowService::createInvitation(const std::string& dizevuID, std::uint64_t expiresAt) {
  return runtime_->createInvitation(dizevuID, expiresAt);
}

// Follows the same rule as the status call: the proof is made inside the call, so repeated checks
// never share one.
RosterIntent RuntimeInvitationFlowService::rosterIntent(const std::string& dizevuID) {
  return runtime_->client()->rosterIntent(dizevuID, CorvaneRaveded::ProofMaterial::fresh(runtime_->fields().now()));
}

OperationResult RuntimeInvitationFlowService::publishPendingInvitations(const std::string& dizevuID) {
  return runtime_->publishPendingInvitations(dizevuID);
}

// MARK: The model

InvitationFlowModel::InvitationFlowModel(Mode mode, const ActiveRavededRuntime& runtime, MainActorTasks& tasks,
                                         WallClock now)
    : InvitationFlowModel(std::move(mode),
                          std::make_shared<RuntimeInvitationFlowService>(std::make_shared<const ActiveRavededRuntime>(runtime)),
                          tasks, std::move(now)) {}

InvitationFlowModel::InvitationFlowModel(Mode mode, std::shared_ptr<InvitationFlowServing> service,
                                         MainActorTasks& tasks, WallClock now)
    : mode_(std::move(mode)), service_(std::move(service)), tasks_(tasks), now_(std::move(now)) {}

// Releasing `alive_` here is what expires the weak pointers held by work in flight. The
// destruction must happen on the main thread, where those pointers are tested, or a callback could
// pass its test and then use a model that is going away.
InvitationFlowModel::~InvitationFlowModel() = default;

// Stores the value as given, including zero and negatives; `primaryAction` raises it to at least
// one hour when it computes the expiry.
void InvitationFlowModel::setExpiryHours(std::int64_t hours) {
  willChange_.send();
  expiryHours_ = hours;
}

// The single place that assigns `phase_`, so observers hear of each phase change. The new phase
// arrives by value and is complete before the old one is overwritten, so it may be built from the
// old one's contents.
void InvitationFlowModel::setPhase(Phase phase) {
  willChange_.send();
  phase_ = std::move(phase);
}

// The invitation the current phase still holds, as a copy. Callers must take it before they set
// `Working`, because replacing the phase destroys the original and with it the link the owner may
// not have copied yet.
std::optional<InvitationCreated> InvitationFlowModel::retainedInvitation() const {
  if (const auto* created = std::get_if<Created>(&phase_)) return created->invitation;
  if (const auto* failed = std::get_if<PublicationFailed>(&phase_)) return failed->invitation;
  return std::nullopt;
}

template <typename Result>
void InvitationFlowModel::runService(std::function<Result(InvitationFlowServing&)> call,
                                     std::function<void(Result)> apply, std::function<void()> failed) {
  // The background job must not touch the model, which may be destroyed while the job runs. It
  // therefore takes its own share of the service, the address of the task runner and a weak
  // pointer; `this` is used only inside `apply` and `failed`, after the liveness test.
  std::weak_ptr<bool> alive = alive_;
  MainActorTasks* tasks = &tasks_;
  tasks_.inBackground([service = service_, tasks, alive, call = std::move(call), apply = std::move(apply),
                       failed = std::move(failed)]() mutable {
    // Stays empty when the call throws, which is how the main-thread step tells failure from
    // success.
    std::optional<Result> result;
    try {
      result.emplace(call(*service));
    } catch (...) {
      // The flow shows a fixed sentence for every failure; the error itself is dropped.
    }
    tasks->onMain([alive, result = std::move(result), apply = std::move(apply), failed = std::move(failed)]() mutable {
      if (alive.expired()) return;
      if (result) {
        apply(std::move(*result));
      } else {
        failed();
      }
    });
  });
}

void InvitationFlowModel::load() {
  // `Working` acts as the lock of the flow: a second press while a call is out is ignored, so two
  // answers cannot compete for the phase.
  if (phaseIs<Working>(phase_)) return;
  auto retained = retainedInvitation();
  setPhase(Working{});
  if (const auto* owner = std::get_if<OwnerMode>(&mode_)) {
    reloadOwner(owner->dizevuID, std::move(retained));
    return;
  }
  const InvitationLink link = std::get<InviteeMode>(mode_).link;
  runService<InvitationPreview>(
      [link](InvitationFlowServing& service) { return service.invitationPreview(link); },
      [this](InvitationPreview preview) { setPhase(Preview{std::move(preview)}); },
      [this] { setPhase(Failed{previewFailedText}); });
}

void InvitationFlowModel::reloadOwner(const std::string& dizevuID, std::optional<InvitationCreated> retained) {
  runService<RosterIntent>(
      [dizevuID](InvitationFlowServing& service) { return service.rosterIntent(dizevuID); },
      [this, retained](RosterIntent intent) {
        // All three conditions must hold: a pending intent in another format, or one without a
        // snapshot, does not count as publishable. The check then falls back to the retained
        // invitation, so its link stays on screen, and to `Ready` when there is none.
        if (intent.state == RosterIntent::State::pending &&
            intent.recordFormat == RosterIntent::RecordFormat::rosterIntentSnapshot && intent.snapshot) {
          setPhase(Publishable{intent.intentVersion,
                               static_cast<std::int64_t>(intent.snapshot->acceptanceHashes.size())});
        } else if (retained) {
          setPhase(Created{*retained});
        } else {
          setPhase(Ready{});
        }
      },
      [this, retained] { setPhase(PublicationFailed{retained, checkFailedText}); });
}

void InvitationFlowModel::primaryAction() {
  if (phaseIs<Working>(phase_)) return;
  setPhase(Working{});
  if (const auto* invitee = std::get_if<InviteeMode>(&mode_)) {
    const InvitationLink link = invitee->link;
    using Accepted = std::pair<InvitationPreview, InvitationAcceptanceStatus>;
    runService<Accepted>(
        [link](InvitationFlowServing& service) { return service.acceptInvitation(link); },
        [this, link](Accepted accepted) {
          const std::string dizevuName = accepted.first.dizevuName;
          const AcceptanceState state = accepted.second.state;
          if (state == AcceptanceState::active) {
            setPhase(Active{dizevuName});
            return;
          }
          // Set before `pollCycle` starts, since each cycle ends as soon as it finds another
          // phase.
          setPhase(Pending{dizevuName});
          if (state == AcceptanceState::pendingRoster) pollCycle(1, link, dizevuName);
        },
        [this] { setPhase(Failed{acceptFailedText}); });
    return;
  }
  const std::string dizevuID = std::get<OwnerMode>(mode_).dizevuID;
  const std::uint64_t now = wholeSeconds(now_());
  // Anything below one hour counts as one, which also keeps a negative value from becoming a huge
  // unsigned number in the cast.
  const std::uint64_t hours = expiryHours_ < 1 ? 1 : static_cast<std::uint64_t>(expiryHours_);
  constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
  // An hour count whose expiry does not fit in 64 bits cannot name a moment: the creation fails as
  // any other would, without asking the relay.
  if (hours > maximum / 3600 || now > maximum - hours * 3600) {
    setPhase(PublicationFailed{std::nullopt, createFailedText});
    return;
  }
  const std::uint64_t expiresAt = now + hours * 3600;
  runService<InvitationCreated>(
      [dizevuID, expiresAt](InvitationFlowServing& service) { return service.createInvitation(dizevuID, expiresAt); },
      [this](InvitationCreated invitation) { setPhase(Created{std::move(invitation)}); },
      [this] { setPhase(PublicationFailed{std::nullopt, createFailedText}); });
}

// Waits, asks once, and queues the next cycle only after the answer, so a slow relay never has two
// queries from one chain. Cycles 1 to 120 ask and 121 returns, which makes at least ten minutes of
// waiting at five seconds each. A query that throws uses up a cycle like an unfinished answer, so
// a brief network failure does not end the wait.
void InvitationFlowModel::pollCycle(int cycle, InvitationLink link, std::string dizevuName) {
  if (cycle > pollCycles) return;  // gives up; the phase stays pending
  std::weak_ptr<bool> alive = alive_;
  tasks_.onMainAfter(pollInterval, [this, alive, cycle, link = std::move(link),
                                    dizevuName = std::move(dizevuName)]() mutable {
    if (alive.expired()) return;
    // Tested before the query as well as after it, so a wait that ended during the delay costs no
    // relay call.
    if (!phaseIs<Pending>(phase_)) return;
    runService<InvitationAcceptanceStatus>(
        [link](InvitationFlowServing& service) { return service.invitationAcceptanceStatus(link); },
        [this, cycle, link, dizevuName](InvitationAcceptanceStatus status) {
          // The phase may have moved on while the query ran; an answer for a wait that is over is
          // not shown over whatever replaced it.
          if (!phaseIs<Pending>(phase_)) return;
          switch (status.state) {
            case AcceptanceState::active:
              setPhase(Active{dizevuName});
              return;
            case AcceptanceState::expired:
            case AcceptanceState::revoked:
            case AcceptanceState::cancelled:
              setPhase(Failed{noLongerActiveText});
              return;
            // Neither state is final, so the phase stays as it is and observers are not notified.
            case AcceptanceState::bound:
            case AcceptanceState::pendingRoster:
              pollCycle(cycle + 1, link, dizevuName);
              return;
          }
        },
        [this, cycle, link, dizevuName] { pollCycle(cycle + 1, link, dizevuName); });
  });
}

void InvitationFlowModel::publishPending() {
  if (!isOwner()) return;
  if (phaseIs<Working>(phase_)) return;
  // Carried through both failure paths, so a failed publication still shows the invitation link.
  // Coming from `Publishable` there is none to carry.
  auto retained = retainedInvitation();
  setPhase(Working{});
  const std::string dizevuID = std::get<OwnerMode>(mode_).dizevuID;
  runService<OperationResult>(
      [dizevuID](InvitationFlowServing& service) { return service.publishPendingInvitations(dizevuID); },
      [this, retained](OperationResult result) {
        // An operation that returns without having completed is treated like a thrown error.
        if (result.status == OperationResult::Status::completed) {
          setPhase(Active{publishedText});
        } else {
          setPhase(PublicationFailed{retained, publishFailedText});
        }
      },
      [this, retained] { setPhase(PublicationFailed{retained, publishFailedText}); });
}

// Depends on its arguments alone, so the same phase gives the same window. `expiryHours` matters
// only for an owner in `Ready`.
InvitationFlowPresentation InvitationFlowPresentation::of(bool isOwner, const InvitationFlowModel::Phase& phase,
                                                          std::int64_t expiryHours) {
  using M = InvitationFlowModel;
  using Kind = Row::Kind;
  InvitationFlowPresentation p;
  p.header = isOwner ? "Invite someone" : "Dizevu invitation";
  auto invitationBlock = [&p](const CorvaneRaveded::InvitationCreated& invitation) {
    p.rows.push_back({Kind::invitationTitle, "Invitation ready"});
    p.rows.push_back({Kind::invitationLink, invitation.deepLink});
    p.rows.push_back({Kind::copyLinkButton, "Copy link"});
  };
  // Built once because three phases end with this row: `Created`, `Publishable` and
  // `PublicationFailed`.
  const Row publish{Kind::publishButton, "Publish pending members"};
  if (phaseIs<M::Ready>(phase)) {
    if (isOwner) p.rows.push_back({Kind::expiryStepper, "Expires in " + std::to_string(expiryHours) + " hours"});
  } else if (phaseIs<M::Working>(phase)) {
    p.rows.push_back({Kind::progress, ""});
  } else if (const auto* preview = std::get_if<M::Preview>(&phase)) {
    p.rows.push_back({Kind::headline, preview->preview.dizevuName});
    p.rows.push_back({Kind::text, "Invited by " + preview->preview.ownerDisplayName});
    p.rows.push_back({Kind::text, "You will join as a member after an owner approves the signed roster."});
  } else if (const auto* created = std::get_if<M::Created>(&phase)) {
    invitationBlock(created->invitation);
    p.rows.push_back(publish);
  } else if (const auto* publishable = std::get_if<M::Publishable>(&phase)) {
    p.rows.push_back({Kind::text, publishable->admissions == 1
                                      ? std::string("1 signed invitation is ready for approval.")
                                      : std::to_string(publishable->admissions) +
                                            " signed invitations are ready for approval."});
    p.rows.push_back(publish);
  } else if (const auto* failed = std::get_if<M::PublicationFailed>(&phase)) {
    // Absent when creation itself failed or nothing was retained; the failure text and both
    // buttons then stand alone.
    if (failed->invitation) invitationBlock(*failed->invitation);
    p.rows.push_back({Kind::failureText, failed->text});
    p.rows.push_back({Kind::checkButton, "Check pending approvals"});
    p.rows.push_back(publish);
  } else if (const auto* pending = std::get_if<M::Pending>(&phase)) {
    p.rows.push_back({Kind::text, "Waiting for approval in " + pending->dizevuName + "."});
  } else if (const auto* active = std::get_if<M::Active>(&phase)) {
    p.rows.push_back({Kind::text, "Active in " + active->text + "."});
  } else if (const auto* failed = std::get_if<M::Failed>(&phase)) {
    p.rows.push_back({Kind::failureText, failed->text});
  }
  // An owner can create only from `Ready`; later phases offer their actions as rows instead. An
  // invitee also gets the button in `Failed`, where it serves as the retry.
  if (isOwner) {
    p.showsPrimary = phaseIs<M::Ready>(phase);
  } else {
    p.showsPrimary = phaseIs<M::Ready>(phase) || phaseIs<M::Preview>(phase) || phaseIs<M::Failed>(phase);
  }
  if (p.showsPrimary) {
    p.primaryTitle = isOwner ? "Create invitation" : "Accept invitation";
    p.primaryEnabled = !phaseIs<M::Working>(phase);
  }
  return p;
}

}  // namespace ZozoridOziza
