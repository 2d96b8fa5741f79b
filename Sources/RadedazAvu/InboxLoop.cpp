#include "RadedazAvu/InboxLoop.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>

#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/LocalValues.hpp"
#include "RadedazAvu/NodeToolCalls.hpp"
#include "RadedazAvu/PersonNotifications.hpp"
#include "RadedazAvu/SafeRuntimeError.hpp"
#include "ZozoridOziza/AutomaticReplyPolicy.hpp"

namespace RadedazAvu {

namespace {

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DevavuzIdevadid::CancellationError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// A test run can move the node's looks later, to find the checks that read what a look writes before
// it came: CORVANE_NODE_LOOK_DELAY="LEAST-MOST" (or one number) in seconds sets each message's next
// look (every retry date the loop sets) later by a delay drawn between the two, and holds the loop's
// first pass back by LEAST. Only ever a delay, of at most the node's own longest wait for a Codex
// that does not answer; unset or unreadable, none.
struct LookDelay {
  double least = 0;
  double most = 0;
};

constexpr double longestLookDelay = 60;

LookDelay lookDelayOption() {
  const char* value = std::getenv("CORVANE_NODE_LOOK_DELAY");
  if (value == nullptr) return {};
  const std::string text(value);
  const auto seconds = [](const std::string& part) -> std::optional<double> {
    if (part.empty() || part.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    try {
      return std::clamp(std::stod(part), 0.0, longestLookDelay);
    } catch (...) {
      return std::nullopt;
    }
  };
  const auto dash = text.find('-');
  const auto least = seconds(text.substr(0, dash));
  const auto most = dash == std::string::npos ? least : seconds(text.substr(dash + 1));
  if (!least || !most || *least > *most) return {};
  return {*least, *most};
}

double drawnLookDelay() {
  static const LookDelay option = lookDelayOption();
  thread_local std::minstd_rand draws(std::random_device{}());
  return std::uniform_real_distribution<double>(option.least, option.most)(draws);
}

void steadyPause(std::chrono::duration<double> interval, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
}

}  // namespace

InboxLoop::InboxLoop(ZozoridOziza::DizevuProfile profile, InboxLoopInputs inputs, InboxLoopEnvironment environment)
    : profile_(std::move(profile)),
      inputs_(std::move(inputs)),
      environment_(std::move(environment)),
      told_(profile_.stateRoot()) {
  // A test run's moved looks apply to a loop on the system's own clock and pauses only.
  movedLooks_ = !environment_.now && !environment_.pause && lookDelayOption().most > 0;
  if (!environment_.now) environment_.now = [] { return std::chrono::system_clock::now(); };
  if (!environment_.monotonicNow) environment_.monotonicNow = [] { return std::chrono::steady_clock::now(); };
  if (!environment_.pause) environment_.pause = steadyPause;
  if (!environment_.retryPause) environment_.retryPause = steadyPause;
  if (!environment_.defaults) environment_.defaults = std::make_shared<ZozoridOziza::UserDefaults>();
  custody_ = std::make_shared<ZozoridOziza::ReplyCustodyStore>(profile_.replyCustodyRoot());
  const NodeDispatcher dispatcher = inputs_.dispatcher;
  reporter_ = std::make_shared<RavededDeliveryStateReporter>(
      [dispatcher](const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments) {
        return dispatcher(tool, arguments, std::nullopt);
      },
      environment_.diagnostics, inputs_.registration.aiID);
}

InboxLoop::Date InboxLoop::now() const { return environment_.now(); }

InboxLoop::Instant InboxLoop::monotonic() const { return environment_.monotonicNow(); }

void InboxLoop::checkCancelled(const std::stop_token& stop) const {
  if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
}

std::shared_ptr<ZozoridOziza::ConversationRouteStoring> InboxLoop::routes() const {
  if (environment_.routes) return environment_.routes();
  return profile_.conversationRoutes();
}

void InboxLoop::run(std::stop_token stop) {
  if (movedLooks_) environment_.pause(std::chrono::duration<double>(lookDelayOption().least), stop);
  housekeeping();
  for (;;) pass(stop);
}

// MARK: - Housekeeping

void InboxLoop::housekeeping() {
  const Instant started = monotonic();
  if (state_.lastDeliveryReconcile &&
      std::chrono::duration<double>(started - *state_.lastDeliveryReconcile).count() < reconcileInterval) {
    return;
  }
  // Set before the call: a failed attempt counts like a successful one.
  state_.lastDeliveryReconcile = started;
  try {
    (void)inputs_.dispatcher(std::string(NodeToolCalls::reconcileTool), NodeToolCalls::reconcileArguments());
  } catch (...) {
    emitDiagnostic(environment_.diagnostics,
                   "delivery reconcile skipped error_type=" + errorTypeName(std::current_exception()));
  }
  // Kept reply texts that no preparation will read any more. One without a record is let go only once
  // no turn can still be writing its record.
  try {
    const auto turnDeadline = std::chrono::seconds(static_cast<long>(turnTimeout));
    for (const auto& key : custody_->removeEndedKeptReplies(now(), turnDeadline)) {
      emitDiagnostic(environment_.diagnostics, "kept reply removed invocation_key=" + key);
    }
  } catch (...) {
    emitDiagnostic(environment_.diagnostics,
                   "kept replies not swept error_type=" + errorTypeName(std::current_exception()));
  }
  const Instant current = monotonic();
  if (state_.lastTruthReemission &&
      std::chrono::duration<double>(current - *state_.lastTruthReemission).count() < reemissionInterval) {
    return;
  }
  state_.lastTruthReemission = current;
  std::vector<DevavuzIdevadid::DeliveryTruthRow> rows;
  try {
    // The window is one of stored dates: the wall clock's.
    rows = inputs_.ledger->deliveryTruth(inputs_.session.dizevuSessionID, inputs_.session.aiID,
                                         now() - reemissionWindow);
  } catch (...) {
    return;
  }
  reemitDeliveryTruth(rows, *custody_, *reporter_,
                      [this](const DevavuzIdevadid::DeliveryTruthRow& row) { return parkedCodexRowAnswered(row); });
}

void InboxLoop::reemitDeliveryTruth(
    const std::vector<DevavuzIdevadid::DeliveryTruthRow>& rows, ZozoridOziza::ReplyCustodyStore& custody,
    DevavuzIdevadid::DeliveryStateReporting& reports,
    const std::function<bool(const DevavuzIdevadid::DeliveryTruthRow&)>& answeredInItsThread) {
  for (const auto& row : rows) {
    std::optional<ZozoridOziza::ReplyCustodyRecord> record;
    try {
      record = custody.load(row.key);
    } catch (...) {
      record.reset();
    }
    try {
      if (record && record->status == ZozoridOziza::ReplyCustodyStatus::quarantined) {
        reports.reportNotDelivered(row.eventID);
      } else if (row.state == "AMBIGUOUS" && record && record->status == ZozoridOziza::ReplyCustodyStatus::published) {
        // A parked turn whose kept reply went out after all: its message was done as a completed turn's
        // is, while the entry stays parked so that the worker never runs again. Its truth would take
        // the sender's COMPLETED back.
        reports.reportCompleted(row.eventID);
      } else if (row.state == "AMBIGUOUS" && answeredInItsThread && answeredInItsThread(row)) {
        // A parked turn of a person's Codex thread whose reply left from the thread afterwards (its
        // recovery, or the person's next prompt): done as a completed turn's message is.
        reports.reportCompleted(row.eventID);
      } else if (row.truth == "COMPLETED") {
        reports.reportCompleted(row.eventID);
      } else if (row.truth == "NEEDS_APPROVAL") {
        reports.reportNeedsApproval(row.eventID);
      } else if (row.truth == "DELIVERED") {
        reports.reportDelivered(row.eventID);
      } else if (row.state == "COMPLETED") {
        reports.reportCompleted(row.eventID);
      } else {
        reports.reportDelivered(row.eventID);
      }
    } catch (...) {
      // A reporter logs and drops its own failures; one that throws anyway stops nothing here.
    }
  }
}

// MARK: - Passes

void InboxLoop::pass(const std::stop_token& stop) {
  checkCancelled(stop);
  housekeeping();
  std::vector<std::string> ids;
  bool listed = false;
  try {
    const std::string result = inputs_.dispatcher(std::string(NodeToolCalls::listTool),
                                                  NodeToolCalls::listArguments(inputs_.registration.dizevuID,
                                                                               inputs_.registration.aiID));
    ids = NodeToolCalls::messageIDs(result);
    listed = true;
  } catch (...) {
    listFailed(stop);
  }
  if (listed) {
    releaseWhenToolAnswers(ids, stop);
    for (const auto& id : ids) handle(id, stop);
  }
  environment_.pause(std::chrono::duration<double>(pauseBetweenPasses), stop);
}

// A tool that did not answer its probe (slow under load, being updated, briefly missing) is the
// cause of the wait only until it answers again; the wait itself must not outlast it.
void InboxLoop::releaseWhenToolAnswers(const std::vector<std::string>& listed, const std::stop_token& stop) {
  const Instant current = monotonic();
  const bool waiting = std::any_of(listed.begin(), listed.end(), [&](const std::string& id) {
    const auto deadline = state_.retryDeadlines.find(id);
    return state_.awaitingTool.contains(id) && deadline != state_.retryDeadlines.end() && deadline->second > current;
  });
  if (!waiting) return;
  if (!environment_.engines->trustedWorkerRuntime(inputs_.registration.provider, *inputs_.processes, stop)) return;
  for (const auto& id : state_.awaitingTool) state_.retryDeadlines.erase(id);
  state_.awaitingTool.clear();
}

void InboxLoop::handle(const std::string& messageID, const std::stop_token& stop) {
  lookSoonerOnceTheApprovalMoves(messageID);
  if (const auto deadline = state_.retryDeadlines.find(messageID);
      deadline != state_.retryDeadlines.end() && deadline->second > monotonic()) {
    return;
  }
  state_.awaitingTool.erase(messageID);
  try {
    // The id names a sandbox folder and goes into every later call: only the form the tool server
    // guarantees is let through.
    if (!isLowercaseHexID(messageID)) throw DizevuNodeError::malformedLocalMessage();
    Attempt attempt;
    attempt.message = NodeToolCalls::read(messageID, inputs_.dispatcher, inputs_.registration.aiID);
    checkCancelled(stop);
    const auto& recipients = attempt.message.recipientAIIDs;
    if (std::find(recipients.begin(), recipients.end(), inputs_.registration.aiID) == recipients.end()) return;
    std::optional<std::string_view> replyTo;
    if (attempt.message.replyToEventID) replyTo = *attempt.message.replyToEventID;
    attempt.replyExpected = ZozoridOziza::AutomaticReplyPolicy::shouldReply(attempt.message.body, replyTo);
    if (!settleAndRoute(attempt, stop)) return;
    deliver(attempt, stop);
  } catch (...) {
    messageFailed(messageID, stop);
  }
}

// MARK: - Failures, retries and notices

void InboxLoop::listFailed(const std::stop_token& stop) {
  if (isCancellation(std::current_exception()) || stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
  if (++state_.consecutiveFailures == failuresBeforeNotice) {
    notify(PersonNotifications::failedListNotice(profile_.name()), stop);
  }
}

void InboxLoop::messageFailed(const std::string& messageID, const std::stop_token& stop) {
  if (isCancellation(std::current_exception()) || stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
  state_.providerBusySince.erase(messageID);
  retryAfter(messageID, failedMessageRetry);
  if (++state_.consecutiveFailures == failuresBeforeNotice) {
    notify(PersonNotifications::failedMessageNotice(profile_.name()), stop);
  }
}

void InboxLoop::notify(const std::string& text, const std::stop_token& stop) {
  PersonNotifications::notify(text, inputs_.registration.dizevuID, *inputs_.processes, *environment_.defaults, stop);
}

void InboxLoop::tellCodexReplaced(const std::string& messageID, const std::string& threadID,
                                  const std::stop_token& stop) {
  if (!state_.codexReplacedTold.insert(messageID).second) return;
  emitDiagnostic(environment_.diagnostics,
                 "message waits for a Codex replaced while it ran message_id=" + messageID + " thread=" + threadID);
  notify(PersonNotifications::codexReplacedNotice(profile_.name(), threadID), stop);
}

void InboxLoop::tellCodexWorkerInstead(const std::string& messageID, const std::string& threadID,
                                       const std::stop_token& stop) {
  if (!state_.codexWorkerInsteadTold.insert(messageID).second) return;
  emitDiagnostic(environment_.diagnostics, "message goes to the worker from a thread whose screen is unknown message_id=" +
                                               messageID + " thread=" + threadID);
  notify(PersonNotifications::codexWorkerInsteadNotice(profile_.name(), threadID), stop);
}

void InboxLoop::retryAfter(const std::string& messageID, double seconds) {
  if (movedLooks_) seconds += drawnLookDelay();
  state_.retryDeadlines[messageID] =
      monotonic() + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
}

bool InboxLoop::firstNoticeAbout(const std::string& messageID) {
  if (!state_.notifiedMessageIDs.insert(messageID).second) return false;
  return told_.firstAbout(inputs_.registration.aiID, messageID);
}

void InboxLoop::forgetNoticeAbout(const std::string& messageID) {
  state_.notifiedMessageIDs.erase(messageID);
  told_.forgetAbout(inputs_.registration.aiID, messageID);
}

void InboxLoop::forget(const std::string& messageID) {
  state_.retryDeadlines.erase(messageID);
  forgetNoticeAbout(messageID);
  state_.codexReplacedTold.erase(messageID);
  state_.codexWorkerInsteadTold.erase(messageID);
  state_.providerBusySince.erase(messageID);
  state_.approvalWaitingSince.erase(messageID);
  state_.archivedCodexThreadSince.erase(messageID);
  state_.codexUnaskableSince.erase(messageID);
  state_.codexTurnRunningSince.erase(messageID);
  state_.codexTurnStoppedOnce.erase(messageID);
  state_.codexRecoveryAwaitedSince.erase(messageID);
  state_.unconfirmedCodexInputSearch.erase(messageID);
  state_.codexInputMissingSince.erase(messageID);
  state_.codexReplyAwaitedSince.erase(messageID);
  state_.approvalScreenCheck.erase(messageID);
}

}  // namespace RadedazAvu
