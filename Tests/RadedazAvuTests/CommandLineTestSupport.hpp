#pragma once

// In-process doubles of everything the command-line modes reach outside: a recording node client,
// a node host, a conversation detector, route stores in memory, an installer and a random source.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "RadedazAvu/CommandLineArguments.hpp"
#include "RadedazAvu/CommandLineOutcome.hpp"
#include "RadedazAvu/CommandLineServices.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"

namespace RadedazAvuTesting {

namespace fs = std::filesystem;
using nlohmann::json;

// A command line as the application receives it, its own name first.
inline RadedazAvu::CommandLineArguments args(std::vector<std::string> list) {
  list.insert(list.begin(), "RadedazAvu");
  return RadedazAvu::CommandLineArguments(std::move(list));
}

inline RadedazAvu::CommandLineOutcome failed(std::string_view text) {
  return RadedazAvu::CommandLineOutcome::failure(std::string(text));
}

struct NodeCall {
  fs::path root;
  double timeout = 0;
  ZozoridOziza::LocalMCPPeerRole role = ZozoridOziza::LocalMCPPeerRole::command;
  std::string tool;
  json arguments;
};

struct InstallCall {
  DevavuzIdevadid::AIIntegrationProvider provider;
  fs::path skillSource;
  fs::path executable;
  DevavuzIdevadid::AssistantHome home;
  fs::path supportRoot;
};

// The world as one test sets it up, and what the modes did to it.
struct FakeWorld {
  CorvaneTesting::TemporaryDirectory scratch{"corvane-cli"};
  std::optional<std::string> standardInput;  // nothing: reading fails
  // The answer of a node call, by the profile folder's name; absent profiles answer "ok".
  std::map<std::string, std::function<std::string(const NodeCall&)>> nodeAnswers;
  std::function<void()> serveStdio = [] {};
  std::function<void(const std::string&)> runWatcher = [](const std::string&) {
    throw std::runtime_error("watcher failed");
  };
  std::function<void()> runNode = [] { throw std::runtime_error("node failed"); };
  std::map<std::string, std::optional<ZozoridOziza::LocalConversationEndpoint>> detected;  // by profile
  std::function<void()> beforeBind = [] {};
  std::optional<RadedazAvu::BundleLocation> bundle;
  std::function<DevavuzIdevadid::AIIntegrationProvider(DevavuzIdevadid::AIIntegrationProvider)> install =
      [](DevavuzIdevadid::AIIntegrationProvider provider) { return provider; };
  bool randomFails = false;
  // Whether the tray application runs (nothing: cannot be told), and the profiles whose node's files
  // say it runs.
  std::optional<bool> applicationRunning = true;
  std::set<std::string> liveNodes;
  // The providers whose tool says that no one is logged in.
  std::set<CorvaneRaveded::AIProvider> loggedOut;
  // The executable each profile's live node runs, by profile; and the runs handed over to one.
  std::map<std::string, fs::path> nodeExecutables;
  std::vector<std::pair<fs::path, std::vector<std::string>>> handedOver;

  std::vector<NodeCall> calls;
  std::vector<std::string> profilesOpened;
  std::vector<std::pair<std::string, std::optional<std::string>>> detections;
  std::vector<std::string> watchedConversations;
  std::vector<std::string> hostWorkspaces;
  std::vector<std::stop_token> hostStops;  // what each node or watcher run was given to stop on
  std::vector<std::pair<fs::path, ZozoridOziza::LocalMCPPeerRole>> servedClients;
  std::vector<double> servedTimeouts;
  std::vector<InstallCall> installs;
  std::map<std::string, std::shared_ptr<ZozoridOziza::MemoryConversationRouteStore>> routes;

  fs::path home() const { return scratch / "home"; }
  // The folder's name under the scratch folder: a long one makes the node socket's path too long.
  std::string dataName = "data";
  fs::path dataRoot() const { return scratch / dataName; }
  fs::path configRoot() const { return scratch / "config"; }

  RadedazAvu::CommandLineServices services();
};

class FakeNodeClient final : public RadedazAvu::ProfileNodeClient {
 public:
  FakeNodeClient(FakeWorld& world, fs::path root, double timeout, ZozoridOziza::LocalMCPPeerRole role)
      : world_(world), root_(std::move(root)), timeout_(timeout), role_(role) {}

  std::string call(const std::string& tool, const json& arguments) const override {
    NodeCall call{root_, timeout_, role_, tool, arguments};
    world_.calls.push_back(call);
    const std::string profile = root_.parent_path().parent_path().filename().string();
    const auto answer = world_.nodeAnswers.find(profile);
    return answer == world_.nodeAnswers.end() ? std::string("ok") : answer->second(call);
  }
  void serveStdio() const override {
    world_.servedClients.emplace_back(root_, role_);
    world_.servedTimeouts.push_back(timeout_);
    world_.serveStdio();
  }
  void divertDiagnostics(std::function<void(std::string_view line)>) override {}

 private:
  FakeWorld& world_;
  fs::path root_;
  double timeout_;
  ZozoridOziza::LocalMCPPeerRole role_;
};

class FakeNodeHost final : public RadedazAvu::ProfileNodeHost {
 public:
  explicit FakeNodeHost(FakeWorld& world) : world_(world) {}
  void run(std::stop_token stop) override {
    world_.hostStops.push_back(std::move(stop));
    world_.runNode();
  }
  void runClaudeSessionWatcher(const std::string& conversationID, std::stop_token stop) override {
    world_.watchedConversations.push_back(conversationID);
    world_.hostStops.push_back(std::move(stop));
    world_.runWatcher(conversationID);
  }

 private:
  FakeWorld& world_;
};

inline RadedazAvu::CommandLineServices FakeWorld::services() {
  RadedazAvu::CommandLineServices services;
  services.readStandardInput = [this] {
    if (!standardInput) throw std::runtime_error("no input");
    return *standardInput;
  };
  services.homeDirectory = [this] { return home(); };
  services.applicationSupportDirectory = [this] { return dataRoot(); };
  services.configurationDirectory = [this] { return configRoot(); };
  services.openProfile = [this](const std::string& name) {
    profilesOpened.push_back(name);
    return ZozoridOziza::DizevuProfile(name, dataRoot());
  };
  services.nodeClient = [this](const fs::path& root, double timeout, ZozoridOziza::LocalMCPPeerRole role) {
    return std::unique_ptr<RadedazAvu::ProfileNodeClient>(std::make_unique<FakeNodeClient>(*this, root, timeout, role));
  };
  services.nodeHost = [this](const ZozoridOziza::DizevuProfile&, const std::string& workspace) {
    hostWorkspaces.push_back(workspace);
    return std::unique_ptr<RadedazAvu::ProfileNodeHost>(std::make_unique<FakeNodeHost>(*this));
  };
  services.detectConversation = [this](std::string_view profile, const std::optional<std::string>& explicitID) {
    detections.emplace_back(std::string(profile), explicitID);
    const auto found = detected.find(std::string(profile));
    return found == detected.end() ? std::nullopt : found->second;
  };
  services.conversationRoutes = [this](const ZozoridOziza::DizevuProfile& profile) {
    beforeBind();
    auto& store = routes[profile.name()];
    if (!store) store = std::make_shared<ZozoridOziza::MemoryConversationRouteStore>();
    return std::shared_ptr<ZozoridOziza::ConversationRouteStoring>(store);
  };
  services.bundle = [this] { return bundle; };
  services.install = [this](DevavuzIdevadid::AIIntegrationProvider provider, const fs::path& skillSource,
                            const fs::path& executable, const DevavuzIdevadid::AssistantHome& assistantHome,
                            const fs::path& supportRoot) {
    installs.push_back({provider, skillSource, executable, assistantHome, supportRoot});
    DevavuzIdevadid::AIIntegrationInstallReport report;
    report.provider = install(provider);
    return report;
  };
  services.providerLoggedOut = [this](CorvaneRaveded::AIProvider provider) { return loggedOut.contains(provider); };
  services.randomBytes = [this](std::size_t count) {
    if (randomFails) throw std::runtime_error("no randomness");
    CorvaneRaveded::Bytes bytes(count);
    for (std::size_t index = 0; index < count; ++index) bytes[index] = static_cast<std::uint8_t>(0xA0 + index);
    return bytes;
  };
  services.applicationRunning = [this] { return applicationRunning; };
  services.nodeIsLive = [this](const fs::path& root) {
    return liveNodes.contains(root.parent_path().parent_path().filename().string());
  };
  services.nodeExecutable = [this](const fs::path& root) -> std::optional<fs::path> {
    const auto found = nodeExecutables.find(root.parent_path().parent_path().filename().string());
    if (found == nodeExecutables.end()) return std::nullopt;
    return found->second;
  };
  // The real one does not return when the other copy runs; here it returns, as when it cannot run.
  services.runInstead = [this](const fs::path& executable, const std::vector<std::string>& arguments) {
    handedOver.emplace_back(executable, arguments);
  };
  return services;
}

}  // namespace RadedazAvuTesting
