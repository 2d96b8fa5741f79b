// Feeds arbitrary bytes as the standard output of the Codex application server: to the visible
// engine, which reads it as the queue receipt of its "thread/queue/add" exchange, to the reply
// context, which reads it as the answer to "thread/turns/list", and to the readers of a queued
// input's fate ("thread/queue/list", "thread/turns/list", "thread/queue/delete"). Nothing may crash.
// The engine hands the message over (queued, not taken) only for output that is UTF-8, and otherwise
// answers indeterminate with one of its fixed reasons; the reply context answers a lower-case UUID
// or nothing, and once a line has decided, later lines change nothing; a queue item found has an id,
// and a page of turns names its older turns by text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"
#include "RadedazAvu/CodexQueuedInput.hpp"
#include "RadedazAvu/CodexReplyRefusal.hpp"
#include "RadedazAvu/VisibleConversationEngines.hpp"

namespace {

using namespace DevavuzIdevadid;
using RadedazAvu::CodexVisibleConversationEngine;
namespace ReplyContext = RadedazAvu::CodexVisibleReplyContext;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;

// The seeds in Fuzz/Corpus/CodexAppServerLines are written for exactly this message id.
constexpr std::string_view kMessage = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kThread = "0d0e0f10-1112-4314-9516-171819202122";

// Answers every run with the output under test, as the process runner reports it: text that is no
// UTF-8 is repaired and flagged.
struct ScriptedServer final : ProcessRunning {
  std::string output;
  ProcessResult run(const ProcessRequest&, std::stop_token) override {
    if (isValidUTF8(output)) return {0, output, "", true};
    return {0, utf8Repaired(output), "", false};
  }
};

const std::set<std::string, std::less<>> kIndeterminateReasons = {
    "codex task queue did not finish cleanly", "codex did not confirm the queued message",
    "codex rejected the linked task", "codex returned an invalid queue receipt"};

void checkEngine(std::string_view output) {
  static const auto server = std::make_shared<ScriptedServer>();
  static CodexVisibleConversationEngine engine(
      {"codex-visible-conversation", "1"},
      LocalConversationEndpoint(LocalConversationProvider::codex, std::string(kThread), "/home/ana/proyecto", "Tarea",
                                1'750'000'000, std::nullopt),
      server, "codex", std::nullopt, std::nullopt);
  static const BackgroundInvocationRequest request{std::string(64, 'a'), *UUID::parse(kMessage), "event-1",
                                                   "session-1", "hola", 600};
  server->output.assign(output);
  const auto outcome = engine.invoke(request);
  if (outcome.kind == EngineInvocationOutcome::Case::handedOver) {
    if (outcome.result || outcome.reason != CodexVisibleConversationEngine::handedOverReason) std::abort();
    if (!isValidUTF8(output)) std::abort();
  } else if (outcome.isCompleted() || !kIndeterminateReasons.contains(outcome.reason)) {
    std::abort();
  }
}

void checkReplyContext(std::string_view output) {
  const auto messageID = ReplyContext::parseCurrentMessageID(output);
  if (!messageID) return;
  const auto uuid = UUID::parse(*messageID);
  if (!uuid || uuid->lowercaseString() != *messageID) std::abort();
  std::string followed(output);
  followed.append("\n{\"id\":2,\"result\":{\"data\":[{\"items\":[{\"type\":\"userMessage\",\"clientId\":\"")
      .append(kMessage)
      .append("\"}]}]}}\n");
  if (ReplyContext::parseCurrentMessageID(followed) != messageID) std::abort();
}

void checkQueuedInput(std::string_view output) {
  const auto queued = RadedazAvu::CodexQueuedInput::parseQueued(output, kMessage);
  if (queued && *queued && (*queued)->empty()) std::abort();
  const auto page = RadedazAvu::CodexQueuedInput::parseTurns(output, kMessage);
  if (page && page->nextCursor && !isValidUTF8(*page->nextCursor)) std::abort();
  // The newest turn carries the input only where some turn of the page does.
  if (page && page->firstTaken && !page->taken) std::abort();
  (void)RadedazAvu::CodexQueuedInput::parseRefusal(output);
  (void)RadedazAvu::CodexQueuedInput::parseDeleted(output);
  (void)RadedazAvu::CodexReplyRefusal::parseRefused(output, kMessage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  checkEngine(output);
  checkReplyContext(output);
  checkQueuedInput(output);
  return 0;
}
