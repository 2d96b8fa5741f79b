#include "DevavuzIdevadid/JSONFields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace DevavuzIdevadid;

// One table for both readers: they agree on integers and non-numbers and differ only on fractions.
TEST(JSONFieldsTest, ReadsIntegersInRangeAndTreatsFractionsPerReader) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> whole;
    std::optional<std::int32_t> truncated;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"4242", 4242, 4242},
      {"-7", -7, -7},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", std::nullopt, std::nullopt},
      {"-2147483648", INT32_MIN, INT32_MIN},
      {"-2147483649", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"12.0", 12, 12},
      {"12.9", std::nullopt, 12},
      {"-12.9", std::nullopt, -12},
      {"2147483647.5", std::nullopt, 2147483647},
      {"2147483648.0", std::nullopt, std::nullopt},
      {"-2147483648.5", std::nullopt, INT32_MIN},
      {"-2147483649.0", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {"\"12\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = nlohmann::json::parse(c.text);
    EXPECT_EQ(wholeInt32(value), c.whole) << c.text;
    EXPECT_EQ(truncatedInt32(value), c.truncated) << c.text;
  }
}

TEST(JSONFieldsTest, MemberLookupsAnswerNothingForOtherShapes) {
  const auto object = nlohmann::json::parse(R"({"type":"user","n":1,"nested":{"type":"x"}})");
  ASSERT_NE(member(object, "n"), nullptr);
  EXPECT_EQ(*member(object, "n"), 1);
  EXPECT_EQ(member(object, "missing"), nullptr);
  EXPECT_EQ(member(nlohmann::json::parse(R"(["type"])"), "type"), nullptr);
  EXPECT_EQ(member(nlohmann::json("type"), "type"), nullptr);

  EXPECT_TRUE(textMemberEquals(object, "type", "user"));
  EXPECT_FALSE(textMemberEquals(object, "type", "User"));
  EXPECT_FALSE(textMemberEquals(object, "n", "1"));
  EXPECT_FALSE(textMemberEquals(object, "nested", "x"));
  EXPECT_FALSE(textMemberEquals(object, "missing", ""));
  EXPECT_FALSE(textMemberEquals(nlohmann::json::parse("[]"), "type", "user"));
}

}  // namespace
