#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vorlaken {

// A 16-byte identifier naming something held only in memory: a vault session's access, a
// cleanup registration, a two-phase key creation.
class VorlakenUUID {
 public:
  static constexpr std::size_t byteCount = 16;

  explicit VorlakenUUID(std::array<std::uint8_t, byteCount> bytes) noexcept : bytes_(bytes) {}

  // A version-4 UUID from the system's secure generator. Throws
  // VorlakenKeyMaterialError.randomGenerationFailed when the generator fails.
  static VorlakenUUID random();

  std::span<const std::uint8_t, byteCount> bytes() const noexcept { return bytes_; }

  friend bool operator==(const VorlakenUUID&, const VorlakenUUID&) = default;

 private:
  std::array<std::uint8_t, byteCount> bytes_;
};

}  // namespace vorlaken

template <>
struct std::hash<vorlaken::VorlakenUUID> {
  std::size_t operator()(const vorlaken::VorlakenUUID& uuid) const noexcept;
};
