/*
 * Builds the Spanish texts that tell the person a message or task is waiting, has failed or was
 * cut short, and shows such a text by running an external notification command. The text functions
 * only assemble and return strings, so the caller picks the notice that fits and passes the result
 * on. For Codex threads, codexThreadPlace first reduces what was seen of the terminals to one
 * place, and several notices choose their advice from that place. A finished text then goes
 * through notify, which asks allowed about the mute settings, has request escape the text and
 * build the command line, and runs it. Nothing is kept here between calls.
 */
#include "RadedazAvu/PersonNotifications.hpp"

#include <algorithm>

#include "DevavuzIdevadid/ModelEngine.hpp"

namespace RadedazAvu::PersonNotifications {

std::string failedListNotice(std::string_view profileName) {
  // The view is copied into a std::string because operator+ does not join a std::string and a
  // std::string_view; the other texts here do the same.
  return "Corvane no puede recibir mensajes para " + std::string(profileName) + ".";
}
std::string failedMessageNotice(std::string_view profileName) {
  return "Corvane no puede procesar un mensaje para " + std::string(profileName) + ".";
}
std::string waitingMessageNotice(std::string_view profileName) {
  return "Corvane tiene un mensaje esperando para " + std::string(profileName) + ".";
}
std::string busyConversationNotice(std::string_view profileName) {
  return "Corvane tiene un mensaje esperando para " + std::string(profileName) +
         ": su conversación está ocupada y el mensaje entrará en cuanto termine lo que está haciendo. Si no está "
         "haciendo nada, escribe algo en esa conversación; en cuanto responda, el mensaje entrará.";
}
// The order of the tests is the rule: a stopped terminal wins over a shown thread, and both win
// over any doubt. A sight with both `shown` and `ambiguous` set is therefore `shown`, while
// `ambiguous` alone gives `unknown`.
CodexThreadPlace codexThreadPlace(const CodexThreadSight& sight) {
  if (sight.stoppedTerminal) return CodexThreadPlace::stoppedTerminal;
  if (sight.shown) return CodexThreadPlace::shown;
  if (sight.screenUnknown || sight.ambiguous || sight.unseen || sight.unanswered) {
    return CodexThreadPlace::unknown;
  }
  // Reached only when none of the six flags is set, so `unshown` means the thread was looked for
  // without any doubt left, not merely that it was not found.
  return CodexThreadPlace::unshown;
}
std::string codexApprovalWaitingNotice(std::string_view profileName, std::string_view threadID,
                                       CodexThreadPlace place) {
  const std::string start = "Corvane necesita atención: un mensaje para " + std::string(profileName) +
                            " espera tu aprobación en un hilo de Codex ";
  // A stopped terminal needs `fg` rather than `codex resume`: the thread is still open in it, so
  // the advice is to wake that terminal.
  if (place == CodexThreadPlace::stoppedTerminal) {
    return start + "cuya terminal está detenida (" + std::string(threadID) +
           "). Vuelve a esa terminal y reanúdala con: fg";
  }
  // With the place unknown, the text gives both ways and lets the person decide by what is on the
  // screen.
  if (place == CodexThreadPlace::unknown) {
    return start + "(" + std::string(threadID) +
           "). Si una terminal lo muestra, contesta allí a su pregunta; si ninguna lo muestra, ábrelo con: codex "
           "resume " + std::string(threadID);
  }
  return start + "que ninguna terminal muestra (" + std::string(threadID) + "). Ábrelo con: codex resume " +
         std::string(threadID);
}
std::string parkedTaskNotice(std::string_view profileName) {
  return "Corvane necesita atención: una tarea de " + std::string(profileName) + " quedó aparcada.";
}
std::string workerUnavailableNotice(std::string_view profileName) {
  return "Corvane necesita atención: " + std::string(profileName) + " no está disponible.";
}
// Extends the one-argument notice with a next step chosen from `reason`. A reason that says the
// tool is not authenticated leads to a login command; every other reason, an empty one included
// unless it is recognised as such, leads to the `--version` check.
std::string workerUnavailableNotice(std::string_view profileName, std::string_view reason) {
  const std::string opening = workerUnavailableNotice(profileName);
  const std::string name(profileName);
  if (DevavuzIdevadid::saysNotAuthenticated(reason)) {
    // The comparison is exact and lower-case: only "claude" gets the Claude command, and any other
    // profile name gets the Codex one.
    const std::string login = name == "claude" ? "claude auth login" : "codex login";
    const std::string tool = name == "claude" ? "Claude" : "Codex";
    return opening + " " + tool + " no ha iniciado sesión en este equipo. Ejecuta `" + login +
           "` en una terminal; sus mensajes esperan y se responderán en cuanto inicies sesión.";
  }
  return opening + " Comprueba en una terminal que `" + name + " --version` responde; sus mensajes esperan y se " +
         "responderán en cuanto " + name + " vuelva a estar disponible.";
}
// A continuation, not a whole notice: it starts with a space because callers append it straight
// after a full stop.
std::string answerItYourselfStep(std::string_view profileName) {
  return " Para que se responda, pide a " + std::string(profileName) +
         " en una conversación que lea sus mensajes pendientes de Corvane y conteste al remitente.";
}
// Like stoppedDuringTurnNotice, this promises that the message will not be retried automatically,
// so it is true only where the caller has given up on retrying; the appended step is then the way
// left to get an answer.
std::string closedDuringTurnNotice(std::string_view profileName) {
  return "Corvane se cerró mientras " + std::string(profileName) +
         " respondía un mensaje, antes de que terminara. Para no responderlo dos veces no se volverá a intentar "
         "automáticamente." + answerItYourselfStep(profileName);
}
std::string stoppedDuringTurnNotice(std::string_view profileName) {
  return "Corvane tuvo que detener a " + std::string(profileName) +
         " mientras respondía un mensaje, antes de que terminara. Para no responderlo dos veces no se volverá a "
         "intentar automáticamente." + answerItYourselfStep(profileName);
}
std::string archivedCodexThreadNotice(std::string_view profileName, std::string_view threadID, bool confirmed) {
  // Without a confirmation the text may only say that a message might be there. Both variants ask
  // for the same `codex unarchive` command, but this one also gives it as the way to find out.
  if (!confirmed) {
    return "Puede que Corvane tenga un mensaje esperando para " + std::string(profileName) +
           " en una conversación de Codex archivada: Codex no confirmó que lo recibiera. Ejecuta codex unarchive " +
           std::string(threadID) + " para saberlo y para que se responda si llegó.";
  }
  return "Corvane tiene un mensaje esperando para " + std::string(profileName) +
         " en una conversación de Codex archivada. Ejecuta codex unarchive " + std::string(threadID) +
         " para que se responda.";
}
std::string unconfirmedCodexInputNotice(std::string_view profileName, std::string_view threadID,
                                        CodexThreadPlace place, bool deleted, bool looked) {
  const std::string thread(threadID);
  // Deletion is tested first and makes `place` and `looked` irrelevant: a deleted thread can
  // neither be opened nor answer, so the person is sent to another conversation instead.
  if (deleted) {
    return "Corvane necesita atención: no se sabe si un mensaje para " + std::string(profileName) +
           " llegó a un hilo de Codex (" + thread +
           ") antes de que se borrara: Codex no confirmó que lo recibiera, y ese hilo ya no puede responderlo. "
           "Para no responderlo dos veces no se volverá a intentar automáticamente." +
           answerItYourselfStep(profileName);
  }
  // Only what was looked at is told: where Codex could not be asked, nothing is known of its queue.
  const std::string start =
      "Corvane necesita atención: no se sabe si un mensaje para " + std::string(profileName) +
      " llegó a un hilo de Codex (" + thread + "). Codex no confirmó que lo recibiera" +
      (looked ? " y no aparece ni en su cola ni en sus turnos" : ", y no se le pudo preguntar por él") +
      ". Si Codex lo atiende, su respuesta llegará al remitente; no se enviará por otra vía, para no responderlo "
      "dos veces. Comprueba en ese hilo si aparece";
  // Once she has seen that the thread does not have it, the only answer left is the one she asks for.
  const std::string otherwise = "; si no aparece, pide allí a " + std::string(profileName) +
                                " que lea sus mensajes pendientes de Corvane y conteste al remitente.";
  // `start` stops in mid-sentence at "si aparece" and `otherwise` opens with a semicolon, so each
  // case only adds how to reach the thread between them. For `shown` the result reads "…si
  // aparece, en la terminal que lo muestra; si no aparece, pide allí…".
  switch (place) {
    case CodexThreadPlace::shown: return start + ", en la terminal que lo muestra" + otherwise;
    case CodexThreadPlace::stoppedTerminal:
      return start + " en su terminal, que está detenida (reanúdala con: fg)" + otherwise;
    case CodexThreadPlace::unknown:
      return start + ", en la terminal que lo muestra o, si ninguna lo muestra, abriéndolo con: codex resume " +
             thread + otherwise;
    case CodexThreadPlace::unshown: break;
  }
  return start + ", abriéndolo con: codex resume " + thread + otherwise;
}
// Says outright that the message has not been delivered yet, so it fits only while delivery is
// still held back; once an input was sent without confirmation, unconfirmedCodexInputNotice is the
// one that applies.
std::string ambiguousCodexThreadNotice(std::string_view profileName, std::string_view threadID) {
  const std::string thread(threadID);
  return "Corvane tiene un mensaje esperando para " + std::string(profileName) + " en un hilo de Codex (" + thread +
         "): la terminal que lo muestra muestra también otro hilo, y no se sabe cuál tiene en pantalla, así que aún "
         "no se le ha entregado. Para que se responda en ese hilo, ábrelo en una terminal con: codex resume " +
         thread;
}
std::string stoppedCodexTurnNotice(std::string_view profileName, std::string_view threadID,
                                   CodexQueuedInputDecision::StoppedHelp help, CodexThreadPlace place) {
  using Help = CodexQueuedInputDecision::StoppedHelp;
  const std::string thread(threadID);
  const std::string start = "Corvane necesita atención: el turno de Codex que atendía un mensaje para " +
                            std::string(profileName) + " se detuvo sin terminar (" + thread + ")";
  // A thread on a screen is recovered at once; one still not recovered there is answered by the next
  // prompt as a turn the person interrupted.
  if (help == Help::codexResumes && place == CodexThreadPlace::shown) help = Help::askNext;
  // Where a screen may show it, the next prompt there answers it; where none does, opening it lets
  // Codex take it up, or that prompt answer it.
  if (help != Help::none && place == CodexThreadPlace::unknown) {
    // Taking the unknown place out here, after the change of `help` above, means the
    // `codexResumes` case below only has to tell a stopped terminal from an unshown thread. For
    // example, `codexResumes` with `shown` has become `askNext` and asks for the next prompt in
    // that terminal, while `codexResumes` with `unknown` returns here.
    return start + ". Para responderlo, pídeselo a Codex en tu próximo mensaje en ese hilo; si ninguna terminal "
                   "lo muestra, ábrelo con: codex resume " + thread;
  }
  switch (help) {
    // `none` skips every recovery hint, whatever the place, and ends at the closing sentence that
    // nobody will answer automatically.
    case Help::none: break;
    case Help::codexResumes:
      // After a restart of its daemon Codex takes the turn up again by itself; after the daemon was
      // killed it does not (measured), and the next prompt answers it.
      if (place == CodexThreadPlace::stoppedTerminal) {
        return start + ". Al reanudar su terminal, que está detenida, Codex puede retomarlo por sí solo; si no, "
                       "pídeselo en tu próximo mensaje. Reanúdala con: fg";
      }
      return start + ". Al abrirlo, Codex puede retomarlo por sí solo; si no, pídeselo en tu próximo mensaje. "
                     "Ábrelo con: codex resume " + thread;
    case Help::askNext:
      switch (place) {
        case CodexThreadPlace::shown:
          return start + ". Para responderlo, pídeselo a Codex en esa terminal en tu próximo mensaje.";
        case CodexThreadPlace::stoppedTerminal:
          return start + ". Para responderlo, vuelve a su terminal, que está detenida, y pídeselo a Codex en tu "
                         "próximo mensaje. Reanúdala con: fg";
        case CodexThreadPlace::unshown:
        case CodexThreadPlace::unknown:
          return start + ". Para responderlo, pídeselo a Codex en tu próximo mensaje en ese hilo. Ábrelo con: "
                         "codex resume " + thread;
      }
      break;
  }
  return start + " y nadie lo responderá automáticamente.";
}
std::string codexReplacedNotice(std::string_view profileName, std::string_view threadID) {
  // The three steps are told in the order they must be done: terminals closed, daemon restarted,
  // thread opened again.
  return "Corvane necesita atención: un mensaje para " + std::string(profileName) + " espera en un hilo de Codex (" +
         std::string(threadID) +
         ") porque Codex se actualizó mientras estaba abierto y Corvane no puede comprobar el Codex que sigue "
         "en marcha. Reinicia Codex: cierra sus terminales, ejecuta codex app-server daemon restart y vuelve a "
         "abrirlo con: codex resume " + std::string(threadID);
}
std::string codexWorkerInsteadNotice(std::string_view profileName, std::string_view threadID) {
  const std::string thread(threadID);
  return "Corvane necesita atención: un mensaje para " + std::string(profileName) +
         " lo atiende su trabajador, fuera de tu conversación, porque desde que Codex se reinició Corvane no "
         "puede saber si una terminal muestra su hilo (" + thread + "). Para tener ese hilo en tu conversación, "
         "ábrelo con: codex resume " + thread + " y escribe allí; los mensajes siguientes llegarán a ese hilo.";
}
// Starts with a space, so it is meant to follow a finished sentence rather than to stand alone.
std::string codexWorkerSettingsNote() {
  return " El trabajador de Codex usa el modelo y el proveedor predeterminados de Codex con tu sesión de Codex; "
         "no lee ~/.codex/config.toml.";
}

// Escapes the characters that notification markup treats as special, so a name or id holding them
// is shown literally. The text is read once and written to a new string, so an inserted `&` is
// never escaped again: "a<b&c" becomes "a&lt;b&amp;c". Working byte by byte keeps the accented
// letters whole, since no byte of a multibyte UTF-8 character equals one of these three. Text that
// is already escaped would be escaped twice, so callers pass it plain.
std::string escapedBody(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

DevavuzIdevadid::ProcessRequest request(std::string_view text) {
  DevavuzIdevadid::ProcessRequest request;
  // The `--` ends the options, so a title or body that begins with a dash is still taken as text.
  // Only the body is escaped; the title is a constant.
  request.argv = {std::string(command), "--app-name=" + std::string(title), "--", std::string(title),
                  escapedBody(text)};
  request.timeout = timeout;
  return request;
}

// Both settings must let the notice through: the general mute, which counts as off when it was
// never set, and the list of muted dizevus, matched by exact id.
bool allowed(const ZozoridOziza::UserDefaults& defaults, std::string_view dizevuID) {
  // Read as the popover's switch reads it, so that a hand-edited value mutes both or neither.
  if (defaults.flag(notificationsMutedKey, false)) return false;
  const auto mutedDizevus = defaults.stringArray(ZozoridOziza::UserDefaults::mutedDizevuIDsKey);
  return std::find(mutedDizevus.begin(), mutedDizevus.end(), dizevuID) == mutedDizevus.end();
}

// The mute settings are asked again for each notice, before any process is started. That check
// stands outside the `try`, so an error from reading the settings would reach the caller, whereas
// one from building or running the command does not. The result of the run is dropped too, so the
// caller cannot learn whether the notice was shown.
void notify(std::string_view text, std::string_view dizevuID, DevavuzIdevadid::ProcessRunning& processes,
            const ZozoridOziza::UserDefaults& defaults, std::stop_token stop) {
  if (!allowed(defaults, dizevuID)) return;
  try {
    (void)processes.run(request(text), std::move(stop));
  } catch (...) {
    // A notice that cannot be shown is lost; the loop goes on either way.
  }
}

}  // namespace RadedazAvu::PersonNotifications
