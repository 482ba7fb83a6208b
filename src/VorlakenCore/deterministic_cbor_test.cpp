/*
 * Checks the CBOR encoder and decoder byte by byte, mostly through tables of hex inputs paired
 * with a value or an exact error. expectDecode is the shared core: it decodes an input and, if
 * that should succeed, also encodes the expected value and compares the bytes, so both directions
 * are held to one form. Further tests move one limit at a time around its boundary, run the
 * examples of RFC 8949 through the restricted profile, and feed seeded random mutations to the
 * decoder. The limits named wide serve wherever limits are not the subject.
 */
#include "VorlakenCore/deterministic_cbor.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/hex.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {

// Failure messages show a value as its encoding.
void PrintTo(const VorlakenCBORValue& value, std::ostream* out);
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VorlakenCBORValue. A value such as text with invalid UTF-8 cannot be encoded; the catch turns
// that into a readable message instead of an exception thrown while a failure is being printed.
void PrintTo(const VorlakenCBORValue& value, std::ostream* out) {
  try {
    *out << "cbor("
         << lowercaseHex(VorlakenDeterministicCBOR::encode(
                value, {1 << 24, 1 << 24, 1 << 24, 1 << 16, 1 << 20, 256}))
         << ")";
  } catch (const VorlakenCBORError& error) {
    *out << "unencodable(" << error << ")";
  }
}

namespace {

using testing::Eq;
using testing::Throws;
using testkit::fromHex;
using Code = VorlakenCBORErrorCode;
using V = VorlakenCBORValue;
namespace CBOR = VorlakenDeterministicCBOR;

constexpr std::uint64_t maxUInt64 = std::numeric_limits<std::uint64_t>::max();

// Roomy enough for every case below, so only the limit under test can fire.
constexpr VorlakenCBORLimits wide{1 << 16, 1 << 12, 1 << 12, 64, 4096, 64};

// The payload defaults to 0, as it does in the decoder's fail, so cases name a payload only where
// the error carries one.
VorlakenCBORError error(Code code, std::uint64_t value = 0) {
  return VorlakenCBORError(code, value);
}

V text(std::string s) { return V::textString(std::move(s)); }
// The default fill is not zero, so content that was lost or zeroed would show up in a comparison.
V bytes(std::size_t count, std::uint8_t fill = 0xAB) {
  return V::byteString(std::vector<std::uint8_t>(count, fill));
}
V uints(std::initializer_list<std::uint64_t> values) {
  V::Array elements;
  for (const auto v : values) {
    elements.push_back(V::unsignedInteger(v));
  }
  return V::array(std::move(elements));
}

using Expected = std::variant<V, VorlakenCBORError>;

// A valid input must give its value and re-encode to the same bytes; an invalid one its exact
// error with its payload.
void expectDecode(const std::vector<std::uint8_t>& input, const VorlakenCBORLimits& limits,
                  const Expected& expected) {
  if (const auto* value = std::get_if<V>(&expected)) {
    // The hex comparison below encodes the expected value, not the decoded one, so a decoder fault
    // cannot cancel out a matching encoder fault.
    EXPECT_EQ(CBOR::decode(input, limits), *value);
    EXPECT_EQ(lowercaseHex(CBOR::encode(*value, limits)), lowercaseHex(input));
  } else {
    EXPECT_THAT([&] { CBOR::decode(input, limits); },
                Throws<VorlakenCBORError>(Eq(std::get<VorlakenCBORError>(expected))));
  }
}

// A row of the decode tables: the input as hex, and either the value it must give or the error it
// must raise.
struct DecodeCase {
  const char* name;
  const char* hex;
  Expected expected;
};

TEST(DeterministicCBOR, ByteLevelEdgeCases) {
  // The map rows read as a head plus pairs: a2 02 f6 01 f6 is two entries, 2: null and then 1:
  // null, so the second key is out of order. In a3 00 f6 01 f6 00 f6 the repeated 0 is not next to
  // its first use, which shows that the duplicate check looks further back than one key.
  const DecodeCase cases[] = {
      {"empty input", "", error(Code::unexpectedEnd)},
      {"zero", "00", V::unsignedInteger(0)},
      {"two items", "0000", error(Code::trailingBytes)},
      {"23 in one extra byte", "1817", error(Code::nonMinimalIntegerOrLength)},
      {"24 in one extra byte", "1818", V::unsignedInteger(24)},
      {"255 in two bytes", "1900ff", error(Code::nonMinimalIntegerOrLength)},
      {"2^32 in eight bytes", "1b0000000100000000", V::unsignedInteger(4294967296)},
      {"reserved 28", "1c", error(Code::unsupportedSimpleValue, 28)},
      {"indefinite unsigned", "1f", error(Code::indefiniteLengthNotAllowed)},
      {"indefinite byte string", "5f", error(Code::indefiniteLengthNotAllowed)},
      {"indefinite array", "9f", error(Code::indefiniteLengthNotAllowed)},
      {"tag 0", "c0", error(Code::unsupportedMajorType, 6)},
      {"tag with indefinite form", "df", error(Code::indefiniteLengthNotAllowed)},
      {"undefined", "f7", error(Code::unsupportedSimpleValue, 23)},
      {"half float", "f9", error(Code::unsupportedSimpleValue, 25)},
      {"break", "ff", error(Code::unsupportedSimpleValue, 31)},
      {"minus one", "20", V::negative(0)},
      {"map keys descending", "a202f601f6", error(Code::mapKeysOutOfOrder)},
      {"map key repeated", "a200f600f6", error(Code::duplicateMapKey, 0)},
      {"map key repeated after another", "a300f601f600f6", error(Code::duplicateMapKey, 0)},
      {"key 23 then key 24", "a217f61818f6", V::map({{23, V::null()}, {24, V::null()}})},
      {"text key", "a16161f6", error(Code::mapKeyMustBeUnsignedInteger)},
      {"negative key", "a120f6", error(Code::mapKeyMustBeUnsignedInteger)},
      {"byte-string key", "a140f6", error(Code::mapKeyMustBeUnsignedInteger)},
      {"text with invalid UTF-8", "6261ff", error(Code::invalidUTF8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDecode(fromHex(c.hex), wide, c.expected);
  }
}

// Which check fires when several apply, and that nothing past the initial byte is read where
// the profile needs no argument.
TEST(DeterministicCBOR, DecodeCheckOrder) {
  // Most rows break more than one rule or stop early. 9b 80 00 ... declares 2^63 elements, which
  // is over the container limit too, yet overflow is reported. In a1 62 61 ff f6 the key is
  // malformed text, so its UTF-8 error comes before the complaint that it is no integer. a2 18 18
  // f6 17 f6 has key 24 before key 23, a longer encoding before a shorter one.
  const DecodeCase cases[] = {
      {"array count 2^63 beats the container limit", "9b8000000000000000",
       error(Code::integerOverflow)},
      {"map count 2^64-1", "bbffffffffffffffff", error(Code::integerOverflow)},
      {"byte-string length 2^63", "5b8000000000000000", error(Code::integerOverflow)},
      {"text length 2^63", "7b8000000000000000", error(Code::integerOverflow)},
      {"length 2^63-1 is only over the limit", "5b7fffffffffffffff",
       error(Code::byteStringLimitExceeded)},
      {"non-shortest before overflow", "9b00000000ffffffff",
       error(Code::nonMinimalIntegerOrLength)},
      {"integers take all 64 bits", "1bffffffffffffffff", V::unsignedInteger(maxUInt64)},
      {"length within limits past the end", "4301", error(Code::unexpectedEnd)},
      {"argument bytes missing", "1901", error(Code::unexpectedEnd)},
      {"eight argument bytes missing", "1b00000001", error(Code::unexpectedEnd)},
      {"array element missing", "8200", error(Code::unexpectedEnd)},
      {"map value missing", "a100", error(Code::unexpectedEnd)},
      {"truncated tag reads no argument", "d8", error(Code::unsupportedMajorType, 6)},
      {"simple 24 reads no argument", "f818", error(Code::unsupportedSimpleValue, 24)},
      {"reserved 29 on a negative", "3d", error(Code::unsupportedSimpleValue, 29)},
      {"reserved 30 on a byte string", "5e", error(Code::unsupportedSimpleValue, 30)},
      {"reserved 28 on a text string", "7c", error(Code::unsupportedSimpleValue, 28)},
      {"reserved 29 on an array", "9d", error(Code::unsupportedSimpleValue, 29)},
      {"reserved 30 on a map", "be", error(Code::unsupportedSimpleValue, 30)},
      {"indefinite negative", "3f", error(Code::indefiniteLengthNotAllowed)},
      {"indefinite text", "7f", error(Code::indefiniteLengthNotAllowed)},
      {"indefinite map", "bf", error(Code::indefiniteLengthNotAllowed)},
      {"key type before key order", "a201f620f6", error(Code::mapKeyMustBeUnsignedInteger)},
      {"key checked as an item first", "a16261fff6", error(Code::invalidUTF8)},
      {"smaller key after larger", "a201f600f6", error(Code::mapKeysOutOfOrder)},
      {"longer key encoding first", "a21818f617f6", error(Code::mapKeysOutOfOrder)},
      {"same key in an inner map", "a100a100f6", V::map({{0, V::map({{0, V::null()}})}})},
      {"error inside a nested item", "8181811c", error(Code::unsupportedSimpleValue, 28)},
      {"trailing after a complete map", "a0f6", error(Code::trailingBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDecode(fromHex(c.hex), wide, c.expected);
  }
}

TEST(DeterministicCBOR, EncodesShortestHeadsAndOrdersMapKeys) {
  // The integer rows sit on both sides of each change of head size: 23 fits in the initial byte,
  // 24 to 255 take one more, up to 65535 two more, up to 2^32-1 four more, and 2^32 takes eight.
  // The same heads carry lengths, so a byte string of 24 starts with 58 18.
  const struct {
    const char* name;
    V value;
    std::string hex;
  } cases[] = {
      {"minus one", V::negative(0), "20"},
      {"map given out of order", V::map({{2, V::null()}, {1, V::null()}}), "a201f602f6"},
      {"map keys across head sizes", V::map({{256, V::null()}, {24, V::null()}, {23, V::null()}}),
       "a317f61818f6190100f6"},
      {"23", V::unsignedInteger(23), "17"},
      {"24", V::unsignedInteger(24), "1818"},
      {"255", V::unsignedInteger(255), "18ff"},
      {"256", V::unsignedInteger(256), "190100"},
      {"65535", V::unsignedInteger(65535), "19ffff"},
      {"65536", V::unsignedInteger(65536), "1a00010000"},
      {"2^32-1", V::unsignedInteger(0xFFFFFFFF), "1affffffff"},
      {"2^32", V::unsignedInteger(0x100000000), "1b0000000100000000"},
      {"byte string of 24", bytes(24, 0), "5818" + std::string(48, '0')},
      {"booleans and null", V::array({V::boolean(false), V::boolean(true), V::null()}), "83f4f5f6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = CBOR::encode(c.value, wide);
    EXPECT_EQ(lowercaseHex(encoded), c.hex);
    // Decoding the result again shows that the encoder's output is accepted by the decoder and
    // loses nothing.
    EXPECT_EQ(CBOR::decode(encoded, wide), c.value);
  }
}

TEST(DeterministicCBOR, SignedIntegersMapOntoUnsignedAndNegative) {
  // The two ends of the signed range matter most: the lowest value, -2^63, is stored as the
  // argument 2^63-1, because -1 - (2^63-1) = -2^63.
  const struct {
    std::int64_t value;
    V expected;
  } cases[] = {
      {0, V::unsignedInteger(0)},
      {-1, V::negative(0)},
      {std::numeric_limits<std::int64_t>::max(), V::unsignedInteger(0x7FFFFFFFFFFFFFFF)},
      {std::numeric_limits<std::int64_t>::min(), V::negative(0x7FFFFFFFFFFFFFFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Conversion is checked in both directions, from the integer to the value and back through
    // signedValue.
    EXPECT_EQ(V::signedInteger(c.value), c.expected);
    EXPECT_EQ(c.expected.signedValue(), c.value);
  }
  // Outside the signed 64-bit range: the caller's invalid-value case.
  EXPECT_EQ(V::unsignedInteger(0x8000000000000000).signedValue(), std::nullopt);
  // An argument of 2^63 means -2^63 - 1, one below the lowest signed 64-bit integer, so there is
  // no result.
  EXPECT_EQ(V::negative(0x8000000000000000).signedValue(), std::nullopt);
  EXPECT_EQ(V::negative(maxUInt64).signedValue(), std::nullopt);
}

// Texts are compared and encoded by their bytes: "é" precomposed (NFC) and as "e" with a
// combining acute accent (NFD) are canonically equivalent but different values.
TEST(DeterministicCBOR, CanonicallyEquivalentTextsStayDistinct) {
  // The single code point U+00E9, two bytes in UTF-8.
  const V composed = text("\xC3\xA9");
  // The letter e followed by U+0301, three bytes in UTF-8.
  const V decomposed = text("e\xCC\x81");
  EXPECT_NE(composed, decomposed);
  // The difference must also survive inside a container, where equality compares nested values.
  EXPECT_NE(V::map({{0, composed}}), V::map({{0, decomposed}}));
  const auto composedBytes = CBOR::encode(composed, wide);
  const auto decomposedBytes = CBOR::encode(decomposed, wide);
  // The head shows the byte length: 62 announces two bytes here, and 63 announces three for the
  // decomposed form.
  EXPECT_EQ(lowercaseHex(composedBytes), "62c3a9");
  EXPECT_EQ(lowercaseHex(decomposedBytes), "6365cc81");
  EXPECT_EQ(CBOR::decode(composedBytes, wide), composed);
  EXPECT_EQ(CBOR::decode(decomposedBytes, wide), decomposed);
  // Would fail if decoding normalised text, since both forms would then come out equal.
  EXPECT_NE(CBOR::decode(composedBytes, wide), CBOR::decode(decomposedBytes, wide));
}

TEST(DeterministicCBOR, TextMustBeUTF8BothWays) {
  // Rows hold the bare UTF-8 bytes; the loop adds the CBOR head. They sit on both sides of the
  // edges of well-formed text, such as ed 9f bf just below the surrogates and ee 80 80 just above
  // them.
  const struct {
    const char* name;
    const char* utf8Hex;
    bool valid;
  } cases[] = {
      {"ascii", "41", true},
      {"two bytes", "c3bc", true},
      {"three bytes", "e6b0b4", true},
      {"four bytes", "f0908591", true},
      {"last before surrogates", "ed9fbf", true},
      {"first after surrogates", "ee8080", true},
      {"largest code point", "f48fbfbf", true},
      {"noncharacter U+FFFF", "efbfbf", true},
      {"lone continuation", "80", false},
      {"overlong slash", "c0af", false},
      {"overlong two-byte lead c1", "c1bf", false},
      {"overlong three bytes", "e080af", false},
      {"overlong four bytes", "f08f8080", false},
      {"surrogate", "eda080", false},
      {"above U+10FFFF", "f4908080", false},
      {"lead f5", "f5808080", false},
      {"lead ff", "ff", false},
      {"truncated two-byte", "c3", false},
      {"truncated three-byte", "e282", false},
      {"missing continuation", "e28241", false},
      {"NUL is a character", "00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto content = fromHex(c.utf8Hex);
    auto input = content;
    // A text head for fewer than 24 bytes is 0x60 plus the length, so c3 bc becomes 62 c3 bc. The
    // longest row has four bytes, well within that form.
    input.insert(input.begin(), static_cast<std::uint8_t>(0x60 + content.size()));
    // Built from an iterator range so that the NUL row keeps its byte; a constructor taking a C
    // string would stop at it.
    const V value = text(std::string(content.begin(), content.end()));
    if (c.valid) {
      expectDecode(input, wide, value);
    } else {
      expectDecode(input, wide, error(Code::invalidUTF8));
      // expectDecode covers only decoding when an error is expected, so the refusal by encode is
      // tested separately.
      EXPECT_THAT([&] { CBOR::encode(value, wide); },
                  Throws<VorlakenCBORError>(Eq(error(Code::invalidUTF8))));
    }
  }
  // The text limit is tested before the content, on encode as on decode.
  auto limits = wide;
  // Two bytes against a limit of 1, and both are invalid UTF-8, so the error code tells which test
  // ran first.
  limits.maximumTextStringByteCount = 1;
  EXPECT_THAT([&] { CBOR::encode(text("\xFF\xFF"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::textStringLimitExceeded))));
  EXPECT_THAT([&] { CBOR::decode(fromHex("62ffff"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::textStringLimitExceeded))));
}

// Nested arrays: the innermost item lies at depth `depth`.
V nested(std::int64_t depth) {
  // Starts with the innermost 0 and wraps it once for each level: a depth of 2 gives 81 81 00, and
  // a depth of 0 gives the bare 00.
  V value = V::unsignedInteger(0);
  for (std::int64_t i = 0; i < depth; ++i) {
    value = V::array({std::move(value)});
  }
  return value;
}

V unsignedArray(std::int64_t count) {
  // An array of count zeros makes count + 1 items in all, since the array counts as one.
  return V::array(V::Array(static_cast<std::size_t>(count), V::unsignedInteger(0)));
}

V nullMap(std::int64_t count) {
  V::Map entries;
  // Keys run from 0 to count - 1, so they are distinct and the map has exactly count entries.
  for (std::int64_t key = 0; key < count; ++key) {
    entries.emplace(static_cast<std::uint64_t>(key), V::null());
  }
  return V::map(std::move(entries));
}

// A byte string whose whole encoding is `count` bytes (count 25 has no such form).
V encodedBytesOf(std::int64_t count) {
  // Up to 23 bytes of content take a one-byte head, so 24 encoded bytes hold 23. From 24 bytes of
  // content the head takes two, so 26 encoded bytes hold 24 and nothing adds up to 25.
  return bytes(static_cast<std::size_t>(count <= 24 ? count - 1 : count - 2));
}

// Each limit: a value that reaches it exactly passes, one that goes one past fails, on encode
// and on decode alike.
TEST(DeterministicCBOR, EveryLimitHoldsAtItsValueAndFailsOnePast) {
  const struct {
    const char* name;
    // A pointer to the member lets one loop tighten a different limit for each row.
    std::int64_t VorlakenCBORLimits::*field;
    // The smallest setting that counts as valid for this limit: 1 for encoded bytes and total
    // items, 0 for the rest.
    std::int64_t minimum;
    // Builds a value that measures exactly n against the limit of its row. For total items that is
    // an array of n - 1 elements, because the array itself is an item.
    V (*make)(std::int64_t);
    Code error;
  } cases[] = {
      {"encoded bytes", &VorlakenCBORLimits::maximumEncodedByteCount, 1, encodedBytesOf,
       Code::encodedByteLimitExceeded},
      {"byte string", &VorlakenCBORLimits::maximumByteStringByteCount, 0,
       [](std::int64_t n) { return bytes(static_cast<std::size_t>(n)); },
       Code::byteStringLimitExceeded},
      {"text string", &VorlakenCBORLimits::maximumTextStringByteCount, 0,
       [](std::int64_t n) { return text(std::string(static_cast<std::size_t>(n), 'a')); },
       Code::textStringLimitExceeded},
      {"array items", &VorlakenCBORLimits::maximumContainerItemCount, 0, unsignedArray,
       Code::containerItemLimitExceeded},
      {"map entries", &VorlakenCBORLimits::maximumContainerItemCount, 0, nullMap,
       Code::containerItemLimitExceeded},
      {"total items", &VorlakenCBORLimits::maximumTotalItemCount, 1,
       [](std::int64_t n) { return unsignedArray(n - 1); }, Code::totalItemLimitExceeded},
      {"depth", &VorlakenCBORLimits::maximumDepth, 0, nested, Code::depthLimitExceeded},
  };
  for (const auto& c : cases) {
    // Besides the smallest setting, 5 keeps lengths and counts in a one-byte head, while 30 is
    // past 23 and needs a longer one.
    for (const std::int64_t n : {c.minimum, std::int64_t{5}, std::int64_t{30}}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(n));
      // Everything else stays wide, so an error can come only from the limit that was lowered.
      auto limits = wide;
      limits.*c.field = n;
      const V atLimit = c.make(n);
      const auto encoded = CBOR::encode(atLimit, limits);
      EXPECT_EQ(CBOR::decode(encoded, limits), atLimit);

      const V pastLimit = c.make(n + 1);
      EXPECT_THAT([&] { CBOR::encode(pastLimit, limits); },
                  Throws<VorlakenCBORError>(Eq(error(c.error))));
      // Encoded with the wide limits, since the tight ones refuse to write it; the decoder then
      // meets well-formed bytes that are just one past its limit.
      const auto pastEncoded = CBOR::encode(pastLimit, wide);
      EXPECT_THAT([&] { CBOR::decode(pastEncoded, limits); },
                  Throws<VorlakenCBORError>(Eq(error(c.error))));
    }
  }
}

TEST(DeterministicCBOR, LimitEdgeCases) {
  auto limits = wide;
  // Lowered to 2 so that one map entry is already too much.
  limits.maximumTotalItemCount = 2;
  // {0: 1} is three items: the map, its key and its value.
  EXPECT_THAT(
      [&] {
        CBOR::encode(V::map({{0, V::unsignedInteger(1)}}), limits);
      },
      Throws<VorlakenCBORError>(Eq(error(Code::totalItemLimitExceeded))));
  EXPECT_THAT([&] { CBOR::decode(fromHex("a10001"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::totalItemLimitExceeded))));

  limits = wide;
  // With a depth of 0 only the root is allowed. A scalar or an empty array passes, as nothing lies
  // below it, but 81 00 has an element at depth 1.
  limits.maximumDepth = 0;
  EXPECT_EQ(CBOR::decode(fromHex("00"), limits), V::unsignedInteger(0));
  EXPECT_EQ(CBOR::decode(fromHex("80"), limits), V::array({}));
  EXPECT_EQ(lowercaseHex(CBOR::encode(V::array({}), limits)), "80");
  EXPECT_THAT([&] { CBOR::decode(fromHex("8100"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::depthLimitExceeded))));
  // The depth of the missing element is checked before the input runs out.
  EXPECT_THAT([&] { CBOR::decode(fromHex("81"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::depthLimitExceeded))));

  limits = wide;
  // The inputs that follow are single heads declaring a size of 5 with nothing behind them.
  // Reporting the limit rather than an unexpected end shows that the declared size is judged
  // first.
  limits.maximumByteStringByteCount = 4;
  limits.maximumTextStringByteCount = 4;
  limits.maximumContainerItemCount = 4;
  // Declared lengths are refused before any content is looked for.
  EXPECT_THAT([&] { CBOR::decode(fromHex("45"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::byteStringLimitExceeded))));
  EXPECT_THAT([&] { CBOR::decode(fromHex("65"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::textStringLimitExceeded))));
  EXPECT_THAT([&] { CBOR::decode(fromHex("85"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::containerItemLimitExceeded))));
  EXPECT_THAT([&] { CBOR::decode(fromHex("a5"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::containerItemLimitExceeded))));
  // A text string is limited by its UTF-8 bytes: two characters, four bytes.
  limits.maximumTextStringByteCount = 3;
  EXPECT_THAT([&] { CBOR::encode(text("\xC3\xA9\xC3\xA9"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::textStringLimitExceeded))));
  EXPECT_THAT([&] { CBOR::decode(fromHex("64c3a9c3a9"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::textStringLimitExceeded))));

  // An overlong input is refused without being parsed (these bytes are not CBOR at all).
  limits = wide;
  // Three bytes are refused for their number alone. Two bytes pass that test and are parsed, so
  // the first ff raises its own error with payload 31.
  limits.maximumEncodedByteCount = 2;
  EXPECT_THAT([&] { CBOR::decode(fromHex("ffffff"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::encodedByteLimitExceeded))));
  EXPECT_THAT([&] { CBOR::decode(fromHex("ffff"), limits); },
              Throws<VorlakenCBORError>(Eq(error(Code::unsupportedSimpleValue, 31))));
  // An encoding grows past the limit inside a container.
  EXPECT_THAT(
      [&] {
        // The encoding would be 82 01 02. After the first element there are two bytes, which still
        // fits; the second makes three, and the throw comes from within the nested append.
        CBOR::encode(uints({1, 2}), limits);
      },
      Throws<VorlakenCBORError>(Eq(error(Code::encodedByteLimitExceeded))));
}

TEST(DeterministicCBOR, InvalidLimitsAreRefusedBeforeAnythingElse) {
  constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
  // Each row but the last has a single limit one below its lowest valid setting, so every part of
  // the check has to work by itself.
  const struct {
    const char* name;
    VorlakenCBORLimits limits;
  } cases[] = {
      {"encoded bytes 0", {0, 64, 64, 8, 16, 4}},
      {"byte string -1", {64, -1, 64, 8, 16, 4}},
      {"text string -1", {64, 64, -1, 8, 16, 4}},
      {"container -1", {64, 64, 64, -1, 16, 4}},
      {"total items 0", {64, 64, 64, 8, 0, 4}},
      {"depth -1", {64, 64, 64, 8, 16, -1}},
      {"all at the smallest value", {smallest, smallest, smallest, smallest, smallest, smallest}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These inputs would otherwise end in different ways: one is a valid zero, the others would
    // raise errors of their own. Getting invalidLimits for all of them shows that the limits are
    // judged before the input.
    for (const char* input : {"", "00", "ff", "ffffffffffffffffffff"}) {
      EXPECT_THAT([&] { CBOR::decode(fromHex(input), c.limits); },
                  Throws<VorlakenCBORError>(Eq(error(Code::invalidLimits))));
    }
    EXPECT_THAT([&] { CBOR::encode(V::null(), c.limits); },
                Throws<VorlakenCBORError>(Eq(error(Code::invalidLimits))));
    // A tree 100 levels deep would exceed the depth of any row here, yet the bad limits must be
    // reported instead.
    EXPECT_THAT([&] { CBOR::encode(nested(100), c.limits); },
                Throws<VorlakenCBORError>(Eq(error(Code::invalidLimits))));
  }
  // Every limit at its bound is valid.
  constexpr VorlakenCBORLimits smallestValid{1, 0, 0, 0, 1, 0};
  // f6 is one byte, one item and depth 0, so it just fits.
  EXPECT_EQ(CBOR::decode(fromHex("f6"), smallestValid), V::null());
  // An empty array fits a container limit of 0, and its encoding is the single byte 80.
  EXPECT_EQ(lowercaseHex(CBOR::encode(V::array({}), smallestValid)), "80");
}

TEST(DeterministicCBOR, LimitPresets) {
  // The fields stand in this order: encoded bytes, byte-string bytes, text-string bytes, container
  // items, total items, depth.
  EXPECT_EQ(VorlakenCBORLimits::formatHeader, (VorlakenCBORLimits{4096, 64, 256, 32, 128, 4}));
  EXPECT_EQ(VorlakenCBORLimits::authenticatedData, (VorlakenCBORLimits{4096, 64, 256, 16, 32, 2}));
  // The argument is raised to at least 16 and cut to at most 16777216, and the encoded size is
  // that result plus 1024: 17 gives 1041, while 20000000 is cut and gives 16777216 + 1024 =
  // 16778240. The remaining four limits do not depend on it.
  const struct {
    std::int64_t argument;
    VorlakenCBORLimits expected;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), {1040, 16, 256, 8, 16, 2}},
      {-1, {1040, 16, 256, 8, 16, 2}},
      {0, {1040, 16, 256, 8, 16, 2}},
      {16, {1040, 16, 256, 8, 16, 2}},
      {17, {1041, 17, 256, 8, 16, 2}},
      {100, {1124, 100, 256, 8, 16, 2}},
      {16'777'216, {16'778'240, 16'777'216, 256, 8, 16, 2}},
      {20'000'000, {16'778'240, 16'777'216, 256, 8, 16, 2}},
      {std::numeric_limits<std::int64_t>::max(), {16'778'240, 16'777'216, 256, 8, 16, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(VorlakenCBORLimits::sealedFrame(c.argument), c.expected);
  }
}

// The examples of RFC 8949 Appendix A. Those the profile keeps decode to their value and
// re-encode to the same bytes; the others fail with the error their first refused head gives.
TEST(DeterministicCBOR, RFC8949AppendixAExamples) {
  // Floats, tags and indefinite forms fail on their initial byte, so the payload comes from that
  // byte: f9, fa and fb give 25, 26 and 27, and f8 ff gives 24 rather than 255. Where the refused
  // head lies deeper, as in 83 01 82 02 03 9f ..., the items before it decode normally first. Text
  // keys are complete, valid items, so they fail only once their type is checked.
  const DecodeCase cases[] = {
      {"0", "00", V::unsignedInteger(0)},
      {"1", "01", V::unsignedInteger(1)},
      {"10", "0a", V::unsignedInteger(10)},
      {"23", "17", V::unsignedInteger(23)},
      {"24", "1818", V::unsignedInteger(24)},
      {"25", "1819", V::unsignedInteger(25)},
      {"100", "1864", V::unsignedInteger(100)},
      {"1000", "1903e8", V::unsignedInteger(1000)},
      {"1000000", "1a000f4240", V::unsignedInteger(1000000)},
      {"1000000000000", "1b000000e8d4a51000", V::unsignedInteger(1000000000000)},
      {"18446744073709551615", "1bffffffffffffffff", V::unsignedInteger(maxUInt64)},
      {"bignum 2^64", "c249010000000000000000", error(Code::unsupportedMajorType, 6)},
      {"-18446744073709551616", "3bffffffffffffffff", V::negative(maxUInt64)},
      {"bignum -2^64-1", "c349010000000000000000", error(Code::unsupportedMajorType, 6)},
      {"-1", "20", V::negative(0)},
      {"-10", "29", V::negative(9)},
      {"-100", "3863", V::negative(99)},
      {"-1000", "3903e7", V::negative(999)},
      {"0.0", "f90000", error(Code::unsupportedSimpleValue, 25)},
      {"-0.0", "f98000", error(Code::unsupportedSimpleValue, 25)},
      {"1.0", "f93c00", error(Code::unsupportedSimpleValue, 25)},
      {"1.1", "fb3ff199999999999a", error(Code::unsupportedSimpleValue, 27)},
      {"1.5", "f93e00", error(Code::unsupportedSimpleValue, 25)},
      {"65504.0", "f97bff", error(Code::unsupportedSimpleValue, 25)},
      {"100000.0", "fa47c35000", error(Code::unsupportedSimpleValue, 26)},
      {"3.4028234663852886e+38", "fa7f7fffff", error(Code::unsupportedSimpleValue, 26)},
      {"1.0e+300", "fb7e37e43c8800759c", error(Code::unsupportedSimpleValue, 27)},
      {"5.960464477539063e-8", "f90001", error(Code::unsupportedSimpleValue, 25)},
      {"0.00006103515625", "f90400", error(Code::unsupportedSimpleValue, 25)},
      {"-4.0", "f9c400", error(Code::unsupportedSimpleValue, 25)},
      {"-4.1", "fbc010666666666666", error(Code::unsupportedSimpleValue, 27)},
      {"Infinity half", "f97c00", error(Code::unsupportedSimpleValue, 25)},
      {"NaN half", "f97e00", error(Code::unsupportedSimpleValue, 25)},
      {"-Infinity half", "f9fc00", error(Code::unsupportedSimpleValue, 25)},
      {"Infinity single", "fa7f800000", error(Code::unsupportedSimpleValue, 26)},
      {"NaN single", "fa7fc00000", error(Code::unsupportedSimpleValue, 26)},
      {"-Infinity single", "faff800000", error(Code::unsupportedSimpleValue, 26)},
      {"Infinity double", "fb7ff0000000000000", error(Code::unsupportedSimpleValue, 27)},
      {"NaN double", "fb7ff8000000000000", error(Code::unsupportedSimpleValue, 27)},
      {"-Infinity double", "fbfff0000000000000", error(Code::unsupportedSimpleValue, 27)},
      {"false", "f4", V::boolean(false)},
      {"true", "f5", V::boolean(true)},
      {"null", "f6", V::null()},
      {"undefined", "f7", error(Code::unsupportedSimpleValue, 23)},
      {"simple(16)", "f0", error(Code::unsupportedSimpleValue, 16)},
      {"simple(255)", "f8ff", error(Code::unsupportedSimpleValue, 24)},
      {"tag 0 date text", "c074323031332d30332d32315432303a30343a30305a",
       error(Code::unsupportedMajorType, 6)},
      {"tag 1 integer time", "c11a514b67b0", error(Code::unsupportedMajorType, 6)},
      {"tag 1 float time", "c1fb41d452d9ec200000", error(Code::unsupportedMajorType, 6)},
      {"tag 23", "d74401020304", error(Code::unsupportedMajorType, 6)},
      {"tag 24", "d818456449455446", error(Code::unsupportedMajorType, 6)},
      {"tag 32", "d82076687474703a2f2f7777772e6578616d706c652e636f6d",
       error(Code::unsupportedMajorType, 6)},
      {"h''", "40", V::byteString(std::vector<std::uint8_t>{})},
      {"h'01020304'", "4401020304", V::byteString(fromHex("01020304"))},
      {"\"\"", "60", text("")},
      {"\"a\"", "6161", text("a")},
      {"\"IETF\"", "6449455446", text("IETF")},
      {"quote and backslash", "62225c", text("\"\\")},
      {"u-umlaut", "62c3bc", text("\xC3\xBC")},
      {"water", "63e6b0b4", text("\xE6\xB0\xB4")},
      {"U+10151", "64f0908591", text("\xF0\x90\x85\x91")},
      {"[]", "80", V::array({})},
      {"[1, 2, 3]", "83010203", uints({1, 2, 3})},
      {"[1, [2, 3], [4, 5]]", "8301820203820405",
       V::array({V::unsignedInteger(1), uints({2, 3}), uints({4, 5})})},
      {"[1 ... 25]", "98190102030405060708090a0b0c0d0e0f101112131415161718181819",
       uints({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
              14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25})},
      {"{}", "a0", V::map({})},
      {"{1: 2, 3: 4}", "a201020304",
       V::map({{1, V::unsignedInteger(2)}, {3, V::unsignedInteger(4)}})},
      {"text keys", "a26161016162820203", error(Code::mapKeyMustBeUnsignedInteger)},
      {"text key in a nested map", "826161a161626163", error(Code::mapKeyMustBeUnsignedInteger)},
      {"five text keys", "a56161614161626142616361436164614461656145",
       error(Code::mapKeyMustBeUnsignedInteger)},
      {"indefinite byte string", "5f42010243030405ff", error(Code::indefiniteLengthNotAllowed)},
      {"indefinite text", "7f657374726561646d696e67ff", error(Code::indefiniteLengthNotAllowed)},
      {"[_ ]", "9fff", error(Code::indefiniteLengthNotAllowed)},
      {"[_ 1, [2, 3], [_ 4, 5]]", "9f018202039f0405ffff", error(Code::indefiniteLengthNotAllowed)},
      {"[_ 1, [2, 3], [4, 5]]", "9f01820203820405ff", error(Code::indefiniteLengthNotAllowed)},
      {"[1, [2, 3], [_ 4, 5]]", "83018202039f0405ff", error(Code::indefiniteLengthNotAllowed)},
      {"[1, [_ 2, 3], [4, 5]]", "83019f0203ff820405", error(Code::indefiniteLengthNotAllowed)},
      {"[_ 1 ... 25]", "9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
       error(Code::indefiniteLengthNotAllowed)},
      {"{_ \"a\": 1, \"b\": [_ 2, 3]}", "bf61610161629f0203ffff",
       error(Code::indefiniteLengthNotAllowed)},
      {"[\"a\", {_ \"b\": \"c\"}]", "826161bf61626163ff", error(Code::indefiniteLengthNotAllowed)},
      {"{_ \"Fun\": true, \"Amt\": -2}", "bf6346756ef563416d7421ff",
       error(Code::indefiniteLengthNotAllowed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDecode(fromHex(c.hex), wide, c.expected);
  }
}

// The same values with longer heads than they need: every one is refused.
TEST(DeterministicCBOR, NonShortestHeadsAreRefused) {
  // The rows cover integers, negatives, lengths and counts, since all of them take their number
  // from the same reader. 38 17 is argument 23, meaning -24, which fits in the initial byte as 37.
  // The last two rows put the fault in a map key and in a second array element.
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"0 in one byte", "1800"},
      {"23 in one byte", "1817"},
      {"0 in two bytes", "190000"},
      {"255 in two bytes", "1900ff"},
      {"0 in four bytes", "1a00000000"},
      {"65535 in four bytes", "1a0000ffff"},
      {"0 in eight bytes", "1b0000000000000000"},
      {"2^32-1 in eight bytes", "1b00000000ffffffff"},
      {"-1 in one byte", "3800"},
      {"-24 in one byte", "3817"},
      {"-256 in two bytes", "3900ff"},
      {"-65536 in four bytes", "3a0000ffff"},
      {"-2^32 in eight bytes", "3b00000000ffffffff"},
      {"empty byte string, length in one byte", "5800"},
      {"empty byte string, length in two bytes", "590000"},
      {"empty text, length in one byte", "7800"},
      {"one-character text, length in four bytes", "7a0000000161"},
      {"empty array, count in one byte", "9800"},
      {"empty array, count in eight bytes", "9b0000000000000000"},
      {"empty map, count in one byte", "b800"},
      {"map key 0 in one byte", "a11800f6"},
      {"non-shortest inside an array", "82001817"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDecode(fromHex(c.hex), wide, error(Code::nonMinimalIntegerOrLength));
  }
}

TEST(DeterministicCBOR, WipeZeroesEveryStringPayload) {
  // The contents are all non-zero, and they sit directly in an array and inside a nested map, so a
  // wipe that did not descend would leave something visible.
  V value = V::array({bytes(4, 0x11), text("key"), V::map({{0, bytes(2, 0x22)}})});
  value.wipe();
  // Text of three letters becomes three NUL bytes: the length, the nesting and the map key 0 are
  // unchanged.
  EXPECT_EQ(value, V::array({bytes(4, 0), text(std::string(3, '\0')), V::map({{0, bytes(2, 0)}})}));
}

// Random mutations of valid encodings: the decoder either refuses with a VorlakenCBORError or
// accepts bytes that re-encode to exactly themselves. Anything else (a crash, another exception,
// a sanitizer report) fails the test.
TEST(DeterministicCBOR, SeededMutationsNeverCrashAndAcceptOnlyCanonicalInput) {
  const std::vector<std::uint8_t> identifier(16, 0x5A);
  // The mutations start from valid encodings, because random bytes would mostly fail on the first
  // head. The seeds include two encoded backup records, a map shaped like a small sealed frame,
  // and an array mixing extreme integers, nesting and multi-byte text.
  std::vector<std::vector<std::uint8_t>> seeds{
      VorlakenBackupFormatHeaderV1(identifier).encoded(),
      VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1::packIndex, identifier,
                                        identifier, identifier, 0xFFFFFFFFFFFFFFFF)
          .encoded(),
      CBOR::encode(V::map({{0, text("com.vorlaken.backup.sealed-frame.v1")},
                           {1, text("aes-256-gcm")},
                           {2, bytes(12)},
                           {3, bytes(40)},
                           {4, bytes(16)},
                           {5, V::unsignedInteger(40)}}),
                   wide),
      CBOR::encode(V::array({V::negative(maxUInt64), V::unsignedInteger(maxUInt64),
                             V::map({{1, V::array({V::boolean(true), V::null()})},
                                     {300, text("\xE6\xB0\xB4")}}),
                             nested(6), V::negative(255)}),
                   wide),
  };
  // Adds a few short encodings that also appear in the table of RFC examples above.
  for (const char* hex : {"8301820203820405", "a201020304", "64f0908591", "1b000000e8d4a51000",
                          "98190102030405060708090a0b0c0d0e0f101112131415161718181819"}) {
    seeds.push_back(fromHex(hex));
  }
  // Small enough that mutated lengths and counts often hit a limit rather than the end.
  constexpr VorlakenCBORLimits limits{512, 128, 128, 32, 256, 8};
  constexpr std::uint8_t interesting[] = {0x00, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1f,
                                          0x3b, 0x5b, 0x7b, 0x9b, 0xbb, 0xdf, 0xf7, 0xff};

  // The seed is fixed and the standard defines this generator's output, so a run repeats exactly
  // and the iteration number in a failure message is enough to find the input again.
  std::mt19937_64 random(0x766F726C616B656EULL);
  auto below = [&random](std::size_t bound) {
    // Plain modulo rather than a standard distribution, whose results may differ between
    // libraries. The bound must not be 0, and callers guard against an empty input for that
    // reason.
    return static_cast<std::size_t>(random() % static_cast<std::uint64_t>(bound));
  };
  std::size_t accepted = 0;
  for (int iteration = 0; iteration < 100'000; ++iteration) {
    // A copy, so the mutations do not build up in the seed from one iteration to the next.
    auto input = seeds[below(seeds.size())];
    // One to three changes: few enough that much of the valid structure remains around them.
    const std::size_t mutationCount = 1 + below(3);
    for (std::size_t m = 0; m < mutationCount; ++m) {
      // An empty input, possible after a removal or a cut, gets position 0. The branches that read
      // or erase a byte skip it, while an insertion at 0 still works.
      const std::size_t at = input.empty() ? 0 : below(input.size());
      switch (below(6)) {
        case 0:
          if (!input.empty()) {
            // Flips one bit, which may change a major type, a length or a piece of content.
            input[at] ^= static_cast<std::uint8_t>(1U << below(8));
          }
          break;
        case 1:
          if (!input.empty()) {
            input[at] = interesting[below(std::size(interesting))];
          }
          break;
        case 2:
          // Inserts one random byte, so whatever follows shifts by one against the declared
          // lengths.
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(random()));
          break;
        case 3:
          if (!input.empty()) {
            // Removes one byte, which leaves a declared length or count one short.
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
          }
          break;
        case 4:
          // Cuts the input off before this position, to exercise the checks for an unexpected end.
          input.resize(at);
          break;
        default:
          if (!input.empty()) {
            // Between 1 and 8 bytes, and no more than remain from this position, so the slice
            // stays inside the input. With 3 bytes left, the length is 1 to 3.
            const std::size_t length = 1 + below(std::min<std::size_t>(8, input.size() - at));
            // Copied out first, because a vector may not be given iterators into itself as the
            // range to insert.
            const std::vector<std::uint8_t> slice(
                input.begin() + static_cast<std::ptrdiff_t>(at),
                input.begin() + static_cast<std::ptrdiff_t>(at + length));
            // The bound is size + 1 so that the slice may also land at the very end.
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)),
                         slice.begin(), slice.end());
          }
          break;
      }
    }
    try {
      const V value = CBOR::decode(input, limits);
      // Counted as soon as decoding succeeds, for the check after the loop.
      ++accepted;
      // Encoding under the same limits must give back the mutated bytes themselves; a difference
      // would mean that the decoder took a second form of the same value. ASSERT_EQ ends the test
      // at the first such input.
      ASSERT_EQ(lowercaseHex(CBOR::encode(value, limits)), lowercaseHex(input))
          << "iteration " << iteration;
    } catch (const VorlakenCBORError&) {
    }
  }
  // Some mutations keep the input valid; if none did, the test would show nothing.
  EXPECT_GT(accepted, 0U);
}

}  // namespace
}  // namespace vorlaken
