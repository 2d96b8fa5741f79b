#include "CorvaneRaveded/StrictJSON.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace CorvaneRaveded {

// MARK: JSONObject

namespace {

bool keyPrecedes(const JSONObject::value_type& a, const JSONObject::value_type& b) { return a.first < b.first; }

}  // namespace

JSONObject::JSONObject(std::initializer_list<value_type> members) : JSONObject(Members(members)) {}

JSONObject::JSONObject(Members members) : members_(std::move(members)) {
  // Members built by hand are usually in order already.
  const auto outOfOrder = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
  if (std::adjacent_find(members_.begin(), members_.end(), outOfOrder) == members_.end()) return;
  std::stable_sort(members_.begin(), members_.end(), keyPrecedes);
  const auto sameKey = [](const value_type& a, const value_type& b) { return a.first == b.first; };
  members_.erase(std::unique(members_.begin(), members_.end(), sameKey), members_.end());
}

// std::string orders by char_traits<char>, which compares bytes as unsigned char: byte order.
JSONObject::iterator JSONObject::lowerBound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const value_type& member, std::string_view wanted) { return member.first < wanted; });
}

JSONObject::iterator JSONObject::find(std::string_view key) {
  const iterator position = lowerBound(key);
  return position != members_.end() && position->first == key ? position : members_.end();
}

JSONObject::const_iterator JSONObject::find(std::string_view key) const {
  return const_cast<JSONObject*>(this)->find(key);
}

JSONObject::size_type JSONObject::count(std::string_view key) const { return contains(key) ? 1 : 0; }

bool JSONObject::contains(std::string_view key) const { return find(key) != members_.end(); }

JSONValue& JSONObject::at(std::string_view key) {
  const iterator position = find(key);
  if (position == members_.end()) throw std::out_of_range("JSON object has no member of that key");
  return position->second;
}

const JSONValue& JSONObject::at(std::string_view key) const { return const_cast<JSONObject*>(this)->at(key); }

JSONValue& JSONObject::operator[](std::string_view key) {
  const iterator position = lowerBound(key);
  if (position != members_.end() && position->first == key) return position->second;
  return members_.emplace(position, std::string(key), JSONValue())->second;
}

std::pair<JSONObject::iterator, bool> JSONObject::emplace(std::string key, JSONValue value) {
  return try_emplace(std::move(key), std::move(value));
}

std::pair<JSONObject::iterator, bool> JSONObject::insert(value_type member) {
  return try_emplace(std::move(member.first), std::move(member.second));
}

std::pair<JSONObject::iterator, bool> JSONObject::insert_or_assign(std::string key, JSONValue value) {
  auto [position, inserted] = try_emplace(std::move(key));
  position->second = std::move(value);
  return {position, inserted};
}

JSONObject::size_type JSONObject::erase(std::string_view key) {
  const iterator position = find(key);
  if (position == members_.end()) return 0;
  members_.erase(position);
  return 1;
}

bool JSONObject::operator==(const JSONObject& other) const { return members_ == other.members_; }

// MARK: JSONValue

JSONValue JSONValue::boolean(bool value) {
  JSONValue result;
  result.storage_.emplace<bool>(value);
  return result;
}

JSONValue JSONValue::number(double value) {
  JSONValue result;
  result.storage_.emplace<double>(value);
  return result;
}

JSONValue JSONValue::integer(std::int64_t value) {
  JSONValue result;
  result.storage_.emplace<std::int64_t>(value);
  return result;
}

JSONValue JSONValue::string(std::string value) {
  JSONValue result;
  result.storage_.emplace<std::string>(std::move(value));
  return result;
}

JSONValue JSONValue::array(Array value) {
  JSONValue result;
  result.storage_.emplace<Array>(std::move(value));
  return result;
}

JSONValue JSONValue::object(Object value) {
  JSONValue result;
  result.storage_.emplace<Object>(std::move(value));
  return result;
}

std::optional<bool> JSONValue::boolValue() const {
  if (const auto* value = std::get_if<bool>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const {
  if (const auto* value = std::get_if<double>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<std::int64_t> JSONValue::int64Value() const {
  if (const auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
  return std::nullopt;
}

const std::string* JSONValue::stringValue() const { return std::get_if<std::string>(&storage_); }
const JSONValue::Array* JSONValue::arrayValue() const { return std::get_if<Array>(&storage_); }
const JSONValue::Object* JSONValue::objectValue() const { return std::get_if<Object>(&storage_); }
std::string* JSONValue::stringValue() { return std::get_if<std::string>(&storage_); }
JSONValue::Array* JSONValue::arrayValue() { return std::get_if<Array>(&storage_); }
JSONValue::Object* JSONValue::objectValue() { return std::get_if<Object>(&storage_); }

bool JSONValue::operator==(const JSONValue& other) const { return storage_ == other.storage_; }

// MARK: StrictJSONError

StrictJSONError::StrictJSONError(Case errorCase, std::string text) : case_(errorCase), text_(std::move(text)) {
  what_ = caseName();
  if (!text_.empty()) what_ += ": " + text_;
}

const char* StrictJSONError::caseName() const {
  switch (case_) {
    case Case::duplicateKey: return "duplicateKey";
    case Case::unexpectedMember: return "unexpectedMember";
    case Case::missingMember: return "missingMember";
    case Case::malformed: return "malformed";
    case Case::depthLimit: return "depthLimit";
    case Case::trailingBytes: return "trailingBytes";
  }
  return "malformed";
}

namespace {

// MARK: UTF-8

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates, at most U+10FFFF.
bool isValidUTF8(const unsigned char* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    // Most relay text is ASCII (hex, Base64): skip it eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t block;
      std::memcpy(&block, bytes + i, 8);
      if (block & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

void appendUTF8(std::string& out, std::uint32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isNumberByte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool isDigitByte(unsigned char c) { return c >= '0' && c <= '9'; }

// True when any of the eight bytes of `block` equals `byte`.
bool hasByte(std::uint64_t block, unsigned char byte) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  const std::uint64_t x = block ^ (ones * byte);
  return ((x - ones) & ~x & (ones << 7)) != 0;
}

// The C-locale decimal floating-point grammar, consuming the whole run: optional sign, digits with
// an optional point (at least one digit on either side), then an optional exponent with digits.
bool isDecimalFloatingText(const unsigned char* p, const unsigned char* end) {
  if (p != end && (*p == '+' || *p == '-')) ++p;
  std::size_t digits = 0;
  while (p != end && isDigitByte(*p)) ++p, ++digits;
  if (p != end && *p == '.') {
    ++p;
    while (p != end && isDigitByte(*p)) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    std::size_t exponentDigits = 0;
    while (p != end && isDigitByte(*p)) ++p, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return p == end;
}

}  // namespace

// MARK: Scanner

namespace StrictJSONReading {

// Past this many members, an object whose keys are not in ascending order finds repeats through a
// hash set instead of by comparing with every earlier key.
constexpr std::size_t linearDuplicateSearchLimit = 16;

// The reader's cursor: it only ever moves forward over the input, and keeps nothing between parses.
//
// Elements and members are gathered on two stacks that the whole parse shares: a container's
// children lie on top of the stack while it is read (nested containers take theirs off before they
// end), and move into a block of exactly their number when it closes. So a container costs one
// allocation, whatever its size, and the stacks' own memory is taken once per parse.
class Scanner {
 public:
  Scanner(const unsigned char* data, std::size_t size) : position_(data), end_(data + size) {}

  JSONValue parseDocument() {
    skipWhitespace();
    JSONValue value = parseValue(0);
    skipWhitespace();
    if (position_ != end_) throw StrictJSONError::trailingBytes();
    return value;
  }

 private:
  const unsigned char* position_;
  const unsigned char* end_;
  std::vector<JSONValue> elements_;
  JSONObject::Members members_;

  static StrictJSONError malformed(const char* reason) { return StrictJSONError::malformed(reason); }

  void skipWhitespace() {
    while (position_ != end_ &&
           (*position_ == ' ' || *position_ == '\n' || *position_ == '\r' || *position_ == '\t')) {
      ++position_;
    }
  }

  JSONValue parseValue(int depth) {
    if (depth > StrictJSON::maxDepth) throw StrictJSONError::depthLimit();
    skipWhitespace();
    if (position_ == end_) throw malformed("truncated");
    switch (*position_) {
      case '{': return parseObject(depth);
      case '[': return parseArray(depth);
      case '"': return JSONValue::string(parseString());
      case 't': expect("true"); return JSONValue::boolean(true);
      case 'f': expect("false"); return JSONValue::boolean(false);
      case 'n': expect("null"); return JSONValue::null();
      default: return parseNumber();
    }
  }

  void expect(const char* literal) {
    const std::size_t length = std::strlen(literal);
    if (static_cast<std::size_t>(end_ - position_) < length || std::memcmp(position_, literal, length) != 0) {
      throw malformed(literal);
    }
    position_ += length;
  }

  // The keys of one object being read, for refusing a repeated key as soon as it is read.
  class KeyGuard {
   public:
    explicit KeyGuard(const JSONObject::Members& members) : members_(members), first_(members.size()) {}

    // Throws duplicateKey when `key` names a member already read.
    void admit(const std::string& key) {
      const std::size_t count = members_.size() - first_;
      // Objects written with sorted keys (every writer of relay JSON) need one comparison per key.
      if (ascending_ && (count == 0 || members_.back().first < key)) return;
      ascending_ = false;
      if (!seen_ && count <= linearDuplicateSearchLimit) {
        for (std::size_t i = first_; i < members_.size(); ++i) {
          if (members_[i].first == key) throw StrictJSONError::duplicateKey(key);
        }
        return;
      }
      if (!seen_) {
        seen_ = std::make_unique<std::unordered_set<std::string>>();
        for (std::size_t i = first_; i < members_.size(); ++i) seen_->insert(members_[i].first);
      }
      if (!seen_->insert(key).second) throw StrictJSONError::duplicateKey(key);
    }

    bool ascending() const { return ascending_; }

   private:
    const JSONObject::Members& members_;
    std::size_t first_;
    bool ascending_ = true;
    std::unique_ptr<std::unordered_set<std::string>> seen_;  // made only for a large unordered object
  };

  JSONValue parseObject(int depth) {
    ++position_;
    skipWhitespace();
    if (position_ != end_ && *position_ == '}') {
      ++position_;
      return JSONValue::object({});
    }
    skipWhitespace();
    if (position_ == end_) throw malformed("object key");
    const std::size_t first = members_.size();
    KeyGuard keys(members_);
    for (;;) {
      if (*position_ != '"') throw malformed("object key");
      std::string key = parseString();
      // A repeated key is refused before its value is read, whatever that value holds.
      keys.admit(key);
      skipWhitespace();
      if (position_ == end_ || *position_ != ':') throw malformed("expected ':'");
      ++position_;
      JSONValue value = parseValue(depth + 1);
      members_.emplace_back(std::move(key), std::move(value));
      skipWhitespace();
      if (position_ == end_) throw malformed("truncated");
      if (*position_ == ',') {
        ++position_;
        skipWhitespace();
        if (position_ == end_) throw malformed("object key");
        continue;
      }
      if (*position_ == '}') {
        ++position_;
        const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
        if (!keys.ascending()) std::sort(begin, members_.end(), keyPrecedes);
        JSONObject object;
        object.members_.assign(std::make_move_iterator(begin), std::make_move_iterator(members_.end()));
        members_.erase(begin, members_.end());
        return JSONValue::object(std::move(object));
      }
      throw malformed("expected ',' or '}'");
    }
  }

  JSONValue parseArray(int depth) {
    ++position_;
    skipWhitespace();
    if (position_ != end_ && *position_ == ']') {
      ++position_;
      return JSONValue::array({});
    }
    const std::size_t first = elements_.size();
    for (;;) {
      JSONValue element = parseValue(depth + 1);
      elements_.push_back(std::move(element));
      skipWhitespace();
      if (position_ == end_) throw malformed("truncated");
      if (*position_ == ',') {
        ++position_;
        continue;
      }
      if (*position_ == ']') {
        ++position_;
        const auto begin = elements_.begin() + static_cast<std::ptrdiff_t>(first);
        JSONValue::Array elements(std::make_move_iterator(begin), std::make_move_iterator(elements_.end()));
        elements_.erase(begin, elements_.end());
        return JSONValue::array(std::move(elements));
      }
      throw malformed("expected ',' or ']'");
    }
  }

  // The string is collected as bytes (raw runs appended whole) and judged as UTF-8 once at the end.
  std::string parseString() {
    ++position_;
    std::string text;
    for (;;) {
      const unsigned char* run = position_;
      // Long texts (Base64 payloads, hex) are scanned eight bytes at a time.
      while (end_ - position_ >= 8) {
        std::uint64_t block;
        std::memcpy(&block, position_, 8);
        if (hasByte(block, '"') || hasByte(block, '\\')) break;
        position_ += 8;
      }
      while (position_ != end_ && *position_ != '"' && *position_ != '\\') ++position_;
      text.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(position_ - run));
      if (position_ == end_) throw malformed("unterminated string");
      if (*position_ == '"') {
        ++position_;
        break;
      }
      ++position_;  // the backslash
      if (position_ == end_) throw malformed("escape");
      switch (*position_++) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '/': text.push_back('/'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': appendUnicodeEscape(text); break;
        default: throw malformed("escape");
      }
    }
    if (!isValidUTF8(reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
      throw malformed("invalid UTF-8");
    }
    return text;
  }

  // Four hexadecimal digits naming a scalar value; surrogates (and so surrogate pairs) are refused.
  void appendUnicodeEscape(std::string& text) {
    if (end_ - position_ < 4) throw malformed("\\u escape");
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(position_[i]);
      if (digit < 0) throw malformed("\\u escape");
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    if (value >= 0xD800 && value <= 0xDFFF) throw malformed("\\u escape");
    position_ += 4;
    appendUTF8(text, value);
  }

  JSONValue parseNumber() {
    const unsigned char* start = position_;
    while (position_ != end_ && isNumberByte(*position_)) ++position_;
    if (start == position_) throw malformed("number");

    if (auto integer = readInteger(start, position_)) return JSONValue::integer(*integer);

    if (!isDecimalFloatingText(start, position_)) throw malformed("number");
    // from_chars takes the C-locale grammar except a leading "+", which the check above allowed.
    const unsigned char* digits = (*start == '+') ? start + 1 : start;
    double value = 0;
    const auto [stop, error] = std::from_chars(reinterpret_cast<const char*>(digits),
                                               reinterpret_cast<const char*>(position_), value);
    if (error == std::errc::result_out_of_range) {
      // Out of range means too large for a double, or too small for anything but zero; only the
      // first is refused, the second reads as the nearest double (zero) like the C conversion.
      if (!readsAsZeroAfterUnderflow(digits, position_)) throw malformed("number");
      const bool negative = *digits == '-';
      return JSONValue::number(negative ? -0.0 : 0.0);
    }
    if (error != std::errc() || stop != reinterpret_cast<const char*>(position_) || !std::isfinite(value)) {
      throw malformed("number");
    }
    return JSONValue::number(value);
  }

  // An optional sign and decimal digits only, within the signed 64-bit range.
  static std::optional<std::int64_t> readInteger(const unsigned char* p, const unsigned char* end) {
    bool negative = false;
    if (*p == '+' || *p == '-') {
      negative = *p == '-';
      ++p;
    }
    if (p == end) return std::nullopt;
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    std::uint64_t magnitude = 0;
    for (; p != end; ++p) {
      if (!isDigitByte(*p)) return std::nullopt;
      const std::uint64_t digit = *p - '0';
      if (magnitude > (limit - digit) / 10) return std::nullopt;
      magnitude = magnitude * 10 + digit;
    }
    if (negative) return magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
  }

  // True when an out-of-range decimal text is tiny (a negative decimal exponent large enough to
  // underflow) rather than huge. Decided on the text: effective exponent below zero.
  static bool readsAsZeroAfterUnderflow(const unsigned char* p, const unsigned char* end) {
    if (*p == '-') ++p;
    // Position of the first non-zero digit relative to the point gives the magnitude's exponent.
    long leadingExponent = 0;
    bool seenPoint = false, seenNonZero = false;
    long integerDigits = 0, zerosAfterPoint = 0;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        seenPoint = true;
        continue;
      }
      if (!seenNonZero) {
        if (*p != '0') {
          seenNonZero = true;
          if (!seenPoint) ++integerDigits;
        } else if (seenPoint) {
          ++zerosAfterPoint;
        }
      } else if (!seenPoint) {
        ++integerDigits;
      }
    }
    if (!seenNonZero) return true;
    leadingExponent = integerDigits > 0 ? integerDigits - 1 : -(zerosAfterPoint + 1);
    long exponent = 0;
    if (p != end) {
      ++p;
      bool negativeExponent = false;
      if (*p == '+' || *p == '-') negativeExponent = *p++ == '-';
      for (; p != end; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 100000L);
      if (negativeExponent) exponent = -exponent;
    }
    return leadingExponent + exponent < 0;
  }
};

}  // namespace StrictJSONReading

namespace {

// MARK: Writer

void writeString(std::string& out, const std::string& text) {
  static const char hexDigits[] = "0123456789abcdef";
  // Text that is not UTF-8 would make a document that no JSON reader, this one included, accepts.
  if (!isValidUTF8(reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
    throw StrictJSONError::malformed("invalid UTF-8");
  }
  out.push_back('"');
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
    out.append(text, runStart, i - runStart);
    runStart = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hexDigits[c >> 4]);
        out.push_back(hexDigits[c & 0x0F]);
    }
  }
  out.append(text, runStart, std::string::npos);
  out.push_back('"');
}

void writeValue(std::string& out, const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::null: out += "null"; return;
    case JSONValue::Kind::boolean: out += *value.boolValue() ? "true" : "false"; return;
    case JSONValue::Kind::integer: {
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, *value.int64Value());
      out.append(buffer, result.ptr);
      return;
    }
    case JSONValue::Kind::number: {
      const double number = *value.numberValue();
      if (!std::isfinite(number)) throw StrictJSONError::malformed("number");
      char buffer[40];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
      const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
      out += text;
      // Keep a number a number when it is read back: "1" would read as an integer.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    case JSONValue::Kind::string: writeString(out, *value.stringValue()); return;
    case JSONValue::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : *value.arrayValue()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, element);
      }
      out.push_back(']');
      return;
    }
    case JSONValue::Kind::object: {
      // An object keeps its members in the byte order of their keys.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : *value.objectValue()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, key);
        out.push_back(':');
        writeValue(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// MARK: StrictJSON

namespace StrictJSON {

JSONValue parse(ByteView data) { return StrictJSONReading::Scanner(data.data(), data.size()).parseDocument(); }

JSONValue parse(std::string_view data) {
  return StrictJSONReading::Scanner(reinterpret_cast<const unsigned char*>(data.data()), data.size()).parseDocument();
}

namespace {
JSONValue::Object requireObject(JSONValue value) {
  JSONValue::Object* members = value.objectValue();
  if (members == nullptr) throw StrictJSONError::malformed("expected a JSON object");
  return std::move(*members);
}
}  // namespace

JSONValue::Object parseObject(ByteView data) { return requireObject(parse(data)); }
JSONValue::Object parseObject(std::string_view data) { return requireObject(parse(data)); }

void requireExactMembers(const JSONValue::Object& object, const std::vector<std::string_view>& required,
                         const std::vector<std::string_view>& optional) {
  const auto listed = [](const std::vector<std::string_view>& names, std::string_view key) {
    return std::find(names.begin(), names.end(), key) != names.end();
  };
  for (const auto& [key, member] : object) {
    if (!listed(required, key) && !listed(optional, key)) throw StrictJSONError::unexpectedMember(key);
  }
  std::vector<std::string_view> sorted = required;
  std::sort(sorted.begin(), sorted.end());
  for (const auto name : sorted) {
    if (object.find(name) == object.end()) throw StrictJSONError::missingMember(std::string(name));
  }
}

std::string write(const JSONValue& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace StrictJSON

}  // namespace CorvaneRaveded
