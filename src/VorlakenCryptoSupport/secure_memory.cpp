/*
 * Clears and compares secret bytes through libsodium, whose clearing is not optimised away and
 * whose comparison time does not depend on where the bytes differ. SecretKey32 copies on a move,
 * then wipes the source, and wipes itself on destruction.
 */
#include "VorlakenCryptoSupport/secure_memory.h"

#include <algorithm>

#include <sodium.h>

namespace vorlaken {

void VorlakenSecureMemory::wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) {
    sodium_memzero(bytes.data(), bytes.size());
  }
}

void VorlakenSecureMemory::wipe(void* bytes, std::size_t byteCount) noexcept {
  if (bytes != nullptr && byteCount != 0) {
    sodium_memzero(bytes, byteCount);
  }
}

bool VorlakenSecureMemory::equal(std::span<const std::uint8_t> a,
                                 std::span<const std::uint8_t> b) noexcept {
  // A length mismatch returns early; only the contents are compared in constant time.
  if (a.size() != b.size()) {
    return false;
  }
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretKey32::SecretKey32(std::span<const std::uint8_t, byteCount> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey32::SecretKey32(SecretKey32&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretKey32& SecretKey32::operator=(SecretKey32&& other) noexcept {
  // Without this check a self-move would erase the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

SecretKey32::~SecretKey32() { wipe(); }

void SecretKey32::wipe() noexcept { VorlakenSecureMemory::wipe(bytes_); }

}  // namespace vorlaken
