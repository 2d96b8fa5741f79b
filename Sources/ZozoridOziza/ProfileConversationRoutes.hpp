#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace ZozoridOziza {

class ConversationRouteStoring;

// The conversation-route store of one profile's "conversations" directory, with the profile's caps.
// Empty while a build has no route store: the tool server then records no outbound routes and judges
// a reply by the caller's own conversation, as it does for any runtime without one.
std::shared_ptr<ConversationRouteStoring> makeConversationRouteStore(const std::filesystem::path& root,
                                                                     std::size_t maximumRetainedUnpinnedRoutes,
                                                                     std::size_t maximumStoredRoutes);

}  // namespace ZozoridOziza
