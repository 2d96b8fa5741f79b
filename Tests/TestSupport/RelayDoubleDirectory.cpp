#include <charconv>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/RelayDoubleHandlers.hpp"

namespace TestSupport {

using CorvaneRaveded::JSONValue;

namespace {

using RelayDoubleHandlers::legacyType;

// The decimal cursor of a listing request; nothing for an absent or malformed one.
std::optional<std::uint64_t> cursorOf(const RelayDoubleRequest& request, const std::string& name) {
  auto text = request.queryValue(name);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

JSONValue listed(const char* numberName, std::uint64_t number, const char* hashName,
                 const CorvaneRaveded::Bytes& hash, const CorvaneRaveded::Bytes& record) {
  return JSONValue::object({
      {numberName, JSONValue::integer(static_cast<std::int64_t>(number))},
      {hashName, JSONValue::string(CorvaneRaveded::Hex::encode(hash))},
      {"record", JSONValue::string(CorvaneRaveded::CanonicalBase64::encode(record))},
  });
}

}  // namespace

// Directory listings: a dizevu's roster records after an epoch cursor, with the cursor of the next
// page ("zedi_after_epoch": the last epoch listed, or the cursor sent when nothing follows), and a
// device's identity records after a generation cursor (an empty list ends the listing). Both page
// at the state's page sizes; unknown dizevus and devices list nothing.
void registerDirectoryRoutes(RelayDouble& relay) {
  relay.addRoute("GET", "/dizevus/([0-9a-f]{32})/rosters", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    const auto after = cursorOf(call.request, "after_epoch");
    if (!after) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    JSONValue::Array records;
    std::uint64_t cursor = *after;
    if (auto found = call.state.rosters.find(call.captures[0]); found != call.state.rosters.end()) {
      for (const auto& entry : found->second) {
        if (entry.epoch <= *after || records.size() >= call.state.rosterPageSize) continue;
        records.push_back(listed("epoch", entry.epoch, "roster_hash", entry.rosterHash, entry.record));
        cursor = entry.epoch;
      }
    }
    return RelayDoubleAnswer::json(
        200,
        CorvaneRaveded::StrictJSON::write(JSONValue::object({
            {"records", JSONValue::array(std::move(records))},
            {"zedi_after_epoch", JSONValue::integer(static_cast<std::int64_t>(cursor))},
        })),
        legacyType);
  });

  relay.addRoute("GET", "/dizevus/([0-9a-f]{32})/devices/([0-9a-f]{32})/identities", RelayDoubleAuth::device,
                 [](RelayDoubleCall& call) {
                   const auto after = cursorOf(call.request, "after_generation");
                   if (!after) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
                   JSONValue::Array records;
                   if (auto found = call.state.identities.find(call.captures[1]);
                       found != call.state.identities.end()) {
                     for (const auto& entry : found->second) {
                       if (entry.generation <= *after || records.size() >= call.state.identityPageSize) continue;
                       records.push_back(
                           listed("key_generation", entry.generation, "identity_hash", entry.identityHash, entry.record));
                     }
                   }
                   return RelayDoubleAnswer::json(
                       200,
                       CorvaneRaveded::StrictJSON::write(
                           JSONValue::object({{"records", JSONValue::array(std::move(records))}})),
                       legacyType);
                 });
}

}  // namespace TestSupport
