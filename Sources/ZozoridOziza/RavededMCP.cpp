#include "ZozoridOziza/RavededMCP.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace ZozoridOziza {

namespace {

using CorvaneRaveded::AIProvider;

std::string preparedText(const RavededMCPServer::Preparation::Prepared& prepared) {
  return "{\"dizevu_id\":\"" + prepared.dizevuID + "\",\"request_id\":\"" + prepared.requestID +
         "\",\"status\":\"PREPARED\"}";
}

}  // namespace

RavededMCPServer::RavededMCPServer(Fields fields) : fields_(std::move(fields)) {
  auto require = [](bool present, const char* name) {
    if (!present) throw std::invalid_argument(std::string("tool server needs ") + name);
  };
  require(fields_.client != nullptr, "a relay client");
  require(fields_.inbox != nullptr, "an envelope inbox");
  require(fields_.messages != nullptr, "an imported-message store");
  require(fields_.outboundRequests != nullptr, "an outbound request store");
  require(fields_.deliveryTracking != nullptr, "a delivery tracking store");
  require(fields_.deliveryUpdates != nullptr, "a delivery-update outbox");
  require(fields_.rejectedEnvelopes != nullptr, "a rejected-envelope store");
}

std::optional<AIProvider> RavededMCPServer::provider(const std::optional<LocalConversationEndpoint>& conversation) {
  if (!conversation) return std::nullopt;
  switch (conversation->provider) {
    case LocalConversationProvider::claude: return AIProvider::claude;
    case LocalConversationProvider::codex: return AIProvider::codex;
  }
  return std::nullopt;
}

std::string RavededMCPServer::dispatch(std::string_view name, const ToolArgumentObject& arguments,
                                       const std::optional<LocalConversationEndpoint>& conversation) const {
  const auto callerProvider = provider(conversation);
  auto publishedOrRendered = [&](const Preparation& preparation) {
    if (const auto* rendered = std::get_if<Preparation::Rendered>(&preparation.outcome)) return rendered->text;
    const auto& prepared = std::get<Preparation::Prepared>(preparation.outcome);
    return publishPreparedMessage(prepared.requestID, prepared.dizevuID);
  };
  if (name == "corvane.status.get") return status(arguments, true, callerProvider);
  if (name == "corvane.dizevus.list") return status(arguments, false, callerProvider);
  if (name == "corvane.dizevu.create") return createDizevu(arguments, callerProvider);
  if (name == "corvane.messages.list") return listMessages(arguments, callerProvider);
  if (name == "corvane.message.get") return getMessage(arguments, callerProvider);
  if (name == "corvane.delivery.get") return getDelivery(arguments);
  if (name == "corvane.message.send") return publishedOrRendered(prepareMessage(arguments, conversation));
  if (name == "corvane.message.reply") return replyToCurrentMessage(arguments, conversation);
  if (name == "corvane.message.broadcast") return broadcastMessage(arguments, conversation);
  if (name == "corvane.internal.message.prepare") {
    Preparation preparation = prepareMessage(arguments, conversation);
    if (const auto* rendered = std::get_if<Preparation::Rendered>(&preparation.outcome)) return rendered->text;
    return preparedText(std::get<Preparation::Prepared>(preparation.outcome));
  }
  if (name == "corvane.internal.message.publish") return publishPreparedMessage(arguments);
  if (name == "corvane.internal.delivery.update") return updateInboundDelivery(arguments);
  if (name == "corvane.internal.delivery.reconcile") return reconcileInboundDeliveries(arguments);
  if (name == "corvane.message.ack") return acknowledge(arguments);
  if (name == "corvane.device.revoke") return requestDeviceRevocation(arguments);
  throw RavededToolError::unknownTool(std::string(name));
}

bool RavededMCPServer::operationAccepted(std::string_view resultText) {
  nlohmann::json parsed = nlohmann::json::parse(resultText, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return false;
  auto status = parsed.find("status");
  if (status == parsed.end() || !status->is_string()) return false;
  const auto& text = status->get_ref<const std::string&>();
  return text == "WAITING" || text == "COMPLETED";
}

void RavededMCPServer::diagnose(const std::string& line) const {
  if (fields_.diagnosticSink) fields_.diagnosticSink(line);
}

}  // namespace ZozoridOziza
