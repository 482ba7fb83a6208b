#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorlaken {

enum class VorlakenBiometricEvaluationResult : std::uint8_t {
  success,      // the enrolled user was recognised
  cancelled,    // the user dismissed the prompt
  failed,       // the user was not recognised
  unavailable,  // no biometry is enrolled or usable now
};

// The device's biometric check: whether it can run, running it with a prompt, and the tag of
// the currently enrolled set, which changes whenever a biometric is added or removed. Calls may
// block while a prompt is shown and may come from any thread.
class VorlakenBiometricPolicyEvaluator {
 public:
  virtual ~VorlakenBiometricPolicyEvaluator() = default;

  // Whether device-owner authentication with biometrics can be evaluated now.
  virtual bool canEvaluatePolicy() = 0;
  // Shows `localizedReason` in the prompt and reports how the check ended.
  virtual VorlakenBiometricEvaluationResult evaluatePolicy(std::string_view localizedReason) = 0;
  // The tag of the enrolled set, or nothing when no biometry is enrolled.
  virtual std::optional<std::vector<std::uint8_t>> enrolmentTag() = 0;
};

// The default: this platform offers no biometric check, so nothing is ever granted by it.
class VorlakenUnavailableBiometricPolicyEvaluator final : public VorlakenBiometricPolicyEvaluator {
 public:
  bool canEvaluatePolicy() override { return false; }
  VorlakenBiometricEvaluationResult evaluatePolicy(std::string_view /*localizedReason*/) override {
    return VorlakenBiometricEvaluationResult::unavailable;
  }
  std::optional<std::vector<std::uint8_t>> enrolmentTag() override { return std::nullopt; }
};

}  // namespace vorlaken
