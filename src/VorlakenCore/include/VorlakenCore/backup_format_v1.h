/*
 * Gives the backup package code one compile-time source for its versions, sizes, limits, marker
 * bytes, identifiers and file extensions. Two enums name the associated-data domains and the
 * algorithms; rawValue turns a case into its text, and the two lookups at the end turn text back
 * into a case. The constants are inline, so each source file that includes them shares a single
 * definition. They only state the limits: the code that reads or writes a package has to apply
 * them.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlaken {

// Every name and number of format version 1, in one place.
namespace VorlakenBackupFormatV1 {

inline constexpr std::uint64_t formatVersion = 1;
inline constexpr std::uint64_t minimumReaderVersion = 1;
inline constexpr std::uint16_t packSegmentVersion = 1;
// The three sizes here are signed, unlike the limits below, so comparing one with a container's
// size() mixes signed and unsigned. The values are positive, so converting them to an unsigned
// type keeps them.
inline constexpr std::int64_t packageIdentifierByteCount = 16;
inline constexpr std::int64_t artifactIdentifierByteCount = 16;
inline constexpr std::int64_t digestByteCount = 32;

inline constexpr std::uint64_t maximumPackedResourcePlaintextByteCount = 16'777'216;
// This is 64 MiB, four resources of the 16 MiB maximum, so large resources fill a segment long
// before the count of 32 does. The count is the tighter bound when resources average less than
// 67,108,864 / 32 = 2,097,152 bytes.
inline constexpr std::uint64_t maximumSegmentPlaintextByteCount = 67'108'864;
inline constexpr std::uint64_t maximumSegmentResourceCount = 32;
inline constexpr std::uint64_t maximumStandaloneChunkPlaintextByteCount = 16'777'216;
inline constexpr std::uint64_t maximumPackIndexPlaintextByteCount = 65'536;
// The largest std::uint64_t value, which keeps it apart from ordinals counted up from 0. Adding
// one to it wraps to 0.
inline constexpr std::uint64_t packIndexOrdinal = 0xFFFF'FFFF'FFFF'FFFF;
inline constexpr std::uint64_t maximumManifestSectionPlaintextByteCount = 8'388'608;
inline constexpr std::uint64_t maximumManifestRootPlaintextByteCount = 2'097'152;
inline constexpr std::uint64_t maximumGraphDescriptorPlaintextByteCount = 65'536;
inline constexpr std::uint64_t maximumManifestSectionCount = 4'096;
// With 4,096 sections of 4,096 records each, the two counts allow 16,777,216 records. A full
// section has 8,388,608 / 4,096 = 2,048 bytes per record on average, so longer records reach the
// byte limit first.
inline constexpr std::uint64_t maximumManifestSectionRecordCount = 4'096;
inline constexpr std::uint64_t maximumManifestFolderDepth = 16;
// 64 GiB, which is exactly 4,096 standalone chunks of 16,777,216 bytes. It does not fit in 32
// bits, so sums and offsets over a whole resource need 64-bit types.
inline constexpr std::uint64_t maximumBackupResourcePlaintextByteCount = 68'719'476'736;
inline constexpr std::uint64_t maximumPayloadKeyEnvelopePlaintextByteCount = 256;

inline constexpr std::array<std::uint8_t, 8> magic{'V', 'O', 'R', 'L', 'A', 'K', 'E', 'N'};
// Shares its first four bytes, VORL, with magic above; a check has to go past them to tell the two
// apart. Neither array holds a terminating NUL, so they must be compared by length and not as C
// strings.
inline constexpr std::array<std::uint8_t, 8> packSegmentMagic{'V', 'O', 'R', 'L',
                                                              'P', 'K', '0', '1'};

inline constexpr std::string_view canonicalFormatIdentifier = "com.vorlaken.backup.v1";
inline constexpr std::string_view headerSchemaIdentifier = "com.vorlaken.backup.header.v1";
inline constexpr std::string_view algorithmSuiteIdentifier =
    "com.vorlaken.backup.algorithm-suite.v1";
// A bare word without the prefix and version suffix of its neighbours, so code must not expect
// every identifier to have that shape.
inline constexpr std::string_view layoutIdentifier = "hybrid";
inline constexpr std::string_view sealedFrameSchemaIdentifier =
    "com.vorlaken.backup.sealed-frame.v1";
inline constexpr std::string_view packIndexSchemaIdentifier = "com.vorlaken.backup.pack-index.v1";
inline constexpr std::string_view manifestSectionSchemaIdentifier =
    "com.vorlaken.backup.manifest-section.v1";
inline constexpr std::string_view manifestRootSchemaIdentifier =
    "com.vorlaken.backup.manifest-root.v1";
inline constexpr std::string_view snapshotSchemaIdentifier = "com.vorlaken.backup.snapshot.v1";
inline constexpr std::string_view commitSchemaIdentifier = "com.vorlaken.backup.commit.v1";
inline constexpr std::string_view headSchemaIdentifier = "com.vorlaken.backup.head.v1";
inline constexpr std::string_view payloadKeyEnvelopeSchemaIdentifier =
    "com.vorlaken.backup.payload-key-envelope.v1";
inline constexpr std::string_view manifestPayloadKeyRecordSchemaIdentifier =
    "com.vorlaken.backup.manifest.payload-key.v1";
inline constexpr std::string_view manifestItemRecordSchemaIdentifier =
    "com.vorlaken.backup.manifest.item.v1";
inline constexpr std::string_view manifestResourceRecordSchemaIdentifier =
    "com.vorlaken.backup.manifest.resource.v1";
inline constexpr std::string_view manifestFolderRecordSchemaIdentifier =
    "com.vorlaken.backup.manifest.folder.v1";
inline constexpr std::string_view manifestAlbumRecordSchemaIdentifier =
    "com.vorlaken.backup.manifest.album.v1";
inline constexpr std::string_view manifestMembershipRecordSchemaIdentifier =
    "com.vorlaken.backup.manifest.membership.v1";
inline constexpr std::string_view manifestTombstoneRecordSchemaIdentifier =
    "com.vorlaken.backup.manifest.tombstone.v1";
inline constexpr std::string_view requiredPayloadSetDigestDomain =
    "vorlaken/backup/required-payload-set/v1";
inline constexpr std::string_view uniformTypeIdentifier = "com.vorlaken.backup-package";

inline constexpr std::string_view packageExtension = "vorlaken";
// Has to stay equal to "." followed by packageExtension; nothing here derives one from the other,
// so change both together.
inline constexpr std::string_view dottedPackageExtension = ".vorlaken";
// This and the extensions after it have no dot. std::filesystem::path::extension() returns ".pack"
// with one, so comparing that directly with this value never matches.
inline constexpr std::string_view packSegmentFileExtension = "pack";
inline constexpr std::string_view resourceChunkFileExtension = "chunk";
inline constexpr std::string_view manifestFileExtension = "manifest";
inline constexpr std::string_view snapshotFileExtension = "snapshot";
inline constexpr std::string_view commitFileExtension = "commit";
inline constexpr std::string_view headFileExtension = "head";

// Whether `name` (a directory name, not a path) may name a new package directory: it ends in
// the nine characters ".vorlaken" (so the "." must start a character of its own), is 10 to 128
// UTF-8 bytes, its stem is not only white space, and it holds no control or format character,
// "/" or "\". Invalid UTF-8 is not a valid name.
bool isValidPackageRootName(std::string_view name);

}  // namespace VorlakenBackupFormatV1

// The domain-separation label of every sealed object, the first item of its associated data.
enum class VorlakenBackupAADDomainV1 : std::uint8_t {
  // The numbers follow the order of declaration, from 0 here to 10 for verificationReport.
  // Inserting a case in the middle renumbers the later ones, so the text from rawValue, not the
  // number, is the label to rely on.
  bpmkPassphraseEnvelope,
  bpmkRecoveryEnvelope,
  payloadKeyEnvelope,
  manifest,
  snapshot,
  commit,
  head,
  packIndex,
  packEntry,
  resourceChunk,
  verificationReport,
};

// The algorithms of the suite `algorithmSuiteIdentifier`; recorded, never read.
enum class VorlakenBackupAlgorithmV1 : std::uint8_t {
  payloadAEAD,
  contentDigest,
  passphraseKDF,
  recoveryKDF,
  manifestEncoding,
  manifestCompression,
};

// Kept by hand beside the enum. A new case needs both a new entry and a larger count: raising the
// count alone still compiles and fills the gap with value 0, a second bpmkPassphraseEnvelope.
inline constexpr std::array<VorlakenBackupAADDomainV1, 11> allAADDomainsV1{
    VorlakenBackupAADDomainV1::bpmkPassphraseEnvelope,
    VorlakenBackupAADDomainV1::bpmkRecoveryEnvelope,
    VorlakenBackupAADDomainV1::payloadKeyEnvelope,
    VorlakenBackupAADDomainV1::manifest,
    VorlakenBackupAADDomainV1::snapshot,
    VorlakenBackupAADDomainV1::commit,
    VorlakenBackupAADDomainV1::head,
    VorlakenBackupAADDomainV1::packIndex,
    VorlakenBackupAADDomainV1::packEntry,
    VorlakenBackupAADDomainV1::resourceChunk,
    VorlakenBackupAADDomainV1::verificationReport,
};

// The same holds here: a count without its entry would repeat payloadAEAD, the case with value 0.
inline constexpr std::array<VorlakenBackupAlgorithmV1, 6> allAlgorithmsV1{
    VorlakenBackupAlgorithmV1::payloadAEAD,      VorlakenBackupAlgorithmV1::contentDigest,
    VorlakenBackupAlgorithmV1::passphraseKDF,    VorlakenBackupAlgorithmV1::recoveryKDF,
    VorlakenBackupAlgorithmV1::manifestEncoding, VorlakenBackupAlgorithmV1::manifestCompression,
};

// Within one enum the texts must differ from each other, or the lookup below could not lead back
// to the case a text came from.
std::string_view rawValue(VorlakenBackupAADDomainV1 domain) noexcept;
std::string_view rawValue(VorlakenBackupAlgorithmV1 algorithm) noexcept;

// The case whose raw value equals `text` byte for byte, or nothing.
std::optional<VorlakenBackupAADDomainV1> aadDomainV1FromRawValue(std::string_view text) noexcept;
std::optional<VorlakenBackupAlgorithmV1> algorithmV1FromRawValue(std::string_view text) noexcept;

}  // namespace vorlaken
