#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenBackupFormatHeaderV1ErrorCode : std::uint8_t {
  invalidFieldType,                 // value: the key
  unsupportedFormatVersion,         // value: the version found
  unsupportedMinimumReaderVersion,  // value: the version found
  incompatibleLayoutLimit,          // value: the key
  invalidTopLevel,
  invalidFieldSet,
  invalidMagic,
  unsupportedFormatIdentifier,
  unsupportedHeaderSchema,
  invalidPackageIdentifier,
  unsupportedAlgorithmSuite,
  unsupportedLayout,
};

class VorlakenBackupFormatHeaderV1Error final
    : public VorlakenCodedError<VorlakenBackupFormatHeaderV1Error,
                                VorlakenBackupFormatHeaderV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// The content of `format-header.cbor`: every value fixed by format version 1 except the
// package identifier, so every header encodes to exactly 159 bytes.
class VorlakenBackupFormatHeaderV1 {
 public:
  static constexpr std::size_t encodedByteCount = 159;

  // Throws invalidPackageIdentifier unless the identifier is 16 bytes.
  explicit VorlakenBackupFormatHeaderV1(std::vector<std::uint8_t> packageIdentifier);

  const std::vector<std::uint8_t>& packageIdentifier() const noexcept { return packageIdentifier_; }

  std::vector<std::uint8_t> encoded() const;

  // Strict decoding under the formatHeader limits. Throws VorlakenCBORError unchanged for
  // CBOR-level faults, then VorlakenBackupFormatHeaderV1Error in key order. Does not re-encode:
  // the package opener compares the re-encoding itself.
  static VorlakenBackupFormatHeaderV1 decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const VorlakenBackupFormatHeaderV1&,
                         const VorlakenBackupFormatHeaderV1&) = default;

 private:
  std::vector<std::uint8_t> packageIdentifier_;
};

}  // namespace vorlaken
