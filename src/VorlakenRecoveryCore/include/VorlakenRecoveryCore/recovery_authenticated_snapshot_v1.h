#pragma once

#include <vector>

#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"

namespace vorlaken {

// One commit whose whole chain (commit, snapshot, manifest root, sections, records and their
// semantic summary) has been authenticated and linked, with every manifest record: sections in
// the order the manifest root lists them, records within a section in stored order. What the
// exporter restores from; only the inspector makes one.
class VorlakenRecoveryAuthenticatedSnapshotV1 {
 public:
  VorlakenRecoveryAuthenticatedSnapshotV1(VorlakenAuthenticatedBackupCommitV1 authenticatedCommit,
                                          VorlakenBackupSnapshotV1 snapshot,
                                          std::vector<VorlakenBackupManifestRecordV1> records)
      : authenticatedCommit_(std::move(authenticatedCommit)),
        snapshot_(std::move(snapshot)),
        records_(std::move(records)) {}

  const VorlakenAuthenticatedBackupCommitV1& authenticatedCommit() const noexcept {
    return authenticatedCommit_;
  }
  const VorlakenBackupSnapshotV1& snapshot() const noexcept { return snapshot_; }
  const std::vector<VorlakenBackupManifestRecordV1>& records() const noexcept { return records_; }

 private:
  VorlakenAuthenticatedBackupCommitV1 authenticatedCommit_;
  VorlakenBackupSnapshotV1 snapshot_;
  std::vector<VorlakenBackupManifestRecordV1> records_;
};

}  // namespace vorlaken
