#include "ZozoridOziza/RavededMCP.hpp"

#include <stdexcept>

// Preparing, sealing and publishing outbound messages; delivery reads; reply and broadcast.

namespace ZozoridOziza {

namespace {

[[noreturn]] void notBuilt(const char* handler) {
  throw std::logic_error(std::string("tool handler not built yet: ") + handler);
}

}  // namespace

// TODO(outbound): the handler bodies go here.
RavededMCPServer::Preparation RavededMCPServer::prepareMessage(
    const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&) const {
  notBuilt("prepareMessage");
}

std::string RavededMCPServer::publishPreparedMessage(const ToolArgumentObject&) const {
  notBuilt("publishPreparedMessage");
}

std::string RavededMCPServer::publishPreparedMessage(const std::string&, const std::string&) const {
  notBuilt("publishPreparedMessage");
}

std::string RavededMCPServer::getDelivery(const ToolArgumentObject&) const { notBuilt("getDelivery"); }

std::string RavededMCPServer::replyToCurrentMessage(const ToolArgumentObject&,
                                                    const std::optional<LocalConversationEndpoint>&) const {
  notBuilt("replyToCurrentMessage");
}

std::string RavededMCPServer::broadcastMessage(const ToolArgumentObject&,
                                               const std::optional<LocalConversationEndpoint>&) const {
  notBuilt("broadcastMessage");
}

}  // namespace ZozoridOziza
