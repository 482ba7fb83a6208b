#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "VorlakenRecoveryAppSupport/recovery_trust_refusal.h"

namespace vorlaken {

// The desktop program's bundle: the directory that holds its executable, and that directory's
// "resources" subdirectory when there is one. `vorlaken-recovery` is carried in "bin" among the
// resources; the build tree and an installation lay it out the same way.
class VorlakenRecoveryBundle {
 public:
  VorlakenRecoveryBundle(std::filesystem::path bundleURL,
                         std::optional<std::filesystem::path> resourceURL);

  // The bundle of the running program, found from /proc/self/exe (never from PATH or the
  // current directory).
  static VorlakenRecoveryBundle main();
  // The bundle whose directory is `bundleURL`; its resource directory is "<bundleURL>/resources"
  // when that is a directory.
  static VorlakenRecoveryBundle atDirectory(const std::filesystem::path& bundleURL);

  const std::filesystem::path& bundleURL() const noexcept { return bundleURL_; }
  const std::optional<std::filesystem::path>& resourceURL() const noexcept { return resourceURL_; }

 private:
  std::filesystem::path bundleURL_;
  std::optional<std::filesystem::path> resourceURL_;
};

namespace VorlakenRecoveryExecutableLocator {

// "<resources>/bin/vorlaken-recovery" of `bundle`, as built, when it is an executable regular
// file at an absolute path that is safe to hand a credential to: the file and every directory from
// "/" down to it owned by root or the running user and writable by nobody else (see
// VorlakenRecoveryTrustedFile). Otherwise why not: the entry at fault, or for a bundle without a
// resource directory "<bundle>/resources" as missing. The runner checks again when it starts the
// program.
std::variant<std::filesystem::path, VorlakenRecoveryTrustRefusal> checkBundledExecutable(
    const VorlakenRecoveryBundle& bundle);

// checkBundledExecutable() for a caller that needs only the path. Throws
// VorlakenRecoveryProcessError executableUnavailable for any refusal.
std::filesystem::path bundledExecutable(const VorlakenRecoveryBundle& bundle);

}  // namespace VorlakenRecoveryExecutableLocator

}  // namespace vorlaken
