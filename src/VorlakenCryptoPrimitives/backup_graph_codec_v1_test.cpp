/*
 * Exercises the graph codec from both sides: what the encoders write and which error each decoder
 * gives for altered input. Most tests start from a small valid record, encode it, then use mapOf,
 * withEntry and withItem to take the CBOR apart, change a field and write it again under wide
 * limits. runDecodeCases feeds the results to a decoder and expects either success or one exact
 * error code. Other tests round-trip generated records, pin exact bytes, and call the section-set
 * and ordering checks directly.
 */
#include "backup_graph_codec_v1.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"

#include "backup_graph_test_support.h"

namespace vorlaken {
namespace {

using namespace graphtest;
namespace Graph = VorlakenBackupGraphV1;
using Kind = VorlakenBackupManifestSectionKindV1;
using Code = GraphErrorCode;
using Value = VorlakenCBORValue;

// The smallest CBOR argument that a signed 64-bit time cannot hold, whichever sign it is written
// with.
constexpr std::uint64_t twoTo63 = std::uint64_t{1} << 63;
// The largest argument a time may carry. As an unsigned value it is the latest time, and as a
// negative it stands for -1 - (2^63 - 1), which is -2^63, the earliest.
constexpr auto int64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Wide enough to write every malformed variant the tests need.
constexpr VorlakenCBORLimits permissiveLimits{1 << 25, 1 << 25, 1 << 16, 1 << 16, 1 << 22, 16};

// Returns a copy, because the decoded value is a temporary that ends with the statement. The input
// must be a CBOR map, as the pointer is dereferenced without a test.
Value::Map mapOf(const Bytes& encoded) {
  return *VorlakenDeterministicCBOR::decode(encoded, permissiveLimits).mapValue();
}

// The encoding is deterministic, so rewriting a map after one edit yields the original record
// apart from that edit.
Bytes encoded(Value::Map map) {
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), permissiveLimits);
}

// `encoded` with one entry replaced, added or (with no value) removed.
Bytes withEntry(const Bytes& record, std::uint64_t key, std::optional<Value> value) {
  // The edit is made on a fresh map, so the encoded baseline can be reused by many cases.
  // insert_or_assign is needed because the key is usually present, and a plain insert would leave
  // the old value in place.
  auto map = mapOf(record);
  if (value) {
    map.insert_or_assign(key, std::move(*value));
  } else {
    map.erase(key);
  }
  return encoded(std::move(map));
}

// An array value with one item replaced.
Value withItem(const Value& array, std::size_t index, Value item) {
  // Copies the items, leaving the source array unchanged for other cases. The checked access
  // throws on a mistaken index, so a wrong test fails visibly.
  auto items = *array.arrayValue();
  items.at(index) = std::move(item);
  return Value::array(std::move(items));
}

Value bytesValue(const Bytes& bytes) { return Value::byteString(bytes); }

// The thrown error must equal GraphError(expected). Rejecting the input with another code, or with
// another exception type, fails the test just as accepting it does.
template <typename Decode>
void expectDecodeError(Decode decode, const Bytes& bytes, Code expected) {
  EXPECT_THAT([&] { decode(bytes); },
              testing::Throws<GraphError>(testing::Eq(GraphError(expected))));
}

// An empty expected code means that the bytes must decode. Such cases sit next to the failing ones
// to show on which side of a limit a value falls.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::optional<Code> expected;
};

// The trace adds the case name to a failure message, and the EXPECT macros let the remaining cases
// run after one has failed.
template <typename Decode>
void runDecodeCases(Decode decode, const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      expectDecodeError(decode, c.bytes, *c.expected);
    } else {
      EXPECT_NO_THROW(decode(c.bytes));
    }
  }
}

// The default time of -1 takes a single byte in CBOR, which the exact-form and truncation tests
// below make use of. The commit has identifier 3 because a head that names itself is refused.
VorlakenBackupHeadV1 fixedHead(std::int64_t createdAt = -1) {
  return VorlakenBackupHeadV1(identifier(1), identifier(2), reference(identifier(3)), createdAt);
}

// Has a parent, generation 1 and two alternate tips in ascending order. The cases below break
// these one at a time: generation 0 with a parent and swapped tips are both invalidReference.
VorlakenBackupCommitV1 fixedChildCommit() {
  return VorlakenBackupCommitV1(identifier(0x50), identifier(0x10), reference(identifier(0x01)),
                                reference(identifier(0x20)), identifier(0x30), identifier(0x40), 3,
                                1, 42, filled(0xD0, 32),
                                {reference(identifier(0x02)), reference(identifier(0x03))});
}

// A valid baseline with a different number at each count position, followed by the logical size 10
// and the encrypted size 20.
VorlakenBackupSnapshotV1 fixedSnapshot() {
  return VorlakenBackupSnapshotV1(identifier(1), identifier(2), 5, reference(identifier(3)),
                                  filled(4, 32), filled(5, 32),
                                  VorlakenBackupManifestCountsV1(1, 2, 3, 4, 5, 6, 7), 10, 20);
}

// Two records with ascending keys 01 and 02, so swapping them is enough to break the order.
// Compression is none because the constructor refuses zstd.
VorlakenBackupManifestSectionV1 fixedSection() {
  return VorlakenBackupManifestSectionV1(identifier(1), identifier(2), identifier(3), 4,
                                         Kind::folder, VorlakenBackupManifestCompressionV1::none,
                                         {blob({0x01}), blob({0x02})});
}

// The parts have to agree for the root to be built: sections with ordinals 0 and 1, item key
// ranges 01..02 and 03..03, and record counts 2 and 1 that add up to the item count of 3.
VorlakenBackupManifestRootV1 fixedRoot() {
  return VorlakenBackupManifestRootV1(
      identifier(1), identifier(2), identifier(3), 0,
      VorlakenBackupManifestCountsV1(0, 3, 0, 0, 0, 0, 0), 0, filled(9, 32),
      {sectionReference(identifier(5), 0, Kind::item, 2, {0x01}, {0x02}),
       sectionReference(identifier(6), 1, Kind::item, 1, {0x03}, {0x03})});
}

// Seeds are fixed, so runs repeat, and the trace names the seed of a failing record so that it can
// be tried alone.
TEST(BackupGraphV1Codec, RandomRecordsRoundTripByteForByte) {
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    RecordGenerator random(seed);
    const auto section = random.section();
    const auto sectionBytes = Graph::encodeManifestSection(section);
    EXPECT_EQ(Graph::decodeManifestSection(sectionBytes), section);
    // Comparing bytes as well as objects covers a difference that the record's equality might not
    // see, and shows that decoding loses nothing the encoder writes.
    EXPECT_EQ(Graph::encodeManifestSection(Graph::decodeManifestSection(sectionBytes)),
              sectionBytes);

    const auto root = random.root();
    const auto rootBytes = Graph::encodeManifestRoot(root);
    EXPECT_EQ(Graph::decodeManifestRoot(rootBytes), root);
    EXPECT_EQ(Graph::encodeManifestRoot(Graph::decodeManifestRoot(rootBytes)), rootBytes);

    const auto snapshot = random.snapshot();
    const auto snapshotBytes = Graph::encodeSnapshot(snapshot);
    EXPECT_EQ(Graph::decodeSnapshot(snapshotBytes), snapshot);
    EXPECT_EQ(Graph::encodeSnapshot(Graph::decodeSnapshot(snapshotBytes)), snapshotBytes);

    const auto commit = random.commit();
    const auto commitBytes = Graph::encodeCommit(commit);
    EXPECT_EQ(Graph::decodeCommit(commitBytes), commit);
    EXPECT_EQ(Graph::encodeCommit(Graph::decodeCommit(commitBytes)), commitBytes);

    const auto head = random.head();
    const auto headBytes = Graph::encodeHead(head);
    EXPECT_EQ(Graph::decodeHead(headBytes), head);
    EXPECT_EQ(Graph::encodeHead(Graph::decodeHead(headBytes)), headBytes);
  }
}

// Round trips would still succeed if encoder and decoder changed together. Spelling out the bytes
// catches such a change, which would leave heads that are already stored unreadable. The closing
// 0420 is key 4 followed by the default time of -1.
TEST(BackupGraphV1Codec, HeadHasItsExactForm) {
  EXPECT_EQ(lowercaseHex(Graph::encodeHead(fixedHead())),
            "a500781b636f6d2e766f726c616b656e2e6261636b75702e686561642e76310150"
            "01a0a0a0a0a0a0a0a0a0a0a0a0a0a0a00250"
            "02a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0"
            "03855003a0a0a0a0a0a0a0a0a0a0a0a0a0a0a018c85820"
            "f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f11864"
            "5820f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2"
            "0420");
}

TEST(BackupGraphV1Codec, TimesUseTheWholeSignedRange) {
  // Cuts out just the time's encoding. The values 0 and -1 take one byte, while the two extremes
  // take a leading byte and eight more, hence 9. Another time may need a different length: 100,
  // for instance, takes two bytes.
  const auto timeBytes = [](std::int64_t time) {
    const auto bytes = Graph::encodeHead(fixedHead(time));
    // Key 4 is the head's last entry.
    const auto at = bytes.size() - (time == 0 || time == -1 ? 1 : 9);
    return lowercaseHex(std::span(bytes).subspan(at));
  };
  EXPECT_EQ(timeBytes(-1), "20");
  EXPECT_EQ(timeBytes(0), "00");
  // Both extremes carry the same argument, 2^63 - 1, since -1 - (-2^63) equals it. Only the
  // leading byte differs, 3b for a negative and 1b for an unsigned number.
  EXPECT_EQ(timeBytes(std::numeric_limits<std::int64_t>::min()), "3b7fffffffffffffff");
  EXPECT_EQ(timeBytes(std::numeric_limits<std::int64_t>::max()), "1b7fffffffffffffff");

  // Builds the lowest time from its raw CBOR argument, so the decoder is tested without relying on
  // the encoder's own conversion.
  const auto head = Graph::encodeHead(fixedHead());
  EXPECT_EQ(
      Graph::decodeHead(withEntry(head, 4, Value::negative(int64Max))).createdAtUTCMilliseconds(),
      std::numeric_limits<std::int64_t>::min());
  // One step past the limit in either direction is a time out of range, whereas a value that is
  // not an integer at all is a malformed record.
  runDecodeCases(
      Graph::decodeHead,
      {
          {"negative(2^63)", withEntry(head, 4, Value::negative(twoTo63)), Code::invalidTimestamp},
          {"unsigned(2^63)", withEntry(head, 4, Value::unsignedInteger(twoTo63)),
           Code::invalidTimestamp},
          {"byte string", withEntry(head, 4, bytesValue({1})), Code::malformedArtifact},
          {"null", withEntry(head, 4, Value::null()), Code::malformedArtifact},
      });
}

TEST(BackupGraphV1Codec, HeadDecoderDemandsTheExactShape) {
  const auto head = Graph::encodeHead(fixedHead());
  // Held by value, since the map returned by mapOf is a temporary and a reference into it would
  // dangle.
  const auto commitReference = mapOf(head).at(3);
  // Dropping the last byte removes the whole one-byte time, so key 4 is left without a value.
  auto truncated = head;
  truncated.pop_back();
  // The added 00 is a complete CBOR item by itself. The head before it is intact, so this shows
  // that the decoder insists on using up the whole input.
  auto trailing = head;
  trailing.push_back(0x00);
  // The expected codes mark who rejects what: wrong key sets, types and lengths of arrays are
  // malformedArtifact from the decoder, while zero counts, short digests and short identifiers
  // reach a constructor and get its code. In the reference, items 1 and 3 are the byte counts and
  // item 4 is the second digest. The last case gives the head identifier 3, the same as its
  // commit's.
  runDecodeCases(
      Graph::decodeHead,
      {
          {"valid", head, std::nullopt},
          {"truncated", truncated, Code::malformedArtifact},
          {"trailing byte", trailing, Code::malformedArtifact},
          {"top-level array", VorlakenDeterministicCBOR::encode(Value::array({}), permissiveLimits),
           Code::malformedArtifact},
          {"sixth key", withEntry(head, 5, Value::unsignedInteger(0)), Code::malformedArtifact},
          {"key 4 missing", withEntry(head, 4, std::nullopt), Code::malformedArtifact},
          {"commit schema at key 0",
           withEntry(head, 0, Value::textString("com.vorlaken.backup.commit.v1")),
           Code::malformedArtifact},
          {"schema as bytes", withEntry(head, 0, bytesValue({1})), Code::malformedArtifact},
          {"identifier as text", withEntry(head, 1, Value::textString("x")),
           Code::malformedArtifact},
          {"null reference", withEntry(head, 3, Value::null()), Code::malformedArtifact},
          {"reference of 4 items",
           withEntry(head, 3,
                     Value::array(Value::Array(commitReference.arrayValue()->begin(),
                                               commitReference.arrayValue()->end() - 1))),
           Code::malformedArtifact},
          {"reference count negative",
           withEntry(head, 3, withItem(commitReference, 1, Value::negative(0))),
           Code::malformedArtifact},
          {"reference count 0",
           withEntry(head, 3, withItem(commitReference, 3, Value::unsignedInteger(0))),
           Code::invalidReference},
          {"reference with a 31-byte digest",
           withEntry(head, 3, withItem(commitReference, 4, bytesValue(filled(1, 31)))),
           Code::invalidDigest},
          {"15-byte identifier", withEntry(head, 1, bytesValue(filled(1, 15))),
           Code::invalidIdentifier},
          // The nested reference is decoded before the head's own rules run.
          {"15-byte identifier and a zero count",
           withEntry(withEntry(head, 1, bytesValue(filled(1, 15))), 3,
                     withItem(commitReference, 1, Value::unsignedInteger(0))),
           Code::invalidReference},
          {"names itself", withEntry(head, 1, bytesValue(identifier(3))), Code::invalidReference},
      });
}

// Covers both forms of key 3 and then the order in which a commit's faults are reported.
TEST(BackupGraphV1Codec, CommitParentIsNullOrAReference) {
  const auto child = Graph::encodeCommit(fixedChildCommit());
  EXPECT_EQ(mapOf(child).at(3), Graph::encodeArtifactReference(reference(identifier(0x01))));
  // A commit without a parent must keep key 3 with a null in it, since the decoder rejects a map
  // with a missing key.
  const auto root = Graph::encodeCommit(rootCommit(identifier(0x50)));
  EXPECT_TRUE(mapOf(root).at(3).isNull());
  EXPECT_FALSE(Graph::decodeCommit(root).parent().has_value());

  const auto tips = mapOf(child).at(11);
  // Negative(0) is the CBOR number -1: for the epoch that is a wrong type, not a value out of
  // range. In the last case the snapshot's zero count wins over the short device identifier,
  // because nested references are constructed before the commit applies its own rules.
  runDecodeCases(
      Graph::decodeCommit,
      {
          {"parent as bytes", withEntry(child, 3, bytesValue({1})), Code::malformedArtifact},
          {"tips not an array", withEntry(child, 11, Value::null()), Code::malformedArtifact},
          {"a tip of 6 items",
           withEntry(child, 11,
                     withItem(tips, 1, Value::array(Value::Array(6, Value::unsignedInteger(1))))),
           Code::malformedArtifact},
          // Keys are examined in order: the time at key 9 before the digest at key 10, the
          // epoch at key 7 before the time.
          {"bad time, then a bad digest type",
           withEntry(withEntry(child, 9, Value::unsignedInteger(twoTo63)), 10, Value::null()),
           Code::invalidTimestamp},
          {"bad epoch type, then a bad time",
           withEntry(withEntry(child, 7, Value::negative(0)), 9, Value::unsignedInteger(twoTo63)),
           Code::malformedArtifact},
          {"parent without generation", withEntry(child, 8, Value::unsignedInteger(0)),
           Code::invalidReference},
          {"tips out of order",
           withEntry(child, 11, Value::array({tips.arrayValue()->at(1), tips.arrayValue()->at(0)})),
           Code::invalidReference},
          {"15-byte device identifier", withEntry(child, 6, bytesValue(filled(1, 15))),
           Code::invalidIdentifier},
          {"15-byte device identifier and a zero-count snapshot",
           withEntry(withEntry(child, 6, bytesValue(filled(1, 15))), 4,
                     withItem(mapOf(child).at(4), 1, Value::unsignedInteger(0))),
           Code::invalidReference},
      });
}

// The reference, the counts and the two sizes are each broken alone, so the reported code can be
// traced to one field.
TEST(BackupGraphV1Codec, SnapshotChecksReferenceCountsAndSizes) {
  const auto snapshot = Graph::encodeSnapshot(fixedSnapshot());
  const auto counts = mapOf(snapshot).at(7);
  // Shows a limit from both sides: a logical size of 2^40 is accepted and 2^40 + 1 is not. A count
  // of 2,000,001 has the right type and so passes the decoder, then fails in a constructor as
  // invalidCount, unlike the list of six counts, which is malformed.
  runDecodeCases(
      Graph::decodeSnapshot,
      {
          {"null manifest", withEntry(snapshot, 4, Value::null()), Code::malformedArtifact},
          {"counts of 6",
           withEntry(snapshot, 7,
                     Value::array(Value::Array(counts.arrayValue()->begin() + 1,
                                               counts.arrayValue()->end()))),
           Code::malformedArtifact},
          {"count 2,000,001",
           withEntry(snapshot, 7, withItem(counts, 6, Value::unsignedInteger(2'000'001))),
           Code::invalidCount},
          {"logical size 2^40",
           withEntry(snapshot, 8, Value::unsignedInteger(std::uint64_t{1} << 40)), std::nullopt},
          {"logical size 2^40 + 1",
           withEntry(snapshot, 8, Value::unsignedInteger((std::uint64_t{1} << 40) + 1)),
           Code::invalidCount},
          {"encrypted size as negative", withEntry(snapshot, 9, Value::negative(0)),
           Code::malformedArtifact},
      });
}

TEST(BackupGraphV1Codec, SectionEnumerationsAndRecords) {
  const auto section = Graph::encodeManifestSection(fixedSection());
  const auto records = mapOf(section).at(7);
  // Builds the two-item array in which a section stores a record, without the checks of the record
  // type, so that invalid keys can be written.
  const auto record = [](Bytes sortKey, Bytes canonical) {
    return Value::array({bytesValue(sortKey), bytesValue(canonical)});
  };
  // Kind 6 is the last one accepted. Compression 1 is a known value and is refused by the
  // constructor as unsupportedCompression, while 2 is unknown and malformed. With zstd and
  // unordered records together, the record order is reported, so that rule runs first. The record
  // of 1,048,577 bytes is one byte above a limit in manifestSectionCBORLimits; permissiveLimits
  // leaves room to write it.
  runDecodeCases(
      Graph::decodeManifestSection,
      {
          {"kind 6", withEntry(section, 5, Value::unsignedInteger(6)), std::nullopt},
          {"kind 7", withEntry(section, 5, Value::unsignedInteger(7)), Code::malformedArtifact},
          {"compression 2", withEntry(section, 6, Value::unsignedInteger(2)),
           Code::malformedArtifact},
          {"zstd", withEntry(section, 6, Value::unsignedInteger(1)), Code::unsupportedCompression},
          {"zstd with records out of order",
           withEntry(withEntry(section, 6, Value::unsignedInteger(1)), 7,
                     Value::array({records.arrayValue()->at(1), records.arrayValue()->at(0)})),
           Code::invalidRecordSet},
          {"33-byte sort key",
           withEntry(section, 7, withItem(records, 1, record(filled(2, 33), {1}))),
           Code::invalidRecordSet},
          {"empty sort key", withEntry(section, 7, withItem(records, 0, record({}, {1}))),
           Code::invalidRecordSet},
          {"1,048,577-byte record",
           withEntry(section, 7, withItem(records, 0, record({1}, filled(1, 1'048'577)))),
           Code::malformedArtifact},
          {"record of three items",
           withEntry(section, 7,
                     withItem(records, 0,
                              Value::array({bytesValue({1}), bytesValue({1}), bytesValue({1})}))),
           Code::malformedArtifact},
          {"record with a text sort key",
           withEntry(section, 7,
                     withItem(records, 0, Value::array({Value::textString("a"), bytesValue({1})}))),
           Code::malformedArtifact},
          {"no records", withEntry(section, 7, Value::array({})), Code::invalidRecordSet},
          {"ordinal 4,096", withEntry(section, 4, Value::unsignedInteger(4'096)),
           Code::invalidRecordSet},
      });
}

// Separates faults in the section list from a digest that does not match the list.
TEST(BackupGraphV1Codec, RootChecksItsSectionsAndTheirDigest) {
  const auto root = Graph::encodeManifestRoot(fixedRoot());
  const auto rootMap = mapOf(root);
  // References are fine here because rootMap is a named local that lives to the end of the test.
  const auto& sections = rootMap.at(8);
  const auto& first = sections.arrayValue()->at(0);
  auto alteredDigest = *rootMap.at(9).byteStringValue();
  // Flips one bit and keeps the length, so the digest still looks well formed and the mismatch is
  // the one thing wrong with the root.
  alteredDigest[17] ^= 0x01;
  // A root whose stored digest matches altered sections, so only the section rule can fire.
  const auto withSections = [&](Value::Array replacement) {
    // The digest is taken from a copy of the list before the list is moved into the new record. In
    // the other order it would hash a moved-from array.
    const auto digestOf = VorlakenSHA256::digest(
        VorlakenDeterministicCBOR::encode(Value::array(replacement), permissiveLimits));
    return withEntry(withEntry(root, 8, Value::array(std::move(replacement))), 9,
                     bytesValue(digestOf));
  };
  // A 31-byte digest is verificationFailed, because the stored digest is compared and its length
  // is not checked separately. Items 2, 3 and 5 of a reference are its kind, compression and first
  // sort key. An overlong key is malformed here, though the same key in a section's record is
  // invalidRecordSet. Swapping the sections puts ordinal 1 at position 0.
  runDecodeCases(
      Graph::decodeManifestRoot,
      {
          {"valid", root, std::nullopt},
          {"one digest byte changed", withEntry(root, 9, bytesValue(alteredDigest)),
           Code::verificationFailed},
          {"31-byte digest", withEntry(root, 9, bytesValue(filled(1, 31))),
           Code::verificationFailed},
          {"digest as text", withEntry(root, 9, Value::textString("x")), Code::malformedArtifact},
          {"33-byte sort key in a reference",
           withSections(
               {withItem(first, 5, bytesValue(filled(1, 33))), sections.arrayValue()->at(1)}),
           Code::malformedArtifact},
          {"null reference", withSections({Value::null(), sections.arrayValue()->at(1)}),
           Code::malformedArtifact},
          {"kind 7 in a reference",
           withSections(
               {withItem(first, 2, Value::unsignedInteger(7)), sections.arrayValue()->at(1)}),
           Code::malformedArtifact},
          {"compression 2 in a reference",
           withSections(
               {withItem(first, 3, Value::unsignedInteger(2)), sections.arrayValue()->at(1)}),
           Code::malformedArtifact},
          {"zstd in a reference",
           withSections(
               {withItem(first, 3, Value::unsignedInteger(1)), sections.arrayValue()->at(1)}),
           Code::unsupportedCompression},
          {"sections swapped", withSections({sections.arrayValue()->at(1), first}),
           Code::invalidSectionSet},
          {"count of 2,000,001",
           withEntry(root, 5, withItem(rootMap.at(5), 0, Value::unsignedInteger(2'000'001))),
           Code::invalidCount},
          {"time as bytes", withEntry(root, 4, bytesValue({})), Code::malformedArtifact},
      });
}

// Takes the list back out of the encoded root and hashes it independently, which ties the root's
// digest to the bytes under key 8 and not merely to sectionSetDigest.
TEST(BackupGraphV1Codec, SectionSetDigestIsTheDigestOfTheStoredList) {
  const auto root = fixedRoot();
  const auto stored = mapOf(Graph::encodeManifestRoot(root)).at(8);
  EXPECT_EQ(root.sectionSetSHA256(),
            VorlakenSHA256::digest(VorlakenDeterministicCBOR::encode(stored, permissiveLimits)));
  // The byte 80 is CBOR's empty array. An empty section list thus hashes one byte, which is not
  // the same as hashing no input.
  EXPECT_EQ(Graph::sectionSetDigest({}), VorlakenSHA256::digest(std::vector<std::uint8_t>{0x80}));
}

TEST(BackupGraphV1Codec, ValidateSectionSetRules) {
  // The second argument is the count for items; the first is the one for payload keys, as the
  // mixed-kind case below shows.
  const auto items = [](std::uint64_t count) {
    return VorlakenBackupManifestCountsV1(0, count, 0, 0, 0, 0, 0);
  };
  // Each such section claims one record, so the item total of a valid list equals its number of
  // sections.
  const auto item = [](std::uint8_t id, std::uint64_t ordinal, Bytes first, Bytes last) {
    return sectionReference(identifier(id), ordinal, Kind::item, 1, std::move(first),
                            std::move(last));
  };
  // One more than the 4,096 sections allowed. The index is split into a high and a low byte
  // because a single byte could name only 256 artifacts, and the remainder keeps ordinals below
  // 4,096, so the last section has ordinal 0.
  std::vector<VorlakenBackupManifestSectionReferenceV1> tooMany;
  for (std::uint64_t i = 0; i < 4'097; ++i) {
    tooMany.push_back(sectionReference(
        identifier(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)), i % 4'096,
        Kind::item, 1, {1}, {1}));
  }
  struct Case {
    const char* name;
    std::vector<VorlakenBackupManifestSectionReferenceV1> sections;
    VorlakenBackupManifestCountsV1 counts;
    std::optional<Code> expected;
  };
  // Most failing lists break a single rule and satisfy the others. The repeated artifact, for
  // example, has correct ordinals, separate ranges and a matching total. The accepted pair of
  // ranges is as close as allowed: {2} is a prefix of {2, 0} and therefore sorts before it,
  // whereas two ranges that share {2} are refused.
  const std::vector<Case> cases{
      {"empty", {}, zeroCounts(), std::nullopt},
      {"empty with a count", {}, items(1), Code::invalidSectionSet},
      {"two ascending item ranges",
       {item(1, 0, {1}, {2}), item(2, 1, {2, 0}, {3})},
       items(2),
       std::nullopt},
      {"item then payload key",
       {item(1, 0, {1}, {1}), sectionReference(identifier(2), 1, Kind::payloadKey, 1, {1}, {1})},
       VorlakenBackupManifestCountsV1(1, 1, 0, 0, 0, 0, 0),
       Code::invalidSectionSet},
      {"touching ranges",
       {item(1, 0, {1}, {2}), item(2, 1, {2}, {3})},
       items(2),
       Code::invalidSectionSet},
      {"ordinals 0, 2",
       {item(1, 0, {1}, {1}), item(2, 2, {2}, {2})},
       items(2),
       Code::invalidSectionSet},
      {"one artifact twice",
       {item(1, 0, {1}, {1}), item(1, 1, {2}, {2})},
       items(2),
       Code::invalidSectionSet},
      {"counts claim one more",
       {item(1, 0, {1}, {1}), item(2, 1, {2}, {2})},
       items(3),
       Code::invalidSectionSet},
      {"4,097 sections", tooMany, items(4'097), Code::invalidSectionSet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_THAT([&] { Graph::validateSectionSet(c.sections, c.counts); },
                  testing::Throws<GraphError>(testing::Eq(GraphError(*c.expected))));
    } else {
      EXPECT_NO_THROW(Graph::validateSectionSet(c.sections, c.counts));
    }
  }
}

// Checks the byte order directly, since the rules for sort keys depend on it.
TEST(BackupGraphV1Codec, AreStrictlyOrdered) {
  struct Case {
    std::vector<Bytes> list;
    bool ordered;
  };
  // Covers prefixes in both directions, equal strings, and {02} against {01, FF}, where the first
  // byte decides and length does not. The list 7F, 80, FF ascends only if bytes are unsigned; as
  // signed values 80 would be the lowest. In the last list the first pair is in order, so stopping
  // after one comparison would give the wrong answer.
  const std::vector<Case> cases{
      {{}, true},
      {{{0x05}}, true},
      {{{0x01}, {0x01, 0x00}}, true},
      {{{0x01, 0x00}, {0x01}}, false},
      {{{0x02}, {0x01, 0xFF}}, false},
      {{{0x01}, {0x01}}, false},
      {{{0x7F}, {0x80}, {0xFF}}, true},
      {{{0x01}, {0x03}, {0x02}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Graph::areStrictlyOrdered(c.list), c.ordered);
  }
}

}  // namespace
}  // namespace vorlaken
