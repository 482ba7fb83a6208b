#pragma once

#include <filesystem>

#include "VorlakenCore/backup_package_v1.h"

namespace vorlaken {

// The recovery side's one place to open a package.
namespace VorlakenBackupPackageReaderV1 {

// VorlakenBackupPackageV1::openForReadOnlyRecovery; its errors pass through.
VorlakenBackupPackageV1 open(const std::filesystem::path& packageURL);

}  // namespace VorlakenBackupPackageReaderV1

}  // namespace vorlaken
