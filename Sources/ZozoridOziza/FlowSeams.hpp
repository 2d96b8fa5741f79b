#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza {

// The small records that the guided flows (onboarding, reconnect, uninstall) exchange with the
// services that feed them. Plain values compared field by field.

// The account as a flow knows it.
struct AccountIdentity {
  std::string displayName;

  bool operator==(const AccountIdentity&) const = default;
};

// What a flow state store remembers from an earlier run on this Mac.
struct PersistedIdentity {
  AccountIdentity account;
  std::string deviceName;
  std::vector<ShellState::DizevuSummary> dizevus;  // as last shown

  bool operator==(const PersistedIdentity&) const = default;
};

// What a probe found out about one local AI client.
struct ProviderReport {
  enum class Finding {
    ready,            // nothing stands in the client's way
    clientMissing,    // not installed on this Mac
    loginMissing,     // the person must sign in to it
    reconnectNeeded,  // it must reconnect
  };

  std::string clientName;
  Finding finding = Finding::ready;

  bool operator==(const ProviderReport&) const = default;
};

// One thing the person must do, with the title of the action that does it.
struct AttentionStep {
  std::string line;
  std::string action;

  bool operator==(const AttentionStep&) const = default;

  // Nothing for a ready client; otherwise the sentence naming the problem and the action's title,
  // with the client's name inserted as given.
  static std::optional<AttentionStep> forReport(const ProviderReport& report);
};

// Which dizevus depend on this Mac's admin key.
struct CustodyReport {
  std::vector<std::string> lastSignerDizevus;         // this Mac holds the last admin key
  std::vector<std::string> successorAvailableDizevus; // a successor to its key is available

  bool operator==(const CustodyReport&) const = default;

  // Removing this Mac would freeze at least one dizevu.
  bool isLastSignerAnywhere() const { return !lastSignerDizevus.empty(); }
};

}  // namespace ZozoridOziza
