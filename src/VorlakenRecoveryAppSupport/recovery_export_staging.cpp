#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "file_descriptor.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

namespace {

constexpr std::string_view stagingPrefix = ".vorlaken-recovery-";
constexpr std::string_view stagingSuffix = ".tmp";
// The UUID's text: 8-4-4-4-12 upper-case hexadecimal digits.
constexpr std::size_t uuidLength = 36;

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in `directory`, "." and ".." left out; nothing when it can not be read whole.
std::optional<std::vector<std::string>> namesIn(int directory) {
  const int listingDescriptor = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (listingDescriptor < 0) {
    return std::nullopt;
  }
  DIR* listing = ::fdopendir(listingDescriptor);
  if (listing == nullptr) {
    ::close(listingDescriptor);
    return std::nullopt;
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  const bool complete = errno == 0;
  ::closedir(listing);
  if (!complete) {
    return std::nullopt;
  }
  return names;
}

using Progress = std::function<void()>;

bool removeContents(int directory, int depth, const Progress& progress);

// Removes the entry `name` of `directory`, at `depth` levels below the staging directory; true
// when it is gone.
bool removeEntry(int directory, const std::string& name, int depth, const Progress& progress) {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISDIR(status.st_mode)) {
    return ::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  if (depth >= VorlakenRecoveryExportStaging::maximumRemovalDepth) {
    return false;
  }
  bool emptied = false;
  {
    const FileDescriptor child(::openat(directory, name.c_str(), directoryFlags));
    emptied = child.isOpen() && removeContents(child.get(), depth + 1, progress);
  }
  return emptied && (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// Removes everything in `directory`, whose entries lie `depth` levels below the staging
// directory; true when it is empty.
bool removeContents(int directory, int depth, const Progress& progress) {
  const std::optional<std::vector<std::string>> names = namesIn(directory);
  if (!names) {
    return false;
  }
  bool emptied = true;
  for (const std::string& name : *names) {
    emptied = removeEntry(directory, name, depth, progress) && emptied;
    progress();
  }
  return emptied;
}

}  // namespace

VorlakenRecoveryExportStaging::VorlakenRecoveryExportStaging(
    const std::filesystem::path& destinationURL)
    : parent_(destinationURL.parent_path()) {
  const FileDescriptor parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.isOpen()) {
    return;
  }
  const std::optional<std::vector<std::string>> names = namesIn(parent.get());
  if (!names) {
    return;
  }
  for (const std::string& name : *names) {
    if (isStagingName(name)) {
      before_.insert(name);
    }
  }
  listed_ = true;
}

bool VorlakenRecoveryExportStaging::isStagingName(std::string_view name) noexcept {
  if (name.size() != stagingPrefix.size() + uuidLength + stagingSuffix.size() ||
      name.substr(0, stagingPrefix.size()) != stagingPrefix ||
      name.substr(name.size() - stagingSuffix.size()) != stagingSuffix) {
    return false;
  }
  const std::string_view uuid = name.substr(stagingPrefix.size(), uuidLength);
  for (std::size_t index = 0; index < uuid.size(); ++index) {
    const char c = uuid[index];
    const bool hyphenPlace = index == 8 || index == 13 || index == 18 || index == 23;
    const bool hexadecimal = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (hyphenPlace ? c != '-' : !hexadecimal) {
      return false;
    }
  }
  return true;
}

std::vector<std::filesystem::path> VorlakenRecoveryExportStaging::removeNew(
    const std::function<void()>& onProgress) const {
  const Progress progress = onProgress ? onProgress : [] {};
  std::vector<std::filesystem::path> leftovers;
  if (!listed_) {
    return leftovers;
  }
  const FileDescriptor parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.isOpen()) {
    return leftovers;
  }
  progress();
  std::optional<std::vector<std::string>> names = namesIn(parent.get());
  if (!names) {
    return leftovers;
  }
  progress();
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!isStagingName(name) || before_.count(name) != 0) {
      continue;
    }
    // Only a directory of the running user itself: a link in its place, or another user's
    // directory, is not what this export made.
    struct stat status {};
    if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      continue;
    }
    bool removed = false;
    {
      // The directory examined above, not one that took its name since.
      const FileDescriptor staging(::openat(parent.get(), name.c_str(), directoryFlags));
      struct stat opened {};
      removed = staging.isOpen() && ::fstat(staging.get(), &opened) == 0 &&
                opened.st_dev == status.st_dev && opened.st_ino == status.st_ino &&
                removeContents(staging.get(), 1, progress);
    }
    removed =
        removed && (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    if (!removed) {
      leftovers.push_back(parent_ / name);
    }
  }
  return leftovers;
}

}  // namespace vorlaken
