/*
 * Builds the lines that ask Codex's app server for a thread's turns, and reads its output for the
 * turn that carries a given client id. The id 2 that turnsInput gives the list request is the one
 * parseRefused looks for, so the two must change together. parseRefused finds the turn by its user
 * message, then refusedIn judges that turn's items. A field that is missing reads as null through
 * member and does not throw.
 */
#include "RadedazAvu/CodexReplyRefusal.hpp"

#include <sstream>

namespace RadedazAvu::CodexReplyRefusal {

namespace {

using json = nlohmann::json;

// Hands back one shared null when the value is no object or lacks the name, so lookups can be
// nested without a check at each level. Otherwise the reference points into the value passed in,
// which must outlive it.
const json& member(const json& value, const char* name) {
  static const json absent;
  if (!value.is_object()) return absent;
  const auto found = value.find(name);
  return found == value.end() ? absent : *found;
}

bool carries(const json& turn, std::string_view clientID) {
  const json& items = member(turn, "items");
  if (!items.is_array()) return false;
  for (const json& item : items) {
    if (member(item, "type") == "userMessage" && member(item, "clientId") == clientID) return true;
  }
  return false;
}

}  // namespace

bool refusedIn(const json& turn) {
  const json& items = member(turn, "items");
  if (!items.is_array()) return false;
  for (const json& item : items) {
    const json& message = member(member(item, "error"), "message");
    // One single item must meet every condition; is_string comes before get, which would throw on
    // another type.
    if (member(item, "type") == "mcpToolCall" && member(item, "server") == "corvane" &&
        member(item, "tool") == "corvane.message.reply" && member(item, "status") == "failed" &&
        message.is_string() && message.get<std::string>().find("requires approval") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> turnsInput(std::string_view threadID, int limit) {
  try {
    const json lines[] = {
        json{{"id", 1},
             {"method", "initialize"},
             {"params",
              {{"capabilities", {{"experimentalApi", true}}},
               {"clientInfo", {{"name", "corvane-next"}, {"title", "Corvane Zedi"}, {"version", "1"}}}}}},
        json{{"method", "initialized"}},
        json{{"id", 2},
             {"method", "thread/turns/list"},
             {"params",
              {{"itemsView", "full"}, {"limit", limit}, {"sortDirection", "desc"}, {"threadId", std::string(threadID)}}}},
    };
    std::string text;
    for (const json& line : lines) text += line.dump() + "\n";
    return text;
  } catch (const json::exception&) {
    // dump throws on a thread id that is not valid UTF-8.
    return std::nullopt;
  }
}

std::optional<Reading> parseRefused(std::string_view output, std::string_view clientID) {
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, in which member finds
    // no id, so the line is skipped.
    const json message = json::parse(line, nullptr, false);
    const json& id = member(message, "id");
    if (!id.is_number_integer() || id.get<long long>() != 2) continue;
    if (message.contains("error")) return std::nullopt;
    const json& turns = member(member(message, "result"), "data");
    if (!turns.is_array()) return std::nullopt;
    for (const json& turn : turns) {
      // The first match decides: with the newest turn listed first, an older turn carrying the
      // same id is not read.
      if (carries(turn, clientID)) return refusedIn(turn) ? Reading::refused : Reading::notRefused;
    }
    return Reading::notListed;
  }
  return std::nullopt;
}

std::string notice(std::string_view profileName, std::string_view threadID) {
  return "Corvane necesita atención: la respuesta de " + std::string(profileName) +
         " a un mensaje no pudo salir del hilo de Codex " + std::string(threadID) +
         ": Codex rechazó la herramienta de respuesta porque ese hilo no pide aprobaciones (approval policy "
         "never). El remitente no ha recibido respuesta. Para responderlo, abre el hilo sin -a never (o permite "
         "corvane.message.reply en config.toml) y pídeselo a Codex en tu próximo mensaje.";
}

}  // namespace RadedazAvu::CodexReplyRefusal
