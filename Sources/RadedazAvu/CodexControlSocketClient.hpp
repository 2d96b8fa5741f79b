#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "RadedazAvu/CodexDaemonAsking.hpp"

namespace RadedazAvu {

// The control socket of Codex's shared app-server daemon,
// "<Codex home>/app-server-control/app-server-control.sock": JSON-RPC messages, one per WebSocket text
// message, after an HTTP upgrade on the Unix socket. One connection per question: "initialize" (with
// the experimental API, which the two requests need), "initialized", then "mcpServerStatus/list" for
// the thread (its "codex_tui" entry names the terminal's origin; a thread the daemon took up by itself
// has none) and "thread/read" (its status, and whether it is a person's own: "threadSource"). One
// connection, too, for each request handed to the daemon (`request`: a message queued into a thread).
class CodexControlSocketClient final : public CodexDaemonAsking {
 public:
  // The daemon answers in milliseconds; the limit is generous for a machine under load, where a
  // missed answer would send a shown thread's message to the worker. Only a socket whose listener runs
  // as `owner` (this process's user) is spoken to: the socket's path is a link into a folder of /tmp
  // whose name anyone can work out, which another user can create once /tmp was emptied; to any other
  // listener nothing is sent.
  explicit CodexControlSocketClient(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    uid_t owner = ::geteuid())
      : timeout_(timeout), owner_(owner) {}

  std::optional<CodexDaemonThreadStatus> threadStatus(const std::filesystem::path& codexHome,
                                                      std::string_view threadID) override;
  // "thread/loaded/list" with no limit: every loaded thread in one answer.
  std::optional<std::vector<std::string>> loadedThreads(const std::filesystem::path& codexHome) override;
  // "thread/resume" of the loaded thread (its answer names the thread's approval policy; the thread
  // and its settings stay as they are) and "config/read" (the "corvane" server's tool approvals).
  std::optional<CodexThreadApprovals> approvals(const std::filesystem::path& codexHome,
                                                std::string_view threadID) override;
  // One exchange as `CodexDaemonAsking` describes it: the daemon is reached (connection, upgrade and
  // the answer to "initialize") within this client's time-out, the request's answer awaited to the
  // end of `limit`; the caller's stop ends the wait at once.
  CodexDaemonRequest request(const std::filesystem::path& codexHome, const std::vector<std::string>& messages,
                             std::chrono::milliseconds limit, std::stop_token stop) override;

  // The messages sent, in order, each one WebSocket text message.
  static std::vector<std::string> requests(std::string_view threadID);
  // The status from the messages received (any order, notifications among them); none unless both
  // requests were answered.
  static std::optional<CodexDaemonThreadStatus> statusFrom(const std::vector<std::string>& messages);
  // The same for the loaded threads: "initialize", "initialized", "thread/loaded/list"; the ids from
  // its answer, none when it is no answer or names a further page.
  static std::vector<std::string> loadedRequests();
  static std::optional<std::vector<std::string>> loadedFrom(const std::vector<std::string>& messages);
  // The same for the approvals: "initialize", "initialized", "thread/resume", "config/read"; none
  // unless both were answered without an error.
  static std::vector<std::string> approvalRequests(std::string_view threadID);
  static std::optional<CodexThreadApprovals> approvalsFrom(const std::vector<std::string>& messages);
  // The status from all the bytes the daemon sent on one connection, read as `threadStatus` reads
  // them: the upgrade's answer (accepting `key`), then WebSocket frames up to both answers.
  static std::optional<CodexDaemonThreadStatus> statusFromReceived(std::string_view received, const std::string& key);

 private:
  // One connection: the upgrade, the messages sent in order, then every message received until each
  // awaited id was answered; none when any step fails or the deadline passes.
  std::optional<std::vector<std::string>> exchange(const std::filesystem::path& codexHome,
                                                   const std::vector<std::string>& messages,
                                                   const std::vector<int>& awaited) const;

  std::chrono::milliseconds timeout_;
  uid_t owner_;
};

}  // namespace RadedazAvu
