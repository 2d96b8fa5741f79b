// Feeds arbitrary bytes as the tail of a Claude Code transcript to the questions read from it: which
// peer message the session is answering, whether it is idle, and what the turn of a tool call
// answers. Nothing may crash; a message id is a lower-case UUID; and lines that no record of the
// session decides by (another session's records, text that is no JSON) change no answer, before or
// after the tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CorvaneProcessRunner/ClaudeVisibleReplyContext.hpp"
#include "DevavuzIdevadid/Digest.hpp"

namespace {

namespace ReplyContext = CorvaneProcessRunner::ClaudeVisibleReplyContext;

// The session of the transcripts in Fuzz/Corpus/ClaudeTranscriptTail.
constexpr std::string_view kSession = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kOtherSessionLines =
    "{\"type\":\"assistant\",\"sessionId\":\"0d0e0f10-1112-4314-9516-171819202122\","
    "\"message\":{\"role\":\"assistant\",\"stop_reason\":\"end_turn\"}}\n"
    "{\"type\":\"user\",\"sessionId\":\"0d0e0f10-1112-4314-9516-171819202122\",\"message\":{\"role\":\"user\","
    "\"content\":\"x\"},\"origin\":{\"kind\":\"peer\",\"msg_id\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\","
    "\"verifiedPeerPid\":48213,\"from\":\"uds:/r.sock\"}}\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view tail(reinterpret_cast<const char*>(data), size);
  const auto messageID = ReplyContext::currentMessageIDInTail(tail, kSession);
  const bool idle = ReplyContext::conversationIsIdleInTail(tail, kSession);
  if (messageID) {
    const auto uuid = DevavuzIdevadid::UUID::parse(*messageID);
    if (!uuid || uuid->lowercaseString() != *messageID) std::abort();
  }

  std::string framed(kOtherSessionLines);
  framed.append("not JSON\n").append(tail).append("\n").append(kOtherSessionLines).append("{\"sessionId\":");
  if (ReplyContext::currentMessageIDInTail(framed, kSession) != messageID) std::abort();
  if (ReplyContext::conversationIsIdleInTail(framed, kSession) != idle) std::abort();

  // A call's turn, by its tool use's id or by its tool and input: a message it answers is a lower-case
  // UUID, and lines no record of the session is (another session's, text that is no JSON) change
  // nothing, before or after the tail.
  using Kind = ReplyContext::CallTurnReading::Kind;
  for (const ReplyContext::ToolCall& call :
       {ReplyContext::ToolCall{"toolu_fuzz", "corvane.message.reply", R"({"body":"x","contract_version":1})"},
        ReplyContext::ToolCall{std::nullopt, "corvane.message.reply", R"({"body":"x","contract_version":1})"},
        ReplyContext::ToolCall{std::nullopt, "corvane.message.reply", R"({"body":"x","contract_version":1})", true}}) {
    const auto turn = ReplyContext::callTurnReadingInTail(tail, kSession, call);
    if ((turn.kind == Kind::answersMessage) != turn.messageID.has_value()) std::abort();
    if (turn.messageID) {
      const auto uuid = DevavuzIdevadid::UUID::parse(*turn.messageID);
      if (!uuid || uuid->lowercaseString() != *turn.messageID) std::abort();
    }
    if (ReplyContext::callTurnReadingInTail(framed, kSession, call) != turn) std::abort();
  }

  // White space and line breaks around a text do not make it more or less Claude Code's own.
  const bool noise = ReplyContext::isProviderTranscriptNoise(tail);
  if (ReplyContext::isProviderTranscriptNoise(" \n" + std::string(tail) + "\n ") != noise) std::abort();
  return 0;
}
