#pragma once

// The parts of a stand-in for a model's HTTP API on loopback that every such stand-in shares: the
// answers to what a CLI asks besides its turns ("GET" probes, token counts, a 404 for anything
// else), binding to a free loopback port, the thread that serves (the owner gives the routes that
// answer turns), and the shape of a Messages API answer.

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace CorvaneTesting {

// A Messages API answer of one content block (a "text" or a "tool_use" block), whole.
inline nlohmann::json messagesAnswer(const std::string& id, const std::string& model, const nlohmann::json& block,
                                     const std::string& stopReason) {
  return {{"id", id},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", {block}},
          {"stop_reason", stopReason},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
}

// The same answer streamed: its server-sent events, one frame each ("event: …\ndata: …\n\n"). A
// tool call's input comes as one "input_json_delta", a text as one "text_delta".
inline std::vector<std::string> messagesAnswerEvents(const std::string& id, const std::string& model,
                                                     const nlohmann::json& block, const std::string& stopReason) {
  const auto frame = [](const std::string& event, const nlohmann::json& data) {
    return "event: " + event + "\ndata: " + data.dump() + "\n\n";
  };
  nlohmann::json start = messagesAnswer(id, model, block, stopReason);
  start["content"] = nlohmann::json::array();
  start["stop_reason"] = nullptr;
  std::vector<std::string> frames;
  frames.push_back(frame("message_start", {{"type", "message_start"}, {"message", start}}));
  const bool tool = block.value("type", "") == "tool_use";
  nlohmann::json opened = block;
  if (tool) {
    opened["input"] = nlohmann::json::object();
  } else {
    opened["text"] = "";
  }
  frames.push_back(frame("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", opened}}));
  const nlohmann::json delta = tool ? nlohmann::json{{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}}
                                    : nlohmann::json{{"type", "text_delta"}, {"text", block["text"]}};
  frames.push_back(frame("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}}));
  frames.push_back(frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  frames.push_back(frame("message_delta", {{"type", "message_delta"},
                                           {"delta", {{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", 1}}}}));
  frames.push_back(frame("message_stop", {{"type", "message_stop"}}));
  return frames;
}

class LoopbackModelAPI {
 public:
  using Routes = std::vector<std::pair<std::string, httplib::Server::Handler>>;

  // Serves at once. The owner declares this member last, so that the routes' handlers find every
  // other member built, and the server stops before they go.
  explicit LoopbackModelAPI(const Routes& turnRoutes) {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{}", "application/json");
    });
    server_.Post("/v1/messages/count_tokens", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"input_tokens":1})", "application/json");
    });
    for (const auto& [path, handler] : turnRoutes) server_.Post(path, handler);
    server_.Post(".*", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content(R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})",
                           "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the stand-in model server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // `stop` ends only a loop that runs: a server stopped before its loop started would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~LoopbackModelAPI() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  LoopbackModelAPI(const LoopbackModelAPI&) = delete;
  LoopbackModelAPI& operator=(const LoopbackModelAPI&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace CorvaneTesting
