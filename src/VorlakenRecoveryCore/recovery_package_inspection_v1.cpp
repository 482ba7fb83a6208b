/*
 * Builds the values that describe an inspected recovery package: its snapshots, its preserved
 * branches, how the branches were settled, and the inspection that holds them all. The
 * constructors take vectors by value, move them into members and then assert sizes and order, so a
 * debug build stops at a malformed value while a release build stores it as given. Branch
 * dispositions are made by named factories, of which canonicalizedBranches is the one that carries
 * an identifier. Error codes are turned into fixed names.
 */
#include "VorlakenRecoveryCore/recovery_package_inspection_v1.h"

#include <cassert>

namespace vorlaken {

namespace {

// Read only by the asserts, which a release build leaves out.
[[maybe_unused]] constexpr std::size_t identifierByteCount = 16;
// The length of a SHA-256 digest: 256 bits are 32 bytes.
[[maybe_unused]] constexpr std::size_t digestByteCount = 32;

}  // namespace

VorlakenRecoverySnapshotPreflightV1::VorlakenRecoverySnapshotPreflightV1(
    std::vector<std::uint8_t> commitIdentifier, std::vector<std::uint8_t> snapshotIdentifier,
    std::int64_t createdAtUTCMilliseconds, std::uint64_t writerEpoch, std::uint64_t generation,
    bool isRetainedTip, VorlakenBackupManifestCountsV1 counts,
    std::uint64_t logicalPlaintextByteCount, std::uint64_t encryptedPayloadByteCount,
    VorlakenRecoveryPayloadFileEvidenceV1 payloadFileEvidence)
    : commitIdentifier_(std::move(commitIdentifier)),
      snapshotIdentifier_(std::move(snapshotIdentifier)),
      createdAtUTCMilliseconds_(createdAtUTCMilliseconds),
      writerEpoch_(writerEpoch),
      generation_(generation),
      isRetainedTip_(isRetainedTip),
      counts_(counts),
      logicalPlaintextByteCount_(logicalPlaintextByteCount),
      encryptedPayloadByteCount_(encryptedPayloadByteCount),
      payloadFileEvidence_(payloadFileEvidence) {
  // The asserts read the members, because the parameters were moved from in the initializer list
  // and no longer hold the identifiers.
  assert(commitIdentifier_.size() == identifierByteCount);
  assert(snapshotIdentifier_.size() == identifierByteCount);
}

VorlakenRecoveryPreservedBranchV1::VorlakenRecoveryPreservedBranchV1(
    std::vector<std::uint8_t> tipCommitIdentifier,
    std::vector<VorlakenRecoverySnapshotPreflightV1> snapshots)
    : tipCommitIdentifier_(std::move(tipCommitIdentifier)), snapshots_(std::move(snapshots)) {
  assert(tipCommitIdentifier_.size() == identifierByteCount);
  // The list must end at the tip: for tip C the order A, B, C passes and C, B, A does not. The
  // emptiness test has to come first, since back() on an empty vector is undefined.
  assert(!snapshots_.empty() && snapshots_.back().commitIdentifier() == tipCommitIdentifier_);
}

VorlakenRecoveryBranchDispositionV1 VorlakenRecoveryBranchDispositionV1::canonicalizedBranches(
    std::vector<std::uint8_t> canonicalTipIdentifier) {
  // Here the parameter itself is checked, so the assert must stay above the std::move that gives
  // it away.
  assert(canonicalTipIdentifier.size() == identifierByteCount);
  return VorlakenRecoveryBranchDispositionV1(Kind::canonicalizedBranches,
                                             std::move(canonicalTipIdentifier));
}

// An empty identifier stands for having no canonical tip. An empty vector needs no allocation,
// which lets this factory and the two below be noexcept.
VorlakenRecoveryBranchDispositionV1
VorlakenRecoveryBranchDispositionV1::noPublishedHead() noexcept {
  return VorlakenRecoveryBranchDispositionV1(Kind::noPublishedHead, {});
}

VorlakenRecoveryBranchDispositionV1 VorlakenRecoveryBranchDispositionV1::singleBranch() noexcept {
  return VorlakenRecoveryBranchDispositionV1(Kind::singleBranch, {});
}

VorlakenRecoveryBranchDispositionV1 VorlakenRecoveryBranchDispositionV1::unresolvedFork() noexcept {
  return VorlakenRecoveryBranchDispositionV1(Kind::unresolvedFork, {});
}

// Beyond the three lengths asserted below, nothing is compared here: that the counts, the lists
// and the disposition agree with each other is for the caller to ensure.
VorlakenRecoveryPackageInspectionV1::VorlakenRecoveryPackageInspectionV1(
    std::vector<std::uint8_t> packageIdentifier, std::vector<std::uint8_t> libraryDomainIdentifier,
    std::string formatIdentifier, std::uint64_t formatVersion,
    VorlakenRecoveryPortableFactorV1 unlockedFactor,
    VorlakenRecoveryBranchDispositionV1 branchDisposition,
    std::vector<VorlakenRecoveryPreservedBranchV1> preservedBranches,
    std::vector<VorlakenRecoverySnapshotPreflightV1> authenticatedSnapshots,
    std::int64_t authenticatedCommitCount, std::int64_t authenticatedHeadCount,
    std::uint64_t maximumWriterEpoch, std::vector<std::uint8_t> keyEnvelopeSetSHA256)
    : packageIdentifier_(std::move(packageIdentifier)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      formatIdentifier_(std::move(formatIdentifier)),
      formatVersion_(formatVersion),
      unlockedFactor_(unlockedFactor),
      branchDisposition_(std::move(branchDisposition)),
      preservedBranches_(std::move(preservedBranches)),
      authenticatedSnapshots_(std::move(authenticatedSnapshots)),
      authenticatedCommitCount_(authenticatedCommitCount),
      authenticatedHeadCount_(authenticatedHeadCount),
      maximumWriterEpoch_(maximumWriterEpoch),
      keyEnvelopeSetSHA256_(std::move(keyEnvelopeSetSHA256)) {
  assert(packageIdentifier_.size() == identifierByteCount);
  assert(libraryDomainIdentifier_.size() == identifierByteCount);
  assert(keyEnvelopeSetSHA256_.size() == digestByteCount);
}

// Returns string literals, which live as long as the program, so the caller neither frees nor
// copies them and no allocation can fail inside this noexcept function.
const char* VorlakenRecoveryPackageInspectorV1Error::nameOf(Code code) noexcept {
  // There is no default case, so compilers that check switches over enumerations can point out a
  // newly added code that has no name yet.
  switch (code) {
    case Code::invalidPackage:
      return "VorlakenRecoveryPackageInspectorV1Error.invalidPackage";
    case Code::unlockFailed:
      return "VorlakenRecoveryPackageInspectorV1Error.unlockFailed";
    case Code::packageUnavailable:
      return "VorlakenRecoveryPackageInspectorV1Error.packageUnavailable";
    case Code::resourceLimitExceeded:
      return "VorlakenRecoveryPackageInspectorV1Error.resourceLimitExceeded";
    case Code::integrityFailure:
      return "VorlakenRecoveryPackageInspectorV1Error.integrityFailure";
  }
  // Reached only by a value that matches no case, such as an integer cast to Code.
  return "VorlakenRecoveryPackageInspectorV1Error";
}

}  // namespace vorlaken
