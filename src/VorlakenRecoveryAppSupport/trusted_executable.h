#pragma once

#include <filesystem>

#include "VorlakenRecoveryAppSupport/recovery_trusted_file.h"

namespace vorlaken {

// The program at `path`, opened once for execution, when it may receive a credential: an
// absolute path to a regular file the running user may execute, which neither the file nor any
// directory from "/" down to it lets anyone but root and the running user replace (see
// VorlakenRecoveryTrustedFile). The child is started from the returned descriptor, so the program
// that runs is the file that was checked. Throws VorlakenRecoveryProcessError
// executableUnavailable otherwise.
VorlakenRecoveryTrustedFile trustedExecutable(const std::filesystem::path& path);

}  // namespace vorlaken
