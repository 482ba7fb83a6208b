/*
 * Reads a whole backup package back through the production readers and compares it with what its
 * writer reported. Both forms of report, the in-memory result and the JSON summary, are first
 * reduced to one structure. The reader then unlocks the master key with each reported credential,
 * opens commits and heads by listing their directories, follows each commit to its snapshot,
 * manifest root and sections, and decrypts the payloads that the records name. Paths are collected
 * on the way, so the last step can compare files present, files reported and files reached. Later
 * steps depend on results of earlier ones, so their order is fixed.
 */
#include "package_reader_test_support.h"

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCore/bounded_directory_listing.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"
#include "VorlakenRecoveryCore/backup_key_envelope_set_reader_v1.h"

namespace vorlaken::testkit {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Digests compare as text, so that a failure prints something readable.
std::string hexOf(std::span<const std::uint8_t> bytes) { return lowercaseHex(bytes); }

// Large enough for every directory of the packages these tests write.
constexpr std::int64_t maximumListedNames = 100'000;

// The bound comes from the caller, either a format limit or the size a reference declares. The
// count read is compared with the size seen at opening, which shows a file that changed length in
// between. Both checks are non-fatal, so the bytes are returned even after a mismatch.
Bytes readBoundedFile(const std::filesystem::path& path, std::uint64_t maximumByteCount) {
  const VorlakenOpenedRegularFile file = openRegularFileForReading(path);
  EXPECT_LE(file.byteCount, maximumByteCount) << path;
  Bytes bytes = readAtMostOneMore(file, maximumByteCount);
  EXPECT_EQ(bytes.size(), file.byteCount) << path;
  return bytes;
}

// The identifier a graph or payload file is named after: 32 hex digits, a dot, the extension.
Bytes identifierOfName(const std::string& name, std::string_view extension) {
  const std::string suffix = "." + std::string(extension);
  EXPECT_EQ(name.size(), 32 + suffix.size()) << name;
  EXPECT_TRUE(name.ends_with(suffix)) << name;
  Bytes identifier;
  // The second condition keeps a name that is too short from being read past its end, since the
  // size check above does not stop the function. A pair that does not start like a number makes
  // std::stoi throw.
  for (std::size_t i = 0; i + 1 < 32 && i + 1 < name.size(); i += 2) {
    identifier.push_back(static_cast<std::uint8_t>(std::stoi(name.substr(i, 2), nullptr, 16)));
  }
  // Writing the identifier out again catches what std::stoi lets through: 0A parses as 10 but
  // comes back as 0a, and 5g parses as 5 but comes back as 05.
  EXPECT_EQ(lowercaseHex(identifier) + suffix, name);
  return identifier;
}

// Gives paths relative to the package, such as commits/ followed by the file name, the form in
// which files are reported too. The set sorts them, so files are opened in name order whatever
// order the file system lists them in.
std::set<std::string> listed(const VorlakenBackupPackageV1& package, std::string_view directory) {
  std::set<std::string> paths;
  for (const std::string& name : VorlakenBoundedDirectoryListing::names(
           package.directoryURL(directory), maximumListedNames)) {
    paths.insert(std::string(directory) + "/" + name);
  }
  return paths;
}

// Through the recovery side's key-envelope reader, with every reported credential: each must
// give the same master key.
SecretKey32 unlock(const ReportedPackage& written,
                   const VorlakenBackupKeyEnvelopeSetReaderV1& reader) {
  // The digest ties the envelope set on disk to the reported one before any credential is tried.
  const VorlakenBackupKeyEnvelopeSetV1& set = reader.envelopeSet();
  EXPECT_EQ(hexOf(reader.envelopeSetSHA256()), hexOf(written.keyEnvelopesSHA256));
  std::vector<SecretKey32> keys;
  const auto passphraseEntry = set.activeEntry(VorlakenPortableKeyFactorV1::backupPassphrase);
  // A factor must be present in both the package and the report or in neither: an unreported
  // envelope is as much a failure as a missing one.
  EXPECT_EQ(passphraseEntry.has_value(), written.passphrase.has_value());
  // Both are tested again because the expectation above does not stop the function, and either one
  // may be empty here.
  if (passphraseEntry && written.passphrase) {
    // The smallest cost the envelope accepts.
    EXPECT_EQ(passphraseEntry->metadata().operationsLimit(), 3u);
    // 64 MiB, as 64 * 1024 * 1024.
    EXPECT_EQ(passphraseEntry->metadata().memoryLimitBytes(), 67'108'864);
    keys.push_back(reader.openWithBackupPassphrase(*written.passphrase));
  }
  const auto recoveryEntry = set.activeEntry(VorlakenPortableKeyFactorV1::recoveryKey);
  EXPECT_EQ(recoveryEntry.has_value(), written.recoveryKeyPhrase.has_value());
  if (recoveryEntry && written.recoveryKeyPhrase) {
    // From the 24 words, as a user would type them.
    const SecretKey32 entropy = VorlakenRecoveryKeyMnemonicV1::entropy(
        std::string_view(reinterpret_cast<const char*>(written.recoveryKeyPhrase->data()),
                         written.recoveryKeyPhrase->size()));
    keys.push_back(reader.openWithRecoveryKey(entropy.bytes()));
  }
  // Without this, a package with no usable credential would pass the comparison loop below, which
  // has nothing to compare.
  EXPECT_FALSE(keys.empty());
  for (const SecretKey32& key : keys) {
    EXPECT_TRUE(std::ranges::equal(key.bytes(), keys.front().bytes()));
  }
  // The first key is moved out after the comparisons, which still need it. With no key at all a
  // default one is returned; the failure is already recorded.
  return keys.empty() ? SecretKey32() : std::move(keys.front());
}

// One pass over one package. The constructor opens the envelope set and the header, and run() does
// the rest and adds its results to the caller's ReadPackage.
class Reader {
 public:
  Reader(const ReportedPackage& written, ReadPackage& read)
      : written_(written),
        read_(read),
        reader_(VorlakenBackupKeyEnvelopeSetReaderV1::open(written.packageURL)),
        package_(reader_.package()),
        packageIdentifier_(package_.header().packageIdentifier()),
        libraryDomainIdentifier_(reader_.envelopeSet().libraryDomainIdentifier()) {}

  // Returns void because the fatal assertions return from the function. The checks inside the
  // steps are non-fatal, so one pass can report several mismatches, while an exception from
  // opening a file ends it.
  void run() {
    EXPECT_EQ(packageIdentifier_, written_.packageIdentifier);
    EXPECT_EQ(libraryDomainIdentifier_, written_.libraryDomainIdentifier);
    // Must come before the steps below, since graph files are opened with this key and payload
    // keys are unwrapped with it.
    bpmk_ = unlock(written_, reader_);
    ASSERT_NO_FATAL_FAILURE(readGraph());
    // Fills the snapshots whose records readPayloads() goes through; the commits themselves come
    // from readGraph().
    for (const VorlakenAuthenticatedBackupCommitV1& commit : read_.commits) {
      ASSERT_NO_FATAL_FAILURE(readSnapshotOf(commit.commit()));
    }
    ASSERT_NO_FATAL_FAILURE(readPayloads());
    // Comes last because it needs the complete set of opened paths and of resource digests.
    ASSERT_NO_FATAL_FAILURE(compareFileSets());
  }

 private:
  // Nothing visited before points to commits and heads, so they are found by listing, and the file
  // name supplies the identifier that each one is opened with.
  void readGraph() {
    for (const std::string& path : listed(package_, "commits")) {
      // Drops the directory again: for commits/ the slash is at index 7, so the name starts at
      // index 8.
      const std::string name = path.substr(path.find('/') + 1);
      read_.commits.push_back(VorlakenBackupGraphV1::openDiscoveredCommit(
          readBoundedFile(package_.packageURL() / path,
                          VorlakenBackupGraphV1::maximumGraphDescriptorFrameByteCount),
          identifierOfName(name, VorlakenBackupFormatV1::commitFileExtension), packageIdentifier_,
          libraryDomainIdentifier_, bpmk_.bytes()));
    }
    for (const std::string& path : listed(package_, "heads")) {
      const std::string name = path.substr(path.find('/') + 1);
      read_.heads.push_back(VorlakenBackupGraphV1::openDiscoveredHead(
          readBoundedFile(package_.packageURL() / path,
                          VorlakenBackupGraphV1::maximumGraphDescriptorFrameByteCount),
          identifierOfName(name, VorlakenBackupFormatV1::headFileExtension), packageIdentifier_,
          libraryDomainIdentifier_, bpmk_.bytes()));
    }
    // Needs both complete lists, so it follows the two loops.
    read_.scan = VorlakenBackupCommitGraphV1::scan(read_.commits, read_.heads);
  }

  // Follows the references downwards: each object is opened against the reference held by the
  // object above it, which also gives the size bound for its file.
  void readSnapshotOf(const VorlakenBackupCommitV1& commit) {
    const Bytes& snapshotIdentifier = commit.snapshot().identifier();
    // Several commits may share a snapshot. It is then read once, and a later commit is checked
    // against what the first reading found, so sections are not counted twice.
    if (read_.snapshots.contains(snapshotIdentifier)) {
      const ReadSnapshot& known = read_.snapshots.at(snapshotIdentifier);
      EXPECT_EQ(commit.createdAtUTCMilliseconds(), known.snapshot.createdAtUTCMilliseconds());
      EXPECT_EQ(commit.requiredPayloadSetSHA256(), known.snapshot.requiredPayloadSetSHA256());
      EXPECT_EQ(commit.manifestIdentifier(), known.root.identifier());
      return;
    }
    const std::string snapshotPath =
        "snapshots/" + VorlakenBackupGraphV1::snapshotFileName(snapshotIdentifier);
    const VorlakenBackupSnapshotV1 snapshot = VorlakenBackupGraphV1::openSnapshot(
        readBoundedFile(package_.packageURL() / snapshotPath, commit.snapshot().frameByteCount()),
        commit.snapshot(), packageIdentifier_, libraryDomainIdentifier_, bpmk_.bytes());
    // Recorded once the file has opened, for the comparison with the reported files at the end.
    openedPaths_.insert(snapshotPath);

    const std::string rootPath =
        "manifests/" + VorlakenBackupGraphV1::manifestFileName(snapshot.manifest().identifier());
    const VorlakenBackupManifestRootV1 root = VorlakenBackupGraphV1::openManifestRoot(
        readBoundedFile(package_.packageURL() / rootPath, snapshot.manifest().frameByteCount()),
        snapshot.manifest(), packageIdentifier_, libraryDomainIdentifier_, bpmk_.bytes());
    openedPaths_.insert(rootPath);
    // Values stored in more than one of commit, snapshot and root must agree; opening each of them
    // on its own would not show a disagreement between them.
    EXPECT_EQ(root.snapshotIdentifier(), snapshot.identifier());
    EXPECT_EQ(root.identifier(), commit.manifestIdentifier());
    EXPECT_EQ(snapshot.manifestSectionSetSHA256(), root.sectionSetSHA256());
    EXPECT_EQ(commit.createdAtUTCMilliseconds(), snapshot.createdAtUTCMilliseconds());
    EXPECT_EQ(root.createdAtUTCMilliseconds(), snapshot.createdAtUTCMilliseconds());

    // Records of all sections are joined in the order the root lists them, because the summary is
    // computed over the whole manifest and not for each section.
    std::vector<VorlakenBackupManifestRecordV1> records;
    for (const VorlakenBackupManifestSectionReferenceV1& reference : root.sections()) {
      // Sections lie in the same directory as the root and are told apart by identifier.
      const std::string sectionPath =
          "manifests/" + VorlakenBackupGraphV1::manifestFileName(reference.artifact().identifier());
      const VorlakenBackupManifestSectionV1 section = VorlakenBackupGraphV1::openManifestSection(
          readBoundedFile(package_.packageURL() / sectionPath,
                          reference.artifact().frameByteCount()),
          reference, root.identifier(), packageIdentifier_, libraryDomainIdentifier_,
          bpmk_.bytes());
      openedPaths_.insert(sectionPath);
      ++read_.sectionCount;
      for (VorlakenBackupManifestRecordV1& record :
           VorlakenBackupManifestRecordCodecV1::records(section)) {
        records.push_back(std::move(record));
      }
    }

    // The semantic summary of the records is what the snapshot, its root and its commit declare.
    const VorlakenBackupManifestSemanticSummaryV1 summary =
        VorlakenBackupManifestRecordCodecV1::validateAndSummarize(
            records, packageIdentifier_, libraryDomainIdentifier_, bpmk_.bytes());
    EXPECT_EQ(summary.counts(), snapshot.counts());
    EXPECT_EQ(summary.logicalPlaintextByteCount(), snapshot.logicalPlaintextByteCount());
    EXPECT_EQ(summary.encryptedPayloadByteCount(), snapshot.encryptedPayloadByteCount());
    EXPECT_EQ(summary.requiredPayloadSetSHA256(), snapshot.requiredPayloadSetSHA256());
    EXPECT_EQ(summary.counts(), root.counts());
    EXPECT_EQ(summary.logicalPlaintextByteCount(), root.logicalPlaintextByteCount());
    EXPECT_EQ(summary.requiredPayloadSetSHA256(), root.requiredPayloadSetSHA256());
    EXPECT_EQ(summary.requiredPayloadSetSHA256(), commit.requiredPayloadSetSHA256());

    // The records are moved here, after the summary has used them. The entry also marks the
    // snapshot as read for later commits.
    read_.snapshots.emplace(snapshotIdentifier, ReadSnapshot{snapshot, root, std::move(records)});
  }

  // Every resource of every snapshot read back: each chunk and each pack entry opened once, each
  // payload file's size and SHA-256 compared with every part that names it.
  void readPayloads() {
    // Keyed by identifier, so a resource or key that several snapshots list is kept once and its
    // payload is read once. The pointers come from the records held in read_.snapshots, which must
    // not change while they are in use.
    std::map<Bytes, const VorlakenBackupMediaResourceRecordV1*> resources;
    std::map<Bytes, const VorlakenBackupPayloadKeyRecordV1*> keys;
    for (const auto& [identifier, snapshot] : read_.snapshots) {
      for (const VorlakenBackupManifestRecordV1& record : snapshot.records) {
        if (const auto* resource = record.resource()) {
          resources.emplace(resource->identifier(), resource);
        } else if (const auto* key = record.payloadKey()) {
          keys.emplace(key->identifier(), key);
        }
      }
    }
    // A resource that names a key with no key record makes at() throw, which ends the reading.
    const auto unwrap = [&](const Bytes& keyIdentifier) {
      return VorlakenBackupManifestRecordCodecV1::unwrapPayloadKey(
          *keys.at(keyIdentifier), packageIdentifier_, libraryDomainIdentifier_, bpmk_.bytes());
    };

    // A resource in a pack is the pack's entry of the resource's identifier.
    std::map<Bytes, std::vector<const VorlakenBackupMediaResourceRecordV1*>> packs;
    for (const auto& [identifier, resource] : resources) {
      // The first part decides how the resource is stored, so a resource must have at least one
      // part. Packed resources are gathered first, because a pack is inspected once for all its
      // entries.
      const VorlakenBackupPayloadPartRecordV1& first = resource->parts().front();
      if (first.container() == VorlakenBackupPayloadContainerKindV1::pack) {
        packs[first.artifactIdentifier()].push_back(resource);
        continue;
      }
      const SecretKey32 key = unwrap(resource->payloadKeyIdentifier());
      VorlakenSHA256::Hasher hasher;
      // The hasher receives the chunks in the order of the parts, so its result is the digest of
      // the joined content: parts that are each intact but in the wrong order still fail.
      for (const VorlakenBackupPayloadPartRecordV1& part : resource->parts()) {
        const SecretBytes plaintext = readChunk(part, key);
        EXPECT_EQ(hexOf(VorlakenSHA256::digest(plaintext)), hexOf(part.plaintextSHA256()));
        hasher.update(plaintext);
      }
      recordResourceDigest(*resource, hasher.finalize());
    }
    for (const auto& [packIdentifier, packed] : packs) {
      // The whole pack is opened with the key of its first resource. The list is not empty, since
      // a pack enters the map together with a resource.
      readPack(packIdentifier, packed, unwrap(packed.front()->payloadKeyIdentifier()));
    }
  }

  // Checks the digest of the decrypted bytes twice, against the manifest record and against the
  // writer's report, then keeps it for the comparison of the complete maps at the end.
  void recordResourceDigest(const VorlakenBackupMediaResourceRecordV1& resource,
                            const Bytes& digest) {
    EXPECT_EQ(hexOf(digest), hexOf(resource.plaintextSHA256()));
    EXPECT_EQ(hexOf(digest), hexOf(writtenSHA256(resource.identifier())));
    read_.resourceSHA256.emplace(resource.identifier(), digest);
  }

  // What the kit reported for the resource with this identifier.
  Bytes writtenSHA256(const Bytes& identifier) const {
    const auto found = written_.resourceSHA256.find(identifier);
    if (found == written_.resourceSHA256.end()) {
      // The empty result makes the caller's comparison fail as well, while reading goes on with
      // the next resource.
      ADD_FAILURE() << "no written resource has the identifier " << lowercaseHex(identifier);
      return {};
    }
    return found->second;
  }

  // A chunk checks its own size and SHA-256 against the descriptor built from the part.
  SecretBytes readChunk(const VorlakenBackupPayloadPartRecordV1& part, const SecretKey32& key) {
    const std::string path =
        "objects/" + VorlakenBackupPayloadV1::resourceChunkFileName(part.artifactIdentifier());
    openedPaths_.insert(path);
    ++read_.chunkCount;
    // The descriptor is built wholly from the manifest's part, so the file is measured against
    // what the manifest says and not against itself.
    return VorlakenBackupPayloadV1::openResourceChunk(
        package_.packageURL() / path,
        VorlakenBackupResourceChunkDescriptorV1{
            part.artifactIdentifier(), part.artifactOrdinal(), part.artifactFileByteCount(),
            part.plaintextByteCount(), part.plaintextSHA256(), part.artifactFileSHA256()},
        packageIdentifier_, libraryDomainIdentifier_, key.bytes());
  }

  // Every entry of the pack, in ordinal order, is the entry of one of `packed`.
  void readPack(const Bytes& packIdentifier,
                const std::vector<const VorlakenBackupMediaResourceRecordV1*>& packed,
                const SecretKey32& key) {
    const std::string path =
        "packs/" + VorlakenBackupPayloadV1::packSegmentFileName(packIdentifier);
    const std::filesystem::path file = package_.packageURL() / path;
    openedPaths_.insert(path);
    // Size and digest are taken once for the file and then compared with every part that names it.
    const std::uint64_t fileByteCount = std::filesystem::file_size(file);
    const std::string fileSHA256 =
        hexOf(VorlakenSHA256::digest(file, VorlakenSHA256::defaultReadChunkByteCount));
    std::map<Bytes, const VorlakenBackupPayloadPartRecordV1*> parts;
    for (const VorlakenBackupMediaResourceRecordV1* resource : packed) {
      const VorlakenBackupPayloadPartRecordV1& part = resource->parts().front();
      EXPECT_EQ(part.artifactFileByteCount(), fileByteCount) << path;
      EXPECT_EQ(hexOf(part.artifactFileSHA256()), fileSHA256) << path;
      // Entries are looked up by resource identifier. The map points at parts owned by the
      // records, so nothing is copied.
      parts.emplace(resource->identifier(), &part);
    }
    const VorlakenBackupPackSegmentDescriptorV1 descriptor =
        VorlakenBackupPayloadV1::inspectPackSegment(file, packageIdentifier_,
                                                    libraryDomainIdentifier_, key.bytes());
    // Together with the lookup below this covers both directions: a surplus entry finds no part,
    // and a missing one changes the count.
    EXPECT_EQ(descriptor.entries.size(), packed.size()) << path;
    for (const VorlakenBackupPackEntryDescriptorV1& entry : descriptor.entries) {
      const auto part = parts.find(entry.identifier);
      if (part == parts.end()) {
        ADD_FAILURE() << path << " holds an entry of no resource: " << hexOf(entry.identifier);
        continue;
      }
      // The ordinal and digest in the pack's own descriptor must match the manifest before the
      // content is decrypted and hashed for itself.
      EXPECT_EQ(entry.ordinal, part->second->artifactOrdinal());
      EXPECT_EQ(hexOf(entry.plaintextSHA256), hexOf(part->second->plaintextSHA256()));
      const SecretBytes plaintext = VorlakenBackupPayloadV1::openPackEntry(
          entry.identifier, file, packageIdentifier_, libraryDomainIdentifier_, key.bytes());
      ++read_.packEntryCount;
      const Bytes digest = VorlakenSHA256::digest(plaintext);
      EXPECT_EQ(hexOf(digest), hexOf(part->second->plaintextSHA256()));
      // Finds a resource for certain, because the parts map was filled from the same list and the
      // entry was found in it.
      const auto resource = std::find_if(packed.begin(), packed.end(), [&](const auto* r) {
        return r->identifier() == entry.identifier;
      });
      recordResourceDigest(**resource, digest);
    }
  }

  // The package holds exactly the files the kit reported, and the reader reached every snapshot,
  // manifest and payload file among them.
  void compareFileSets() {
    // Holds snapshots, manifests and payload files, the kinds that are reached by following
    // references.
    std::set<std::string> reported = written_.snapshotAndManifestFiles;
    reported.insert(written_.payloadFiles.begin(), written_.payloadFiles.end());
    std::set<std::string> present;
    for (const std::string_view directory : {"snapshots", "manifests", "packs", "objects"}) {
      present.merge(listed(package_, directory));
    }
    // Shows files in the package that were not reported, and reported files that are absent.
    EXPECT_EQ(present, reported);
    // Shows a reported file that no commit leads to; being present on disk is not enough.
    EXPECT_EQ(openedPaths_, reported);

    // Commits and heads are compared apart from the rest, because they are found by listing and do
    // not enter the opened paths.
    std::set<std::string> presentGraph = listed(package_, "commits");
    presentGraph.merge(listed(package_, "heads"));
    EXPECT_EQ(presentGraph, written_.commitAndHeadFiles);
    // Comparing whole maps also reveals a resource that was written but that no snapshot led to,
    // which the checks for single resources cannot see.
    EXPECT_EQ(read_.resourceSHA256, written_.resourceSHA256);
  }

  // Both are references, so the report and the result must outlive the reader.
  const ReportedPackage& written_;
  ReadPackage& read_;
  // Members are initialised in the order declared here: package_ is taken from this reader, and
  // the two identifiers from package_ and this reader, so the order must be kept.
  VorlakenBackupKeyEnvelopeSetReaderV1 reader_;
  VorlakenBackupPackageV1 package_;
  Bytes packageIdentifier_;
  Bytes libraryDomainIdentifier_;
  // Holds a default value until run() has unlocked the package.
  SecretKey32 bpmk_;
  // Paths relative to the package, written like the reported ones so that the sets can be compared
  // directly.
  std::set<std::string> openedPaths_;
};

// Turns 0aff into the bytes 0a and ff. An odd last digit is left out of the loop, and uppercase
// digits parse as well; writing the bytes out again and comparing makes both a failure.
Bytes bytesOfHex(const nlohmann::json& value) {
  const std::string text = value.get<std::string>();
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(lowercaseHex(bytes), text);
  return bytes;
}

// Takes the characters as bytes, without a terminating null.
SecretBytes secretOfText(const std::string& text) {
  return makeSecretBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// For tests that call the writer directly. It keeps what the reader compares and merges the files
// into three sets: snapshots with manifests, payload files, and commits with heads.
ReportedPackage reportedPackage(const TestPackage& written) {
  ReportedPackage reported;
  reported.packageURL = written.packageURL;
  reported.packageIdentifier = written.packageIdentifier;
  reported.libraryDomainIdentifier = written.libraryDomainIdentifier;
  reported.keyEnvelopesSHA256 = written.keyEnvelopesSHA256;
  reported.passphrase = written.passphrase;
  reported.recoveryKeyPhrase = written.recoveryKeyPhrase;
  for (const TestPackageResource& resource : written.resources) {
    // Keyed by the binary identifier, which is also what the manifest records carry.
    reported.resourceSHA256.emplace(resource.identifier, resource.sha256);
  }
  for (const TestPackageSnapshot& snapshot : written.snapshots) {
    reported.snapshotAndManifestFiles.insert(snapshot.path);
    reported.snapshotAndManifestFiles.insert(snapshot.manifestPaths.begin(),
                                             snapshot.manifestPaths.end());
  }
  for (const TestPackagePayloadFile& file : written.payloadFiles) {
    reported.payloadFiles.insert(file.path);
  }
  for (const TestPackageCommit& commit : written.commits) {
    reported.commitAndHeadFiles.insert(commit.path);
  }
  for (const TestPackageHead& head : written.heads) {
    reported.commitAndHeadFiles.insert(head.path);
  }
  return reported;
}

// The same report built from the program's printed summary. The passphrase is a parameter because
// it is not taken from the summary; without one, the reader expects a package that has no
// passphrase envelope. A required entry that is missing makes at() throw.
ReportedPackage reportedPackage(const nlohmann::json& summary,
                                std::optional<std::string> passphrase) {
  ReportedPackage reported;
  reported.packageURL = summary.at("package").get<std::string>();
  reported.packageIdentifier = bytesOfHex(summary.at("packageIdentifier"));
  reported.libraryDomainIdentifier = bytesOfHex(summary.at("libraryDomainIdentifier"));
  reported.keyEnvelopesSHA256 = bytesOfHex(summary.at("keyEnvelopesSHA256"));
  if (passphrase) {
    reported.passphrase = secretOfText(*passphrase);
  }
  // Present only for a package with a recovery key; left unset, it makes the reader expect no such
  // envelope.
  if (summary.contains("recoveryKey")) {
    reported.recoveryKeyPhrase = secretOfText(summary.at("recoveryKey").get<std::string>());
  }
  // The names in the summary are the description's own, so they are ignored here and the
  // identifier inside each entry becomes the key.
  for (const auto& [id, resource] : summary.at("resources").items()) {
    reported.resourceSHA256.emplace(bytesOfHex(resource.at("identifier")),
                                    bytesOfHex(resource.at("sha256")));
  }
  for (const auto& [id, snapshot] : summary.at("snapshots").items()) {
    reported.snapshotAndManifestFiles.insert(snapshot.at("file").get<std::string>());
    for (const auto& path : snapshot.at("manifestFiles")) {
      reported.snapshotAndManifestFiles.insert(path.get<std::string>());
    }
  }
  // Here the path is the key of each entry, unlike the snapshots above, which hold theirs as a
  // value.
  for (const auto& [path, file] : summary.at("payloadFiles").items()) {
    reported.payloadFiles.insert(path);
  }
  // Both kinds have the same shape in the summary and end up in one set, matching the reader's
  // merged listing of the two directories.
  for (const std::string_view kind : {"commits", "heads"}) {
    for (const auto& [id, entry] : summary.at(std::string(kind)).items()) {
      reported.commitAndHeadFiles.insert(entry.at("file").get<std::string>());
    }
  }
  return reported;
}

// Adds to the given result and raises its counters, so it should be passed in fresh. After a
// failure or an exception it holds what had been read up to then; callers wrap the call to stop on
// fatal failures.
void readWrittenPackage(const ReportedPackage& written, ReadPackage& read) {
  Reader reader(written, read);
  reader.run();
}

}  // namespace vorlaken::testkit
