#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/LocalMCPProxy.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace RadedazAvu {

// The one function through which every tool call of a node's inbox loops goes: a tool name, its
// argument object and the conversation the call is made in; the tool's result text back, or the
// tool's error thrown unchanged. A plain value; copies share what they call.
struct NodeDispatcher {
  using Call = std::function<std::string(const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments,
                                         const std::optional<ZozoridOziza::LocalConversationEndpoint>& conversation)>;

  Call call;

  NodeDispatcher() = default;
  explicit NodeDispatcher(Call function) : call(std::move(function)) {}

  // Straight into the runtime's dispatch; every copy shares the one runtime.
  static NodeDispatcher overRuntime(ZozoridOziza::ActiveRavededRuntime runtime);
  // Through the local RPC to the node that serves the profile. The conversation is not sent: across
  // the RPC the node's authorizer decides the caller's conversation itself.
  static NodeDispatcher overProxy(ZozoridOziza::LocalMCPProxy proxy);

  std::string operator()(const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments,
                         const std::optional<ZozoridOziza::LocalConversationEndpoint>& conversation = std::nullopt) const {
    return call(tool, arguments, conversation);
  }
};

}  // namespace RadedazAvu
