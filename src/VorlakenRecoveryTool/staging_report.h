#pragma once

#include <string_view>

#include "VorlakenCore/created_entry.h"

namespace vorlaken {

// How a desktop program that starts `vorlaken-recovery` for an export learns which staging
// directory the export made: it hands the child the write end of a pipe and names its number in
// the environment. Should the child then be killed outright (SIGKILL leaves it no chance to clean
// up), the program removes that very directory, known by what the export itself wrote here, and
// nothing that merely carries a name of the same form. A person at the command line has no such
// descriptor; for them nothing changes.
class StagingReportChannel {
 public:
  static constexpr std::string_view environmentVariable = "VORLAKEN_RECOVERY_STAGING_REPORT_FD";

  // The channel that the environment variable names: a decimal descriptor above standard error
  // that is open for writing to a pipe. Anything else (unset, not a number, 0 to 2, a file or a
  // terminal, a pipe's read end) is no channel, and reports go nowhere: the documents on standard
  // output and error must never receive them. A channel's descriptor is made non-blocking.
  static StagingReportChannel fromEnvironment();
  // The channel of `text`, as fromEnvironment() reads the variable's value; nothing for none.
  static StagingReportChannel fromText(const char* text);

  StagingReportChannel(const StagingReportChannel&) = delete;
  StagingReportChannel& operator=(const StagingReportChannel&) = delete;
  StagingReportChannel(StagingReportChannel&& other) noexcept;
  StagingReportChannel& operator=(StagingReportChannel&&) = delete;
  ~StagingReportChannel();

  bool isOpen() const noexcept { return descriptor_ >= 0; }

  // Writes "<device> <inode> <name>\n" (device and inode in decimal) in one write, which a pipe
  // takes whole or not at all and which never waits, and closes the channel: an export stages
  // once. Failures, a full pipe among them, are ignored; the reader then knows of no directory
  // and removes none.
  void report(VorlakenFileIdentity identity, std::string_view name) noexcept;

 private:
  explicit StagingReportChannel(int descriptor) noexcept : descriptor_(descriptor) {}

  int descriptor_ = -1;
};

}  // namespace vorlaken
