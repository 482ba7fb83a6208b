/*
 * Builds valid backup graph records for tests. Free functions give small fixed records with
 * recognisable fill bytes, while RecordGenerator draws whole records from one seeded engine, its
 * larger builders calling the smaller ones for identifiers, digests and references. That engine is
 * the shared state: the order of draws decides the values, so builders draw into named locals,
 * because C++ leaves the evaluation order of function arguments open. A table runner checks that
 * constructions throw the expected error or none.
 */
#pragma once

// Builders of valid graph records for the tests: fixed ones for readable fixtures, and seeded
// random ones for round trips.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCryptoPrimitives/backup_graph_v1.h"

namespace vorlaken::graphtest {

using Bytes = std::vector<std::uint8_t>;
using GraphError = VorlakenBackupGraphV1Error;
using GraphErrorCode = VorlakenBackupGraphV1ErrorCode;

// One row of a table of constructions: what to build and the error it must throw, or none.
struct BuildCase {
  const char* name;
  std::function<void()> build;
  std::optional<GraphErrorCode> expected;
};

// Failures use EXPECT, so one bad row does not stop the rows after it, and the trace puts the
// row's name into the message.
inline void runBuildCases(const std::vector<BuildCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      // The thrown error must equal one built from the expected code; a build that throws nothing
      // or an unrelated type fails the row.
      EXPECT_THAT(c.build, testing::Throws<GraphError>(testing::Eq(GraphError(*c.expected))));
    } else {
      EXPECT_NO_THROW(c.build());
    }
  }
}

inline Bytes filled(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// A 16-byte identifier whose first byte orders it.
inline Bytes identifier(std::uint8_t first, std::uint8_t fill = 0xA0) {
  // The other 15 bytes hold the fill, so identifier(0x10) sorts before identifier(0x20), and two
  // with the same first byte differ only when their fills differ.
  Bytes id(16, fill);
  id[0] = first;
  return id;
}

// The two digests use different fill bytes, so a test notices when they are swapped. Neither is
// the hash of real data, so this reference suits record tests, not the opening of a frame.
inline VorlakenBackupArtifactReferenceV1 reference(const Bytes& id,
                                                   std::uint64_t frameByteCount = 200,
                                                   std::uint64_t plaintextByteCount = 100) {
  return VorlakenBackupArtifactReferenceV1(id, frameByteCount, filled(0xF1, 32), plaintextByteCount,
                                           filled(0xF2, 32));
}

inline VorlakenBackupManifestCountsV1 zeroCounts() {
  return VorlakenBackupManifestCountsV1(0, 0, 0, 0, 0, 0, 0);
}

inline VorlakenBackupManifestRecordBlobV1 blob(Bytes sortKey, std::size_t recordByteCount = 8) {
  return VorlakenBackupManifestRecordBlobV1(std::move(sortKey), filled(0x5A, recordByteCount));
}

// The trailing 100 and the 0xF2 digest repeat the plaintext size and digest that reference() sets,
// because without compression the decoded plaintext is the stored plaintext. Change them together.
inline VorlakenBackupManifestSectionReferenceV1 sectionReference(
    const Bytes& id, std::uint64_t ordinal, VorlakenBackupManifestSectionKindV1 kind,
    std::uint64_t recordCount, Bytes firstSortKey, Bytes lastSortKey) {
  return VorlakenBackupManifestSectionReferenceV1(
      reference(id), ordinal, kind, VorlakenBackupManifestCompressionV1::none, recordCount,
      std::move(firstSortKey), std::move(lastSortKey), 100, filled(0xF2, 32));
}

// A first commit: no parent, no tips, epoch 1 and generation 0. The library, snapshot, manifest
// and device identifiers start with different bytes, so a mix-up between fields shows in a
// comparison.
inline VorlakenBackupCommitV1 rootCommit(const Bytes& id) {
  return VorlakenBackupCommitV1(id, identifier(0x10), std::nullopt, reference(identifier(0x20)),
                                identifier(0x30), identifier(0x40), 1, 0, 1'700'000'000'000,
                                filled(0xD0, 32), {});
}

// Seeded random valid records: every field varies over its whole range, including the integer
// sizes at which CBOR heads change length, so a round trip exercises every encoding path.
class RecordGenerator {
 public:
  explicit RecordGenerator(std::uint64_t seed) : random_(seed) {}

  // Gives 0 to bound - 1 inclusive, so below(3) is 0, 1 or 2. The bound must be at least 1,
  // because 0 - 1 wraps to the largest 64-bit value.
  std::uint64_t below(std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_);
  }
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }

  Bytes bytes(std::size_t count) {
    Bytes result(count);
    for (auto& byte : result) {
      // Draws a 64-bit value and narrows it, as the standard does not allow
      // uniform_int_distribution over an 8-bit type.
      byte = static_cast<std::uint8_t>(below(256));
    }
    return result;
  }
  Bytes id() { return bytes(16); }
  Bytes digest() { return bytes(32); }
  Bytes sortKey() { return bytes(between(1, 32)); }

  // An unsigned value from low to high whose CBOR head has a randomly chosen length.
  std::uint64_t sized(std::uint64_t low, std::uint64_t high) {
    static constexpr std::uint64_t headLimits[] = {23, 255, 65'535, 4'294'967'295,
                                                   0xFFFF'FFFF'FFFF'FFFF};
    // A plain draw over 64 bits would almost always need the longest head, so a cap is picked
    // first. For sized(1, 8'388'608) a cap of 23 gives 1 to 23, while the two largest caps leave
    // the full range.
    const std::uint64_t cap = headLimits[below(5)];
    // The outer max keeps the range valid when the cap lies below low: sized(100, 1'000) with a
    // cap of 23 becomes between(100, 100).
    return between(low, std::max(low, std::min(high, cap)));
  }

  std::int64_t time() {
    switch (below(4)) {
      case 0:
        return std::numeric_limits<std::int64_t>::min();
      case 1:
        return std::numeric_limits<std::int64_t>::max();
      case 2:
        // Negating 1 to 2^63 - 1 cannot overflow, but it never reaches -2^63, which therefore has
        // a case of its own.
        return -static_cast<std::int64_t>(sized(1, 0x7FFF'FFFF'FFFF'FFFF));
      default:
        return static_cast<std::int64_t>(sized(0, 0x7FFF'FFFF'FFFF'FFFF));
    }
  }

  VorlakenBackupArtifactReferenceV1 artifact(Bytes identifier) {
    const auto frameByteCount = sized(1, ~std::uint64_t{0});
    auto frameDigest = digest();
    const auto plaintextByteCount = sized(1, ~std::uint64_t{0});
    return VorlakenBackupArtifactReferenceV1(std::move(identifier), frameByteCount,
                                             std::move(frameDigest), plaintextByteCount, digest());
  }
  VorlakenBackupArtifactReferenceV1 artifact() { return artifact(id()); }

  VorlakenBackupManifestCountsV1 counts() {
    std::uint64_t c[7];
    // These counts are independent of any sections; root() sums its own instead.
    for (auto& count : c) {
      count = sized(0, VorlakenBackupGraphV1::maximumRecordCount);
    }
    return VorlakenBackupManifestCountsV1(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
  }

  VorlakenBackupManifestSectionKindV1 kind() {
    return allManifestSectionKindsV1[static_cast<std::size_t>(below(7))];
  }

  // The set drops repeats and keeps lexicographic byte order, so the loop draws until count
  // different keys exist. A count of 0 returns an empty vector without drawing.
  std::vector<Bytes> distinctSortedKeys(std::size_t count) {
    std::set<Bytes> keys;
    while (keys.size() < count) {
      keys.insert(sortKey());
    }
    return {keys.begin(), keys.end()};
  }

  VorlakenBackupManifestSectionV1 section() {
    std::vector<VorlakenBackupManifestRecordBlobV1> records;
    for (auto& key : distinctSortedKeys(between(1, 6))) {
      records.emplace_back(std::move(key), bytes(between(1, 80)));
    }
    auto sectionId = id();
    auto manifestId = id();
    auto libraryId = id();
    const auto ordinal = sized(0, 4'095);
    const auto sectionKind = kind();
    return VorlakenBackupManifestSectionV1(
        std::move(sectionId), std::move(manifestId), std::move(libraryId), ordinal, sectionKind,
        VorlakenBackupManifestCompressionV1::none, std::move(records));
  }

  // A root whose sections obey every section-set rule and whose counts are their sums.
  VorlakenBackupManifestRootV1 root() {
    std::uint64_t sums[7] = {};
    std::vector<VorlakenBackupManifestSectionReferenceV1> sections;
    for (const auto kindOfSection : allManifestSectionKindsV1) {
      const auto sectionCount = below(3);
      // Section i takes keys 2i and 2i + 1 of one ascending list, so two sections of a kind get
      // keys 0, 1 and 2, 3, and their ranges cannot overlap.
      auto keys = distinctSortedKeys(2 * sectionCount);
      for (std::size_t i = 0; i < sectionCount; ++i) {
        const auto recordCount = between(1, 4'096);
        // A one-record section may have one sort key as first and last.
        Bytes last = recordCount == 1 && below(2) == 0 ? keys[2 * i] : keys[2 * i + 1];
        auto plaintextDigest = digest();
        const auto plaintextByteCount = sized(1, 8'388'608);
        auto sectionId = id();
        const auto frameByteCount = sized(1, ~std::uint64_t{0});
        auto frameDigest = digest();
        VorlakenBackupArtifactReferenceV1 sectionArtifact(std::move(sectionId), frameByteCount,
                                                          std::move(frameDigest),
                                                          plaintextByteCount, plaintextDigest);
        // The size before insertion is the ordinal, so ordinals run 0, 1, 2 and on across all
        // kinds without gaps. The plaintext size and digest repeat those of the artifact, as
        // nothing is compressed.
        sections.emplace_back(std::move(sectionArtifact), sections.size(), kindOfSection,
                              VorlakenBackupManifestCompressionV1::none, recordCount, keys[2 * i],
                              std::move(last), plaintextByteCount, std::move(plaintextDigest));
        sums[rawValue(kindOfSection)] += recordCount;
      }
    }
    auto rootId = id();
    auto libraryId = id();
    auto snapshotId = id();
    const auto createdAt = time();
    const auto logical = sized(0, std::uint64_t{1} << 40);
    return VorlakenBackupManifestRootV1(
        std::move(rootId), std::move(libraryId), std::move(snapshotId), createdAt,
        VorlakenBackupManifestCountsV1(sums[0], sums[1], sums[2], sums[3], sums[4], sums[5],
                                       sums[6]),
        logical, digest(), std::move(sections));
  }

  VorlakenBackupSnapshotV1 snapshot() {
    auto snapshotId = id();
    auto libraryId = id();
    const auto createdAt = time();
    auto manifest = artifact();
    auto sectionSetDigest = digest();
    auto payloadDigest = digest();
    const auto summary = counts();
    const auto logical = sized(0, std::uint64_t{1} << 40);
    return VorlakenBackupSnapshotV1(std::move(snapshotId), std::move(libraryId), createdAt,
                                    std::move(manifest), std::move(sectionSetDigest),
                                    std::move(payloadDigest), summary, logical,
                                    sized(0, std::uint64_t{1} << 40));
  }

  VorlakenBackupCommitV1 commit() {
    auto commitId = id();
    auto libraryId = id();
    std::optional<VorlakenBackupArtifactReferenceV1> parent;
    std::uint64_t generation = 0;
    // Parent and generation change together: a commit without a parent keeps generation 0, and one
    // with a parent gets at least 1.
    if (below(2) == 0) {
      parent = artifact();
      generation = sized(1, ~std::uint64_t{0});
    }
    std::vector<VorlakenBackupArtifactReferenceV1> tips;
    const auto tipCount = below(4);
    std::set<Bytes> tipIds;
    // The set makes the 0 to 3 tips distinct and hands them out in ascending identifier order.
    while (tipIds.size() < tipCount) {
      tipIds.insert(id());
    }
    for (const auto& tipId : tipIds) {
      tips.push_back(artifact(tipId));
    }
    auto snapshotRef = artifact();
    auto manifestId = id();
    auto deviceId = id();
    const auto epoch = sized(0, ~std::uint64_t{0});
    const auto createdAt = time();
    return VorlakenBackupCommitV1(std::move(commitId), std::move(libraryId), std::move(parent),
                                  std::move(snapshotRef), std::move(manifestId),
                                  std::move(deviceId), epoch, generation, createdAt, digest(),
                                  std::move(tips));
  }

  VorlakenBackupHeadV1 head() {
    auto headId = id();
    auto libraryId = id();
    auto target = artifact();
    const auto createdAt = time();
    return VorlakenBackupHeadV1(std::move(headId), std::move(libraryId), std::move(target),
                                createdAt);
  }

 private:
  // Adding, removing or moving a draw changes what is generated after it for the same seed.
  std::mt19937_64 random_;
};

}  // namespace vorlaken::graphtest
