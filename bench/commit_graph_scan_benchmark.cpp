/*
 * Times the commit-graph scan on a synthetic chain of commits and its heads. The chain is built
 * once, before the timed loop, and each iteration scans the same unchanged vectors. Identifiers
 * derive from a commit's position, so a child can name its parent without looking it up.
 */
#include <cstdint>
#include <optional>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_commit_graph_v1.h"

#include <benchmark/benchmark.h>

namespace {

using vorlaken::VorlakenAuthenticatedBackupCommitV1;
using vorlaken::VorlakenAuthenticatedBackupHeadV1;
using vorlaken::VorlakenBackupArtifactReferenceV1;
using vorlaken::VorlakenBackupCommitV1;
using vorlaken::VorlakenBackupHeadV1;
namespace CommitGraph = vorlaken::VorlakenBackupCommitGraphV1;
using Bytes = std::vector<std::uint8_t>;

// Writes n big-endian into the first four bytes and leaves fill in the other twelve: n = 258
// begins 00 00 01 02. The differing fill keeps a head's identifier apart from that of the commit
// with the same n.
Bytes identifier(std::uint32_t n, std::uint8_t fill) {
  Bytes id(16, fill);
  id[0] = static_cast<std::uint8_t>(n >> 24);
  id[1] = static_cast<std::uint8_t>(n >> 16);
  id[2] = static_cast<std::uint8_t>(n >> 8);
  id[3] = static_cast<std::uint8_t>(n);
  return id;
}

VorlakenBackupArtifactReferenceV1 reference(const Bytes& id) {
  return VorlakenBackupArtifactReferenceV1(id, 400, Bytes(32, 0xF1), 300, Bytes(32, 0xF2));
}

// A package at the commit limit: one device's history as a single chain of 20,000 commits, the
// shape that makes the ancestry walk deepest, with a head on every hundredth commit.
struct Input {
  std::vector<VorlakenAuthenticatedBackupCommitV1> commits;
  std::vector<VorlakenAuthenticatedBackupHeadV1> heads;
};

Input chain(std::uint32_t length) {
  Input input;
  input.commits.reserve(length);
  for (std::uint32_t n = 0; n < length; ++n) {
    const auto id = identifier(n, 0xC0);
    std::optional<VorlakenBackupArtifactReferenceV1> parent;
    if (n > 0) {
      // Rebuilds the same reference that commit n - 1 was stored with; commit 0 has no parent.
      parent = reference(identifier(n - 1, 0xC0));
    }
    input.commits.emplace_back(
        reference(id),
        VorlakenBackupCommitV1(id, Bytes(16, 0x10), parent, reference(Bytes(16, 0x20)),
                               Bytes(16, 0x30), Bytes(16, 0x40), 1, n, 0, Bytes(32, 0xD0), {}));
    // Heads fall on n = 99, 199 and so on: 20,000 commits give 200 heads, the last on the final
    // commit, 19,999.
    if (n % 100 == 99) {
      const auto headId = identifier(n, 0xE0);
      input.heads.emplace_back(reference(headId),
                               VorlakenBackupHeadV1(headId, Bytes(16, 0x10), reference(id), 0));
    }
  }
  return input;
}

void BM_ScanChainOf20000Commits(benchmark::State& state) {
  const auto input = chain(20'000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CommitGraph::scan(input.commits, input.heads));
  }
  // Counts commits only, so the reported rate leaves out the heads.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.commits.size()));
}
BENCHMARK(BM_ScanChainOf20000Commits)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
