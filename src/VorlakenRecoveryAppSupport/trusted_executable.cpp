/*
 * Opens a program for execution and turns an empty result into a thrown process error, so a caller
 * gets either an open file or an exception.
 */
#include "trusted_executable.h"

#include <optional>
#include <utility>

#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

namespace vorlaken {

VorlakenRecoveryTrustedFile trustedExecutable(const std::filesystem::path& path) {
  std::optional<VorlakenRecoveryTrustedFile> program =
      VorlakenRecoveryTrustedFile::open(path, VorlakenRecoveryTrustedFile::Use::execute);
  if (!program) {
    throw VorlakenRecoveryProcessError(VorlakenRecoveryProcessErrorCode::executableUnavailable);
  }
  return std::move(*program);
}

}  // namespace vorlaken
