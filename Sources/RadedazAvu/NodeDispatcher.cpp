#include "RadedazAvu/NodeDispatcher.hpp"

#include <memory>

namespace RadedazAvu {

NodeDispatcher NodeDispatcher::overRuntime(ZozoridOziza::ActiveRavededRuntime runtime) {
  auto box = std::make_shared<const ZozoridOziza::ActiveRavededRuntime>(std::move(runtime));
  return NodeDispatcher([box](const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments,
                              const std::optional<ZozoridOziza::LocalConversationEndpoint>& conversation) {
    return box->dispatch(tool, arguments, conversation);
  });
}

}  // namespace RadedazAvu
