/*
 * Forwards the recovery tool's two unlock calls to the recovery core's package inspector, passing
 * the path and the borrowed credential bytes on unchanged and letting whatever the inspector
 * throws reach the caller.
 */
#include "inspector_entry_points.h"

#include "VorlakenRecoveryCore/recovery_package_inspector_v1.h"

namespace vorlaken {

VorlakenRecoveryPackageInspectionV1 LiveBackendInspector::inspectWithBackupPassphrase(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> passphrase) {
  return VorlakenRecoveryPackageInspectorV1::inspectWithBackupPassphrase(packageURL, passphrase);
}

VorlakenRecoveryPackageInspectionV1 LiveBackendInspector::inspectWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t, 32> recoveryKey) {
  return VorlakenRecoveryPackageInspectorV1::inspectWithRecoveryKey(packageURL, recoveryKey);
}

}  // namespace vorlaken
