/*
 * Rewrites a shared pack segment so that only chosen resources remain, under a fresh payload key,
 * and checks a written segment against the records that will point at it. A repack refuses a bad
 * plan first, then unwraps the source key, obtains the fresh key, inspects the source, decrypts
 * and checks the kept entries, wraps the fresh key, and writes the replacement last. Each stage
 * turns its failures into one error code, so the code tells the caller how far the call got. Keys
 * and plaintexts sit in guards that wipe them on return and on throw alike.
 */
#include "VorlakenKeyManagement/backup_pack_repack_service_v1.h"

#include <algorithm>
#include <set>
#include <vector>

#include "VorlakenCryptoPrimitives/backup_manifest_record_codec_v1.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenKeyManagement/task_cancellation.h"

#include "backup_graph_key_service_v1_internal.h"

namespace vorlaken {

// Returns string literals, so the pointer stays valid for the life of the program. The switch has
// no default; a value outside the enumerators falls through to the bare type name after it.
const char* VorlakenBackupPackRepackError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::authenticationUnavailable:
      return "VorlakenBackupPackRepackError.authenticationUnavailable";
    case Code::invalidPlan:
      return "VorlakenBackupPackRepackError.invalidPlan";
    case Code::sourceVerificationFailed:
      return "VorlakenBackupPackRepackError.sourceVerificationFailed";
    case Code::freshKeyUnavailable:
      return "VorlakenBackupPackRepackError.freshKeyUnavailable";
    case Code::stageWriteFailed:
      return "VorlakenBackupPackRepackError.stageWriteFailed";
  }
  return "VorlakenBackupPackRepackError";
}

namespace Service = VorlakenBackupGraphKeyServiceV1;

namespace {

namespace fs = std::filesystem;
namespace Codec = VorlakenBackupManifestRecordCodecV1;
namespace Payload = VorlakenBackupPayloadV1;
using Handle = VorlakenBackupPackageMasterKeyHandle;
using KeyRecord = VorlakenBackupPayloadKeyRecordV1;
using Resource = VorlakenBackupMediaResourceRecordV1;
using Descriptor = VorlakenBackupPackSegmentDescriptorV1;
using Error = VorlakenBackupPackRepackError;
using Code = VorlakenBackupPackRepackErrorCode;
using Bytes = std::span<const std::uint8_t>;
using Service::WipedSecretObserver;
using Service::WipeWhenDone;

// Exact length required of the identifiers that arrive as raw spans: 15 or 17 bytes make the plan
// invalid.
constexpr std::size_t identifierByteCount = 16;

// Being noreturn, it can end a catch block in a function that returns a value without a return
// statement after it.
[[noreturn]] void fail(Code code) { throw Error(code); }

// The four-iterator form of std::equal treats spans of different length as unequal instead of
// reading past the shorter one. It is used for identifiers; key bytes are compared with
// VorlakenSecureMemory::equal.
bool sameBytes(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A path that can name a file: not empty, and not ending in a separator.
bool namesFile(const fs::path& path) { return !path.empty() && path.has_filename(); }

// The plan checks common to a repack and to the verification of a staged segment: 1 to 32
// resources with distinct identifiers, each stored as one pack part of the segment that
// `keyRecord` is bound to, under that key.
void requireResourcesOfSegment(std::span<const Resource> resources, const KeyRecord& keyRecord) {
  if (resources.empty() || resources.size() > Service::maximumRepackedResourceCount) {
    fail(Code::invalidPlan);
  }
  std::set<std::vector<std::uint8_t>> identifiers;
  for (const Resource& resource : resources) {
    // insert reports false in second when the identifier is already present, so a plan of 0x01,
    // 0x02, 0x01 fails at its third resource even though the duplicates are not adjacent.
    if (!identifiers.insert(resource.identifier()).second) {
      fail(Code::invalidPlan);
    }
  }
  for (const Resource& resource : resources) {
    // The size test must stay ahead of the front() calls: short-circuiting keeps them from running
    // on a resource without parts.
    if (resource.payloadKeyIdentifier() != keyRecord.identifier() || resource.parts().size() != 1 ||
        resource.parts().front().container() != VorlakenBackupPayloadContainerKindV1::pack ||
        resource.parts().front().artifactIdentifier() != keyRecord.boundIdentifier()) {
      fail(Code::invalidPlan);
    }
  }
}

// The package master key, copied once for the whole call; an invalidated handle is
// authenticationUnavailable.
SecretKey32 copyMasterKey(const Handle& bpmk) {
  // Callers test isValid() first, but the handle may be invalidated between that test and this
  // copy, so the copy reports the same code. Other exception types pass through unchanged.
  try {
    return bpmk.copyKey();
  } catch (const VorlakenKeyMaterialError&) {
    fail(Code::authenticationUnavailable);
  }
}

// The kept entries' plaintexts, which the pack writer takes as plain byte vectors: zeroed (and
// shown to the observer) when this goes, whether the segment was written or not.
class RetainedEntries {
 public:
  // Keeps a reference to the observer, which therefore has to outlive this object.
  explicit RetainedEntries(const WipedSecretObserver& observer) : observer_(observer) {}
  // A copy would be a second set of plaintexts in memory.
  RetainedEntries(const RetainedEntries&) = delete;
  RetainedEntries& operator=(const RetainedEntries&) = delete;
  ~RetainedEntries() {
    for (auto& entry : entries_) {
      // The wipe comes before the observer call, so the observer sees the buffer as it is left,
      // not the secret.
      VorlakenSecureMemory::wipe(entry.plaintext);
      if (observer_) {
        observer_(entry.plaintext);
      }
    }
  }

  // Called once with the final count before the first add, so that the outer vector does not
  // reallocate while it holds plaintexts.
  void reserve(std::size_t count) { entries_.reserve(count); }
  // The entry's vector is allocated once at its final size, so it never leaves a copy behind.
  void add(const std::vector<std::uint8_t>& identifier, const SecretBytes& plaintext) {
    entries_.push_back({identifier, std::vector<std::uint8_t>(plaintext.begin(), plaintext.end())});
  }
  // The view is valid until the next add or the end of this object.
  std::span<const VorlakenBackupPackEntryInputV1> entries() const noexcept { return entries_; }

 private:
  std::vector<VorlakenBackupPackEntryInputV1> entries_;
  const WipedSecretObserver& observer_;
};

// Reads and checks every kept entry, in ascending order of resource identifier.
void readRetainedEntries(std::span<const Resource> retainedResources, const Descriptor& source,
                         const fs::path& sourcePackURL, Bytes packageIdentifier,
                         Bytes libraryDomainIdentifier, Bytes sourceKey,
                         const std::stop_token& cancellation, const WipedSecretObserver& observer,
                         RetainedEntries& retained) {
  // Pointers into the caller's span are sorted instead of the records, which leaves the caller's
  // order untouched and copies no record.
  std::vector<const Resource*> ordered;
  ordered.reserve(retainedResources.size());
  for (const Resource& resource : retainedResources) {
    ordered.push_back(&resource);
  }
  // Identifiers compare byte by byte, so resources given as 0x03, 0x01 are read and handed to the
  // writer as 0x01, 0x03. The caller's order has no influence on the order of the writer's input.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Resource* a, const Resource* b) {
    return a->identifier() < b->identifier();
  });
  retained.reserve(ordered.size());
  for (const Resource* resource : ordered) {
    // Checked ahead of each entry, so a stop requested before the call means that no entry is
    // decrypted.
    checkCancellation(cancellation);
    const auto* entry = Service::matchingPackEntry(source, *resource);
    // Without a matching entry the record and the segment disagree, and the call ends before this
    // resource is decrypted.
    if (entry == nullptr) {
      fail(Code::sourceVerificationFailed);
    }
    SecretBytes plaintext =
        Payload::openPackEntry(resource->identifier(), sourcePackURL, packageIdentifier,
                               libraryDomainIdentifier, sourceKey);
    // Declared directly after the plaintext, so it also runs when a check below throws, and before
    // the plaintext's own destructor.
    const WipeWhenDone wipe(plaintext, observer);
    // The decrypted bytes are tested against both sides: their length against the segment's
    // descriptor, their digest against the resource record.
    if (plaintext.size() != entry->plaintextByteCount ||
        VorlakenSHA256::digest(plaintext) != resource->plaintextSHA256()) {
      fail(Code::sourceVerificationFailed);
    }
    retained.add(resource->identifier(), plaintext);
  }
  // Catches a stop requested while the last entry was being read. It is the last check of the
  // call: once wrapping starts, a stop request no longer has an effect.
  checkCancellation(cancellation);
}

}  // namespace

VorlakenBackupPackRepackCryptoOutputV1 Service::repackSharedPayloadPack(
    const fs::path& sourcePackURL, const KeyRecord& sourcePayloadKey,
    std::span<const Resource> retainedResources, const fs::path& replacementPackURL,
    Bytes replacementPackIdentifier, Bytes replacementPayloadKeyIdentifier, Bytes packageIdentifier,
    Bytes libraryDomainIdentifier, const Handle& bpmk,
    const FreshPayloadKeyProvider& freshKeyProvider, std::stop_token cancellation,
    const RepackTestHooks& hooks) {
  // Comes before the plan checks, so an invalid handle combined with a bad plan is reported as
  // authenticationUnavailable.
  if (!bpmk.isValid()) {
    fail(Code::authenticationUnavailable);
  }
  if (!namesFile(sourcePackURL) || !namesFile(replacementPackURL)) {
    fail(Code::invalidPlan);
  }
  for (const Bytes identifier : {packageIdentifier, libraryDomainIdentifier,
                                 replacementPackIdentifier, replacementPayloadKeyIdentifier}) {
    if (identifier.size() != identifierByteCount) {
      fail(Code::invalidPlan);
    }
  }
  // The replacement needs a segment identifier and a key identifier of its own: neither may repeat
  // its counterpart in the source, and the two may not be equal to each other.
  if (sameBytes(replacementPackIdentifier, sourcePayloadKey.boundIdentifier()) ||
      sameBytes(replacementPayloadKeyIdentifier, sourcePayloadKey.identifier()) ||
      sameBytes(replacementPackIdentifier, replacementPayloadKeyIdentifier)) {
    fail(Code::invalidPlan);
  }
  if (sourcePayloadKey.scope() != VorlakenBackupPayloadKeyScopeV1::pack) {
    fail(Code::invalidPlan);
  }
  requireResourcesOfSegment(retainedResources, sourcePayloadKey);

  SecretKey32 masterKey = copyMasterKey(bpmk);
  const WipeWhenDone wipeMasterKey(masterKey.mutableBytes(), hooks.wipedSecret);
  // Declared outside the try block because the later stages need it; the guard follows once the
  // unwrapped key has been assigned.
  SecretKey32 sourceKey;
  try {
    sourceKey = Codec::unwrapPayloadKey(sourcePayloadKey, packageIdentifier,
                                        libraryDomainIdentifier, masterKey.bytes());
  } catch (...) {
    fail(Code::sourceVerificationFailed);
  }
  const WipeWhenDone wipeSourceKey(sourceKey.mutableBytes(), hooks.wipedSecret);
  SecretBytes freshKey;
  // Whatever the provider throws becomes freshKeyUnavailable, so its own exception types do not
  // reach the caller.
  try {
    freshKey = freshKeyProvider();
  } catch (...) {
    fail(Code::freshKeyUnavailable);
  }
  const WipeWhenDone wipeFreshKey(freshKey, hooks.wipedSecret);
  // The length is tested first, so the comparison with the source key sees only keys of the
  // expected length. Reusing the source key would leave the replacement readable to holders of the
  // old key.
  if (freshKey.size() != Codec::payloadKeyByteCount ||
      VorlakenSecureMemory::equal(freshKey, sourceKey.bytes())) {
    fail(Code::freshKeyUnavailable);
  }

  Descriptor source;
  try {
    source = Payload::inspectPackSegment(sourcePackURL, packageIdentifier, libraryDomainIdentifier,
                                         sourceKey.bytes());
  } catch (...) {
    fail(Code::sourceVerificationFailed);
  }
  // Ties the file to the key record: a segment that opens under this key but carries another
  // identifier is refused.
  if (source.identifier != sourcePayloadKey.boundIdentifier()) {
    fail(Code::sourceVerificationFailed);
  }

  // Lives until the function returns, because the writer reads the plaintexts through a view of
  // it.
  RetainedEntries retained(hooks.wipedSecret);
  // Cancellation and errors that already carry a code leave unchanged; anything else, such as a
  // failure to open an entry, becomes sourceVerificationFailed. The catch-all must stay last.
  try {
    readRetainedEntries(retainedResources, source, sourcePackURL, packageIdentifier,
                        libraryDomainIdentifier, sourceKey.bytes(), cancellation, hooks.wipedSecret,
                        retained);
  } catch (const VorlakenTaskCancellationError&) {
    throw;
  } catch (const Error&) {
    throw;
  } catch (...) {
    fail(Code::sourceVerificationFailed);
  }

  // The fresh key is wrapped before the segment is written: a segment whose key could not be
  // wrapped would be unreadable for good, so on failure nothing may be on disk.
  KeyRecord replacementPayloadKey = [&] {
    try {
      // Runs inside the try block, so an injected exception takes the same path as a real wrapping
      // failure.
      if (hooks.faultInjector) {
        hooks.faultInjector(VorlakenBackupPackRepackFaultPointV1::wrappingFreshKey);
      }
      // The record is bound to the replacement segment, the package and the library, the same
      // values the segment is written with below.
      return Codec::wrapPayloadKey(freshKey, replacementPayloadKeyIdentifier,
                                   VorlakenBackupPayloadKeyScopeV1::pack, replacementPackIdentifier,
                                   packageIdentifier, libraryDomainIdentifier, masterKey.bytes());
    } catch (...) {
      fail(Code::authenticationUnavailable);
    }
  }();
  try {
    Descriptor written =
        Payload::writePackSegment(replacementPackURL, packageIdentifier, libraryDomainIdentifier,
                                  replacementPackIdentifier, freshKey, retained.entries());
    return {std::move(replacementPayloadKey), std::move(written)};
  } catch (...) {
    fail(Code::stageWriteFailed);
  }
}

// Runs without an observer and without a fault injector. The temporary hooks live until the inner
// call has returned, so references to them stay valid throughout.
VorlakenBackupPackRepackCryptoOutputV1 Service::repackSharedPayloadPack(
    const fs::path& sourcePackURL, const KeyRecord& sourcePayloadKey,
    std::span<const Resource> retainedResources, const fs::path& replacementPackURL,
    Bytes replacementPackIdentifier, Bytes replacementPayloadKeyIdentifier, Bytes packageIdentifier,
    Bytes libraryDomainIdentifier, const Handle& bpmk,
    const FreshPayloadKeyProvider& freshKeyProvider, std::stop_token cancellation) {
  return repackSharedPayloadPack(
      sourcePackURL, sourcePayloadKey, retainedResources, replacementPackURL,
      replacementPackIdentifier, replacementPayloadKeyIdentifier, packageIdentifier,
      libraryDomainIdentifier, bpmk, freshKeyProvider, std::move(cancellation), RepackTestHooks{});
}

// Mistakes in the arguments are invalidPlan and an unusable handle is authenticationUnavailable;
// from unwrapping the segment key onwards every failure is stageWriteFailed.
Descriptor Service::verifyStagedPayloadPack(const fs::path& url, const KeyRecord& payloadKey,
                                            std::span<const Resource> resources,
                                            Bytes packageIdentifier, Bytes libraryDomainIdentifier,
                                            const Handle& bpmk,
                                            const WipedSecretObserver& observer) {
  if (!bpmk.isValid()) {
    fail(Code::authenticationUnavailable);
  }
  if (!namesFile(url) || payloadKey.scope() != VorlakenBackupPayloadKeyScopeV1::pack ||
      packageIdentifier.size() != identifierByteCount ||
      libraryDomainIdentifier.size() != identifierByteCount) {
    fail(Code::invalidPlan);
  }
  requireResourcesOfSegment(resources, payloadKey);

  SecretKey32 masterKey = copyMasterKey(bpmk);
  const WipeWhenDone wipeMasterKey(masterKey.mutableBytes(), observer);
  // The master key is copied before this block, since the catch-all would turn its
  // authenticationUnavailable into stageWriteFailed.
  try {
    SecretKey32 segmentKey = Codec::unwrapPayloadKey(payloadKey, packageIdentifier,
                                                     libraryDomainIdentifier, masterKey.bytes());
    const WipeWhenDone wipeSegmentKey(segmentKey.mutableBytes(), observer);
    Descriptor descriptor = Payload::verifyPackSegment(url, packageIdentifier,
                                                       libraryDomainIdentifier, segmentKey.bytes());
    // Equal counts are needed as well as the matches below: with two entries and one resource,
    // that resource would match and the extra entry would go unnoticed.
    if (descriptor.identifier != payloadKey.boundIdentifier() ||
        descriptor.entries.size() != resources.size()) {
      fail(Code::stageWriteFailed);
    }
    // Distinct entries, distinct resources and equal counts together make the matching one to one,
    // so no entry is left without a record.
    std::set<std::vector<std::uint8_t>> identifiers;
    for (const auto& entry : descriptor.entries) {
      if (!identifiers.insert(entry.identifier).second) {
        fail(Code::stageWriteFailed);
      }
    }
    for (const Resource& resource : resources) {
      if (matchingPackEntry(descriptor, resource) == nullptr) {
        fail(Code::stageWriteFailed);
      }
    }
    return descriptor;
  } catch (...) {
    fail(Code::stageWriteFailed);
  }
}

// Passes an empty observer, so the keys are wiped without being reported.
Descriptor Service::verifyStagedPayloadPack(const fs::path& url, const KeyRecord& payloadKey,
                                            std::span<const Resource> resources,
                                            Bytes packageIdentifier, Bytes libraryDomainIdentifier,
                                            const Handle& bpmk) {
  return verifyStagedPayloadPack(url, payloadKey, resources, packageIdentifier,
                                 libraryDomainIdentifier, bpmk, WipedSecretObserver());
}

}  // namespace vorlaken
