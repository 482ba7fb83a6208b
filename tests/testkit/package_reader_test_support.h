#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenTestKit/test_package.h"

// The integration reader of the kit's tests: reopens a written package read-only and
// authenticates all of it through the system's own readers, from the credential alone, comparing
// everything with what the kit reported. Failures are reported as test failures.
namespace vorlaken::testkit {

// What the kit says it wrote, from its C++ result or from the summary make-test-package prints.
struct ReportedPackage {
  std::filesystem::path packageURL;
  std::vector<std::uint8_t> packageIdentifier;
  std::vector<std::uint8_t> libraryDomainIdentifier;
  std::vector<std::uint8_t> keyEnvelopesSHA256;
  std::optional<SecretBytes> passphrase;
  std::optional<SecretBytes> recoveryKeyPhrase;
  // The SHA-256 of every resource's bytes, by resource identifier.
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> resourceSHA256;
  // Paths relative to the package.
  std::set<std::string> snapshotAndManifestFiles;
  std::set<std::string> payloadFiles;
  std::set<std::string> commitAndHeadFiles;
};

ReportedPackage reportedPackage(const TestPackage& written);
// The passphrase is not part of the summary; it comes from the description.
ReportedPackage reportedPackage(const nlohmann::json& summary,
                                std::optional<std::string> passphrase);

struct ReadSnapshot {
  VorlakenBackupSnapshotV1 snapshot;
  VorlakenBackupManifestRootV1 root;
  std::vector<VorlakenBackupManifestRecordV1> records;
};

struct ReadPackage {
  std::optional<VorlakenBackupCommitGraphScanV1> scan;
  std::vector<VorlakenAuthenticatedBackupCommitV1> commits;
  std::vector<VorlakenAuthenticatedBackupHeadV1> heads;
  std::map<std::vector<std::uint8_t>, ReadSnapshot> snapshots;  // by snapshot identifier
  std::uint64_t sectionCount = 0;
  std::uint64_t packEntryCount = 0;  // opened, over all packs
  std::uint64_t chunkCount = 0;      // opened
  // The SHA-256 of every resource's bytes as read back, by resource identifier.
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> resourceSHA256;
};

// Unlocks with every credential the kit reported (each must give the same master key), then
// authenticates every head, commit, snapshot, manifest root, section and record, validates each
// manifest and compares its summary with its snapshot and root, and opens every pack entry and
// chunk. Use with ASSERT_NO_FATAL_FAILURE.
void readWrittenPackage(const ReportedPackage& reported, ReadPackage& read);

}  // namespace vorlaken::testkit
