#include <new>
#include <string_view>

#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"
#include "VorlakenRecoveryTool/recovery_tool_backend.h"
#include "VorlakenRecoveryTool/recovery_tool_error.h"

#include "inspector_entry_points.h"
#include "recovery_tool_unavailable.h"

namespace vorlaken {

namespace {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF. Checked in place, so the credential is not copied.
bool isWellFormedUTF8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t index = 0;
  while (index < bytes.size()) {
    const std::uint8_t lead = bytes[index];
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead <= 0x7f) {
      length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      low = lead == 0xe0 ? 0xa0 : 0x80;
      high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      low = lead == 0xf0 ? 0x90 : 0x80;
      high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
      return false;
    }
    if (bytes.size() - index < length) {
      return false;
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
      const std::uint8_t continuation = bytes[index + offset];
      const std::uint8_t minimum = offset == 1 ? low : 0x80;
      const std::uint8_t maximum = offset == 1 ? high : 0xbf;
      if (continuation < minimum || continuation > maximum) {
        return false;
      }
    }
    index += length;
  }
  return true;
}

VorlakenRecoveryToolCredentialFactorV1 toolFactor(VorlakenRecoveryPortableFactorV1 factor) {
  switch (factor) {
    case VorlakenRecoveryPortableFactorV1::backupPassphrase:
      return VorlakenRecoveryToolCredentialFactorV1::backupPassphrase;
    case VorlakenRecoveryPortableFactorV1::recoveryKey:
      return VorlakenRecoveryToolCredentialFactorV1::recoveryKey;
  }
  return VorlakenRecoveryToolCredentialFactorV1::backupPassphrase;
}

RecoveryToolBranchDisposition toolDisposition(
    const VorlakenRecoveryBranchDispositionV1& disposition) {
  using Kind = VorlakenRecoveryBranchDispositionV1::Kind;
  switch (disposition.kind()) {
    case Kind::canonicalizedBranches:
      return RecoveryToolBranchDisposition::canonicalizedBranches(
          disposition.canonicalTipIdentifier());
    case Kind::noPublishedHead:
      return RecoveryToolBranchDisposition::noPublishedHead();
    case Kind::singleBranch:
      return RecoveryToolBranchDisposition::singleBranch();
    case Kind::unresolvedFork:
      return RecoveryToolBranchDisposition::unresolvedFork();
  }
  return RecoveryToolBranchDisposition::unresolvedFork();
}

RecoveryToolSnapshot toolSnapshot(const VorlakenRecoverySnapshotPreflightV1& preflight) {
  const auto& counts = preflight.counts();
  const auto& evidence = preflight.payloadFileEvidence();
  return RecoveryToolSnapshot{
      .commitIdentifier = preflight.commitIdentifier(),
      .createdAtUTCMilliseconds = preflight.createdAtUTCMilliseconds(),
      .writerEpoch = preflight.writerEpoch(),
      .generation = preflight.generation(),
      .isRetainedTip = preflight.isRetainedTip(),
      .itemCount = counts.itemCount(),
      .resourceCount = counts.resourceCount(),
      .folderCount = counts.folderCount(),
      .albumCount = counts.albumCount(),
      .membershipCount = counts.membershipCount(),
      .tombstoneCount = counts.tombstoneCount(),
      .logicalPlaintextByteCount = preflight.logicalPlaintextByteCount(),
      .encryptedPayloadByteCount = preflight.encryptedPayloadByteCount(),
      .payloadFileEvidence =
          RecoveryToolPayloadEvidence{
              .requiredFileCount = evidence.requiredFileCount(),
              .matchingFileCount = evidence.matchingFileCount(),
              .missingFileCount = evidence.missingFileCount(),
              .mismatchedFileCount = evidence.mismatchedFileCount(),
              .unreadableFileCount = evidence.unreadableFileCount(),
          },
  };
}

}  // namespace

RecoveryToolInspection LiveBackend::inspect(const std::filesystem::path& packageURL,
                                            VorlakenRecoveryToolCredentialFactorV1 factor,
                                            std::span<const std::uint8_t> credential) const {
  switch (factor) {
    case VorlakenRecoveryToolCredentialFactorV1::recoveryKey: {
      // SecretKey32 zeroes the entropy on every path out of this scope.
      const SecretKey32 entropy = recoveryKey(credential);
      return toolInspection(
          LiveBackendInspector::inspectWithRecoveryKey(packageURL, entropy.bytes()));
    }
    case VorlakenRecoveryToolCredentialFactorV1::backupPassphrase:
      // The passphrase bytes go to the inspector as they are, never decoded as text; they are
      // borrowed, not copied, so the caller's one buffer is the only one to zero.
      return toolInspection(
          LiveBackendInspector::inspectWithBackupPassphrase(packageURL, credential));
  }
  throw RecoveryToolOperationUnavailable();
}

VorlakenRecoveryExportResultV1 LiveBackend::exportSnapshot(
    const std::filesystem::path& packageURL, VorlakenRecoveryToolCredentialFactorV1 factor,
    std::span<const std::uint8_t> credential,
    std::span<const std::uint8_t> selectedCommitIdentifier,
    const std::filesystem::path& destinationURL,
    VorlakenRecoveryExportInterruption* interruption) const {
  switch (factor) {
    case VorlakenRecoveryToolCredentialFactorV1::recoveryKey: {
      // Turned into entropy once more; SecretKey32 zeroes it on every path out of this scope.
      const SecretKey32 entropy = recoveryKey(credential);
      return VorlakenRecoveryExporterV1::exportWithRecoveryKey(
          packageURL, entropy.bytes(), selectedCommitIdentifier, destinationURL, interruption);
    }
    case VorlakenRecoveryToolCredentialFactorV1::backupPassphrase:
      // Borrowed as they are, never decoded as text; the caller's buffer is the one to zero.
      return VorlakenRecoveryExporterV1::exportWithBackupPassphrase(
          packageURL, credential, selectedCommitIdentifier, destinationURL, interruption);
  }
  throw RecoveryToolOperationUnavailable();
}

SecretKey32 LiveBackend::recoveryKey(std::span<const std::uint8_t> credential) {
  if (!isWellFormedUTF8(credential)) {
    throw RecoveryToolBackendError(RecoveryToolBackendError::Code::invalidCredential);
  }
  try {
    // The mnemonic normalises the text itself (case, white space, compatibility forms); the
    // bytes are never trimmed here.
    return VorlakenRecoveryKeyMnemonicV1::entropy(
        std::string_view(reinterpret_cast<const char*>(credential.data()), credential.size()));
  } catch (const VorlakenRecoveryKeyMnemonicV1Error& error) {
    // A word list that is missing or altered is a fault of this installation: telling the person
    // that their key is invalid would send them looking for another one.
    if (error.code() == VorlakenRecoveryKeyMnemonicV1ErrorCode::invalidWordList) {
      throw RecoveryToolOperationUnavailable();
    }
    throw RecoveryToolBackendError(RecoveryToolBackendError::Code::invalidCredential);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Which word or which check failed is not for the person at the prompt: one refusal.
    throw RecoveryToolBackendError(RecoveryToolBackendError::Code::invalidCredential);
  }
}

RecoveryToolInspection LiveBackend::toolInspection(
    const VorlakenRecoveryPackageInspectionV1& inspection) {
  std::vector<RecoveryToolBranch> branches;
  for (const auto& preserved : inspection.preservedBranches()) {
    RecoveryToolBranch branch{.tipCommitIdentifier = preserved.tipCommitIdentifier(),
                              .commitIdentifiers = {}};
    for (const auto& preflight : preserved.snapshots()) {
      branch.commitIdentifiers.push_back(preflight.commitIdentifier());
    }
    branches.push_back(std::move(branch));
  }
  std::vector<RecoveryToolSnapshot> snapshots;
  for (const auto& preflight : inspection.authenticatedSnapshots()) {
    snapshots.push_back(toolSnapshot(preflight));
  }
  return RecoveryToolInspection{
      .packageIdentifier = inspection.packageIdentifier(),
      .formatIdentifier = inspection.formatIdentifier(),
      .formatVersion = inspection.formatVersion(),
      .unlockedFactor = toolFactor(inspection.unlockedFactor()),
      .branchDisposition = toolDisposition(inspection.branchDisposition()),
      .branches = std::move(branches),
      .snapshots = std::move(snapshots),
      .authenticatedCommitCount = inspection.authenticatedCommitCount(),
      .authenticatedHeadCount = inspection.authenticatedHeadCount(),
      .maximumWriterEpoch = inspection.maximumWriterEpoch(),
  };
}

}  // namespace vorlaken
