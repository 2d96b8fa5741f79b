/*
 * Turns protocol lines into typed messages and back, and the tool records into JSON and back.
 * readMessage sorts a line into one of the Message alternatives and reports defects as Unreadable
 * values, whereas the record decoders throw MCPError with a dotted path to the bad member. The
 * write functions build a JSON object and share one compact dump, which keeps each message on a
 * single line. The functions keep no state between calls, so they can be used in any order.
 */
#include "ZozoridOziza/MCPProtocol.hpp"

#include <algorithm>
#include <limits>

#include "ZozoridOziza/JSONNesting.hpp"

namespace ZozoridOziza::MCP {

namespace {

using json = nlohmann::json;

// Texts written by this layer pass through the peer unchanged; a malformed UTF-8 sequence in a
// handler's text must not abort the writer, so it is replaced.
std::string compactProtocolJSON(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Pairs a code with its fixed text. A code outside the list is replaced as well, not just its
// text: 5 comes back as -32603 with "Internal error".
ErrorObject standardError(int code) {
  switch (code) {
    case ErrorCode::parseError: return {code, "Parse error", std::nullopt};
    case ErrorCode::invalidRequest: return {code, "Invalid Request", std::nullopt};
    case ErrorCode::methodNotFound: return {code, "Method not found", std::nullopt};
    case ErrorCode::invalidParams: return {code, "Invalid params", std::nullopt};
    default: return {ErrorCode::internalError, "Internal error", std::nullopt};
  }
}

// The id when the member holds a text or a whole number that fits; nothing otherwise.
std::optional<RequestID> readID(const json& value) {
  if (value.is_string()) return RequestID(value.get<std::string>());
  // Tested before the general integer case, because is_number_integer is also true for unsigned
  // values and reading a large one as int64 would wrap. 9223372036854775807 is accepted,
  // 9223372036854775808 gives nothing. A float such as 1.0 passes neither test and gives nothing
  // too.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return RequestID(static_cast<std::int64_t>(number));
  }
  if (value.is_number_integer()) return RequestID(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<ErrorObject> readErrorObject(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto code = value.find("code");
  auto message = value.find("message");
  if (code == value.end() || !code->is_number_integer() || message == value.end() || !message->is_string()) {
    return std::nullopt;
  }
  std::int64_t number = code->is_number_unsigned() ? std::numeric_limits<std::int64_t>::max() : code->get<std::int64_t>();
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
  ErrorObject error{static_cast<int>(number), message->get<std::string>(), std::nullopt};
  if (auto data = value.find("data"); data != value.end()) error.data = *data;
  return error;
}

// Being noreturn, it lets callers use the checked value right after the test without an else
// branch.
[[noreturn]] void malformed(const std::string& what) { throw MCPError::malformedMessage(what); }

// Returns a reference into object, so object must outlive its use. A member holding null counts as
// found; the caller checks the type.
const json& protocolMember(const json& object, const char* name, const char* context) {
  auto found = object.find(name);
  if (found == object.end()) malformed(std::string(context) + "." + name);
  return *found;
}

// A missing member and one of the wrong type raise the same text, for example "tool.name".
std::string protocolTextMember(const json& object, const char* name, const char* context) {
  const json& value = protocolMember(object, name, context);
  if (!value.is_string()) malformed(std::string(context) + "." + name);
  return value.get<std::string>();
}

// Null is read as absent, but any other non-text value is an error rather than being ignored.
std::optional<std::string> protocolOptionalText(const json& object, const char* name, const char* context) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) malformed(std::string(context) + "." + name);
  return found->get<std::string>();
}

std::optional<bool> optionalBool(const json& object, const char* name, const char* context) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_boolean()) malformed(std::string(context) + "." + name);
  return found->get<bool>();
}

}  // namespace

// MARK: Versions

bool isSupportedProtocolVersion(std::string_view version) {
  // Compares the whole text, with no ordering of dates: a version between two listed ones is not
  // supported.
  return std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), version) !=
         supportedProtocolVersions.end();
}

std::string negotiateProtocolVersion(std::string_view requested) {
  // "2024-11-05" is listed and comes back as it is; "2099-01-01" is not and becomes "2025-11-25".
  // The result is a copy, independent of the caller's buffer.
  return std::string(isSupportedProtocolVersion(requested) ? requested : latestProtocolVersion);
}

// MARK: JSON-RPC

json encodeID(const RequestID& id) {
  // Keeps the kind of the id, so 7 goes out as a number and "7" as a text, and the peer can match
  // its own id.
  return std::visit([](const auto& value) { return json(value); }, id);
}

std::optional<RequestID> decodeID(const json& value) { return readID(value); }

Message readMessage(std::string_view line) {
  // Both limits are checked on the raw text, before the parser builds anything from it.
  if (line.size() > maximumLineBytes || !JSONNesting::withinLimit(line)) {
    return Unreadable{std::nullopt, standardError(ErrorCode::parseError)};
  }
  // With exceptions off, bad syntax yields a discarded value, which must be tested before any
  // other use of document.
  json document = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Unreadable{std::nullopt, standardError(ErrorCode::parseError)};
  // A batch (an array) is not part of the protocol versions spoken here.
  if (!document.is_object()) return Unreadable{std::nullopt, standardError(ErrorCode::invalidRequest)};

  auto idMember = document.find("id");
  const bool hasID = idMember != document.end();
  // hasID and id together tell three cases apart: no id member, a usable id, and a member that is
  // present but unusable, such as null or 1.5.
  const std::optional<RequestID> id = hasID ? readID(*idMember) : std::nullopt;
  auto version = document.find("jsonrpc");
  const bool versionOK = version != document.end() && version->is_string() && version->get_ref<const std::string&>() == "2.0";
  auto method = document.find("method");

  // A method member decides first, so a message that also carries result or error is still read as
  // a request or notification.
  if (method != document.end()) {
    if (!versionOK || !method->is_string() || (hasID && !id)) {
      // Passing hasID as answerable keeps broken notifications unanswered. With "id": null the
      // message counts as a request: it is answered, but under no id.
      return Unreadable{id, standardError(ErrorCode::invalidRequest), hasID};
    }
    json params;  // null when absent
    if (auto found = document.find("params"); found != document.end()) {
      // Arrays and an explicit null are refused here; only an absent params leaves the value null.
      if (!found->is_object()) return Unreadable{id, standardError(ErrorCode::invalidParams), hasID};
      params = *found;
    }
    if (hasID) return Request{*id, method->get<std::string>(), std::move(params)};
    return Notification{method->get<std::string>(), std::move(params)};
  }

  auto result = document.find("result");
  auto error = document.find("error");
  if (result != document.end() || error != document.end()) {
    // Answers are never answered; a broken one is only dropped.
    if (!versionOK || (result != document.end()) == (error != document.end())) {
      // At least one of the two members exists here, so equal tests mean both are present, which
      // is as invalid as a wrong version.
      return Unreadable{id, standardError(ErrorCode::invalidRequest), false};
    }
    if (result != document.end()) {
      // Without a usable id a result cannot be matched to any request.
      if (!id) return Unreadable{std::nullopt, standardError(ErrorCode::invalidRequest), false};
      return Response{*id, *result};
    }
    auto errorObject = readErrorObject(*error);
    // An error may come with an absent or null id, which leaves id empty in the ErrorResponse; an
    // unusable one such as 1.5 is refused.
    if (!errorObject || (hasID && !idMember->is_null() && !id)) {
      return Unreadable{id, standardError(ErrorCode::invalidRequest), false};
    }
    return ErrorResponse{id, std::move(*errorObject)};
  }
  // Neither method, result nor error: {"jsonrpc":"2.0","id":3} is answered with "Invalid Request"
  // under id 3.
  return Unreadable{id, standardError(ErrorCode::invalidRequest), true};
}

std::string writeRequest(const RequestID& id, std::string_view method, const json& params) {
  json message = {{"jsonrpc", "2.0"}, {"id", encodeID(id)}, {"method", method}};
  // Null stands for no params and must be left out, since readMessage refuses a params member that
  // is not an object.
  if (!params.is_null()) message["params"] = params;
  return compactProtocolJSON(message);
}

std::string writeNotification(std::string_view method, const json& params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return compactProtocolJSON(message);
}

std::string writeResult(const RequestID& id, const json& result) {
  return compactProtocolJSON(json{{"jsonrpc", "2.0"}, {"id", encodeID(id)}, {"result", result}});
}

std::string writeError(const std::optional<RequestID>& id, const ErrorObject& error) {
  json object = {{"code", error.code}, {"message", error.message}};
  if (error.data) object["data"] = *error.data;
  // An empty id is written as an explicit null instead of being omitted.
  return compactProtocolJSON(json{{"jsonrpc", "2.0"}, {"id", id ? encodeID(*id) : json(nullptr)}, {"error", object}});
}

// MARK: Records

CallToolResult CallToolResult::text(std::string text, bool isError) {
  CallToolResult result;
  // The null raw marks the item as one that encode builds from type and text.
  result.content.push_back(ContentItem{"text", std::move(text), nullptr});
  result.isError = isError;
  return result;
}

json encode(const Implementation& implementation) {
  json object = {{"name", implementation.name}, {"version", implementation.version}};
  if (implementation.title) object["title"] = *implementation.title;
  return object;
}

json encode(const Tool& tool) {
  json object = {{"name", tool.name}, {"inputSchema", tool.inputSchema}};
  if (tool.title) object["title"] = *tool.title;
  if (tool.description) object["description"] = *tool.description;
  if (tool.outputSchema) object["outputSchema"] = *tool.outputSchema;
  if (tool.annotations) {
    const ToolAnnotations& hints = *tool.annotations;
    // Starts as an object, not null, so annotations without a single hint are sent as {}.
    json annotations = json::object();
    if (hints.title) annotations["title"] = *hints.title;
    if (hints.readOnlyHint) annotations["readOnlyHint"] = *hints.readOnlyHint;
    if (hints.destructiveHint) annotations["destructiveHint"] = *hints.destructiveHint;
    if (hints.idempotentHint) annotations["idempotentHint"] = *hints.idempotentHint;
    if (hints.openWorldHint) annotations["openWorldHint"] = *hints.openWorldHint;
    object["annotations"] = std::move(annotations);
  }
  return object;
}

json encode(const CallToolResult& result) {
  json content = json::array();
  for (const ContentItem& item : result.content) {
    // A non-null raw wins over type and text, so an item kept by decodeCallToolResult goes out as
    // it came in.
    if (!item.raw.is_null()) {
      content.push_back(item.raw);
    } else {
      content.push_back(json{{"type", item.type}, {"text", item.text}});
    }
  }
  // isError is written even when false, though the decoder would also accept its absence.
  json object = {{"content", std::move(content)}, {"isError", result.isError}};
  if (result.structuredContent) object["structuredContent"] = *result.structuredContent;
  return object;
}

Implementation decodeImplementation(const json& value) {
  if (!value.is_object()) malformed("implementation");
  // A braced list is evaluated left to right, so if both name and version are missing, the error
  // names "implementation.name".
  return {protocolTextMember(value, "name", "implementation"), protocolTextMember(value, "version", "implementation"),
          protocolOptionalText(value, "title", "implementation")};
}

Tool decodeTool(const json& value) {
  if (!value.is_object()) malformed("tool");
  Tool tool;
  tool.name = protocolTextMember(value, "name", "tool");
  tool.title = protocolOptionalText(value, "title", "tool");
  tool.description = protocolOptionalText(value, "description", "tool");
  tool.inputSchema = protocolMember(value, "inputSchema", "tool");
  // The schema is required; null passes protocolMember but is stopped here. The outputSchema below
  // may be absent or null.
  if (!tool.inputSchema.is_object()) malformed("tool.inputSchema");
  if (auto output = value.find("outputSchema"); output != value.end() && !output->is_null()) {
    if (!output->is_object()) malformed("tool.outputSchema");
    tool.outputSchema = *output;
  }
  if (auto found = value.find("annotations"); found != value.end() && !found->is_null()) {
    if (!found->is_object()) malformed("tool.annotations");
    tool.annotations = ToolAnnotations{
        protocolOptionalText(*found, "title", "annotations"),         optionalBool(*found, "readOnlyHint", "annotations"),
        optionalBool(*found, "destructiveHint", "annotations"), optionalBool(*found, "idempotentHint", "annotations"),
        optionalBool(*found, "openWorldHint", "annotations")};
  }
  return tool;
}

CallToolResult decodeCallToolResult(const json& value) {
  if (!value.is_object()) malformed("result");
  CallToolResult result;
  const json& content = protocolMember(value, "content", "result");
  if (!content.is_array()) malformed("result.content");
  for (const json& item : content) {
    if (!item.is_object()) malformed("result.content");
    ContentItem decoded;
    decoded.type = protocolTextMember(item, "type", "content");
    // Text items leave raw null, so members other than type and text are not carried over. Other
    // kinds keep the whole item in raw and leave text empty.
    if (decoded.type == "text") {
      decoded.text = protocolTextMember(item, "text", "content");
    } else {
      decoded.raw = item;
    }
    result.content.push_back(std::move(decoded));
  }
  if (auto structured = value.find("structuredContent"); structured != value.end() && !structured->is_null()) {
    result.structuredContent = *structured;
  }
  // An absent or null isError means the call succeeded; a value such as "true" in quotes is
  // malformed.
  result.isError = optionalBool(value, "isError", "result").value_or(false);
  return result;
}

InitializeResult decodeInitializeResult(const json& value) {
  if (!value.is_object()) malformed("initialize");
  InitializeResult result;
  // Any text is accepted here; Client::initialize decides whether the version is supported.
  result.protocolVersion = protocolTextMember(value, "protocolVersion", "initialize");
  result.capabilities = protocolMember(value, "capabilities", "initialize");
  if (!result.capabilities.is_object()) malformed("initialize.capabilities");
  result.serverInfo = decodeImplementation(protocolMember(value, "serverInfo", "initialize"));
  result.instructions = protocolOptionalText(value, "instructions", "initialize");
  return result;
}

// MARK: MCPError

MCPError::MCPError(Case kind, std::string text, ErrorObject error)
    : kind_(kind), text_(std::move(text)), error_(std::move(error)), what_(caseName()) {
  // what_ is declared last in the class, so kind_ is already set when caseName reads it for the
  // initial value. The detail is then appended: code -32601 gives rpcError(-32601, "Method not
  // found").
  if (kind_ == Case::rpcError) {
    what_ += "(" + std::to_string(error_.code) + ", " + json(error_.message).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  } else if (!text_.empty()) {
    // Dumping as JSON quotes and escapes the text, and the replace handler keeps malformed UTF-8
    // from throwing while the error is being built.
    what_ += "(" + json(text_).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  }
}

const char* MCPError::caseName() const {
  switch (kind_) {
    case Case::connectionClosed: return "connectionClosed";
    case Case::malformedMessage: return "malformedMessage";
    case Case::rpcError: return "rpcError";
    case Case::unsupportedProtocolVersion: return "unsupportedProtocolVersion";
  }
  // Reached only if kind_ holds a value outside the enumerators; the switch has no default, so
  // compilers can warn when a new case is not handled.
  return "malformedMessage";
}

}  // namespace ZozoridOziza::MCP
