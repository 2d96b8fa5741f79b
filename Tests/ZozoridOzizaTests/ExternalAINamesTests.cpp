#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ZozoridOziza/ExternalAINames.hpp"

namespace ZozoridOziza {
namespace {

using Names = std::map<std::string, std::string>;

// First met, an AI takes its position among the dizevu's members (the local AIs' positions skipped,
// not reused); later arrivals never take a number an AI of the dizevu had.
TEST(ExternalAINamesTest, ANameOnceGivenStaysWithItsAI) {
  ExternalAINames names;
  EXPECT_EQ(names.name("d", {"3", "5", "7"}, {"5"}), (Names{{"3", "IA externa 1"}, {"7", "IA externa 3"}}));
  EXPECT_EQ(names.name("d", {"5", "7"}, {"5"}), (Names{{"7", "IA externa 3"}})) << "'3' left";
  EXPECT_EQ(names.name("d", {"2", "5", "7"}, {"5"}), (Names{{"2", "IA externa 4"}, {"7", "IA externa 3"}}))
      << "the number of '3', who left, is not given to a newcomer";
  EXPECT_EQ(names.name("d", {"2", "3", "5", "7"}, {"5"}),
            (Names{{"2", "IA externa 4"}, {"3", "IA externa 1"}, {"7", "IA externa 3"}}))
      << "'3' back: its name again";
  EXPECT_EQ(names.name("other", {"7", "8"}, {}), (Names{{"7", "IA externa 1"}, {"8", "IA externa 2"}}))
      << "each dizevu numbers its own";
  EXPECT_EQ(names.name("d", {"5", "5"}, {"5"}), Names{}) << "only this device's AIs";
}

TEST(ExternalAINamesTest, TheNamesSurviveTheirStoredFormAndDizevusLeftAreForgotten) {
  ExternalAINames names;
  names.name("d", {"3", "5", "7"}, {"5"});
  names.name("e", {"9"}, {});
  const auto stored = names.toJSON();
  EXPECT_EQ(stored, nlohmann::json::parse(R"({"d":{"3":1,"7":3},"e":{"9":1}})"));
  auto read = ExternalAINames::fromJSON(stored);
  EXPECT_EQ(read, names);
  read.keepOnly({"d"});
  EXPECT_EQ(read.toJSON(), nlohmann::json::parse(R"({"d":{"3":1,"7":3}})"));

  // What another shape holds is left out: no number is invented, none is lost.
  const auto odd = ExternalAINames::fromJSON(
      nlohmann::json::parse(R"({"d":{"3":1,"4":0,"5":-2,"6":"7","7":2.5,"8":9},"e":[1],"f":"x"})"));
  EXPECT_EQ(odd.toJSON(), nlohmann::json::parse(R"({"d":{"3":1,"8":9}})"));
  EXPECT_EQ(ExternalAINames::fromJSON(nlohmann::json::array()), ExternalAINames());
  EXPECT_EQ(ExternalAINames::fromJSON(nlohmann::json()), ExternalAINames());
}

// The numbers of AIs that left are kept, up to a bound: past it only the members' stay.
TEST(ExternalAINamesTest, TheNumbersKeptPerDizevuAreBounded) {
  ExternalAINames names;
  for (std::size_t index = 0; index <= ExternalAINames::keptPerDizevu; ++index) {
    names.name("d", {"member", "gone" + std::to_string(index)}, {});
  }
  const auto stored = names.toJSON().at("d");
  EXPECT_LE(stored.size(), ExternalAINames::keptPerDizevu);
  EXPECT_EQ(stored.at("member"), 1u);
}

}  // namespace
}  // namespace ZozoridOziza
