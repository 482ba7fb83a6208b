#include "VorlakenCryptoSupport/posix_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

const char* VorlakenFileSystemError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::open:
      return "VorlakenFileSystemError.open";
    case Code::stat:
      return "VorlakenFileSystemError.stat";
    case Code::read:
      return "VorlakenFileSystemError.read";
    case Code::write:
      return "VorlakenFileSystemError.write";
    case Code::sync:
      return "VorlakenFileSystemError.sync";
    case Code::close:
      return "VorlakenFileSystemError.close";
    case Code::makeDirectory:
      return "VorlakenFileSystemError.makeDirectory";
    case Code::rename:
      return "VorlakenFileSystemError.rename";
    case Code::remove:
      return "VorlakenFileSystemError.remove";
    case Code::listDirectory:
      return "VorlakenFileSystemError.listDirectory";
    case Code::notRegularFile:
      return "VorlakenFileSystemError.notRegularFile";
    case Code::randomBytes:
      return "VorlakenFileSystemError.randomBytes";
  }
  return "VorlakenFileSystemError";
}

void throwFileSystemError(VorlakenFileSystemErrorCode code) {
  const int savedErrno = errno;
  throw VorlakenFileSystemError(code, static_cast<std::uint64_t>(savedErrno));
}

UniqueFileDescriptor& UniqueFileDescriptor::operator=(UniqueFileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

UniqueFileDescriptor::~UniqueFileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int UniqueFileDescriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFileDescriptor::close() {
  const int fd = release();
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    throwFileSystemError(VorlakenFileSystemErrorCode::close);
  }
}

VorlakenOpenedRegularFile openRegularFileForReading(int directoryDescriptor, const char* name) {
  const int fd =
      ::openat(directoryDescriptor, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::open);
  }
  VorlakenOpenedRegularFile file{UniqueFileDescriptor(fd), 0};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::stat);
  }
  if (!S_ISREG(status.st_mode)) {
    throw VorlakenFileSystemError(VorlakenFileSystemErrorCode::notRegularFile,
                                  status.st_mode & S_IFMT);
  }
  file.byteCount = static_cast<std::uint64_t>(status.st_size);
  return file;
}

VorlakenOpenedRegularFile openRegularFileForReading(const std::filesystem::path& path) {
  return openRegularFileForReading(AT_FDCWD, path.c_str());
}

std::size_t readFully(int descriptor, std::span<std::uint8_t> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t count = ::read(descriptor, buffer.data() + total, buffer.size() - total);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwFileSystemError(VorlakenFileSystemErrorCode::read);
    }
    if (count == 0) {
      break;
    }
    total += static_cast<std::size_t>(count);
  }
  return total;
}

std::vector<std::uint8_t> readAtMostOneMore(const VorlakenOpenedRegularFile& file,
                                            std::uint64_t maximumByteCount) {
  const std::uint64_t expected = std::min(file.byteCount, maximumByteCount);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected) + 1);
  bytes.resize(readFully(file.descriptor.get(), bytes));
  return bytes;
}

}  // namespace vorlaken
