#pragma once

#include <cstddef>
#include <functional>

#include <sys/stat.h>
#include <sys/types.h>

namespace vorlaken {

// The system calls through which the package, listing, synchronisation and confinement code
// reaches the file system. The public operations use `posix()`; a test passes a copy with one
// call replaced, to produce a refusal that cannot be provoked otherwise (running as root, chmod
// cannot make open or mkdir fail) or to act at an exact moment (an entry appearing just before a
// rename). Every call keeps its POSIX contract: -1 with errno set on failure.
struct VorlakenSystemCalls {
  std::function<int(int directoryDescriptor, const char* path, int flags, mode_t mode)> openat;
  // lstat is fstatat(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW).
  std::function<int(int directoryDescriptor, const char* path, struct stat* status, int flags)>
      fstatat;
  std::function<int(int descriptor, struct stat* status)> fstat;
  std::function<int(int descriptor)> fsync;
  std::function<ssize_t(int descriptor, const void* bytes, std::size_t byteCount)> write;
  std::function<int(int directoryDescriptor, const char* path, mode_t mode)> mkdirat;
  std::function<int(int fromDirectory, const char* fromPath, int toDirectory, const char* toPath,
                    unsigned int flags)>
      renameat2;
  std::function<ssize_t(void* bytes, std::size_t byteCount, unsigned int flags)> getrandom;

  // The real calls.
  static const VorlakenSystemCalls& posix();
};

}  // namespace vorlaken
