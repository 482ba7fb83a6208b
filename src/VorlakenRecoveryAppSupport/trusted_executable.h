#pragma once

#include <filesystem>

namespace vorlaken {

// The real path of the program at `path` when it may receive a credential: an absolute path to a
// regular file the running user may execute, where the file, the directory that really holds it
// and the directory named in `path` (they differ when the name is a symbolic link) are each owned
// by root or the running user and writable by neither group nor others. Only those two can then
// replace the program or redirect its name between this test and its start. Throws
// VorlakenRecoveryProcessError executableUnavailable otherwise.
std::filesystem::path trustedExecutable(const std::filesystem::path& path);

}  // namespace vorlaken
