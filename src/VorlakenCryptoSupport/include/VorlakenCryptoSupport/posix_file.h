#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The operation that failed; the value is the errno copied right after the failing call
// (for notRegularFile, the file-type bits of st_mode). randomBytes is the system generator
// (getrandom) failing while a file name is made; lock is flock refusing a lock.
enum class VorlakenFileSystemErrorCode : std::uint8_t {
  open,
  stat,
  read,
  write,
  sync,
  close,
  makeDirectory,
  rename,
  remove,
  listDirectory,
  notRegularFile,
  randomBytes,
  lock,
};

// The file system's own refusal, passed to callers that do not map it into their own error.
class VorlakenFileSystemError final
    : public VorlakenCodedError<VorlakenFileSystemError, VorlakenFileSystemErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;

  int errnoValue() const noexcept { return static_cast<int>(value()); }
};

// Throws VorlakenFileSystemError with the current errno.
[[noreturn]] void throwFileSystemError(VorlakenFileSystemErrorCode code);

// Owns one file descriptor and closes it once.
class UniqueFileDescriptor {
 public:
  UniqueFileDescriptor() noexcept = default;
  explicit UniqueFileDescriptor(int fd) noexcept : fd_(fd) {}
  UniqueFileDescriptor(const UniqueFileDescriptor&) = delete;
  UniqueFileDescriptor& operator=(const UniqueFileDescriptor&) = delete;
  UniqueFileDescriptor(UniqueFileDescriptor&& other) noexcept : fd_(other.release()) {}
  UniqueFileDescriptor& operator=(UniqueFileDescriptor&& other) noexcept;
  ~UniqueFileDescriptor();

  int get() const noexcept { return fd_; }
  bool isOpen() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now and reports close's own failure as a VorlakenFileSystemError(close).
  void close();

 private:
  int fd_ = -1;
};

// A regular file opened for reading without following a symbolic link at its last component and
// without blocking (a FIFO or device would otherwise stall the open or the reads), with its size
// from fstat of the same descriptor.
struct VorlakenOpenedRegularFile {
  UniqueFileDescriptor descriptor;
  std::uint64_t byteCount = 0;
};

// Throws VorlakenFileSystemError: open (ELOOP for a symbolic link, ENOENT, ...), stat, or
// notRegularFile for a directory, FIFO, socket or device. `directoryDescriptor` and a relative
// name open beneath an already-opened directory (openat); AT_FDCWD opens `path` as given.
VorlakenOpenedRegularFile openRegularFileForReading(const std::filesystem::path& path);
VorlakenOpenedRegularFile openRegularFileForReading(int directoryDescriptor, const char* name);

// Reads until `buffer` is full or end of file, retrying on EINTR and short reads; returns the
// number of bytes read. Throws VorlakenFileSystemError(read).
std::size_t readFully(int descriptor, std::span<std::uint8_t> buffer);

// Reads at most one byte more than the smaller of the file's fstat size and `maximumByteCount`,
// and never reserves more: a caller that receives more than it expected knows the file exceeds
// its limit or grew while read, without reading the rest.
std::vector<std::uint8_t> readAtMostOneMore(const VorlakenOpenedRegularFile& file,
                                            std::uint64_t maximumByteCount);

// Creates `path` exclusively and opens it for writing: the create fails when anything exists at
// that name, a symbolic link included, so the caller owns exactly the file it created. `mode` is
// narrowed by the process umask. Throws VorlakenFileSystemError(open).
UniqueFileDescriptor createFileExclusively(const std::filesystem::path& path, std::uint32_t mode);
// The same for `name` beneath the opened directory `directoryDescriptor` (openat).
UniqueFileDescriptor createFileExclusively(int directoryDescriptor, const char* name,
                                           std::uint32_t mode);

// Writes every byte at the current position, retrying on EINTR and short writes. Throws
// VorlakenFileSystemError(write), with EIO for a write that takes no bytes.
void writeFully(int descriptor, std::span<const std::uint8_t> bytes);

// The same at an absolute offset, leaving the current position alone (pwrite).
void writeFullyAt(int descriptor, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Reads until `buffer` is full or end of file from an absolute offset, leaving the current
// position alone (pread); returns the number of bytes read. Throws VorlakenFileSystemError(read).
std::size_t readFullyAt(int descriptor, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Moves `source` onto `destination` only when nothing exists there, atomically
// (renameat2 with RENAME_NOREPLACE). A file system that cannot do that (EINVAL) gets an lstat of
// the destination followed by a plain rename, which leaves a short race. Returns false when
// something exists at the destination (nothing is moved then). Throws
// VorlakenFileSystemError(rename) for any other refusal.
bool moveWithoutReplacing(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

}  // namespace vorlaken
