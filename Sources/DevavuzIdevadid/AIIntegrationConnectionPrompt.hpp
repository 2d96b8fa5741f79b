#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/AIIntegrationInstall.hpp"

namespace DevavuzIdevadid {

// A prompt could not be written without letting its text change the command an assistant runs.
class AIIntegrationConnectionPromptError : public std::exception {
 public:
  enum class Case {
    unsafeExecutablePath,    // the path holds '"', '$', '`', '\' or a line feed
    invalidInvitationToken,  // not 32 to 256 characters of A-Z, a-z, 0-9, '_' and '-'
  };

  explicit AIIntegrationConnectionPromptError(Case kind) : kind_(kind) {}

  Case kind() const { return kind_; }
  const char* caseName() const {
    return kind_ == Case::unsafeExecutablePath ? "unsafeExecutablePath" : "invalidInvitationToken";
  }
  const char* what() const noexcept override { return caseName(); }

  // Compares the case it carries (a defaulted comparison would need one of std::exception, which has
  // none, and so would not exist).
  bool operator==(const AIIntegrationConnectionPromptError& other) const { return kind_ == other.kind_; }

 private:
  Case kind_;
};

// The Spanish prompts a person pastes into an assistant to connect it to a dizevu. Each holds a shell
// command with the executable path between double quotes and the Base64 name and the token between
// single quotes, so a path or token that could end those quotes is refused rather than escaped.
namespace AIIntegrationConnectionPrompt {

// Where `cmake --install` puts the executable for the prefixes ~/.local, /usr/local and /usr, in the
// order a Debian PATH tries them; "$HOME" is left for the shell of the machine the command runs on.
inline constexpr std::string_view installedCopyCandidates[] = {
    "$HOME/.local/bin/RadedazAvu", "/usr/local/bin/RadedazAvu", "/usr/bin/RadedazAvu"};

// What the command of an invitation says, on standard error, where none of those copies is there.
// Printed by the shell between double quotes: it holds no '"', '$', '`' or '\'.
inline constexpr std::string_view installedCopyMissingText =
    "Corvane Zedi no está instalado en este equipo: no hay ningún RadedazAvu en ~/.local/bin, /usr/local/bin ni "
    "/usr/bin. Pide a la persona que lo instale y lo abra, y después vuelve a ejecutar este mismo comando.";

// A shell command that runs the first installed copy of this machine with the arguments that follow
// it, or prints `installedCopyMissingText` and ends with status 127 where there is none. A
// `runningCopy` is tried before the installed places: the copy the application that made the command
// runs, for a command meant for its own machine.
std::string installedCopyCommand(std::optional<std::string_view> runningCopy = std::nullopt);

// The prompt for any assistant: it runs "--connect-local-ai", which finds out which assistant runs it.
// Without an invitation token the prompt is for this machine and names `executable`, the running
// copy; an invitation is for another person's machine and runs `installedCopyCommand()` there,
// whose copy that person's node accepts (their node refuses any other file).
std::string makeUniversal(std::string_view dizevuName, std::string_view executable,
                          const std::optional<std::string>& invitationToken);

// The reconnection prompt the application makes for an assistant of its own machine: with an
// invitation token, its command runs `executable` (the copy the application runs) where it is there,
// else the installed copy as an invitation's does; without one it is `makeUniversal`'s.
std::string makeForThisMachine(std::string_view dizevuName, std::string_view executable,
                               const std::optional<std::string>& invitationToken);

// The prompt for one provider: it runs "--install-ai-integration", and for Codex also registers the
// MCP server with "codex mcp add".
std::string make(AIIntegrationProvider provider, std::string_view providerDisplayName, std::string_view dizevuName,
                 std::string_view executable);

}  // namespace AIIntegrationConnectionPrompt

}  // namespace DevavuzIdevadid
