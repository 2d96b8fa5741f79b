// Feeds arbitrary bytes as what a pushed Claude Code session sends back on the reply socket, and as
// the transcript lines it writes after the push. Nothing may crash. A receipt maps to one of the
// push's outcomes with its fixed reasons; the first receipt line decides, so lines after it change
// nothing; and a transcript proves delivery whatever lines stand around the proving one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CorvaneProcessRunner/ClaudeUnixPeerPush.hpp"

namespace {

using CorvaneProcessRunner::ClaudePeerPushResult;
using CorvaneProcessRunner::ClaudeUnixPeerPush;
using CorvaneProcessRunner::TranscriptProbe;

// The seeds in Fuzz/Corpus/ClaudePushReceipt are written for exactly these values.
constexpr std::string_view kSession = "5d0f1c2a-3b4c-4d5e-8f60-718293a4b5c6";
constexpr std::string_view kMessage = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::int32_t kPusher = 48213;

bool knownOutcome(const ClaudePeerPushResult& result) {
  switch (result.kind) {
    case ClaudePeerPushResult::Case::accepted:
      return result.reason.empty();
    case ClaudePeerPushResult::Case::held:
      return true;  // the session's own reason, or "session policy"
    case ClaudePeerPushResult::Case::rejected:
      return result.reason == "session denied the message" || result.reason == "session expired the message" ||
             result.reason == "session refused the message" || result.reason == "session dropped the message";
    case ClaudePeerPushResult::Case::indeterminate:
      return result.reason == "Claude returned an unknown receipt status";
  }
  return false;
}

void checkReceipt(std::string_view received) {
  const auto outcome = ClaudeUnixPeerPush::receiptOutcome(received, kMessage);
  if (outcome && !knownOutcome(*outcome)) std::abort();
  std::string followed(received);
  followed.append("\n{\"type\":\"control\",\"action\":\"peer_message_status\",\"orig_msg_id\":\"")
      .append(kMessage)
      .append("\",\"status\":\"dropped\"}\n");
  const auto decided = ClaudeUnixPeerPush::receiptOutcome(followed, kMessage);
  if (decided != (outcome ? *outcome : ClaudePeerPushResult::rejected("session dropped the message"))) std::abort();
}

void checkProof(std::string_view lines) {
  const bool proven = TranscriptProbe::linesProveDelivery(lines, kSession, kMessage, kPusher);
  const std::string surrounded = "{\"type\":\"user\",\"sessionId\":\"" + std::string(kSession) +
                                 "\",\"origin\":{\"kind\":\"peer\",\"msg_id\":\"" + std::string(kMessage) +
                                 "\",\"verifiedPeerPid\":1}}\nnot JSON\n" + std::string(lines) + "\n{\"type\":";
  if (TranscriptProbe::linesProveDelivery(surrounded, kSession, kMessage, kPusher) != proven) std::abort();
  // One line names one pushing process: another one never finds its proof in it.
  if (proven && lines.find('\n') == std::string_view::npos &&
      TranscriptProbe::linesProveDelivery(lines, kSession, kMessage, kPusher + 1)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkReceipt(bytes);
  checkProof(bytes);
  return 0;
}
