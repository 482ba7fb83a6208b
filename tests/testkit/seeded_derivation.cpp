#include "seeded_derivation.h"

#include <algorithm>

#include "VorlakenCryptoPrimitives/sha256.h"

namespace vorlaken::testkit::detail {

namespace {

constexpr std::string_view derivationDomain = "vorlaken/testkit/seeded-derivation/v1";

std::span<const std::uint8_t> bytesOfText(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Explicit byte order, so that a package's content is the same on every machine.
std::uint64_t loadLittleEndian(const std::uint8_t* bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

void storeLittleEndian(std::uint64_t value, std::uint8_t* bytes) noexcept {
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint64_t rotateLeft(std::uint64_t value, int shift) noexcept {
  return (value << shift) | (value >> (64 - shift));
}

}  // namespace

std::vector<std::uint8_t> SeededDerivation::bytes(std::string_view label, std::size_t count) const {
  std::vector<std::uint8_t> result;
  result.reserve(count + VorlakenSHA256::digestByteCount);
  const std::uint8_t separator = 0;
  for (std::uint32_t block = 0; result.size() < count; ++block) {
    VorlakenSHA256::Hasher hasher;
    hasher.update(bytesOfText(derivationDomain));
    hasher.update(std::span(&separator, 1));
    hasher.update(bytesOfText(seed_));
    hasher.update(std::span(&separator, 1));
    hasher.update(bytesOfText(label));
    const std::array<std::uint8_t, 4> counter{
        static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
        static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    hasher.update(counter);
    const std::vector<std::uint8_t> digest = hasher.finalize();
    result.insert(result.end(), digest.begin(), digest.end());
  }
  result.resize(count);
  return result;
}

ContentStream::ContentStream(std::span<const std::uint8_t, 32> seed) {
  for (std::size_t i = 0; i < state_.size(); ++i) {
    state_[i] = loadLittleEndian(seed.data() + 8 * i);
  }
  // xoshiro's one forbidden state; a SHA-256 output is never all zero in practice, but be sure.
  if (state_[0] == 0 && state_[1] == 0 && state_[2] == 0 && state_[3] == 0) {
    state_[0] = 1;
  }
}

std::uint64_t ContentStream::next() noexcept {
  const std::uint64_t result = rotateLeft(state_[1] * 5, 7) * 9;
  const std::uint64_t shifted = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= shifted;
  state_[3] = rotateLeft(state_[3], 45);
  return result;
}

void ContentStream::fill(std::span<std::uint8_t> bytes) {
  std::uint8_t* out = bytes.data();
  std::size_t remaining = bytes.size();
  // Bytes left over from the last word first, so that the stream does not depend on how a
  // caller splits its requests.
  while (remaining > 0 && pendingCount_ > 0) {
    *out++ = pending_[pending_.size() - pendingCount_--];
    --remaining;
  }
  // The bulk on plain locals: this loop produces hundreds of megabytes for the large packages.
  std::uint64_t s0 = state_[0];
  std::uint64_t s1 = state_[1];
  std::uint64_t s2 = state_[2];
  std::uint64_t s3 = state_[3];
  for (; remaining >= 8; remaining -= 8, out += 8) {
    const std::uint64_t word = rotateLeft(s1 * 5, 7) * 9;
    const std::uint64_t shifted = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= shifted;
    s3 = rotateLeft(s3, 45);
    storeLittleEndian(word, out);
  }
  state_ = {s0, s1, s2, s3};
  if (remaining > 0) {
    storeLittleEndian(next(), pending_.data());
    pendingCount_ = 8;
    while (remaining > 0) {
      *out++ = pending_[pending_.size() - pendingCount_--];
      --remaining;
    }
  }
}

}  // namespace vorlaken::testkit::detail
