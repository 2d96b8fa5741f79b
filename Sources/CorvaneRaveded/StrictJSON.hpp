#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

class JSONValue;

namespace StrictJSONReading {
class Scanner;
}

// The members of a JSON object, with the lookups of an ordered map: keys are unique and ordered by
// their bytes (member order of the text is not kept), and lookups take any text (find("name")
// allocates nothing). The members lie in one sorted block rather than one node each, so a document
// of many small objects costs a few allocations per object instead of one per member.
//
// As in any sorted vector, adding or removing a member moves the later ones: iterators and
// references into the object do not survive it. A key must not be changed through an iterator.
class JSONObject {
 public:
  using key_type = std::string;
  using mapped_type = JSONValue;
  using value_type = std::pair<std::string, JSONValue>;
  using Members = std::vector<value_type>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;
  using size_type = std::size_t;

  JSONObject() = default;
  // As a map built from the same members: of members with equal keys the first is kept.
  JSONObject(std::initializer_list<value_type> members);
  explicit JSONObject(Members members);

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cbegin() const noexcept { return members_.cbegin(); }
  const_iterator cend() const noexcept { return members_.cend(); }

  bool empty() const noexcept;
  size_type size() const noexcept;
  void clear() noexcept;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_type count(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Throws std::out_of_range for an absent key.
  JSONValue& at(std::string_view key);
  const JSONValue& at(std::string_view key) const;

  // The member under `key`, added as null when absent.
  JSONValue& operator[](std::string_view key);
  // Each adds the member only when its key is absent; the bool says whether it was added.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string key, Args&&... args);
  std::pair<iterator, bool> emplace(std::string key, JSONValue value);
  std::pair<iterator, bool> insert(value_type member);
  // Adds the member, or replaces the value of the one with the same key.
  std::pair<iterator, bool> insert_or_assign(std::string key, JSONValue value);
  size_type erase(std::string_view key);
  iterator erase(const_iterator position);

  bool operator==(const JSONObject& other) const;

 private:
  // The reader hands over members that it has already put in order and proved unique.
  friend class StrictJSONReading::Scanner;

  iterator lowerBound(std::string_view key);
  Members members_;
};

// The value tree of the relay-facing JSON reader. Whether a number is an `integer` or a `number`
// is decided by its text alone, so integer(1) and number(1.0) are different values.
class JSONValue {
 public:
  enum class Kind { boolean, number, integer, string, array, object, null };

  using Array = std::vector<JSONValue>;
  using Object = JSONObject;

  JSONValue() = default;  // null

  static JSONValue boolean(bool value);
  static JSONValue number(double value);
  static JSONValue integer(std::int64_t value);
  static JSONValue string(std::string value);
  static JSONValue array(Array value);
  static JSONValue object(Object value);
  static JSONValue null() { return JSONValue(); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // Each accessor is empty (or null) for every other case; a `number` never yields an integer.
  std::optional<bool> boolValue() const;
  std::optional<double> numberValue() const;
  std::optional<std::int64_t> int64Value() const;
  std::optional<std::int64_t> intValue() const { return int64Value(); }
  const std::string* stringValue() const;
  const Array* arrayValue() const;
  const Object* objectValue() const;
  // Mutable views, for moving a payload out of a value that is no longer needed.
  std::string* stringValue();
  Array* arrayValue();
  Object* objectValue();

  // Structural equality; numbers compare as doubles (0.0 equals -0.0).
  bool operator==(const JSONValue& other) const;

 private:
  // Alternative order follows Kind.
  using Storage = std::variant<bool, double, std::int64_t, std::string, Array, Object, std::monostate>;
  Storage storage_{std::monostate{}};
};

// Defined once JSONValue is complete.
inline bool JSONObject::empty() const noexcept { return members_.empty(); }
inline JSONObject::size_type JSONObject::size() const noexcept { return members_.size(); }
inline void JSONObject::clear() noexcept { members_.clear(); }
inline JSONObject::iterator JSONObject::erase(const_iterator position) { return members_.erase(position); }

template <typename... Args>
std::pair<JSONObject::iterator, bool> JSONObject::try_emplace(std::string key, Args&&... args) {
  const iterator position = lowerBound(key);
  if (position != members_.end() && position->first == key) return {position, false};
  return {members_.emplace(position, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                           std::forward_as_tuple(std::forward<Args>(args)...)),
          true};
}

// The one error of the strict reader (and of the writer for values JSON cannot express).
class StrictJSONError : public std::exception {
 public:
  enum class Case { duplicateKey, unexpectedMember, missingMember, malformed, depthLimit, trailingBytes };

  static StrictJSONError duplicateKey(std::string key) { return {Case::duplicateKey, std::move(key)}; }
  static StrictJSONError unexpectedMember(std::string key) { return {Case::unexpectedMember, std::move(key)}; }
  static StrictJSONError missingMember(std::string key) { return {Case::missingMember, std::move(key)}; }
  static StrictJSONError malformed(std::string reason) { return {Case::malformed, std::move(reason)}; }
  static StrictJSONError depthLimit() { return {Case::depthLimit, {}}; }
  static StrictJSONError trailingBytes() { return {Case::trailingBytes, {}}; }

  Case errorCase() const { return case_; }
  // The key (duplicateKey, unexpectedMember, missingMember) or the reason (malformed); else empty.
  const std::string& text() const { return text_; }
  const char* caseName() const;
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const StrictJSONError& other) const { return case_ == other.case_ && text_ == other.text_; }

 private:
  StrictJSONError(Case errorCase, std::string text);
  Case case_;
  std::string text_;
  std::string what_;
};

// Strict reader for relay bodies and strictly validated records: no duplicate keys, nesting at most
// 32 deep, no trailing bytes, no unknown escapes, UTF-8 only. Pure functions; safe on any thread.
namespace StrictJSON {

inline constexpr int maxDepth = 32;

// Any kind of value is accepted at the top level. Raises StrictJSONError.
JSONValue parse(ByteView data);
JSONValue parse(std::string_view data);

// `parse`, then the top level must be an object (else malformed("expected a JSON object")).
JSONValue::Object parseObject(ByteView data);
JSONValue::Object parseObject(std::string_view data);

// Checks member names only: the first key (in byte order) outside both sets raises
// unexpectedMember; otherwise the first absent required key (in byte order) raises missingMember.
void requireExactMembers(const JSONValue::Object& object, const std::vector<std::string_view>& required,
                         const std::vector<std::string_view>& optional = {});

// Compact writer: no white space, object members in ascending byte order of their keys, integers
// as integers, numbers in the shortest text that reads back as the same double (always with a
// fraction or exponent, so that it reads back as a number), strings with the standard escapes and
// "/" written as "\/", as the platform writer does. Text bytes are written as they are (UTF-8).
// A non-finite number cannot be written and raises malformed("number"); a key or string that is
// not well-formed UTF-8 cannot either and raises malformed("invalid UTF-8").
std::string write(const JSONValue& value);

}  // namespace StrictJSON

}  // namespace CorvaneRaveded
