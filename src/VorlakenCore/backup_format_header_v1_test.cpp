/*
 * Tests the backup header codec by round trip and by refusal. A literal map of the twelve fields
 * serves as the reference: valid headers must encode to the same bytes, and each refusal case
 * edits a fresh copy of it, encodes the copy under wider limits and hands the bytes to decode(). A
 * second table damages the encoded bytes directly, for faults that cannot be expressed as a map.
 * Expected errors come from two layers, the CBOR reader and the header checks, and each case
 * states which one must answer.
 */
#include "VorlakenCore/backup_format_header_v1.h"

#include <algorithm>
#include <functional>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCore/hex.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;
using Header = VorlakenBackupFormatHeaderV1;
using HeaderError = VorlakenBackupFormatHeaderV1Error;
using HeaderCode = VorlakenBackupFormatHeaderV1ErrorCode;
using CBORCode = VorlakenCBORErrorCode;
using V = VorlakenCBORValue;

// Lets a fault reach the header checks even where it breaks the header's own CBOR limits.
constexpr VorlakenCBORLimits wide{1 << 16, 1 << 12, 1 << 12, 64, 4096, 64};

V text(const char* s) { return V::textString(s); }

// The values are written as literals and not taken from the format constants, so an accidental
// change to a constant makes the comparison in the round-trip test fail.
V::Map validMap() {
  return {
      {0, V::byteString(testkit::bytesOf("VORLAKEN"))},
      {1, text("com.vorlaken.backup.v1")},
      {2, text("com.vorlaken.backup.header.v1")},
      {3, V::unsignedInteger(1)},
      {4, V::unsignedInteger(1)},
      {5, V::byteString(sequentialBytes(0x40, 16))},
      {6, text("com.vorlaken.backup.algorithm-suite.v1")},
      {7, text("hybrid")},
      {8, V::unsignedInteger(16'777'216)},
      {9, V::unsignedInteger(67'108'864)},
      {10, V::unsignedInteger(32)},
      {11, V::unsignedInteger(16'777'216)},
  };
}

TEST(BackupFormatHeaderV1, RoundTripsAnyIdentifierIn159Bytes) {
  // Besides two patterned identifiers, the list holds all 0xFF and all zero, which shows that no
  // identifier value is reserved as long as it has 16 bytes.
  for (const auto& identifier :
       {sequentialBytes(0, 16), std::vector<std::uint8_t>(16, 0xFF), std::vector<std::uint8_t>(16),
        testkit::fromHex("8e2d0c6a51f0b3e4a7c9d2105f6e8b3a")}) {
    SCOPED_TRACE(lowercaseHex(identifier));
    const Header header(identifier);
    const auto encoded = header.encoded();
    // The map head takes 1 byte. With their keys, the fields from 0 to 11 take 10, 24, 32, 2, 2,
    // 18, 41, 8, 6, 6, 3 and 6 bytes, which adds up to 159.
    ASSERT_EQ(encoded.size(), 159U);
    EXPECT_EQ(encoded, VorlakenDeterministicCBOR::encode(V::map([&] {
                                                           auto map = validMap();
                                                           map.at(5) = V::byteString(identifier);
                                                           return map;
                                                         }()),
                                                         VorlakenCBORLimits::formatHeader));
    // The identifier follows key 5 and its byte-string head.
    EXPECT_EQ(encoded[71], 0x05);
    // Offset 71 is the map head plus keys 0 to 4: 1 + 10 + 24 + 32 + 2 + 2. The byte checked here
    // is 0x40 for a byte string plus its length of 16, so the content starts at 73.
    EXPECT_EQ(encoded[72], 0x50);
    EXPECT_TRUE(std::equal(identifier.begin(), identifier.end(), encoded.begin() + 73));
    const Header decoded = Header::decode(encoded);
    EXPECT_EQ(decoded, header);
    EXPECT_EQ(decoded.packageIdentifier(), identifier);
    // Encoding the decoded header again must reproduce the input, which shows that nothing
    // variable was lost in decoding.
    EXPECT_EQ(decoded.encoded(), encoded);
  }
}

TEST(BackupFormatHeaderV1, InitialiserNeedsSixteenBytes) {
  // The counts cover empty input, one byte on either side of 16, and twice the size.
  for (const std::size_t count : {0U, 15U, 17U, 32U}) {
    SCOPED_TRACE(count);
    EXPECT_THAT([&] { Header(std::vector<std::uint8_t>(count)); },
                Throws<HeaderError>(Eq(HeaderError(HeaderCode::invalidPackageIdentifier))));
  }
}

using Expected = std::variant<HeaderError, VorlakenCBORError>;

// Checks the exception's type and its full value, including any key or version it carries. The
// variant has two alternatives, so when it does not hold a header error the CBOR error can be
// taken without another test.
void expectRefused(const std::vector<std::uint8_t>& bytes, const Expected& expected) {
  if (const auto* error = std::get_if<HeaderError>(&expected)) {
    EXPECT_THAT([&] { Header::decode(bytes); }, Throws<HeaderError>(Eq(*error)));
  } else {
    EXPECT_THAT([&] { Header::decode(bytes); },
                Throws<VorlakenCBORError>(Eq(std::get<VorlakenCBORError>(expected))));
  }
}

// One change to a valid header map per case; where several fields are wrong at once, the case
// shows which check runs first.
TEST(BackupFormatHeaderV1, DecodeRefusesEachFaultInKeyOrder) {
  // Rows with two faults expect the error of the lower key. V::negative(n) stands for -1 - n, so
  // V::negative(1) is version -2 and V::negative(0) is -1; both are type errors, because the
  // fields must be unsigned.
  const struct {
    const char* name;
    // Each lambda has its own type, and std::function lets them share one array.
    std::function<void(V::Map&)> change;
    Expected expected;
  } cases[] = {
      {"key 12 as well", [](V::Map& m) { m.emplace(12, V::null()); },
       HeaderError(HeaderCode::invalidFieldSet)},
      {"key 11 missing", [](V::Map& m) { m.erase(11); }, HeaderError(HeaderCode::invalidFieldSet)},
      {"key 0 replaced by key 12",
       [](V::Map& m) {
         // Removing one key and adding another keeps the count at twelve, so only the test of the
         // largest key can catch this case.
         m.erase(0);
         m.emplace(12, V::null());
       },
       HeaderError(HeaderCode::invalidFieldSet)},
      {"missing key and wrong magic",
       [](V::Map& m) {
         // Eleven keys remain and the magic is wrong too. The key set is judged before any field
         // is read, so the magic is not reported.
         m.erase(4);
         m.at(0) = V::byteString(testkit::bytesOf("VORLAKEM"));
       },
       HeaderError(HeaderCode::invalidFieldSet)},
      {"magic as text", [](V::Map& m) { m.at(0) = text("VORLAKEN"); },
       HeaderError(HeaderCode::invalidFieldType, 0)},
      {"wrong magic", [](V::Map& m) { m.at(0) = V::byteString(testkit::bytesOf("VORLAKEM")); },
       HeaderError(HeaderCode::invalidMagic)},
      {"magic with a ninth byte",
       [](V::Map& m) {
         // The explicit length of 9 is needed: built from the literal alone, the view would stop
         // at the zero byte and hold the valid eight-byte magic.
         m.at(0) = V::byteString(testkit::bytesOf(std::string_view("VORLAKEN\0", 9)));
       },
       HeaderError(HeaderCode::invalidMagic)},
      {"wrong magic and wrong version",
       [](V::Map& m) {
         // Also shows that the comparison is case-sensitive.
         m.at(0) = V::byteString(testkit::bytesOf("vorlaken"));
         m.at(3) = V::unsignedInteger(2);
       },
       HeaderError(HeaderCode::invalidMagic)},
      {"format identifier as bytes",
       [](V::Map& m) { m.at(1) = V::byteString(testkit::bytesOf("com.vorlaken.backup.v1")); },
       HeaderError(HeaderCode::invalidFieldType, 1)},
      {"format identifier v2", [](V::Map& m) { m.at(1) = text("com.vorlaken.backup.v2"); },
       HeaderError(HeaderCode::unsupportedFormatIdentifier)},
      {"format identifier with a trailing space",
       [](V::Map& m) { m.at(1) = text("com.vorlaken.backup.v1 "); },
       HeaderError(HeaderCode::unsupportedFormatIdentifier)},
      {"schema as null", [](V::Map& m) { m.at(2) = V::null(); },
       HeaderError(HeaderCode::invalidFieldType, 2)},
      {"other schema", [](V::Map& m) { m.at(2) = text("com.vorlaken.backup.commit.v1"); },
       HeaderError(HeaderCode::unsupportedHeaderSchema)},
      {"version 2", [](V::Map& m) { m.at(3) = V::unsignedInteger(2); },
       HeaderError(HeaderCode::unsupportedFormatVersion, 2)},
      {"version 0", [](V::Map& m) { m.at(3) = V::unsignedInteger(0); },
       HeaderError(HeaderCode::unsupportedFormatVersion, 0)},
      {"version as the text 1", [](V::Map& m) { m.at(3) = text("1"); },
       HeaderError(HeaderCode::invalidFieldType, 3)},
      {"version -2", [](V::Map& m) { m.at(3) = V::negative(1); },
       HeaderError(HeaderCode::invalidFieldType, 3)},
      {"reader version 0", [](V::Map& m) { m.at(4) = V::unsignedInteger(0); },
       HeaderError(HeaderCode::unsupportedMinimumReaderVersion, 0)},
      {"reader version 2^64-1 and a short identifier",
       [](V::Map& m) {
         // The largest 64-bit value has to come back unchanged in the error, and key 4 is reported
         // before the short identifier at key 5.
         m.at(4) = V::unsignedInteger(0xFFFFFFFFFFFFFFFF);
         m.at(5) = V::byteString(sequentialBytes(0, 15));
       },
       HeaderError(HeaderCode::unsupportedMinimumReaderVersion, 0xFFFFFFFFFFFFFFFF)},
      {"reader version as a boolean", [](V::Map& m) { m.at(4) = V::boolean(true); },
       HeaderError(HeaderCode::invalidFieldType, 4)},
      {"15-byte identifier", [](V::Map& m) { m.at(5) = V::byteString(sequentialBytes(0, 15)); },
       HeaderError(HeaderCode::invalidPackageIdentifier)},
      {"17-byte identifier and wrong suite",
       [](V::Map& m) {
         // The length is checked when key 5 is reached. If that were left to the constructor at
         // the end of decode(), the wrong suite would be reported instead.
         m.at(5) = V::byteString(sequentialBytes(0, 17));
         m.at(6) = text("other");
       },
       HeaderError(HeaderCode::invalidPackageIdentifier)},
      {"identifier as text", [](V::Map& m) { m.at(5) = text("0123456789abcdef"); },
       HeaderError(HeaderCode::invalidFieldType, 5)},
      {"suite as an array", [](V::Map& m) { m.at(6) = V::array({}); },
       HeaderError(HeaderCode::invalidFieldType, 6)},
      {"other suite", [](V::Map& m) { m.at(6) = text("com.vorlaken.backup.algorithm-suite.v2"); },
       HeaderError(HeaderCode::unsupportedAlgorithmSuite)},
      {"layout capitalised and a wrong limit",
       [](V::Map& m) {
         // The layout text at key 7 is compared before the limits that start at key 8.
         m.at(7) = text("Hybrid");
         m.at(8) = V::unsignedInteger(1);
       },
       HeaderError(HeaderCode::unsupportedLayout)},
      {"layout as a number", [](V::Map& m) { m.at(7) = V::unsignedInteger(0); },
       HeaderError(HeaderCode::invalidFieldType, 7)},
      {"key 8 one more", [](V::Map& m) { m.at(8) = V::unsignedInteger(16'777'217); },
       HeaderError(HeaderCode::incompatibleLayoutLimit, 8)},
      {"key 9 as bytes", [](V::Map& m) { m.at(9) = V::byteString(sequentialBytes(0, 4)); },
       HeaderError(HeaderCode::invalidFieldType, 9)},
      {"key 9 wrong and key 10 of the wrong type",
       [](V::Map& m) {
         // A wrong value at key 9 is reported before the wrong type at key 10, so each field is
         // checked for type and value before the next one is read. The types are not all checked
         // up front.
         m.at(9) = V::unsignedInteger(0);
         m.at(10) = text("32");
       },
       HeaderError(HeaderCode::incompatibleLayoutLimit, 9)},
      {"key 10 holding 33", [](V::Map& m) { m.at(10) = V::unsignedInteger(33); },
       HeaderError(HeaderCode::incompatibleLayoutLimit, 10)},
      {"key 11 holding -1", [](V::Map& m) { m.at(11) = V::negative(0); },
       HeaderError(HeaderCode::invalidFieldType, 11)},
      {"key 11 holding the packed limit's neighbour",
       [](V::Map& m) { m.at(11) = V::unsignedInteger(67'108'864); },
       HeaderError(HeaderCode::incompatibleLayoutLimit, 11)},
      // Faults the CBOR limits of the header catch before any header check.
      {"65-byte identifier", [](V::Map& m) { m.at(5) = V::byteString(sequentialBytes(0, 65)); },
       VorlakenCBORError(CBORCode::byteStringLimitExceeded)},
      {"deeply nested layout",
       [](V::Map& m) { m.at(7) = V::array({V::array({V::array({V::array({V::null()})})})}); },
       VorlakenCBORError(CBORCode::depthLimitExceeded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = validMap();
    c.change(map);
    // Encoding happens here, before the matcher runs, so it has to succeed even for a header that
    // decode() must refuse. The wide limits allow that for the 65-byte identifier and the nested
    // arrays, and decode() then applies the header's own limits.
    expectRefused(VorlakenDeterministicCBOR::encode(V::map(std::move(map)), wide), c.expected);
  }
}

TEST(BackupFormatHeaderV1, DecodeRefusesNonHeaderBytes) {
  const auto valid = Header(sequentialBytes(0, 16)).encoded();
  auto withTrailingByte = valid;
  withTrailingByte.push_back(0x00);
  auto swappedVersions = valid;
  // Keys 3 and 4 both hold 1, so exchanging the key bytes puts them out of order.
  const std::vector<std::uint8_t> versions{0x03, 0x01, 0x04, 0x01};
  // In a valid header these four bytes are key 3 with value 1 followed by key 4 with value 1.
  const auto at =
      std::search(swappedVersions.begin(), swappedVersions.end(), versions.begin(), versions.end());
  // Stops the test if the pattern is absent, since the writes below would otherwise go past the
  // end.
  ASSERT_NE(at, swappedVersions.end());
  at[0] = 0x04;
  at[2] = 0x03;
  auto longLimitHead = valid;
  // Key 10's value 0x18 0x20 rewritten as 0x19 0x00 0x20.
  const std::vector<std::uint8_t> key10{0x0A, 0x18, 0x20};
  // The identifier in this header also contains 0x0A, but 0x0B follows it there, so the search
  // finds key 10.
  auto key10At =
      std::search(longLimitHead.begin(), longLimitHead.end(), key10.begin(), key10.end());
  ASSERT_NE(key10At, longLimitHead.end());
  key10At[1] = 0x19;
  // 0x19 announces a two-byte value, so 32 is now spelled 0x00 0x20 although one byte is enough.
  // The insertion may reallocate the vector, so key10At must not be used after this.
  longLimitHead.insert(key10At + 2, 0x00);
  // One byte over the limit. A single 0x00 is a complete CBOR integer, so without the length check
  // this input would be reported as trailing bytes.
  std::vector<std::uint8_t> oversized(4097, 0x00);

  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Expected expected;
  } cases[] = {
      {"one byte more", withTrailingByte, VorlakenCBORError(CBORCode::trailingBytes)},
      {"one byte less", std::vector<std::uint8_t>(valid.begin(), valid.end() - 1),
       VorlakenCBORError(CBORCode::unexpectedEnd)},
      {"empty", {}, VorlakenCBORError(CBORCode::unexpectedEnd)},
      {"longer than 4096 bytes", oversized, VorlakenCBORError(CBORCode::encodedByteLimitExceeded)},
      {"keys out of order", swappedVersions, VorlakenCBORError(CBORCode::mapKeysOutOfOrder)},
      {"non-shortest limit", longLimitHead, VorlakenCBORError(CBORCode::nonMinimalIntegerOrLength)},
      {"an array", VorlakenDeterministicCBOR::encode(V::array({}), wide),
       HeaderError(HeaderCode::invalidTopLevel)},
      {"an unsigned integer", {0x01}, HeaderError(HeaderCode::invalidTopLevel)},
      {"an empty map", {0xA0}, HeaderError(HeaderCode::invalidFieldSet)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damaged encodings must fail in the CBOR reader. The array, the integer 0x01 and the empty
    // map 0xA0 are well-formed CBOR, so they get through to the header's checks of type and key
    // set.
    expectRefused(c.bytes, c.expected);
  }
}

}  // namespace
}  // namespace vorlaken
