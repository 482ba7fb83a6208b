// One inspection of an opened, unlocked package, its branches, and the re-authentication of one
// snapshot for the exporter.

#include <algorithm>
#include <new>
#include <set>
#include <string>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"

#include "recovery_package_inspector_v1_internal.h"

namespace vorlaken::VorlakenRecoveryPackageInspectorV1 {

namespace {

using Preflight = VorlakenRecoverySnapshotPreflightV1;
using Disposition = VorlakenRecoveryBranchDispositionV1;

// The order of the tests matters. A fork is reported before any tip is considered; next, a
// writable graph without a canonical tip has no published head. Only then does the number of
// retained tips decide: one gives a single branch, while several give canonicalizedBranches with
// the canonical tip's identifier.
Disposition branchDisposition(const VorlakenBackupCommitGraphScanV1& scan) {
  const auto& state = scan.accessState();
  switch (state.kind()) {
    case VorlakenBackupCommitGraphAccessStateV1::Kind::readOnlyFork:
      return Disposition::unresolvedFork();
    case VorlakenBackupCommitGraphAccessStateV1::Kind::writable:
      break;
  }
  if (!state.canonicalTip()) {
    return Disposition::noPublishedHead();
  }
  if (scan.retainedTips().size() == 1) {
    return Disposition::singleBranch();
  }
  return Disposition::canonicalizedBranches(state.canonicalTip()->reference().identifier());
}

// The inspection proper. Errors leave as they are; the public boundary maps them.
VorlakenRecoveryPackageInspectionV1 inspectUnmapped(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> envelopeSetSHA256, std::span<const std::uint8_t, 32> bpmk,
    VorlakenRecoveryPortableFactorV1 factor, const VorlakenRecoveryInspectionLimitsV1& limits,
    const VorlakenWorkerPool& pool) {
  // The scan takes all commits and heads together, so both directories are read and opened
  // completely before anything is concluded about branches.
  const auto commits = discoveredCommits(package, libraryDomainIdentifier, bpmk);
  const auto heads = discoveredHeads(package, libraryDomainIdentifier, bpmk);
  const auto scan = VorlakenBackupCommitGraphV1::scan(commits, heads);

  // One budget and one cache go through every authenticateContent call below, so the limits are
  // held against the inspection as a whole and not against each commit afresh.
  AuthenticationBudget budget(limits);
  SnapshotCache cache;
  std::map<Bytes, AuthenticatedContent> contents;
  std::set<Bytes> seenSnapshots;
  PayloadExpectations combinedExpectations;
  for (const auto& commit : commits) {
    // The content is authenticated before emplace can look at the key, so a repeated identifier is
    // noticed only afterwards. Records are not retained, because the inspection reports only
    // figures and evidence.
    const auto [stored, isNew] =
        contents.emplace(commit.reference().identifier(),
                         authenticateContent(commit, package, libraryDomainIdentifier, bpmk,
                                             /*retainRecords=*/false, cache, budget));
    // On a repeated key emplace keeps the earlier content and drops the new one. Failing here
    // prevents a commit from vanishing without notice.
    if (!isNew) {
      fail(ErrorCode::integrityFailure);
    }
    // A snapshot named by several commits is merged once; its expectations are its own.
    const auto& content = stored->second;
    if (seenSnapshots.insert(content.snapshot.identifier()).second) {
      mergePayloadExpectations(combinedExpectations, *content.payloadExpectations);
    }
  }

  // Payload files are observed in one pass over the merged expectations, which therefore must be
  // complete by now. The evidence for each snapshot is then derived from these shared
  // observations.
  const auto observations = observePayloadFiles(combinedExpectations, package, pool);

  // Collected as a set so that each commit below can be marked as a retained tip or not by its
  // identifier.
  std::set<Bytes> retainedTipIdentifiers;
  for (const auto& tip : scan.retainedTips()) {
    retainedTipIdentifiers.insert(tip.reference().identifier());
  }

  std::map<Bytes, VorlakenRecoveryPayloadFileEvidenceV1> evidenceBySnapshot;
  std::map<Bytes, Preflight> preflightsByCommit;
  for (const auto& [commitIdentifier, content] : contents) {
    const auto& commit = content.authenticatedCommit.commit();
    const auto& snapshot = content.snapshot;
    // Evidence depends on the snapshot and not on the commit. If two commits name one snapshot,
    // the first computes the evidence and the second finds it here.
    auto evidence = evidenceBySnapshot.find(snapshot.identifier());
    if (evidence == evidenceBySnapshot.end()) {
      evidence = evidenceBySnapshot
                     .emplace(snapshot.identifier(),
                              payloadFileEvidence(*content.payloadExpectations, observations))
                     .first;
    }
    // Joins three sources: epoch and generation from the commit, counts and sizes from the
    // snapshot, and the tip flag from the scan. The key is the commit, so a snapshot named twice
    // yields two preflights.
    preflightsByCommit.emplace(
        commitIdentifier,
        Preflight(commitIdentifier, snapshot.identifier(), snapshot.createdAtUTCMilliseconds(),
                  commit.writerEpoch(), commit.generation(),
                  retainedTipIdentifiers.contains(commitIdentifier), snapshot.counts(),
                  snapshot.logicalPlaintextByteCount(), snapshot.encryptedPayloadByteCount(),
                  evidence->second));
  }

  std::vector<Preflight> authenticatedSnapshots;
  authenticatedSnapshots.reserve(preflightsByCommit.size());
  // Walking the map yields ascending commit identifiers, which gives the list a stable order that
  // says nothing about age or parentage.
  for (const auto& [commitIdentifier, preflight] : preflightsByCommit) {
    authenticatedSnapshots.push_back(preflight);
  }

  std::vector<VorlakenRecoveryPreservedBranchV1> preservedBranches;
  preservedBranches.reserve(scan.retainedTips().size());
  // Branches keep the scan's order of tips. Histories may overlap: if B and C both have parent A,
  // the branches are A, B and A, C, with A in each.
  for (const auto& tip : scan.retainedTips()) {
    const auto& tipIdentifier = tip.reference().identifier();
    preservedBranches.emplace_back(tipIdentifier,
                                   lineage(tipIdentifier, contents, preflightsByCommit));
  }

  // The identifier and digest spans are copied into owned bytes, so the result does not depend on
  // the caller's buffers. The two counts are of opened commits and heads, not of branches.
  return VorlakenRecoveryPackageInspectionV1(
      package.header().packageIdentifier(),
      Bytes(libraryDomainIdentifier.begin(), libraryDomainIdentifier.end()),
      std::string(VorlakenBackupFormatV1::canonicalFormatIdentifier),
      VorlakenBackupFormatV1::formatVersion, factor, branchDisposition(scan),
      std::move(preservedBranches), std::move(authenticatedSnapshots),
      static_cast<std::int64_t>(commits.size()), static_cast<std::int64_t>(heads.size()),
      scan.maximumWriterEpoch(), Bytes(envelopeSetSHA256.begin(), envelopeSetSHA256.end()));
}

}  // namespace

// Follows parents from the tip to the root and returns the oldest first. For a tip C with parent B
// and grandparent A, it collects C, B, A and reverses that to A, B, C. Both maps must be keyed by
// commit identifier.
std::vector<Preflight> lineage(const Bytes& tipIdentifier,
                               const std::map<Bytes, AuthenticatedContent>& contents,
                               const std::map<Bytes, Preflight>& preflightsByCommit) {
  // The scan has already proven every parent present and the graph acyclic; the walk keeps its
  // own checks so that it stays finite and total whatever it is given.
  std::set<Bytes> visited;
  std::vector<Preflight> preflights;
  const Bytes* current = &tipIdentifier;
  while (true) {
    // Meeting a commit twice means a cycle: A to B and back to A fails on the third step instead
    // of looping for ever.
    if (!visited.insert(*current).second) {
      fail(ErrorCode::integrityFailure);
    }
    const auto content = contents.find(*current);
    const auto preflight = preflightsByCommit.find(*current);
    // A gap in either map fails the whole lineage, so a caller never takes a shortened history for
    // a complete one.
    if (content == contents.end() || preflight == preflightsByCommit.end()) {
      fail(ErrorCode::integrityFailure);
    }
    preflights.push_back(preflight->second);
    const auto& parent = content->second.authenticatedCommit.commit().parent();
    // A commit without a parent is the root, and reaching it is the only way to finish
    // successfully.
    if (!parent) {
      break;
    }
    current = &parent->identifier();
  }
  std::reverse(preflights.begin(), preflights.end());
  return preflights;
}

// Runs the inspection and narrows what can leave it to this module's Error, which carries a code,
// or std::bad_alloc.
VorlakenRecoveryPackageInspectionV1 inspectPackage(
    const VorlakenBackupPackageV1& package, std::span<const std::uint8_t> libraryDomainIdentifier,
    std::span<const std::uint8_t> envelopeSetSHA256, std::span<const std::uint8_t, 32> bpmk,
    VorlakenRecoveryPortableFactorV1 factor, const VorlakenRecoveryInspectionLimitsV1& limits,
    const VorlakenWorkerPool& pool) {
  try {
    return inspectUnmapped(package, libraryDomainIdentifier, envelopeSetSHA256, bpmk, factor,
                           limits, pool);
  } catch (const Error&) {
    // Must come before the catch-all, which would otherwise turn packageUnavailable and
    // resourceLimitExceeded into integrityFailure.
    throw;
  } catch (const VorlakenBackupCommitGraphV1Error& error) {
    // Too many records for the scan is a matter of size, so it keeps a code of its own; other scan
    // errors mean that the graph is inconsistent.
    if (error.code() == VorlakenBackupCommitGraphV1ErrorCode::recordLimitExceeded) {
      fail(ErrorCode::resourceLimitExceeded);
    }
    fail(ErrorCode::integrityFailure);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the package, so it must not be reported as damage.
    throw;
  } catch (...) {
    // A failed graph open, a refused directory or file name, a record that does not decode or a
    // manifest that fails its semantic validation: the package's content cannot be trusted.
    fail(ErrorCode::integrityFailure);
  }
}

// Starts again from the files rather than from an earlier inspection: it opens all commits, picks
// the one asked for and authenticates only its content, this time with the records. Heads and
// branches play no part.
VorlakenRecoveryAuthenticatedSnapshotV1 authenticateSnapshot(
    std::span<const std::uint8_t> commitIdentifier, const VorlakenBackupPackageV1& package,
    std::span<const std::uint8_t> libraryDomainIdentifier, std::span<const std::uint8_t, 32> bpmk) {
  try {
    const auto commits = discoveredCommits(package, libraryDomainIdentifier, bpmk);
    // Compares length and bytes, so an identifier of the wrong size simply matches no commit and
    // ends as integrityFailure.
    const auto found = std::find_if(commits.begin(), commits.end(), [&](const auto& commit) {
      return std::ranges::equal(commit.reference().identifier(), commitIdentifier);
    });
    if (found == commits.end()) {
      fail(ErrorCode::integrityFailure);
    }
    SnapshotCache cache;
    // The caller passes no limits here, so the production ones apply, with a fresh budget for this
    // one snapshot.
    AuthenticationBudget budget(VorlakenRecoveryInspectionLimitsV1::production);
    auto content = authenticateContent(*found, package, libraryDomainIdentifier, bpmk,
                                       /*retainRecords=*/true, cache, budget);
    // The pointer is dereferenced below, so absent records must end the call here.
    if (content.retainedRecords == nullptr) {
      fail(ErrorCode::integrityFailure);
    }
    // With the cache gone the content holds the only reference, so the records move out whole.
    cache.clear();
    return VorlakenRecoveryAuthenticatedSnapshotV1(std::move(content.authenticatedCommit),
                                                   std::move(content.snapshot),
                                                   std::move(*content.retainedRecords));
  } catch (const Error&) {
    // The same mapping as in inspectPackage, but without a clause for graph scan errors, since no
    // scan runs here.
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::integrityFailure);
  }
}

}  // namespace vorlaken::VorlakenRecoveryPackageInspectorV1
