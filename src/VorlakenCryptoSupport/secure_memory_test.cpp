/*
 * Checks that wiping clears bytes in place, that comparison covers length and content, and that
 * the secret holders copy their input faithfully. The move test follows one key through
 * construction, assignment, self-assignment and an explicit wipe.
 */
#include "VorlakenCryptoSupport/secure_memory.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

// An empty span also counts as all zero.
bool allZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The bytes go into an array because the SecretKey32 constructor takes a span of exactly 32.
std::array<std::uint8_t, 32> keyBytes() {
  std::array<std::uint8_t, 32> bytes{};
  const auto sequence = testkit::sequentialBytes(1, 32);
  std::copy(sequence.begin(), sequence.end(), bytes.begin());
  return bytes;
}

TEST(SecureMemory, WipeZeroesInPlaceAndKeepsTheLength) {
  auto key = testkit::sequentialBytes(1, 32);
  VorlakenSecureMemory::wipe(key);
  EXPECT_EQ(key.size(), 32U);
  EXPECT_TRUE(allZero(key));

  // An empty vector may have a null data pointer, so both calls rely on the guards in wipe.
  std::vector<std::uint8_t> empty;
  VorlakenSecureMemory::wipe(empty);
  VorlakenSecureMemory::wipe(nullptr, 0);
  EXPECT_TRUE(empty.empty());
}

TEST(SecureMemory, EqualComparesLengthAndEveryByte) {
  const auto key = testkit::sequentialBytes(1, 32);
  // Only the last byte differs, so a comparison that stopped short of it would fail the test.
  auto lastDiffers = key;
  lastDiffers.back() ^= 0x80;
  const std::vector<std::uint8_t> empty;
  EXPECT_TRUE(VorlakenSecureMemory::equal(key, testkit::sequentialBytes(1, 32)));
  EXPECT_TRUE(VorlakenSecureMemory::equal(empty, empty));
  EXPECT_FALSE(VorlakenSecureMemory::equal(key, lastDiffers));
  EXPECT_FALSE(VorlakenSecureMemory::equal(key, std::span(key).first(31)));
  EXPECT_FALSE(VorlakenSecureMemory::equal(empty, key));
}

TEST(SecretKey32, MovingZeroesTheSource) {
  const auto bytes = keyBytes();
  SecretKey32 source{std::span<const std::uint8_t, 32>(bytes)};
  SecretKey32 moved(std::move(source));
  // Reading the moved-from key is deliberate, since a move leaves it zeroed.
  EXPECT_TRUE(allZero(source.bytes()));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), moved.bytes().begin()));

  SecretKey32 assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(allZero(moved.bytes()));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), assigned.bytes().begin()));

  // Going through a reference makes this a self-move, which must keep the key.
  auto& self = assigned;
  assigned = std::move(self);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), assigned.bytes().begin()));

  assigned.wipe();
  EXPECT_TRUE(allZero(assigned.bytes()));
}

TEST(SecretBytes, CopiesTheGivenBytes) {
  const auto bytes = testkit::sequentialBytes(7, 40);
  const SecretBytes secret = makeSecretBytes(bytes);
  // Passing both end iterators makes std::equal compare the lengths too.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), secret.begin(), secret.end()));
}

}  // namespace
}  // namespace vorlaken
