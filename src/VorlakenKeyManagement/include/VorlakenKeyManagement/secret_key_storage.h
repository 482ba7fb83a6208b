#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <utility>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenKeyMaterialErrorCode : std::uint8_t {
  invalidKeyByteCount,
  invalidIdentifierByteCount,
  randomGenerationFailed,
  randomGeneratorReturnedWrongByteCount,
  invalidated,
  duplicateKeyMaterial,
};

// Refusals of the key material layer. The count cases carry the expected and the actual count;
// randomGenerationFailed carries the generator's status; the others carry nothing.
class VorlakenKeyMaterialError final : public VorlakenError {
 public:
  using Code = VorlakenKeyMaterialErrorCode;

  static VorlakenKeyMaterialError invalidKeyByteCount(std::int64_t expected,
                                                      std::int64_t actual) noexcept {
    return {Code::invalidKeyByteCount, expected, actual};
  }
  static VorlakenKeyMaterialError invalidIdentifierByteCount(std::int64_t expected,
                                                             std::int64_t actual) noexcept {
    return {Code::invalidIdentifierByteCount, expected, actual};
  }
  static VorlakenKeyMaterialError randomGenerationFailed(std::int32_t status) noexcept {
    return {Code::randomGenerationFailed, 0, status};
  }
  static VorlakenKeyMaterialError randomGeneratorReturnedWrongByteCount(
      std::int64_t expected, std::int64_t actual) noexcept {
    return {Code::randomGeneratorReturnedWrongByteCount, expected, actual};
  }
  static VorlakenKeyMaterialError invalidated() noexcept { return {Code::invalidated, 0, 0}; }
  static VorlakenKeyMaterialError duplicateKeyMaterial() noexcept {
    return {Code::duplicateKeyMaterial, 0, 0};
  }

  Code code() const noexcept { return code_; }
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t actual() const noexcept { return actual_; }
  std::int32_t status() const noexcept { return static_cast<std::int32_t>(actual_); }
  const char* what() const noexcept override;

  friend bool operator==(const VorlakenKeyMaterialError& a,
                         const VorlakenKeyMaterialError& b) noexcept {
    return a.code_ == b.code_ && a.expected_ == b.expected_ && a.actual_ == b.actual_;
  }
  friend std::ostream& operator<<(std::ostream& out, const VorlakenKeyMaterialError& error);

 private:
  VorlakenKeyMaterialError(Code code, std::int64_t expected, std::int64_t actual) noexcept
      : code_(code), expected_(expected), actual_(actual) {}

  Code code_;
  std::int64_t expected_;
  std::int64_t actual_;
};

// One 32-byte secret that can be emptied ("invalidated") at any moment: its bytes are zeroed
// under the lock and every later read fails. Shared by every handle made from it; destroying it
// (when the last handle lets go) invalidates it first.
class VorlakenSecretKeyStorage {
 public:
  static constexpr std::size_t keyByteCount = 32;

  // Keeps a copy of `bytes`; the caller wipes its own. Throws invalidKeyByteCount(32, n).
  explicit VorlakenSecretKeyStorage(std::span<const std::uint8_t> bytes);
  VorlakenSecretKeyStorage(const VorlakenSecretKeyStorage&) = delete;
  VorlakenSecretKeyStorage& operator=(const VorlakenSecretKeyStorage&) = delete;
  ~VorlakenSecretKeyStorage();

  bool isValid() const;
  // Zeroes and drops the key; later calls do nothing.
  void invalidate() noexcept;
  // A copy taken under the lock, which is released before the caller uses it; the copy zeroes
  // itself when it goes. Throws invalidated.
  SecretKey32 copyKey() const;

 private:
  mutable std::mutex lock_;
  std::optional<SecretKey32> bytes_;
};

// The kinds of 32-byte key the key-management layer holds, one handle type each.
enum class VorlakenKeyHandleKind : std::uint8_t {
  libraryMaster,        // the library master key, root of a library's local key hierarchy
  database,             // the library database key
  localResource,        // a local resource data key
  deviceBinding,        // the device-binding key of the numeric app-code factor
  biometricDevice,      // the biometry-protected device key
  backupPackageMaster,  // the backup package master key of a backup package
  recovery,             // the recovery key: the 32 bytes of entropy behind the 24 words
};

// A shared reference to one storage. Copies share the storage, so invalidating through any copy
// invalidates all of them. Each kind is its own type, so that one kind of key cannot be passed
// where another is expected.
template <VorlakenKeyHandleKind Kind>
class VorlakenKeyHandle {
 public:
  explicit VorlakenKeyHandle(std::shared_ptr<VorlakenSecretKeyStorage> storage) noexcept
      : storage_(std::move(storage)) {
    assert(storage_ != nullptr);
  }
  // A new storage holding a copy of `bytes`; throws invalidKeyByteCount unless 32 bytes.
  explicit VorlakenKeyHandle(std::span<const std::uint8_t> bytes)
      : storage_(std::make_shared<VorlakenSecretKeyStorage>(bytes)) {}

  bool isValid() const { return storage_->isValid(); }
  void invalidate() const noexcept { storage_->invalidate(); }
  // Throws VorlakenKeyMaterialError.invalidated.
  SecretKey32 copyKey() const { return storage_->copyKey(); }
  const std::shared_ptr<VorlakenSecretKeyStorage>& storage() const noexcept { return storage_; }

 private:
  std::shared_ptr<VorlakenSecretKeyStorage> storage_;
};

using VorlakenLibraryMasterKeyHandle = VorlakenKeyHandle<VorlakenKeyHandleKind::libraryMaster>;
using VorlakenDatabaseKeyHandle = VorlakenKeyHandle<VorlakenKeyHandleKind::database>;
using VorlakenLocalResourceKeyHandle = VorlakenKeyHandle<VorlakenKeyHandleKind::localResource>;
using VorlakenDeviceBindingKeyHandle = VorlakenKeyHandle<VorlakenKeyHandleKind::deviceBinding>;
using VorlakenBiometricDeviceKeyHandle = VorlakenKeyHandle<VorlakenKeyHandleKind::biometricDevice>;
using VorlakenBackupPackageMasterKeyHandle =
    VorlakenKeyHandle<VorlakenKeyHandleKind::backupPackageMaster>;
using VorlakenRecoveryKeyHandle = VorlakenKeyHandle<VorlakenKeyHandleKind::recovery>;

// Lends the database key for the length of one call.
class VorlakenDatabaseKeyAccess {
 public:
  explicit VorlakenDatabaseKeyAccess(const VorlakenDatabaseKeyHandle& handle)
      : storage_(handle.storage()) {}

  bool isValid() const { return storage_->isValid(); }

  // Calls `function` with a temporary copy of the key as a mutable byte span and returns its
  // result; the copy is zeroed afterwards, also when `function` throws. Throws invalidated.
  template <typename Function>
  decltype(auto) withTemporaryBytes(Function&& function) const {
    SecretKey32 copy = storage_->copyKey();
    return std::forward<Function>(function)(std::span<std::uint8_t>(copy.mutableBytes()));
  }

 private:
  std::shared_ptr<VorlakenSecretKeyStorage> storage_;
};

// Lends a local resource key for the length of one call.
class VorlakenLocalResourceKeyAccess {
 public:
  explicit VorlakenLocalResourceKeyAccess(const VorlakenLocalResourceKeyHandle& handle)
      : storage_(handle.storage()) {}

  bool isValid() const { return storage_->isValid(); }

  // Calls `function` with a temporary copy of the key in a zeroing buffer and returns its
  // result; the buffer and the intermediate copy are zeroed afterwards, also when `function`
  // throws. Throws invalidated.
  template <typename Function>
  decltype(auto) withTemporaryBytes(Function&& function) const {
    SecretBytes buffer;
    {
      const SecretKey32 copy = storage_->copyKey();
      buffer.assign(copy.bytes().begin(), copy.bytes().end());
    }
    return std::forward<Function>(function)(buffer);
  }

 private:
  std::shared_ptr<VorlakenSecretKeyStorage> storage_;
};

}  // namespace vorlaken
