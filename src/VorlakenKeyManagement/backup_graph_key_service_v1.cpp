/*
 * Runs the manifest, graph and payload codecs for callers that hold a handle to the package master
 * key. The sealing, opening and wrapping operations lend a copy of the key to one codec call and
 * pass its result or exception on. The payload operations also unwrap payload keys under the lent
 * copy, to compare them or to decrypt a resource. Verifying and restoring share one worker, which
 * checks the key record against the resource, picks the chunk or the pack path and hands plaintext
 * to a consumer. The operations keep no state between calls.
 */
#include "VorlakenKeyManagement/backup_graph_key_service_v1.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_payload_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"

#include "backup_graph_key_service_v1_internal.h"

namespace vorlaken {

namespace Service = VorlakenBackupGraphKeyServiceV1;

namespace {

namespace Codec = VorlakenBackupManifestRecordCodecV1;
namespace Graph = VorlakenBackupGraphV1;
namespace Payload = VorlakenBackupPayloadV1;
using Handle = VorlakenBackupPackageMasterKeyHandle;
using KeyRecord = VorlakenBackupPayloadKeyRecordV1;
using Resource = VorlakenBackupMediaResourceRecordV1;
using Part = VorlakenBackupPayloadPartRecordV1;
using Bytes = std::span<const std::uint8_t>;
using Service::WipedSecretObserver;
using Service::WipeWhenDone;

[[noreturn]] void mismatch() {
  throw VorlakenBackupPayloadV1Error(VorlakenBackupPayloadV1ErrorCode::verificationFailed);
}

// The public operations observe nothing.
const WipedSecretObserver noObserver;

// Calls `codecOperation` with the lent key in place of the handle.
template <typename CodecOperation>
decltype(auto) forward(const Handle& bpmk, CodecOperation&& codecOperation) {
  // The key copy is zeroed before the result reaches the caller, so the operation must not return
  // anything that points into it. With the empty observer the zeroing still happens and only the
  // showing is skipped.
  return Service::lendPackageMasterKey(bpmk, noObserver,
                                       std::forward<CodecOperation>(codecOperation));
}

// Standalone chunks, read in ordinal order (stable among equal ordinals) and streamed to the
// consumer one at a time; the whole resource's size and digest are known only after the last.
void processChunks(const Resource& resource, const KeyRecord& keyRecord,
                   const VorlakenBackupPackageV1& package, Bytes libraryDomainIdentifier,
                   Bytes payloadKey, const Service::PlaintextConsumer& consumePlaintext,
                   const WipedSecretObserver& observer) {
  // A chunked resource needs a key bound to that very resource. The scope is tested too, since a
  // pack-scope record could carry the same identifier bytes.
  if (keyRecord.scope() != VorlakenBackupPayloadKeyScopeV1::resource ||
      keyRecord.boundIdentifier() != resource.identifier()) {
    mismatch();
  }
  const auto directory = package.directoryURL("objects");
  std::vector<const Part*> parts;
  parts.reserve(resource.parts().size());
  for (const Part& part : resource.parts()) {
    parts.push_back(&part);
  }
  // The order matters because the final digest covers the concatenated plaintext: parts listed
  // with ordinals 2, 0, 1 have to be hashed and delivered as 0, 1, 2.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part* a, const Part* b) { return a->ordinal() < b->ordinal(); });

  VorlakenSHA256::Hasher hasher;
  std::uint64_t total = 0;
  for (const Part* part : parts) {
    // These are the values the record promises, handed over for opening the chunk file. The frame
    // fields describe the file as stored, the plaintext fields what comes out of it. `ordinal` is
    // the artifact's ordinal here, a different field from the one sorted by.
    const VorlakenBackupResourceChunkDescriptorV1 descriptor{
        .identifier = part->artifactIdentifier(),
        .ordinal = part->artifactOrdinal(),
        .frameByteCount = part->artifactFileByteCount(),
        .plaintextByteCount = part->plaintextByteCount(),
        .plaintextSHA256 = part->plaintextSHA256(),
        .frameSHA256 = part->artifactFileSHA256(),
    };
    SecretBytes plaintext = Payload::openResourceChunk(
        directory / Payload::resourceChunkFileName(part->artifactIdentifier()), descriptor,
        package.header().packageIdentifier(), libraryDomainIdentifier, payloadKey);
    // Declared after `plaintext`, so it is destroyed first and zeroes the buffer while it still
    // exists. This happens at the end of each pass, also when the consumer throws, so a consumer
    // that needs the bytes after it returns must copy them.
    const WipeWhenDone wipe(plaintext, observer);
    // Written as a subtraction because `total + size` would wrap around. With `total` 10 below the
    // maximum, a chunk of 10 bytes is accepted and one of 11 is refused.
    if (plaintext.size() > std::numeric_limits<std::uint64_t>::max() - total) {
      mismatch();
    }
    total += plaintext.size();
    hasher.update(plaintext);
    consumePlaintext(plaintext);
  }
  // The consumer has received every chunk by now, so what it stored is provisional until the call
  // returns normally. This catches what opening single chunks can't show, such as a part left out
  // of the record: 100 and 50 bytes under a promised 225 add up to 150 and are refused.
  if (total != resource.plaintextByteCount() || hasher.finalize() != resource.plaintextSHA256()) {
    mismatch();
  }
}

// One entry of a pack segment, checked completely before the consumer sees it.
void processPackEntry(const Resource& resource, const KeyRecord& keyRecord,
                      const VorlakenBackupPackageV1& package, Bytes libraryDomainIdentifier,
                      Bytes payloadKey, const Service::PlaintextConsumer& consumePlaintext,
                      const WipedSecretObserver& observer) {
  const auto& parts = resource.parts();
  // The size is tested first so that front() is not called on an empty list. The key is bound to
  // the segment here and not to the resource, because one pack key serves the several resources
  // stored in that segment.
  if (parts.size() != 1 || keyRecord.scope() != VorlakenBackupPayloadKeyScopeV1::pack ||
      keyRecord.boundIdentifier() != parts.front().artifactIdentifier()) {
    mismatch();
  }
  const Part& part = parts.front();
  const auto& packageIdentifier = package.header().packageIdentifier();
  const auto file =
      package.directoryURL("packs") / Payload::packSegmentFileName(part.artifactIdentifier());
  const auto descriptor =
      Payload::inspectPackSegment(file, packageIdentifier, libraryDomainIdentifier, payloadKey);
  // The file was found by a name built from the identifier, and a name can end up on another file,
  // so the segment's own identifier has to agree.
  if (descriptor.identifier != part.artifactIdentifier()) {
    mismatch();
  }
  // The entry itself is not needed, as openPackEntry finds it again by the resource's identifier.
  // The match adds what that call isn't told: the ordinal, size and digest the resource expects.
  if (Service::matchingPackEntry(descriptor, resource) == nullptr) {
    mismatch();
  }
  SecretBytes plaintext = Payload::openPackEntry(resource.identifier(), file, packageIdentifier,
                                                 libraryDomainIdentifier, payloadKey);
  const WipeWhenDone wipe(plaintext, observer);
  // matchingPackEntry compared what the descriptor says about the entry; this compares the bytes
  // actually decrypted. A wrong length is refused without hashing.
  if (plaintext.size() != resource.plaintextByteCount() ||
      VorlakenSHA256::digest(plaintext) != resource.plaintextSHA256()) {
    mismatch();
  }
  consumePlaintext(plaintext);
}

}  // namespace

const VorlakenBackupPackEntryDescriptorV1* Service::matchingPackEntry(
    const VorlakenBackupPackSegmentDescriptorV1& descriptor, const Resource& resource) {
  if (resource.parts().empty()) {
    return nullptr;
  }
  const Part& part = resource.parts().front();
  // The identifier alone selects the entry. If that one then fails on ordinal, size or digest, a
  // later entry with the same identifier is not tried.
  const auto entry = std::find_if(descriptor.entries.begin(), descriptor.entries.end(),
                                  [&](const VorlakenBackupPackEntryDescriptorV1& e) {
                                    return e.identifier == resource.identifier();
                                  });
  // The end test has to stay first, as the other operands dereference the iterator. A resource
  // that names ordinal 0 for an entry stored at ordinal 1 gets null even if size and digest agree.
  if (entry == descriptor.entries.end() || entry->ordinal != part.artifactOrdinal() ||
      entry->plaintextByteCount != resource.plaintextByteCount() ||
      entry->plaintextSHA256 != resource.plaintextSHA256()) {
    return nullptr;
  }
  // Points into `descriptor.entries`, so the caller must keep the descriptor alive and unchanged
  // while using it.
  return &*entry;
}

// The payload key is the caller's buffer: it is not zeroed here, unlike the lent copy of the
// master key.
VorlakenBackupPayloadKeyRecordV1 Service::wrapPayloadKey(Bytes payloadKey, Bytes keyIdentifier,
                                                         VorlakenBackupPayloadKeyScopeV1 scope,
                                                         Bytes boundIdentifier,
                                                         Bytes packageIdentifier,
                                                         Bytes libraryDomainIdentifier,
                                                         const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Codec::wrapPayloadKey(payloadKey, keyIdentifier, scope, boundIdentifier,
                                 packageIdentifier, libraryDomainIdentifier, key);
  });
}

VorlakenBackupManifestSemanticSummaryV1 Service::validateAndSummarize(
    std::span<const VorlakenBackupManifestRecordV1> records, Bytes packageIdentifier,
    Bytes libraryDomainIdentifier, const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Codec::validateAndSummarize(records, packageIdentifier, libraryDomainIdentifier, key);
  });
}

VorlakenBackupSealedManifestSectionV1 Service::sealManifestSection(
    const VorlakenBackupManifestSectionV1& section, Bytes packageIdentifier, const Handle& bpmk) {
  return forward(
      bpmk, [&](Bytes key) { return Graph::sealManifestSection(section, packageIdentifier, key); });
}

VorlakenBackupManifestSectionV1 Service::openManifestSection(
    Bytes frame, const VorlakenBackupManifestSectionReferenceV1& expected, Bytes manifestIdentifier,
    Bytes packageIdentifier, Bytes libraryDomainIdentifier, const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Graph::openManifestSection(frame, expected, manifestIdentifier, packageIdentifier,
                                      libraryDomainIdentifier, key);
  });
}

VorlakenBackupSealedGraphArtifactV1 Service::sealManifestRoot(
    const VorlakenBackupManifestRootV1& root, Bytes packageIdentifier, const Handle& bpmk) {
  return forward(bpmk,
                 [&](Bytes key) { return Graph::sealManifestRoot(root, packageIdentifier, key); });
}

VorlakenBackupManifestRootV1 Service::openManifestRoot(
    Bytes frame, const VorlakenBackupArtifactReferenceV1& expected, Bytes packageIdentifier,
    Bytes libraryDomainIdentifier, const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Graph::openManifestRoot(frame, expected, packageIdentifier, libraryDomainIdentifier,
                                   key);
  });
}

VorlakenBackupSealedGraphArtifactV1 Service::sealSnapshot(const VorlakenBackupSnapshotV1& snapshot,
                                                          Bytes packageIdentifier,
                                                          const Handle& bpmk) {
  return forward(bpmk,
                 [&](Bytes key) { return Graph::sealSnapshot(snapshot, packageIdentifier, key); });
}

VorlakenBackupSnapshotV1 Service::openSnapshot(Bytes frame,
                                               const VorlakenBackupArtifactReferenceV1& expected,
                                               Bytes packageIdentifier,
                                               Bytes libraryDomainIdentifier, const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Graph::openSnapshot(frame, expected, packageIdentifier, libraryDomainIdentifier, key);
  });
}

VorlakenBackupSealedGraphArtifactV1 Service::sealCommit(const VorlakenBackupCommitV1& commit,
                                                        Bytes packageIdentifier,
                                                        const Handle& bpmk) {
  return forward(bpmk,
                 [&](Bytes key) { return Graph::sealCommit(commit, packageIdentifier, key); });
}

VorlakenBackupCommitV1 Service::openCommit(Bytes frame,
                                           const VorlakenBackupArtifactReferenceV1& expected,
                                           Bytes packageIdentifier, Bytes libraryDomainIdentifier,
                                           const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Graph::openCommit(frame, expected, packageIdentifier, libraryDomainIdentifier, key);
  });
}

// For a frame of which only the identifier is known, where openCommit wants a full reference. The
// result carries the commit's reference, which can serve later calls.
VorlakenAuthenticatedBackupCommitV1 Service::openDiscoveredCommit(Bytes frame, Bytes identifier,
                                                                  Bytes packageIdentifier,
                                                                  Bytes libraryDomainIdentifier,
                                                                  const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Graph::openDiscoveredCommit(frame, identifier, packageIdentifier,
                                       libraryDomainIdentifier, key);
  });
}

VorlakenBackupSealedGraphArtifactV1 Service::sealHead(const VorlakenBackupHeadV1& head,
                                                      Bytes packageIdentifier, const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) { return Graph::sealHead(head, packageIdentifier, key); });
}

VorlakenBackupHeadV1 Service::openHead(Bytes frame,
                                       const VorlakenBackupArtifactReferenceV1& expected,
                                       Bytes packageIdentifier, Bytes libraryDomainIdentifier,
                                       const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Graph::openHead(frame, expected, packageIdentifier, libraryDomainIdentifier, key);
  });
}

VorlakenAuthenticatedBackupHeadV1 Service::openDiscoveredHead(Bytes frame, Bytes identifier,
                                                              Bytes packageIdentifier,
                                                              Bytes libraryDomainIdentifier,
                                                              const Handle& bpmk) {
  return forward(bpmk, [&](Bytes key) {
    return Graph::openDiscoveredHead(frame, identifier, packageIdentifier, libraryDomainIdentifier,
                                     key);
  });
}

// Unwraps the record under the lent master key and compares the result with the candidate. A
// record that does not open throws the codec's error, so false means that it opened and the
// candidate differs from its key in bytes or length.
bool Service::payloadKeyMatches(const KeyRecord& record, Bytes candidate, Bytes packageIdentifier,
                                Bytes libraryDomainIdentifier, const Handle& bpmk,
                                const WipedSecretObserver& observer) {
  return lendPackageMasterKey(bpmk, observer, [&](Bytes key) {
    SecretKey32 unwrapped =
        Codec::unwrapPayloadKey(record, packageIdentifier, libraryDomainIdentifier, key);
    const WipeWhenDone wipe(unwrapped.mutableBytes(), observer);
    return VorlakenSecureMemory::equal(unwrapped.bytes(), candidate);
  });
}

bool Service::payloadKeyMatches(const KeyRecord& record, Bytes candidate, Bytes packageIdentifier,
                                Bytes libraryDomainIdentifier, const Handle& bpmk) {
  return payloadKeyMatches(record, candidate, packageIdentifier, libraryDomainIdentifier, bpmk,
                           noObserver);
}

bool Service::payloadKeyMaterialDiffers(const KeyRecord& first, const KeyRecord& second,
                                        Bytes packageIdentifier, Bytes libraryDomainIdentifier,
                                        const Handle& bpmk, const WipedSecretObserver& observer) {
  return lendPackageMasterKey(bpmk, observer, [&](Bytes key) {
    SecretKey32 firstKey =
        Codec::unwrapPayloadKey(first, packageIdentifier, libraryDomainIdentifier, key);
    // Set up before the second unwrapping, so that the first key is zeroed even if the second
    // record fails to open.
    const WipeWhenDone wipeFirst(firstKey.mutableBytes(), observer);
    SecretKey32 secondKey =
        Codec::unwrapPayloadKey(second, packageIdentifier, libraryDomainIdentifier, key);
    const WipeWhenDone wipeSecond(secondKey.mutableBytes(), observer);
    // Compares the key bytes and not the records: two records with different identifiers that wrap
    // the same key give false.
    return !VorlakenSecureMemory::equal(firstKey.bytes(), secondKey.bytes());
  });
}

bool Service::payloadKeyMaterialDiffers(const KeyRecord& first, const KeyRecord& second,
                                        Bytes packageIdentifier, Bytes libraryDomainIdentifier,
                                        const Handle& bpmk) {
  return payloadKeyMaterialDiffers(first, second, packageIdentifier, libraryDomainIdentifier, bpmk,
                                   noObserver);
}

void Service::processPayloadResource(const Resource& resource, const KeyRecord& payloadKeyRecord,
                                     const VorlakenBackupPackageV1& package,
                                     Bytes libraryDomainIdentifier, const Handle& bpmk,
                                     const PlaintextConsumer& consumePlaintext,
                                     const WipedSecretObserver& observer) {
  lendPackageMasterKey(bpmk, observer, [&](Bytes key) {
    // Unwrapping comes before the checks on the resource, so a record that does not open is
    // reported with the codec's own error even if it also belongs to another resource.
    SecretKey32 payloadKey = Codec::unwrapPayloadKey(
        payloadKeyRecord, package.header().packageIdentifier(), libraryDomainIdentifier, key);
    const WipeWhenDone wipe(payloadKey.mutableBytes(), observer);
    if (payloadKeyRecord.identifier() != resource.payloadKeyIdentifier()) {
      mismatch();
    }
    const auto& parts = resource.parts();
    // Has to precede front() below. A resource without parts is refused, not treated as empty
    // content.
    if (parts.empty()) {
      mismatch();
    }
    const auto container = parts.front().container();
    // The first part decides the path for the whole resource, so a mixture of container kinds has
    // to be refused before the choice is made.
    if (std::any_of(parts.begin(), parts.end(),
                    [&](const Part& part) { return part.container() != container; })) {
      mismatch();
    }
    // Any kind other than chunk takes the pack path, which then insists on a single part and a
    // pack-scope key.
    if (container == VorlakenBackupPayloadContainerKindV1::chunk) {
      processChunks(resource, payloadKeyRecord, package, libraryDomainIdentifier,
                    payloadKey.bytes(), consumePlaintext, observer);
    } else {
      processPackEntry(resource, payloadKeyRecord, package, libraryDomainIdentifier,
                       payloadKey.bytes(), consumePlaintext, observer);
    }
  });
}

// Decrypts and checks everything a restore would, with a consumer that drops the bytes.
void Service::verifyPayloadResource(const Resource& resource, const KeyRecord& payloadKeyRecord,
                                    const VorlakenBackupPackageV1& package,
                                    Bytes libraryDomainIdentifier, const Handle& bpmk) {
  processPayloadResource(
      resource, payloadKeyRecord, package, libraryDomainIdentifier, bpmk, [](Bytes) {}, noObserver);
}

// When this throws for a chunked resource, the consumer may already have received data. For a pack
// entry a failed check comes before the consumer's single call.
void Service::restorePayloadResource(const Resource& resource, const KeyRecord& payloadKeyRecord,
                                     const VorlakenBackupPackageV1& package,
                                     Bytes libraryDomainIdentifier, const Handle& bpmk,
                                     const PlaintextConsumer& consumePlaintext) {
  processPayloadResource(resource, payloadKeyRecord, package, libraryDomainIdentifier, bpmk,
                         consumePlaintext, noObserver);
}

}  // namespace vorlaken
