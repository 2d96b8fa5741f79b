#include "DevavuzIdevadid/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DevavuzIdevadid/MCPInstallError.hpp"

namespace DevavuzIdevadid {
namespace {

using Kind = JSONValue::Kind;

TEST(JSONValueTest, ReadModifyWriteKeepsEveryKindAndSortsKeys) {
  const JSONValue value = JSONValue::parse(R"({"b": 1, "a": 2.5, "c": [true, null]})");
  const std::string written = value.serialized();
  EXPECT_EQ(written,
            "{\n  \"a\" : 2.5,\n  \"b\" : 1,\n  \"c\" : [\n    true,\n    null\n  ]\n}");
  const JSONValue reread = JSONValue::parse(written);
  EXPECT_EQ(reread.member("b")->kind(), Kind::integer);
  EXPECT_EQ(reread.member("a")->kind(), Kind::real);
  EXPECT_EQ(reread, value);
}

TEST(JSONValueTest, FloatingPointLiteralsStayFloatingPointEvenWhenIntegral) {
  for (const char* literal : {"1.0", "1e2", "-0.0", "2E-3"}) {
    const JSONValue value = JSONValue::parse(literal);
    ASSERT_EQ(value.kind(), Kind::real) << literal;
    EXPECT_EQ(JSONValue::parse(value.serialized()).kind(), Kind::real) << literal;
    EXPECT_EQ(JSONValue::parse(value.serialized()), value) << literal;
  }
  EXPECT_EQ(JSONValue::parse("-9223372036854775808"), JSONValue::integer(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(JSONValue::parse("9223372036854775807"), JSONValue::integer(std::numeric_limits<std::int64_t>::max()));
}

TEST(JSONValueTest, EqualityNeedsTheSameCase) {
  struct Row {
    JSONValue left, right;
    bool equal;
  };
  const std::vector<Row> rows = {
      {JSONValue::integer(1), JSONValue::real(1.0), false},
      {JSONValue::boolean(true), JSONValue::integer(1), false},
      {JSONValue::null(), JSONValue::object(), false},
      {JSONValue::parse(R"({"x":1,"y":[2]})"), JSONValue::parse(R"({"y":[2],"x":1})"), true},
      {JSONValue::parse("[1,2]"), JSONValue::parse("[2,1]"), false},
      {JSONValue::real(std::nan("")), JSONValue::real(std::nan("")), false},
      // "é" precomposed and decomposed are one text.
      {JSONValue::string("\xC3\xA9"), JSONValue::string("e\xCC\x81"), true},
      {JSONValue::parse("{\"\xC3\xA9\":1}"), JSONValue::parse("{\"e\xCC\x81\":1}"), true},
      {JSONValue::string("a"), JSONValue::string("b"), false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].left == rows[i].right, rows[i].equal) << "row " << i;
  }
}

TEST(JSONValueTest, AnyValueMayStandAtTheTop) {
  EXPECT_EQ(JSONValue::parse("42"), JSONValue::integer(42));
  EXPECT_EQ(JSONValue::parse("\"x\""), JSONValue::string("x"));
  EXPECT_EQ(JSONValue::parse("null"), JSONValue::null());
}

TEST(JSONValueTest, TextsThatAreNotJSONAreRefusedByTheReader) {
  for (const std::string text : {"", "{", "{} x", "{\"a\":}", "[1,]", "\"\xFF\"", "1e400"}) {
    EXPECT_THROW(JSONValue::parse(text), JSONSerializationError) << text;
  }
  EXPECT_THROW(JSONValue::parse(std::string(600, '[') + std::string(600, ']')), JSONSerializationError);
  EXPECT_NO_THROW(JSONValue::parse(std::string(500, '[') + std::string(500, ']')));
}

TEST(JSONValueTest, IntegersBeyondSixtyFourBitsAreRefusedRatherThanRewritten) {
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "[123456789012345678901234567890]"}) {
    try {
      JSONValue::parse(text);
      ADD_FAILURE() << text;
    } catch (const MCPInstallError& error) {
      EXPECT_EQ(error, MCPInstallError::corruptConfiguration("unrepresentable JSON value")) << text;
    }
  }
  EXPECT_THROW(JSONValue::fromFoundation(nlohmann::json(std::uint64_t{1} << 63)), MCPInstallError);
}

TEST(JSONValueTest, TheWriterRefusesWhatJSONCannotHold) {
  EXPECT_THROW(JSONValue::string("\xFF").serialized(), JSONSerializationError);
  EXPECT_THROW(JSONValue::object({{"\xC3", JSONValue::null()}}).serialized(), JSONSerializationError);
  EXPECT_THROW(JSONValue::array({JSONValue::real(INFINITY)}).serialized(), JSONSerializationError);
}

TEST(JSONValueTest, FoundationTreesConvertBothWays) {
  const nlohmann::json tree = nlohmann::json::parse(R"({"n":-3,"u":7,"f":0.5,"s":"t","b":false,"z":null,"l":[{}]})");
  const JSONValue value = JSONValue::fromFoundation(tree);
  EXPECT_EQ(value.member("u")->kind(), Kind::integer);
  EXPECT_EQ(value.member("f")->kind(), Kind::real);
  EXPECT_EQ(value, JSONValue::parse(tree.dump()));
  EXPECT_EQ(JSONValue::fromFoundation(value.toFoundation()), value);
}

TEST(JSONValueTest, EmptyContainersAndEscapesReadBack) {
  const JSONValue value = JSONValue::parse(R"({"e":{},"l":[],"p":"a/b\"c\\\n"})");
  const std::string written = value.serialized();
  EXPECT_NE(written.find("\"a\\/b\\\"c\\\\\\n\""), std::string::npos) << written;
  EXPECT_EQ(JSONValue::parse(written), value);
}

}  // namespace
}  // namespace DevavuzIdevadid
