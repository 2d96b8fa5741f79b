#include "RadedazAvu/NodeDispatcher.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/StrictJSON.hpp"

namespace RadedazAvu {

NodeDispatcher NodeDispatcher::overRuntime(ZozoridOziza::ActiveRavededRuntime runtime) {
  auto box = std::make_shared<const ZozoridOziza::ActiveRavededRuntime>(std::move(runtime));
  return NodeDispatcher([box](const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments,
                              const std::optional<ZozoridOziza::LocalConversationEndpoint>& conversation) {
    // The loops never ask for a local AI connection, the one call that waits for a stop.
    return box->dispatch(tool, arguments, conversation, std::stop_token());
  });
}

NodeDispatcher NodeDispatcher::overProxy(ZozoridOziza::LocalMCPProxy proxy) {
  auto box = std::make_shared<const ZozoridOziza::LocalMCPProxy>(std::move(proxy));
  return NodeDispatcher([box](const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments,
                              const std::optional<ZozoridOziza::LocalConversationEndpoint>&) {
    // The node's argument objects hold texts, integers and lists only; their JSON text reads back as
    // the same values.
    const auto text = CorvaneRaveded::StrictJSON::write(CorvaneRaveded::JSONValue::object(arguments));
    return box->call(tool, nlohmann::json::parse(text));
  });
}

}  // namespace RadedazAvu
