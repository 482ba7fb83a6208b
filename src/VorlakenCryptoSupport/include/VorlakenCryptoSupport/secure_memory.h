#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace vorlaken {

// Overwrites buffers with zeros in a way the optimiser may not remove. Every holder of key
// material or a credential calls it on its success and failure paths.
namespace VorlakenSecureMemory {

void wipe(std::span<std::uint8_t> bytes) noexcept;
void wipe(void* bytes, std::size_t byteCount) noexcept;

// Whether two secrets are equal, compared in a time that depends only on their length, so the
// time taken says nothing about where they differ. Different lengths are unequal.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace VorlakenSecureMemory

// An allocator that zeroes every block before giving it back, so a container of secrets leaves
// nothing behind when it grows, shrinks or is destroyed.
template <typename T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>& /*other*/) noexcept {}  // NOLINT

  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* pointer, std::size_t count) noexcept {
    VorlakenSecureMemory::wipe(pointer, count * sizeof(T));
    std::allocator<T>{}.deallocate(pointer, count);
  }

  template <typename U>
  bool operator==(const ZeroingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// Owned secret bytes: a passphrase, a recovery key, decrypted key material.
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

inline SecretBytes makeSecretBytes(std::span<const std::uint8_t> bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}

// A 32-byte key that cannot be copied; moving it zeroes the source, and destruction zeroes it.
class SecretKey32 {
 public:
  static constexpr std::size_t byteCount = 32;

  SecretKey32() noexcept = default;
  explicit SecretKey32(std::span<const std::uint8_t, byteCount> bytes) noexcept;
  SecretKey32(const SecretKey32&) = delete;
  SecretKey32& operator=(const SecretKey32&) = delete;
  SecretKey32(SecretKey32&& other) noexcept;
  SecretKey32& operator=(SecretKey32&& other) noexcept;
  ~SecretKey32();

  std::span<const std::uint8_t, byteCount> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, byteCount> mutableBytes() noexcept { return bytes_; }
  void wipe() noexcept;

 private:
  std::array<std::uint8_t, byteCount> bytes_{};
};

}  // namespace vorlaken
