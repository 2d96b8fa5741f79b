/*
 * Builds and reads the small JSON bodies that route handlers share, and finds answers already
 * given. A handler calls replay first; if that yields nothing, it does its work and stores its own
 * result in state.idempotentAnswers under the slot replay filled, since nothing here writes that
 * map.
 */
#include "TestSupport/RelayDoubleHandlers.hpp"

namespace TestSupport::RelayDoubleHandlers {

using CorvaneRaveded::JSONValue;

std::string operationResult(RelayDoubleState& state, std::string_view status,
                            const std::optional<std::string>& resourceID) {
  JSONValue::Object object{{"contract_version", JSONValue::integer(1)},
                           {"reason", JSONValue::string("NONE")},
                           {"request_id", JSONValue::string(state.nextRequestID())},
                           {"status", JSONValue::string(std::string(status))}};
  if (resourceID) object["resource_id"] = JSONValue::string(*resourceID);
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(std::move(object)));
}

std::optional<JSONValue::Object> bodyObject(const RelayDoubleRequest& request) {
  try {
    return CorvaneRaveded::StrictJSON::parseObject(request.body);
  } catch (const CorvaneRaveded::StrictJSONError&) {
    return std::nullopt;
  }
}

std::string member(const JSONValue::Object& object, const std::string& name) {
  auto found = object.find(name);
  // Absent, non-text and empty members all come back as "", so a caller cannot tell them apart.
  if (found == object.end() || found->second.stringValue() == nullptr) return {};
  return *found->second.stringValue();
}

std::optional<RelayDoubleAnswer> replay(RelayDoubleCall& call, const std::string& contentType, int status,
                                        std::string& slot) {
  auto key = call.request.header("Idempotency-Key");
  if (!key) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
  // The body is not part of the slot: key "k1" on POST gives "k1 POST " plus the path, whatever
  // was sent.
  slot = *key + " " + call.request.method + " " + call.request.operationPath;
  auto found = call.state.idempotentAnswers.find(slot);
  if (found == call.state.idempotentAnswers.end()) return std::nullopt;
  return RelayDoubleAnswer::json(status, found->second, contentType);
}

}  // namespace TestSupport::RelayDoubleHandlers
