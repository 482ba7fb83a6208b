#pragma once

#include <cstdint>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The one error of the export operations and of the restore-session openers. No message text:
// the command line maps each case to its own message.
enum class VorlakenRecoveryExporterV1ErrorCode : std::uint8_t {
  // The package cannot be opened for read-only recovery, its key-envelope file is missing or
  // invalid, the envelope set belongs to another package, or the inspection found it invalid or
  // unavailable.
  invalidPackage,
  // The credential did not unlock the package master key.
  unlockFailed,
  // The commit identifier is not 16 bytes or names no authenticated commit of the package.
  snapshotNotFound,
  // Something already exists at the destination when staging starts or at publication.
  destinationExists,
  // The destination is not a plain absolute path, its parent is unusable, or a directory of the
  // export cannot be created.
  destinationUnavailable,
  // The inspection hit one of its limits, the snapshot has too many records, or no unique file
  // name was found within the allowed attempts.
  resourceLimitExceeded,
  // The snapshot, its model or its documents are not consistent.
  integrityFailure,
  // Creating, writing, making durable or publishing an output failed, or a fault point fired.
  outputWriteFailed,
};

class VorlakenRecoveryExporterV1Error final
    : public VorlakenCodedError<VorlakenRecoveryExporterV1Error,
                                VorlakenRecoveryExporterV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

}  // namespace vorlaken
