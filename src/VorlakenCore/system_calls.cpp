#include "VorlakenCore/system_calls.h"

#include <array>
#include <cerrno>

#include "VorlakenCore/hex.h"

#include "file_system_support.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

namespace vorlaken {

const VorlakenSystemCalls& VorlakenSystemCalls::posix() {
  static const VorlakenSystemCalls calls{
      .openat = [](int directoryDescriptor, const char* path, int flags,
                   mode_t mode) { return ::openat(directoryDescriptor, path, flags, mode); },
      .fstatat = [](int directoryDescriptor, const char* path, struct stat* status,
                    int flags) { return ::fstatat(directoryDescriptor, path, status, flags); },
      .fstat = [](int descriptor, struct stat* status) { return ::fstat(descriptor, status); },
      .fsync = [](int descriptor) { return ::fsync(descriptor); },
      .write = [](int descriptor, const void* bytes,
                  std::size_t byteCount) { return ::write(descriptor, bytes, byteCount); },
      .mkdirat = [](int directoryDescriptor, const char* path,
                    mode_t mode) { return ::mkdirat(directoryDescriptor, path, mode); },
      .renameat2 =
          [](int fromDirectory, const char* fromPath, int toDirectory, const char* toPath,
             unsigned int flags) {
            return ::renameat2(fromDirectory, fromPath, toDirectory, toPath, flags);
          },
      .getrandom = [](void* bytes, std::size_t byteCount,
                      unsigned int flags) { return ::getrandom(bytes, byteCount, flags); },
      .linkat =
          [](int fromDirectory, const char* fromPath, int toDirectory, const char* toPath,
             int flags) { return ::linkat(fromDirectory, fromPath, toDirectory, toPath, flags); },
      .unlinkat = [](int directoryDescriptor, const char* path,
                     int flags) { return ::unlinkat(directoryDescriptor, path, flags); },
      .flock = [](int descriptor, int operation) { return ::flock(descriptor, operation); },
      .fchmod = [](int descriptor, mode_t mode) { return ::fchmod(descriptor, mode); },
      .fstatfs = [](int descriptor,
                    struct statfs* status) { return ::fstatfs(descriptor, status); },
  };
  return calls;
}

UniqueFileDescriptor createFileExclusively(const VorlakenSystemCalls& calls,
                                           int directoryDescriptor, const std::string& name,
                                           mode_t mode) {
  UniqueFileDescriptor file(VorlakenFileSystemSupport::openAt(
      calls, directoryDescriptor, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
      mode));
  if (!file.isOpen()) {
    throwFileSystemError(VorlakenFileSystemErrorCode::open);
  }
  return file;
}

UniqueFileDescriptor createFileExclusively(const VorlakenSystemCalls& calls,
                                           const std::filesystem::path& path, mode_t mode) {
  return createFileExclusively(calls, AT_FDCWD, path.native(), mode);
}

void writeFully(const VorlakenSystemCalls& calls, int descriptor,
                std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = calls.write(descriptor, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwFileSystemError(VorlakenFileSystemErrorCode::write);
    }
    if (count == 0) {
      // Nothing taken: retrying would never end.
      throw VorlakenFileSystemError(VorlakenFileSystemErrorCode::write, EIO);
    }
    written += static_cast<std::size_t>(count);
  }
}

namespace {

// renameat2 with RENAME_NOREPLACE: whether it moved the file (false when something exists at the
// destination), or nothing when the file system refuses the flag (EINVAL). Any other refusal
// throws.
std::optional<bool> renameWithoutReplacing(const VorlakenSystemCalls& calls, int sourceDirectory,
                                           const std::string& source, int destinationDirectory,
                                           const std::string& destination) {
  if (VorlakenFileSystemSupport::renameAt(calls, sourceDirectory, source, destinationDirectory,
                                          destination, RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  if (errno != EINVAL) {
    throwFileSystemError(VorlakenFileSystemErrorCode::rename);
  }
  return std::nullopt;
}

}  // namespace

bool moveWithoutReplacing(const VorlakenSystemCalls& calls, int sourceDirectory,
                          const std::string& sourceName, int destinationDirectory,
                          const std::string& destinationName) {
  namespace Support = VorlakenFileSystemSupport;
  if (const auto moved = renameWithoutReplacing(calls, sourceDirectory, sourceName,
                                                destinationDirectory, destinationName)) {
    return *moved;
  }
  struct stat status {};
  if (Support::statNoFollow(calls, destinationDirectory, destinationName, status) == 0) {
    return false;
  }
  if (Support::renameAt(calls, sourceDirectory, sourceName, destinationDirectory, destinationName,
                        0) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::rename);
  }
  return true;
}

bool moveWithoutReplacing(const VorlakenSystemCalls& calls, const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  return moveWithoutReplacing(calls, AT_FDCWD, source.native(), AT_FDCWD, destination.native());
}

namespace {

// Whether the file system of the opened, empty `directory`, which is not this user's, records no
// maker as owner: it shows a new file in it with the directory's owner too. One that records
// makers shows this user as the file's owner.
bool keepsNoMakerAsOwner(const VorlakenSystemCalls& calls, int directory,
                         const struct stat& directoryStatus) {
  namespace Support = VorlakenFileSystemSupport;
  // The directory is empty, so the name is free unless someone puts something there meanwhile,
  // which the exclusive create refuses.
  const std::string probeName = ".vorlaken-owner-probe";
  const UniqueFileDescriptor probe(Support::openAt(
      calls, directory, probeName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!probe.isOpen()) {
    return false;
  }
  struct stat probeStatus {};
  const bool examined = calls.fstat(probe.get(), &probeStatus) == 0;
  if (examined) {
    Support::removeCreatedFile(directory, probeName, VorlakenCreatedEntry::of(probeStatus));
  }
  return examined && probeStatus.st_uid == directoryStatus.st_uid;
}

}  // namespace

std::optional<VorlakenMadeDirectory> VorlakenMadeDirectory::make(const VorlakenSystemCalls& calls,
                                                                 int parent, std::string name,
                                                                 mode_t mode) {
  namespace Support = VorlakenFileSystemSupport;
  if (Support::makeDirectoryAt(calls, parent, name, mode) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::makeDirectory);
  }
  UniqueFileDescriptor directory(
      Support::openAt(calls, parent, name, Support::directoryOpenFlags()));
  if (!directory.isOpen()) {
    // Gone from its name, or a link or something other than a directory in its place.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
      return std::nullopt;
    }
    throwFileSystemError(VorlakenFileSystemErrorCode::open);
  }
  struct stat status {};
  if (calls.fstat(directory.get(), &status) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::stat);
  }
  // Opened as a directory (O_DIRECTORY). Anything in it was put there by someone else.
  if (!Support::isEmptyDirectory(directory.get())) {
    return std::nullopt;
  }
  // The parent's owner can move any entry of the parent anyway, but must not be handed what is
  // written into a directory of theirs.
  if (status.st_uid != ::geteuid()) {
    struct stat parentStatus {};
    if (calls.fstat(parent, &parentStatus) != 0) {
      throwFileSystemError(VorlakenFileSystemErrorCode::stat);
    }
    if (status.st_uid != parentStatus.st_uid ||
        !keepsNoMakerAsOwner(calls, directory.get(), status)) {
      return std::nullopt;
    }
  }
  constexpr mode_t groupAndOthers = 0077;
  if ((mode & groupAndOthers) == 0) {
    // Refused or ignored where the file system keeps no mode: what it shows then is its own. The
    // set-group-ID bit, inherited from a shared folder that has it, says nothing of who may write
    // and gives what is made inside the folder's group, as everything else there has.
    calls.fchmod(directory.get(), mode | (status.st_mode & S_ISGID));
  }
  return VorlakenMadeDirectory(calls, parent, std::move(name), std::move(directory),
                               VorlakenCreatedEntry::of(status));
}

VorlakenMadeDirectory::~VorlakenMadeDirectory() {
  if (!kept_ && descriptor_.isOpen()) {
    VorlakenFileSystemSupport::removeCreatedDirectoryTree(parent_, name_, descriptor_.get(),
                                                          identity_);
  }
}

namespace {

// Whether the directory `name` beneath `parent` shows an empty directory made just now through the
// opened `directory`, under a name nobody can guess: then both are one directory, whatever numbers
// the drive gives them, for a directory keeps its entries across a rename; another directory
// exchanged into the name can not show it. Nothing when no such directory can be made: then the
// drive can not tell. What was made goes again in any case. A directory, not a file: a drive that
// writes a new file through to its storage only once the kernel lets go of it (rclone, after the
// close has returned) would bring it back after its removal.
std::optional<bool> showsAnEntryMadeThrough(const VorlakenSystemCalls& calls, int directory,
                                            int parent, const std::string& name) {
  namespace Support = VorlakenFileSystemSupport;
  // A process killed between making it and removing it leaves it behind, inside a restore that was
  // just published: the desktop program removes an empty folder of this name's form from a killed
  // export's directory, so the form stays.
  std::string probeName = ".vorlaken-probe-";
  try {
    probeName += randomUUIDString(calls);
  } catch (const VorlakenFileSystemError&) {
    return std::nullopt;
  }
  const UniqueFileDescriptor named(
      Support::openAt(calls, parent, name, Support::directoryOpenFlags()));
  if (!named.isOpen()) {
    return false;
  }
  constexpr mode_t privateMode = 0700;
  if (Support::makeDirectoryAt(calls, directory, probeName, privateMode) != 0) {
    return std::nullopt;
  }
  struct stat status {};
  const bool shown = Support::statNoFollow(calls, named.get(), probeName, status) == 0;
  // By its name alone: such a drive may show it under another number by now too, and nobody else
  // can have put anything under a name that was never told. Only an empty directory goes.
  calls.unlinkat(directory, probeName.c_str(), AT_REMOVEDIR);
  return shown;
}

}  // namespace

bool VorlakenMadeDirectory::isAt(const std::string& name) const {
  struct stat now {};
  struct stat status {};
  if (calls_->fstat(descriptor_.get(), &now) != 0 ||
      VorlakenFileSystemSupport::statNoFollow(*calls_, parent_, name, status) != 0 ||
      !S_ISDIR(status.st_mode)) {
    return false;
  }
  if (VorlakenFileIdentity::of(now).isSameEntry(status)) {
    return true;
  }
  // Other numbers: another directory in the name, or, through FUSE only, a drive that numbers a
  // directory by its path and shows the held one and the name under different numbers after a
  // rename, changing its mind from one look to the next (rclone). Such a drive that can not tell
  // keeps the person's restore.
  constexpr decltype(statfs::f_type) fuseMagic = 0x65735546;
  struct statfs fileSystem {};
  if (calls_->fstatfs(descriptor_.get(), &fileSystem) != 0 || fileSystem.f_type != fuseMagic) {
    return false;
  }
  return showsAnEntryMadeThrough(*calls_, descriptor_.get(), parent_, name).value_or(true);
}

bool moveFileWithoutReplacing(const VorlakenSystemCalls& calls, const std::filesystem::path& source,
                              const std::filesystem::path& destination) {
  if (const auto moved = renameWithoutReplacing(calls, AT_FDCWD, source.native(), AT_FDCWD,
                                                destination.native())) {
    return *moved;
  }
  // Both names were checked for NUL bytes by the rename.
  if (calls.linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), 0) != 0) {
    if (errno == EEXIST) {
      return false;
    }
    throwFileSystemError(VorlakenFileSystemErrorCode::rename);
  }
  calls.unlinkat(AT_FDCWD, source.c_str(), 0);
  return true;
}

VorlakenNewDurableFile::~VorlakenNewDurableFile() {
  if (created_) {
    VorlakenFileSystemSupport::removeCreatedFile(path_, *created_);
  }
}

void VorlakenNewDurableFile::write(std::span<const std::uint8_t> bytes) {
  UniqueFileDescriptor file = createFileExclusively(calls_, path_, mode_);
  struct stat status {};
  if (calls_.fstat(file.get(), &status) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::stat);
  }
  created_ = VorlakenCreatedEntry::of(status);
  writeFully(calls_, file.get(), bytes);
  if (calls_.fsync(file.get()) != 0) {
    throwFileSystemError(VorlakenFileSystemErrorCode::sync);
  }
  file.close();
}

namespace {

UniqueFileDescriptor lockDirectory(const VorlakenSystemCalls& calls,
                                   const std::filesystem::path& directory, int operation) {
  UniqueFileDescriptor descriptor(VorlakenFileSystemSupport::openAt(
      calls, AT_FDCWD, directory.native(), VorlakenFileSystemSupport::directoryOpenFlags()));
  if (!descriptor.isOpen()) {
    throwFileSystemError(VorlakenFileSystemErrorCode::open);
  }
  while (calls.flock(descriptor.get(), operation) != 0) {
    if (errno != EINTR) {
      throwFileSystemError(VorlakenFileSystemErrorCode::lock);
    }
  }
  return descriptor;
}

}  // namespace

UniqueFileDescriptor lockDirectoryExclusively(const VorlakenSystemCalls& calls,
                                              const std::filesystem::path& directory) {
  return lockDirectory(calls, directory, LOCK_EX);
}

UniqueFileDescriptor lockDirectoryShared(const VorlakenSystemCalls& calls,
                                         const std::filesystem::path& directory) {
  return lockDirectory(calls, directory, LOCK_SH);
}

std::string randomUUIDString(const VorlakenSystemCalls& calls) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count = calls.getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwFileSystemError(VorlakenFileSystemErrorCode::randomBytes);
    }
    filled += static_cast<std::size_t>(count);
  }
  return version4UUIDText(bytes);
}

}  // namespace vorlaken
