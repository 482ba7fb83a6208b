/*
 * Builds complete, internally consistent backup packages on disk for tests to damage or inspect.
 * Constructing a TestPackage creates the package and its envelope file; a test then writes
 * payloads, passes their records to writeSnapshot, the result to writeCommit and that commit to
 * writeHead, because each level embeds the sealed reference of the one before. The levels share
 * one bpmk and one pair of package and library domain identifiers, which inspect() later hands to
 * the inspector. Contradictions that must survive sealing go in through SnapshotFields and
 * CommitOptions; damage to finished files goes through the path helpers with flipByte or
 * replaceWithSocket.
 */
#pragma once

// A small writer of backup packages for the inspector's tests, built from the system's own
// writers: package creation, envelope sealing and the envelope file, payload packs and chunks,
// the manifest codec and the graph sealers. Every artifact is written whole; a test then damages
// exactly the one file or field it is about.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"
#include "VorlakenPortableKeyEnvelope/portable_key_envelope_v1.h"
#include "VorlakenTestKit/test_bytes.h"

#include "recovery_package_inspector_v1_internal.h"
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorlaken::inspectortest {

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;
using Records = std::vector<VorlakenBackupManifestRecordV1>;
using Commit = VorlakenAuthenticatedBackupCommitV1;
using Error = VorlakenRecoveryPackageInspectorV1Error;
using ErrorCode = VorlakenRecoveryPackageInspectorV1ErrorCode;

// testing::Throws matches a callable, so a test wraps the call in a lambda. The thrown object must
// be an Error equal to the one built from `code` alone.
inline auto throwsError(ErrorCode code) { return testing::Throws<Error>(testing::Eq(Error(code))); }

// A 16-byte identifier: `kind` tells artifact families apart, `n` orders identifiers of a family.
inline Bytes identifier(std::uint8_t kind, std::uint8_t n) {
  // Parentheses matter: braces would make a vector of two elements. identifier(0x60, 2) is fifteen
  // bytes 0x60 followed by 0x02, so vectors of one kind compare in the order of `n`.
  Bytes id(16, kind);
  id[15] = n;
  return id;
}

// Throws std::filesystem::filesystem_error for a missing file, so it is called only after the
// artifact has been written.
inline std::uint64_t fileSize(const Path& file) { return std::filesystem::file_size(file); }

// A UNIX socket at `path`: a file that open(2) refuses with ENXIO whoever runs the test.
inline void makeSocket(const Path& path) {
  // The ASSERT macros return from the function they stand in, which is why this one returns void.
  // A failure is recorded, but the caller carries on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed first, because std::string::copy below adds no terminator; the untouched bytes end the
  // path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Strictly less, to leave one byte of sun_path for that terminator.
  ASSERT_LT(text.size(), sizeof(address.sun_path));
  text.copy(address.sun_path, text.size());
  // bind() is what creates the file system entry, and it fails if something is already at the
  // path. The entry outlives the descriptor, so closing the socket leaves the file in place.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

inline void replaceWithSocket(const Path& path) {
  // Removed first because bind() refuses an existing path. A path with nothing at it is fine too:
  // remove() then just returns false.
  std::filesystem::remove(path);
  makeSocket(path);
}

// Inverts the lowest bit, so the byte is certain to change while the file keeps its length; a
// second call with the same offset restores it. An offset at or past the end throws
// std::out_of_range before anything is written.
inline void flipByte(const Path& file, std::size_t offset) {
  auto bytes = testkit::readFile(file);
  bytes.at(offset) ^= 0x01;
  testkit::writeFile(file, bytes);
}

// The plain fields of a snapshot and its manifest root as the writer is about to seal them; a
// test may change any of them to make the two levels disagree.
struct SnapshotFields {
  // Also chooses the file name the snapshot is written under, so after a change the file is found
  // under the new identifier.
  Bytes snapshotIdentifier;
  std::int64_t createdAtUTCMilliseconds;
  // Goes into both the root and the snapshot, so changing it alters both levels together and
  // cannot make them disagree.
  VorlakenBackupManifestCountsV1 counts;
  std::uint64_t logicalPlaintextByteCount;
  // Only the snapshot is built with this total; the root has no counterpart for it.
  std::uint64_t encryptedPayloadByteCount;
  // writeCommit copies this value out of the finished snapshot, so a change here reaches the
  // commit as well.
  Bytes requiredPayloadSetSHA256;
  // The root's own statements.
  Bytes rootSnapshotIdentifier;
  std::int64_t rootCreatedAtUTCMilliseconds;
  std::uint64_t rootLogicalPlaintextByteCount;
  Bytes rootRequiredPayloadSetSHA256;
  // The root lists these, and the snapshot takes its section digest from the finished root, so an
  // edited list still agrees between the two. The section files are already on disk when a test
  // edits it.
  std::vector<VorlakenBackupManifestSectionReferenceV1> sections;
  // Replaces the reference of the sealed root that the snapshot names.
  std::function<VorlakenBackupArtifactReferenceV1(const VorlakenBackupArtifactReferenceV1&)>
      rootReference;
};

// What a later writeCommit needs, plus what a test needs to find and damage the pieces. The
// reference describes the sealed frame, while `snapshot` holds the plain values after any change.
struct WrittenSnapshot {
  VorlakenBackupArtifactReferenceV1 reference;
  VorlakenBackupSnapshotV1 snapshot;
  // The identifier the root was really sealed and stored under, even when rootReference made the
  // snapshot name something else.
  Bytes manifestIdentifier;
  std::vector<VorlakenBackupManifestSectionReferenceV1> sections;
  // The records as the sections store them: sections in kind order, each sorted by sort key.
  Records records;
};

// The first argument of identifier() keeps the families apart: 0x10 for items, 0x20 resources,
// 0x30 and 0x31 payload keys, 0x40 snapshots, 0x50 roots, 0x51 sections, 0x60 commits, 0x62 heads,
// 0x70 packs and 0x80 chunks. File paths follow from these identifiers, so within one package a
// test must give each artifact of a family its own number.
class TestPackage {
 public:
  static constexpr std::string_view passphrase = "correct horse battery staple lorem ipsum";

  // A package with a recovery-key envelope, and a passphrase envelope (Argon2id at its smallest
  // accepted cost) when asked for. Packages of different `number`s have different identifiers.
  explicit TestPackage(const Path& directory, bool withPassphrase = false,
                       const std::string& name = "library.vorlaken", std::uint8_t number = 1)
      : packageIdentifier_(identifier(0x01, number)),
        libraryDomainIdentifier_(identifier(0x02, 0x02)),
        bpmk_(32, 0x4B),
        recoveryKey_(testkit::sequentialBytes(0x60, 32)),
        package_(VorlakenBackupPackageV1::create(directory / name, packageIdentifier_)) {
    // Runs in the body because sealing needs the header of the package created just above.
    writeEnvelopeFile(withPassphrase);
  }

  const VorlakenBackupPackageV1& package() const { return package_; }
  const Path& url() const { return package_.packageURL(); }
  const Bytes& packageIdentifier() const { return packageIdentifier_; }
  const Bytes& libraryDomainIdentifier() const { return libraryDomainIdentifier_; }
  // A view into this object, valid only while it lives. A span of fixed extent requires exactly 32
  // elements; bpmk_ is created with that length and is not changed afterwards.
  std::span<const std::uint8_t, 32> bpmk() const {
    return std::span<const std::uint8_t, 32>(bpmk_);
  }
  std::span<const std::uint8_t, 32> recoveryKey() const {
    return std::span<const std::uint8_t, 32>(recoveryKey_);
  }
  // Taken when the envelope file was written and not read again, so it still describes the
  // original bytes after a test has damaged that file.
  const Bytes& envelopeSetSHA256() const { return envelopeSetSHA256_; }

  Path directory(std::string_view name) const { return package_.directoryURL(name); }
  Path commitFile(const Bytes& id) const {
    return directory("commits") / VorlakenBackupGraphV1::commitFileName(id);
  }
  Path headFile(const Bytes& id) const {
    return directory("heads") / VorlakenBackupGraphV1::headFileName(id);
  }
  Path snapshotFile(const Bytes& id) const {
    return directory("snapshots") / VorlakenBackupGraphV1::snapshotFileName(id);
  }
  // Serves roots and sections alike: both are stored in the same directory, told apart by their
  // 0x50 and 0x51 identifiers.
  Path manifestFile(const Bytes& id) const {
    return directory("manifests") / VorlakenBackupGraphV1::manifestFileName(id);
  }
  Path packFile(const Bytes& id) const {
    return directory("packs") / VorlakenBackupPayloadV1::packSegmentFileName(id);
  }
  Path chunkFile(const Bytes& id) const {
    return directory("objects") / VorlakenBackupPayloadV1::resourceChunkFileName(id);
  }

  // `count` photos (1 to 32) whose primary resources are the entries of one new pack segment
  // `segment`; item n is identifier(0x10, first + n).
  Records packedItems(std::uint8_t segment, std::uint8_t first, std::uint8_t count) {
    const Bytes segmentIdentifier = identifier(0x70, segment);
    // Each segment gets its own key, for example 32 bytes of 0x91 for segment 1.
    const Bytes segmentKey(32, static_cast<std::uint8_t>(0x90 + segment));
    std::vector<VorlakenBackupPackEntryInputV1> entries;
    // Items and resources are numbered first + n in one byte and share those numbers with
    // chunkedItem. packedItems(1, 1, 3) uses up items 1, 2 and 3, so the next free one is 4; a sum
    // above 255 would wrap round to numbers already in use.
    for (std::uint8_t n = 0; n < count; ++n) {
      // Lengths grow by one per entry, so a count of 3 gives 300, 301 and 302 bytes, and mixed-up
      // entries show in their sizes.
      entries.push_back({identifier(0x20, static_cast<std::uint8_t>(first + n)),
                         testkit::sequentialBytes(static_cast<std::uint8_t>(first + n), 300 + n)});
    }
    // Must come before the records are made: each part record states the size and digest of the
    // finished file.
    VorlakenBackupPayloadV1::writePackSegment(packFile(segmentIdentifier), packageIdentifier_,
                                              libraryDomainIdentifier_, segmentIdentifier,
                                              segmentKey, entries);
    const auto file = packFile(segmentIdentifier);
    const Bytes keyIdentifier = identifier(0x30, segment);
    // One key record serves the whole segment. It has pack scope and names the segment, and the
    // resources below refer to it by keyIdentifier.
    Records records{VorlakenBackupManifestRecordCodecV1::wrapPayloadKey(
        segmentKey, keyIdentifier, VorlakenBackupPayloadKeyScopeV1::pack, segmentIdentifier,
        packageIdentifier_, libraryDomainIdentifier_, bpmk_)};
    for (std::uint8_t n = 0; n < count; ++n) {
      const auto& plaintext = entries[n].plaintext;
      // Each resource is a single part covering its whole plaintext. `n` selects the entry inside
      // the pack, whereas the file size and last digest describe the entire pack file and are
      // therefore the same for each entry.
      const VorlakenBackupPayloadPartRecordV1 part(
          0, 0, plaintext.size(), VorlakenSHA256::digest(plaintext),
          VorlakenBackupPayloadContainerKindV1::pack, segmentIdentifier, n, fileSize(file),
          VorlakenSHA256::digest(testkit::readFile(file)));
      // Adds two records, so the result holds 1 + 2 * count of them: 7 for a count of 3.
      appendItem(records, static_cast<std::uint8_t>(first + n), keyIdentifier, plaintext, part);
    }
    return records;
  }

  // One photo, identifier(0x10, item), whose primary resource is one standalone chunk.
  Records chunkedItem(std::uint8_t item) {
    const Bytes resourceIdentifier = identifier(0x20, item);
    const Bytes chunkIdentifier = identifier(0x80, item);
    const Bytes resourceKey(32, static_cast<std::uint8_t>(0xA0 + item));
    const Bytes plaintext = testkit::sequentialBytes(item, 700);
    const auto file = chunkFile(chunkIdentifier);
    VorlakenBackupPayloadV1::writeResourceChunk(file, packageIdentifier_, libraryDomainIdentifier_,
                                                chunkIdentifier, 0, resourceKey, plaintext);
    // Kind 0x31 rather than the 0x30 of pack keys, so item 1 and segment 1 can be in one snapshot
    // without their key identifiers colliding.
    const Bytes keyIdentifier = identifier(0x31, item);
    // The scope is the resource here, so the key record names the resource identifier and not the
    // chunk, unlike a pack key, which names its container.
    Records records{VorlakenBackupManifestRecordCodecV1::wrapPayloadKey(
        resourceKey, keyIdentifier, VorlakenBackupPayloadKeyScopeV1::resource, resourceIdentifier,
        packageIdentifier_, libraryDomainIdentifier_, bpmk_)};
    // The entry index is 0 because the chunk file holds this one plaintext only. As with packs,
    // size and digest are read from the file just written.
    const VorlakenBackupPayloadPartRecordV1 part(
        0, 0, plaintext.size(), VorlakenSHA256::digest(plaintext),
        VorlakenBackupPayloadContainerKindV1::chunk, chunkIdentifier, 0, fileSize(file),
        VorlakenSHA256::digest(testkit::readFile(file)));
    appendItem(records, item, keyIdentifier, plaintext, part);
    // Three records: the key, the item and its resource. Results of several calls can be joined
    // into one list for writeSnapshot.
    return records;
  }

  // Seals the records into sections (one per kind present), a manifest root and snapshot
  // identifier(0x40, n), and writes their files. `change` may alter the fields before sealing.
  WrittenSnapshot writeSnapshot(std::uint8_t n, const Records& records,
                                std::int64_t createdAtUTCMilliseconds = 1'700'000'000'000,
                                const std::function<void(SnapshotFields&)>& change = {}) {
    const Bytes snapshotIdentifier = identifier(0x40, n);
    const Bytes manifestIdentifier = identifier(0x50, n);
    // Counts, totals and the payload set digest are computed from the records, so unless `change`
    // interferes both levels agree with what the sections contain.
    const auto summary = VorlakenBackupManifestRecordCodecV1::validateAndSummarize(
        records, packageIdentifier_, libraryDomainIdentifier_, bpmk_);
    std::vector<VorlakenBackupManifestSectionReferenceV1> sections;
    Records stored;
    // Walking the kinds in their fixed order, and not the records, sets the section order whatever
    // order the caller passed the records in.
    for (const auto kind : allManifestSectionKindsV1) {
      Records ofKind;
      for (const auto& record : records) {
        if (record.kind() == kind) {
          ofKind.push_back(record);
        }
      }
      if (ofKind.empty()) {
        continue;
      }
      // Counts the sections made so far, so a kind without records leaves no gap: if the first
      // kind is absent, the second gets ordinal 0.
      const auto ordinal = static_cast<std::uint8_t>(sections.size());
      // Reserves eight numbers per snapshot: snapshot 2 uses 16 to 23. The byte wraps at n = 32,
      // whose sections would take the identifiers of snapshot 0.
      const Bytes sectionIdentifier = identifier(0x51, static_cast<std::uint8_t>(n * 8 + ordinal));
      const auto section = VorlakenBackupManifestRecordCodecV1::makeSection(
          sectionIdentifier, manifestIdentifier, libraryDomainIdentifier_, ordinal, kind, ofKind);
      const auto sealed =
          VorlakenBackupGraphV1::sealManifestSection(section, packageIdentifier_, bpmk_);
      testkit::writeFile(manifestFile(sectionIdentifier), sealed.frame());
      sections.push_back(sealed.reference());
      // Read back from the section instead of taken from ofKind, so that `stored` has the order in
      // which the section keeps them.
      for (auto& record : VorlakenBackupManifestRecordCodecV1::records(section)) {
        stored.push_back(std::move(record));
      }
    }
    // Filled by position, so the order must follow the declaration of SnapshotFields. Several
    // neighbours have the same type, and swapping two of them would still compile.
    SnapshotFields fields{snapshotIdentifier,
                          createdAtUTCMilliseconds,
                          summary.counts(),
                          summary.logicalPlaintextByteCount(),
                          summary.encryptedPayloadByteCount(),
                          summary.requiredPayloadSetSHA256(),
                          snapshotIdentifier,
                          createdAtUTCMilliseconds,
                          summary.logicalPlaintextByteCount(),
                          summary.requiredPayloadSetSHA256(),
                          sections,
                          {}};
    // An empty std::function tests false, so the default leaves the fields consistent.
    if (change) {
      change(fields);
    }
    const VorlakenBackupManifestRootV1 root(
        manifestIdentifier, libraryDomainIdentifier_, fields.rootSnapshotIdentifier,
        fields.rootCreatedAtUTCMilliseconds, fields.counts, fields.rootLogicalPlaintextByteCount,
        fields.rootRequiredPayloadSetSHA256, fields.sections);
    // The root is sealed before the snapshot is built, because the snapshot names it by the
    // reference that only sealing yields.
    const auto sealedRoot =
        VorlakenBackupGraphV1::sealManifestRoot(root, packageIdentifier_, bpmk_);
    testkit::writeFile(manifestFile(manifestIdentifier), sealedRoot.frame());
    const auto rootReference = fields.rootReference ? fields.rootReference(sealedRoot.reference())
                                                    : sealedRoot.reference();
    // Creation time, identifier, payload digest and plaintext total come from the snapshot's own
    // fields here, separate from the root* ones used above; that split is what lets the two levels
    // contradict each other.
    const VorlakenBackupSnapshotV1 snapshot(
        fields.snapshotIdentifier, libraryDomainIdentifier_, fields.createdAtUTCMilliseconds,
        rootReference, root.sectionSetSHA256(), fields.requiredPayloadSetSHA256, fields.counts,
        fields.logicalPlaintextByteCount, fields.encryptedPayloadByteCount);
    const auto sealedSnapshot =
        VorlakenBackupGraphV1::sealSnapshot(snapshot, packageIdentifier_, bpmk_);
    testkit::writeFile(snapshotFile(fields.snapshotIdentifier), sealedSnapshot.frame());
    return WrittenSnapshot{sealedSnapshot.reference(), snapshot, manifestIdentifier,
                           fields.sections, std::move(stored)};
  }

  // The defaults describe a first commit. Nothing is derived from `parent`, so a test that sets
  // one also chooses the generation and epoch that go with it.
  struct CommitOptions {
    // Borrowed for the duration of the writeCommit call; only its reference is copied into the new
    // commit.
    const Commit* parent = nullptr;
    std::uint64_t writerEpoch = 1;
    std::uint64_t generation = 0;
    // Borrowed like `parent`. The pointers are followed without a null check, and their references
    // are stored in the order given.
    std::vector<const Commit*> acknowledged = {};
    // Another creation time than the snapshot's.
    std::optional<std::int64_t> createdAtUTCMilliseconds = std::nullopt;
    // Another snapshot reference than the written one's.
    std::optional<VorlakenBackupArtifactReferenceV1> snapshotReference = std::nullopt;
  };

  // Commit identifier(0x60, n) naming `snapshot`.
  Commit writeCommit(std::uint8_t n, const WrittenSnapshot& snapshot,
                     const CommitOptions& options) {
    std::optional<VorlakenBackupArtifactReferenceV1> parent;
    if (options.parent != nullptr) {
      parent = options.parent->reference();
    }
    std::vector<VorlakenBackupArtifactReferenceV1> acknowledged;
    for (const auto* tip : options.acknowledged) {
      acknowledged.push_back(tip->reference());
    }
    // The creation time and payload digest are read from the plain snapshot, so a commit follows
    // values altered by `change` unless the options say otherwise. The 0x61 identifier is the same
    // for each commit written here.
    const VorlakenBackupCommitV1 commit(
        identifier(0x60, n), libraryDomainIdentifier_, parent,
        options.snapshotReference.value_or(snapshot.reference), snapshot.manifestIdentifier,
        identifier(0x61, 1), options.writerEpoch, options.generation,
        options.createdAtUTCMilliseconds.value_or(snapshot.snapshot.createdAtUTCMilliseconds()),
        snapshot.snapshot.requiredPayloadSetSHA256(), acknowledged);
    const auto sealed = VorlakenBackupGraphV1::sealCommit(commit, packageIdentifier_, bpmk_);
    testkit::writeFile(commitFile(commit.identifier()), sealed.frame());
    // Pairs the plain commit with its sealed reference, so the result can serve directly as a
    // parent, an acknowledged tip or the target of a head.
    return Commit(sealed.reference(), commit);
  }
  // A separate overload because the member initializers of a nested class cannot be used in a
  // default argument while the enclosing class is still incomplete.
  Commit writeCommit(std::uint8_t n, const WrittenSnapshot& snapshot) {
    return writeCommit(n, snapshot, CommitOptions{});
  }

  // Head identifier(0x62, n) publishing `commit`.
  void writeHead(std::uint8_t n, const Commit& commit) {
    // Each `n` gives a separate head file, so publishing again adds a head beside the earlier one.
    // The time is fixed and does not follow the commit's.
    const VorlakenBackupHeadV1 head(identifier(0x62, n), libraryDomainIdentifier_,
                                    commit.reference(), 1'700'000'000'000);
    const auto sealed = VorlakenBackupGraphV1::sealHead(head, packageIdentifier_, bpmk_);
    testkit::writeFile(headFile(head.identifier()), sealed.frame());
  }

  // Passes the bpmk directly and merely names the recovery key as the factor, so this method opens
  // no envelope. The set digest is the one recorded at construction.
  VorlakenRecoveryPackageInspectionV1 inspect(
      const VorlakenRecoveryInspectionLimitsV1& limits =
          VorlakenRecoveryInspectionLimitsV1::production) const {
    return VorlakenRecoveryPackageInspectorV1::inspectPackage(
        package_, libraryDomainIdentifier_, envelopeSetSHA256_, bpmk(),
        VorlakenRecoveryPortableFactorV1::recoveryKey, limits, payloadFilePool());
  }

 private:
  // Appends an item and its resource, which name each other. Both identifiers come from the same
  // `item`, so the link holds in both directions.
  void appendItem(Records& records, std::uint8_t item, const Bytes& keyIdentifier,
                  const Bytes& plaintext, const VorlakenBackupPayloadPartRecordV1& part) const {
    const Bytes itemIdentifier = identifier(0x10, item);
    const Bytes resourceIdentifier = identifier(0x20, item);
    // `item` also spaces the dates one millisecond apart and names the file. std::to_string takes
    // the byte as a number, so item 5 becomes IMG_5.JPG.
    records.push_back(VorlakenBackupMediaItemRecordV1(
        itemIdentifier, VorlakenBackupMediaKindV1::photo, 1'690'000'000'000 + item, std::nullopt,
        VorlakenBackupMediaDateSourceV1::embedded, 1'690'000'500'000,
        "IMG_" + std::to_string(item) + ".JPG", false, VorlakenBackupMediaLifecycleV1::active,
        std::nullopt, VorlakenBackupMediaSourceTypeV1::photos, false, {resourceIdentifier}));
    // Size and digest repeat those of the only part, since that part covers the whole resource.
    records.push_back(VorlakenBackupMediaResourceRecordV1(
        resourceIdentifier, itemIdentifier, VorlakenBackupMediaResourceRoleV1::primary,
        "public.jpeg", plaintext.size(), 640, 480, std::nullopt, VorlakenSHA256::digest(plaintext),
        keyIdentifier, {part}));
  }

  // Both envelopes seal the same bpmk_, so either factor leads to the same key. The recovery
  // envelope keeps number 2 in its identifiers whether or not the passphrase envelope, number 1,
  // is present.
  void writeEnvelopeFile(bool withPassphrase) {
    std::vector<VorlakenBackupKeyEnvelopeEntryV1> entries;
    if (withPassphrase) {
      const VorlakenPortableKeyEnvelopeContextV1 context(
          package_.header(), libraryDomainIdentifier_, identifier(0x03, 1), identifier(0x04, 1), 0);
      const auto passphraseBytes = testkit::bytesOf(passphrase);
      entries.emplace_back(
          VorlakenPortableKeyEnvelopeV1::sealWithBackupPassphrase(
              bpmk_, passphraseBytes, VorlakenBackupPassphraseKDFProfileV1(3, 67'108'864), context),
          true);
    }
    const VorlakenPortableKeyEnvelopeContextV1 context(package_.header(), libraryDomainIdentifier_,
                                                       identifier(0x03, 2), identifier(0x04, 2), 0);
    entries.emplace_back(
        VorlakenPortableKeyEnvelopeV1::sealWithRecoveryKey(bpmk_, recoveryKey_, context), true);
    const VorlakenBackupKeyEnvelopeSetV1 set(packageIdentifier_, libraryDomainIdentifier_,
                                             std::move(entries));
    envelopeSetSHA256_ =
        VorlakenBackupKeyEnvelopeFileV1::writeAtomically(set, package_, std::nullopt)
            .encodedSHA256();
  }

  // Members are initialised in declaration order, and package_ is created from packageIdentifier_,
  // so the identifier has to stay above it.
  Bytes packageIdentifier_;
  Bytes libraryDomainIdentifier_;
  Bytes bpmk_;
  Bytes recoveryKey_;
  VorlakenBackupPackageV1 package_;
  // Empty until writeEnvelopeFile has run at the end of construction.
  Bytes envelopeSetSHA256_;
};

}  // namespace vorlaken::inspectortest
