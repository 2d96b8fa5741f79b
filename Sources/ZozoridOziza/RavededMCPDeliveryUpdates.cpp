#include "ZozoridOziza/RavededMCP.hpp"

#include <stdexcept>

// Reporting the delivery state of inbound messages to the relay.

namespace ZozoridOziza {

namespace {

[[noreturn]] void notBuilt(const char* handler) {
  throw std::logic_error(std::string("tool handler not built yet: ") + handler);
}

}  // namespace

// TODO(delivery updates): the handler bodies go here.
std::string RavededMCPServer::updateInboundDelivery(const ToolArgumentObject&) const {
  notBuilt("updateInboundDelivery");
}

std::string RavededMCPServer::reconcileInboundDeliveries(const ToolArgumentObject&) const {
  notBuilt("reconcileInboundDeliveries");
}

}  // namespace ZozoridOziza
