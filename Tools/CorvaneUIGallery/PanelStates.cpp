// The menu-bar panel: collapsed and in each phase, with and without dizevus and callbacks, in the
// looks that change its drawing, and capped under its 600-point ceiling.
#include <QWidget>

#include "Gallery.hpp"
#include "ZozoridOziza/Views/PanelView.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Device = Dizevu::DeviceSummary;
using Person = Dizevu::PersonSummary;
using Phase = ShellState::Phase;

// The three entries are the base that `Panel::dizevuCount` and the loop in `make` count from;
// adding or removing one here means changing both of those 3s.
std::vector<Dizevu> sampleDizevus() {
  return {
      Dizevu(std::nullopt, "Design", 0, true, false, {"Atlas", "Birch"}, {},
             {Person(std::nullopt, "You", Dizevu::Role::owner, true,
                     {Device(std::nullopt, "This computer", true,
                             {Participant("a", "Atlas", true, std::nullopt, false, true),
                              Participant("b", "Birch", false, std::nullopt, false, true)})}),
              Person(std::nullopt, "Person 2", Dizevu::Role::member, false,
                     {Device(std::nullopt, "Device 1", false,
                             {Participant("c", "Cedar", true, std::nullopt, false, true)})})}),
      Dizevu(std::nullopt, "Review with a name long enough to need a second line in the row", 1, false, false,
             {"Dune"}, {}, {}),
      Dizevu(std::nullopt, "Quiet", 0, false, true, {}, {}, {}),
  };
}

// Rows fill this by position. The first eleven fields are written out in each row, and only the
// last two are left to their defaults.
struct Panel {
  const char* name;
  // The switch as the shell state reports it, kept apart from `bindingOn`, the value the view's
  // binding starts with. "panel-collapsed-switch-on" sets them to false and true, so the two
  // disagree.
  bool on;
  Phase phase;
  bool withDizevus;
  bool bindingOn;
  bool callbacks;
  // Handed to the view itself, while `dark` goes to the gallery entry. A dark row has to set both.
  std::optional<ColorScheme> scheme;
  bool contrast;
  DynamicTypeSize size;
  bool scrollable;
  bool dark;
  // A target that only adds: 3 or less leaves the sample list as it is, and nothing is trimmed.
  int dizevuCount = 3;
  // Only "Invite" and the dizevu rows' selection, in place of every callback or none.
  bool inviteOnly = false;
};

// Runs once to measure a panel and again whenever its picture is built, so it must give an equal
// panel for the same `p`.
std::unique_ptr<QWidget> make(const Panel& p) {
  std::vector<Dizevu> dizevus = p.withDizevus ? sampleDizevus() : std::vector<Dizevu>{};
  // With a count of 12, `i` runs from 3 to 11 and adds nine entries, "Dizevu 4" to "Dizevu 12".
  // The fourth argument is true for even `i`, so it alternates from "Dizevu 4" (false) to "Dizevu
  // 5" (true).
  for (int i = 3; i < p.dizevuCount; ++i) {
    // The vector types are spelled out because `emplace_back` cannot deduce a type from a bare
    // braced list.
    dizevus.emplace_back(std::nullopt, "Dizevu " + std::to_string(i + 1), 1, i % 2 == 0, false,
                         std::vector<std::string>{"AI " + std::to_string(i + 1)}, std::vector<Participant>{},
                         std::vector<Person>{});
  }
  const ShellState state(p.on, p.phase, dizevus, "Corvane Zedi", "This computer");
  // The getter and the setter share this one bool, so a toggled switch reads back its new value.
  // Their copies of the pointer keep it alive after this function returns.
  auto value = std::make_shared<bool>(p.bindingOn);
  PanelView::Callbacks callbacks;
  // `callbacks` wins over `inviteOnly`; with both false, the callbacks stay as
  // default-constructed.
  if (p.callbacks) {
    callbacks = {[] {}, [](const std::string&) {}, [] {}, [] {}, [](const std::string&) {}};
  } else if (p.inviteOnly) {
    callbacks.onInvite = [] {};
    callbacks.onSelectDizevu = [](const std::string&) {};
  }
  return std::make_unique<PanelView>(state, BoolBinding{[value] { return *value; }, [value](bool v) { *value = v; }},
                                     p.scheme, p.contrast, p.size, p.scrollable, callbacks);
}

// Measuring creates real widgets, and Qt needs a QApplication before the first one, so this has to
// run after the application object exists.
void addPanelStates(std::vector<CorvaneGallery::GalleryState>& states) {
  const auto light = ColorScheme::light;
  const auto large = DynamicTypeSize::large;
  const std::vector<Panel> panels{
      {"panel-collapsed", false, Phase::connected, true, false, true, light, false, large, false, false},
      {"panel-collapsed-switch-on", false, Phase::connected, true, true, true, light, false, large, false, false},
      {"panel-empty", true, Phase::empty, false, true, true, light, false, large, false, false},
      // Without dizevus "Invite" is not offered: the action row is there, holding no button.
      {"panel-empty-invite-only", true, Phase::empty, false, true, false, light, false, large, false, false, 3, true},
      {"panel-loading", true, Phase::loading, true, true, true, light, false, large, false, false},
      {"panel-connected", true, Phase::connected, true, true, true, light, false, large, false, false},
      {"panel-connected-no-callbacks", true, Phase::connected, true, true, false, light, false, large, false, false},
      {"panel-paused", true, Phase::paused, true, true, true, light, false, large, false, false},
      {"panel-connected-dark", true, Phase::connected, true, true, true, ColorScheme::dark, false, large, false, true},
      {"panel-connected-contrast", true, Phase::connected, true, true, true, light, true, large, false, false},
      {"panel-connected-dark-contrast", true, Phase::connected, true, true, true, ColorScheme::dark, true, large, false,
       true},
      {"panel-connected-largest-text", true, Phase::connected, true, true, true, light, false,
       DynamicTypeSize::accessibility5, false, false},
      // A word of the status line wider than the panel ("computer") is drawn smaller, not cut.
      {"panel-paused-largest-text", true, Phase::paused, true, true, true, light, false,
       DynamicTypeSize::accessibility5, false, false},
      {"panel-collapsed-largest-text", false, Phase::connected, true, false, true, light, false,
       DynamicTypeSize::accessibility5, false, false},
      {"panel-connected-smallest-text", true, Phase::connected, true, true, true, light, false,
       DynamicTypeSize::xSmall, false, false},
      {"panel-many-scrollable", true, Phase::connected, true, true, true, light, false, large, true, false, 12},
      {"panel-connected-invite-only", true, Phase::connected, true, true, false, light, false, large, false, false, 3,
       true},
  };
  for (const Panel& p : panels) {
    // A throwaway panel, built only for its size and destroyed at the end of the pass. The picture
    // gets a panel of its own.
    auto sized = make(p);
    // An invalid size hint has a height of -1; the lower bound turns that into 1, so the picture
    // has a usable height.
    const int height = std::max(1, sized->sizeHint().height());
    // The width is fixed at 320 and only the height follows the content. `p` is copied into the
    // factory because `panels` ends with this function.
    states.push_back({p.name, 320, height, [p] { return make(p); }, p.dark});
  }
}

// Only the function's address is passed here, during static initialisation. The same name in the
// other gallery sources does not clash, as each sits in an unnamed namespace.
const bool registered = CorvaneGallery::registerStates(&addPanelStates);

}  // namespace
