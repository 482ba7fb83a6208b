#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace vorlaken::testkit {

// Drives a restore may be made onto that behave unlike a disk of the kernel's own: they give a
// directory that the kernel has forgotten another number when it is looked up again, show files
// under another device than their folders, or stop answering when their daemon does.
enum class DriveKind {
  // An overlay whose upper layer is tmpfs over a folder of another file system, as a live
  // session's home is.
  overlay,
  // exFAT through FUSE, from a loop image.
  exfat,
  // An SFTP share: sshfs running the SFTP server directly.
  sftp,
};

// What the kind is called in a test's messages.
std::string nameOf(DriveKind kind);

// A drive of one kind mounted by root at `mountPoint` (made when missing) for one test, with what
// it needs in `work`, and unmounted (its loop device detached) when the object goes. Where it can
// not be mounted (no root, no loop device, no /dev/fuse), nothing is.
class MountedDrive {
 public:
  // Mounted at "<work>/drive".
  MountedDrive(DriveKind kind, const std::filesystem::path& work);
  MountedDrive(DriveKind kind, const std::filesystem::path& work,
               const std::filesystem::path& mountPoint);
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;
  ~MountedDrive();

  bool mounted() const noexcept { return mounted_; }
  const std::filesystem::path& at() const noexcept { return at_; }

  // A drive reached through FUSE stops answering, as one whose disk or server hangs: its daemon is
  // stopped (SIGSTOP), and every call into the drive waits until answerAgain(). False when there is
  // no daemon to stop (an overlay, or a drive that is not mounted).
  bool stopAnswering() const noexcept;
  void answerAgain() const noexcept;

 private:
  std::filesystem::path work_;
  std::filesystem::path at_;
  // The FUSE daemon that serves the drive; -1 for an overlay.
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace vorlaken::testkit
