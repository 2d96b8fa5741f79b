#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/Digest.hpp"

namespace DevavuzIdevadid {

// The name and version of an engine; the ledger records both with every entry it imports or rebinds.
struct EngineIdentity {
  std::string name;
  std::string version;

  bool operator==(const EngineIdentity&) const = default;
};

// One turn of an assistant for one relay event. The runner builds one per delivery and hands the
// same value to `preflight` and to `invoke`.
struct BackgroundInvocationRequest {
  std::string invocationKey;    // the event's payload SHA-256, 64 lower-case hex digits
  UUID stableMessageID;         // InvocationIdentity::stableMessageID(invocationKey)
  std::string importedEventID;  // the relay event id
  std::string dizevuSessionID;  // the running session's id
  std::string prompt;           // the whole text the assistant receives
  double timeout = 600;         // seconds

  bool operator==(const BackgroundInvocationRequest&) const = default;
};

// The words with which a preflight's unavailable reason says that the tool runs but no one is logged
// in to it ("codex is installed but not authenticated"): the person is told its login command.
inline constexpr std::string_view notAuthenticatedWords = " is installed but not authenticated";
inline bool saysNotAuthenticated(std::string_view reason) {
  return reason.find(notAuthenticatedWords) != std::string_view::npos;
}

// Whether the turn may run now. Equal when case and reason are equal.
struct EnginePreflight {
  enum class Case { held, unavailable, ready };

  Case kind = Case::ready;
  std::string reason;  // empty for `ready`

  static EnginePreflight held(std::string reason) { return {Case::held, std::move(reason)}; }
  static EnginePreflight unavailable(std::string reason) { return {Case::unavailable, std::move(reason)}; }
  static EnginePreflight ready() { return {Case::ready, {}}; }

  bool isReady() const { return kind == Case::ready; }
  const char* caseName() const;

  bool operator==(const EnginePreflight&) const = default;
};

// The answer text of a completed turn. Byte count and digest are derived from the text on every read.
struct EngineResult {
  std::string plaintext;  // UTF-8, exactly as the engine produced it

  EngineResult() = default;
  explicit EngineResult(std::string text) : plaintext(std::move(text)) {}

  std::size_t byteCount() const { return plaintext.size(); }
  // SHA-256 of the UTF-8 bytes as 64 lower-case hexadecimal characters.
  std::string digest() const { return sha256Hex(std::string_view(plaintext)); }

  bool operator==(const EngineResult&) const = default;
};

// What came of an invoked turn. `indeterminate` means the assistant may have seen the message but
// the outcome is unknown: the turn is parked and never started again. `handedOver` means the
// assistant holds the message in a queue of its own and no model has taken it yet: the turn stays
// started, and its caller settles it later by asking the assistant what became of the message;
// `unconfirmed` when the assistant was given the message but its receipt never came (the connection
// ended after the request was written): the message may be in its queue, or taken, or nowhere, and
// the caller must find it there before settling it either way. `notStarted` means the caller's stop
// came before anything of the turn started (no child process was spawned): nothing reached the
// assistant, and the turn may start again later. `replyKept` means the turn ended with its reply, which
// the result custodian keeps, but the caller's stop cut its hand-over short: the turn stays started,
// and its caller settles it by handing the kept reply over.
struct EngineInvocationOutcome {
  enum class Case { completed, indeterminate, handedOver, notStarted, replyKept };

  Case kind = Case::indeterminate;
  std::optional<EngineResult> result;  // present exactly for `completed`
  std::string reason;                  // for every case but `completed`
  bool unconfirmed = false;            // only for `handedOver`

  static EngineInvocationOutcome completed(EngineResult result) {
    return {Case::completed, std::move(result), {}};
  }
  static EngineInvocationOutcome indeterminate(std::string reason) {
    return {Case::indeterminate, std::nullopt, std::move(reason)};
  }
  static EngineInvocationOutcome handedOver(std::string reason) {
    return {Case::handedOver, std::nullopt, std::move(reason)};
  }
  static EngineInvocationOutcome handedOverUnconfirmed(std::string reason) {
    return {Case::handedOver, std::nullopt, std::move(reason), true};
  }
  static EngineInvocationOutcome notStarted(std::string reason) {
    return {Case::notStarted, std::nullopt, std::move(reason)};
  }
  static EngineInvocationOutcome replyKept(std::string reason) {
    return {Case::replyKept, std::nullopt, std::move(reason)};
  }

  bool isCompleted() const { return kind == Case::completed; }
  const char* caseName() const;

  bool operator==(const EngineInvocationOutcome&) const = default;
};

// Why the standard output of a finished turn is not accepted as a reply.
enum class TurnOutputRefusal { notUTF8, empty };

// "model output was not valid UTF-8" / "the turn produced no output on stdout".
std::string_view reasonText(TurnOutputRefusal refusal);

// One assistant engine. Calls block the calling thread; `stop` is the caller's cancellation, which an
// engine passes on to whatever it waits for (a child process above all).
class ModelEngine {
 public:
  virtual ~ModelEngine() = default;

  // Fixed for the engine's life.
  virtual EngineIdentity identity() const = 0;

  // May probe (version, login, code identity, the linked conversation) but must not deliver anything
  // of the turn. Never throws.
  virtual EnginePreflight preflight(const BackgroundInvocationRequest& request, std::stop_token stop) = 0;

  // Delivers the message and waits for the outcome. Called at most once per delivery, only after
  // `preflight` answered ready and the start is on disk. A failure that leaves in doubt whether the
  // assistant saw the message is returned as `indeterminate`; a thrown exception is treated the same.
  virtual EngineInvocationOutcome invoke(const BackgroundInvocationRequest& request, std::stop_token stop) = 0;

  // Whether `invoke` gives the message to a queue of the assistant's own, whose receipt may never come
  // back (`handedOver`): its caller then marks the start as a hand-over under way before `invoke` sends
  // anything, so that a process killed before the receipt leaves the message to be looked for there.
  virtual bool handsOver() const { return false; }
};

// Where the delivery states of an imported event go. Reports return nothing; an implementation logs
// and swallows its own failures (callers also guard against a throwing one).
class DeliveryStateReporting {
 public:
  virtual ~DeliveryStateReporting() = default;

  virtual void reportDelivered(std::string_view eventID) = 0;      // reached this device's ledger
  virtual void reportCompleted(std::string_view eventID) = 0;      // turn completed, result recorded
  virtual void reportNeedsApproval(std::string_view eventID) = 0;  // held by a human gate
  virtual void reportNotDelivered(std::string_view eventID) = 0;   // will not be delivered
};

// Pure derivations that every process computes alike for one invocation.
namespace InvocationIdentity {

// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string sha256Hex(ByteView bytes);
std::string sha256Hex(std::string_view text);

// Whether the text can be an invocation key: exactly 64 characters of 0-9 and a-f.
bool isPayloadHash(std::string_view text);

// The deterministic message UUID of an invocation key: SHA-256 of "dev.corvane.invocation.v1:" and the
// key exactly as given, first 16 bytes, version nibble 5, RFC 4122 variant. Stored and compared in its
// lower-case text form.
UUID stableMessageID(std::string_view payloadSHA256);

}  // namespace InvocationIdentity

}  // namespace DevavuzIdevadid
