/*
 * Derives a fixed conversation endpoint from a stored registration and recognises it again later.
 * Building and matching go through the same provider choice and the same id derivation, so the two
 * agree without keeping any state between calls.
 */
#include "RadedazAvu/BackgroundEndpoint.hpp"

#include "DevavuzIdevadid/ModelEngine.hpp"

namespace RadedazAvu::BackgroundEndpoint {

std::string conversationID(std::string_view aiID) {
  // Equal AI ids give equal digests and so the same conversation id in every process and run. With
  // another prefix, isOf would no longer match endpoints made before the change.
  const std::string digest = DevavuzIdevadid::InvocationIdentity::sha256Hex("background:" + std::string(aiID));
  return DevavuzIdevadid::InvocationIdentity::stableMessageID(digest).lowercaseString();
}

namespace {

ZozoridOziza::LocalConversationProvider backgroundProviderOf(const CorvaneRaveded::StoredMCPRegistration& registration) {
  return registration.provider == CorvaneRaveded::AIProvider::claude ? ZozoridOziza::LocalConversationProvider::claude
                                                                     : ZozoridOziza::LocalConversationProvider::codex;
}

}  // namespace

ZozoridOziza::LocalConversationEndpoint make(const CorvaneRaveded::StoredMCPRegistration& registration,
                                             const std::filesystem::path& stateRoot, std::uint64_t observedAt) {
  return ZozoridOziza::LocalConversationEndpoint(backgroundProviderOf(registration), conversationID(registration.aiID),
                                                 stateRoot.string(), std::string(label), observedAt, std::nullopt);
}

bool isOf(const ZozoridOziza::LocalConversationEndpoint& endpoint,
          const CorvaneRaveded::StoredMCPRegistration& registration) {
  return endpoint.provider() == backgroundProviderOf(registration) &&
         endpoint.conversationID() == conversationID(registration.aiID);
}

bool namesCodexTask(const ZozoridOziza::LocalConversationEndpoint& endpoint) {
  // A background endpoint of a non-Claude registration passes the provider test, so the label
  // comparison is what turns it away.
  return endpoint.provider() == ZozoridOziza::LocalConversationProvider::codex && endpoint.label() != label &&
         endpoint.label() != interactiveCodexLabel;
}

}  // namespace RadedazAvu::BackgroundEndpoint
