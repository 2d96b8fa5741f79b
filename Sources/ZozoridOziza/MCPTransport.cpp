/*
 * Frames messages as lines over file descriptors, and passes whole strings between two queues
 * inside one process. On the descriptor side, fill() appends raw input to buffer_ and receive()
 * cuts lines out of it, so bytes after a newline wait there for the next call. Receiving and
 * sending take separate locks, which lets one thread send while another blocks in read. The
 * in-memory ends share one Channel, whose closed flag stops both directions.
 */
#include "ZozoridOziza/MCPTransport.hpp"

#include <unistd.h>

#include <cerrno>

#include "ZozoridOziza/MCPProtocol.hpp"

namespace ZozoridOziza::MCP {

// MARK: StdioTransport

StdioTransport::StdioTransport(int inputFD, int outputFD) : inputFD_(inputFD), outputFD_(outputFD) {}

// A signal can interrupt read before it delivers anything; that is retried, because a false result
// makes receive() end the input for good.
bool StdioTransport::fill() {
  char chunk[65536];
  for (;;) {
    ssize_t count = ::read(inputFD_, chunk, sizeof chunk);
    if (count > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(count));
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<ReceivedLine> StdioTransport::receive() {
  std::lock_guard lock(receiveMutex_);
  bool skipping = false;  // inside a line that grew past the limit: drop it up to its newline
  for (;;) {
    if (inputEnded_) return std::nullopt;
    // Bytes before scanned_ are known to hold no newline, so a long line arriving in many chunks
    // is not searched again from its start.
    std::size_t newline = buffer_.find('\n', scanned_);
    if (newline == std::string::npos) {
      // Clearing here bounds the memory an oversized line can take; skipping remembers it until
      // its newline or the end of input, when a single tooLong result is returned.
      if (buffer_.size() > maximumLineBytes) {
        skipping = true;
        buffer_.clear();
      }
      scanned_ = buffer_.size();
      if (!fill()) {
        inputEnded_ = true;
        // A last line without a newline still counts, unless it was being skipped.
        if (skipping) return ReceivedLine{{}, true};
        if (buffer_.empty()) return std::nullopt;
        std::string last = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        if (!last.empty() && last.back() == '\r') last.pop_back();
        if (last.empty()) return std::nullopt;
        return ReceivedLine{std::move(last), false};
      }
      continue;
    }
    std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    scanned_ = 0;
    if (skipping || line.size() > maximumLineBytes) return ReceivedLine{{}, true};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    return ReceivedLine{std::move(line), false};
  }
}

void StdioTransport::send(const std::string& line) {
  std::lock_guard lock(sendMutex_);
  if (closed_) throw MCPError::connectionClosed();
  std::string framed = line + "\n";
  const char* next = framed.data();
  std::size_t left = framed.size();
  while (left > 0) {
    // write may take only part of the line: if it accepts 4 of 10 bytes, next moves to the fifth
    // and left becomes 6. The lock is held over the whole loop so that another thread's line
    // cannot land in between.
    ssize_t written = ::write(outputFD_, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw MCPError::connectionClosed();
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

void StdioTransport::close() {
  std::lock_guard lock(sendMutex_);
  closed_ = true;
}

// MARK: InMemoryTransport

struct InMemoryTransport::Channel {
  std::mutex mutex;
  std::condition_variable arrived;
  // Indexed by the receiving side: side 0 reads toSide[0] and sends to toSide[1], side 1 the
  // reverse.
  std::deque<std::string> toSide[2];
  bool closed = false;
};

std::pair<std::shared_ptr<InMemoryTransport>, std::shared_ptr<InMemoryTransport>> InMemoryTransport::makePair() {
  auto channel = std::make_shared<Channel>();
  return {std::shared_ptr<InMemoryTransport>(new InMemoryTransport(channel, 0)),
          std::shared_ptr<InMemoryTransport>(new InMemoryTransport(channel, 1))};
}

std::optional<ReceivedLine> InMemoryTransport::receive() {
  std::unique_lock lock(channel_->mutex);
  auto& queue = channel_->toSide[side_];
  channel_->arrived.wait(lock, [&] { return !queue.empty() || channel_->closed; });
  // Lines sent before the close are still delivered.
  if (queue.empty()) return std::nullopt;
  std::string line = std::move(queue.front());
  queue.pop_front();
  return ReceivedLine{std::move(line), false};
}

void InMemoryTransport::send(const std::string& line) {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->closed) throw MCPError::connectionClosed();
    channel_->toSide[1 - side_].push_back(line);
  }
  // Both ends wait on this one condition variable, so waking a single waiter could pick the wrong
  // end.
  channel_->arrived.notify_all();
}

void InMemoryTransport::close() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->arrived.notify_all();
}

}  // namespace ZozoridOziza::MCP
