/*
 * Exercises the limits and the check order of the graph record constructors, along with the raw
 * values of the section kind and compression enums. Most tests hand runBuildCases a table whose
 * rows hold a label, a lambda that builds one temporary record, and the error code expected, with
 * nullopt for a build that must succeed. Limits are tried at the last accepted value and one step
 * past it. Many failing rows break two rules at once, so the expected code also shows which check
 * runs first; reordering checks in a constructor can break these rows.
 */
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/sha256.h"

#include "backup_graph_test_support.h"

namespace vorlaken {
namespace {

using namespace graphtest;
using Kind = VorlakenBackupManifestSectionKindV1;
using Compression = VorlakenBackupManifestCompressionV1;
using Code = GraphErrorCode;

// Largest byte total that roots and snapshots accept; the rows below use it as is and with 1
// added.
constexpr std::uint64_t twoTo40 = std::uint64_t{1} << 40;

TEST(BackupManifestSectionKindV1, RawValuesFollowTheCaseOrder) {
  // ASSERT stops the test when the optional is empty, which an EXPECT would not, and the next line
  // would then dereference it.
  for (std::uint64_t raw = 0; raw < 7; ++raw) {
    ASSERT_TRUE(manifestSectionKindV1FromRawValue(raw).has_value());
    EXPECT_EQ(rawValue(*manifestSectionKindV1FromRawValue(raw)), raw);
  }
  // The round trip above would still succeed if two kinds swapped their numbers, so both ends are
  // pinned by name. The value 7 is the first without a kind.
  EXPECT_EQ(manifestSectionKindV1FromRawValue(0), Kind::payloadKey);
  EXPECT_EQ(manifestSectionKindV1FromRawValue(6), Kind::tombstone);
  EXPECT_FALSE(manifestSectionKindV1FromRawValue(7).has_value());
  EXPECT_EQ(manifestCompressionV1FromRawValue(0), Compression::none);
  // The value 1 maps to zstd even though the section constructors refuse that compression:
  // decoding the number and accepting it are separate steps.
  EXPECT_EQ(manifestCompressionV1FromRawValue(1), Compression::zstd);
  EXPECT_FALSE(manifestCompressionV1FromRawValue(2).has_value());
}

TEST(BackupManifestCountsV1, EachFieldIsBoundedAndFoundByKind) {
  // Seven different values in argument order make a mix-up visible. The kind with raw value 2 must
  // return 3, so returning a neighbouring field would fail.
  const VorlakenBackupManifestCountsV1 counts(1, 2, 3, 4, 5, 6, 7);
  for (const auto kind : allManifestSectionKindsV1) {
    EXPECT_EQ(counts.count(kind), rawValue(kind) + 1);
  }
  // 2,000,000 is the highest count accepted, here in all fields together, which also shows that no
  // smaller limit applies to their sum.
  const VorlakenBackupManifestCountsV1 full(2'000'000, 2'000'000, 2'000'000, 2'000'000, 2'000'000,
                                            2'000'000, 2'000'000);
  EXPECT_EQ(full.tombstoneCount(), 2'000'000u);
  // Each pass puts 2,000,001 in one field and leaves the others at zero, so a bound missing from a
  // single field is caught. The trace prints the index of the field that failed.
  for (std::size_t field = 0; field < 7; ++field) {
    SCOPED_TRACE(field);
    std::uint64_t c[7] = {};
    c[field] = 2'000'001;
    // Eq compares the whole exception with an expected one, so an error of the right type with
    // another code does not match.
    EXPECT_THAT([&] { VorlakenBackupManifestCountsV1(c[0], c[1], c[2], c[3], c[4], c[5], c[6]); },
                testing::Throws<GraphError>(testing::Eq(GraphError(Code::invalidCount))));
  }
}

TEST(BackupArtifactReferenceV1, ChecksIdentifierThenCountsThenDigests) {
  const auto id = identifier(1);
  // The second row breaks both the identifier and the frame count, the third both the frame count
  // and its digest. Their codes establish the order in the test's name.
  runBuildCases({
      {"valid", [&] { reference(id); }, std::nullopt},
      {"15-byte identifier, zero count",
       [&] {
         VorlakenBackupArtifactReferenceV1(filled(1, 15), 0, filled(1, 32), 1, filled(1, 32));
       },
       Code::invalidIdentifier},
      {"zero frame count before a 31-byte digest",
       [&] { VorlakenBackupArtifactReferenceV1(id, 0, filled(1, 31), 1, filled(1, 32)); },
       Code::invalidReference},
      {"zero plaintext count",
       [&] { VorlakenBackupArtifactReferenceV1(id, 1, filled(1, 32), 0, filled(1, 32)); },
       Code::invalidReference},
      {"31-byte frame digest",
       [&] { VorlakenBackupArtifactReferenceV1(id, 1, filled(1, 31), 1, filled(1, 32)); },
       Code::invalidDigest},
      {"33-byte plaintext digest",
       [&] { VorlakenBackupArtifactReferenceV1(id, 1, filled(1, 32), 1, filled(1, 33)); },
       Code::invalidDigest},
  });
}

TEST(BackupManifestRecordBlobV1, BoundsSortKeyAndRecordSizes) {
  // Sizes are tried on both sides of each limit: 32 and 33 bytes for the key, 1,048,576 and
  // 1,048,577 for the record, and 0 and 1 for both. Refusals share invalidRecordSet, so each
  // failing row breaks just one rule.
  runBuildCases({
      {"largest", [] { VorlakenBackupManifestRecordBlobV1(filled(1, 32), filled(2, 1'048'576)); },
       std::nullopt},
      {"smallest", [] { VorlakenBackupManifestRecordBlobV1(filled(1, 1), filled(2, 1)); },
       std::nullopt},
      {"empty sort key", [] { VorlakenBackupManifestRecordBlobV1({}, filled(2, 1)); },
       Code::invalidRecordSet},
      {"33-byte sort key", [] { VorlakenBackupManifestRecordBlobV1(filled(1, 33), filled(2, 1)); },
       Code::invalidRecordSet},
      {"empty record", [] { VorlakenBackupManifestRecordBlobV1(filled(1, 1), {}); },
       Code::invalidRecordSet},
      {"1,048,577-byte record",
       [] { VorlakenBackupManifestRecordBlobV1(filled(1, 1), filled(2, 1'048'577)); },
       Code::invalidRecordSet},
  });
}

TEST(BackupManifestSectionV1, ChecksIdentifiersOrdinalRecordsThenCompression) {
  const auto section = [](Bytes manifestId, std::uint64_t ordinal, Compression compression,
                          std::vector<VorlakenBackupManifestRecordBlobV1> records) {
    // The temporary is destroyed at the end of the statement; only whether its construction throws
    // matters.
    VorlakenBackupManifestSectionV1(identifier(1), std::move(manifestId), identifier(3), ordinal,
                                    Kind::item, compression, std::move(records));
  };
  // {01} is a prefix of {01,00}, so this pair is in order only if the shorter key sorts first.
  const auto ordered = [] { return std::vector{blob({0x01}), blob({0x01, 0x00})}; };
  std::vector<VorlakenBackupManifestRecordBlobV1> maximal;
  // The high byte goes first so that byte order matches numeric order: 255 becomes {00,FF} and 256
  // becomes {01,00}. With the low byte first, 256 would become {00,01} and sort before 255, and
  // the valid row would be refused for its order.
  for (std::uint32_t i = 0; i < 4'096; ++i) {
    maximal.push_back(blob({static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 1));
  }
  auto tooMany = maximal;
  // Sorts after the last generated key, {0F,FF}, so the list stays in order and its length of
  // 4,097 is the only fault.
  tooMany.push_back(blob({0xFF, 0xFF, 0xFF}, 1));
  runBuildCases({
      {"prefix sorts first", [&] { section(identifier(2), 4'095, Compression::none, ordered()); },
       std::nullopt},
      {"4,096 records", [&] { section(identifier(2), 0, Compression::none, maximal); },
       std::nullopt},
      {"15-byte manifest identifier with zstd",
       [&] { section(filled(2, 15), 0, Compression::zstd, ordered()); }, Code::invalidIdentifier},
      {"ordinal 4,096 before its (empty) records",
       [&] { section(identifier(2), 4'096, Compression::zstd, {}); }, Code::invalidRecordSet},
      {"no records", [&] { section(identifier(2), 0, Compression::none, {}); },
       Code::invalidRecordSet},
      {"4,097 records", [&] { section(identifier(2), 0, Compression::none, tooMany); },
       Code::invalidRecordSet},
      {"equal sort keys",
       [&] {
         // Equal neighbours must fail, which a check for mere non-descending order would let
         // through.
         section(identifier(2), 0, Compression::none, {blob({0x01}), blob({0x01})});
       },
       Code::invalidRecordSet},
      {"descending, also zstd",
       [&] {
         // The first byte settles the comparison, so {01,FF} sorts before {02} despite being
         // longer. The zstd argument is a second fault, and the expected code shows that record
         // order is checked before compression.
         section(identifier(2), 0, Compression::zstd, {blob({0x02}), blob({0x01, 0xFF})});
       },
       Code::invalidRecordSet},
      {"zstd", [&] { section(identifier(2), 0, Compression::zstd, ordered()); },
       Code::unsupportedCompression},
  });
}

TEST(BackupManifestSectionReferenceV1, ChecksEveryRuleInOrder) {
  const auto make = [](std::uint64_t ordinal, Compression compression, std::uint64_t recordCount,
                       Bytes first, Bytes last, std::uint64_t decodedCount, Bytes decodedDigest) {
    // The artifact is fixed, with a plaintext of 100 bytes, so a row must pass 100 and the
    // matching digest unless that is the rule it breaks.
    VorlakenBackupManifestSectionReferenceV1(
        reference(identifier(1)), ordinal, Kind::album, compression, recordCount, std::move(first),
        std::move(last), decodedCount, std::move(decodedDigest));
  };
  const Compression none = Compression::none;
  const auto digest = filled(0xF2, 32);  // the plaintext digest of reference()
  runBuildCases({
      {"equal first and last key", [&] { make(4'095, none, 4'096, {7}, {7}, 100, digest); },
       std::nullopt},
      {"ordinal 4,096", [&] { make(4'096, none, 1, {7}, {7}, 100, digest); },
       Code::invalidReference},
      {"no records", [&] { make(0, none, 0, {7}, {7}, 100, digest); }, Code::invalidReference},
      {"4,097 records", [&] { make(0, none, 4'097, {7}, {7}, 100, digest); },
       Code::invalidReference},
      {"empty first key", [&] { make(0, none, 1, {}, {7}, 100, digest); }, Code::invalidReference},
      {"33-byte last key", [&] { make(0, none, 1, {7}, filled(7, 33), 100, digest); },
       Code::invalidReference},
      {"last key before first",
       [&] {
         // {7,0} extends {7} and therefore sorts after it, which makes the first key greater than
         // the last.
         make(0, none, 2, {7, 0}, {7}, 100, digest);
       },
       Code::invalidReference},
      {"decoded count 0", [&] { make(0, none, 1, {7}, {7}, 0, digest); }, Code::invalidReference},
      {"decoded count 8,388,609", [&] { make(0, none, 1, {7}, {7}, 8'388'609, digest); },
       Code::invalidReference},
      {"31-byte decoded digest", [&] { make(0, none, 1, {7}, {7}, 100, filled(0xF2, 31)); },
       Code::invalidReference},
      {"zstd with a mismatched size", [&] { make(0, Compression::zstd, 1, {7}, {7}, 99, digest); },
       Code::unsupportedCompression},
      {"decoded count differs from the artifact's", [&] { make(0, none, 1, {7}, {7}, 99, digest); },
       Code::invalidReference},
      {"decoded digest differs from the artifact's",
       [&] { make(0, none, 1, {7}, {7}, 100, filled(0xF3, 32)); }, Code::invalidReference},
  });
}

TEST(BackupManifestRootV1, EmptyRootDigestsTheEmptyArray) {
  // No sections with all counts at zero is a valid root. The negative creation time passes as
  // well, since the constructor sets no range for it.
  const VorlakenBackupManifestRootV1 root(identifier(1), identifier(2), identifier(3), -5,
                                          zeroCounts(), 0, filled(9, 32), {});
  // 0x80 is the CBOR encoding of an array with no elements. The set digest is therefore the
  // SHA-256 of that single byte, not of empty input.
  EXPECT_EQ(root.sectionSetSHA256(), VorlakenSHA256::digest(std::vector<std::uint8_t>{0x80}));
}

TEST(BackupManifestRootV1, ChecksIdentifiersCountsDigestThenSections) {
  // The id doubles as the only byte of the first and last sort key; equal keys are allowed, so the
  // reference itself is valid and the root is what gets tested.
  const auto itemSection = [](std::uint8_t id, std::uint64_t ordinal, std::uint64_t records) {
    return sectionReference(identifier(id), ordinal, Kind::item, records, {id}, {id});
  };
  // The item sections must add up to 5 records. A section of 4 is thus a wrong set, and the rows
  // with an earlier fault include one to show that the set is checked last.
  const VorlakenBackupManifestCountsV1 fiveItems(0, 5, 0, 0, 0, 0, 0);
  const auto root = [&](Bytes snapshotId, std::uint64_t logical, Bytes digest,
                        std::vector<VorlakenBackupManifestSectionReferenceV1> sections) {
    VorlakenBackupManifestRootV1(identifier(1), identifier(2), std::move(snapshotId), 0, fiveItems,
                                 logical, std::move(digest), std::move(sections));
  };
  // The oversized logical total comes with a 31-byte digest and must still report invalidCount,
  // which places the total before the digest.
  runBuildCases({
      {"valid", [&] { root(identifier(3), twoTo40, filled(9, 32), {itemSection(5, 0, 5)}); },
       std::nullopt},
      {"15-byte snapshot identifier and an invalid set",
       [&] { root(filled(3, 15), 0, filled(9, 32), {itemSection(5, 3, 4)}); },
       Code::invalidIdentifier},
      {"logical size 2^40 + 1",
       [&] { root(identifier(3), twoTo40 + 1, filled(9, 31), {itemSection(5, 3, 4)}); },
       Code::invalidCount},
      {"31-byte payload-set digest",
       [&] { root(identifier(3), 0, filled(9, 31), {itemSection(5, 3, 4)}); }, Code::invalidDigest},
      {"items short of the count",
       [&] { root(identifier(3), 0, filled(9, 32), {itemSection(5, 0, 4)}); },
       Code::invalidSectionSet},
  });
}

TEST(BackupSnapshotV1, ChecksIdentifiersDigestsThenByteCounts) {
  const auto snapshot = [](Bytes libraryId, Bytes sectionSetDigest, Bytes payloadDigest,
                           std::uint64_t logical, std::uint64_t encrypted) {
    // Counts stay at zero even in the row with 2^40 bytes, which passes: the snapshot does not
    // relate its counts to its byte totals.
    VorlakenBackupSnapshotV1(identifier(1), std::move(libraryId), 0, reference(identifier(2)),
                             std::move(sectionSetDigest), std::move(payloadDigest), zeroCounts(),
                             logical, encrypted);
  };
  const auto d = filled(4, 32);
  // Empty digests accompany the 17-byte library identifier, and an oversized logical total
  // accompanies the empty payload digest. Identifiers must therefore be checked before digests,
  // and digests before totals.
  runBuildCases({
      {"byte counts of 2^40", [&] { snapshot(identifier(3), d, d, twoTo40, twoTo40); },
       std::nullopt},
      {"17-byte library domain", [&] { snapshot(filled(3, 17), {}, {}, 0, 0); },
       Code::invalidIdentifier},
      {"31-byte section-set digest", [&] { snapshot(identifier(3), filled(4, 31), {}, 0, 0); },
       Code::invalidDigest},
      {"empty payload-set digest", [&] { snapshot(identifier(3), d, {}, twoTo40 + 1, 0); },
       Code::invalidDigest},
      {"logical 2^40 + 1", [&] { snapshot(identifier(3), d, d, twoTo40 + 1, 0); },
       Code::invalidCount},
      {"encrypted 2^40 + 1", [&] { snapshot(identifier(3), d, d, 0, twoTo40 + 1); },
       Code::invalidCount},
  });
}

TEST(BackupCommitV1, ChecksIdentifiersDigestParentThenTips) {
  const auto self = identifier(0x50);
  const auto commit =
      [&](Bytes deviceId, Bytes digest, std::optional<VorlakenBackupArtifactReferenceV1> parent,
          std::uint64_t generation, std::vector<VorlakenBackupArtifactReferenceV1> tips) {
        // The epoch of 9 and the creation time of -1 are arbitrary, as the constructor puts no
        // condition on either.
        VorlakenBackupCommitV1(self, identifier(0x10), std::move(parent),
                               reference(identifier(0x20)), identifier(0x30), std::move(deviceId),
                               9, generation, -1, std::move(digest), std::move(tips));
      };
  const auto d = filled(0xD0, 32);
  const auto device = identifier(0x40);
  std::vector<VorlakenBackupArtifactReferenceV1> maximalTips;
  for (int i = 0; i < 257; ++i) {
    maximalTips.push_back(reference(identifier(0x60, static_cast<std::uint8_t>(i))));
  }
  // The copy has to be taken before pop_back, so that this list keeps 257 tips while the other
  // drops to 256, the most a commit accepts.
  const std::vector tooManyTips = maximalTips;
  maximalTips.pop_back();
  // Generation 1 without a parent is itself an error, so the two rows that add a short device
  // identifier or digest show that both are checked before the parent rule. The remaining failures
  // share invalidReference and can't reveal their order.
  runBuildCases({
      {"root", [&] { commit(device, d, std::nullopt, 0, {}); }, std::nullopt},
      {"child with 256 tips",
       [&] { commit(device, d, reference(identifier(0x01)), 7, maximalTips); }, std::nullopt},
      {"15-byte writer device with a bad parent rule",
       [&] { commit(filled(4, 15), d, std::nullopt, 1, {}); }, Code::invalidIdentifier},
      {"31-byte payload-set digest", [&] { commit(device, filled(0xD0, 31), std::nullopt, 1, {}); },
       Code::invalidDigest},
      {"generation 0 with a parent", [&] { commit(device, d, reference(identifier(1)), 0, {}); },
       Code::invalidReference},
      {"generation 1 without a parent", [&] { commit(device, d, std::nullopt, 1, {}); },
       Code::invalidReference},
      {"parent is the commit itself", [&] { commit(device, d, reference(self), 1, {}); },
       Code::invalidReference},
      {"257 tips", [&] { commit(device, d, std::nullopt, 0, tooManyTips); },
       Code::invalidReference},
      {"tips descending",
       [&] {
         commit(device, d, std::nullopt, 0, {reference(identifier(2)), reference(identifier(1))});
       },
       Code::invalidReference},
      {"a tip repeated",
       [&] {
         // A repeated identifier fails the strict order between neighbours; no separate duplicate
         // check is involved.
         commit(device, d, std::nullopt, 0, {reference(identifier(2)), reference(identifier(2))});
       },
       Code::invalidReference},
      {"a tip is the commit itself", [&] { commit(device, d, std::nullopt, 0, {reference(self)}); },
       Code::invalidReference},
  });
}

TEST(BackupHeadV1, RefusesBadIdentifiersAndItself) {
  // In the 15-byte row the commit has a valid 16-byte identifier, so the head's own length is the
  // only fault. The last row has two valid identifiers that are equal, which leaves only the
  // self-reference rule to refuse it.
  runBuildCases({
      {"valid",
       [] { VorlakenBackupHeadV1(identifier(1), identifier(2), reference(identifier(3)), 0); },
       std::nullopt},
      {"15-byte identifier",
       [] { VorlakenBackupHeadV1(filled(1, 15), identifier(2), reference(filled(1, 16)), 0); },
       Code::invalidIdentifier},
      {"names itself",
       [] { VorlakenBackupHeadV1(identifier(1), identifier(2), reference(identifier(1)), 0); },
       Code::invalidReference},
  });
}

}  // namespace
}  // namespace vorlaken
