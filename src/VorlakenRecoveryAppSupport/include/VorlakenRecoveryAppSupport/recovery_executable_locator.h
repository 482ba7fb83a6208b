#pragma once

#include <filesystem>
#include <optional>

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

// "<resources>/bin/vorlaken-recovery" of `bundle`, as built. Throws VorlakenRecoveryProcessError
// executableUnavailable when the bundle has no resource directory, or when that path is not an
// executable regular file at an absolute path that is safe to hand a credential to: the file and
// every directory from "/" down to it owned by root or the running user and not writable by group
// or others (see VorlakenRecoveryTrustedFile). The runner checks again when it starts the program.
std::filesystem::path bundledExecutable(const VorlakenRecoveryBundle& bundle);

}  // namespace VorlakenRecoveryExecutableLocator

}  // namespace vorlaken
