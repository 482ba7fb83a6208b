/*
 * Maps credential factors to fixed text and back; the reverse lookup compares against the forward
 * mapping, so the two directions cannot drift apart.
 */
#include "VorlakenRecoveryTool/recovery_tool_credential.h"

namespace vorlaken {

std::string_view rawValue(VorlakenRecoveryToolCredentialFactorV1 factor) noexcept {
  switch (factor) {
    case VorlakenRecoveryToolCredentialFactorV1::backupPassphrase:
      return "backup-passphrase";
    case VorlakenRecoveryToolCredentialFactorV1::recoveryKey:
      return "recovery-key";
  }
  return {};
}

std::optional<VorlakenRecoveryToolCredentialFactorV1> credentialFactorFromRawValue(
    std::string_view text) noexcept {
  // A factor missing from this list parses to nullopt even when rawValue has text for it.
  for (const auto factor : {VorlakenRecoveryToolCredentialFactorV1::backupPassphrase,
                            VorlakenRecoveryToolCredentialFactorV1::recoveryKey}) {
    if (text == rawValue(factor)) {
      return factor;
    }
  }
  return std::nullopt;
}

}  // namespace vorlaken
