#pragma once

#include <cstdint>
#include <filesystem>

#include "VorlakenCore/system_calls.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenDirectorySynchronizationOutcome : std::uint8_t {
  synchronized,
  // The system refused in one of the ways that leave durability to the file provider hosting the
  // directory (see providerOwnsDirectoryDurability).
  delegatedToFileProvider,
};

enum class VorlakenDirectorySynchronizationErrorCode : std::uint8_t {
  systemCallFailed,  // value: the errno of the failing open or fsync
  invalidDirectory,  // missing, not a directory, a symbolic link, or the descriptor is no directory
};

class VorlakenDirectorySynchronizationError final
    : public VorlakenCodedError<VorlakenDirectorySynchronizationError,
                                VorlakenDirectorySynchronizationErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;

  int errnoValue() const noexcept { return static_cast<int>(value()); }
};

// Flushes one directory after a file or directory in it was created, renamed or removed: only
// then is the change to the directory durable. A plain fsync, no retry on interruption.
namespace VorlakenDirectorySynchronization {

// lstat, then open without following a link, then synchronise by descriptor and close. Throws
// invalidDirectory (a failed lstat's errno is not reported), or systemCallFailed(errno) for an
// open or fsync refused outside the provider-managed set.
VorlakenDirectorySynchronizationOutcome synchronizeAfterMutation(
    const std::filesystem::path& directory);
VorlakenDirectorySynchronizationOutcome synchronizeAfterMutation(
    const std::filesystem::path& directory, const VorlakenSystemCalls& calls);

// The descriptor stays open. Throws invalidDirectory when fstat fails or it is not a directory,
// systemCallFailed(errno) for an fsync refused outside the provider-managed set.
VorlakenDirectorySynchronizationOutcome synchronizeAfterMutation(int directoryDescriptor);
VorlakenDirectorySynchronizationOutcome synchronizeAfterMutation(int directoryDescriptor,
                                                                 const VorlakenSystemCalls& calls);

// True for EPERM, EBADF, EACCES, EINVAL, ENOTSUP, ENOSYS and EOPNOTSUPP (on Linux ENOTSUP and
// EOPNOTSUPP are one value, so the set has six members): refusals from a file provider that
// manages the directory's durability itself.
bool providerOwnsDirectoryDurability(int errnoValue) noexcept;

}  // namespace VorlakenDirectorySynchronization

}  // namespace vorlaken
