#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"

#include <system_error>
#include <utility>

#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

#include "trusted_executable.h"

namespace vorlaken {

VorlakenRecoveryBundle::VorlakenRecoveryBundle(std::filesystem::path bundleURL,
                                               std::optional<std::filesystem::path> resourceURL)
    : bundleURL_(std::move(bundleURL)), resourceURL_(std::move(resourceURL)) {}

VorlakenRecoveryBundle VorlakenRecoveryBundle::main() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    // Without its own location the program has no bundle to look in, and no other place is safe.
    return VorlakenRecoveryBundle({}, std::nullopt);
  }
  return atDirectory(executable.parent_path());
}

VorlakenRecoveryBundle VorlakenRecoveryBundle::atDirectory(const std::filesystem::path& bundleURL) {
  std::filesystem::path resources = bundleURL / "resources";
  std::error_code error;
  if (bundleURL.empty() || !std::filesystem::is_directory(resources, error)) {
    return VorlakenRecoveryBundle(bundleURL, std::nullopt);
  }
  return VorlakenRecoveryBundle(bundleURL, std::move(resources));
}

std::filesystem::path VorlakenRecoveryExecutableLocator::bundledExecutable(
    const VorlakenRecoveryBundle& bundle) {
  if (!bundle.resourceURL()) {
    throw VorlakenRecoveryProcessError(VorlakenRecoveryProcessErrorCode::executableUnavailable);
  }
  std::filesystem::path executable = *bundle.resourceURL() / "bin" / "vorlaken-recovery";
  trustedExecutable(executable);
  return executable;
}

}  // namespace vorlaken
