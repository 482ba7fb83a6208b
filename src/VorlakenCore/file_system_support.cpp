#include "file_system_support.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vorlaken::VorlakenFileSystemSupport {

namespace {

// Removal enters at most this many levels below the created directory. A staging directory holds
// one level; anything deeper was put there by someone else and is left rather than exhausting
// descriptors or the stack.
constexpr int maximumRemovalDepth = 16;

void removeContents(int directory, int depth) noexcept {
  if (depth > maximumRemovalDepth) {
    return;
  }
  const int streamDescriptor = ::dup(directory);
  if (streamDescriptor < 0) {
    return;
  }
  DIR* stream = ::fdopendir(streamDescriptor);
  if (stream == nullptr) {
    ::close(streamDescriptor);
    return;
  }
  std::vector<std::string> names;
  try {
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        names.emplace_back(name);
      }
    }
  } catch (...) {
    ::closedir(stream);
    return;
  }
  ::closedir(stream);
  for (const auto& name : names) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      const int child = ::openat(directory, name.c_str(), directoryOpenFlags());
      if (child < 0) {
        continue;
      }
      removeContents(child, depth + 1);
      ::close(child);
      ::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(directory, name.c_str(), 0);
    }
  }
}

}  // namespace

int directoryOpenFlags() noexcept { return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC; }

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
  struct stat status {};
  if (!holdsNul(path.native()) && ::lstat(path.c_str(), &status) == 0 &&
      created.isSameEntry(status)) {
    ::unlink(path.c_str());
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
    struct stat status {};
    if (::fstat(directory, &status) == 0 && created.isSameEntry(status)) {
      removeContents(directory, 0);
      ::close(directory);
      ::unlinkat(parentDescriptor, name.c_str(), AT_REMOVEDIR);
    } else {
      ::close(directory);
    }
  }
  ::close(parentDescriptor);
}

}  // namespace vorlaken::VorlakenFileSystemSupport
