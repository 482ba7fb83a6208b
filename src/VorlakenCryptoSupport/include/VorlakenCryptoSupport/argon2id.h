#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenArgon2idErrorCode : std::uint8_t {
  invalidSaltLength,
  operationsLimitOutOfRange,
  memoryLimitOutOfRange,
  memoryLimitMustBeKiBAligned,
  emptyPassphrase,
  derivationFailed,
};

// Argon2id refusals. The range cases carry the bounds they were checked against, so a caller can
// show them; cases without a payload carry zeros.
class VorlakenArgon2idError final : public VorlakenError {
 public:
  using Code = VorlakenArgon2idErrorCode;

  static VorlakenArgon2idError invalidSaltLength(std::int64_t expected, std::int64_t actual);
  static VorlakenArgon2idError operationsLimitOutOfRange(std::uint64_t minimum,
                                                         std::uint64_t maximum,
                                                         std::uint64_t actual);
  static VorlakenArgon2idError memoryLimitOutOfRange(std::int64_t minimum, std::int64_t maximum,
                                                     std::int64_t actual);
  static VorlakenArgon2idError memoryLimitMustBeKiBAligned(std::int64_t actual);
  static VorlakenArgon2idError emptyPassphrase();
  static VorlakenArgon2idError derivationFailed();

  Code code() const noexcept { return code_; }
  // The bounds and the value found, as signed or unsigned 64-bit numbers per case.
  std::uint64_t minimum() const noexcept { return minimum_; }
  std::uint64_t maximum() const noexcept { return maximum_; }
  std::uint64_t actual() const noexcept { return actual_; }
  const char* what() const noexcept override;

  friend bool operator==(const VorlakenArgon2idError& a, const VorlakenArgon2idError& b) noexcept {
    return a.code_ == b.code_ && a.minimum_ == b.minimum_ && a.maximum_ == b.maximum_ &&
           a.actual_ == b.actual_;
  }
  friend std::ostream& operator<<(std::ostream& out, const VorlakenArgon2idError& error);

 private:
  VorlakenArgon2idError(Code code, std::uint64_t minimum, std::uint64_t maximum,
                        std::uint64_t actual) noexcept
      : code_(code), minimum_(minimum), maximum_(maximum), actual_(actual) {}

  Code code_;
  std::uint64_t minimum_;
  std::uint64_t maximum_;
  std::uint64_t actual_;
};

// Validated Argon2id cost: 3 to 12 passes, 64 to 256 MiB of memory in whole KiB. No value of the
// type escapes the checks.
class VorlakenArgon2idParameters {
 public:
  static constexpr std::uint64_t minimumOperationsLimit = 3;
  static constexpr std::uint64_t maximumOperationsLimit = 12;
  static constexpr std::int64_t minimumMemoryLimitBytes = 67'108'864;
  static constexpr std::int64_t maximumMemoryLimitBytes = 268'435'456;

  // Throws operationsLimitOutOfRange, memoryLimitOutOfRange, memoryLimitMustBeKiBAligned, in
  // that order.
  VorlakenArgon2idParameters(std::uint64_t operationsLimit, std::int64_t memoryLimitBytes);

  std::uint64_t operationsLimit() const noexcept { return operationsLimit_; }
  std::int64_t memoryLimitBytes() const noexcept { return memoryLimitBytes_; }

  friend bool operator==(const VorlakenArgon2idParameters&,
                         const VorlakenArgon2idParameters&) = default;

 private:
  std::uint64_t operationsLimit_;
  std::int64_t memoryLimitBytes_;
};

// JSON coding with the keys "operationsLimit" and "memoryLimitBytes". Decoding throws
// VorlakenJSONDecodingError for a missing key or a wrong type (in key order), then the
// parameters' own VorlakenArgon2idError.
void to_json(nlohmann::json& json, const VorlakenArgon2idParameters& parameters);
VorlakenArgon2idParameters argon2idParametersFromJSON(const nlohmann::json& json);

namespace VorlakenArgon2id {

inline constexpr std::int32_t algorithmIdentifier = 2;
inline constexpr std::uint32_t algorithmVersion = 0x13;
inline constexpr std::int64_t derivedKeyByteCount = 32;
inline constexpr std::int64_t saltByteCount = 16;

// Argon2id v1.3 with one lane. The passphrase bytes go in unchanged. Throws
// VorlakenSodiumRuntimeError.initializationFailed, then VorlakenArgon2idError emptyPassphrase,
// invalidSaltLength, derivationFailed; std::bad_alloc when the memory cost cannot be allocated.
SecretKey32 deriveKey(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                      const VorlakenArgon2idParameters& parameters);

}  // namespace VorlakenArgon2id

enum class VorlakenSodiumRuntimeErrorCode : std::uint8_t { initializationFailed };

class VorlakenSodiumRuntimeError final
    : public VorlakenCodedError<VorlakenSodiumRuntimeError, VorlakenSodiumRuntimeErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

namespace VorlakenSodiumRuntime {

// sodium_init; safe to repeat. Throws initializationFailed on a negative result.
void initialize();
std::string_view versionString() noexcept;

}  // namespace VorlakenSodiumRuntime

}  // namespace vorlaken
