#include "VorlakenCore/system_calls.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// What a file system shows of the directory just made decides whether it is taken as made here.
// Drives and shares that keep no Unix owner or mode show one fixed owner and mode for every entry
// (exFAT and NTFS mounted for the user, a share with fixed modes, exFAT mounted by root, SFTP to
// an account of another number); there a directory of the parent's owner is the one just made. On
// a file system that records who made what, it is someone else's, exchanged into the name, and so
// is anything that holds an entry: left exactly as it is.
TEST(MadeDirectory, IsTakenAsMadeOnlyWhereNobodyElseCanHaveMadeIt) {
  const uid_t user = ::geteuid();
  const uid_t other = user + 4242;
  const uid_t third = user + 4343;
  struct Case {
    const char* name;
    uid_t parentOwner;
    uid_t directoryOwner;
    mode_t shownMode;
    // What a file made inside shows as its owner; nothing: what the file system records.
    std::optional<uid_t> fileOwner;
    bool holdsAnEntry;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the user's, shown 0755 (a share with fixed modes)", user, user, 0755, user, false, true},
      {"the user's, shown 0777 (exFAT with umask=000)", user, user, 0777, user, false, true},
      {"the parent's owner's, on a drive that keeps no owners", other, other, 0777, other, false,
       true},
      {"the parent's owner's, on a file system that records who made it", other, other, 0700,
       std::nullopt, false, false},
      {"another user's, in the user's folder", user, other, 0700, other, false, false},
      {"another user's, in a third user's folder", third, other, 0777, other, false, false},
      {"the user's, holding an entry", user, user, 0700, user, true, false},
      {"the parent's owner's on a drive that keeps no owners, holding an entry", other, other, 0777,
       other, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory scene;
    const UniqueFileDescriptor parent(::open(scene.path().c_str(), O_RDONLY | O_DIRECTORY));
    struct stat parentStatus {};
    ASSERT_EQ(::fstat(parent.get(), &parentStatus), 0);
    auto calls = VorlakenSystemCalls::posix();
    // Made wider than asked, so that making it private shows.
    calls.mkdirat = [&](int at, const char* name, mode_t mode) {
      const int made = ::mkdirat(at, name, mode | 0755);
      if (made == 0) {
        EXPECT_EQ(::fchmodat(at, name, mode | 0755, 0), 0);
      }
      if (made == 0 && c.holdsAnEntry) {
        testkit::writeFile(scene.path() / name / "IMG_0001.JPG", bytes("someone's photo"));
      }
      return made;
    };
    calls.fstat = [&](int descriptor, struct stat* status) {
      if (::fstat(descriptor, status) != 0) {
        return -1;
      }
      if (status->st_ino == parentStatus.st_ino) {
        status->st_uid = c.parentOwner;
      } else if (S_ISDIR(status->st_mode)) {
        status->st_uid = c.directoryOwner;
        status->st_mode = S_IFDIR | c.shownMode;
      } else if (c.fileOwner) {
        status->st_uid = *c.fileOwner;
      }
      return 0;
    };
    const auto made = VorlakenMadeDirectory::make(calls, parent.get(), "staging", 0700);
    EXPECT_EQ(made.has_value(), c.taken);
    ASSERT_TRUE(fs::is_directory(scene.path() / "staging"));
    // Nothing of the check stays behind, taken or not.
    EXPECT_THAT(
        testkit::directoryNames(scene.path() / "staging"),
        c.holdsAnEntry ? std::vector<std::string>{"IMG_0001.JPG"} : std::vector<std::string>{});
    if (made) {
      // Made private through its descriptor, whatever mode mkdir gave it.
      struct stat status {};
      ASSERT_EQ(::stat((scene.path() / "staging").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0700U);
      EXPECT_TRUE(made->isAt("staging"));
    }
  }
}

// A drive reached through FUSE that numbers directories by their path (rclone) shows a renamed
// directory under one number through its held descriptor and another under its new name. What it
// keeps across the rename, its entries, tells the directory moved there from another directory
// exchanged into the name; such a drive on which nothing can be made to look for can not tell,
// and keeps the person's restore. A file system of the kernel's own never renumbers a held
// directory: there other numbers are another directory, whatever can be made. Nothing made to
// look for stays behind.
TEST(MadeDirectory, IsAtItsNameOnADriveThatNumbersDirectoriesByTheirPath) {
  struct Case {
    const char* name;
    bool exchanged;
    bool refusesNewFiles;
    bool throughFuse;
    bool isAt;
  };
  const Case cases[] = {
      {"renamed", false, false, true, true},
      {"another directory exchanged into the name", true, false, true, false},
      {"renamed, on a drive where nothing can be made", false, true, true, true},
      {"exchanged, where nothing can be made", true, true, true, true},
      {"other numbers on the kernel's own file system", false, false, false, false},
      {"other numbers where nothing can be made, on the kernel's own", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory scene;
    const UniqueFileDescriptor parent(::open(scene.path().c_str(), O_RDONLY | O_DIRECTORY));
    fs::create_directory(scene.path() / "Earlier Restore");
    testkit::writeFile(scene.path() / "Earlier Restore" / "IMG_0001.JPG", bytes("photo"));
    auto calls = VorlakenSystemCalls::posix();
    calls.fstatat = [](int at, const char* name, struct stat* status, int flags) {
      const int result = ::fstatat(at, name, status, flags);
      if (result == 0 && S_ISDIR(status->st_mode)) {
        // A number from the path looked up, never the one its held descriptor shows.
        status->st_ino += 1'000'000;
      }
      return result;
    };
    calls.fstatfs = [&c](int descriptor, struct statfs* status) {
      const int result = ::fstatfs(descriptor, status);
      if (result == 0 && c.throughFuse) {
        status->f_type = 0x65735546;
      }
      return result;
    };
    bool refusing = false;
    calls.mkdirat = [&](int at, const char* name, mode_t mode) {
      if (refusing) {
        errno = EROFS;
        return -1;
      }
      return ::mkdirat(at, name, mode);
    };
    auto made = VorlakenMadeDirectory::make(calls, parent.get(), "staging", 0700);
    ASSERT_TRUE(made);
    testkit::writeFile(scene.path() / "staging" / "library-mapping.json", bytes("{}"));
    refusing = c.refusesNewFiles;
    if (c.exchanged) {
      ASSERT_EQ(
          ::renameat2(parent.get(), "staging", parent.get(), "Earlier Restore", RENAME_EXCHANGE),
          0);
    } else {
      fs::rename(scene.path() / "staging", scene.path() / "Restored");
    }

    const char* const published = c.exchanged ? "staging" : "Restored";
    EXPECT_EQ(made->isAt(published), c.isAt);
    EXPECT_EQ(testkit::directoryNames(scene.path() / published),
              std::vector<std::string>{c.exchanged ? "IMG_0001.JPG" : "library-mapping.json"});
    if (c.exchanged) {
      EXPECT_EQ(testkit::directoryNames(scene.path() / "Earlier Restore"),
                std::vector<std::string>{"library-mapping.json"});
    }
    made->keep();
  }
}

// In a shared folder with the set-group-ID bit, everything made takes the folder's group. Made
// private, the directory keeps the bit it inherited, so the restored files inside take that group
// as well, not the user's own.
TEST(MadeDirectory, KeepsTheGroupOfASharedFolder) {
  const TemporaryDirectory scene;
  const fs::path shared = scene.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  const UniqueFileDescriptor parent(::open(shared.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(parent.isOpen());

  const auto made =
      VorlakenMadeDirectory::make(VorlakenSystemCalls::posix(), parent.get(), "staging", 0700);
  ASSERT_TRUE(made);
  struct stat status {};
  ASSERT_EQ(::stat((shared / "staging").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 02700U);
}

// The same on real file systems that record who made what (the test's temporary directory, and
// tmpfs where there is one): an empty folder of another user's exchanged into the name as it is
// made, in the user's folder or in one of that other user's, is refused and left as it is. Needs
// root, to give folders to another user.
TEST(MadeDirectory, AnotherUsersEmptyFolderExchangedInIsRefusedWhereMakersAreRecorded) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user takes root";
  }
  const uid_t other = 4242;
  std::vector<fs::path> places = {fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) {
    places.emplace_back("/dev/shm");
  }
  for (const fs::path& place : places) {
    for (const bool parentIsTheirs : {false, true}) {
      SCOPED_TRACE(place.string() + (parentIsTheirs ? ", in their folder" : ", in the user's"));
      const fs::path scene = place / ("vorlaken-made-" + std::to_string(::getpid()));
      fs::create_directory(scene);
      struct Cleanup {
        fs::path scene;
        ~Cleanup() { fs::remove_all(scene); }
      } cleanup{scene};
      const fs::path theirs = scene / "theirs";
      fs::create_directory(theirs);
      ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
      if (parentIsTheirs) {
        ASSERT_EQ(::chown(scene.c_str(), other, other), 0);
      }
      struct stat theirStatus {};
      ASSERT_EQ(::lstat(theirs.c_str(), &theirStatus), 0);
      auto calls = VorlakenSystemCalls::posix();
      calls.mkdirat = [&](int at, const char* name, mode_t mode) {
        const int made = ::mkdirat(at, name, mode);
        EXPECT_EQ(::renameat2(at, name, AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE), 0);
        return made;
      };
      const UniqueFileDescriptor parent(::open(scene.c_str(), O_RDONLY | O_DIRECTORY));
      EXPECT_FALSE(VorlakenMadeDirectory::make(calls, parent.get(), "staging", 0700));
      struct stat status {};
      ASSERT_EQ(::lstat((scene / "staging").c_str(), &status), 0);
      EXPECT_EQ(status.st_ino, theirStatus.st_ino);
      EXPECT_EQ(status.st_uid, other);
      EXPECT_EQ(status.st_mode & 07777, theirStatus.st_mode & 07777);
      EXPECT_TRUE(fs::is_empty(scene / "staging"));
    }
  }
}

}  // namespace
}  // namespace vorlaken
