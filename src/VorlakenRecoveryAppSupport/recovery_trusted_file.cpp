#include "VorlakenRecoveryAppSupport/recovery_trusted_file.h"

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "file_descriptor.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

// As many as the kernel follows in one lookup.
constexpr int maximumSymbolicLinks = 40;
constexpr std::size_t maximumLinkTargetBytes = 4096;

bool ownedByRootOrUser(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == ::geteuid();
}

bool writableByGroupOrOthers(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether only root and the running user can change which entry a name in this directory names.
// In a root-owned sticky directory others may add names, but only a name's owner (and root) may
// rename or remove it; every entry the walk takes from it is checked for its own owner.
bool guardsItsNames(const struct stat& status) {
  if (!S_ISDIR(status.st_mode) || !ownedByRootOrUser(status)) {
    return false;
  }
  return !writableByGroupOrOthers(status) || (status.st_uid == 0 && (status.st_mode & S_ISVTX));
}

std::optional<FileDescriptor> openRoot() {
  FileDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!root.isOpen() || ::fstat(root.get(), &status) != 0 || !guardsItsNames(status)) {
    return std::nullopt;
  }
  return root;
}

std::optional<std::string> linkTarget(const FileDescriptor& link) {
  std::string target(maximumLinkTargetBytes, '\0');
  const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

}  // namespace

std::optional<VorlakenRecoveryTrustedFile> VorlakenRecoveryTrustedFile::open(
    const std::filesystem::path& path, Use use) {
  if (!path.is_absolute()) {
    return std::nullopt;
  }
  std::deque<std::string> names;
  for (const std::filesystem::path& name : path.relative_path()) {
    names.push_back(name.string());
  }
  std::optional<FileDescriptor> directory = openRoot();
  if (!directory) {
    return std::nullopt;
  }
  // The directories the walk came down through, for "..": each is the real parent of the next,
  // since the walk only ever enters a directory by one of its own entries.
  std::vector<FileDescriptor> above;
  int linksFollowed = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name.empty() || name == "." || name == "..") {
      // A path that ends here names a directory, never a file.
      if (names.empty()) {
        return std::nullopt;
      }
      if (name == ".." && !above.empty()) {
        directory = std::move(above.back());
        above.pop_back();
      }
      continue;
    }
    FileDescriptor entry(::openat(directory->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry.isOpen() || ::fstat(entry.get(), &status) != 0) {
      return std::nullopt;
    }
    if (S_ISLNK(status.st_mode)) {
      // Another user's link in a sticky directory would choose where the walk goes.
      if (!ownedByRootOrUser(status) || ++linksFollowed > maximumSymbolicLinks) {
        return std::nullopt;
      }
      const std::optional<std::string> target = linkTarget(entry);
      if (!target) {
        return std::nullopt;
      }
      const std::filesystem::path targetPath(*target);
      std::vector<std::string> targetNames;
      for (const std::filesystem::path& targetName : targetPath.relative_path()) {
        targetNames.push_back(targetName.string());
      }
      names.insert(names.begin(), targetNames.begin(), targetNames.end());
      if (targetPath.is_absolute()) {
        above.clear();
        directory = openRoot();
        if (!directory) {
          return std::nullopt;
        }
      }
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      if (!guardsItsNames(status) || names.empty()) {
        return std::nullopt;
      }
      above.push_back(std::move(*directory));
      directory = std::move(entry);
      continue;
    }
    // Anything but a directory or a link ends the walk, so it must be the last name.
    if (!names.empty() || !S_ISREG(status.st_mode) || !ownedByRootOrUser(status) ||
        writableByGroupOrOthers(status)) {
      return std::nullopt;
    }
    switch (use) {
      case Use::execute: {
        if (::faccessat(entry.get(), "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
          return std::nullopt;
        }
        if (!entry.moveAboveStandardDescriptors()) {
          return std::nullopt;
        }
        return VorlakenRecoveryTrustedFile(entry.release(),
                                           static_cast<std::uint64_t>(status.st_size));
      }
      case Use::read: {
        // Opened again by its name in the checked directory, and accepted only as the very file
        // that was checked.
        FileDescriptor reading(::openat(directory->get(), name.c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat readingStatus {};
        if (!reading.isOpen() || ::fstat(reading.get(), &readingStatus) != 0 ||
            readingStatus.st_dev != status.st_dev || readingStatus.st_ino != status.st_ino ||
            !S_ISREG(readingStatus.st_mode) || readingStatus.st_size < 0) {
          return std::nullopt;
        }
        if (!reading.moveAboveStandardDescriptors()) {
          return std::nullopt;
        }
        return VorlakenRecoveryTrustedFile(reading.release(),
                                           static_cast<std::uint64_t>(readingStatus.st_size));
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

VorlakenRecoveryTrustedFile::VorlakenRecoveryTrustedFile(
    VorlakenRecoveryTrustedFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), byteCount_(other.byteCount_) {}

VorlakenRecoveryTrustedFile& VorlakenRecoveryTrustedFile::operator=(
    VorlakenRecoveryTrustedFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
    byteCount_ = other.byteCount_;
  }
  return *this;
}

VorlakenRecoveryTrustedFile::~VorlakenRecoveryTrustedFile() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

}  // namespace vorlaken
