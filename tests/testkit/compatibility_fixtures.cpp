/*
 * Builds the synthetic compatibility fixtures as JSON documents and writes them to a directory
 * with an index of their digests. Keys, nonces, salts and identifiers come from fixed texts, so
 * the same content gives the same documents. The golden, key-envelope, payload and graph builders
 * seal their content with the format's own code and record what a verifier needs to check it.
 * compatibilityFixtureSet collects the documents and makes the index from the very bytes that
 * writeCompatibilityFixtureSet then stores. The builders take their content as arguments, so a
 * caller can also ask for altered documents.
 */
#include "VorlakenTestKit/compatibility_fixtures.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken::testkit::CompatibilityFixtures {

namespace {

// A 16-byte identifier spelled as its 16 ASCII characters, so fixtures stay readable.
Bytes identifierNamed(std::string_view sixteenCharacters) {
  // A wrong length is a mistake in the fixture's source and stops the build of the document at
  // once, rather than producing an identifier that fails much later. For example,
  // "fixture-package1" has exactly 16 characters.
  if (sixteenCharacters.size() != 16) {
    throw std::logic_error("fixture identifiers are 16 characters");
  }
  return bytesOf(sixteenCharacters);
}

Bytes sha256(std::span<const std::uint8_t> bytes) { return VorlakenSHA256::digest(bytes); }
// Also the way keys are made here: a readable seed text becomes the 32 bytes of its SHA-256
// digest.
Bytes sha256Text(std::string_view text) { return sha256(bytesOf(text)); }
std::string hex(std::span<const std::uint8_t> bytes) { return lowercaseHex(bytes); }

// Equal to 2 to the power of 24, or 16 MiB. It is both given to the sealing call and recorded in
// the vector, so a verifier can apply the same limit.
constexpr std::int64_t maximumChunkPlaintextByteCount = 16'777'216;

// Seeds of the synthetic keys, the same texts the verifiers derive their keys from.
constexpr std::string_view resourceChunkSeed = "Kestrel Q4 fabricated granule piece sample token";
constexpr std::string_view packEntrySeed = "Qhpycaa Y8 kjfdqpjrfa wyhqc bqdcx khxl jpwkq";
constexpr std::string_view recoveryEnvelopeSeed = "Kestrel Q4 fabricated lantern wrapping code";
constexpr std::string_view segmentKeySeed = "Kestrel Q4 fabricated tide-marker sample nonce";
constexpr std::string_view resourceKeySeed = "Kestrel Q4 fabricated loose sample seed text";
constexpr std::string_view graphMasterKeySeed = "Tieeiio D3 rmvbf ornuklv kclgxz fmsdsll";

// The bytes of the file the writer put at `destination` inside a scratch directory.
template <typename Write>
Bytes writtenFileBytes(const std::string& fileName, Write write) {
  // The payload writers produce files, not byte strings, so they get a directory that lives just
  // as long as this call. The bytes are read into the result before the directory is removed.
  const TemporaryDirectory scratch;
  const std::filesystem::path destination = scratch.path() / fileName;
  write(destination);
  return readFile(destination);
}

nlohmann::json goldenVector(
    std::string_view name, VorlakenBackupAADDomainV1 domain, const Bytes& artifactIdentifier,
    std::uint64_t ordinal, std::int64_t maximumPlaintextByteCount, std::string_view seed,
    const std::optional<VorlakenBackupAuthenticatedDataV1::EnvelopeBinding>& binding) {
  // The authenticated data ties the frame to its domain, package, library, artifact and ordinal.
  // The inputs that vary between vectors are written to the JSON below, and the two shared
  // identifiers stand in the enclosing document, so a verifier can rebuild these bytes and compare
  // them.
  const VorlakenBackupAuthenticatedDataV1 authenticatedData(
      domain, packageIdentifier(), libraryDomainIdentifier(), artifactIdentifier, ordinal, binding);
  const Bytes aad = authenticatedData.encoded();
  const Bytes plaintext = goldenPlaintext(name);
  // The name selects both the plaintext and the nonce, while the seed gives the key. Renaming a
  // vector therefore changes its frame, and a name unknown to goldenPlaintext throws before this
  // point.
  const Bytes frame = VorlakenAESGCMFrameV1::sealDeterministicFixture(
      plaintext, sha256Text(seed), aad, maximumPlaintextByteCount,
      fixtureNonce(std::string("golden ") + std::string(name)));
  // The plaintext itself is not recorded, just its digest. A verifier has to open the frame to get
  // something it can compare.
  nlohmann::json vector{
      {"name", name},
      {"domain", rawValue(domain)},
      {"artifactIdentifierHex", hex(artifactIdentifier)},
      {"ordinal", ordinal},
      {"maximumPlaintextByteCount", maximumPlaintextByteCount},
      {"aadHex", hex(aad)},
      {"frameHex", hex(frame)},
      {"plaintextDigestHex", hex(sha256(plaintext))},
  };
  // The field is left out when there is no binding, instead of being written as null. In the
  // standard document the recovery envelope alone has it.
  if (binding) {
    vector["envelopeBinding"] = {
        {"headerDigestHex", hex(binding->headerDigest())},
        {"keySlotIdentifierHex", hex(binding->keySlotIdentifier())},
        {"kdfParameterDigestHex", hex(binding->kdfParameterDigest())},
    };
  }
  return vector;
}

// The key-envelope set fixture's master key, credentials and envelope identities.
const Bytes& envelopeSetMasterKey() {
  // Both envelopes of the set seal this one key, so either credential must lead to the same 32
  // bytes. The static is built on first use and the reference stays valid until the process ends.
  static const Bytes key = sha256Text("Kestrel Q4 fabricated envelope set master key");
  return key;
}

// Holds the values that go both into an envelope's context and into the activeEntries list. Taking
// them from one place keeps the sealed envelope and its description in step.
struct EnvelopeIdentity {
  VorlakenPortableKeyFactorV1 factor;
  Bytes artifactIdentifier;
  Bytes keySlotIdentifier;
  std::uint64_t generation;
};

const EnvelopeIdentity& passphraseEnvelopeIdentity() {
  // Generation 3 here and 5 for the recovery envelope: because they differ, a document that mixed
  // up the two entries would not verify by chance.
  static const EnvelopeIdentity identity{VorlakenPortableKeyFactorV1::backupPassphrase,
                                         identifierNamed("envelope-phrase1"),
                                         identifierNamed("keyslot-phrase01"), 3};
  return identity;
}

const EnvelopeIdentity& recoveryEnvelopeIdentity() {
  static const EnvelopeIdentity identity{VorlakenPortableKeyFactorV1::recoveryKey,
                                         identifierNamed("envelope-recover"),
                                         identifierNamed("keyslot-recover1"), 5};
  return identity;
}

VorlakenPortableKeyEnvelopeContextV1 envelopeContext(const EnvelopeIdentity& identity) {
  // Rebuilds the header from the package identifier, so both envelopes are bound to the same
  // package and library and differ just in the values of their identity.
  return VorlakenPortableKeyEnvelopeContextV1(
      VorlakenBackupFormatHeaderV1(packageIdentifier()), libraryDomainIdentifier(),
      identity.artifactIdentifier, identity.keySlotIdentifier, identity.generation);
}

Bytes salt(std::string_view label) {
  // Keeps the first 16 of the digest's 32 bytes. The label alone decides the salt, so each
  // envelope uses a label of its own.
  Bytes digest = sha256Text(label);
  digest.resize(16);
  return digest;
}

// Argon2id is slow on purpose: each process seals the passphrase envelope once.
const Bytes& passphraseEnvelope() {
  // A function-local static is initialised once, on the first call, even with several threads.
  // Later documents, with or without the recovery envelope, reuse the same bytes.
  static const Bytes envelope =
      VorlakenPortableKeyEnvelopeV1::sealWithBackupPassphraseDeterministicFixture(
          envelopeSetMasterKey(), bytesOf("copper lantern drifts over quiet harbor stones"),
          VorlakenBackupPassphraseKDFProfileV1(3, 67'108'864),
          envelopeContext(passphraseEnvelopeIdentity()), salt("envelope salt passphrase"),
          fixtureNonce("envelope passphrase"));
  return envelope;
}

const Bytes& recoveryEnvelope() {
  // The digest supplies 32 bytes of entropy, which is what a 24-word BIP-39 phrase carries. The
  // salt and nonce labels differ from those of the passphrase envelope.
  static const Bytes envelope =
      VorlakenPortableKeyEnvelopeV1::sealWithRecoveryKeyDeterministicFixture(
          envelopeSetMasterKey(), sha256Text("Kestrel Q4 fabricated recovery entropy"),
          envelopeContext(recoveryEnvelopeIdentity()), salt("envelope salt recovery key"),
          fixtureNonce("envelope recovery key"));
  return envelope;
}

nlohmann::json activeEntry(const EnvelopeIdentity& identity) {
  return {
      {"factor", rawValue(identity.factor)},
      {"artifactIdentifierHex", hex(identity.artifactIdentifier)},
      {"keySlotIdentifierHex", hex(identity.keySlotIdentifier)},
      {"generation", identity.generation},
  };
}

// Graph fixtures.

VorlakenBackupPayloadPartRecordV1 wholePart(const Bytes& plaintext,
                                            VorlakenBackupPayloadContainerKindV1 container,
                                            const Bytes& artifactIdentifier,
                                            std::uint64_t artifactOrdinal, const Bytes& file) {
  // One part covers the whole plaintext, hence ordinal 0 and offset 0. The last two values
  // describe the complete container file, so two resources in the same pack repeat its identifier,
  // size and digest and differ in their ordinal within it.
  return VorlakenBackupPayloadPartRecordV1(
      /*ordinal=*/0, /*plaintextOffset=*/0, plaintext.size(), sha256(plaintext), container,
      artifactIdentifier, artifactOrdinal, file.size(), sha256(file));
}

VorlakenBackupMediaResourceRecordV1 resourceRecord(const Bytes& identifier,
                                                   const Bytes& itemIdentifier,
                                                   const Bytes& payloadKeyIdentifier,
                                                   const Bytes& plaintext,
                                                   VorlakenBackupPayloadPartRecordV1 part) {
  // The plaintext's size and digest appear here for the resource and again in its part. They agree
  // because there is a single part, and a resource with several parts would need them worked out
  // separately.
  return VorlakenBackupMediaResourceRecordV1(
      identifier, itemIdentifier, VorlakenBackupMediaResourceRoleV1::primary, "public.jpeg",
      plaintext.size(), std::nullopt, std::nullopt, std::nullopt, sha256(plaintext),
      payloadKeyIdentifier, {std::move(part)});
}

VorlakenBackupMediaItemRecordV1 itemRecord(const Bytes& identifier, std::string fileName,
                                           const Bytes& resourceIdentifier) {
  // The times are constants and not read from the clock, as a changing value would alter the
  // sealed section and each digest above it.
  return VorlakenBackupMediaItemRecordV1(
      identifier, VorlakenBackupMediaKindV1::photo, 1'700'000'000'000, 3'600,
      VorlakenBackupMediaDateSourceV1::embedded, 1'700'000'100'000, std::move(fileName),
      /*favorite=*/false, VorlakenBackupMediaLifecycleV1::active, std::nullopt,
      VorlakenBackupMediaSourceTypeV1::photos, /*reservedBoolean=*/false, {resourceIdentifier});
}

VorlakenBackupManifestCountsV1 countsOf(
    const std::vector<std::vector<VorlakenBackupManifestRecordV1>>& sections) {
  // The record's kind is used directly as an index, so the kinds must have the values 0 to 6 in
  // the order in which the counts' constructor takes them. A new kind needs a larger array and
  // another argument. The standard content has sections of 2, 3, 3, 1, 1, 1 and 1 records.
  std::array<std::uint64_t, 7> counts{};
  for (const auto& section : sections) {
    for (const auto& record : section) {
      ++counts[static_cast<std::size_t>(record.kind())];
    }
  }
  return VorlakenBackupManifestCountsV1(counts[0], counts[1], counts[2], counts[3], counts[4],
                                        counts[5], counts[6]);
}

// The default values are also the answer for content that fails validation: zero sizes and a
// digest field of 32 zero bytes, which keeps the width that a real digest has.
struct ManifestSummary {
  std::uint64_t logicalPlaintextByteCount = 0;
  std::uint64_t encryptedPayloadByteCount = 0;
  Bytes requiredPayloadSetSHA256 = Bytes(32, 0);
};

ManifestSummary summaryOf(
    const std::vector<std::vector<VorlakenBackupManifestRecordV1>>& sections) {
  // The codec checks the records of the whole manifest together, so the sections are joined in
  // their given order first.
  std::vector<VorlakenBackupManifestRecordV1> records;
  for (const auto& section : sections) {
    records.insert(records.end(), section.begin(), section.end());
  }
  // Content may be inconsistent on purpose, and its fixture must still be built so that a verifier
  // can be seen to refuse it. A VorlakenError therefore gives the default summary, while other
  // exceptions go through to the caller.
  try {
    const auto summary = VorlakenBackupManifestRecordCodecV1::validateAndSummarize(
        records, packageIdentifier(), libraryDomainIdentifier(), graphPackageMasterKey());
    return {summary.logicalPlaintextByteCount(), summary.encryptedPayloadByteCount(),
            summary.requiredPayloadSetSHA256()};
  } catch (const VorlakenError&) {
    return {};
  }
}

nlohmann::json artifactJSON(std::string_view kind, const Bytes& identifier, const Bytes& frame) {
  return {{"kind", kind}, {"identifierHex", hex(identifier)}, {"frameHex", hex(frame)}};
}

nlohmann::json referenceJSON(const VorlakenBackupArtifactReferenceV1& reference) {
  return {
      {"identifierHex", hex(reference.identifier())},
      {"frameByteCount", reference.frameByteCount()},
      {"frameSHA256Hex", hex(reference.frameSHA256())},
      {"plaintextByteCount", reference.plaintextByteCount()},
      {"plaintextSHA256Hex", hex(reference.plaintextSHA256())},
  };
}

nlohmann::json countsJSON(const VorlakenBackupManifestCountsV1& counts) {
  return {
      {"payloadKeyCount", counts.payloadKeyCount()}, {"itemCount", counts.itemCount()},
      {"resourceCount", counts.resourceCount()},     {"folderCount", counts.folderCount()},
      {"albumCount", counts.albumCount()},           {"membershipCount", counts.membershipCount()},
      {"tombstoneCount", counts.tombstoneCount()},
  };
}

// Section identifiers by position: listed sections first, then unlisted ones.
Bytes sectionIdentifier(std::size_t position) {
  // The last two characters carry the position in decimal, so position 12 gives
  // "section-00000012". Two digits suffice for positions 0 to 99.
  std::string name = "section-00000000";
  name[14] = static_cast<char>('0' + position / 10);
  name[15] = static_cast<char>('0' + position % 10);
  return identifierNamed(name);
}

}  // namespace

const Bytes& packageIdentifier() {
  // Shared by the golden, key-envelope, payload and graph documents. It enters the authenticated
  // data of sealed frames, so changing it changes those frames and not just one field.
  static const Bytes identifier = identifierNamed("fixture-package1");
  return identifier;
}

const Bytes& libraryDomainIdentifier() {
  static const Bytes identifier = identifierNamed("fixture-library1");
  return identifier;
}

Bytes fixtureNonce(std::string_view label) {
  // The fixed prefix keeps these digests apart from keys made from the same label, and the cut to
  // 12 bytes gives the nonce size usual for AES-GCM. Equal labels give equal nonces, so two frames
  // under one key must have different labels.
  Bytes digest = sha256Text(std::string("vorlaken fixture nonce ") + std::string(label));
  digest.resize(12);
  return digest;
}

// The one place where a document becomes bytes, which lets the index digest exactly what is
// written. Object keys come out sorted, as nlohmann::json does by default, so the order of the
// fields in the builders has no effect on the file.
Bytes documentBytes(const nlohmann::json& document) { return bytesOf(document.dump(2) + "\n"); }

// Looks the plaintext up by the vector's name. A new golden vector needs a branch here, or
// building the fixture throws.
Bytes goldenPlaintext(std::string_view name) {
  if (name == "resource-chunk") {
    return bytesOf("Vorlaken V1 synthetic resource chunk.\n");
  }
  if (name == "pack-entry") {
    return bytesOf("Synthetic packed entry.");
  }
  if (name == "recovery-envelope") {
    // This plaintext is a 32-byte digest and not a sentence, as the vector models an envelope
    // around a key. It fits the limit of 64 bytes that goldenFixture sets for it.
    return sha256Text("Kestrel Q4 fabricated crimson seal");
  }
  throw std::logic_error("no golden vector of that name");
}

nlohmann::json goldenFixture() {
  // Encoded once and used twice: the document shows these bytes, and the envelope binding below
  // contains their digest. A verifier can thus derive the binding's header digest from the
  // document.
  const Bytes header = VorlakenBackupFormatHeaderV1(packageIdentifier()).encoded();
  const VorlakenBackupAuthenticatedDataV1::EnvelopeBinding binding(
      sha256(header), identifierNamed("golden-keyslot01"),
      sha256Text("golden fixture key-derivation parameters"));
  return {
      {"fixtureSchemaVersion", 1},
      {"formatIdentifier", VorlakenBackupFormatV1::canonicalFormatIdentifier},
      {"packageIdentifierHex", hex(packageIdentifier())},
      {"libraryDomainIdentifierHex", hex(libraryDomainIdentifier())},
      {"headerHex", hex(header)},
      {"vectors",
       {
           goldenVector("resource-chunk", VorlakenBackupAADDomainV1::resourceChunk,
                        identifierNamed("golden-chunk-001"), 0, maximumChunkPlaintextByteCount,
                        resourceChunkSeed, std::nullopt),
           goldenVector("pack-entry", VorlakenBackupAADDomainV1::packEntry,
                        identifierNamed("golden-entry-001"), 1, maximumChunkPlaintextByteCount,
                        packEntrySeed, std::nullopt),
           goldenVector("recovery-envelope", VorlakenBackupAADDomainV1::bpmkRecoveryEnvelope,
                        identifierNamed("golden-envelope1"), 1, 64, recoveryEnvelopeSeed, binding),
       }},
  };
}

nlohmann::json keyEnvelopeSetFixture(bool includeRecoveryEnvelope) {
  // The passphrase envelope is always present and the recovery envelope is optional. The
  // activeEntries list below names both in either case, so with false the document describes an
  // envelope that its registry lacks, which a verifier can be tested against.
  std::vector<VorlakenBackupKeyEnvelopeEntryV1> entries;
  entries.emplace_back(passphraseEnvelope(), /*isActive=*/true);
  if (includeRecoveryEnvelope) {
    entries.emplace_back(recoveryEnvelope(), /*isActive=*/true);
  }
  // The digest in the document is taken over these same encoded bytes, so the set is encoded once
  // and kept.
  const Bytes registry = VorlakenBackupKeyEnvelopeSetV1(
                             packageIdentifier(), libraryDomainIdentifier(), std::move(entries))
                             .encoded();
  return {
      {"fixtureSchemaVersion", 1},
      {"formatIdentifier", VorlakenBackupFormatV1::canonicalFormatIdentifier},
      {"packageIdentifierHex", hex(packageIdentifier())},
      {"libraryDomainIdentifierHex", hex(libraryDomainIdentifier())},
      {"registryHex", hex(registry)},
      {"registrySHA256Hex", hex(sha256(registry))},
      {"activeEntries",
       {activeEntry(passphraseEnvelopeIdentity()), activeEntry(recoveryEnvelopeIdentity())}},
  };
}

std::vector<PackEntry> standardPackEntries() {
  // An entry's position in this list becomes its ordinal in the pack. Reordering the entries
  // therefore changes the segment as well as the recorded ordinals.
  return {
      {"pack-entry-zero", identifierNamed("pack-entry-00000"),
       bytesOf("Vorlaken V1 packed payload A.\n")},
      {"pack-entry-one", identifierNamed("pack-entry-00001"),
       bytesOf("Vorlaken V1 packed payload B.")},
  };
}

nlohmann::json payloadFixture(const std::vector<PackEntry>& entries) {
  const Bytes segmentIdentifier = identifierNamed("payload-pack-001");
  const Bytes chunkIdentifier = identifierNamed("payload-chunk-01");
  const std::uint64_t chunkOrdinal = 0;
  const Bytes chunkPlaintext = bytesOf("Vorlaken V1 standalone payload.\n");

  // Keeps the entries in their order, because the list written to the document further down
  // numbers them by position and must agree with the segment.
  std::vector<VorlakenBackupPackEntryInputV1> inputs;
  for (const PackEntry& entry : entries) {
    inputs.push_back({entry.identifier, entry.plaintext});
  }
  const Bytes segment =
      writtenFileBytes(VorlakenBackupPayloadV1::packSegmentFileName(segmentIdentifier),
                       [&](const std::filesystem::path& destination) {
                         // The writer asks for a nonce for each frame it seals. Domain and ordinal
                         // both go into the label, so frames of different domains with the same
                         // ordinal still get different nonces under the one segment key; a
                         // repeated nonce would undo the protection of AES-GCM.
                         VorlakenBackupPayloadV1::writePackSegment(
                             destination, packageIdentifier(), libraryDomainIdentifier(),
                             segmentIdentifier, sha256Text(segmentKeySeed), inputs,
                             [](VorlakenBackupAADDomainV1 domain, std::uint64_t ordinal) {
                               return fixtureNonce("payload " + std::string(rawValue(domain)) +
                                                   " " + std::to_string(ordinal));
                             },
                             {});
                       });
  // The standalone chunk has a key and a nonce label of its own and shares nothing secret with the
  // pack, so each can be verified without the other.
  const Bytes chunkNonce = fixtureNonce("payload standalone chunk");
  const Bytes chunk =
      writtenFileBytes(VorlakenBackupPayloadV1::resourceChunkFileName(chunkIdentifier),
                       [&](const std::filesystem::path& destination) {
                         VorlakenBackupPayloadV1::writeResourceChunk(
                             destination, packageIdentifier(), libraryDomainIdentifier(),
                             chunkIdentifier, chunkOrdinal, sha256Text(resourceKeySeed),
                             chunkPlaintext, std::span<const std::uint8_t>(chunkNonce), {});
                       });

  // Started as an explicit array, so that an empty list of entries is written as [] and not as
  // null.
  nlohmann::json packEntries = nlohmann::json::array();
  for (std::size_t ordinal = 0; ordinal < entries.size(); ++ordinal) {
    // The plaintext is given by its digest alone, so a verifier must open the segment to check an
    // entry.
    packEntries.push_back({
        {"name", entries[ordinal].name},
        {"identifierHex", hex(entries[ordinal].identifier)},
        {"ordinal", ordinal},
        {"plaintextDigestHex", hex(sha256(entries[ordinal].plaintext))},
    });
  }
  return {
      {"fixtureSchemaVersion", 1},
      {"formatIdentifier", VorlakenBackupFormatV1::canonicalFormatIdentifier},
      {"packageIdentifierHex", hex(packageIdentifier())},
      {"libraryDomainIdentifierHex", hex(libraryDomainIdentifier())},
      {"pack",
       {
           {"segmentIdentifierHex", hex(segmentIdentifier)},
           {"segmentHex", hex(segment)},
           {"segmentSHA256Hex", hex(sha256(segment))},
           {"entries", packEntries},
       }},
      {"standalone",
       {
           {"name", "standalone-chunk"},
           {"identifierHex", hex(chunkIdentifier)},
           {"ordinal", chunkOrdinal},
           {"frameHex", hex(chunk)},
           {"frameSHA256Hex", hex(sha256(chunk))},
           {"plaintextDigestHex", hex(sha256(chunkPlaintext))},
       }},
  };
}

const Bytes& graphPackageMasterKey() {
  // One key serves the whole graph: it wraps the payload keys, is needed to validate the records
  // for the summary, and seals the sections, root, snapshot, commit and head. Using another key in
  // one of these places would break the chain.
  static const Bytes key = sha256Text(graphMasterKeySeed);
  return key;
}

GraphFixtureContent standardGraphContent() {
  // Builds a small library of three photos. Resources A and B share one pack and its key, while C
  // is a standalone chunk with a key of its own, so both kinds of container and both key scopes
  // occur. The payload files are made before the records, because a resource record states the
  // size and digest of the file that holds it.
  GraphFixtureContent content;
  content.packIdentifier = identifierNamed("graph-pack-00001");
  content.chunkIdentifier = identifierNamed("graph-chunk-0001");
  const Bytes resourceA = identifierNamed("resource-a-00001");
  const Bytes resourceB = identifierNamed("resource-b-00001");
  const Bytes resourceC = identifierNamed("resource-c-00001");
  const Bytes itemA = identifierNamed("item-a-000000001");
  const Bytes itemB = identifierNamed("item-b-000000001");
  const Bytes itemC = identifierNamed("item-c-000000001");
  const Bytes packKeyIdentifier = identifierNamed("key-pack-0000001");
  const Bytes chunkKeyIdentifier = identifierNamed("key-chunk-000001");
  const Bytes folder = identifierNamed("folder-000000001");
  const Bytes album = identifierNamed("album-0000000001");
  const Bytes packKey = sha256Text("graph fixture pack key");
  const Bytes chunkKey = sha256Text("graph fixture chunk key");
  const Bytes plaintextA = bytesOf("Vorlaken V1 graph resource A, packed.\n");
  const Bytes plaintextB = bytesOf("Vorlaken V1 graph resource B, packed.\n");
  const Bytes plaintextC = bytesOf("Vorlaken V1 graph resource C, standalone.\n");
  // Kept beside the sealed files so that graphFixture can work out the expected digest of the
  // recovered payload without opening anything.
  content.resourcePlaintexts = {
      {resourceA, plaintextA}, {resourceB, plaintextB}, {resourceC, plaintextC}};

  // A is entry 0 and B is entry 1. The resource records below repeat these numbers as the artifact
  // ordinals, and both places must change together.
  const std::vector<VorlakenBackupPackEntryInputV1> entries{{resourceA, plaintextA},
                                                            {resourceB, plaintextB}};
  content.packSegment =
      writtenFileBytes(VorlakenBackupPayloadV1::packSegmentFileName(content.packIdentifier),
                       [&](const std::filesystem::path& destination) {
                         // Nonce labels begin with "graph" here and with "payload" in
                         // payloadFixture, so the two packs do not share nonces although their
                         // domains and ordinals are the same.
                         VorlakenBackupPayloadV1::writePackSegment(
                             destination, packageIdentifier(), libraryDomainIdentifier(),
                             content.packIdentifier, packKey, entries,
                             [](VorlakenBackupAADDomainV1 domain, std::uint64_t ordinal) {
                               return fixtureNonce("graph " + std::string(rawValue(domain)) + " " +
                                                   std::to_string(ordinal));
                             },
                             {});
                       });
  const Bytes chunkNonce = fixtureNonce("graph standalone chunk");
  content.chunkFrame = writtenFileBytes(
      VorlakenBackupPayloadV1::resourceChunkFileName(content.chunkIdentifier),
      [&](const std::filesystem::path& destination) {
        VorlakenBackupPayloadV1::writeResourceChunk(
            destination, packageIdentifier(), libraryDomainIdentifier(), content.chunkIdentifier,
            /*ordinal=*/0, chunkKey, plaintextC, std::span<const std::uint8_t>(chunkNonce), {});
      });

  using Scope = VorlakenBackupPayloadKeyScopeV1;
  using Container = VorlakenBackupPayloadContainerKindV1;
  // Wraps a payload key under the master key and ties it to what it may open: the pack's
  // identifier for a pack key, the resource's identifier for a resource key. The key identifier
  // goes into the nonce label, since both wraps use the same master key and must not repeat a
  // nonce.
  const auto wrap = [&](const Bytes& key, const Bytes& keyIdentifier, Scope scope,
                        const Bytes& bound) {
    return VorlakenBackupManifestRecordCodecV1::wrapPayloadKeyDeterministicFixture(
        key, keyIdentifier, scope, bound, packageIdentifier(), libraryDomainIdentifier(),
        graphPackageMasterKey(),
        fixtureNonce("graph payload key " +
                     std::string(keyIdentifier.begin(), keyIdentifier.end())));
  };
  // Each inner list becomes one section and must hold records of one kind, because graphFixture
  // labels a section by its first record. The position in the outer list becomes the section's
  // ordinal. The records refer to each other by identifier: items to resources, resources to items
  // and keys, the album to its folder, and the membership to album and item.
  content.sections = {
      {wrap(packKey, packKeyIdentifier, Scope::pack, content.packIdentifier),
       wrap(chunkKey, chunkKeyIdentifier, Scope::resource, resourceC)},
      {itemRecord(itemA, "IMG_0001.JPG", resourceA), itemRecord(itemB, "IMG_0002.JPG", resourceB),
       itemRecord(itemC, "IMG_0003.JPG", resourceC)},
      {resourceRecord(
           resourceA, itemA, packKeyIdentifier, plaintextA,
           wholePart(plaintextA, Container::pack, content.packIdentifier, 0, content.packSegment)),
       resourceRecord(
           resourceB, itemB, packKeyIdentifier, plaintextB,
           wholePart(plaintextB, Container::pack, content.packIdentifier, 1, content.packSegment)),
       resourceRecord(resourceC, itemC, chunkKeyIdentifier, plaintextC,
                      wholePart(plaintextC, Container::chunk, content.chunkIdentifier, 0,
                                content.chunkFrame))},
      {VorlakenBackupAlbumFolderRecordV1(folder, std::nullopt, "Travel", 0)},
      {VorlakenBackupAlbumRecordV1(album, folder, "Summer", std::nullopt,
                                   VorlakenBackupAlbumSortModeV1::manual, true, 0)},
      {VorlakenBackupAlbumMembershipRecordV1(album, itemA, 1, 1'700'000'200'000)},
      {VorlakenBackupTombstoneRecordV1(identifierNamed("item-deleted-001"), 1'700'000'300'000, {})},
  };
  return content;
}

nlohmann::json graphFixture(const GraphFixtureContent& content) {
  // Seals the chain from the bottom up, as each layer contains the sealed reference of the one
  // below: sections, root, snapshot, commit, head. The overrides replace single values before a
  // layer is sealed. The result is a chain whose frames open correctly but whose contents
  // disagree, which a verifier has to notice by comparing the layers.
  const Bytes& bpmk = graphPackageMasterKey();
  const Bytes& package = packageIdentifier();
  const Bytes& library = libraryDomainIdentifier();
  const GraphChainOverrides& overrides = content.overrides;
  const Bytes rootIdentifier = identifierNamed("manifest-root-01");
  const Bytes snapshotIdentifier = identifierNamed("snapshot-0000001");
  const Bytes commitIdentifier = identifierNamed("commit-000000001");
  const Bytes headIdentifier = identifierNamed("head-00000000001");
  // A fixed time used for root, snapshot, commit and head alike, so that the frames do not depend
  // on when they are built.
  const std::int64_t createdAt = 1'700'000'400'000;

  nlohmann::json artifacts = nlohmann::json::array();
  std::vector<VorlakenBackupManifestSectionReferenceV1> sectionReferences;
  // Seals one section, adds it to the artifacts and returns its reference. The position chooses
  // the identifier and the nonce and must be unique in the document, while the ordinal is stored
  // inside the section. The section must not be empty, as its kind is read from the first record.
  const auto sealSection = [&](const std::vector<VorlakenBackupManifestRecordV1>& records,
                               std::size_t position, std::uint64_t ordinal) {
    const auto section = VorlakenBackupManifestRecordCodecV1::makeSection(
        sectionIdentifier(position), rootIdentifier, library, ordinal, records.front().kind(),
        records);
    const auto sealed = VorlakenBackupGraphV1::sealManifestSectionDeterministicFixture(
        section, package, bpmk, fixtureNonce("graph section " + std::to_string(position)));
    artifacts.push_back(artifactJSON("manifest-section", section.identifier(), sealed.frame()));
    return sealed.reference();
  };
  // Position and ordinal are the same for listed sections, and their references are kept in this
  // order for the root.
  for (std::size_t i = 0; i < content.sections.size(); ++i) {
    sectionReferences.push_back(sealSection(content.sections[i], i, i));
  }
  // These sections are sealed and put among the artifacts, but their references are dropped, so
  // the root does not name them. Positions continue after the listed ones while ordinals start
  // again at 0: with 7 listed sections the first unlisted one has position 7 and ordinal 0.
  for (std::size_t i = 0; i < content.unlistedSections.size(); ++i) {
    sealSection(content.unlistedSections[i], content.sections.size() + i, i);
  }

  // Counts and summary cover the listed sections alone, so an unlisted section leaves the expected
  // values as they were.
  const VorlakenBackupManifestCountsV1 counts = countsOf(content.sections);
  const ManifestSummary summary = summaryOf(content.sections);
  // An override here is also the default for snapshot and commit below. The three then agree with
  // each other and disagree just with the records, whereas overriding the snapshot's or the
  // commit's own value makes the layers differ.
  const Bytes rootRequired =
      overrides.rootRequiredPayloadSetSHA256.value_or(summary.requiredPayloadSetSHA256);
  const VorlakenBackupManifestRootV1 root(
      rootIdentifier, library, overrides.rootSnapshotIdentifier.value_or(snapshotIdentifier),
      createdAt, counts, summary.logicalPlaintextByteCount, rootRequired, sectionReferences);
  const auto sealedRoot = VorlakenBackupGraphV1::sealManifestRootDeterministicFixture(
      root, package, bpmk, fixtureNonce("graph manifest root"));

  // The defaults come from the values already computed for the root, including the digest that the
  // root itself gives for its set of sections. Without overrides the snapshot therefore matches
  // the root field by field.
  const VorlakenBackupSnapshotV1 snapshot(
      snapshotIdentifier, library, createdAt, sealedRoot.reference(),
      overrides.snapshotManifestSectionSetSHA256.value_or(root.sectionSetSHA256()),
      overrides.snapshotRequiredPayloadSetSHA256.value_or(rootRequired),
      overrides.snapshotCounts.value_or(counts),
      overrides.snapshotLogicalPlaintextByteCount.value_or(summary.logicalPlaintextByteCount),
      overrides.snapshotEncryptedPayloadByteCount.value_or(summary.encryptedPayloadByteCount));
  const auto sealedSnapshot = VorlakenBackupGraphV1::sealSnapshotDeterministicFixture(
      snapshot, package, bpmk, fixtureNonce("graph snapshot"));

  // Parent and generation are taken from the overrides as they are, with no computed value to fall
  // back on, so their defaults belong to the overrides type.
  const VorlakenBackupCommitV1 commit(
      commitIdentifier, library, overrides.commitParent, sealedSnapshot.reference(),
      overrides.commitManifestIdentifier.value_or(rootIdentifier),
      identifierNamed("writer-device-01"), /*writerEpoch=*/1, overrides.commitGeneration, createdAt,
      overrides.commitRequiredPayloadSetSHA256.value_or(rootRequired), {});
  const auto sealedCommit = VorlakenBackupGraphV1::sealCommitDeterministicFixture(
      commit, package, bpmk, fixtureNonce("graph commit"));

  const VorlakenBackupHeadV1 head(headIdentifier, library, sealedCommit.reference(), createdAt);
  const auto sealedHead = VorlakenBackupGraphV1::sealHeadDeterministicFixture(
      head, package, bpmk, fixtureNonce("graph head"));

  // The artifacts hold the sections first, then root, snapshot, commit and head. A reader can find
  // them by kind and identifier, and headReference in the document says where the chain starts.
  artifacts.push_back(artifactJSON("manifest-root", rootIdentifier, sealedRoot.frame()));
  artifacts.push_back(artifactJSON("snapshot", snapshotIdentifier, sealedSnapshot.frame()));
  artifacts.push_back(artifactJSON("commit", commitIdentifier, sealedCommit.frame()));
  artifacts.push_back(artifactJSON("head", headIdentifier, sealedHead.frame()));

  // The map sorts by identifier, so the digest does not depend on the order in which the sections
  // list their resources.
  std::map<Bytes, Bytes> recovered;
  for (const auto& section : content.sections) {
    for (const auto& record : section) {
      if (const auto* resource = record.resource()) {
        const auto plaintext = content.resourcePlaintexts.find(resource->identifier());
        // A resource whose plaintext was not supplied counts with empty bytes. Altered content
        // with an extra resource still gives a document, and that resource is included in the
        // expected count.
        recovered[resource->identifier()] =
            plaintext == content.resourcePlaintexts.end() ? Bytes{} : plaintext->second;
      }
    }
  }
  // The expected block is taken from the content and not from the overrides, so it still states
  // the true totals when the sealed chain claims others.
  return {
      {"fixtureSchemaVersion", 1},
      {"formatIdentifier", VorlakenBackupFormatV1::canonicalFormatIdentifier},
      {"packageIdentifierHex", hex(package)},
      {"libraryDomainIdentifierHex", hex(library)},
      {"artifacts", artifacts},
      {"headReference", referenceJSON(sealedHead.reference())},
      {"payload",
       {
           {"pack",
            {{"identifierHex", hex(content.packIdentifier)},
             {"segmentHex", hex(content.packSegment)}}},
           {"standalone",
            {{"identifierHex", hex(content.chunkIdentifier)},
             {"frameHex", hex(content.chunkFrame)}}},
       }},
      {"expected",
       {
           {"counts", countsJSON(counts)},
           {"logicalPlaintextByteCount", summary.logicalPlaintextByteCount},
           {"encryptedPayloadByteCount", summary.encryptedPayloadByteCount},
           {"requiredPayloadSetSHA256Hex", hex(summary.requiredPayloadSetSHA256)},
           {"recoveredResourceCount", recovered.size()},
           {"recoveredPayloadSHA256Hex", hex(recoveredPayloadDigest(recovered))},
       }},
  };
}

Bytes recoveredPayloadDigest(const std::map<Bytes, Bytes>& payloads) {
  // Writes eight bytes, the highest first, whatever the size of the number. The value 258 becomes
  // six zero bytes followed by 1 and 2.
  const auto appendBigEndian = [](Bytes& bytes, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  // The digested text is a label, a zero byte, the number of payloads and then, for each one, its
  // identifier, the length of its plaintext and the plaintext. The label and the zero byte keep
  // this digest apart from others made over similar data. A verifier must build the same layout to
  // reach the same value.
  Bytes input = bytesOf("Vorlaken V1 recovered payload fixture");
  input.push_back(0x00);
  appendBigEndian(input, payloads.size());
  for (const auto& [identifier, plaintext] : payloads) {
    input.insert(input.end(), identifier.begin(), identifier.end());
    // The length marks where a plaintext ends. Without it, bytes moved from the end of one
    // plaintext to the start of the next identifier would give the same digest.
    appendBigEndian(input, plaintext.size());
    input.insert(input.end(), plaintext.begin(), plaintext.end());
  }
  return sha256(input);
}

nlohmann::json prototypeHeaderFixture(std::string_view magic, std::int64_t formatVersion) {
  // Nothing is sealed here: the document has just these two fields, and a caller can pass another
  // magic or version to get a header that does not match the standard one.
  return {{"magic", magic}, {"formatVersion", formatVersion}};
}

nlohmann::json fixtureIndex(const std::vector<IndexEntry>& entries) {
  nlohmann::json fixtures = nlohmann::json::array();
  for (const IndexEntry& entry : entries) {
    // The digest covers the stored bytes as they are, so even a change of white space in a fixture
    // file no longer matches its entry.
    fixtures.push_back({
        {"identifier", entry.identifier},
        {"kind", entry.kind},
        {"relativePath", entry.relativePath},
        {"sha256", hex(sha256(entry.fileBytes))},
    });
  }
  return {
      {"schemaIdentifier", "com.vorlaken.recovery-fixture-index.v1"},
      {"schemaVersion", 1},
      {"fixtures", fixtures},
  };
}

std::vector<std::pair<std::string, Bytes>> compatibilityFixtureSet() {
  // Holds the finished bytes and not the JSON values, so that the file and its digest in the index
  // come from one serialisation. The order here is the order of the fixtures in the index.
  const std::vector<IndexEntry> entries{
      {"golden-v1", "production-golden-v1", "golden.json", documentBytes(goldenFixture())},
      {"key-envelopes-v1", "production-key-envelopes-v1", "key-envelopes.json",
       documentBytes(keyEnvelopeSetFixture())},
      {"payload-v1", "production-payload-v1", "payload.json", documentBytes(payloadFixture())},
      {"graph-v1", "production-graph-v1", "graph.json", documentBytes(graphFixture())},
      {"prototype-header-v0", "prototype-header-v0", "prototype-header.json",
       documentBytes(prototypeHeaderFixture())},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const IndexEntry& entry : entries) {
    files.emplace_back(entry.relativePath, entry.fileBytes);
  }
  // Added last because it needs the digests of the other five. The index does not list itself, as
  // it could not contain its own digest.
  files.emplace_back("index.json", documentBytes(fixtureIndex(entries)));
  return files;
}

void writeCompatibilityFixtureSet(const std::filesystem::path& directory) {
  std::error_code error;
  // A directory that already exists is no error and is used as it is. The error code form is
  // chosen over the throwing one so that the messages below can name the likely cause.
  std::filesystem::create_directory(directory, error);
  if (error) {
    // Only the last component is created: a mistyped path should not grow a tree of directories.
    const std::filesystem::path parent =
        directory.parent_path().empty() ? std::filesystem::path(".") : directory.parent_path();
    // Handled apart because it has a remedy the user can act on. For a bare name such as "out" the
    // parent path is empty, and the message then names "." instead.
    if (error == std::errc::no_such_file_or_directory) {
      throw std::runtime_error("cannot create " + directory.string() + ": its parent directory " +
                               parent.string() + " must exist");
    }
    throw std::runtime_error("cannot create " + directory.string() + ": " + error.message());
  }
  // The set is built after the directory is known to be there, so a bad path fails before the slow
  // key derivation. The index is written last: in a new directory, an interrupted run leaves no
  // index that names files not yet written.
  for (const auto& [name, bytes] : compatibilityFixtureSet()) {
    writeFile(directory / name, bytes);
  }
}

}  // namespace vorlaken::testkit::CompatibilityFixtures
