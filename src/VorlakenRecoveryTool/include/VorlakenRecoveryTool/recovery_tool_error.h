#pragma once

#include <cstdint>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The 15 failures of the command line. The order is part of the contract: the inspector's five
// cases map by position onto invalidPackage through integrityFailure.
enum class RecoveryToolErrorCode : std::uint8_t {
  invalidArguments,
  appCodeForbidden,
  credentialInArguments,
  credentialUnavailable,
  invalidCredential,
  invalidPackage,
  unlockFailed,
  packageUnavailable,
  resourceLimitExceeded,
  integrityFailure,
  snapshotSelectionNotFound,
  destinationExists,
  destinationUnavailable,
  outputWriteFailed,
  compatibilityVerificationFailed,
};

// A failure of one run; its message and exit status come from VorlakenRecoveryToolV1::message
// and VorlakenRecoveryToolV1::exitStatus. Carries no value.
class RecoveryToolError final
    : public VorlakenCodedError<RecoveryToolError, RecoveryToolErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

enum class RecoveryToolBackendErrorCode : std::uint8_t { invalidCredential };

// The backend's own refusal: recovery-key text that is not UTF-8 or not a valid 24-word key.
class RecoveryToolBackendError final
    : public VorlakenCodedError<RecoveryToolBackendError, RecoveryToolBackendErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

}  // namespace vorlaken
