#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenKeyManagement/library_key_domain.h"
#include "VorlakenKeyManagement/secret_key_storage.h"

namespace vorlaken {

// Names a database key, a resource key or a local envelope.
class VorlakenLocalKeyIdentifier {
 public:
  static constexpr std::size_t byteCount = 16;

  // Throws VorlakenKeyMaterialError.invalidIdentifierByteCount(16, n) unless 16 bytes.
  explicit VorlakenLocalKeyIdentifier(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, byteCount> bytes() const noexcept { return bytes_; }
  std::vector<std::uint8_t> encoded() const { return {bytes_.begin(), bytes_.end()}; }

  friend bool operator==(const VorlakenLocalKeyIdentifier&,
                         const VorlakenLocalKeyIdentifier&) = default;

 private:
  std::array<std::uint8_t, byteCount> bytes_{};
};

// A new library's keys.
struct VorlakenGeneratedLibraryKeyHierarchy {
  VorlakenLibraryKeyDomain domain;
  VorlakenLibraryMasterKeyHandle libraryMasterKey;
  VorlakenLocalKeyIdentifier databaseKeyIdentifier;
  VorlakenDatabaseKeyHandle databaseKey;

  // The library master key, then the database key.
  void invalidate() const noexcept {
    libraryMasterKey.invalidate();
    databaseKey.invalidate();
  }
};

struct VorlakenGeneratedLocalResourceKey {
  VorlakenLocalKeyIdentifier keyIdentifier;
  VorlakenLocalResourceKeyHandle key;

  void invalidate() const noexcept { key.invalidate(); }
};

namespace VorlakenSystemRandom {

// `count` bytes from the system's secure generator. Its failure (it reports no status of its
// own) throws VorlakenKeyMaterialError.randomGenerationFailed(-1); nothing is returned then.
SecretBytes bytes(std::size_t count);

}  // namespace VorlakenSystemRandom

// A function from a byte count to that many random bytes; it may throw and may be called from
// any thread.
using VorlakenRandomBytesFunction = std::function<SecretBytes(std::size_t)>;

// Creates fresh keys and identifiers. Every key byte drawn is zeroed on every path, success or
// failure, once it is in its storage.
class VorlakenKeyHierarchyFactory {
 public:
  static constexpr std::size_t rootKeyByteCount = 32;

  // The system generator.
  VorlakenKeyHierarchyFactory();
  explicit VorlakenKeyHierarchyFactory(VorlakenRandomBytesFunction randomBytes);

  // Every operation lets the generator's error through and throws
  // randomGeneratorReturnedWrongByteCount(expected, actual) for a buffer of the wrong length.

  VorlakenGeneratedLibraryKeyHierarchy createLibraryHierarchy(VorlakenLibraryRole role) const;
  // Draws the master key, then the database key (duplicateKeyMaterial when they are equal),
  // then the database key's identifier.
  VorlakenGeneratedLibraryKeyHierarchy createLibraryHierarchy(
      VorlakenLibraryRole role, const VorlakenLibraryDomainIdentifier& identifier) const;
  VorlakenLibraryDomainIdentifier createLibraryDomainIdentifier() const;
  VorlakenLocalKeyIdentifier createLocalKeyIdentifier() const;
  // Draws the key, then its identifier.
  VorlakenGeneratedLocalResourceKey createLocalResourceKey() const;
  VorlakenBackupPackageMasterKeyHandle createBackupPackageMasterKey() const;
  VorlakenRecoveryKeyHandle createRecoveryKey() const;

 private:
  SecretBytes checkedRandomBytes(std::size_t count) const;

  VorlakenRandomBytesFunction randomBytes_;
};

}  // namespace vorlaken

template <>
struct std::hash<vorlaken::VorlakenLocalKeyIdentifier> {
  std::size_t operator()(const vorlaken::VorlakenLocalKeyIdentifier& identifier) const noexcept;
};
