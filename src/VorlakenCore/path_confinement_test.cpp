/*
 * Tests the directory walk against real directories, links and files in a temporary directory, and
 * against altered system calls for what an ordinary user cannot set up, such as a root-owned link.
 * Two helpers state the expected outcome, either no exception or one particular error. The last
 * test compares descriptor counts to see that both outcomes close what they opened.
 */
#include "VorlakenCore/path_confinement.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace vorlaken {
namespace {

namespace fs = std::filesystem;
namespace Confinement = VorlakenPathConfinement;
using Error = VorlakenPathConfinementError;
using Code = VorlakenPathConfinementErrorCode;
using testing::Eq;
using testing::Throws;
using testkit::TemporaryDirectory;

const Error invalidPath(Code::invalidPath);
const Error unavailable(Code::unavailableDirectory);

// Listing the directory takes a descriptor of its own, which is counted too. That adds the same
// one to each count, so two results can be compared but a single one is not exact.
std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

void expectConfined(const fs::path& path,
                    const VorlakenSystemCalls& calls = VorlakenSystemCalls::posix()) {
  EXPECT_NO_THROW(Confinement::requireExistingDirectoryWithoutUntrustedSymbolicLinks(path, calls))
      << path;
}

void expectRefused(const fs::path& path, const Error& error,
                   const VorlakenSystemCalls& calls = VorlakenSystemCalls::posix()) {
  // The matcher requires both the exception type and an equal error, so a refusal for another
  // reason fails the test.
  EXPECT_THAT(
      [&] { Confinement::requireExistingDirectoryWithoutUntrustedSymbolicLinks(path, calls); },
      Throws<Error>(Eq(error)))
      << path;
}

// lstat reports the first component of every path as a symbolic link owned by `owner`; the
// entry stays the real directory, so following it succeeds.
VorlakenSystemCalls firstComponentSeenAsLinkOwnedBy(uid_t owner, std::string component) {
  auto calls = VorlakenSystemCalls::posix();
  // The lambda captures by value because it outlives this function's parameters.
  calls.fstatat = [owner, component](int at, const char* path, struct stat* status, int flags) {
    const int result = VorlakenSystemCalls::posix().fstatat(at, path, status, flags);
    // Compares the text, not the pointers, and matches the name at whatever depth it is looked up.
    // A failed call keeps its result and status.
    if (result == 0 && path == component) {
      status->st_mode = S_IFLNK | 0777;
      status->st_uid = owner;
    }
    return result;
  };
  return calls;
}

TEST(PathConfinement, AcceptsRealDirectoriesFromTheRootDown) {
  const TemporaryDirectory directory;
  fs::create_directories(directory.path() / "a" / "b");
  expectConfined("/");
  expectConfined(directory.path());
  expectConfined(directory.path() / "a" / "b");
  // The walk refuses "." and ".." as components, so this passes only because the path is first
  // reduced to its plain form, ending in "a/b".
  expectConfined(directory.path() / "a" / "." / "b" / ".." / "b" / "");
}

TEST(PathConfinement, RefusesLinksFilesAndMissingComponents) {
  const TemporaryDirectory directory;
  const auto real = directory.path() / "real";
  // "inner" really exists, so the refusal of "link/inner" below is due to the link and not to a
  // missing directory.
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, directory.path() / "link");
  testkit::writeFile(real / "file", std::vector<std::uint8_t>{});
  // Created by this process; when tests run as root it is owned by user 0, and still refused
  // because it is not directly under "/".
  expectRefused(directory.path() / "link", unavailable);
  expectRefused(directory.path() / "link" / "inner", unavailable);
  expectRefused(real / "file", unavailable);
  expectRefused(real / "file" / "below", unavailable);
  expectRefused(real / "missing", unavailable);
  expectRefused(real / "missing" / "deeper", unavailable);
}

TEST(PathConfinement, AcceptsDebiansBinLink) {
  struct stat status {};
  // lstat looks at the link itself; where /bin is a real directory there would be nothing to test.
  if (::lstat("/bin", &status) != 0 || !S_ISLNK(status.st_mode) || status.st_uid != 0) {
    GTEST_SKIP() << "/bin is not a root-owned link on this system";
  }
  expectConfined("/bin");
}

TEST(PathConfinement, FollowsOnlyARootOwnedLinkDirectlyUnderTheRoot) {
  const TemporaryDirectory directory;
  // The first element of an absolute path is "/", so one step forward gives the component beneath
  // it.
  const auto first = *++directory.path().begin();  // the component under "/", such as "tmp"
  // Owner 0 is followed, and the open succeeds because the entry is really a directory; owner 1000
  // in the same place is refused.
  expectConfined(directory.path(), firstComponentSeenAsLinkOwnedBy(0, first));
  expectRefused(directory.path(), unavailable, firstComponentSeenAsLinkOwnedBy(1000, first));
  // The same root-owned link one level deeper is not trusted.
  const auto second = *++ ++directory.path().begin();
  expectRefused(directory.path(), unavailable, firstComponentSeenAsLinkOwnedBy(0, second));
}

TEST(PathConfinement, RefusesPathsThatNameNoAbsoluteLocation) {
  expectRefused("", invalidPath);
  // The explicit length of 8 keeps the NUL and the "b" after it; without it the string would end
  // at "/tmp/a".
  expectRefused(std::string("/tmp/a\0b", 8), invalidPath);
}

TEST(PathConfinement, ARootThatCannotBeOpenedIsUnavailable) {
  auto calls = VorlakenSystemCalls::posix();
  // "/" has no components to walk, so the opening of the root is the only call that can fail here.
  calls.openat = [](int, const char*, int, mode_t) {
    errno = EMFILE;
    return -1;
  };
  expectRefused("/", unavailable, calls);
}

TEST(PathConfinement, LeavesNoDescriptorOpen) {
  const TemporaryDirectory directory;
  fs::create_directories(directory.path() / "a" / "b");
  const auto before = openDescriptorCount();
  expectConfined(directory.path() / "a" / "b");
  // The walk has already opened "a" when it fails at "missing", so this covers closing while the
  // exception unwinds.
  expectRefused(directory.path() / "a" / "missing", unavailable);
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace vorlaken
