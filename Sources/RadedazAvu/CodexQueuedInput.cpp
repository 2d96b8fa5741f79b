/*
 * Tells whether an input still waits in a thread's queue, was taken by a turn or is in neither,
 * and can remove a waiting one. Functions that build request input are paired with parsers of the
 * answers, and look() and withdraw() run them as exchanges through the process runner they are
 * given. look() reads the queue first and pages through the turns only when the queue does not
 * settle the matter; the item id it returns is what withdraw() needs. An empty optional means
 * "cannot be told" and is passed up, so it never passes for "not there". No state is kept between
 * calls.
 */
#include "RadedazAvu/CodexQueuedInput.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/JSONFields.hpp"
#include "RadedazAvu/CodexAppServerExchange.hpp"
#include "RadedazAvu/CodexReplyRefusal.hpp"

namespace RadedazAvu::CodexQueuedInput {

using DevavuzIdevadid::member;
using nlohmann::json;

namespace {

// A null value compares unequal to any text, so callers can hand over the result of a member
// lookup without testing it first.
bool textEquals(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

std::optional<std::string> queueListInput(std::string_view threadID) {
  return CodexAppServerExchange::input("thread/queue/list",
                                       {{"limit", queueListed}, {"threadId", std::string(threadID)}});
}

// The parsing relies on the "desc" order: parseTurns takes index 0 as the page's newest turn, and
// takenByATurn takes older turns to follow on later pages.
std::optional<std::string> turnsInput(std::string_view threadID, const std::optional<std::string>& cursor) {
  json params = {{"itemsView", "summary"},
                 {"limit", turnsLooked},
                 {"sortDirection", "desc"},
                 {"threadId", std::string(threadID)}};
  if (cursor) params["cursor"] = *cursor;
  return CodexAppServerExchange::input("thread/turns/list", std::move(params));
}

std::optional<std::string> deleteInput(std::string_view threadID, std::string_view queuedSubmissionID) {
  return CodexAppServerExchange::input(
      "thread/queue/delete",
      {{"queuedSubmissionId", std::string(queuedSubmissionID)}, {"threadId", std::string(threadID)}});
}

// The two optionals keep two answers apart: an empty outer one says the listing settles nothing,
// an empty inner one says the queue was read and does not hold the input. look() goes on to the
// turns only after the second.
std::optional<std::optional<std::string>> parseQueued(std::string_view output, std::string_view clientID) {
  const auto result = CodexAppServerExchange::firstResult(output);
  if (!result) return std::nullopt;
  const json* data = member(*result, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  for (const json& item : *data) {
    if (!item.is_object() || !textEquals(member(item, "clientUserMessageId"), clientID)) continue;
    const json* id = member(item, "id");
    // The input is in the queue here, but without a usable id it could not be withdrawn. Reporting
    // it as absent would be wrong, so the whole answer counts as unusable.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    return std::optional<std::string>(id->get<std::string>());
  }
  // Tested only after the loop: an item found on this page counts even when further pages exist.
  const json* next = member(*result, "nextCursor");
  if (next != nullptr && !next->is_null()) return std::nullopt;
  return std::optional<std::string>();
}

namespace {

// Type and client id must match on the same item; a turn without an items array carries nothing.
bool turnCarries(const json& turn, std::string_view clientID) {
  const json* items = turn.is_object() ? member(turn, "items") : nullptr;
  if (items == nullptr || !items->is_array()) return false;
  return std::any_of(items->begin(), items->end(), [&](const json& item) {
    return item.is_object() && textEquals(member(item, "type"), "userMessage") &&
           textEquals(member(item, "clientId"), clientID);
  });
}

}  // namespace

// The first line that answers request two decides; lines before it that do not are skipped.
std::optional<ThreadState> parseRefusal(std::string_view output) {
  for (const std::string_view line : CodexAppServerExchange::outputLines(output)) {
    const auto answer = CodexAppServerExchange::answerToRequestTwo(line);
    if (!answer) continue;
    const json* error = member(*answer, "error");
    const json* message = error != nullptr && error->is_object() ? member(*error, "message") : nullptr;
    if (message == nullptr || !message->is_string()) return std::nullopt;
    const std::string& text = message->get_ref<const std::string&>();
    // Both searches match only the fixed words around the thread id, so the id itself is not
    // compared.
    if (text.find(" is archived. Run `codex unarchive ") != std::string::npos) return ThreadState::archived;
    if (text.find("no rollout found for thread id ") != std::string::npos) return ThreadState::gone;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

TurnEnd turnEnd(const json& turn) {
  const json* status = turn.is_object() ? member(turn, "status") : nullptr;
  if (textEquals(status, "completed")) return TurnEnd::completed;
  if (textEquals(status, "interrupted") || textEquals(status, "failed")) return TurnEnd::notCompleted;
  if (textEquals(status, "inProgress")) return TurnEnd::running;
  return TurnEnd::unknown;
}

}  // namespace

std::optional<TurnsPage> parseTurns(std::string_view output, std::string_view clientID) {
  const auto result = CodexAppServerExchange::firstResult(output);
  if (!result) return std::nullopt;
  const json* data = member(*result, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  TurnsPage page;
  const json* next = member(*result, "nextCursor");
  // A string means older turns remain, null or a missing key means this is the oldest page, and
  // any other type makes the page unusable.
  if (next != nullptr && next->is_string()) {
    page.nextCursor = next->get<std::string>();
  } else if (next != nullptr && !next->is_null()) {
    return std::nullopt;
  }
  std::optional<std::size_t> carrier;
  for (std::size_t index = 0; index < data->size(); ++index) {
    const json& turn = (*data)[index];
    if (!turn.is_object()) continue;
    // The minimum is taken over the whole page instead of trusting the last entry. Turns without
    // an integer start are passed over; if none has one, oldestStart stays empty and cannot end
    // the search in takenByATurn.
    if (const json* started = member(turn, "startedAt"); started != nullptr && started->is_number_integer()) {
      const auto seconds = started->get<std::int64_t>();
      page.oldestStart = page.oldestStart ? std::min(*page.oldestStart, seconds) : seconds;
    }
    const bool carries = turnCarries(turn, clientID);
    // With the newest turn first, the first match is the newest carrier; older matches must not
    // overwrite its end.
    if (carries && !page.taken) {
      page.end = turnEnd(turn);
      const json* completed = member(turn, "completedAt");
      page.endRecorded = completed != nullptr && completed->is_number();
      carrier = index;
    }
    page.taken = page.taken || carries;
    if (index == 0) page.firstTaken = carries;
  }
  // With the carrier at index 3, the turns at 0, 1 and 2 are newer. The default is 2, the turn
  // right after it; if the turn at 1 names the carrier as its root, 1 is chosen instead, with
  // `recovers` true and `newest` false. A carrier at index 0 has no newer turn on this page, so
  // `next` stays empty.
  if (carrier && *carrier > 0) {
    const json* carrierID = member((*data)[*carrier], "id");
    // Newest first: the newest recovery of it, else the turn right after it.
    std::size_t next = *carrier - 1;
    bool recovers = false;
    for (std::size_t index = 0; carrierID != nullptr && carrierID->is_string() && index < *carrier; ++index) {
      const json& turn = (*data)[index];
      if (textEquals(member(turn, "rootTurnId"), carrierID->get_ref<const std::string&>()) && !textEquals(
              member(turn, "id"), carrierID->get_ref<const std::string&>())) {
        next = index;
        recovers = true;
        break;
      }
    }
    page.next = Continuation{.recovers = recovers, .newest = next == 0, .end = turnEnd((*data)[next])};
  }
  return page;
}

std::optional<bool> parseDeleted(std::string_view output) {
  const auto result = CodexAppServerExchange::firstResult(output);
  if (!result) return std::nullopt;
  const json* deleted = member(*result, "deleted");
  if (deleted == nullptr || !deleted->is_boolean()) return std::nullopt;
  return deleted->get<bool>();
}

namespace {

// A default Taking is a definite "no turn carries it", unlike the empty optional that takenByATurn
// returns when the search could not be finished.
struct Taking {
  bool taken = false;   // a turn of the thread carries the input
  bool newest = false;  // the thread's newest turn does
  TurnEnd end = TurnEnd::unknown;
  bool endRecorded = false;
  std::optional<Continuation> next;
};

// Which turn of the thread carries the input; none when that cannot be told.
std::optional<Taking> takenByATurn(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                                 const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                                 std::string_view threadID, std::string_view clientID,
                                 std::optional<std::int64_t> queuedSince, const std::stop_token& stop) {
  std::optional<std::string> cursor;
  // A cursor that comes again would lead round the same pages until the bound: the reading stops there.
  std::set<std::string> cursorsSeen;
  // At most 40 pages of 100 turns, so 4000 turns, are searched.
  for (int pages = 0; pages < turnPagesLooked; ++pages) {
    const auto output = CodexAppServerExchange::run(processes, command, expectedCodeIdentity,
                                                    turnsInput(threadID, cursor), exchangeTimeoutSeconds, stop);
    const auto page = output ? parseTurns(*output, clientID) : std::nullopt;
    if (!page) return std::nullopt;
    if (page->taken) {
      auto next = page->next;
      if (next) {
        // Index 0 is the thread's newest turn only on the first page; on the second page it is
        // merely about the 101st.
        next->newest = next->newest && pages == 0;
      } else if (pages > 0 && page->firstTaken) {
        // The turn after it is on a newer page, read as telling nothing of it: a later turn, no more.
        next = Continuation{};
      }
      return Taking{.taken = true,
                    .newest = pages == 0 && page->firstTaken,
                    .end = page->end,
                    .endRecorded = page->endRecorded,
                    .next = next};
    }
    // "startedAt" and the ledger's times are both whole seconds cut down from the same clock: a turn
    // that took the input started at or after the second in which it was queued.
    if (!page->nextCursor || (queuedSince && page->oldestStart && *page->oldestStart < *queuedSince)) {
      // The older turns are ruled out or do not exist, so this is a firm no. The comparison is
      // strict: with `queuedSince` 1000, a page whose oldest start is 1000 leads on to the next
      // page, and one at 999 ends the search.
      return Taking{};
    }
    if (!cursorsSeen.insert(*page->nextCursor).second) return std::nullopt;
    cursor = page->nextCursor;
  }
  // Running out of pages leaves older turns unread, so the result is "cannot be told", not "not
  // taken".
  return std::nullopt;
}

}  // namespace

// In the longest case this makes 42 exchanges: one for the queue, 40 for turn pages and one for
// the items, each given a 15 second timeout.
std::optional<Look> look(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                         const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                         std::string_view threadID, std::string_view clientID,
                         std::optional<std::int64_t> queuedSince, std::stop_token stop) {
  const auto listing = CodexAppServerExchange::run(processes, command, expectedCodeIdentity, queueListInput(threadID),
                                                   exchangeTimeoutSeconds, stop);
  if (!listing) return std::nullopt;
  // The same output is read twice, first as a refusal and then as a listing, which saves an
  // exchange.
  const auto refusal = parseRefusal(*listing);
  // A deleted thread's turns went with it: Codex answers for them "thread not loaded".
  if (refusal == ThreadState::gone) return Look{.thread = ThreadState::gone};
  // An empty refusal passes this test too, since an optional without a value equals no
  // ThreadState. For an archived thread the answer is an error with no listing in it, and parsing
  // it as a queue would end the look before the turns are read.
  if (refusal != ThreadState::archived) {
    const auto queued = parseQueued(*listing, clientID);
    if (!queued) return std::nullopt;
    // Still queued, so the turns are not asked for; the other fields keep their defaults.
    if (*queued) return Look{.taken = false, .queuedSubmissionID = *queued};
  }
  // An archived thread still lists its turns: a turn may have taken the input before the archiving.
  const auto taken = takenByATurn(processes, command, expectedCodeIdentity, threadID, clientID, queuedSince, stop);
  if (!taken) return std::nullopt;
  bool replyRefused = false;
  if (taken->taken && taken->end == TurnEnd::completed) {
    // Only the full view lists the turn's tool calls. A completion may not rest on an answer that
    // could not be had; a listing that no longer holds the turn among the newest tells nothing more
    // than the completion read above.
    const auto items = CodexAppServerExchange::run(processes, command, expectedCodeIdentity,
                                                   CodexReplyRefusal::turnsInput(threadID), exchangeTimeoutSeconds,
                                                   stop);
    // An items read that failed (an error, no answer) tells nothing, not even that the reply left.
    const auto reading = items ? CodexReplyRefusal::parseRefused(*items, clientID) : std::nullopt;
    if (!reading) return std::nullopt;
    replyRefused = *reading == CodexReplyRefusal::Reading::refused;
  }
  // `gone` has returned above, so the thread is `archived` or, without a refusal, `kept`. When
  // neither queue nor turns hold the input, `taken` is false and the submission id empty, which
  // callers can tell from a failed look.
  return Look{.taken = taken->taken,
              .newest = taken->newest,
              .end = taken->taken ? taken->end : TurnEnd::unknown,
              .endRecorded = taken->endRecorded,
              .next = taken->next,
              .queuedSubmissionID = std::nullopt,
              .thread = refusal.value_or(ThreadState::kept),
              .replyRefused = replyRefused};
}

// Passes on the three outcomes of parseDeleted; a false is an answer from Codex, not a failed
// exchange.
std::optional<bool> withdraw(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                             const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                             std::string_view threadID, std::string_view queuedSubmissionID, std::stop_token stop) {
  const auto output = CodexAppServerExchange::run(processes, command, expectedCodeIdentity,
                                                  deleteInput(threadID, queuedSubmissionID), exchangeTimeoutSeconds,
                                                  std::move(stop));
  if (!output) return std::nullopt;
  return parseDeleted(*output);
}

}  // namespace RadedazAvu::CodexQueuedInput
