#pragma once

// Carriers of MCP messages, one line each: standard input and output of a process, or an in-memory
// pair that joins a client and a server inside one process.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ZozoridOziza::MCP {

struct ReceivedLine {
  std::string text;       // without its line end
  bool tooLong = false;   // longer than maximumLineBytes: the text is empty and the line was skipped
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The next line, waiting for it; nothing once the input has ended or the transport was closed.
  virtual std::optional<ReceivedLine> receive() = 0;
  // Sends one message; a newline is added. Raises MCPError::connectionClosed when the peer is gone.
  virtual void send(const std::string& line) = 0;
  // Ends sending; on an in-memory pair also receiving, so that a receive waiting in another thread
  // returns nothing. Idempotent.
  virtual void close() = 0;
};

// Newline-delimited messages on two file descriptors (by default standard input and output). The
// descriptors stay open; a carriage return before the newline is dropped, blank lines are skipped.
class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(int inputFD = 0, int outputFD = 1);

  std::optional<ReceivedLine> receive() override;
  void send(const std::string& line) override;
  void close() override;

 private:
  // Fills buffer_ with more input; false at end of input or on a read failure.
  bool fill();

  int inputFD_;
  int outputFD_;
  std::mutex receiveMutex_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool inputEnded_ = false;
  std::mutex sendMutex_;
  bool closed_ = false;
};

// One end of an in-memory pair. Sending on one end is receiving on the other.
class InMemoryTransport final : public Transport {
 public:
  static std::pair<std::shared_ptr<InMemoryTransport>, std::shared_ptr<InMemoryTransport>> makePair();

  std::optional<ReceivedLine> receive() override;
  void send(const std::string& line) override;
  void close() override;

 private:
  struct Channel;
  InMemoryTransport(std::shared_ptr<Channel> channel, int side) : channel_(std::move(channel)), side_(side) {}

  std::shared_ptr<Channel> channel_;
  int side_;
};

}  // namespace ZozoridOziza::MCP
