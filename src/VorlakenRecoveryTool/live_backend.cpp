#include "VorlakenRecoveryTool/recovery_tool_backend.h"

#include "recovery_tool_unavailable.h"

namespace vorlaken {

RecoveryToolInspection LiveBackend::inspect(const std::filesystem::path& /*packageURL*/,
                                            VorlakenRecoveryToolCredentialFactorV1 /*factor*/,
                                            std::span<const std::uint8_t> /*credential*/) const {
  throw RecoveryToolOperationUnavailable();
}

SecretKey32 LiveBackend::recoveryKey(std::span<const std::uint8_t> /*credential*/) {
  throw RecoveryToolOperationUnavailable();
}

}  // namespace vorlaken
