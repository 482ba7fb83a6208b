#include "VorlakenRecoveryAppSupport/recovery_trusted_file.h"

#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "file_descriptor.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

using Refusal = VorlakenRecoveryTrustRefusal;
using Reason = Refusal::Reason;
using Entry = Refusal::Entry;

// As many as the kernel follows in one lookup.
constexpr int maximumSymbolicLinks = 40;
constexpr std::size_t maximumLinkTargetBytes = 4096;

bool ownedByRootOrUser(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == ::geteuid();
}

// The account database's answers within one walk: the directories of one person's tree share one
// owner and group, and each answer may take a read of the whole list of users.
class GroupAnswers {
 public:
  explicit GroupAnswers(const VorlakenRecoveryAccountDatabase& accounts) : accounts_(accounts) {}

  bool isPrivate(gid_t group, uid_t owner) {
    const auto key = std::pair(group, owner);
    auto known = known_.find(key);
    if (known == known_.end()) {
      known = known_.emplace(key, accounts_.isPrivateGroup(group, owner)).first;
    }
    return known->second;
  }

 private:
  const VorlakenRecoveryAccountDatabase& accounts_;
  std::map<std::pair<gid_t, uid_t>, bool> known_;
};

// Why someone besides root and the running user could change the directory or regular file, or
// nothing when nobody could. In a root-owned sticky directory others may add names, but only a
// name's owner (and root) may rename or remove it; every entry the walk takes from it is checked
// for its own owner.
std::optional<Reason> faultOf(const struct stat& status, GroupAnswers& groups) {
  if (!ownedByRootOrUser(status)) {
    return Reason::anotherOwner;
  }
  if (S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0) {
    return std::nullopt;
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    return Reason::othersWritable;
  }
  if ((status.st_mode & S_IWGRP) != 0 && !groups.isPrivate(status.st_gid, status.st_uid)) {
    return Reason::groupWritable;
  }
  return std::nullopt;
}

std::variant<FileDescriptor, Refusal> openRoot(GroupAnswers& groups) {
  const std::filesystem::path root("/");
  FileDescriptor directory(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!directory.isOpen() || ::fstat(directory.get(), &status) != 0) {
    return Refusal{root, Reason::missingOrUnusable, Entry::directory};
  }
  if (const std::optional<Reason> fault = faultOf(status, groups)) {
    return Refusal{root, *fault, Entry::directory};
  }
  return directory;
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
  std::variant<VorlakenRecoveryTrustedFile, Refusal> checked = check(path, use);
  if (auto* file = std::get_if<VorlakenRecoveryTrustedFile>(&checked)) {
    return std::move(*file);
  }
  return std::nullopt;
}

std::variant<VorlakenRecoveryTrustedFile, Refusal> VorlakenRecoveryTrustedFile::check(
    const std::filesystem::path& path, Use use, const VorlakenRecoveryAccountDatabase& accounts) {
  if (!path.is_absolute()) {
    return Refusal{path, Reason::missingOrUnusable, Entry::file};
  }
  std::deque<std::string> names;
  for (const std::filesystem::path& name : path.relative_path()) {
    names.push_back(name.string());
  }
  GroupAnswers groups(accounts);
  std::variant<FileDescriptor, Refusal> root = openRoot(groups);
  if (auto* refusal = std::get_if<Refusal>(&root)) {
    return std::move(*refusal);
  }
  std::optional<FileDescriptor> directory = std::move(std::get<FileDescriptor>(root));
  // Where `directory` is, as the walk reached it: the place a refusal names.
  std::filesystem::path directoryPath("/");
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
        return Refusal{path, Reason::missingOrUnusable, Entry::file};
      }
      if (name == ".." && !above.empty()) {
        directory = std::move(above.back());
        above.pop_back();
        directoryPath = directoryPath.parent_path();
      }
      continue;
    }
    const std::filesystem::path entryPath = directoryPath / name;
    // What the walk needs here: a directory while names follow, the file at the end.
    const Entry wanted = names.empty() ? Entry::file : Entry::directory;
    FileDescriptor entry(::openat(directory->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry.isOpen() || ::fstat(entry.get(), &status) != 0) {
      return Refusal{entryPath, Reason::missingOrUnusable, wanted};
    }
    if (S_ISLNK(status.st_mode)) {
      // Another user's link in a sticky directory would choose where the walk goes.
      if (!ownedByRootOrUser(status)) {
        return Refusal{entryPath, Reason::anotherOwner, Entry::symbolicLink};
      }
      const std::optional<std::string> target =
          ++linksFollowed > maximumSymbolicLinks ? std::nullopt : linkTarget(entry);
      if (!target) {
        return Refusal{entryPath, Reason::missingOrUnusable, Entry::symbolicLink};
      }
      const std::filesystem::path targetPath(*target);
      std::vector<std::string> targetNames;
      for (const std::filesystem::path& targetName : targetPath.relative_path()) {
        targetNames.push_back(targetName.string());
      }
      names.insert(names.begin(), targetNames.begin(), targetNames.end());
      if (targetPath.is_absolute()) {
        above.clear();
        root = openRoot(groups);
        if (auto* refusal = std::get_if<Refusal>(&root)) {
          return std::move(*refusal);
        }
        directory = std::move(std::get<FileDescriptor>(root));
        directoryPath = "/";
      }
      continue;
    }
    // Anything but a directory or a link ends the walk, so it must be the last name; a directory
    // must not be.
    if (S_ISDIR(status.st_mode) != (wanted == Entry::directory) ||
        (wanted == Entry::file && !S_ISREG(status.st_mode))) {
      return Refusal{entryPath, Reason::missingOrUnusable, wanted};
    }
    if (const std::optional<Reason> fault = faultOf(status, groups)) {
      return Refusal{entryPath, *fault, wanted};
    }
    if (wanted == Entry::directory) {
      above.push_back(std::move(*directory));
      directory = std::move(entry);
      directoryPath = entryPath;
      continue;
    }
    const Refusal unusable{entryPath, Reason::missingOrUnusable, Entry::file};
    switch (use) {
      case Use::execute: {
        if (::faccessat(entry.get(), "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0 ||
            !entry.moveAboveStandardDescriptors()) {
          return unusable;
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
            !S_ISREG(readingStatus.st_mode) || readingStatus.st_size < 0 ||
            !reading.moveAboveStandardDescriptors()) {
          return unusable;
        }
        return VorlakenRecoveryTrustedFile(reading.release(),
                                           static_cast<std::uint64_t>(readingStatus.st_size));
      }
    }
    return unusable;
  }
  // Only "/" itself, which is no file.
  return Refusal{path, Reason::missingOrUnusable, Entry::file};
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
