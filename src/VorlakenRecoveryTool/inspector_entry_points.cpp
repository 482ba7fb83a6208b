#include "inspector_entry_points.h"

#include "recovery_tool_unavailable.h"

namespace vorlaken {

// The package inspector is not part of this build yet. Until it is, both entry points report an
// unavailable operation, which the program shows as the catch-all failure.

VorlakenRecoveryPackageInspectionV1 LiveBackendInspector::inspectWithBackupPassphrase(
    const std::filesystem::path& /*packageURL*/, std::span<const std::uint8_t> /*passphrase*/) {
  throw RecoveryToolOperationUnavailable();
}

VorlakenRecoveryPackageInspectionV1 LiveBackendInspector::inspectWithRecoveryKey(
    const std::filesystem::path& /*packageURL*/,
    std::span<const std::uint8_t, 32> /*recoveryKey*/) {
  throw RecoveryToolOperationUnavailable();
}

}  // namespace vorlaken
