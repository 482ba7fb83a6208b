/*
 * Keeps secret bytes in a heap block of fixed capacity and zeroes that block before it is freed or
 * replaced. Moving hands the block over and leaves the source empty with capacity 0, so a later
 * non-empty append to it throws.
 */
#include "VorlakenRecoveryAppSupport/recovery_secret_buffer.h"

#include <stdexcept>
#include <utility>

#include <sodium.h>

namespace vorlaken {

VorlakenRecoverySecretBuffer::VorlakenRecoverySecretBuffer(std::size_t capacity)
    : storage_(std::make_unique<std::uint8_t[]>(capacity)), capacity_(capacity) {}

VorlakenRecoverySecretBuffer VorlakenRecoverySecretBuffer::copyOf(
    std::span<const std::uint8_t> bytes) {
  VorlakenRecoverySecretBuffer buffer(bytes.size());
  buffer.append(bytes);
  return buffer;
}

VorlakenRecoverySecretBuffer::VorlakenRecoverySecretBuffer(
    VorlakenRecoverySecretBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

VorlakenRecoverySecretBuffer& VorlakenRecoverySecretBuffer::operator=(
    VorlakenRecoverySecretBuffer&& other) noexcept {
  if (this != &other) {
    // Assigning to storage_ frees the old block without clearing it, so the zeroing has to come
    // first.
    wipe();
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

VorlakenRecoverySecretBuffer::~VorlakenRecoverySecretBuffer() { wipe(); }

void VorlakenRecoverySecretBuffer::append(std::span<const std::uint8_t> bytes) {
  // Since size_ stays within capacity_, the subtraction cannot wrap. With capacity 32 and size 30,
  // three more bytes throw before anything is written.
  if (bytes.size() > capacity_ - size_) {
    throw std::length_error("VorlakenRecoverySecretBuffer capacity exceeded");
  }
  std::copy(bytes.begin(), bytes.end(), storage_.get() + size_);
  size_ += bytes.size();
}

void VorlakenRecoverySecretBuffer::append(std::uint8_t byte) { append(std::span(&byte, 1)); }

void VorlakenRecoverySecretBuffer::wipe() noexcept {
  if (storage_) {
    // Clears the whole capacity, not just size_ bytes, through a call the optimizer will not drop.
    sodium_memzero(storage_.get(), capacity_);
  }
  size_ = 0;
}

VorlakenRecoverySecretBuffer VorlakenRecoverySecretBuffer::copy() const { return copyOf(bytes()); }

}  // namespace vorlaken
