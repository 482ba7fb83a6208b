#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <vector>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenLibraryRole : std::uint8_t { primary, decoy };

enum class VorlakenLibraryDomainIdentifierErrorCode : std::uint8_t { invalidByteCount };

class VorlakenLibraryDomainIdentifierError final : public VorlakenError {
 public:
  using Code = VorlakenLibraryDomainIdentifierErrorCode;

  static VorlakenLibraryDomainIdentifierError invalidByteCount(std::int64_t expected,
                                                               std::int64_t actual) noexcept {
    return VorlakenLibraryDomainIdentifierError(expected, actual);
  }

  Code code() const noexcept { return Code::invalidByteCount; }
  std::int64_t expected() const noexcept { return expected_; }
  std::int64_t actual() const noexcept { return actual_; }
  const char* what() const noexcept override {
    return "VorlakenLibraryDomainIdentifierError.invalidByteCount";
  }

  friend bool operator==(const VorlakenLibraryDomainIdentifierError& a,
                         const VorlakenLibraryDomainIdentifierError& b) noexcept {
    return a.expected_ == b.expected_ && a.actual_ == b.actual_;
  }
  friend std::ostream& operator<<(std::ostream& out,
                                  const VorlakenLibraryDomainIdentifierError& error) {
    return out << error.what() << "(expected: " << error.expected_ << ", actual: " << error.actual_
               << ")";
  }

 private:
  VorlakenLibraryDomainIdentifierError(std::int64_t expected, std::int64_t actual) noexcept
      : expected_(expected), actual_(actual) {}

  std::int64_t expected_;
  std::int64_t actual_;
};

// The 16-byte identifier of a library's key domain; the backup format calls the same value the
// library domain identifier.
class VorlakenLibraryDomainIdentifier {
 public:
  static constexpr std::size_t byteCount = 16;

  // Throws VorlakenLibraryDomainIdentifierError.invalidByteCount(16, n) unless 16 bytes.
  explicit VorlakenLibraryDomainIdentifier(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, byteCount> bytes() const noexcept { return bytes_; }
  std::vector<std::uint8_t> encoded() const { return {bytes_.begin(), bytes_.end()}; }

  friend bool operator==(const VorlakenLibraryDomainIdentifier&,
                         const VorlakenLibraryDomainIdentifier&) = default;

 private:
  std::array<std::uint8_t, byteCount> bytes_{};
};

// A library's role and domain identifier. Nothing further is checked.
class VorlakenLibraryKeyDomain {
 public:
  VorlakenLibraryKeyDomain(VorlakenLibraryRole role, VorlakenLibraryDomainIdentifier identifier)
      : role_(role), identifier_(identifier) {}

  VorlakenLibraryRole role() const noexcept { return role_; }
  const VorlakenLibraryDomainIdentifier& identifier() const noexcept { return identifier_; }

  friend bool operator==(const VorlakenLibraryKeyDomain&,
                         const VorlakenLibraryKeyDomain&) = default;

 private:
  VorlakenLibraryRole role_;
  VorlakenLibraryDomainIdentifier identifier_;
};

enum class VorlakenLibraryIsolationErrorCode : std::uint8_t {
  duplicateRole,
  reusedDomainIdentifier
};

class VorlakenLibraryIsolationError final
    : public VorlakenCodedError<VorlakenLibraryIsolationError, VorlakenLibraryIsolationErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

enum class VorlakenKeyProtectionFactor : std::uint8_t {
  localPassphrase,
  numericAppCodeWithDeviceBinding,
  biometricDeviceKey,
  backupPassphrase,
  recoveryKey,
};

enum class VorlakenWrappedRootKey : std::uint8_t { libraryMaster, backupPackageMaster };

namespace VorlakenLibraryIsolationPolicy {

// A primary and a decoy library never share a role or an identifier. Throws duplicateRole for
// equal roles (whatever the identifiers), then reusedDomainIdentifier; the argument order does
// not matter.
void validatePrimaryDecoyPair(const VorlakenLibraryKeyDomain& first,
                              const VorlakenLibraryKeyDomain& second);

}  // namespace VorlakenLibraryIsolationPolicy

// Which credential factor may protect which root key: the local factors only the library master
// key, the backup passphrase only the backup package master key, the recovery key either.
namespace VorlakenKeyDomainPolicy {

bool permits(VorlakenKeyProtectionFactor factor, VorlakenWrappedRootKey rootKey) noexcept;
// The factors of a backup package's portable key envelopes.
bool isPortable(VorlakenKeyProtectionFactor factor) noexcept;
// The factors that need a key held only in this device's keychain.
bool requiresThisDeviceOnlyMaterial(VorlakenKeyProtectionFactor factor) noexcept;

}  // namespace VorlakenKeyDomainPolicy

}  // namespace vorlaken

template <>
struct std::hash<vorlaken::VorlakenLibraryDomainIdentifier> {
  std::size_t operator()(
      const vorlaken::VorlakenLibraryDomainIdentifier& identifier) const noexcept;
};
