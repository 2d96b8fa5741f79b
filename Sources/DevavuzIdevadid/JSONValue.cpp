/*
 * Turns JSON text or a library tree into a JSONValue, and a JSONValue back into text. Reading text
 * runs the library's event parser over a builder that puts each value straight into place, and the
 * outcome is judged afterwards from the flags the builder set. Writing first checks the whole tree
 * and then converts it to a library tree for printing. Both ways in refuse integers above the
 * signed 64-bit maximum with the same error.
 */
#include "DevavuzIdevadid/JSONValue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "DevavuzIdevadid/MCPInstallError.hpp"
#include "DevavuzIdevadid/SortedPrettyJSON.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace DevavuzIdevadid {

namespace {

MCPInstallError unrepresentable() { return MCPInstallError::corruptConfiguration("unrepresentable JSON value"); }

// Builds the tree while the general library reads the text, so that each number keeps the kind its
// literal has and no intermediate tree loses it.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JSONValue take() { return std::move(root_); }
  bool unrepresentableNumber() const { return unrepresentableNumber_; }
  bool tooDeep() const { return tooDeep_; }
  const std::string& parseError() const { return parseError_; }

  bool null() override { return place(JSONValue::null()); }
  bool boolean(bool value) override { return place(JSONValue::boolean(value)); }
  bool number_integer(number_integer_t value) override { return place(JSONValue::integer(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    // Non-negative literals arrive as unsigned. 9223372036854775807 still fits;
    // 9223372036854775808 sets the flag, and returning false stops the parser.
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      unrepresentableNumber_ = true;
      return false;
    }
    return place(JSONValue::integer(static_cast<std::int64_t>(value)));
  }
  bool number_float(number_float_t value, const string_t& literal) override {
    // The library reads an integer literal too large for 64 bits as floating point; writing it back
    // would change another program's value, so it is refused instead.
    if (literal.find_first_of(".eE") == std::string::npos) {
      unrepresentableNumber_ = true;
      return false;
    }
    return place(JSONValue::real(value));
  }
  bool string(string_t& value) override { return place(JSONValue::string(std::move(value))); }
  // JSON text cannot produce a binary value, but the interface requires the override.
  bool binary(binary_t&) override {
    unrepresentableNumber_ = true;
    return false;
  }
  bool start_object(std::size_t) override { return open(JSONValue::object()); }
  bool key(string_t& name) override {
    // Held until the member's value arrives; insert() uses it before a nested object's first key
    // can overwrite it.
    pendingKey_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JSONValue::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    parseError_ = error.what();
    return false;
  }

 private:
  // Puts a finished value where the reader is: into the open container, or as the root.
  JSONValue* insert(JSONValue value) {
    // Returns the address of the stored value so that open() can push it. Those addresses stay
    // valid because values go only into the innermost open container: an array can reallocate its
    // elements only after a child container inside it has been closed and popped.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JSONValue* container = stack_.back();
    if (auto* members = container->objectValue()) {
      // A repeated name overwrites the earlier value: {"a":1,"a":2} ends with a as 2.
      JSONValue& slot = (*members)[pendingKey_];
      slot = std::move(value);
      return &slot;
    }
    // Only open() pushes, and it is given only objects and arrays, so a container that is not an
    // object is an array.
    auto* elements = container->arrayValue();
    elements->push_back(std::move(value));
    return &elements->back();
  }
  bool place(JSONValue value) {
    insert(std::move(value));
    return true;
  }
  bool open(JSONValue container) {
    // Tested before the push: with 512 containers open the 513th is refused, while a plain value
    // at that depth is still placed.
    if (stack_.size() >= JSONValue::maximumDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    // The parser reports an end only for a container it has started, so the stack is not empty
    // here. The value already sits in its parent and needs no copying back.
    stack_.pop_back();
    return true;
  }

  JSONValue root_;
  std::vector<JSONValue*> stack_;
  std::string pendingKey_;
  bool unrepresentableNumber_ = false;
  bool tooDeep_ = false;
  std::string parseError_;
};

// Every text and member name must be valid UTF-8 and every real finite, or the written file would not
// read back as the value that was written.
void requireWritable(const JSONValue& value) {
  // Recurses through the tree before any output exists and throws at the first value that fails.
  // Integers, booleans and null reach the default branch because JSON can hold them as they are.
  switch (value.kind()) {
    case JSONValue::Kind::object:
      for (const auto& [name, member] : *value.objectValue()) {
        if (!isValidUTF8(name)) throw JSONSerializationError::writeFailed("member name is not valid UTF-8");
        requireWritable(member);
      }
      break;
    case JSONValue::Kind::array:
      for (const auto& element : *value.arrayValue()) requireWritable(element);
      break;
    case JSONValue::Kind::string:
      if (!isValidUTF8(*value.stringValue())) throw JSONSerializationError::writeFailed("text is not valid UTF-8");
      break;
    case JSONValue::Kind::real:
      if (!std::isfinite(*value.realValue())) throw JSONSerializationError::writeFailed("number is not finite");
      break;
    default:
      break;
  }
}

}  // namespace

JSONValue JSONValue::parse(std::string_view text) {
  TreeBuilder builder;
  const bool complete = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  // A callback that returns false also makes the parse incomplete, without a parse_error call. The
  // flags are therefore examined first; otherwise a refused number or depth would be reported as
  // plain "not JSON".
  if (builder.unrepresentableNumber()) throw unrepresentable();
  // The 512 in the message is written out and has to change together with maximumDepth.
  if (builder.tooDeep()) throw JSONSerializationError::readFailed("nested deeper than 512 levels");
  if (!complete) {
    throw JSONSerializationError::readFailed(builder.parseError().empty() ? "not JSON" : builder.parseError());
  }
  return builder.take();
}

JSONValue JSONValue::fromFoundation(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      Object members;
      // Names in a library object are already unique, so emplace drops nothing.
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace(it.key(), fromFoundation(it.value()));
      return object(std::move(members));
    }
    case nlohmann::json::value_t::array: {
      Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(fromFoundation(element));
      return array(std::move(elements));
    }
    case nlohmann::json::value_t::string:
      return string(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return integer(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto unsignedValue = value.get<std::uint64_t>();
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw unrepresentable();
      return integer(static_cast<std::int64_t>(unsignedValue));
    }
    case nlohmann::json::value_t::number_float:
      return real(value.get<double>());
    case nlohmann::json::value_t::null:
      return null();
    default:
      throw unrepresentable();
  }
}

nlohmann::json JSONValue::toFoundation() const {
  // Each dereference below relies on kind() naming the alternative that is held. It is the
  // variant's index cast to Kind, so Kind and Storage must list their cases in the same order.
  switch (kind()) {
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [name, member] : *objectValue()) out[name] = member.toFoundation();
      return out;
    }
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : *arrayValue()) out.push_back(element.toFoundation());
      return out;
    }
    case Kind::string: return *stringValue();
    case Kind::integer: return *integerValue();
    case Kind::real: return *realValue();
    case Kind::boolean: return *booleanValue();
    case Kind::null: return nullptr;
  }
  return nullptr;
}

std::string JSONValue::serialized() const {
  requireWritable(*this);
  return sortedPrettyJSON(toFoundation());
}

const char* JSONValue::kindName() const {
  switch (kind()) {
    case Kind::object: return "object";
    case Kind::array: return "array";
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::real: return "double";
    case Kind::boolean: return "bool";
    case Kind::null: return "null";
  }
  return "null";
}

const JSONValue* JSONValue::member(const std::string& name) const {
  const auto* members = objectValue();
  if (members == nullptr) return nullptr;
  const auto found = members->find(name);
  // Points into this object's own map, so it is usable only while that member exists.
  return found == members->end() ? nullptr : &found->second;
}

bool JSONValue::operator==(const JSONValue& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::object: {
      const Object& mine = *objectValue();
      const Object& theirs = *other.objectValue();
      if (mine.size() != theirs.size()) return false;
      for (const auto& entry : mine) {
        const auto& name = entry.first;
        const auto& member = entry.second;
        // The exact lookup is tried first because it is cheaper than the scan. The scan is for
        // names spelled with other code points, such as é as one code point against e followed by
        // a combining acute accent.
        auto found = theirs.find(name);
        if (found == theirs.end()) {
          found = std::find_if(theirs.begin(), theirs.end(),
                               [&](const auto& candidate) { return canonicallyEquivalent(candidate.first, name); });
        }
        if (found == theirs.end() || !(found->second == member)) return false;
      }
      return true;
    }
    case Kind::array: return *arrayValue() == *other.arrayValue();
    case Kind::string: return canonicallyEquivalent(*stringValue(), *other.stringValue());
    case Kind::integer: return *integerValue() == *other.integerValue();
    case Kind::real: return *realValue() == *other.realValue();
    case Kind::boolean: return *booleanValue() == *other.booleanValue();
    case Kind::null: return true;
  }
  return false;
}

}  // namespace DevavuzIdevadid
