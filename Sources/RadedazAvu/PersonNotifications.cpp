#include "RadedazAvu/PersonNotifications.hpp"

#include <algorithm>

namespace RadedazAvu::PersonNotifications {

std::string failedListNotice(std::string_view profileName) {
  return "Corvane no puede recibir mensajes para " + std::string(profileName) + ".";
}
std::string failedMessageNotice(std::string_view profileName) {
  return "Corvane no puede procesar un mensaje para " + std::string(profileName) + ".";
}
std::string waitingMessageNotice(std::string_view profileName) {
  return "Corvane tiene un mensaje esperando para " + std::string(profileName) + ".";
}
std::string codexApprovalWaitingNotice(std::string_view profileName, std::string_view threadID) {
  return "Corvane necesita atención: un mensaje para " + std::string(profileName) +
         " espera tu aprobación en un hilo de Codex que ninguna terminal muestra (" + std::string(threadID) +
         "). Ábrelo con: codex resume " + std::string(threadID);
}
std::string parkedTaskNotice(std::string_view profileName) {
  return "Corvane necesita atención: una tarea de " + std::string(profileName) + " quedó aparcada.";
}
std::string workerUnavailableNotice(std::string_view profileName) {
  return "Corvane necesita atención: " + std::string(profileName) + " no está disponible.";
}
std::string archivedCodexThreadNotice(std::string_view profileName, std::string_view threadID) {
  return "Corvane tiene un mensaje esperando para " + std::string(profileName) +
         " en una conversación de Codex archivada. Ejecuta codex unarchive " + std::string(threadID) +
         " para que se responda.";
}
std::string stoppedCodexTurnNotice(std::string_view profileName, std::string_view threadID) {
  return "Corvane necesita atención: el turno de Codex que atendía un mensaje para " + std::string(profileName) +
         " se detuvo sin terminar (" + std::string(threadID) +
         ") y nadie lo responderá automáticamente. Ábrelo con: codex resume " + std::string(threadID);
}
std::string codexReplacedNotice(std::string_view profileName, std::string_view threadID) {
  return "Corvane necesita atención: un mensaje para " + std::string(profileName) + " espera en un hilo de Codex (" +
         std::string(threadID) +
         ") porque Codex se actualizó mientras estaba abierto y Corvane no puede comprobar el Codex que sigue "
         "en marcha. Reinicia Codex: cierra sus terminales, ejecuta codex app-server daemon restart y vuelve a "
         "abrirlo con: codex resume " + std::string(threadID);
}
std::string codexWorkerSettingsNote() {
  return " El trabajador de Codex usa el modelo y el proveedor predeterminados de Codex con tu sesión de Codex; "
         "no lee ~/.codex/config.toml.";
}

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
  request.argv = {std::string(command), "--app-name=" + std::string(title), "--", std::string(title),
                  escapedBody(text)};
  request.timeout = timeout;
  return request;
}

bool allowed(const ZozoridOziza::UserDefaults& defaults, std::string_view dizevuID) {
  // Read as the popover's switch reads it, so that a hand-edited value mutes both or neither.
  if (defaults.flag(notificationsMutedKey, false)) return false;
  const auto mutedDizevus = defaults.stringArray(ZozoridOziza::UserDefaults::mutedDizevuIDsKey);
  return std::find(mutedDizevus.begin(), mutedDizevus.end(), dizevuID) == mutedDizevus.end();
}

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
