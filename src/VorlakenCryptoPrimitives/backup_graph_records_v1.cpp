/*
 * Builds the backup graph records, from sorted record blobs grouped into manifest sections,
 * through section references, roots and snapshots, to commits and the heads that name them.
 * Constructors move their arguments into members and then test those members in a fixed order,
 * throwing a coded error at the first broken rule. A caller therefore never receives a record that
 * failed a check, and the order of the checks decides which code is reported when an input breaks
 * several rules. The root hands its section list to VorlakenBackupGraphV1 for the checks across
 * sections and for the digest it stores.
 */
#include "VorlakenCryptoPrimitives/backup_graph_records_v1.h"

#include <algorithm>
#include <utility>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"

namespace vorlaken {

namespace {

using ErrorCode = VorlakenBackupGraphV1ErrorCode;

// The casts bring the format constants to the type of vector::size(), so the length comparisons
// below don't mix integer types.
constexpr auto identifierByteCount =
    static_cast<std::size_t>(VorlakenBackupFormatV1::artifactIdentifierByteCount);
constexpr auto digestByteCount = static_cast<std::size_t>(VorlakenBackupFormatV1::digestByteCount);
constexpr std::size_t maximumSortKeyByteCount = 32;
// 1,024 * 1,024 bytes. The limit is inclusive: a record of 1,048,576 bytes passes and one of
// 1,048,577 is refused.
constexpr std::size_t maximumCanonicalRecordByteCount = 1'048'576;
// One less than the most sections a manifest may list.
constexpr std::uint64_t maximumSectionOrdinal =
    VorlakenBackupFormatV1::maximumManifestSectionCount - 1;
constexpr std::uint64_t maximumSectionRecordCount =
    VorlakenBackupFormatV1::maximumManifestSectionRecordCount;
constexpr std::uint64_t maximumSectionPlaintextByteCount =
    VorlakenBackupFormatV1::maximumManifestSectionPlaintextByteCount;
// 2^40 bytes, also inclusive. It bounds each total separately, so two totals in one record may
// both reach it.
constexpr std::uint64_t maximumPlaintextTotalByteCount = std::uint64_t{1} << 40;

// Throwing from a constructor body destroys the members already built, so the caller gets the
// error code and no object.
void require(bool condition, ErrorCode code) {
  if (!condition) {
    throw VorlakenBackupGraphV1Error(code);
  }
}

bool isIdentifier(const std::vector<std::uint8_t>& bytes) noexcept {
  return bytes.size() == identifierByteCount;
}

bool isDigest(const std::vector<std::uint8_t>& bytes) noexcept {
  return bytes.size() == digestByteCount;
}

// Sort keys vary in length from 1 to 32 bytes, unlike identifiers and digests, which must match
// one exact size.
bool isSortKey(const std::vector<std::uint8_t>& bytes) noexcept {
  return !bytes.empty() && bytes.size() <= maximumSortKeyByteCount;
}

// Compares unsigned bytes from the left, and a key that is a prefix of another comes first: {01} <
// {01,00} < {02}. Equal keys give false, so a direct call demands strict order, while the negated
// call with swapped arguments also accepts equality.
bool sortsStrictlyBefore(const std::vector<std::uint8_t>& a,
                         const std::vector<std::uint8_t>& b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

VorlakenBackupManifestRecordBlobV1::VorlakenBackupManifestRecordBlobV1(
    std::vector<std::uint8_t> sortKey, std::vector<std::uint8_t> canonicalRecord)
    : sortKey_(std::move(sortKey)), canonicalRecord_(std::move(canonicalRecord)) {
  // The tests read the members, not the parameters, because the parameters have already been moved
  // from by this point.
  require(isSortKey(sortKey_) && !canonicalRecord_.empty() &&
              canonicalRecord_.size() <= maximumCanonicalRecordByteCount,
          ErrorCode::invalidRecordSet);
}

VorlakenBackupManifestSectionV1::VorlakenBackupManifestSectionV1(
    std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> manifestIdentifier,
    std::vector<std::uint8_t> libraryDomainIdentifier, std::uint64_t ordinal,
    VorlakenBackupManifestSectionKindV1 kind, VorlakenBackupManifestCompressionV1 compression,
    std::vector<VorlakenBackupManifestRecordBlobV1> records)
    : identifier_(std::move(identifier)),
      manifestIdentifier_(std::move(manifestIdentifier)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      ordinal_(ordinal),
      kind_(kind),
      compression_(compression),
      records_(std::move(records)) {
  require(isIdentifier(identifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(manifestIdentifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(libraryDomainIdentifier_), ErrorCode::invalidIdentifier);
  require(ordinal_ <= maximumSectionOrdinal, ErrorCode::invalidRecordSet);
  // With at least one record guaranteed here, a section always has a first and a last sort key.
  require(!records_.empty() && records_.size() <= maximumSectionRecordCount,
          ErrorCode::invalidRecordSet);
  // Comparing neighbours is enough, since the order is transitive, and strictness also rules out
  // duplicate keys. A single record skips the loop. Keys {02}, {01,FF} fail at i = 1.
  for (std::size_t i = 1; i < records_.size(); ++i) {
    require(sortsStrictlyBefore(records_[i - 1].sortKey(), records_[i].sortKey()),
            ErrorCode::invalidRecordSet);
  }
  // The enum has other values, but only none is accepted. Because this comes last, a zstd section
  // with unordered records reports invalidRecordSet instead.
  require(compression_ == VorlakenBackupManifestCompressionV1::none,
          ErrorCode::unsupportedCompression);
}

VorlakenBackupManifestSectionReferenceV1::VorlakenBackupManifestSectionReferenceV1(
    VorlakenBackupArtifactReferenceV1 artifact, std::uint64_t ordinal,
    VorlakenBackupManifestSectionKindV1 kind, VorlakenBackupManifestCompressionV1 compression,
    std::uint64_t recordCount, std::vector<std::uint8_t> firstSortKey,
    std::vector<std::uint8_t> lastSortKey, std::uint64_t decodedPlaintextByteCount,
    std::vector<std::uint8_t> decodedPlaintextSHA256)
    : artifact_(std::move(artifact)),
      ordinal_(ordinal),
      kind_(kind),
      compression_(compression),
      recordCount_(recordCount),
      firstSortKey_(std::move(firstSortKey)),
      lastSortKey_(std::move(lastSortKey)),
      decodedPlaintextByteCount_(decodedPlaintextByteCount),
      decodedPlaintextSHA256_(std::move(decodedPlaintextSHA256)) {
  // Ordinals count from zero, so the highest one is one below the section limit, while recordCount
  // counts from one and may equal its limit.
  require(ordinal_ <= maximumSectionOrdinal && recordCount_ >= 1 &&
              recordCount_ <= maximumSectionRecordCount,
          ErrorCode::invalidReference);
  require(isSortKey(firstSortKey_), ErrorCode::invalidReference);
  require(isSortKey(lastSortKey_), ErrorCode::invalidReference);
  // Equal keys must pass, since a section holding one record has the same first and last key. Keys
  // {7,0} and {7} fail, because the shorter one sorts first.
  require(!sortsStrictlyBefore(lastSortKey_, firstSortKey_), ErrorCode::invalidReference);
  require(decodedPlaintextByteCount_ >= 1 &&
              decodedPlaintextByteCount_ <= maximumSectionPlaintextByteCount,
          ErrorCode::invalidReference);
  require(isDigest(decodedPlaintextSHA256_), ErrorCode::invalidReference);
  // Must precede the size and digest comparison, which holds only for uncompressed sections. A
  // zstd reference with a differing size is thus reported as unsupportedCompression, not as
  // invalidReference.
  require(compression_ == VorlakenBackupManifestCompressionV1::none,
          ErrorCode::unsupportedCompression);
  // Sections are stored uncompressed, so the decoded plaintext is the sealed plaintext.
  require(decodedPlaintextByteCount_ == artifact_.plaintextByteCount() &&
              decodedPlaintextSHA256_ == artifact_.plaintextSHA256(),
          ErrorCode::invalidReference);
}

VorlakenBackupManifestRootV1::VorlakenBackupManifestRootV1(
    std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> libraryDomainIdentifier,
    std::vector<std::uint8_t> snapshotIdentifier, std::int64_t createdAtUTCMilliseconds,
    VorlakenBackupManifestCountsV1 counts, std::uint64_t logicalPlaintextByteCount,
    std::vector<std::uint8_t> requiredPayloadSetSHA256,
    std::vector<VorlakenBackupManifestSectionReferenceV1> sections)
    : identifier_(std::move(identifier)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      snapshotIdentifier_(std::move(snapshotIdentifier)),
      createdAtUTCMilliseconds_(createdAtUTCMilliseconds),
      counts_(counts),
      logicalPlaintextByteCount_(logicalPlaintextByteCount),
      requiredPayloadSetSHA256_(std::move(requiredPayloadSetSHA256)),
      sections_(std::move(sections)) {
  require(isIdentifier(identifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(libraryDomainIdentifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(snapshotIdentifier_), ErrorCode::invalidIdentifier);
  require(logicalPlaintextByteCount_ <= maximumPlaintextTotalByteCount, ErrorCode::invalidCount);
  require(isDigest(requiredPayloadSetSHA256_), ErrorCode::invalidDigest);
  // Checks the sections as a set against the declared counts, for example 4 listed items against a
  // count of 5. Running it before the digest means a refused set is never hashed.
  VorlakenBackupGraphV1::validateSectionSet(sections_, counts_);
  // The digest is computed from the stored sections and is not a constructor parameter, so a
  // caller can't supply one that disagrees with the list.
  sectionSetSHA256_ = VorlakenBackupGraphV1::sectionSetDigest(sections_);
}

VorlakenBackupSnapshotV1::VorlakenBackupSnapshotV1(
    std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> libraryDomainIdentifier,
    std::int64_t createdAtUTCMilliseconds, VorlakenBackupArtifactReferenceV1 manifest,
    std::vector<std::uint8_t> manifestSectionSetSHA256,
    std::vector<std::uint8_t> requiredPayloadSetSHA256, VorlakenBackupManifestCountsV1 counts,
    std::uint64_t logicalPlaintextByteCount, std::uint64_t encryptedPayloadByteCount)
    : identifier_(std::move(identifier)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      createdAtUTCMilliseconds_(createdAtUTCMilliseconds),
      manifest_(std::move(manifest)),
      manifestSectionSetSHA256_(std::move(manifestSectionSetSHA256)),
      requiredPayloadSetSHA256_(std::move(requiredPayloadSetSHA256)),
      counts_(counts),
      logicalPlaintextByteCount_(logicalPlaintextByteCount),
      encryptedPayloadByteCount_(encryptedPayloadByteCount) {
  require(isIdentifier(identifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(libraryDomainIdentifier_), ErrorCode::invalidIdentifier);
  // Only the length is tested. The constructor holds a reference to the manifest, not the root
  // itself, so it has nothing to compare the digests and counts with.
  require(isDigest(manifestSectionSetSHA256_), ErrorCode::invalidDigest);
  require(isDigest(requiredPayloadSetSHA256_), ErrorCode::invalidDigest);
  require(logicalPlaintextByteCount_ <= maximumPlaintextTotalByteCount &&
              encryptedPayloadByteCount_ <= maximumPlaintextTotalByteCount,
          ErrorCode::invalidCount);
}

VorlakenBackupCommitV1::VorlakenBackupCommitV1(
    std::vector<std::uint8_t> identifier, std::vector<std::uint8_t> libraryDomainIdentifier,
    std::optional<VorlakenBackupArtifactReferenceV1> parent,
    VorlakenBackupArtifactReferenceV1 snapshot, std::vector<std::uint8_t> manifestIdentifier,
    std::vector<std::uint8_t> writerDeviceIdentifier, std::uint64_t writerEpoch,
    std::uint64_t generation, std::int64_t createdAtUTCMilliseconds,
    std::vector<std::uint8_t> requiredPayloadSetSHA256,
    std::vector<VorlakenBackupArtifactReferenceV1> acknowledgedAlternateTips)
    : identifier_(std::move(identifier)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      parent_(std::move(parent)),
      snapshot_(std::move(snapshot)),
      manifestIdentifier_(std::move(manifestIdentifier)),
      writerDeviceIdentifier_(std::move(writerDeviceIdentifier)),
      writerEpoch_(writerEpoch),
      generation_(generation),
      createdAtUTCMilliseconds_(createdAtUTCMilliseconds),
      requiredPayloadSetSHA256_(std::move(requiredPayloadSetSHA256)),
      acknowledgedAlternateTips_(std::move(acknowledgedAlternateTips)) {
  require(isIdentifier(identifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(libraryDomainIdentifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(manifestIdentifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(writerDeviceIdentifier_), ErrorCode::invalidIdentifier);
  require(isDigest(requiredPayloadSetSHA256_), ErrorCode::invalidDigest);
  // A commit has a parent exactly when its generation is nonzero. Generation 0 without a parent
  // and generation 7 with one pass; generation 0 with a parent and generation 1 without one fail.
  require(parent_.has_value() == (generation_ != 0), ErrorCode::invalidReference);
  // The short circuit on !parent_ keeps an empty optional from being dereferenced.
  require(!parent_ || parent_->identifier() != identifier_, ErrorCode::invalidReference);
  require(acknowledgedAlternateTips_.size() <=
              static_cast<std::size_t>(VorlakenBackupGraphV1::maximumAcknowledgedTipCount),
          ErrorCode::invalidReference);
  // Tips must ascend strictly by identifier, which gives a set of tips one possible order and
  // refuses a repeated tip.
  for (std::size_t i = 1; i < acknowledgedAlternateTips_.size(); ++i) {
    require(sortsStrictlyBefore(acknowledgedAlternateTips_[i - 1].identifier(),
                                acknowledgedAlternateTips_[i].identifier()),
            ErrorCode::invalidReference);
  }
  // Needs its own loop because the one above starts at index 1 and does nothing for a lone tip,
  // which could still name this commit.
  for (const auto& tip : acknowledgedAlternateTips_) {
    require(tip.identifier() != identifier_, ErrorCode::invalidReference);
  }
}

VorlakenBackupHeadV1::VorlakenBackupHeadV1(std::vector<std::uint8_t> identifier,
                                           std::vector<std::uint8_t> libraryDomainIdentifier,
                                           VorlakenBackupArtifactReferenceV1 commit,
                                           std::int64_t createdAtUTCMilliseconds)
    : identifier_(std::move(identifier)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      commit_(std::move(commit)),
      createdAtUTCMilliseconds_(createdAtUTCMilliseconds) {
  require(isIdentifier(identifier_), ErrorCode::invalidIdentifier);
  require(isIdentifier(libraryDomainIdentifier_), ErrorCode::invalidIdentifier);
  // A head must not carry the identifier of the commit it points to.
  require(identifier_ != commit_.identifier(), ErrorCode::invalidReference);
}

}  // namespace vorlaken
