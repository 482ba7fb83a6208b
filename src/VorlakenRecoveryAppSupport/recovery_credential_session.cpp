/*
 * Maps the two factors to and from their text forms, and keeps one credential in memory for one
 * factor. The constructor copies the bytes in; readers ask with a factor and get an answer only
 * while it matches and the buffer is not empty. Readers and invalidate() take the same lock, so a
 * reader finds the credential whole or gone.
 */
#include "VorlakenRecoveryAppSupport/recovery_credential_session.h"

namespace vorlaken {

std::optional<VorlakenRecoveryAppFactor> VorlakenRecoveryAppFactor::fromRawValue(
    std::string_view text) noexcept {
  for (const VorlakenRecoveryAppFactor factor : allCases) {
    // Exact comparison, case included: "Recovery-Key" matches neither text and gives nothing.
    if (factor.rawValue() == text) {
      return factor;
    }
  }
  return std::nullopt;
}

std::string_view VorlakenRecoveryAppFactor::rawValue() const noexcept {
  switch (value_) {
    case backupPassphrase:
      return "backup-passphrase";
    case recoveryKey:
      return "recovery-key";
  }
  return {};
}

std::string_view VorlakenRecoveryAppFactor::commandFlag() const noexcept {
  switch (value_) {
    case backupPassphrase:
      return "--backup-passphrase";
    case recoveryKey:
      return "--recovery-key";
  }
  return {};
}

VorlakenRecoveryCredentialSession::VorlakenRecoveryCredentialSession(
    VorlakenRecoveryAppFactor factor, std::span<const std::uint8_t> credential)
    : factor_(factor), credential_(VorlakenRecoverySecretBuffer::copyOf(credential)) {}

VorlakenRecoveryCredentialSession::~VorlakenRecoveryCredentialSession() { invalidate(); }

std::optional<VorlakenRecoverySecretBuffer> VorlakenRecoveryCredentialSession::credential(
    VorlakenRecoveryAppFactor factor) const {
  const std::lock_guard guard(lock_);
  if (factor != factor_ || credential_.empty()) {
    return std::nullopt;
  }
  // The copy is made before the guard releases the lock, so a wipe on another thread can not run
  // halfway through it.
  return credential_.copy();
}

bool VorlakenRecoveryCredentialSession::containsCredential(VorlakenRecoveryAppFactor factor) const {
  const std::lock_guard guard(lock_);
  return factor == factor_ && !credential_.empty();
}

void VorlakenRecoveryCredentialSession::invalidate() noexcept {
  const std::lock_guard guard(lock_);
  credential_.wipe();
}

}  // namespace vorlaken
