#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "VorlakenCore/created_entry.h"
#include "VorlakenCryptoSupport/posix_file.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace vorlaken {

// The system calls through which the package, listing, synchronisation and confinement code
// reaches the file system. The public operations use `posix()`; a test passes a copy with one
// call replaced, to produce a refusal that cannot be provoked otherwise (running as root, chmod
// cannot make open or mkdir fail) or to act at an exact moment (an entry appearing just before a
// rename). Every call keeps its POSIX contract: -1 with errno set on failure.
struct VorlakenSystemCalls {
  std::function<int(int directoryDescriptor, const char* path, int flags, mode_t mode)> openat;
  // lstat is fstatat(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW).
  std::function<int(int directoryDescriptor, const char* path, struct stat* status, int flags)>
      fstatat;
  std::function<int(int descriptor, struct stat* status)> fstat;
  std::function<int(int descriptor)> fsync;
  std::function<ssize_t(int descriptor, const void* bytes, std::size_t byteCount)> write;
  std::function<int(int directoryDescriptor, const char* path, mode_t mode)> mkdirat;
  std::function<int(int fromDirectory, const char* fromPath, int toDirectory, const char* toPath,
                    unsigned int flags)>
      renameat2;
  std::function<ssize_t(void* bytes, std::size_t byteCount, unsigned int flags)> getrandom;
  std::function<int(int fromDirectory, const char* fromPath, int toDirectory, const char* toPath,
                    int flags)>
      linkat;
  std::function<int(int directoryDescriptor, const char* path, int flags)> unlinkat;
  std::function<int(int descriptor, int operation)> flock;
  std::function<int(int descriptor, mode_t mode)> fchmod;
  std::function<int(int descriptor, struct statfs* status)> fstatfs;

  // The real calls.
  static const VorlakenSystemCalls& posix();
};

// The following do through `calls` what the helpers in VorlakenCryptoSupport/posix_file.h do
// through the system directly, so that code built on injectable calls shares one copy.

// Creates `path` exclusively and opens it for writing: the create fails when anything exists at
// that name, a symbolic link included, so the caller owns exactly the file it created. `mode` is
// narrowed by the process umask. Throws VorlakenFileSystemError(open); a path holding a NUL byte
// is refused with EINVAL.
UniqueFileDescriptor createFileExclusively(const VorlakenSystemCalls& calls,
                                           const std::filesystem::path& path, mode_t mode);
// The same for `name` beneath the opened directory `directoryDescriptor`: the file lands in that
// directory whatever name the directory has by then.
UniqueFileDescriptor createFileExclusively(const VorlakenSystemCalls& calls,
                                           int directoryDescriptor, const std::string& name,
                                           mode_t mode);

// Writes every byte at the current position, retrying on EINTR and short writes. Throws
// VorlakenFileSystemError(write), with EIO for a write that takes no bytes.
void writeFully(const VorlakenSystemCalls& calls, int descriptor,
                std::span<const std::uint8_t> bytes);

// Moves `source` onto `destination` only when nothing exists there, atomically
// (renameat2 with RENAME_NOREPLACE). A file system that cannot do that (EINVAL) gets a
// no-follow stat of the destination followed by a plain rename, which leaves a short race.
// Returns false when something exists at the destination (nothing is moved then). Throws
// VorlakenFileSystemError(rename) for any other refusal; a path holding a NUL byte is refused
// with EINVAL.
bool moveWithoutReplacing(const VorlakenSystemCalls& calls, const std::filesystem::path& source,
                          const std::filesystem::path& destination);
// The same between names beneath opened directories.
bool moveWithoutReplacing(const VorlakenSystemCalls& calls, int sourceDirectory,
                          const std::string& sourceName, int destinationDirectory,
                          const std::string& destinationName);

// A directory this process has just made beneath an opened parent, held open. It is known by the
// directory itself, never by a later look at its name: in a folder that others may write, someone
// can exchange another entry into its name at any moment (renameat2 with RENAME_EXCHANGE), and
// what is written into it or removed from it must then still be only what this process made.
// Unless kept, destroying it removes what it holds, wherever the directory is now, and its name
// while the name still holds it, without needing memory; the parent's descriptor must stay open
// until then.
class VorlakenMadeDirectory {
 public:
  // Makes `name` beneath the opened directory `parent` with `mode` (narrowed by umask), opens it at
  // once without following a link, and checks through that descriptor that it is what was just
  // made: an empty directory of this user's. Drives and shares that keep no Unix owner of their
  // own (exFAT, NTFS, SMB without Unix extensions, SFTP to another account) show every entry with
  // one fixed owner, the parent's too: a directory of the parent's owner is taken as the one just
  // made where a file made in it shows that owner as well, and so not this user, for then the
  // file system records no maker at all. Where it does record one, such a directory was put there
  // by someone else. Nothing when it is not what was made: someone else's entry took its place
  // between the two calls, and is left as it is. The mode such file systems show is fixed as well,
  // so none is expected: a directory made private (`mode` without group or other bits) is set to
  // exactly `mode` through its descriptor, keeping the set-group-ID bit it inherited from a shared
  // folder, and kept as the file system keeps it after that.
  // Throws VorlakenFileSystemError(makeDirectory) when mkdirat refuses (EEXIST for a name already
  // taken), (open) or (stat) for any other failure.
  static std::optional<VorlakenMadeDirectory> make(const VorlakenSystemCalls& calls, int parent,
                                                   std::string name, mode_t mode);

  VorlakenMadeDirectory(VorlakenMadeDirectory&&) noexcept = default;
  VorlakenMadeDirectory& operator=(VorlakenMadeDirectory&&) = delete;
  ~VorlakenMadeDirectory();

  int descriptor() const noexcept { return descriptor_.get(); }
  int parentDescriptor() const noexcept { return parent_; }
  // The name it was made under.
  const std::string& name() const noexcept { return name_; }
  VorlakenCreatedEntry identity() const noexcept { return identity_; }
  const VorlakenSystemCalls& calls() const noexcept { return *calls_; }
  // Whether `name` in the parent holds this very directory, as its descriptor shows it now: a
  // pool that numbers directories by their path (mergerfs with inodecalc=hybrid-hash) gives it a
  // new inode number when it is renamed. A file system of the kernel's own never shows a held
  // directory under another number, so there other numbers are another directory. A drive
  // reached through FUSE may (rclone numbers directories by their path and shows the descriptor
  // under an old number for a while): there an empty directory with a name nobody can guess is
  // made through the descriptor (and removed again), and the name holds this directory when it
  // shows that entry, for a directory keeps its entries across a rename and another directory
  // exchanged into the name never shows it. Where none can be made, such a drive can not tell,
  // and the name is taken as holding it.
  bool isAt(const std::string& name) const;
  // It stays (renamed into place): never removed.
  void keep() noexcept { kept_ = true; }

 private:
  VorlakenMadeDirectory(const VorlakenSystemCalls& calls, int parent, std::string name,
                        UniqueFileDescriptor descriptor, VorlakenCreatedEntry identity) noexcept
      : calls_(&calls),
        parent_(parent),
        name_(std::move(name)),
        descriptor_(std::move(descriptor)),
        identity_(identity) {}

  const VorlakenSystemCalls* calls_;
  int parent_;
  std::string name_;
  UniqueFileDescriptor descriptor_;
  VorlakenCreatedEntry identity_;
  bool kept_ = false;
};

// A new file that the caller creates and fills through `calls`. Until release() (once it has been
// moved into place, or is to stay), it is removed again when this goes, a failed write included,
// but only when the entry at its name is still the file created here: a file another writer put
// there is never touched.
class VorlakenNewDurableFile {
 public:
  VorlakenNewDurableFile(const VorlakenSystemCalls& calls, std::filesystem::path path, mode_t mode)
      : calls_(calls), path_(std::move(path)), mode_(mode) {}
  VorlakenNewDurableFile(const VorlakenNewDurableFile&) = delete;
  VorlakenNewDurableFile& operator=(const VorlakenNewDurableFile&) = delete;
  ~VorlakenNewDurableFile();

  const std::filesystem::path& path() const noexcept { return path_; }

  // Creates the file (never over an existing entry), writes `bytes`, flushes them to stable
  // storage and closes it. Throws VorlakenFileSystemError (open, stat, write, sync, close).
  void write(std::span<const std::uint8_t> bytes);

  void release() noexcept { created_.reset(); }

 private:
  const VorlakenSystemCalls& calls_;
  std::filesystem::path path_;
  mode_t mode_;
  std::optional<VorlakenCreatedEntry> created_;
};

// Moves the regular file `source` onto `destination` only when nothing exists there, and never
// with a plain rename: renameat2 with RENAME_NOREPLACE, or where the file system refuses that
// flag (EINVAL), a hard link at the destination (which refuses any existing entry) followed by
// the removal of the source name. Returns false when something exists at the destination
// (nothing is moved then). Throws VorlakenFileSystemError(rename) for any other refusal of the
// move or the link; once the link exists the move has happened, and a source name whose removal
// fails is left behind. A path holding a NUL byte is refused with EINVAL.
bool moveFileWithoutReplacing(const VorlakenSystemCalls& calls, const std::filesystem::path& source,
                              const std::filesystem::path& destination);

// Opens `directory` without following a symbolic link and takes an exclusive flock on it,
// waiting for any other holder; the lock lasts until the returned descriptor is closed (or the
// process ends). Separate opens conflict, so threads of one process exclude each other as
// processes do. Throws VorlakenFileSystemError(open) or (lock).
UniqueFileDescriptor lockDirectoryExclusively(const VorlakenSystemCalls& calls,
                                              const std::filesystem::path& directory);

// The same with a shared flock: any number of shared holders at once, none while an exclusive
// one holds it (the call waits for it to go).
UniqueFileDescriptor lockDirectoryShared(const VorlakenSystemCalls& calls,
                                         const std::filesystem::path& directory);

namespace VorlakenFileSystemSupport {

// Absolute, with "." and ".." removed textually and no trailing separator; symbolic links are not
// resolved. A relative path is made absolute against the working directory; if that cannot be
// read the path stays relative (and is refused by whoever requires an absolute one).
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// Whether anything, even a dangling symbolic link, stands at `path`.
bool entryExists(const VorlakenSystemCalls& calls, const std::filesystem::path& path);

}  // namespace VorlakenFileSystemSupport

// A fresh version-4 UUID in its 36-character hyphenated form, lowercase, from `calls.getrandom`.
// Throws VorlakenFileSystemError(randomBytes) when the system generator fails.
std::string randomUUIDString(const VorlakenSystemCalls& calls);

}  // namespace vorlaken
