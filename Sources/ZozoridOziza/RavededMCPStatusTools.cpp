/*
 * Answers the status and dizevu-creation tools from the rows the status provider returns. Each row
 * joins one AI, one dizevu and the device, so the same dizevu or AI can recur; status folds the
 * rows into maps keyed by id and refuses rows that contradict each other. Creation checks the
 * requested AI against the same kind of rows before it calls the creator. Bad arguments and
 * inconsistent rows are thrown as tool errors, while a creation refused for state or authority is
 * returned as a rejected result under its request id.
 */
#include <algorithm>
#include <map>
#include <set>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

// Status, dizevu list and dizevu creation: answers from the device's own registrations.

namespace ZozoridOziza {

namespace {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::JSONValue;
using CorvaneRaveded::OperationResult;

JSONValue text(const std::string& value) { return JSONValue::string(value); }

// Roster epochs and key generations are counted up from 1; one past the signed range cannot be
// written as an integer and is refused with the encoding reason rather than wrapped.
JSONValue unsignedInteger(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) throw RavededToolError::invalidArguments("status encoding");
  return JSONValue::integer(static_cast<std::int64_t>(value));
}

// Takes only what belongs to the dizevu. Rows of two AIs in one dizevu must give equal objects
// here, so an AI-specific member would make status fail with a mismatch.
JSONValue dizevuObject(const RavededLocalStatus& row) {
  return JSONValue::object({
      {"contract_version", JSONValue::integer(1)},
      {"dizevu_id", text(row.dizevuID)},
      {"name", text(row.dizevuName)},
      {"local_operation", text("ACTIVE")},
      {"security", text(row.security)},
      {"mute", text(row.mute)},
      {"roster_epoch", unsignedInteger(row.rosterEpoch)},
      {"roster_hash", text(row.rosterHash)},
  });
}

// Names no dizevu, for the same reason: an AI registered in two dizevus yields two rows whose
// objects have to be equal.
JSONValue aiObject(const RavededLocalStatus& row) {
  JSONValue::Object members{
      {"contract_version", JSONValue::integer(1)},
      {"ai_id", text(row.aiID)},
      {"device_id", text(row.deviceID)},
      {"provider", text(std::string(rawValue(row.provider)))},
      {"liveness", text(row.liveness)},
  };
  // An unknown version leaves the member out instead of writing null. Two rows of one AI, one with
  // a version and one without, therefore count as a mismatch.
  if (row.backgroundWorkerVersion) members.emplace("background_worker_version", text(*row.backgroundWorkerVersion));
  return JSONValue::object(std::move(members));
}

// Reads one row on behalf of the whole device, which holds because status has compared all rows
// with sameDevice first. A row field added here needs adding there too.
JSONValue deviceObject(const RavededLocalStatus& row) {
  return JSONValue::object({
      {"contract_version", JSONValue::integer(1)},
      {"account_id", text(row.accountID)},
      {"device_id", text(row.deviceID)},
      {"operation", text("ON")},
      {"presence", text("ONLINE")},
      {"authentication", text("ACTIVE")},
      {"auth_key_id", text(row.authKeyID)},
      {"enc_key_id", text(row.encKeyID)},
      {"sign_key_id", text(row.signKeyID)},
      {"key_generation", unsignedInteger(row.keyGeneration)},
  });
}

bool sameDevice(const RavededLocalStatus& a, const RavededLocalStatus& b) {
  return a.accountID == b.accountID && a.deviceID == b.deviceID && a.authKeyID == b.authKeyID &&
         a.encKeyID == b.encKeyID && a.signKeyID == b.signKeyID && a.keyGeneration == b.keyGeneration;
}

// Keeps the first object under each key; a later row must describe it identically.
void collect(std::map<std::string, JSONValue>& objects, const std::string& key, JSONValue object,
             const char* mismatchReason) {
  // try_emplace leaves its argument unmoved when the key exists, so the comparison below still
  // sees the whole object.
  auto [found, inserted] = objects.try_emplace(key, std::move(object));
  if (!inserted && !(found->second == object)) throw RavededToolError::invalidArguments(mismatchReason);
}

// Moves the objects out, so the map is spent afterwards. The array follows the ascending order of
// the ids, whatever order the rows came in.
JSONValue::Array values(std::map<std::string, JSONValue>& objects) {
  JSONValue::Array array;
  array.reserve(objects.size());
  for (auto& [key, object] : objects) array.push_back(std::move(object));
  return array;
}

std::string operationText(OperationResult::Status status, OperationResult::Reason reason,
                          const std::string& requestID, std::optional<std::string> resourceID = std::nullopt) {
  OperationResult result;
  result.requestID = requestID;
  result.status = status;
  result.reason = reason;
  result.resourceID = std::move(resourceID);
  return ToolOperation::render(result, requestID);
}

}  // namespace

std::string RavededMCPServer::status(const ToolArgumentObject& arguments, bool includeDevice,
                                     std::optional<AIProvider> provider) const {
  ToolArguments checked(arguments, {"contract_version"}, {});
  if (!fields_.statusProvider) throw RavededToolError::invalidArguments("status runtime unavailable");
  std::vector<RavededLocalStatus> rows = fields_.statusProvider->statuses();

  // A caller sees every dizevu in which an AI of its own provider is registered, with all the
  // local AIs of those dizevus.
  if (provider) {
    // Filtering goes by dizevu, not by row. With rows (D1, claude), (D1, codex) and (D2, codex), a
    // claude caller has D1 visible: both D1 rows stay and the D2 row goes.
    std::set<std::string> visible;
    for (const auto& row : rows) {
      if (row.provider == *provider) visible.insert(row.dizevuID);
    }
    std::erase_if(rows, [&](const RavededLocalStatus& row) { return !visible.contains(row.dizevuID); });
  }
  // Also reached when the filter removed every row. Past this point rows.front() is valid.
  if (rows.empty()) throw RavededToolError::invalidArguments("status runtime empty");
  for (const auto& row : rows) {
    if (!sameDevice(row, rows.front())) throw RavededToolError::invalidArguments("status device mismatch");
  }

  std::map<std::string, JSONValue> dizevus;
  std::map<std::string, JSONValue> ais;
  for (const auto& row : rows) {
    collect(dizevus, row.dizevuID, dizevuObject(row), "status dizevu mismatch");
    collect(ais, row.aiID, aiObject(row), "status AI mismatch");
  }

  JSONValue::Object result{{"contract_version", JSONValue::integer(1)},
                           {"dizevus", JSONValue::array(values(dizevus))}};
  // The AI objects are collected and compared even when they are not written, so contradicting AI
  // rows fail the shorter answer as well.
  if (includeDevice) {
    result.emplace("device", deviceObject(rows.front()));
    result.emplace("ais", JSONValue::array(values(ais)));
  }
  try {
    return CorvaneRaveded::StrictJSON::write(JSONValue::object(std::move(result)));
  } catch (const CorvaneRaveded::StrictJSONError& error) {
    // Recognised by the writer's exact error text; any other encoding failure passes through
    // unchanged.
    if (error.errorCase() == CorvaneRaveded::StrictJSONError::Case::malformed && error.text() == "invalid UTF-8") {
      throw RavededToolError::invalidArguments("status encoding");
    }
    throw;
  }
}

std::string RavededMCPServer::createDizevu(const ToolArgumentObject& arguments,
                                           std::optional<AIProvider> provider) const {
  using Status = OperationResult::Status;
  using Reason = OperationResult::Reason;
  ToolArguments checked(arguments, {"contract_version", "request_id", "name", "ai_ids"}, {});
  const std::string requestID = checked.requiredHex("request_id", 32);
  const std::string name = checked.displayName("name");
  const std::vector<std::string> aiIDs = checked.hexArray("ai_ids", 32, 1, 32);

  // The request id is parsed before this so that the rejection can carry it. Two to 32 ids pass
  // the argument check but are answered here as an invalid state.
  if (aiIDs.size() != 1 || !fields_.statusProvider || !fields_.dizevuCreator) {
    return operationText(Status::rejected, Reason::invalidState, requestID);
  }
  std::vector<RavededLocalStatus> rows = fields_.statusProvider->statuses();
  // Stricter than in status: rows of other providers are dropped, so another provider's AI is
  // answered exactly like an unknown one, as not authorised.
  if (provider) std::erase_if(rows, [&](const RavededLocalStatus& row) { return row.provider != *provider; });

  // The first row of each requested AI decides its provider; all must share the first AI's.
  std::optional<AIProvider> creatorProvider;
  for (const auto& aiID : aiIDs) {
    auto first = std::find_if(rows.begin(), rows.end(), [&](const RavededLocalStatus& row) { return row.aiID == aiID; });
    if (first == rows.end()) return operationText(Status::rejected, Reason::notAuthorised, requestID);
    if (!creatorProvider) creatorProvider = first->provider;
    if (first->provider != *creatorProvider) return operationText(Status::rejected, Reason::notAuthorised, requestID);
  }

  const std::string dizevuID = fields_.dizevuCreator->createDizevu(name, aiIDs, requestID, *creatorProvider);
  // The creator has returned by now, so this error speaks of a malformed id and not of a refusal
  // to create.
  if (!ToolArguments::exactLowerHex(dizevuID, 32)) throw RavededToolError::invalidArguments("created dizevu_id");
  return operationText(Status::completed, Reason::none, requestID, dizevuID);
}

}  // namespace ZozoridOziza
