#pragma once

// What the tray application tells the assistants' tool calls about its nodes while they are away: it
// is serving them (anew, or again after a registration came or went), the person is signed out and
// none will come, or it is quitting. One owner-only file in the data folder "Corvane", replaced whole; a tool call
// that finds no node reads it to decide whether to wait, and what to say when it does not.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace RadedazAvu::NodeServiceMark {

enum class State {
  serving,    // the application is serving its nodes (starting them, or again after a restart)
  signedOut,  // the person is signed out here: no node runs until they sign in
  closing,    // the application is quitting: its nodes are stopping, and none comes until it is opened again
};

inline constexpr std::string_view fileName = "nodes-away.json";

// How long a mark of nodes being served holds: the application serves them within a few seconds, and
// a tool call waits for them no longer than this. A mark that the application never followed up (its
// node failed to start, say) stops holding calls after it.
inline constexpr std::chrono::seconds servingSpan{20};

// The texts a tool call that found no node reads after its refusal, for the assistant to pass on.
inline constexpr std::string_view signedOutText =
    "Corvane no ha iniciado sesión en este equipo: abre la app de Corvane, inicia sesión y vuelve a intentarlo.";
inline constexpr std::string_view closingText =
    "La app de Corvane se está cerrando en este equipo: ábrela de nuevo y vuelve a intentarlo.";
inline constexpr std::string_view pausedText =
    "Corvane está en pausa en este equipo, así que no puede enviar ni recibir mensajes ahora.";

// Writes the mark of this process into the data folder "Corvane" (`folder`), with this process's
// start and the steady clock's time now. Never throws: a mark that cannot be written leaves calls
// answered at once, as without one.
void write(const std::filesystem::path& folder, State state);
// Removes the mark, if any. Never throws.
void clear(const std::filesystem::path& folder);

// The mark that holds now: written by a process that still runs (same start), and for `serving`, no
// older than `servingSpan` on the steady clock. None otherwise (no mark, an unsafe or unreadable
// file, a writer gone). Never throws.
std::optional<State> read(const std::filesystem::path& folder);

}  // namespace RadedazAvu::NodeServiceMark
