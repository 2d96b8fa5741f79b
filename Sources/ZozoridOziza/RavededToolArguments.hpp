#pragma once

// What every tool handler shares: the checked argument object of one call, the tool-call error and
// the operation-result JSON that mutating tools answer with.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace ZozoridOziza {

// The argument object of one tool call. The strict relay JSON value keeps integers and fractional
// numbers apart by their text, which is exactly the distinction the argument rules need
// ("contract_version" must be the integer 1; 1.0 is not). A null member is present.
using ToolArgumentObject = CorvaneRaveded::JSONValue::Object;

// A refused tool call. Its text is for diagnostics only: a calling assistant sees a fixed
// rejection line, never this.
class RavededToolError : public std::exception {
 public:
  enum class Case { unknownTool, invalidArguments };

  static RavededToolError unknownTool(std::string name) { return {Case::unknownTool, std::move(name)}; }
  // The argument key alone, or a short phrase ("missing argument: limit", "status runtime unavailable").
  static RavededToolError invalidArguments(std::string reason) {
    return {Case::invalidArguments, std::move(reason)};
  }

  Case kind() const { return kind_; }
  // The tool name of unknownTool, the reason of invalidArguments.
  const std::string& text() const { return text_; }
  const char* caseName() const;
  // The debug form, for example unknownTool("corvane.x").
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const RavededToolError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

 private:
  RavededToolError(Case kind, std::string text);
  Case kind_;
  std::string text_;
  std::string what_;
};

// The argument object of one call after its keys and contract version were accepted. Every
// accessor refuses a broken rule with RavededToolError::invalidArguments naming the key.
class ToolArguments {
 public:
  // Refuses, in this order: a key in neither set ("unexpected argument: " + key), an absent
  // required key ("missing argument: " + key), a "contract_version" that is not the integer 1.
  ToolArguments(ToolArgumentObject arguments, const std::set<std::string, std::less<>>& required,
                const std::set<std::string, std::less<>>& optional);

  const ToolArgumentObject& values() const { return arguments_; }
  // The value under the key, or null when absent (a present JSON null is a value too).
  const CorvaneRaveded::JSONValue* value(std::string_view key) const;
  bool contains(std::string_view key) const { return value(key) != nullptr; }

  std::optional<std::string> optionalHex(std::string_view key, std::size_t length) const;
  // A text of exactly `length` lower-case hex digits (32 for ids, 64 for hashes).
  std::string requiredHex(std::string_view key, std::size_t length) const;
  // A text of at most `max` Unicode scalars; the empty text passes.
  std::string boundedString(std::string_view key, std::size_t max) const;
  // 1 to 80 scalars, none below U+0020 and no U+007F.
  std::string displayName(std::string_view key) const;
  std::optional<std::string> optionalDisplayName(std::string_view key) const;
  // An integer (not a fractional number, text or boolean) within the bounds.
  std::int64_t integer(std::string_view key, std::int64_t minimum, std::int64_t maximum) const;
  // The elements in their given order; a repeated element is refused with key + " repeats " + element.
  std::vector<std::string> hexArray(std::string_view key, std::size_t length, std::size_t minItems,
                                    std::size_t maxItems) const;
  // An absent key gives an empty list.
  std::vector<std::string> optionalHexArray(std::string_view key, std::size_t length, std::size_t maxItems) const;

  // Exactly `length` bytes, each 0-9 or a-f.
  static bool exactLowerHex(std::string_view text, std::size_t length);

 private:
  ToolArgumentObject arguments_;
};

// Writing relay operation results as the operation-result JSON of a tool call.
namespace ToolOperation {

// The result validated (its relay contract error passed on), then written compact with members in
// key order: confirmation_id (when present), contract_version, reason, request_id (the given one,
// not the result's), resource_id (when present), status. Texts are written as escaped JSON strings.
std::string render(const CorvaneRaveded::OperationResult& result, std::string_view requestID);

// Folds the per-envelope results of one publication into one answer: empty -> REJECTED
// INVALID_STATE; the first REJECTED's reason; else the first CONFIRMATION_REQUIRED unchanged; else
// WAITING naming the public resource id; else COMPLETED without ids.
std::string aggregate(const std::vector<CorvaneRaveded::OperationResult>& results, std::string_view requestID,
                      const std::optional<std::string>& publicResourceID);

}  // namespace ToolOperation

}  // namespace ZozoridOziza
