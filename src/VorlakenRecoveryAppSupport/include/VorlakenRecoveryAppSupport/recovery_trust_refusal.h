#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace vorlaken {

// Why the trust walk (see VorlakenRecoveryTrustedFile) refused a path, and the directory, file or
// link on the way at fault.
struct VorlakenRecoveryTrustRefusal {
  enum class Reason : std::uint8_t {
    // Missing; not a directory where the path goes on, or not a regular file at its end; not
    // usable as asked (not executable); a path that is not absolute; a symbolic link that can not
    // be read or one too many; an entry whose access control list can not be read.
    missingOrUnusable,
    // Owned by a user other than root and the running user.
    anotherOwner,
    // Writable by its group, which holds someone besides its owner (see
    // VorlakenRecoveryAccountDatabase::isPrivateGroup).
    groupWritable,
    // Writable by others, and not a root-owned sticky directory.
    othersWritable,
    // Writable, by its access control list, by a named user other than root and the running user,
    // or by a named group.
    accessListWritable,
  };
  // What `path` names; for missingOrUnusable, what the walk looked for there.
  enum class Entry : std::uint8_t { directory, file, symbolicLink };

  // The entry at fault, reached from "/" by the walk: through symbolic links, so it is where the
  // entry really is.
  std::filesystem::path path;
  Reason reason = Reason::missingOrUnusable;
  Entry entry = Entry::file;

  // Whether someone other than root and the running user could change the entry: every reason
  // but missingOrUnusable.
  bool concernsTrust() const noexcept { return reason != Reason::missingOrUnusable; }

  // One plain English sentence that names the entry and what is wrong with it, for a person: "The
  // folder /home/ann/proj can be changed by other members of its group, so Vorlaken Recovery will
  // not use the program and texts inside it." Written into the program, never looked up: the
  // string tables may be what was refused. Control characters of the path show as "?".
  std::string explanation() const;

  friend bool operator==(const VorlakenRecoveryTrustRefusal&,
                         const VorlakenRecoveryTrustRefusal&) = default;
  friend std::ostream& operator<<(std::ostream& out, const VorlakenRecoveryTrustRefusal& refusal) {
    return out << refusal.explanation();
  }
};

}  // namespace vorlaken
