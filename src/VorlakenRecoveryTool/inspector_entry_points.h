#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"

namespace vorlaken::LiveBackendInspector {

// The package inspector's two credential entry points, with production limits, as LiveBackend
// calls them. Each throws the inspector's error; the caller owns and zeroes the credential.
VorlakenRecoveryPackageInspectionV1 inspectWithBackupPassphrase(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> passphrase);
VorlakenRecoveryPackageInspectionV1 inspectWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t, 32> recoveryKey);

}  // namespace vorlaken::LiveBackendInspector
