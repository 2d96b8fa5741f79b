/*
 * Turns a finding about a client into the sentence and action title to show, or nothing when the
 * client is ready.
 */
#include "ZozoridOziza/FlowSeams.hpp"

namespace ZozoridOziza {

std::optional<AttentionStep> AttentionStep::forReport(const ProviderReport& report) {
  const std::string& client = report.clientName;
  switch (report.finding) {
    case ProviderReport::Finding::ready:
      return std::nullopt;
    case ProviderReport::Finding::clientMissing:
      return AttentionStep{client + " isn't installed on this computer.", "Install " + client};
    case ProviderReport::Finding::loginMissing:
      return AttentionStep{client + " needs you to sign in.", "Sign in"};
    case ProviderReport::Finding::reconnectNeeded:
      return AttentionStep{client + " needs to reconnect.", "Continue"};
  }
  // Reached only if the finding holds a value outside the enumeration; it then counts as ready.
  return std::nullopt;
}

}  // namespace ZozoridOziza
