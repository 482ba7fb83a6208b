#include "VorlakenRecoveryAppSupport/recovery_export_staging.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "file_descriptor.h"
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vorlaken {

namespace {

constexpr std::string_view stagingPrefix = ".vorlaken-recovery-";
constexpr std::string_view stagingSuffix = ".tmp";
// The folder the tool makes for a moment inside the directory it stages in, to tell whether a name
// on a drive reached through FUSE holds that directory; a lower-case UUID follows.
constexpr std::string_view probePrefix = ".vorlaken-probe-";
// A UUID's text: 8-4-4-4-12 hexadecimal digits.
constexpr std::size_t uuidLength = 36;

// Whether `text` is a UUID's text whose letters are those from `firstLetter` ('A' or 'a') on.
bool isUUIDText(std::string_view text, char firstLetter) noexcept {
  if (text.size() != uuidLength) {
    return false;
  }
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    const bool hyphenPlace = index == 8 || index == 13 || index == 18 || index == 23;
    const bool hexadecimal = (c >= '0' && c <= '9') || (c >= firstLetter && c < firstLetter + 6);
    if (hyphenPlace ? c != '-' : !hexadecimal) {
      return false;
    }
  }
  return true;
}

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The most of a directory's entries read at once, into a buffer on the stack.
constexpr std::size_t listingBufferBytes = 4096;

// Calls `visit` with each name in the opened `directory` but "." and "..", until it returns false;
// true when the directory was read whole. The directory is read through a descriptor of its own,
// from the start: one that was read before may list what the directory held then (an SFTP share
// keeps each open directory's first listing). System calls only, and nothing allocated, so that the
// sweeping process below, forked from a threaded program, reads directories as the window does.
template <typename Visit>
bool forEachNameIn(int directory, const Visit& visit) {
  const FileDescriptor listing(::openat(directory, ".", directoryFlags));
  if (!listing.isOpen()) {
    return false;
  }
  alignas(dirent64) std::array<char, listingBufferBytes> entries;
  for (;;) {
    const ssize_t count = ::getdents64(listing.get(), entries.data(), entries.size());
    if (count <= 0) {
      return count == 0;
    }
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(count);) {
      // The record's fields are read by offset: the buffer is bytes, not an array of records.
      unsigned short recordLength = 0;
      std::memcpy(&recordLength, entries.data() + offset + offsetof(dirent64, d_reclen),
                  sizeof recordLength);
      const char* name = entries.data() + offset + offsetof(dirent64, d_name);
      if (recordLength == 0) {
        return false;
      }
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !visit(name)) {
        return false;
      }
      offset += recordLength;
    }
  }
}

// `name` in `parent` opened as a directory, when it is the directory `device` and `inode` name and
// not one that took its name since it was looked at; closed otherwise.
FileDescriptor openDirectoryIfSame(int parent, const char* name, dev_t device,
                                   ino_t inode) noexcept {
  FileDescriptor directory(::openat(parent, name, directoryFlags));
  struct stat opened {};
  if (directory.isOpen() && (::fstat(directory.get(), &opened) != 0 || opened.st_dev != device ||
                             opened.st_ino != inode)) {
    directory.close();
  }
  return directory;
}

// Whether `name` in the opened `parent` holds the directory `device` and `inode` name (not
// following a link).
bool holdsDirectory(int parent, const char* name, dev_t device, ino_t inode) noexcept {
  struct stat status {};
  return ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
         status.st_dev == device && status.st_ino == inode;
}

// What a removal works on: the staging directory's place in its parent, to look at again and
// again, and its file system, never to be left. The window and the sweeping process remove through
// the same functions below, by the same rules; only the window follows the progress.
struct Removal {
  int parent;
  const char* name;
  dev_t device;
  ino_t inode;
  // Called after each entry is dealt with; null where nobody follows the removal.
  const std::function<void()>* progress;

  // Whether the staging directory is still the entry at its name.
  bool stillInPlace() const noexcept { return holdsDirectory(parent, name, device, inode); }
  void stepped() const {
    if (progress != nullptr) {
      (*progress)();
    }
  }
};

// Empties the regular file `name` of `directory`, which `status` describes, before its name goes;
// true when it holds nothing now. A killed child held in a read of a failing backup drive still
// has the file it was writing open: removing a name does not free what an open file holds, and a
// drive reached through FUSE (exFAT, NTFS) keeps such a file under a hidden name of its own in the
// directory until the child ends. Emptied, it holds no decrypted photo whatever becomes of its
// name. A file with another name besides this one is not the export's alone, and is left as it is.
// Where a file can not be emptied, its removal fails too, or frees what it holds.
bool emptyFile(int directory, const char* name, const struct stat& status) noexcept {
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    return false;
  }
  if (status.st_size == 0) {
    return true;
  }
  const FileDescriptor file(
      ::openat(directory, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  return file.isOpen() && ::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
         opened.st_dev == status.st_dev && opened.st_ino == status.st_ino && opened.st_nlink == 1 &&
         ::ftruncate(file.get(), 0) == 0;
}

// Whether the entry `name` of `directory` (not followed, were it a link) is the root of a mount:
// whatever is there belongs to another file system, which the export never wrote into. Told by
// the mark the system gives a mount's root, never by device numbers: on an overlay over two file
// systems (a live session's home) the files show the device of the layer they lie in and the
// directories the overlay's. Where it can not be looked at, it is taken as one and left alone.
bool isMountPoint(int directory, const char* name) noexcept {
  struct statx status {};
  if (::statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &status) != 0) {
    return errno != ENOENT;
  }
  if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // A kernel without the mark (before 5.8): another device is all there is to go by.
  struct stat containing {};
  return ::fstat(directory, &containing) != 0 ||
         makedev(status.stx_dev_major, status.stx_dev_minor) != containing.st_dev;
}

bool removeContents(const Removal& removal, int directory, int depth);

// Removes the entry `name` of `directory`, at `depth` levels below the staging directory; true
// when it is gone. A folder is entered and emptied only when `enter` says so; otherwise it goes
// only when it is empty.
bool removeEntry(const Removal& removal, int directory, const char* name, int depth, bool enter) {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (isMountPoint(directory, name)) {
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    emptyFile(directory, name, status);
    return ::unlinkat(directory, name, 0) == 0 || errno == ENOENT;
  }
  if (depth >= VorlakenRecoveryExportStaging::maximumRemovalDepth) {
    return false;
  }
  bool emptied = !enter;
  if (enter) {
    const FileDescriptor child = openDirectoryIfSame(directory, name, status.st_dev, status.st_ino);
    emptied = child.isOpen() && removeContents(removal, child.get(), depth + 1);
  }
  return emptied && (::unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// Removes everything in `directory`, whose entries lie `depth` levels below the staging
// directory; true when it is empty. Stops as soon as the staging directory is no longer at its
// name: wherever it went, it is no longer where the person was told it would be cleaned up.
// Entries go while the directory is being read, and a file system may then leave out of that
// reading entries it had not yet given: the directory is read again for as long as each reading
// finds fewer entries than the one before. One that finds as many is left: nothing more goes (a
// drive reached through FUSE answers the removal of a file that a held child keeps open by hiding
// it under yet another name). Only the first reading enters folders: what one of them keeps then
// it keeps at the next reading too, and entering it again at every level would take time that
// doubles with each level.
bool removeContents(const Removal& removal, int directory, int depth) {
  std::size_t foundBefore = std::numeric_limits<std::size_t>::max();
  for (bool first = true;; first = false) {
    std::size_t found = 0;
    const bool readWhole = forEachNameIn(directory, [&](const char* name) {
      if (!removal.stillInPlace()) {
        return false;
      }
      ++found;
      removeEntry(removal, directory, name, depth, /*enter=*/first);
      removal.stepped();
      return true;
    });
    if (!readWhole) {
      return false;
    }
    if (found == 0) {
      return true;
    }
    if (found >= foundBefore) {
      return false;
    }
    foundBefore = found;
  }
}

// Removes the staging directory that `removal` names, opened as `directory`, with everything in it;
// true once it is gone from its name.
bool removeStaging(const Removal& removal, int directory) {
  return removeContents(removal, directory, 1) && removal.stillInPlace() &&
         (::unlinkat(removal.parent, removal.name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// Removes from the opened staging `directory`, wherever it is now, the empty folder that the tool
// makes in it for a moment, through the directory, to tell whether a name holds it on a drive
// reached through FUSE that numbers directories by their path (rclone): the tool removes it again
// at once, but one killed between the two, as a cancel's kill may on a cloud remote whose round
// trips take seconds, leaves it. That is inside the restore when the tool had just renamed the
// directory onto its destination. Only an empty folder of that name, which nobody else gives, goes.
void removeProbesIn(int directory) noexcept {
  forEachNameIn(directory, [directory](const char* name) noexcept {
    const std::string_view entry(name);
    struct stat status {};
    if (entry.starts_with(probePrefix) && isUUIDText(entry.substr(probePrefix.size()), 'a') &&
        ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
        !isMountPoint(directory, name)) {
      ::unlinkat(directory, name, AT_REMOVEDIR);
    }
    return true;
  });
}

// The name under which the staging directory is in its parent now, found by its device and
// inode; nothing when it is there no more (or the parent can not be read). Someone may have
// exchanged another folder with it: the name it was reported under may then hold that folder.
// That name is looked at first: a failing drive may still show an entry it can no longer list.
std::optional<std::string> currentNameOf(int parent,
                                         const VorlakenRecoveryExportStaging::Directory& staging) {
  if (holdsDirectory(parent, staging.name.c_str(), staging.device, staging.inode)) {
    return staging.name;
  }
  std::optional<std::string> found;
  forEachNameIn(parent, [&](const char* name) {
    if (holdsDirectory(parent, name, staging.device, staging.inode)) {
      found = name;
    }
    return !found;
  });
  return found;
}

// How often, and how far apart, the sweep below tries once it has taken over: a drive reached
// through FUSE removes a hidden file only once it has been told that the child let go of it.
constexpr int sweepAttempts = 100;
constexpr timespec sweepInterval{0, 100'000'000};

// What the window sends through the hand-over socket when there is nothing to look after.
constexpr char standDown = 'x';

// What the sweeping process holds: the staging directory that `removal` names, opened as
// `staging`, the child (a process file descriptor) and its end of the hand-over socket.
struct Sweep {
  Removal removal;
  int staging;
  int child;
  int handOver;
};

// Runs in the sweeping process: waits for the child to end and for the window to be done with the
// staging directory, then removes what is left of it by the rules the window's removal keeps.
// The window is done once every copy of its end of the socket has closed (a child that another
// run forks holds one until its exec): it has gone, whatever way, or it has finished its own
// removal, which may have left some behind. System calls only.
[[noreturn]] void sweepOnceAlone(const Sweep& sweep) noexcept {
  pollfd ended{sweep.child, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  char word = 0;
  ssize_t count = 0;
  while ((count = ::read(sweep.handOver, &word, sizeof word)) < 0 && errno == EINTR) {
  }
  if (count > 0) {
    ::_exit(0);
  }
  if (!sweep.removal.stillInPlace()) {
    removeProbesIn(sweep.staging);
  }
  for (int attempt = 0; attempt < sweepAttempts && sweep.removal.stillInPlace(); ++attempt) {
    if (removeStaging(sweep.removal, sweep.staging)) {
      break;
    }
    ::nanosleep(&sweepInterval, nullptr);
  }
  ::_exit(0);
}

// Closes every descriptor but `kept`, which are in ascending order.
template <std::size_t count>
void closeAllBut(const std::array<int, count>& kept) noexcept {
  unsigned int from = 0;
  for (const int descriptor : kept) {
    const auto at = static_cast<unsigned int>(descriptor);
    if (at > from) {
      ::close_range(from, at - 1, 0);
    }
    from = at + 1;
  }
  ::close_range(from, ~0U, 0);
}

// Starts the process of sweepOnceAlone() for the staging directory that `removal` names, opened as
// `staging`, and the child that `child` names, detached from this program: it outlives it when it
// must, holds no descriptor of the program's but the four it needs, and is nobody's child to wait
// for (its parent, forked for that alone, ends at once). Every signal is blocked on this thread
// across the forks; the sweeping process takes the default dispositions and unblocks them, so
// that the end of the session ends it as any other. Returns this program's end of the hand-over
// socket, or -1 when no process could be started.
int startSweep(const Removal& removal, int staging, int child) noexcept {
  // A socket rather than a pipe: a word sent once the other end has gone fails, and raises no
  // SIGPIPE.
  int handOver[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handOver) != 0) {
    return -1;
  }
  FileDescriptor windowEnd(handOver[0]);
  const FileDescriptor sweepEnd(handOver[1]);
  const Sweep sweep{Removal{removal.parent, removal.name, removal.device, removal.inode, nullptr},
                    staging, child, sweepEnd.get()};
  std::array<int, 4> kept{removal.parent, staging, child, sweepEnd.get()};
  std::sort(kept.begin(), kept.end());
  sigset_t allSignals;
  sigset_t previousMask;
  ::sigfillset(&allSignals);
  if (::pthread_sigmask(SIG_SETMASK, &allSignals, &previousMask) != 0) {
    return -1;
  }
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    if (::fork() == 0) {
      ::setsid();
      closeAllBut(kept);
      struct sigaction defaultAction {};
      defaultAction.sa_handler = SIG_DFL;
      ::sigemptyset(&defaultAction.sa_mask);
      for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        ::sigaction(signalNumber, &defaultAction, nullptr);
      }
      sigset_t noSignals;
      ::sigemptyset(&noSignals);
      ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
      sweepOnceAlone(sweep);
    }
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (intermediate < 0) {
    return -1;
  }
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  return windowEnd.release();
}

// One decimal number of `text` from `at`, followed by one space; advances `at` past both.
template <typename Number>
bool takeNumber(std::string_view text, std::size_t& at, Number& value) {
  std::uint64_t number = 0;
  const char* const begin = text.data() + at;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), number);
  if (error != std::errc() || end == begin || end == text.data() + text.size() || *end != ' ' ||
      number > std::numeric_limits<Number>::max()) {
    return false;
  }
  value = static_cast<Number>(number);
  at = static_cast<std::size_t>(end - text.data()) + 1;
  return true;
}

std::optional<VorlakenRecoveryExportStaging::Directory> parsedReport(std::string_view report) {
  if (report.size() > VorlakenRecoveryExportStaging::maximumReportBytes || report.empty() ||
      report.back() != '\n') {
    return std::nullopt;
  }
  report.remove_suffix(1);
  VorlakenRecoveryExportStaging::Directory directory;
  std::size_t at = 0;
  if (!takeNumber(report, at, directory.device) || !takeNumber(report, at, directory.inode)) {
    return std::nullopt;
  }
  const std::string_view name = report.substr(at);
  if (!VorlakenRecoveryExportStaging::isStagingName(name)) {
    return std::nullopt;
  }
  directory.name = std::string(name);
  return directory;
}

}  // namespace

VorlakenRecoveryExportStaging::VorlakenRecoveryExportStaging(
    const std::filesystem::path& destinationURL)
    : parent_(destinationURL.parent_path()) {}

VorlakenRecoveryExportStaging::VorlakenRecoveryExportStaging(
    VorlakenRecoveryExportStaging&& other) noexcept
    : parent_(std::move(other.parent_)),
      reported_(std::move(other.reported_)),
      waitStatus_(other.waitStatus_),
      ended_(other.ended_),
      held_(std::exchange(other.held_, -1)),
      heldAs_(std::move(other.heldAs_)),
      heldParent_(std::exchange(other.heldParent_, -1)),
      handOver_(std::exchange(other.handOver_, -1)) {}

VorlakenRecoveryExportStaging& VorlakenRecoveryExportStaging::operator=(
    VorlakenRecoveryExportStaging&& other) noexcept {
  if (this != &other) {
    releaseDirectory();
    parent_ = std::move(other.parent_);
    reported_ = std::move(other.reported_);
    waitStatus_ = other.waitStatus_;
    ended_ = other.ended_;
    held_ = std::exchange(other.held_, -1);
    heldAs_ = std::move(other.heldAs_);
    heldParent_ = std::exchange(other.heldParent_, -1);
    handOver_ = std::exchange(other.handOver_, -1);
  }
  return *this;
}

VorlakenRecoveryExportStaging::~VorlakenRecoveryExportStaging() { releaseDirectory(); }

void VorlakenRecoveryExportStaging::releaseDirectory() noexcept {
  // The hand-over first: closing a descriptor of a drive reached through FUSE may wait for a
  // drive that has stopped answering.
  FileDescriptor(std::exchange(handOver_, -1)).close();
  FileDescriptor(std::exchange(held_, -1)).close();
  FileDescriptor(std::exchange(heldParent_, -1)).close();
  heldAs_.reset();
}

void VorlakenRecoveryExportStaging::childReported(std::string_view firstLine, int childPidfd) {
  std::optional<Directory> directory = parsedReport(firstLine);
  if (!directory || held_ >= 0) {
    return;
  }
  FileDescriptor parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.isOpen()) {
    return;
  }
  FileDescriptor opened = openDirectoryIfSame(parent.get(), directory->name.c_str(),
                                              directory->device, directory->inode);
  if (!opened.isOpen()) {
    return;
  }
  if (childPidfd >= 0) {
    handOver_ = startSweep(Removal{parent.get(), directory->name.c_str(), directory->device,
                                   directory->inode, nullptr},
                           opened.get(), childPidfd);
  }
  held_ = opened.release();
  heldParent_ = parent.release();
  heldAs_ = std::move(directory);
}

void VorlakenRecoveryExportStaging::childEnded(std::string_view report,
                                               std::optional<int> waitStatus) {
  reported_ = parsedReport(report);
  waitStatus_ = waitStatus;
  ended_ = true;
  // Held only for a removal, and only as what the whole report names; the process that looks
  // after the directory is told to stand down otherwise.
  if (!needsRemoval() || heldAs_ != reported_) {
    if (handOver_ >= 0) {
      ::send(handOver_, &standDown, sizeof standDown, MSG_NOSIGNAL);
    }
    releaseDirectory();
  }
}

void VorlakenRecoveryExportStaging::childKilled(std::string_view report) {
  // The wait status of a child that SIGKILL ended.
  childEnded(report, SIGKILL);
}

bool VorlakenRecoveryExportStaging::needsRemoval() const noexcept {
  if (!reported_ || !ended_) {
    return false;
  }
  return !waitStatus_ || !WIFEXITED(*waitStatus_) || WEXITSTATUS(*waitStatus_) != 0;
}

bool VorlakenRecoveryExportStaging::isStagingName(std::string_view name) noexcept {
  if (name.size() != stagingPrefix.size() + uuidLength + stagingSuffix.size() ||
      name.substr(0, stagingPrefix.size()) != stagingPrefix ||
      name.substr(name.size() - stagingSuffix.size()) != stagingSuffix) {
    return false;
  }
  return isUUIDText(name.substr(stagingPrefix.size(), uuidLength), 'A');
}

std::vector<std::filesystem::path> VorlakenRecoveryExportStaging::removeLeftover(
    const std::function<void()>& onProgress) const {
  if (!needsRemoval()) {
    return {};
  }
  const std::function<void()> progress = onProgress ? onProgress : [] {};
  FileDescriptor openedParent;
  int parent = heldParent_;
  if (parent < 0) {
    openedParent = FileDescriptor(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!openedParent.isOpen()) {
      // Gone with its parent (a disk unplugged, a folder deleted): nothing is left to remove.
      return errno == ENOENT ? std::vector<std::filesystem::path>{}
                             : std::vector<std::filesystem::path>{parent_ / reported_->name};
    }
    parent = openedParent.get();
  }
  progress();
  const Removal removal{parent, reported_->name.c_str(), reported_->device, reported_->inode,
                        &progress};
  if (!removal.stillInPlace()) {
    // The child removed it before it was killed, published it, or it was moved away: whatever has
    // the name now is not what the export made, and the directory is no longer the export's to
    // remove. The one thing of the tool's own it may hold goes all the same.
    if (held_ >= 0) {
      removeProbesIn(held_);
    }
    return {};
  }
  FileDescriptor opened;
  int directory = held_;
  if (directory < 0) {
    opened =
        openDirectoryIfSame(parent, reported_->name.c_str(), reported_->device, reported_->inode);
    directory = opened.get();
  }
  if (directory >= 0 && removeStaging(removal, directory)) {
    return {};
  }
  // The person is told where what is left of it lies, never the name it had: another entry may
  // stand there now, their own folder even, and the alert asks them to delete what it names.
  if (const std::optional<std::string> name = currentNameOf(parent, *reported_)) {
    return {parent_ / *name};
  }
  return {};
}

}  // namespace vorlaken
