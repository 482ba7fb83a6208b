#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The error of the commit-graph scan. No case carries a value.
enum class VorlakenBackupCommitGraphV1ErrorCode : std::uint8_t {
  // An identifier given twice among the commits, or twice among the heads.
  duplicateIdentifier,
  // An authenticated wrapper whose reference and record name different identifiers.
  invalidAuthenticatedRecord,
  // More than 20,000 commits or more than 20,000 heads.
  recordLimitExceeded,
  // A parent, acknowledged tip or head target that is not exactly one of the given commits.
  missingReference,
  // A commit that breaks a generation, writer-epoch or acknowledgement rule.
  invalidLineage,
  // A commit that no walk from a root reaches, or a walk that meets a commit twice.
  cyclicGraph,
};

class VorlakenBackupCommitGraphV1Error final
    : public VorlakenCodedError<VorlakenBackupCommitGraphV1Error,
                                VorlakenBackupCommitGraphV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// A commit together with the reference of the frame it was opened from.
class VorlakenAuthenticatedBackupCommitV1 {
 public:
  // Throws VorlakenBackupCommitGraphV1Error(invalidAuthenticatedRecord) when the reference names
  // another identifier than the commit.
  VorlakenAuthenticatedBackupCommitV1(VorlakenBackupArtifactReferenceV1 reference,
                                      VorlakenBackupCommitV1 commit);

  const VorlakenBackupArtifactReferenceV1& reference() const noexcept { return reference_; }
  const VorlakenBackupCommitV1& commit() const noexcept { return commit_; }

  friend bool operator==(const VorlakenAuthenticatedBackupCommitV1&,
                         const VorlakenAuthenticatedBackupCommitV1&) = default;

 private:
  VorlakenBackupArtifactReferenceV1 reference_;
  VorlakenBackupCommitV1 commit_;
};

// A head together with the reference of the frame it was opened from.
class VorlakenAuthenticatedBackupHeadV1 {
 public:
  // Throws VorlakenBackupCommitGraphV1Error(invalidAuthenticatedRecord) when the reference names
  // another identifier than the head.
  VorlakenAuthenticatedBackupHeadV1(VorlakenBackupArtifactReferenceV1 reference,
                                    VorlakenBackupHeadV1 head);

  const VorlakenBackupArtifactReferenceV1& reference() const noexcept { return reference_; }
  const VorlakenBackupHeadV1& head() const noexcept { return head_; }

  friend bool operator==(const VorlakenAuthenticatedBackupHeadV1&,
                         const VorlakenAuthenticatedBackupHeadV1&) = default;

 private:
  VorlakenBackupArtifactReferenceV1 reference_;
  VorlakenBackupHeadV1 head_;
};

// One branch tip: a published commit that no other published commit descends from.
class VorlakenBackupCommitGraphTipV1 {
 public:
  explicit VorlakenBackupCommitGraphTipV1(const VorlakenAuthenticatedBackupCommitV1& commit)
      : reference_(commit.reference()), commit_(commit.commit()) {}

  const VorlakenBackupArtifactReferenceV1& reference() const noexcept { return reference_; }
  const VorlakenBackupCommitV1& commit() const noexcept { return commit_; }

  friend bool operator==(const VorlakenBackupCommitGraphTipV1&,
                         const VorlakenBackupCommitGraphTipV1&) = default;

 private:
  VorlakenBackupArtifactReferenceV1 reference_;
  VorlakenBackupCommitV1 commit_;
};

// Whether a package may be written: `writable` with its one canonical tip (none when no head is
// published), or `readOnlyFork` with every tip when two or more remain and not exactly one of
// them acknowledges all the others.
class VorlakenBackupCommitGraphAccessStateV1 {
 public:
  enum class Kind : std::uint8_t { writable, readOnlyFork };

  static VorlakenBackupCommitGraphAccessStateV1 writable(
      std::optional<VorlakenBackupCommitGraphTipV1> canonicalTip) {
    return VorlakenBackupCommitGraphAccessStateV1(Kind::writable, std::move(canonicalTip), {});
  }
  static VorlakenBackupCommitGraphAccessStateV1 readOnlyFork(
      std::vector<VorlakenBackupCommitGraphTipV1> tips) {
    return VorlakenBackupCommitGraphAccessStateV1(Kind::readOnlyFork, std::nullopt,
                                                  std::move(tips));
  }

  Kind kind() const noexcept { return kind_; }
  // The canonical tip of a writable graph; always empty for a fork.
  const std::optional<VorlakenBackupCommitGraphTipV1>& canonicalTip() const noexcept {
    return canonicalTip_;
  }
  // The tips of a fork, in ascending identifier order; always empty for a writable graph.
  const std::vector<VorlakenBackupCommitGraphTipV1>& tips() const noexcept { return tips_; }

  friend bool operator==(const VorlakenBackupCommitGraphAccessStateV1&,
                         const VorlakenBackupCommitGraphAccessStateV1&) = default;

 private:
  VorlakenBackupCommitGraphAccessStateV1(Kind kind,
                                         std::optional<VorlakenBackupCommitGraphTipV1> canonicalTip,
                                         std::vector<VorlakenBackupCommitGraphTipV1> tips)
      : kind_(kind), canonicalTip_(std::move(canonicalTip)), tips_(std::move(tips)) {}

  Kind kind_;
  std::optional<VorlakenBackupCommitGraphTipV1> canonicalTip_;
  std::vector<VorlakenBackupCommitGraphTipV1> tips_;
};

// The result of a scan.
class VorlakenBackupCommitGraphScanV1 {
 public:
  VorlakenBackupCommitGraphScanV1(VorlakenBackupCommitGraphAccessStateV1 accessState,
                                  std::vector<VorlakenBackupCommitGraphTipV1> retainedTips,
                                  std::set<std::vector<std::uint8_t>> validCommitIdentifiers,
                                  std::uint64_t maximumWriterEpoch)
      : accessState_(std::move(accessState)),
        retainedTips_(std::move(retainedTips)),
        validCommitIdentifiers_(std::move(validCommitIdentifiers)),
        maximumWriterEpoch_(maximumWriterEpoch) {}

  const VorlakenBackupCommitGraphAccessStateV1& accessState() const noexcept {
    return accessState_;
  }
  // Every maximal published commit, in ascending identifier order, whatever the access state.
  const std::vector<VorlakenBackupCommitGraphTipV1>& retainedTips() const noexcept {
    return retainedTips_;
  }
  // The identifiers of all commits given to the scan (each passed every rule).
  const std::set<std::vector<std::uint8_t>>& validCommitIdentifiers() const noexcept {
    return validCommitIdentifiers_;
  }
  // The highest writer epoch of all commits; 0 when there are none.
  std::uint64_t maximumWriterEpoch() const noexcept { return maximumWriterEpoch_; }

  friend bool operator==(const VorlakenBackupCommitGraphScanV1&,
                         const VorlakenBackupCommitGraphScanV1&) = default;

 private:
  VorlakenBackupCommitGraphAccessStateV1 accessState_;
  std::vector<VorlakenBackupCommitGraphTipV1> retainedTips_;
  std::set<std::vector<std::uint8_t>> validCommitIdentifiers_;
  std::uint64_t maximumWriterEpoch_;
};

// The commit-graph scan: proves that authenticated commits and heads form a well-formed commit
// forest whose lineage obeys the writer-epoch and generation rules, and decides the access state.
namespace VorlakenBackupCommitGraphV1 {

inline constexpr std::int64_t maximumCommitCount = 20'000;
inline constexpr std::int64_t maximumHeadCount = 20'000;

// Takes every commit and head a reader could open and authenticate, in any order; the result
// does not depend on the order. Throws VorlakenBackupCommitGraphV1Error, the first failing step
// deciding: recordLimitExceeded (more than 20,000 commits or heads), duplicateIdentifier (among
// the commits, then among the heads), missingReference (a parent, acknowledged tip or head target
// that does not equal a given commit's reference in all five fields), cyclicGraph, then
// invalidLineage. The walks use explicit stacks, so a chain of 20,000 commits needs no deep
// call stack.
VorlakenBackupCommitGraphScanV1 scan(std::span<const VorlakenAuthenticatedBackupCommitV1> commits,
                                     std::span<const VorlakenAuthenticatedBackupHeadV1> heads);

}  // namespace VorlakenBackupCommitGraphV1

}  // namespace vorlaken
