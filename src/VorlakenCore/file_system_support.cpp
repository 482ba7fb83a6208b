#include "file_system_support.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vorlaken::VorlakenFileSystemSupport {

namespace {

// Removal enters at most this many levels below the created directory. A staging directory holds
// one level; anything deeper was put there by someone else and is left rather than exhausting
// descriptors or the stack.
constexpr int maximumRemovalDepth = 16;
// Directory entries are read this many bytes at a time, into a buffer on the stack.
constexpr std::size_t entryBufferByteCount = 8192;

// Calls `visit(name)` for each entry but "." and ".." of `count` bytes of directory entries that
// getdents64 read into `entries`, until `visit` returns false. False when `visit` stopped it or a
// record is malformed.
template <typename Visit>
bool forEachNameIn(const char* entries, std::size_t count, Visit visit) noexcept {
  for (std::size_t offset = 0; offset < count;) {
    // The record's fields are read by offset: the buffer is bytes, not an array of records.
    unsigned short recordLength = 0;
    std::memcpy(&recordLength, entries + offset + offsetof(dirent64, d_reclen),
                sizeof recordLength);
    const char* name = entries + offset + offsetof(dirent64, d_name);
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !visit(name)) {
      return false;
    }
    if (recordLength == 0) {
      return false;
    }
    offset += recordLength;
  }
  return true;
}

// The opened `directory` opened once more, for one reading of its entries from the start. A
// descriptor that was read before and then rewound may list what the directory held at the first
// reading: an SFTP share (sshfs) keeps each open directory's first listing, and the kernel then
// shows that stale listing to every reader. A fresh descriptor lists it as it is.
UniqueFileDescriptor openedForListing(int directory) noexcept {
  return UniqueFileDescriptor(::openat(directory, ".", directoryOpenFlags()));
}

// Removes one entry of `directory`, a directory with what it holds; true when it is gone.
bool removeEntry(int directory, const char* name, int depth) noexcept;

// Removes what `directory` holds without allocating any memory: the cleanup of an export runs
// while an allocation failure unwinds too, and must not leave decrypted files behind for want of
// memory. Entries are read into a buffer on the stack; since removing entries while reading a
// directory may make the reading skip others, it is read again from the start until a pass
// removes nothing.
void removeContents(int directory, int depth) noexcept {
  if (depth > maximumRemovalDepth) {
    return;
  }
  alignas(std::max_align_t) std::array<char, entryBufferByteCount> entries;
  bool removedAny = true;
  while (removedAny) {
    removedAny = false;
    const UniqueFileDescriptor listing = openedForListing(directory);
    if (!listing.isOpen()) {
      return;
    }
    for (;;) {
      const ssize_t count = ::getdents64(listing.get(), entries.data(), entries.size());
      if (count <= 0) {
        break;
      }
      const bool whole =
          forEachNameIn(entries.data(), static_cast<std::size_t>(count), [&](const char* name) {
            if (removeEntry(directory, name, depth)) {
              removedAny = true;
            }
            return true;
          });
      if (!whole) {
        return;
      }
    }
  }
}

bool removeEntry(int directory, const char* name, int depth) noexcept {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    return ::unlinkat(directory, name, 0) == 0;
  }
  const int child = ::openat(directory, name, directoryOpenFlags());
  if (child < 0) {
    return false;
  }
  removeContents(child, depth + 1);
  ::close(child);
  return ::unlinkat(directory, name, AT_REMOVEDIR) == 0;
}

}  // namespace

int directoryOpenFlags() noexcept { return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC; }

bool isEmptyDirectory(int directory) noexcept {
  alignas(std::max_align_t) std::array<char, entryBufferByteCount> entries;
  const UniqueFileDescriptor listing = openedForListing(directory);
  if (!listing.isOpen()) {
    return false;
  }
  const ssize_t count = ::getdents64(listing.get(), entries.data(), entries.size());
  // An empty directory's "." and ".." fit in one read; any other name makes the walk stop.
  return count >= 0 && forEachNameIn(entries.data(), static_cast<std::size_t>(count),
                                     [](const char*) { return false; });
}

std::filesystem::path standardizedPath(const std::filesystem::path& path) {
  if (path.empty()) {
    return path;
  }
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  if (absolute.empty()) {
    absolute = path;
  }
  auto normal = absolute.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element ("/a/b/").
  if (normal.has_relative_path() && !normal.has_filename()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool holdsNul(std::string_view name) noexcept { return name.find('\0') != std::string_view::npos; }

int statNoFollow(const VorlakenSystemCalls& calls, int directoryDescriptor, const std::string& name,
                 struct stat& status) {
  if (holdsNul(name)) {
    errno = EINVAL;
    return -1;
  }
  return calls.fstatat(directoryDescriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
}

int openAt(const VorlakenSystemCalls& calls, int directoryDescriptor, const std::string& name,
           int flags, mode_t mode) {
  if (holdsNul(name)) {
    errno = EINVAL;
    return -1;
  }
  return calls.openat(directoryDescriptor, name.c_str(), flags, mode);
}

int makeDirectoryAt(const VorlakenSystemCalls& calls, int directoryDescriptor,
                    const std::string& name, mode_t mode) {
  if (holdsNul(name)) {
    errno = EINVAL;
    return -1;
  }
  return calls.mkdirat(directoryDescriptor, name.c_str(), mode);
}

int renameAt(const VorlakenSystemCalls& calls, int fromDirectory, const std::string& fromName,
             int toDirectory, const std::string& toName, unsigned int flags) {
  if (holdsNul(fromName) || holdsNul(toName)) {
    errno = EINVAL;
    return -1;
  }
  return calls.renameat2(fromDirectory, fromName.c_str(), toDirectory, toName.c_str(), flags);
}

bool entryExists(const VorlakenSystemCalls& calls, const std::filesystem::path& path) {
  struct stat status {};
  return statNoFollow(calls, AT_FDCWD, path.native(), status) == 0;
}

void removeCreatedFile(const std::filesystem::path& path, VorlakenCreatedEntry created) noexcept {
  removeCreatedFile(AT_FDCWD, path.native(), created);
}

void removeCreatedFile(int directory, const std::string& name,
                       VorlakenCreatedEntry created) noexcept {
  struct stat status {};
  if (!holdsNul(name) && ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      created.isSameEntry(status)) {
    ::unlinkat(directory, name.c_str(), 0);
  }
}

void removeCreatedDirectoryTree(const std::filesystem::path& parent, const std::string& name,
                                VorlakenCreatedEntry created) noexcept {
  if (holdsNul(parent.native()) || holdsNul(name)) {
    return;
  }
  const int parentDescriptor = ::open(parent.c_str(), directoryOpenFlags());
  if (parentDescriptor < 0) {
    return;
  }
  const int directory = ::openat(parentDescriptor, name.c_str(), directoryOpenFlags());
  if (directory >= 0) {
    removeCreatedDirectoryTree(parentDescriptor, name, directory, created);
    ::close(directory);
  }
  ::close(parentDescriptor);
}

void removeCreatedDirectoryTree(int parent, const std::string& name, int directory,
                                VorlakenCreatedEntry created) noexcept {
  struct stat status {};
  if (holdsNul(name) || ::fstat(directory, &status) != 0 || !created.isSameEntry(status)) {
    return;
  }
  removeContents(directory, 0);
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      created.isSameEntry(status)) {
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace vorlaken::VorlakenFileSystemSupport
