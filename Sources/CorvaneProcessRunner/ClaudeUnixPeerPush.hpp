#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ModelEngine.hpp"

namespace CorvaneProcessRunner {

// What became of one message pushed into an open Claude Code session. Equal when case and reason
// are equal.
struct ClaudePeerPushResult {
  enum class Case {
    held,           // the session received the message and holds it back by its own policy
    rejected,       // the message certainly did not reach the session
    indeterminate,  // the message may or may not have reached the session
    accepted,       // the session confirmed delivery, by receipt or by its transcript
  };

  Case kind = Case::indeterminate;
  std::string reason;  // empty for `accepted`

  static ClaudePeerPushResult held(std::string reason) { return {Case::held, std::move(reason)}; }
  static ClaudePeerPushResult rejected(std::string reason) { return {Case::rejected, std::move(reason)}; }
  static ClaudePeerPushResult indeterminate(std::string reason) {
    return {Case::indeterminate, std::move(reason)};
  }
  static ClaudePeerPushResult accepted() { return {Case::accepted, {}}; }

  const char* caseName() const;

  bool operator==(const ClaudePeerPushResult&) const = default;
};

// Where a session's transcript stood before a push: only bytes after `offset` can prove that the
// session wrote down the pushed message.
struct TranscriptProbe {
  // At most this many bytes after the offset are examined per check.
  static constexpr std::int64_t maximumExaminedBytes = 1048576;

  std::filesystem::path url;
  std::int64_t offset = 0;

  // The transcript "<session id>.jsonl" found first below "projects" beside the registry directory
  // (hidden entries skipped, no link followed), with its current size; none unless that first entry
  // is the user's regular file with no group or other permission bits.
  static std::optional<TranscriptProbe> make(std::string_view sessionID,
                                             const std::filesystem::path& registryURL);

  // Whether a line written after the offset is the session's user record of exactly this message,
  // received from the process `senderPID`.
  bool provesDelivery(std::string_view sessionID, std::string_view messageID, std::int32_t senderPID) const;
  // The same test on bytes already read from after the offset.
  static bool linesProveDelivery(std::string_view bytes, std::string_view sessionID, std::string_view messageID,
                                 std::int32_t senderPID);

  bool operator==(const TranscriptProbe&) const = default;
};

// Hands one inbound message to a Claude Code session over its private messaging socket: the peer
// token, one user message, then the session's receipt on a short-lived reply socket beside the
// session socket, or the session's own transcript as proof. Keeps nothing between calls and never
// throws; every outcome, local failures included, is a result.
class ClaudeUnixPeerPush {
 public:
  // A socket path and its terminating zero must fit the 104 bytes of the address on every platform
  // the sessions run on.
  static constexpr std::size_t maximumSocketPathBytes = 103;
  // Fewer random characters in a reply socket's name would let a push take another push's socket
  // (or any short-named file) for a leftover of its own.
  static constexpr std::size_t minimumReplyTokenCharacters = 8;
  static constexpr std::size_t receiptReadBytes = 4096;
  static constexpr std::size_t receiptBufferCap = 65536;

  // The waits of one push and the source of its reply socket's name. Only tests change them.
  struct Settings {
    std::chrono::milliseconds sessionIO{5000};     // send and receive on the session connection
    std::chrono::milliseconds refusalWindow{100};  // a session refusing the token closes within it
    std::chrono::milliseconds pollSlice{50};       // between transcript checks while no receipt comes
    std::chrono::milliseconds receiptIO{1500};     // send and receive on the receipt connection
    std::optional<std::string> replyToken;         // 32 hexadecimal characters; absent: fresh random ones
  };

  ClaudeUnixPeerPush() = delete;

  // Pushes the request's prompt under its stable message id. `peerRegistryURL` is the session
  // registry directory; the transcripts lie below "projects" in its parent. A negative receipt wait
  // counts as 0. Blocks the calling thread.
  static ClaudePeerPushResult deliver(std::string_view sessionID, std::int32_t sessionPID,
                                      const std::filesystem::path& socketURL,
                                      const std::filesystem::path& peerRegistryURL, std::string_view token,
                                      const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                      std::int32_t receiptTimeoutMilliseconds);
  static ClaudePeerPushResult deliver(std::string_view sessionID, std::int32_t sessionPID,
                                      const std::filesystem::path& socketURL,
                                      const std::filesystem::path& peerRegistryURL, std::string_view token,
                                      const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                      std::int32_t receiptTimeoutMilliseconds, const Settings& settings);

  // What the bytes read from the receipt connection say about the message: none unless a line is the
  // session's status line for exactly this message id.
  static std::optional<ClaudePeerPushResult> receiptOutcome(std::string_view received, std::string_view messageID);

  // A fresh reply socket path for the session socket (new random characters on every call).
  static std::filesystem::path replySocketURL(const std::filesystem::path& sessionSocket);

  // The reply socket path made from `token` (32 hexadecimal characters): "<session socket less
  // .sock>-<8 characters>.sock" when that fits; otherwise "<as many characters as fit, at least 8,
  // at most 32>.sock" in the session socket's directory, which may still be too long.
  static std::filesystem::path replySocketPath(const std::filesystem::path& sessionSocket,
                                               std::string_view token);

  // The two lines written to the session, each ending in a line feed; none when the text cannot be
  // written as JSON (text that is not UTF-8).
  static std::optional<std::string> authenticationLine(std::string_view token);
  static std::optional<std::string> userMessageLine(std::string_view sessionID, std::string_view prompt,
                                                    const std::filesystem::path& replySocket,
                                                    std::string_view messageID, std::string_view lineUUID);
};

}  // namespace CorvaneProcessRunner
