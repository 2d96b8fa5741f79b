/*
 * Builds endpoints and whole route documents from small numbers, so that store tests can write
 * expected values briefly. Tests vary one argument of an endpoint and leave the rest at its
 * defaults, which keeps two endpoints of the same number on the same coordinate.
 */
#pragma once

#include <cstdint>
#include <string>

#include "StoreTestSupport.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/PersistedConversationRoutes.hpp"

namespace ZozoridOziza::RouteTesting {

// A lower-case conversation UUID from a small number.
inline std::string conversationID(unsigned number) {
  std::string digits = std::to_string(number);
  // The number 12 gives ten zeros and then 12. An unsigned of 32 bits has at most ten digits, so
  // the padding length cannot go below zero.
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

inline LocalConversationEndpoint endpoint(unsigned conversation, std::uint64_t observedAt = 1,
                                          const std::string& label = "Esta conversación",
                                          LocalConversationProvider provider = LocalConversationProvider::claude,
                                          const std::string& workspace = "/home/ana/proyecto") {
  return LocalConversationEndpoint(provider, conversationID(conversation), workspace, label, observedAt, std::nullopt);
}

// A document of `count` routes of one conversation, event ids hexID(0..count-1), assigned at
// `firstAssignedAt` + index, pinned as `pinnedAt` tells.
template <class Pinned>
PersistedConversationRoutes documentWithRoutes(std::size_t count, std::uint64_t firstAssignedAt, Pinned pinnedAt) {
  PersistedConversationRoutes document;
  // Provider and workspace differ from the defaults of endpoint(), so these filler routes do not
  // mix with a default endpoint's.
  const auto shared = LocalConversationEndpoint(LocalConversationProvider::codex, conversationID(9), "/w", "l", 1,
                                                std::nullopt);
  for (std::size_t index = 0; index < count; ++index) {
    document.returnRoutes.insert_or_assign(StoreTesting::hexID(static_cast<unsigned>(index)),
                                           PersistedRoute{shared, firstAssignedAt + index, pinnedAt(index)});
  }
  return document;
}

}  // namespace ZozoridOziza::RouteTesting
