#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

namespace vorlaken {

enum class VorlakenBackupKeyEnvelopeSetV1ErrorCode : std::uint8_t {
  invalidFieldType,         // value: the key within its own map (set or entry)
  missingActiveEnvelope,    // value: the VorlakenPortableKeyFactorV1
  multipleActiveEnvelopes,  // value: the VorlakenPortableKeyFactorV1
  invalidPackageIdentifier,
  invalidLibraryDomainIdentifier,
  invalidEntryCount,
  envelopeTooLarge,
  malformedSet,
  invalidFieldSet,
  unsupportedSchema,
  unsupportedVersion,
  unsupportedFormat,
  duplicateArtifactIdentifier,
  duplicateGeneration,
  mixedKeySlots,
  sharedKeySlot,
  nonCanonicalEncoding,
};

// multipleActiveEnvelopes, duplicateGeneration and mixedKeySlots complete the enumeration of the
// format; the rule of at most one entry per factor, tested first, leaves no set that raises them.
class VorlakenBackupKeyEnvelopeSetV1Error final
    : public VorlakenCodedError<VorlakenBackupKeyEnvelopeSetV1Error,
                                VorlakenBackupKeyEnvelopeSetV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenBackupKeyEnvelopeSetV1Error missingActiveEnvelope(
      VorlakenPortableKeyFactorV1 factor) noexcept {
    return VorlakenBackupKeyEnvelopeSetV1Error(Code::missingActiveEnvelope,
                                               static_cast<std::uint64_t>(factor));
  }
  static VorlakenBackupKeyEnvelopeSetV1Error multipleActiveEnvelopes(
      VorlakenPortableKeyFactorV1 factor) noexcept {
    return VorlakenBackupKeyEnvelopeSetV1Error(Code::multipleActiveEnvelopes,
                                               static_cast<std::uint64_t>(factor));
  }
  // The factor of missingActiveEnvelope and multipleActiveEnvelopes.
  VorlakenPortableKeyFactorV1 factor() const noexcept {
    return static_cast<VorlakenPortableKeyFactorV1>(value());
  }
};

// One stored envelope with its active flag and the metadata parsed from it (never opened).
class VorlakenBackupKeyEnvelopeEntryV1 {
 public:
  // Throws VorlakenBackupKeyEnvelopeSetV1Error.envelopeTooLarge for 0 or more than 2,048
  // bytes, then the envelope's own VorlakenPortableKeyEnvelopeV1Error from its metadata.
  VorlakenBackupKeyEnvelopeEntryV1(std::vector<std::uint8_t> envelope, bool isActive);

  const std::vector<std::uint8_t>& envelope() const noexcept { return envelope_; }
  bool isActive() const noexcept { return isActive_; }
  const VorlakenPortableKeyEnvelopeMetadataV1& metadata() const noexcept { return metadata_; }

  friend bool operator==(const VorlakenBackupKeyEnvelopeEntryV1&,
                         const VorlakenBackupKeyEnvelopeEntryV1&) = default;

 private:
  std::vector<std::uint8_t> envelope_;
  bool isActive_;
  VorlakenPortableKeyEnvelopeMetadataV1 metadata_;
};

// The package's portable key envelopes: at most one per factor, every one active, in canonical
// order (factor name, then generation, then artifact identifier). Its encoding is the content of
// the package root file "key-envelopes.cbor".
class VorlakenBackupKeyEnvelopeSetV1 {
 public:
  static constexpr std::string_view schemaIdentifier = "com.vorlaken.backup.key-envelope-set.v1";
  static constexpr std::uint64_t schemaVersion = 1;
  static constexpr std::size_t maximumEntryCount = 2;
  static constexpr std::size_t maximumEntriesPerFactor = 1;
  static constexpr std::size_t maximumEnvelopeByteCount = 2048;
  static constexpr std::size_t maximumEncodedByteCount = 8192;
  static constexpr VorlakenCBORLimits limits{8192, 2048, 128, 8, 256, 4};

  // Throws, in order: invalidPackageIdentifier, invalidLibraryDomainIdentifier (not 16 bytes),
  // invalidEntryCount (not 1 or 2), then over the sorted entries: invalidEntryCount (two of one
  // factor), missingActiveEnvelope, sharedKeySlot, duplicateArtifactIdentifier.
  VorlakenBackupKeyEnvelopeSetV1(std::vector<std::uint8_t> packageIdentifier,
                                 std::vector<std::uint8_t> libraryDomainIdentifier,
                                 std::vector<VorlakenBackupKeyEnvelopeEntryV1> entries);

  const std::vector<std::uint8_t>& packageIdentifier() const noexcept { return packageIdentifier_; }
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  const std::vector<VorlakenBackupKeyEnvelopeEntryV1>& entries() const noexcept { return entries_; }

  // The entries whose flag is set, in stored order.
  std::vector<VorlakenBackupKeyEnvelopeEntryV1> activeEntries() const;
  // The first active entry of `factor`, in stored order, or nothing.
  std::optional<VorlakenBackupKeyEnvelopeEntryV1> activeEntry(
      VorlakenPortableKeyFactorV1 factor) const;

  // The canonical bytes; CBOR errors pass through.
  std::vector<std::uint8_t> encoded() const;

  // Throws malformedSet, invalidFieldSet, then keys 0, 1, 2, the entries of key 5 (each entry's
  // own errors, in order), keys 3 and 4, the initialiser's errors, and nonCanonicalEncoding
  // unless the bytes are exactly the decoded set's encoding. The package identifier is not
  // compared with any package here.
  static VorlakenBackupKeyEnvelopeSetV1 decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const VorlakenBackupKeyEnvelopeSetV1&,
                         const VorlakenBackupKeyEnvelopeSetV1&) = default;

 private:
  std::vector<std::uint8_t> packageIdentifier_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  std::vector<VorlakenBackupKeyEnvelopeEntryV1> entries_;
};

}  // namespace vorlaken
