#include "ZozoridOziza/RavededMCP.hpp"

#include <stdexcept>

// Acknowledging imported messages and revoking a device.

namespace ZozoridOziza {

namespace {

[[noreturn]] void notBuilt(const char* handler) {
  throw std::logic_error(std::string("tool handler not built yet: ") + handler);
}

}  // namespace

// TODO(acknowledgement): the handler bodies go here.
std::string RavededMCPServer::acknowledge(const ToolArgumentObject&) const { notBuilt("acknowledge"); }

std::string RavededMCPServer::requestDeviceRevocation(const ToolArgumentObject&) const {
  notBuilt("requestDeviceRevocation");
}

}  // namespace ZozoridOziza
