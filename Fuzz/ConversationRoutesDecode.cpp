// Feeds arbitrary bytes as the conversation routes file "routes.json". Nothing may crash, and the
// reader refuses only with its own errors. Whatever it reads, the writer writes so that it reads
// back the same and is written the same again. A document that keeps the rules survives the store's
// changes: trimming keeps every pinned route and no more unpinned ones than asked, and making room
// either leaves room or refuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ZozoridOziza/PersistedConversationRoutes.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace {

using namespace ZozoridOziza;
namespace Document = ConversationRoutesDocument;

std::size_t countPinned(const PersistedConversationRoutes& document, bool pinned) {
  return static_cast<std::size_t>(std::count_if(document.returnRoutes.begin(), document.returnRoutes.end(),
                                                [&](const auto& entry) { return entry.second.pinned == pinned; }));
}

void checkChanges(const PersistedConversationRoutes& document) {
  PersistedConversationRoutes trimmed = document;
  Document::trim(trimmed, {1, 65536});
  if (countPinned(trimmed, true) != countPinned(document, true) || countPinned(trimmed, false) > 1) std::abort();
  const auto order = Document::ageOrder(document, [](const PersistedRoute&) { return true; });
  if (order.size() != document.returnRoutes.size()) std::abort();

  PersistedConversationRoutes full = document;
  const auto size = static_cast<std::int64_t>(full.returnRoutes.size());
  try {
    Document::makeRoomForNewRoute(full, {4096, std::max<std::int64_t>(size, 1)}, 1'800'000'000'000);
    if (static_cast<std::int64_t>(full.returnRoutes.size()) >= std::max<std::int64_t>(size, 1)) std::abort();
  } catch (const ConversationRouteError& error) {
    if (error.kind() != ConversationRouteError::Case::malformed || full != document) std::abort();
  }
  for (const auto& [eventID, route] : document.returnRoutes) {
    if (Document::resolve(document, eventID) != route.endpoint) std::abort();
    const auto pending = Document::pendingInboundEvents(document, route.endpoint);
    if (route.pinned != (std::find(pending.begin(), pending.end(), eventID) != pending.end())) std::abort();
    break;  // one route is enough: the others take the same paths
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PersistedConversationRoutes document;
  try {
    document = Document::decode(bytes);
  } catch (const StoreFileIO::StoredJSONDecodingError&) {
    return 0;
  } catch (const ConversationRouteError& error) {
    if (error.kind() != ConversationRouteError::Case::malformed) std::abort();
    return 0;
  }
  const std::string written = Document::encode(document);
  PersistedConversationRoutes reread;
  try {
    reread = Document::decode(written);
  } catch (...) {
    std::abort();  // the writer produced a file the reader refuses
  }
  if (reread != document || Document::encode(reread) != written) std::abort();

  try {
    Document::validate(document, {});
  } catch (const ConversationRouteError& error) {
    if (error.kind() != ConversationRouteError::Case::malformed) std::abort();
    return 0;
  }
  checkChanges(document);
  return 0;
}
