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
  EXPECT_EQ(version4UUIDText(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

}  // namespace
}  // namespace vorlaken
