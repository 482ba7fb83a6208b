#pragma once

#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The tool cannot carry out the operation here: a command or credential factor outside its
// enumeration, which no parsed command carries, or an installation without what the operation
// needs (the recovery-key word list missing beside the program, or altered). Neither says
// anything about the package or the credential. It is no RecoveryToolError, so a run that meets
// it ends in the catch-all message with status 4; the inspect and export commands let it pass
// their error mappings for the same reason.
class RecoveryToolOperationUnavailable final : public VorlakenError {
 public:
  const char* what() const noexcept override { return "RecoveryToolOperationUnavailable"; }
};

}  // namespace vorlaken
