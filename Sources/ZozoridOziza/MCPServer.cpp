#include "ZozoridOziza/MCPServer.hpp"

namespace ZozoridOziza::MCP {

namespace {

using json = nlohmann::json;

// A request whose parameters this server cannot use.
struct InvalidParams {
  std::string message;
};

}  // namespace

Server::Server(Implementation info, std::optional<std::string> instructions)
    : info_(std::move(info)), instructions_(std::move(instructions)) {}

void Server::withListTools(ListToolsHandler handler) { listTools_ = std::move(handler); }

void Server::withCallTool(CallToolHandler handler) {
  callTool_ = [handler = std::move(handler)](const std::string& name, const json& arguments, const json&) {
    return handler(name, arguments);
  };
}

void Server::withCallToolAndMeta(CallToolWithMetaHandler handler) { callTool_ = std::move(handler); }

std::optional<std::string> Server::protocolVersion() const {
  std::lock_guard lock(mutex_);
  return protocolVersion_;
}

void Server::serve(Transport& transport) {
  while (auto received = transport.receive()) {
    std::optional<std::string> answer =
        received->tooLong ? writeError(std::nullopt, {ErrorCode::parseError, "Parse error", std::nullopt})
                          : handleLine(received->text);
    if (answer) transport.send(*answer);
  }
  transport.close();
}

std::optional<std::string> Server::handleLine(std::string_view line) {
  Message message = readMessage(line);
  if (auto* unreadable = std::get_if<Unreadable>(&message)) {
    if (!unreadable->answerable) return std::nullopt;
    return writeError(unreadable->id, unreadable->error);
  }
  auto* request = std::get_if<Request>(&message);
  // Notifications (initialized, cancelled, ...) and answers to requests never sent need nothing.
  if (!request) return std::nullopt;
  try {
    if (request->method == "initialize") return writeResult(request->id, initialize(request->params));
    if (request->method == "ping") return writeResult(request->id, json::object());
    if (request->method == "tools/list" && listTools_) return writeResult(request->id, listTools());
    if (request->method == "tools/call" && callTool_) return writeResult(request->id, callTool(request->params));
    return writeError(request->id, {ErrorCode::methodNotFound, "Method not found", std::nullopt});
  } catch (const InvalidParams& invalid) {
    return writeError(request->id, {ErrorCode::invalidParams, invalid.message, std::nullopt});
  } catch (...) {
    return writeError(request->id, {ErrorCode::internalError, "Internal error", std::nullopt});
  }
}

json Server::initialize(const json& params) {
  auto requested = params.is_object() ? params.find("protocolVersion") : params.end();
  if (!params.is_object() || requested == params.end() || !requested->is_string()) {
    throw InvalidParams{"Invalid params: protocolVersion"};
  }
  std::string version = negotiateProtocolVersion(requested->get_ref<const std::string&>());
  {
    std::lock_guard lock(mutex_);
    protocolVersion_ = version;
  }
  json capabilities = json::object();
  if (listTools_ || callTool_) capabilities["tools"] = {{"listChanged", false}};
  json result = {{"protocolVersion", version}, {"capabilities", capabilities}, {"serverInfo", encode(info_)}};
  if (instructions_) result["instructions"] = *instructions_;
  return result;
}

json Server::listTools() const {
  json tools = json::array();
  for (const Tool& tool : listTools_()) tools.push_back(encode(tool));
  return json{{"tools", std::move(tools)}};
}

json Server::callTool(const json& params) const {
  if (!params.is_object()) throw InvalidParams{"Invalid params: name"};
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) throw InvalidParams{"Invalid params: name"};
  json arguments = json::object();
  if (auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
    if (!given->is_object()) throw InvalidParams{"Invalid params: arguments"};
    arguments = *given;
  }
  json meta;
  if (auto given = params.find("_meta"); given != params.end() && given->is_object()) meta = *given;
  return encode(callTool_(name->get<std::string>(), arguments, meta));
}

}  // namespace ZozoridOziza::MCP
