/*
 * Picks an Argon2id operations limit whose derivation time falls in or near a target window, and
 * converts results to and from JSON. The calibrate overload that takes a context supplies the
 * phase zero policy and a function timing real derivations, then hands both to the general
 * overload. That one measures candidates in the policy's order, stops at the first to reach the
 * target minimum and lets selectReachedTarget choose between it and its predecessor. If none gets
 * there, the last candidate is returned as maximumBelowTarget.
 */
#include "VorlakenCryptoSupport/argon2id_calibration.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/strict_json.h"

#include <time.h>

namespace vorlaken {

namespace {

using Status = VorlakenArgon2idCalibrationStatus;
using Measurement = VorlakenArgon2idCalibrationMeasurement;
using Result = VorlakenArgon2idCalibrationResult;
using Policy = VorlakenArgon2idCalibrationPolicy;

// The position of each text must equal the numeric value of its enumerator: rawValue indexes these
// arrays and fromText casts the index back. The texts are also what the JSON holds, so changing
// one stops earlier JSON from decoding.
constexpr std::array<std::string_view, 2> contextTexts{"localPassphrase", "backupPassphrase"};
constexpr std::array<std::string_view, 4> statusTexts{"withinTarget", "minimumAboveTarget",
                                                      "nearestAvailable", "maximumBelowTarget"};

// The probe passphrase: fixed, and a secret of nobody; still held in SecretBytes so that every
// derivation input is wiped alike.
constexpr std::string_view probePassphrase = "Kestrel Stage 9 imaginary timing probe sentence.";

constexpr double nanosecondsPerMillisecond = 1'000'000.0;

// Matches exactly, case included, and gives nullopt for an unknown text. "backupPassphrase" is
// found at index 1 and becomes the enumerator with value 1.
template <typename Enum, std::size_t N>
std::optional<Enum> fromText(const std::array<std::string_view, N>& texts,
                             std::string_view text) noexcept {
  const auto found = std::find(texts.begin(), texts.end(), text);
  if (found == texts.end()) {
    return std::nullopt;
  }
  return static_cast<Enum>(found - texts.begin());
}

// The salt affects timing only; any fixed value does.
std::array<std::uint8_t, VorlakenArgon2id::saltByteCount> probeSalt() noexcept {
  std::array<std::uint8_t, VorlakenArgon2id::saltByteCount> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) {
    // The cast keeps the low byte. For i = 1 the result is 0xA5 ^ 0x3B = 0x9E; for i = 5 the
    // product is 0x127, the XOR gives 0x182 and 0x82 is stored.
    salt[i] = static_cast<std::uint8_t>(0xA5U ^ (i * 0x3BU));
  }
  return salt;
}

// Uses the monotonic clock because setting the wall clock must not disturb a measurement. As it
// does not run backwards, the unsigned difference of two readings cannot wrap.
std::uint64_t monotonicNanoseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// `measurements` is non-empty and its last element is the first to reach the minimum.
Result selectReachedTarget(const Policy& policy, const std::vector<Measurement>& measurements) {
  // Since this element reached the minimum, only the maximum is left to test.
  const auto& last = measurements.back();
  if (last.elapsedMilliseconds() <= policy.targetMaximumMilliseconds()) {
    return Result(policy.context(), last.parameters(), measurements, Status::withinTarget);
  }
  // The very first candidate was already too slow, and there is no cheaper one to fall back on.
  if (measurements.size() == 1) {
    return Result(policy.context(), last.parameters(), measurements, Status::minimumAboveTarget);
  }
  const auto& previous = measurements[measurements.size() - 2];
  // The previous candidate missed the minimum, so both distances are positive. With a window of
  // 400 to 800, times of 350 and 1000 give 200 against 50 and keep the previous one; 350 and 850
  // give 50 against 50 and take the last.
  const double overshoot = last.elapsedMilliseconds() - policy.targetMaximumMilliseconds();
  const double shortfall = policy.targetMinimumMilliseconds() - previous.elapsedMilliseconds();
  // A tie chooses the costlier one.
  const auto& chosen = overshoot <= shortfall ? last : previous;
  return Result(policy.context(), chosen.parameters(), measurements, Status::nearestAvailable);
}

}  // namespace

std::string_view rawValue(VorlakenPassphraseContext context) noexcept {
  return contextTexts[static_cast<std::size_t>(context)];
}

std::optional<VorlakenPassphraseContext> passphraseContextFromRawValue(
    std::string_view text) noexcept {
  return fromText<VorlakenPassphraseContext>(contextTexts, text);
}

std::string_view rawValue(VorlakenArgon2idCalibrationStatus status) noexcept {
  return statusTexts[static_cast<std::size_t>(status)];
}

std::optional<VorlakenArgon2idCalibrationStatus> calibrationStatusFromRawValue(
    std::string_view text) noexcept {
  return fromText<VorlakenArgon2idCalibrationStatus>(statusTexts, text);
}

// Stores the values as given. An empty candidate list or a limit out of range is reported only
// when calibrate gets to it.
Policy::VorlakenArgon2idCalibrationPolicy(VorlakenPassphraseContext context,
                                          double targetMinimumMilliseconds,
                                          double targetMaximumMilliseconds,
                                          std::int64_t memoryLimitBytes,
                                          std::vector<std::uint64_t> candidateOperationsLimits)
    : context_(context),
      targetMinimumMilliseconds_(targetMinimumMilliseconds),
      targetMaximumMilliseconds_(targetMaximumMilliseconds),
      memoryLimitBytes_(memoryLimitBytes),
      candidateOperationsLimits_(std::move(candidateOperationsLimits)) {}

// The memory limit is 64 MiB for either context. Candidates must stay in ascending order, because
// calibrate stops at the first one that is slow enough.
Policy Policy::phaseZeroPolicy(VorlakenPassphraseContext context) {
  return Policy(context, 400, 800, 67'108'864, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

void to_json(nlohmann::json& json, const VorlakenArgon2idCalibrationMeasurement& measurement) {
  json = nlohmann::json::object();
  json["parameters"] = measurement.parameters();
  json["elapsedMilliseconds"] = measurement.elapsedMilliseconds();
}

void to_json(nlohmann::json& json, const VorlakenArgon2idCalibrationResult& result) {
  json = nlohmann::json::object();
  json["context"] = rawValue(result.context());
  json["selectedParameters"] = result.selectedParameters();
  json["measurements"] = result.measurements();
  json["status"] = rawValue(result.status());
}

VorlakenArgon2idCalibrationMeasurement argon2idCalibrationMeasurementFromJSON(
    const nlohmann::json& json) {
  auto parameters = argon2idParametersFromJSON(strictJSONMember(json, "parameters"));
  const double elapsed = strictJSONNumber(json, "elapsedMilliseconds");
  return Measurement(parameters, elapsed);
}

// Members are read in the order context, selectedParameters, measurements, status, and the first
// bad one decides the error. The selection is taken from the JSON as stated, not worked out again
// from the measurements.
VorlakenArgon2idCalibrationResult argon2idCalibrationResultFromJSON(const nlohmann::json& json) {
  const auto context = passphraseContextFromRawValue(strictJSONText(json, "context"));
  if (!context) {
    throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::invalidValue);
  }
  const auto selected = argon2idParametersFromJSON(strictJSONMember(json, "selectedParameters"));
  const auto& list = strictJSONMember(json, "measurements");
  if (!list.is_array()) {
    throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::wrongType);
  }
  std::vector<Measurement> measurements;
  measurements.reserve(list.size());
  for (const auto& element : list) {
    measurements.push_back(argon2idCalibrationMeasurementFromJSON(element));
  }
  const auto status = calibrationStatusFromRawValue(strictJSONText(json, "status"));
  if (!status) {
    throw VorlakenJSONDecodingError(VorlakenJSONDecodingErrorCode::invalidValue);
  }
  return Result(*context, selected, std::move(measurements), *status);
}

const char* VorlakenArgon2idCalibrationError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidMeasurement:
      return "VorlakenArgon2idCalibrationError.invalidMeasurement";
    case Code::noCandidates:
      return "VorlakenArgon2idCalibrationError.noCandidates";
  }
  return "VorlakenArgon2idCalibrationError";
}

VorlakenArgon2idCalibrationResult VorlakenArgon2idCalibrator::calibrate(
    const VorlakenArgon2idCalibrationPolicy& policy, const MeasureFunction& measure) {
  if (policy.candidateOperationsLimits().empty()) {
    throw VorlakenArgon2idCalibrationError(VorlakenArgon2idCalibrationErrorCode::noCandidates);
  }
  std::vector<Measurement> measurements;
  for (const auto operationsLimit : policy.candidateOperationsLimits()) {
    // Built one at a time inside the loop, so an invalid candidate throws only when its turn
    // comes. With {3, 13}, 3 is measured first, and 13 throws only if 3 stayed below the target
    // minimum.
    const VorlakenArgon2idParameters parameters(operationsLimit, policy.memoryLimitBytes());
    const double elapsed = measure(parameters);
    // Zero, negative zero included, is a valid time.
    if (std::isnan(elapsed) || std::isinf(elapsed) || elapsed < 0) {
      throw VorlakenArgon2idCalibrationError(
          VorlakenArgon2idCalibrationErrorCode::invalidMeasurement);
    }
    measurements.emplace_back(parameters, elapsed);
    if (elapsed >= policy.targetMinimumMilliseconds()) {
      return selectReachedTarget(policy, measurements);
    }
  }
  // Copied out first, because the next line moves the vector that holds it. The vector is not
  // empty, as the candidate list was checked above.
  const auto last = measurements.back().parameters();
  return Result(policy.context(), last, std::move(measurements), Status::maximumBelowTarget);
}

VorlakenArgon2idCalibrationResult VorlakenArgon2idCalibrator::calibrate(
    VorlakenPassphraseContext context) {
  // Zeroed by its allocator on every exit, success or failure.
  const SecretBytes passphrase(probePassphrase.begin(), probePassphrase.end());
  const auto salt = probeSalt();
  const auto medianOfSamples = [&](const VorlakenArgon2idParameters& parameters) {
    std::array<double, samplesPerCandidate> samples{};
    for (auto& sample : samples) {
      const auto start = monotonicNanoseconds();
      auto key = VorlakenArgon2id::deriveKey(passphrase, salt, parameters);
      // The clock is read before the key is wiped, so the time covers the derivation alone.
      const auto end = monotonicNanoseconds();
      key.wipe();
      sample = static_cast<double>(end - start) / nanosecondsPerMillisecond;
    }
    std::sort(samples.begin(), samples.end());
    // Takes the middle of the sorted samples, which one slow run hardly moves. Three samples of
    // 410, 900 and 420 would give 420, where their mean is about 577.
    return samples[samples.size() / 2];
  };
  return calibrate(Policy::phaseZeroPolicy(context), medianOfSamples);
}

}  // namespace vorlaken
