#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/system_calls.h"
#include "VorlakenTestKit/failing_drive.h"
#include "VorlakenTestKit/mounted_drive.h"

#include "bridge_test_support.h"
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using bridge_test::entriesOf;
using bridge_test::PrivateDirectory;
using testing::ElementsAre;
using testing::IsEmpty;
using testkit::DriveKind;
using testkit::MountedDrive;
using testkit::nameOf;
using Path = std::filesystem::path;

std::string stagingName(char digit) {
  return ".vorlaken-recovery-" + std::string(8, digit) + "-" + std::string(4, digit) + "-4" +
         std::string(3, digit) + "-8" + std::string(3, digit) + "-" + std::string(12, digit) +
         ".tmp";
}

void writeFile(const Path& path, const std::string& text = "decrypted") {
  std::ofstream(path) << text;
  ASSERT_TRUE(std::filesystem::exists(path));
}

// A staging directory as the tool fills it.
void makeStaging(const Path& staging) {
  std::filesystem::create_directories(staging / "All Items");
  writeFile(staging / "All Items" / "IMG_0001.heic");
  writeFile(staging / "All Items" / "IMG_0002.mov");
  writeFile(staging / "library-mapping.json", "{}");
}

// `count` more photos in the staging directory, beside makeStaging's two.
void addPhotos(const Path& staging, int count) {
  for (int index = 0; index < count; ++index) {
    writeFile(staging / "All Items" / ("IMG_1" + std::to_string(1000 + index) + ".heic"));
  }
}

TEST(ExportStaging, TellsTheNamesTheToolGivesItsStagingDirectories) {
  struct Case {
    std::string name;
    bool staging;
  };
  const std::vector<Case> cases = {
      {".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp", true},
      {stagingName('7'), true},
      {".vorlaken-recovery-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp", false},
      {".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmpx", false},
      {".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F.tmp", false},
      {".vorlaken-recovery-0F1E2D3C4B5A-4978-8695-A4B3C2D1E0F9-.tmp", false},
      {".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0G9.tmp", false},
      {"vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp", false},
      {".vorlaken-recovery-.tmp", false},
      {"Recovered", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VorlakenRecoveryExportStaging::isStagingName(c.name), c.staging);
  }
}

// What the child writes into its report for the directory at `directory`.
std::string reportOf(const Path& directory) {
  struct stat status {};
  EXPECT_EQ(::lstat(directory.c_str(), &status), 0);
  return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
         directory.filename().string() + "\n";
}

// The staging object of an export into `parent`, told that the child made `made` and then ended
// with `waitStatus`.
VorlakenRecoveryExportStaging endedExport(const Path& parent, const Path& made,
                                          int waitStatus = SIGKILL) {
  VorlakenRecoveryExportStaging staging(parent / "Recovered");
  staging.childEnded(reportOf(made), waitStatus);
  return staging;
}

// The same, for a staging object that was handed the report while the child still ran, and has
// held the directory since.
VorlakenRecoveryExportStaging heldExport(const Path& parent, const Path& made) {
  VorlakenRecoveryExportStaging staging(parent / "Recovered");
  staging.childReported(reportOf(made));
  staging.childEnded(reportOf(made), SIGKILL);
  return staging;
}

// While it exists, this process is the reaper of every process it started, so that a sweeping
// process started for a child, detached from this one, comes back to it, and a test can wait for
// its end.
class Reaper {
 public:
  Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Waits, a minute at most, until every process handed to this one has ended: the sweep included.
  // False when one is still there.
  static bool sweepsEnded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
      if (ended < 0 && errno == ECHILD) {
        return true;
      }
      if (ended <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return false;
  }
};

// A killed child that has not ended yet, as a call into a file system holds one: here a shell that
// stops itself, with `heldOpen` open for writing as the photo it was writing; end() kills and
// reaps it.
class HeldChild {
 public:
  explicit HeldChild(const Path& heldOpen = "/dev/null") {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", "exec 3>> \"$0\" && kill -STOP $$", heldOpen.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status)) {
      pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U));
    }
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild() {
    end();
    ::close(pidfd_);
  }

  // A process file descriptor of the child; -1 when it could not be started.
  int pidfd() const noexcept { return pidfd_; }

  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  // Before the child, which the sweep started for it must come back to.
  const Reaper reaper_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

TEST(ExportStaging, TakesOnlyAWellFormedReport) {
  const std::string name = stagingName('A');
  struct Case {
    std::string name;
    std::string report;
    std::optional<VorlakenRecoveryExportStaging::Directory> reported;
  };
  const std::vector<Case> cases = {
      {"well formed", "2049 131075 " + name + "\n",
       VorlakenRecoveryExportStaging::Directory{2049, 131075, name}},
      {"nothing", "", std::nullopt},
      {"no line feed", "2049 131075 " + name, std::nullopt},
      {"two lines", "2049 131075 " + name + "\n2049 131076 " + stagingName('B') + "\n",
       std::nullopt},
      {"another form of name", "2049 131075 Recovered\n", std::nullopt},
      {"a path, not a name", "2049 131075 ../" + name + "\n", std::nullopt},
      {"not a number", "2049 x " + name + "\n", std::nullopt},
      {"a sign", "-2049 131075 " + name + "\n", std::nullopt},
      {"beyond 64 bits", "2049 18446744073709551616 " + name + "\n", std::nullopt},
      {"two spaces", "2049  131075 " + name + "\n", std::nullopt},
      {"too long",
       std::string(VorlakenRecoveryExportStaging::maximumReportBytes, '1') + " 1 " + name + "\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VorlakenRecoveryExportStaging staging("/restores/Recovered");
    staging.childEnded(c.report, SIGKILL);
    EXPECT_EQ(staging.reported(), c.reported);
    EXPECT_EQ(staging.needsRemoval(), c.reported.has_value());
  }
}

// Only a child that exited with status 0 has published its staging directory. The tool removes it
// on every failure it exits with and on SIGTERM (the runner's cancel), SIGINT and SIGHUP, but that
// removal fails on a drive that was pulled or turned read-only; a child killed outright, or killed
// and held in the kernel, had no chance. Every end but success is looked after.
TEST(ExportStaging, LooksAfterEveryChildThatDidNotSucceed) {
  struct Case {
    std::string name;
    std::optional<int> waitStatus;
    bool needsRemoval;
  };
  const std::vector<Case> cases = {
      {"exited", 0, false},
      {"exited with a failure", 5 << 8, true},
      {"ended on SIGTERM", SIGTERM, true},
      {"ended on SIGINT", SIGINT, true},
      {"ended on SIGHUP", SIGHUP, true},
      {"killed", SIGKILL, true},
      {"crashed", SIGSEGV, true},
      {"ended in a way not known", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VorlakenRecoveryExportStaging staging("/restores/Recovered");
    staging.childEnded("1 2 " + stagingName('C') + "\n", c.waitStatus);
    EXPECT_EQ(staging.needsRemoval(), c.needsRemoval);
  }
  VorlakenRecoveryExportStaging held("/restores/Recovered");
  held.childKilled("1 2 " + stagingName('C') + "\n");
  EXPECT_EQ(held.reported(), (VorlakenRecoveryExportStaging::Directory{1, 2, stagingName('C')}));
  EXPECT_TRUE(held.needsRemoval());
  VorlakenRecoveryExportStaging unreported("/restores/Recovered");
  EXPECT_FALSE(unreported.needsRemoval());
  unreported.childEnded("", SIGKILL);
  EXPECT_FALSE(unreported.needsRemoval());
  EXPECT_THAT(unreported.removeLeftover(), IsEmpty());
}

// A folder of restores beside a folder of the person's, "elsewhere", with their photo "keep.jpg".
// A staging directory that links to them (a link to the folder, a link to the photo, a second name
// of the photo) loses those links, and the photo stays whole.
class RestoresBesideElsewhere {
 public:
  RestoresBesideElsewhere() {
    std::filesystem::create_directories(restores_);
    std::filesystem::create_directories(elsewhere_);
    writeFile(elsewhere_ / "keep.jpg");
  }

  const Path& restores() const noexcept { return restores_; }
  const Path& elsewhere() const noexcept { return elsewhere_; }

  // Links from the staging directory `made` to the person's folder and photo.
  void linkFrom(const Path& made) const {
    std::filesystem::create_directory_symlink(elsewhere_, made / "All Items" / "linked folder");
    std::filesystem::create_symlink(elsewhere_ / "keep.jpg", made / "All Items" / "linked.jpg");
    std::filesystem::create_hard_link(elsewhere_ / "keep.jpg",
                                      made / "All Items" / "hard-linked.jpg");
  }

  void expectThePhotoWhole() const {
    EXPECT_THAT(entriesOf(elsewhere_), ElementsAre("keep.jpg"));
    EXPECT_EQ(std::filesystem::file_size(elsewhere_ / "keep.jpg"), std::string("decrypted").size());
  }

 private:
  PrivateDirectory directory_;
  Path restores_ = directory_.path() / "restores";
  Path elsewhere_ = directory_.path() / "elsewhere";
};

// Beside the destination: the staging directory the child reported, and everything that merely
// looks like one (another export's, made before or during this one, another user's, a link, a
// file). Only the first goes, and no link is followed on the way.
TEST(ExportStaging, RemovesTheReportedDirectoryAndNothingElse) {
  const RestoresBesideElsewhere folders;
  const Path& parent = folders.restores();
  const Path earlier = parent / stagingName('1');
  makeStaging(earlier);

  const Path made = parent / stagingName('2');
  makeStaging(made);
  folders.linkFrom(made);
  const VorlakenRecoveryExportStaging staging = endedExport(parent, made);
  // Another export beside it, by the same user, that began after this one.
  makeStaging(parent / stagingName('3'));
  std::filesystem::create_directory_symlink(folders.elsewhere(), parent / stagingName('4'));
  writeFile(parent / stagingName('5'));
  std::vector<std::string> expected = {stagingName('1'), stagingName('3'), stagingName('4'),
                                       stagingName('5')};
  if (::geteuid() == 0) {
    makeStaging(parent / stagingName('6'));
    ASSERT_EQ(::chown((parent / stagingName('6')).c_str(), 65534, 65534), 0);
    expected.push_back(stagingName('6'));
  }

  EXPECT_THAT(staging.removeLeftover(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(made)));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entriesOf(parent), expected);
  for (const char digit : {'1', '3'}) {
    EXPECT_THAT(entriesOf(parent / stagingName(digit) / "All Items"),
                ElementsAre("IMG_0001.heic", "IMG_0002.mov"));
  }
  folders.expectThePhotoWhole();
  EXPECT_TRUE(std::filesystem::is_symlink(parent / stagingName('4')));
}

// A killed child held in a read of a failing backup drive is not waited for, and still has open
// the photo it was writing. Its name goes with the rest, but what an open file holds outlives its
// name, and a drive reached through FUSE (exFAT, NTFS) keeps it, under a hidden name, in the
// directory until the child ends: the photo is emptied first, so no decrypted byte stays.
TEST(ExportStaging, EmptiesThePhotoAKilledChildStillHasOpen) {
  const PrivateDirectory directory;
  const Path made = directory.path() / stagingName('2');
  makeStaging(made);
  const int held = ::open((made / "All Items" / "IMG_0002.mov").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  VorlakenRecoveryExportStaging staging(directory.path() / "Recovered");
  staging.childKilled(reportOf(made));

  EXPECT_THAT(staging.removeLeftover(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(made));
  struct stat status {};
  ASSERT_EQ(::fstat(held, &status), 0);
  EXPECT_EQ(status.st_size, 0);
  ::close(held);
}

// In a folder that a group may write into, another member can rename entries there: the staging
// directory away, and the person's own folder to its name. What stands at the name then is not
// what the child made, and is left whole; so is the staging directory where it went.
TEST(ExportStaging, LeavesAFolderThatTookTheReportedName) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held since the report" : "looked up after the child ended");
    const PrivateDirectory directory;
    const Path made = directory.path() / stagingName('2');
    makeStaging(made);
    const VorlakenRecoveryExportStaging staging =
        held ? heldExport(directory.path(), made) : endedExport(directory.path(), made);
    std::filesystem::rename(made, directory.path() / "moved");
    const Path own = directory.path() / "Holiday";
    makeStaging(own);
    std::filesystem::rename(own, made);

    EXPECT_THAT(staging.removeLeftover(), IsEmpty());
    EXPECT_THAT(entriesOf(made / "All Items"), ElementsAre("IMG_0001.heic", "IMG_0002.mov"));
    EXPECT_THAT(entriesOf(directory.path() / "moved" / "All Items"),
                ElementsAre("IMG_0001.heic", "IMG_0002.mov"));
  }
}

// Renamed away while it is being removed, or exchanged with one of the person's folders by another
// member of a shared folder, the directory is left from then on, and what the person is told to
// delete is where it went, never the name it had: the person's folder may stand there now.
TEST(ExportStaging, StopsWhenTheDirectoryLeavesItsName) {
  for (const bool exchanged : {false, true}) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(exchanged ? "exchanged with the person's folder" : "renamed away");
      SCOPED_TRACE(held ? "held since the report" : "looked up after the child ended");
      const PrivateDirectory directory;
      const Path made = directory.path() / stagingName('2');
      makeStaging(made);
      constexpr int photos = 20;
      addPhotos(made, photos);
      const Path moved = directory.path() / "Holiday";
      if (exchanged) {
        makeStaging(moved);
      }
      const VorlakenRecoveryExportStaging staging =
          held ? heldExport(directory.path(), made) : endedExport(directory.path(), made);
      int steps = 0;
      const auto leftovers = staging.removeLeftover([&] {
        if (++steps == 4) {
          ASSERT_EQ(::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, moved.c_str(),
                                exchanged ? RENAME_EXCHANGE : RENAME_NOREPLACE),
                    0);
        }
      });
      EXPECT_THAT(leftovers, ElementsAre(moved));
      // Of the 22 photos, about the first three went before the rename; the rest stayed.
      EXPECT_GE(entriesOf(moved / "All Items").size(), static_cast<std::size_t>(photos - 4));
      if (exchanged) {
        EXPECT_THAT(entriesOf(made / "All Items"), ElementsAre("IMG_0001.heic", "IMG_0002.mov"));
        EXPECT_THAT(entriesOf(made), ElementsAre("All Items", "library-mapping.json"));
      } else {
        EXPECT_FALSE(std::filesystem::exists(made));
      }
    }
  }
}

// A file system mounted inside the staging directory is not the export's: nothing on it goes, and
// the staging directory, which then can not be emptied, is named.
TEST(ExportStaging, NeverLeavesItsFileSystem) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can mount a file system";
  }
  // A mount namespace of this thread's own, so the mount is seen nowhere else and goes with it.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const PrivateDirectory directory;
  const Path made = directory.path() / stagingName('2');
  makeStaging(made);
  const Path mountPoint = made / "All Items" / "mounted";
  std::filesystem::create_directory(mountPoint);
  ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  writeFile(mountPoint / "elsewhere.heic");
  std::filesystem::create_directory(mountPoint / "folder");
  writeFile(mountPoint / "folder" / "deeper.heic");
  const VorlakenRecoveryExportStaging staging = endedExport(directory.path(), made);

  EXPECT_THAT(staging.removeLeftover(), ElementsAre(made));
  EXPECT_THAT(entriesOf(made), ElementsAre("All Items"));
  EXPECT_THAT(entriesOf(made / "All Items"), ElementsAre("mounted"));
  EXPECT_THAT(entriesOf(mountPoint), ElementsAre("elsewhere.heic", "folder"));
  EXPECT_THAT(entriesOf(mountPoint / "folder"), ElementsAre("deeper.heic"));
  EXPECT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
}

// Under memory pressure the kernel forgets what nobody holds; root can make it do so at once.
void forgetWhatNobodyHolds() { std::ofstream("/proc/sys/vm/drop_caches") << "2\n"; }

// A live session's home: an overlay whose upper layer is tmpfs over a folder of another file
// system. Its files show the upper layer's device and its directories the overlay's; none of them
// is a mount point, and everything the child left goes.
TEST(ExportStaging, RemovesEverythingFromAnOverlayOverTwoFileSystems) {
  const PrivateDirectory work;
  const MountedDrive drive(DriveKind::overlay, work.path());
  if (!drive.mounted()) {
    GTEST_SKIP() << "mounting an overlay takes root";
  }
  const Path made = drive.at() / stagingName('2');
  makeStaging(made);
  const VorlakenRecoveryExportStaging staging = endedExport(drive.at(), made);

  EXPECT_THAT(staging.removeLeftover(), IsEmpty());
  EXPECT_THAT(entriesOf(drive.at()), IsEmpty());
}

// A killed child holds its staging directory no more, and the kernel may forget it before the
// removal comes (under memory pressure, as when the out-of-memory killer ended the child). These
// drives then give it another number. Held since the child reported it, it keeps its number and
// goes whole.
TEST(ExportStaging, RemovesWhatADriveRenumbersOnceTheKernelForgetsIt) {
  std::vector<std::string> unmounted;
  for (const DriveKind kind : {DriveKind::overlay, DriveKind::exfat, DriveKind::sftp}) {
    SCOPED_TRACE(nameOf(kind));
    const PrivateDirectory work;
    const MountedDrive drive(kind, work.path());
    if (!drive.mounted()) {
      unmounted.push_back(nameOf(kind));
      continue;
    }
    const Path made = drive.at() / stagingName('2');
    makeStaging(made);
    const std::string report = reportOf(made);
    VorlakenRecoveryExportStaging staging(drive.at() / "Recovered");
    {
      // The child holds the directory it made while it runs, and reports it.
      const int child = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(child, 0);
      staging.childReported(report);
      ::close(child);
    }
    forgetWhatNobodyHolds();
    staging.childEnded(report, SIGKILL);

    EXPECT_THAT(staging.removeLeftover(), IsEmpty());
    EXPECT_THAT(entriesOf(drive.at()), IsEmpty());
  }
  if (!unmounted.empty()) {
    GTEST_SKIP() << "could not mount " << testing::PrintToString(unmounted)
                 << ": it takes root, loop devices and /dev/fuse";
  }
}

// A killed child that a failing backup drive holds in a read is not waited for when the program
// ends, and still has open the photo it was writing: on exFAT through FUSE the emptied photo
// stays under a hidden name until the child ends, and so does the folder that holds it. Once the
// child has ended, what is left goes too, though nobody waits for it any more. (Here the child is
// stopped, then killed, rather than held in a read.)
TEST(ExportStaging, RemovesWhatIsEmptyOnceAKilledChildHasEnded) {
  const PrivateDirectory work;
  const MountedDrive drive(DriveKind::exfat, work.path());
  if (!drive.mounted()) {
    GTEST_SKIP() << "mounting exFAT through FUSE takes root, a loop device and /dev/fuse";
  }
  const Path made = drive.at() / stagingName('2');
  makeStaging(made);
  HeldChild child(made / "All Items" / "IMG_0002.mov");
  ASSERT_GE(child.pidfd(), 0);
  {
    VorlakenRecoveryExportStaging staging(drive.at() / "Recovered");
    staging.childReported(reportOf(made), child.pidfd());
    staging.childKilled(reportOf(made));
    EXPECT_THAT(staging.removeLeftover(), ElementsAre(made));
    EXPECT_THAT(entriesOf(made), ElementsAre("All Items"));
  }
  child.end();

  EXPECT_TRUE(Reaper::sweepsEnded());
  EXPECT_THAT(entriesOf(drive.at()), IsEmpty());
}

// The program may end before its removal does: a drive that stopped answering holds the removal
// up until the program ends all the same, or the program crashes or is killed. What it did not
// remove (here, nothing: it ended before it began) goes once the child has ended too, by the
// window's own rules: no link is followed, and a file with another name elsewhere is left whole.
TEST(ExportStaging, WhatTheWindowLeftGoesOnceTheChildAndTheWindowHaveEnded) {
  const RestoresBesideElsewhere folders;
  const Path& parent = folders.restores();
  const Path made = parent / stagingName('2');
  makeStaging(made);
  addPhotos(made, 20);
  folders.linkFrom(made);
  HeldChild child;
  ASSERT_GE(child.pidfd(), 0);
  {
    VorlakenRecoveryExportStaging staging(parent / "Recovered");
    staging.childReported(reportOf(made), child.pidfd());
  }
  child.end();

  EXPECT_TRUE(Reaper::sweepsEnded());
  EXPECT_THAT(entriesOf(parent), IsEmpty());
  folders.expectThePhotoWhole();
}

// Some of a killed child's staging directory could not be removed while the child hung (here
// folders deeper than the tool makes), and the person then moved it away and went on using it.
// Once the child has ended, the sweep that looks after what was left finds that the directory has
// left its name, and touches nothing in it, not even an empty folder.
TEST(ExportStaging, TheSweepLeavesADirectoryThatLeftItsName) {
  const PrivateDirectory directory;
  const Path made = directory.path() / stagingName('2');
  makeStaging(made);
  Path deep = "All Items";
  for (int level = 0; level < VorlakenRecoveryExportStaging::maximumRemovalDepth; ++level) {
    deep /= "nested";
  }
  std::filesystem::create_directories(made / deep);
  writeFile(made / deep / "IMG_0003.heic");
  const Path moved = directory.path() / "Moved by person";
  HeldChild child;
  ASSERT_GE(child.pidfd(), 0);
  {
    VorlakenRecoveryExportStaging staging(directory.path() / "Recovered");
    staging.childReported(reportOf(made), child.pidfd());
    staging.childKilled(reportOf(made));
    EXPECT_THAT(staging.removeLeftover(), ElementsAre(made));
    std::filesystem::rename(made, moved);
    std::filesystem::create_directory(moved / "Holiday");
  }
  child.end();

  EXPECT_TRUE(Reaper::sweepsEnded());
  EXPECT_THAT(entriesOf(moved), ElementsAre("All Items", "Holiday"));
  EXPECT_THAT(entriesOf(moved / deep), ElementsAre("IMG_0003.heic"));
}

// The export's part in the test below, in a process of its own: makes its staging directory in
// `parent` as the tool does, restores a photo into it, reports it through `report`, waits for a
// word on `go`, renames it onto "Recovered", and looks, as the tool does after that rename, whether
// the name holds it, through `calls`. Never returns.
[[noreturn]] void publishAndLookForTheRestore(const VorlakenSystemCalls& calls, const Path& parent,
                                              int report, int go) {
  const int parentDescriptor = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::optional<VorlakenMadeDirectory> made =
      VorlakenMadeDirectory::make(calls, parentDescriptor, stagingName('2'), 0700);
  if (!made) {
    ::_exit(2);
  }
  const int photo =
      ::openat(made->descriptor(), "IMG_0001.heic", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  struct stat status {};
  if (photo < 0 || ::write(photo, "decrypted", 9) != 9 || ::close(photo) != 0 ||
      ::fstat(made->descriptor(), &status) != 0) {
    ::_exit(3);
  }
  const std::string line = std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) +
                           " " + made->name() + "\n";
  char word = 0;
  if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::read(go, &word, 1) != 1 ||
      ::renameat(parentDescriptor, made->name().c_str(), parentDescriptor, "Recovered") != 0) {
    ::_exit(4);
  }
  made->isAt("Recovered");
  ::_exit(5);
}

// On a drive reached through FUSE that numbers directories by their path (rclone), the tool tells
// whether the name it published its restore under holds the directory it made by an empty folder
// that it makes through that directory, under a name nobody can guess, and removes at once. An
// export killed between the two, as a cancel's kill may on a cloud remote whose round trips take
// seconds, leaves that folder inside the published restore. Whoever looks after the killed child's
// staging directory removes it, the window or, once the window has gone, the process that outlives
// it, and nothing else of the restore.
TEST(ExportStaging, NoProbeStaysInARestoreWhoseExportWasKilledLookingForIt) {
  auto calls = VorlakenSystemCalls::posix();
  calls.fstatfs = [](int descriptor, struct statfs* status) {
    const int result = ::fstatfs(descriptor, status);
    status->f_type = 0x65735546;  // FUSE
    return result;
  };
  calls.fstatat = [](int at, const char* name, struct stat* status, int flags) {
    const int result = ::fstatat(at, name, status, flags);
    if (result == 0 && S_ISDIR(status->st_mode)) {
      // A number from the path looked up, never the one its held descriptor shows.
      status->st_ino += 1'000'000;
    }
    return result;
  };
  calls.mkdirat = [](int at, const char* name, mode_t mode) {
    const int result = ::mkdirat(at, name, mode);
    if (result == 0 && std::string_view(name).starts_with(".vorlaken-probe-")) {
      ::kill(::getpid(), SIGKILL);
    }
    return result;
  };
  for (const bool windowRemoves : {true, false}) {
    SCOPED_TRACE(windowRemoves ? "the window removes" : "the window has gone");
    const PrivateDirectory directory;
    const Path restore = directory.path() / "Recovered";
    const Reaper reaper;
    int report[2];
    int go[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      publishAndLookForTheRestore(calls, directory.path(), report[1], go[0]);
    }
    ::close(report[1]);
    ::close(go[0]);
    ASSERT_GT(child, 0);
    std::string line;
    for (char c = 0; line.find('\n') == std::string::npos && ::read(report[0], &c, 1) == 1;) {
      line += c;
    }
    ::close(report[0]);
    ASSERT_TRUE(line.ends_with('\n')) << "the export made and reported no staging directory";
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0U));
    int status = 0;
    {
      VorlakenRecoveryExportStaging staging(restore);
      staging.childReported(line, pidfd);
      ASSERT_EQ(::write(go[1], "x", 1), 1);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
      if (windowRemoves) {
        staging.childEnded(line, status);
        EXPECT_THAT(staging.removeLeftover(), IsEmpty());
        EXPECT_THAT(entriesOf(restore), ElementsAre("IMG_0001.heic"));
      }
    }
    ::close(go[1]);
    ::close(pidfd);

    EXPECT_TRUE(Reaper::sweepsEnded());
    EXPECT_THAT(entriesOf(directory.path()), ElementsAre("Recovered"));
    EXPECT_THAT(entriesOf(restore), ElementsAre("IMG_0001.heic"));
  }
}

// A long removal tells, entry by entry, that it goes on: whoever waits for it tells it apart from
// one held up for good by a file system that no longer answers.
TEST(ExportStaging, AnnouncesEachEntryItRemoves) {
  const PrivateDirectory directory;
  const Path made = directory.path() / stagingName('2');
  makeStaging(made);
  constexpr int extraFiles = 40;
  addPhotos(made, extraFiles);
  // makeStaging's two photos, "All Items" and the mapping, and the photos added.
  const std::size_t entries = 4 + extraFiles;
  const VorlakenRecoveryExportStaging staging = endedExport(directory.path(), made);

  std::size_t steps = 0;
  EXPECT_THAT(staging.removeLeftover([&steps] { ++steps; }), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_GE(steps, entries);
}

// A staging directory that can not be removed whole is named: here one holding folders deeper
// than the tool ever makes, which is true for any user, root included.
TEST(ExportStaging, NamesWhatItCouldNotRemove) {
  const PrivateDirectory directory;
  const Path tooDeep = directory.path() / stagingName('7');
  makeStaging(tooDeep);
  Path deep = tooDeep / "All Items";
  for (int level = 0; level < VorlakenRecoveryExportStaging::maximumRemovalDepth; ++level) {
    deep /= "nested";
  }
  std::filesystem::create_directories(deep);
  writeFile(deep / "IMG_0003.heic");
  const VorlakenRecoveryExportStaging staging = endedExport(directory.path(), tooDeep);

  EXPECT_THAT(staging.removeLeftover(), ElementsAre(tooDeep));
  // What it could reach is gone all the same.
  EXPECT_THAT(entriesOf(tooDeep), ElementsAre("All Items"));
  EXPECT_THAT(entriesOf(tooDeep / "All Items"), ElementsAre("nested"));
}

// A drive that fails while a restore is cleaned up from it: here one turned read-only, on which
// nothing can be removed. What is left is named where it stands, found there by its identity even
// when the folder that holds it can no longer be listed.
TEST(ExportStaging, NamesWhatAFailingDriveKeeps) {
  struct Case {
    std::string name;
    std::vector<std::string> unlistable;
  };
  const std::vector<Case> cases = {
      {"read-only", {}},
      {"read-only, its folder unlistable", {"Restores"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrivateDirectory backing;
    makeStaging(backing.path() / "Restores" / stagingName('8'));
    const PrivateDirectory work;
    const testkit::FailingDrive drive(FAILING_DRIVE_PATH, backing.path(), work.path());
    if (!drive.mounted()) {
      GTEST_SKIP() << "no failing drive: it takes root and /dev/fuse";
    }
    const Path made = drive.mountPoint() / "Restores" / stagingName('8');
    const VorlakenRecoveryExportStaging staging = endedExport(made.parent_path(), made);
    drive.failReadsOf(c.unlistable);

    EXPECT_THAT(staging.removeLeftover(), ElementsAre(made));
    EXPECT_TRUE(std::filesystem::exists(backing.path() / "Restores" / stagingName('8') /
                                        "All Items" / "IMG_0001.heic"));
  }
}

}  // namespace
}  // namespace vorlaken
