/*
 * Flushes a directory's own entries with fsync after they have changed, and tells the caller
 * whether that happened or was left to the file provider. The path form checks the path, opens it
 * and hands the descriptor to the descriptor form, which checks again and syncs; the forms without
 * a call table use the POSIX one. A failed check throws invalidDirectory, while a failed open or
 * fsync is sorted by its errno into a returned outcome or a thrown error.
 */
#include "VorlakenCore/directory_synchronization.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "VorlakenCryptoSupport/posix_file.h"

#include "file_system_support.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

using Error = VorlakenDirectorySynchronizationError;
using Code = VorlakenDirectorySynchronizationErrorCode;
using Outcome = VorlakenDirectorySynchronizationOutcome;

// Defined by name: where two names share a value (ENOTSUP and EOPNOTSUPP on Linux) the set simply
// has fewer members.
constexpr std::array<int, 7> providerManagedFailures{EPERM,   EBADF,  EACCES,    EINVAL,
                                                     ENOTSUP, ENOSYS, EOPNOTSUPP};

// Turns the errno of a failed open or fsync into a result: EACCES returns delegatedToFileProvider,
// while EIO throws systemCallFailed carrying the number.
Outcome refused(int errnoValue) {
  if (VorlakenDirectorySynchronization::providerOwnsDirectoryDurability(errnoValue)) {
    return Outcome::delegatedToFileProvider;
  }
  throw Error(Code::systemCallFailed, static_cast<std::uint64_t>(errnoValue));
}

}  // namespace

const char* VorlakenDirectorySynchronizationError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::systemCallFailed:
      return "VorlakenDirectorySynchronizationError.systemCallFailed";
    case Code::invalidDirectory:
      return "VorlakenDirectorySynchronizationError.invalidDirectory";
  }
  return "VorlakenDirectorySynchronizationError";
}

bool VorlakenDirectorySynchronization::providerOwnsDirectoryDurability(int errnoValue) noexcept {
  return std::find(providerManagedFailures.begin(), providerManagedFailures.end(), errnoValue) !=
         providerManagedFailures.end();
}

VorlakenDirectorySynchronizationOutcome VorlakenDirectorySynchronization::synchronizeAfterMutation(
    int directoryDescriptor, const VorlakenSystemCalls& calls) {
  struct stat status {};
  // A descriptor of -1 ends here as invalidDirectory, because fstat fails before fsync can report
  // EBADF, which would count as delegated.
  if (calls.fstat(directoryDescriptor, &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw Error(Code::invalidDirectory);
  }
  if (calls.fsync(directoryDescriptor) != 0) {
    return refused(errno);
  }
  return Outcome::synchronized;
}

VorlakenDirectorySynchronizationOutcome VorlakenDirectorySynchronization::synchronizeAfterMutation(
    const std::filesystem::path& directory, const VorlakenSystemCalls& calls) {
  struct stat status {};
  if (VorlakenFileSystemSupport::statNoFollow(calls, AT_FDCWD, directory.native(), status) != 0 ||
      !S_ISDIR(status.st_mode)) {
    throw Error(Code::invalidDirectory);
  }
  const int descriptor = VorlakenFileSystemSupport::openAt(
      calls, AT_FDCWD, directory.native(), VorlakenFileSystemSupport::directoryOpenFlags());
  if (descriptor < 0) {
    return refused(errno);
  }
  // Closed on every path; a failure to close a directory opened read-only changes nothing.
  const UniqueFileDescriptor owned(descriptor);
  // The opened object goes through fstat here, so a path replaced between the check above and the
  // open is still tested for being a directory. The descriptor closes only after this call
  // returns.
  return synchronizeAfterMutation(descriptor, calls);
}

VorlakenDirectorySynchronizationOutcome VorlakenDirectorySynchronization::synchronizeAfterMutation(
    const std::filesystem::path& directory) {
  return synchronizeAfterMutation(directory, VorlakenSystemCalls::posix());
}

VorlakenDirectorySynchronizationOutcome VorlakenDirectorySynchronization::synchronizeAfterMutation(
    int directoryDescriptor) {
  return synchronizeAfterMutation(directoryDescriptor, VorlakenSystemCalls::posix());
}

}  // namespace vorlaken
