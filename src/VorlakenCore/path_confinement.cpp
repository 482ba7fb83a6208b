/*
 * Walks an absolute path down from "/" one component at a time and throws unless each is a
 * directory, or a root-owned symbolic link directly under "/" that leads to one. Each entry is
 * examined without following links and then opened relative to the descriptor of the directory
 * before it, so renaming an earlier component cannot redirect later steps. Success is simply the
 * absence of an exception.
 */
#include "VorlakenCore/path_confinement.h"

#include <string>
#include <vector>

#include "VorlakenCryptoSupport/posix_file.h"

#include "file_system_support.h"
#include <fcntl.h>
#include <sys/stat.h>

namespace vorlaken {

namespace {

using Error = VorlakenPathConfinementError;
using Code = VorlakenPathConfinementErrorCode;
namespace Support = VorlakenFileSystemSupport;

constexpr uid_t rootUserIdentifier = 0;

// A NUL would cut the name short at the system call, so another entry than the one named would be
// looked up.
bool isInvalidComponent(const std::string& component) noexcept {
  return component.empty() || component == "." || component == ".." ||
         component.find('/') != std::string::npos || Support::holdsNul(component);
}

}  // namespace

const char* VorlakenPathConfinementError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidPath:
      return "VorlakenPathConfinementError.invalidPath";
    case Code::unavailableDirectory:
      return "VorlakenPathConfinementError.unavailableDirectory";
  }
  // Reached only for a value that is none of the enumerators.
  return "VorlakenPathConfinementError";
}

void VorlakenPathConfinement::requireExistingDirectoryWithoutUntrustedSymbolicLinks(
    const std::filesystem::path& path, const VorlakenSystemCalls& calls) {
  const auto standardized = Support::standardizedPath(path);
  if (!standardized.native().starts_with('/')) {
    throw Error(Code::invalidPath);
  }
  auto element = standardized.begin();
  if (element == standardized.end() || element->native() != "/") {
    throw Error(Code::invalidPath);
  }
  // Skips the "/" itself, so that index 0 in the loop is the component directly under the root.
  ++element;

  // Closed on every path: when replaced by the next component's descriptor and on unwinding.
  UniqueFileDescriptor current(
      Support::openAt(calls, AT_FDCWD, "/", Support::directoryOpenFlags()));
  if (!current.isOpen()) {
    throw Error(Code::unavailableDirectory);
  }
  for (std::size_t index = 0; element != standardized.end(); ++element, ++index) {
    const std::string& component = element->native();
    if (isInvalidComponent(component)) {
      throw Error(Code::invalidPath);
    }
    struct stat status {};
    if (Support::statNoFollow(calls, current.get(), component, status) != 0) {
      throw Error(Code::unavailableDirectory);
    }
    int flags = 0;
    if (S_ISDIR(status.st_mode)) {
      flags = Support::directoryOpenFlags();
    } else if (index == 0 && S_ISLNK(status.st_mode) && status.st_uid == rootUserIdentifier) {
      // The one trusted link: directly under "/" and owned by root. It is followed, and must
      // lead to a directory.
      flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    } else {
      throw Error(Code::unavailableDirectory);
    }
    UniqueFileDescriptor next(Support::openAt(calls, current.get(), component, flags));
    if (!next.isOpen()) {
      throw Error(Code::unavailableDirectory);
    }
    // The old descriptor has to stay open until here, because the component was looked up and
    // opened relative to it.
    current = std::move(next);
  }
}

void VorlakenPathConfinement::requireExistingDirectoryWithoutUntrustedSymbolicLinks(
    const std::filesystem::path& path) {
  requireExistingDirectoryWithoutUntrustedSymbolicLinks(path, VorlakenSystemCalls::posix());
}

}  // namespace vorlaken
