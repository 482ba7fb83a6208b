/*
 * Opens a backup package through its read-only recovery entry point and returns the result
 * unchanged.
 */
#include "VorlakenRecoveryCore/backup_package_reader_v1.h"

namespace vorlaken {

VorlakenBackupPackageV1 VorlakenBackupPackageReaderV1::open(
    const std::filesystem::path& packageURL) {
  return VorlakenBackupPackageV1::openForReadOnlyRecovery(packageURL);
}

}  // namespace vorlaken
