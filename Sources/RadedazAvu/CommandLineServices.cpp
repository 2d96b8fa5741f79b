#include "RadedazAvu/CommandLineServices.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "RadedazAvu/ApplicationInstance.hpp"
#include "RadedazAvu/BundleResources.hpp"
#include "RadedazAvu/CommandLineModes.hpp"
#include "RadedazAvu/CommandLineOutcome.hpp"
#include "RadedazAvu/DizevuNode.hpp"
#include "RadedazAvu/NodeServiceMark.hpp"
#include "RadedazAvu/ProviderAvailabilityProbe.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/CurrentConversationDetector.hpp"
#include "ZozoridOziza/LocalMCPProxy.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace RadedazAvu {

namespace {

using ZozoridOziza::DizevuProfile;

// Whether the person paused Corvane here, as the application reads it at each decision: its nodes
// do not run then.
bool participationPaused() {
  const ZozoridOziza::UserDefaults defaults;
  return !defaults.flag(ZozoridOziza::UserDefaults::participationEnabledKey, true) ||
         defaults.flag(ZozoridOziza::UserDefaults::dizevuPausedKey, false);
}

// The account and device signed in now, as the credentials of the profiles at `stateRoots` name them
// (the application's own profile, and the profile "claude" whose node it serves for the same
// account); none when none is, or a sign-out is under way. What a call belongs to.
std::optional<std::string> signedInAt(const std::vector<std::filesystem::path>& stateRoots) {
  std::string devices;
  for (const auto& root : stateRoots) {
    try {
      if (ZozoridOziza::PendingSignOut::pending(root)) continue;
      const auto identity = CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(root / "credentials").load().identity;
      devices += root.string() + "=" + identity.accountID + "-" + identity.deviceID + "\n";
    } catch (...) {
      // Nobody signed in there, or the files cannot be read: nothing of that profile.
    }
  }
  if (devices.empty()) return std::nullopt;
  return devices;
}

std::vector<std::filesystem::path> signedInStateRoots(const std::filesystem::path& support,
                                                      const std::optional<std::filesystem::path>& own) {
  std::vector<std::filesystem::path> roots;
  if (own) roots.push_back(*own);
  for (const char* name : {"codex", "claude"}) {
    const auto root = ZozoridOziza::DizevuProfile(name, support).stateRoot();
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
  return roots;
}

// The local MCP proxy on a profile's socket directory, without a capability.
class ProxyNodeClient final : public ProfileNodeClient {
 public:
  ProxyNodeClient(const std::filesystem::path& root, double timeout, ZozoridOziza::LocalMCPPeerRole role)
      : proxy_(root, timeout, role, std::nullopt) {
    // An assistant's tool call that finds no node waits only for nodes the running application is
    // serving (starting them, or again a moment after a registration came or went, as right after a
    // connect command), as its mark says; signed out, paused, quitting or closed, none is coming, and
    // the call is answered at once with the reason.
    proxy_.nodeMayReturn = [] {
      const auto support = CorvaneRaveded::PlatformPaths::applicationSupportDirectory();
      return ApplicationInstance::running(support) == true && !participationPaused() &&
             NodeServiceMark::read(support / "Corvane") == NodeServiceMark::State::serving;
    };
    // A call repeated for a node that comes back is carried out only by the node of the account and
    // device signed in when it began.
    proxy_.signedIn = [stateRoots = signedInStateRoots(CorvaneRaveded::PlatformPaths::applicationSupportDirectory(),
                                                       root.parent_path())] { return signedInAt(stateRoots); };
    proxy_.signedOutText = std::string(NodeServiceMark::signedOutText);
    proxy_.nodeAbsence = []() -> std::optional<std::string> {
      try {
        const auto support = CorvaneRaveded::PlatformPaths::applicationSupportDirectory();
        const auto running = ApplicationInstance::running(support);
        if (running == false) return std::string(CommandLineTexts::healthCheckApplicationClosed);
        if (running != true) return std::nullopt;
        const auto mark = NodeServiceMark::read(support / "Corvane");
        if (mark == NodeServiceMark::State::signedOut) return std::string(NodeServiceMark::signedOutText);
        if (mark == NodeServiceMark::State::closing) return std::string(NodeServiceMark::closingText);
        if (participationPaused()) return std::string(NodeServiceMark::pausedText);
      } catch (...) {
      }
      return std::nullopt;
    };
  }
  std::string call(const std::string& tool, const nlohmann::json& arguments) const override {
    return proxy_.call(tool, arguments);
  }
  std::string callAwaitingNode(const std::string& tool, const nlohmann::json& arguments) const override {
    return proxy_.callAwaitingNode(tool, arguments);
  }
  void serveStdio() const override { proxy_.serveStdio(); }
  void divertDiagnostics(std::function<void(std::string_view line)> sink) override {
    proxy_.diagnostics = std::move(sink);
  }

 private:
  ZozoridOziza::LocalMCPProxy proxy_;
};

// The profile node of this process. It runs until it fails or a termination signal stops it.
class DizevuNodeHost final : public ProfileNodeHost {
 public:
  DizevuNodeHost(const DizevuProfile& profile, const std::string& workspace)
      : node_(profile, workspace, DizevuNodeEnvironment::commandLine(MessageSoundFeedback::shared())) {}
  void run(std::stop_token stop) override { node_.run(std::move(stop)); }
  void runClaudeSessionWatcher(const std::string& conversationID, std::stop_token stop) override {
    node_.runClaudeSessionWatcher(conversationID, std::move(stop));
  }

 private:
  DizevuNode node_;
};

std::optional<BundleLocation> runningBundle() {
  std::error_code error;
  const auto executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  const auto resources = BundleResources::directory();
  if (resources.empty() || !std::filesystem::is_directory(resources, error)) return std::nullopt;
  return BundleLocation{executable, resources};
}

}  // namespace

CommandLineServices CommandLineServices::system() {
  CommandLineServices services;
  services.readStandardInput = [] { return readAll(STDIN_FILENO); };
  services.homeDirectory = [] { return CorvaneRaveded::PlatformPaths::homeDirectory(); };
  services.applicationSupportDirectory = [] { return CorvaneRaveded::PlatformPaths::applicationSupportDirectory(); };
  services.configurationDirectory = [] { return CorvaneRaveded::PlatformPaths::configurationDirectory(); };
  // No root: the profile lives under the user's own application data folder.
  services.openProfile = [](const std::string& name) { return DizevuProfile(name); };
  services.nodeClient = [](const std::filesystem::path& root, double timeout, ZozoridOziza::LocalMCPPeerRole role) {
    return std::unique_ptr<ProfileNodeClient>(std::make_unique<ProxyNodeClient>(root, timeout, role));
  };
  services.nodeHost = [](const DizevuProfile& profile, const std::string& workspace) {
    return std::unique_ptr<ProfileNodeHost>(std::make_unique<DizevuNodeHost>(profile, workspace));
  };
  services.detectConversation = [](std::string_view profileName, const std::optional<std::string>& explicitID) {
    return ZozoridOziza::CurrentConversationDetector::detect(profileName, explicitID);
  };
  services.conversationRoutes = [](const DizevuProfile& profile) {
    return std::shared_ptr<ZozoridOziza::ConversationRouteStoring>(profile.conversationRoutes());
  };
  services.bundle = runningBundle;
  services.install = [](DevavuzIdevadid::AIIntegrationProvider provider, const std::filesystem::path& skillSource,
                        const std::filesystem::path& executable, const DevavuzIdevadid::AssistantHome& home,
                        const std::filesystem::path& supportRoot) {
    return DevavuzIdevadid::AIIntegrationInstaller().install(provider, skillSource, executable, home, supportRoot);
  };
  services.providerLoggedOut = [](CorvaneRaveded::AIProvider provider) {
    return ProviderAvailabilityProbe(
               ProviderAvailabilityProbe::standardEnvironment(CorvaneRaveded::PlatformPaths::homeDirectory()))
        .measure(provider)
        .loggedOut;
  };
  services.randomBytes = [](std::size_t count) { return CorvaneRaveded::WireCrypto::secureRandom(count); };
  services.progress = [](std::string_view text) {
    // One write of the whole line, so that the outcome written later never lands inside it.
    const std::string line = std::string(text) + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t count = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
  };
  services.pause = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
  services.applicationRunning = [] {
    return ApplicationInstance::running(CorvaneRaveded::PlatformPaths::applicationSupportDirectory());
  };
  services.signedIn = [] {
    return signedInAt(signedInStateRoots(CorvaneRaveded::PlatformPaths::applicationSupportDirectory(), std::nullopt));
  };
  services.nodeIsLive = [](const std::filesystem::path& root) { return ZozoridOziza::LocalMCPNodeReadiness::isLive(root); };
  services.nodeExecutable = [](const std::filesystem::path& root) -> std::optional<std::filesystem::path> {
    if (!ZozoridOziza::LocalMCPNodeReadiness::isLive(root)) return std::nullopt;
    const auto identity = ZozoridOziza::LocalMCPRPCSocket::expectedIdentity(root);
    if (!identity) return std::nullopt;
    const auto path = ZozoridOziza::LocalMCPRPCSocket::processPath(identity->pid);
    if (!path) return std::nullopt;
    return std::filesystem::path(*path);
  };
  services.runInstead = [](const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    if (::getenv(std::string(copyHandOverMark).c_str()) != nullptr) return;
    std::vector<std::string> list = arguments;
    if (list.empty()) list.emplace_back();
    list.front() = executable.string();
    std::vector<char*> argv;
    for (auto& argument : list) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::setenv(std::string(copyHandOverMark).c_str(), "1", 1) != 0) return;
    ::execv(executable.c_str(), argv.data());
    ::unsetenv(std::string(copyHandOverMark).c_str());
  };
  return services;
}

}  // namespace RadedazAvu
