#include "ZozoridOziza/ProfileConversationRoutes.hpp"

namespace ZozoridOziza {

// TODO(conversation routes): a FileConversationRouteStore over the root with these caps.
std::shared_ptr<ConversationRouteStoring> makeConversationRouteStore(const std::filesystem::path&, std::size_t,
                                                                     std::size_t) {
  return nullptr;
}

}  // namespace ZozoridOziza
