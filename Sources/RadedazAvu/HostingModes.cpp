// The modes that host a service in their own process (the MCP server on standard input and output,
// the Claude session watcher, a profile node) or work locally without a node (marking the calling
// conversation, installing an integration).
#include <nlohmann/json.hpp>

#include "CorvaneProcessRunner/ClaudePreToolUseStore.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/CommandLineModes.hpp"
#include "RadedazAvu/SafeRuntimeError.hpp"
#include "ZozoridOziza/SocketPathNotice.hpp"

namespace RadedazAvu {

namespace {

using DevavuzIdevadid::AIIntegrationProvider;
using ZozoridOziza::DizevuProfile;
using ZozoridOziza::LocalMCPPeerRole;

}  // namespace

namespace CommandLineTexts {

std::string installReady(AIIntegrationProvider provider) {
  return std::string("Corvane Zedi integration ready for ") +
         (provider == AIIntegrationProvider::claude ? "claude" : "codex") + ".";
}

std::string installCodexEntryLeft(const std::filesystem::path& executable) {
  return "Corvane Zedi skill installed for codex. Its MCP server is added with Codex's own command: check `codex mcp get "
         "corvane`; if it finds none, or its command is not \"" +
         executable.string() + "\", run:\ncodex mcp add corvane -- \"" + executable.string() +
         "\" --mcp-stdio --profile codex";
}

std::string profileNodeStopped(std::string_view safeErrorText) {
  return "Corvane profile node stopped: " + std::string(safeErrorText) + "; open the app to reconnect.";
}

}  // namespace CommandLineTexts

std::string lowercased(std::string text) {
  for (char& character : text) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return text;
}

DizevuProfile resolveProfile(const CommandLineArguments& arguments, const CommandLineServices& services) {
  return services.openProfile(profileName(arguments));
}

std::string workspace(const CommandLineArguments& arguments, const CommandLineServices& services) {
  if (auto given = arguments.option("--workspace")) return *given;
  return (services.homeDirectory() / "Ridirereviru").lexically_normal().string();
}

std::optional<std::string> hookSessionIDIn(const std::string& hookInput) {
  try {
    const auto input = nlohmann::json::parse(hookInput);
    if (!input.is_object()) return std::nullopt;
    const auto member = input.find("session_id");
    if (member == input.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The hook's input; empty when it cannot be read.
static std::string readHookInput(const CommandLineServices& services) {
  try {
    return services.readStandardInput();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> hookSessionID(const CommandLineServices& services) {
  return hookSessionIDIn(readHookInput(services));
}

DevavuzIdevadid::AIIntegrationInstallReport installIntegration(AIIntegrationProvider provider,
                                                               const BundleLocation& bundle,
                                                               const CommandLineServices& services) {
  const std::filesystem::path home = services.homeDirectory();
  const DevavuzIdevadid::AssistantHome assistantHome{home, services.configurationDirectory()};
  const std::filesystem::path supportRoot = services.applicationSupportDirectory() / "Corvane";
  return services.install(provider, bundle.resources / "corvane-skill" / "SKILL.md", bundle.executable,
                          assistantHome, supportRoot);
}

CommandLineOutcome runMCPStdio(const CommandLineArguments& arguments, const ModeFlags& flags,
                               const CommandLineServices& services) {
  try {
    const DizevuProfile profile = resolveProfile(arguments, services);
    const auto role = flags.backgroundWorker ? LocalMCPPeerRole::backgroundWorker : LocalMCPPeerRole::provider;
    const auto client = services.nodeClient(profile.rpcRoot(), NodeClientTimeout::mcpStdio, role);
    client->serveStdio();
    return CommandLineOutcome::silent(0);
  } catch (...) {
    return CommandLineOutcome::failure(std::string(CommandLineTexts::mcpUnavailable));
  }
}

CommandLineOutcome runSessionWatcher(const CommandLineArguments& arguments, const CommandLineServices& services,
                                     std::stop_token stop) {
  std::optional<std::string> sessionID = arguments.option("--session-id");
  if (!sessionID && arguments.has("--hook")) sessionID = hookSessionID(services);
  if (!sessionID) return CommandLineOutcome::silent(0);
  try {
    const std::string folder = workspace(arguments, services);
    const DizevuProfile profile = resolveProfile(arguments, services);
    const auto host = services.nodeHost(profile, folder);
    host->runClaudeSessionWatcher(lowercased(*sessionID), std::move(stop));
    // The watcher only ever ends by failing; an end without one counts as a cancellation.
    return CommandLineOutcome::silent(0);
  } catch (const DevavuzIdevadid::CancellationError&) {
    return CommandLineOutcome::silent(0);
  } catch (...) {
    return CommandLineOutcome::failure(std::string(CommandLineTexts::sessionWatcherFailed));
  }
}

CommandLineOutcome runDizevuNode(const CommandLineArguments& arguments, const CommandLineServices& services,
                                 std::stop_token stop) {
  // A node whose socket path is too long can never listen: its line says why, with the path.
  std::optional<std::filesystem::path> overlongSocket;
  try {
    const std::string folder = workspace(arguments, services);
    const DizevuProfile profile = resolveProfile(arguments, services);
    overlongSocket = ZozoridOziza::LocalMCPRPCSocket::overlongSocketPath(profile.rpcRoot());
    const auto host = services.nodeHost(profile, folder);
    host->run(std::move(stop));
    return CommandLineOutcome::silent(0);
  } catch (const DevavuzIdevadid::CancellationError&) {
    // Stopped as it was asked to (a termination signal): nothing failed.
    return CommandLineOutcome::silent(0);
  } catch (...) {
    std::string text = CommandLineTexts::profileNodeStopped(safeRuntimeError(std::current_exception()));
    if (overlongSocket) text = ZozoridOziza::SocketPathNotice::logLine(*overlongSocket) + "\n" + text;
    return CommandLineOutcome::failure(text);
  }
}

CommandLineOutcome runConversationHere(const CommandLineArguments& arguments, const CommandLineServices& services) {
  const bool quiet = arguments.has("--hook");
  const auto failed = [&] {
    return quiet ? CommandLineOutcome::silent(0)
                 : CommandLineOutcome::failure(std::string(CommandLineTexts::conversationUnidentified));
  };
  try {
    const DizevuProfile profile = resolveProfile(arguments, services);
    std::optional<std::string> sessionID = arguments.option("--session-id");
    if (quiet) {
      const std::string given = readHookInput(services);
      // Before a call of the reply tool: what Claude Code tells the hook is kept for the node, which
      // binds the reply by it; the conversation that is active does not change.
      const auto event = nlohmann::json::parse(given, nullptr, false);
      if (event.is_object() && event.value("hook_event_name", "") == "PreToolUse") {
        CorvaneProcessRunner::ClaudePreToolUseStore::keep(
            given, CorvaneProcessRunner::ClaudePreToolUseStore::folder(profile.stateRoot()));
        return CommandLineOutcome::silent(0);
      }
      if (!sessionID) sessionID = hookSessionIDIn(given);
    }
    // Codex names its task to the command; the Claude side is found from the caller's ancestry, and
    // the id only has to agree with it.
    const std::optional<std::string> explicitID = profile.name() == "codex" ? sessionID : std::nullopt;
    const auto endpoint = services.detectConversation(profile.name(), explicitID);
    if (!endpoint) return failed();
    if (sessionID && endpoint->conversationID() != lowercased(*sessionID)) return failed();
    services.conversationRoutes(profile)->bindLatest(*endpoint);
  } catch (...) {
    return failed();
  }
  return quiet ? CommandLineOutcome::silent(0)
               : CommandLineOutcome::success(std::string(CommandLineTexts::conversationActive));
}

CommandLineOutcome runInstallIntegration(const CommandLineArguments& arguments, const CommandLineServices& services) {
  const auto failed = CommandLineOutcome::failure(std::string(CommandLineTexts::installFailed));
  const auto raw = arguments.option("--provider");
  const auto provider = raw ? DevavuzIdevadid::aiIntegrationProvider(*raw) : std::nullopt;
  if (!provider) return failed;
  try {
    const auto bundle = services.bundle();
    if (!bundle) return failed;
    // The printed command is run by a shell; a path that could end its quotes is not printed.
    if (*provider == AIIntegrationProvider::codex &&
        bundle->executable.string().find_first_of("\"$`\\\n") != std::string::npos) {
      return failed;
    }
    const auto report = installIntegration(*provider, *bundle, services);
    // Codex's MCP entry is not written here: what is left to do is said, with its command.
    if (report.provider == AIIntegrationProvider::codex) {
      return CommandLineOutcome::success(CommandLineTexts::installCodexEntryLeft(bundle->executable));
    }
    return CommandLineOutcome::success(CommandLineTexts::installReady(report.provider));
  } catch (...) {
    return failed;
  }
}

}  // namespace RadedazAvu
