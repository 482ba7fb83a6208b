#include "VorlakenRecoveryAppSupport/recovery_trusted_file.h"

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "file_descriptor.h"
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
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

// Who besides the owner and others may write an entry: its owning group, and the users and groups
// that its access control list names.
struct GroupClassWriters {
  bool owningGroup = false;
  // A user other than root and the running user, or any group, that the list names.
  bool namedEntry = false;
};

struct AccessListFree {
  void operator()(void* object) const noexcept { ::acl_free(object); }
};
using AccessList = std::unique_ptr<std::remove_pointer_t<acl_t>, AccessListFree>;

bool allowsWriting(acl_entry_t entry) {
  acl_permset_t permissions = nullptr;
  return ::acl_get_permset(entry, &permissions) == 0 && ::acl_get_perm(permissions, ACL_WRITE) == 1;
}

// The writers of the entry open at `descriptor` (with the status `status`); nothing when its
// access control list can not be read. An entry without a list (or on a file system without
// lists) has only its mode, whose group bits are its owning group's. With a list, the mode's group
// bits are the list's mask instead, and every named user or group may write whatever the mask and
// its own entry both allow.
std::optional<GroupClassWriters> groupClassWritersOf(int descriptor, const struct stat& status) {
  // An O_PATH descriptor has no extended attributes of its own (acl_get_fd answers EBADF), but
  // its name under /proc reaches the very entry it holds, whatever has been renamed since.
  const std::string held = "/proc/self/fd/" + std::to_string(descriptor);
  const AccessList list(::acl_get_file(held.c_str(), ACL_TYPE_ACCESS));
  if (!list) {
    static_assert(ENOTSUP == EOPNOTSUPP, "one check covers both names of the error");
    if (errno == ENOTSUP) {
      return GroupClassWriters{(status.st_mode & S_IWGRP) != 0, false};
    }
    return std::nullopt;
  }
  // A list without a mask has no named entries, and its owning group's entry counts as it is.
  bool maskAllowsWriting = true;
  bool owningGroupAllowsWriting = false;
  bool namedEntryAllowsWriting = false;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = ::acl_get_entry(list.get(), which, &entry);
    if (got == 0) {
      break;
    }
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (got != 1 || ::acl_get_tag_type(entry, &tag) != 0) {
      return std::nullopt;
    }
    switch (tag) {
      case ACL_MASK:
        maskAllowsWriting = allowsWriting(entry);
        break;
      case ACL_GROUP_OBJ:
        owningGroupAllowsWriting = allowsWriting(entry);
        break;
      case ACL_GROUP:
        namedEntryAllowsWriting = namedEntryAllowsWriting || allowsWriting(entry);
        break;
      case ACL_USER: {
        // Root may change anything anyway, and the running user may change what the walk
        // accepts; the owner is one of them.
        void* const qualifier = ::acl_get_qualifier(entry);
        if (qualifier == nullptr) {
          return std::nullopt;
        }
        const uid_t user = *static_cast<const uid_t*>(qualifier);
        ::acl_free(qualifier);
        if (user != 0 && user != ::geteuid()) {
          namedEntryAllowsWriting = namedEntryAllowsWriting || allowsWriting(entry);
        }
        break;
      }
      default:
        // The owner's and others' entries are the mode's owner and others bits.
        break;
    }
  }
  return GroupClassWriters{owningGroupAllowsWriting && maskAllowsWriting,
                           namedEntryAllowsWriting && maskAllowsWriting};
}

// Why someone besides root and the running user could change the directory or regular file open
// at `descriptor`, or nothing when nobody could. In a root-owned sticky directory others may add
// names, but only a name's owner (and root) may rename or remove it; every entry the walk takes
// from it is checked for its own owner.
std::optional<Reason> faultOf(int descriptor, const struct stat& status, GroupAnswers& groups) {
  if (!ownedByRootOrUser(status)) {
    return Reason::anotherOwner;
  }
  if (S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0) {
    return std::nullopt;
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    return Reason::othersWritable;
  }
  const std::optional<GroupClassWriters> writers = groupClassWritersOf(descriptor, status);
  if (!writers) {
    return Reason::missingOrUnusable;
  }
  if (writers->namedEntry) {
    return Reason::accessListWritable;
  }
  if (writers->owningGroup && !groups.isPrivate(status.st_gid, status.st_uid)) {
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
  if (const std::optional<Reason> fault = faultOf(directory.get(), status, groups)) {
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
    if (const std::optional<Reason> fault = faultOf(entry.get(), status, groups)) {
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
