#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "VorlakenRecoveryAppSupport/recovery_bridge_error.h"

namespace vorlaken {

enum class VorlakenRecoveryPackagePreparationErrorCode : std::uint8_t {
  // The download was refused, or the storage provider reported a downloading error.
  downloadFailed,
};

class VorlakenRecoveryPackagePreparationError final
    : public VorlakenRecoveryBridgeError<VorlakenRecoveryPackagePreparationError,
                                         VorlakenRecoveryPackagePreparationErrorCode> {
 public:
  using VorlakenRecoveryBridgeError::VorlakenRecoveryBridgeError;
  static const char* nameOf(Code code) noexcept;
};

// Where a cloud-synchronised item stands.
enum class VorlakenRecoveryDownloadingStatus : std::uint8_t { notDownloaded, downloaded, current };

struct VorlakenRecoveryCloudItemProperties {
  bool isCloudItem = false;
  // Nothing when the provider gives no status.
  std::optional<VorlakenRecoveryDownloadingStatus> downloadingStatus;
  bool hasDownloadingError = false;
};

// What package preparation needs of the storage provider that may keep only a placeholder of a
// package on the local disk. Linux has no such provider of its own: its default,
// VorlakenRecoveryLocalItemProvider, reports every item as an ordinary local one.
class VorlakenRecoveryCloudItemProvider {
 public:
  virtual ~VorlakenRecoveryCloudItemProvider() = default;
  // The three properties of `item`, read together. Throws the provider's own error when they can
  // not be read; preparation passes it on unchanged.
  virtual VorlakenRecoveryCloudItemProperties properties(const std::filesystem::path& item) = 0;
  // Asks for `item` to be downloaded; throws (any error) when the request is refused.
  virtual void startDownloading(const std::filesystem::path& item) = 0;
  // The downloaded percentage of `item` from its metadata; nothing when there is no metadata, no
  // value, or a value that is not a number.
  virtual std::optional<double> percentDownloaded(const std::filesystem::path& item) = 0;
};

class VorlakenRecoveryLocalItemProvider final : public VorlakenRecoveryCloudItemProvider {
 public:
  VorlakenRecoveryCloudItemProperties properties(const std::filesystem::path& item) override;
  void startDownloading(const std::filesystem::path& item) override;
  std::optional<double> percentDownloaded(const std::filesystem::path& item) override;
};

namespace VorlakenRecoveryPackagePreparation {

// Receives the fraction of the package that is local, from 0 to 1, or nothing when the provider
// gives no percentage at this moment. Called on the preparing thread, with no lock held.
using ProgressCallback = std::function<void(std::optional<double>)>;

struct Polling {
  // Time between two looks at a downloading item.
  std::chrono::milliseconds interval{350};
  // Waits `interval` on the monotonic clock, returning early once `cancellation` is requested.
  // Empty means exactly that, with a condition variable.
  std::function<void(std::chrono::milliseconds, const std::stop_token&)> sleep;
};

// Makes sure every file of the package at `packageURL` is on the local disk before
// `vorlaken-recovery` reads it. An ordinary local item is reported as 1.0 at once. A cloud item is
// asked to download, then looked at every `polling.interval`: each look reports the fraction
// (the percentage divided by 100, limited to 0 to 1) and, once the item is current or downloaded,
// 1.0, and returns. There is no time limit: it waits until the download ends, fails or the caller
// requests a stop through `cancellation`, which is tested before every look and ends a sleep.
// Runs on the caller's thread, off the interface thread. Throws
// VorlakenRecoveryPackagePreparationError downloadFailed, VorlakenRecoveryCancellationError, or
// the provider's own error for properties that can not be read.
void prepareForRead(const std::filesystem::path& packageURL, const ProgressCallback& onProgress,
                    const std::stop_token& cancellation);
void prepareForRead(const std::filesystem::path& packageURL, const ProgressCallback& onProgress,
                    const std::stop_token& cancellation,
                    VorlakenRecoveryCloudItemProvider& provider, const Polling& polling = {});

}  // namespace VorlakenRecoveryPackagePreparation

}  // namespace vorlaken

template <>
struct std::hash<vorlaken::VorlakenRecoveryPackagePreparationError>
    : vorlaken::VorlakenRecoveryBridgeErrorHash<vorlaken::VorlakenRecoveryPackagePreparationError> {
};
