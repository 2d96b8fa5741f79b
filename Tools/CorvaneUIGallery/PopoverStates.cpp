// Every screen state of the popover and of the account set-up form, drawn over a fixture state.
#include <algorithm>
#include <stdexcept>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include "DevavuzIdevadid/AIIntegrationConnectionPrompt.hpp"
#include "Gallery.hpp"
#include "TestSupport/OffscreenApplication.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"
#include "ZozoridOziza/Views/DizevuMarkView.hpp"

namespace {

using namespace ZozoridOziza;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Screen = ConversationFirstScreen;

// A widget that keeps the models of the view it shows alive.
class Holder : public QWidget {
 public:
  ~Holder() override {
    // An attempt left waiting holds its model, which holds the executor: drop it to let both go.
    if (executor) executor->discard();
  }
  std::vector<std::shared_ptr<void>> keep;
  std::shared_ptr<ManualExecutor> executor;
};

// The set-up form never submits in the gallery: its coordinator refuses everything.
class RefusingCoordinator : public RavededSetupCoordinating {
 public:
  void beginEnrolment(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, PasswordEnrolmentMode) override {
    throw std::runtime_error("gallery");
  }
  ActiveRuntimeHandle completePasswordEnrolment() override { throw std::runtime_error("gallery"); }
  ActiveRuntimeHandle restoreAuthority(const std::string&, const std::string&) override {
    throw std::runtime_error("gallery");
  }
  bool isRuntimeAlreadyActive(const std::exception&) const override { return false; }
};

// The relay already holds an account of the address: an earlier creation was cut short.
class ExistingAccountCoordinator : public RefusingCoordinator {
 public:
  void beginEnrolment(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, PasswordEnrolmentMode) override {
    CorvaneRaveded::APIErrorEnvelope envelope;
    envelope.code = CorvaneRaveded::APIErrorEnvelope::Code::conflict;
    throw AccountAlreadyRegistered(CorvaneRaveded::RavededError::api(409, envelope));
  }
};

Participant ai(std::string id, std::string name, bool live, bool removable = true) {
  return Participant(std::move(id), std::move(name), live, std::nullopt, removable, true);
}

// `codexAttention`: what the person must do before the first dizevu's Codex can receive.
ShellState fixtureState(bool allLive = false, const std::string& firstName = "Equipo Rodezor",
                        std::optional<std::string> codexAttention = std::nullopt) {
  using Device = Dizevu::DeviceSummary;
  using Person = Dizevu::PersonSummary;
  const Person you("p1", "You", Dizevu::Role::owner, true,
                   {Device("d1", "Portátil de Ana", true,
                           {ai("a1", "Claude Code", true), ai("a2", "Codex", allLive).withAttention(codexAttention)})});
  const Person other("p2", "Person 2", Dizevu::Role::member, false, {Device("d2", "Device 1", false, {ai("a3", "Codex", true)})});
  return ShellState(true, ShellState::Phase::connected,
                    {Dizevu("0a1b", firstName, 3, true, false, {}, {}, {you, other}),
                     Dizevu("0c2d", "Lectura", 1, false, true, {}, {ai("a4", "Claude", allLive, false)}, {}),
                     Dizevu("0e3f", "Pruebas nocturnas", 1, allLive, false, {"Codex"}, {}, {})},
                    "Corvane Zedi", "Portátil de Ana");
}

// Dizevus that another person joined, as the participant refresh builds them: every AI under this
// device, another person's AI neither live nor reconnectable (this device cannot see its device).
Dizevu asRefreshed(std::string id, std::string name, std::vector<Participant> rows) {
  using Device = Dizevu::DeviceSummary;
  using Person = Dizevu::PersonSummary;
  const auto count = static_cast<std::int64_t>(rows.size());
  const bool live = std::any_of(rows.begin(), rows.end(), [](const Participant& row) { return row.live(); });
  const Person you("You", "You", Dizevu::Role::owner, true, {Device("Portátil de Ana", "Portátil de Ana", true, rows)});
  return Dizevu(std::move(id), std::move(name), count, live, false, {}, rows, {you});
}

Participant otherAI(std::string id, std::string name, bool removable = true) {
  return Participant(std::move(id), std::move(name), false, std::nullopt, removable, false);
}

ShellState withAnotherPerson() {
  return ShellState(true, ShellState::Phase::connected,
                    {asRefreshed("0a1b", "Equipo Rodezor", {ai("a1", "Codex", true, false), otherAI("b2", "IA externa 2")}),
                     asRefreshed("0c2d", "Lectura", {otherAI("c1", "IA externa 1", false), ai("a4", "Claude", false)})},
                    "Corvane Zedi", "Portátil de Ana");
}

// This device's AI was removed from the dizevu by its owner: the roster lists the others' AIs only.
ShellState afterRemoval() {
  return ShellState(true, ShellState::Phase::paused,
                    {asRefreshed("0a1b", "Equipo Rodezor",
                                 {otherAI("b1", "IA externa 1", false), otherAI("b2", "IA externa 2")})},
                    "Corvane Zedi", "Portátil de Ana");
}

ShellState emptyState() { return ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil de Ana"); }

struct PopoverSetup {
  ShellState state = fixtureState();
  std::function<void(ConversationFirstPopoverModel&)> configure;
  std::function<void(RavededSetupModel&)> setup;  // with a set-up form
  RavededSetupMode setupMode = RavededSetupMode::firstDevice;
  DynamicTypeSize typeSize = DynamicTypeSize::large;
  ConversationFirstPopoverViewport viewport = ConversationFirstPopoverViewport::standard();
  bool runAttempts = false;  // let a submitted attempt reach its (refused) end
  bool accountExists = false;  // the relay refuses the account's creation as one that exists
};

std::unique_ptr<QWidget> popover(const PopoverSetup& setup) {
  auto holder = std::make_unique<Holder>();
  auto flow = std::make_shared<ConversationFirstPopoverModel>(std::make_shared<MemoryPasteboard>());
  flow->setAccountEmail("ana.maria@example.com");
  flow->setViewport(setup.viewport);
  if (setup.configure) setup.configure(*flow);
  std::shared_ptr<RavededSetupModel> setupModel;
  if (setup.setup) {
    auto main = std::make_shared<ManualExecutor>();
    std::shared_ptr<RavededSetupCoordinating> coordinator = setup.accountExists
                                                                 ? std::make_shared<ExistingAccountCoordinator>()
                                                                 : std::make_shared<RefusingCoordinator>();
    setupModel = RavededSetupModel::make(setup.setupMode, coordinator, "", nullptr,
                                         {main, main}, [] { return std::optional<std::string>("Portátil de Ana"); });
    setup.setup(*setupModel);
    if (setup.runAttempts) main->drain();
    holder->executor = main;
  }
  auto* layout = new QVBoxLayout(holder.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new Views::ConversationFirstPopoverView(setup.state, setupModel, flow, {}, setup.typeSize));
  holder->keep.push_back(flow);
  holder->keep.push_back(setupModel);
  return holder;
}

void addPopover(std::vector<CorvaneGallery::GalleryState>& states, std::string name, PopoverSetup setup,
                bool dark = false, std::function<void(QWidget&)> afterShow = {}) {
  const auto viewport = setup.viewport;
  states.push_back({std::move(name), static_cast<int>(viewport.width), static_cast<int>(viewport.height),
                    [setup] { return popover(setup); }, dark, std::move(afterShow)});
}

// Presses Tab, as a person would, until the control of that name has the keyboard (the popover
// brings it into view).
std::function<void(QWidget&)> tabTo(const char* name) {
  return [name](QWidget& root) {
    auto* control = root.findChild<QWidget*>(name);
    if (control == nullptr) return;
    for (int press = 0; press < 40 && (press == 0 || !control->hasFocus()); ++press) {
      QWidget* focus = QApplication::focusWidget();
      QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QApplication::sendEvent(focus ? focus : &root, &tab);
    }
  };
}


// The first dizevu with two AIs of other devices, both removable from this device.
ShellState withTwoOthers() {
  return ShellState(true, ShellState::Phase::connected,
                    {asRefreshed("0a1b", "Equipo Rodezor",
                                 {ai("a1", "Codex", true, false), otherAI("b2", "IA externa 2"),
                                  otherAI("b3", "IA externa 3")}),
                     asRefreshed("0c2d", "Lectura", {ai("a4", "Claude", true, false)})},
                    "Corvane Zedi", "Portátil de Ana");
}

const char* const learntLine =
    "Han quitado a Codex de «Equipo J9» desde otro dispositivo. Para volver, pide una invitación nueva y ejecuta su "
    "prompt.";

// Adds the state at the desktop's 10 pt and at its 30 pt on an 800×600 screen (the popover below a
// tray at the top), named "<name>-10pt" and "<name>-30pt".
void addAtBothSizes(std::vector<CorvaneGallery::GalleryState>& states, const std::string& name, PopoverSetup setup,
                    std::function<void(QWidget&)> afterShow = {}) {
  for (const bool largest : {false, true}) {
    PopoverSetup sized = setup;
    if (largest) {
      sized.typeSize = DynamicTypeSize::accessibility5;
      sized.viewport = ConversationFirstPopoverViewport::fitted({0, 0, 800, 576}, {700, 576, 24, 24}, 3.0);
    }
    CorvaneGallery::GalleryState state{name + (largest ? "-30pt" : "-10pt"),
                                       static_cast<int>(sized.viewport.width),
                                       static_cast<int>(sized.viewport.height),
                                       [sized] { return popover(sized); },
                                       false,
                                       afterShow};
    state.fontPoints = largest ? 30 : 10;
    states.push_back(std::move(state));
  }
}

void addRemovalAndFailureStates(std::vector<CorvaneGallery::GalleryState>& states,
                                const std::function<void(RavededSetupModel&)>& fill) {
  // Two removals of the dizevu: the first goes to the relay, the second waits ("En espera…"); the
  // screen scrolled down to their rows.
  addAtBothSizes(states, "popover-dizevu-two-removals",
                 {withTwoOthers(),
                  [](auto& model) {
                    model.setScreen(Screen::dizevu("Equipo Rodezor"));
                    model.beginRemoval(AIRemoval{"0a1b", "b2"});
                    model.beginRemoval(AIRemoval{"0a1b", "b3"});
                  }},
                 [](QWidget& root) {
                   auto* view = root.findChild<Views::ConversationFirstPopoverView*>();
                   auto* last = root.findChild<QWidget*>("dizevu-participant-menu-b3");
                   if (view && last) view->scrollArea()->ensureWidgetVisible(last, 0, 40);
                 });
  // The removal of «IA externa 2» went through and the roster is being read again: the screen says
  // what the last read said, less that AI (the live Codex, the other AI, the connection's state),
  // the keyboard on the next AI's "⋯".
  ShellState removed = withTwoOthers();
  removed.dizevus[0] = removed.dizevus[0].without({"b2"});
  addAtBothSizes(states, "popover-dizevu-after-removal-reading",
                 {removed, [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }},
                 tabTo("dizevu-participant-menu-b3"));
  // Another device took this device's AI out of «Equipo J9», the person was on its screen: home,
  // with the line; the empty screen when it was the only dizevu.
  addAtBothSizes(states, "popover-home-removed-elsewhere",
                 {withTwoOthers(), [](auto& model) { model.addLearntNotice(learntLine); }});
  addAtBothSizes(states, "popover-empty-removed-elsewhere",
                 {emptyState(), [](auto& model) { model.addLearntNotice(learntLine); }});
  // The person is on another dizevu's screen, the keyboard on "+ Añadir IA", when it is learnt: the
  // line shows whole below the button.
  const auto onDizevu = std::make_shared<ConversationFirstPopoverModel*>(nullptr);
  addAtBothSizes(states, "popover-dizevu-removed-elsewhere",
                 {withTwoOthers(),
                  [onDizevu](auto& model) {
                    *onDizevu = &model;
                    model.setScreen(Screen::dizevu("Lectura"));
                  }},
                 [onDizevu, ring = tabTo("dizevu-add")](QWidget& root) {
                   ring(root);
                   if (*onDizevu) (*onDizevu)->addLearntNotice(learntLine);
                 });
  // "+ Añadir IA" pressed by keyboard, the popover closed while the relay works, the relay's refusal
  // meanwhile: opened again, the line and the ring on the button.
  const auto closedModel = std::make_shared<ConversationFirstPopoverModel*>(nullptr);
  addAtBothSizes(states, "popover-dizevu-failed-while-closed",
                 {withTwoOthers(),
                  [closedModel](auto& model) {
                    *closedModel = &model;
                    model.setScreen(Screen::dizevu("Lectura"));
                  }},
                 [closedModel](QWidget& root) {
                   tabTo("dizevu-add")(root);
                   QWidget* add = QApplication::focusWidget();
                   if (add == nullptr || add->objectName() != "dizevu-add" || *closedModel == nullptr) return;
                   QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                   QApplication::sendEvent(add, &press);
                   (*closedModel)->setIsPreparing(true);  // what the shell's callback does
                   CorvaneTesting::settle();
                   root.hide();
                   CorvaneTesting::settle();
                   (*closedModel)->fail("No hemos podido preparar la invitación. Comprueba la conexión e "
                                        "inténtalo de nuevo.");
                   CorvaneTesting::settle();
                   root.show();
                 });
  // The relay refused the removal as not authorised, the keyboard waiting meanwhile: the line says
  // why, and the ring is on that AI's "⋯".
  const auto refusedModel = std::make_shared<ConversationFirstPopoverModel*>(nullptr);
  addAtBothSizes(states, "popover-dizevu-removal-refused",
                 {withTwoOthers(),
                  [refusedModel](auto& model) {
                    *refusedModel = &model;
                    model.setScreen(Screen::dizevu("Equipo Rodezor"));
                    model.beginRemoval(AIRemoval{"0a1b", "b2"});
                  }},
                 [refusedModel](QWidget&) {
                   if (*refusedModel == nullptr) return;
                   (*refusedModel)
                       ->failRemoval({"0a1b", "b2"}, "Equipo Rodezor",
                                     "No hemos podido eliminar esta IA: solo los dispositivos que administran este "
                                     "dizevu pueden eliminar IAs, y este no es uno de ellos.");
                 });
  // The removal failed while the person was on "Tu cuenta"; they went home, then back to the dizevu:
  // the AI's row says that its removal failed, the line says why, and the ring is on its "⋯".
  const auto elsewhereModel = std::make_shared<ConversationFirstPopoverModel*>(nullptr);
  addAtBothSizes(states, "popover-dizevu-removal-failed-elsewhere",
                 {withTwoOthers(),
                  [elsewhereModel](auto& model) {
                    *elsewhereModel = &model;
                    model.setScreen(Screen::dizevu("Equipo Rodezor"));
                    model.beginRemoval(AIRemoval{"0a1b", "b2"});
                  }},
                 [elsewhereModel](QWidget&) {
                   auto* model = *elsewhereModel;
                   if (model == nullptr) return;
                   model->setScreen(Screen::account());
                   CorvaneTesting::settle();
                   model->failRemoval({"0a1b", "b2"}, "Equipo Rodezor",
                                      "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a "
                                      "intentarlo.");
                   CorvaneTesting::settle();
                   model->setScreen(Screen::home());
                   CorvaneTesting::settle();
                   model->setScreen(Screen::dizevu("Equipo Rodezor"));
                 });
  // Two removals of the dizevu that failed for different reasons: each AI's row says why its own
  // failed, the ring on the "⋯" of the later one.
  const auto twoFailedModel = std::make_shared<ConversationFirstPopoverModel*>(nullptr);
  addAtBothSizes(states, "popover-dizevu-two-removals-failed",
                 {withTwoOthers(),
                  [twoFailedModel](auto& model) {
                    *twoFailedModel = &model;
                    model.setScreen(Screen::dizevu("Equipo Rodezor"));
                    model.beginRemoval(AIRemoval{"0a1b", "b2"});
                    model.beginRemoval(AIRemoval{"0a1b", "b3"});
                  }},
                 [twoFailedModel](QWidget&) {
                   auto* model = *twoFailedModel;
                   if (model == nullptr) return;
                   model->failRemoval({"0a1b", "b2"}, "Equipo Rodezor",
                                      "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a "
                                      "intentarlo.");
                   CorvaneTesting::settle();
                   model->failRemoval({"0a1b", "b3"}, "Equipo Rodezor",
                                      "No hemos podido eliminar esta IA: hay otro cambio de los miembros de este "
                                      "dizevu en curso. Vuelve a intentarlo en un momento.");
                 });
  // "Cerrar sesión" pressed, the sign-out still under way (waiting on another process, say): the
  // button says so, and the header too, instead of "Todo conectado".
  addAtBothSizes(states, "popover-account-signing-out",
                 {withTwoOthers(), [](auto& model) {
                    model.setScreen(Screen::account());
                    model.setSigningOut(true);
                  }});
  // Installed again while it ran, every AI connected: the header asks for the restart the banner asks
  // for, instead of saying "Todo conectado".
  addAtBothSizes(states, "popover-home-restart-header",
                 {withTwoOthers(), [](auto& model) { model.setRestartNeeded(true); }});
  // The account's creation was cut short after the relay made it; the same address again, "Crear
  // cuenta" pressed by keyboard: the form says that the account exists and turns to signing in, the
  // keyboard on "Entrar".
  // Signed out after the installed copy was replaced: the set-up form's header still asks for the
  // restart.
  addAtBothSizes(states, "popover-setup-restart-header",
                 {emptyState(), [](auto& model) { model.setRestartNeeded(true); }, fill});
  PopoverSetup exists{emptyState(), {}, fill};
  exists.accountExists = true;
  // The same, with Return pressed in the password field: the keyboard stays there, the field shows
  // whole with its "Contraseña" label.
  addAtBothSizes(states, "popover-setup-account-exists-password", exists, [](QWidget& root) {
    auto* password = root.findChild<QWidget*>("setup-password");
    if (password == nullptr) return;
    password->setFocus(Qt::TabFocusReason);
    CorvaneTesting::settle();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QApplication::sendEvent(password, &press);
    QCoreApplication::processEvents();
    if (auto* holder = dynamic_cast<Holder*>(&root); holder && holder->executor) holder->executor->drain();
  });
  addAtBothSizes(states, "popover-setup-account-exists", exists, [](QWidget& root) {
    tabTo("setup-submit")(root);
    if (auto* submit = root.findChild<QWidget*>("setup-submit"); submit && submit->hasFocus()) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
      QApplication::sendEvent(submit, &press);
      QApplication::sendEvent(submit, &release);
    }
    QCoreApplication::processEvents();
    if (auto* holder = dynamic_cast<Holder*>(&root); holder && holder->executor) holder->executor->drain();
  });
}

// A removal confirmed on a dizevu scrolled down to its last AIs, as the application shows it: the
// keyboard brought to the "⋯" of the last AI but one by Tab, the alert's answer, the removal, then
// the new content without that AI. Nothing is left cut under the header, the ring on the control in
// the removed row's place. At 30 pt on a 1024×700 screen and at 10 pt on an 800×600 one.
void addRemovalOnAScrolledDizevu(std::vector<CorvaneGallery::GalleryState>& states) {
  const auto withSix = [](const std::string& leaving) {
    std::vector<Participant> rows;
    for (int index = 0; index < 6; ++index) {
      const std::string id = "r" + std::to_string(index);
      if (id != leaving) rows.push_back(ai(id, index % 2 == 0 ? "Claude Code" : "Codex", true));
    }
    return ShellState(true, ShellState::Phase::connected, {asRefreshed("0a1b", "Equipo Rodezor", rows)},
                      "Corvane Zedi", "Portátil de Ana");
  };
  struct Size {
    const char* name;
    DynamicTypeSize typeSize;
    ScreenRect visible;
    ScreenRect icon;
  };
  for (const auto& size : {Size{"popover-dizevu-removal-confirmed-scrolled-1024x700-30pt",
                                DynamicTypeSize::accessibility5, {0, 0, 1024, 676}, {900, 676, 24, 24}},
                           Size{"popover-dizevu-removal-confirmed-scrolled-800x600-10pt", DynamicTypeSize::large,
                                {0, 0, 800, 576}, {700, 576, 24, 24}}}) {
    PopoverSetup setup{withSix(""), [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }};
    setup.typeSize = size.typeSize;
    setup.viewport = ConversationFirstPopoverViewport::fitted(size.visible, size.icon, typeScale(size.typeSize));
    CorvaneGallery::GalleryState state{
        size.name, static_cast<int>(setup.viewport.width), static_cast<int>(setup.viewport.height),
        [setup] { return popover(setup); }, false, [withSix, typeSize = size.typeSize](QWidget& root) {
          auto* view = root.findChild<Views::ConversationFirstPopoverView*>();
          auto* holder = dynamic_cast<Holder*>(&root);
          if (view == nullptr || holder == nullptr || holder->keep.empty()) return;
          auto flow = std::static_pointer_cast<ConversationFirstPopoverModel>(holder->keep.front());
          tabTo("dizevu-participant-menu-r4")(root);
          CorvaneTesting::settle();
          const auto place = view->place();
          root.hide();
          CorvaneTesting::settle();
          view->returnTo(place);
          root.show();
          flow->beginRemoval(AIRemoval{"0a1b", "r4"});
          CorvaneTesting::settle();
          auto* replacement =
              new Views::ConversationFirstPopoverView(withSix("r4"), nullptr, flow, {}, typeSize);
          replacement->takePlaceOf(view->place());
          delete root.layout()->replaceWidget(view, replacement);
          replacement->show();
          delete view;
          replacement->resumePlace();
          flow->endRemoval(AIRemoval{"0a1b", "r4"});
        }};
    state.fontPoints = size.typeSize == DynamicTypeSize::large ? 10 : 30;
    states.push_back(std::move(state));
  }
}

void addPopoverStates(std::vector<CorvaneGallery::GalleryState>& states) {
  const auto fill = [](RavededSetupModel& model) {
    model.setEmail("ana.maria@example.com");
    model.setPassword("una contraseña larga");
  };

  // The account set-up form.
  addPopover(states, "popover-setup-register", {emptyState(), {}, [](RavededSetupModel&) {}});
  addPopover(states, "popover-setup-register-filled", {emptyState(), {}, fill});
  addPopover(states, "popover-setup-register-short-password", {emptyState(), {}, [](RavededSetupModel& model) {
                                                                 model.setEmail("ana@example.com");
                                                                 model.setPassword("corta");
                                                               }});
  addPopover(states, "popover-setup-sign-in", {emptyState(), {}, [fill](RavededSetupModel& model) {
                                                 fill(model);
                                                 model.setEnrolmentMode(PasswordEnrolmentMode::signIn);
                                               }});
  addPopover(states, "popover-setup-restore",
             {emptyState(), {}, [](RavededSetupModel& model) { model.setEmail("ana.maria@example.com"); },
              RavededSetupMode::restoreAuthority});
  addPopover(states, "popover-setup-working", {emptyState(), {}, [fill](RavededSetupModel& model) {
                                                 fill(model);
                                                 model.submit();
                                               }});
  PopoverSetup failed{emptyState(), {}, [fill](RavededSetupModel& model) {
                        fill(model);
                        model.submit();
                      }};
  failed.runAttempts = true;
  addPopover(states, "popover-setup-failed", failed);
  // The same form scrolled to its end: the button shows whole below the failure line.
  addPopover(states, "popover-setup-failed-scrolled", failed, false, [](QWidget& root) {
    if (auto* view = root.findChild<Views::ConversationFirstPopoverView*>()) {
      QScrollBar* bar = view->scrollArea()->verticalScrollBar();
      bar->setValue(bar->maximum());
    }
  });
  // Submitted from the button by keyboard and refused: the keyboard is back on the button, with its
  // ring, to try again.
  addPopover(states, "popover-setup-failed-by-keyboard", {emptyState(), {}, fill}, false, [](QWidget& root) {
    tabTo("setup-submit")(root);
    if (auto* submit = root.findChild<QWidget*>("setup-submit"); submit && submit->hasFocus()) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
      QApplication::sendEvent(submit, &press);
      QApplication::sendEvent(submit, &release);
    }
    QCoreApplication::processEvents();
    if (auto* holder = dynamic_cast<Holder*>(&root); holder && holder->executor) holder->executor->drain();
  });
  addPopover(states, "popover-setup-accessibility5",
             {emptyState(), {}, fill, RavededSetupMode::firstDevice, DynamicTypeSize::accessibility5});
  addPopover(states, "popover-setup-dark", {emptyState(), {}, fill}, true);

  // The popover's screens.
  addPopover(states, "popover-empty", {emptyState()});
  addPopover(states, "popover-create", {fixtureState(), [](auto& model) { model.beginFirstDizevu(); }});
  addPopover(states, "popover-create-error", {fixtureState(), [](auto& model) {
                                                model.beginFirstDizevu();
                                                model.setInlineError("Escribe un nombre para continuar.");
                                              }});
  addPopover(states, "popover-create-preparing", {fixtureState(), [](auto& model) {
                                                    model.beginFirstDizevu();
                                                    model.setDizevuDraft("Equipo Rodezor");
                                                    model.setIsPreparing(true);
                                                  }});
  // The prompt as the application makes it: the universal connection prompt for the dizevu, with an
  // invitation token, and the executable where an installation under /usr/local puts it.
  const std::string prompt = DevavuzIdevadid::AIIntegrationConnectionPrompt::makeUniversal(
      "Equipo Rodezor", "/usr/local/bin/RadedazAvu", std::string("aBcD_eFgH-1234567890aBcD_eFgH-1234567890aBcD"));
  addPopover(states, "popover-invitation",
             {fixtureState(), [prompt](auto& model) { model.showInvitation("Equipo Rodezor", prompt); }});
  addPopover(states, "popover-invitation-copied", {emptyState(), [prompt](auto& model) {
                                                     model.showInvitation("Equipo Rodezor", prompt);
                                                     model.copy(prompt);
                                                   }});
  // The prompt scrolled down, then Shift+Tab from "Copiar": the box draws the ring, the caret on
  // the first line it shows, the prompt where it was; at the standard size and the largest.
  const auto promptWithKeyboard = [](QWidget& root) {
    tabTo("invitation-copy")(root);
    if (auto* prompt = root.findChild<QAbstractScrollArea*>("invitation-prompt")) {
      QScrollBar* bar = prompt->verticalScrollBar();
      bar->setValue(bar->maximum() / 2);
    }
    if (QWidget* focus = QApplication::focusWidget()) {
      QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
      QApplication::sendEvent(focus, &backtab);
    }
  };
  const auto invitation = [prompt](auto& model) { model.showInvitation("Equipo Rodezor", prompt); };
  addPopover(states, "popover-focus-prompt", {fixtureState(), invitation}, false, promptWithKeyboard);
  addPopover(states, "popover-focus-prompt-largest",
             {fixtureState(), invitation, {}, RavededSetupMode::firstDevice, DynamicTypeSize::accessibility5}, false,
             promptWithKeyboard);
  addPopover(states, "popover-home", {fixtureState()});
  addPopover(states, "popover-home-all-connected", {fixtureState(true)});
  addPopover(states, "popover-home-admission",
             {fixtureState(), [](auto& model) { model.setPendingApprovalDizevu("Equipo Rodezor"); }});
  addPopover(states, "popover-home-dark", {fixtureState()}, true);
  // Another person's AI: named only, neither for nor against "Todo conectado".
  addPopover(states, "popover-home-another-person", {withAnotherPerson()});
  addPopover(states, "popover-dizevu-another-person",
             {withAnotherPerson(), [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }});
  // Installed again while it ran: the application asks to be started again.
  addPopover(states, "popover-home-restart",
             {fixtureState(), [](auto& model) { model.setRestartNeeded(true); }});
  addPopover(states, "popover-empty-restart", {emptyState(), [](auto& model) { model.setRestartNeeded(true); }});
  // This device's only AI removed from another device: the empty screen tells it.
  addPopover(states, "popover-empty-removed-elsewhere", {emptyState(), [](auto& model) {
               model.addLearntNotice("Han quitado a Codex de «Equipo J9» desde otro dispositivo. Para volver, pide "
                                     "una invitación nueva y ejecuta su prompt.");
             }});
  addPopover(states, "popover-dizevu",
             {fixtureState(), [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }});
  addPopover(states, "popover-dizevu-muted-single",
             {fixtureState(), [](auto& model) { model.setScreen(Screen::dizevu("Lectura")); }});
  addPopover(states, "popover-dizevu-preparing", {fixtureState(), [](auto& model) {
                                                    model.setScreen(Screen::dizevu("Equipo Rodezor"));
                                                    model.setIsPreparing(true);
                                                  }});
  addPopover(states, "popover-dizevu-review", {fixtureState(), [](auto& model) {
                                                 model.setPendingApprovalDizevu("Equipo Rodezor");
                                                 model.setScreen(Screen::dizevu("Equipo Rodezor"));
                                               }});
  addPopover(states, "popover-dizevu-error", {fixtureState(), [](auto& model) {
                                                model.setScreen(Screen::dizevu("Equipo Rodezor"));
                                                model.fail("No hemos podido preparar la invitación. Comprueba la "
                                                           "conexión e inténtalo de nuevo.");
                                              }});
  // The relay refused the invitation: this device's AIs were removed from the dizevu.
  addPopover(states, "popover-dizevu-no-longer-member", {afterRemoval(), [](auto& model) {
                                                           model.setScreen(Screen::dizevu("Equipo Rodezor"));
                                                           model.fail("No hemos podido preparar la invitación: este "
                                                                      "dizevu ya no incluye a este dispositivo y solo "
                                                                      "sus miembros pueden invitar.");
                                                         }});
  // Back from the removal's alert: the keyboard's ring on the ⋯ the person came from, and after a
  // removal that failed, its line.
  addPopover(states, "popover-dizevu-after-alert",
             {fixtureState(), [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }}, false,
             tabTo("dizevu-participant-menu-a2"));
  // The failure comes once the popover is back, the ring on the ⋯: its line is brought into view.
  const auto shownModel = std::make_shared<ConversationFirstPopoverModel*>(nullptr);
  addPopover(states, "popover-dizevu-after-alert-error",
             {fixtureState(),
              [shownModel](auto& model) {
                *shownModel = &model;
                model.setScreen(Screen::dizevu("Equipo Rodezor"));
              }},
             false, [shownModel, ring = tabTo("dizevu-participant-menu-a2")](QWidget& root) {
               ring(root);
               if (*shownModel) {
                 (*shownModel)->failRemoval({"0a1b", "a2"}, "Equipo Rodezor",
                                            "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a "
                                            "intentarlo.");
               }
             });
  // The removal fails while the keyboard waits (the popover closed for the alert): the popover puts
  // the ring on that AI's ⋯ by itself.
  const auto failedModel = std::make_shared<ConversationFirstPopoverModel*>(nullptr);
  addPopover(states, "popover-dizevu-removal-failed",
             {fixtureState(),
              [failedModel](auto& model) {
                *failedModel = &model;
                model.setScreen(Screen::dizevu("Equipo Rodezor"));
                model.beginRemoval(AIRemoval{"0a1b", "a2"});
              }},
             false, [failedModel](QWidget&) {
               if (*failedModel) {
                 (*failedModel)->failRemoval({"0a1b", "a2"}, "Equipo Rodezor",
                                             "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a "
                                             "intentarlo.");
               }
             });
  // The removal goes to the relay: its row says so, its ⋯ waits; "+ Añadir IA" is as it was.
  addPopover(states, "popover-dizevu-removing", {fixtureState(), [](auto& model) {
                                                   model.setScreen(Screen::dizevu("Equipo Rodezor"));
                                                   model.beginRemoval(AIRemoval{"0a1b", "a2"});
                                                 }});
  // A member's device asked for a removal that only an owner's or admin's device may make.
  addPopover(states, "popover-dizevu-removal-not-administrator",
             {fixtureState(), [](auto& model) {
                model.setScreen(Screen::dizevu("Equipo Rodezor"));
                model.failRemoval({"0a1b", "a2"}, "Equipo Rodezor",
                                  "No hemos podido eliminar esta IA: solo los dispositivos que administran este dizevu "
                                  "pueden eliminar IAs, y este no es uno de ellos.");
              }});
  addPopover(states, "popover-dizevu-missing",
             {fixtureState(), [](auto& model) { model.setScreen(Screen::dizevu("Ya no existe")); }});
  addPopover(states, "popover-attention",
             {fixtureState(), [](auto& model) { model.setScreen(Screen::attention("Equipo Rodezor")); }});
  addPopover(states, "popover-attention-logged-out",
             {fixtureState(false, "Equipo Rodezor",
                           "Codex no ha iniciado sesión en este equipo. Ejecuta `codex login` en una terminal."),
              [](auto& model) { model.setScreen(Screen::attention("Equipo Rodezor")); }});
  addPopover(states, "popover-attention-preparing", {fixtureState(), [](auto& model) {
                                                       model.setScreen(Screen::attention("Equipo Rodezor"));
                                                       model.setIsPreparing(true);
                                                     }});
  // Every AI of the dizevu this device sees can receive again.
  addPopover(states, "popover-attention-all-connected",
             {fixtureState(true), [](auto& model) { model.setScreen(Screen::attention("Equipo Rodezor")); }});
  // The largest text on an 800×600 screen, the tool logged out: the reason stays in view, and the
  // reconnection prompt, which cannot log the tool in, is no main action.
  PopoverSetup loggedOutLargest{
      fixtureState(false, "Equipo Rodezor",
                   "Codex no ha iniciado sesión en este equipo. Ejecuta `codex login` en una terminal."),
      [](auto& model) { model.setScreen(Screen::attention("Equipo Rodezor")); }};
  loggedOutLargest.typeSize = DynamicTypeSize::accessibility5;
  loggedOutLargest.viewport = ConversationFirstPopoverViewport::fitted({0, 0, 800, 576}, {700, 576, 24, 24}, 3.0);
  addPopover(states, "popover-attention-logged-out-largest-800x600", loggedOutLargest);
  // The joining AI waits for this person's approval while they are on the invitation screen.
  addPopover(states, "popover-invitation-awaiting-approval", {fixtureState(), [](auto& model) {
                                                                model.showInvitation("Equipo Rodezor",
                                                                                     "Conecta esta IA al dizevu.");
                                                                model.copy("Conecta esta IA al dizevu.");
                                                                model.setPendingApprovalDizevu("Equipo Rodezor");
                                                              }});
  addPopover(states, "popover-attention-error", {fixtureState(), [](auto& model) {
                                                   model.setScreen(Screen::attention("Equipo Rodezor"));
                                                   model.fail("No hemos podido preparar la invitación. Comprueba la "
                                                              "conexión e inténtalo de nuevo.");
                                                 }});
  addPopover(states, "popover-approval", {fixtureState(), [](auto& model) {
                                            model.setPendingApprovalDizevu("Equipo Rodezor");
                                            model.setScreen(Screen::approval("Equipo Rodezor"));
                                          }});
  addPopover(states, "popover-approval-in-flight", {fixtureState(), [](auto& model) {
                                                      model.setPendingApprovalDizevu("Equipo Rodezor");
                                                      model.setScreen(Screen::approval("Equipo Rodezor"));
                                                      model.setApprovalInFlight("Equipo Rodezor");
                                                    }});
  addPopover(states, "popover-approval-error", {fixtureState(), [](auto& model) {
                                                  model.setPendingApprovalDizevu("Equipo Rodezor");
                                                  model.setScreen(Screen::approval("Equipo Rodezor"));
                                                  model.fail("No hemos podido aprobar esta IA. Inténtalo de nuevo.");
                                                }});
  addPopover(states, "popover-account", {fixtureState(), [](auto& model) { model.setScreen(Screen::account()); }});
  addPopover(states, "popover-account-copied-error", {fixtureState(), [](auto& model) {
                                                        model.setScreen(Screen::account());
                                                        model.setDiagnosticsCopied(true);
                                                        model.setLaunchAtLoginEnabled(false);
                                                        model.setPreferenceError(
                                                            "No se ha podido activar el inicio automático. "
                                                            "Revisa los permisos de tu carpeta de configuración.");
                                                      }});
  addPopover(states, "popover-account-empty-email", {emptyState(), [](auto& model) {
                                                       model.setAccountEmail("");
                                                       model.setScreen(Screen::account());
                                                     }});
  // The keyboard's focus ring on each kind of the popover's own controls.
  const auto account = [](auto& model) { model.setScreen(Screen::account()); };
  addPopover(states, "popover-focus-switch", {fixtureState(), account}, false, tabTo("account-preference-0"));
  addPopover(states, "popover-focus-switch-dark", {fixtureState(), account}, true, tabTo("account-preference-0"));
  const auto admission = [](auto& model) { model.setPendingApprovalDizevu("Equipo Rodezor"); };
  addPopover(states, "popover-focus-plain-button", {fixtureState(), admission}, false, tabTo("home-admission"));
  addPopover(states, "popover-focus-plain-button-dark", {fixtureState(), admission}, true, tabTo("home-admission"));
  const auto attention = [](auto& model) { model.setScreen(Screen::attention("Equipo Rodezor")); };
  addPopover(states, "popover-focus-primary", {fixtureState(), attention}, false, tabTo("attention-reconnect"));
  addPopover(states, "popover-focus-primary-dark", {fixtureState(), attention}, true, tabTo("attention-reconnect"));
  addPopover(states, "popover-focus-secondary", {fixtureState(), account}, false, tabTo("account-sign-out"));
  addPopover(states, "popover-focus-text-button", {fixtureState(), attention}, false, tabTo("attention-later"));
  const auto dizevu = [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); };
  addPopover(states, "popover-focus-menu", {fixtureState(), dizevu}, false, tabTo("dizevu-menu"));
  addPopover(states, "popover-focus-reconnect", {fixtureState(), dizevu}, false, tabTo("dizevu-reconnect-1"));
  addPopover(states, "popover-focus-back-row", {fixtureState(), dizevu}, false, tabTo("back-row"));
  addPopover(states, "popover-focus-back-row-dark", {fixtureState(), dizevu}, true, tabTo("back-row"));
  addPopover(states, "popover-focus-segment", {emptyState(), {}, fill}, false, tabTo("setup-register"));
  addPopover(states, "popover-focus-segment-dark", {emptyState(), {}, fill}, true, tabTo("setup-register"));
  addPopover(states, "popover-focus-text-field", {emptyState(), {}, fill}, false, tabTo("setup-password"));
  addPopover(states, "popover-focus-text-field-dark", {emptyState(), {}, fill}, true, tabTo("setup-password"));
  // Every screen at the largest text size, and a dizevu with a long name (77 characters) on the screens
  // that show it, at the standard size and the largest: no text is cut or lies over another.
  const std::string longName = "Equipo de investigación y desarrollo de la nueva plataforma de pagos europeas";
  const ShellState longNamed = fixtureState(false, longName);
  const std::vector<std::pair<std::string, PopoverSetup>> screens{
      {"popover-setup-register", {emptyState(), {}, fill}},
      {"popover-setup-failed", failed},
      {"popover-empty", {emptyState()}},
      {"popover-create", {fixtureState(), [](auto& model) { model.beginFirstDizevu(); }}},
      {"popover-create-error",
       {fixtureState(),
        [](auto& model) {
          model.beginFirstDizevu();
          model.setInlineError("Escribe un nombre para continuar.");
        }}},
      {"popover-invitation", {fixtureState(), [prompt](auto& model) { model.showInvitation("Equipo Rodezor", prompt); }}},
      {"popover-home", {fixtureState(true)}},
      {"popover-home-admission",
       {fixtureState(), [](auto& model) { model.setPendingApprovalDizevu("Equipo Rodezor"); }}},
      {"popover-dizevu", {fixtureState(), [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }}},
      {"popover-dizevu-error",
       {fixtureState(),
        [](auto& model) {
          model.setPendingApprovalDizevu("Equipo Rodezor");
          model.setScreen(Screen::dizevu("Equipo Rodezor"));
          model.fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
        }}},
      {"popover-attention", {fixtureState(), [](auto& model) { model.setScreen(Screen::attention("Equipo Rodezor")); }}},
      {"popover-approval",
       {fixtureState(),
        [](auto& model) {
          model.setPendingApprovalDizevu("Equipo Rodezor");
          model.setScreen(Screen::approval("Equipo Rodezor"));
        }}},
      {"popover-account-copied-error",
       {fixtureState(),
        [](auto& model) {
          model.setScreen(Screen::account());
          model.setDiagnosticsCopied(true);
          model.setPreferenceError("No se ha podido activar el inicio automático.");
        }}},
  };
  // Scrolled to its end as well: the largest sizes make every screen taller than the area.
  const auto toEnd = [](QWidget& root) {
    if (auto* view = root.findChild<Views::ConversationFirstPopoverView*>()) {
      QScrollBar* bar = view->scrollArea()->verticalScrollBar();
      bar->setValue(bar->maximum());
    }
  };
  for (const auto& [name, setup] : screens) {
    PopoverSetup largest = setup;
    largest.typeSize = DynamicTypeSize::accessibility5;
    addPopover(states, name + "-largest", largest);
    addPopover(states, name + "-largest-end", largest, false, toEnd);
  }
  const std::vector<std::pair<std::string, std::function<void(ConversationFirstPopoverModel&)>>> longNameScreens{
      {"popover-home-long-name", {}},
      {"popover-invitation-long-name", [prompt, longName](auto& model) { model.showInvitation(longName, prompt); }},
      {"popover-dizevu-long-name", [longName](auto& model) { model.setScreen(Screen::dizevu(longName)); }},
      {"popover-attention-long-name", [longName](auto& model) { model.setScreen(Screen::attention(longName)); }},
      {"popover-approval-long-name",
       [longName](auto& model) {
         model.setPendingApprovalDizevu(longName);
         model.setScreen(Screen::approval(longName));
       }},
  };
  for (const auto& [name, configure] : longNameScreens) {
    addPopover(states, name, {longNamed, configure});
    PopoverSetup largest{longNamed, configure};
    largest.typeSize = DynamicTypeSize::accessibility5;
    addPopover(states, name + "-largest", largest);
  }

  // The dizevu's ⋯ menu at the largest text size (30 points on the desktop), opened from the keyboard
  // as a person opens it: Tab to it, Enter. The menu is a window of its own; its picture is laid over
  // the popover where it opened.
  PopoverSetup menuShown{fixtureState(), [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }};
  menuShown.typeSize = DynamicTypeSize::accessibility5;
  CorvaneGallery::GalleryState menuState{"popover-dizevu-menu-largest",
                                         static_cast<int>(menuShown.viewport.width),
                                         static_cast<int>(menuShown.viewport.height),
                                         [menuShown] { return popover(menuShown); },
                                         false,
                                         [](QWidget& root) {
                                           tabTo("dizevu-menu")(root);
                                           auto* button = root.findChild<QToolButton*>("dizevu-menu");
                                           if (button == nullptr || !button->hasFocus() || !button->menu()) return;
                                           QMenu* menu = button->menu();
                                           // The menu runs inside the key press: it is drawn, and closed,
                                           // once it is up.
                                           std::function<void()> drawMenu = [&root, menu, &drawMenu] {
                                             if (!menu->isVisible()) {
                                               QTimer::singleShot(10, drawMenu);
                                               return;
                                             }
                                             auto* picture = new QLabel(&root);
                                             picture->setPixmap(menu->grab());
                                             picture->adjustSize();
                                             QPoint at = root.mapFromGlobal(menu->pos());
                                             at.setX(std::clamp(at.x(), 0, std::max(0, root.width() - picture->width())));
                                             at.setY(std::clamp(at.y(), 0, std::max(0, root.height() - picture->height())));
                                             picture->move(at);
                                             picture->show();
                                             menu->close();
                                           };
                                           QTimer::singleShot(0, drawMenu);
                                           QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                                           QApplication::sendEvent(button, &enter);
                                         }};
  menuState.fontPoints = 30;
  states.push_back(std::move(menuState));

  // Pressed by keyboard: Tab to the control, then the key (sent to where the keyboard is).
  const auto pressByKeyboard = [](const char* name, Qt::Key key) {
    return [name, key](QWidget& root) {
      tabTo(name)(root);
      QWidget* focus = QApplication::focusWidget();
      if (focus == nullptr || focus->objectName() != name) return;
      const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
      QApplication::sendEvent(focus, &press);
      QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : focus, &release);
    };
  };
  // "+ Añadir IA" pressed by keyboard while the relay works: "Preparando…", and the keyboard waits in
  // the screen on no control (no ring anywhere), so that another Enter presses nothing.
  addPopover(states, "popover-dizevu-busy-by-keyboard",
             {fixtureState(), [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }}, false,
             pressByKeyboard("dizevu-add", Qt::Key_Return));
  // The largest text size in the popover of a screen 700 high (654 below a tray): the home list shows
  // more than one dizevu; a dizevu's row pressed by keyboard opens its screen with its name in view,
  // the keyboard on "+ Añadir IA" ("Lectura", one AI) or, where both do not fit ("Equipo Rodezor",
  // three AIs), on the back row above the name; and in the standard 480 the first copy of the
  // scrolled prompt leaves the prompt box in view.
  PopoverSetup tall{fixtureState()};
  tall.typeSize = DynamicTypeSize::accessibility5;
  tall.viewport = {486, 654};
  addPopover(states, "popover-home-largest-tall", tall);
  addPopover(states, "popover-dizevu-by-keyboard-largest-tall", tall, false,
             pressByKeyboard("home-dizevu-1", Qt::Key_Return));
  addPopover(states, "popover-dizevu-three-by-keyboard-largest-tall", tall, false,
             pressByKeyboard("home-dizevu-0", Qt::Key_Return));
  PopoverSetup copied{fixtureState(), invitation, {}, RavededSetupMode::firstDevice, DynamicTypeSize::accessibility5};
  addPopover(states, "popover-invitation-copied-by-keyboard-largest", copied, false, [pressByKeyboard](QWidget& root) {
    tabTo("invitation-copy")(root);
    if (auto* prompt = root.findChild<QAbstractScrollArea*>("invitation-prompt")) {
      QScrollBar* bar = prompt->verticalScrollBar();
      bar->setValue(bar->maximum() / 2);
    }
    pressByKeyboard("invitation-copy", Qt::Key_Space)(root);
  });

  PopoverSetup narrow{fixtureState()};
  // A screen 320 wide with room below the icon for the whole height: narrow, not short, so that the
  // cards show their participants' whole status words.
  narrow.viewport = ConversationFirstPopoverViewport::fitted({0, 0, 320, 1000}, {100, 800, 24, 24});
  addPopover(states, "popover-home-fitted-narrow", narrow);
  PopoverSetup large{fixtureState()};
  large.typeSize = DynamicTypeSize::accessibility3;
  addPopover(states, "popover-home-accessibility3", large);

  // What the person sees of two removals at once, a removal learnt from another device, a failure
  // that came while the popover was closed, a removal the relay refuses, and an account that
  // exists already: each at the desktop's 10 pt and at its 30 pt on an 800×600 screen.
  addRemovalAndFailureStates(states, fill);

  // Every screen's titles, labels and statuses at 30 pt on an 800×600 screen, read whole: the
  // header's summary on a line of its own, the home rows' and the settings' subtitles wrapped, the
  // set-up form's title and its field labels never cut at the top, "Crear mi primer dizevu" on two
  // lines.
  // Every AI connected, as a person sees it most of the time: the header's "• Todo conectado" beside
  // the name at 10 pt, on a line of its own at 30 pt.
  addAtBothSizes(states, "popover-home-800x600", {fixtureState(true)});
  addAtBothSizes(states, "popover-empty-800x600", {emptyState()});
  addAtBothSizes(states, "popover-account-800x600",
                 {fixtureState(true), [](auto& model) { model.setScreen(Screen::account()); }});
  addAtBothSizes(states, "popover-dizevu-800x600",
                 {fixtureState(true), [](auto& model) { model.setScreen(Screen::dizevu("Equipo Rodezor")); }});
  // The set-up form and the create form open at their start, the keyboard in their first field.
  addAtBothSizes(states, "popover-setup-register-800x600", {emptyState(), {}, [](RavededSetupModel&) {}});
  addAtBothSizes(states, "popover-create-800x600",
                 {fixtureState(true), [](auto& model) { model.beginFirstDizevu(); }});
  addRemovalOnAScrolledDizevu(states);

  // The brand mark: the status images and the strokes of the header and the approval screen.
  states.push_back({"brand-mark", 240, 90, [] {
                      auto sheet = std::make_unique<QWidget>();
                      auto* row = new QHBoxLayout(sheet.get());
                      for (const double side : {18.0, 36.0, 64.0}) {
                        auto* image = new QLabel;
                        image->setPixmap(QPixmap::fromImage(Views::DizevuMarkImage::statusItemImage(side)));
                        row->addWidget(image);
                      }
                      auto* mark = new Views::DizevuMarkView(2.4, QColor::fromRgbF(0.12f, 0.62f, 0.59f));
                      mark->setFixedSize(52, 52);
                      row->addWidget(mark);
                      return sheet;
                    }});
}

const bool registered = CorvaneGallery::registerStates(&addPopoverStates);

}  // namespace
