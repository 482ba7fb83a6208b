/*
 * Keeps libraries and their keys apart through a fixed-length identifier, a check that two key
 * domains differ in role and identifier, and a table of which factor may protect which root key.
 * The identifier's constructor is the length gate, so comparison and hashing work on full-length
 * values. The policies only answer or throw from their arguments; acting on the result is left to
 * the caller.
 */
#include "VorlakenKeyManagement/library_key_domain.h"

#include <algorithm>
#include <string_view>

namespace vorlaken {

VorlakenLibraryDomainIdentifier::VorlakenLibraryDomainIdentifier(
    std::span<const std::uint8_t> bytes) {
  // This must come before the copy: std::copy checks no bounds, so a longer span would run past
  // the array and a shorter one would fill only part of it.
  if (bytes.size() != byteCount) {
    throw VorlakenLibraryDomainIdentifierError::invalidByteCount(
        static_cast<std::int64_t>(byteCount), static_cast<std::int64_t>(bytes.size()));
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

const char* VorlakenLibraryIsolationError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::duplicateRole:
      return "VorlakenLibraryIsolationError.duplicateRole";
    case Code::reusedDomainIdentifier:
      return "VorlakenLibraryIsolationError.reusedDomainIdentifier";
  }
  return "VorlakenLibraryIsolationError";
}

void VorlakenLibraryIsolationPolicy::validatePrimaryDecoyPair(
    const VorlakenLibraryKeyDomain& first, const VorlakenLibraryKeyDomain& second) {
  // Roles are compared first, so a domain paired with itself reports duplicateRole although its
  // identifier is reused too. Both comparisons are symmetric, so the argument order does not
  // matter.
  if (first.role() == second.role()) {
    throw VorlakenLibraryIsolationError(VorlakenLibraryIsolationErrorCode::duplicateRole);
  }
  if (first.identifier() == second.identifier()) {
    throw VorlakenLibraryIsolationError(VorlakenLibraryIsolationErrorCode::reusedDomainIdentifier);
  }
}

bool VorlakenKeyDomainPolicy::permits(VorlakenKeyProtectionFactor factor,
                                      VorlakenWrappedRootKey rootKey) noexcept {
  switch (factor) {
    case VorlakenKeyProtectionFactor::localPassphrase:
    case VorlakenKeyProtectionFactor::numericAppCodeWithDeviceBinding:
    case VorlakenKeyProtectionFactor::biometricDeviceKey:
      return rootKey == VorlakenWrappedRootKey::libraryMaster;
    case VorlakenKeyProtectionFactor::backupPassphrase:
      return rootKey == VorlakenWrappedRootKey::backupPackageMaster;
    case VorlakenKeyProtectionFactor::recoveryKey:
      return true;
  }
  // A factor matching no case is refused.
  return false;
}

// False does not mean bound to the device: localPassphrase is neither portable nor in need of
// this-device-only material.
bool VorlakenKeyDomainPolicy::isPortable(VorlakenKeyProtectionFactor factor) noexcept {
  return factor == VorlakenKeyProtectionFactor::backupPassphrase ||
         factor == VorlakenKeyProtectionFactor::recoveryKey;
}

bool VorlakenKeyDomainPolicy::requiresThisDeviceOnlyMaterial(
    VorlakenKeyProtectionFactor factor) noexcept {
  return factor == VorlakenKeyProtectionFactor::numericAppCodeWithDeviceBinding ||
         factor == VorlakenKeyProtectionFactor::biometricDeviceKey;
}

}  // namespace vorlaken

std::size_t std::hash<vorlaken::VorlakenLibraryDomainIdentifier>::operator()(
    const vorlaken::VorlakenLibraryDomainIdentifier& identifier) const noexcept {
  // The view carries its length, so zero bytes are hashed like others. std::hash is only stable
  // within one run of the program, so the result must not be stored.
  const auto bytes = identifier.bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
