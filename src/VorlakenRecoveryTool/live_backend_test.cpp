#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryTool/recovery_tool_backend.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using testkit::sequentialBytes;

VorlakenRecoverySnapshotPreflightV1 preflight(std::uint8_t first, bool tip,
                                              VorlakenRecoveryPayloadFileEvidenceV1 evidence) {
  return VorlakenRecoverySnapshotPreflightV1(
      sequentialBytes(first, 16), sequentialBytes(0xa0, 16), -5, 7, first, tip,
      VorlakenBackupManifestCountsV1(1, 2, 3, 4, 5, 6, 7), 100, 200, evidence);
}

VorlakenRecoveryPackageInspectionV1 inspection(VorlakenRecoveryBranchDispositionV1 disposition,
                                               VorlakenRecoveryPortableFactorV1 factor) {
  const auto root = preflight(0x10, false, {1, 1, 0, 0, 0});
  const auto tip = preflight(0x20, true, {4, 1, 1, 1, 1});
  return VorlakenRecoveryPackageInspectionV1(
      sequentialBytes(0, 16), sequentialBytes(0x50, 16), "com.vorlaken.backup.v1", 1, factor,
      std::move(disposition),
      {VorlakenRecoveryPreservedBranchV1(tip.commitIdentifier(), {root, tip})}, {root, tip}, 2, 1,
      7, sequentialBytes(0x60, 32));
}

RecoveryToolSnapshot toolSnapshot(std::uint8_t first, bool tip,
                                  RecoveryToolPayloadEvidence evidence) {
  // Counts skip the payload-key count: payloadKey 1, item 2, resource 3, folder 4, album 5,
  // membership 6, tombstone 7.
  return RecoveryToolSnapshot{
      .commitIdentifier = sequentialBytes(first, 16),
      .createdAtUTCMilliseconds = -5,
      .writerEpoch = 7,
      .generation = first,
      .isRetainedTip = tip,
      .itemCount = 2,
      .resourceCount = 3,
      .folderCount = 4,
      .albumCount = 5,
      .membershipCount = 6,
      .tombstoneCount = 7,
      .logicalPlaintextByteCount = 100,
      .encryptedPayloadByteCount = 200,
      .payloadFileEvidence = evidence,
  };
}

TEST(LiveBackend, ToolInspectionCopiesWhatTheDocumentsShow) {
  const RecoveryToolInspection expected{
      .packageIdentifier = sequentialBytes(0, 16),
      .formatIdentifier = "com.vorlaken.backup.v1",
      .formatVersion = 1,
      .unlockedFactor = VorlakenRecoveryToolCredentialFactorV1::recoveryKey,
      .branchDisposition = RecoveryToolBranchDisposition::singleBranch(),
      .branches = {{sequentialBytes(0x20, 16),
                    {sequentialBytes(0x10, 16), sequentialBytes(0x20, 16)}}},
      .snapshots = {toolSnapshot(0x10, false, {1, 1, 0, 0, 0}),
                    toolSnapshot(0x20, true, {4, 1, 1, 1, 1})},
      .authenticatedCommitCount = 2,
      .authenticatedHeadCount = 1,
      .maximumWriterEpoch = 7,
  };
  EXPECT_EQ(
      LiveBackend::toolInspection(inspection(VorlakenRecoveryBranchDispositionV1::singleBranch(),
                                             VorlakenRecoveryPortableFactorV1::recoveryKey)),
      expected);
}

TEST(LiveBackend, ToolInspectionMirrorsEveryDispositionAndFactor) {
  using Disposition = VorlakenRecoveryBranchDispositionV1;
  const std::vector<std::pair<Disposition, RecoveryToolBranchDisposition>> dispositions{
      {Disposition::canonicalizedBranches(sequentialBytes(0x20, 16)),
       RecoveryToolBranchDisposition::canonicalizedBranches(sequentialBytes(0x20, 16))},
      {Disposition::noPublishedHead(), RecoveryToolBranchDisposition::noPublishedHead()},
      {Disposition::singleBranch(), RecoveryToolBranchDisposition::singleBranch()},
      {Disposition::unresolvedFork(), RecoveryToolBranchDisposition::unresolvedFork()},
  };
  for (const auto& [disposition, expected] : dispositions) {
    EXPECT_EQ(LiveBackend::toolInspection(
                  inspection(disposition, VorlakenRecoveryPortableFactorV1::backupPassphrase))
                  .branchDisposition,
              expected);
  }
  EXPECT_EQ(
      LiveBackend::toolInspection(inspection(Disposition::singleBranch(),
                                             VorlakenRecoveryPortableFactorV1::backupPassphrase))
          .unlockedFactor,
      VorlakenRecoveryToolCredentialFactorV1::backupPassphrase);
}

}  // namespace
}  // namespace vorlaken
