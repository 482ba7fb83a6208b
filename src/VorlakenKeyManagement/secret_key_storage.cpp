/*
 * Holds one 32-byte key behind a mutex, from construction until it is invalidated or destroyed.
 * Readers receive separate copies, and once the key has been wiped they get an error instead,
 * since nothing fills the storage again.
 */
#include "VorlakenKeyManagement/secret_key_storage.h"

namespace vorlaken {

const char* VorlakenKeyMaterialError::what() const noexcept {
  switch (code_) {
    case Code::invalidKeyByteCount:
      return "VorlakenKeyMaterialError.invalidKeyByteCount";
    case Code::invalidIdentifierByteCount:
      return "VorlakenKeyMaterialError.invalidIdentifierByteCount";
    case Code::randomGenerationFailed:
      return "VorlakenKeyMaterialError.randomGenerationFailed";
    case Code::randomGeneratorReturnedWrongByteCount:
      return "VorlakenKeyMaterialError.randomGeneratorReturnedWrongByteCount";
    case Code::invalidated:
      return "VorlakenKeyMaterialError.invalidated";
    case Code::duplicateKeyMaterial:
      return "VorlakenKeyMaterialError.duplicateKeyMaterial";
  }
  // Reached only for a code that matches no case, so the function returns a valid string for any
  // value.
  return "VorlakenKeyMaterialError";
}

std::ostream& operator<<(std::ostream& out, const VorlakenKeyMaterialError& error) {
  return out << error.what() << "(expected: " << error.expected_ << ", actual: " << error.actual_
             << ")";
}

VorlakenSecretKeyStorage::VorlakenSecretKeyStorage(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != keyByteCount) {
    throw VorlakenKeyMaterialError::invalidKeyByteCount(static_cast<std::int64_t>(keyByteCount),
                                                        static_cast<std::int64_t>(bytes.size()));
  }
  // The size check above must come first: building a fixed-size span from a range of another
  // length is undefined behaviour.
  bytes_.emplace(std::span<const std::uint8_t, keyByteCount>(bytes.data(), keyByteCount));
}

VorlakenSecretKeyStorage::~VorlakenSecretKeyStorage() { invalidate(); }

bool VorlakenSecretKeyStorage::isValid() const {
  const std::lock_guard guard(lock_);
  return bytes_.has_value();
}

void VorlakenSecretKeyStorage::invalidate() noexcept {
  const std::lock_guard guard(lock_);
  // A second call finds nothing to wipe, so the destructor can follow an explicit invalidation.
  if (bytes_) {
    bytes_->wipe();
    bytes_.reset();
  }
}

SecretKey32 VorlakenSecretKeyStorage::copyKey() const {
  // Copying under the lock keeps a wipe from landing midway: a reader gets the whole key or the
  // error.
  const std::lock_guard guard(lock_);
  if (!bytes_) {
    throw VorlakenKeyMaterialError::invalidated();
  }
  return SecretKey32(bytes_->bytes());
}

}  // namespace vorlaken
