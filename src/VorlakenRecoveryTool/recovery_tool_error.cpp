/*
 * Gives error codes fixed, qualified names for the tool's own errors and for those of its backend.
 * The names are string literals, so returning them allocates nothing and callers never free them.
 * The wording shown to the person comes from VorlakenRecoveryToolV1::message instead.
 */
#include "VorlakenRecoveryTool/recovery_tool_error.h"

namespace vorlaken {

const char* RecoveryToolError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidArguments:
      return "RecoveryToolError.invalidArguments";
    case Code::appCodeForbidden:
      return "RecoveryToolError.appCodeForbidden";
    case Code::credentialInArguments:
      return "RecoveryToolError.credentialInArguments";
    case Code::credentialUnavailable:
      return "RecoveryToolError.credentialUnavailable";
    case Code::invalidCredential:
      return "RecoveryToolError.invalidCredential";
    case Code::invalidPackage:
      return "RecoveryToolError.invalidPackage";
    case Code::unlockFailed:
      return "RecoveryToolError.unlockFailed";
    case Code::packageUnavailable:
      return "RecoveryToolError.packageUnavailable";
    case Code::resourceLimitExceeded:
      return "RecoveryToolError.resourceLimitExceeded";
    case Code::integrityFailure:
      return "RecoveryToolError.integrityFailure";
    case Code::snapshotSelectionNotFound:
      return "RecoveryToolError.snapshotSelectionNotFound";
    case Code::destinationExists:
      return "RecoveryToolError.destinationExists";
    case Code::destinationUnavailable:
      return "RecoveryToolError.destinationUnavailable";
    case Code::outputWriteFailed:
      return "RecoveryToolError.outputWriteFailed";
    case Code::compatibilityVerificationFailed:
      return "RecoveryToolError.compatibilityVerificationFailed";
  }
  // A value outside the listed codes falls back to the bare type name, so the result is never
  // null.
  return "RecoveryToolError";
}

// This code shares its last part with a RecoveryToolError code; the type prefix keeps the two
// apart.
const char* RecoveryToolBackendError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidCredential:
      return "RecoveryToolBackendError.invalidCredential";
  }
  return "RecoveryToolBackendError";
}

}  // namespace vorlaken
