#pragma once

#include <cstdint>
#include <stop_token>

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenTaskCancellationErrorCode : std::uint8_t { cancelled };

// What a cancellable operation throws when it notices that its caller asked it to stop (through
// the std::stop_source behind the std::stop_token it was given).
class VorlakenTaskCancellationError final
    : public VorlakenCodedError<VorlakenTaskCancellationError, VorlakenTaskCancellationErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// Throws VorlakenTaskCancellationError(cancelled) once a stop has been requested.
void checkCancellation(const std::stop_token& cancellation);

}  // namespace vorlaken
