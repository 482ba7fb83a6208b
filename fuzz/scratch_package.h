#pragma once

#include <filesystem>

#include "VorlakenCore/backup_package_v1.h"

#include "fuzz_support.h"

namespace vorlaken::fuzz {

// A package directory with the nine root directories and no root file, living as long as the
// harness: the harnesses of readers that take files write their input into it.
inline const std::filesystem::path& scratchPackage() {
  static const ScratchDirectory scratch;
  static const std::filesystem::path package = [] {
    auto path = scratch.path() / "fuzz.vorlaken";
    std::filesystem::create_directory(path);
    for (const auto name : VorlakenBackupPackageV1::requiredDirectoryNames) {
      std::filesystem::create_directory(path / name);
    }
    return path;
  }();
  return package;
}

}  // namespace vorlaken::fuzz
