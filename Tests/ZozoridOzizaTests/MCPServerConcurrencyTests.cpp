#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "MCPStdioChild.hpp"
#include "ZozoridOziza/MCPProtocol.hpp"
#include "ZozoridOziza/MCPServer.hpp"
#include "ZozoridOziza/MCPTransport.hpp"

namespace ZozoridOziza::MCP {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string callLine(int id, const std::string& name) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}}}}.dump();
}
std::string requestLine(int id, const std::string& method, json params = nullptr) {
  json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) line["params"] = std::move(params);
  return line.dump();
}
std::string cancelLine(int id) {
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "interrupted"}}}}
      .dump();
}

// A server whose tool "wait" returns only once its stop is requested, as a call waiting for its node
// does, and whose every other tool answers at once with whether its stop was requested. It records the
// calls that reached it.
class WaitingTools {
 public:
  WaitingTools() : server_(Implementation{"waiting", "1.0.0", std::nullopt}) {
    server_.withListTools([] { return std::vector<Tool>{Tool{"wait", std::nullopt, std::nullopt, json{{"type", "object"}}}}; });
    server_.withCancellableCallTool([this](const std::string& name, const json&, const json&, std::stop_token stop) {
      {
        std::lock_guard lock(mutex_);
        reached_.push_back(name);
      }
      changed_.notify_all();
      if (name == "wait") {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // Bounded, so that a server that never stops the call fails the test instead of hanging it.
        const bool stopped = never.wait_for(lock, stop, 30s, [] { return false; }) || stop.stop_requested();
        return CallToolResult::text(stopped ? "stopped" : "never stopped", true);
      }
      return CallToolResult::text(std::string(stop.stop_requested() ? "stopped " : "ran ") + name);
    });
  }

  Server& server() { return server_; }
  std::vector<std::string> reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  // Waits (bounded) until `count` calls reached the handler.
  bool awaitReached(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return reached_.size() >= count; });
  }

 private:
  Server server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reached_;
};

// The next line the client end receives, or nothing when none comes within 20 s (the transport is then
// closed, which releases the receive).
std::optional<json> nextAnswer(InMemoryTransport& end) {
  auto received = std::async(std::launch::async, [&end] { return end.receive(); });
  if (received.wait_for(20s) != std::future_status::ready) {
    end.close();
    received.wait();
    return std::nullopt;
  }
  const auto line = received.get();
  if (!line) return std::nullopt;
  return json::parse(line->text);
}

// While a call waits, the server goes on reading: a ping, a list and an initialize are answered at
// once, in order; a call queued behind the waiting one and cancelled never reaches the handler; the
// waiting call, cancelled, is told by its stop and answered with nothing; the next call runs.
TEST(MCPServerConcurrency, RequestsAreAnsweredWhileACallWaitsAndCancelledCallsAreNeverAnswered) {
  WaitingTools tools;
  auto [client, end] = InMemoryTransport::makePair();
  std::jthread serving([&tools, end = end] {
    try {
      tools.server().serve(*end);
    } catch (const MCPError&) {
      // The client went while an answer was being sent.
    }
  });
  // However the test ends, the client goes first, so that serving ends and can be waited for.
  struct Leaving {
    std::shared_ptr<InMemoryTransport> client;
    ~Leaving() { client->close(); }
  } leaving{client};

  client->send(callLine(1, "wait"));
  ASSERT_TRUE(tools.awaitReached(1));
  client->send(callLine(2, "queued"));
  client->send(requestLine(3, "ping"));
  client->send(requestLine(4, "tools/list"));
  client->send(requestLine(5, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}));
  for (const int id : {3, 4, 5}) {
    const auto answer = nextAnswer(*client);
    ASSERT_TRUE(answer) << "request " << id << " was not answered while the call waited";
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_TRUE(answer->contains("result")) << answer->dump();
  }

  client->send(cancelLine(2));
  client->send(cancelLine(1));
  client->send(callLine(6, "after"));
  const auto answer = nextAnswer(*client);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 6) << "a cancelled call was answered: " << answer->dump();
  EXPECT_EQ((*answer)["result"]["content"][0]["text"], "ran after");
  EXPECT_EQ(tools.reached(), (std::vector<std::string>{"wait", "after"}));

}

// The end of the input is the client gone: the waiting call is told by its stop, a call queued behind
// it runs with its stop already requested, both answers are still written (a client that wrote its
// requests and closed its input reads them), and serving ends once they have.
TEST(MCPServerConcurrency, TheEndOfInputStopsEveryCallLeftAndServingEndsAfterThem) {
  WaitingTools tools;
  MCPTesting::Pipe input;
  MCPTesting::Pipe output;
  std::jthread serving([&] {
    StdioTransport transport(input.read, output.write);
    tools.server().serve(transport);
    output.closeWrite();
  });
  // However the test ends, the input ends first, so that serving ends and can be waited for.
  struct Ending {
    MCPTesting::Pipe& input;
    ~Ending() { input.closeWrite(); }
  } ending{input};
  const std::string lines = callLine(1, "wait") + "\n" + callLine(2, "after") + "\n";
  ASSERT_EQ(::write(input.write, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(tools.awaitReached(1));
  input.closeWrite();
  serving.join();

  StdioTransport reading(output.read, -1);
  std::vector<json> answers;
  while (const auto line = reading.receive()) answers.push_back(json::parse(line->text));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[0]["result"]["content"][0]["text"], "stopped");
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"], "stopped after");
}

}  // namespace
}  // namespace ZozoridOziza::MCP
