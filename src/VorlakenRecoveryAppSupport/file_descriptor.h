#pragma once

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace vorlaken {

// An open file descriptor of the bridge's own, closed when the object goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const noexcept { return descriptor_; }
  bool isOpen() const noexcept { return descriptor_ >= 0; }
  int release() noexcept { return std::exchange(descriptor_, -1); }

  // False when the system reports a failure; the descriptor is gone either way.
  bool close() noexcept {
    if (descriptor_ < 0) {
      return true;
    }
    const int result = ::close(std::exchange(descriptor_, -1));
    return result == 0 || errno == EINTR;
  }

  // A child's standard descriptors are set up by duplicating ours onto 0, 1 and 2; one of ours
  // that is itself 0, 1 or 2 (the desktop program may run with a standard descriptor closed)
  // would be overwritten by another's duplication. Moving it above 2, close-on-exec, keeps them
  // apart. False when it could not be moved; it stays as it was then.
  bool moveAboveStandardDescriptors() noexcept {
    if (descriptor_ < 0 || descriptor_ > STDERR_FILENO) {
      return true;
    }
    FileDescriptor moved(::fcntl(descriptor_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.isOpen()) {
      return false;
    }
    *this = std::move(moved);
    return true;
  }

 private:
  int descriptor_ = -1;
};

}  // namespace vorlaken
