#include "ZozoridOziza/MCPServer.hpp"

#include <condition_variable>
#include <deque>
#include <memory>

#include "DevavuzIdevadid/OwnedThread.hpp"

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
  callTool_ = [handler = std::move(handler)](const std::string& name, const json& arguments, const json&,
                                             std::stop_token) { return handler(name, arguments); };
}

void Server::withCallToolAndMeta(CallToolWithMetaHandler handler) {
  callTool_ = [handler = std::move(handler)](const std::string& name, const json& arguments, const json& meta,
                                             std::stop_token) { return handler(name, arguments, meta); };
}

void Server::withCancellableCallTool(CancellableCallToolHandler handler) { callTool_ = std::move(handler); }

std::optional<std::string> Server::protocolVersion() const {
  std::lock_guard lock(mutex_);
  return protocolVersion_;
}

// The calls that one `serve` has read and not yet answered: the reader queues them and cancels them,
// the thread of `carryOutCalls` takes them one at a time.
struct Server::Calls {
  struct Call {
    Request request;
    std::stop_source stop;
    bool cancelled = false;  // the client cancelled it: nothing is sent for it
  };

  Server* server = nullptr;
  Transport* transport = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Call>> queued;
  std::shared_ptr<Call> current;
  bool inputEnded = false;

  // A call the client cancelled: one still queued is dropped unseen; the one under way is told by
  // its stop, and its answer is not sent. An id no call carries (answered already) changes nothing.
  void cancel(const RequestID& id) {
    std::lock_guard lock(mutex);
    for (auto call = queued.begin(); call != queued.end(); ++call) {
      if ((*call)->request.id == id) {
        queued.erase(call);
        return;
      }
    }
    if (current && current->request.id == id) {
      current->cancelled = true;
      current->stop.request_stop();
    }
  }

  // The client is gone: every call left is told so by its stop, and the thread ends once the queue
  // is empty.
  void endInput() {
    {
      std::lock_guard lock(mutex);
      inputEnded = true;
      for (const auto& call : queued) call->stop.request_stop();
      if (current) current->stop.request_stop();
    }
    changed.notify_all();
  }
};

void Server::carryOutCalls(Calls& calls, std::stop_token) {
  while (true) {
    std::shared_ptr<Calls::Call> call;
    {
      std::unique_lock lock(calls.mutex);
      calls.changed.wait(lock, [&] { return !calls.queued.empty() || calls.inputEnded; });
      if (calls.queued.empty()) return;
      call = calls.queued.front();
      calls.queued.pop_front();
      calls.current = call;
    }
    std::optional<std::string> answer = calls.server->answer(call->request, call->stop.get_token());
    bool cancelled = false;
    {
      std::lock_guard lock(calls.mutex);
      calls.current.reset();
      cancelled = call->cancelled;
    }
    if (!answer || cancelled) continue;
    try {
      calls.transport->send(*answer);
    } catch (...) {
      // The client stopped reading: what is left still ends, unanswered.
    }
  }
}

void Server::serve(Transport& transport) {
  auto calls = std::make_shared<Calls>();
  calls->server = this;
  calls->transport = &transport;
  // Started on the first call only: a session that lists and pings never needs it. However serving
  // ends, the calls left are told that the client is gone before the thread is waited for.
  DevavuzIdevadid::OwnedThread carrying;
  const auto finish = [&] {
    calls->endInput();
    carrying.release();
  };
  try {
    while (auto received = transport.receive()) {
      if (received->tooLong) {
        transport.send(writeError(std::nullopt, {ErrorCode::parseError, "Parse error", std::nullopt}));
        continue;
      }
      Message message = readMessage(received->text);
      if (auto* request = std::get_if<Request>(&message); request && request->method == "tools/call" && callTool_) {
        {
          std::lock_guard lock(calls->mutex);
          calls->queued.push_back(std::make_shared<Calls::Call>(Calls::Call{std::move(*request), {}, false}));
        }
        calls->changed.notify_all();
        if (!carrying.holdsThread()) carrying = DevavuzIdevadid::OwnedThread(calls, &Server::carryOutCalls);
        continue;
      }
      if (auto* notification = std::get_if<Notification>(&message);
          notification && notification->method == "notifications/cancelled") {
        if (notification->params.is_object()) {
          if (auto id = notification->params.find("requestId"); id != notification->params.end()) {
            if (const auto requestID = decodeID(*id)) calls->cancel(*requestID);
          }
        }
        continue;
      }
      if (std::optional<std::string> owed = answer(message, {})) transport.send(*owed);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  transport.close();
}

std::optional<std::string> Server::handleLine(std::string_view line) { return answer(readMessage(line), {}); }

std::optional<std::string> Server::answer(const Message& message, std::stop_token stop) {
  if (const auto* unreadable = std::get_if<Unreadable>(&message)) {
    if (!unreadable->answerable) return std::nullopt;
    return writeError(unreadable->id, unreadable->error);
  }
  const auto* request = std::get_if<Request>(&message);
  // Notifications (initialized, cancelled, ...) and answers to requests never sent need nothing.
  if (!request) return std::nullopt;
  try {
    if (request->method == "initialize") return writeResult(request->id, initialize(request->params));
    if (request->method == "ping") return writeResult(request->id, json::object());
    if (request->method == "tools/list" && listTools_) return writeResult(request->id, listTools());
    if (request->method == "tools/call" && callTool_) {
      return writeResult(request->id, callTool(request->params, std::move(stop)));
    }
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

json Server::callTool(const json& params, std::stop_token stop) const {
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
  return encode(callTool_(name->get<std::string>(), arguments, meta, std::move(stop)));
}

}  // namespace ZozoridOziza::MCP
