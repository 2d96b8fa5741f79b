#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>

#include "TestSupport/OffscreenApplication.hpp"
#include "ViewTestSupport.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"
#include "ZozoridOziza/Views/DizevuMarkView.hpp"
#include "ZozoridOziza/Views/DotWidget.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/RavededSetupView.hpp"

namespace {

using namespace ZozoridOziza;
using CorvaneTesting::findButton;
using CorvaneTesting::settle;
using CorvaneTesting::visibleTexts;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Screen = ConversationFirstScreen;

using NoCoordinator = ViewTesting::OfflineSetupCoordinator;

// Types text as key presses carrying it, one code point at a time (QTest's key clicks know ASCII only).
void typeText(QWidget* widget, const std::string& text) {
  for (const char32_t codePoint : QString::fromStdString(text).toUcs4()) {
    const QString piece = QString::fromUcs4(&codePoint, 1);
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, piece);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, piece);
    QApplication::sendEvent(widget, &release);
  }
}

using ViewTesting::contains;

class PopoverViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  void SetUp() override {
    flow = std::make_shared<ConversationFirstPopoverModel>(std::make_shared<MemoryPasteboard>());
    callbacks.onPreparePrompt = [this](const std::string& name) { calls.push_back("prepare " + name); };
    callbacks.onPublishApproval = [this](const std::string& name) { calls.push_back("publish " + name); };
    callbacks.onReconnect = [this](const std::string& name) { calls.push_back("reconnect " + name); };
    callbacks.onQuit = [this] { calls.push_back("quit"); };
    callbacks.onSignOut = [this] { calls.push_back("sign out"); };
    callbacks.onSoundsChanged = [this](bool on) { calls.push_back(std::string("sounds ") + (on ? "on" : "off")); };
  }

  std::unique_ptr<Views::ConversationFirstPopoverView> show(const ShellState& state,
                                                            std::shared_ptr<RavededSetupModel> setup = nullptr,
                                                            DynamicTypeSize size = DynamicTypeSize::large) {
    auto view = std::make_unique<Views::ConversationFirstPopoverView>(state, setup, flow, callbacks, size);
    view->show();
    settle();
    return view;
  }

  static ShellState state(bool withDizevu = true) {
    std::vector<Dizevu> dizevus;
    if (withDizevu) {
      dizevus.emplace_back("id1", "Equipo", 2, false, false, std::vector<std::string>{},
                           std::vector<Participant>{Participant("a", "Codex", true, std::nullopt, true, true),
                                                    Participant("b", "Claude", false, std::nullopt, true, true)},
                           std::vector<Dizevu::PersonSummary>{});
    }
    return ShellState(true, ShellState::Phase::loading, std::move(dizevus), "Corvane Zedi", "Portátil");
  }

  std::shared_ptr<ConversationFirstPopoverModel> flow;
  PopoverCallbacks callbacks;
  std::vector<std::string> calls;
};

TEST_F(PopoverViewTest, LaysItselfOutAtTheViewport) {
  flow->setViewport({300, 250});
  auto view = show(state());
  EXPECT_EQ(view->size(), QSize(300, 250));
  auto* area = view->findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->height(), 186);
  flow->setViewport({486, 480});
  settle();
  EXPECT_EQ(view->size(), QSize(486, 480));
}

TEST_F(PopoverViewTest, TheSetUpFormReplacesEveryScreenAndTheAccountButton) {
  auto main = std::make_shared<ManualExecutor>();
  auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice, std::make_shared<NoCoordinator>(), "", nullptr,
                                       {main, main});
  flow->setScreen(Screen::account());
  auto view = show(state(), setup);
  EXPECT_EQ(view->content(), PopoverScreens::Content::setupForm);
  const auto texts = visibleTexts(*view);
  EXPECT_TRUE(contains(texts, "Crea tu cuenta"));
  EXPECT_FALSE(contains(texts, "Tu cuenta"));
  EXPECT_EQ(findButton(*view, "Abrir cuenta"), nullptr);
  EXPECT_NE(CorvaneTesting::findWidget<Views::RavededSetupView>(*view), nullptr);
}

TEST_F(PopoverViewTest, CreatingADizevuByHand) {
  auto view = show(state(false));
  EXPECT_EQ(view->content(), PopoverScreens::Content::empty);
  QAbstractButton* first = findButton(*view, "Crear mi primer dizevu");
  ASSERT_NE(first, nullptr);
  CorvaneTesting::click(*first);
  settle();
  EXPECT_EQ(view->content(), PopoverScreens::Content::createDizevu);

  auto* field = view->findChild<QLineEdit*>("create-dizevu-name");
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClicks(field, "  Equipo Rodezor ");
  settle();
  // Typing redraws nothing: the same field keeps the focus and the text.
  EXPECT_EQ(view->findChild<QLineEdit*>("create-dizevu-name"), field);
  EXPECT_EQ(flow->dizevuDraft(), "  Equipo Rodezor ");
  CorvaneTesting::click(*findButton(*view, "Crear dizevu"));
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"prepare Equipo Rodezor"});
  QAbstractButton* busy = findButton(*view, "Preparando…");
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->isEnabled());
  // Return in the field presses the button only while it can be pressed.
  field = view->findChild<QLineEdit*>("create-dizevu-name");
  ASSERT_NE(field, nullptr);
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"prepare Equipo Rodezor"});

  flow->fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
  settle();
  ASSERT_NE(findButton(*view, "Crear dizevu"), nullptr);
  EXPECT_TRUE(findButton(*view, "Crear dizevu")->isEnabled());
  EXPECT_TRUE(contains(visibleTexts(*view),
                       "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo."));

  // Return in the name field presses the enabled button, as in any form; an empty name is refused as
  // the button refuses it.
  field = view->findChild<QLineEdit*>("create-dizevu-name");
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare Equipo Rodezor", "prepare Equipo Rodezor"}));
  flow->fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
  settle();
  field = view->findChild<QLineEdit*>("create-dizevu-name");
  ASSERT_NE(field, nullptr);
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
  settle();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(flow->inlineError(), "Escribe un nombre para continuar.");

  CorvaneTesting::click(*findButton(*view, "Nuevo dizevu"));  // the back row
  settle();
  EXPECT_EQ(flow->screen(), Screen::home());
  EXPECT_EQ(flow->inlineError(), std::nullopt);
}

TEST_F(PopoverViewTest, HeaderAndHomeScreen) {
  flow->setAccountEmail("ana.maria@example.com");
  auto view = show(state());
  EXPECT_EQ(view->content(), PopoverScreens::Content::home);
  const auto texts = visibleTexts(*view);
  EXPECT_TRUE(contains(texts, "Corvane"));
  EXPECT_TRUE(contains(texts, "AM"));
  EXPECT_FALSE(contains(texts, "Todo conectado"));  // one assistant is not live
  EXPECT_TRUE(contains(texts, "2 IAs \u00B7 Necesita atención"));
  EXPECT_TRUE(contains(texts, "Reconectar"));
  EXPECT_FALSE(contains(texts, "Una IA quiere unirse a uno de tus dizevus"));

  flow->setPendingApprovalDizevu("Equipo");
  settle();
  QAbstractButton* banner = findButton(*view, "Una IA quiere unirse a uno de tus dizevus");
  ASSERT_NE(banner, nullptr);
  CorvaneTesting::click(*banner);
  settle();
  EXPECT_EQ(flow->screen(), Screen::approval("Equipo"));
  EXPECT_EQ(view->content(), PopoverScreens::Content::approval);

  CorvaneTesting::click(*findButton(*view, "Abrir cuenta"));
  settle();
  EXPECT_EQ(view->content(), PopoverScreens::Content::account);
}

TEST_F(PopoverViewTest, ApprovalAcceptIsDisabledWhileItsPublicationRunsAndShowsAFailure) {
  flow->setPendingApprovalDizevu("Equipo");
  flow->setScreen(Screen::approval("Equipo"));
  auto view = show(state());
  QAbstractButton* accept = findButton(*view, "Aceptar");
  ASSERT_NE(accept, nullptr);
  EXPECT_TRUE(accept->isEnabled());
  CorvaneTesting::click(*accept);
  settle();
  accept = findButton(*view, "Aceptar");
  EXPECT_FALSE(accept->isEnabled());
  CorvaneTesting::click(*accept);
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"publish Equipo"});

  flow->fail("No hemos podido aprobar esta IA. Inténtalo de nuevo.");
  settle();
  EXPECT_TRUE(findButton(*view, "Aceptar")->isEnabled());
  EXPECT_TRUE(contains(visibleTexts(*view), "No hemos podido aprobar esta IA. Inténtalo de nuevo."));
}

QLabel* labelNamed(const QWidget& root, const std::string& text) {
  for (auto* label : root.findChildren<QLabel*>()) {
    if (label->text().toStdString() == text && label->isVisible()) return label;
  }
  return nullptr;
}

QRect inView(const QWidget& view, const QWidget& widget) { return QRect(widget.mapTo(&view, QPoint(0, 0)), widget.size()); }

// A wrapping label is as tall as its lines at its width, with no spare height around them: the line
// under a title keeps the title's 7 points, the waiting line follows its 20 points under the lock
// line, and with its error line the attention screen still shows "Ahora no" inside the popover.
TEST_F(PopoverViewTest, WrappingLabelsTakeTheHeightOfTheirText) {
  const auto everyWrappingLabelFits = [](const QWidget& view) {
    for (auto* label : view.findChildren<QLabel*>()) {
      if (!label->wordWrap() || !label->isVisible()) continue;
      EXPECT_EQ(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    }
  };
  flow->setViewport({486, 480});
  flow->beginFirstDizevu();
  auto create = show(state());
  everyWrappingLabelFits(*create);
  QLabel* title = labelNamed(*create, "Ponle un nombre");
  QLabel* line = labelNamed(*create, "Será el buzón privado que compartirán las IAs que invites.");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(inView(*create, *line).top() - inView(*create, *title).bottom() - 1, 7);
  create.reset();

  auto pasteboard = std::make_shared<MemoryPasteboard>();
  flow = std::make_shared<ConversationFirstPopoverModel>(pasteboard);
  flow->setViewport({486, 480});
  flow->showInvitation("Equipo", "el prompt");
  flow->copy("el prompt");
  auto invitation = show(state());
  everyWrappingLabelFits(*invitation);
  QLabel* lock = labelNamed(*invitation, "No contiene tu contraseña ni claves privadas del dizevu.");
  QLabel* waiting = labelNamed(*invitation, "Prompt copiado. Esperando conexión…");
  ASSERT_NE(lock, nullptr);
  ASSERT_NE(waiting, nullptr);
  // The lock line's row and the waiting row stand 20 points apart (the rows centre their items).
  EXPECT_EQ(inView(*invitation, *waiting->parentWidget()).top() - inView(*invitation, *lock->parentWidget()).bottom() - 1,
            20);
  invitation.reset();

  flow = std::make_shared<ConversationFirstPopoverModel>(std::make_shared<MemoryPasteboard>());
  flow->setViewport({486, 480});
  flow->setScreen(Screen::attention("Equipo"));
  flow->fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
  auto attention = show(state());
  everyWrappingLabelFits(*attention);
  QAbstractButton* later = findButton(*attention, "Ahora no");
  ASSERT_NE(later, nullptr);
  EXPECT_LE(inView(*attention, *later).bottom(), 480 - 1);
}

// The approval screen's two tiles, 52 square, overlap by 8 points, the brand mark's tile over the
// AI's.
TEST_F(PopoverViewTest, TheApprovalTilesOverlapByEightPoints) {
  flow->setPendingApprovalDizevu("Equipo");
  flow->setScreen(Screen::approval("Equipo"));
  auto view = show(state());
  QWidget* ai = view->findChild<QWidget*>("approval-ai-tile");
  QWidget* mark = view->findChild<QWidget*>("approval-mark-tile");
  ASSERT_NE(ai, nullptr);
  ASSERT_NE(mark, nullptr);
  const QRect first = inView(*view, *ai), second = inView(*view, *mark);
  EXPECT_EQ(first.size(), QSize(52, 52));
  EXPECT_EQ(second.size(), QSize(52, 52));
  EXPECT_EQ(second.top(), first.top());
  EXPECT_EQ(first.right() + 1 - second.left(), 8);
  // Drawn over the first: the mark's tile comes later among the siblings.
  const auto siblings = ai->parentWidget()->children();
  EXPECT_GT(siblings.indexOf(mark), siblings.indexOf(ai));
  // Centred in the popover.
  EXPECT_NEAR((first.left() + second.right()) / 2.0, view->width() / 2.0, 1.0);
}

TEST_F(PopoverViewTest, AttentionShowsItsErrorLine) {
  flow->setScreen(Screen::attention("Equipo"));
  auto view = show(state());
  CorvaneTesting::click(*findButton(*view, "Crear prompt de reconexión"));
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"reconnect Equipo"});
  flow->fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
  settle();
  EXPECT_TRUE(contains(visibleTexts(*view),
                       "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo."));
  CorvaneTesting::click(*findButton(*view, "Ahora no"));
  settle();
  EXPECT_EQ(flow->screen(), Screen::home());
}

// The joining AI waits for this person's approval while the person is on the invitation screen: the
// screen says so and opens the request.
TEST_F(PopoverViewTest, TheInvitationScreenOpensTheRequestThatWaitsForApproval) {
  flow->showInvitation("Equipo", "PROMPT");
  auto view = show(state());
  EXPECT_EQ(findButton(*view, "Revisar solicitud"), nullptr);
  flow->setPendingApprovalDizevu("Equipo");
  settle();
  EXPECT_TRUE(contains(visibleTexts(*view), "Una IA quiere unirse a «Equipo» y espera tu aprobación."));
  QAbstractButton* review = findButton(*view, "Revisar solicitud");
  ASSERT_NE(review, nullptr);
  CorvaneTesting::click(*review);
  settle();
  EXPECT_EQ(flow->screen(), Screen::approval("Equipo"));
}

// Once every AI it is about can receive again, the attention screen says so and offers no
// reconnection, and its failure line of before is gone with the screen it was said on.
TEST_F(PopoverViewTest, TheAttentionScreenOfAnAIThatIsBackOffersNoReconnection) {
  ShellState allLive = state();
  allLive.dizevus[0].participantDetails = {Participant("a", "Codex", true, std::nullopt, true, true),
                                           Participant("b", "Claude", true, std::nullopt, true, true)};
  flow->setScreen(Screen::dizevu("Equipo"));
  flow->fail("No hemos podido preparar la invitación: este dizevu ya no incluye a este dispositivo y solo sus "
             "miembros pueden invitar.");
  flow->setScreen(Screen::attention("Equipo"));
  auto view = show(allLive);
  const auto texts = visibleTexts(*view);
  EXPECT_FALSE(contains(texts, "No puede recibir ahora"));
  EXPECT_TRUE(contains(texts, "Ya puede recibir"));
  EXPECT_EQ(findButton(*view, "Crear prompt de reconexión"), nullptr);
  EXPECT_FALSE(contains(texts, "No hemos podido preparar la invitación: este dizevu ya no incluye a este "
                               "dispositivo y solo sus miembros pueden invitar."));
  CorvaneTesting::click(*findButton(*view, "Volver"));
  settle();
  EXPECT_EQ(flow->screen(), Screen::home());
}

TEST_F(PopoverViewTest, DizevuScreenControls) {
  flow->setScreen(Screen::dizevu("Equipo"));
  auto view = show(state());
  const auto described = CorvaneTesting::describe(*view);
  const auto hasAccessible = [&](const std::string& name) {
    return std::any_of(described.begin(), described.end(), [&](const auto& e) { return e.accessibleName == name; });
  };
  EXPECT_TRUE(hasAccessible("Opciones de Equipo"));
  EXPECT_TRUE(hasAccessible("Opciones de Codex"));
  EXPECT_TRUE(hasAccessible("Opciones de Claude"));
  EXPECT_TRUE(contains(visibleTexts(*view), "IAS CONECTADAS"));
  EXPECT_TRUE(contains(visibleTexts(*view), "Buzón privado · 2 IAs"));

  CorvaneTesting::click(*findButton(*view, "Reconectar"));
  settle();
  EXPECT_EQ(flow->screen(), Screen::attention("Equipo"));
}

// Another person's AI, as the participant refresh lists it (not live, not reconnectable from here):
// on the home list and on the dizevu screen its row holds its name alone, with no dot, no status and
// no "Reconectar", and the dizevu reads "Todo conectado" while this device's own AI is live.
TEST_F(PopoverViewTest, AnotherPersonsAIShowsItsNameAloneAndLeavesTodoConectado) {
  const Participant own("a", "Codex", true, std::nullopt, true, true);
  const Participant other("b", "IA externa 2", false, std::nullopt, true, false);
  const ShellState shown(true, ShellState::Phase::connected,
                         {Dizevu("id1", "Equipo", 2, true, false, {}, {own, other}, {})}, "Corvane Zedi", "Portátil");
  const auto dots = [](const QWidget& root) {
    int count = 0;
    for (auto* widget : root.findChildren<QWidget*>()) {
      if (dynamic_cast<Views::DotWidget*>(widget) && widget->isVisible()) ++count;
    }
    return count;
  };

  auto view = show(shown);
  auto texts = visibleTexts(*view);
  EXPECT_TRUE(contains(texts, "IA externa 2"));
  EXPECT_TRUE(contains(texts, "2 IAs \u00B7 Todo conectado"));
  EXPECT_TRUE(contains(texts, "Todo conectado")) << "the header's summary";
  EXPECT_TRUE(contains(texts, "Disponible"));
  EXPECT_FALSE(contains(texts, "Reconectar"));
  EXPECT_EQ(dots(*view), 2) << "the header's and Codex's";

  flow->setScreen(Screen::dizevu("Equipo"));
  settle();
  texts = visibleTexts(*view);
  EXPECT_TRUE(contains(texts, "IA externa 2"));
  EXPECT_TRUE(contains(texts, "Disponible ahora"));
  EXPECT_FALSE(contains(texts, "Necesita atención"));
  EXPECT_EQ(findButton(*view, "Reconectar"), nullptr);
  EXPECT_NE(findButton(*view, "Opciones de IA externa 2"), nullptr) << "its removal stays offered";
  EXPECT_EQ(dots(*view), 2) << "the header's and Codex's";
}

TEST_F(PopoverViewTest, AccountSwitchesWriteTheModelThenCallBack) {
  flow->setScreen(Screen::account());
  auto view = show(state());
  QAbstractButton* sounds = findButton(*view, "Sonidos");
  ASSERT_NE(sounds, nullptr);
  EXPECT_TRUE(sounds->isChecked());
  CorvaneTesting::click(*sounds);
  settle();
  EXPECT_FALSE(flow->soundsEnabled());
  EXPECT_EQ(calls, std::vector<std::string>{"sounds off"});
  CorvaneTesting::click(*findButton(*view, "Cerrar app"));
  CorvaneTesting::click(*findButton(*view, "Cerrar sesión"));
  EXPECT_EQ(calls, (std::vector<std::string>{"sounds off", "quit", "sign out"}));
  EXPECT_TRUE(contains(visibleTexts(*view), "Portátil"));
}

TEST_F(PopoverViewTest, InvitationCopyPutsThePromptOnThePasteboard) {
  auto pasteboard = std::make_shared<MemoryPasteboard>();
  flow = std::make_shared<ConversationFirstPopoverModel>(pasteboard);
  flow->showInvitation("Equipo", "el prompt");
  auto view = show(state());
  EXPECT_TRUE(contains(visibleTexts(*view), "Esperando una IA…"));
  CorvaneTesting::click(*findButton(*view, "Copiar"));
  settle();
  EXPECT_EQ(pasteboard->text(), "el prompt");
  EXPECT_NE(findButton(*view, "Copiado"), nullptr);
  EXPECT_TRUE(contains(visibleTexts(*view), "Prompt copiado. Esperando conexión…"));
}

class SetupViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }
};

TEST_F(SetupViewTest, TheFormFollowsItsModelAndSubmitsOnce) {
  auto coordinator = std::make_shared<NoCoordinator>();
  auto main = std::make_shared<ManualExecutor>();
  auto model = RavededSetupModel::make(RavededSetupMode::firstDevice, coordinator, "https://relay.example", nullptr,
                                       {main, main}, [] { return std::optional<std::string>("Portátil"); });
  Views::RavededSetupView view(model, DynamicTypeSize::large);
  CorvaneTesting::showAndSettle(view, 486, 416);

  QAbstractButton* submit = view.submitButton();
  EXPECT_EQ(submit->text(), "Crear cuenta");
  EXPECT_FALSE(submit->isEnabled());
  EXPECT_TRUE(contains(visibleTexts(view), "Al menos 12 caracteres y que no sea demasiado común."));
  EXPECT_EQ(view.passwordField()->placeholderText(), "Mínimo 12 caracteres");

  QTest::keyClicks(view.emailField(), " ana@example.com");
  typeText(view.passwordField(), "\u00e1\u00e9\u00ed\u00f3\u00fa\u00f1\u00e1\u00e9\u00ed\u00f3\u00fa");  // 11
  settle();
  EXPECT_FALSE(submit->isEnabled());
  typeText(view.passwordField(), "\u00f1");  // 12 characters, 24 bytes
  settle();
  EXPECT_TRUE(submit->isEnabled());
  // Return in a field presses nothing while the button is disabled (11 characters again).
  QTest::keyClick(view.passwordField(), Qt::Key_Backspace);
  settle();
  ASSERT_FALSE(submit->isEnabled());
  for (QLineEdit* field : {view.emailField(), view.passwordField()}) QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(model->phase(), RavededSetupModel::Phase::enteringDetails());
  typeText(view.passwordField(), "\u00f1");
  settle();

  // Switching to "Entrar" changes the title, the button and the placeholder, and drops the hint.
  CorvaneTesting::click(*findButton(view, "Entrar"));
  settle();
  EXPECT_TRUE(contains(visibleTexts(view), "Bienvenido de nuevo"));
  EXPECT_FALSE(contains(visibleTexts(view), "Al menos 12 caracteres y que no sea demasiado común."));
  EXPECT_EQ(view.passwordField()->placeholderText(), "Tu contraseña");

  CorvaneTesting::click(*submit);
  CorvaneTesting::click(*submit);
  settle();
  EXPECT_EQ(submit->text(), "Conectando…");
  EXPECT_FALSE(submit->isEnabled());
  main->drain();
  settle();
  EXPECT_EQ(coordinator->emails, std::vector<std::string>{" ana@example.com"});  // typed as is, once
  EXPECT_TRUE(contains(visibleTexts(view), "No hemos podido conectar. Comprueba tu conexión e inténtalo de nuevo."));
  EXPECT_TRUE(submit->isEnabled());

  // With the button enabled, Return in either field presses it, as in any form.
  for (QLineEdit* field : {view.emailField(), view.passwordField()}) {
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(submit->text(), "Conectando…");
    main->drain();
    settle();
  }
  EXPECT_EQ(coordinator->emails, std::vector<std::string>(3, " ana@example.com"));
}

TEST_F(SetupViewTest, RestoreModeHasNoChoice) {
  auto main = std::make_shared<ManualExecutor>();
  auto model = RavededSetupModel::make(RavededSetupMode::restoreAuthority, std::make_shared<NoCoordinator>(), "",
                                       nullptr, {main, main});
  model->setEmail("ana@example.com");
  Views::RavededSetupView view(model, DynamicTypeSize::large);
  CorvaneTesting::showAndSettle(view, 486, 416);
  const auto texts = visibleTexts(view);
  EXPECT_TRUE(contains(texts, "Vuelve a entrar"));
  EXPECT_TRUE(contains(texts, "Recupera de forma segura este equipo."));
  EXPECT_FALSE(contains(texts, "Crear cuenta"));
  EXPECT_EQ(view.emailField()->text(), "ana@example.com");
  EXPECT_EQ(view.passwordField()->placeholderText(), "Mínimo 12 caracteres");
  EXPECT_EQ(view.submitButton()->text(), "Entrar");
}

TEST_F(SetupViewTest, AtTheLargestTextSizeFieldsAreTallerThanTheirText) {
  auto main = std::make_shared<ManualExecutor>();
  auto model = RavededSetupModel::make(RavededSetupMode::firstDevice, std::make_shared<NoCoordinator>(), "", nullptr,
                                       {main, main});
  model->setEmail("ana@example.com");
  Views::RavededSetupView view(model, DynamicTypeSize::accessibility5);
  CorvaneTesting::showAndSettle(view, 486, 416);
  QLineEdit* email = view.emailField();
  EXPECT_EQ(email->font().pixelSize(), 48);
  EXPECT_GT(email->height(), 42);
  EXPECT_GE(email->height(), QFontMetrics(email->font()).height() + 12);
  const auto title = view.findChildren<QLabel*>().front();
  EXPECT_EQ(title->font().pixelSize(), 78);
}

// The account choice's segments and the submit button's title keep the platform's control font:
// the form's text size scales its labels and fields, not these two controls.
// The account choice keeps the platform's control font; the button's label grows with the person's
// text size, as the form's other texts do (a 13 px label under 30 pt fields was hard to read).
TEST_F(SetupViewTest, TheChoiceKeepsThePlatformsControlFontAndTheButtonGrowsWithTheText) {
  std::optional<int> segmentText;
  std::optional<int> buttonText;
  std::optional<int> previousButton;
  for (const DynamicTypeSize size : {DynamicTypeSize::large, DynamicTypeSize::xxxLarge,
                                     DynamicTypeSize::accessibility5}) {
    auto main = std::make_shared<ManualExecutor>();
    auto model = RavededSetupModel::make(RavededSetupMode::firstDevice, std::make_shared<NoCoordinator>(), "", nullptr,
                                         {main, main});
    Views::RavededSetupView view(model, size);
    CorvaneTesting::showAndSettle(view, 486, 416);
    auto* segment = view.findChild<QAbstractButton*>("setup-register");
    ASSERT_NE(segment, nullptr);
    const int segmentSize = QFontInfo(segment->font()).pixelSize();
    const int buttonSize = QFontInfo(view.submitButton()->font()).pixelSize();
    if (!segmentText) {
      segmentText = segmentSize;
      buttonText = buttonSize;
    }
    EXPECT_EQ(segmentSize, *segmentText);
    if (previousButton) { EXPECT_GT(buttonSize, *previousButton); }
    previousButton = buttonSize;
    // As large as the e-mail field's text.
    auto* email = view.findChild<QLineEdit*>("setup-email");
    ASSERT_NE(email, nullptr);
    EXPECT_NEAR(buttonSize, QFontInfo(email->font()).pixelSize(), QFontInfo(email->font()).pixelSize() / 4 + 1);
  }
  EXPECT_GT(*previousButton, *buttonText);
}

// A keyboard user who submits from the button is not sent round the form when the attempt fails:
// while it runs the form holds the keyboard (the disabled button would pass it on to the account
// choice), and afterwards the keyboard is back on the button, with its ring, to try again; or, where
// a field was emptied meanwhile, in the field that keeps the button off. Where the person moved the
// keyboard during the attempt, it stays where they put it.
TEST_F(SetupViewTest, AFailedAttemptGivesTheKeyboardBack) {
  struct Case {
    const char* name;
    std::function<void(Views::RavededSetupView&, RavededSetupModel&)> meanwhile;
    const char* lands;
  };
  const std::vector<Case> cases{
      {"nothing changed", [](auto&, auto&) {}, "setup-submit"},
      {"e-mail emptied", [](auto&, RavededSetupModel& model) { model.setEmail(""); }, "setup-email"},
      {"password emptied", [](auto&, RavededSetupModel& model) { model.setPassword(""); }, "setup-password"},
      {"keyboard moved", [](Views::RavededSetupView& view, auto&) { view.emailField()->setFocus(Qt::TabFocusReason); },
       "setup-email"},
  };
  for (const auto& [name, meanwhile, lands] : cases) {
    SCOPED_TRACE(name);
    auto main = std::make_shared<ManualExecutor>();
    auto model = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                         std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                         {main, main});
    model->setEmail("ana@example.com");
    model->setPassword("una contraseña larga");
    Views::RavededSetupView view(model, DynamicTypeSize::large);
    CorvaneTesting::showAndSettle(view, 486, 416);
    QAbstractButton* submit = view.submitButton();
    for (int press = 0; press < 20 && !submit->hasFocus(); ++press) {
      QWidget* focus = QApplication::focusWidget();
      QTest::keyClick(focus ? focus : &view, Qt::Key_Tab);
    }
    ASSERT_TRUE(submit->hasFocus());
    QTest::keyClick(submit, Qt::Key_Space);
    settle();
    ASSERT_EQ(model->phase(), RavededSetupModel::Phase::working());
    // Not on the account choice meanwhile.
    QWidget* during = QApplication::focusWidget();
    EXPECT_TRUE(during == nullptr || during->objectName() != "setup-register") << during->objectName().toStdString();
    meanwhile(view, *model);
    settle();
    main->drain();
    settle();
    ASSERT_EQ(model->phase().kind, RavededSetupModel::Phase::Case::failed);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), lands);
    if (focus == submit) {
      EXPECT_TRUE(Views::showsFocusRing(*submit));
    }
  }
}

TEST(DizevuMarkImageTest, StatusImageIsTheMarkInBlackOnTransparent) {
  CorvaneTesting::offscreenApplication();
  const QImage image = Views::DizevuMarkImage::statusItemImage(18, 4.0).convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(72, 72));
  EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);    // corners stay clear
  EXPECT_EQ(qAlpha(image.pixel(36, 70)), 0);  // between the pillars at the bottom
  // On the left pillar (x = 6 points), halfway down, the stroke is solid black.
  const QRgb pillar = image.pixel(24, 48);
  EXPECT_EQ(qAlpha(pillar), 255);
  EXPECT_EQ(qRed(pillar), 0);
  // The top of the arch, y = 0.22 of the inset rectangle: 1.5 + 0.22 × 15 = 4.8 points.
  EXPECT_GT(qAlpha(image.pixel(36, static_cast<int>(4.8 * 4))), 200);
  EXPECT_TRUE(Views::DizevuMarkImage::statusItemIcon().isMask());
}

}  // namespace
