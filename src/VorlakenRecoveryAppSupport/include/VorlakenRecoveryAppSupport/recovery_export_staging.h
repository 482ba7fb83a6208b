#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vorlaken {

// The hidden staging directory one export's child builds the export in, beside the destination:
// ".vorlaken-recovery-<UUID>.tmp", the UUID in upper-case hexadecimal digits. The tool removes it
// on every failure it sees and when it is asked to stop (SIGTERM, SIGINT, SIGHUP), but one killed
// outright (SIGKILL from the out-of-memory killer or a task manager, or from the runner after the
// grace period) leaves it behind, holding the decrypted photos and videos restored so far; and so
// does one whose own removal failed, on a drive that was pulled or turned read-only.
//
// The child tells which directory it made, right after making it, through a pipe of its own (see
// VorlakenRecoveryProcessRunner::run): its device, inode and name. That report, not a name or the
// time a directory appeared, is what tells the export's own directory from another export's
// beside it (a command-line export by the same user, say) or from any folder that someone renamed
// to a name of the same form. One object serves one run; the runner fills it on the run's
// thread, and the caller removes the leftover afterwards on the same thread.
//
// A drive may give a directory that the kernel has forgotten (under memory pressure, once nobody
// holds it) another number when it is looked up again: FUSE exFAT, an SFTP share, an overlay over
// two file systems. So the directory is opened as soon as the child has reported it, while the
// child still holds it, and held until this object goes: a held directory is never forgotten, keeps
// the number the child reported, and is removed through that descriptor. Its parent is held from
// then on too, and never looked up again by its path on a drive that may have stopped answering.
//
// This program may end before that directory is gone: the window closed while a drive that stopped
// answering holds up the removal, which the program does not wait for beyond a while, or the
// program crashed or was killed. So with the directory held, a small process of the program's own
// is started, detached from it, holding the directory, its parent and the child's process file
// descriptor. It waits for the child's end, and then for this object to be done with the directory
// (so that the two never remove at once): to have gone, by its destructor or with the whole
// program, whatever way it ends. It then removes what is left as removeLeftover() does, by its
// rules, trying again for a few seconds, so that nothing decrypted stays once the drive answers
// again. Told through childEnded() that there is nothing to remove (the child published its
// export), it ends at once.
class VorlakenRecoveryExportStaging {
 public:
  // A staging directory holds its files and the folder "All Items" with the restored files. What
  // lies deeper was not made by the tool, and is left rather than entered without end.
  static constexpr int maximumRemovalDepth = 16;
  // The most a report can hold; a longer one is no report.
  static constexpr std::size_t maximumReportBytes = 128;

  // The directory as the child reported it.
  struct Directory {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;

    friend bool operator==(const Directory&, const Directory&) = default;
  };

  // For an export into `destinationURL`, whose parent the staging directory is made in.
  explicit VorlakenRecoveryExportStaging(const std::filesystem::path& destinationURL);
  VorlakenRecoveryExportStaging(const VorlakenRecoveryExportStaging&) = delete;
  VorlakenRecoveryExportStaging& operator=(const VorlakenRecoveryExportStaging&) = delete;
  VorlakenRecoveryExportStaging(VorlakenRecoveryExportStaging&& other) noexcept;
  VorlakenRecoveryExportStaging& operator=(VorlakenRecoveryExportStaging&& other) noexcept;
  ~VorlakenRecoveryExportStaging();

  // Whether `name` has the form the tool gives its staging directories.
  static bool isStagingName(std::string_view name) noexcept;

  // The runner's side, as soon as the child has written the first line of its report and while
  // it still runs: the directory that line names is opened and held, when the entry at its name
  // in the destination's parent is the very directory reported (device and inode) and not one
  // that took its name since. Nothing is held for a line that is no report. With `childPidfd`, a
  // process file descriptor of the child, the process that looks after the directory should this
  // program end first is started (see above).
  void childReported(std::string_view firstLine, int childPidfd = -1);
  // The runner's side. `report` is everything the child wrote into its pipe: one line
  // "<device> <inode> <name>\n", device and inode in decimal. Anything else (nothing, a name of
  // another form, more than one line) is no report. `waitStatus` is how the child ended, as
  // waitpid() gave it; nothing when that is not known.
  void childEnded(std::string_view report, std::optional<int> waitStatus);
  // The runner's side, for a child that was killed but has not ended yet, held in a call into a
  // file system: it never runs again, so `report`, what it wrote into its pipe, is final.
  void childKilled(std::string_view report);

  // The directory the child reported, if it reported one.
  const std::optional<Directory>& reported() const noexcept { return reported_; }

  // Whether the child reported a staging directory and then ended (or was killed) in any way but
  // success. A child that exited with status 0 published it; any other may have left it: killed,
  // it had no chance to remove it, and its own removal, after a failure or on SIGTERM, SIGINT or
  // SIGHUP, fails on a drive that was pulled or turned read-only. What removeLeftover() then finds
  // at the reported name, by its device and inode, is what the child left.
  bool needsRemoval() const noexcept;

  // When needsRemoval(), removes the reported directory with everything in it, and nothing else
  // (nothing at all once the child removed it; once it left its name, by the child's publishing
  // rename or the person's, nothing but an empty folder ".vorlaken-probe-<uuid>" in it, which the
  // tool makes through the directory for a moment to tell whether a name holds it, and which a
  // child killed in that moment leaves inside a published restore):
  // only while the entry at its name in the destination's parent is the very directory reported
  // (device and inode), looked at again before each entry, so the removal stops once the
  // directory leaves its name; through the directory held since the report when there is one;
  // never an entry of another file system (a mount point inside, known as one by the system's
  // mark of a mount's root, is left with all it holds); never through a symbolic link (a link is
  // unlinked, not entered).
  // Each file with no other name is emptied before it is unlinked, so that one a killed child
  // still holds open keeps no decrypted byte, whatever the file system does with its name.
  // A killed child that has not ended still holds the files it was writing, and a drive reached
  // through FUSE (exFAT, NTFS) keeps each of them, emptied, under a hidden name until it ends, so
  // the folders that held them can not be removed yet: what is left goes once the child has ended,
  // through the process that looks after the directory (see above).
  // Returns where the staging directory is now when some of it could not be removed (found in the
  // destination's parent by its device and inode, under whatever name it has there), else
  // nothing; never a name that another entry took. `onProgress`, when given, is called each time
  // the parent has been opened and after each entry is dealt with, so that one waiting for the
  // removal can tell a long one from one held up for good in a call to a file system that no longer
  // answers.
  std::vector<std::filesystem::path> removeLeftover(
      const std::function<void()>& onProgress = {}) const;

 private:
  // Tells the process that looks after the held directory, if there is one, that this object is
  // done with it, and closes what is held.
  void releaseDirectory() noexcept;

  std::filesystem::path parent_;
  std::optional<Directory> reported_;
  std::optional<int> waitStatus_;
  bool ended_ = false;
  // The reported directory, opened while the child held it; -1 when there is none.
  int held_ = -1;
  // What `held_` was opened as.
  std::optional<Directory> heldAs_;
  // The destination's parent, opened with `held_`; -1 when there is none.
  int heldParent_ = -1;
  // This program's end of the socket through which the process that looks after the held
  // directory learns that this object is done with it: told to stand down, or closed to hand over
  // what is left; -1 when there is no such process.
  int handOver_ = -1;
};

}  // namespace vorlaken
