#pragma once

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// A command or credential factor outside its enumeration, which no parsed command carries. It is
// no RecoveryToolError, so a run that meets it ends in the catch-all message with status 4; the
// inspect command lets it pass its error mapping for the same reason.
class RecoveryToolOperationUnavailable final : public VorlakenError {
 public:
  const char* what() const noexcept override { return "RecoveryToolOperationUnavailable"; }
};

}  // namespace vorlaken
