#pragma once

// The profile node's end of the local RPC: it owns "node.sock" while the node runs, announces the
// node with "node-ready.json", lets the authorizer decide about every caller and every call, hands
// each granted call to the runtime's dispatch and writes back one response per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/UnansweredCallStore.hpp"

namespace ZozoridOziza {

// Limits and hooks of a server; the defaults are the running system's.
struct LocalMCPRPCServerOptions {
  std::size_t maximumConnections = 16;
  int listenBacklog = 16;
  // The accept loop sleeps until a connection is pending or the stop is requested, and so costs
  // nothing while no one calls. Only when no descriptor could be made to wake it for the stop does
  // it look at the stop at least this often.
  std::chrono::milliseconds idleWait{25};
  // Receive and send time-out of every accepted connection, in seconds.
  double connectionTimeout = 5;
  // Receives each diagnostic line without its line feed; by default it goes to standard error.
  std::function<void(std::string_view line)> diagnostics;
  // Called once on the serving thread after the ready record is written.
  std::function<void()> serving;
  // Called on the serving thread whenever the accept loop waits because every connection is busy.
  std::function<void()> saturated;
  // Where what the calls of each conversation left behind is kept until its model reads it; empty is
  // the folder "unanswered-calls" in the server's root. A node served again must find the same one.
  std::filesystem::path unansweredCallsRoot;
};

class LocalMCPRPCServer {
 public:
  // The runtime's single entry: a tool's result text, or an exception. Called from many connection
  // threads at once, with the server's stop token, so that a call waiting inside the dispatch (a
  // connection waiting for its admission) ends when the node stops.
  using Dispatch = std::function<std::string(std::string_view name, const ToolArgumentObject& arguments,
                                             const std::optional<LocalConversationEndpoint>& conversation,
                                             std::stop_token stop)>;
  // A dispatch that never waits for anything the stop should end.
  using UnstoppableDispatch =
      std::function<std::string(std::string_view name, const ToolArgumentObject& arguments,
                                const std::optional<LocalConversationEndpoint>& conversation)>;
  // Told the tool name after every successful dispatch; called from any connection thread.
  using CompletionObserver = std::function<void(const std::string& tool)>;
  // Receives each diagnostic line without its line feed; by default it goes to standard error.
  using DiagnosticSink = std::function<void(std::string_view line)>;

  using Options = LocalMCPRPCServerOptions;

  // Stores the values; touches nothing on disk.
  LocalMCPRPCServer(std::filesystem::path root, Dispatch dispatch,
                    std::shared_ptr<LocalMCPRequestAuthorizing> authorizer, CompletionObserver completionObserver,
                    Options options = {});
  LocalMCPRPCServer(std::filesystem::path root, UnstoppableDispatch dispatch,
                    std::shared_ptr<LocalMCPRequestAuthorizing> authorizer, CompletionObserver completionObserver,
                    Options options = {});

  // Serves on the calling thread until the stop is requested or accepting fails, then waits for the
  // calls in flight, removes the socket and the ready record and throws: DevavuzIdevadid::
  // CancellationError after a stop, LocalMCPRPCError::unavailable otherwise. Start-up raises
  // unavailable, the rpc directory's creation error or the ready record's error. A "node.sock" that
  // belongs to a live node, to another user or is no socket is left alone and start-up fails.
  [[noreturn]] void run(std::stop_token stop) const;

  const std::filesystem::path& root() const { return root_; }

  // The calls that change something, which a conversation's caller may leave unanswered.
  static bool changesSomething(std::string_view tool);

  // What a conversation is told before its next call that changes something is carried out: the
  // calls it left (cancelled, or went away) that took effect all the same, with their request and
  // resource ids, and the calls that may have (their outcome unknown) with the way to learn it. That
  // next call is not carried out: the model reads the notice and decides again.
  static std::string tookEffectNotice(const std::vector<std::string>& effects);

 private:

  void handle(int connection, std::int32_t peerPID, std::stop_token stop) const;
  void diagnose(std::string_view line) const;

  std::filesystem::path root_;
  Dispatch dispatch_;
  std::shared_ptr<LocalMCPRequestAuthorizing> authorizer_;
  CompletionObserver completionObserver_;
  Options options_;
  // Shared by the copies of the server: the node's one record.
  std::shared_ptr<UnansweredCallStore> unanswered_;
  // The conversations whose calls are being told what an earlier call left behind, so that the next
  // call of one waits until the notice is read or kept, and is never told it twice.
  struct Telling;
  std::shared_ptr<Telling> telling_;
};

}  // namespace ZozoridOziza
