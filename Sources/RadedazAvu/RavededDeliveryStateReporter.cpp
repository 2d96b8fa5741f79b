/*
 * Builds the arguments of a delivery-update call, hands them to the injected dispatch function and
 * turns what it throws into one diagnostic line. `report` ignores the result text, while
 * `reportNotDeliveredEnsuringStaged` parses it strictly and answers from its status, so a caller
 * can tell a report that was taken from one that was not.
 */
#include "RadedazAvu/RavededDeliveryStateReporter.hpp"

#include "CorvaneRaveded/StrictJSON.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/SafeRuntimeError.hpp"

namespace RadedazAvu {

using CorvaneRaveded::JSONValue;

ZozoridOziza::ToolArgumentObject RavededDeliveryStateReporter::arguments(std::string_view eventID,
                                                                         std::string_view state) {
  return {{"contract_version", JSONValue::integer(1)},
          {"message_id", JSONValue::string(std::string(eventID))},
          {"state", JSONValue::string(std::string(state))}};
}

ZozoridOziza::ToolArgumentObject RavededDeliveryStateReporter::reportArguments(std::string_view eventID,
                                                                               std::string_view state) const {
  ZozoridOziza::ToolArgumentObject object = arguments(eventID, state);
  if (recipientAIID_) object.emplace("recipient_ai_id", JSONValue::string(*recipientAIID_));
  return object;
}

// Only the state and the error's type are written, so text inside the error's message stays out of
// the diagnostics.
void RavededDeliveryStateReporter::dropped(std::string_view state, const std::exception_ptr& error) const {
  emitDiagnostic(diagnostics_, "delivery state report dropped state=" + std::string(state) +
                                   " error_type=" + errorTypeName(error));
}

void RavededDeliveryStateReporter::report(std::string_view eventID, std::string_view state) const {
  try {
    (void)dispatch_(std::string(tool), reportArguments(eventID, state));
  } catch (...) {
    dropped(state, std::current_exception());
  }
}

bool RavededDeliveryStateReporter::reportNotDeliveredEnsuringStaged(std::string_view eventID) const {
  constexpr std::string_view state = "NOT_DELIVERED";
  std::string result;
  try {
    result = dispatch_(std::string(tool), reportArguments(eventID, state));
  } catch (...) {
    dropped(state, std::current_exception());
    return false;
  }
  JSONValue document;
  try {
    // Malformed text throws here and ends in the same handler as the bare value refused below: a
    // lone string `"COMPLETED"` is reported as dropped.
    document = CorvaneRaveded::StrictJSON::parse(std::string_view(result));
    // A document is an object or an array; a bare value is no document.
    if (document.kind() != JSONValue::Kind::object && document.kind() != JSONValue::Kind::array) {
      throw CorvaneRaveded::StrictJSONError::malformed("expected a JSON document");
    }
  } catch (...) {
    dropped(state, std::current_exception());
    return false;
  }
  const auto* object = document.objectValue();
  // An array passes the check above but has no status: `[]` answers false without a diagnostic,
  // like an object whose status is missing or not a string.
  if (object == nullptr) return false;
  const auto status = object->find("status");
  if (status == object->end()) return false;
  const std::string* text = status->second.stringValue();
  return text != nullptr && (*text == "COMPLETED" || *text == "WAITING");
}

}  // namespace RadedazAvu
