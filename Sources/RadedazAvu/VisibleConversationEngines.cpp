/*
 * Puts one inbound message into a linked Claude or Codex conversation, and later works out which
 * message a Codex task is answering. Claude is reached by a push to the session's socket. Codex is
 * asked through its daemon first, and through a separate application server only when the daemon
 * got nothing. Both Codex roads carry the same lines and end in the same receipt check, which
 * compares the message's stable id. That id also ties the two halves together: the reply context
 * finds it again in the thread's listed turns.
 */
#include "RadedazAvu/VisibleConversationEngines.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/JSONFields.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"
#include "RadedazAvu/CodexAppServerExchange.hpp"

namespace RadedazAvu {

namespace {

using CorvaneProcessRunner::ClaudePeerPushResult;
using CorvaneProcessRunner::ClaudeUnixPeerPush;
using DevavuzIdevadid::BackgroundInvocationRequest;
using DevavuzIdevadid::EngineInvocationOutcome;
using DevavuzIdevadid::EnginePreflight;
using DevavuzIdevadid::EngineResult;
using DevavuzIdevadid::ProcessRequest;
using DevavuzIdevadid::ProcessResult;
using DevavuzIdevadid::UUID;
using DevavuzIdevadid::member;
using nlohmann::json;
using ZozoridOziza::LocalConversationProvider;

using CodexAppServerExchange::answerToRequestTwo;
using CodexAppServerExchange::outputLines;
using CodexAppServerExchange::requestTwoMarker;

// Parsing alone would also accept other spellings of the same id. Printing the parsed value and
// comparing it with the text rejects those, for instance one with upper-case hex digits, so that
// ids can later be compared as plain strings.
bool isCanonicalLowercaseUUID(std::string_view text) {
  const auto uuid = UUID::parse(text);
  return uuid && uuid->lowercaseString() == text;
}

// The answer to "thread/queue/add", whichever road it came by: handed over only for a receipt that
// names the message's own client id.
EngineInvocationOutcome receiptOutcome(const std::optional<json>& receipt, const std::string& messageID) {
  if (!receipt) return EngineInvocationOutcome::indeterminate("codex did not confirm the queued message");
  // The error is looked at before the result, so an answer that carries both counts as a
  // rejection.
  if (receipt->contains("error"))
    return EngineInvocationOutcome::indeterminate("codex rejected the linked task");
  const json* answer = member(*receipt, "result");
  const json* queued =
      answer != nullptr && answer->is_object() ? member(*answer, "queuedSubmission") : nullptr;
  const json* clientID =
      queued != nullptr && queued->is_object() ? member(*queued, "clientUserMessageId") : nullptr;
  // A receipt for another client id proves nothing about this message, so it counts as no
  // confirmation, just like a missing or non-text id.
  if (clientID == nullptr || !clientID->is_string() || clientID->get_ref<const std::string&>() != messageID) {
    return EngineInvocationOutcome::indeterminate("codex returned an invalid queue receipt");
  }
  // Queued is not taken: the input waits in the thread's queue until a turn of the task takes it, and
  // may still be taken back. The inbox loop asks Codex which of the two it came to.
  return EngineInvocationOutcome::handedOver(std::string(CodexVisibleConversationEngine::handedOverReason));
}

}  // namespace

// --- Claude ---

ClaudeVisibleConversationEngine::ClaudeVisibleConversationEngine(
    DevavuzIdevadid::EngineIdentity identity, ZozoridOziza::LocalConversationEndpoint endpoint)
    : ClaudeVisibleConversationEngine(std::move(identity), std::move(endpoint), VisibleEngineSupport(),
                                      ClaudeUnixPeerPush::Settings{}) {}

ClaudeVisibleConversationEngine::ClaudeVisibleConversationEngine(
    DevavuzIdevadid::EngineIdentity identity, ZozoridOziza::LocalConversationEndpoint endpoint,
    VisibleEngineSupport support, CorvaneProcessRunner::ClaudeUnixPeerPush::Settings pushSettings)
    : identity_(std::move(identity)),
      endpoint_(std::move(endpoint)),
      support_(std::move(support)),
      pushSettings_(std::move(pushSettings)) {}

EnginePreflight ClaudeVisibleConversationEngine::preflight(const BackgroundInvocationRequest&,
                                                           std::stop_token) {
  const std::string& conversationID = endpoint_.conversationID();
  // Provider and id first, so that a malformed endpoint reads no file.
  if (endpoint_.provider() != LocalConversationProvider::claude || !UUID::parse(conversationID) ||
      !support_.authenticatedClaudeSession(conversationID)) {
    return EnginePreflight::unavailable("linked Claude conversation is not open");
  }
  // Idleness is asked only of a session that passed the checks above. A busy one is held rather
  // than unavailable, since the conversation exists and only the moment is wrong.
  if (!support_.claudeConversationIsIdle(conversationID))
    return EnginePreflight::held("linked conversation is busy");
  return EnginePreflight::ready();
}

EngineInvocationOutcome ClaudeVisibleConversationEngine::invoke(const BackgroundInvocationRequest& request,
                                                                std::stop_token) {
  const std::string vanished = "linked Claude conversation vanished after preflight";
  try {
    // The session is looked up again instead of being remembered from the preflight: it may have
    // closed or been replaced in between, and the push needs the process id, socket and key that
    // hold now.
    const auto session = support_.authenticatedClaudeSession(endpoint_.conversationID());
    if (!session) return EngineInvocationOutcome::indeterminate(vanished);
    const auto token = VisibleEngineSupport::claudeToken(session->key);
    if (!token) return EngineInvocationOutcome::indeterminate(vanished);
    const ClaudePeerPushResult pushed = ClaudeUnixPeerPush::deliver(
        session->record.sessionId, session->record.pid, session->socket, session->key.parent_path(), *token,
        request, receiptTimeoutMilliseconds, pushSettings_);
    // Only an accepted push completes. The other results keep their reason but share the
    // indeterminate outcome, so that no caller can read a refusal as leave to push again.
    switch (pushed.kind) {
      case ClaudePeerPushResult::Case::accepted:
        return EngineInvocationOutcome::completed(EngineResult("accepted"));
      case ClaudePeerPushResult::Case::held:
        return EngineInvocationOutcome::indeterminate("Claude held the message: " + pushed.reason);
      case ClaudePeerPushResult::Case::rejected:
      case ClaudePeerPushResult::Case::indeterminate:
        return EngineInvocationOutcome::indeterminate(pushed.reason);
    }
  } catch (const std::exception&) {
    // Nothing below is expected to throw; should it, the message may still have been pushed.
  }
  return EngineInvocationOutcome::indeterminate(vanished);
}

// --- Codex ---

CodexVisibleConversationEngine::CodexVisibleConversationEngine(
    DevavuzIdevadid::EngineIdentity identity, ZozoridOziza::LocalConversationEndpoint endpoint,
    std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes, std::string codexCommand,
    std::optional<std::string> expectedVersionOutput,
    std::optional<DevavuzIdevadid::ProcessCodeIdentity> expectedCodeIdentity,
    std::optional<HostingDaemon> hostingDaemon, NodeDiagnosticSink diagnostics, bool versionJustRead)
    : identity_(std::move(identity)),
      endpoint_(std::move(endpoint)),
      processes_(std::move(processes)),
      codexCommand_(std::move(codexCommand)),
      expectedVersionOutput_(std::move(expectedVersionOutput)),
      expectedCodeIdentity_(std::move(expectedCodeIdentity)),
      hostingDaemon_(std::move(hostingDaemon)),
      diagnostics_(std::move(diagnostics)),
      versionJustRead_(versionJustRead && expectedVersionOutput_.has_value()) {}

std::optional<std::string> CodexVisibleConversationEngine::queueInput(std::string_view threadID,
                                                                      std::string_view clientUserMessageID,
                                                                      std::string_view prompt) {
  // The input is a list with one text item. Spelling out json::array keeps it a list, because
  // nlohmann's brace rules turn a bare list of name and value pairs into an object.
  return CodexAppServerExchange::input("thread/queue/add",
                       {{"clientUserMessageId", std::string(clientUserMessageID)},
                        {"input", json::array({{{"text", std::string(prompt)}, {"type", "text"}}})},
                        {"threadId", std::string(threadID)}});
}

EnginePreflight CodexVisibleConversationEngine::preflight(const BackgroundInvocationRequest& request,
                                                          std::stop_token stop) {
  // The endpoint is checked before the shortcut and the probe, so a malformed link never starts a
  // process and is refused even when the version was just read.
  if (endpoint_.provider() != LocalConversationProvider::codex || !UUID::parse(endpoint_.conversationID())) {
    return EnginePreflight::unavailable("linked Codex task is malformed");
  }
  // The constructor keeps this flag only when an expected version was given too, so the shortcut
  // is never taken without a version that was actually read.
  if (versionJustRead_) return EnginePreflight::ready();
  ProcessResult version;
  try {
    // The probe gets the shorter of the two limits: 5 s out of a 60 s request, but 3 s out of a 3
    // s one.
    version = processes_->run({.argv = {codexCommand_, "--version"},
                               .timeout = std::min(request.timeout, versionTimeoutSeconds),
                               .expectedCodeIdentity = expectedCodeIdentity_},
                              std::move(stop));
  } catch (...) {
    return EnginePreflight::unavailable("signed codex app-server is unavailable");
  }
  if (version.exitCode != 0 || !version.standardOutputIsValidUTF8) {
    return EnginePreflight::unavailable("codex version probe was not usable");
  }
  const std::string_view trimmed = DevavuzIdevadid::trimmingWhitespaceAndNewlines(version.standardOutput);
  if (trimmed.empty()) return EnginePreflight::unavailable("codex version probe was empty");
  // The comparison is exact and one-sided: the output is trimmed here but the expected text is
  // not, so it must be stored trimmed. Without an expected version, any non-empty answer passes.
  if (expectedVersionOutput_ && *expectedVersionOutput_ != trimmed) {
    return EnginePreflight::unavailable("codex version is not release-pinned");
  }
  return EnginePreflight::ready();
}

void CodexVisibleConversationEngine::note(const BackgroundInvocationRequest& request,
                                          std::string_view what) const {
  // The line names the imported event's id, not the stable message id under which Codex lists the
  // message. Whoever matches this log with a thread must map one to the other.
  emitDiagnostic(diagnostics_, std::string(what) + " message_id=" + request.importedEventID +
                                   " thread=" + endpoint_.conversationID());
}

EngineInvocationOutcome CodexVisibleConversationEngine::invoke(const BackgroundInvocationRequest& request,
                                                               std::stop_token stop) {
  std::string messageID;
  std::optional<std::string> input;
  try {
    messageID = request.stableMessageID.lowercaseString();
    input = queueInput(endpoint_.conversationID(), messageID, request.prompt);
  } catch (const std::exception&) {
    input.reset();
  }
  // Both encoding checks come before either road is tried, so a message that fails them reaches
  // neither the daemon nor an application server.
  if (!input) return EngineInvocationOutcome::indeterminate("codex queue request could not be encoded");
  if (!DevavuzIdevadid::isValidUTF8(*input))
    return EngineInvocationOutcome::indeterminate("codex queue request was not UTF-8");

  const double limit = std::min(request.timeout, queueTimeoutSeconds);
  double left = limit;
  if (hostingDaemon_ && hostingDaemon_->daemon) {
    // A steady clock measures the daemon's share of the time, so a change of the system's wall
    // clock cannot lengthen or shorten what is left for the second road.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> messages;
    // The lines are copied out because they are views into the input, which must stay whole: the
    // second road sends it as one piece of standard input.
    for (const std::string_view line : outputLines(*input)) messages.emplace_back(line);
    const CodexDaemonRequest sent = hostingDaemon_->daemon->request(
        hostingDaemon_->codexHome, messages,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(limit)), stop);
    switch (sent.kind) {
      case CodexDaemonRequest::Case::answered: {
        const auto outcome = receiptOutcome(answerToRequestTwo(sent.answer), messageID);
        // Only a confirmed receipt is logged as queued. An error or an unusable receipt is still
        // returned from here and not tried on the other road, because the daemon has read the
        // request.
        if (outcome.kind == EngineInvocationOutcome::Case::handedOver) {
          note(request, "codex message queued through the daemon's control socket");
        }
        return outcome;
      }
      case CodexDaemonRequest::Case::unknown:
        // The daemon acts on a request it has read, answered or not: the message may be in the
        // thread, and a second road could put it there twice. Its client id tells it there: the inbox
        // loop looks for it in the thread's queue and turns before settling anything.
        note(request,
             "codex daemon gave no receipt for a queued message, which may be in the thread "
             "(thread/queue/list and thread/turns/list tell)");
        return EngineInvocationOutcome::handedOverUnconfirmed("codex daemon did not confirm the queued message");
      case CodexDaemonRequest::Case::notSent:
        // A stop is checked before falling back. Nothing has left yet, so this can still be
        // reported as not started, whereas an interrupted application server could only be
        // reported as indeterminate.
        if (stop.stop_requested()) {
          return EngineInvocationOutcome::notStarted("codex task queue was stopped before the message left");
        }
        note(request, "codex daemon's control socket not reached, the message goes through an app server");
        break;
    }
    // What is left of the turn's time, within the queue's own limit. A daemon that took all of it got
    // nothing, nor did anyone else: the message starts afresh at a later pass.
    left = std::min(
        limit,
        request.timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // A 20 s request whose daemon attempt took 12 s has 8 s left. A 60 s request has 48 s left
    // after the same wait and is cut to the queue's 30 s. At zero or below, no server is started.
    if (left <= 0)
      return EngineInvocationOutcome::notStarted("codex daemon was not reached within the turn's time");
  }
  return queueThroughAppServer(std::move(*input), messageID, left, std::move(stop));
}

EngineInvocationOutcome CodexVisibleConversationEngine::queueThroughAppServer(std::string input,
                                                                              const std::string& messageID,
                                                                              double timeout,
                                                                              std::stop_token stop) {
  ProcessResult result;
  try {
    // The input is to be closed only once the output contains the marker of request 2, so that the
    // server is not told to finish before it has answered the queueing request.
    result = processes_->run({.argv = {codexCommand_, "app-server", "--stdio"},
                              .timeout = timeout,
                              .standardInput = std::move(input),
                              .closeStandardInputAfterOutputContains = std::string(requestTwoMarker),
                              .expectedCodeIdentity = expectedCodeIdentity_},
                             std::move(stop));
  } catch (...) {
    // The exception may come after the server has already written the message into the queue, so
    // this cannot be reported as not started.
    return EngineInvocationOutcome::indeterminate("codex task queue was interrupted");
  }
  // A bad exit or broken text outweighs the output: a receipt printed before it is not even looked
  // for.
  if (result.exitCode != 0 || !result.standardOutputIsValidUTF8) {
    return EngineInvocationOutcome::indeterminate("codex task queue did not finish cleanly");
  }
  std::optional<json> receipt;
  for (const std::string_view line : outputLines(result.standardOutput)) {
    // The assignment is intended. Lines that do not answer request 2 leave the receipt empty and
    // the loop goes on; the first one that does ends it, even if it holds an error.
    if ((receipt = answerToRequestTwo(line))) break;
  }
  return receiptOutcome(receipt, messageID);
}

// --- Codex reply context ---

namespace CodexVisibleReplyContext {

namespace {

// The client id of a turn's last user message: none when the turn has no user message; an empty text
// when that message's client id is no UUID in canonical lower-case text (earlier user messages of the
// turn are not considered).
std::optional<std::string> lastUserClientID(const json& turn) {
  const json* items = member(turn, "items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  for (auto item = items->rbegin(); item != items->rend(); ++item) {
    const json* type = member(*item, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "userMessage") continue;
    const json* clientID = member(*item, "clientId");
    if (clientID == nullptr || !clientID->is_string() ||
        !isCanonicalLowercaseUUID(clientID->get_ref<const std::string&>())) {
      // Empty text is kept apart from none on purpose. It says that the turn did take user input,
      // so callers do not mistake it for a recovery and follow its root.
      return std::string();
    }
    return clientID->get<std::string>();
  }
  return std::nullopt;
}

// An empty string counts as absent, so a blank id or root can never match another blank one.
std::optional<std::string> textMember(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// The listed turn with the id; none when the listing does not hold it.
const json* listedTurn(const json& turns, const std::string& id) {
  // The result points into the listing and is valid only as long as that listing lives unchanged.
  // A turn without an id matches nothing.
  for (const json& turn : turns) {
    if (textMember(turn, "id") == id) return &turn;
  }
  return nullptr;
}

// The message a turn took itself, or, for a turn of Codex's own that recovers another (no user
// message, another turn named as its root), the message that root took.
std::optional<std::string> messageOf(const json& turn, const json& turns, const MessageRecognition& isMessage) {
  const auto taken = [&](const json& carrier) -> std::optional<std::string> {
    const auto clientID = lastUserClientID(carrier);
    if (!clientID || clientID->empty() || (isMessage && !isMessage(*clientID))) return std::nullopt;
    return clientID;
  };
  // A turn with a user message of its own is judged by that message alone. If the message is not
  // recognised the answer is none, and the root is not consulted.
  if (lastUserClientID(turn)) return taken(turn);
  const auto root = textMember(turn, "rootTurnId");
  // A turn that names itself as its root recovers nothing.
  if (!root || root == textMember(turn, "id")) return std::nullopt;
  const json* recovered = listedTurn(turns, *root);
  // The root must be a turn of this very listing that took a message itself.
  if (recovered == nullptr || !lastUserClientID(*recovered)) return std::nullopt;
  // Just one step is taken. If turn C names B as its root and B has no user message either, the
  // check above has answered none, even if B names a root itself.
  return taken(*recovered);
}

// Expects a non-empty listing with the newest turn first. Take a typed prompt, before it a
// recovery that names turn A, and before that A, which took message M: the prompt is not
// recognised, the recovery leads to A, and the answer is M. With two typed prompts after A the
// answer is none, because only one turn back is tried.
std::optional<std::string> answeredBy(const json& turns, const MessageRecognition& isMessage) {
  const json& newest = turns.front();
  const auto clientID = lastUserClientID(newest);
  if (!clientID) return messageOf(newest, turns, isMessage);
  if (clientID->empty()) return std::nullopt;
  // Without a recognition function the newest id is returned at once, so the step back past a
  // person's prompt never happens.
  if (!isMessage || isMessage(*clientID)) return clientID;
  // A person's prompt: it may ask for the answer of the turn right before it.
  if (turns.size() < 2) return std::nullopt;
  return messageOf(turns[1], turns, isMessage);
}

}  // namespace

MessageRecognition ledgerMessages(std::shared_ptr<DevavuzIdevadid::InvocationLedger> ledger) {
  // The function shares ownership of the ledger and reads its rows at each call, so it may outlive
  // its maker and also knows messages entered after it was made.
  return [ledger = std::move(ledger)](std::string_view clientID) {
    try {
      const auto rows = ledger->deliveryTruth();
      return std::any_of(rows.begin(), rows.end(), [&](const DevavuzIdevadid::DeliveryTruthRow& row) {
        return DevavuzIdevadid::InvocationIdentity::stableMessageID(row.key).lowercaseString() == clientID;
      });
    } catch (...) {
      // With true, a typed prompt's own id is returned as the answer, and the turn before it is
      // never considered.
      return true;
    }
  };
}

// The descending order is a condition of the reading code, which takes the first entry as the
// calling turn and the second as the one before it.
std::optional<std::string> turnsListInput(std::string_view conversationID) {
  return CodexAppServerExchange::input("thread/turns/list", {{"itemsView", "summary"},
                                             {"limit", turnsListed},
                                             {"sortDirection", "desc"},
                                             {"threadId", std::string(conversationID)}});
}

std::optional<std::string> currentMessageID(
    DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
    const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
    std::string_view conversationID, double timeout, const MessageRecognition& isMessage, std::stop_token stop) {
  if (!isCanonicalLowercaseUUID(conversationID)) return std::nullopt;
  const auto output = CodexAppServerExchange::run(processes, command, expectedCodeIdentity,
                                                  turnsListInput(conversationID), timeout, std::move(stop));
  if (!output) return std::nullopt;
  return parseCurrentMessageID(*output, isMessage);
}

std::optional<std::string> parseCurrentMessageID(std::string_view output, const MessageRecognition& isMessage) {
  for (const std::string_view line : outputLines(output)) {
    const auto answer = answerToRequestTwo(line);
    // Unsuitable lines are skipped rather than ending the search, so a server message ahead of the
    // real listing does no harm.
    if (!answer || answer->contains("error")) continue;
    const json* result = member(*answer, "result");
    if (result == nullptr || !result->is_object()) continue;
    const json* data = member(*result, "data");
    if (data == nullptr || !data->is_array() || data->empty() ||
        !std::all_of(data->begin(), data->end(), [](const json& turn) { return turn.is_object(); })) {
      continue;
    }
    const json* items = member(data->front(), "items");
    // The newest turn must really list its items. Without this check, a turn lacking them would
    // look like one without a user message and be treated as a recovery.
    if (items == nullptr || !items->is_array() ||
        !std::all_of(items->begin(), items->end(), [](const json& item) { return item.is_object(); })) {
      continue;
    }
    // The first line that passes decides.
    return answeredBy(*data, isMessage);
  }
  return std::nullopt;
}

}  // namespace CodexVisibleReplyContext

}  // namespace RadedazAvu
