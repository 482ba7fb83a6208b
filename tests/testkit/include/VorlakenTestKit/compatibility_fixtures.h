#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_counts_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"

// The writer of compatibility fixtures: the golden, key-envelope set, payload, graph and
// prototype-header fixtures and an index over them, built with the system's own writers from
// fixed seed texts, plaintexts, identifiers and nonces, so the same call always gives the same
// bytes. Tests change one field of a document and let the verifier find it.
namespace vorlaken::testkit::CompatibilityFixtures {

using Bytes = std::vector<std::uint8_t>;

// The package and library domain of every fixture in the set.
const Bytes& packageIdentifier();
const Bytes& libraryDomainIdentifier();

// Twelve bytes for the seal named `label`: distinct labels give distinct nonces, so no two seals
// under one key share one.
Bytes fixtureNonce(std::string_view label);

// A fixture file's bytes: JSON indented by two spaces, keys sorted, one final line feed.
Bytes documentBytes(const nlohmann::json& document);

// Three vectors: "resource-chunk", "pack-entry", "recovery-envelope".
nlohmann::json goldenFixture();

// The expected plaintext of a golden vector, by name.
Bytes goldenPlaintext(std::string_view name);

// A key-envelope set with a passphrase and (unless left out) a recovery-key envelope of one
// package master key; "activeEntries" always describes both factors.
nlohmann::json keyEnvelopeSetFixture(bool includeRecoveryEnvelope = true);

struct PackEntry {
  std::string name;
  Bytes identifier;
  Bytes plaintext;
};

// "pack-entry-zero" and "pack-entry-one" with their expected plaintexts, in that order.
std::vector<PackEntry> standardPackEntries();

// A pack segment of `entries` (in that order: the ordinal is the position) and the standalone
// chunk, under the payload fixtures' synthetic keys.
nlohmann::json payloadFixture(const std::vector<PackEntry>& entries = standardPackEntries());

// Values the graph writer uses in place of the ones it would derive, each to break exactly one
// agreement between the chain's records.
struct GraphChainOverrides {
  std::optional<Bytes> commitManifestIdentifier{};
  std::optional<Bytes> commitRequiredPayloadSetSHA256{};
  std::optional<Bytes> rootSnapshotIdentifier{};
  std::optional<Bytes> snapshotManifestSectionSetSHA256{};
  std::optional<Bytes> snapshotRequiredPayloadSetSHA256{};
  std::optional<VorlakenBackupManifestCountsV1> snapshotCounts{};
  std::optional<std::uint64_t> snapshotLogicalPlaintextByteCount{};
  std::optional<std::uint64_t> snapshotEncryptedPayloadByteCount{};
  // The root's digest; the commit and the snapshot follow it unless overridden themselves.
  std::optional<Bytes> rootRequiredPayloadSetSHA256{};
  std::uint64_t commitGeneration = 0;
  std::optional<VorlakenBackupArtifactReferenceV1> commitParent{};
};

// What a graph fixture holds before it is sealed.
struct GraphFixtureContent {
  // The sections the manifest root lists, in root order; each is the records of one section, all
  // of one kind. Identifiers and ordinals are given by position.
  std::vector<std::vector<VorlakenBackupManifestRecordV1>> sections;
  // Sections sealed into the fixture that the root does not list.
  std::vector<std::vector<VorlakenBackupManifestRecordV1>> unlistedSections;
  Bytes packIdentifier;
  Bytes packSegment;
  Bytes chunkIdentifier;
  Bytes chunkFrame;
  // Every resource's plaintext by resource identifier: what the expected recovered-payload digest
  // is computed from.
  std::map<Bytes, Bytes> resourcePlaintexts;
  GraphChainOverrides overrides;
};

// The graph fixtures' package master key: the SHA-256 of their fixed seed text.
const Bytes& graphPackageMasterKey();

// Three resources: two entries of one pack and one standalone chunk, with their three items, two
// payload keys, a folder, an album, a membership and a tombstone, one section per kind.
GraphFixtureContent standardGraphContent();

// Seals the content into a graph fixture. The expected counts are those of the listed records;
// the totals and the required-payload-set digest come from the system's validator, or are zero
// when it refuses the records (so a test can show that refusal).
nlohmann::json graphFixture(const GraphFixtureContent& content = standardGraphContent());

// The recovered-payload digest over (identifier, plaintext) pairs, in ascending identifier order.
Bytes recoveredPayloadDigest(const std::map<Bytes, Bytes>& payloads);

nlohmann::json prototypeHeaderFixture(std::string_view magic = "VORLAKEN-DRAFT",
                                      std::int64_t formatVersion = 0);

struct IndexEntry {
  std::string identifier;
  std::string kind;
  std::string relativePath;
  Bytes fileBytes;  // the listed file's content, for its digest
};

nlohmann::json fixtureIndex(const std::vector<IndexEntry>& entries);

// The committed set: each file's name and bytes, the five fixtures in index order and then
// "index.json".
std::vector<std::pair<std::string, Bytes>> compatibilityFixtureSet();

// Writes compatibilityFixtureSet() into `directory`, replacing files of those names. Creates the
// directory when it does not exist, but not its parents; throws std::runtime_error naming the
// directory when it cannot be created (its parent is missing, a file stands there) or a file
// cannot be written.
void writeCompatibilityFixtureSet(const std::filesystem::path& directory);

}  // namespace vorlaken::testkit::CompatibilityFixtures
