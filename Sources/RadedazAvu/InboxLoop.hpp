#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "DevavuzIdevadid/BackgroundSession.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"
#include "RadedazAvu/DeliveryEngineProviding.hpp"
#include "RadedazAvu/MessageSoundPlayer.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/NodeDispatcher.hpp"
#include "RadedazAvu/NodeMessage.hpp"
#include "RadedazAvu/RavededDeliveryStateReporter.hpp"
#include "RadedazAvu/ToldNotices.hpp"
#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/ReplyCustody.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace RadedazAvu {

// The fixed inputs of one inbox loop.
struct InboxLoopInputs {
  NodeDispatcher dispatcher;
  CorvaneRaveded::StoredMCPRegistration registration;
  std::shared_ptr<DevavuzIdevadid::InvocationLedger> ledger;
  DevavuzIdevadid::DizevuSessionIdentity session;
  std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes;  // notices, probes and turns
  std::optional<std::string> requiredConversationID;           // a session watcher's conversation
};

// What an inbox loop takes from the world besides its inputs. Empty members take the system's own,
// except `engines`, which the node always gives.
struct InboxLoopEnvironment {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  // Waits the given time on the monotonic clock; throws DevavuzIdevadid::CancellationError when the
  // stop is requested before or during the wait.
  using Pause = std::function<void(std::chrono::duration<double> interval, std::stop_token stop)>;
  using RouteStore = std::function<std::shared_ptr<ZozoridOziza::ConversationRouteStoring>()>;

  Clock now;                                             // the wall clock of stored dates
  // The clock of every wait, deadline and "since" of the loop: a wall clock stepped by the person or
  // by time synchronisation moves none of them.
  MonotonicClock monotonicNow;
  Pause pause;                                           // the wait between passes
  Pause retryPause;                                      // the wait before a failed call is repeated
  std::shared_ptr<DeliveryEngineProviding> engines;      // tools, sessions and engines
  std::shared_ptr<const ZozoridOziza::UserDefaults> defaults;  // the mute preferences of notices
  MessageSoundPlayer sounds;                             // empty: no sound
  NodeDiagnosticSink diagnostics;                        // standard error
  RouteStore routes;                                     // the profile's route store, anew per call
  // How long a turn under way runs on once the loop is stopped; none: `InboxLoop::stopGrace`.
  std::optional<std::chrono::duration<double>> stopGrace;
  // How long a turn that ended without completing waits for a stop that may come just after its
  // worker's end; none: `InboxLoop::lateStopWait`.
  std::optional<std::chrono::duration<double>> lateStopWait;
};

// The delivery loop of one local AI registration (`watchInbox`): it lists and reads the messages
// waiting for the AI through the node's own tools, settles what an earlier attempt left behind,
// assigns each message to a conversation, runs its turn through the assistant-turn runner, publishes
// a background worker's reply, acknowledges, reports delivery states and tells the person when
// something needs attention; then it pauses 2 s and starts over. Its state lives in memory, but for
// what the person was told (ToldNotices), which a loop started afresh must not tell again.
// `run` blocks the calling thread and ends only by throwing DevavuzIdevadid::CancellationError.
class InboxLoop {
 public:
  using Date = std::chrono::system_clock::time_point;
  using Instant = std::chrono::steady_clock::time_point;

  // Everything here is timed on the monotonic clock.
  struct State {
    std::map<std::string, Instant> retryDeadlines;
    std::map<std::string, Instant> providerBusySince;
    std::set<std::string> notifiedMessageIDs;
    // Messages about which the person was told that a Codex replaced while it ran is in their way.
    std::set<std::string> codexReplacedTold;
    // Messages given to the worker from a Codex thread she may be looking at, about which she was told.
    std::set<std::string> codexWorkerInsteadTold;
    // Messages queued into a person's Codex thread that keep waiting on what only the person can
    // change: since the first look that found the thread archived, or since the first of the looks in
    // a row that could not ask Codex.
    std::map<std::string, Instant> archivedCodexThreadSince;
    std::map<std::string, Instant> codexUnaskableSince;
    // Messages whose turn in a person's Codex thread runs (or asks the person for an approval on a
    // screen): since the first of the looks in a row that found it running.
    std::map<std::string, Instant> codexTurnRunningSince;
    // Messages whose turn in a person's Codex thread read as stopped at the last look: read once more
    // before anything is decided on it, since the node's own app server reads a turn the daemon still
    // runs as interrupted, and that turn may have ended well between that read and the daemon's word.
    std::set<std::string> codexTurnStoppedOnce;
    // Messages whose turn in a person's Codex thread a stop of Codex's daemon cut short, in a thread
    // loaded again: since the first look that found Codex about to start the turn that recovers it.
    std::map<std::string, Instant> codexRecoveryAwaitedSince;
    // Messages given to Codex's daemon without a receipt that the looks have not found in the thread's
    // queue or turns yet: since the first of those looks, and how many there were.
    struct UnconfirmedSearch {
      Instant since;
      int looks = 0;
    };
    std::map<std::string, UnconfirmedSearch> unconfirmedCodexInputSearch;
    // Messages queued into a person's Codex thread with a receipt that the looks found in no queue and
    // no turn while a Codex held the thread: since the first of those looks in a row.
    std::map<std::string, Instant> codexInputMissingSince;
    // Messages parked after their turn in a person's Codex thread stopped, whose reply may still leave
    // from the thread (its next turn, or Codex's recovery of it): since the first attempt that found
    // them parked. Each attempt reads the routes alone, less and less often.
    std::map<std::string, Instant> codexReplyAwaitedSince;
    // Messages whose last attempt found the provider's tool unusable (no trusted runtime). They wait
    // out their retry date, or less: a pass that finds the tool answering again lets them go at once.
    std::set<std::string> awaitingTool;
    // Messages whose turn in a person's Codex thread waits for an approval no terminal shows, about
    // which the person has been told: since the first look that found it waiting.
    std::map<std::string, Instant> approvalWaitingSince;
    // When to ask the daemon (without starting an app server) whether the thread whose turn waits for
    // an approval no terminal shows is shown again, or its turn waits no more: once either, the message
    // is looked at at once.
    std::map<std::string, Instant> approvalScreenCheck;
    // The payload hashes of messages parked for good whose relay copy this loop has deleted.
    std::set<std::string> releasedAtRelay;
    int consecutiveFailures = 0;
    std::optional<Instant> lastDeliveryReconcile;  // none: the distant past
    std::optional<Instant> lastTruthReemission;    // none: the distant past
  };

  static constexpr double reconcileInterval = 60;
  static constexpr double reemissionInterval = 600;
  static constexpr double pauseBetweenPasses = 2;
  static constexpr double turnTimeout = 600;
  static constexpr double failedMessageRetry = 30;
  static constexpr double unstagedQuarantineRetry = 60;
  static constexpr double workerUnavailableRetry = 30;
  static constexpr double parkedRetry = 300;
  static constexpr double declinedRetry = 300;
  static constexpr double inFlightRetry = 10;
  // A message queued into a person's Codex thread is looked at again this soon until a turn takes it.
  static constexpr double queuedInputRetry = 5;
  static constexpr int failuresBeforeNotice = 3;
  static constexpr double workerProbeTimeout = 10;
  // How long a turn under way is let run on once the loop is stopped, so that a turn about to end
  // still ends and is recorded: the quit's limit (10 s) less the time the runner may take to stop
  // the worker's processes (2 s) and a margin for recording and ending the node.
  static constexpr double stopGrace = 6;
  // At a logout every process of the session gets its signal at about the same moment: a worker may
  // die of it, and its turn end, just before this process's own signal has stopped the loop. A turn
  // that ends without completing waits this long for that stop before it is parked as the worker's
  // own failure, so that it is told as the closing it is. A worker that failed by itself costs the
  // loop this wait once.
  static constexpr double lateStopWait = 3;
  // Re-emission sends again only the states of turns that changed within this window.
  static constexpr std::chrono::hours reemissionWindow{24 * 7};

  InboxLoop(ZozoridOziza::DizevuProfile profile, InboxLoopInputs inputs, InboxLoopEnvironment environment);

  [[noreturn]] void run(std::stop_token stop);

  const State& state() const { return state_; }

  // Sends the delivery state of every given ledger row again, one at a time: NOT_DELIVERED for a
  // quarantined reply, COMPLETED for a parked turn whose kept reply was published or that
  // `answeredInItsThread` finds answered from its conversation, else the recorded truth, else
  // COMPLETED for a completed turn and DELIVERED for any other. Never fails.
  static void reemitDeliveryTruth(
      const std::vector<DevavuzIdevadid::DeliveryTruthRow>& rows, ZozoridOziza::ReplyCustodyStore& custody,
      DevavuzIdevadid::DeliveryStateReporting& reports,
      const std::function<bool(const DevavuzIdevadid::DeliveryTruthRow&)>& answeredInItsThread = {});

 private:
  // One message on its way through a pass.
  struct Attempt {
    NodeMessage message;
    bool replyExpected = false;
    std::optional<ZozoridOziza::LocalConversationEndpoint> conversation;
    bool visible = false;
    bool workerReplyExpected = false;
    bool toolUnusable = false;  // the turn went to the engine that stands in for an untrusted tool
    std::optional<std::string> workerVersion;
    // Set where this attempt took the message back from a Codex thread that no terminal shows: the
    // tool it established for that, and the engine choice leaves the thread out without asking again.
    std::optional<TrustedWorkerRuntime> runtime;
    bool takenBackFromCodexThread = false;
  };
  class Sandbox;

  Date now() const;          // the wall clock, for stored dates only
  Instant monotonic() const;  // the clock of waits and deadlines
  // A message whose turn waits for an approval no terminal showed: looked at now, before its retry
  // date, once a terminal shows its thread again or the turn no longer waits for the approval.
  void lookSoonerOnceTheApprovalMoves(const std::string& messageID);
  void checkCancelled(const std::stop_token& stop) const;
  void housekeeping();
  void pass(const std::stop_token& stop);
  void handle(const std::string& messageID, const std::stop_token& stop);
  void listFailed(const std::stop_token& stop);
  // Asks for the provider's tool once when a listed message waits for it, and lets the waiting
  // messages go when it answers.
  void releaseWhenToolAnswers(const std::vector<std::string>& listed, const std::stop_token& stop);
  void messageFailed(const std::string& messageID, const std::stop_token& stop);
  void notify(const std::string& text, const std::stop_token& stop);
  // Tells the person, once for the message, that a Codex replaced while it ran is in its way.
  void tellCodexReplaced(const std::string& messageID, const std::string& threadID, const std::stop_token& stop);
  // A message for a Codex thread that a terminal may show, but that nothing proves is on one since the
  // daemon's restart, goes to the worker: she is told once, and how to have that thread in her
  // conversation again.
  void tellCodexWorkerInstead(const std::string& messageID, const std::string& threadID, const std::stop_token& stop);
  void retryAfter(const std::string& messageID, double seconds);
  void forget(const std::string& messageID);
  // Claims the one notice about the message: true when the person has not been told about it yet, by
  // this loop or any before it (a loop of an earlier launch or registration, a session watcher's).
  bool firstNoticeAbout(const std::string& messageID);
  // The message's next notice is told again.
  void forgetNoticeAbout(const std::string& messageID);
  std::shared_ptr<ZozoridOziza::ConversationRouteStoring> routes() const;
  // Settles the publication of the message's background reply, preparing it first from the kept
  // text when its preparation never finished.
  ZozoridOziza::ReplyReconciliationOutcome reconcile(const NodeMessage& message);
  // The conversation in whose name a background worker's reply to the message is prepared.
  ZozoridOziza::LocalConversationEndpoint workerReplyConversation(
      const std::optional<ZozoridOziza::LocalConversationEndpoint>& routed) const;

  // The earlier outcome and the route; false when the message is finished for this attempt.
  bool settleAndRoute(Attempt& attempt, const std::stop_token& stop);
  // A message this node queued into a person's Codex thread and that is not settled yet (its turn
  // started, its starter gone): completes it once a turn took it, or takes it back for the worker once
  // Codex can no longer run it, else lets it wait. True when the attempt goes on to the engine choice.
  bool settleQueuedCodexInput(Attempt& attempt, const std::stop_token& stop);
  // A message parked after its turn in a person's Codex thread stopped: completed once its reply left
  // from the thread, else it waits for that. Always false: the attempt ends here.
  bool settleParkedCodexReply(Attempt& attempt, const std::stop_token& stop);
  // Whether the message's reply left from the Codex thread it was queued into: the reply tool lets the
  // message's inbound assignment go once the relay took the reply, and nothing else lets a reply-expecting
  // message of a person's thread go while its entry is unsettled.
  bool repliedFromItsThread(const std::string& messageID, const ZozoridOziza::LocalConversationEndpoint& thread);
  // The same for a parked ledger row whose message was queued into a person's Codex thread.
  bool parkedCodexRowAnswered(const DevavuzIdevadid::DeliveryTruthRow& row);
  // The message's conversation; false when a session watcher leaves the message to another loop.
  bool route(Attempt& attempt, const std::stop_token& stop);
  // Engine choice, the turn and its disposition.
  void deliver(Attempt& attempt, const std::stop_token& stop);
  void dispose(Attempt& attempt, const DevavuzIdevadid::DeliveryOutcome& outcome, const std::stop_token& stop);
  void completed(Attempt& attempt, const std::stop_token& stop);
  std::string codexWorkerNote(const Attempt& attempt) const;
  void alreadyComplete(Attempt& attempt, const std::stop_token& stop);
  void afterAcknowledgement(Attempt& attempt, bool freshTurn, const std::stop_token& stop);
  // Deletes the relay's copy of a message whose turn is parked for good, once per loop.
  void releaseParkedCopy(const NodeMessage& message);

  ZozoridOziza::DizevuProfile profile_;
  InboxLoopInputs inputs_;
  InboxLoopEnvironment environment_;
  std::shared_ptr<ZozoridOziza::ReplyCustodyStore> custody_;
  std::shared_ptr<RavededDeliveryStateReporter> reporter_;
  ToldNotices told_;
  State state_;
  bool movedLooks_ = false;  // a test run moves this loop's looks later (see InboxLoop.cpp)
};

}  // namespace RadedazAvu
