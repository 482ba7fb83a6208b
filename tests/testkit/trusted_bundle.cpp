/*
 * Provides a directory of built programs that only root and the current user can alter.
 * trustedBundleDirectory returns the built directory itself when keptByRootAndUserAlone accepts
 * it; otherwise it carries the programs and resources into a temporary directory, checks that one
 * in the same way and keeps it for later calls. The copies are shared by the whole process under
 * one lock.
 */
#include "VorlakenTestKit/trusted_bundle.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "VorlakenTestKit/test_bytes.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken::testkit {

namespace {

using Path = std::filesystem::path;

constexpr auto directoryMode = std::filesystem::perms(0755);
constexpr auto sharedWrite =
    std::filesystem::perms::group_write | std::filesystem::perms::others_write;

// A hard link keeps the file the build made (its mode already without group or others' write); a
// copy is made only across file systems.
void carryFile(const Path& from, const Path& to) {
  // With an error code, a failed link does not throw but leads on to the copy.
  std::error_code linked;
  std::filesystem::create_hard_link(from, to, linked);
  if (!linked) {
    return;
  }
  std::filesystem::copy_file(from, to);
  std::filesystem::permissions(to, sharedWrite, std::filesystem::perm_options::remove);
}

void carryTree(const Path& from, const Path& to) {
  std::filesystem::create_directory(to);
  // Set explicitly because the umask applies at creation: with 002 the directory would stay
  // writable by its group and be refused later.
  std::filesystem::permissions(to, directoryMode);
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(from)) {
    const Path target = to / entry.path().filename();
    // Tested first, since is_directory follows links and a link to a directory would otherwise be
    // copied as a tree.
    if (entry.is_symlink()) {
      std::filesystem::copy_symlink(entry.path(), target);
    } else if (entry.is_directory()) {
      carryTree(entry.path(), target);
    } else {
      carryFile(entry.path(), target);
    }
  }
}

struct PrivateCopies {
  std::mutex lock;
  // Keyed by the built directory and the programs carried; each copy lives as long as the process.
  std::map<std::pair<Path, std::vector<std::string>>,
           std::pair<std::unique_ptr<TemporaryDirectory>, Path>>
      made;
};

PrivateCopies& privateCopies() {
  static PrivateCopies copies;
  return copies;
}

}  // namespace

// Walks from the resolved directory up to the root, because whoever can write to a parent can swap
// what lies below it. A root-owned sticky directory such as /tmp with mode 1777 passes, as others
// can not rename or remove entries there that are not theirs; a user's directory with mode 0775
// does not.
bool keptByRootAndUserAlone(const Path& directory) {
  std::error_code failed;
  Path walked = std::filesystem::canonical(directory, failed);
  if (failed) {
    return false;
  }
  while (true) {
    struct stat status {};
    if (::stat(walked.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return false;
    }
    const bool owned = status.st_uid == 0 || status.st_uid == ::geteuid();
    const bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool rootSticky = status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    if (!owned || (shared && !rootSticky)) {
      return false;
    }
    if (walked == walked.root_path()) {
      return true;
    }
    walked = walked.parent_path();
  }
}

Path trustedBundleDirectory(const Path& built, const std::vector<std::string>& programs) {
  if (keptByRootAndUserAlone(built)) {
    return built;
  }
  PrivateCopies& copies = privateCopies();
  const std::scoped_lock held(copies.lock);
  // Creates an empty entry on first use. It is filled only after the final check, so a call that
  // throws leaves it empty and the next one tries again.
  auto& copy = copies.made[{built, programs}];
  if (!copy.first) {
    auto holder = std::make_unique<TemporaryDirectory>();
    const Path bundle = holder->path() / built.filename();
    std::filesystem::create_directory(bundle);
    std::filesystem::permissions(bundle, directoryMode);
    for (const std::string& program : programs) {
      carryFile(built / program, bundle / program);
    }
    if (std::filesystem::is_directory(built / "resources")) {
      carryTree(built / "resources", bundle / "resources");
    }
    if (!keptByRootAndUserAlone(bundle)) {
      throw std::runtime_error("no private directory for the bundle under the temporary directory");
    }
    copy = {std::move(holder), bundle};
  }
  return copy.second;
}

Path runningProgramDirectory() {
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size() - 1);
  if (length <= 0) {
    throw std::runtime_error("the running program has no path");
  }
  // readlink does not terminate the string, so the length it returned delimits the path.
  return Path(std::string(target.data(), static_cast<std::size_t>(length))).parent_path();
}

}  // namespace vorlaken::testkit
