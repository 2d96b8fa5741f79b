/*
 * Checks the arguments of a tool call and writes the JSON that answers it. The `ToolArguments`
 * constructor settles which keys are present and the contract version; type and range are checked
 * only when a handler asks for a value, so a value nobody reads goes unchecked. Optional accessors
 * test for presence and then hand over to the strict ones. On the answering side, `aggregate`
 * reduces several results to one, and `render` validates and writes it.
 */
#include "ZozoridOziza/RavededToolArguments.hpp"

#include <algorithm>

#include "CorvaneRaveded/UnicodeText.hpp"

namespace ZozoridOziza {

namespace {

using CorvaneRaveded::JSONValue;
using CorvaneRaveded::OperationResult;

// Being `[[noreturn]]`, it lets the accessors use a pointer or optional right after the check that
// calls it. The error names the key, not the refused value.
[[noreturn]] void refuse(std::string_view key) { throw RavededToolError::invalidArguments(std::string(key)); }

// The debug form shows the payload as an escaped JSON string, so a name holding quotes or control
// characters still gives one unambiguous line.
std::string quotedJSONText(const std::string& text) { return CorvaneRaveded::StrictJSON::write(JSONValue::string(text)); }

}  // namespace

// MARK: RavededToolError

RavededToolError::RavededToolError(Case kind, std::string text)
    : kind_(kind), text_(std::move(text)), what_(std::string(caseName()) + "(" + quotedJSONText(text_) + ")") {}

// The constructor calls this while building `what_`, so it may read only `kind_`, which is
// declared, and therefore initialised, earlier.
const char* RavededToolError::caseName() const {
  switch (kind_) {
    case Case::unknownTool: return "unknownTool";
    case Case::invalidArguments: return "invalidArguments";
  }
  return "invalidArguments";
}

// MARK: ToolArguments

ToolArguments::ToolArguments(ToolArgumentObject arguments, const std::set<std::string, std::less<>>& required,
                             const std::set<std::string, std::less<>>& optional)
    : arguments_(std::move(arguments)) {
  for (const auto& [key, value] : arguments_) {
    if (!required.contains(key) && !optional.contains(key)) {
      throw RavededToolError::invalidArguments("unexpected argument: " + key);
    }
  }
  // The set is sorted, so with `status` and `limit` both missing the error names `limit`.
  for (const auto& key : required) {
    if (!arguments_.contains(key)) throw RavededToolError::invalidArguments("missing argument: " + key);
  }
  // An absent version passes here; a tool that insists on it lists it among the required keys.
  if (auto found = arguments_.find("contract_version"); found != arguments_.end()) {
    // A value that isn't an integer gives an empty optional, which differs from 1, so text is
    // refused just as 2 is.
    if (found->second.int64Value() != std::optional<std::int64_t>(1)) refuse("contract_version");
  }
}

// The pointer leads into `arguments_` and is valid only while this object lives.
const JSONValue* ToolArguments::value(std::string_view key) const {
  auto found = arguments_.find(key);
  return found == arguments_.end() ? nullptr : &found->second;
}

bool ToolArguments::exactLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> ToolArguments::optionalHex(std::string_view key, std::size_t length) const {
  // Only absence gives nothing. A present null goes on to `requiredHex` and is refused there, as
  // it is not text.
  if (!contains(key)) return std::nullopt;
  return requiredHex(key, length);
}

std::string ToolArguments::requiredHex(std::string_view key, std::size_t length) const {
  const JSONValue* found = value(key);
  const std::string* text = found ? found->stringValue() : nullptr;
  if (!text || !exactLowerHex(*text, length)) refuse(key);
  return *text;
}

std::string ToolArguments::boundedString(std::string_view key, std::size_t max) const {
  const JSONValue* found = value(key);
  const std::string* text = found ? found->stringValue() : nullptr;
  if (!text) refuse(key);
  // Counts scalars, not bytes: 80 times "ñ" takes 160 bytes but still fits a limit of 80. Text
  // that can't be counted is refused.
  auto count = CorvaneRaveded::UnicodeText::scalarCount(*text);
  if (!count || *count > max) refuse(key);
  return *text;
}

std::string ToolArguments::displayName(std::string_view key) const {
  std::string text = boundedString(key, 80);
  // `boundedString` accepts empty text, so the lower limit has to be checked here.
  if (text.empty()) refuse(key);
  // Well-formed UTF-8 was established above; every byte of a control scalar below U+0080 stands
  // for itself, and no byte of a longer sequence falls in that range.
  for (unsigned char byte : text) {
    // The byte must be unsigned: as a signed char, the bytes of "é" would be negative and count as
    // below 0x20.
    if (byte < 0x20 || byte == 0x7F) refuse(key);
  }
  return text;
}

std::optional<std::string> ToolArguments::optionalDisplayName(std::string_view key) const {
  if (!contains(key)) return std::nullopt;
  return displayName(key);
}

std::int64_t ToolArguments::integer(std::string_view key, std::int64_t minimum, std::int64_t maximum) const {
  const JSONValue* found = value(key);
  auto number = found ? found->int64Value() : std::nullopt;
  // Both bounds are themselves accepted.
  if (!number || *number < minimum || *number > maximum) refuse(key);
  return *number;
}

std::vector<std::string> ToolArguments::hexArray(std::string_view key, std::size_t length, std::size_t minItems,
                                                 std::size_t maxItems) const {
  const JSONValue* found = value(key);
  const JSONValue::Array* array = found ? found->arrayValue() : nullptr;
  if (!array || array->size() < minItems || array->size() > maxItems) refuse(key);
  std::vector<std::string> elements;
  elements.reserve(array->size());
  // Holds views into the strings of `arguments_`, which don't change during the loop, so no text
  // is copied for the comparison.
  std::set<std::string_view> seen;
  for (const JSONValue& element : *array) {
    const std::string* text = element.stringValue();
    if (!text || !exactLowerHex(*text, length)) refuse(key);
    // For "aa", "bb", "aa" the third insertion fails, and the error quotes the repeated element as
    // well as the key.
    if (!seen.insert(*text).second) {
      throw RavededToolError::invalidArguments(std::string(key) + " repeats " + *text);
    }
    elements.push_back(*text);
  }
  return elements;
}

std::vector<std::string> ToolArguments::optionalHexArray(std::string_view key, std::size_t length,
                                                         std::size_t maxItems) const {
  if (!contains(key)) return {};
  // A minimum of 0 lets an empty array through, with the same outcome as an absent key. A present
  // value that is not an array is still refused.
  return hexArray(key, length, 0, maxItems);
}

// MARK: ToolOperation

namespace ToolOperation {

std::string render(const OperationResult& result, std::string_view requestID) {
  // Runs first, so a result that breaks the contract throws before anything is written.
  result.validate();
  JSONValue::Object members;
  // An absent id leaves its member out; it is not written as null.
  if (result.confirmationID) members.emplace("confirmation_id", JSONValue::string(*result.confirmationID));
  members.emplace("contract_version", JSONValue::integer(1));
  members.emplace("reason", JSONValue::string(std::string(rawValue(result.reason))));
  members.emplace("request_id", JSONValue::string(std::string(requestID)));
  if (result.resourceID) members.emplace("resource_id", JSONValue::string(*result.resourceID));
  members.emplace("status", JSONValue::string(std::string(rawValue(result.status))));
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(std::move(members)));
}

std::string aggregate(const std::vector<OperationResult>& results, std::string_view requestID,
                      const std::optional<std::string>& publicResourceID) {
  using Status = OperationResult::Status;
  using Reason = OperationResult::Reason;
  // Starts from a fresh result, so no id of a single envelope slips into the common answer, and
  // goes through `render` to be validated like the others.
  auto made = [&](Status status, Reason reason, std::optional<std::string> resourceID) {
    OperationResult folded;
    folded.requestID = std::string(requestID);
    folded.status = status;
    folded.reason = reason;
    folded.resourceID = std::move(resourceID);
    return render(folded, requestID);
  };
  auto first = [&](Status status) {
    return std::find_if(results.begin(), results.end(), [&](const OperationResult& r) { return r.status == status; });
  };
  // Without this case an empty list would match none of the searches below and be reported as
  // completed.
  if (results.empty()) return made(Status::rejected, Reason::invalidState, std::nullopt);
  // One rejection outweighs everything else: completed, waiting, rejected gives rejected, with
  // that result's reason.
  if (auto rejected = first(Status::rejected); rejected != results.end()) {
    return made(Status::rejected, rejected->reason, std::nullopt);
  }
  if (auto confirmation = first(Status::confirmationRequired); confirmation != results.end()) {
    // Passes the result itself, because the caller needs its confirmation id; only the request id
    // is replaced.
    return render(*confirmation, requestID);
  }
  if (first(Status::waiting) != results.end()) return made(Status::waiting, Reason::none, publicResourceID);
  return made(Status::completed, Reason::none, std::nullopt);
}

}  // namespace ToolOperation

}  // namespace ZozoridOziza
