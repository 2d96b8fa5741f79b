/*
 * Takes MCP tool calls, routes each by its name to a handler, and shapes what the client gets
 * back. Arguments arriving over stdio are first converted from JSON to the program's own value
 * type, then dispatch picks the handler, and the text it returns is wrapped by callResult, which
 * adds structured content for tools that declare an output schema. An exception thrown during
 * conversion or dispatch reaches the client only as a short rejection, while its type and message
 * go to the diagnostic sink. The stores and the relay client are checked once, at construction.
 */
#include "ZozoridOziza/RavededMCP.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include "ZozoridOziza/JSONNesting.hpp"
#include "ZozoridOziza/RavededToolSurface.hpp"

namespace ZozoridOziza {

namespace {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::JSONValue;

// Both ids are joined in without JSON escaping, so they must contain no quotes, backslashes or
// control characters.
std::string preparedText(const RavededMCPServer::Preparation::Prepared& prepared) {
  return "{\"dizevu_id\":\"" + prepared.dizevuID + "\",\"request_id\":\"" + prepared.requestID +
         "\",\"status\":\"PREPARED\"}";
}

// `depth` is the level of `value`, the argument object itself being level 1. Deeper values are
// refused rather than converted: the conversion recurses once per level.
JSONValue toJSONValue(const nlohmann::json& value, std::size_t depth) {
  // Scalars count as a level too: in {"a":[1]} the object is level 1, the array 2 and the number
  // 3. A value exactly at the maximum passes; one level further is refused before its children are
  // visited.
  if (depth > JSONNesting::maximumDepth) throw RavededToolError::invalidArguments("arguments");
  switch (value.type()) {
    case nlohmann::json::value_t::null: return JSONValue::null();
    case nlohmann::json::value_t::boolean: return JSONValue::boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return JSONValue::integer(value.get<std::int64_t>());
    // The JSON parser stores non-negative whole numbers as unsigned, so an ordinary 5 arrives here
    // and has to leave as a signed integer. 9223372036854775807 still does; 9223372036854775808
    // becomes a double.
    case nlohmann::json::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      // Past the signed range a whole number can only be kept as a number; no argument accepts one.
      if (number > static_cast<std::uint64_t>(INT64_MAX)) return JSONValue::number(static_cast<double>(number));
      return JSONValue::integer(static_cast<std::int64_t>(number));
    }
    case nlohmann::json::value_t::number_float: return JSONValue::number(value.get<double>());
    case nlohmann::json::value_t::string: return JSONValue::string(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      JSONValue::Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(toJSONValue(element, depth + 1));
      return JSONValue::array(std::move(elements));
    }
    case nlohmann::json::value_t::object: {
      JSONValue::Object members;
      for (const auto& [key, member] : value.items()) members.insert_or_assign(key, toJSONValue(member, depth + 1));
      return JSONValue::object(std::move(members));
    }
    // Binary and discarded values have no counterpart and fall through to the throw below.
    default: break;
  }
  throw RavededToolError::invalidArguments("arguments");
}

// Falls back to the raw type name when demangling fails, so the caller always has some text to
// report.
std::string demangled(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string text = (status == 0 && name) ? name : type.name();
  // The demangler allocates with malloc, so the buffer is released with free, and only after its
  // text was copied. On failure the pointer is null, which free ignores.
  std::free(name);
  return text;
}

// The names whose tools declare an output schema: their results carry structured content too.
std::set<std::string, std::less<>> namesWithOutputSchema() {
  std::set<std::string, std::less<>> names(RavededToolSurface::names.begin(), RavededToolSurface::names.end());
  names.insert(RavededLocalToolSurface::names.begin(), RavededLocalToolSurface::names.end());
  return names;
}

}  // namespace

// The checks read fields_, since the parameter has already been moved from. The diagnostic sink
// and the dizevu creator are not checked here because the server can run without them.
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

// Without a conversation there is no caller provider. The final return covers an enum value
// outside the two cases.
std::optional<AIProvider> RavededMCPServer::provider(const std::optional<LocalConversationEndpoint>& conversation) {
  if (!conversation) return std::nullopt;
  switch (conversation->provider()) {
    case LocalConversationProvider::claude: return AIProvider::claude;
    case LocalConversationProvider::codex: return AIProvider::codex;
  }
  return std::nullopt;
}

// Names are compared exactly, and one that matches nothing throws. Handlers that send or prepare
// messages receive the whole conversation, while the status, list and get handlers need at most
// its provider.
std::string RavededMCPServer::dispatch(std::string_view name, const ToolArgumentObject& arguments,
                                       const std::optional<LocalConversationEndpoint>& conversation) const {
  const auto callerProvider = provider(conversation);
  if (name == "corvane.status.get") return status(arguments, true, callerProvider);
  if (name == "corvane.dizevus.list") return status(arguments, false, callerProvider);
  if (name == "corvane.dizevu.create") return createDizevu(arguments, callerProvider);
  if (name == "corvane.messages.list") return listMessages(arguments, callerProvider);
  if (name == "corvane.message.get") return getMessage(arguments, callerProvider);
  if (name == "corvane.delivery.get") return getDelivery(arguments);
  if (name == "corvane.message.send") return sendMessage(arguments, conversation);
  if (name == "corvane.message.reply") return replyToCurrentMessage(arguments, conversation);
  if (name == "corvane.message.broadcast") return broadcastMessage(arguments, conversation);
  if (name == "corvane.internal.message.prepare") {
    // A node's loop names the AI whose worker answers: two AIs of one assistant in one dizevu share
    // the conversation's provider, and the reply must leave in the name of the one that was asked.
    ToolArgumentObject rest = arguments;
    std::optional<std::string> sender;
    if (const auto named = rest.find("sender_ai_id"); named != rest.end()) {
      const std::string* text = named->second.stringValue();
      if (!text || !ToolArguments::exactLowerHex(*text, 32)) throw RavededToolError::invalidArguments("sender_ai_id");
      // Copied before the erase, because text points into the entry being removed. The erase
      // leaves prepareMessage only the remaining arguments, with the sender passed separately.
      sender = *text;
      rest.erase(named);
    }
    Preparation preparation = prepareMessage(rest, conversation, sender);
    if (const auto* rendered = std::get_if<Preparation::Rendered>(&preparation.outcome)) return rendered->text;
    return preparedText(std::get<Preparation::Prepared>(preparation.outcome));
  }
  if (name == "corvane.internal.message.publish") return publishPreparedMessage(arguments);
  if (name == "corvane.internal.delivery.update") return updateInboundDelivery(arguments);
  if (name == "corvane.internal.delivery.reconcile") return reconcileInboundDeliveries(arguments);
  if (name == "corvane.message.ack") return acknowledge(arguments);
  if (name == "corvane.internal.message.release") return releaseRelayCopy(arguments);
  if (name == "corvane.device.revoke") return requestDeviceRevocation(arguments);
  throw RavededToolError::unknownTool(std::string(name));
}

// Malformed text yields a discarded value instead of an exception, so it counts as not accepted,
// as does a missing or non-string status. {"status":"PREPARED"} gives false too.
bool RavededMCPServer::operationAccepted(std::string_view resultText) {
  nlohmann::json parsed = nlohmann::json::parse(resultText, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return false;
  auto status = parsed.find("status");
  if (status == parsed.end() || !status->is_string()) return false;
  const auto& text = status->get_ref<const std::string&>();
  return text == "WAITING" || text == "COMPLETED";
}

ToolArgumentObject RavededMCPServer::toolArguments(const nlohmann::json& arguments) {
  if (!arguments.is_object()) throw RavededToolError::invalidArguments("arguments");
  JSONValue converted = toJSONValue(arguments, 1);
  // The check above guarantees an object, so the conversion took its object branch and the pointer
  // can be dereferenced.
  return std::move(*converted.objectValue());
}

MCP::CallToolResult RavededMCPServer::callResult(std::string_view name, std::string text) {
  // Built once, on the first call, and shared by later ones.
  static const std::set<std::string, std::less<>> structured = namesWithOutputSchema();
  MCP::CallToolResult result = MCP::CallToolResult::text(text);
  // A client checks the result of a tool with an output schema against that schema and needs the
  // object itself; the text item stays exactly what the handler wrote.
  if (structured.contains(name)) {
    // Text that does not parse to an object leaves the result with its text item alone.
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_object()) result.structuredContent = std::move(object);
  }
  return result;
}

// Rethrowing recovers the dynamic type, giving for example "std::invalid_argument.tool server
// needs a relay client". The pointer must not be null.
std::string RavededMCPServer::describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return demangled(typeid(error)) + "." + error.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::unique_ptr<MCP::Server> RavededMCPServer::makeServer() const {
  auto server = std::make_unique<MCP::Server>(MCP::Implementation{"Corvane", "1.0.0", std::nullopt});
  std::vector<MCP::Tool> tools = RavededToolSurface::tools();
  std::vector<MCP::Tool> local = RavededLocalToolSurface::tools();
  tools.insert(tools.end(), local.begin(), local.end());
  // Filters the advertised list only; dispatch still recognises the name.
  std::erase_if(tools, [&](const MCP::Tool& tool) {
    return tool.name == "corvane.dizevu.create" && !fields_.dizevuCreator;
  });
  server->withListTools([tools = std::move(tools)] { return tools; });
  // The handler captures a copy of this object, so the returned server may outlive the one that
  // made it.
  server->withCallTool([toolServer = *this](const std::string& name, const nlohmann::json& arguments) {
    std::string text;
    try {
      // No conversation is known on this path, so handlers see neither an endpoint nor a caller
      // provider.
      text = toolServer.dispatch(name, toolArguments(arguments), std::nullopt);
    } catch (...) {
      toolServer.diagnose(describeFailure(std::current_exception()));
      // The client learns only the tool name, with the result flagged as an error.
      return MCP::CallToolResult::text("tool call rejected: " + name, true);
    }
    return callResult(name, std::move(text));
  });
  return server;
}

void RavededMCPServer::serveStdio() const {
  std::unique_ptr<MCP::Server> server = makeServer();
  // Descriptors 0 and 1 are standard input and output. Protocol messages own the output, so other
  // code must not print there while serving.
  MCP::StdioTransport transport(0, 1);
  server->serve(transport);
}

void RavededMCPServer::diagnose(const std::string& line) const {
  // Without a sink the line is dropped.
  if (fields_.diagnosticSink) fields_.diagnosticSink(line);
}

}  // namespace ZozoridOziza
