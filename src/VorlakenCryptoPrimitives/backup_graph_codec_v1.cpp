/*
 * Converts manifest sections, manifest roots, snapshots, commits and heads to canonical CBOR and
 * back, and checks that a root's section references form a consistent set. A record is written as
 * an integer-keyed map with its schema text at key 0, while references and counts nest inside it
 * as arrays read by position. Decoding goes through RecordFields, which settles the map's shape
 * and schema, then typed reads that point into its decoded value, then the nested decoders, and
 * finally the record's constructor, which applies its own rules. That order decides which error is
 * reported for input that is wrong in two ways.
 */
#include "backup_graph_codec_v1.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"

namespace vorlaken {

namespace {

using ErrorCode = VorlakenBackupGraphV1ErrorCode;
using Value = VorlakenCBORValue;
using Bytes = std::vector<std::uint8_t>;

// Being noreturn lets a function such as RecordFields::time end in a failing branch without a
// return value after it.
[[noreturn]] void fail(ErrorCode code) { throw VorlakenBackupGraphV1Error(code); }

// Compares unsigned bytes from the left, and a prefix sorts before the longer string: {01}
// precedes {01, 00}, and {01, FF} precedes {02}. Equal strings give false, which is what makes the
// callers' order checks reject duplicates.
bool sortsStrictlyBefore(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The fields of a top-level record: a map whose key set is exactly 0...lastKey and whose key 0 is
// the record's schema identifier. Keeps the decoded value alive for the typed accessors.
class RecordFields {
 public:
  // lastKey is the record's highest key, so it has to move together with the matching encoder when
  // a field is added. The references handed out by the accessors point into value_, so a decoder
  // keeps this object as a local until its record is built.
  RecordFields(std::span<const std::uint8_t> bytes, const VorlakenCBORLimits& limits,
               std::uint64_t lastKey, std::string_view schemaIdentifier)
      : value_(decodeValue(bytes, limits)) {
    // The pointer is null when the top-level item is not a map. The size test stands before
    // rbegin, so an empty map is rejected without reading a last entry it does not have.
    const auto* map = value_.mapValue();
    // Map keys are unique and ascending, so lastKey + 1 keys ending in lastKey are exactly
    // 0...lastKey.
    if (map == nullptr || map->size() != lastKey + 1 || map->rbegin()->first != lastKey) {
      fail(ErrorCode::malformedArtifact);
    }
    map_ = map;
    // The schema text is what tells apart records with the same key set: a manifest root and a
    // snapshot both use keys 0 to 9, so the shape test alone would let one through as the other.
    const auto* schema = map_->at(0).textStringValue();
    if (schema == nullptr || *schema != schemaIdentifier) {
      fail(ErrorCode::malformedArtifact);
    }
  }

  // Callers pass keys no greater than the lastKey they constructed with, and the constructor has
  // proved those present, so the lookup finds its entry.
  const Value& at(std::uint64_t key) const { return map_->at(key); }

  // Checks the type and not the length. A 15-byte identifier passes here and is refused later by
  // the record's constructor, with that constructor's own error code.
  const Bytes& bytes(std::uint64_t key) const {
    const auto* bytes = at(key).byteStringValue();
    if (bytes == nullptr) {
      fail(ErrorCode::malformedArtifact);
    }
    return *bytes;
  }

  // Tests whether a value is present, not whether it is nonzero, so a stored 0 is returned like
  // other numbers. A CBOR negative is a different type and fails.
  std::uint64_t unsignedInteger(std::uint64_t key) const {
    const auto value = at(key).unsignedValue();
    if (!value) {
      fail(ErrorCode::malformedArtifact);
    }
    return *value;
  }

  // An empty array is accepted here; whether a record may have an empty list is left to its
  // constructor.
  const Value::Array& array(std::uint64_t key) const {
    const auto* array = at(key).arrayValue();
    if (array == nullptr) {
      fail(ErrorCode::malformedArtifact);
    }
    return *array;
  }

  // A signed 64-bit time: unsigned(v) or negative(-1 - v). An argument beyond the signed range is
  // invalidTimestamp; any other type is malformed.
  std::int64_t time(std::uint64_t key) const {
    // One bound of 2^63 - 1 serves both signs, because a CBOR negative stores -1 - v and the
    // lowest signed value, -2^63, therefore has the argument 2^63 - 1.
    constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const Value& value = at(key);
    if (const auto u = value.unsignedValue()) {
      if (*u > maximum) {
        fail(ErrorCode::invalidTimestamp);
      }
      return static_cast<std::int64_t>(*u);
    }
    // The range test has to come before the cast and subtraction. Argument 0 gives -1 and 2^63 - 1
    // gives -2^63 without overflow, while 2^63 would mean -2^63 - 1, which does not fit.
    if (const auto n = value.negativeArgument()) {
      if (*n > maximum) {
        fail(ErrorCode::invalidTimestamp);
      }
      return -1 - static_cast<std::int64_t>(*n);
    }
    fail(ErrorCode::malformedArtifact);
  }

 private:
  // Runs in the member initializer list, so it is static and touches no members. It turns the CBOR
  // decoder's own error into malformedArtifact, which leaves callers of the decoders one error
  // type for bad bytes; other exceptions pass through.
  static Value decodeValue(std::span<const std::uint8_t> bytes, const VorlakenCBORLimits& limits) {
    try {
      return VorlakenDeterministicCBOR::decode(bytes, limits);
    } catch (const VorlakenCBORError&) {
      fail(ErrorCode::malformedArtifact);
    }
  }

  Value value_;
  // Points into value_ and is set once, after the shape test has passed.
  const Value::Map* map_ = nullptr;
};

// The counterpart of RecordFields::bytes for items of a nested array. The reference belongs to the
// enclosing decoded value and must not outlive it.
const Bytes& elementBytes(const Value& value) {
  const auto* bytes = value.byteStringValue();
  if (bytes == nullptr) {
    fail(ErrorCode::malformedArtifact);
  }
  return *bytes;
}

// Any unsigned 64-bit number passes, zero included; limits on counts and sizes belong to the
// constructors that receive the result.
std::uint64_t elementUnsigned(const Value& value) {
  const auto result = value.unsignedValue();
  if (!result) {
    fail(ErrorCode::malformedArtifact);
  }
  return *result;
}

// Demanding the exact length lets callers index items by position without further bounds checks.
// It also means an array with an extra trailing field is rejected, not read as far as it is
// understood.
const Value::Array& fixedArray(const Value& value, std::size_t count) {
  const auto* array = value.arrayValue();
  if (array == nullptr || array->size() != count) {
    fail(ErrorCode::malformedArtifact);
  }
  return *array;
}

// A number outside the known kinds counts as a malformed record, just like a wrong type: 6 is
// accepted and 7 is not.
VorlakenBackupManifestSectionKindV1 sectionKind(std::uint64_t raw) {
  const auto kind = manifestSectionKindV1FromRawValue(raw);
  if (!kind) {
    fail(ErrorCode::malformedArtifact);
  }
  return *kind;
}

// zstd (1) is part of the vocabulary and decodes; only the constructors refuse it.
VorlakenBackupManifestCompressionV1 compression(std::uint64_t raw) {
  const auto compression = manifestCompressionV1FromRawValue(raw);
  if (!compression) {
    fail(ErrorCode::malformedArtifact);
  }
  return *compression;
}

Value text(std::string_view text) { return Value::textString(std::string(text)); }

std::vector<std::uint8_t> encodeMap(Value::Map map, const VorlakenCBORLimits& limits) {
  return VorlakenDeterministicCBOR::encode(Value::map(std::move(map)), limits);
}

}  // namespace

// Comparing neighbours is enough, since the order is transitive: if each string precedes the next,
// the whole list ascends and holds no duplicates. The loop starts at 1, so lists of zero or one
// string are ordered.
bool VorlakenBackupGraphV1::areStrictlyOrdered(
    std::span<const std::vector<std::uint8_t>> byteStrings) noexcept {
  for (std::size_t i = 1; i < byteStrings.size(); ++i) {
    if (!sortsStrictlyBefore(byteStrings[i - 1], byteStrings[i])) {
      return false;
    }
  }
  return true;
}

// Checks run from cheap to costly and stop at the first failure: size, ordinals, distinct
// artifacts, order of kinds and key ranges, then record totals. An empty set passes when the
// counts are zero for each kind.
void VorlakenBackupGraphV1::validateSectionSet(
    std::span<const VorlakenBackupManifestSectionReferenceV1> sections,
    const VorlakenBackupManifestCountsV1& counts) {
  if (sections.size() > VorlakenBackupFormatV1::maximumManifestSectionCount) {
    fail(ErrorCode::invalidSectionSet);
  }
  // An ordinal must equal its position, which rules out gaps, repeats and swaps in one pass.
  // Ordinals 0, 2 fail at index 1.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].ordinal() != i) {
      fail(ErrorCode::invalidSectionSet);
    }
  }
  // Pointers are sorted in place of the sections themselves, because the range check below still
  // needs the sections in their given order and the identifiers need not be copied.
  std::vector<const Bytes*> identifiers;
  identifiers.reserve(sections.size());
  for (const auto& section : sections) {
    identifiers.push_back(&section.artifact().identifier());
  }
  std::sort(identifiers.begin(), identifiers.end(),
            [](const Bytes* a, const Bytes* b) { return *a < *b; });
  // Sorting has put equal identifiers side by side. The comparison must look through the pointers,
  // as the addresses of two equal identifiers still differ.
  if (std::adjacent_find(identifiers.begin(), identifiers.end(),
                         [](const Bytes* a, const Bytes* b) { return *a == *b; }) !=
      identifiers.end()) {
    fail(ErrorCode::invalidSectionSet);
  }
  // Kinds may repeat or skip ahead but not go back. Within one kind, a section's last key must
  // sort strictly before the next section's first: {1}..{2} then {2, 0}..{3} passes, while
  // {1}..{2} then {2}..{3} shares a key and fails. Where the kind changes, the keys are not
  // compared.
  for (std::size_t i = 1; i < sections.size(); ++i) {
    const auto& a = sections[i - 1];
    const auto& b = sections[i];
    if (b.kind() < a.kind()) {
      fail(ErrorCode::invalidSectionSet);
    }
    if (a.kind() == b.kind() && !sortsStrictlyBefore(a.lastSortKey(), b.firstSortKey())) {
      fail(ErrorCode::invalidSectionSet);
    }
  }
  // Walks the kinds, not the sections, so a kind without sections is checked too: its sum stays 0
  // and a claimed count of 1 is caught.
  for (const auto kind : allManifestSectionKindsV1) {
    std::uint64_t sum = 0;
    for (const auto& section : sections) {
      if (section.kind() != kind) {
        continue;
      }
      // The test subtracts from the maximum so that it cannot wrap itself. With a sum of 5 and a
      // record count of 2^64 - 1, plain addition would wrap to 4 and might match a false total.
      if (section.recordCount() > std::numeric_limits<std::uint64_t>::max() - sum) {
        fail(ErrorCode::invalidCount);
      }
      sum += section.recordCount();
    }
    if (sum != counts.count(kind)) {
      fail(ErrorCode::invalidSectionSet);
    }
  }
}

// Hashes the references as one CBOR array, built just as encodeManifestRoot builds key 8, so the
// digest covers the bytes stored there. Order therefore matters, and an empty list hashes the
// encoding of an empty array. CBOR encoding errors pass to the caller.
std::vector<std::uint8_t> VorlakenBackupGraphV1::sectionSetDigest(
    std::span<const VorlakenBackupManifestSectionReferenceV1> sections) {
  Value::Array elements;
  elements.reserve(sections.size());
  for (const auto& section : sections) {
    elements.push_back(encodeSectionReference(section));
  }
  return VorlakenSHA256::digest(
      VorlakenDeterministicCBOR::encode(Value::array(std::move(elements)), manifestRootCBORLimits));
}

// The positions are the stored format and must match decodeArtifactReference. Type checks would
// not notice the two byte counts or the two digests changing places, since each pair shares a
// type.
VorlakenCBORValue VorlakenBackupGraphV1::encodeArtifactReference(
    const VorlakenBackupArtifactReferenceV1& reference) {
  return Value::array({
      Value::byteString(reference.identifier()),
      Value::unsignedInteger(reference.frameByteCount()),
      Value::byteString(reference.frameSHA256()),
      Value::unsignedInteger(reference.plaintextByteCount()),
      Value::byteString(reference.plaintextSHA256()),
  });
}

// Position is the only label a count has. The order of allManifestSectionKindsV1 must therefore
// agree with the constructor arguments that decodeCounts fills from the same positions, and the
// list must yield the seven items it demands.
VorlakenCBORValue VorlakenBackupGraphV1::encodeCounts(
    const VorlakenBackupManifestCountsV1& counts) {
  Value::Array elements;
  for (const auto kind : allManifestSectionKindsV1) {
    elements.push_back(Value::unsignedInteger(counts.count(kind)));
  }
  return Value::array(std::move(elements));
}

// This layout also feeds sectionSetDigest, so moving or adding an item changes the digest of
// existing section lists as well as the root's bytes.
VorlakenCBORValue VorlakenBackupGraphV1::encodeSectionReference(
    const VorlakenBackupManifestSectionReferenceV1& reference) {
  return Value::array({
      encodeArtifactReference(reference.artifact()),
      Value::unsignedInteger(reference.ordinal()),
      Value::unsignedInteger(rawValue(reference.kind())),
      Value::unsignedInteger(rawValue(reference.compression())),
      Value::unsignedInteger(reference.recordCount()),
      Value::byteString(reference.firstSortKey()),
      Value::byteString(reference.lastSortKey()),
      Value::unsignedInteger(reference.decodedPlaintextByteCount()),
      Value::byteString(reference.decodedPlaintextSHA256()),
  });
}

// Settles item count and types only. A zero byte count or a 31-byte digest gets through to the
// constructor, which rejects it as invalidReference or invalidDigest and not as malformedArtifact.
VorlakenBackupArtifactReferenceV1 VorlakenBackupGraphV1::decodeArtifactReference(
    const VorlakenCBORValue& value) {
  const auto& items = fixedArray(value, 5);
  const auto& identifier = elementBytes(items[0]);
  const auto frameByteCount = elementUnsigned(items[1]);
  const auto& frameSHA256 = elementBytes(items[2]);
  const auto plaintextByteCount = elementUnsigned(items[3]);
  const auto& plaintextSHA256 = elementBytes(items[4]);
  return VorlakenBackupArtifactReferenceV1(identifier, frameByteCount, frameSHA256,
                                           plaintextByteCount, plaintextSHA256);
}

// Copies the seven numbers out before constructing, so an item of the wrong type at the end is
// reported ahead of a limit broken by an earlier count.
VorlakenBackupManifestCountsV1 VorlakenBackupGraphV1::decodeCounts(const VorlakenCBORValue& value) {
  const auto& items = fixedArray(value, 7);
  std::array<std::uint64_t, 7> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = elementUnsigned(items[i]);
  }
  return VorlakenBackupManifestCountsV1(counts[0], counts[1], counts[2], counts[3], counts[4],
                                        counts[5], counts[6]);
}

VorlakenBackupManifestSectionReferenceV1 VorlakenBackupGraphV1::decodeSectionReference(
    const VorlakenCBORValue& value) {
  const auto& items = fixedArray(value, 9);
  const auto ordinal = elementUnsigned(items[1]);
  const auto kind = sectionKind(elementUnsigned(items[2]));
  const auto sectionCompression = compression(elementUnsigned(items[3]));
  const auto recordCount = elementUnsigned(items[4]);
  const auto& firstSortKey = elementBytes(items[5]);
  const auto& lastSortKey = elementBytes(items[6]);
  const auto decodedPlaintextByteCount = elementUnsigned(items[7]);
  const auto& decodedPlaintextSHA256 = elementBytes(items[8]);
  // The artifact is item 0 but is decoded last, because its constructor can throw errors of its
  // own. A reference with kind 7 and a zero frame size is thus malformedArtifact, not
  // invalidReference.
  auto artifact = decodeArtifactReference(items[0]);
  return VorlakenBackupManifestSectionReferenceV1(
      std::move(artifact), ordinal, kind, sectionCompression, recordCount, firstSortKey,
      lastSortKey, decodedPlaintextByteCount, decodedPlaintextSHA256);
}

std::vector<std::uint8_t> VorlakenBackupGraphV1::encodeManifestSection(
    const VorlakenBackupManifestSectionV1& section) {
  Value::Array records;
  records.reserve(section.records().size());
  // Records are written in the order the section holds them, without sorting. The canonical record
  // goes in as an opaque byte string, so its contents are not parsed on the way back either.
  for (const auto& record : section.records()) {
    records.push_back(Value::array(
        {Value::byteString(record.sortKey()), Value::byteString(record.canonicalRecord())}));
  }
  Value::Map map;
  map.emplace(0, text(VorlakenBackupFormatV1::manifestSectionSchemaIdentifier));
  map.emplace(1, Value::byteString(section.identifier()));
  map.emplace(2, Value::byteString(section.manifestIdentifier()));
  map.emplace(3, Value::byteString(section.libraryDomainIdentifier()));
  map.emplace(4, Value::unsignedInteger(section.ordinal()));
  map.emplace(5, Value::unsignedInteger(rawValue(section.kind())));
  map.emplace(6, Value::unsignedInteger(rawValue(section.compression())));
  map.emplace(7, Value::array(std::move(records)));
  return encodeMap(std::move(map), manifestSectionCBORLimits);
}

VorlakenBackupManifestSectionV1 VorlakenBackupGraphV1::decodeManifestSection(
    std::span<const std::uint8_t> bytes) {
  // The 7 is the highest key that encodeManifestSection writes; a different value on either side
  // would make each encoded section fail to decode.
  const RecordFields fields(bytes, manifestSectionCBORLimits, 7,
                            VorlakenBackupFormatV1::manifestSectionSchemaIdentifier);
  const auto& identifier = fields.bytes(1);
  const auto& manifestIdentifier = fields.bytes(2);
  const auto& libraryDomainIdentifier = fields.bytes(3);
  const auto ordinal = fields.unsignedInteger(4);
  const auto kind = sectionKind(fields.unsignedInteger(5));
  const auto sectionCompression = compression(fields.unsignedInteger(6));
  const auto& recordValues = fields.array(7);
  std::vector<VorlakenBackupManifestRecordBlobV1> records;
  // The size is that of an array already decoded, not a length claimed by the input, so the
  // reservation matches items that exist.
  records.reserve(recordValues.size());
  for (const auto& recordValue : recordValues) {
    const auto& pair = fixedArray(recordValue, 2);
    const auto& sortKey = elementBytes(pair[0]);
    const auto& canonicalRecord = elementBytes(pair[1]);
    // The blob is constructed inside the loop, so an error its constructor throws for record 0 is
    // reported before a shape error in record 1, and before the rules of the section as a whole.
    records.emplace_back(sortKey, canonicalRecord);
  }
  return VorlakenBackupManifestSectionV1(identifier, manifestIdentifier, libraryDomainIdentifier,
                                         ordinal, kind, sectionCompression, std::move(records));
}

std::vector<std::uint8_t> VorlakenBackupGraphV1::encodeManifestRoot(
    const VorlakenBackupManifestRootV1& root) {
  Value::Array sections;
  sections.reserve(root.sections().size());
  for (const auto& section : root.sections()) {
    sections.push_back(encodeSectionReference(section));
  }
  Value::Map map;
  map.emplace(0, text(VorlakenBackupFormatV1::manifestRootSchemaIdentifier));
  map.emplace(1, Value::byteString(root.identifier()));
  map.emplace(2, Value::byteString(root.libraryDomainIdentifier()));
  map.emplace(3, Value::byteString(root.snapshotIdentifier()));
  // Signed encoding writes times before 1970 as CBOR negatives, the second form that
  // RecordFields::time accepts.
  map.emplace(4, Value::signedInteger(root.createdAtUTCMilliseconds()));
  map.emplace(5, encodeCounts(root.counts()));
  map.emplace(6, Value::unsignedInteger(root.logicalPlaintextByteCount()));
  map.emplace(7, Value::byteString(root.requiredPayloadSetSHA256()));
  map.emplace(8, Value::array(std::move(sections)));
  // The digest comes from the root, not from the array built above. Decoding compares the two, so
  // both must describe the same references in the same order.
  map.emplace(9, Value::byteString(root.sectionSetSHA256()));
  return encodeMap(std::move(map), manifestRootCBORLimits);
}

VorlakenBackupManifestRootV1 VorlakenBackupGraphV1::decodeManifestRoot(
    std::span<const std::uint8_t> bytes) {
  const RecordFields fields(bytes, manifestRootCBORLimits, 9,
                            VorlakenBackupFormatV1::manifestRootSchemaIdentifier);
  const auto& identifier = fields.bytes(1);
  const auto& libraryDomainIdentifier = fields.bytes(2);
  const auto& snapshotIdentifier = fields.bytes(3);
  const auto createdAt = fields.time(4);
  const auto logicalPlaintextByteCount = fields.unsignedInteger(6);
  const auto& requiredPayloadSetSHA256 = fields.bytes(7);
  const auto& sectionValues = fields.array(8);
  // Only the type is checked here. A stored digest of the wrong length simply fails the comparison
  // at the end and gives verificationFailed.
  const auto& storedSectionSetSHA256 = fields.bytes(9);
  // Counts and section references wait until the plain fields have been read, since their
  // constructors add errors beyond malformedArtifact. A digest of the wrong type at key 9 is
  // therefore reported before an excessive count at key 5.
  const auto counts = decodeCounts(fields.at(5));
  std::vector<VorlakenBackupManifestSectionReferenceV1> sections;
  sections.reserve(sectionValues.size());
  for (const auto& sectionValue : sectionValues) {
    sections.push_back(decodeSectionReference(sectionValue));
  }
  // The stored digest is not passed in, so the root's own digest is independent of it and the
  // comparison below means something. Errors from this constructor come before a digest mismatch.
  VorlakenBackupManifestRootV1 root(identifier, libraryDomainIdentifier, snapshotIdentifier,
                                    createdAt, counts, logicalPlaintextByteCount,
                                    requiredPayloadSetSHA256, std::move(sections));
  // A stored digest that disagrees with the sections it summarises is a forgery or damage, not
  // a shape error.
  if (root.sectionSetSHA256() != storedSectionSetSHA256) {
    fail(ErrorCode::verificationFailed);
  }
  return root;
}

std::vector<std::uint8_t> VorlakenBackupGraphV1::encodeSnapshot(
    const VorlakenBackupSnapshotV1& snapshot) {
  Value::Map map;
  map.emplace(0, text(VorlakenBackupFormatV1::snapshotSchemaIdentifier));
  map.emplace(1, Value::byteString(snapshot.identifier()));
  map.emplace(2, Value::byteString(snapshot.libraryDomainIdentifier()));
  map.emplace(3, Value::signedInteger(snapshot.createdAtUTCMilliseconds()));
  map.emplace(4, encodeArtifactReference(snapshot.manifest()));
  map.emplace(5, Value::byteString(snapshot.manifestSectionSetSHA256()));
  map.emplace(6, Value::byteString(snapshot.requiredPayloadSetSHA256()));
  map.emplace(7, encodeCounts(snapshot.counts()));
  map.emplace(8, Value::unsignedInteger(snapshot.logicalPlaintextByteCount()));
  map.emplace(9, Value::unsignedInteger(snapshot.encryptedPayloadByteCount()));
  return encodeMap(std::move(map), graphDescriptorCBORLimits);
}

VorlakenBackupSnapshotV1 VorlakenBackupGraphV1::decodeSnapshot(
    std::span<const std::uint8_t> bytes) {
  const RecordFields fields(bytes, graphDescriptorCBORLimits, 9,
                            VorlakenBackupFormatV1::snapshotSchemaIdentifier);
  const auto& identifier = fields.bytes(1);
  const auto& libraryDomainIdentifier = fields.bytes(2);
  const auto createdAt = fields.time(3);
  const auto& manifestSectionSetSHA256 = fields.bytes(5);
  const auto& requiredPayloadSetSHA256 = fields.bytes(6);
  const auto logicalPlaintextByteCount = fields.unsignedInteger(8);
  const auto encryptedPayloadByteCount = fields.unsignedInteger(9);
  // The manifest reference is decoded before the counts, so when both break a rule the reference's
  // error is the one reported.
  auto manifest = decodeArtifactReference(fields.at(4));
  const auto counts = decodeCounts(fields.at(7));
  return VorlakenBackupSnapshotV1(
      identifier, libraryDomainIdentifier, createdAt, std::move(manifest), manifestSectionSetSHA256,
      requiredPayloadSetSHA256, counts, logicalPlaintextByteCount, encryptedPayloadByteCount);
}

std::vector<std::uint8_t> VorlakenBackupGraphV1::encodeCommit(
    const VorlakenBackupCommitV1& commit) {
  Value::Array tips;
  tips.reserve(commit.acknowledgedAlternateTips().size());
  for (const auto& tip : commit.acknowledgedAlternateTips()) {
    tips.push_back(encodeArtifactReference(tip));
  }
  Value::Map map;
  map.emplace(0, text(VorlakenBackupFormatV1::commitSchemaIdentifier));
  map.emplace(1, Value::byteString(commit.identifier()));
  map.emplace(2, Value::byteString(commit.libraryDomainIdentifier()));
  // A commit without a parent still writes key 3, as null. Leaving the key out would break the
  // unbroken run of keys 0 to 11 that decodeCommit requires.
  map.emplace(3, commit.parent() ? encodeArtifactReference(*commit.parent()) : Value::null());
  map.emplace(4, encodeArtifactReference(commit.snapshot()));
  map.emplace(5, Value::byteString(commit.manifestIdentifier()));
  map.emplace(6, Value::byteString(commit.writerDeviceIdentifier()));
  map.emplace(7, Value::unsignedInteger(commit.writerEpoch()));
  map.emplace(8, Value::unsignedInteger(commit.generation()));
  map.emplace(9, Value::signedInteger(commit.createdAtUTCMilliseconds()));
  map.emplace(10, Value::byteString(commit.requiredPayloadSetSHA256()));
  map.emplace(11, Value::array(std::move(tips)));
  return encodeMap(std::move(map), graphDescriptorCBORLimits);
}

VorlakenBackupCommitV1 VorlakenBackupGraphV1::decodeCommit(std::span<const std::uint8_t> bytes) {
  const RecordFields fields(bytes, graphDescriptorCBORLimits, 11,
                            VorlakenBackupFormatV1::commitSchemaIdentifier);
  // Plain fields are read in ascending key order, which fixes the reported error: a wrong type for
  // the epoch at key 7 wins over an out-of-range time at key 9, and that wins over a wrong type at
  // key 10.
  const auto& identifier = fields.bytes(1);
  const auto& libraryDomainIdentifier = fields.bytes(2);
  const auto& manifestIdentifier = fields.bytes(5);
  const auto& writerDeviceIdentifier = fields.bytes(6);
  const auto writerEpoch = fields.unsignedInteger(7);
  const auto generation = fields.unsignedInteger(8);
  const auto createdAt = fields.time(9);
  const auto& requiredPayloadSetSHA256 = fields.bytes(10);
  const auto& tipValues = fields.array(11);
  std::optional<VorlakenBackupArtifactReferenceV1> parent;
  // Null is the one value other than a reference that key 3 may hold; anything else goes to the
  // reference decoder and fails there.
  if (!fields.at(3).isNull()) {
    parent = decodeArtifactReference(fields.at(3));
  }
  auto snapshot = decodeArtifactReference(fields.at(4));
  std::vector<VorlakenBackupArtifactReferenceV1> tips;
  tips.reserve(tipValues.size());
  for (const auto& tipValue : tipValues) {
    tips.push_back(decodeArtifactReference(tipValue));
  }
  return VorlakenBackupCommitV1(identifier, libraryDomainIdentifier, std::move(parent),
                                std::move(snapshot), manifestIdentifier, writerDeviceIdentifier,
                                writerEpoch, generation, createdAt, requiredPayloadSetSHA256,
                                std::move(tips));
}

std::vector<std::uint8_t> VorlakenBackupGraphV1::encodeHead(const VorlakenBackupHeadV1& head) {
  Value::Map map;
  map.emplace(0, text(VorlakenBackupFormatV1::headSchemaIdentifier));
  map.emplace(1, Value::byteString(head.identifier()));
  map.emplace(2, Value::byteString(head.libraryDomainIdentifier()));
  map.emplace(3, encodeArtifactReference(head.commit()));
  map.emplace(4, Value::signedInteger(head.createdAtUTCMilliseconds()));
  return encodeMap(std::move(map), graphDescriptorCBORLimits);
}

VorlakenBackupHeadV1 VorlakenBackupGraphV1::decodeHead(std::span<const std::uint8_t> bytes) {
  const RecordFields fields(bytes, graphDescriptorCBORLimits, 4,
                            VorlakenBackupFormatV1::headSchemaIdentifier);
  const auto& identifier = fields.bytes(1);
  const auto& libraryDomainIdentifier = fields.bytes(2);
  const auto createdAt = fields.time(4);
  // The commit reference at key 3 is decoded after the time at key 4, so a time out of range is
  // reported ahead of a fault in the reference.
  auto commit = decodeArtifactReference(fields.at(3));
  return VorlakenBackupHeadV1(identifier, libraryDomainIdentifier, std::move(commit), createdAt);
}

}  // namespace vorlaken
