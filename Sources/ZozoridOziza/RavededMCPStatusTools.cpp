#include "ZozoridOziza/RavededMCP.hpp"

#include <stdexcept>

// Status, dizevu list and dizevu creation.

namespace ZozoridOziza {

namespace {

[[noreturn]] void notBuilt(const char* handler) {
  throw std::logic_error(std::string("tool handler not built yet: ") + handler);
}

}  // namespace

// TODO(status tools): the handler bodies go here.
std::string RavededMCPServer::status(const ToolArgumentObject&, bool, std::optional<CorvaneRaveded::AIProvider>) const {
  notBuilt("status");
}

std::string RavededMCPServer::createDizevu(const ToolArgumentObject&, std::optional<CorvaneRaveded::AIProvider>) const {
  notBuilt("createDizevu");
}

}  // namespace ZozoridOziza
