/*
 * Turns the records of the local RPC into JSON text and back, and picks the caller's thread and
 * tool use out of an MCP call's "_meta". Encoding builds a JSON object, leaves out optional
 * members without a value and ends in one shared writer. Decoding starts in one shared parser that
 * bounds the nesting, then reads member by member through small helpers which throw
 * LocalMCPRPCJSONError. What the assistant sends in "_meta" is read leniently, a bad value giving
 * none, while the same value inside a record makes the whole record refused. Two failure reasons
 * of a response carry ids inside their text, so each has a writer and a reader that must change
 * together.
 */
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"

#include <algorithm>
#include <limits>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "CorvaneRaveded/CallStop.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"
#include "CorvaneRaveded/WireReplayStore.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/DeviceRuntimeLock.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/JSONNesting.hpp"
#include "ZozoridOziza/MCPProtocol.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"
#include "ZozoridOziza/ReplyCustody.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

using nlohmann::json;

// The result refers into `object`, so it is valid only while that object lives. A member that is
// present but null is found here and fails at the caller's type check instead.
const json& recordRequiredMember(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) throw LocalMCPRPCJSONError::decoding(std::string("keyNotFound: ") + name);
  return *found;
}

// Being noreturn, it lets recordIntegerMember end in this call without a return value.
[[noreturn]] void typeMismatch(const char* name) {
  throw LocalMCPRPCJSONError::decoding(std::string("typeMismatch: ") + name);
}

std::string recordTextMember(const json& object, const char* name) {
  const auto& value = recordRequiredMember(object, name);
  if (!value.is_string()) typeMismatch(name);
  return value.get<std::string>();
}

// Absent and null both read as none, so a peer may write either. A value of another type is an
// error, not none.
std::optional<std::string> optionalTextMember(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) typeMismatch(name);
  return found->get<std::string>();
}

// A whole number within [minimum, maximum]; a fraction or a number past the range is a type mismatch,
// as a keyed decoder reading a fixed-width integer refuses it.
template <typename Integer>
Integer recordIntegerMember(const json& object, const char* name) {
  // The JSON library keeps a parsed number without a minus sign as unsigned, one with a minus sign
  // as signed, and one with a fraction or exponent as floating point. The two branches take the
  // first two kinds; the third, such as 1.0, falls through to the mismatch.
  const auto& value = recordRequiredMember(object, name);
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Compared in 64 bits before the cast, since the cast would wrap: 4294967297 read as a 32-bit
    // pid would become 1. Here it exceeds 2147483647 and is refused.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) typeMismatch(name);
    return static_cast<Integer>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // The two kinds need separate checks: for std::uint64_t the maximum cast to std::int64_t is
    // -1, so the signed comparison would refuse even 0. A number that is not negative always fits
    // the only unsigned width used here.
    if constexpr (std::is_unsigned_v<Integer>) {
      if (number < 0) typeMismatch(name);
    } else {
      if (number < static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) ||
          number > static_cast<std::int64_t>(std::numeric_limits<Integer>::max())) {
        typeMismatch(name);
      }
    }
    return static_cast<Integer>(number);
  }
  typeMismatch(name);
}

// Refused before the reader sees it: a record whose "arguments" nest deeper than a tool accepts.
// The record's own object is one level above its members.
json parseObject(std::string_view bytes) {
  if (!JSONNesting::withinLimit(bytes, JSONNesting::maximumDepth + 1)) {
    throw LocalMCPRPCJSONError::decoding("dataCorrupted: nested too deeply");
  }
  // With exceptions off, a syntax error comes back as a discarded value, so the caller meets the
  // record's own error type and not one of the JSON library.
  json object = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) throw LocalMCPRPCJSONError::decoding("dataCorrupted: not JSON");
  if (!object.is_object()) throw LocalMCPRPCJSONError::decoding("typeMismatch: not an object");
  return object;
}

std::string compactRecordJSON(const json& object) {
  try {
    // Without arguments the writer puts everything on one line, escapes line feeds inside texts
    // and throws on invalid UTF-8 instead of replacing it.
    return object.dump();
  } catch (const json::exception&) {
    // The only failure of the writer: a text that is not UTF-8.
    throw LocalMCPRPCJSONError::encoding("invalidValue: text is not UTF-8");
  }
}

// Brings an id to one spelling, so that ids differing only in letter case compare equal as text. A
// value that is not a string or not a UUID gives none, and the caller decides whether that is an
// error.
std::optional<std::string> lowerCaseUUID(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto parsed = DevavuzIdevadid::UUID::parse(value.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return parsed->lowercaseString();
}

// A short word of letters, digits, "_" and "-": what Codex writes for a thread's source and a turn's
// trigger. Anything else is not passed on.
std::optional<std::string> threadWord(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  // An empty word counts as no word. The length is in bytes, which equals characters here because
  // only ASCII passes the loop below.
  if (text.empty() || text.size() > LocalMCPCallerThread::maximumWordLength) return std::nullopt;
  for (const char character : text) {
    const bool allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                         (character >= '0' && character <= '9') || character == '_' || character == '-';
    if (!allowed) return std::nullopt;
  }
  return text;
}

// The turn metadata: an object, or (as an HTTP header would carry it) the JSON text of one.
std::optional<json> turnMetadata(const json& meta) {
  const auto found = meta.find("x-codex-turn-metadata");
  if (found == meta.end()) return std::nullopt;
  // Already parsed with the rest of "_meta", so the size and nesting limits below apply only to
  // the text form.
  if (found->is_object()) return *found;
  if (!found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  // Both limits are checked before parsing: at most 16384 bytes, and nesting no deeper than 4.
  // Text beyond either counts as no metadata.
  if (text.size() > 16 * 1024 || !JSONNesting::withinLimit(text, 4)) return std::nullopt;
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

// Both ids are required; without either there is no thread at all. Missing or unreadable turn
// metadata still leaves a thread with its two ids and no words, but metadata that contradicts an
// id discards the whole thread.
std::optional<LocalMCPCallerThread> LocalMCPCallerThread::fromMeta(const json& meta) {
  if (!meta.is_object()) return std::nullopt;
  // `contains` comes first because indexing a const JSON object with an absent key is undefined.
  const auto threadID = meta.contains("threadId") ? lowerCaseUUID(meta["threadId"]) : std::nullopt;
  const auto sessionID = meta.contains("sessionId") ? lowerCaseUUID(meta["sessionId"]) : std::nullopt;
  if (!threadID || !sessionID) return std::nullopt;
  LocalMCPCallerThread thread{*threadID, *sessionID, std::nullopt, std::nullopt};
  if (const auto metadata = turnMetadata(meta)) {
    // Metadata of another thread than the one the call names says nothing about this one.
    for (const auto& [name, expected] : {std::pair{"thread_id", &thread.threadID}, {"session_id", &thread.sessionID}}) {
      const auto found = metadata->find(name);
      // Metadata that does not name this id contradicts nothing, so the other id and the words are
      // still used.
      if (found == metadata->end()) continue;
      // Both sides are in lower case, so a difference in case alone is no contradiction. An id
      // that is present but not a UUID reads as none, which equals no text, and so counts as a
      // contradiction.
      if (lowerCaseUUID(*found) != *expected) return std::nullopt;
    }
    // A word of the wrong form is only dropped here, so what this function returns always passes
    // the stricter check in `decoded`.
    thread.threadSource = threadWord(*metadata, "thread_source");
    thread.turnTrigger = threadWord(*metadata, "turn_trigger");
  }
  return thread;
}

namespace {

// Shared by the reader of "_meta" and the decoder of a request, so an id that the first lets
// through is not refused by the second.
bool toolUseIDForm(const std::string& text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

// An id that is missing or of the wrong form gives none, and the call can go on without it.
std::optional<std::string> claudeToolUseID(const json& meta) {
  if (!meta.is_object()) return std::nullopt;
  const auto found = meta.find("claudecode/toolUseId");
  if (found == meta.end() || !found->is_string() || !toolUseIDForm(found->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// The keys are those `decoded` reads, in camel case; the turn metadata spells the same words
// "thread_source" and "turn_trigger", so the two forms are not interchangeable.
json LocalMCPCallerThread::encoded() const {
  json object = {{"threadId", threadID}, {"sessionId", sessionID}};
  if (threadSource) object["threadSource"] = *threadSource;
  if (turnTrigger) object["turnTrigger"] = *turnTrigger;
  return object;
}

// The strict counterpart of `fromMeta`: a bad id or word throws and does not vanish. The ids are
// brought to lower case again, so the result is in one spelling whatever the peer wrote.
LocalMCPCallerThread LocalMCPCallerThread::decoded(const json& value) {
  if (!value.is_object()) typeMismatch("callerThread");
  const auto threadID = lowerCaseUUID(recordRequiredMember(value, "threadId"));
  const auto sessionID = lowerCaseUUID(recordRequiredMember(value, "sessionId"));
  if (!threadID || !sessionID) throw LocalMCPRPCJSONError::decoding("dataCorrupted: callerThread");
  LocalMCPCallerThread thread{*threadID, *sessionID, std::nullopt, std::nullopt};
  for (const auto& [name, member] :
       {std::pair{"threadSource", &thread.threadSource}, {"turnTrigger", &thread.turnTrigger}}) {
    // Each word may be absent or null and then stays none; the pointer in the pair lets one loop
    // fill both members.
    if (!value.contains(name) || value[name].is_null()) continue;
    *member = threadWord(value, name);
    if (!*member) throw LocalMCPRPCJSONError::decoding("dataCorrupted: callerThread");
  }
  return thread;
}

// These texts travel in the request's "role", so changing one makes a peer with the former text
// fail to decode.
std::string_view rawValue(LocalMCPPeerRole role) {
  switch (role) {
    case LocalMCPPeerRole::provider: return "provider";
    case LocalMCPPeerRole::sessionWatcher: return "sessionWatcher";
    case LocalMCPPeerRole::backgroundWorker: return "backgroundWorker";
    case LocalMCPPeerRole::command: return "command";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a new role lacks its text.
  return "command";
}

// Searches through `rawValue`, so the two directions cannot disagree on spelling. A new role must
// also be added to this list, or requests that carry it are refused. The comparison is exact,
// letter case included.
std::optional<LocalMCPPeerRole> localMCPPeerRoleFromRaw(std::string_view text) {
  for (auto role : {LocalMCPPeerRole::provider, LocalMCPPeerRole::sessionWatcher, LocalMCPPeerRole::backgroundWorker,
                    LocalMCPPeerRole::command}) {
    if (rawValue(role) == text) return role;
  }
  return std::nullopt;
}

const char* LocalMCPRPCError::caseName() const noexcept {
  switch (kind_) {
    case Case::unavailable: return "unavailable";
    case Case::timedOut: return "timedOut";
    case Case::rejected: return "rejected";
    case Case::dispatchFailed: return "dispatchFailed";
    case Case::malformed: return "malformed";
  }
  return "unavailable";
}

// The text is built from the members, not from the parameter, which has been moved from by then.
// Members are initialised in the order the class declares them, so `kind_` and `reason_` have to
// come before `what_`. A missing tool gives "decoding: keyNotFound: tool".
LocalMCPRPCJSONError::LocalMCPRPCJSONError(Case kind, std::string reason)
    : kind_(kind), reason_(std::move(reason)), what_(std::string(caseName()) + ": " + reason_) {}

const char* LocalMCPRPCJSONError::caseName() const noexcept {
  return kind_ == Case::encoding ? "encoding" : "decoding";
}

// Finds the type by throwing the error again and letting the handlers match. The first match wins,
// so a handler for a derived type has to stand above one for its base. A derived type without its
// own handler gets its base's name: LocalMCPOutcomeUnknown is reported as LocalMCPRPCError.
std::string localMCPErrorTypeName(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined, so it is answered before the try.
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const LocalMCPRPCError&) {
    return std::string(LocalMCPRPCError::typeName);
  } catch (const LocalMCPRPCJSONError&) {
    return std::string(LocalMCPRPCJSONError::typeName);
  } catch (const RavededToolError&) {
    return "ZozoridOziza.RavededToolError";
  } catch (const ConversationRouteError&) {
    return "ZozoridOziza.ConversationRouteError";
  } catch (const ImportedMessageStoreError&) {
    return "ZozoridOziza.ImportedMessageStoreError";
  } catch (const RejectedEnvelopeStoreError&) {
    return "ZozoridOziza.RejectedEnvelopeStoreError";
  } catch (const OutboundRequestStoreError&) {
    return "ZozoridOziza.OutboundRequestStoreError";
  } catch (const DeliveryTrackingStoreError&) {
    return "ZozoridOziza.DeliveryTrackingStoreError";
  } catch (const DeliveryUpdateOutboxError&) {
    return "ZozoridOziza.DeliveryUpdateOutboxError";
  } catch (const ReplyCustodyError&) {
    return "ZozoridOziza.ReplyCustodyError";
  } catch (const ReplyAlreadyAnswered&) {
    return "ZozoridOziza.ReplyAlreadyAnswered";
  } catch (const DeviceRuntimeLockError&) {
    return "ZozoridOziza.DeviceRuntimeLockError";
  } catch (const StoreFileIO::StoredJSONDecodingError&) {
    return "ZozoridOziza.StoreFileIO.StoredJSONDecodingError";
  } catch (const MCP::MCPError&) {
    return "ZozoridOziza.MCP.MCPError";
  } catch (const CorvaneRaveded::CallStopped&) {
    return "CorvaneRaveded.CallStopped";
  } catch (const CorvaneRaveded::RavededError&) {
    return "CorvaneRaveded.RavededError";
  } catch (const CorvaneRaveded::RavededTransportError&) {
    return "CorvaneRaveded.RavededTransportError";
  } catch (const CorvaneRaveded::WireDirectoryError&) {
    return "CorvaneRaveded.WireDirectoryError";
  } catch (const CorvaneRaveded::StrictJSONError&) {
    return "CorvaneRaveded.StrictJSONError";
  } catch (const CorvaneRaveded::CBORDecodeError&) {
    return "CorvaneRaveded.CBORDecodeError";
  } catch (const CorvaneRaveded::WireOpenValidationError&) {
    return "CorvaneRaveded.WireOpenValidationError";
  } catch (const CorvaneRaveded::WireReplayError&) {
    return "CorvaneRaveded.WireReplayError";
  } catch (const CorvaneRaveded::WireRosterFloorError&) {
    return "CorvaneRaveded.WireRosterFloorError";
  } catch (const CorvaneRaveded::WireRoster::RosterError&) {
    return "CorvaneRaveded.WireRoster.RosterError";
  } catch (const CorvaneRaveded::WireCrypto::SealInputError&) {
    return "CorvaneRaveded.WireCrypto.SealInputError";
  } catch (const CorvaneRaveded::WireCrypto::OpenError&) {
    return "CorvaneRaveded.WireCrypto.OpenError";
  } catch (const CorvaneRaveded::WireCrypto::PaddingError&) {
    return "CorvaneRaveded.WireCrypto.PaddingError";
  } catch (const CorvaneRaveded::WireCrypto::CryptoError&) {
    return "CorvaneRaveded.WireCrypto.CryptoError";
  } catch (const CorvaneRaveded::WireCrypto::AEADError&) {
    return "CorvaneRaveded.WireCrypto.AEADError";
  } catch (const CorvaneRaveded::WireCrypto::RandomError&) {
    return "CorvaneRaveded.WireCrypto.RandomError";
  } catch (const DevavuzIdevadid::LedgerError&) {
    return "DevavuzIdevadid.LedgerError";
  } catch (const DevavuzIdevadid::POSIXError&) {
    return "DevavuzIdevadid.POSIXError";
  } catch (const DevavuzIdevadid::CancellationError&) {
    return "DevavuzIdevadid.CancellationError";
  } catch (const std::exception&) {
    // Has to stay below the named types, since it would catch those that derive from
    // std::exception first.
    return "std.exception";
  } catch (...) {
    return "unknown";
  }
}

// A pid alone can be reused by a later process; together with its start time it tells the two
// apart. None means that no usable start time was read.
std::optional<LocalMCPProcessIdentity> LocalMCPProcessIdentity::current(std::int32_t pid) {
  // Leaves out pid 1, the init process, along with zero and the negative numbers, which name no
  // single process.
  if (pid < 2) return std::nullopt;
  const auto start = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(pid);
  // The signs are checked before the casts below, which would turn -1 into a huge unsigned number.
  // Microseconds are the part below one second, hence at most 999999.
  if (!start || start->seconds < 0 || start->microseconds < 0 || start->microseconds > 999'999) return std::nullopt;
  return LocalMCPProcessIdentity{pid, static_cast<std::uint64_t>(start->seconds),
                                 static_cast<std::uint64_t>(start->microseconds)};
}

// Throws for arguments that are not an object, as `decode` would refuse them at the other end, and
// for text that is not UTF-8.
std::string LocalMCPRPCRequest::encode() const {
  if (!arguments.is_object()) throw LocalMCPRPCJSONError::encoding("invalidValue: arguments is not an object");
  json object = {{"version", version},
                 {"requestID", requestID},
                 {"role", std::string(rawValue(role))},
                 {"tool", tool},
                 {"arguments", arguments}};
  // The optional members are left out when unset, and `decode` reads a missing one as none.
  if (capability) object["capability"] = *capability;
  if (callerThread) object["callerThread"] = callerThread->encoded();
  if (toolUseID) object["toolUseId"] = *toolUseID;
  return compactRecordJSON(object);
}

// Checks form only: the version, capability and tool are returned as read, for the caller to
// judge. Members it does not know are ignored. The first member that is missing or wrong ends the
// decoding with an error, so no half-filled request gets out.
LocalMCPRPCRequest LocalMCPRPCRequest::decode(std::string_view bytes) {
  const json object = parseObject(bytes);
  LocalMCPRPCRequest request;
  request.version = recordIntegerMember<std::int64_t>(object, "version");
  request.requestID = recordTextMember(object, "requestID");
  const auto role = localMCPPeerRoleFromRaw(recordTextMember(object, "role"));
  // An unknown role is refused and not replaced by a default, since the request would otherwise
  // speak for a role its sender did not name.
  if (!role) throw LocalMCPRPCJSONError::decoding("dataCorrupted: role");
  request.role = *role;
  request.capability = optionalTextMember(object, "capability");
  request.tool = recordTextMember(object, "tool");
  const auto& arguments = recordRequiredMember(object, "arguments");
  if (!arguments.is_object()) typeMismatch("arguments");
  request.arguments = arguments;
  // Null counts as absent, but a thread that is present and malformed refuses the whole request.
  if (const auto thread = object.find("callerThread"); thread != object.end() && !thread->is_null()) {
    request.callerThread = LocalMCPCallerThread::decoded(*thread);
  }
  if (const auto toolUse = object.find("toolUseId"); toolUse != object.end() && !toolUse->is_null()) {
    if (!toolUse->is_string()) typeMismatch("toolUseId");
    if (!toolUseIDForm(toolUse->get_ref<const std::string&>())) throw LocalMCPRPCJSONError::decoding("dataCorrupted: toolUseId");
    request.toolUseID = toolUse->get<std::string>();
  }
  return request;
}

namespace {

// Exactly 32 lower-case hexadecimal digits. Such an id holds no space, comma or equals sign, which
// is what lets the failure reasons below be split without escaping.
bool eventIDForm(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Appends the waiting ids to the fixed reason: ids A and B give " waiting=A,B" after it, and no
// usable id leaves the bare reason. `replyUnboundWaiting` reads both forms back.
std::string LocalMCPRPCResponse::replyUnboundReason(const std::vector<std::string>& waitingEventIDs) {
  std::string reason(replyUnbound);
  std::size_t named = 0;
  for (const std::string& eventID : waitingEventIDs) {
    // A malformed id is skipped without being counted, so it takes no place from a good one. Past
    // the limit the rest are left out, because the reader refuses a longer list altogether.
    if (!eventIDForm(eventID) || named == maximumWaitingEvents) continue;
    // Tests the count before raising it: the first id written gets the label and later ones a
    // comma, even when malformed ids came before it.
    reason += named++ == 0 ? " waiting=" : ",";
    reason += eventID;
  }
  return reason;
}

// None means that this is another reason or a malformed one; an empty list means the reply was
// unbound with no ids named. Callers have to keep the two apart.
std::optional<std::vector<std::string>> LocalMCPRPCResponse::replyUnboundWaiting(std::string_view failureReason) {
  if (failureReason == replyUnbound) return std::vector<std::string>{};
  constexpr std::string_view marker = " waiting=";
  // The prefix test runs first, which guarantees that the `substr` position lies within the text
  // and cannot throw.
  if (!failureReason.starts_with(replyUnbound) || failureReason.substr(replyUnbound.size(), marker.size()) != marker) {
    return std::nullopt;
  }
  std::vector<std::string> waiting;
  std::string_view rest = failureReason.substr(replyUnbound.size() + marker.size());
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma the position is npos, and `substr` then takes all that is left, which is the
    // last id.
    const std::string_view eventID = rest.substr(0, comma);
    // One bad id refuses the whole list. An empty piece fails the form too, so a trailing comma or
    // nothing after the label is refused. The size is tested before adding, so a list of exactly
    // the maximum passes.
    if (!eventIDForm(eventID) || waiting.size() == maximumWaitingEvents) return std::nullopt;
    waiting.emplace_back(eventID);
    if (comma == std::string_view::npos) return waiting;
    rest = rest.substr(comma + 1);
  }
}

// Ids that are absent or malformed are left out, so the reason stays readable by
// `replyAnsweredEarlier`. The order of the parts is fixed, because the reader tries them in this
// order.
std::string LocalMCPRPCResponse::replyAnsweredReason(const EarlierReply& earlier) {
  std::string reason(replyAnswered);
  if (earlier.requestID && eventIDForm(*earlier.requestID)) reason += " request_id=" + *earlier.requestID;
  if (earlier.resourceID && eventIDForm(*earlier.resourceID)) reason += " resource_id=" + *earlier.resourceID;
  if (!earlier.seenOut) reason += " unseen";
  return reason;
}

std::optional<EarlierReply> LocalMCPRPCResponse::replyAnsweredEarlier(std::string_view failureReason) {
  if (!failureReason.starts_with(replyAnswered)) return std::nullopt;
  std::string_view rest = failureReason.substr(replyAnswered.size());
  // Each part at most once, in this order.
  const auto take = [&rest](std::string_view label) -> std::optional<std::string> {
    // Moves `rest` forward only on success. The label " request_id=" has 12 characters, so at
    // least 44 must remain. With " request_id=abc" nothing is taken, the text stays in `rest`, and
    // the final check refuses the reason.
    if (!rest.starts_with(label) || rest.size() < label.size() + 32) return std::nullopt;
    const std::string_view id = rest.substr(label.size(), 32);
    if (!eventIDForm(id)) return std::nullopt;
    rest = rest.substr(label.size() + 32);
    return std::string(id);
  };
  EarlierReply earlier;
  earlier.requestID = take(" request_id=");
  earlier.resourceID = take(" resource_id=");
  // Whatever is left must be exactly this word or nothing. Parts in the wrong order, repeated or
  // unknown remain here and make the result none.
  if (rest == " unseen") {
    earlier.seenOut = false;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return earlier;
}

// The result, the rejection flag and the failure texts are written independently; only the three
// members in the first object are always present.
std::string LocalMCPRPCResponse::encode() const {
  json object = {{"version", version}, {"requestID", requestID}, {"rejected", rejected}};
  if (result) object["result"] = *result;
  if (failureStage) object["failureStage"] = *failureStage;
  if (failureReason) object["failureReason"] = *failureReason;
  return compactRecordJSON(object);
}

// Reads "rejected" as a required boolean, so a response without it is an error and not taken as
// accepted. Whether the request id is the one that was sent is for the caller to compare.
LocalMCPRPCResponse LocalMCPRPCResponse::decode(std::string_view bytes) {
  const json object = parseObject(bytes);
  LocalMCPRPCResponse response;
  response.version = recordIntegerMember<std::int64_t>(object, "version");
  response.requestID = recordTextMember(object, "requestID");
  response.result = optionalTextMember(object, "result");
  const auto& rejected = recordRequiredMember(object, "rejected");
  if (!rejected.is_boolean()) typeMismatch("rejected");
  response.rejected = rejected.get<bool>();
  response.failureStage = optionalTextMember(object, "failureStage");
  response.failureReason = optionalTextMember(object, "failureReason");
  return response;
}

// The pid and both parts of the start time are the values LocalMCPProcessIdentity holds for a
// running process. The keys are in snake case, unlike those of the request and response, and must
// match `decode`.
std::string LocalMCPNodeReadyRecord::encode() const {
  return compactRecordJSON(json{{"version", version},
                      {"pid", pid},
                      {"process_start_seconds", processStartSeconds},
                      {"process_start_microseconds", processStartMicroseconds}});
}

LocalMCPNodeReadyRecord LocalMCPNodeReadyRecord::decode(std::string_view bytes) {
  const json object = parseObject(bytes);
  LocalMCPNodeReadyRecord record;
  record.version = recordIntegerMember<std::int64_t>(object, "version");
  // Each number is read at the width of its field: a pid of 2147483648 is refused, and so is a
  // start time of -1.
  record.pid = recordIntegerMember<std::int32_t>(object, "pid");
  record.processStartSeconds = recordIntegerMember<std::uint64_t>(object, "process_start_seconds");
  record.processStartMicroseconds = recordIntegerMember<std::uint64_t>(object, "process_start_microseconds");
  return record;
}

}  // namespace ZozoridOziza
