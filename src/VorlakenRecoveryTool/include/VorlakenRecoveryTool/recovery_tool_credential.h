#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "VorlakenCryptoSupport/secure_memory.h"

namespace vorlaken {

// The two portable credentials. The raw values are the system-wide factor names.
enum class VorlakenRecoveryToolCredentialFactorV1 : std::uint8_t { backupPassphrase, recoveryKey };

// "backup-passphrase" or "recovery-key".
std::string_view rawValue(VorlakenRecoveryToolCredentialFactorV1 factor) noexcept;
// The factor of a raw value; nothing for any other text.
std::optional<VorlakenRecoveryToolCredentialFactorV1> credentialFactorFromRawValue(
    std::string_view text) noexcept;

// Where the credential comes from: the hidden prompt on the controlling terminal (the default) or
// redirected standard input ("--credential-stdin").
enum class VorlakenRecoveryToolCredentialInputV1 : std::uint8_t { hiddenTerminal, standardInput };

// Obtains the credential for one run. The program passes a terminal reader; tests pass their own,
// so the tool runs without a terminal.
class VorlakenRecoveryToolCredentialReading {
 public:
  virtual ~VorlakenRecoveryToolCredentialReading() = default;

  // Returns the credential bytes, or throws an error of the implementation's choosing; the tool
  // does not look at it.
  virtual SecretBytes readCredential(VorlakenRecoveryToolCredentialFactorV1 factor,
                                     VorlakenRecoveryToolCredentialInputV1 input,
                                     std::int64_t maximumByteCount) = 0;
};

}  // namespace vorlaken
