// The invitation window in every phase, for an owner and for an invitee.
#include <QVBoxLayout>
#include <QWidget>

#include <stdexcept>

#include "Gallery.hpp"
#include "ZozoridOziza/Views/InvitationFlowView.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;
using CorvaneRaveded::InvitationAcceptanceStatus;
using CorvaneRaveded::InvitationCreated;
using CorvaneRaveded::InvitationLink;
using CorvaneRaveded::InvitationPreview;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RosterIntent;
using M = InvitationFlowModel;
using Accepted = std::pair<InvitationPreview, InvitationAcceptanceStatus>;

// Sample answer of the relay. The second field is also the end of the link in the third, and the
// invitee cases build their link from it, so the two have to be changed together.
const InvitationCreated kCreated{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "Zq3pWk8vR2nT5yB7mC9xL4hD6fJ1sG0a",
                                 "corvane://invite/Zq3pWk8vR2nT5yB7mC9xL4hD6fJ1sG0a", 1'800'000'000};
// Shares its first and last values with kCreated, so both describe the same invitation.
const InvitationPreview kPreview{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", std::string(32, 'a'), "Design Review",
                                 "Mara Quint", 1'800'000'000};

// A relay with prepared answers; an operation without one fails, as an unreachable relay would.
struct Prepared final : InvitationFlowServing {
  // Each field is the answer to one operation. A case fills in those it needs, and a field left
  // empty makes its operation throw.
  std::optional<InvitationPreview> preview;
  std::optional<Accepted> accepted;
  std::optional<InvitationCreated> created;
  std::optional<RosterIntent> intent;
  std::optional<OperationResult> published;

  // Returns a copy, so the same answer can be given again if the model asks twice.
  template <typename T>
  static T give(const std::optional<T>& answer) {
    if (!answer) throw std::runtime_error("relay unreachable");
    return *answer;
  }
  InvitationPreview invitationPreview(const InvitationLink&) override { return give(preview); }
  Accepted acceptInvitation(const InvitationLink&) override { return give(accepted); }
  // Has no prepared field, so it fails in every case.
  InvitationAcceptanceStatus invitationAcceptanceStatus(const InvitationLink&) override {
    throw std::runtime_error("relay unreachable");
  }
  InvitationCreated createInvitation(const std::string&, std::uint64_t) override { return give(created); }
  RosterIntent rosterIntent(const std::string&) override { return give(intent); }
  OperationResult publishPendingInvitations(const std::string&) override { return give(published); }
};

// Builds a pending intent whose number of acceptance hashes is the only thing that varies.
// pendingIntent(3) holds three entries of 32 bytes each with equal contents, and pendingIntent(0)
// an empty list, which gives the "publishable-three" and "publishable-none" pictures.
RosterIntent pendingIntent(std::size_t admissions) {
  RosterIntent intent;
  intent.state = RosterIntent::State::pending;
  intent.recordFormat = RosterIntent::RecordFormat::rosterIntentSnapshot;
  intent.intentVersion = 3;
  CorvaneRaveded::RosterIntentSnapshotV1 snapshot;
  snapshot.acceptanceHashes.assign(admissions, CorvaneRaveded::Bytes(32, 7));
  intent.snapshot = snapshot;
  return intent;
}

OperationResult result(OperationResult::Status status) {
  OperationResult value;
  value.status = status;
  return value;
}

// The model, its executors and the view, kept together for as long as the picture lives. The model is
// steered into its phase through its own operations; `finish` false leaves the last call in flight.
class Holder final : public QWidget {
 public:
  Holder(M::Mode mode, std::shared_ptr<Prepared> service, const std::function<void(M&, ManualMainActorTasks&)>& steer)
      : model_(std::move(mode), std::move(service), tasks_) {
    // The model is steered before the view exists, so the view is built on a model that is already
    // in the phase to be drawn.
    steer(model_, tasks_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new InvitationFlowView(model_, pasteboard_, false);
    layout->addWidget(view_);
  }
  // The view goes before the model it observes.
  ~Holder() override { delete view_; }

 private:
  // Members are built in the order written, and model_ takes tasks_ in its constructor, so tasks_
  // must stay above it. On the way out the order is reversed and the model goes before its
  // executor.
  ManualMainActorTasks tasks_;
  MemoryPasteboard pasteboard_;
  M model_;
  // Deleted by hand in the destructor. Left to Qt, the child would go in the QWidget base
  // destructor, after model_ and pasteboard_ were already gone. Deleting it early also takes it
  // out of the parent's children, so it is not deleted twice.
  QWidget* view_ = nullptr;
};

// One picture: prepare fills the relay's answers, steer then drives the model, and owner selects
// which mode the model starts in.
struct Case {
  const char* name;
  bool owner;
  std::function<void(Prepared&)> prepare;
  std::function<void(M&, ManualMainActorTasks&)> steer;
};

void addInvitationStates(std::vector<CorvaneGallery::GalleryState>& states) {
  const auto nothing = [](Prepared&) {};
  // Wraps an operation so that the tasks it starts are drained before the picture is taken, which
  // carries the model on to success or failure.
  const auto done = [](auto operation) {
    return [operation](M& m, ManualMainActorTasks& tasks) {
      operation(m);
      tasks.drain();
    };
  };
  // Leaves the tasks undrained. With no answer prepared, inFlight(primary) gives
  // "invitation-owner-working", while done(primary) gives "invitation-owner-creation-failed".
  const auto inFlight = [](auto operation) { return [operation](M& m, ManualMainActorTasks&) { operation(m); }; };
  const auto load = [](M& m) { m.load(); };
  const auto primary = [](M& m) { m.primaryAction(); };
  const auto publish = [](M& m) { m.publishPending(); };
  const std::vector<Case> cases{
      {"invitation-owner-ready", true, nothing, [](M&, ManualMainActorTasks&) {}},
      {"invitation-owner-ready-72-hours", true, nothing, [](M& m, ManualMainActorTasks&) { m.setExpiryHours(72); }},
      {"invitation-owner-working", true, nothing, inFlight(primary)},
      {"invitation-owner-created", true, [](Prepared& p) { p.created = kCreated; }, done(primary)},
      {"invitation-owner-publishable-one", true, [](Prepared& p) { p.intent = pendingIntent(1); }, done(load)},
      {"invitation-owner-publishable-none", true, [](Prepared& p) { p.intent = pendingIntent(0); }, done(load)},
      {"invitation-owner-publishable-three", true, [](Prepared& p) { p.intent = pendingIntent(3); }, done(load)},
      {"invitation-owner-creation-failed", true, nothing, done(primary)},
      {"invitation-owner-check-failed-with-invitation", true, [](Prepared& p) { p.created = kCreated; },
       [](M& m, ManualMainActorTasks& tasks) {
         // The first drain must come before load: it completes the creation, so the invitation is
         // already there when the check fails for want of a prepared intent.
         m.primaryAction();
         tasks.drain();
         m.load();
         tasks.drain();
       }},
      {"invitation-owner-publication-failed-with-invitation", true,
       [](Prepared& p) {
         // The creation succeeds and the publication answers with waiting; the
         // "invitation-owner-active" case differs in answering completed.
         p.created = kCreated;
         p.published = result(OperationResult::Status::waiting);
       },
       [](M& m, ManualMainActorTasks& tasks) {
         m.primaryAction();
         tasks.drain();
         m.publishPending();
         tasks.drain();
       }},
      {"invitation-owner-active", true, [](Prepared& p) { p.published = result(OperationResult::Status::completed); },
       done(publish)},
      {"invitee-ready", false, nothing, [](M&, ManualMainActorTasks&) {}},
      {"invitee-working", false, nothing, inFlight(load)},
      {"invitee-preview", false, [](Prepared& p) { p.preview = kPreview; }, done(load)},
      {"invitee-preview-failed", false, nothing, done(load)},
      {"invitee-pending", false,
       [](Prepared& p) { p.accepted = Accepted{kPreview, {"x", InvitationAcceptanceStatus::State::bound, 1}}; },
       done(primary)},
      {"invitee-active", false,
       [](Prepared& p) { p.accepted = Accepted{kPreview, {"x", InvitationAcceptanceStatus::State::active, 1}}; },
       done(primary)},
      {"invitee-acceptance-failed", false, nothing, done(primary)},
  };
  for (const Case& c : cases) {
    // The case is captured by value because the function is kept in the state and called after the
    // cases vector is gone.
    auto make = [c]() -> std::unique_ptr<QWidget> {
      const M::Mode mode =
          c.owner ? M::Mode(M::OwnerMode{std::string(32, 'a')}) : M::Mode(M::InviteeMode{InvitationLink{kCreated.token}});
      // A new relay for each call, so the widget built for measuring and the one drawn later share
      // no state.
      auto service = std::make_shared<Prepared>();
      // The answers have to be in place before the Holder is built, since its constructor already
      // runs the steering.
      c.prepare(*service);
      return std::make_unique<Holder>(mode, service, c.steer);
    };
    // make() is called once here just for its preferred height, with max guarding against a hint
    // that is not positive. The fields not listed keep their defaults, so these states are drawn
    // with the light palette and have their texts checked.
    states.push_back({c.name, 480, std::max(1, make()->sizeHint().height()), make});
  }
}

// Runs the registration during static initialisation; the cases themselves are built when
// allStates calls the function, by which time the application has to exist.
const bool registered = CorvaneGallery::registerStates(&addInvitationStates);

}  // namespace
