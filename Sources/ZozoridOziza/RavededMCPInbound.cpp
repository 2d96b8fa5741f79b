#include "ZozoridOziza/RavededMCP.hpp"

#include <stdexcept>

// Claiming, settling and reading inbound messages.

namespace ZozoridOziza {

namespace {

[[noreturn]] void notBuilt(const char* handler) {
  throw std::logic_error(std::string("tool handler not built yet: ") + handler);
}

}  // namespace

// TODO(inbound): the handler bodies go here.
std::string RavededMCPServer::listMessages(const ToolArgumentObject&, std::optional<CorvaneRaveded::AIProvider>) const {
  notBuilt("listMessages");
}

void RavededMCPServer::processClaimed(const std::vector<CorvaneRaveded::RavededEnvelope>&, EnvelopeOpening&,
                                      const AcknowledgeTerminal&) const {
  notBuilt("processClaimed");
}

void RavededMCPServer::reconcileRejected(const AcknowledgeTerminal&) const { notBuilt("reconcileRejected"); }

std::string RavededMCPServer::getMessage(const ToolArgumentObject&, std::optional<CorvaneRaveded::AIProvider>) const {
  notBuilt("getMessage");
}

}  // namespace ZozoridOziza
