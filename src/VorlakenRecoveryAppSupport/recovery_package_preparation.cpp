/*
 * Waits until a package kept as a cloud item is present locally, and reports progress meanwhile. A
 * package that is no cloud item is reported as complete at once. Otherwise the download is
 * requested and the provider is polled, with a sleep between looks, until the item is local, has a
 * download error, or a stop is requested. Success is a plain return; the other endings are
 * exceptions.
 */
#include "VorlakenRecoveryAppSupport/recovery_package_preparation.h"

#include <cmath>

#include "VorlakenRecoveryAppSupport/recovery_stoppable_sleep.h"

namespace vorlaken {

namespace {

using Code = VorlakenRecoveryPackagePreparationErrorCode;

void throwIfCancelled(const std::stop_token& cancellation) {
  if (cancellation.stop_requested()) {
    throw VorlakenRecoveryCancellationError();
  }
}

// The provider's percentage as a fraction from 0 to 1; nothing for a value that is no number.
std::optional<double> fraction(std::optional<double> percentDownloaded) {
  // NaN has to be caught here: it compares false with both bounds below and would be returned as
  // it is.
  if (!percentDownloaded || std::isnan(*percentDownloaded)) {
    return std::nullopt;
  }
  const double quotient = *percentDownloaded / 100;
  // Clamps to the range: 45 gives 0.45, -5 gives 0.0 and 150 gives 1.0.
  if (quotient <= 0) {
    return 0.0;
  }
  if (quotient > 1) {
    return 1.0;
  }
  return quotient;
}

void report(const VorlakenRecoveryPackagePreparation::ProgressCallback& onProgress,
            std::optional<double> value) {
  // The callback may be empty, as when a caller passes nullptr; progress is then dropped.
  if (onProgress) {
    onProgress(value);
  }
}

}  // namespace

const char* VorlakenRecoveryPackagePreparationError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::downloadFailed:
      return "VorlakenRecoveryPackagePreparationError.downloadFailed";
  }
  return "VorlakenRecoveryPackagePreparationError";
}

VorlakenRecoveryCloudItemProperties VorlakenRecoveryLocalItemProvider::properties(
    const std::filesystem::path& /*item*/) {
  // Default properties describe no cloud item, so prepareForRead returns before it requests a
  // download.
  return {};
}

void VorlakenRecoveryLocalItemProvider::startDownloading(const std::filesystem::path& /*item*/) {}

std::optional<double> VorlakenRecoveryLocalItemProvider::percentDownloaded(
    const std::filesystem::path& /*item*/) {
  return std::nullopt;
}

void VorlakenRecoveryPackagePreparation::prepareForRead(const std::filesystem::path& packageURL,
                                                        const ProgressCallback& onProgress,
                                                        const std::stop_token& cancellation) {
  VorlakenRecoveryLocalItemProvider provider;
  prepareForRead(packageURL, onProgress, cancellation, provider);
}

void VorlakenRecoveryPackagePreparation::prepareForRead(const std::filesystem::path& packageURL,
                                                        const ProgressCallback& onProgress,
                                                        const std::stop_token& cancellation,
                                                        VorlakenRecoveryCloudItemProvider& provider,
                                                        const Polling& polling) {
  if (!provider.properties(packageURL).isCloudItem) {
    report(onProgress, 1.0);
    return;
  }
  // An exception from the request becomes downloadFailed, whereas one thrown while properties are
  // read reaches the caller unchanged.
  try {
    provider.startDownloading(packageURL);
  } catch (...) {
    throw VorlakenRecoveryPackagePreparationError(Code::downloadFailed);
  }
  for (;;) {
    throwIfCancelled(cancellation);
    const VorlakenRecoveryCloudItemProperties properties = provider.properties(packageURL);
    // Tested before the percentage, so a failed look reports no progress.
    if (properties.hasDownloadingError) {
      throw VorlakenRecoveryPackagePreparationError(Code::downloadFailed);
    }
    report(onProgress, fraction(provider.percentDownloaded(packageURL)));
    if (properties.downloadingStatus == VorlakenRecoveryDownloadingStatus::current ||
        properties.downloadingStatus == VorlakenRecoveryDownloadingStatus::downloaded) {
      // Makes the last report 1.0 even when the provider's final percentage was 90 or missing.
      report(onProgress, 1.0);
      return;
    }
    if (polling.sleep) {
      polling.sleep(polling.interval, cancellation);
    } else {
      sleepUnlessStopped(polling.interval, cancellation);
    }
    throwIfCancelled(cancellation);
  }
}

}  // namespace vorlaken
