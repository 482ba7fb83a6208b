/*
 * Wraps POSIX file calls so that a refused call becomes a VorlakenFileSystemError carrying errno,
 * or a substitute value where errno says nothing useful. The open and create functions return
 * descriptors inside UniqueFileDescriptor, which closes them when it goes out of scope. The read
 * and write functions share one loop, transferFully, and differ only in the system call they pass
 * to it. The positional ones also convert each offset through checkedOffset. Closing a written
 * file with close() reports a failure, while the destructor and move assignment discard it.
 */
#include "VorlakenCryptoSupport/posix_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

// what() hands this pointer out, so each result is a string literal that outlives the error. The
// final return covers a value outside the listed cases.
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
    case Code::lock:
      return "VorlakenFileSystemError.lock";
  }
  return "VorlakenFileSystemError";
}

// Call this directly after the failing call. errno is copied first because building or throwing
// the error, or closing files during unwinding, may change it.
void throwFileSystemError(VorlakenFileSystemErrorCode code) {
  const int savedErrno = errno;
  throw VorlakenFileSystemError(code, static_cast<std::uint64_t>(savedErrno));
}

UniqueFileDescriptor& UniqueFileDescriptor::operator=(UniqueFileDescriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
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

// Ownership is given up before closing, so after a throw the destructor does not close the number
// again, when it may already belong to another file. A second call finds -1 and does nothing.
void UniqueFileDescriptor::close() {
  const int fd = release();
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    throwFileSystemError(VorlakenFileSystemErrorCode::close);
  }
}

VorlakenOpenedRegularFile openRegularFileForReading(int directoryDescriptor, const char* name) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO without a writer before its type can be checked.
  const int fd =
      ::openat(directoryDescriptor, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::open);
  }
  // The descriptor gets its owner before the checks, so either throw below also closes it.
  VorlakenOpenedRegularFile file{UniqueFileDescriptor(fd), 0};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::stat);
  }
  // The error value here is the file type bits, not an errno.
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

namespace {

// Calls `transfer(done)` for what is left of `byteCount` until all of it is done, retrying on
// EINTR and short counts. A read that reaches end of file stops there; a write that takes
// nothing is refused with EIO, as retrying it would never end. `code` is the error for a refusal.
template <typename Transfer>
std::size_t transferFully(std::size_t byteCount, VorlakenFileSystemErrorCode code,
                          Transfer transfer) {
  // done is both the progress and the offset of the next call: if 4 of 10 bytes are taken,
  // transfer(4) handles the other 6. A byte count of 0 makes no call at all.
  std::size_t done = 0;
  while (done < byteCount) {
    const ssize_t count = transfer(done);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwFileSystemError(code);
    }
    if (count == 0) {
      // The error code also tells the direction of the transfer, so readers must pass read to get
      // end-of-file handling.
      if (code == VorlakenFileSystemErrorCode::read) {
        break;
      }
      throw VorlakenFileSystemError(code, EIO);
    }
    done += static_cast<std::size_t>(count);
  }
  return done;
}

// Offsets beyond off_t are refused as the kernel would refuse them, with EOVERFLOW.
off_t checkedOffset(std::uint64_t offset, VorlakenFileSystemErrorCode code) {
  // The comparison is made unsigned, before the cast, because a larger value would not fit and
  // could turn negative.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw VorlakenFileSystemError(code, EOVERFLOW);
  }
  return static_cast<off_t>(offset);
}

}  // namespace

std::size_t readFully(int descriptor, std::span<std::uint8_t> buffer) {
  return transferFully(buffer.size(), VorlakenFileSystemErrorCode::read, [&](std::size_t done) {
    return ::read(descriptor, buffer.data() + done, buffer.size() - done);
  });
}

std::vector<std::uint8_t> readAtMostOneMore(const VorlakenOpenedRegularFile& file,
                                            std::uint64_t maximumByteCount) {
  // The extra byte lets the caller notice an excess. With a 10-byte file and a maximum of 4, up to
  // 5 bytes are read, and a result longer than 4 shows that the limit was passed. It likewise
  // shows growth since the file was opened.
  const std::uint64_t expected = std::min(file.byteCount, maximumByteCount);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected) + 1);
  bytes.resize(readFully(file.descriptor.get(), bytes));
  return bytes;
}

UniqueFileDescriptor createFileExclusively(const std::filesystem::path& path, std::uint32_t mode) {
  return createFileExclusively(AT_FDCWD, path.c_str(), mode);
}

UniqueFileDescriptor createFileExclusively(int directoryDescriptor, const char* name,
                                           std::uint32_t mode) {
  // O_EXCL with O_CREAT fails with EEXIST for whatever holds the name, even a dangling link. The
  // process umask can still remove bits from mode.
  const int fd =
      ::openat(directoryDescriptor, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode));
  if (fd < 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::open);
  }
  return UniqueFileDescriptor(fd);
}

void writeFully(int descriptor, std::span<const std::uint8_t> bytes) {
  transferFully(bytes.size(), VorlakenFileSystemErrorCode::write, [&](std::size_t done) {
    return ::write(descriptor, bytes.data() + done, bytes.size() - done);
  });
}

void writeFullyAt(int descriptor, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  // The offset is checked on each pass because done moves it. An empty span makes no pass, so its
  // offset is not checked.
  transferFully(bytes.size(), VorlakenFileSystemErrorCode::write, [&](std::size_t done) {
    return ::pwrite(descriptor, bytes.data() + done, bytes.size() - done,
                    checkedOffset(offset + done, VorlakenFileSystemErrorCode::write));
  });
}

std::size_t readFullyAt(int descriptor, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  return transferFully(buffer.size(), VorlakenFileSystemErrorCode::read, [&](std::size_t done) {
    return ::pread(descriptor, buffer.data() + done, buffer.size() - done,
                   checkedOffset(offset + done, VorlakenFileSystemErrorCode::read));
  });
}

bool moveWithoutReplacing(const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  // With RENAME_NOREPLACE the kernel does the existence check and the move as one step.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  // EINVAL is how a file system without support for the flag answers, so only that error leads to
  // the plain rename below.
  if (errno != EINVAL) {
    throwFileSystemError(VorlakenFileSystemErrorCode::rename);
  }
  // lstat does not follow links, so a dangling link at the destination counts as present.
  struct stat status {};
  if (::lstat(destination.c_str(), &status) == 0) {
    return false;
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::rename);
  }
  return true;
}

}  // namespace vorlaken
