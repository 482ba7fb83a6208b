#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "VorlakenRecoveryCore/backup_key_envelope_set_reader_v1.h"
#include "VorlakenRecoveryCore/recovery_authenticated_snapshot_v1.h"
#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"

namespace vorlaken {

// The read-only inspector of a backup package. It unlocks the package master key, authenticates
// every commit and head file, lets the commit-graph scan judge the graph, authenticates every
// commit's snapshot, manifest root, sections and records, hashes every payload file the
// snapshots require, and reports what it found. It never writes to the package and keeps nothing
// between calls.
//
// Every operation throws VorlakenRecoveryPackageInspectorV1Error and nothing else:
//   invalidPackage         the directory is not a package for read-only recovery, or its
//                          key-envelope file is missing, unreadable, invalid or of another package;
//   unlockFailed           the credential opens no active envelope of its factor;
//   packageUnavailable     a graph file or the commits or heads directory cannot be read for a
//                          reason other than absence, a symbolic link or too many entries;
//   resourceLimitExceeded  more than 20,000 commit or head files, or the manifest budget
//                          (limits) spent;
//   integrityFailure       anything that fails authentication or consistency.
// Damaged, missing or replaced payload files never fail an inspection: they are counted in each
// snapshot's payload-file evidence.
//
// Every read is bounded before it happens: listings stop at 20,000 names, commit and head files
// at 66,560 bytes, snapshot, manifest root and section files at the frame sizes their references
// declare and at 66,560, 2,098,176 and 8,389,632 bytes. Payload files are hashed in reads of
// 1 MiB, each once per inspection. The order of every returned list is fixed, so an unchanged
// package always gives an equal inspection.
namespace VorlakenRecoveryPackageInspectorV1 {

// Opens the package and its key-envelope set (invalidPackage), unlocks the package master key
// with the passphrase (unlockFailed), inspects, and zeroes the key on every path. The passphrase
// bytes are borrowed and never copied; the caller zeroes them.
VorlakenRecoveryPackageInspectionV1 inspectWithBackupPassphrase(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> passphrase,
    const VorlakenRecoveryInspectionLimitsV1& limits =
        VorlakenRecoveryInspectionLimitsV1::production);

// The same with the 32 bytes of recovery-key entropy.
VorlakenRecoveryPackageInspectionV1 inspectWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t, 32> recoveryKey,
    const VorlakenRecoveryInspectionLimitsV1& limits =
        VorlakenRecoveryInspectionLimitsV1::production);

// Inspects a package already opened and unlocked by the caller, who owns and zeroes `bpmk`;
// `factor` is only reported.
VorlakenRecoveryPackageInspectionV1 inspect(const VorlakenBackupKeyEnvelopeSetReaderV1& reader,
                                            std::span<const std::uint8_t, 32> bpmk,
                                            VorlakenRecoveryPortableFactorV1 factor,
                                            const VorlakenRecoveryInspectionLimitsV1& limits =
                                                VorlakenRecoveryInspectionLimitsV1::production);

// Authenticates the content of the commit `commitIdentifier` again, keeping its records, under
// the production limits. Every commit file is opened (a damaged one fails the call); heads are
// not read and the graph is not scanned; payload files are not examined. A commit identifier
// that names no commit file, whatever its length, is an integrityFailure.
VorlakenRecoveryAuthenticatedSnapshotV1 authenticatedSnapshot(
    std::span<const std::uint8_t> commitIdentifier,
    const VorlakenBackupKeyEnvelopeSetReaderV1& reader, std::span<const std::uint8_t, 32> bpmk);

// Opens the package read-only and reads its key-envelope set; any failure is invalidPackage.
VorlakenBackupKeyEnvelopeSetReaderV1 openEnvelopeReader(const std::filesystem::path& packageURL);

}  // namespace VorlakenRecoveryPackageInspectorV1

}  // namespace vorlaken
