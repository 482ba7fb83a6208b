#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Reproducible bytes for test packages: every identifier, key, salt, nonce and pseudo-random
// content of a package comes from its description's seed and a label naming what the bytes are
// for. Distinct labels give independent bytes, so a nonce is never reused under one key as long
// as every frame has a label of its own.
namespace vorlaken::testkit::detail {

class SeededDerivation {
 public:
  explicit SeededDerivation(std::string seed) : seed_(std::move(seed)) {}

  // `count` bytes: SHA-256 blocks of the seed, the label and a block counter.
  std::vector<std::uint8_t> bytes(std::string_view label, std::size_t count) const;

  std::vector<std::uint8_t> identifier(std::string_view label) const { return bytes(label, 16); }
  std::vector<std::uint8_t> nonce(std::string_view label) const {
    return bytes(std::string("nonce/") + std::string(label), 12);
  }

 private:
  std::string seed_;
};

// An endless pseudo-random byte stream (xoshiro256**) seeded from 32 derived bytes. Fast enough
// for hundreds of megabytes of photo and video stand-ins; not for anything secret.
class ContentStream {
 public:
  explicit ContentStream(std::span<const std::uint8_t, 32> seed);

  // Fills `bytes` with the next bytes of the stream.
  void fill(std::span<std::uint8_t> bytes);

 private:
  std::uint64_t next() noexcept;

  std::array<std::uint64_t, 4> state_{};
  std::array<std::uint8_t, 8> pending_{};
  std::size_t pendingCount_ = 0;
};

}  // namespace vorlaken::testkit::detail
