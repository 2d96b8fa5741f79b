#pragma once

// The part of a stand-in for a model's HTTP API on loopback that every such stand-in shares: the
// answers to what a CLI asks besides its turns ("GET" probes, token counts, a 404 for anything
// else), binding to a free loopback port, and the thread that serves. The owner gives the routes
// that answer turns.

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace CorvaneTesting {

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
