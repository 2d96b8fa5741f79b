/*
 * Builds the popover's screens as plain values and turns the person's presses into model changes
 * and callbacks. `route` picks the content from the current screen and the ShellState, and one
 * builder per content then fills a struct with finished Spanish texts, flags and colours. The
 * builders take state and model as const and keep nothing between calls, so a screen is brought up
 * to date by building it again. `Actions` goes the other way: it writes to the model, whose
 * observers are notified, and hands work that leaves the popover to the callbacks. The busy flags
 * it sets there come back through the builders as disabled buttons and "Preparando…" labels.
 */
#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"

#include <algorithm>

#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/PopoverText.hpp"
#include "ZozoridOziza/RestartNotice.hpp"
#include "ZozoridOziza/TextMatching.hpp"

namespace ZozoridOziza::PopoverScreens {

namespace {

using TextMatching::sameText;

// What the dizevu's participants whose liveness this device knows say together.
enum class KnownLiveness { none, allLive, notAllLive };
// Participants of unknown liveness are passed over, and the first known one that is not live
// decides the result. Live, unknown, live gives `allLive`; live, not live gives `notAllLive`; only
// unknown ones, or no participants, give `none`.
KnownLiveness knownLiveness(const Dizevu& dizevu) {
  auto result = KnownLiveness::none;
  for (const auto& participant : participants(dizevu)) {
    if (!livenessKnown(participant)) continue;
    if (!participant.live()) return KnownLiveness::notAllLive;
    result = KnownLiveness::allLive;
  }
  return result;
}

// The lines the home and empty screens tell in red: the learnt notice, then the inline error.
std::optional<std::string> homeLines(const ConversationFirstPopoverModel& model) {
  // With both present they become one text of two lines, the notice first; with one, that one
  // alone; with neither, the result is empty and there is nothing to tell.
  const auto& notice = model.learntNotice();
  const auto& error = model.inlineError();
  if (notice && error) return *notice + "\n" + *error;
  return notice ? notice : error;
}

// The home card counts one AI as "1 IA".
std::string aiCount(std::int64_t count) { return std::to_string(count) + (count == 1 ? " IA" : " IAs"); }

// A callback that was left unset is skipped, so an action still makes its model changes when
// nobody listens for the rest.
template <class F, class... Args>
void call(const F& callback, Args&&... args) {
  if (callback) callback(std::forward<Args>(args)...);
}

}  // namespace

// ---- Shared rules ----

std::vector<Participant> participants(const Dizevu& dizevu) {
  // Three sources, from the most to the least detailed, and the first that yields anybody is used
  // alone; they are never merged, which would list an AI twice. The result is a vector of copies,
  // so a caller must not keep references into it after its loop.
  std::vector<Participant> result;
  for (const auto& person : dizevu.people) {
    for (const auto& device : person.devices()) {
      result.insert(result.end(), device.assistants().begin(), device.assistants().end());
    }
  }
  if (!result.empty()) return result;
  if (!dizevu.participantDetails.empty()) return dizevu.participantDetails;
  // The last resort knows names only. Each name stands in for the id as well, and every
  // participant takes the liveness of the dizevu as a whole.
  for (const auto& name : dizevu.participants) result.emplace_back(name, name, dizevu.live, std::nullopt, false, true);
  return result;
}

// A participant that is neither live nor reconnectable counts as unknown rather than as
// disconnected, so it raises no attention in `knownLiveness` or `attentionScreen`.
bool livenessKnown(const Participant& participant) { return participant.live() || participant.reconnectable(); }

// At most the first two words count: "Ana Luz Gil" gives "AL", and a single word gives one letter.
// Upper case is applied to the joined letters at the end.
std::string initials(const std::string& name) {
  const auto words = PopoverText::split(name, " ");
  std::string letters;
  for (std::size_t i = 0; i < words.size() && i < 2; ++i) letters += PopoverText::firstCharacter(words[i]);
  return PopoverText::uppercased(letters);
}

std::string accountInitials(const std::string& email) {
  const auto parts = PopoverText::split(email, "@");
  // "TU" stands in twice: here when the split leaves no parts at all, and at the end when the part
  // before the "@" gives no letters. The header's account button therefore has a text before any
  // email is set.
  if (parts.empty()) return "TU";
  const auto pieces = PopoverText::split(parts.front(), ".-_");
  std::string letters;
  for (std::size_t i = 0; i < pieces.size() && i < 2; ++i) letters += PopoverText::firstCharacter(pieces[i]);
  const std::string result = PopoverText::uppercased(letters);
  return result.empty() ? "TU" : result;
}

// One dizevu with a known AI that is not live makes the whole answer false, while a dizevu about
// which nothing is known neither helps nor hurts. At least one `allLive` is needed, so an empty
// list gives false and the header does not claim a connection that nobody has.
bool allConnected(const ShellState& state) {
  bool any = false;
  for (const auto& dizevu : state.dizevus) {
    switch (knownLiveness(dizevu)) {
      case KnownLiveness::none: break;
      case KnownLiveness::allLive: any = true; break;
      case KnownLiveness::notAllLive: return false;
    }
  }
  return any;
}

std::string statusWord(const Dizevu& dizevu) {
  // Muting comes before liveness: a muted dizevu reads "Silenciado" whether or not its AIs are
  // connected.
  if (dizevu.muted) return "Silenciado";
  return knownLiveness(dizevu) == KnownLiveness::allLive ? "Todo conectado" : "Necesita atención";
}

std::string subtitle(const Dizevu& dizevu) {
  // A dizevu with one AI, muted, reads "1 IA · Silenciado"; the count comes from `assistantCount`,
  // not from the length of `participants`.
  return aiCount(dizevu.assistantCount()) + " \u00B7 " + statusWord(dizevu);
}

// Returns the first match in list order, or null when the name is not listed, which callers must
// handle. The pointer goes into `state.dizevus`, so it holds only while that vector is alive and
// unchanged.
const Dizevu* findDizevu(const ShellState& state, const std::string& name) {
  for (const auto& dizevu : state.dizevus) {
    if (sameText(dizevu.name, name)) return &dizevu;
  }
  return nullptr;
}

// ---- Frame, header and routing ----

const char* caseName(Content content) {
  // The switch has no default, so the compiler can warn when a new enumerator is left out; the
  // return after it is reached only by a value outside the enumeration.
  switch (content) {
    case Content::setupForm: return "setupForm";
    case Content::empty: return "empty";
    case Content::home: return "home";
    case Content::createDizevu: return "createDizevu";
    case Content::invitation: return "invitation";
    case Content::dizevu: return "dizevu";
    case Content::attention: return "attention";
    case Content::approval: return "approval";
    case Content::account: return "account";
  }
  return "home";
}

Route route(const ConversationFirstScreen& screen, const ShellState& state, bool setupPresent) {
  using Case = ConversationFirstScreen::Case;
  // The set-up form goes before any screen the model holds. The model's screen is not changed by
  // this, so it shows again once the form is gone.
  if (setupPresent) return {Content::setupForm, false, {}, true};
  switch (screen.kind) {
    case Case::home:
      // The model has no case for the empty screen: `home` becomes `empty` or `home` by whether
      // any dizevu is listed, so the first dizevu to arrive switches the content without a
      // `setScreen`.
      if (state.dizevus.empty()) return {Content::empty, true, {}, true};
      return {Content::home, false, {18, 18, 18, 18}, false};
    case Case::createDizevu: return {Content::createDizevu, false, {24, 24, 18, 0}, false};
    case Case::invitation: return {Content::invitation, false, {24, 24, 18, 0}, false};
    case Case::dizevu: return {Content::dizevu, false, {18, 18, 18, 0}, false};
    case Case::attention: return {Content::attention, false, {24, 24, 18, 0}, false};
    case Case::approval: return {Content::approval, true, {24, 24, 18, 0}, false};
    case Case::account: return {Content::account, false, {18, 18, 18, 0}, false};
  }
  return {Content::home, false, {18, 18, 18, 18}, false};
}

double scrollAreaHeight(const ConversationFirstPopoverViewport& viewport) {
  // A viewport fitted to a very low screen can be as little as 1 high, which less the header would
  // be negative; the result is kept at 1 or more.
  return std::max(1.0, viewport.height - headerHeight);
}

Header header(const ShellState& state, const ConversationFirstPopoverModel& model, bool setupPresent) {
  // A sign-out under way has stopped the nodes, however connected the AIs were (and it may wait on
  // another process): nothing is connected until it ends.
  const bool signingOut = model.signingOut();
  // Connected or not, every assistant session started from now on is refused until the restart.
  const bool restart = model.restartNeeded();
  const bool warns = signingOut || restart;
  // The set-up form shows no connection, but the restart still holds there: a sign-in before it
  // reaches a copy that the next assistant session cannot use.
  return {"Corvane",
          restart || (!setupPresent && (warns || allConnected(state))),
          signingOut ? "Cerrando sesión…" : restart ? "Reinicio necesario" : "Todo conectado",
          warns ? DizevuLook::Colour::warningDot : DizevuLook::Colour::good,
          !setupPresent,
          accountInitials(model.accountEmail()),
          "Abrir cuenta"};
}

// ---- Empty and create-dizevu screens ----

std::optional<std::string> restartNotice(const ConversationFirstPopoverModel& model) {
  // Both the empty and the home screen take their notice from here, so they ask for the restart in
  // the same words or not at all.
  if (!model.restartNeeded()) return std::nullopt;
  return std::string(RestartNotice::popoverText);
}

EmptyScreen emptyScreen(const ConversationFirstPopoverModel& model) {
  return {"Todo listo", "Crea un dizevu para conectar tus primeras IAs.\nSolo necesitas ponerle un nombre.",
          "Crear mi primer dizevu", restartNotice(model), homeLines(model)};
}

// The draft and the error line are read back from the model, so a view rebuilt while the person
// types keeps both. `isPreparing` decides the button's label and whether it can be pressed
// together.
CreateDizevuScreen createDizevuScreen(const ConversationFirstPopoverModel& model) {
  return {"Nuevo dizevu",
          "Ponle un nombre",
          "Será el buzón privado que compartirán las IAs que invites.",
          "Nombre del dizevu",
          "Por ejemplo: Equipo Rodezor",
          model.dizevuDraft(),
          model.inlineError(),
          model.isPreparing() ? "Preparando…" : "Crear dizevu",
          !model.isPreparing()};
}

// ---- Invitation screen ----

InvitationScreen invitationScreen(const ConversationFirstScreen& screen, const ConversationFirstPopoverModel& model,
                                  const ShellState& state) {
  const bool copied = model.copied();
  const auto& pending = model.pendingApprovalDizevu();
  // The pending approval may belong to another dizevu than the one of this invitation; only its
  // own turns the status line into a request and offers "Revisar solicitud".
  const bool awaitsApproval = pending.has_value() && TextMatching::sameText(*pending, screen.dizevuName);
  // The back row reads where it goes: a dizevu that the state does not list yet is not there to go
  // to, and the row goes home, which it names as the dizevu screen's own back row does.
  const bool shown = findDizevu(state, screen.dizevuName) != nullptr;
  // The instructions depend on the whole list and not on `shown`: with other dizevus present, a
  // new one that is not listed yet still gets the text about the conversation to add. In the
  // status line a waiting approval goes before "Prompt copiado", while the copy button keeps
  // saying "Copiado".
  return {shown ? screen.dizevuName : std::string("Tus dizevus"),
          shown ? ConversationFirstScreen::dizevu(screen.dizevuName) : ConversationFirstScreen::home(),
          "Añade una IA",
          state.dizevus.empty()
              ? "Pégalo en una conversación de Codex o Claude en este equipo. La IA detectará su entorno "
                "automáticamente."
              : "Pégalo en la conversación de Codex o Claude que quieras añadir. La IA detectará su entorno "
                "automáticamente.",
          screen.prompt,
          copied ? "Copiado" : "Copiar",
          copied ? "checkmark" : "doc.on.doc",
          "No contiene tu contraseña ni claves privadas del dizevu.",
          awaitsApproval ? "Una IA quiere unirse a «" + screen.dizevuName + "» y espera tu aprobación."
          : copied       ? "Prompt copiado. Esperando conexión…"
                         : "Esperando una IA…",
          awaitsApproval,
          "Revisar solicitud"};
}

// ---- Home screen ----

HomeScreen homeScreen(const ShellState& state, const ConversationFirstPopoverModel& model) {
  // The approval banner does not name the dizevu: it stands for whichever one the model has
  // pending, and `openPendingApproval` looks the name up at the press.
  HomeScreen home{"Tus dizevus",
                  "Nuevo",
                  model.pendingApprovalDizevu().has_value(),
                  "Una IA quiere unirse a uno de tus dizevus",
                  {},
                  "La app solo muestra conexión y acciones humanas. Los mensajes siguen viviendo en tus "
                  "conversaciones con las IAs.",
                  restartNotice(model),
                  homeLines(model)};
  for (const auto& dizevu : state.dizevus) {
    HomeCard card{dizevu.name, subtitle(dizevu), {}};
    for (const auto& participant : participants(dizevu)) {
      // An AI of unknown liveness gets the same colour and word as one that is not live; the
      // `livenessKnown` flag beside them is what tells the two apart for the view.
      card.participants.push_back({participant.id(), initials(participant.name()), participant.name(),
                                   participant.live(), livenessKnown(participant),
                                   participant.live() ? DizevuLook::Colour::good : DizevuLook::Colour::warningDot,
                                   participant.live() ? "Disponible" : "Reconectar"});
    }
    home.cards.push_back(std::move(card));
  }
  return home;
}

// ---- Single dizevu screen ----

DizevuScreen dizevuScreen(const std::string& name, const Dizevu* dizevu, const ConversationFirstPopoverModel& model) {
  // A null `dizevu` is one that the state does not list. The screen is still built, under the
  // asked name, as not muted, with 0 IAs and without rows, so the person keeps a title and a way
  // back.
  const bool muted = dizevu && dizevu->muted;
  const std::int64_t count = dizevu ? dizevu->assistantCount() : 0;
  const auto& pending = model.pendingApprovalDizevu();
  DizevuScreen screen{"Tus dizevus",
                      name,
                      "Buzón privado · " + std::to_string(count) + " IAs",
                      dizevu != nullptr,
                      "Opciones de " + (dizevu ? dizevu->name : name),
                      muted ? "Activar avisos" : "Silenciar dizevu",
                      muted ? "bell" : "bell.slash",
                      !muted,
                      "IAs conectadas",
                      {},
                      pending.has_value() && *pending == name,
                      "Revisar incorporación pendiente",
                      model.isPreparing() ? "Preparando…" : "Añadir IA",
                      !model.isPreparing(),
                      model.isPreparing(),
                      model.inlineError(),
                      "Eliminar del dizevu",
                      "Reconectar",
                      model.learntNotice()};
  if (!dizevu) return screen;
  for (const auto& participant : participants(*dizevu)) {
    const bool live = participant.live();
    // Removals are matched by the pair of ids, not by name: an AI of the same id in another dizevu
    // keeps its own row untouched.
    const AIRemoval removal{dizevu->id, participant.id()};
    // A removal under way hides an earlier failure of the same AI, so a row never reads as
    // removing and failed at once.
    const bool removing = model.removing(removal);
    // Its removal failed and the person has not seen it yet: the row says so, whoever's AI it is.
    const std::optional<std::string> failure = removing ? std::nullopt : model.removalFailure(removal);
    const bool failed = failure.has_value();
    // A removal or its failure marks the status as known even for an AI whose liveness is not,
    // since the row then has something to say. The words go by precedence: waiting, removing,
    // failed, live, needs attention. A live AI whose removal failed thus gets the warning colour
    // and "No se ha podido eliminar". Removal is offered only from two AIs up, so the last one of
    // a dizevu cannot be taken out from here.
    screen.rows.push_back({participant.id(), initials(participant.name()), participant.name(), live,
                           livenessKnown(participant) || removing || failed,
                           live && !failed ? DizevuLook::Colour::good : DizevuLook::Colour::warningDot,
                           removing && model.removalWaits(removal) ? "En espera…"
                           : removing                             ? "Eliminando del dizevu…"
                           : failed                               ? "No se ha podido eliminar"
                           : live                                 ? "Disponible ahora"
                                                                  : "Necesita atención",
                           !live && !removing && participant.reconnectable(),
                           dizevu->assistantCount() >= 2 && participant.removable(), "Opciones de " + participant.name(),
                           removing, failed, failure});
  }
  return screen;
}

// ---- Attention and approval screens ----

AttentionScreen attentionScreen(const std::string& name, const ConversationFirstPopoverModel& model,
                                const Dizevu* dizevu) {
  std::optional<std::string> reason;
  // A dizevu that is not listed counts as needing attention, since nothing shows that its AIs are
  // connected.
  bool needsAttention = dizevu == nullptr;
  if (dizevu) {
    for (const auto& participant : participants(*dizevu)) {
      if (livenessKnown(participant) && !participant.live()) needsAttention = true;
    }
    std::vector<std::string> said;
    for (const auto& participant : participants(*dizevu)) {
      const auto& attention = participant.attention();
      // Each distinct reason is told once, in the order of the participants: reasons A, B, A from
      // three AIs that are not live give "A" and "B" on two lines. A reason held by a live AI is
      // skipped.
      if (participant.live() || !attention || std::find(said.begin(), said.end(), *attention) != said.end()) continue;
      said.push_back(*attention);
      reason = reason ? *reason + "\n" + *attention : *attention;
    }
  }
  // Decided anew at each build, so a screen opened for a lost AI turns into the calm one, with
  // "Volver" and no prompt button, once that AI is live again.
  if (!needsAttention) {
    return {name,
            false,
            "Todo conectado",
            "Ya puede recibir",
            "Las IAs de este dispositivo en este dizevu están conectadas.",
            "",
            "",
            false,
            false,
            false,
            "Volver",
            model.inlineError(),
            std::nullopt};
  }
  const bool preparing = model.isPreparing();
  // A stated reason takes the place of the reconnection prompt as the main action. It is tested
  // here, before the return below moves `reason` away.
  const bool mainAction = !reason.has_value();
  return {name,
          true,
          "Una IA necesita atención",
          "No puede recibir ahora",
          "Los mensajes quedan guardados y se entregarán cuando vuelva.",
          "No necesitas configurar servidores ni claves. Crearemos un prompt para reconectarla desde su "
          "conversación.",
          preparing ? "Preparando…" : "Crear prompt de reconexión",
          !preparing,
          preparing,
          mainAction,
          "Ahora no",
          model.inlineError(),
          std::move(reason)};
}

// An approval in flight for whichever dizevu disables "Aceptar", in step with the guard in
// `acceptApproval`.
ApprovalScreen approvalScreen(const std::string& name, const ConversationFirstPopoverModel& model) {
  return {"Solicitud",
          "IA",
          "Una IA quiere unirse",
          "Se añadirá a «" + name + "» y podrá comunicarse con las otras IAs del dizevu.",
          "Ahora no",
          "Aceptar",
          !model.approvalInFlight().has_value(),
          model.inlineError()};
}

// ---- Account screen ----

AccountScreen accountScreen(const ShellState& state, const ConversationFirstPopoverModel& model) {
  using Preference = PreferenceRow::Preference;
  const bool copied = model.diagnosticsCopied();
  // Each preference row carries its own enumerator, the one `setPreference` switches on, so the
  // rows can be reordered without touching the action. An empty email falls back to "Tu cuenta".
  return {"Cuenta",
          "Tu cuenta",
          model.accountEmail().empty() ? "Tu cuenta" : model.accountEmail(),
          "Preferencias",
          {{Preference::notifications, "bell", "Notificaciones", "Solo cuando necesites actuar",
            model.notificationsEnabled()},
           {Preference::sounds, "speaker.wave.2", "Sonidos", "Avisos discretos al enviar y recibir",
            model.soundsEnabled()},
           {Preference::launchAtLogin, "power", "Abrir al iniciar sesión",
            "Corvane estará listo al encender el equipo", model.launchAtLoginEnabled()}},
          model.preferenceError(),
          "Este dispositivo",
          state.deviceName,
          "Autorizado · Ahora",
          "Soporte",
          "Diagnóstico",
          copied ? "Copiado. Pégalo donde te lo pidan" : "Copia un informe seguro para pedir ayuda",
          copied ? "checkmark" : "doc.on.doc",
          copied,
          model.signingOut() ? "Cerrando sesión…" : "Cerrar sesión",
          !model.signingOut(),
          "Cerrar app",
          "Sin URLs, APIs, cifrado, reintentos ni diagnósticos técnicos."};
}

// ---- Actions ----

void Actions::back(const ConversationFirstScreen& destination) {
  // Cleared explicitly because `setScreen` promises to take the error away only for another
  // screen; this way a destination equal to the current screen loses it too.
  model_.setInlineError(std::nullopt);
  model_.setScreen(destination);
}

void Actions::openAccount() { model_.setScreen(ConversationFirstScreen::account()); }

void Actions::beginFirstDizevu() { model_.beginFirstDizevu(); }

void Actions::submitCreateDizevu() {
  // The trimmed name is the one checked, refused and sent on: "  Equipo  " is prepared as
  // "Equipo", and a draft of spaces alone is refused as empty. `refuseName` expects it trimmed.
  const std::string name = CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(model_.dizevuDraft());
  if (const auto refusal = ConversationFirstPopoverModel::refusalOfName(name)) {
    model_.refuseName(*refusal, name);
    return;
  }
  // The busy state is set and the old error cleared before the callback runs. A callback that
  // fails at once calls `fail`, which ends the busy state and shows its message; in the reverse
  // order the button would stay disabled and the message would be wiped. `addAI` and
  // `createReconnectionPrompt` keep the same order.
  model_.setIsPreparing(true);
  model_.setInlineError(std::nullopt);
  call(callbacks_.onPreparePrompt, name);
}

void Actions::copyPrompt(const std::string& prompt) { model_.copy(prompt); }

void Actions::openDizevu(const std::string& name) {
  model_.setInlineError(std::nullopt);
  model_.setScreen(ConversationFirstScreen::dizevu(name));
}

void Actions::openPendingApproval() {
  // `auto` takes a copy of the optional, so the name stays valid whatever observers of `setScreen`
  // do to the pending approval. With none pending the press does nothing.
  if (const auto name = model_.pendingApprovalDizevu()) model_.setScreen(ConversationFirstScreen::approval(*name));
}

void Actions::reviewPendingApproval(const std::string& name) {
  model_.setInlineError(std::nullopt);
  model_.setScreen(ConversationFirstScreen::approval(name));
}

void Actions::addAI(const std::string& name) {
  // The disabled button cannot be pressed; a second press that still arrives is ignored, so one
  // click prepares one prompt.
  if (model_.isPreparing()) return;
  model_.setInlineError(std::nullopt);
  model_.setIsPreparing(true);
  call(callbacks_.onPreparePrompt, name);
}

void Actions::reconnect(const std::string& dizevuName) {
  model_.setInlineError(std::nullopt);
  // Only opens the attention screen; the prompt is prepared when the person asks for it there,
  // through `createReconnectionPrompt`.
  model_.setScreen(ConversationFirstScreen::attention(dizevuName));
}

// Passes the wanted state, the opposite of the present one. Muting belongs to the ShellState, so
// the model has nothing to update, and the screen changes when a new state arrives.
void Actions::toggleMute(const Dizevu& dizevu) { call(callbacks_.onMuteDizevu, dizevu.id, !dizevu.muted); }

void Actions::removeMember(const Dizevu& dizevu, const Participant& participant) {
  // Does not call `beginRemoval`: a removal counts as under way from its confirmation, so this
  // press alone leaves the row as it was.
  call(callbacks_.onRemoveMember, dizevu.id, participant.id(), participant.name());
}

void Actions::createReconnectionPrompt(const std::string& name) {
  // As "Añadir IA": a press while a prompt is prepared prepares no second one. A failure is shown on
  // this screen as the error line; an older one is cleared first.
  if (model_.isPreparing()) return;
  model_.setInlineError(std::nullopt);
  model_.setIsPreparing(true);
  call(callbacks_.onReconnect, name);
}

// The pending approval stays in the model, so putting it off only leaves the screen and the home
// screen goes on offering it.
void Actions::notNow() { model_.setScreen(ConversationFirstScreen::home()); }

void Actions::acceptApproval(const std::string& name) {
  // One admission at a time, whatever its name. The mark is set before the callback, which may end
  // it at once through `fail` or by changing the pending approval.
  if (model_.approvalInFlight()) return;
  model_.setInlineError(std::nullopt);
  model_.setApprovalInFlight(name);
  call(callbacks_.onPublishApproval, name);
}

void Actions::setPreference(PreferenceRow::Preference preference, bool value) {
  // In each case the model is written first, so the switch moves at once, and a callback that
  // cannot apply the value can set it back without being overwritten here.
  switch (preference) {
    case PreferenceRow::Preference::notifications:
      model_.setNotificationsEnabled(value);
      call(callbacks_.onNotificationsChanged, value);
      break;
    case PreferenceRow::Preference::sounds:
      model_.setSoundsEnabled(value);
      call(callbacks_.onSoundsChanged, value);
      break;
    case PreferenceRow::Preference::launchAtLogin:
      model_.setLaunchAtLoginEnabled(value);
      call(callbacks_.onLaunchAtLoginChanged, value);
      break;
  }
}

// The model's `diagnosticsCopied` is not set here; the row says "Copiado" only once the callback's
// side has marked it.
void Actions::copyDiagnostics() { call(callbacks_.onCopyDiagnostics); }
void Actions::signOut() {
  // The disabled button cannot be pressed; a press that still arrives is ignored.
  if (model_.signingOut()) return;
  // `setSigningOut` is left to the callback's side, and the guard above takes hold from then on.
  call(callbacks_.onSignOut);
}
void Actions::quit() { call(callbacks_.onQuit); }

}  // namespace ZozoridOziza::PopoverScreens
