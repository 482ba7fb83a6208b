#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlaken {

// The hidden staging directories `vorlaken-recovery` builds an export in, beside the destination:
// ".vorlaken-recovery-<UUID>.tmp", the UUID in upper-case hexadecimal digits. The tool removes its
// own on every failure it sees and on SIGTERM, but one killed outright (SIGKILL from the
// out-of-memory killer or a task manager, or from the runner after the grace period) leaves it
// behind, holding the decrypted photos and videos restored so far.
//
// Made just before an export starts, an object notes the staging directories that are there
// already, so that afterwards the one the export made can be removed and no other.
class VorlakenRecoveryExportStaging {
 public:
  // A staging directory holds its files and the folder "All Items" with the restored files. What
  // lies deeper was not made by the tool, and is left rather than entered without end.
  static constexpr int maximumRemovalDepth = 16;

  // Notes the staging directories beside `destinationURL` (in its parent directory) now.
  explicit VorlakenRecoveryExportStaging(const std::filesystem::path& destinationURL);

  // Whether `name` has the form the tool gives its staging directories.
  static bool isStagingName(std::string_view name) noexcept;

  // Removes, with everything in them, the staging directories beside the destination that were
  // not there when this object was made and that are directories of the running user. Never
  // follows a symbolic link: one is unlinked, not entered, and one in a staging directory's own
  // place is not touched. Returns the paths of those it could not remove whole, in name order.
  // Does nothing when the parent directory could not be listed at construction, since nothing
  // then tells a new staging directory from an old one. `onProgress`, when given, is called each
  // time the parent has been opened or listed and after each entry is dealt with, so that one
  // waiting for the removal can tell a long one from one held up for good in a call to a file
  // system that no longer answers.
  std::vector<std::filesystem::path> removeNew(const std::function<void()>& onProgress = {}) const;

 private:
  std::filesystem::path parent_;
  bool listed_ = false;
  std::set<std::string> before_;
};

}  // namespace vorlaken
