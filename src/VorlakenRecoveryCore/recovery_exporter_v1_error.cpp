/*
 * Turns each exporter error code into a fixed, qualified text.
 */
#include "VorlakenRecoveryCore/recovery_exporter_v1_error.h"

namespace vorlaken {

// The results are string literals, so callers free nothing and may keep the pointer, and nothing
// here can throw.
const char* VorlakenRecoveryExporterV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidPackage:
      return "VorlakenRecoveryExporterV1Error.invalidPackage";
    case Code::unlockFailed:
      return "VorlakenRecoveryExporterV1Error.unlockFailed";
    case Code::snapshotNotFound:
      return "VorlakenRecoveryExporterV1Error.snapshotNotFound";
    case Code::destinationExists:
      return "VorlakenRecoveryExporterV1Error.destinationExists";
    case Code::destinationUnavailable:
      return "VorlakenRecoveryExporterV1Error.destinationUnavailable";
    case Code::resourceLimitExceeded:
      return "VorlakenRecoveryExporterV1Error.resourceLimitExceeded";
    case Code::integrityFailure:
      return "VorlakenRecoveryExporterV1Error.integrityFailure";
    case Code::outputWriteFailed:
      return "VorlakenRecoveryExporterV1Error.outputWriteFailed";
  }
  // Reached only by a value that matches no case. Without a default label, compilers can warn when
  // a new code is missing above.
  return "VorlakenRecoveryExporterV1Error";
}

}  // namespace vorlaken
