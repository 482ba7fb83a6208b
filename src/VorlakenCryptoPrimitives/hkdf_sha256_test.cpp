/*
 * Checks HKDF-SHA256 key derivation against published vectors and at the edges of its output
 * length. One test runs a table of inputs through deriveKey and compares the hex of each result;
 * the other expects a typed error just outside the permitted lengths and success at the maximum.
 */
#include "VorlakenCryptoPrimitives/hkdf_sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testkit::fromHex;
using testkit::sequentialBytes;

struct HKDFCase {
  const char* name;
  std::vector<std::uint8_t> inputKeyMaterial;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> info;
  std::size_t outputByteCount;
  // Must be lowercase, two digits per output byte: 84 digits for 42 bytes.
  const char* expected;
};

TEST(HKDFSHA256, MatchesTheRFC5869TestCases) {
  // The lengths exercise truncation of the last 32-byte block: 42 is 32 + 10, and 82 is 32 + 32 +
  // 18.
  const HKDFCase cases[] = {
      {"basic", std::vector<std::uint8_t>(22, 0x0b), sequentialBytes(0x00, 13),
       sequentialBytes(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs and outputs", sequentialBytes(0x00, 80), sequentialBytes(0x60, 80),
       sequentialBytes(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output =
        VorlakenHKDFSHA256::deriveKey(c.inputKeyMaterial, c.salt, c.info, c.outputByteCount);
    EXPECT_EQ(lowercaseHex(output), c.expected);
  }
}

TEST(HKDFSHA256, RefusesOutputLengthsOutsideTheRFCRange) {
  const auto key = fromHex("0b0b0b0b");
  // HKDF numbers its blocks with one byte starting at 1, so SHA-256 yields at most 255 * 32 = 8160
  // bytes.
  for (const std::size_t count : {std::size_t{0}, std::size_t{8161}}) {
    EXPECT_THAT([&] { VorlakenHKDFSHA256::deriveKey(key, {}, {}, count); },
                testing::Throws<VorlakenHKDFSHA256Error>(testing::Eq(VorlakenHKDFSHA256Error(
                    VorlakenHKDFSHA256ErrorCode::invalidOutputByteCount, count))));
  }
  EXPECT_EQ(VorlakenHKDFSHA256::deriveKey(key, {}, {}, 8160).size(), 8160U);
}

}  // namespace
}  // namespace vorlaken
