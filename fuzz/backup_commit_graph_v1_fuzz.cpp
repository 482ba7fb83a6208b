// The commit-graph scan over decoded commits and heads. Input parts: record plaintexts, each
// decoded as a commit or else as a head (parts that are neither are left out), referenced by
// syntheticReference. The scan promises a result that does not depend on the order of its
// inputs, so it runs again on the reversed lists and must give the same result or error.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"

#include "backup_graph_codec_v1.h"
#include "fuzz_support.h"
#include "synthetic_reference.h"

using namespace vorlaken;

namespace {

struct Outcome {
  std::optional<VorlakenBackupCommitGraphScanV1> scan;
  std::optional<VorlakenBackupCommitGraphV1ErrorCode> error;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome scanOutcome(std::span<const VorlakenAuthenticatedBackupCommitV1> commits,
                    std::span<const VorlakenAuthenticatedBackupHeadV1> heads) {
  try {
    return {VorlakenBackupCommitGraphV1::scan(commits, heads), std::nullopt};
  } catch (const VorlakenBackupCommitGraphV1Error& error) {
    return {std::nullopt, error.code()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<VorlakenAuthenticatedBackupCommitV1> commits;
  std::vector<VorlakenAuthenticatedBackupHeadV1> heads;
  for (const auto part : fuzz::splitParts(std::span(data, size))) {
    try {
      auto commit = VorlakenBackupGraphV1::decodeCommit(part);
      auto reference = fuzz::syntheticReference(commit.identifier());
      commits.emplace_back(std::move(reference), std::move(commit));
      continue;
    } catch (const VorlakenError&) {
    }
    try {
      auto head = VorlakenBackupGraphV1::decodeHead(part);
      auto reference = fuzz::syntheticReference(head.identifier());
      heads.emplace_back(std::move(reference), std::move(head));
    } catch (const VorlakenError&) {
    }
  }
  const auto outcome = scanOutcome(commits, heads);
  std::reverse(commits.begin(), commits.end());
  std::reverse(heads.begin(), heads.end());
  if (scanOutcome(commits, heads) != outcome) {
    fuzz::propertyBroken("the commit-graph scan does not depend on the order of its inputs");
  }
  return 0;
}
