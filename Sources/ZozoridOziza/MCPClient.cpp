/*
 * Sends JSON-RPC calls over a shared transport and waits for each answer on the calling thread.
 * The typed calls build their params, pass through request, and hand the returned JSON to a
 * decoder. One mutex covers both the id counter and the whole send-and-wait exchange, so
 * concurrent callers take turns. initialize also checks the server's version before it announces
 * that it is ready.
 */
#include "ZozoridOziza/MCPClient.hpp"

namespace ZozoridOziza::MCP {

namespace {

using json = nlohmann::json;

}  // namespace

Client::Client(std::shared_ptr<Transport> transport, Implementation info)
    : transport_(std::move(transport)), info_(std::move(info)) {}

json Client::request(const std::string& method, const json& params) {
  // Held until the answer arrives, since a second reader on the same transport could take and
  // discard this call's answer.
  std::lock_guard lock(mutex_);
  const RequestID id = nextID_++;
  transport_->send(writeRequest(id, method, params));
  for (;;) {
    auto received = transport_->receive();
    if (!received) throw MCPError::connectionClosed();
    if (received->tooLong) continue;
    Message message = readMessage(received->text);
    if (auto* response = std::get_if<Response>(&message)) {
      // The variant compares kind as well as value: after sending id 1, an answer with the text id
      // "1" does not match and the wait goes on.
      if (response->id == id) return std::move(response->result);
    } else if (auto* failure = std::get_if<ErrorResponse>(&message)) {
      // An error without an id answers a request the server could not read: ours.
      if (!failure->id || *failure->id == id) throw MCPError::rpcError(std::move(failure->error));
    } else if (auto* incoming = std::get_if<Request>(&message)) {
      if (incoming->method == "ping") {
        // Sent directly rather than through notify, which would lock mutex_ a second time on this
        // thread.
        transport_->send(writeResult(incoming->id, json::object()));
      } else {
        transport_->send(writeError(incoming->id, {ErrorCode::methodNotFound, "Method not found", std::nullopt}));
      }
    }
  }
}

void Client::notify(const std::string& method, const json& params) {
  std::lock_guard lock(mutex_);
  transport_->send(writeNotification(method, params));
}

InitializeResult Client::initialize(std::string_view protocolVersion) {
  json params = {{"protocolVersion", protocolVersion}, {"capabilities", json::object()}, {"clientInfo", encode(info_)}};
  InitializeResult result = decodeInitializeResult(request("initialize", params));
  if (!isSupportedProtocolVersion(result.protocolVersion)) {
    throw MCPError::unsupportedProtocolVersion(result.protocolVersion);
  }
  // Reached only with a supported version, and after request has released mutex_, which notify
  // takes again.
  notify("notifications/initialized", nullptr);
  return result;
}

void Client::ping() { request("ping", nullptr); }

std::vector<Tool> Client::listTools() {
  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  do {
    // Null on the first page makes writeRequest leave params out.
    json params = cursor ? json{{"cursor", *cursor}} : json(nullptr);
    json page = request("tools/list", params);
    if (!page.is_object()) throw MCPError::malformedMessage("tools/list");
    auto list = page.find("tools");
    if (list == page.end() || !list->is_array()) throw MCPError::malformedMessage("tools/list.tools");
    for (const json& tool : *list) tools.push_back(decodeTool(tool));
    // Cleared before looking for the next one; otherwise the last page would repeat its own cursor
    // forever.
    cursor.reset();
    if (auto next = page.find("nextCursor"); next != page.end() && !next->is_null()) {
      if (!next->is_string()) throw MCPError::malformedMessage("tools/list.nextCursor");
      cursor = next->get<std::string>();
    }
  } while (cursor);
  return tools;
}

CallToolResult Client::callTool(const std::string& name, const std::optional<json>& arguments) {
  json params = {{"name", name}};
  if (arguments) params["arguments"] = *arguments;
  return decodeCallToolResult(request("tools/call", params));
}

// Takes no lock, so it does not wait for a request that is still blocked in receive.
void Client::close() { transport_->close(); }

}  // namespace ZozoridOziza::MCP
