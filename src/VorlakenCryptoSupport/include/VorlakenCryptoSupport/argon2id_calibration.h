#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCryptoSupport/argon2id.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// Which passphrase a cost is chosen for; encoded as its text.
enum class VorlakenPassphraseContext : std::uint8_t { localPassphrase, backupPassphrase };

inline constexpr std::array<VorlakenPassphraseContext, 2> allPassphraseContexts{
    VorlakenPassphraseContext::localPassphrase, VorlakenPassphraseContext::backupPassphrase};

// "localPassphrase", "backupPassphrase".
std::string_view rawValue(VorlakenPassphraseContext context) noexcept;
// The case whose text equals `text` exactly, or nothing.
std::optional<VorlakenPassphraseContext> passphraseContextFromRawValue(
    std::string_view text) noexcept;

// What the calibrator aims for: a time window, a fixed memory cost and the operations limits to
// try, in order. Values are not checked here; the Argon2id parameters built from them are.
class VorlakenArgon2idCalibrationPolicy {
 public:
  VorlakenArgon2idCalibrationPolicy(VorlakenPassphraseContext context,
                                    double targetMinimumMilliseconds,
                                    double targetMaximumMilliseconds, std::int64_t memoryLimitBytes,
                                    std::vector<std::uint64_t> candidateOperationsLimits);

  // 400 to 800 ms at 64 MiB, operations limits 3 to 12, for either context.
  static VorlakenArgon2idCalibrationPolicy phaseZeroPolicy(VorlakenPassphraseContext context);

  VorlakenPassphraseContext context() const noexcept { return context_; }
  double targetMinimumMilliseconds() const noexcept { return targetMinimumMilliseconds_; }
  double targetMaximumMilliseconds() const noexcept { return targetMaximumMilliseconds_; }
  std::int64_t memoryLimitBytes() const noexcept { return memoryLimitBytes_; }
  const std::vector<std::uint64_t>& candidateOperationsLimits() const noexcept {
    return candidateOperationsLimits_;
  }

  friend bool operator==(const VorlakenArgon2idCalibrationPolicy&,
                         const VorlakenArgon2idCalibrationPolicy&) = default;

 private:
  VorlakenPassphraseContext context_;
  double targetMinimumMilliseconds_;
  double targetMaximumMilliseconds_;
  std::int64_t memoryLimitBytes_;
  std::vector<std::uint64_t> candidateOperationsLimits_;
};

// One candidate's time. Built without checks: a decoded measurement may hold any time.
class VorlakenArgon2idCalibrationMeasurement {
 public:
  VorlakenArgon2idCalibrationMeasurement(VorlakenArgon2idParameters parameters,
                                         double elapsedMilliseconds)
      : parameters_(parameters), elapsedMilliseconds_(elapsedMilliseconds) {}

  const VorlakenArgon2idParameters& parameters() const noexcept { return parameters_; }
  double elapsedMilliseconds() const noexcept { return elapsedMilliseconds_; }

  friend bool operator==(const VorlakenArgon2idCalibrationMeasurement&,
                         const VorlakenArgon2idCalibrationMeasurement&) = default;

 private:
  VorlakenArgon2idParameters parameters_;
  double elapsedMilliseconds_;
};

// How the chosen cost relates to the window; encoded as the case name.
enum class VorlakenArgon2idCalibrationStatus : std::uint8_t {
  withinTarget,        // the chosen cost's time lies within the window
  minimumAboveTarget,  // even the first candidate took longer than the maximum; it is chosen
  nearestAvailable,    // no candidate fell in the window; the nearest one is chosen
  maximumBelowTarget,  // no candidate reached the minimum; the last one measured is chosen
};

std::string_view rawValue(VorlakenArgon2idCalibrationStatus status) noexcept;
std::optional<VorlakenArgon2idCalibrationStatus> calibrationStatusFromRawValue(
    std::string_view text) noexcept;

class VorlakenArgon2idCalibrationResult {
 public:
  VorlakenArgon2idCalibrationResult(
      VorlakenPassphraseContext context, VorlakenArgon2idParameters selectedParameters,
      std::vector<VorlakenArgon2idCalibrationMeasurement> measurements,
      VorlakenArgon2idCalibrationStatus status)
      : context_(context),
        selectedParameters_(selectedParameters),
        measurements_(std::move(measurements)),
        status_(status) {}

  VorlakenPassphraseContext context() const noexcept { return context_; }
  const VorlakenArgon2idParameters& selectedParameters() const noexcept {
    return selectedParameters_;
  }
  // Every measurement taken, in the order taken.
  const std::vector<VorlakenArgon2idCalibrationMeasurement>& measurements() const noexcept {
    return measurements_;
  }
  VorlakenArgon2idCalibrationStatus status() const noexcept { return status_; }

  friend bool operator==(const VorlakenArgon2idCalibrationResult&,
                         const VorlakenArgon2idCalibrationResult&) = default;

 private:
  VorlakenPassphraseContext context_;
  VorlakenArgon2idParameters selectedParameters_;
  std::vector<VorlakenArgon2idCalibrationMeasurement> measurements_;
  VorlakenArgon2idCalibrationStatus status_;
};

// JSON coding. A measurement has the keys "parameters" (the parameters' own object) and
// "elapsedMilliseconds" (any number); a result "context", "selectedParameters", "measurements"
// and "status", read in that order with no check across fields. Decoding throws
// VorlakenJSONDecodingError (invalidValue for an unknown context or status text) and the
// parameters' VorlakenArgon2idError.
void to_json(nlohmann::json& json, const VorlakenArgon2idCalibrationMeasurement& measurement);
void to_json(nlohmann::json& json, const VorlakenArgon2idCalibrationResult& result);
VorlakenArgon2idCalibrationMeasurement argon2idCalibrationMeasurementFromJSON(
    const nlohmann::json& json);
VorlakenArgon2idCalibrationResult argon2idCalibrationResultFromJSON(const nlohmann::json& json);

enum class VorlakenArgon2idCalibrationErrorCode : std::uint8_t {
  invalidMeasurement,  // a time that is negative, infinite or not a number
  noCandidates,        // the policy lists no operations limit
};

class VorlakenArgon2idCalibrationError final
    : public VorlakenCodedError<VorlakenArgon2idCalibrationError,
                                VorlakenArgon2idCalibrationErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// Chooses an Argon2id operations limit for this machine: times rising limits at a fixed memory
// cost, stops at the first whose time reaches the window's minimum, and picks the cost within,
// or nearest to, the window.
namespace VorlakenArgon2idCalibrator {

inline constexpr int samplesPerCandidate = 3;

// From the parameters to try to their time in milliseconds; may throw.
using MeasureFunction = std::function<double(const VorlakenArgon2idParameters&)>;

// Times real 64 MiB derivations of a fixed probe passphrase with the phase-zero policy: the
// median of 3 samples per candidate on the monotonic clock, at most 30 derivations. Throws
// VorlakenArgon2idCalibrationError, VorlakenArgon2idError, VorlakenSodiumRuntimeError.
VorlakenArgon2idCalibrationResult calibrate(VorlakenPassphraseContext context);

// The same selection with any timing source: `measure` is called once per candidate, in order,
// and its errors pass through unchanged. Throws noCandidates before measuring anything,
// the parameters' VorlakenArgon2idError when a candidate is reached, and invalidMeasurement.
VorlakenArgon2idCalibrationResult calibrate(const VorlakenArgon2idCalibrationPolicy& policy,
                                            const MeasureFunction& measure);

}  // namespace VorlakenArgon2idCalibrator

}  // namespace vorlaken
