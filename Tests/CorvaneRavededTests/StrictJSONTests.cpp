/*
 * Pins down which texts StrictJSON reads, which error it gives for the rest, and what text it
 * writes. Most tests are tables: a row holds an input and the expected value or error, and a loop
 * runs the parser or writer on it with the row's name in the failure trace. Errors are compared
 * with their text, so the tables also fix which fault is reported when several are present. Later
 * tests write values and read them back, and the last one runs a separate probe program over a
 * file to check the same behaviour from outside the process.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "UTF8TestText.hpp"

namespace CorvaneRaveded {
namespace {

using Kind = JSONValue::Kind;

// Short names for building expected values. Integers and numbers are separate kinds, so a row has
// to choose the one it means.
JSONValue integer(std::int64_t value) { return JSONValue::integer(value); }
JSONValue number(double value) { return JSONValue::number(value); }
JSONValue text(std::string value) { return JSONValue::string(std::move(value)); }
JSONValue boolean(bool value) { return JSONValue::boolean(value); }
JSONValue array(JSONValue::Array elements) { return JSONValue::array(std::move(elements)); }
JSONValue object(JSONValue::Object members) { return JSONValue::object(std::move(members)); }

// For example, nested(3, "1") gives "[[[1]]]".
std::string nested(int depth, const std::string& innermost) {
  return std::string(depth, '[') + innermost + std::string(depth, ']');
}

StrictJSONError parseError(std::string_view input) {
  try {
    StrictJSON::parse(input);
  } catch (const StrictJSONError& error) {
    return error;
  }
  ADD_FAILURE() << "parsed without error: " << input;
  return StrictJSONError::malformed("<no error>");
}

// MARK: Accepted documents

struct AcceptCase {
  // Names the row in the failure trace.
  const char* name;
  std::string input;
  JSONValue expected;
};

// A number text becomes an integer when it has only a sign and digits and fits 64 bits; otherwise
// it becomes a double. So "1.0" is a number, and "9223372036854775808", one above the largest
// integer, is read as the double 2^63. A leading plus, leading zeros and a bare point at either
// end are accepted here, although the JSON standard forbids them. A value too small for a double
// reads as zero.
TEST(StrictJSONTest, ParsesAcceptedDocuments) {
  const std::vector<AcceptCase> cases = {
      // Top level and white space
      {"top-level integer", "42", integer(42)},
      {"top-level true", "true", boolean(true)},
      {"top-level false", "false", boolean(false)},
      {"top-level null", "null", JSONValue::null()},
      {"top-level string", "\"x\"", text("x")},
      {"all four white-space bytes around", " \t\r\n{}\n\r\t ", object({})},
      {"empty object then space", "{} ", object({})},
      {"empty array", "[]", array({})},
      {"white space inside containers", "{ \"a\" :\t[ 1 ,\n2 ] }", object({{"a", array({integer(1), integer(2)})}})},
      {"nested document", R"({"a":{"b":[true,false,null,"s",-1,1.5]},"c":{}})",
       object({{"a", object({{"b", array({boolean(true), boolean(false), JSONValue::null(), text("s"), integer(-1),
                                          number(1.5)})}})},
               {"c", object({})}})},
      // Numbers: the text decides integer or number
      {"number with fraction", "1.0", number(1.0)},
      {"exponent", "1e2", number(100.0)},
      {"upper-case exponent", "1E2", number(100.0)},
      {"signed exponent", "25e-1", number(2.5)},
      {"leading point", ".5", number(0.5)},
      {"trailing point", "5.", number(5.0)},
      {"negative leading point", "-.5", number(-0.5)},
      {"plus sign integer", "+1", integer(1)},
      {"plus sign number", "+1.5", number(1.5)},
      {"leading zero", "01", integer(1)},
      {"double zero", "00", integer(0)},
      {"negative zero integer", "-0", integer(0)},
      {"negative zero number", "-0.0", number(-0.0)},
      {"largest integer", "9223372036854775807", integer(std::numeric_limits<std::int64_t>::max())},
      {"smallest integer", "-9223372036854775808", integer(std::numeric_limits<std::int64_t>::min())},
      {"just above integer range", "9223372036854775808", number(9223372036854775808.0)},
      {"just below integer range", "-9223372036854775809", number(-9223372036854775808.0)},
      {"huge integer text", "123456789012345678901234567890", number(1.2345678901234568e29)},
      {"largest double", "1.7976931348623157e308", number(std::numeric_limits<double>::max())},
      {"smallest subnormal", "4.9e-324", number(std::numeric_limits<double>::denorm_min())},
      {"underflow reads as zero", "1e-400", number(0.0)},
      {"negative underflow", "-1e-400", number(-0.0)},
      {"zero with huge exponent", "0e999999", number(0.0)},
      {"many fraction digits", "0.1000000000000000055511151231257827021181583404541015625", number(0.1)},
      // Strings
      {"empty string", "\"\"", text("")},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", text("\"\\/\b\f\n\r\t")},
      {"u escape lower hex", R"("\u00e9")", text("\xC3\xA9")},
      {"u escape upper hex", R"("\u00C9")", text("\xC3\x89")},
      {"u escape three bytes", R"("\u20AC")", text("\xE2\x82\xAC")},
      {"u escape of the last BMP scalar", R"("\uFFFF")", text("\xEF\xBF\xBF")},
      {"u escape of NUL", R"("a\u0000b")", text(std::string("a\0b", 3))},
      {"raw tab inside string", "\"a\tb\"", text("a\tb")},
      {"raw NUL inside string", std::string("\"a\0b\"", 5), text(std::string("a\0b", 3))},
      {"raw emoji", "\"\xF0\x9F\x98\x80\"", text("\xF0\x9F\x98\x80")},
      {"raw two-byte letter", "\"\xC3\xA9\"", text("\xC3\xA9")},
      {"raw last scalar", "\"\xF4\x8F\xBF\xBF\"", text("\xF4\x8F\xBF\xBF")},
      {"escape between raw runs", R"("ab\ncd")", text("ab\ncd")},
      {"long ASCII run with late multi-byte", "\"abcdefghijklmnop\xC3\xA9qrstuvwxyz\"", text("abcdefghijklmnop\xC3\xA9qrstuvwxyz")},
      // Keys
      {"escaped key", R"({"\u0061b":1})", object({{"ab", integer(1)}})},
      {"empty key", R"({"":1})", object({{"", integer(1)}})},
      // Precomposed and decomposed forms are different keys: keys compare as bytes.
      {"canonically equivalent keys are distinct", "{\"\xC3\xA9\":1,\"e\xCC\x81\":2}",
       object({{"\xC3\xA9", integer(1)}, {"e\xCC\x81", integer(2)}})},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Caught for each row, so that one unexpected error is reported by name and the rows after it
    // still run.
    try {
      const JSONValue value = StrictJSON::parse(testCase.input);
      // Equality separates integer from number but treats -0.0 and 0.0 as equal. The written form
      // is produced only when the comparison fails.
      EXPECT_EQ(value, testCase.expected) << StrictJSON::write(value);
    } catch (const StrictJSONError& error) {
      ADD_FAILURE() << "unexpected error " << error.what();
    }
  }
}

TEST(StrictJSONTest, ByteAndTextInputsReadTheSame) {
  const std::string input = R"({"k":[1,"v"]})";
  // Covers both overloads of parse, the one for bytes and the one for text.
  EXPECT_EQ(StrictJSON::parse(viewOf(input)), StrictJSON::parse(std::string_view(input)));
}

// MARK: Refused documents

struct RefuseCase {
  const char* name;
  std::string input;
  // The full error, text included: "malformed" with another text counts as a failure.
  StrictJSONError expected;
};

// The error names what the parser was looking for at the first fault. A byte that starts no other
// value is taken for a number, so "[1,]", "True" and a byte-order mark all report "number". At the
// end of input, "[" reports "truncated" but "{" reports "object key", because there a key is
// expected first.
TEST(StrictJSONTest, RefusesMalformedDocumentsWithTheFirstFault) {
  using E = StrictJSONError;
  // "0x10" leaves "x10" after a complete 0 and so reports trailing bytes, whereas "1-1" is refused
  // as one bad number. A double that overflows is an error, unlike one that underflows. The
  // literal for the non-breaking space is split before the 1, since \xA01 would be read as a
  // single escape.
  const std::vector<RefuseCase> cases = {
      // Empty input and white space
      {"empty input", "", E::malformed("truncated")},
      {"white space only", " \n\t\r", E::malformed("truncated")},
      {"byte-order mark is not white space", "\xEF\xBB\xBF{}", E::malformed("number")},
      {"form feed is not white space", "\f1", E::malformed("number")},
      {"non-breaking space is not white space", "\xC2\xA0" "1", E::malformed("number")},
      // Trailing bytes
      {"letter after empty object", "{} x", E::trailingBytes()},
      {"letter after null", "nulls", E::trailingBytes()},
      {"letter after true", "truex", E::trailingBytes()},
      {"second value", "1 2", E::trailingBytes()},
      {"hex prefix", "0x10", E::trailingBytes()},
      {"NUL after value", std::string("{}\0", 3), E::trailingBytes()},
      {"closing bracket after value", "[]]", E::trailingBytes()},
      // Literals
      {"short null", "nul", E::malformed("null")},
      {"misspelt true", "trUe", E::malformed("true")},
      {"short false", "fals", E::malformed("false")},
      {"capitalised literal", "True", E::malformed("number")},
      // Arrays
      {"trailing comma in array", "[1,]", E::malformed("number")},
      {"leading comma in array", "[,1]", E::malformed("number")},
      {"missing comma in array", "[1 2]", E::malformed("expected ',' or ']'")},
      {"wrong closer for array", "[1}", E::malformed("expected ',' or ']'")},
      {"unclosed array", "[1", E::malformed("truncated")},
      {"unclosed array after comma", "[1,", E::malformed("truncated")},
      {"lone opening bracket", "[", E::malformed("truncated")},
      // Objects
      {"object holding a comma", "{,}", E::malformed("object key")},
      {"trailing comma in object", R"({"a":1,})", E::malformed("object key")},
      {"unquoted key", "{a:1}", E::malformed("object key")},
      {"lone opening brace", "{", E::malformed("object key")},
      {"brace then white space", "{ ", E::malformed("object key")},
      {"end after comma in object", R"({"a":1,)", E::malformed("object key")},
      {"missing colon", R"({"a" 1})", E::malformed("expected ':'")},
      {"end after key", R"({"a")", E::malformed("expected ':'")},
      {"missing value", R"({"a":})", E::malformed("number")},
      {"end after colon", R"({"a":)", E::malformed("truncated")},
      {"missing comma in object", R"({"a":1 "b":2})", E::malformed("expected ',' or '}'")},
      {"wrong closer for object", R"({"a":1])", E::malformed("expected ',' or '}'")},
      {"unclosed object", R"({"a":1)", E::malformed("truncated")},
      // Numbers
      {"exponent without digits", "1e", E::malformed("number")},
      {"double minus", "--1", E::malformed("number")},
      {"minus inside", "1-1", E::malformed("number")},
      {"lone plus", "+", E::malformed("number")},
      {"lone minus", "-", E::malformed("number")},
      {"lone point", ".", E::malformed("number")},
      {"two points", "1.5.2", E::malformed("number")},
      {"sign after exponent sign", "1e+-2", E::malformed("number")},
      {"point only with exponent", ".e1", E::malformed("number")},
      {"exponent first", "e1", E::malformed("number")},
      {"plus and minus", "+-1", E::malformed("number")},
      {"overflowing double", "1e400", E::malformed("number")},
      {"overflowing negative double", "-1e400", E::malformed("number")},
      {"just past the largest double", "1.8e308", E::malformed("number")},
      {"overflow from digits alone", std::string(400, '9') + ".0", E::malformed("number")},
      {"infinity spelt out", "Infinity", E::malformed("number")},
      {"NaN spelt out", "NaN", E::malformed("number")},
      // Strings
      {"unterminated string", "\"abc", E::malformed("unterminated string")},
      {"escaped closing quote leaves string open", R"("abc\")", E::malformed("unterminated string")},
      {"backslash as last byte", "\"abc\\", E::malformed("escape")},
      {"unknown escape", R"("\x41")", E::malformed("escape")},
      {"upper-case U escape", R"("\U0041")", E::malformed("escape")},
      {"escaped apostrophe", R"("\'")", E::malformed("escape")},
      {"u escape with three digits at end", R"("\u004)", E::malformed("\\u escape")},
      {"u escape with non-hex digit", R"("\u00g1")", E::malformed("\\u escape")},
      {"u escape with sign", R"("\u+041")", E::malformed("\\u escape")},
      {"escaped surrogate pair", R"("\ud83d\ude00")", E::malformed("\\u escape")},
      {"lone high surrogate", R"("\uD800")", E::malformed("\\u escape")},
      {"lone low surrogate", R"("\uDFFF")", E::malformed("\\u escape")},
      {"lone 0xFF byte", "\"\xFF\"", E::malformed("invalid UTF-8")},
      {"lone continuation byte", "\"\x80\"", E::malformed("invalid UTF-8")},
      {"overlong NUL", "\"\xC0\x80\"", E::malformed("invalid UTF-8")},
      {"overlong three-byte", "\"\xE0\x80\xAF\"", E::malformed("invalid UTF-8")},
      {"encoded surrogate", "\"\xED\xA0\x80\"", E::malformed("invalid UTF-8")},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", E::malformed("invalid UTF-8")},
      {"F5 lead byte", "\"\xF5\x80\x80\x80\"", E::malformed("invalid UTF-8")},
      {"truncated sequence at string end", "\"ab\xE2\x82\"", E::malformed("invalid UTF-8")},
      {"raw lead byte then escape", "\"\xC3\\u0080\"", E::malformed("invalid UTF-8")},
      {"invalid byte after long ASCII run", "\"abcdefghijklmnopqrstuvwxyz\xFF\"", E::malformed("invalid UTF-8")},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", E::malformed("invalid UTF-8")},
      {"string fault comes before later faults", "[\"\xFF\", x]", E::malformed("invalid UTF-8")},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The input is parsed a second time only when the comparison fails, to print the error that
    // came instead.
    EXPECT_EQ(parseError(testCase.input), testCase.expected) << parseError(testCase.input).what();
  }
}

// MARK: Duplicate keys

TEST(StrictJSONTest, RefusesDuplicateKeysBeforeReadingTheirValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"a":1})", "a"},
      {R"({"a":1,"a":)", "a"},            // the repeated member's value is never read
      {R"({"a":1,"a":[[[)", "a"},
      {R"({"a":1,"\u0061":2})", "a"},     // same key after unescaping
      {R"({"x":{"k":1,"k":2}})", "k"},    // in a nested object
      {R"([{},{"b":0,"c":0,"b":0}])", "b"},
      {std::string("{\"\0\":1,\"\\u0000\":2}", 18), std::string("\0", 1)},
  };
  for (const auto& [input, key] : cases) {
    SCOPED_TRACE(input);
    // The error carries the unescaped key, which in the last row is a single NUL byte.
    EXPECT_EQ(parseError(input), StrictJSONError::duplicateKey(key));
  }
  // Equal keys in different objects are fine.
  EXPECT_NO_THROW(StrictJSON::parse(R"({"a":{"a":1},"b":{"a":2}})"));
}

// Members in any order read as the same object; a repeated key is found wherever it stands, also in
// objects too large to compare every key with every earlier one.

// "k" and four digits: byte order is numeric order.
std::string paddedKey(int index) {
  // paddedKey(7) gives "k0007". The index may have at most four digits; with five, the unsigned
  // subtraction would wrap around to an enormous count of zeros.
  std::string digits = std::to_string(index);
  return "k" + std::string(4 - digits.size(), '0') + digits;
}

// An object text of the given keys, each holding its own index, without the closing brace.
std::string objectOpening(const std::vector<int>& keys) {
  // The keys 2 and 1 give {"k0002":2,"k0001":1, with the comma still at the end. Callers either
  // turn that comma into the closing brace or add another member after it. At least one key is
  // needed, as otherwise the last character would be the opening brace.
  std::string text = "{";
  for (const int key : keys) text += "\"" + paddedKey(key) + "\":" + std::to_string(key) + ",";
  return text;
}

// descending(3) gives 3, 2, 1, so each key sorts before the ones already read. 0 and count + 1
// stay unused, which lets a test add a new key.
std::vector<int> descending(int count) {
  std::vector<int> keys;
  for (int key = count; key > 0; --key) keys.push_back(key);
  return keys;
}

// The members arrive in descending or mixed order and must come out sorted, complete and with
// their own values.
TEST(StrictJSONTest, ReadsObjectsWhateverTheOrderOfTheirMembers) {
  const auto closed = [](const std::vector<int>& keys) {
    std::string text = objectOpening(keys);
    // Overwrites the trailing comma left by objectOpening.
    text.back() = '}';
    return text;
  };
  const auto expected = [](const std::vector<int>& keys) {
    JSONValue::Object members;
    // Built one key at a time without the parser, so the two sides of the comparison do not share
    // its handling of order.
    for (const int key : keys) members[paddedKey(key)] = integer(key);
    return object(std::move(members));
  };
  std::vector<int> shuffled;
  // 7919 and 5000 have no common factor, so the products modulo 5000 hit each value from 0 to 4999
  // once. The sequence starts 0, 2919, 838.
  for (int i = 0; i < 5000; ++i) shuffled.push_back(i * 7919 % 5000);  // every key once
  // The sizes run from 3 to 5000. At 5000 members, comparing each key with each earlier one would
  // take about 12.5 million comparisons.
  for (const auto& keys : {descending(3), descending(16), descending(17), descending(40), shuffled}) {
    SCOPED_TRACE(keys.size());
    const JSONValue value = StrictJSON::parse(closed(keys));
    EXPECT_EQ(value, expected(keys));
    // Refers into value, which therefore has to stay alive for the checks below.
    const auto& members = *value.objectValue();
    EXPECT_EQ(members.size(), keys.size());
    // Looks at the order of iteration directly. Equal neighbours would pass this check, but the
    // size check above would already have missed a member.
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
  }
  // Objects nested between the members of an outer one keep their own members.
  EXPECT_EQ(StrictJSON::parse(R"({"b":{"z":1,"a":{"y":[{"q":1,"p":2}],"x":3}},"a":[{"d":4,"c":5},{}],"c":{}})"),
            object({{"a", array({object({{"c", integer(5)}, {"d", integer(4)}}), object({})})},
                    {"b", object({{"a", object({{"x", integer(3)}, {"y", array({object({{"p", integer(2)},
                                                                                          {"q", integer(1)}})})}})},
                                  {"z", integer(1)}})},
                    {"c", object({})}}));
}

TEST(StrictJSONTest, RefusesRepeatedKeysWhereverTheyStand) {
  // The keys are 2, 4, up to 32 and then 1: sixteen in ascending order and a seventeenth that
  // breaks it. A repeat must be found among keys from before the break as well, and the odd
  // numbers from 3 on remain free as new keys.
  std::vector<int> ascendingThenBroken;
  for (int key = 1; key <= 16; ++key) ascendingThenBroken.push_back(key * 2);
  ascendingThenBroken.push_back(1);
  // The repeated key stands in different places: next to its twin, at the very start, at the end,
  // or behind a new key such as k0041. The row ending in [[[ shows again that the value after a
  // repeated key is not read. In the last row the repeat belongs to a small object inside a large
  // one, and the reported key is the inner one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"b":2,"b":3})", "b"},  // repeats the member just read
      {R"({"a":1,"b":2,"a":3})", "a"},
      {objectOpening(descending(40)) + "\"k0040\":[[[", paddedKey(40)},  // the first key, value never read
      {objectOpening(descending(40)) + "\"k0001\":0}", paddedKey(1)},
      {objectOpening(descending(40)) + "\"k0041\":0,\"k0020\":0}", paddedKey(20)},
      {objectOpening(ascendingThenBroken) + "\"k0032\":0}", paddedKey(32)},
      {objectOpening(ascendingThenBroken) + "\"k0003\":0,\"k0002\":0}", paddedKey(2)},
      {"[" + objectOpening(descending(30)) + "\"k0031\":{\"x\":1,\"x\":2}}]", "x"},  // inside a large object
  };
  for (const auto& [input, key] : cases) {
    // Cut to 80 characters because some of these inputs are long.
    SCOPED_TRACE(input.substr(0, 80));
    EXPECT_EQ(parseError(input), StrictJSONError::duplicateKey(key));
  }
}

// MARK: Depth

TEST(StrictJSONTest, CountsDepthFromTheTopLevelValue) {
  // An empty expected error means that the document must be accepted.
  struct DepthCase {
    const char* name;
    std::string input;
    std::optional<StrictJSONError> expected;  // nothing: accepted
  };
  // Values may stand 33 levels deep, counting the top-level value as the first. Thus 33 arrays
  // pass if the innermost is empty, and 32 arrays may hold a scalar, but a scalar inside 33 arrays
  // would be on level 34. The limit is checked before the next value is read: 33 lone brackets
  // report the depth, while 32 report "truncated". An input of 100000 brackets is therefore
  // refused early and does not nest that deep.
  const std::vector<DepthCase> cases = {
      {"33 arrays, innermost empty", nested(33, ""), std::nullopt},
      {"32 arrays holding a scalar", nested(32, "1"), std::nullopt},
      {"33 arrays, innermost holds one element", nested(33, "1"), StrictJSONError::depthLimit()},
      {"33 arrays, innermost holds an empty object", nested(33, "{}"), StrictJSONError::depthLimit()},
      {"33 opening brackets alone", std::string(33, '['), StrictJSONError::depthLimit()},
      {"32 opening brackets alone", std::string(32, '['), StrictJSONError::malformed("truncated")},
      {"depth limit before a later fault", std::string(34, '[') + "x", StrictJSONError::depthLimit()},
      {"far too deep", std::string(100000, '['), StrictJSONError::depthLimit()},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    if (testCase.expected) {
      EXPECT_EQ(parseError(testCase.input), *testCase.expected);
    } else {
      EXPECT_NO_THROW(StrictJSON::parse(testCase.input));
    }
  }

  // Objects count the same way; keys are not values and add no depth.
  std::string objects;
  // These 32 objects leave one level. An empty object fits on it as the 33rd value, but {"k":1}
  // there would put the 1 on level 34.
  for (int i = 0; i < 32; ++i) objects += "{\"k\":";
  EXPECT_NO_THROW(StrictJSON::parse(objects + "{}" + std::string(32, '}')));
  EXPECT_EQ(parseError(objects + "{\"k\":1}" + std::string(32, '}')), StrictJSONError::depthLimit());
}

// MARK: parseObject and requireExactMembers

TEST(StrictJSONTest, ParseObjectRequiresAnObjectAfterParsing) {
  EXPECT_EQ(StrictJSON::parseObject(std::string_view(R"({"a":1})")), (JSONValue::Object{{"a", integer(1)}}));
  // The document is parsed completely before its kind is looked at, so "[" reports "truncated" and
  // "{} x" reports trailing bytes. The message about the object appears only for valid documents
  // of another kind.
  const std::vector<std::pair<std::string, StrictJSONError>> cases = {
      {"[]", StrictJSONError::malformed("expected a JSON object")},
      {"1", StrictJSONError::malformed("expected a JSON object")},
      {"null", StrictJSONError::malformed("expected a JSON object")},
      {"[", StrictJSONError::malformed("truncated")},
      {"{} x", StrictJSONError::trailingBytes()},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    try {
      // The refusals go through the byte overload, while the accepted document above uses the text
      // overload.
      StrictJSON::parseObject(viewOf(input));
      ADD_FAILURE() << "accepted";
    } catch (const StrictJSONError& error) {
      EXPECT_EQ(error, expected);
    }
  }
}

TEST(StrictJSONTest, RequireExactMembersReportsTheFirstFaultInByteOrder) {
  // One document with the names it must have and the names it may have; an empty expected error
  // means that the members are in order.
  struct MembersCase {
    const char* name;
    std::string document;
    std::vector<std::string_view> required;
    std::vector<std::string_view> optional;
    std::optional<StrictJSONError> expected;
  };
  // Unexpected members are reported before missing ones, and within each group the first in byte
  // order is named, not the first in the text or the list. "B" is 0x42 and comes before "z"; of
  // the missing "z" and "b", "b" is reported although it is listed last. A member whose value is
  // null counts as present.
  const std::vector<MembersCase> cases = {
      {"exact", R"({"a":1,"b":2})", {"a", "b"}, {}, std::nullopt},
      {"with an optional present", R"({"a":1,"o":2})", {"a"}, {"o", "p"}, std::nullopt},
      {"with optionals absent", R"({"a":1})", {"a"}, {"o"}, std::nullopt},
      {"empty object, nothing required", "{}", {}, {"o"}, std::nullopt},
      {"empty object, something required", "{}", {"a"}, {}, StrictJSONError::missingMember("a")},
      {"extra and missing at once", R"({"x":1})", {"a"}, {}, StrictJSONError::unexpectedMember("x")},
      {"first unexpected in byte order", R"({"z":1,"B":1,"a":1})", {"a"}, {}, StrictJSONError::unexpectedMember("B")},
      {"first missing in byte order", R"({"m":1})", {"z", "m", "b"}, {}, StrictJSONError::missingMember("b")},
      {"names compare exactly", R"({"A":1})", {"a"}, {}, StrictJSONError::unexpectedMember("A")},
      {"null value still counts as present", R"({"a":null})", {"a"}, {}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Kept outside the try block, so a parse error in a row's document cannot pass for the
    // expected result of the member check.
    const auto members = StrictJSON::parseObject(std::string_view(testCase.document));
    try {
      StrictJSON::requireExactMembers(members, testCase.required, testCase.optional);
      // The message is built only when the check fails, which is when there is an expected error
      // to describe.
      EXPECT_FALSE(testCase.expected) << "expected " << testCase.expected->what();
    } catch (const StrictJSONError& error) {
      // Ends the test if no error was expected, since the next line reads the expected one.
      ASSERT_TRUE(testCase.expected) << error.what();
      EXPECT_EQ(error, *testCase.expected);
    }
  }
}

// MARK: Values

TEST(StrictJSONTest, ValueEqualityIsStructural) {
  // The kind is part of the value, even where the two are numerically equal.
  EXPECT_NE(integer(1), number(1.0));
  // Follows the comparison of doubles, which ignores the sign of zero. The writer keeps that sign,
  // so two equal values can have different texts.
  EXPECT_EQ(number(0.0), number(-0.0));
  EXPECT_NE(text("1"), integer(1));
  EXPECT_NE(array({integer(1), integer(2)}), array({integer(2), integer(1)}));
  EXPECT_EQ(StrictJSON::parse(R"({"a":1,"b":2})"), StrictJSON::parse(R"({"b":2,"a":1})"));
  // A member that is present with null differs from an absent one.
  EXPECT_NE(object({{"a", JSONValue::null()}}), object({}));
  EXPECT_EQ(JSONValue(), JSONValue::null());
}

// An accessor for another kind gives an empty optional or a null pointer and converts nothing, so
// callers have to test the result before using it.
TEST(StrictJSONTest, AccessorsAnswerOnlyForTheirOwnCase) {
  // A whole number on purpose: if any double could be handed out as an integer, it would be this
  // one.
  const JSONValue whole = number(2.0);
  EXPECT_EQ(whole.kind(), Kind::number);
  EXPECT_EQ(whole.numberValue(), 2.0);
  EXPECT_FALSE(whole.int64Value());  // a number never yields an integer
  EXPECT_FALSE(whole.intValue());

  const JSONValue seven = integer(7);
  EXPECT_EQ(seven.int64Value(), 7);
  EXPECT_EQ(seven.intValue(), 7);
  EXPECT_FALSE(seven.numberValue());
  EXPECT_FALSE(seven.boolValue());
  EXPECT_EQ(seven.stringValue(), nullptr);
  EXPECT_EQ(seven.arrayValue(), nullptr);
  EXPECT_EQ(seven.objectValue(), nullptr);

  // The optional is filled and holds false, which is not the same as the empty optional that null
  // gives below.
  EXPECT_EQ(boolean(false).boolValue(), false);
  // The pointer leads into a temporary value and is valid only until the end of this statement.
  EXPECT_EQ(*text("s").stringValue(), "s");
  EXPECT_EQ(array({integer(1)}).arrayValue()->size(), 1u);
  EXPECT_EQ(object({{"k", integer(1)}}).objectValue()->count("k"), 1u);
  EXPECT_TRUE(JSONValue::null().isNull());
  EXPECT_FALSE(JSONValue::null().boolValue());
}

TEST(StrictJSONObjectTest, KeepsUniqueKeysInByteOrderAsAMapDoes) {
  // Of equal keys in one list the first is kept, as a map built from the list keeps it.
  JSONValue::Object members = {{"b", integer(1)}, {"a", integer(2)}, {"b", integer(3)}, {"\xC3\xA9", integer(4)}};
  // Four members were given, but "b" occurs twice and its second value, 3, is dropped.
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(members.at("b"), integer(1));
  EXPECT_EQ(members.begin()->first, "a");
  EXPECT_EQ(std::prev(members.end())->first, "\xC3\xA9");  // bytes compare unsigned: after ASCII

  // Reading through the index operator adds a missing key, so a lookup that must not change the
  // object has to use find, contains or at.
  EXPECT_TRUE(members["c"].isNull());  // added as null, in order
  // The order is now a, b, c, and then the two-byte key.
  EXPECT_EQ(std::next(members.begin(), 2)->first, "c");
  // These three ways of adding leave an existing member alone and return false; the value 2 is
  // still there afterwards.
  EXPECT_FALSE(members.try_emplace("a", integer(9)).second);
  EXPECT_FALSE(members.emplace("a", integer(9)).second);
  EXPECT_FALSE(members.insert({"a", integer(9)}).second);
  EXPECT_EQ(members.at("a"), integer(2));
  // Overwrites the value as well, and false here means "replaced", not "unchanged".
  EXPECT_FALSE(members.insert_or_assign("a", integer(9)).second);
  EXPECT_EQ(members.at("a"), integer(9));
  // The empty key sorts before any other, so it becomes the first member.
  EXPECT_TRUE(members.insert_or_assign("", integer(0)).second);
  EXPECT_EQ(members.begin()->first, "");

  EXPECT_EQ(members.count("c"), 1u);
  EXPECT_TRUE(members.contains(std::string_view("b")));
  EXPECT_EQ(members.find("absent"), members.end());
  // Taken through a const reference, where a missing key can only throw and nothing can be added.
  EXPECT_THROW(static_cast<void>(std::as_const(members).at("absent")), std::out_of_range);
  EXPECT_EQ(members.erase("c"), 1u);
  // Erasing an absent key is no error; the count returned is 0.
  EXPECT_EQ(members.erase("c"), 0u);
  members.erase(members.find(""));

  // What is left after the additions and removals: "c" and the empty key are gone again, and the
  // order still holds.
  std::vector<std::string> keys;
  for (const auto& [key, value] : members) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "\xC3\xA9"}));
  // Equal whatever order the members were given in.
  EXPECT_EQ(members, (JSONValue::Object{{"\xC3\xA9", integer(4)}, {"b", integer(1)}, {"a", integer(9)}}));
  EXPECT_NE(members, (JSONValue::Object{{"b", integer(1)}, {"a", integer(9)}}));
}

// The case name and the full text are fixed here because the probe test at the end also expects
// these names in its output.
TEST(StrictJSONTest, ErrorsNameTheirCaseAndText) {
  struct ErrorCase {
    StrictJSONError error;
    const char* caseName;
    const char* what;
  };
  // The text is the case name, followed by a colon and the detail where there is one. depthLimit
  // and trailingBytes carry no detail and consist of the name alone.
  const std::vector<ErrorCase> cases = {
      {StrictJSONError::duplicateKey("k"), "duplicateKey", "duplicateKey: k"},
      {StrictJSONError::unexpectedMember("k"), "unexpectedMember", "unexpectedMember: k"},
      {StrictJSONError::missingMember("k"), "missingMember", "missingMember: k"},
      {StrictJSONError::malformed("number"), "malformed", "malformed: number"},
      {StrictJSONError::depthLimit(), "depthLimit", "depthLimit"},
      {StrictJSONError::trailingBytes(), "trailingBytes", "trailingBytes"},
  };
  for (const auto& testCase : cases) {
    EXPECT_STREQ(testCase.error.caseName(), testCase.caseName);
    EXPECT_STREQ(testCase.error.what(), testCase.what);
  }
  // Two errors are equal only if both the case and the detail agree; one line changes the detail,
  // the other the case.
  EXPECT_NE(StrictJSONError::duplicateKey("a"), StrictJSONError::duplicateKey("b"));
  EXPECT_NE(StrictJSONError::duplicateKey("a"), StrictJSONError::missingMember("a"));
}

// MARK: Writer

TEST(StrictJSONWriterTest, WritesCompactlyWithKeysInByteOrder) {
  struct WriteCase {
    const char* name;
    JSONValue value;
    std::string expected;
  };
  const std::vector<WriteCase> cases = {
      {"scalars", array({JSONValue::null(), boolean(true), boolean(false), integer(-12), integer(0)}),
       "[null,true,false,-12,0]"},
      {"extreme integers",
       array({integer(std::numeric_limits<std::int64_t>::min()), integer(std::numeric_limits<std::int64_t>::max())}),
       "[-9223372036854775808,9223372036854775807]"},
      {"numbers keep a fraction or exponent", array({number(1.0), number(-0.0), number(2.5), number(1e300), number(0.1)}),
       "[1.0,-0.0,2.5,1e+300,0.1]"},
      {"keys in ascending byte order", object({{"b", integer(1)}, {"a", integer(2)}, {"B", integer(3)},
                                                {"\xC3\xA9", integer(4)}, {"", integer(5)}, {"aa", integer(6)}}),
       "{\"\":5,\"B\":3,\"a\":2,\"aa\":6,\"b\":1,\"\xC3\xA9\":4}"},
      {"nested containers", object({{"z", array({object({}), array({})})}, {"y", object({{"x", text("")}})}}),
       R"({"y":{"x":""},"z":[{},[]]})"},
      {"string escapes", text(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\0", 12)),
       R"("\"\\\/\b\f\n\r\t\u0001\u001f)" "\x7f" R"(\u0000")"},
      {"non-ASCII text is written raw", text("\xC3\xA9\xF0\x9F\x98\x80"), "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"slash in Base64", text("ab/+=="), R"("ab\/+==")"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(StrictJSON::write(testCase.value), testCase.expected);
  }
}

// Reading, writing and reading again must give the same value, though the written text may differ
// from the original: "AAE/+w==" comes back as "AAE\/+w==".
TEST(StrictJSONWriterTest, WrittenDocumentsReadBackToTheSameValue) {
  // The numbers are chosen for their edges: the smallest and largest doubles, a double with 17
  // significant digits, and 9223372036854775808, which must still read as a number after being
  // written.
  const std::vector<std::string> documents = {
      R"({"contract_version":1,"records":[{"epoch":3,"record":"AAE/+w==","roster_hash":"00ff"}]})",
      R"([1.5,-0.0,1e-300,4.9e-324,1.7976931348623157e308,9223372036854775808,0.30000000000000004])",
      "\"\\u0000\\u001f\\\"\\\\ \xC3\xA9\"",
      R"({"":{"":[[[]]]}})",
      "-9223372036854775808",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    const JSONValue value = StrictJSON::parse(document);
    const std::string written = StrictJSON::write(value);
    EXPECT_EQ(StrictJSON::parse(written), value) << written;
    // From the first writing on, the text no longer changes.
    EXPECT_EQ(StrictJSON::write(StrictJSON::parse(written)), written);
  }
}

TEST(StrictJSONWriterTest, RefusesNumbersJSONCannotExpress) {
  // The parser never yields these values, since it refuses overflow and the spelt-out names, but
  // JSONValue::number can be given them directly. They sit inside an array, so the error also has
  // to get out of a nested value.
  for (const double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(StrictJSON::write(array({number(value)})), StrictJSONError);
  }
}

// A relay body or stored record holding such text could never be read back.
TEST(StrictJSONWriterTest, RefusesTextThatIsNotUTF8WhereverItStands) {
  for (const auto& bad : UTF8Testing::invalidTexts()) {
    SCOPED_TRACE(bad.name);
    // The same bad bytes are put at the top, in a member value, in a key and several levels down.
    // Keys matter on their own, because they are not JSONValue strings and a check on string
    // values alone would not reach them.
    const std::vector<std::pair<const char*, JSONValue>> placements = {
        {"top-level string", text(bad.bytes)},
        {"member value", object({{"a", integer(1)}, {"b", text(bad.bytes)}})},
        {"member key", object({{"a", integer(1)}, {bad.bytes, integer(2)}})},
        {"deep in arrays", array({text("fine"), array({object({{"k", array({text(bad.bytes)})}})})})},
    };
    for (const auto& [where, value] : placements) {
      SCOPED_TRACE(where);
      try {
        StrictJSON::write(value);
        // Reached only when write returns normally, which for these texts is the failure.
        ADD_FAILURE() << "written";
      } catch (const StrictJSONError& error) {
        // The same error that the parser gives for bad bytes in its input.
        EXPECT_EQ(error, StrictJSONError::malformed("invalid UTF-8"));
      }
    }
  }
}

TEST(StrictJSONWriterTest, WritesWellFormedMultiByteTextByteExact) {
  for (const auto& good : UTF8Testing::validTexts()) {
    SCOPED_TRACE(good.name);
    // Plain quoting is the full expected form, so the sample texts must not contain a quote, a
    // backslash, a slash or a control character, which the writer would escape.
    const std::string quoted = "\"" + good.bytes + "\"";
    EXPECT_EQ(StrictJSON::write(text(good.bytes)), quoted);
    // The same text as key and as value, since both must be written without altering a byte.
    EXPECT_EQ(StrictJSON::write(object({{good.bytes, text(good.bytes)}})), "{" + quoted + ":" + quoted + "}");
    EXPECT_EQ(StrictJSON::parse(quoted), text(good.bytes));
  }
}

// MARK: Probe

struct ProbeOutput {
  // The exit code, or -1 if the command did not end by a normal exit.
  int status;
  std::string standardOutput;
};

// Runs the probe program on the input and collects what it prints. The input goes through a file
// because a pipe opened for reading carries only the output. The process id in the file name keeps
// test processes running side by side apart; calls within one process reuse the name and must
// follow one another.
ProbeOutput runJSONProbe(const std::string& input) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("corvane-json-probe-" + std::to_string(::getpid()) + ".in");
  // The stream is a temporary and closes at the end of this statement, so the file is completely
  // written before the program starts. Binary mode keeps line ends unchanged.
  std::ofstream(path, std::ios::binary) << input;
  // The quotes keep a path with spaces together when the shell splits the command.
  const std::string command = "'" + std::string(CORVANE_PROBE_PATH) + "' json-parse < '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[256];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // Waits for the program to end and returns its status. The output has been read to its end by
  // then, and the input file may be removed only after this.
  const int status = ::pclose(pipe);
  std::filesystem::remove(path);
  // The value from pclose is a wait status and not the exit code itself, so it has to be unpacked.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(StrictJSONProbeTest, EchoesThroughTheWriterOrNamesTheError) {
  // Success prints "ok" and the document as the writer gives it, here with the outer spaces gone,
  // the keys sorted and the slash escaped, and exits with 0. A refusal prints "error", the case
  // name and any detail separated by spaces, without the colon used in the error's own text, and
  // exits with 1.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"( {"b":[1,2.0],"a":"x/y"} )", 0, "ok {\"a\":\"x\\/y\",\"b\":[1,2.0]}\n"},
      {"[1,]", 1, "error malformed number\n"},
      {R"({"k":1,"k":2})", 1, "error duplicateKey k\n"},
      {"{} x", 1, "error trailingBytes\n"},
      {nested(33, "1"), 1, "error depthLimit\n"},
  };
  for (const auto& [input, status, output] : cases) {
    SCOPED_TRACE(input);
    const auto result = runJSONProbe(input);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.standardOutput, output);
  }
}

}  // namespace
}  // namespace CorvaneRaveded
