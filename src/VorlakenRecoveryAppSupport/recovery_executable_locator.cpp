/*
 * Finds the recovery program that ships beside the running executable and gives either its path or
 * the reason it is refused. main() takes the bundle directory from /proc/self/exe and passes it to
 * atDirectory(), which looks for the resources directory once, when the bundle is made.
 * checkBundledExecutable() builds the program's path from that and has it checked at every call,
 * and bundledExecutable() turns a refusal into an exception.
 */
#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"

#include <system_error>
#include <utility>
#include <variant>

#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"
#include "VorlakenRecoveryAppSupport/recovery_trusted_file.h"

namespace vorlaken {

VorlakenRecoveryBundle::VorlakenRecoveryBundle(std::filesystem::path bundleURL,
                                               std::optional<std::filesystem::path> resourceURL)
    : bundleURL_(std::move(bundleURL)), resourceURL_(std::move(resourceURL)) {}

VorlakenRecoveryBundle VorlakenRecoveryBundle::main() {
  std::error_code error;
  // The error_code overload reports a failure through error instead of throwing.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    // Without its own location the program has no bundle to look in, and no other place is safe.
    return VorlakenRecoveryBundle({}, std::nullopt);
  }
  // An executable at /opt/app/window gives the bundle /opt/app, whose resources are
  // /opt/app/resources.
  return atDirectory(executable.parent_path());
}

VorlakenRecoveryBundle VorlakenRecoveryBundle::atDirectory(const std::filesystem::path& bundleURL) {
  std::filesystem::path resources = bundleURL / "resources";
  std::error_code error;
  // An empty bundle path would make resources the relative path "resources", which would be looked
  // up in the working directory, so it is ruled out first.
  if (bundleURL.empty() || !std::filesystem::is_directory(resources, error)) {
    return VorlakenRecoveryBundle(bundleURL, std::nullopt);
  }
  return VorlakenRecoveryBundle(bundleURL, std::move(resources));
}

std::variant<std::filesystem::path, VorlakenRecoveryTrustRefusal>
VorlakenRecoveryExecutableLocator::checkBundledExecutable(const VorlakenRecoveryBundle& bundle) {
  if (!bundle.resourceURL()) {
    return VorlakenRecoveryTrustRefusal{bundle.bundleURL() / "resources",
                                        VorlakenRecoveryTrustRefusal::Reason::missingOrUnusable,
                                        VorlakenRecoveryTrustRefusal::Entry::directory};
  }
  std::filesystem::path executable = *bundle.resourceURL() / "bin" / "vorlaken-recovery";
  std::variant<VorlakenRecoveryTrustedFile, VorlakenRecoveryTrustRefusal> checked =
      VorlakenRecoveryTrustedFile::check(executable, VorlakenRecoveryTrustedFile::Use::execute);
  if (auto* refusal = std::get_if<VorlakenRecoveryTrustRefusal>(&checked)) {
    return std::move(*refusal);
  }
  // The path goes back as it was built, with any symbolic link in it unresolved.
  return executable;
}

std::filesystem::path VorlakenRecoveryExecutableLocator::bundledExecutable(
    const VorlakenRecoveryBundle& bundle) {
  std::variant<std::filesystem::path, VorlakenRecoveryTrustRefusal> checked =
      checkBundledExecutable(bundle);
  if (auto* executable = std::get_if<std::filesystem::path>(&checked)) {
    return std::move(*executable);
  }
  // The refusal's entry and reason are dropped here; a caller that needs them uses
  // checkBundledExecutable().
  throw VorlakenRecoveryProcessError(VorlakenRecoveryProcessErrorCode::executableUnavailable);
}

}  // namespace vorlaken
