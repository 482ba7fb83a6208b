#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenLocalAuthenticationAttemptErrorCode : std::uint8_t {
  bootSessionUnavailable,  // first: the time source's code
  // first: the expected count, 16; second: the count returned
  randomIdentifierHasWrongByteCount,
  persistenceFailure,  // first: the keychain status
  invalidPersistedState,
  invalidClock,
  staleAttemptPermit,
  concurrentStateMutation,
};

// Refusals of the unlock-attempt gate and of its stored record.
class VorlakenLocalAuthenticationAttemptError final
    : public VorlakenSignedCodedError<VorlakenLocalAuthenticationAttemptError,
                                      VorlakenLocalAuthenticationAttemptErrorCode> {
 public:
  using VorlakenSignedCodedError::VorlakenSignedCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenLocalAuthenticationAttemptError bootSessionUnavailable(
      std::int32_t code) noexcept {
    return VorlakenLocalAuthenticationAttemptError(Code::bootSessionUnavailable, code);
  }
  static VorlakenLocalAuthenticationAttemptError randomIdentifierHasWrongByteCount(
      std::int64_t expected, std::int64_t actual) noexcept {
    return VorlakenLocalAuthenticationAttemptError(Code::randomIdentifierHasWrongByteCount,
                                                   expected, actual);
  }
  static VorlakenLocalAuthenticationAttemptError persistenceFailure(std::int32_t status) noexcept {
    return VorlakenLocalAuthenticationAttemptError(Code::persistenceFailure, status);
  }
};

namespace VorlakenLocalAttemptStateConfiguration {

inline constexpr std::string_view schemaIdentifier = "com.vorlaken.local.attempt-state.v1";
inline constexpr std::uint64_t schemaVersion = 1;
inline constexpr std::string_view keychainService = schemaIdentifier;

}  // namespace VorlakenLocalAttemptStateConfiguration

// The unlock-attempt state of one library, as kept in its keychain item. Built without checks:
// the codec validates whenever a record is encoded or decoded.
struct VorlakenLocalAttemptRecordV1 {
  static constexpr std::size_t attemptIdentifierByteCount = 16;
  static constexpr std::size_t maximumBootSessionIdentifierByteCount = 128;

  // Failed attempts since the item was created; saturates at the largest value.
  std::uint64_t failedAttemptCount = 0;
  // The attempt permitted and not yet completed; 16 bytes.
  std::optional<std::vector<std::uint8_t>> pendingAttemptIdentifier;
  // The delay imposed after failedAttemptCount failures.
  std::uint64_t delayMilliseconds = 0;
  // Wall-clock time (milliseconds since 1970 UTC) at which the delay started.
  std::uint64_t wallAnchorMilliseconds = 0;
  // Reading of the monotonic clock that counts sleep (milliseconds since boot) at that moment.
  std::uint64_t continuousAnchorMilliseconds = 0;
  // The clock domain of continuousAnchorMilliseconds; 1 to 128 bytes of UTF-8.
  std::string bootSessionIdentifier;

  friend bool operator==(const VorlakenLocalAttemptRecordV1&,
                         const VorlakenLocalAttemptRecordV1&) = default;
};

// The record's deterministic CBOR form: a map of exactly the keys 0 (schema), 1 (version 1),
// 2 (count), 3 (pending identifier or null), 4 (delay), 5 and 6 (anchors), 7 (boot session).
// A record must have a reason to exist (a failure or a pending attempt), a pending identifier of
// 16 bytes, a boot session of 1 to 128 bytes, and the delay the schedule gives its count. Every
// failed check is VorlakenLocalAuthenticationAttemptError.invalidPersistedState; errors of the
// CBOR codec pass unchanged. Pure functions over bytes.
namespace VorlakenLocalAttemptRecordV1Codec {

// 512 bytes in all, byte strings of 16, texts of 128, 8 items a container, 24 items, depth 2.
inline constexpr VorlakenCBORLimits limits{512, 16, 128, 8, 24, 2};

// Validates, then encodes.
std::vector<std::uint8_t> encode(const VorlakenLocalAttemptRecordV1& record);
// Decodes, checks the map, then validates.
VorlakenLocalAttemptRecordV1 decode(std::span<const std::uint8_t> bytes);

}  // namespace VorlakenLocalAttemptRecordV1Codec

}  // namespace vorlaken
