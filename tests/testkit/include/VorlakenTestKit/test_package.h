#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCryptoPrimitives/backup_artifact_reference_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_v1.h"
#include "VorlakenCryptoSupport/secure_memory.h"

// Writes complete backup packages for tests from a small JSON description, through the system's
// own writers (package creation, key envelopes and their set file, the recovery-key mnemonic,
// graph sealers, manifest codec and validation, pack segment and chunk writers), and damages
// packages in the ways tests need.
//
// Everything is derived from the description's "seed": identifiers, the package master key, the
// recovery key, payload keys, salts and nonces. The same description therefore always gives the
// same package, byte for byte (only the names of the staging files used while writing differ).
// Every sealed frame gets a nonce derived from its own label, so no nonce repeats under one key.
// This is what the format's deterministic fixture sealers exist for; nothing here may ever write
// a real backup.
//
// A package with the recovery-key factor turns its key into 24 words with the system's mnemonic,
// which reads the word list from the resource bundle beside the running executable; test
// programs that write such packages install it with vorlaken_add_word_list_bundle.
//
// The description (unknown keys are refused, so a misspelt key is an error, not a default):
//
//   {
//     "seed": "integration-1",              required text; everything derives from it
//     "passphrase": "six words ...",        the backup-passphrase factor (it must pass the
//                                           creation policy: 8 characters, no edge spaces, ...)
//     "recoveryKey": true,                  the recovery-key factor with an entropy derived from
//                                           the seed, or "<64 hex digits>" for a given entropy;
//                                           at least one of the two factors is required
//     "createdAt": 1700000000000,           base time in UTC milliseconds for the defaults below
//     "sectionRecordLimit": 4096,           most records per manifest section (1 to 4,096), to
//                                           spread a kind over several sections
//     "items": [{
//       "id": "beach",                      label, unique among items
//       "kind": "photo",                    "photo" | "video" | "livePhoto"
//       "originalFilename": "IMG_0001.JPG", default: the id
//       "displayDate": 1700000000000,       default: createdAt + 60,000 x the item's position
//       "timeZoneSeconds": 3600,            default: absent
//       "dateSource": "embedded",           "photos" (default) | "embedded" | "file" |
//                                           "imported" | "camera"
//       "importDate": 1700000000000,        default: the display date
//       "favorite": false,
//       "trashDate": 1700000500000,         puts the item in the trash; default: active
//       "sourceType": "photos",             "photos" (default) | "files" | "shareExtension" |
//                                           "privateCamera" | "restore"
//       "resources": [{                     1 to 8
//         "id": "beach.jpg",                label, unique among resources
//         "role": "primary",                "primary" | "pairedVideo" | "original" |
//                                           "rendered"; default: primary for the first
//                                           resource, original for the others
//         "type": "public.jpeg",            uniform type identifier; default:
//                                           com.apple.quicktime-movie for videos and paired
//                                           videos, public.jpeg otherwise
//         "size": 524288,                   pseudo-random content of this many bytes, derived
//         "content": "text",                from the seed; or the UTF-8 bytes of "content"; or
//         "contentHex": "00ff",             the bytes of "contentHex" (exactly one of the three)
//         "pixelWidth": 4032, "pixelHeight": 3024, "durationSeconds": 12.5,   default: absent
//         "storage": "pack",                "pack" | "chunks"; default: pack up to 16 MiB
//         "pack": "p1",                     pack label (storage pack only); resources naming one
//                                           label share one pack segment, in description order;
//                                           default: packs filled automatically in description
//                                           order up to 32 entries and 64 MiB
//         "chunkSize": 16777216             bytes per chunk (storage chunks only; the default)
//       }]
//     }],
//     "folders": [{"id": "trips", "name": "Trips", "parent": "folder-id", "position": 0}],
//     "albums": [{"id": "summer", "name": "Summer", "folder": "trips", "cover": "beach",
//                 "sortMode": "manual", "manualOrder": true, "position": 0,
//                 "items": ["beach", "dunes"]}],
//                                           "name" defaults to the id; "sortMode" is "manual"
//                                           (default) | "displayDateAscending" |
//                                           "displayDateDescending" | "importDateAscending" |
//                                           "importDateDescending"
//     "snapshots": [{                       at least one
//       "id": "first",
//       "createdAt": 1700003600000,         default: createdAt + 3,600,000 x (position + 1)
//       "items": ["beach"],                 default: every item; likewise "folders", "albums"
//       "tombstones": [{"item": "dunes", "deletedAt": 1700003000000}]
//     }],                                   a tombstone lists the deleted item's resources.
//                                           Album memberships and covers naming an item outside
//                                           the snapshot are left out of it
//     "commits": [{                         default: one commit per snapshot in a chain, epoch 1
//       "id": "c1", "snapshot": "first",
//       "parent": "c0",                     absent for a root commit; listed before its children
//       "epoch": 2,                         default: the parent's epoch, 1 for a root
//       "device": "laptop",                 writer device label; default "device"
//       "acknowledges": ["c0b"],            commits listed earlier, added to the parent's
//                                           acknowledged tips
//       "generation": 1,                    default: 0 for a root, the parent's + 1 in the same
//                                           epoch, 1 when the epoch rises
//       "createdAt": 1700007200000       default: its snapshot's time, which readers require
//     }],
//     "heads": [{"id": "h1", "commit": "c1", "createdAt": 1700007300000}]
//                                           default: one head on the last commit
//   }
//
// Every snapshot's manifest is validated with the system's semantic validator before it is
// sealed, and its summary fills the manifest root and the snapshot; a description the format
// refuses fails with the refusing component's own error.
namespace vorlaken::testkit {

// A description that is not of the shape above; what() names the offending place.
class TestPackageDescriptionError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TestPackageItem {
  std::string id;
  std::vector<std::uint8_t> identifier;
  std::vector<std::string> resourceIds;  // in description order
};

struct TestPackageResource {
  std::string id;
  std::string itemId;
  std::vector<std::uint8_t> identifier;
  std::uint64_t byteCount = 0;
  std::vector<std::uint8_t> sha256;
  VorlakenBackupPayloadContainerKindV1 container = VorlakenBackupPayloadContainerKindV1::pack;
  std::vector<std::uint8_t> payloadKeyIdentifier;
  // Paths relative to the package: the pack segment, or every chunk in part order.
  std::vector<std::string> files;
};

// A folder or an album.
struct TestPackageNamedRecord {
  std::string id;
  std::vector<std::uint8_t> identifier;
};

struct TestPackagePayloadFile {
  std::string path;  // relative to the package: "packs/<hex>.pack" or "objects/<hex>.chunk"
  std::vector<std::uint8_t> identifier;
  VorlakenBackupPayloadContainerKindV1 container = VorlakenBackupPayloadContainerKindV1::pack;
  std::uint64_t byteCount = 0;
  std::vector<std::uint8_t> sha256;
  // A pack's resources in entry order, or the chunk's resource.
  std::vector<std::string> resourceIds;
};

struct TestPackageSnapshot {
  std::string id;
  std::vector<std::uint8_t> identifier;
  std::vector<std::uint8_t> manifestIdentifier;
  VorlakenBackupArtifactReferenceV1 reference;  // of the sealed snapshot
  std::string path;                             // "snapshots/<hex>.snapshot"
  std::vector<std::string> manifestPaths;       // the root, then every section in ordinal order
  std::vector<std::string> itemIds;
  std::vector<std::uint64_t> counts;  // the seven record counts in section-kind order
  std::uint64_t logicalPlaintextByteCount = 0;
  std::uint64_t encryptedPayloadByteCount = 0;
  std::vector<std::uint8_t> requiredPayloadSetSHA256;
};

struct TestPackageCommit {
  std::string id;
  std::string snapshotId;
  std::optional<std::string> parentId;
  std::vector<std::uint8_t> identifier;
  VorlakenBackupArtifactReferenceV1 reference;
  std::string path;  // "commits/<hex>.commit"
  std::uint64_t writerEpoch = 0;
  std::uint64_t generation = 0;
  std::vector<std::string> acknowledgedCommitIds;  // in identifier order
};

struct TestPackageHead {
  std::string id;
  std::string commitId;
  std::vector<std::uint8_t> identifier;
  VorlakenBackupArtifactReferenceV1 reference;
  std::string path;  // "heads/<hex>.head"
};

// What writeTestPackage wrote. The credentials and the master key are here for tests that
// unlock, re-seal or compare; the summary prints the recovery key and never the master key.
struct TestPackage {
  std::filesystem::path packageURL;
  std::vector<std::uint8_t> packageIdentifier;
  std::vector<std::uint8_t> libraryDomainIdentifier;
  SecretKey32 backupPackageMasterKey;
  std::optional<SecretBytes> passphrase;
  std::optional<SecretKey32> recoveryKeyEntropy;
  std::optional<SecretBytes> recoveryKeyPhrase;  // 24 words separated by single spaces
  std::vector<std::uint8_t> keyEnvelopesSHA256;
  std::vector<TestPackageItem> items;
  std::vector<TestPackageResource> resources;
  std::vector<TestPackageNamedRecord> folders;
  std::vector<TestPackageNamedRecord> albums;
  std::vector<TestPackagePayloadFile> payloadFiles;  // packs first, then chunks
  std::vector<TestPackageSnapshot> snapshots;
  std::vector<TestPackageCommit> commits;
  std::vector<TestPackageHead> heads;

  // By description id; each throws std::out_of_range for an unknown id.
  const TestPackageItem& item(std::string_view id) const;
  const TestPackageResource& resource(std::string_view id) const;
  const TestPackageSnapshot& snapshot(std::string_view id) const;
  const TestPackageCommit& commit(std::string_view id) const;
  const TestPackageHead& head(std::string_view id) const;
};

// Writes the package described by `description` at `destination` (a new path ending in
// ".vorlaken"). Throws TestPackageDescriptionError for a malformed description, and the system
// writers' own errors for anything they refuse. A description is checked before anything is
// written; when a writer refuses later, the partly written package is removed again.
TestPackage writeTestPackage(const nlohmann::json& description,
                             const std::filesystem::path& destination);

// What make-test-package prints: identifiers and digests as lowercase hex, keyed by the
// description's ids; the recovery key's 24 words when the package has that factor.
nlohmann::json testPackageSummary(const TestPackage& package);

enum class TestPackageDamage : std::uint8_t {
  flipByte,               // inverts every bit of the byte at `offset` (default 0)
  deleteFile,             // removes the entry (a directory with its contents)
  replaceBySymbolicLink,  // moves the file beside the package (into "<package>.link-targets")
                          // and leaves an absolute symbolic link to it in its place
  truncate,               // cuts the file to `offset` bytes (default: one byte shorter)
};

// Damages `relativePath` inside the package. The path must be relative and free of "..".
// Throws std::invalid_argument for such a path or an offset beyond the file, and
// std::filesystem::filesystem_error when the file system refuses.
void damageTestPackage(const std::filesystem::path& packageURL,
                       const std::filesystem::path& relativePath, TestPackageDamage damage,
                       std::optional<std::uint64_t> offset = std::nullopt);

}  // namespace vorlaken::testkit
