/*
 * Drives opening and creating a backup package against real temporary directories, with system
 * calls replaced where a failure or a race is needed. The opening tests start from a package
 * written by hand and change it before opening; the creating tests begin with an empty or prepared
 * parent directory and look afterwards at what is left in it. Replacements are made by copying the
 * real call table and swapping members, which can forward to the real call when they have nothing
 * to inject. Failures are compared by error value, and what remains on disk matters as much as the
 * error.
 */
#include "VorlakenCore/backup_package_v1.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenTestKit/test_bytes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vorlaken {
namespace {

namespace fs = std::filesystem;
using Package = VorlakenBackupPackageV1;
using Error = VorlakenBackupPackageV1Error;
using HeaderError = VorlakenBackupFormatHeaderV1Error;
using HeaderCode = VorlakenBackupFormatHeaderV1ErrorCode;
using FileError = VorlakenFileSystemError;
using FileCode = VorlakenFileSystemErrorCode;
using testing::Eq;
using testing::Throws;
using testkit::directoryNames;
using testkit::TemporaryDirectory;

// One expected outcome: success, or exactly this error.
using Expected = std::variant<std::monostate, Error, VorlakenCBORError, HeaderError, FileError>;

// Runs the call and compares its result with one expected alternative. The visitor is instantiated
// per alternative, so Throws is given the exact error type: an exception of an unrelated type, or
// an unequal value of the same type, fails the check.
void expectOutcome(const std::function<void()>& call, const Expected& expected) {
  std::visit(
      [&]<typename E>(const E& error) {
        if constexpr (std::is_same_v<E, std::monostate>) {
          EXPECT_NO_THROW(call());
        } else {
          EXPECT_THAT(call, Throws<E>(Eq(error)));
        }
      },
      expected);
}

const std::vector<std::uint8_t> packageIdentifier = testkit::sequentialBytes(0x40, 16);

std::vector<std::uint8_t> canonicalHeader() {
  return VorlakenBackupFormatHeaderV1(packageIdentifier).encoded();
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  testkit::writeFile(path, bytes);
}

// A complete package written by hand, independently of create.
fs::path writePackage(const fs::path& parent, const std::string& name = "library.vorlaken") {
  const auto root = parent / name;
  fs::create_directory(root);
  // With the header and the nine directories the root has ten entries, two below the limit of 12;
  // the cases that add or remove entries count from this ten.
  writeBytes(root / "format-header.cbor", canonicalHeader());
  for (const auto directory : Package::requiredDirectoryNames) {
    fs::create_directory(root / directory);
  }
  return root;
}

// Reads the link the kernel keeps for an open descriptor, so the answer is where the entry stands
// now, even after a rename. The injected fsync and fstat functions use it to tell directories
// apart, as those calls carry no name.
fs::path pathOfDescriptor(int descriptor) {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
}

// The path a call names by a directory descriptor and a name within it.
fs::path pathAt(int directory, const char* path) {
  return directory == AT_FDCWD ? fs::path(path) : pathOfDescriptor(directory) / path;
}

const VorlakenSystemCalls& real() { return VorlakenSystemCalls::posix(); }

// ---- open ------------------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  std::function<void(const fs::path& root)> change;
  Expected strict;
  // Differs from the strict outcome only where a non-authoritative directory is absent.
  Expected recovery;
};

// open decides in stages: the number and names of the root entries, then the kind of the
// directories, then the optional files, then the header. An earlier fault hides a later one, so a
// case must satisfy the earlier stages to reach the check it is about.
TEST(BackupPackageOpen, ChecksTheWholeRootBeforeReadingAnything) {
  const Expected ok;
  const Expected set = Error::invalidRootEntrySet();
  const auto entry = [](const char* name) { return Expected(Error::invalidRootEntry(name)); };
  const std::vector<OpenCase> cases{
      {"a complete package", [](const fs::path&) {}, ok, ok},
      {"both optional files (12 entries)",
       [](const fs::path& root) {
         writeBytes(root / "key-envelopes.cbor", {1, 2, 3});
         writeBytes(root / "HEAD", {});
       },
       ok, ok},
      {"a hidden file", [](const fs::path& root) { writeBytes(root / ".DS_Store", {}); }, set, set},
      {"a hidden file while advisory is missing",
       [](const fs::path& root) {
         // Ten entries less one plus one is still ten, so a check of the count alone would pass;
         // recovery tolerates the missing advisory but not the unknown name.
         fs::remove(root / "advisory");
         writeBytes(root / ".hidden", {});
       },
       set, set},
      {"13 entries",
       [](const fs::path& root) {
         // Ten plus three is 13, one over the limit given to the directory listing.
         writeBytes(root / "key-envelopes.cbor", {});
         writeBytes(root / "HEAD", {});
         fs::create_directory(root / "extra");
       },
       set, set},
      {"an unknown name", [](const fs::path& root) { writeBytes(root / "notes.txt", {}); }, set,
       set},
      {"without reports", [](const fs::path& root) { fs::remove(root / "reports"); }, set, ok},
      {"without tmp", [](const fs::path& root) { fs::remove(root / "tmp"); }, set, ok},
      {"without advisory", [](const fs::path& root) { fs::remove(root / "advisory"); }, set, ok},
      {"without any non-authoritative directory",
       [](const fs::path& root) {
         for (const auto name : Package::nonAuthoritativeDirectoryNames) {
           fs::remove(root / name);
         }
       },
       set, ok},
      {"without commits", [](const fs::path& root) { fs::remove(root / "commits"); }, set, set},
      {"without format-header.cbor",
       [](const fs::path& root) { fs::remove(root / "format-header.cbor"); }, set, set},
      {"HEAD as a directory", [](const fs::path& root) { fs::create_directory(root / "HEAD"); },
       entry("HEAD"), entry("HEAD")},
      {"key-envelopes.cbor as a link to a regular file",
       [](const fs::path& root) {
         // The link's target lies inside reports because an extra name in the root would be
         // refused before the kind check.
         writeBytes(root / "reports" / "target", {});
         fs::create_symlink("reports/target", root / "key-envelopes.cbor");
       },
       entry("key-envelopes.cbor"), entry("key-envelopes.cbor")},
      {"commits as a link to a directory",
       [](const fs::path& root) {
         // The link is relative to the root and resolves to a real directory, so a check that
         // followed links would accept it.
         fs::remove(root / "commits");
         fs::create_directory_symlink("heads", root / "commits");
       },
       entry("commits"), entry("commits")},
      {"packs as a regular file",
       [](const fs::path& root) {
         fs::remove(root / "packs");
         writeBytes(root / "packs", {});
       },
       entry("packs"), entry("packs")},
      {"a tolerated directory present as a file",
       [](const fs::path& root) {
         // Recovery tolerates the absence of tmp, not a tmp of another kind.
         fs::remove(root / "tmp");
         writeBytes(root / "tmp", {});
       },
       entry("tmp"), entry("tmp")},
      {"directories are checked in their order, before the files",
       [](const fs::path& root) {
         // Three faults at once: snapshots is a link, commits a file and HEAD a directory. commits
         // precedes snapshots in the required order, and the directories precede the optional
         // files, so commits is the one named.
         fs::remove(root / "snapshots");
         fs::create_directory_symlink("heads", root / "snapshots");
         fs::remove(root / "commits");
         writeBytes(root / "commits", {});
         fs::create_directory(root / "HEAD");
       },
       entry("commits"), entry("commits")},
      {"format-header.cbor as a directory",
       [](const fs::path& root) {
         fs::remove(root / "format-header.cbor");
         fs::create_directory(root / "format-header.cbor");
       },
       entry("format-header.cbor"), entry("format-header.cbor")},
      {"a 4,097-byte header",
       [](const fs::path& root) {
         auto bytes = canonicalHeader();
         // resize pads with zero bytes; at 4,097 the size check made from lstat already refuses
         // the file, before any decoding.
         bytes.resize(4'097);
         writeBytes(root / "format-header.cbor", bytes);
       },
       Error::headerTooLarge(), Error::headerTooLarge()},
      {"a 4,096-byte header passes the size checks and reaches the decoder",
       [](const fs::path& root) {
         auto bytes = canonicalHeader();
         // One byte less is within the limit, so the header is decoded, and the zero padding after
         // it is what the decoder reports.
         bytes.resize(4'096);
         writeBytes(root / "format-header.cbor", bytes);
       },
       VorlakenCBORError(VorlakenCBORErrorCode::trailingBytes),
       VorlakenCBORError(VorlakenCBORErrorCode::trailingBytes)},
      {"an empty header", [](const fs::path& root) { writeBytes(root / "format-header.cbor", {}); },
       VorlakenCBORError(VorlakenCBORErrorCode::unexpectedEnd),
       VorlakenCBORError(VorlakenCBORErrorCode::unexpectedEnd)},
      {"a header of format version 2",
       [](const fs::path& root) {
         auto bytes = canonicalHeader();
         // In CBOR a small unsigned integer is its own single byte, so replacing the second byte
         // turns that 1 into a 2 without moving anything else, and the error carries the 2.
         const std::vector<std::uint8_t> versions{0x03, 0x01, 0x04, 0x01};
         auto at = std::search(bytes.begin(), bytes.end(), versions.begin(), versions.end());
         ASSERT_NE(at, bytes.end());
         at[1] = 0x02;
         writeBytes(root / "format-header.cbor", bytes);
       },
       HeaderError(HeaderCode::unsupportedFormatVersion, 2),
       HeaderError(HeaderCode::unsupportedFormatVersion, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const auto root = writePackage(directory.path());
    c.change(root);
    expectOutcome([&] { Package::open(root); }, c.strict);
    expectOutcome([&] { Package::openForReadOnlyRecovery(root); }, c.recovery);
  }
}

// The extension is checked before the disk is looked at: the packages with a wrong name here are
// complete ones, yet the answer is the extension error. Capitals do not match, and a name equal to
// the extension has no stem.
TEST(BackupPackageOpen, RequiresTheExtensionThenARealDirectoryAsRoot) {
  const TemporaryDirectory directory;
  const auto valid = writePackage(directory.path());
  // The target is a valid package, so the refusal can come only from the link itself.
  fs::create_directory_symlink(valid, directory.path() / "link.vorlaken");
  writeBytes(directory.path() / "file.vorlaken", canonicalHeader());
  writePackage(directory.path(), "upper.VORLAKEN");
  writePackage(directory.path(), ".vorlaken");
  writePackage(directory.path(), "a.vorlaken");
  writePackage(directory.path(), "library.vorlaken.old");
  writePackage(directory.path(), "library");
  struct Case {
    const char* name;
    Expected expected;
  };
  const std::vector<Case> cases{
      {"link.vorlaken", Error::invalidPackageRoot()},
      {"file.vorlaken", Error::invalidPackageRoot()},
      {"missing.vorlaken", Error::invalidPackageRoot()},
      {"upper.VORLAKEN", Error::invalidPackageExtension()},
      {".vorlaken", Error::invalidPackageExtension()},
      {"library.vorlaken.old", Error::invalidPackageExtension()},
      {"library", Error::invalidPackageExtension()},
      {"a.vorlaken", std::monostate()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectOutcome([&] { Package::open(directory.path() / c.name); }, c.expected);
    expectOutcome([&] { Package::openForReadOnlyRecovery(directory.path() / c.name); }, c.expected);
  }
}

TEST(BackupPackageOpen, GivesAStandardisedHandleHoldingTheHeaderAndItsExactBytes) {
  const TemporaryDirectory directory;
  const auto root = writePackage(directory.path());
  fs::create_directory(directory.path() / "elsewhere");
  // The path holds a ".", an "elsewhere/.." pair and, from the empty last component, a trailing
  // separator; the handle must hold none of them.
  const auto package =
      Package::open(directory.path() / "." / "elsewhere" / ".." / "library.vorlaken" / "");
  EXPECT_EQ(package.packageURL(), root);
  EXPECT_EQ(package.header(), VorlakenBackupFormatHeaderV1(packageIdentifier));
  EXPECT_EQ(package.headerData(), canonicalHeader());
  EXPECT_EQ(package, Package::open(root));
  EXPECT_EQ(package, Package::openForReadOnlyRecovery(root));

  const auto other = writePackage(directory.path(), "other.vorlaken");
  // Both packages have the same identifier and header bytes, so only the path can make them
  // unequal.
  EXPECT_FALSE(package == Package::open(other));
}

TEST(BackupPackageOpen, DirectoryURLNamesOnlyTheNineDirectoriesWithoutLookingAtTheDisk) {
  const TemporaryDirectory directory;
  const auto root = writePackage(directory.path());
  // tmp is gone from the disk, which rules out a strict open, yet its URL is still given because
  // the name alone decides.
  fs::remove(root / "tmp");
  const auto package = Package::openForReadOnlyRecovery(root);
  EXPECT_EQ(package.directoryURL("tmp"), root / "tmp");
  EXPECT_EQ(package.directoryURL("commits"), root / "commits");
  // A name must match one of the nine exactly. "Commits" differs in case, and "commits/.." would
  // lead out of the directory if it were simply appended.
  for (const char* name : {"HEAD", "format-header.cbor", "Commits", "", "commits/.."}) {
    SCOPED_TRACE(name);
    EXPECT_THAT([&] { package.directoryURL(name); },
                Throws<Error>(Eq(Error::invalidRootEntry(name))));
  }
}

// Runs `call` on a thread of its own: a FIFO or device opened the wrong way blocks forever, and
// the test must fail instead of hanging. (The future of std::async would wait for the thread in
// its destructor, so the thread is detached instead.)
std::future<void> startDetached(std::function<void()> call) {
  // The task stores an exception thrown by the call in the future, so get() rethrows it on the
  // test's thread, where Throws can match it.
  std::packaged_task<void()> task(std::move(call));
  auto future = task.get_future();
  std::thread(std::move(task)).detach();
  return future;
}

constexpr auto promptly = std::chrono::seconds(5);

// The entry is refused by its kind, whatever a link points to, and the time limit shows that no
// open waited for the other end of a FIFO.
TEST(BackupPackageOpen, RefusesAHeaderThatIsAFIFODeviceOrLinkPromptly) {
  const std::vector<std::pair<const char*, std::function<bool(const fs::path&)>>> kinds{
      {"FIFO", [](const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"character device",
       [](const fs::path& path) {
         return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       }},
      {"link to a FIFO",
       [](const fs::path& path) {
         return ::mkfifo((path.parent_path() / "tmp" / "fifo").c_str(), 0600) == 0 &&
                ::symlink("tmp/fifo", path.c_str()) == 0;
       }},
      {"link to a valid header",
       [](const fs::path& path) {
         // Following this link would give a valid header, so the case passes only if the link
         // itself is refused.
         writeBytes(path.parent_path() / "tmp" / "header", canonicalHeader());
         return ::symlink("tmp/header", path.c_str()) == 0;
       }},
  };
  std::vector<std::string> unavailable;
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    const TemporaryDirectory directory;
    const auto root = writePackage(directory.path());
    fs::remove(root / "format-header.cbor");
    if (!make(root / "format-header.cbor")) {
      // Only a device node needs a privilege (CAP_MKNOD) that a container may lack.
      if (errno == EPERM) {
        // Kept for the end, so that the remaining kinds are still tried before the test is
        // reported as skipped.
        unavailable.push_back(kind);
      } else {
        ADD_FAILURE() << "cannot make a " << kind << ": " << std::strerror(errno);
      }
      continue;
    }
    // root is copied because a call that blocks outlives this scope, and the detached thread would
    // otherwise read a dead variable.
    auto future = startDetached([root] { Package::open(root); });
    // This must end the test on a timeout, since get() below would wait without limit.
    ASSERT_EQ(future.wait_for(promptly), std::future_status::ready) << "open blocked";
    EXPECT_THAT([&] { future.get(); },
                Throws<Error>(Eq(Error::invalidRootEntry("format-header.cbor"))));
  }
  if (!unavailable.empty()) {
    GTEST_SKIP() << "not permitted to make: " << testing::PrintToString(unavailable);
  }
}

// lstat answers for the entry named `name` as if it were a regular file of `size` bytes, whatever
// it really is: the entry was swapped between the kind check and the open.
VorlakenSystemCalls seenAsRegularFile(std::string name, off_t size) {
  // The replacement affects only calls made through this table. readHeader opens the file outside
  // it and takes kind and size from the descriptor, so its first check sees the false answer and
  // the later one the truth.
  auto calls = real();
  calls.fstatat = [name, size](int at, const char* path, struct stat* status, int flags) {
    const int result = real().fstatat(at, path, status, flags);
    if (fs::path(path).filename() == name) {
      status->st_mode = S_IFREG | 0644;
      status->st_size = size;
      return 0;
    }
    return result;
  };
  return calls;
}

TEST(BackupPackageOpen, TakesTheHeaderKindAndSizeFromTheDescriptorThatIsRead) {
  {
    SCOPED_TRACE("a FIFO swapped in after the kind check");
    const TemporaryDirectory directory;
    const auto root = writePackage(directory.path());
    fs::remove(root / "format-header.cbor");
    ASSERT_EQ(::mkfifo((root / "format-header.cbor").c_str(), 0600), 0);
    // The claimed 159 bytes are under the limit of 4,096, so the first size check lets them
    // through.
    const auto calls = seenAsRegularFile("format-header.cbor", 159);
    auto future = startDetached([root, calls] { Package::open(root, calls); });
    ASSERT_EQ(future.wait_for(promptly), std::future_status::ready) << "open blocked";
    EXPECT_THAT([&] { future.get(); },
                Throws<Error>(Eq(Error::invalidRootEntry("format-header.cbor"))));
  }
  {
    SCOPED_TRACE("a header that grew after the size check");
    const TemporaryDirectory directory;
    const auto root = writePackage(directory.path());
    auto bytes = canonicalHeader();
    // The descriptor reports 5,000 bytes against the 159 claimed by lstat, so the second size
    // check is the one that throws.
    bytes.resize(5'000);
    writeBytes(root / "format-header.cbor", bytes);
    EXPECT_THAT([&] { Package::open(root, seenAsRegularFile("format-header.cbor", 159)); },
                Throws<Error>(Eq(Error::headerTooLarge())));
  }
}

// lstat of the entry named `name` fails with `errnoValue`.
VorlakenSystemCalls failingStatOf(std::string name, int errnoValue) {
  auto calls = real();
  calls.fstatat = [name, errnoValue](int at, const char* path, struct stat* status, int flags) {
    if (fs::path(path).filename() == name) {
      errno = errnoValue;
      return -1;
    }
    return real().fstatat(at, path, status, flags);
  };
  return calls;
}

// Shows which refusals keep their errno: lstat of a root file and the open of the header do. A
// refused directory, root or listing is reported as the package error that says what was expected
// there.
TEST(BackupPackageOpen, PassesOnTheFileSystemsOwnRefusalsOfRootFiles) {
  // The header disappears between its kind check and its open.
  auto vanishingHeader = real();
  vanishingHeader.fstatat = [](int at, const char* path, struct stat* status, int flags) {
    // The real answer is taken first, so the kind check passes on a file that is gone by the time
    // it is opened, which gives ENOENT.
    const int result = real().fstatat(at, path, status, flags);
    if (fs::path(path).filename() == "format-header.cbor") {
      fs::remove(path);
    }
    return result;
  };
  auto unlistableRoot = real();
  // lstat still works, so the root passes as a directory and the failure comes from listing it.
  unlistableRoot.openat = [](int, const char*, int, mode_t) {
    errno = EMFILE;
    return -1;
  };
  struct Case {
    const char* name;
    VorlakenSystemCalls calls;
    Expected expected;
  };
  const std::vector<Case> cases{
      {"lstat of key-envelopes.cbor refused", failingStatOf("key-envelopes.cbor", EACCES),
       FileError(FileCode::stat, EACCES)},
      {"lstat of format-header.cbor refused", failingStatOf("format-header.cbor", EIO),
       FileError(FileCode::stat, EIO)},
      {"the header vanishes before its open", vanishingHeader, FileError(FileCode::open, ENOENT)},
      {"lstat of a directory refused", failingStatOf("heads", EACCES),
       Error::invalidRootEntry("heads")},
      {"lstat of the root refused", failingStatOf("library.vorlaken", EACCES),
       Error::invalidPackageRoot()},
      {"the root cannot be listed", unlistableRoot, Error::invalidRootEntrySet()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const auto root = writePackage(directory.path());
    // This optional file has to exist, or its lstat would not be reached.
    writeBytes(root / "key-envelopes.cbor", {});
    expectOutcome([&] { Package::open(root, c.calls); }, c.expected);
  }
}

// ---- create ----------------------------------------------------------------------------------

constexpr const char* packageName = "library.vorlaken";

bool isStaging(const fs::path& path) {
  // Only the fixed front part is compared, since the UUID after it changes from run to run.
  return path.filename().string().starts_with(std::string(".") + packageName + ".create-");
}

// A fresh parent directory and the destination of the package to create in it.
struct CreateScene {
  // Declared first because members are initialised in the order of declaration and the two paths
  // below are taken from it.
  TemporaryDirectory directory;
  fs::path parent = directory.path();
  fs::path destination = directory.path() / packageName;
};

// A successful create leaves just the package in the parent, which shows that the staging name
// went away with the move. The returned handle equals that of a strict open, so nothing is missing
// from the required set.
TEST(BackupPackageCreate, BuildsAPackageThatOpensStrictlyAndLeavesNothingElse) {
  const CreateScene scene;
  const auto package = Package::create(scene.destination, packageIdentifier);
  EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{packageName});
  EXPECT_EQ(package.packageURL(), scene.destination);
  EXPECT_EQ(package.headerData(), canonicalHeader());
  EXPECT_EQ(testkit::readFile(scene.destination / "format-header.cbor"), canonicalHeader());
  EXPECT_EQ(package, Package::open(scene.destination));
  EXPECT_EQ(
      directoryNames(scene.destination),
      (std::vector<std::string>{"advisory", "commits", "format-header.cbor", "heads", "manifests",
                                "objects", "packs", "reports", "snapshots", "tmp"}));
  for (const auto name : Package::requiredDirectoryNames) {
    EXPECT_TRUE(fs::is_empty(scene.destination / name)) << name;
  }
}

TEST(BackupPackageCreate, StagesInAHiddenSiblingNamedWithAFreshUUID) {
  const CreateScene scene;
  std::vector<fs::path> made;
  auto calls = real();
  calls.mkdirat = [&](int at, const char* path, mode_t mode) {
    made.push_back(pathAt(at, path));
    return real().mkdirat(at, path, mode);
  };
  // No "x" was made on disk, so "x/.." has to be resolved as text.
  const auto package =
      Package::create(scene.parent / "." / "x" / ".." / packageName, packageIdentifier, calls);
  EXPECT_EQ(package.packageURL(), scene.destination);
  ASSERT_EQ(made.size(), 10u);
  EXPECT_EQ(made[0].parent_path(), scene.parent);
  // The 4 opening the third group and the 8, 9, a or b opening the fourth are the version and
  // variant marks of a random UUID; its letters are lower-case.
  EXPECT_TRUE(std::regex_match(made[0].filename().string(),
                               std::regex(R"(\.library\.vorlaken\.create-[0-9a-f]{8}-[0-9a-f]{4}-)"
                                          R"(4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
      << made[0];
  for (std::size_t i = 0; i < Package::requiredDirectoryNames.size(); ++i) {
    // The required directories are made inside the staging directory, in their listed order, and
    // none at the destination.
    EXPECT_EQ(made[i + 1], made[0] / Package::requiredDirectoryNames[i]);
  }
}

// The dangling link matters because a check that follows links would find nothing there and take
// the destination for free.
TEST(BackupPackageCreate, RefusesAnOccupiedDestinationAndLeavesItUntouched) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> occupants{
      {"a file", [](const fs::path& path) { writeBytes(path, {7}); }},
      {"an empty directory", [](const fs::path& path) { fs::create_directory(path); }},
      {"a package", [](const fs::path& path) { writePackage(path.parent_path()); }},
      {"a dangling link", [](const fs::path& path) { fs::create_symlink("missing", path); }},
  };
  for (const auto& [kind, occupy] : occupants) {
    SCOPED_TRACE(kind);
    const CreateScene scene;
    occupy(scene.destination);
    const auto before = fs::symlink_status(scene.destination).type();
    EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier); },
                Throws<Error>(Eq(Error::destinationAlreadyExists())));
    EXPECT_EQ(fs::symlink_status(scene.destination).type(), before);
    EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{packageName});
  }
}

// The refusals come in the order of extension, parent and identifier, and they precede the making
// of the staging directory. The cases share one scene, so anything left by one shows in the
// listing after it.
TEST(BackupPackageCreate, RefusesBeforeCreatingAnythingOnDisk) {
  const CreateScene scene;
  writeBytes(scene.parent / "file", {});
  fs::create_directory(scene.parent / "real");
  fs::create_directory_symlink("real", scene.parent / "link");
  struct Case {
    const char* name;
    fs::path destination;
    std::vector<std::uint8_t> identifier;
    Expected expected;
  };
  const std::vector<Case> cases{
      {"a parent that is a file", scene.parent / "file" / packageName, packageIdentifier,
       Error::invalidParentDirectory()},
      {"a missing parent", scene.parent / "missing" / packageName, packageIdentifier,
       Error::invalidParentDirectory()},
      {"a parent that is a link to a directory", scene.parent / "link" / packageName,
       packageIdentifier, Error::invalidParentDirectory()},
      {"a 15-byte identifier", scene.destination, testkit::sequentialBytes(0, 15),
       HeaderError(HeaderCode::invalidPackageIdentifier)},
      {"the extension in capitals", scene.parent / "library.VORLAKEN", packageIdentifier,
       Error::invalidPackageExtension()},
      {"an empty stem", scene.parent / ".vorlaken", packageIdentifier,
       Error::invalidPackageExtension()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectOutcome([&] { Package::create(c.destination, c.identifier); }, c.expected);
    EXPECT_EQ(directoryNames(scene.parent), (std::vector<std::string>{"file", "link", "real"}));
    // Had the link been followed, the package would have appeared in its target.
    EXPECT_TRUE(fs::is_empty(scene.parent / "real"));
  }
}

// The moments at which another writer's entry can appear at the destination.
enum class Moment { beforeTheFinalCheck, justBeforeTheMove };

// The two moments lie on either side of create's last check of the destination. Before it, that
// check refuses; after it, only the move's refusal to replace can. The empty directory is the
// harder occupant, because a plain rename may put a directory over an empty one.
TEST(BackupPackageCreate, AnEntryAppearingAtTheDestinationWinsAndIsLeftUntouched) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> occupants{
      {"a file", [](const fs::path& path) { writeBytes(path, {7}); }},
      {"an empty directory", [](const fs::path& path) { fs::create_directory(path); }},
  };
  for (const auto moment : {Moment::beforeTheFinalCheck, Moment::justBeforeTheMove}) {
    for (const auto& [kind, occupy] : occupants) {
      SCOPED_TRACE(kind);
      SCOPED_TRACE(moment == Moment::beforeTheFinalCheck ? "before the final check"
                                                         : "just before the move");
      const CreateScene scene;
      auto calls = real();
      if (moment == Moment::beforeTheFinalCheck) {
        calls.fsync = [&, occupy = occupy](int descriptor) {
          // The staging directory's own sync is the last step before the final check, once the
          // nine directories and the header are done.
          if (isStaging(pathOfDescriptor(descriptor))) {
            occupy(scene.destination);
          }
          return real().fsync(descriptor);
        };
      } else {
        calls.renameat2 = [&, occupy = occupy](int from, const char* fromPath, int to,
                                               const char* toPath, unsigned int flags) {
          occupy(scene.destination);
          return real().renameat2(from, fromPath, to, toPath, flags);
        };
      }
      EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, calls); },
                  Throws<Error>(Eq(Error::destinationAlreadyExists())));
      EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{packageName});
      if (fs::is_directory(fs::symlink_status(scene.destination))) {
        EXPECT_TRUE(fs::is_empty(scene.destination));
      } else {
        EXPECT_EQ(testkit::readFile(scene.destination), std::vector<std::uint8_t>{7});
      }
    }
  }
}

// Where the flag is refused, create must check the destination itself and rename without the flag,
// and that check must still respect an entry that has just appeared.
TEST(BackupPackageCreate, FallsBackToCheckThenRenameOnlyWhereNoReplaceIsRefused) {
  // A file system that refuses RENAME_NOREPLACE with EINVAL.
  const auto refusingNoReplace = [](std::function<void()> beforeRefusal) {
    auto calls = real();
    calls.renameat2 = [beforeRefusal](int from, const char* fromPath, int to, const char* toPath,
                                      unsigned int flags) {
      if ((flags & RENAME_NOREPLACE) != 0) {
        // Runs after create's own last check and before the one of the fallback, so it can occupy
        // the destination exactly between them.
        beforeRefusal();
        errno = EINVAL;
        return -1;
      }
      return real().renameat2(from, fromPath, to, toPath, flags);
    };
    return calls;
  };
  {
    SCOPED_TRACE("nothing in the way");
    const CreateScene scene;
    const auto package =
        Package::create(scene.destination, packageIdentifier, refusingNoReplace([] {}));
    EXPECT_EQ(package, Package::open(scene.destination));
    EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{packageName});
  }
  {
    SCOPED_TRACE("an entry appearing before the fallback's check");
    const CreateScene scene;
    const auto calls = refusingNoReplace([&] { fs::create_directory(scene.destination); });
    EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, calls); },
                Throws<Error>(Eq(Error::destinationAlreadyExists())));
    // A rename over this empty directory would have succeeded and filled it.
    EXPECT_TRUE(fs::is_empty(scene.destination));
    EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{packageName});
  }
}

// Fails the mkdir of one name, matched by its last path component, and lets the others through, so
// the package is partly built when the error comes.
VorlakenSystemCalls failingMkdirOf(std::string name, int errnoValue) {
  auto calls = real();
  calls.mkdirat = [name, errnoValue](int at, const char* path, mode_t mode) {
    if (fs::path(path).filename() == name) {
      errno = errnoValue;
      return -1;
    }
    return real().mkdirat(at, path, mode);
  };
  return calls;
}

VorlakenSystemCalls failingOpenOf(std::string name, int errnoValue) {
  auto calls = real();
  calls.openat = [name, errnoValue](int at, const char* path, int flags, mode_t mode) {
    if (fs::path(path).filename() == name) {
      errno = errnoValue;
      return -1;
    }
    return real().openat(at, path, flags, mode);
  };
  return calls;
}

VorlakenSystemCalls failingFsyncWhen(std::function<bool(int descriptor)> applies, int errnoValue) {
  auto calls = real();
  calls.fsync = [applies, errnoValue](int descriptor) {
    if (applies(descriptor)) {
      errno = errnoValue;
      return -1;
    }
    return real().fsync(descriptor);
  };
  return calls;
}

VorlakenSystemCalls failingFstatWhen(std::function<bool(int descriptor)> applies, int errnoValue) {
  auto calls = real();
  calls.fstat = [applies, errnoValue](int descriptor, struct stat* status) {
    if (applies(descriptor)) {
      errno = errnoValue;
      return -1;
    }
    return real().fstat(descriptor, status);
  };
  return calls;
}

// Asks the system directly, so that a table with a replaced fstat does not affect the answer.
bool isRegularFile(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

// The cases stop create at different points: while the directories are made and synchronised,
// while the header is written, at the staging directory's own sync and at the move. Whatever has
// been built by then is removed together with the staging name, so the parent ends empty.
TEST(BackupPackageCreate, AFailureBeforeTheMoveRemovesTheStagingDirectory) {
  auto failingWrite = real();
  failingWrite.write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  auto failingMove = real();
  failingMove.renameat2 = [](int, const char*, int, const char*, unsigned int) {
    // Fails with or without the no-replace flag, so no fallback can complete the move.
    errno = EXDEV;
    return -1;
  };
  const auto named = [](const char* name) {
    return [name](int descriptor) { return pathOfDescriptor(descriptor).filename() == name; };
  };
  struct Case {
    const char* name;
    VorlakenSystemCalls calls;
    Expected expected;
  };
  // The header's own sync keeps its errno, while a failed directory sync comes out as
  // invalidPackageRoot without one, because synchronizeDuringCreate replaces the error.
  const std::vector<Case> cases{
      {"mkdir of snapshots refused", failingMkdirOf("snapshots", EACCES),
       FileError(FileCode::makeDirectory, EACCES)},
      {"fsync of commits fails", failingFsyncWhen(named("commits"), EIO),
       Error::invalidPackageRoot()},
      {"open of manifests for its fsync fails", failingOpenOf("manifests", EMFILE),
       Error::invalidPackageRoot()},
      {"fstat of heads fails during its fsync", failingFstatWhen(named("heads"), EACCES),
       Error::invalidPackageRoot()},
      {"the header cannot be created", failingOpenOf("format-header.cbor", EDQUOT),
       FileError(FileCode::open, EDQUOT)},
      {"the header write fails", failingWrite, FileError(FileCode::write, ENOSPC)},
      {"the header fsync fails", failingFsyncWhen(isRegularFile, EIO),
       FileError(FileCode::sync, EIO)},
      {"fsync of the staging directory fails",
       failingFsyncWhen([](int descriptor) { return isStaging(pathOfDescriptor(descriptor)); },
                        EIO),
       Error::invalidPackageRoot()},
      {"the move fails", failingMove, FileError(FileCode::rename, EXDEV)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CreateScene scene;
    expectOutcome([&] { Package::create(scene.destination, packageIdentifier, c.calls); },
                  c.expected);
    EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{});
  }
}

// With EINVAL from fsync, unlike the EIO of the cases above, a directory counts as synchronised
// and create goes on. Regular files are spared here because a failing fsync of the header ends the
// create whatever its errno.
TEST(BackupPackageCreate, ADirectoryWhoseProviderOwnsDurabilityCountsAsSynchronised) {
  const CreateScene scene;
  const auto calls =
      failingFsyncWhen([](int descriptor) { return !isRegularFile(descriptor); }, EINVAL);
  const auto package = Package::create(scene.destination, packageIdentifier, calls);
  EXPECT_EQ(package, Package::open(scene.destination));
}

// The parent is synchronised after the move, when cleanup has been switched off, so the caller
// gets an error although a complete package stands at the destination. A second create there would
// be refused with destinationAlreadyExists.
TEST(BackupPackageCreate, AFailureAfterTheMoveLeavesTheFinishedPackageInPlace) {
  const CreateScene scene;
  const auto calls = failingFsyncWhen(
      [&](int descriptor) { return pathOfDescriptor(descriptor) == scene.parent; }, EIO);
  EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, calls); },
              Throws<Error>(Eq(Error::invalidPackageRoot())));
  EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{packageName});
  EXPECT_EQ(Package::open(scene.destination).headerData(), canonicalHeader());
}

// getrandom always yielding 0x11 bytes names the staging directory in advance.
VorlakenSystemCalls fixedRandom() {
  auto calls = real();
  calls.getrandom = [](void* bytes, std::size_t count, unsigned int) {
    std::memset(bytes, 0x11, count);
    return static_cast<ssize_t>(count);
  };
  return calls;
}

// A UUID made of 0x11 bytes shows only ones except where version and variant are set: the third
// group starts with 0x41, and the fourth with 0x91, which is 0x11 with its top two bits set to 10.
constexpr const char* fixedStagingName =
    ".library.vorlaken.create-11111111-1111-4111-9111-111111111111";

// Four ways for a foreign entry to hold the staging name: two are there before create looks, one
// comes between the look and the mkdir, and one replaces the directory later. The marker files
// would be lost if cleanup went by the name alone.
TEST(BackupPackageCreate, NeverRemovesAStagingEntryItDidNotMake) {
  {
    SCOPED_TRACE("a directory already at the staging path");
    const CreateScene scene;
    fs::create_directory(scene.parent / fixedStagingName);
    writeBytes(scene.parent / fixedStagingName / "marker", {1});
    EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, fixedRandom()); },
                Throws<Error>(Eq(Error::destinationAlreadyExists())));
    EXPECT_EQ(directoryNames(scene.parent / fixedStagingName), std::vector<std::string>{"marker"});
    EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{fixedStagingName});
  }
  {
    SCOPED_TRACE("a dangling link already at the staging path");
    const CreateScene scene;
    fs::create_symlink("missing", scene.parent / fixedStagingName);
    EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, fixedRandom()); },
                Throws<Error>(Eq(Error::destinationAlreadyExists())));
    EXPECT_TRUE(fs::is_symlink(scene.parent / fixedStagingName));
  }
  {
    SCOPED_TRACE("a directory appearing at the staging path just before mkdir");
    const CreateScene scene;
    auto calls = real();
    calls.mkdirat = [](int at, const char* path, mode_t mode) {
      // The other writer's directory is made first, so the real mkdir below fails with EEXIST. The
      // error is the file system's own, since the check before it had found the name free.
      if (isStaging(path)) {
        fs::create_directory(pathAt(at, path));
        writeBytes(pathAt(at, path) / "marker", {1});
      }
      return real().mkdirat(at, path, mode);
    };
    EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, calls); },
                Throws<FileError>(Eq(FileError(FileCode::makeDirectory, EEXIST))));
    ASSERT_EQ(directoryNames(scene.parent).size(), 1u);
    EXPECT_EQ(directoryNames(scene.parent / directoryNames(scene.parent)[0]),
              std::vector<std::string>{"marker"});
  }
  {
    SCOPED_TRACE("the staging directory replaced by another writer's");
    const CreateScene scene;
    auto calls = real();
    calls.mkdirat = [&](int at, const char* path, mode_t mode) {
      if (fs::path(path).filename() == "commits") {
        const auto staging = pathAt(at, path).parent_path();
        // Puts the directory create made aside and another of the same name in its place; the
        // mkdir then fails, so that cleanup runs when the name no longer holds its directory.
        fs::rename(staging, scene.parent / "moved");
        fs::create_directory(staging);
        writeBytes(staging / "marker", {1});
        errno = EACCES;
        return -1;
      }
      return real().mkdirat(at, path, mode);
    };
    EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, calls); },
                Throws<FileError>(Eq(FileError(FileCode::makeDirectory, EACCES))));
    const auto entries = directoryNames(scene.parent);
    ASSERT_EQ(entries.size(), 2u);
    // The staging name begins with "." and so sorts before "moved". The moved directory stays, as
    // cleanup removes a name only while it is the staging name and still holds the directory made
    // here.
    EXPECT_EQ(entries[1], "moved");
    EXPECT_EQ(directoryNames(scene.parent / entries[0]), std::vector<std::string>{"marker"});
  }
}

// In a folder that others may write, another writer can exchange one of the person's folders with
// the staging directory (renameat2 with RENAME_EXCHANGE) at any moment. The create builds the
// package only in the directory it made, publishes nothing else, and neither writes into nor
// removes the folder put in its place.
TEST(BackupPackageCreate, AFolderExchangedIntoTheStagingNameKeepsEverything) {
  // The moments are caught in different places: the first when making the staging directory finds
  // something else at its name, the second by the check just before the move, the third by the
  // check at the destination after it.
  enum class When { asTheStagingDirectoryIsMade, onceItsFirstDirectoryIsMade, justBeforeTheMove };
  for (const auto moment : {When::asTheStagingDirectoryIsMade, When::onceItsFirstDirectoryIsMade,
                            When::justBeforeTheMove}) {
    SCOPED_TRACE(static_cast<int>(moment));
    const CreateScene scene;
    const auto folder = scene.parent / "Earlier";
    fs::create_directories(folder / "notes");
    writeBytes(folder / "photo.jpg", {1, 2, 3});
    writeBytes(folder / "notes" / "todo.txt", {4});
    const auto before = testkit::treeOf(folder);
    // The folder's identity is recorded now because its name will change.
    struct stat folderStatus {};
    ASSERT_EQ(::lstat(folder.c_str(), &folderStatus), 0);

    bool exchanged = false;
    const auto exchange = [&](const fs::path& staging) {
      // A second exchange would put everything back, so it happens once.
      if (!exchanged) {
        exchanged = true;
        // RENAME_EXCHANGE swaps two existing entries in one step, so neither name is vacant in
        // between.
        ASSERT_EQ(::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE),
                  0);
      }
    };
    auto calls = real();
    calls.mkdirat = [&](int at, const char* path, mode_t mode) {
      const int result = real().mkdirat(at, path, mode);
      const auto made = pathAt(at, path);
      if (moment == When::asTheStagingDirectoryIsMade && isStaging(made)) {
        exchange(made);
      } else if (moment == When::onceItsFirstDirectoryIsMade && made.filename() == "commits") {
        // From here the rest of the package still goes through the staging descriptor, so it lands
        // in the directory now called "Earlier", not in the person's folder.
        exchange(made.parent_path());
      }
      return result;
    };
    calls.renameat2 = [&](int from, const char* fromPath, int to, const char* toPath,
                          unsigned int flags) {
      // create has already found its directory at the staging name, so the real move carries the
      // person's folder to the destination. The check after the move notices this and throws,
      // leaving the folder there.
      if (moment == When::justBeforeTheMove) {
        exchange(pathAt(from, fromPath));
      }
      return real().renameat2(from, fromPath, to, toPath, flags);
    };
    EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, calls); },
                Throws<Error>(Eq(Error::destinationAlreadyExists())));
    // Without this, a create that failed for another reason could pass with the exchange untested.
    EXPECT_TRUE(exchanged);

    // The person's folder, under whatever name the exchange (and a move of it) left it, holds
    // exactly what it held; nothing of the package was written into it.
    const auto found = testkit::entryWithIdentity(scene.parent, folderStatus);
    ASSERT_TRUE(found);
    EXPECT_EQ(testkit::treeOf(*found), before);
    // The directory the create made is left empty wherever it is now.
    for (const auto& name : directoryNames(scene.parent)) {
      // Its contents were removed through the descriptor, but the name it now has is not one
      // create may remove, so the empty directory stays.
      if (scene.parent / name != *found) {
        EXPECT_TRUE(fs::is_empty(scene.parent / name)) << name;
      }
    }
  }
}

// Two links to things outside are planted in the half-built package, one nested and one at its
// top, before a failing mkdir starts the cleanup. The links must be removed as links, or what they
// lead to would be deleted as well.
TEST(BackupPackageCreate, CleanupNeverFollowsALink) {
  const CreateScene scene;
  const auto outside = scene.parent / "outside";
  fs::create_directory(outside);
  writeBytes(outside / "precious", {1});
  auto calls = real();
  calls.mkdirat = [&](int at, const char* path, mode_t mode) {
    if (fs::path(path).filename() == "objects") {
      const auto staging = pathAt(at, path).parent_path();
      fs::create_directory_symlink(outside, staging / "commits" / "escape");
      fs::create_symlink(outside / "precious", staging / "escape-file");
      errno = EACCES;
      return -1;
    }
    return real().mkdirat(at, path, mode);
  };
  EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, calls); },
              Throws<FileError>(Eq(FileError(FileCode::makeDirectory, EACCES))));
  EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{"outside"});
  EXPECT_EQ(directoryNames(outside), std::vector<std::string>{"precious"});
}

// The random bytes name the staging directory, so the failure comes before anything is made and
// there is nothing to remove.
TEST(BackupPackageCreate, AFailingRandomGeneratorIsAnError) {
  const CreateScene scene;
  auto calls = real();
  calls.getrandom = [](void*, std::size_t, unsigned int) -> ssize_t {
    errno = ENOSYS;
    return -1;
  };
  EXPECT_THAT([&] { Package::create(scene.destination, packageIdentifier, calls); },
              Throws<FileError>(Eq(FileError(FileCode::randomBytes, ENOSYS))));
  EXPECT_EQ(directoryNames(scene.parent), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlaken
