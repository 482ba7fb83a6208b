#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenBackupAuthenticatedDataV1ErrorCode : std::uint8_t {
  invalidPackageIdentifier,
  invalidLibraryDomainIdentifier,
  invalidArtifactIdentifier,
  invalidHeaderDigest,
  invalidKeySlotIdentifier,
  invalidKDFParameterDigest,
  envelopeBindingRequired,
  envelopeBindingNotAllowed,
};

class VorlakenBackupAuthenticatedDataV1Error final
    : public VorlakenCodedError<VorlakenBackupAuthenticatedDataV1Error,
                                VorlakenBackupAuthenticatedDataV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// The associated data bound to every sealed object. It is never stored: the writer and the
// reader both build it from what they expect, so an object moved to another package, library
// domain, identifier, ordinal or kind fails to authenticate.
class VorlakenBackupAuthenticatedDataV1 {
 public:
  // Binds a key envelope to its package's format header and its key-derivation parameters.
  class EnvelopeBinding {
   public:
    // Throws invalidHeaderDigest (not 32 bytes), invalidKeySlotIdentifier (not 16),
    // invalidKDFParameterDigest (not 32), tested in that order.
    EnvelopeBinding(std::vector<std::uint8_t> headerDigest,
                    std::vector<std::uint8_t> keySlotIdentifier,
                    std::vector<std::uint8_t> kdfParameterDigest);

    const std::vector<std::uint8_t>& headerDigest() const noexcept { return headerDigest_; }
    const std::vector<std::uint8_t>& keySlotIdentifier() const noexcept {
      return keySlotIdentifier_;
    }
    const std::vector<std::uint8_t>& kdfParameterDigest() const noexcept {
      return kdfParameterDigest_;
    }

    friend bool operator==(const EnvelopeBinding&, const EnvelopeBinding&) = default;

   private:
    std::vector<std::uint8_t> headerDigest_;
    std::vector<std::uint8_t> keySlotIdentifier_;
    std::vector<std::uint8_t> kdfParameterDigest_;
  };

  // Throws invalidPackageIdentifier, invalidLibraryDomainIdentifier, invalidArtifactIdentifier
  // (each not 16 bytes), then envelopeBindingRequired (a key-envelope domain without a binding)
  // or envelopeBindingNotAllowed (any other domain with one).
  VorlakenBackupAuthenticatedDataV1(VorlakenBackupAADDomainV1 domain,
                                    std::vector<std::uint8_t> packageIdentifier,
                                    std::vector<std::uint8_t> libraryDomainIdentifier,
                                    std::vector<std::uint8_t> artifactIdentifier,
                                    std::uint64_t ordinal,
                                    std::optional<EnvelopeBinding> envelopeBinding = std::nullopt);

  VorlakenBackupAADDomainV1 domain() const noexcept { return domain_; }
  const std::vector<std::uint8_t>& packageIdentifier() const noexcept { return packageIdentifier_; }
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  const std::vector<std::uint8_t>& artifactIdentifier() const noexcept {
    return artifactIdentifier_;
  }
  std::uint64_t ordinal() const noexcept { return ordinal_; }
  const std::optional<EnvelopeBinding>& envelopeBinding() const noexcept {
    return envelopeBinding_;
  }

  // The 8-item (or, with a binding, 11-item) CBOR array under the authenticatedData limits.
  std::vector<std::uint8_t> encoded() const;

  friend bool operator==(const VorlakenBackupAuthenticatedDataV1&,
                         const VorlakenBackupAuthenticatedDataV1&) = default;

 private:
  VorlakenBackupAADDomainV1 domain_;
  std::vector<std::uint8_t> packageIdentifier_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  std::vector<std::uint8_t> artifactIdentifier_;
  std::uint64_t ordinal_;
  std::optional<EnvelopeBinding> envelopeBinding_;
};

}  // namespace vorlaken
