#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorlaken::testkit {

// The desktop program hands a credential only to a command line, and reads string tables only from
// folders, that nobody but root and the running user can replace, down to every directory above
// them. A build tree's directories take their modes from the umask and from wherever the sources
// were cloned, so a test that runs a bundle the build laid out runs it from the directory this
// returns: `built` itself when every directory from "/" down to it is kept so, otherwise a private
// copy (hard links where the file system allows) in a directory of its own under the temporary
// directory, made once per process and removed when the process ends.
//
// `built` holds the bundle's "resources"; `programs` names the executables beside it that the copy
// carries too (the desktop program itself, for a test that starts it).
std::filesystem::path trustedBundleDirectory(const std::filesystem::path& built,
                                             const std::vector<std::string>& programs = {});

// Whether every directory from "/" down to `directory` is owned by root or the running user and
// writable by neither group nor others, a root-owned sticky directory (/tmp) excepted.
bool keptByRootAndUserAlone(const std::filesystem::path& directory);

// The directory of the running program, from /proc/self/exe.
std::filesystem::path runningProgramDirectory();

}  // namespace vorlaken::testkit
