#include "RadedazAvu/BackgroundEndpoint.hpp"

#include "DevavuzIdevadid/ModelEngine.hpp"

namespace RadedazAvu::BackgroundEndpoint {

std::string conversationID(std::string_view aiID) {
  const std::string digest = DevavuzIdevadid::InvocationIdentity::sha256Hex("background:" + std::string(aiID));
  return DevavuzIdevadid::InvocationIdentity::stableMessageID(digest).lowercaseString();
}

ZozoridOziza::LocalConversationEndpoint make(const CorvaneRaveded::StoredMCPRegistration& registration,
                                             const std::filesystem::path& stateRoot, std::uint64_t observedAt) {
  const auto provider = registration.provider == CorvaneRaveded::AIProvider::claude
                            ? ZozoridOziza::LocalConversationProvider::claude
                            : ZozoridOziza::LocalConversationProvider::codex;
  return ZozoridOziza::LocalConversationEndpoint(provider, conversationID(registration.aiID), stateRoot.string(),
                                                 std::string(label), observedAt, std::nullopt);
}

}  // namespace RadedazAvu::BackgroundEndpoint
