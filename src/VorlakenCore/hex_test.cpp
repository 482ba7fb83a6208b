/*
 * Checks the hexadecimal conversions and the UUID text against written-out results. Tables of
 * named cases run through one loop each, with SCOPED_TRACE putting the case name into a failure
 * message. One further check per test uses bytes that all differ, which the filled arrays cannot
 * do.
 */
#include "VorlakenCore/hex.h"

#include <gtest/gtest.h>

namespace vorlaken {
namespace {

TEST(HexTest, Version4UUIDTextSetsTheVersionAndVariantAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::uint8_t fill;
    const char* expected;
  };
  const Case cases[] = {
      {"all clear", 0x00, "00000000-0000-4000-8000-000000000000"},
      {"all set", 0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"mixed", 0x5A, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(c.fill);
    EXPECT_EQ(version4UUIDText(bytes), c.expected);
  }
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i);
  }
  // Distinct bytes show the order is kept; just two change: byte 6 from 06 to 46 and byte 8 from
  // 08 to 88.
  EXPECT_EQ(version4UUIDText(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST(HexTest, DecodingRefusesOddLengthsAndForeignCharacters) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::string_view hex;
    std::optional<Bytes> eitherCase;
    std::optional<Bytes> lowercaseOnly;
  };
  // Bytes{} and std::nullopt are different results: empty text decodes successfully to no bytes,
  // while refused text gives no vector.
  const Case cases[] = {
      {"empty", "", Bytes{}, Bytes{}},
      {"lowercase", "00ff7a", Bytes{0x00, 0xFF, 0x7A}, Bytes{0x00, 0xFF, 0x7A}},
      {"uppercase", "00FF7A", Bytes{0x00, 0xFF, 0x7A}, std::nullopt},
      {"odd length", "abc", std::nullopt, std::nullopt},
      {"letter past f", "0g", std::nullopt, std::nullopt},
      {"separator", "00 ff", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeHex(c.hex), c.eitherCase);
    EXPECT_EQ(decodeLowercaseHex(c.hex), c.lowercaseOnly);
  }
  const Bytes all = [] {
    Bytes bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
  }();
  // Passing through the stricter decoder also proves that the encoder writes no uppercase letter
  // for any byte value.
  EXPECT_EQ(decodeLowercaseHex(lowercaseHex(all)), all);
}

}  // namespace
}  // namespace vorlaken
