/*
 * Pins the canonical CBOR codec byte for byte: what the encoder writes, which error the strict
 * decoder gives for each fault, and where its size, depth and item limits lie. Values are built
 * with one-letter helpers, and tables pair them with hex, while most refusals go through one
 * helper that turns the thrown error into a comparable case. Several decoder tests feed on encoder
 * output, so an encoder fault can show up there too. The last part runs the probe program through
 * a shell and checks its output and exit status.
 */
#include "CorvaneRaveded/CanonicalCBOR.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CBORTestBytes.hpp"
#include "UTF8TestText.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"

namespace CorvaneRaveded {
namespace {

using CBORCase = CanonicalCBORError::Case;
using CBORTesting::fromHex;
using CBORTesting::nestedArrays;
using CBORTesting::toHex;

// These builders keep the tables readable. They neither sort nor check anything, so a test can
// build maps with unordered or repeated keys and text that is not UTF-8.
CBORValue U(std::uint64_t value) { return CBORValue::uint(value); }
CBORValue T(std::string value) { return CBORValue::text(std::move(value)); }
CBORValue B(Bytes value) { return CBORValue::bytes(std::move(value)); }
CBORValue A(std::vector<CBORValue> elements) { return CBORValue::array(std::move(elements)); }
CBORValue M(std::vector<CBOREntry> entries) { return CBORValue::map(std::move(entries)); }

// Gives the error case of a refusal, or nullopt when the input decodes; the decoded value is
// dropped. An exception of another type is not caught here and fails the calling test.
std::optional<CBORCase> decodeFailure(const Bytes& input) {
  try {
    CanonicalCBOR::decodeStrict(input);
    return std::nullopt;
  } catch (const CanonicalCBORError& error) {
    return error.errorCase();
  }
}

// An array head for `count` elements followed by `count` zero bytes (uint(0) each).
Bytes arrayOfZeros(std::size_t count) {
  // Letting the encoder write the head keeps it in shortest form for any count: 4,095 elements
  // give 99 0f ff, then 4,095 zero bytes.
  CBORValue head = A(std::vector<CBORValue>(count, U(0)));
  return CanonicalCBOR::encode(head);
}

// MARK: - Encoding

struct EncodeCase {
  const char* name;
  CBORValue value;
  // May hold spaces, so it has to pass through fromHex before it is compared or decoded.
  const char* hex;
};

// The numbers sit on both sides of each change in head size: 23 fits the initial byte (17), 24
// needs one more (18 18), 256 needs two and 65536 four. The map rows are given out of order to
// show that the encoder sorts by encoded key: 1000 is 19 03 e8 and "a" is 61 61, so 1000 comes
// first although its encoding is longer.
TEST(CanonicalCBORTest, EncodesEachKindInShortestForm) {
  const std::vector<EncodeCase> cases = {
      {"uint 0", U(0), "00"},
      {"uint 23 in the initial byte", U(23), "17"},
      {"uint 24 needs one byte", U(24), "1818"},
      {"uint 255", U(255), "18ff"},
      {"uint 256 needs two bytes", U(256), "190100"},
      {"uint 65535", U(65535), "19ffff"},
      {"uint 65536 needs four bytes", U(65536), "1a00010000"},
      {"uint 2^32-1", U(0xFFFFFFFFull), "1affffffff"},
      {"uint 2^32 needs eight bytes", U(0x100000000ull), "1b0000000100000000"},
      {"uint max", U(UINT64_MAX), "1bffffffffffffffff"},
      {"empty bytes", B({}), "40"},
      {"bytes", B({0x01, 0x02}), "420102"},
      {"empty text", T(""), "60"},
      {"text", T("a"), "6161"},
      {"text counts UTF-8 bytes", T("\xC3\xBC"), "62c3bc"},
      {"empty array", A({}), "80"},
      {"nested array", A({U(1), A({U(2)})}), "82018102"},
      {"empty map", M({}), "a0"},
      {"false", CBORValue::boolean(false), "f4"},
      {"true", CBORValue::boolean(true), "f5"},
      {"null", CBORValue::null(), "f6"},
      {"map keys of every kind in byte-wise order",
       M({{T("b"), U(1)}, {U(1000), U(2)}, {T("a"), U(3)}}), "a31903e802616103616201"},
      {"small before large uint keys", M({{U(24), U(0)}, {U(23), U(0)}, {U(1), U(0)}}), "a3010017001818 00"},
      {"null and bool keys sort after text", M({{CBORValue::null(), U(0)}, {T(""), U(1)}, {CBORValue::boolean(true), U(2)}}),
       "a36001f502f600"},
  };
  for (const auto& c : cases) {
    // Both sides become hex so that a mismatch prints readably; the trip through fromHex also
    // removes the grouping spaces.
    EXPECT_EQ(toHex(CanonicalCBOR::encode(c.value)), toHex(fromHex(c.hex))) << c.name;
  }
  // 24 is the first length that no longer fits the initial byte, so the head is 58 18. The 24
  // bytes of 0xAA then print as 48 letters "a".
  EXPECT_EQ(toHex(CanonicalCBOR::encode(B(Bytes(24, 0xAA)))), "5818" + std::string(48, 'a'));
}

// Such a record would be signed and sent, and then refused by every reader of this profile.
TEST(CanonicalCBORTest, EncoderRefusesTextThatIsNotUTF8WhereverItStands) {
  for (const auto& bad : UTF8Testing::invalidTexts()) {
    SCOPED_TRACE(bad.name);
    // Each placement reaches the bad text by another route: directly, as a map value, as a map
    // key, and through nested arrays and a map. A check made only at the top level would pass the
    // first and miss the rest.
    const std::vector<std::pair<const char*, CBORValue>> placements = {
        {"top-level text", T(bad.bytes)},
        {"map value", M({{T("a"), U(1)}, {U(2), T(bad.bytes)}})},
        {"map key", M({{T("a"), U(1)}, {T(bad.bytes), U(2)}})},
        {"deep in arrays", A({T("fine"), A({M({{U(0), A({T(bad.bytes)})}})})})},
    };
    for (const auto& [where, value] : placements) {
      SCOPED_TRACE(where);
      try {
        CanonicalCBOR::encode(value);
        ADD_FAILURE() << "encoded";
      } catch (const CanonicalCBORError& error) {
        EXPECT_EQ(error.errorCase(), CBORCase::invalidUTF8);
      }
    }
    // Sorting works on the encoded keys, so a key that cannot be encoded has to stop the sort as
    // well.
    const std::vector<CBOREntry> entries = {{U(1), U(0)}, {T(bad.bytes), U(0)}};
    EXPECT_THROW(CanonicalCBOR::sortedEntries(entries), CanonicalCBORError);
  }
}

TEST(CanonicalCBORTest, EncodesWellFormedMultiByteTextByteExact) {
  for (const auto& good : UTF8Testing::validTexts()) {
    SCOPED_TRACE(good.name);
    // The expected head below is a single byte, 0x60 plus the length, which holds only up to 23
    // bytes. Three bytes of text, for instance, give 63.
    ASSERT_LT(good.bytes.size(), 24u);
    Bytes expected = {static_cast<std::uint8_t>(0x60 + good.bytes.size())};
    expected.insert(expected.end(), good.bytes.begin(), good.bytes.end());
    EXPECT_EQ(toHex(CanonicalCBOR::encode(T(good.bytes))), toHex(expected));
    EXPECT_EQ(CanonicalCBOR::decodeStrict(expected), T(good.bytes));
  }
}

TEST(CanonicalCBORTest, EncoderKeepsDuplicateKeysInGivenOrderAndDecoderRefusesThem) {
  // Sorting moves key 0 to the front, while the two entries for key 1 keep their order, "first"
  // before "second". The encoder reports no duplicate, so a caller learns of it only when the
  // bytes are decoded.
  const CBORValue value = M({{U(1), T("first")}, {U(0), U(0)}, {U(1), T("second")}});
  const Bytes encoded = CanonicalCBOR::encode(value);
  EXPECT_EQ(toHex(encoded), "a300000165666972737401667365636f6e64");
  EXPECT_EQ(decodeFailure(encoded), CBORCase::duplicateKey);
}

TEST(CanonicalCBORTest, SortedEntriesIsStableByteWiseOrderOfKeyEncodings) {
  // The encoded keys are 05, 19 03 e8, 61 61, 61 62 and 80, which gives the expected order. The
  // two entries for 1000 differ only in their values, 2 and 4, and must stay in input order; this
  // is what shows the sort to be stable.
  const std::vector<CBOREntry> entries = {
      {T("b"), U(1)}, {U(1000), U(2)}, {T("a"), U(3)}, {U(1000), U(4)}, {A({}), U(5)}, {U(5), U(6)}};
  const std::vector<CBOREntry> sorted = CanonicalCBOR::sortedEntries(entries);
  const std::vector<CBOREntry> expected = {
      {U(5), U(6)}, {U(1000), U(2)}, {U(1000), U(4)}, {T("a"), U(3)}, {T("b"), U(1)}, {A({}), U(5)}};
  EXPECT_EQ(sorted, expected);
  EXPECT_TRUE(CanonicalCBOR::sortedEntries(std::vector<CBOREntry>{}).empty());
}

TEST(CanonicalCBORTest, LexicographicOrderIsByteWiseWithPrefixFirst) {
  struct OrderCase {
    const char* a;
    const char* b;
    bool precedes;
  };
  // The first differing byte decides, whatever the lengths: 01 does not precede 00 00, yet 19 03
  // e8 precedes 61 61. Length matters only when one string is a prefix of the other. Equal strings
  // do not precede each other, as a strict ordering for a sort requires.
  const std::vector<OrderCase> cases = {
      {"", "00", true},   {"00", "00", false}, {"", "", false},      {"01", "0000", false},
      {"0005", "01", true}, {"ff", "00", false}, {"1903e8", "6161", true}, {"6161", "616100", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalCBOR::lexicographicallyPrecedes(fromHex(c.a), fromHex(c.b)), c.precedes)
        << c.a << " < " << c.b;
  }
}

// MARK: - Decoding

TEST(CanonicalCBORTest, DecodesCanonicalInputToItsValue) {
  // Map rows list their entries in canonical order, because equality is order-sensitive and the
  // decoder keeps the order of the input. Composite keys follow the same byte rule: the array key
  // starts with 81 and the map key with a0.
  const std::vector<EncodeCase> cases = {
      {"uint 24", U(24), "1818"},
      {"uint 2^32", U(0x100000000ull), "1b0000000100000000"},
      {"bytes", B({0xDE, 0xAD}), "42dead"},
      {"text", T("\xC3\xBC"), "62c3bc"},
      {"array of every kind",
       A({U(0), B({}), T(""), A({}), M({}), CBORValue::boolean(false), CBORValue::boolean(true), CBORValue::null()}),
       "880040608 0a0f4f5f6"},
      {"map in canonical order keeps input order", M({{U(1000), U(2)}, {T("a"), U(3)}, {T("b"), U(1)}}),
       "a31903e802616103616201"},
      {"composite keys", M({{A({U(1)}), U(0)}, {M({}), U(1)}}), "a2810100a001"},
  };
  for (const auto& c : cases) {
    // Catching the error here names the failing row and lets the remaining rows run.
    try {
      EXPECT_EQ(CanonicalCBOR::decodeStrict(fromHex(c.hex)), c.value) << c.name;
    } catch (const CanonicalCBORError& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

struct FailureCase {
  const char* hex;
  // Where an input has more than one fault, this also fixes which one is reported first.
  CBORCase expected;
  const char* why;
};

TEST(CanonicalCBORTest, RefusesMalformedOrNonCanonicalInput) {
  // Many rows pin precedence. 38 05 is both non-minimal and a negative integer, and the head fault
  // wins. In a3 01 00 00 00 01 00 the order breaks at the second key, but the repeated 1 at the
  // third must still give duplicateKey, so a broken order cannot be reported as soon as it is
  // seen. Declared sizes are judged from the head alone: 0x40001 is 262,145 and too large, while
  // 0x40000 equals the cap and fails only because the bytes are missing.
  const std::vector<FailureCase> cases = {
      {"", CBORCase::truncated, "empty input"},
      {"18", CBORCase::truncated, "argument byte missing"},
      {"1a0001", CBORCase::truncated, "argument bytes cut short"},
      {"4201", CBORCase::truncated, "byte string cut short"},
      {"6261", CBORCase::truncated, "text string cut short"},
      {"8201", CBORCase::truncated, "array element missing"},
      {"a101", CBORCase::truncated, "map value missing"},
      {"1817", CBORCase::nonMinimal, "one-byte argument below 24"},
      {"1900ff", CBORCase::nonMinimal, "two-byte argument below 256"},
      {"1a0000ffff", CBORCase::nonMinimal, "four-byte argument below 65536"},
      {"1b00000000ffffffff", CBORCase::nonMinimal, "eight-byte argument below 2^32"},
      {"3805", CBORCase::nonMinimal, "non-minimal negative integer reports its head first"},
      {"5801", CBORCase::nonMinimal, "non-minimal string length"},
      {"a11801 00", CBORCase::nonMinimal, "non-minimal key"},
      {"1c", CBORCase::indefiniteOrReserved, "reserved additional information"},
      {"1f", CBORCase::indefiniteOrReserved, "indefinite uint"},
      {"3c", CBORCase::indefiniteOrReserved, "reserved negative integer head"},
      {"5f", CBORCase::indefiniteOrReserved, "indefinite byte string"},
      {"7f", CBORCase::indefiniteOrReserved, "indefinite text"},
      {"9f", CBORCase::indefiniteOrReserved, "indefinite array"},
      {"bf", CBORCase::indefiniteOrReserved, "indefinite map"},
      {"df", CBORCase::indefiniteOrReserved, "reserved tag head"},
      {"f7", CBORCase::indefiniteOrReserved, "undefined"},
      {"f0", CBORCase::indefiniteOrReserved, "simple value 16"},
      {"f820", CBORCase::indefiniteOrReserved, "one-byte simple value"},
      {"f8", CBORCase::indefiniteOrReserved, "simple value head refused before its argument is read"},
      {"f93c00", CBORCase::indefiniteOrReserved, "half float"},
      {"fa3f800000", CBORCase::indefiniteOrReserved, "single float"},
      {"fb3ff0000000000000", CBORCase::indefiniteOrReserved, "double float"},
      {"ff", CBORCase::indefiniteOrReserved, "break"},
      {"62c328", CBORCase::invalidUTF8, "bad continuation byte"},
      {"62c080", CBORCase::invalidUTF8, "overlong encoding"},
      {"63eda080", CBORCase::invalidUTF8, "surrogate"},
      {"64f4908080", CBORCase::invalidUTF8, "beyond U+10FFFF"},
      {"61ff", CBORCase::invalidUTF8, "byte 0xFF"},
      {"a201000100", CBORCase::duplicateKey, "duplicate uint keys"},
      {"a26161006161 01", CBORCase::duplicateKey, "duplicate text keys"},
      {"a281010081 0101", CBORCase::duplicateKey, "duplicate composite keys"},
      {"a3010001 00ff", CBORCase::duplicateKey, "duplicate found before a later fault"},
      {"a3 0000 0100 0000", CBORCase::duplicateKey, "duplicate of a non-adjacent earlier key"},
      {"a3 0100 0000 0100", CBORCase::duplicateKey, "duplicate after the key order broke"},
      {"a3 0000 0200 0100", CBORCase::nonCanonical, "distinct keys out of order"},
      {"20", CBORCase::unsupportedType, "negative integer"},
      {"3818", CBORCase::unsupportedType, "negative integer with a one-byte argument"},
      {"c000", CBORCase::unsupportedType, "tag"},
      {"c0", CBORCase::unsupportedType, "tag refused before its content is read"},
      {"d8", CBORCase::truncated, "tag head cut short"},
      {"0000", CBORCase::trailingBytes, "two items"},
      {"a0ff", CBORCase::trailingBytes, "trailing bytes are not parsed"},
      {"a202000100", CBORCase::nonCanonical, "uint keys out of order"},
      {"a2616200616101", CBORCase::nonCanonical, "text keys out of order"},
      {"a2616100190100 01", CBORCase::nonCanonical, "text key before a longer uint key"},
      {"5a000493e0", CBORCase::inputTooLarge, "string declaring 300,000 bytes however short the input"},
      {"7a00040001", CBORCase::inputTooLarge, "text declaring 262,145 bytes"},
      {"5a00040000", CBORCase::truncated, "string declaring exactly the cap, cut short"},
      {"5bffffffffffffffff", CBORCase::inputTooLarge, "string declaring 2^64-1 bytes"},
      {"991001", CBORCase::itemLimit, "array head declaring 4,097 elements"},
      {"b91001", CBORCase::itemLimit, "map head declaring 4,097 entries"},
      {"9bffffffffffffffff", CBORCase::itemLimit, "array head declaring 2^64-1 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeFailure(fromHex(c.hex)), c.expected) << c.hex << " (" << c.why << ")";
  }
}

TEST(CanonicalCBORTest, InputLengthCapIsInclusive) {
  // A byte string whose head (5 bytes) and payload fill exactly the cap.
  Bytes atCap = {0x5A, 0x00, 0x03, 0xFF, 0xFB};
  // Growing the vector keeps the five head bytes and fills the rest with 07. The head declares
  // 0x3FFFB, or 262,139 bytes, and 5 + 262,139 = 262,144.
  atCap.resize(CanonicalCBOR::maxBytes, 0x07);
  ASSERT_EQ(atCap.size(), 262144u);
  EXPECT_EQ(CanonicalCBOR::decodeStrict(atCap).byteValue()->size(), 262139u);

  // The declared length, 262,140, is itself under the cap, so only the total of 262,145 bytes can
  // cause the refusal.
  Bytes overCap = {0x5A, 0x00, 0x03, 0xFF, 0xFC};
  overCap.resize(CanonicalCBOR::maxBytes + 1, 0x07);
  EXPECT_EQ(decodeFailure(overCap), CBORCase::inputTooLarge);

  // The whole-input check comes before anything is parsed.
  Bytes junkOverCap(CanonicalCBOR::maxBytes + 1, 0xFF);
  // A parser that looked at the first byte would answer indefiniteOrReserved for ff, so
  // inputTooLarge shows that the length was checked first.
  EXPECT_EQ(decodeFailure(junkOverCap), CBORCase::inputTooLarge);
}

TEST(CanonicalCBORTest, DepthLimitAtAndPastTheEdge) {
  // The outermost item is at depth 0, so 16 heads put the empty array at depth 16, the deepest
  // level allowed. One more head puts it at 17.
  EXPECT_EQ(decodeFailure(nestedArrays(16)), std::nullopt);
  EXPECT_EQ(decodeFailure(nestedArrays(17)), CBORCase::depthLimit);

  // A scalar at depth 16 is accepted; one at depth 17 is not.
  Bytes scalarAt16(16, 0x81);
  scalarAt16.push_back(0x00);
  EXPECT_EQ(decodeFailure(scalarAt16), std::nullopt);
  Bytes scalarAt17(17, 0x81);
  scalarAt17.push_back(0x00);
  EXPECT_EQ(decodeFailure(scalarAt17), CBORCase::depthLimit);

  // Map keys and values count one level deeper than their map.
  Bytes keyAt17(16, 0x81);
  // The 16 array heads place this map at depth 16, which is allowed; its key at 17 is not.
  append(keyAt17, fromHex("a1" "00" "00"));
  EXPECT_EQ(decodeFailure(keyAt17), CBORCase::depthLimit);

  // Depth is checked before the missing input is noticed.
  EXPECT_EQ(decodeFailure(Bytes(17, 0x81)), CBORCase::depthLimit);
  // The missing item would stand at depth 16, which is allowed, so the end of the input is the
  // first fault.
  EXPECT_EQ(decodeFailure(Bytes(16, 0x81)), CBORCase::truncated);
}

TEST(CanonicalCBORTest, ItemLimitAtAndPastTheEdge) {
  // An array of n scalars costs n + 1 items.
  EXPECT_EQ(decodeFailure(arrayOfZeros(4095)), std::nullopt);
  // The head declares 4,096 elements and passes on its own, but the array itself counts as well,
  // which makes 4,097 items against a limit of 4,096.
  EXPECT_EQ(decodeFailure(arrayOfZeros(4096)), CBORCase::itemLimit);

  // A map of n scalar entries costs 2n + 1 items.
  std::vector<CBOREntry> entries;
  // 2,047 entries cost 4,095 items, and the entry added below makes 4,097. A single map of scalars
  // always costs an odd number, so it cannot land on 4,096 itself.
  for (std::uint64_t i = 0; i < 2047; ++i) entries.emplace_back(U(i), U(0));
  EXPECT_EQ(decodeFailure(CanonicalCBOR::encode(M(entries))), std::nullopt);
  entries.emplace_back(U(2047), U(0));
  EXPECT_EQ(decodeFailure(CanonicalCBOR::encode(M(entries))), CBORCase::itemLimit);

  // The counter is shared by the whole input: two arrays of 2,047 in one array make 4,097 items.
  const CBORValue halves = A({A(std::vector<CBORValue>(2047, U(0))), A(std::vector<CBORValue>(2047, U(0)))});
  EXPECT_EQ(decodeFailure(CanonicalCBOR::encode(halves)), CBORCase::itemLimit);
  // One element fewer gives 1 + 2,047 + 2,048 = 4,096 items, exactly the limit.
  const CBORValue fits = A({A(std::vector<CBORValue>(2046, U(0))), A(std::vector<CBORValue>(2047, U(0)))});
  EXPECT_EQ(decodeFailure(CanonicalCBOR::encode(fits)), std::nullopt);

  // A head declaring exactly 4,096 elements passes the head check and fails at the last element.
  Bytes declared4096 = {0x99, 0x10, 0x00};
  // No element follows the head, so the input ends before the item limit can be reached. The same
  // head with all its elements present is the arrayOfZeros(4096) case above.
  EXPECT_EQ(decodeFailure(declared4096), CBORCase::truncated);
}

TEST(CanonicalCBORTest, EveryProperPrefixOfAValidEncodingIsTruncated) {
  // The entries already stand in canonical key order; otherwise the decoded value would not equal
  // this record, since equality looks at order.
  const CBORValue record = M({
      {U(0), T("ACCESS")},
      {U(1), B(Bytes(32, 0x5C))},
      {U(2), U(0x1234567890ull)},
      {U(3), A({CBORValue::boolean(true), CBORValue::null(), U(300)})},
      {T("k"), M({{U(1), T("\xE2\x82\xAC")}})},
  });
  const Bytes encoded = CanonicalCBOR::encode(record);
  ASSERT_EQ(CanonicalCBOR::decodeStrict(encoded), record);
  // Runs from the empty input to one byte short of the whole. Each cut must read as truncated,
  // never as a shorter valid value or as another fault, because the heads already read still
  // promise more bytes.
  for (std::size_t length = 0; length < encoded.size(); ++length) {
    const Bytes prefix(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(decodeFailure(prefix), CBORCase::truncated) << "prefix of " << length << " bytes";
  }
}

TEST(CanonicalCBORTest, AlteredInputEitherFailsOrReencodesToItself) {
  // Mixes value kinds and head sizes so that the flips below hit heads, lengths, keys and
  // payloads.
  const CBORValue record = M({
      {U(1), B(Bytes(16, 0x11))},
      {U(2), T("device")},
      {U(3), A({U(24), U(70000), CBORValue::boolean(false)})},
      {U(4), M({{T("a"), CBORValue::null()}})},
  });
  const Bytes encoded = CanonicalCBOR::encode(record);
  for (std::size_t at = 0; at < encoded.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes altered = encoded;
      altered[at] ^= static_cast<std::uint8_t>(1u << bit);
      // Either outcome is fine, so a refusal is swallowed. A flip in a payload often still
      // decodes, such as 11 becoming 10 in the byte string. What must not happen is that accepted
      // bytes encode back to something else, for then one value would have two accepted encodings.
      try {
        const CBORValue value = CanonicalCBOR::decodeStrict(altered);
        EXPECT_EQ(CanonicalCBOR::encode(value), altered) << "byte " << at << " bit " << bit;
      } catch (const CanonicalCBORError&) {
      }
    }
  }
}

// MARK: - Accessors and equality

TEST(CanonicalCBORTest, AccessorsAnswerOnlyForTheirOwnCase) {
  // One value of each kind, so every accessor meets its own kind once and the other six as well.
  const CBORValue values[] = {U(7), B({1}), T("x"), A({}), M({}), CBORValue::boolean(true), CBORValue::null()};
  for (const auto& value : values) {
    EXPECT_EQ(value.uintValue().has_value(), value.kind() == CBORValue::Kind::uint);
    EXPECT_EQ(value.byteValue().has_value(), value.kind() == CBORValue::Kind::bytes);
    EXPECT_EQ(value.textValue().has_value(), value.kind() == CBORValue::Kind::text);
    EXPECT_EQ(value.boolValue().has_value(), value.kind() == CBORValue::Kind::boolean);
    EXPECT_EQ(value.isNull(), value.kind() == CBORValue::Kind::null);
    EXPECT_EQ(value.arrayElements() != nullptr, value.kind() == CBORValue::Kind::array);
    EXPECT_EQ(value.mapEntries() != nullptr, value.kind() == CBORValue::Kind::map);
    // On anything but a map the key lookups answer with nullopt and do not throw.
    if (value.kind() != CBORValue::Kind::map) {
      EXPECT_FALSE(value.uintKeyed(0).has_value());
      EXPECT_FALSE(value.uintKeys().has_value());
    }
  }
  EXPECT_EQ(U(7).uintValue(), 7u);
  EXPECT_EQ(B({1}).byteValue(), Bytes{1});
  EXPECT_EQ(T("x").textValue(), "x");
  EXPECT_TRUE(CBORValue().isNull());
}

TEST(CanonicalCBORTest, UintKeyedAndUintKeys) {
  // Key 1 occurs twice on purpose, and the keys are not sorted, to show that the lookup follows
  // stored order.
  const CBORValue map = M({{U(1), T("one")}, {U(0), T("zero")}, {U(1), T("again")}});
  EXPECT_EQ(map.uintKeyed(1), T("one")) << "the first entry in stored order wins";
  EXPECT_EQ(map.uintKeyed(0), T("zero"));
  EXPECT_EQ(map.uintKeyed(5), std::nullopt);
  // The keys come back in ascending order, not in stored order.
  EXPECT_EQ(M({{U(1), U(0)}, {U(0), U(0)}}).uintKeys(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(M({{U(1000), U(0)}, {U(24), U(0)}, {U(3), U(0)}}).uintKeys(), (std::vector<std::uint64_t>{3, 24, 1000}));
  // An empty map has an empty key list, which differs from the nullopt given when a key is not a
  // uint.
  EXPECT_EQ(M({}).uintKeys(), std::vector<std::uint64_t>{});
  // A single text key voids the whole list; the uint keys beside it are not returned.
  EXPECT_EQ(M({{U(1), U(0)}, {T("a"), U(0)}}).uintKeys(), std::nullopt);
  EXPECT_EQ(M({{T("1"), U(0)}}).uintKeyed(1), std::nullopt) << "a text key never matches a uint";
}

TEST(CanonicalCBORTest, EqualityIsStructuralAndOrderSensitive) {
  const CBORValue ab = M({{U(0), U(1)}, {U(1), U(2)}});
  const CBORValue ba = M({{U(1), U(2)}, {U(0), U(1)}});
  EXPECT_NE(ab, ba);
  // Encoding sorts the entries, so two unequal values can share one encoding. Equal bytes
  // therefore do not imply equal values unless the entries are in the same order.
  EXPECT_EQ(CanonicalCBOR::encode(ab), CanonicalCBOR::encode(ba));
  EXPECT_EQ(ab, M({{U(0), U(1)}, {U(1), U(2)}}));
  // Values that look alike, such as 0 and false or two empty containers, stay distinct because the
  // kind takes part in the comparison.
  EXPECT_NE(U(0), CBORValue::boolean(false));
  EXPECT_NE(B({}), T(""));
  EXPECT_NE(A({}), M({}));
  EXPECT_EQ(CBOREntry(U(1), T("a")), CBOREntry(U(1), T("a")));
  EXPECT_NE(CBOREntry(U(1), T("a")), CBOREntry(U(1), T("b")));
}

TEST(CanonicalCBORTest, ErrorNamesEqualityAndHashing) {
  const std::vector<std::pair<CBORCase, std::string>> names = {
      {CBORCase::inputTooLarge, "inputTooLarge"},   {CBORCase::depthLimit, "depthLimit"},
      {CBORCase::itemLimit, "itemLimit"},           {CBORCase::truncated, "truncated"},
      {CBORCase::nonMinimal, "nonMinimal"},         {CBORCase::indefiniteOrReserved, "indefiniteOrReserved"},
      {CBORCase::invalidUTF8, "invalidUTF8"},       {CBORCase::duplicateKey, "duplicateKey"},
      {CBORCase::unsupportedType, "unsupportedType"}, {CBORCase::trailingBytes, "trailingBytes"},
      {CBORCase::nonCanonical, "nonCanonical"},
  };
  // Uses the error's hash together with its equality. If two of the 11 cases compared equal, the
  // set would end up smaller than the table.
  std::unordered_set<CanonicalCBORError> distinct;
  for (const auto& [errorCase, name] : names) {
    const CanonicalCBORError error(errorCase);
    EXPECT_EQ(error.caseName(), name);
    EXPECT_EQ(std::string(error.what()), name);
    EXPECT_EQ(error, CanonicalCBORError(errorCase));
    distinct.insert(error);
  }
  EXPECT_EQ(distinct.size(), names.size());
  EXPECT_NE(CanonicalCBORError(CBORCase::truncated), CanonicalCBORError(CBORCase::nonMinimal));
}

// MARK: - Probe

struct ProbeResult {
  std::string output;
  // The exit code of the pipeline, or -1 when it could not be started or did not exit normally.
  int exitStatus;
};

// Sends `input` to the probe's standard input and collects what it prints. `input` is placed
// between single quotes, so it must not contain one; `arguments` is left unquoted so that the
// shell splits it into words.
ProbeResult runCBORProbe(const std::string& arguments, const std::string& input) {
  // The inputs are fixed strings of this file; %b turns their \n and \t escapes into white space.
  const std::string command = "printf '%b' '" + input + "' | '" + std::string(CORVANE_PROBE_PATH) + "' " + arguments;
  // A pipeline ends with the status of its last command, so the status read below is the probe's
  // and not that of printf. Only standard output is captured.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // Called once the output has been read to its end; it waits for the shell and returns a wait
  // status, which has to be unpacked before it can be compared with an exit code.
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CBORProbeTest, DecodesUnderEitherProfile) {
  struct ProbeCase {
    const char* profile;
    const char* input;
    const char* output;
    int exitStatus;
  };
  // Rows with status 0 show that surrounding white space and upper-case hex are accepted and that
  // the output is lower case. The same map, 0 to 1 and 2 to "x", passes under both profiles, but
  // each profile reports its own error type. In a2 f5 00 f4 01 the key true stands before false,
  // hence nonCanonical.
  const std::vector<ProbeCase> cases = {
      {"general", " A20001026178\n", "ok a20001026178\n", 0},
      {"general", "a2f500f401", "error CanonicalCBORError/nonCanonical\n", 1},
      {"general", "a201000100", "error CanonicalCBORError/duplicateKey\n", 1},
      {"general", "", "error CanonicalCBORError/truncated\n", 1},
      {"int", "a20001026178", "ok a20001026178\n", 0},
      {"int", "\t1817 ", "error CBORDecodeError/non-minimal integer\n", 1},
      {"int", "f5", "error CBORDecodeError/major type 7 outside profile\n", 1},
  };
  for (const auto& c : cases) {
    const ProbeResult result = runCBORProbe(std::string("cbor-decode --profile ") + c.profile, c.input);
    EXPECT_EQ(result.output, c.output) << c.profile << " " << c.input;
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.profile << " " << c.input;
  }
  // Status 2 marks a call that cannot be carried out, here an unknown profile and then a character
  // that is not a hex digit. Hex that reads well but holds refused CBOR gives 1.
  EXPECT_EQ(runCBORProbe("cbor-decode --profile json", "00").exitStatus, 2);
  EXPECT_EQ(runCBORProbe("cbor-decode --profile int", "0g").exitStatus, 2);
}

}  // namespace
}  // namespace CorvaneRaveded
