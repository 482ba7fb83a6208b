#include "VorlakenCore/system_calls.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vorlaken {
namespace {

namespace fs = std::filesystem;
using Code = VorlakenFileSystemErrorCode;
using testing::Eq;
using testing::Throws;
using testkit::TemporaryDirectory;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The real calls, or the same with renameat2 refusing its flags as some file systems do.
VorlakenSystemCalls callsFor(bool refusesNoReplace) {
  auto calls = VorlakenSystemCalls::posix();
  if (refusesNoReplace) {
    calls.renameat2 = [](int, const char*, int, const char*, unsigned int) {
      errno = EINVAL;
      return -1;
    };
  }
  return calls;
}

TEST(MoveFileWithoutReplacing, NeverReplacesWhatIsThereWithOrWithoutTheNoReplaceFlag) {
  for (const bool refusesNoReplace : {false, true}) {
    SCOPED_TRACE(refusesNoReplace ? "link and unlink" : "renameat2");
    const TemporaryDirectory directory;
    const auto calls = callsFor(refusesNoReplace);
    const auto source = directory.path() / "source";
    testkit::writeFile(source, bytes("new"));
    testkit::writeFile(directory.path() / "file", bytes("old"));
    fs::create_symlink(directory.path() / "nowhere", directory.path() / "dangling");
    fs::create_directory(directory.path() / "subdirectory");
    for (const char* name : {"file", "dangling", "subdirectory"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(moveFileWithoutReplacing(calls, source, directory.path() / name));
      EXPECT_EQ(testkit::readFile(source), bytes("new"));
    }
    EXPECT_EQ(testkit::readFile(directory.path() / "file"), bytes("old"));
    EXPECT_TRUE(fs::is_symlink(directory.path() / "dangling"));

    EXPECT_TRUE(moveFileWithoutReplacing(calls, source, directory.path() / "destination"));
    EXPECT_EQ(testkit::directoryNames(directory.path()),
              (std::vector<std::string>{"dangling", "destination", "file", "subdirectory"}));
    EXPECT_EQ(testkit::readFile(directory.path() / "destination"), bytes("new"));
    EXPECT_THAT([&] { moveFileWithoutReplacing(calls, source, directory.path() / "other"); },
                Throws<VorlakenFileSystemError>(Eq(VorlakenFileSystemError(Code::rename, ENOENT))));
  }
}

TEST(MoveFileWithoutReplacing, NeverFallsBackToAPlainRename) {
  const TemporaryDirectory directory;
  auto calls = callsFor(/*refusesNoReplace=*/true);
  calls.linkat = [](int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
  };
  const auto source = directory.path() / "source";
  testkit::writeFile(source, bytes("new"));
  EXPECT_THAT([&] { moveFileWithoutReplacing(calls, source, directory.path() / "destination"); },
              Throws<VorlakenFileSystemError>(Eq(VorlakenFileSystemError(Code::rename, EPERM))));
  EXPECT_EQ(testkit::directoryNames(directory.path()), std::vector<std::string>{"source"});
}

// Whether another descriptor's lock of `operation` (LOCK_EX or LOCK_SH) would have to wait.
bool heldByAnotherDescriptor(const fs::path& directory, int operation = LOCK_EX) {
  const UniqueFileDescriptor probe(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::flock(probe.get(), operation | LOCK_NB) == 0) {
    return false;
  }
  return errno == EWOULDBLOCK;
}

TEST(LockDirectoryExclusively, HoldsTheLockUntilTheDescriptorCloses) {
  const TemporaryDirectory directory;
  {
    const auto lock = lockDirectoryExclusively(VorlakenSystemCalls::posix(), directory.path());
    EXPECT_TRUE(heldByAnotherDescriptor(directory.path()));
  }
  EXPECT_FALSE(heldByAnotherDescriptor(directory.path()));

  fs::create_directory_symlink(directory.path(), directory.path() / "link");
  testkit::writeFile(directory.path() / "file", bytes("x"));
  const struct {
    const char* name;
    std::uint64_t errnoValue;
  } refused[] = {{"link", ENOTDIR}, {"file", ENOTDIR}, {"missing", ENOENT}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] { lockDirectoryExclusively(VorlakenSystemCalls::posix(), directory.path() / c.name); },
        Throws<VorlakenFileSystemError>(Eq(VorlakenFileSystemError(Code::open, c.errnoValue))));
  }
}

TEST(LockDirectoryShared, SharesWithOtherReadersAndKeepsOutAWriter) {
  const TemporaryDirectory directory;
  {
    const auto lock = lockDirectoryShared(VorlakenSystemCalls::posix(), directory.path());
    EXPECT_FALSE(heldByAnotherDescriptor(directory.path(), LOCK_SH));
    EXPECT_TRUE(heldByAnotherDescriptor(directory.path(), LOCK_EX));
  }
  EXPECT_FALSE(heldByAnotherDescriptor(directory.path(), LOCK_EX));
  {
    const auto lock = lockDirectoryExclusively(VorlakenSystemCalls::posix(), directory.path());
    EXPECT_TRUE(heldByAnotherDescriptor(directory.path(), LOCK_SH));
  }
  // A refused lock is the file system's error, copied from flock.
  auto calls = VorlakenSystemCalls::posix();
  calls.flock = [](int, int) {
    errno = ENOLCK;
    return -1;
  };
  EXPECT_THAT([&] { lockDirectoryShared(calls, directory.path()); },
              Throws<VorlakenFileSystemError>(Eq(VorlakenFileSystemError(Code::lock, ENOLCK))));
}

}  // namespace
}  // namespace vorlaken
