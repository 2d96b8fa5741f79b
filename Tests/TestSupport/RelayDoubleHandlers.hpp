#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "TestSupport/RelayDouble.hpp"

// Pieces that the route handlers of several areas share.
namespace TestSupport::RelayDoubleHandlers {

inline constexpr const char* legacyType = "application/json";
inline constexpr const char* contractType = "application/vnd.corvane.v1+json";

// The refusals several areas answer with.
inline RelayDoubleAnswer invalid() { return RelayDoubleAnswer::error(400, "INVALID_CONTRACT"); }
inline RelayDoubleAnswer refused() { return RelayDoubleAnswer::error(403, "NOT_AUTHORISED"); }
inline RelayDoubleAnswer conflict() { return RelayDoubleAnswer::error(409, "CONFLICT"); }

// An operation result body with reason "NONE" and a fresh request id.
std::string operationResult(RelayDoubleState& state, std::string_view status,
                            const std::optional<std::string>& resourceID = std::nullopt);

// The request body as a strict JSON object, or nothing.
std::optional<CorvaneRaveded::JSONValue::Object> bodyObject(const RelayDoubleRequest& request);

// A text member, or "" when it is absent or not a text.
std::string member(const CorvaneRaveded::JSONValue::Object& object, const std::string& name);

// A repeated idempotency key on the same method and path gets the first answer again; a request
// without a key is refused. `slot` receives the key under which to remember this request's answer.
std::optional<RelayDoubleAnswer> replay(RelayDoubleCall& call, const std::string& contentType, int status,
                                        std::string& slot);

}  // namespace TestSupport::RelayDoubleHandlers
