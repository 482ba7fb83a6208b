#pragma once

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace vorlaken {

// A file or directory as the file system knows it (device and inode), whatever name it has now.
struct VorlakenFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  static VorlakenFileIdentity of(const struct stat& status) noexcept {
    return {status.st_dev, status.st_ino};
  }
  bool isSameEntry(const struct stat& status) const noexcept {
    return status.st_dev == device && status.st_ino == inode;
  }
};

// The identity of a file or directory this process created, so that cleanup can tell it from an
// entry another writer put at the same name afterwards.
using VorlakenCreatedEntry = VorlakenFileIdentity;

namespace VorlakenFileSystemSupport {

// Best effort: unlinks `path` only when what stands there (not following a symbolic link) is
// still `created`. Ignores every failure.
void removeCreatedFile(const std::filesystem::path& path, VorlakenCreatedEntry created) noexcept;
// The same for `name` beneath the opened directory `directory` (AT_FDCWD: the working directory).
void removeCreatedFile(int directory, const std::string& name,
                       VorlakenCreatedEntry created) noexcept;

// Best effort: removes the directory `name` beneath `parent` with everything in it, but only when
// it is still the directory `created`. Never follows a symbolic link (links are unlinked, not
// entered) and ignores every failure.
void removeCreatedDirectoryTree(const std::filesystem::path& parent, const std::string& name,
                                VorlakenCreatedEntry created) noexcept;

// Best effort: empties the opened directory `directory`, which is `created`, wherever it is now,
// then removes the name `name` beneath the opened directory `parent` only while that name still
// holds it, so that an entry exchanged into its place is never touched. Never follows a symbolic
// link and ignores every failure.
void removeCreatedDirectoryTree(int parent, const std::string& name, int directory,
                                VorlakenCreatedEntry created) noexcept;

}  // namespace VorlakenFileSystemSupport

}  // namespace vorlaken
