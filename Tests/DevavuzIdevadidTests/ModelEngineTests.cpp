/*
 * Checks the small value types around an engine call: results measured and hashed over their raw
 * bytes, preflights and outcomes told apart by case and payload, and ids derived from a payload
 * hash. Each test builds its own values and shares no state with the others. The identity tests go
 * from the accepted shape of a hash, through the properties of the derived id, to exact answers
 * that fix every bit of it.
 */
#include "DevavuzIdevadid/ModelEngine.hpp"

#include <gtest/gtest.h>

#include <string>

namespace DevavuzIdevadid {
namespace {

TEST(EngineResultTest, ByteCountAndDigestFollowTheUTF8Bytes) {
  struct Case {
    std::string text;
    std::size_t byteCount;
    std::string digest;
  };
  // The middle row tells bytes from characters: é is one character but the two bytes C3 A9, so its
  // count is 2.
  const Case cases[] = {
      {"", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"\xC3\xA9", 2, "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},
      {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    const EngineResult result(c.text);
    EXPECT_EQ(result.byteCount(), c.byteCount) << c.text;
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ(result.digest().size(), 64u);
    EXPECT_EQ(result.digest(), c.digest) << c.text;
  }
  // "é" is hashed as its two UTF-8 bytes, not as one character.
  EXPECT_EQ(EngineResult("\xC3\xA9").digest(), sha256Hex(std::string_view("\xC3\xA9")));
  // E9 alone is the Latin-1 form of the same letter, so a conversion to a one-byte encoding before
  // hashing would show up here.
  EXPECT_NE(EngineResult("\xC3\xA9").digest(), sha256Hex(std::string_view("\xE9")));
}

TEST(EnginePreflightTest, EqualityNeedsCaseAndReason) {
  EXPECT_EQ(EnginePreflight::held("a"), EnginePreflight::held("a"));
  EXPECT_NE(EnginePreflight::held("a"), EnginePreflight::held("b"));
  EXPECT_NE(EnginePreflight::held("a"), EnginePreflight::unavailable("a"));
  EXPECT_EQ(EnginePreflight::ready(), EnginePreflight::ready());
  EXPECT_TRUE(EnginePreflight::ready().isReady());
  EXPECT_STREQ(EnginePreflight::unavailable("x").caseName(), "unavailable");
}

TEST(EngineInvocationOutcomeTest, CasesCarryTheirPayload) {
  const auto completed = EngineInvocationOutcome::completed(EngineResult("ok"));
  // This has to be an ASSERT: the next check dereferences the optional result, which an outcome of
  // another case leaves empty.
  ASSERT_TRUE(completed.isCompleted());
  EXPECT_EQ(completed.result->plaintext, "ok");
  const auto unknown = EngineInvocationOutcome::indeterminate("lost");
  EXPECT_FALSE(unknown.isCompleted());
  EXPECT_FALSE(unknown.result.has_value());
  EXPECT_EQ(unknown.reason, "lost");
  EXPECT_STREQ(unknown.caseName(), "indeterminate");
}

TEST(TurnOutputRefusalTest, ReasonTexts) {
  EXPECT_EQ(reasonText(TurnOutputRefusal::notUTF8), "model output was not valid UTF-8");
  EXPECT_EQ(reasonText(TurnOutputRefusal::empty), "the turn produced no output on stdout");
}

TEST(InvocationIdentityTest, PayloadHashShape) {
  const std::string zeros(64, '0');
  struct Case {
    std::string text;
    bool expected;
  };
  // Only 64 lowercase hex digits pass. Lengths 63 and 65 sit on either side of the limit, g is the
  // first letter past the hex digits, and the row of a and f covers both ends of the letter range.
  const Case cases[] = {
      {zeros, true},
      {std::string(63, '0'), false},
      {std::string(65, '0'), false},
      {"A" + std::string(63, '0'), false},
      {"g" + std::string(63, '0'), false},
      {std::string(32, 'a') + std::string(32, 'f'), true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InvocationIdentity::isPayloadHash(c.text), c.expected) << c.text;
}

TEST(InvocationIdentityTest, StableMessageIDIsDeterministicVersion5AndCaseSensitive) {
  const std::string key = "ab" + std::string(62, '0');
  const UUID first = InvocationIdentity::stableMessageID(key);
  EXPECT_EQ(first, InvocationIdentity::stableMessageID(key));
  // Only the case of two letters changes, so a different id shows that the text is hashed as given
  // and not lowercased first.
  std::string upper = key;
  upper[0] = 'A';
  upper[1] = 'B';
  EXPECT_NE(first, InvocationIdentity::stableMessageID(upper));

  const std::string text = first.lowercaseString();
  ASSERT_EQ(text.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version. Index 19 opens
  // the fourth, where the variant bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(text[14], '5');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(text.substr(0, 8), hexLower(std::span(first.bytes).first(4)));
}

// Fixed vectors, computed outside this code base (sha256sum of "dev.corvane.invocation.v1:" and
// the text, first 16 bytes, version nibble 5, variant 10): every process that derives the id must
// agree with these, not merely with itself.
TEST(InvocationIdentityTest, StableMessageIDMatchesFixedVectors) {
  struct Vector {
    std::string payloadHash;
    const char* messageID;
  };
  // The uppercase and empty rows are texts that isPayloadHash refuses. They still get an id, so
  // the derivation does not check its input, and a caller that needs a real hash must check first.
  const Vector vectors[] = {
      {std::string(64, 'a'), "c4af903f-02b8-57da-ac40-4df7a56d14e6"},
      {std::string(64, 'A'), "553ae2b2-2166-5998-b7fa-6d249f3c826f"},
      {"ab" + std::string(62, '0'), "41a0e59b-a712-5cde-86da-4e5cf70b1f8f"},
      {"AB" + std::string(62, '0'), "664bb96d-1d08-51aa-8e21-c6d3f0620bf1"},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d1acf538-5df0-58fa-9935-9564c6193b89"},
      {"", "f07517af-85b5-5c21-a87d-013738292b71"},
  };
  for (const auto& vector : vectors) {
    EXPECT_EQ(InvocationIdentity::stableMessageID(vector.payloadHash).lowercaseString(), vector.messageID)
        << vector.payloadHash;
  }
}

TEST(UUIDTest, RandomIsVersion4AndTextFormsDifferOnlyInCase) {
  const UUID a = UUID::random();
  const UUID b = UUID::random();
  EXPECT_NE(a, b);
  const std::string lower = a.lowercaseString();
  const std::string upper = a.uppercaseString();
  EXPECT_EQ(lower[14], '4');
  EXPECT_EQ(upper[8], '-');
  // toupper leaves digits and hyphens as they are, so one comparison covers every position.
  for (std::size_t i = 0; i < lower.size(); ++i) EXPECT_EQ(std::toupper(lower[i]), upper[i]);
}

}  // namespace
}  // namespace DevavuzIdevadid
