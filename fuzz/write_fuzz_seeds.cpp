// Writes the seed corpora of the fuzz harnesses: vorlaken-write-fuzz-seeds <seed directory>.
//
// The seeds come from one test-kit package, written through the system's own writers, taken
// apart: its root files, its envelopes, its graph records and manifest sections as they decrypt,
// its pack segments and chunks with their keys, the documents and messages of the command line
// run on it, and from the compatibility fixture set. The device-local key records and the
// rotation store's files come from the key-management module's own writers. Each harness's
// directory gets files named "generated-*", replaced on every run; other files there (committed
// seeds, kept crash reproducers) are left alone.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VorlakenCore/backup_authenticated_data_v1.h"
#include "VorlakenCore/backup_format_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"
#include "VorlakenCryptoPrimitives/backup_graph_v1.h"
#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"
#include "VorlakenKeyManagement/local_attempt_record_v1.h"
#include "VorlakenKeyManagement/local_key_envelope_v1.h"
#include "VorlakenKeyManagement/local_library_access_record_v1.h"
#include "VorlakenKeyManagement/local_unlock_envelope_v1.h"
#include "VorlakenPortableKeyEnvelope/backup_key_envelope_set_v1.h"
#include "VorlakenRecoveryTool/recovery_tool_v1.h"
#include "VorlakenTestKit/compatibility_fixtures.h"
#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/test_package.h"

#include "backup_graph_codec_v1.h"
#include "fuzz_support.h"
#include "key_envelope_rotation_store_v1_internal.h"
#include "local_key_envelope_v1_internal.h"
#include "local_unlock_envelope_v1_internal.h"
#include "synthetic_reference.h"

namespace {

using namespace vorlaken;
using fuzz::Bytes;
namespace Fixtures = testkit::CompatibilityFixtures;

// Small enough that every seed stays within a few KiB, varied enough to reach every record kind,
// both container kinds, both key factors and a commit graph with a fork and its merge.
const char* const packageDescription = R"({
  "seed": "fuzz-seeds-1",
  "passphrase": "harbour lantern orbit velvet canyon maple",
  "recoveryKey": true,
  "createdAt": 1700000000000,
  "items": [
    {"id": "beach", "favorite": true, "timeZoneSeconds": 3600, "dateSource": "embedded",
     "resources": [{"id": "beach.jpg", "size": 300, "pixelWidth": 40, "pixelHeight": 30}]},
    {"id": "dunes", "sourceType": "files",
     "resources": [{"id": "dunes.heic", "type": "public.heic", "size": 200}]},
    {"id": "waves", "kind": "video",
     "resources": [{"id": "waves.mov", "size": 400, "durationSeconds": 2.5, "storage": "chunks",
                    "chunkSize": 160}]},
    {"id": "harbour", "kind": "livePhoto", "trashDate": 1700000500000,
     "resources": [{"id": "harbour.jpg", "size": 100},
                   {"id": "harbour.mov", "role": "pairedVideo", "size": 120}]}
  ],
  "folders": [{"id": "trips", "name": "Trips"},
              {"id": "coast", "name": "Coast", "parent": "trips", "position": 1}],
  "albums": [{"id": "summer", "name": "Summer", "folder": "coast", "cover": "beach",
              "manualOrder": true, "items": ["beach", "dunes", "waves"]}],
  "snapshots": [
    {"id": "first", "items": ["beach", "dunes", "waves"]},
    {"id": "second", "items": ["beach", "waves", "harbour"], "tombstones": [{"item": "dunes"}]}
  ],
  "commits": [
    {"id": "root", "snapshot": "first", "device": "laptop"},
    {"id": "laptop", "snapshot": "second", "parent": "root", "device": "laptop"},
    {"id": "phone", "snapshot": "second", "parent": "root", "device": "phone"},
    {"id": "merged", "snapshot": "second", "parent": "phone", "epoch": 2, "device": "phone",
     "acknowledges": ["laptop"]}
  ],
  "heads": [{"id": "laptop-head", "commit": "laptop"},
            {"id": "phone-head", "commit": "phone"},
            {"id": "merged-head", "commit": "merged"}]
})";

// A path that cannot be opened gives an empty vector instead of an exception, because the
// iterators over a failed stream meet at once. Callers that need content find out later, when a
// decoder or an opener is handed the empty bytes.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The pieces are views, so a caller may pass temporaries such as Bytes{selector} straight in the
// braces: they live until the end of the full expression, and the bytes are copied into the result
// before that. Keeping the list of spans in a variable first would leave them dangling.
Bytes concatenated(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  Bytes joined;
  for (const auto piece : pieces) {
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  return joined;
}

// A JSON value that is not a string makes get throw, which ends the run through the handler in
// main.
Bytes hexBytes(const nlohmann::json& text) { return testkit::fromHex(text.get<std::string>()); }

// The seed directories, each emptied of its generated files the first time it is written to.
class SeedWriter {
 public:
  explicit SeedWriter(std::filesystem::path root) : root_(std::move(root)) {}

  // Puts the bytes in <root>/<harness>/generated-<name>: harness "recovery_key_mnemonic_v1" with
  // name "phrase" becomes recovery_key_mnemonic_v1/generated-phrase. The prefix is what the next
  // run recognises its own files by, so it has to stay the same here and in the removal loop.
  void add(const std::string& harness, const std::string& name,
           std::span<const std::uint8_t> bytes) {
    const auto directory = root_ / harness;
    // insert reports true the first time a harness name is seen, so the cleaning runs once per
    // harness and writer. Were it repeated, each call would delete the seeds added just before it.
    // A harness that gets no seed in a run is not cleaned either, and keeps what an earlier run
    // left there.
    if (cleaned_.insert(harness).second) {
      std::filesystem::create_directories(directory);
      for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().starts_with("generated-")) {
          std::filesystem::remove(entry.path());
        }
      }
    }
    fuzz::writeFile(directory / ("generated-" + name), bytes);
  }

  // Joins the parts into one file through fuzz::joinParts. The parts carry no names, so their
  // order is the layout of the harness's input and must change together with the harness that
  // takes them apart.
  void addParts(const std::string& harness, const std::string& name, std::span<const Bytes> parts) {
    add(harness, name, fuzz::joinParts(parts));
  }

 private:
  std::filesystem::path root_;
  // Harnesses already cleaned by this writer. The memory lasts as long as the object, so all seeds
  // of a run have to go through the same writer; a second one would remove the files of the first.
  std::set<std::string> cleaned_;
};

// What the package holds once it is opened with its master key.
struct OpenedPackage {
  Bytes packageIdentifier;
  Bytes libraryDomainIdentifier;
  Bytes masterKey;
  Bytes recoveryKey;
  Bytes headerData;
  Bytes envelopeFile;
  std::vector<VorlakenBackupCommitV1> commits;
  std::vector<VorlakenBackupHeadV1> heads;
  // The order is all commits, then all heads, then for each snapshot its own record, its manifest
  // root and its sections. Positions in this list become seed names, so with four commits and
  // three heads record-0 to record-3 are commits, record-4 to record-6 are heads and record-7 is
  // the first snapshot.
  std::vector<Bytes> graphPlaintexts;                // every record, as its sealed frame holds it
  std::vector<std::vector<Bytes>> snapshotSections;  // each snapshot's section plaintexts
  // The records of the sections of all snapshots, one after another and without removing repeats,
  // so an item listed by two snapshots can be found here twice.
  std::vector<VorlakenBackupManifestRecordV1> records;
  std::map<Bytes, Bytes> payloadKeys;  // by payload key identifier
};

// Reads the sealed files back from disk, opens each with the master key and encodes the opened
// record again to get its plaintext. That gives the sealed bytes only because the encoding is
// deterministic. The walk goes from a snapshot to its manifest root and from there to its
// sections, since each level supplies the reference needed to open the next.
OpenedPackage openPackage(const testkit::TestPackage& package) {
  using namespace VorlakenBackupGraphV1;
  OpenedPackage opened;
  opened.packageIdentifier = package.packageIdentifier;
  opened.libraryDomainIdentifier = package.libraryDomainIdentifier;
  const auto master = package.backupPackageMasterKey.bytes();
  opened.masterKey.assign(master.begin(), master.end());
  // The dereference needs a package that has a recovery key, so the description above must keep
  // "recoveryKey": true.
  const auto recovery = package.recoveryKeyEntropy->bytes();
  opened.recoveryKey.assign(recovery.begin(), recovery.end());
  opened.headerData = readFile(package.packageURL / "format-header.cbor");
  opened.envelopeFile = readFile(package.packageURL / "key-envelopes.cbor");
  const auto& pkg = opened.packageIdentifier;
  const auto& domain = opened.libraryDomainIdentifier;
  const auto& key = opened.masterKey;
  const auto frameOf = [&](const std::string& path) { return readFile(package.packageURL / path); };

  // The commits keep the order of the package, and writePackageSeeds later picks commits by
  // position, so this loop must not reorder or skip any.
  for (const auto& commit : package.commits) {
    opened.commits.push_back(openCommit(frameOf(commit.path), commit.reference, pkg, domain, key));
    opened.graphPlaintexts.push_back(encodeCommit(opened.commits.back()));
  }
  for (const auto& head : package.heads) {
    opened.heads.push_back(openHead(frameOf(head.path), head.reference, pkg, domain, key));
    opened.graphPlaintexts.push_back(encodeHead(opened.heads.back()));
  }
  for (const auto& snapshot : package.snapshots) {
    const auto record = openSnapshot(frameOf(snapshot.path), snapshot.reference, pkg, domain, key);
    opened.graphPlaintexts.push_back(encodeSnapshot(record));
    // Path 0 of a snapshot's manifest paths is the root, and section n lies at path n + 1: the
    // file of section 0 is manifestPaths[1]. Both lookups use at, so a list that is too short
    // throws instead of reading past its end.
    const auto root = openManifestRoot(frameOf(snapshot.manifestPaths.at(0)), record.manifest(),
                                       pkg, domain, key);
    opened.graphPlaintexts.push_back(encodeManifestRoot(root));
    std::vector<Bytes> sections;
    for (std::size_t index = 0; index < root.sections().size(); ++index) {
      const auto section =
          openManifestSection(frameOf(snapshot.manifestPaths.at(index + 1)), root.sections()[index],
                              snapshot.manifestIdentifier, pkg, domain, key);
      sections.push_back(encodeManifestSection(section));
      const auto records = VorlakenBackupManifestRecordCodecV1::records(section);
      opened.records.insert(opened.records.end(), records.begin(), records.end());
    }
    // The sections are copied into the flat list before the next line moves them away. In the
    // opposite order this would insert from a moved-from vector.
    opened.graphPlaintexts.insert(opened.graphPlaintexts.end(), sections.begin(), sections.end());
    opened.snapshotSections.push_back(std::move(sections));
  }
  // Runs after the records of every snapshot are collected. A payload key that appears in several
  // snapshots is unwrapped each time and assigned to the same map entry, so repeats do no more
  // than overwrite it.
  for (const auto& record : opened.records) {
    if (const auto* payloadKey = record.payloadKey()) {
      const auto unwrapped =
          VorlakenBackupManifestRecordCodecV1::unwrapPayloadKey(*payloadKey, pkg, domain, key);
      opened.payloadKeys[payloadKey->identifier()] =
          Bytes(unwrapped.bytes().begin(), unwrapped.bytes().end());
    }
  }
  return opened;
}

// The resource record whose parts name the payload file, and that part.
std::pair<const VorlakenBackupMediaResourceRecordV1*, const VorlakenBackupPayloadPartRecordV1*>
partNaming(const OpenedPackage& opened, const Bytes& fileIdentifier) {
  // The result holds pointers into opened, so the loops bind by reference and the caller must keep
  // opened alive and unchanged while using them. The first match is returned: if several resources
  // name the same file, the key of the first one serves for the whole file.
  for (const auto& record : opened.records) {
    if (const auto* resource = record.resource()) {
      for (const auto& part : resource->parts()) {
        if (part.artifactIdentifier() == fileIdentifier) {
          return {resource, &part};
        }
      }
    }
  }
  // A payload file that no record names means the package and its manifest disagree. The exception
  // stops the run, so no seed is written with a wrong key.
  throw std::runtime_error("no resource names payload file " + lowercaseHex(fileIdentifier));
}

// Encodes the associated data that a frame was sealed with: the purpose, the package, the library,
// the artifact and its ordinal. Every input has to match the one used when sealing, or AES-GCM
// rejects the frame when it is opened with this data.
Bytes authenticatedData(const OpenedPackage& opened, VorlakenBackupAADDomainV1 domain,
                        const Bytes& artifact, std::uint64_t ordinal) {
  return VorlakenBackupAuthenticatedDataV1(domain, opened.packageIdentifier,
                                           opened.libraryDomainIdentifier, artifact, ordinal)
      .encoded();
}

// Gives the same material to several harnesses at different depths: a file as it lies on disk, the
// envelopes inside it, the plaintext of a record. Parts that form one case, such as a sealed frame
// with its key and associated data, are joined in one seed so that the harness can get past the
// authentication.
void writePackageSeeds(SeedWriter& seeds, const testkit::TestPackage& package,
                       const OpenedPackage& opened) {
  const auto& pkg = opened.packageIdentifier;
  const auto& domain = opened.libraryDomainIdentifier;

  seeds.add("backup_format_header", "package-header", opened.headerData);
  seeds.add("backup_key_envelope_set_v1", "package-envelopes", opened.envelopeFile);
  seeds.addParts("backup_key_envelope_file_v1", "package",
                 std::vector{opened.headerData, opened.envelopeFile, opened.recoveryKey});
  seeds.add("deterministic_cbor", "format-header", opened.headerData);
  seeds.add("deterministic_cbor", "key-envelopes", opened.envelopeFile);
  // Decoding the envelope file here yields the single envelopes. Each becomes a seed with the
  // header, the library identifier and the recovery key in front of it, whichever key factor the
  // envelope was made for, so the layout stays the same for all of them.
  const auto set = VorlakenBackupKeyEnvelopeSetV1::decode(opened.envelopeFile);
  for (std::size_t index = 0; index < set.entries().size(); ++index) {
    const auto& envelope = set.entries()[index].envelope();
    const auto name = "envelope-" + std::to_string(index);
    seeds.addParts("portable_key_envelope_v1", name,
                   std::vector{opened.headerData, domain, opened.recoveryKey, envelope});
    seeds.add("deterministic_cbor", name, envelope);
  }

  for (std::size_t index = 0; index < opened.graphPlaintexts.size(); ++index) {
    const auto& plaintext = opened.graphPlaintexts[index];
    const auto name = "record-" + std::to_string(index);
    seeds.add("backup_graph_codec_v1", name, plaintext);
    seeds.add("deterministic_cbor", name, plaintext);
  }
  for (std::size_t snapshot = 0; snapshot < opened.snapshotSections.size(); ++snapshot) {
    const auto& sections = opened.snapshotSections[snapshot];
    // Every snapshot seed starts with the same three parts, the package identifier, the library
    // identifier and the master key; all parts after them are sections in manifest order. The
    // number of sections is therefore free to differ between snapshots.
    std::vector<Bytes> parts{pkg, domain, opened.masterKey};
    parts.insert(parts.end(), sections.begin(), sections.end());
    seeds.addParts("backup_manifest_semantic_validator_v1", "snapshot-" + std::to_string(snapshot),
                   parts);
    for (std::size_t index = 0; index < sections.size(); ++index) {
      seeds.add("backup_manifest_section",
                "snapshot-" + std::to_string(snapshot) + "-section-" + std::to_string(index),
                sections[index]);
    }
  }

  // The commit graph again, with every reference in the form the commit-graph harness gives.
  std::vector<Bytes> graph;
  // Rebuilds each commit with its identifier unchanged and its parent and acknowledged tips
  // replaced by references made from the identifiers they point to. The links survive this: the
  // commits "laptop" and "phone" both name the identifier of "root" and so still share one parent.
  // The snapshot reference is copied as it is.
  for (const auto& commit : opened.commits) {
    // Stays empty for a commit without a parent, which is how the root of the graph remains a root
    // after the rebuild.
    std::optional<VorlakenBackupArtifactReferenceV1> parent;
    if (commit.parent()) {
      parent = fuzz::syntheticReference(commit.parent()->identifier());
    }
    std::vector<VorlakenBackupArtifactReferenceV1> acknowledged;
    for (const auto& tip : commit.acknowledgedAlternateTips()) {
      acknowledged.push_back(fuzz::syntheticReference(tip.identifier()));
    }
    graph.push_back(VorlakenBackupGraphV1::encodeCommit(VorlakenBackupCommitV1(
        commit.identifier(), commit.libraryDomainIdentifier(), parent, commit.snapshot(),
        commit.manifestIdentifier(), commit.writerDeviceIdentifier(), commit.writerEpoch(),
        commit.generation(), commit.createdAtUTCMilliseconds(), commit.requiredPayloadSetSHA256(),
        acknowledged)));
  }
  // The heads go behind the commits, which makes the positions 0 root, 1 laptop, 2 phone, 3
  // merged, 4 laptop-head, 5 phone-head and 6 merged-head. The fork below is cut out by these
  // numbers.
  for (const auto& head : opened.heads) {
    graph.push_back(VorlakenBackupGraphV1::encodeHead(VorlakenBackupHeadV1(
        head.identifier(), head.libraryDomainIdentifier(),
        fuzz::syntheticReference(head.commit().identifier()), head.createdAtUTCMilliseconds())));
  }
  seeds.addParts("backup_commit_graph_v1", "merged-fork", graph);
  // Without the merge: two tips and no commit that acknowledges both, a read-only fork.
  std::vector<Bytes> fork(graph.begin(), graph.begin() + 3);
  // Positions 0 to 2 are already in, and this adds 4 and 5, so the merge at 3 and its head at 6
  // are left out. The offsets are fixed: adding, removing or reordering commits or heads in the
  // package description means adjusting them.
  fork.insert(fork.end(), graph.begin() + 4, graph.begin() + 6);
  seeds.addParts("backup_commit_graph_v1", "open-fork", fork);

  for (const auto& file : package.payloadFiles) {
    const auto bytes = readFile(package.packageURL / file.path);
    const auto [resource, part] = partNaming(opened, file.identifier);
    // The key is looked up by the identifier in the resource record; at throws when openPackage
    // found no such key.
    const auto& key = opened.payloadKeys.at(resource->payloadKeyIdentifier());
    const auto name = lowercaseHex(file.identifier);
    if (file.container == VorlakenBackupPayloadContainerKindV1::pack) {
      constexpr std::size_t headerByteCount = 48;
      // The eight bytes from offset 32 of the header hold the length of the entry area, most
      // significant byte first. With a value of 320 the split lies at 48 + 320 = 368: bytes 0 to
      // 367 are header and entries, and everything from 368 on is the sealed index. This needs a
      // complete pack, as the package writer leaves it.
      const auto entryArea = fuzz::bigEndianValue(std::span(bytes).subspan(32, 8));
      const auto split = bytes.begin() + static_cast<std::ptrdiff_t>(headerByteCount + entryArea);
      const Bytes head(bytes.begin(), split);
      const Bytes indexFrame(split, bytes.end());
      // The index is bound to the pack's own identifier and to the ordinal reserved for pack
      // indexes, not to the ordinal of any part, which is why part is not used in this branch.
      const auto indexAAD =
          authenticatedData(opened, VorlakenBackupAADDomainV1::packIndex, file.identifier,
                            VorlakenBackupFormatV1::packIndexOrdinal);
      const auto indexLimit = VorlakenBackupFormatV1::maximumPackIndexPlaintextByteCount;
      const auto index = VorlakenAESGCMFrameV1::open(indexFrame, key, indexAAD, indexLimit);
      const Bytes indexPlaintext(index.begin(), index.end());
      // The head goes in as it is on disk, while the index goes in decrypted. The sealed form of
      // the same index goes to the frame harness below, together with the associated data and the
      // size limit that were used to open it here.
      seeds.addParts("backup_pack_segment_v1", name,
                     std::vector{pkg, domain, key, head, indexPlaintext});
      seeds.addParts("aes_gcm_frame_v1", "pack-index-" + name,
                     std::vector{key, indexAAD, indexFrame, fuzz::bigEndianBytes(indexLimit)});
      seeds.add("deterministic_cbor", "pack-index-" + name, indexPlaintext);
    } else {
      // What a manifest says about a chunk, in a fixed order without separators: the file
      // identifier, the ordinal, the plaintext length and the plaintext digest. The chunk file
      // itself follows as a separate part and is one whole frame, so nothing has to be split off
      // it.
      const auto descriptor =
          concatenated({file.identifier, fuzz::bigEndianBytes(part->artifactOrdinal()),
                        fuzz::bigEndianBytes(part->plaintextByteCount()), part->plaintextSHA256()});
      seeds.addParts("backup_resource_chunk_v1", name,
                     std::vector{pkg, domain, key, descriptor, bytes});
      const auto chunkAAD = authenticatedData(opened, VorlakenBackupAADDomainV1::resourceChunk,
                                              file.identifier, part->artifactOrdinal());
      seeds.addParts(
          "aes_gcm_frame_v1", "chunk-" + name,
          std::vector{key, chunkAAD, bytes,
                      fuzz::bigEndianBytes(
                          VorlakenBackupFormatV1::maximumStandaloneChunkPlaintextByteCount)});
    }
  }

  const auto& phrase = *package.recoveryKeyPhrase;
  const std::string words(phrase.begin(), phrase.end());
  std::string shouted = words;
  // The cast to unsigned char is required, because toupper is undefined for negative values and
  // char may be signed.
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  std::string spaced;
  // Each single space becomes a newline, a tab and a space, and other characters are copied once.
  // The words stay the same and only the white space between them grows; the seed below also adds
  // some before the first word and after the last.
  for (const char c : words) {
    spaced += c == ' ' ? std::string("\n\t ") : std::string(1, c);
  }
  seeds.add("recovery_key_mnemonic_v1", "phrase", bytesOf(words));
  seeds.add("recovery_key_mnemonic_v1", "upper-case", bytesOf(shouted));
  seeds.add("recovery_key_mnemonic_v1", "white-space", bytesOf("  " + spaced + "\n"));
  // Cuts at the last space, so "one two three" would become "one two": every remaining word is
  // still valid, but the count is one short.
  seeds.add("recovery_key_mnemonic_v1", "last-word-dropped",
            bytesOf(words.substr(0, words.rfind(' '))));
}

// Covers formats that the generated package does not supply, using fixed documents. Some go to
// harnesses that already have package seeds, which works because the shared writer does not clean
// those directories again and the names differ.
void writeFixtureSeeds(SeedWriter& seeds) {
  const auto set = Fixtures::compatibilityFixtureSet();
  std::vector<Bytes> index;
  for (const auto& [name, bytes] : set) {
    if (name == "index.json") {
      // The index document must be the first part wherever the set happens to list it, so it is
      // inserted at the front while the fixtures are appended. The continue keeps it away from the
      // harness for single fixtures.
      index.insert(index.begin(), bytes);
      continue;
    }
    seeds.add("recovery_fixture_verifier", name, bytes);
    // Bytes{0} with braces is a vector holding one zero byte, not an empty one. It ends the name,
    // so the reader can tell where the fixture's content begins; this works as long as fixture
    // names contain no zero byte.
    index.push_back(concatenated({bytesOf(name), Bytes{0}, bytes}));
  }
  seeds.addParts("recovery_fixture_index", "compatibility-set", index);

  const auto prototype = Fixtures::documentBytes(Fixtures::prototypeHeaderFixture());
  seeds.add("prototype_format_header", "version-0", prototype);
  seeds.add("prototype_format_header", "version-1",
            Fixtures::documentBytes(Fixtures::prototypeHeaderFixture("VORLAKEN-DRAFT", 1)));

  const auto golden = Fixtures::goldenFixture();
  seeds.add("backup_format_header", "golden-header", hexBytes(golden.at("headerHex")));
  seeds.add("deterministic_cbor", "golden-header", hexBytes(golden.at("headerHex")));
  for (const auto& vector : golden.at("vectors")) {
    seeds.add("deterministic_cbor", "golden-aad-" + vector.at("name").get<std::string>(),
              hexBytes(vector.at("aadHex")));
  }
  seeds.add("backup_key_envelope_set_v1", "fixture-registry",
            hexBytes(Fixtures::keyEnvelopeSetFixture().at("registryHex")));
}

// Writes one seed per command line, mixing accepted-looking calls with odd paths, swapped option
// order and options given in the "--name=value" form. The arguments are only text here: nothing is
// run and no path is opened.
void writeGrammarSeeds(SeedWriter& seeds) {
  // Parentheses, not braces: this makes 64 letters "a", whereas braces would make a string of two
  // characters.
  const std::string selectionCode(64, 'a');
  const std::vector<std::vector<std::string>> commandLines{
      {"inspect", "backup.vorlaken", "--backup-passphrase"},
      {"inspect", "/backups/../backups/./photos.vorlaken", "--recovery-key", "--credential-stdin"},
      {"export", "backup.vorlaken", "--snapshot", selectionCode, "--destination", "restored/",
       "--backup-passphrase", "--credential-stdin"},
      {"export", "backup.vorlaken", "--destination", "/", "--snapshot", selectionCode,
       "--recovery-key"},
      {"verify-golden", "golden.json"},
      {"verify-fixtures", "fixtures/index.json"},
      {"self-test"},
      {"--help"},
      {"inspect", "backup.vorlaken", "--backup-passphrase=secret"},
      {"inspect", "backup.vorlaken", "--recovery-key", "--app-code=1234"},
  };
  for (std::size_t index = 0; index < commandLines.size(); ++index) {
    Bytes joined;
    for (const auto& argument : commandLines[index]) {
      // Puts a zero byte between arguments but not before the first, so {"verify-golden",
      // "golden.json"} becomes the two texts with one zero byte between them. The test looks at
      // the bytes gathered so far, so it relies on the first argument not being empty.
      if (!joined.empty()) {
        joined.push_back(0);
      }
      joined.insert(joined.end(), argument.begin(), argument.end());
    }
    seeds.add("recovery_tool_grammar", "command-" + std::to_string(index), joined);
  }
}

// The command line run in this process on the seed package, as the desktop program runs it: the
// documents it prints on success, and every message it can write on failure.
class PhraseReader final : public VorlakenRecoveryToolCredentialReading {
 public:
  // Keeps a reference, not a copy, so the phrase must outlive the reader. In writeBridgeSeeds it
  // belongs to the package, which main holds until all seeds are written.
  explicit PhraseReader(const SecretBytes& phrase) : phrase_(phrase) {}

  // Returns a copy of the phrase on every call, whatever factor, input or length limit is asked
  // for. One reader can therefore serve several commands, provided they are all run with the
  // recovery key.
  SecretBytes readCredential(VorlakenRecoveryToolCredentialFactorV1 /*factor*/,
                             VorlakenRecoveryToolCredentialInputV1 /*input*/,
                             std::int64_t /*maximumByteCount*/) override {
    return phrase_;
  }

 private:
  const SecretBytes& phrase_;
};

// Turns a failed command into an exception carrying the command's name and its error text. Without
// this check the output of a failure could end up in the corpus as if it were a normal document.
Bytes standardOutputOf(const std::vector<std::string>& arguments, PhraseReader& reader) {
  const auto execution = VorlakenRecoveryToolV1::execute(arguments, reader);
  if (execution.exitCode() != 0) {
    const auto& message = execution.standardError();
    throw std::runtime_error(arguments.front() + " of the seed package failed: " +
                             std::string(message.begin(), message.end()));
  }
  return execution.standardOutput();
}

// The inspection has to come first, because the export needs a selection code and takes it from
// the first snapshot in the inspection's JSON. The export writes into the scratch directory, and
// only the document it prints becomes a seed.
void writeBridgeSeeds(SeedWriter& seeds, const testkit::TestPackage& package,
                      const std::filesystem::path& scratch) {
  PhraseReader reader(*package.recoveryKeyPhrase);
  const auto packagePath = package.packageURL.string();
  const auto inspection =
      standardOutputOf({"inspect", packagePath, "--recovery-key", "--credential-stdin"}, reader);
  seeds.add("recovery_tool_documents", "inspection", inspection);
  const auto snapshot = nlohmann::json::parse(inspection).at("snapshots").at(0);
  const auto exported = standardOutputOf(
      {"export", packagePath, "--snapshot", snapshot.at("selectionCode").get<std::string>(),
       "--destination", (scratch / "exported").string(), "--recovery-key", "--credential-stdin"},
      reader);
  seeds.add("recovery_tool_documents", "export", exported);
  constexpr auto lastCode = RecoveryToolErrorCode::compatibilityVerificationFailed;
  // Walks the numeric error codes from 0 up to and including lastCode, so it depends on the codes
  // being consecutive. A code added behind lastCode gets no seed until that constant is moved. The
  // counter is eight bits wide, so the loop ends only while the last code is below 255.
  for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(lastCode); ++code) {
    const auto message = VorlakenRecoveryToolV1::message(static_cast<RecoveryToolErrorCode>(code));
    seeds.add("recovery_tool_documents", "message-" + std::to_string(code), bytesOf(message));
  }
  seeds.add("recovery_tool_documents", "operation-failed",
            bytesOf(VorlakenRecoveryToolV1::operationFailedMessage));
}

// Key-management records, written by the module's own seals and encoders with fixed keys,
// identifiers and random bytes, so that every run writes the same seeds.
VorlakenRandomBytesFunction fixedRandomBytes(std::uint8_t first) {
  // The returned function keeps no position: each call starts again at first, and two requests of
  // the same length get identical bytes. That makes the seeds repeatable and is suitable only for
  // fixed test material, since salts and nonces need fresh bytes in real use.
  return [first](std::size_t count) {
    const auto bytes = testkit::sequentialBytes(first, count);
    return SecretBytes(bytes.begin(), bytes.end());
  };
}

// Identifiers and keys have separate helpers because their lengths come from different constants.
// Callers pick different first bytes to keep the values in one seed apart, for example 0x20 to
// 0x23 for the four unlock envelopes.
Bytes identifierBytes(std::uint8_t first) {
  return testkit::sequentialBytes(first, VorlakenLocalKeyIdentifier::byteCount);
}

Bytes keyBytes(std::uint8_t first) {
  return testkit::sequentialBytes(first, VorlakenSecretKeyStorage::keyByteCount);
}

void writeAttemptRecordSeeds(SeedWriter& seeds) {
  using Record = VorlakenLocalAttemptRecordV1;
  const Bytes pending = identifierBytes(0x70);
  // The cases cover both states of the optional identifier and the ends of the ranges: a first
  // field from 0 up to the largest 64-bit value, and a boot session text from one character up to
  // the longest that is allowed.
  const std::vector<std::pair<std::string, Record>> records{
      {"pending", Record{0, pending, 0, 1700000000000, 86400000, "boot-session-1"}},
      {"delayed", Record{6, std::nullopt, 5000, 1700000000000, 86400000, "boot-session-1"}},
      {"delayed-and-pending", Record{13, pending, 900000, 1700000000000, 1, "b"}},
      {"saturated", Record{std::numeric_limits<std::uint64_t>::max(), std::nullopt, 900000, 0, 0,
                           std::string(Record::maximumBootSessionIdentifierByteCount, 'x')}},
  };
  for (const auto& [name, record] : records) {
    seeds.add("local_attempt_record_v1", name, VorlakenLocalAttemptRecordV1Codec::encode(record));
  }
}

// One unlock factor with everything needed to seal and reopen its envelope. The credential is text
// for the passphrase and the app code, and key bytes for the other two. The envelope starts empty
// and is filled in by the sealing loop.
struct UnlockSlotSeed {
  VorlakenLocalUnlockFactorV1 factor;
  Bytes envelopeIdentifier;
  Bytes credential;
  Bytes envelope;
};

// Works in three steps that build on each other: it seals the local keys, then seals the master
// key once for each unlock factor, and finally combines the database key envelope with chosen
// unlock envelopes into access records. All of them share one library identifier and one master
// key, so the pieces belong together.
void writeLocalRecordSeeds(SeedWriter& seeds) {
  using Factor = VorlakenLocalUnlockFactorV1;
  namespace Unlock = VorlakenLocalUnlockEnvelopeV1Internal;
  const Bytes library = identifierBytes(0x10);
  const Bytes masterKeyBytes = keyBytes(0x40);
  const VorlakenLibraryMasterKeyHandle masterKey(masterKeyBytes);
  const Bytes deviceBindingKey = keyBytes(0x60);

  // One seal of each local key kind, opened by the opener of its kind (its selector byte names
  // the same kind twice).
  const std::string kindNames[] = {"database-key", "resource-key", "backup-package-master-key"};
  Bytes databaseKeyEnvelope;
  const Bytes databaseKeyIdentifier = identifierBytes(0x30);
  // The index ties three things together: the domain, its name in kindNames and the special role
  // of index 0 as the database key. A new or moved domain therefore needs the same change in
  // kindNames, or the lookup gives a wrong name or runs past the array.
  for (std::size_t index = 0; index < allLocalKeyEnvelopeDomains.size(); ++index) {
    const auto domain = allLocalKeyEnvelopeDomains[index];
    const Bytes keyIdentifier = index == 0 ? databaseKeyIdentifier : identifierBytes(0x31);
    const VorlakenLocalKeyEnvelopeContextV1 context{domain,
                                                    VorlakenLibraryDomainIdentifier(library),
                                                    VorlakenLocalKeyIdentifier(keyIdentifier)};
    const VorlakenSecretKeyStorage key(keyBytes(static_cast<std::uint8_t>(0x90 + index)));
    const auto envelope = VorlakenLocalKeyEnvelopeV1Internal::seal(
        key, *masterKey.storage(), context, domain, fixedRandomBytes(0xC0));
    // Equals index * count + index, so the same kind number stands in both places of a two-digit
    // number in base count. With three kinds the selectors are 0, 4 and 8; a value such as 1 would
    // pair two different kinds.
    const auto selector =
        static_cast<std::uint8_t>(index * (1 + allLocalKeyEnvelopeDomains.size()));
    seeds.addParts("local_key_envelope_v1", kindNames[index],
                   std::vector{concatenated({Bytes{selector}, library, keyIdentifier}),
                               masterKeyBytes, envelope});
    // The access records below need the envelope of the database key, sealed under the same
    // identifier that they state.
    if (index == 0) {
      databaseKeyEnvelope = envelope;
    }
  }

  // One unlock envelope of each factor; the passphrase one at the smallest Argon2id cost.
  const VorlakenLocalPassphraseKDFProfileV1 profile(
      VorlakenArgon2idParameters::minimumOperationsLimit,
      VorlakenArgon2idParameters::minimumMemoryLimitBytes);
  // The positions matter beyond this list: a slot's index is written as the first byte of its
  // seed, shifts the start of its random bytes from 0xD0 to 0xD3, and is how accessRecord is told
  // which slots to take.
  std::vector<UnlockSlotSeed> slots{
      {Factor::localPassphrase,
       identifierBytes(0x20),
       bytesOf("harbour lantern orbit velvet canyon maple"),
       {}},
      {Factor::deviceBoundAppCode, identifierBytes(0x21), bytesOf("27182818"), {}},
      {Factor::currentBiometryDeviceKey, identifierBytes(0x22), keyBytes(0x80), {}},
      {Factor::recoveryKey, identifierBytes(0x23), keyBytes(0xA0), {}},
  };
  for (std::size_t index = 0; index < slots.size(); ++index) {
    // A reference is needed here, because the envelope sealed below is stored in the slot and read
    // again by accessRecord. With a copy the access records would be built from empty envelopes.
    auto& slot = slots[index];
    const VorlakenLocalUnlockEnvelopeContextV1 context{
        VorlakenLibraryDomainIdentifier(library),
        VorlakenLocalKeyIdentifier(slot.envelopeIdentifier)};
    const auto random = fixedRandomBytes(static_cast<std::uint8_t>(0xD0 + index));
    // Each factor has its own seal with its own inputs: only the passphrase uses the cost profile,
    // and only the app code is combined with the device binding key. The seed still carries the
    // device binding key for all four, which keeps the parts in the same places.
    switch (slot.factor) {
      case Factor::localPassphrase:
        slot.envelope =
            Unlock::sealWithPassphrase(masterKey, slot.credential, profile, context, random);
        break;
      case Factor::deviceBoundAppCode:
        slot.envelope = Unlock::sealWithDeviceBoundAppCode(
            masterKey, slot.credential, VorlakenDeviceBindingKeyHandle(deviceBindingKey), context,
            random);
        break;
      case Factor::currentBiometryDeviceKey:
        slot.envelope = Unlock::sealWithBiometricDeviceKey(
            masterKey, VorlakenBiometricDeviceKeyHandle(slot.credential), context, random);
        break;
      case Factor::recoveryKey:
        slot.envelope = Unlock::sealWithRecoveryKey(
            masterKey, VorlakenRecoveryKeyHandle(slot.credential), context, random);
        break;
    }
    seeds.addParts("local_unlock_envelope_v1", std::string(rawValue(slot.factor)),
                   std::vector{concatenated({Bytes{static_cast<std::uint8_t>(index)}, library,
                                             slot.envelopeIdentifier}),
                               slot.credential, deviceBindingKey, slot.envelope});
  }

  // Builds an encoded access record from the slots at the given positions. It captures slots by
  // reference, so it must not be called before the loop above has sealed the envelopes. Each call
  // copies the chosen envelopes, so slots can be used in several records.
  const auto accessRecord = [&](std::initializer_list<std::size_t> chosen) {
    std::vector<VorlakenLocalLibraryUnlockSlotV1> unlockSlots;
    for (const auto index : chosen) {
      unlockSlots.push_back({slots[index].factor,
                             VorlakenLocalKeyIdentifier(slots[index].envelopeIdentifier),
                             slots[index].envelope});
    }
    return VorlakenLocalLibraryAccessRecordV1(VorlakenLibraryDomainIdentifier(library),
                                              VorlakenLocalKeyIdentifier(databaseKeyIdentifier),
                                              databaseKeyEnvelope, std::move(unlockSlots))
        .encoded();
  };
  const auto everySlot = accessRecord({0, 1, 2, 3});
  seeds.add("local_library_access_record_v1", "every-factor", everySlot);
  seeds.add("local_library_access_record_v1", "passphrase", accessRecord({0}));
  seeds.add("local_library_access_record_v1", "app-code-and-biometry", accessRecord({1, 2}));
  // The slots of another writer, in reverse order: the record sorts them again.
  auto reordered =
      VorlakenDeterministicCBOR::decode(everySlot, VorlakenLocalLibraryAccessRecordV1::limits);
  // Takes a copy of the decoded map, changes the array under key 5, where the unlock slots are,
  // and encodes the result again. Going through the CBOR value rather than the record class is
  // what lets the reversed order reach the output.
  auto map = *reordered.mapValue();
  auto slotValues = *map.at(5).arrayValue();
  std::reverse(slotValues.begin(), slotValues.end());
  // insert_or_assign replaces the existing entry; a plain insert would see that key 5 is taken and
  // leave the old order in place.
  map.insert_or_assign(5, VorlakenCBORValue::array(std::move(slotValues)));
  seeds.add("local_library_access_record_v1", "slots-reversed",
            VorlakenDeterministicCBOR::encode(VorlakenCBORValue::map(std::move(map)),
                                              VorlakenLocalLibraryAccessRecordV1::limits));
}

// A rotation store written by its own rotations: three generations, the first candidate retired.
// The records harness gets every record file; the store harness gets the files with the part
// header it reads (the directory, the identifier of the file's name).
void writeRotationSeeds(SeedWriter& seeds, const std::filesystem::path& scratch) {
  using Store = VorlakenKeyEnvelopeRotationStoreV1;
  using Internal = VorlakenKeyEnvelopeRotationStoreV1Internal;
  const auto target = VorlakenKeyEnvelopeRotationTargetV1::portableBackupPackageMasterKey;
  const Bytes slot = identifierBytes(0x5A);
  // The counter sits behind a shared pointer, so copies of the returned function continue one
  // sequence instead of each starting over. Starting at 0x01 yields the identifiers for 0x01, 0x02
  // and so on; the second store starts at 0x81, which leaves room for 128 values before the two
  // would meet.
  const auto sequentialIdentifiers = [](std::uint8_t first) {
    auto next = std::make_shared<std::uint8_t>(first);
    return [next] { return identifierBytes((*next)++); };
  };
  // The envelopes in these stores are filler bytes rather than sealed keys, so the callback
  // accepts whatever it is given.
  const auto acceptEnvelope = [](std::span<const std::uint8_t>) {};
  // Performs one rotation and returns the identifier of the activation it created, which the
  // caller passes as the expected tip of the next one. The span in expected only views the bytes
  // of tip, so tip has to stay unchanged until rotate returns.
  const auto rotateOnce = [&](const Store& store, const std::optional<Bytes>& tip,
                              std::uint8_t candidate) {
    std::optional<std::span<const std::uint8_t>> expected;
    if (tip) {
      expected = *tip;
    }
    // Parentheses select a length and a fill value. The length varies with the candidate: 0xC1 is
    // 193, which leaves 1 modulo 16, so its envelope is 41 bytes of 0xC1, while 0xC2 gives 42
    // bytes and 0xC3 gives 43.
    const Bytes envelope(40 + candidate % 16, candidate);
    return store.rotate(expected, identifierBytes(candidate), envelope, acceptEnvelope)
        .active.activationIdentifier;
  };

  const auto chain = Internal::make(scratch / "rotation", target, slot,
                                    VorlakenSystemCalls::posix(), sequentialIdentifiers(0x01));
  std::optional<Bytes> tip;
  // The first round passes an empty tip because the store has no activation yet; each later round
  // must name the activation that the previous one returned.
  for (const std::uint8_t candidate :
       {std::uint8_t{0xC1}, std::uint8_t{0xC2}, std::uint8_t{0xC3}}) {
    tip = rotateOnce(chain, tip, candidate);
  }
  // Comes after all three rotations, when candidate 0xC1 has been replaced twice and is no longer
  // the active one. The authorisation is obtained first and handed straight to retire.
  chain.retire(chain.authorizeRetirement(
      identifierBytes(0xC1),
      VorlakenKeyEnvelopeRetirementEvidenceV1::portableRestoreTestedAtDestination, acceptEnvelope));
  // A second chain of the same slot started elsewhere: beside the first, the store forks.
  const auto other = Internal::make(scratch / "rotation-other", target, slot,
                                    VorlakenSystemCalls::posix(), sequentialIdentifiers(0x81));
  rotateOnce(other, std::nullopt, 0xE1);

  // Does two jobs in one pass: it adds each record file as a seed of its own and returns the same
  // files as parts for the store harness. Each part is a directory number, the identifier decoded
  // from the file name and the file's bytes, so the file names must be hexadecimal.
  const auto recordParts = [&](const Store& store) {
    std::vector<Bytes> parts;
    const std::pair<const std::filesystem::path*, std::uint8_t> directories[] = {
        {&store.envelopeDirectoryURL(), 0},
        {&store.activationDirectoryURL(), 1},
        {&store.retirementDirectoryURL(), 2}};
    for (const auto& [directory, choice] : directories) {
      for (const auto& name : testkit::directoryNames(*directory)) {
        const auto bytes = readFile(*directory / name);
        const auto stem = std::filesystem::path(name).stem().string();
        seeds.add("key_envelope_rotation_records_v1", directory->filename().string() + "-" + stem,
                  bytes);
        parts.push_back(concatenated({Bytes{choice}, testkit::fromHex(stem), bytes}));
      }
    }
    return parts;
  };
  const Bytes context = concatenated({Bytes{1}, slot});
  auto chainParts = recordParts(chain);
  const auto pointer = readFile(chain.activePointerURL());
  // The context has to be the first part and goes in once, ahead of the records. The fork below
  // starts from a copy of this list and so inherits both the context and the active pointer.
  chainParts.insert(chainParts.begin(), context);
  // The pointer file has no identifier in its name, so a run of zero bytes of the same length
  // fills that place and keeps the layout equal for all parts. Here the parentheses give a length,
  // while Bytes{3} is a single byte with the value 3.
  chainParts.push_back(concatenated({Bytes{3}, Bytes(Store::identifierByteCount), pointer}));
  seeds.addParts("key_envelope_rotation_store_v1", "retired-chain", chainParts);
  auto forkParts = chainParts;
  const auto otherParts = recordParts(other);
  // Only the record files of the second store are added. Its active pointer is left out, so the
  // fork still has one pointer, the one of the first chain.
  forkParts.insert(forkParts.end(), otherParts.begin(), otherParts.end());
  seeds.addParts("key_envelope_rotation_store_v1", "fork", forkParts);
  // The context alone, without any file, stands for a store that has not been written to yet.
  seeds.addParts("key_envelope_rotation_store_v1", "empty", std::vector<Bytes>{context});

  const auto name = lowercaseHex(identifierBytes(0xC2));
  std::string shouted = name;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  seeds.add("key_envelope_rotation_records_v1", "file-name", bytesOf(name));
  // The same identifier in capitals differs from the seed before it only in letter case, which
  // puts the two spellings of a file name side by side in the corpus.
  seeds.add("key_envelope_rotation_records_v1", "file-name-upper-case", bytesOf(shouted));
}

}  // namespace

// Returns 0 when all seeds are written, 1 when any step throws and 2 for a wrong number of
// arguments. A failure does not undo anything: seeds written before it stay, and harnesses not yet
// reached keep their old files.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorlaken-write-fuzz-seeds <seed directory>\n";
    return 2;
  }
  try {
    // One writer is shared by all the steps below, since several of them write to the same
    // harness: deterministic_cbor gets seeds from both the package and the fixtures.
    SeedWriter seeds(argv[1]);
    // Declared before the package and in the same block, so it outlives every step that reads
    // package files again or needs room for an export or a rotation store.
    const fuzz::ScratchDirectory scratch;
    const auto package = testkit::writeTestPackage(nlohmann::json::parse(packageDescription),
                                                   scratch.path() / "seeds.vorlaken");
    writePackageSeeds(seeds, package, openPackage(package));
    writeFixtureSeeds(seeds);
    writeGrammarSeeds(seeds);
    writeBridgeSeeds(seeds, package, scratch.path());
    writeAttemptRecordSeeds(seeds);
    writeLocalRecordSeeds(seeds);
    writeRotationSeeds(seeds, scratch.path());
  } catch (const std::exception& error) {
    std::cerr << "vorlaken-write-fuzz-seeds: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
