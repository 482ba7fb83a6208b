#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "VorlakenRecoveryAppSupport/recovery_account_database.h"
#include "VorlakenRecoveryAppSupport/recovery_trust_refusal.h"

namespace vorlaken {

// A file of the desktop program's bundle that nobody but root and the running user can replace,
// held open. The desktop program hands the credential to the command line it carries and shows the
// texts of its string tables; another local user who could swap either, or any directory above
// them, would receive the credential or speak through the window.
//
// check() walks the path from "/" one name at a time, each looked up in the directory already
// checked and never again by its full path. Every directory on the way, also those that symbolic
// links lead through, is owned by root or the running user and writable by nobody else: not by
// others, not by a user (other than root and the running user) or a group that its access control
// list names, and by its own group only when that group holds nobody but the directory's owner
// (the owner's own group, as systems with a umask of 002 give every user; see
// VorlakenRecoveryAccountDatabase::isPrivateGroup). With an access control list the mode's group
// bits are the list's mask, so each entry of the list is judged as far as the mask lets it write;
// an entry whose list can not be read is refused. The one exception is a root-owned directory with
// the sticky bit (/tmp), where others may add names but not replace or remove ours. A symbolic link
// on the way is followed only when root or the running user owns it. The file itself is a regular
// file kept as the directories are. The checks are made on the descriptors that the walk opened,
// and the caller uses the one it returns, so nothing is looked up again by name between the check
// and the use.
class VorlakenRecoveryTrustedFile {
 public:
  enum class Use : std::uint8_t {
    // The running user may execute the file; the descriptor is opened with O_PATH, for
    // execveat(descriptor, "", ..., AT_EMPTY_PATH).
    execute,
    // The descriptor is open for reading (O_RDONLY, and O_NONBLOCK so that no special file can
    // hold the open).
    read,
  };

  // The file at the absolute `path` for `use`; or, when it is missing, not a regular file, not
  // usable so, or not kept as described above, the first entry from "/" down that is at fault and
  // why. At most 40 symbolic links are followed. The descriptor is close-on-exec and never 0, 1 or
  // 2, so a child's standard descriptors can be set up around it. Group ownership is judged by
  // `accounts`.
  static std::variant<VorlakenRecoveryTrustedFile, VorlakenRecoveryTrustRefusal> check(
      const std::filesystem::path& path, Use use,
      const VorlakenRecoveryAccountDatabase& accounts = VorlakenRecoveryAccountDatabase::system());
  // check() for a caller that needs only the file: nothing when it is refused.
  static std::optional<VorlakenRecoveryTrustedFile> open(const std::filesystem::path& path,
                                                         Use use);

  VorlakenRecoveryTrustedFile(const VorlakenRecoveryTrustedFile&) = delete;
  VorlakenRecoveryTrustedFile& operator=(const VorlakenRecoveryTrustedFile&) = delete;
  VorlakenRecoveryTrustedFile(VorlakenRecoveryTrustedFile&& other) noexcept;
  VorlakenRecoveryTrustedFile& operator=(VorlakenRecoveryTrustedFile&& other) noexcept;
  ~VorlakenRecoveryTrustedFile();

  int descriptor() const noexcept { return descriptor_; }
  // The file's size when it was checked.
  std::uint64_t byteCount() const noexcept { return byteCount_; }

 private:
  VorlakenRecoveryTrustedFile(int descriptor, std::uint64_t byteCount) noexcept
      : descriptor_(descriptor), byteCount_(byteCount) {}

  int descriptor_ = -1;
  std::uint64_t byteCount_ = 0;
};

}  // namespace vorlaken
