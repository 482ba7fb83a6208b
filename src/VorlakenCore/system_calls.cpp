#include "VorlakenCore/system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

namespace vorlaken {

const VorlakenSystemCalls& VorlakenSystemCalls::posix() {
  static const VorlakenSystemCalls calls{
      .openat = [](int directoryDescriptor, const char* path, int flags,
                   mode_t mode) { return ::openat(directoryDescriptor, path, flags, mode); },
      .fstatat = [](int directoryDescriptor, const char* path, struct stat* status,
                    int flags) { return ::fstatat(directoryDescriptor, path, status, flags); },
      .fstat = [](int descriptor, struct stat* status) { return ::fstat(descriptor, status); },
      .fsync = [](int descriptor) { return ::fsync(descriptor); },
      .write = [](int descriptor, const void* bytes,
                  std::size_t byteCount) { return ::write(descriptor, bytes, byteCount); },
      .mkdirat = [](int directoryDescriptor, const char* path,
                    mode_t mode) { return ::mkdirat(directoryDescriptor, path, mode); },
      .renameat2 =
          [](int fromDirectory, const char* fromPath, int toDirectory, const char* toPath,
             unsigned int flags) {
            return ::renameat2(fromDirectory, fromPath, toDirectory, toPath, flags);
          },
      .getrandom = [](void* bytes, std::size_t byteCount,
                      unsigned int flags) { return ::getrandom(bytes, byteCount, flags); },
  };
  return calls;
}

}  // namespace vorlaken
