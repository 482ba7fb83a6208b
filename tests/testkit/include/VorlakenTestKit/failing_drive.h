#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vorlaken::testkit {

// A backup drive that a test makes fail while a restore reads from it: `backing` shown read-only
// at "<work>/drive" through FUSE by vorlaken-test-failing-drive (at `program`), controlled through
// "<work>/control". Mounting takes root and /dev/fuse; elsewhere nothing is mounted and a test
// skips. The destructor lets every held read go, unmounts, and waits for the helper to end.
class FailingDrive {
 public:
  FailingDrive(const std::filesystem::path& program, const std::filesystem::path& backing,
               const std::filesystem::path& work);
  FailingDrive(const FailingDrive&) = delete;
  FailingDrive& operator=(const FailingDrive&) = delete;
  ~FailingDrive();

  bool mounted() const noexcept { return mounted_; }
  // Where `backing` shows.
  const std::filesystem::path& mountPoint() const noexcept { return mountPoint_; }

  // From now on every read waits unanswered, and its reader can not end, until releaseReads().
  void holdReads() const;
  // Whether a read has been held since holdReads().
  bool aReadIsHeld() const;
  void releaseReads() const;
  // From now on reads of the files, and listings of the directories, named `names` (the last
  // component of their path) fail with EIO.
  void failReadsOf(const std::vector<std::string>& names) const;

 private:
  std::filesystem::path mountPoint_;
  std::filesystem::path control_;
  pid_t helper_ = -1;
  bool mounted_ = false;
};

}  // namespace vorlaken::testkit
