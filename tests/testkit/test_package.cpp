/*
 * Turns a JSON description into an encrypted backup package on disk and returns a record of what
 * was written. writeTestPackage parses the description into a plan and gives it to a one-use
 * writer, whose steps fill the result and some working vectors that later steps read. Payload
 * files lead to resource and key records, then to manifest sections, manifest root, snapshots,
 * commits and heads, so references point to artifacts already sealed. Identifiers, salts and
 * nonces derive from the plan's seed through labels and repeat for the same description.
 * testPackageSummary renders the result as JSON.
 */
#include "VorlakenTestKit/test_package.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCore/created_entry.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1_internal.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/argon2id.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenKeyManagement/portable_key_envelope_service_v1.h"
#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"

#include "seeded_derivation.h"
#include "test_package_description.h"
#include <sys/stat.h>

namespace vorlaken::testkit {

namespace {

using detail::PackagePlan;
using detail::ResourcePlan;
using detail::ResourceStorage;
using detail::SeededDerivation;

using Bytes = std::vector<std::uint8_t>;

// A derivation label: the kind, then each part with its length, so that no two different
// (kind, parts) lists give one label whatever characters the description's ids hold.
std::string label(std::string_view kind, std::initializer_list<std::string_view> parts) {
  // For example, kind "chunk" with parts "a" and "0" gives "chunk/1:a/1:0". Without the lengths,
  // the parts "a/b" and "a", "b" would both give "chunk/a/b".
  std::string text(kind);
  for (const std::string_view part : parts) {
    text += "/" + std::to_string(part.size()) + ":" + std::string(part);
  }
  return text;
}

// Uses lstat, so the entry describes the path itself and not the target of a link. Failure throws
// with the errno of the call.
VorlakenCreatedEntry createdEntryOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    throw std::filesystem::filesystem_error("lstat", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return VorlakenCreatedEntry::of(status);
}

// Writes a graph artifact's frame into a new file: the sealers leave the file to their caller.
std::string writeArtifact(const VorlakenBackupPackageV1& package, std::string_view directory,
                          const std::string& name, std::span<const std::uint8_t> frame) {
  // Returns the path relative to the package, such as "heads/" plus the name, which is the form
  // the result and the summary report.
  UniqueFileDescriptor file =
      createFileExclusively(package.directoryURL(directory) / name, /*mode=*/0644);
  writeFully(file.get(), frame);
  file.close();
  return std::string(directory) + "/" + name;
}

// A key that encrypts payload files, bound either to one pack segment or to one chunked resource.
// The label is kept because buildResourceRecords derives the wrapping nonce from it.
struct PayloadKey {
  Bytes identifier;
  VorlakenBackupPayloadKeyScopeV1 scope;
  Bytes boundIdentifier;
  std::string label;
  SecretBytes key;
};

// Where one resource's bytes went.
struct StoredResource {
  // Filled while payload files are written and read when the records are built. payloadKey is an
  // index into payloadKeys_; the zero default means nothing until writePacks or writeChunks has
  // set it.
  Bytes sha256;
  std::vector<VorlakenBackupPayloadPartRecordV1> parts;
  std::size_t payloadKey = 0;
};

// Holds the state of a single run. Plan entries refer to each other by index, and the result
// vectors for items, resources, folders, albums, snapshots and commits are filled in plan order,
// so one index serves both the plan and the result.
class TestPackageWriter {
 public:
  TestPackageWriter(const PackagePlan& plan, const std::filesystem::path& destination)
      : plan_(plan), derivation_(plan.seed), destination_(destination) {}

  // Can run only once per writer, because it moves result_ out at the end. The order of steps
  // matters: packs and chunks fill stored_ and payloadKeys_, the records are built from these,
  // snapshots use the records, and commits need the references of the sealed snapshots.
  TestPackage write() {
    deriveIdentities();
    const VorlakenBackupPackageV1 package =
        VorlakenBackupPackageV1::create(destination_, result_.packageIdentifier);
    result_.packageURL = package.packageURL();
    // The new package directory is this writer's own: when a writer below refuses, it goes
    // again whole, so that no half-written package stands in the way of the next run.
    const VorlakenCreatedEntry created = createdEntryOf(package.packageURL());
    // Packs and chunks must both be finished before buildResourceRecords, which reads a hash, a
    // part list and a key index for each resource in the plan.
    try {
      writeKeyEnvelopes(package);
      writePacks(package);
      writeChunks(package);
      buildResourceRecords();
      for (std::size_t s = 0; s < plan_.snapshots.size(); ++s) {
        writeSnapshot(package, s);
      }
      writeCommitsAndHeads(package);
    } catch (...) {
      VorlakenFileSystemSupport::removeCreatedDirectoryTree(
          package.packageURL().parent_path(), package.packageURL().filename().string(), created);
      // Rethrowing after the removal lets the caller see the failure that stopped the writing.
      throw;
    }
    return std::move(result_);
  }

 private:
  // Fills in what is known before anything is on disk. Hashes, payload key identifiers and file
  // lists of resources stay empty here and are set by the later steps.
  void deriveIdentities() {
    result_.packageIdentifier = derivation_.identifier("package");
    result_.libraryDomainIdentifier = derivation_.identifier("library-domain");
    // The derived length must stay 32, because the fixed-size span below reads exactly that many
    // bytes.
    SecretBytes masterKey = makeSecretBytes(derivation_.bytes("backup-package-master-key", 32));
    result_.backupPackageMasterKey =
        SecretKey32(std::span<const std::uint8_t, 32>(masterKey.data(), 32));
    // Entries are appended in plan order without skipping any, so result_.items[i] belongs to
    // plan_.items[i]. Later steps depend on this when they turn a plan index into an identifier.
    for (const detail::ItemPlan& item : plan_.items) {
      std::vector<std::string> resourceIds;
      for (const std::size_t r : item.resources) {
        resourceIds.push_back(plan_.resources[r].id);
      }
      result_.items.push_back(TestPackageItem{
          item.id, derivation_.identifier(label("item", {item.id})), std::move(resourceIds)});
    }
    for (const ResourcePlan& resource : plan_.resources) {
      // A resource's own id goes into its label, not its position, so reordering resources in the
      // description does not change their identifiers.
      result_.resources.push_back(TestPackageResource{
          .id = resource.id,
          .itemId = plan_.items[resource.item].id,
          .identifier = derivation_.identifier(label("resource", {resource.id})),
          .byteCount = resource.byteCount,
          .sha256 = {},
          .container = resource.storage == ResourceStorage::pack
                           ? VorlakenBackupPayloadContainerKindV1::pack
                           : VorlakenBackupPayloadContainerKindV1::chunk,
          .payloadKeyIdentifier = {},
          .files = {}});
    }
    for (const detail::FolderPlan& folder : plan_.folders) {
      result_.folders.push_back(
          TestPackageNamedRecord{folder.id, derivation_.identifier(label("folder", {folder.id}))});
    }
    for (const detail::AlbumPlan& album : plan_.albums) {
      result_.albums.push_back(
          TestPackageNamedRecord{album.id, derivation_.identifier(label("album", {album.id}))});
    }
    // Sized up front because packs and chunks write their entries by resource index, in whatever
    // order the plan stores them.
    stored_.resize(plan_.resources.size());
  }

  void writeKeyEnvelopes(const VorlakenBackupPackageV1& package) {
    // The smallest cost the envelope accepts: tests unlock many packages.
    const VorlakenBackupPassphraseKDFProfileV1 profile(
        VorlakenArgon2idParameters::minimumOperationsLimit,
        VorlakenArgon2idParameters::minimumMemoryLimitBytes);
    // Builds the context for one factor. The envelope and key-slot identifiers use different label
    // kinds, so they differ although the factor is the same. Both factors share the package header
    // and library domain.
    const auto context = [&](std::string_view factor) {
      return VorlakenPortableKeyEnvelopeContextV1(
          package.header(), result_.libraryDomainIdentifier,
          derivation_.identifier(label("envelope", {factor})),
          derivation_.identifier(label("key-slot", {factor})), /*generation=*/1);
    };
    std::vector<VorlakenBackupKeyEnvelopeEntryV1> entries;
    // Each factor is optional and seals the same master key, so a package with both can be
    // unlocked with either one. The salt and the nonce carry the factor in their labels and
    // therefore differ between the two envelopes.
    if (plan_.passphrase) {
      const std::string_view factor = rawValue(VorlakenPortableKeyFactorV1::backupPassphrase);
      result_.passphrase = *plan_.passphrase;
      entries.emplace_back(
          VorlakenPortableKeyEnvelopeV1::sealWithBackupPassphraseDeterministicFixture(
              result_.backupPackageMasterKey.bytes(), *plan_.passphrase, profile, context(factor),
              derivation_.bytes(label("salt", {factor}), 16),
              derivation_.nonce(label("envelope", {factor}))),
          /*isActive=*/true);
    }
    if (plan_.hasRecoveryKey) {
      const std::string_view factor = rawValue(VorlakenPortableKeyFactorV1::recoveryKey);
      // Entropy from the description takes precedence; otherwise it is derived from the seed.
      // Either way it lands in the result, and both the phrase and the envelope are made from that
      // one value.
      if (plan_.recoveryKeyEntropy) {
        result_.recoveryKeyEntropy.emplace(plan_.recoveryKeyEntropy->bytes());
      } else {
        SecretBytes entropy = makeSecretBytes(derivation_.bytes("recovery-key", 32));
        result_.recoveryKeyEntropy.emplace(std::span<const std::uint8_t, 32>(entropy.data(), 32));
      }
      result_.recoveryKeyPhrase =
          VorlakenRecoveryKeyMnemonicV1::phrase(result_.recoveryKeyEntropy->bytes());
      entries.emplace_back(
          VorlakenPortableKeyEnvelopeV1::sealWithRecoveryKeyDeterministicFixture(
              result_.backupPackageMasterKey.bytes(), result_.recoveryKeyEntropy->bytes(),
              context(factor), derivation_.bytes(label("salt", {factor}), 16),
              derivation_.nonce(label("envelope", {factor}))),
          /*isActive=*/true);
    }
    // The set holds one envelope per factor, sealed above with derived salts and nonces; the
    // service publishes it as a writer of real packages would.
    const VorlakenBackupKeyEnvelopeSetV1 set(result_.packageIdentifier,
                                             result_.libraryDomainIdentifier, std::move(entries));
    result_.keyEnvelopesSHA256 =
        VorlakenPortableKeyEnvelopeServiceV1::publishEnvelopeSet(set.encoded(), package,
                                                                 /*expectedCurrentSHA256=*/{});
  }

  // The whole plaintext of a resource stored in a pack (at most 16 MiB).
  Bytes wholeContent(std::size_t resource) const {
    const ResourcePlan& plan = plan_.resources[resource];
    // Content given in the description is used as it stands; otherwise byteCount bytes are
    // generated from the resource's own stream.
    if (plan.content) {
      return *plan.content;
    }
    Bytes bytes(plan.byteCount);
    contentStream(resource).fill(bytes);
    return bytes;
  }

  // Starts a new stream at its beginning on each call, seeded by the resource's id. The same
  // resource therefore has the same generated bytes whether it goes into a pack or into chunks of
  // whatever size.
  detail::ContentStream contentStream(std::size_t resource) const {
    const Bytes seed = derivation_.bytes(label("content", {plan_.resources[resource].id}), 32);
    return detail::ContentStream(std::span<const std::uint8_t, 32>(seed.data(), 32));
  }

  // Appends a key and returns its index rather than a reference, since a later append may move the
  // vector's elements. The caller's label is nested in new ones: "pack/2:p1" becomes
  // "payload-key/9:pack/2:p1" for the identifier and "key/9:pack/2:p1" for the secret bytes.
  std::size_t addPayloadKey(VorlakenBackupPayloadKeyScopeV1 scope, Bytes boundIdentifier,
                            const std::string& keyLabel) {
    payloadKeys_.push_back(PayloadKey{
        derivation_.identifier(label("payload-key", {keyLabel})), scope, std::move(boundIdentifier),
        keyLabel, makeSecretBytes(derivation_.bytes(label("key", {keyLabel}), 32))});
    return payloadKeys_.size() - 1;
  }

  // Each pack becomes one file with one key of its own, shared by the resources in it. Inputs are
  // gathered first, then the file is written, and only then are the part records made, because
  // they need the size and hash of the finished file.
  void writePacks(const VorlakenBackupPackageV1& package) {
    for (const detail::PackPlan& pack : plan_.packs) {
      const Bytes segmentIdentifier = derivation_.identifier(label("pack", {pack.id}));
      const std::size_t key = addPayloadKey(VorlakenBackupPayloadKeyScopeV1::pack,
                                            segmentIdentifier, label("pack", {pack.id}));
      std::vector<VorlakenBackupPackEntryInputV1> entries;
      for (const std::size_t r : pack.resources) {
        Bytes plaintext = wholeContent(r);
        // Hashed before the plaintext is moved into the entry list on the next step, after which
        // the local vector no longer holds it.
        stored_[r].sha256 = VorlakenSHA256::digest(plaintext);
        entries.push_back(
            VorlakenBackupPackEntryInputV1{result_.resources[r].identifier, std::move(plaintext)});
      }
      const std::string name = VorlakenBackupPayloadV1::packSegmentFileName(segmentIdentifier);
      const std::filesystem::path file = package.directoryURL("packs") / name;
      // Called by the pack writer for a nonce. The label holds the pack, the domain and the
      // ordinal, so frames that share the pack's key get different nonces as long as no domain and
      // ordinal pair is asked for twice.
      const auto nonceProvider = [&](VorlakenBackupAADDomainV1 domain, std::uint64_t ordinal) {
        return derivation_.nonce(
            label("pack", {pack.id, rawValue(domain), std::to_string(ordinal)}));
      };
      const VorlakenBackupPackSegmentDescriptorV1 descriptor =
          VorlakenBackupPayloadV1::writePackSegment(
              file, result_.packageIdentifier, result_.libraryDomainIdentifier, segmentIdentifier,
              payloadKeys_[key].key, entries, nonceProvider, /*faultInjector=*/{});
      // Releases the plaintext of the whole pack before the file is read back and hashed.
      entries.clear();

      const std::uint64_t fileByteCount =
          48 + descriptor.entryAreaByteCount + descriptor.indexFrameByteCount;
      // Computed from the file on disk, so the records describe the bytes really written there.
      const Bytes fileSHA256 =
          VorlakenSHA256::digest(file, VorlakenSHA256::defaultReadChunkByteCount);
      std::vector<std::string> resourceIds;
      // The ordinal is the position in pack.resources, which is also the order in which the
      // entries were handed to the writer. It must stay so, because the part record uses it to
      // name the entry inside the pack.
      for (std::size_t ordinal = 0; ordinal < pack.resources.size(); ++ordinal) {
        const std::size_t r = pack.resources[ordinal];
        stored_[r].payloadKey = key;
        // A packed resource has exactly one part, starting at offset 0 and covering all its bytes.
        // The file size and hash belong to the whole pack, so resources in the same pack repeat
        // them.
        stored_[r].parts.emplace_back(
            /*ordinal=*/0, /*plaintextOffset=*/0, plan_.resources[r].byteCount, stored_[r].sha256,
            VorlakenBackupPayloadContainerKindV1::pack, segmentIdentifier, ordinal, fileByteCount,
            fileSHA256);
        result_.resources[r].files.push_back("packs/" + name);
        resourceIds.push_back(plan_.resources[r].id);
      }
      result_.payloadFiles.push_back(TestPackagePayloadFile{
          "packs/" + name, segmentIdentifier, VorlakenBackupPayloadContainerKindV1::pack,
          fileByteCount, fileSHA256, std::move(resourceIds)});
    }
  }

  // Writes each chunked resource as a series of files under "objects", all encrypted with one key
  // bound to that resource. Only one chunk of generated content is held in memory at a time.
  void writeChunks(const VorlakenBackupPackageV1& package) {
    for (std::size_t r = 0; r < plan_.resources.size(); ++r) {
      const ResourcePlan& resource = plan_.resources[r];
      if (resource.storage != ResourceStorage::chunks) {
        continue;
      }
      const std::size_t key =
          addPayloadKey(VorlakenBackupPayloadKeyScopeV1::resource, result_.resources[r].identifier,
                        label("resource", {resource.id}));
      stored_[r].payloadKey = key;
      // Created once per resource, outside the chunk loop, so that each chunk continues where the
      // previous one ended.
      detail::ContentStream stream = contentStream(r);
      VorlakenSHA256::Hasher resourceHasher;
      std::uint64_t offset = 0;
      // A resource of 10 bytes with a chunk size of 4 gives chunks of 4, 4 and 2 bytes at offsets
      // 0, 4 and 8. One of 0 bytes gets no chunk and no part. The chunk size must be above zero,
      // or the offset would never advance.
      for (std::uint64_t ordinal = 0; offset < resource.byteCount; ++ordinal) {
        const std::uint64_t byteCount =
            std::min(resource.chunkByteCount, resource.byteCount - offset);
        Bytes plaintext;
        if (resource.content) {
          const auto begin = resource.content->begin() + static_cast<std::ptrdiff_t>(offset);
          plaintext.assign(begin, begin + static_cast<std::ptrdiff_t>(byteCount));
        } else {
          plaintext.resize(byteCount);
          stream.fill(plaintext);
        }
        // Runs over the plaintext of all chunks in order, giving the hash of the whole resource
        // alongside the separate hash of each chunk.
        resourceHasher.update(plaintext);
        const std::string ordinalText = std::to_string(ordinal);
        // The identifier and the nonce may share a label because nonce() puts a prefix of its own
        // before it. The ordinal in the label keeps nonces apart between chunks, which all use the
        // same key.
        const Bytes chunkIdentifier =
            derivation_.identifier(label("chunk", {resource.id, ordinalText}));
        const Bytes nonce = derivation_.nonce(label("chunk", {resource.id, ordinalText}));
        const std::string name = VorlakenBackupPayloadV1::resourceChunkFileName(chunkIdentifier);
        const VorlakenBackupResourceChunkDescriptorV1 descriptor =
            VorlakenBackupPayloadV1::writeResourceChunk(
                package.directoryURL("objects") / name, result_.packageIdentifier,
                result_.libraryDomainIdentifier, chunkIdentifier, ordinal, payloadKeys_[key].key,
                plaintext, std::span<const std::uint8_t>(nonce), /*faultInjector=*/{});
        // The chunk's ordinal appears twice, once as the place of this part in the resource and
        // once as the ordinal the chunk file was written with. The sizes differ: byteCount counts
        // plaintext, while frameByteCount counts the encrypted frame.
        stored_[r].parts.emplace_back(ordinal, offset, byteCount, descriptor.plaintextSHA256,
                                      VorlakenBackupPayloadContainerKindV1::chunk, chunkIdentifier,
                                      ordinal, descriptor.frameByteCount, descriptor.frameSHA256);
        result_.resources[r].files.push_back("objects/" + name);
        result_.payloadFiles.push_back(
            TestPackagePayloadFile{"objects/" + name,
                                   chunkIdentifier,
                                   VorlakenBackupPayloadContainerKindV1::chunk,
                                   descriptor.frameByteCount,
                                   descriptor.frameSHA256,
                                   {resource.id}});
        offset += byteCount;
      }
      stored_[r].sha256 = resourceHasher.finalize();
    }
  }

  // Makes the records that do not depend on a snapshot, once each. Snapshots that share a resource
  // or key then carry the same record, with the same wrapped key bytes, instead of wrapping it
  // again.
  void buildResourceRecords() {
    // Keeps the order of payloadKeys_, so a key index taken from stored_ also finds the wrapped
    // record.
    for (const PayloadKey& key : payloadKeys_) {
      payloadKeyRecords_.push_back(
          VorlakenBackupManifestRecordCodecV1::wrapPayloadKeyDeterministicFixture(
              key.key, key.identifier, key.scope, key.boundIdentifier, result_.packageIdentifier,
              result_.libraryDomainIdentifier, result_.backupPackageMasterKey.bytes(),
              derivation_.nonce(label("payload-key", {key.label}))));
    }
    for (std::size_t r = 0; r < plan_.resources.size(); ++r) {
      const ResourcePlan& resource = plan_.resources[r];
      // Completes the entries that deriveIdentities left partly empty, now that hashes and keys
      // are known.
      TestPackageResource& written = result_.resources[r];
      written.sha256 = stored_[r].sha256;
      written.payloadKeyIdentifier = payloadKeys_[stored_[r].payloadKey].identifier;
      resourceRecords_.emplace_back(written.identifier, result_.items[resource.item].identifier,
                                    resource.role, resource.uniformType, resource.byteCount,
                                    resource.pixelWidth, resource.pixelHeight,
                                    resource.durationIEEE754Bits, written.sha256,
                                    written.payloadKeyIdentifier, stored_[r].parts);
    }
  }

  // Orders by identifier bytes. These are derived from hashes, so the order usually differs from
  // that of the plan.
  std::vector<Bytes> sortedResourceIdentifiers(std::size_t item) const {
    std::vector<Bytes> identifiers;
    for (const std::size_t r : plan_.items[item].resources) {
      identifiers.push_back(result_.resources[r].identifier);
    }
    std::sort(identifiers.begin(), identifiers.end());
    return identifiers;
  }

  // Collects what one snapshot contains: its items with their resources, the keys those resources
  // need, then folders, albums with memberships, and tombstones. The list is not sorted here;
  // writeSnapshot splits it by kind and sectionGroups sorts each kind.
  std::vector<VorlakenBackupManifestRecordV1> manifestRecords(
      const detail::SnapshotPlan& snapshot) {
    std::vector<VorlakenBackupManifestRecordV1> records;
    // Indices of the payload keys used so far, each kept once. Two items whose resources lie in
    // the same pack need one key record, not two.
    std::vector<std::size_t> keys;
    // A set for quick lookups when albums are filtered below; the loop itself follows the plan's
    // order.
    const std::set<std::size_t> items(snapshot.items.begin(), snapshot.items.end());
    for (const std::size_t i : snapshot.items) {
      const detail::ItemPlan& item = plan_.items[i];
      // The lifecycle follows from the trash date alone: an item with a date is in the trash, one
      // without is active.
      records.emplace_back(VorlakenBackupMediaItemRecordV1(
          result_.items[i].identifier, item.kind, item.displayDate, item.timeZoneSeconds,
          item.dateSource, item.importDate, item.originalFilename, item.favorite,
          item.trashDate ? VorlakenBackupMediaLifecycleV1::trash
                         : VorlakenBackupMediaLifecycleV1::active,
          item.trashDate, item.sourceType, /*reservedBoolean=*/false,
          sortedResourceIdentifiers(i)));
      for (const std::size_t r : item.resources) {
        records.emplace_back(resourceRecords_[r]);
        if (std::find(keys.begin(), keys.end(), stored_[r].payloadKey) == keys.end()) {
          keys.push_back(stored_[r].payloadKey);
        }
      }
    }
    // Only keys reached through this snapshot's items are added, so a key used solely by other
    // snapshots does not appear in its manifest.
    for (const std::size_t key : keys) {
      records.emplace_back(payloadKeyRecords_[key]);
    }
    for (const std::size_t f : snapshot.folders) {
      // The parent is a plan index turned into the parent's identifier; a folder without one is
      // recorded with no parent.
      const detail::FolderPlan& folder = plan_.folders[f];
      records.emplace_back(VorlakenBackupAlbumFolderRecordV1(
          result_.folders[f].identifier,
          folder.parent ? std::optional<Bytes>(result_.folders[*folder.parent].identifier)
                        : std::nullopt,
          folder.name, folder.position));
    }
    for (const std::size_t a : snapshot.albums) {
      const detail::AlbumPlan& album = plan_.albums[a];
      // A cover or a membership naming an item the snapshot does not hold is left out, as a
      // library drops them when the item goes.
      const bool hasCover = album.cover && items.contains(*album.cover);
      records.emplace_back(VorlakenBackupAlbumRecordV1(
          result_.albums[a].identifier,
          album.folder ? std::optional<Bytes>(result_.folders[*album.folder].identifier)
                       : std::nullopt,
          album.name,
          hasCover ? std::optional<Bytes>(result_.items[*album.cover].identifier) : std::nullopt,
          album.sortMode, album.manualOrder, album.position));
      // Positions are those in the album's full item list and are not renumbered. If the middle
      // one of three items is missing from the snapshot, the remaining memberships have positions
      // 0 and 2.
      for (std::size_t position = 0; position < album.items.size(); ++position) {
        const std::size_t i = album.items[position];
        if (items.contains(i)) {
          records.emplace_back(VorlakenBackupAlbumMembershipRecordV1(
              result_.albums[a].identifier, result_.items[i].identifier,
              static_cast<std::int64_t>(position), plan_.items[i].importDate));
        }
      }
    }
    // A tombstone names an item and its resources by identifier only, so no item, resource or key
    // record is added for it here.
    for (const detail::TombstonePlan& tombstone : snapshot.tombstones) {
      records.emplace_back(VorlakenBackupTombstoneRecordV1(
          result_.items[tombstone.item].identifier, tombstone.deletedAt,
          sortedResourceIdentifiers(tombstone.item)));
    }
    return records;
  }

  // The records of one kind cut into sections of at most sectionRecordLimit records and within
  // the section plaintext limit, in ascending sort-key order across sections.
  std::vector<std::vector<VorlakenBackupManifestRecordV1>> sectionGroups(
      std::vector<VorlakenBackupManifestRecordV1> records) const {
    // Per record: its blob plus a generous allowance for the section's array heads.
    constexpr std::uint64_t perRecordOverhead = 32;
    // Leaves 1024 bytes below the format's limit, in addition to the allowance made per record.
    constexpr std::uint64_t sectionAllowance =
        VorlakenBackupFormatV1::maximumManifestSectionPlaintextByteCount - 1024;
    // Each blob is paired with the index of its record, so that sorting the blobs still leads back
    // to the record to be copied into a group.
    std::vector<std::pair<VorlakenBackupManifestRecordBlobV1, std::size_t>> blobs;
    for (std::size_t i = 0; i < records.size(); ++i) {
      blobs.emplace_back(VorlakenBackupManifestRecordCodecV1::recordBlob(records[i]), i);
    }
    // Sorting the whole kind before cutting is what makes the order hold across sections and not
    // just within each one.
    std::sort(blobs.begin(), blobs.end(),
              [](const auto& a, const auto& b) { return a.first.sortKey() < b.first.sortKey(); });
    std::vector<std::vector<VorlakenBackupManifestRecordV1>> groups;
    std::uint64_t groupBytes = 0;
    for (const auto& [blob, index] : blobs) {
      // A sort key of 10 bytes and a record of 90 bytes count as 10 + 90 + 32 = 132.
      const std::uint64_t bytes =
          blob.sortKey().size() + blob.canonicalRecord().size() + perRecordOverhead;
      // Starts a new group when there is none yet, when the current one is full, or when this
      // record would push it over the allowance. With a limit of 2, five small records give groups
      // of 2, 2 and 1. A record larger than the allowance still gets a group to itself. No records
      // give no groups, so an empty kind produces no section.
      if (groups.empty() || groups.back().size() == plan_.sectionRecordLimit ||
          groupBytes + bytes > sectionAllowance) {
        groups.emplace_back();
        groupBytes = 0;
      }
      groups.back().push_back(records[index]);
      groupBytes += bytes;
    }
    return groups;
  }

  // Writes one snapshot from the bottom up: sections, then the manifest root that refers to them,
  // then the snapshot that refers to the root. The order cannot be turned round, because a
  // reference exists only once its artifact has been sealed.
  void writeSnapshot(const VorlakenBackupPackageV1& package, std::size_t s) {
    const detail::SnapshotPlan& snapshot = plan_.snapshots[s];
    const Bytes snapshotIdentifier = derivation_.identifier(label("snapshot", {snapshot.id}));
    const Bytes manifestIdentifier = derivation_.identifier(label("manifest", {snapshot.id}));
    const std::span<const std::uint8_t> bpmk = result_.backupPackageMasterKey.bytes();

    // The full list is validated and summarized before the first section is written. The counts,
    // byte totals and payload set hash in the root and the snapshot come from this one summary,
    // which keeps the two in agreement.
    std::vector<VorlakenBackupManifestRecordV1> records = manifestRecords(snapshot);
    const VorlakenBackupManifestSemanticSummaryV1 summary =
        VorlakenBackupManifestRecordCodecV1::validateAndSummarize(
            records, result_.packageIdentifier, result_.libraryDomainIdentifier, bpmk);

    std::vector<std::string> manifestPaths;
    std::vector<VorlakenBackupManifestSectionReferenceV1> sections;
    // Sections follow the order of this list of kinds, and each section holds records of a single
    // kind.
    for (const VorlakenBackupManifestSectionKindV1 kind : allManifestSectionKindsV1) {
      std::vector<VorlakenBackupManifestRecordV1> ofKind;
      for (const VorlakenBackupManifestRecordV1& record : records) {
        if (record.kind() == kind) {
          ofKind.push_back(record);
        }
      }
      for (const auto& group : sectionGroups(std::move(ofKind))) {
        // The number of sections so far is the ordinal of the next one and runs on across kinds.
        // If the first kind fills two sections and the second fills one, they get 0, 1 and 2. The
        // ordinal is also in the labels, so each section has its own identifier and nonce.
        const std::string ordinal = std::to_string(sections.size());
        const VorlakenBackupManifestSectionV1 section =
            VorlakenBackupManifestRecordCodecV1::makeSection(
                derivation_.identifier(label("section", {snapshot.id, ordinal})),
                manifestIdentifier, result_.libraryDomainIdentifier, sections.size(), kind, group);
        const VorlakenBackupSealedManifestSectionV1 sealed =
            VorlakenBackupGraphV1::sealManifestSectionDeterministicFixture(
                section, result_.packageIdentifier, bpmk,
                derivation_.nonce(label("section", {snapshot.id, ordinal})));
        manifestPaths.push_back(writeArtifact(
            package, "manifests", VorlakenBackupGraphV1::manifestFileName(section.identifier()),
            sealed.frame()));
        // Must come after the section is built and named, since the size of this list is what
        // numbers the sections.
        sections.push_back(sealed.reference());
      }
    }
    // Takes the complete list of section references, so it can be built only after the loop over
    // all kinds.
    const VorlakenBackupManifestRootV1 root(manifestIdentifier, result_.libraryDomainIdentifier,
                                            snapshotIdentifier, snapshot.createdAt,
                                            summary.counts(), summary.logicalPlaintextByteCount(),
                                            summary.requiredPayloadSetSHA256(), sections);
    const VorlakenBackupSealedGraphArtifactV1 sealedRoot =
        VorlakenBackupGraphV1::sealManifestRootDeterministicFixture(
            root, result_.packageIdentifier, bpmk,
            derivation_.nonce(label("manifest", {snapshot.id})));
    // The root is written after its sections but listed first, so manifestPaths begins with the
    // root's file and the sections follow by ordinal.
    manifestPaths.insert(manifestPaths.begin(),
                         writeArtifact(package, "manifests",
                                       VorlakenBackupGraphV1::manifestFileName(manifestIdentifier),
                                       sealedRoot.frame()));

    // Ties the snapshot to its manifest through the sealed root's reference and the hash of its
    // section set, and repeats the totals of the summary.
    const VorlakenBackupSnapshotV1 record(
        snapshotIdentifier, result_.libraryDomainIdentifier, snapshot.createdAt,
        sealedRoot.reference(), root.sectionSetSHA256(), summary.requiredPayloadSetSHA256(),
        summary.counts(), summary.logicalPlaintextByteCount(), summary.encryptedPayloadByteCount());
    const VorlakenBackupSealedGraphArtifactV1 sealed =
        VorlakenBackupGraphV1::sealSnapshotDeterministicFixture(
            record, result_.packageIdentifier, bpmk,
            derivation_.nonce(label("snapshot", {snapshot.id})));
    const std::string path =
        writeArtifact(package, "snapshots",
                      VorlakenBackupGraphV1::snapshotFileName(snapshotIdentifier), sealed.frame());

    std::vector<std::string> itemIds;
    for (const std::size_t i : snapshot.items) {
      itemIds.push_back(plan_.items[i].id);
    }
    // One number per kind, in the same order as the sections, with kinds that have no records
    // included. A reader of the result has to use that order to tell which number belongs to which
    // kind.
    std::vector<std::uint64_t> counts;
    for (const VorlakenBackupManifestSectionKindV1 kind : allManifestSectionKindsV1) {
      counts.push_back(summary.counts().count(kind));
    }
    result_.snapshots.push_back(
        TestPackageSnapshot{.id = snapshot.id,
                            .identifier = snapshotIdentifier,
                            .manifestIdentifier = manifestIdentifier,
                            .reference = sealed.reference(),
                            .path = path,
                            .manifestPaths = std::move(manifestPaths),
                            .itemIds = std::move(itemIds),
                            .counts = std::move(counts),
                            .logicalPlaintextByteCount = summary.logicalPlaintextByteCount(),
                            .encryptedPayloadByteCount = summary.encryptedPayloadByteCount(),
                            .requiredPayloadSetSHA256 = summary.requiredPayloadSetSHA256()});
  }

  // Writes commits in plan order and then heads. A commit looks up its parent and the commits it
  // acknowledges in result_.commits by index, so these must stand earlier in the plan.
  void writeCommitsAndHeads(const VorlakenBackupPackageV1& package) {
    const std::span<const std::uint8_t> bpmk = result_.backupPackageMasterKey.bytes();
    for (const detail::CommitPlan& commit : plan_.commits) {
      const TestPackageSnapshot& snapshot = result_.snapshots[commit.snapshot];
      const Bytes identifier = derivation_.identifier(label("commit", {commit.id}));
      // Pointers into result_.commits are valid only until that vector grows. The new commit is
      // appended at the end of this pass, after their last use.
      std::vector<const TestPackageCommit*> acknowledged;
      for (const std::size_t c : commit.acknowledges) {
        acknowledged.push_back(&result_.commits[c]);
      }
      // Sorted by identifier, not by the order in the description. The references and the ids are
      // then filled in one loop, so both lists have the same order.
      std::sort(acknowledged.begin(), acknowledged.end(),
                [](const auto* a, const auto* b) { return a->identifier < b->identifier; });
      std::vector<VorlakenBackupArtifactReferenceV1> tips;
      std::vector<std::string> acknowledgedIds;
      for (const TestPackageCommit* tip : acknowledged) {
        tips.push_back(tip->reference);
        acknowledgedIds.push_back(tip->id);
      }
      // The device identifier derives from the device name alone, so commits naming the same
      // device share it. The payload set hash is copied from the snapshot, so both records state
      // the same value.
      const VorlakenBackupCommitV1 record(
          identifier, result_.libraryDomainIdentifier,
          commit.parent ? std::optional(result_.commits[*commit.parent].reference) : std::nullopt,
          snapshot.reference, snapshot.manifestIdentifier,
          derivation_.identifier(label("device", {commit.device})), commit.epoch, commit.generation,
          commit.createdAt, snapshot.requiredPayloadSetSHA256, std::move(tips));
      const VorlakenBackupSealedGraphArtifactV1 sealed =
          VorlakenBackupGraphV1::sealCommitDeterministicFixture(
              record, result_.packageIdentifier, bpmk,
              derivation_.nonce(label("commit", {commit.id})));
      // The commit's file is written while this entry is being built. If the writing throws, no
      // entry is added and the exception goes on to write(), which removes the package.
      result_.commits.push_back(TestPackageCommit{
          .id = commit.id,
          .snapshotId = snapshot.id,
          .parentId =
              commit.parent ? std::optional(plan_.commits[*commit.parent].id) : std::nullopt,
          .identifier = identifier,
          .reference = sealed.reference(),
          .path = writeArtifact(package, "commits",
                                VorlakenBackupGraphV1::commitFileName(identifier), sealed.frame()),
          .writerEpoch = commit.epoch,
          .generation = commit.generation,
          .acknowledgedCommitIds = std::move(acknowledgedIds)});
    }
    // Heads come last because each points to a sealed commit. No commit is added any more at this
    // stage, so holding a reference into result_.commits is fine.
    for (const detail::HeadPlan& head : plan_.heads) {
      const TestPackageCommit& commit = result_.commits[head.commit];
      const Bytes identifier = derivation_.identifier(label("head", {head.id}));
      const VorlakenBackupHeadV1 record(identifier, result_.libraryDomainIdentifier,
                                        commit.reference, head.createdAt);
      const VorlakenBackupSealedGraphArtifactV1 sealed =
          VorlakenBackupGraphV1::sealHeadDeterministicFixture(
              record, result_.packageIdentifier, bpmk, derivation_.nonce(label("head", {head.id})));
      result_.heads.push_back(TestPackageHead{
          .id = head.id,
          .commitId = commit.id,
          .identifier = identifier,
          .reference = sealed.reference(),
          .path = writeArtifact(package, "heads", VorlakenBackupGraphV1::headFileName(identifier),
                                sealed.frame())});
    }
  }

  // A reference, not a copy: the plan has to outlive the writer.
  const PackagePlan& plan_;
  SeededDerivation derivation_;
  std::filesystem::path destination_;
  TestPackage result_;
  // One entry per resource in the plan, found by resource index; the key and record vectors below
  // are filled by appending.
  std::vector<StoredResource> stored_;
  std::vector<PayloadKey> payloadKeys_;
  std::vector<VorlakenBackupPayloadKeyRecordV1> payloadKeyRecords_;
  // Has the same indices as plan_.resources, which manifestRecords relies on.
  std::vector<VorlakenBackupMediaResourceRecordV1> resourceRecords_;
};

// Looks for the description's id, not the derived identifier. The reference points into the given
// vector, so it lasts only as long as the package does and the vector is unchanged. An unknown id
// throws out_of_range, with the kind used only to word the message.
template <typename Entry>
const Entry& byId(const std::vector<Entry>& entries, std::string_view id, const char* kind) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (found == entries.end()) {
    throw std::out_of_range(std::string("no ") + kind + " \"" + std::string(id) + "\"");
  }
  return *found;
}

std::string hex(std::span<const std::uint8_t> bytes) { return lowercaseHex(bytes); }

const char* containerName(VorlakenBackupPayloadContainerKindV1 container) {
  return container == VorlakenBackupPayloadContainerKindV1::pack ? "pack" : "chunk";
}

}  // namespace

// This and the four lookups below share byId, so a mistyped id in a test fails with a message
// naming the kind and the id.
const TestPackageItem& TestPackage::item(std::string_view id) const {
  return byId(items, id, "item");
}
const TestPackageResource& TestPackage::resource(std::string_view id) const {
  return byId(resources, id, "resource");
}
const TestPackageSnapshot& TestPackage::snapshot(std::string_view id) const {
  return byId(snapshots, id, "snapshot");
}
const TestPackageCommit& TestPackage::commit(std::string_view id) const {
  return byId(commits, id, "commit");
}
const TestPackageHead& TestPackage::head(std::string_view id) const {
  return byId(heads, id, "head");
}

TestPackage writeTestPackage(const nlohmann::json& description,
                             const std::filesystem::path& destination) {
  // Parsing comes first, so a description that the parser rejects by throwing leaves the
  // destination untouched. The plan is a local that outlives the temporary writer, which keeps a
  // reference to it.
  const PackagePlan plan = detail::parseDescription(description);
  return TestPackageWriter(plan, destination).write();
}

// Byte strings are written as lowercase hex, and entries are keyed by their description id, except
// payload files, which are keyed by path. Paths inside the package stay relative; only "package"
// holds the location of the package itself.
nlohmann::json testPackageSummary(const TestPackage& package) {
  using nlohmann::json;
  json summary;
  summary["package"] = package.packageURL.string();
  summary["packageIdentifier"] = hex(package.packageIdentifier);
  summary["libraryDomainIdentifier"] = hex(package.libraryDomainIdentifier);
  summary["keyEnvelopesSHA256"] = hex(package.keyEnvelopesSHA256);
  // Lists which factors can unlock the package. The recovery phrase is included in clear so that a
  // reader can use it, while for a passphrase only the factor's name appears.
  json factors = json::array();
  if (package.passphrase) {
    factors.push_back(rawValue(VorlakenPortableKeyFactorV1::backupPassphrase));
  }
  if (package.recoveryKeyPhrase) {
    factors.push_back(rawValue(VorlakenPortableKeyFactorV1::recoveryKey));
    summary["recoveryKey"] =
        std::string(package.recoveryKeyPhrase->begin(), package.recoveryKeyPhrase->end());
  }
  summary["factors"] = std::move(factors);

  // Started as an explicit object so that an empty list prints as {} and not as null. The other
  // groups below do the same.
  json items = json::object();
  for (const TestPackageItem& item : package.items) {
    // The JSON library reads a braced list of pairs that each start with a string as an object,
    // not as an array of arrays.
    items[item.id] = {{"identifier", hex(item.identifier)}, {"resources", item.resourceIds}};
  }
  summary["items"] = std::move(items);
  json resources = json::object();
  for (const TestPackageResource& resource : package.resources) {
    resources[resource.id] = {{"identifier", hex(resource.identifier)},
                              {"item", resource.itemId},
                              {"byteCount", resource.byteCount},
                              {"sha256", hex(resource.sha256)},
                              {"container", containerName(resource.container)},
                              {"payloadKeyIdentifier", hex(resource.payloadKeyIdentifier)},
                              {"files", resource.files}};
  }
  summary["resources"] = std::move(resources);
  json folders = json::object();
  for (const TestPackageNamedRecord& folder : package.folders) {
    folders[folder.id] = hex(folder.identifier);
  }
  summary["folders"] = std::move(folders);
  json albums = json::object();
  for (const TestPackageNamedRecord& album : package.albums) {
    albums[album.id] = hex(album.identifier);
  }
  summary["albums"] = std::move(albums);
  json payloadFiles = json::object();
  for (const TestPackagePayloadFile& file : package.payloadFiles) {
    // The hash and size are those of the encrypted file, whereas the entries under "resources"
    // give those of the plaintext.
    payloadFiles[file.path] = {{"identifier", hex(file.identifier)},
                               {"container", containerName(file.container)},
                               {"byteCount", file.byteCount},
                               {"sha256", hex(file.sha256)},
                               {"resources", file.resourceIds}};
  }
  summary["payloadFiles"] = std::move(payloadFiles);

  json snapshots = json::object();
  for (const TestPackageSnapshot& snapshot : package.snapshots) {
    // "counts" is a plain array with one number per section kind, in the order writeSnapshot used.
    snapshots[snapshot.id] = {{"identifier", hex(snapshot.identifier)},
                              {"manifestIdentifier", hex(snapshot.manifestIdentifier)},
                              {"file", snapshot.path},
                              {"manifestFiles", snapshot.manifestPaths},
                              {"items", snapshot.itemIds},
                              {"counts", snapshot.counts},
                              {"logicalPlaintextByteCount", snapshot.logicalPlaintextByteCount},
                              {"encryptedPayloadByteCount", snapshot.encryptedPayloadByteCount},
                              {"requiredPayloadSetSHA256", hex(snapshot.requiredPayloadSetSHA256)}};
  }
  summary["snapshots"] = std::move(snapshots);
  json commits = json::object();
  for (const TestPackageCommit& commit : package.commits) {
    // A first commit has "parent" set to null rather than left out, so the key is present for each
    // commit.
    commits[commit.id] = {{"identifier", hex(commit.identifier)},
                          {"snapshot", commit.snapshotId},
                          {"parent", commit.parentId ? json(*commit.parentId) : json(nullptr)},
                          {"writerEpoch", commit.writerEpoch},
                          {"generation", commit.generation},
                          {"acknowledges", commit.acknowledgedCommitIds},
                          {"file", commit.path}};
  }
  summary["commits"] = std::move(commits);
  json heads = json::object();
  for (const TestPackageHead& head : package.heads) {
    heads[head.id] = {
        {"identifier", hex(head.identifier)}, {"commit", head.commitId}, {"file", head.path}};
  }
  summary["heads"] = std::move(heads);
  return summary;
}

}  // namespace vorlaken::testkit
