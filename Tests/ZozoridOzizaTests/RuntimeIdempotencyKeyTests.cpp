/*
 * Checks the key that runtimeIdempotencyKey derives from a label and a list of byte fields. One
 * test compares it with a table of expected keys read from the test data directory. The other
 * assembles the hashed bytes by hand, which pins the layout, and shows that field boundaries and
 * empty fields change the key.
 */
#include "ZozoridOziza/RuntimeIdempotencyKey.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::Bytes;

// Keeps empty parts, including one at the end: "a|" gives "a" and "". An empty text gives no
// parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline reports no part after a final separator, so the empty one is added here.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// The vectors were computed by Data/runtime-idempotency-keys.py, apart from this code.
TEST(RuntimeIdempotencyKeyTest, MatchesIndependentlyComputedVectors) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/runtime-idempotency-keys.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The columns are label, fields and expected key in hex.
    const auto columns = split(line, '\t');
    ASSERT_EQ(columns.size(), 3u) << line;
    std::vector<Bytes> fields;
    // A lone "-" means no fields at all, which is a different key from one empty field.
    if (columns[1] != "-") {
      for (const auto& field : split(columns[1], '|')) {
        // The first two characters are a type mark, and substr(2) would throw on a shorter field.
        ASSERT_GE(field.size(), 2u);
        // A field marked 't' is taken as text; any other mark is read as an unsigned decimal
        // number.
        if (field[0] == 't') fields.push_back(idempotencyField(std::string_view(field).substr(2)));
        else fields.push_back(idempotencyField(static_cast<std::uint64_t>(std::stoull(field.substr(2)))));
      }
    }
    EXPECT_EQ(runtimeIdempotencyKey(columns[0], fields), columns[2]) << line;
    ++count;
  }
  // Catches a table that was cut short, which would otherwise pass unnoticed. Adding a vector
  // means raising this number.
  EXPECT_EQ(count, 11);
}

TEST(RuntimeIdempotencyKeyTest, HashedBytesAreLabelZeroAndLengthPrefixedFields) {
  // An invitation key over a dizevu id and an expiry.
  const std::string dizevuID = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  Bytes expected = CorvaneRaveded::bytesOf("CORVANE-INVITATION-CREATE-V1");
  expected.push_back(0);
  // The length is eight bytes, big-endian, and counts the 32 characters of the hex text, not the
  // 16 bytes it spells.
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 32}) expected.push_back(b);
  CorvaneRaveded::append(expected, CorvaneRaveded::viewOf(dizevuID));
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 8}) expected.push_back(b);
  for (std::uint8_t b : {0, 0, 0, 0, 0x6b, 0x49, 0xd2, 0x00}) expected.push_back(b);  // 1,800,000,000
  EXPECT_EQ(runtimeIdempotencyKey(RuntimeIdempotencyLabel::invitationCreate,
                                  {idempotencyField(dizevuID), idempotencyField(std::uint64_t{1'800'000'000})}),
            CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(expected)));

  // A field holds only its content; the length is put in front when the key is computed.
  EXPECT_EQ(idempotencyField("ab"), (Bytes{0x61, 0x62}));
  EXPECT_EQ(idempotencyField(std::uint64_t{0x0102030405060708}), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // A field's boundary is part of the key: ["ab", "c"] and ["a", "bc"] differ.
  EXPECT_NE(runtimeIdempotencyKey("L", {idempotencyField("ab"), idempotencyField("c")}),
            runtimeIdempotencyKey("L", {idempotencyField("a"), idempotencyField("bc")}));
  // An empty field still counts.
  EXPECT_NE(runtimeIdempotencyKey("L", {}), runtimeIdempotencyKey("L", {Bytes{}}));
}

}  // namespace
}  // namespace ZozoridOziza
