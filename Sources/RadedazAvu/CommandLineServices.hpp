#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "DevavuzIdevadid/AIIntegrationInstall.hpp"
#include "DevavuzIdevadid/AssistantHome.hpp"
#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"

namespace RadedazAvu {

// The client of a profile's running node that the command-line modes use: one call, or an MCP
// server on standard input and output that forwards every call. LocalMCPProxy in the system.
class ProfileNodeClient {
 public:
  virtual ~ProfileNodeClient() = default;
  // The node's result text. Fails with LocalMCPRPCError when the node cannot be reached, refuses
  // the caller or fails while carrying the call out.
  virtual std::string call(const std::string& tool, const nlohmann::json& arguments) const = 0;
  // `call`, looked for again for a while where the node is away and the running application serves
  // it again (LocalMCPProxy::callAwaitingNode); by default `call` alone.
  virtual std::string callAwaitingNode(const std::string& tool, const nlohmann::json& arguments) const {
    return call(tool, arguments);
  }
  // Returns when standard input ends; fails when the server cannot run.
  virtual void serveStdio() const = 0;
  // Where the lines that name a refused check go instead of standard error.
  virtual void divertDiagnostics(std::function<void(std::string_view line)> sink) = 0;
};

// A profile node that runs inside this process. DizevuNode in the system. Neither operation returns
// while its node runs; each ends by throwing (a cancellation error once `stop` was requested).
class ProfileNodeHost {
 public:
  virtual ~ProfileNodeHost() = default;
  virtual void run(std::stop_token stop) = 0;
  virtual void runClaudeSessionWatcher(const std::string& conversationID, std::stop_token stop) = 0;
};

// Where the running executable and its resources are.
struct BundleLocation {
  std::filesystem::path executable;
  std::filesystem::path resources;  // holds "corvane-skill/SKILL.md"
};

// The environment variable that marks a connect command started by another copy's, which handed
// over to the copy the application runs.
inline constexpr std::string_view copyHandOverMark = "CORVANE_HANDED_OVER_FROM_ANOTHER_COPY";

// Everything the command-line modes reach outside the process, so that tests can give their own.
// `system()` gives the real ones.
struct CommandLineServices {
  // Standard input up to its end (at most 1 MiB; more fails with StandardInputError).
  std::function<std::string()> readStandardInput;
  // The user's home directory; throws when there is none.
  std::function<std::filesystem::path()> homeDirectory;
  // The folder that stands for Application Support (the profiles and the install journal live in its
  // "Corvane"); $XDG_DATA_HOME or "<home>/.local/share".
  std::function<std::filesystem::path()> applicationSupportDirectory;
  // The per-user configuration root that holds the Claude desktop app's folder; $XDG_CONFIG_HOME or
  // "<home>/.config".
  std::function<std::filesystem::path()> configurationDirectory;
  // Opens a profile by name; throws RavededRuntimeError::malformedAuthorityIdentifier for a bad name.
  std::function<ZozoridOziza::DizevuProfile(const std::string& name)> openProfile;
  // A client on a profile's "rpc" directory with a time-out in seconds and the caller's role.
  std::function<std::unique_ptr<ProfileNodeClient>(const std::filesystem::path& rpcRoot, double timeoutSeconds,
                                                   ZozoridOziza::LocalMCPPeerRole role)>
      nodeClient;
  // A profile node of this process for the profile, with its workspace folder.
  std::function<std::unique_ptr<ProfileNodeHost>(const ZozoridOziza::DizevuProfile& profile,
                                                 const std::string& workspace)>
      nodeHost;
  // The conversation the calling process runs in.
  std::function<std::optional<ZozoridOziza::LocalConversationEndpoint>(
      std::string_view profileName, const std::optional<std::string>& explicitConversationID)>
      detectConversation;
  // The profile's conversation route store.
  std::function<std::shared_ptr<ZozoridOziza::ConversationRouteStoring>(const ZozoridOziza::DizevuProfile& profile)>
      conversationRoutes;
  // The running executable and its resource folder, or nothing when either cannot be found.
  std::function<std::optional<BundleLocation>()> bundle;
  // Installs one assistant's integration (AIIntegrationInstaller::install in the system).
  std::function<DevavuzIdevadid::AIIntegrationInstallReport(
      DevavuzIdevadid::AIIntegrationProvider provider, const std::filesystem::path& skillSource,
      const std::filesystem::path& executable, const DevavuzIdevadid::AssistantHome& home,
      const std::filesystem::path& supportRoot)>
      install;
  // Whether the assistant's command-line tool of a provider says that no one is logged in to it (the
  // availability probe's login probe); false when it cannot tell. Without it nothing is asked.
  std::function<bool(CorvaneRaveded::AIProvider provider)> providerLoggedOut;
  // Bytes from the system's random source; throws when the source fails.
  std::function<CorvaneRaveded::Bytes(std::size_t count)> randomBytes;
  // Whether the tray application runs for this user's data folder, told by its lock without
  // connecting (which a sandbox may forbid); none when it cannot be told.
  std::function<std::optional<bool>()> applicationRunning;
  // The account and device signed in now on this computer, as one text; none when nobody is, a
  // sign-out is under way, or it cannot be read. A call waits for the nodes again only while the same
  // are signed in as when it began. Without it nothing is checked.
  std::function<std::optional<std::string>()> signedIn;
  // Writes a line to standard error at once, while the mode goes on (an assistant reads both streams
  // of a command; its standard output stays the outcome's); none where nothing is said before the
  // mode's end.
  std::function<void(std::string_view line)> progress;
  // How long a join through an invitation goes unanswered before the connect mode says that it may
  // be waiting for the inviter's admission.
  std::chrono::milliseconds joinWaitNoticeDelay{10000};
  // Waits a while before a call is tried again; none where the mode must not wait (it then tries once).
  std::function<void(std::chrono::milliseconds)> pause;
  // Whether a live node owns a profile's rpc folder, told by its files alone.
  std::function<bool(const std::filesystem::path& rpcRoot)> nodeIsLive;
  // The executable file a profile's live node runs, told by its ready record and the process it
  // names; none when no live node owns the folder or its file cannot be seen.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& rpcRoot)> nodeExecutable;
  // Runs `executable` in place of this process with the same arguments (the program's path replaced)
  // and a mark that this process already handed over, so that the other copy never hands back.
  // Returns only when it cannot: the mark is there, or the file cannot run.
  std::function<void(const std::filesystem::path& executable, const std::vector<std::string>& arguments)> runInstead;

  static CommandLineServices system();
};

}  // namespace RadedazAvu
