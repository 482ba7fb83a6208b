#include "trusted_executable.h"

#include <cstdlib>
#include <memory>

#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

[[noreturn]] void unavailable() {
  throw VorlakenRecoveryProcessError(VorlakenRecoveryProcessErrorCode::executableUnavailable);
}

bool ownedAndGuarded(const struct stat& status) {
  const bool trustedOwner = status.st_uid == 0 || status.st_uid == ::geteuid();
  return trustedOwner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path trustedExecutable(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    unavailable();
  }
  // The checks and the start go by the resolved path, so a symbolic link swapped in between can
  // not redirect the credential.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    unavailable();
  }
  const std::filesystem::path file(resolved.get());
  struct stat fileStatus {};
  struct stat directoryStatus {};
  struct stat namingDirectoryStatus {};
  // The directory named in `path` guards the name (which may be a symbolic link), the directory
  // that really holds the file guards the file.
  if (::stat(file.c_str(), &fileStatus) != 0 ||
      ::stat(file.parent_path().c_str(), &directoryStatus) != 0 ||
      ::stat(path.parent_path().c_str(), &namingDirectoryStatus) != 0) {
    unavailable();
  }
  if (!S_ISREG(fileStatus.st_mode) || ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) {
    unavailable();
  }
  if (!ownedAndGuarded(fileStatus) || !ownedAndGuarded(directoryStatus) ||
      !ownedAndGuarded(namingDirectoryStatus)) {
    unavailable();
  }
  return file;
}

}  // namespace vorlaken
