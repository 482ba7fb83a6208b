#pragma once

#include <cstdint>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The error of the graph records, their codec and the sealing and opening of graph artifacts.
// No case carries a value.
enum class VorlakenBackupGraphV1ErrorCode : std::uint8_t {
  // An identifier that is not 16 bytes; a file name asked for such an identifier.
  invalidIdentifier,
  // A digest field that is not 32 bytes.
  invalidDigest,
  // A record count above 2,000,000, a byte count above 2^40, an overflowing count sum.
  invalidCount,
  // A zero byte count in an artifact reference; a broken section-reference or commit rule; a
  // head that names itself.
  invalidReference,
  // A record blob of the wrong size; a section's ordinal, record count or sort-key order.
  invalidRecordSet,
  // A manifest root's section list that breaks a section-set rule.
  invalidSectionSet,
  // A stored time outside the signed 64-bit range.
  invalidTimestamp,
  // A sealing key that is not 32 bytes.
  invalidKey,
  // The reserved compression `zstd`, which nothing accepts.
  unsupportedCompression,
  // Bytes that are not the exact CBOR form of the expected record.
  malformedArtifact,
  // A frame, plaintext or decoded record that does not match what the reader expected.
  verificationFailed,
};

class VorlakenBackupGraphV1Error final
    : public VorlakenCodedError<VorlakenBackupGraphV1Error, VorlakenBackupGraphV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

}  // namespace vorlaken
