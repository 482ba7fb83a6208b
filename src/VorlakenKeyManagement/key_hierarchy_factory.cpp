/*
 * Draws fresh random keys and identifiers and wraps them in their own handle and identifier types.
 * Every draw in the factory goes through checkedRandomBytes, which calls the stored random source
 * and refuses a result of the wrong length, so a source passed in by the caller is held to the
 * same sizes as the system one. A failed draw throws before any result is returned, so callers
 * never get a partial hierarchy.
 */
#include "VorlakenKeyManagement/key_hierarchy_factory.h"

#include <algorithm>
#include <string_view>

#include "VorlakenCryptoPrimitives/secure_random.h"

namespace vorlaken {

VorlakenLocalKeyIdentifier::VorlakenLocalKeyIdentifier(std::span<const std::uint8_t> bytes) {
  // The copy below does not grow its destination, so the length must match exactly before it runs.
  if (bytes.size() != byteCount) {
    throw VorlakenKeyMaterialError::invalidIdentifierByteCount(
        static_cast<std::int64_t>(byteCount), static_cast<std::int64_t>(bytes.size()));
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretBytes VorlakenSystemRandom::bytes(std::size_t count) {
  SecretBytes result(count);
  try {
    VorlakenSecureRandom::fill(result);
  } catch (const VorlakenSecureRandomError&) {
    // The caught error's details are dropped: callers see the same error type with -1 whatever the
    // cause.
    throw VorlakenKeyMaterialError::randomGenerationFailed(-1);
  }
  return result;
}

VorlakenKeyHierarchyFactory::VorlakenKeyHierarchyFactory()
    : randomBytes_([](std::size_t count) { return VorlakenSystemRandom::bytes(count); }) {}

VorlakenKeyHierarchyFactory::VorlakenKeyHierarchyFactory(VorlakenRandomBytesFunction randomBytes)
    : randomBytes_(std::move(randomBytes)) {}

SecretBytes VorlakenKeyHierarchyFactory::checkedRandomBytes(std::size_t count) const {
  SecretBytes bytes = randomBytes_(count);
  // A source asked for 16 bytes that returns 15 ends here, with 16 and 15 in the error, rather
  // than giving a short key.
  if (bytes.size() != count) {
    // The buffer zeroes itself as it goes.
    throw VorlakenKeyMaterialError::randomGeneratorReturnedWrongByteCount(
        static_cast<std::int64_t>(count), static_cast<std::int64_t>(bytes.size()));
  }
  return bytes;
}

VorlakenGeneratedLibraryKeyHierarchy VorlakenKeyHierarchyFactory::createLibraryHierarchy(
    VorlakenLibraryRole role) const {
  // The domain identifier is drawn first, before the keys, which matters to a source that replays
  // a fixed sequence.
  return createLibraryHierarchy(role, createLibraryDomainIdentifier());
}

VorlakenGeneratedLibraryKeyHierarchy VorlakenKeyHierarchyFactory::createLibraryHierarchy(
    VorlakenLibraryRole role, const VorlakenLibraryDomainIdentifier& identifier) const {
  const SecretBytes masterKey = checkedRandomBytes(rootKeyByteCount);
  const SecretBytes databaseKey = checkedRandomBytes(rootKeyByteCount);
  // Catches a source that repeats itself, such as one returning constant bytes, before either key
  // gets a handle. Only these two keys are compared with each other.
  if (VorlakenSecureMemory::equal(masterKey, databaseKey)) {
    throw VorlakenKeyMaterialError::duplicateKeyMaterial();
  }
  const VorlakenLocalKeyIdentifier databaseKeyIdentifier(
      checkedRandomBytes(VorlakenLocalKeyIdentifier::byteCount));
  VorlakenLibraryMasterKeyHandle masterKeyHandle(masterKey);
  VorlakenDatabaseKeyHandle databaseKeyHandle(databaseKey);
  return VorlakenGeneratedLibraryKeyHierarchy{VorlakenLibraryKeyDomain(role, identifier),
                                              std::move(masterKeyHandle), databaseKeyIdentifier,
                                              std::move(databaseKeyHandle)};
}

VorlakenLibraryDomainIdentifier VorlakenKeyHierarchyFactory::createLibraryDomainIdentifier() const {
  return VorlakenLibraryDomainIdentifier(
      checkedRandomBytes(VorlakenLibraryDomainIdentifier::byteCount));
}

VorlakenLocalKeyIdentifier VorlakenKeyHierarchyFactory::createLocalKeyIdentifier() const {
  return VorlakenLocalKeyIdentifier(checkedRandomBytes(VorlakenLocalKeyIdentifier::byteCount));
}

VorlakenGeneratedLocalResourceKey VorlakenKeyHierarchyFactory::createLocalResourceKey() const {
  const SecretBytes key = checkedRandomBytes(rootKeyByteCount);
  // A separate draw, not derived from the key, so the order is key first, then identifier.
  const VorlakenLocalKeyIdentifier identifier(
      checkedRandomBytes(VorlakenLocalKeyIdentifier::byteCount));
  return VorlakenGeneratedLocalResourceKey{identifier, VorlakenLocalResourceKeyHandle(key)};
}

VorlakenBackupPackageMasterKeyHandle VorlakenKeyHierarchyFactory::createBackupPackageMasterKey()
    const {
  return VorlakenBackupPackageMasterKeyHandle(checkedRandomBytes(rootKeyByteCount));
}

VorlakenRecoveryKeyHandle VorlakenKeyHierarchyFactory::createRecoveryKey() const {
  return VorlakenRecoveryKeyHandle(checkedRandomBytes(rootKeyByteCount));
}

}  // namespace vorlaken

std::size_t std::hash<vorlaken::VorlakenLocalKeyIdentifier>::operator()(
    const vorlaken::VorlakenLocalKeyIdentifier& identifier) const noexcept {
  const auto bytes = identifier.bytes();
  // The explicit length keeps a zero byte inside the identifier from ending the view early.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
