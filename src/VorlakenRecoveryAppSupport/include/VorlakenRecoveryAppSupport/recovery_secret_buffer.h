#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorlaken {

// Bytes of a credential held by the desktop program's side of the bridge. The capacity is fixed
// when the buffer is made and never grows, so the bytes are never copied behind the holder's back
// by a reallocation; wipe() and destruction overwrite the whole capacity with zeros. Move-only: a
// second copy is made only on purpose, with copy().
class VorlakenRecoverySecretBuffer {
 public:
  // An empty buffer that can take up to `capacity` bytes.
  explicit VorlakenRecoverySecretBuffer(std::size_t capacity);
  // A buffer holding exactly `bytes`, with no room to spare.
  static VorlakenRecoverySecretBuffer copyOf(std::span<const std::uint8_t> bytes);

  VorlakenRecoverySecretBuffer(const VorlakenRecoverySecretBuffer&) = delete;
  VorlakenRecoverySecretBuffer& operator=(const VorlakenRecoverySecretBuffer&) = delete;
  VorlakenRecoverySecretBuffer(VorlakenRecoverySecretBuffer&& other) noexcept;
  VorlakenRecoverySecretBuffer& operator=(VorlakenRecoverySecretBuffer&& other) noexcept;
  ~VorlakenRecoverySecretBuffer();

  // Appends `bytes`; throws std::length_error, and leaves the buffer as it was, when they do not
  // fit the capacity.
  void append(std::span<const std::uint8_t> bytes);
  void append(std::uint8_t byte);

  // Overwrites the whole capacity with zeros and empties the buffer; the capacity stays.
  void wipe() noexcept;

  VorlakenRecoverySecretBuffer copy() const;

  std::span<const std::uint8_t> bytes() const noexcept { return {storage_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  // Every byte of the capacity, used or not: what wipe() clears.
  std::span<const std::uint8_t> storage() const noexcept { return {storage_.get(), capacity_}; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vorlaken
