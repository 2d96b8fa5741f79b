// The management window: each pane, the dizevu pane for owners, members, shared names and missing
// dizevus, with and without callbacks, light and dark, at its ideal and its minimum size.
#include <QVBoxLayout>
#include <QWidget>

#include "Gallery.hpp"
#include "ZozoridOziza/Views/ManagementWindowView.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Device = Dizevu::DeviceSummary;
using Person = Dizevu::PersonSummary;
using Role = Dizevu::Role;

// The name is passed twice, as the id and as the shown name, so two AIs given the same name would
// also share an id. The fifth argument is the one the popover's fixtures call `removable`.
Participant ai(const std::string& name, bool live) { return Participant(name, name, live, std::nullopt, false, true); }

// A dizevu name of 77 characters.
const std::string longName = "Equipo de investigación y desarrollo de la nueva plataforma de pagos europeas";

// "Design" has the person as owner, "Review" as member, "Names only" carries a count of 2 with two
// names and no persons, and "Empty" has none of these. Destinations refer to a dizevu by name, so
// a caller that passes `firstName` must build its destination from the same string.
ShellState sampleState(bool withTwins = false, const std::string& firstName = "Design") {
  std::vector<Dizevu> dizevus{
      Dizevu(std::nullopt, firstName, 0, true, false, {}, {},
             {Person(std::nullopt, "You", Role::owner, true, {Device(std::nullopt, "Studio", true, {ai("Codex", true)})}),
              Person(std::nullopt, "Person 2", Role::member, false,
                     {Device(std::nullopt, "Device 1", false, {ai("Atlas", true), ai("Birch", false)})})}),
      Dizevu(std::nullopt, "Review", 0, false, false, {}, {},
             {Person(std::nullopt, "You", Role::member, true, {Device(std::nullopt, "Studio", true, {ai("Claude", false)})}),
              Person(std::nullopt, "Person 2", Role::owner, false, {Device(std::nullopt, "Device 1", false, {ai("Dune", true)})})}),
      Dizevu(std::nullopt, "Names only", 2, false, false, {"Pine", "Oak"}, {}, {}),
      Dizevu(std::nullopt, "Empty", 0, false, false, {}, {}, {}),
  };
  // The twin's name is fixed, so it is shared only while `firstName` keeps its default: the list
  // then has five entries, the first and the fifth both "Design".
  if (withTwins) dizevus.push_back(Dizevu(std::nullopt, "Design", 1, false, false, {"Elm"}, {}, {}));
  return ShellState(true, ShellState::Phase::connected, dizevus, "Corvane Zedi", "Studio");
}

// The model and the view, kept together for as long as the picture lives.
class Holder final : public QWidget {
 public:
  // The model has to exist before the view, which is built on a reference to it. `paused` reaches
  // the view only through the model's preferences.
  Holder(ShellState state, ManagementDestination destination, bool callbacks, bool paused) {
    using Named = ManagementWindowModel::NamedAction;
    // One value fills all four named slots, so those actions are present or absent together. The
    // preferences handler below is a no-op in both cases.
    const Named named = callbacks ? Named([](const std::string&) {}) : Named{};
    model_ = std::make_unique<ManagementWindowModel>(
        std::move(state), std::move(destination),
        DizevuLocalPreferences(paused, false, AutonomyLevel::suggest, AutonomyLevel::ask),
        [](const DizevuLocalPreferences&) {},
        callbacks ? ManagementWindowModel::Action([] {}) : ManagementWindowModel::Action{}, named, named, named, named);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new ManagementWindowView(*model_);
    layout->addWidget(view_);
  }
  // The view goes before the model it observes.
  ~Holder() override { delete view_; }

 private:
  // C++ destroys members before the QWidget base deletes its children, so without the destructor's
  // explicit delete the model would be gone while the view still referred to it.
  std::unique_ptr<ManagementWindowModel> model_;
  // The layout also makes the view a child of this widget. A deleted QObject leaves its parent's
  // list, so the base does not delete it a second time.
  QWidget* view_ = nullptr;
};

// Rows fill these fields by position and leave the tail to the defaults: `true, true` after the
// destination means callbacks and paused. Insert a field in the middle and later values shift,
// often without an error, since several neighbours are bools.
struct Case {
  const char* name;
  // A function rather than a value, so each picture starts from a newly built state.
  std::function<ShellState()> state;
  ManagementDestination destination;
  bool callbacks = true;
  bool paused = false;
  // Goes to the gallery entry, not to `Holder`.
  bool dark = false;
  int width = 820;
  int height = 540;
  double fontPoints = 0;  // the desktop's text size; 0 keeps the gallery's
};

void addManagementStates(std::vector<CorvaneGallery::GalleryState>& states) {
  // The lambda supplies the default arguments, which a plain pointer to `sampleState` would lose.
  const auto sample = [] { return sampleState(); };
  const std::vector<Case> cases{
      {"management-settings", sample, ManagementDestination::settings()},
      {"management-settings-participation-off",
       [] {
         // `sampleState` has no parameter for the master switch, so it is turned off afterwards.
         ShellState state = sampleState();
         state.masterSwitchOn = false;
         return state;
       },
       ManagementDestination::settings()},
      {"management-connect-ai", sample, ManagementDestination::connectAI()},
      {"management-connect-ai-no-callback", sample, ManagementDestination::connectAI(), false},
      {"management-dizevu-owner", sample, ManagementDestination::dizevu("Design")},
      {"management-dizevu-owner-paused", sample, ManagementDestination::dizevu("Design"), true, true},
      {"management-dizevu-member", sample, ManagementDestination::dizevu("Review")},
      {"management-dizevu-names-only", sample, ManagementDestination::dizevu("Names only")},
      {"management-dizevu-empty", sample, ManagementDestination::dizevu("Empty")},
      {"management-dizevu-no-callbacks", sample, ManagementDestination::dizevu("Design"), false},
      {"management-dizevu-shared-name", [] { return sampleState(true); }, ManagementDestination::dizevu("Design")},
      {"management-dizevu-unavailable", sample, ManagementDestination::dizevu("Gone")},
      {"management-no-dizevus",
       [] { return ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Studio"); },
       ManagementDestination::settings()},
      {"management-dizevu-owner-dark", sample, ManagementDestination::dizevu("Design"), true, false, true},
      {"management-connect-ai-dark", sample, ManagementDestination::connectAI(), true, false, true},
      {"management-dizevu-owner-minimum-size", sample, ManagementDestination::dizevu("Design"), true, false, false,
       760, 500},
      // The desktop's usual text size (10 points) with a long name, and the largest text size (30).
      {"management-dizevu-long-name", [] { return sampleState(false, longName); }, ManagementDestination::dizevu(longName),
       true, false, false, 820, 540, 10},
      {"management-dizevu-long-name-minimum-size", [] { return sampleState(false, longName); },
       ManagementDestination::dizevu(longName), true, false, false, 760, 500, 10},
      {"management-settings-largest", sample, ManagementDestination::settings(), true, false, false, 820, 540, 30},
      {"management-connect-ai-largest", sample, ManagementDestination::connectAI(), true, false, false, 820, 540, 30},
      {"management-dizevu-owner-largest", sample, ManagementDestination::dizevu("Design"), true, false, false, 820,
       540, 30},
  };
  for (const Case& c : cases) {
    // The case is captured by value because `cases` is gone once this function returns. The widget
    // is built only when the factory is called.
    states.push_back({c.name, c.width, c.height,
                      [c] { return std::make_unique<Holder>(c.state(), c.destination, c.callbacks, c.paused); },
                      c.dark, {}, true, c.fontPoints});
  }
}

// Initialising this constant is what registers the states. It stays below `longName`, because
// constants of one source file are initialised in order and the table reads that string.
const bool registered = CorvaneGallery::registerStates(&addManagementStates);

}  // namespace
