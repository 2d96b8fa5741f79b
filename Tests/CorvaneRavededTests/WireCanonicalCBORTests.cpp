/*
 * Tests the CBOR value type in both directions: values must encode to exact bytes, and
 * decodeCanonical must accept only that one encoding and name the reason for each refusal. The
 * profile holds unsigned integers, byte strings, text, arrays and maps keyed by unsigned integers.
 * Small builder functions make the values, hex strings carry the expected bytes, and a wrapper
 * turns a decoding exception into an optional reason that tests can compare. Later tests probe the
 * size, depth and item limits at their edges, then sweep over truncated and bit-flipped records.
 */
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CBORTestBytes.hpp"
#include "UTF8TestText.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"

namespace CorvaneRaveded {
namespace {

using CBORTesting::fromHex;
using CBORTesting::nestedArrays;
using CBORTesting::toHex;

CBOR wireUint(std::uint64_t value) { return CBOR::uint(value); }
CBOR wireText(std::string value) { return CBOR::text(std::move(value)); }
CBOR wireBytes(Bytes value) { return CBOR::bytes(std::move(value)); }
CBOR wireArray(std::vector<CBOR> elements) { return CBOR::array(std::move(elements)); }
CBOR wireMap(CBOR::Map entries) { return CBOR::map(std::move(entries)); }

// Returns nullopt when the input decodes and the error's reason when it is refused. Only
// CBORDecodeError is caught, so an exception of another type escapes and fails the running test.
std::optional<std::string> wireDecodeFailure(const Bytes& input) {
  try {
    CBOR::decodeCanonical(input);
    return std::nullopt;
  } catch (const CBORDecodeError& error) {
    return error.reason;
  }
}

// MARK: - Encoding

struct WireEncodeCase {
  // Shared by the encoding and decoding tables, which read the same pairing in opposite
  // directions. The name appears only in failure messages.
  const char* name;
  CBOR value;
  const char* hex;
};

TEST(WireCanonicalCBORTest, EncodesEachKindInShortestForm) {
  // The integers sit on both sides of a width change: 23 fits inside the head byte as 17, while 24
  // needs an argument byte and becomes 1818. The map cases list their keys out of order on
  // purpose, so that ascending output can't come from the order of writing.
  const std::vector<WireEncodeCase> cases = {
      {"uint 23", wireUint(23), "17"},
      {"uint 24", wireUint(24), "1818"},
      {"uint 256", wireUint(256), "190100"},
      {"uint 65536", wireUint(65536), "1a00010000"},
      {"uint 2^32", wireUint(0x100000000ull), "1b0000000100000000"},
      {"uint max", wireUint(UINT64_MAX), "1bffffffffffffffff"},
      {"bytes", wireBytes({0xAB}), "41ab"},
      {"empty text", wireText(""), "60"},
      {"text", wireText("x"), "6178"},
      {"array", wireArray({wireUint(1), wireText("a"), wireArray({})}), "83016161 80"},
      {"map keys ascend numerically", wireMap({{2, wireText("x")}, {0, wireUint(1)}}), "a2 0001 026178"},
      {"wide keys", wireMap({{0x100000000ull, wireUint(0)}, {1000, wireUint(0)}, {24, wireUint(0)}, {23, wireUint(0)}}),
       "a4 1700 181800 1903e800 1b000000010000000000"},
      {"empty map", wireMap({}), "a0"},
      {"default value", CBOR(), "00"},
  };
  for (const auto& c : cases) {
    // The expected hex goes through fromHex and back because some entries contain spaces for
    // readability, which a direct string comparison would count as a difference.
    EXPECT_EQ(toHex(c.value.encoded()), toHex(fromHex(c.hex))) << c.name;
    // encode must append to the buffer and leave what is already there, so the marker byte has to
    // survive in front of the output.
    Bytes appended = {0xEE};
    c.value.encode(appended);
    EXPECT_EQ(toHex(appended), "ee" + toHex(fromHex(c.hex))) << c.name << " (appended)";
  }
}

// Such a package or roster would be sealed or signed, and then refused by every reader of it.
TEST(WireCanonicalCBORTest, EncoderRefusesTextThatIsNotUTF8WhereverItStands) {
  for (const auto& bad : UTF8Testing::invalidTexts()) {
    SCOPED_TRACE(bad.name);
    // Bad text is placed at the root, behind a valid map entry and several containers down, so a
    // check made only on the outermost value would not pass.
    const std::vector<std::pair<const char*, CBOR>> placements = {
        {"top-level text", wireText(bad.bytes)},
        {"map value", wireMap({{0, wireUint(1)}, {7, wireText(bad.bytes)}})},
        {"deep in arrays", wireArray({wireText("fine"), wireArray({wireMap({{0, wireArray({wireText(bad.bytes)})}})})})},
    };
    for (const auto& [where, value] : placements) {
      SCOPED_TRACE(where);
      try {
        // Reaching the line after this call means nothing was thrown, which is recorded as a
        // failure without ending the loop. The reason must be the same one the decoder gives for
        // bad text.
        value.encoded();
        ADD_FAILURE() << "encoded";
      } catch (const CBORDecodeError& error) {
        EXPECT_EQ(error.reason, "invalid utf-8");
      }
      Bytes appended;
      // The appending entry point must refuse too. What it may already have written to the buffer
      // is not checked.
      EXPECT_THROW(value.encode(appended), CBORDecodeError);
    }
  }
}

TEST(WireCanonicalCBORTest, EncodesWellFormedMultiByteTextByteExact) {
  for (const auto& good : UTF8Testing::validTexts()) {
    SCOPED_TRACE(good.name);
    // The expected head is built by hand as 0x60 plus the length, which holds only while the
    // length fits in the head byte. The mixed text has 18 bytes, so its head is 0x72. A sample of
    // 24 bytes or more would need an extra length byte, and the assertion stops the test before a
    // wrong expectation is used.
    ASSERT_LT(good.bytes.size(), 24u);
    Bytes expected = {static_cast<std::uint8_t>(0x60 + good.bytes.size())};
    expected.insert(expected.end(), good.bytes.begin(), good.bytes.end());
    EXPECT_EQ(toHex(wireText(good.bytes).encoded()), toHex(expected));
    EXPECT_EQ(CBOR::decodeCanonical(expected), wireText(good.bytes));
  }
}

TEST(WireCanonicalCBORTest, HeadIsShortestForEveryMajorType) {
  struct HeadCase {
    std::uint8_t major;
    std::uint64_t value;
    const char* hex;
  };
  // The major type fills the top three bits and the width marker or small value the lower five.
  // For major 2 and value 256 that gives 0x40 + 25 = 0x59, followed by 0100. Majors 1, 6 and 7 are
  // included although the decoder refuses them, because head itself works for all eight types' bit
  // patterns tested here.
  const std::vector<HeadCase> cases = {
      {0, 0, "00"},         {0, 23, "17"},           {0, 24, "1818"},
      {1, 255, "38ff"},     {2, 256, "590100"},      {3, 65535, "79ffff"},
      {4, 65536, "9a00010000"}, {5, 0xFFFFFFFFull, "baffffffff"}, {6, 0x100000000ull, "db0000000100000000"},
      {7, 20, "f4"},        {7, UINT64_MAX, "fbffffffffffffffff"},
  };
  for (const auto& c : cases) {
    // The hex is compared directly here, so entries in this table must be lowercase and free of
    // spaces.
    EXPECT_EQ(toHex(CBOR::head(c.major, c.value)), c.hex) << int(c.major) << "/" << c.value;
  }
}

TEST(WireCanonicalCBORTest, ProfilesAgreeOnIntegerKeyedRecords) {
  // Both encoders must give identical bytes for the same record, with the general one receiving
  // its entries shuffled. Key 300 encodes as 19012c and key 19 as 13, so ordering by encoded bytes
  // agrees with ordering by number. This holds for shortest-form unsigned keys, since a wider
  // argument also has a larger head byte.
  const CBOR wire = wireMap({{19, wireBytes(Bytes(64, 1))}, {0, wireUint(1)}, {3, wireArray({wireText("a"), wireUint(300)})}, {300, wireMap({{1, wireText("x")}})}});
  const CBORValue general = CBORValue::map({
      {CBORValue::uint(300), CBORValue::map({{CBORValue::uint(1), CBORValue::text("x")}})},
      {CBORValue::uint(3), CBORValue::array({CBORValue::text("a"), CBORValue::uint(300)})},
      {CBORValue::uint(0), CBORValue::uint(1)},
      {CBORValue::uint(19), CBORValue::bytes(Bytes(64, 1))},
  });
  EXPECT_EQ(wire.encoded(), CanonicalCBOR::encode(general));
}

TEST(WireCanonicalCBORTest, LexLessIsByteWiseWithPrefixFirst) {
  struct OrderCase {
    const char* a;
    const char* b;
    bool less;
  };
  // The first differing byte decides before length does, so 01 is not less than 0000. The pair 80
  // and 7f fails if bytes are compared as signed values, and the equal pairs check that the order
  // is strict.
  const std::vector<OrderCase> cases = {
      {"", "00", true}, {"00", "00", false}, {"", "", false},   {"01", "0000", false},
      {"0005", "01", true}, {"80", "7f", false}, {"00", "", false}, {"6161", "616100", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CBOR::lexLess(fromHex(c.a), fromHex(c.b)), c.less) << c.a << " < " << c.b;
  }
}

// MARK: - Decoding

TEST(WireCanonicalCBORTest, DecodesCanonicalInputToItsValue) {
  const std::vector<WireEncodeCase> cases = {
      {"uint", wireUint(0x100000000ull), "1b0000000100000000"},
      {"bytes", wireBytes({1, 2, 3}), "43010203"},
      {"text", wireText("\xE2\x82\xAC"), "63e282ac"},
      {"empty array", wireArray({}), "80"},
      {"map", wireMap({{0, wireUint(1)}, {2, wireText("x")}}), "a20001026178"},
      {"map of one entry with one byte left for its value", wireMap({{1, wireUint(0)}}), "a10100"},
      {"nested", wireMap({{1, wireArray({wireMap({}), wireBytes({})})}}), "a10182a040"},
  };
  for (const auto& c : cases) {
    const Bytes input = fromHex(c.hex);
    try {
      const CBOR value = CBOR::decodeCanonical(input);
      EXPECT_EQ(value, c.value) << c.name;
      // Encoding the decoded value must restore the input exactly, which ties the two directions
      // together beyond the equality check above.
      EXPECT_EQ(value.encoded(), input) << c.name;
    } catch (const CBORDecodeError& error) {
      ADD_FAILURE() << c.name << ": " << error.reason;
    }
  }
}

TEST(WireCanonicalCBORTest, RefusesMalformedOrNonCanonicalInputWithItsReason) {
  struct FailureCase {
    const char* hex;
    const char* reason;
    const char* why;
  };
  // Many inputs have more than one fault, so the expected reason also fixes the order of checks.
  // The argument is read first, then tested for shortest form, and only then is the major type
  // refused: d8 reports a truncated payload, not a tag. Lengths of 2^63 and up get their own
  // reason before being compared with the bytes left. A map's count may not exceed half the
  // remaining bytes, rounded up: a20100 leaves two bytes, which allows one entry, so a count of
  // two is refused at once. Reordering checks in the decoder changes these reasons.
  const std::vector<FailureCase> cases = {
      {"", "truncated", "empty input"},
      {"a101", "truncated", "one entry passes the count check, then its value is missing"},
      {"18", "truncated payload", "argument byte missing"},
      {"1b000000", "truncated payload", "argument bytes cut short"},
      {"d8", "truncated payload", "tag head cut short: argument read before the type is refused"},
      {"1817", "non-minimal integer", "one-byte argument below 24"},
      {"190010", "non-minimal integer", "two-byte argument below 256"},
      {"1a0000ffff", "non-minimal integer", "four-byte argument below 65536"},
      {"1b00000000ffffffff", "non-minimal integer", "eight-byte argument below 2^32"},
      {"f90001", "non-minimal integer", "half float with a small argument"},
      {"f810", "non-minimal integer", "simple value head checked before the type is refused"},
      {"3805", "non-minimal integer", "negative integer head checked first"},
      {"1c", "reserved length encoding", "additional information 28"},
      {"ff", "reserved length encoding", "break"},
      {"5f", "reserved length encoding", "indefinite byte string"},
      {"9f", "reserved length encoding", "indefinite array"},
      {"bf", "reserved length encoding", "indefinite map"},
      {"a100ff", "reserved length encoding", "value of a map entry"},
      {"20", "major type 1 outside profile", "negative integer"},
      {"c000", "major type 6 outside profile", "tag"},
      {"f5", "major type 7 outside profile", "true"},
      {"f4", "major type 7 outside profile", "false"},
      {"f6", "major type 7 outside profile", "null"},
      {"f820", "major type 7 outside profile", "one-byte simple value"},
      {"fa3f800000", "major type 7 outside profile", "single float"},
      {"4201", "length exceeds remaining input", "byte string past the end"},
      {"7b7fffffffffffffff", "length exceeds remaining input", "text just under the addressable range"},
      {"8201", "length exceeds remaining input", "array count above the bytes left"},
      {"81", "length exceeds remaining input", "array of one with nothing left"},
      {"a20100", "length exceeds remaining input", "map count above half the bytes left rounded up"},
      {"5b8000000000000000", "length exceeds addressable range", "byte string of 2^63"},
      {"7bffffffffffffffff", "length exceeds addressable range", "text of 2^64-1"},
      {"9b8000000000000000", "length exceeds addressable range", "array of 2^63"},
      {"bb8000000000000000", "length exceeds addressable range", "map of 2^63"},
      {"62c328", "invalid utf-8", "bad continuation byte"},
      {"62c080", "invalid utf-8", "overlong"},
      {"63eda080", "invalid utf-8", "surrogate"},
      {"a1616100", "map key is not an unsigned integer", "text key"},
      {"a1400000", "map key is not an unsigned integer", "empty byte string key"},
      {"a1800000", "map key is not an unsigned integer", "array key"},
      {"a1f500", "major type 7 outside profile", "a key's own fault comes before the key check"},
      {"a201000100", "map keys out of order or duplicated", "duplicate keys"},
      {"a202000100", "map keys out of order or duplicated", "descending keys"},
      {"a20200 01ff", "map keys out of order or duplicated", "key order checked before the value is read"},
      {"0000", "trailing bytes", "two items"},
      {"a0ff", "trailing bytes", "trailing bytes are not parsed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wireDecodeFailure(fromHex(c.hex)), std::optional<std::string>(c.reason)) << c.hex << " (" << c.why << ")";
  }
}

TEST(WireCanonicalCBORTest, InputCapIsInclusive) {
  // Head 5A announces a four-byte length, here 0x000FFFFB = 1048571. With the five head bytes the
  // input is exactly 1048576 bytes, the largest size allowed.
  Bytes atCap = {0x5A, 0x00, 0x0F, 0xFF, 0xFB};
  atCap.resize(CBORLimits::maxBytes, 0x42);
  ASSERT_EQ(atCap.size(), 1048576u);
  EXPECT_EQ(CBOR::decodeCanonical(atCap).byteString()->size(), 1048571u);

  // One more payload byte, with the length raised to match, keeps the input well-formed, so the
  // cap is the only ground for refusing it.
  Bytes overCap = {0x5A, 0x00, 0x0F, 0xFF, 0xFC};
  overCap.resize(CBORLimits::maxBytes + 1, 0x42);
  EXPECT_EQ(wireDecodeFailure(overCap), "input exceeds byte cap");
  // A leading FF would otherwise be refused as a reserved length, so this shows the cap is tested
  // before any byte is parsed.
  EXPECT_EQ(wireDecodeFailure(Bytes(CBORLimits::maxBytes + 1, 0xFF)), "input exceeds byte cap");
}

TEST(WireCanonicalCBORTest, DepthLimitAtAndPastTheEdge) {
  EXPECT_EQ(wireDecodeFailure(nestedArrays(32)), std::nullopt);
  EXPECT_EQ(wireDecodeFailure(nestedArrays(33)), "nesting deeper than the profile allows");

  // Keys and values of a map lie one level below it.
  Bytes valueAt32(31, 0x81);
  // Counting the outermost array as level 0, the 31 one-element arrays fill levels 0 to 30, the
  // map stands at 31 and its key and value at 32, the deepest level allowed.
  append(valueAt32, fromHex("a10000"));
  EXPECT_EQ(wireDecodeFailure(valueAt32), std::nullopt);
  Bytes keyAt33(32, 0x81);
  // With one more array the map itself still fits at level 32, but its key falls on 33 and is
  // refused.
  append(keyAt33, fromHex("a10000"));
  EXPECT_EQ(wireDecodeFailure(keyAt33), "nesting deeper than the profile allows");
}

TEST(WireCanonicalCBORTest, ItemLimitAtAndPastTheEdge) {
  const auto arrayOfZeros = [](std::size_t count) { return wireArray(std::vector<CBOR>(count, wireUint(0))).encoded(); };
  // The array counts as an item as well: 65535 zeros make 65536 items and pass, while 65536 zeros
  // make 65537 and fail. Both encodings stay far below the byte cap, so that limit can't
  // interfere.
  EXPECT_EQ(wireDecodeFailure(arrayOfZeros(65535)), std::nullopt);
  EXPECT_EQ(wireDecodeFailure(arrayOfZeros(65536)), "too many items");

  // The counter is shared across nested containers and map keys.
  CBOR::Map entries;
  // Keys are inserted as 0 to 32766, and each entry costs two items, one for the key and one for
  // the value.
  for (std::uint64_t i = 0; i < 32767; ++i) entries.emplace(i, wireUint(0));
  EXPECT_EQ(wireDecodeFailure(wireMap(entries).encoded()), std::nullopt) << "2 * 32767 + 1 items";
  // The new entry brings the total to 2 * 32768 + 1 = 65537. A map with scalar values always has
  // an odd total, so this test steps over 65536 itself.
  entries.emplace(32767, wireUint(0));
  EXPECT_EQ(wireDecodeFailure(wireMap(entries).encoded()), "too many items");
}

TEST(WireCanonicalCBORTest, EveryProperPrefixOfAValidEncodingFails) {
  // The record mixes short and long heads, strings and nested containers, so the cuts fall inside
  // arguments, payloads and between items.
  const CBOR record = wireMap({
      {0, wireUint(1)},
      {1, wireBytes(Bytes(32, 0x5C))},
      {2, wireText("roster")},
      {5, wireArray({wireUint(0x1234567890ull), wireMap({{7, wireBytes({})}})})},
      {19, wireBytes(Bytes(64, 0x01))},
  });
  const Bytes encoded = record.encoded();
  // Decoding the whole record first shows that the failures below come from the cuts and not from
  // the record.
  ASSERT_EQ(CBOR::decodeCanonical(encoded), record);
  // Starts at the empty prefix and stops one byte short of the full encoding.
  for (std::size_t length = 0; length < encoded.size(); ++length) {
    const Bytes prefix(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(length));
    const auto reason = wireDecodeFailure(prefix);
    // This has to be a fatal assertion, because the next check dereferences the reason.
    ASSERT_TRUE(reason.has_value()) << "prefix of " << length << " bytes decoded";
    // A cut must be reported as missing input. Another reason, such as a non-minimal integer,
    // would mean the decoder had judged bytes that were not there.
    EXPECT_TRUE(*reason == "truncated" || *reason == "truncated payload" ||
                *reason == "length exceeds remaining input")
        << "prefix of " << length << " bytes: " << *reason;
  }
}

TEST(WireCanonicalCBORTest, AlteredInputEitherFailsOrReencodesToItself) {
  // 70000 encodes as 1a00011170. Flipping the lowest bit of its last byte gives 70001, which is
  // still canonical and must re-encode to the altered bytes. Flipping the lowest bit of the 01
  // gives 4464 in a four-byte argument, which must be refused as non-minimal.
  const CBOR record = wireMap({{0, wireUint(70000)}, {1, wireBytes(Bytes(16, 0x11))}, {2, wireText("device")}, {3, wireArray({wireUint(24), wireMap({{1, wireUint(2)}})})}});
  const Bytes encoded = record.encoded();
  for (std::size_t at = 0; at < encoded.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes altered = encoded;
      altered[at] ^= static_cast<std::uint8_t>(1u << bit);
      try {
        // Either outcome passes, so the catch is empty. What fails is an altered input that
        // decodes but encodes differently, since one value would then have two accepted forms.
        EXPECT_EQ(CBOR::decodeCanonical(altered).encoded(), altered) << "byte " << at << " bit " << bit;
      } catch (const CBORDecodeError&) {
      }
    }
  }
}

// MARK: - Accessors and equality

TEST(WireCanonicalCBORTest, AccessorsAnswerOnlyForTheirOwnCase) {
  const CBOR map = wireMap({{0, wireBytes({9})}, {4, wireText("x")}, {7, wireUint(1)}});
  EXPECT_EQ(map.mapIntKeys(), (std::set<std::uint64_t>{0, 4, 7}));
  EXPECT_EQ(map.valueForIntKey(4), wireText("x"));
  EXPECT_EQ(map.valueForIntKey(5), std::nullopt);
  EXPECT_EQ(map.valueForIntKey(0)->byteString(), Bytes{9});
  EXPECT_EQ(map.mapDropping(4), wireMap({{0, wireBytes({9})}, {7, wireUint(1)}}));
  // Dropping an absent key is not an error and yields an equal map.
  EXPECT_EQ(map.mapDropping(5), map);
  // The earlier drop of key 4 must not have changed the original map.
  EXPECT_EQ(map.mapIntKeys().size(), 3u) << "dropping copies";

  // The number 4 appears here as a plain integer and as a key in a map inside an array, so a
  // lookup that matched values or searched nested containers would be caught.
  const CBOR others[] = {wireUint(4), wireBytes({1}), wireText("t"), wireArray({wireMap({{4, wireUint(0)}})})};
  for (const auto& value : others) {
    EXPECT_TRUE(value.mapIntKeys().empty());
    EXPECT_EQ(value.valueForIntKey(4), std::nullopt);
    EXPECT_EQ(value.mapDropping(4), value);
    // Each accessor must answer exactly when the kind matches. Scalars signal a mismatch with
    // nullopt, arrays and maps with a null pointer.
    EXPECT_EQ(value.byteString().has_value(), value.kind() == CBOR::Kind::bytes);
    EXPECT_EQ(value.uintValue().has_value(), value.kind() == CBOR::Kind::uint);
    EXPECT_EQ(value.textValue().has_value(), value.kind() == CBOR::Kind::text);
    EXPECT_EQ(value.arrayElements() != nullptr, value.kind() == CBOR::Kind::array);
    EXPECT_EQ(value.mapEntries(), nullptr);
  }
  // An empty map gives the same empty set as a value that is not a map, so callers that need to
  // tell them apart must check the kind.
  EXPECT_EQ(wireMap({}).mapIntKeys(), std::set<std::uint64_t>{});
}

TEST(WireCanonicalCBORTest, EqualityFollowsTheEncoding) {
  // Entry order in the source doesn't matter for maps, and a default-constructed value equals the
  // unsigned integer 0.
  const std::vector<std::pair<CBOR, CBOR>> equal = {
      {wireMap({{2, wireUint(1)}, {1, wireUint(2)}}), wireMap({{1, wireUint(2)}, {2, wireUint(1)}})},
      {wireArray({wireText("a"), wireBytes({})}), wireArray({wireText("a"), wireBytes({})})},
      {CBOR(), wireUint(0)},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.encoded(), b.encoded());
  }
  // Empty values of different kinds must stay distinct, as their heads differ: 40 for bytes, 60
  // for text, 80 for an array and a0 for a map. Array order counts, unlike the order in which map
  // entries are given.
  const std::vector<std::pair<CBOR, CBOR>> unequal = {
      {wireBytes({}), wireText("")}, {wireArray({}), wireMap({})}, {wireUint(0), wireBytes({0})}, {wireMap({{1, wireUint(0)}}), wireMap({{1, wireUint(1)}})}, {wireArray({wireUint(1), wireUint(2)}), wireArray({wireUint(2), wireUint(1)})},
  };
  for (const auto& [a, b] : unequal) {
    EXPECT_NE(a, b);
    EXPECT_NE(a.encoded(), b.encoded());
  }
}

TEST(WireCanonicalCBORTest, ErrorCarriesItsReason) {
  const CBORDecodeError error("trailing bytes");
  EXPECT_EQ(error.reason, "trailing bytes");
  EXPECT_STREQ(error.what(), "trailing bytes");
  // Errors compare by their reason, so two separately built objects with the same text are equal.
  EXPECT_EQ(error, CBORDecodeError("trailing bytes"));
  EXPECT_NE(error, CBORDecodeError("truncated"));
}

}  // namespace
}  // namespace CorvaneRaveded
