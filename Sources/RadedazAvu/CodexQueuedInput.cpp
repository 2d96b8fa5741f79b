#include "RadedazAvu/CodexQueuedInput.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/JSONFields.hpp"
#include "RadedazAvu/CodexAppServerExchange.hpp"

namespace RadedazAvu::CodexQueuedInput {

using DevavuzIdevadid::member;
using nlohmann::json;

namespace {

bool textEquals(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

std::optional<std::string> queueListInput(std::string_view threadID) {
  return CodexAppServerExchange::input("thread/queue/list",
                                       {{"limit", queueListed}, {"threadId", std::string(threadID)}});
}

std::optional<std::string> turnsInput(std::string_view threadID) {
  return CodexAppServerExchange::input("thread/turns/list", {{"itemsView", "summary"},
                                                             {"limit", turnsLooked},
                                                             {"sortDirection", "desc"},
                                                             {"threadId", std::string(threadID)}});
}

std::optional<std::string> deleteInput(std::string_view threadID, std::string_view queuedSubmissionID) {
  return CodexAppServerExchange::input(
      "thread/queue/delete",
      {{"queuedSubmissionId", std::string(queuedSubmissionID)}, {"threadId", std::string(threadID)}});
}

std::optional<std::optional<std::string>> parseQueued(std::string_view output, std::string_view clientID) {
  const auto result = CodexAppServerExchange::firstResult(output);
  if (!result) return std::nullopt;
  const json* data = member(*result, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  for (const json& item : *data) {
    if (!item.is_object() || !textEquals(member(item, "clientUserMessageId"), clientID)) continue;
    const json* id = member(item, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    return std::optional<std::string>(id->get<std::string>());
  }
  const json* next = member(*result, "nextCursor");
  if (next != nullptr && !next->is_null()) return std::nullopt;
  return std::optional<std::string>();
}

namespace {

bool turnCarries(const json& turn, std::string_view clientID) {
  const json* items = turn.is_object() ? member(turn, "items") : nullptr;
  if (items == nullptr || !items->is_array()) return false;
  return std::any_of(items->begin(), items->end(), [&](const json& item) {
    return item.is_object() && textEquals(member(item, "type"), "userMessage") &&
           textEquals(member(item, "clientId"), clientID);
  });
}

}  // namespace

std::optional<bool> parseTaken(std::string_view output, std::string_view clientID) {
  const auto result = CodexAppServerExchange::firstResult(output);
  if (!result) return std::nullopt;
  const json* data = member(*result, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  return std::any_of(data->begin(), data->end(), [&](const json& turn) { return turnCarries(turn, clientID); });
}

bool parseNewestTaken(std::string_view output, std::string_view clientID) {
  const auto result = CodexAppServerExchange::firstResult(output);
  const json* data = result ? member(*result, "data") : nullptr;
  return data != nullptr && data->is_array() && !data->empty() && turnCarries(data->front(), clientID);
}

std::optional<bool> parseDeleted(std::string_view output) {
  const auto result = CodexAppServerExchange::firstResult(output);
  if (!result) return std::nullopt;
  const json* deleted = member(*result, "deleted");
  if (deleted == nullptr || !deleted->is_boolean()) return std::nullopt;
  return deleted->get<bool>();
}

std::optional<Look> look(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                         const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                         std::string_view threadID, std::string_view clientID, std::stop_token stop) {
  const auto listing = CodexAppServerExchange::run(processes, command, expectedCodeIdentity, queueListInput(threadID),
                                                   exchangeTimeoutSeconds, stop);
  const auto queued = listing ? parseQueued(*listing, clientID) : std::nullopt;
  if (!queued) return std::nullopt;
  if (*queued) return Look{.taken = false, .queuedSubmissionID = *queued};
  const auto turns = CodexAppServerExchange::run(processes, command, expectedCodeIdentity, turnsInput(threadID),
                                                 exchangeTimeoutSeconds, std::move(stop));
  const auto taken = turns ? parseTaken(*turns, clientID) : std::nullopt;
  if (!taken) return std::nullopt;
  return Look{.taken = *taken, .newest = *taken && parseNewestTaken(*turns, clientID), .queuedSubmissionID = std::nullopt};
}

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
