#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace DevavuzIdevadid {

// The reader's or the writer's refusal of a text or a tree.
class JSONSerializationError : public std::exception {
 public:
  enum class Case { readFailed, writeFailed };

  static JSONSerializationError readFailed(std::string detail) { return {Case::readFailed, std::move(detail)}; }
  static JSONSerializationError writeFailed(std::string detail) { return {Case::writeFailed, std::move(detail)}; }

  Case kind() const { return kind_; }
  const char* caseName() const { return kind_ == Case::readFailed ? "readFailed" : "writeFailed"; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const JSONSerializationError& other) const {
    return kind_ == other.kind_ && detail_ == other.detail_;
  }

 private:
  JSONSerializationError(Case kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)), text_(std::string(caseName()) + "(" + detail_ + ")") {}

  Case kind_;
  std::string detail_;
  std::string text_;
};

// A JSON tree for editing other programs' configuration files in place. Every member is kept and every
// number keeps its kind: a value read as an integer is written as an integer, one read with a fraction
// or an exponent as a floating-point number. Member order and formatting are not kept: `serialized()`
// writes sorted keys, pretty-printed.
class JSONValue {
 public:
  enum class Kind { object, array, string, integer, real, boolean, null };
  using Object = std::map<std::string, JSONValue>;
  using Array = std::vector<JSONValue>;

  // Deeper nesting is refused by the reader, so that no tree it builds can exhaust the stack.
  static constexpr std::size_t maximumDepth = 512;

  JSONValue() = default;  // null

  static JSONValue object(Object members = {}) { return JSONValue(std::in_place_type<Object>, std::move(members)); }
  static JSONValue array(Array elements = {}) { return JSONValue(std::in_place_type<Array>, std::move(elements)); }
  static JSONValue string(std::string text) { return JSONValue(std::in_place_type<std::string>, std::move(text)); }
  static JSONValue integer(std::int64_t value) { return JSONValue(std::in_place_type<std::int64_t>, value); }
  static JSONValue real(double value) { return JSONValue(std::in_place_type<double>, value); }
  static JSONValue boolean(bool value) { return JSONValue(std::in_place_type<bool>, value); }
  static JSONValue null() { return JSONValue(); }

  // Reads a whole text; any value may stand at the top. A text that is not JSON (empty, truncated,
  // trailing bytes, invalid UTF-8, nested deeper than `maximumDepth`) throws JSONSerializationError;
  // an integer outside the signed 64-bit range throws
  // MCPInstallError::corruptConfiguration("unrepresentable JSON value").
  static JSONValue parse(std::string_view text);
  // Converts a tree of the general JSON library; the same refusal for unrepresentable numbers and for
  // binary values.
  static JSONValue fromFoundation(const nlohmann::json& value);
  nlohmann::json toFoundation() const;
  // Sorted keys, pretty-printed (the form of `sortedPrettyJSON`). Throws JSONSerializationError for a
  // text that is not valid UTF-8 or a number that is not finite: JSON cannot hold them.
  std::string serialized() const;

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  const char* kindName() const;

  const Object* objectValue() const { return std::get_if<Object>(&storage_); }
  Object* objectValue() { return std::get_if<Object>(&storage_); }
  const Array* arrayValue() const { return std::get_if<Array>(&storage_); }
  Array* arrayValue() { return std::get_if<Array>(&storage_); }
  const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
  const std::int64_t* integerValue() const { return std::get_if<std::int64_t>(&storage_); }
  const double* realValue() const { return std::get_if<double>(&storage_); }
  const bool* booleanValue() const { return std::get_if<bool>(&storage_); }
  bool isNull() const { return kind() == Kind::null; }

  // The member of an object, or nothing (also when this is not an object).
  const JSONValue* member(const std::string& name) const;

  // Same case required: integer 1 and real 1.0 differ; texts (and member names) compare by canonical
  // equivalence; reals by floating-point equality, so NaN equals nothing; member order never matters.
  bool operator==(const JSONValue& other) const;

 private:
  using Storage = std::variant<Object, Array, std::string, std::int64_t, double, bool, std::nullptr_t>;
  // Built in place: a temporary variant moved into the value trips GCC's uninitialised-use analysis.
  template <typename Alternative, typename... Arguments>
  JSONValue(std::in_place_type_t<Alternative> alternative, Arguments&&... arguments)
      : storage_(alternative, std::forward<Arguments>(arguments)...) {}

  Storage storage_{nullptr};
};

}  // namespace DevavuzIdevadid
