#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/FileConversationRouteStore.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"

namespace ZozoridOziza {

// One assistant provider's share of this computer's relay state: credentials, stores, node socket,
// invocation ledger and conversation routes, all in one owner-only tree under
// <application data>/Corvane/profiles/<name>. This type alone decides where profile data lives;
// it creates no directory and opens no file (the stores create and check their directories on use).
class DizevuProfile {
 public:
  static constexpr std::size_t maximumNameLength = 32;

  // Throws RavededRuntimeError::malformedAuthorityIdentifier for a name that is empty, longer than
  // 32 bytes or holds anything but "a"-"z", "0"-"9" and "-". Without a root, the user's application
  // data directory (PlatformPaths), whose lookup failure passes through.
  explicit DizevuProfile(std::string_view name,
                         const std::optional<std::filesystem::path>& applicationSupportRoot = std::nullopt);

  // "codex", "claude" or "ollama-beta".
  static std::string_view name(CorvaneRaveded::AIProvider provider);
  static bool isValidName(std::string_view name);

  const std::string& name() const { return name_; }
  // <application data>/Corvane/profiles/<name>.
  const std::filesystem::path& root() const { return root_; }
  bool matches(CorvaneRaveded::AIProvider provider) const { return name_ == name(provider); }

  // <application data>/Corvane/profiles: the directory of every provider profile.
  std::filesystem::path profilesDirectory() const { return root_.parent_path(); }
  // <application data>/Corvane: the application's directory, with the stores all profiles share.
  std::filesystem::path applicationDirectory() const { return profilesDirectory().parent_path(); }

  std::filesystem::path stateRoot() const { return root_ / "v1"; }
  std::filesystem::path credentialsRoot() const { return stateRoot() / "credentials"; }
  std::filesystem::path messagesRoot() const { return stateRoot() / "messages"; }
  std::filesystem::path rostersRoot() const { return stateRoot() / "rosters"; }
  std::filesystem::path registrationRoot() const { return stateRoot() / "registration"; }
  std::filesystem::path removedAIRoot() const { return stateRoot() / "removed-ais"; }
  std::filesystem::path confirmedRemovalRoot() const { return stateRoot() / "confirmed-removals"; }
  std::filesystem::path joinRoot() const { return stateRoot() / "local-ai-joins"; }
  std::filesystem::path creationRoot() const { return stateRoot() / "dizevu-creations"; }
  std::filesystem::path authorityRoot() const { return stateRoot() / "authority"; }
  std::filesystem::path conversationRoot() const { return stateRoot() / "conversations"; }
  std::filesystem::path outboundRequestRoot() const { return stateRoot() / "outbound-requests"; }
  std::filesystem::path deliveryTrackingRoot() const { return stateRoot() / "deliveries"; }
  std::filesystem::path deliveryUpdateRoot() const { return stateRoot() / "delivery-updates"; }
  std::filesystem::path ledgerRoot() const { return stateRoot() / "invocations"; }
  std::filesystem::path rpcRoot() const { return stateRoot() / "rpc"; }
  std::filesystem::path unansweredCallsRoot() const { return stateRoot() / "unanswered-calls"; }
  std::filesystem::path replyCustodyRoot() const { return stateRoot() / "reply-custody"; }
  std::filesystem::path watchersRoot() const { return stateRoot() / "watchers"; }
  std::filesystem::path workerSandboxesRoot() const { return stateRoot() / "worker-sandboxes"; }
  // S/"rejected-envelopes": the rejected-envelope stores of the accounts that use the profile, each
  // in a folder of its owner's name (AccountRecords::ownerFolderName), so that what a process of an
  // account that signed out still writes there is never read by the next.
  std::filesystem::path rejectedEnvelopeRoot() const { return stateRoot() / "rejected-envelopes"; }
  // <application data>/Corvane/rejected-envelopes: where an earlier release kept the rejected
  // envelopes of every profile and account in one store. No runtime reads it; it goes aside with the
  // profile's records.
  std::filesystem::path sharedRejectedEnvelopeRoot() const { return applicationDirectory() / "rejected-envelopes"; }
  // The folders outside the profile's state root that go aside with its records, by the names they
  // take in the set-aside folder.
  std::vector<AccountRecords::OutsideFolder> outsideAccountFolders() const {
    return {{"shared-rejected-envelopes", sharedRejectedEnvelopeRoot()}};
  }

  // A new catalog store over S/"registration" at every call.
  std::shared_ptr<CorvaneRaveded::FileMCPRegistrationStore> registrationStore() const;
  // A new route store over S/"conversations" at every call; the route store's own lock keeps the
  // copies consistent.
  std::shared_ptr<FileConversationRouteStore> conversationRoutes() const;
  // The profile's store of prepared outbound requests, with its caps and retention.
  std::shared_ptr<FileOutboundRequestStore> outboundRequests() const;

  // What the composition takes from outside besides the profile's tree: tests give a client factory
  // that trusts their relay, their own preferences file and clock. Empty members take the system's.
  struct RuntimeOptions {
    RavededRuntimeCoordinator::ClientFactory clientFactory;
    std::shared_ptr<const UserDefaults> defaults;
    RavededRuntimeCoordinator::Clock now;
  };

  // The composition root of the profile: every store over the profile's tree with its caps, the
  // functions that reach other provider profiles' liveness files and conversation routes, and a new
  // coordinator holding them. Each call gives a new coordinator with new store objects; no file is
  // touched.
  std::shared_ptr<RavededRuntimeCoordinator> coordinator(RavededRuntimeCoordinator::DiagnosticSink diagnosticSink = {},
                                                         RuntimeOptions options = {}) const;

  // Caps of the profile's stores.
  static constexpr std::int64_t maximumOutboundRequestFileBytes = 25165824;      // 24 MiB
  static constexpr std::int64_t maximumOutboundRequestTotalBytes = 536870912;    // 512 MiB
  static constexpr std::uint64_t outboundRequestRetentionSeconds = 604800;       // 7 days
  static constexpr std::int64_t maximumDeliveryTrackingFileBytes = 131072;       // 128 KiB
  static constexpr std::int64_t maximumDeliveryUpdateFileBytes = 131072;         // 128 KiB

  bool operator==(const DizevuProfile&) const = default;

 private:
  std::string name_;
  std::filesystem::path root_;
};

}  // namespace ZozoridOziza
