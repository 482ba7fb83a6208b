#pragma once

// The lending of the package master key shared by the graph key service and the repacking, and
// their internal variants with test hooks: an observer that is shown every secret buffer a call
// held once it has been zeroed, and a fault point in the repacking. The public operations pass
// no hooks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <utility>

#include "VorlakenKeyManagement/backup_graph_key_service_v1.h"
#include "VorlakenKeyManagement/backup_pack_repack_service_v1.h"

namespace vorlaken::VorlakenBackupGraphKeyServiceV1 {

// Shown each secret buffer (a key copy, an unwrapped key, a plaintext) just after it was zeroed
// and before it is released. Must not throw.
using WipedSecretObserver = std::function<void(std::span<const std::uint8_t> wipedBytes)>;

// Zeroes `bytes` when it goes, and shows them to the observer.
class WipeWhenDone {
 public:
  WipeWhenDone(std::span<std::uint8_t> bytes, const WipedSecretObserver& observer) noexcept
      : bytes_(bytes), observer_(observer) {}
  WipeWhenDone(const WipeWhenDone&) = delete;
  WipeWhenDone& operator=(const WipeWhenDone&) = delete;
  ~WipeWhenDone() {
    VorlakenSecureMemory::wipe(bytes_);
    if (observer_) {
      observer_(bytes_);
    }
  }

 private:
  std::span<std::uint8_t> bytes_;
  const WipedSecretObserver& observer_;
};

// Copies the key out of the handle's storage under its lock (the lock is released at once),
// calls `operation` with the copy and zeroes the copy afterwards, whether `operation` returned or
// threw. Throws VorlakenKeyMaterialError.invalidated without calling `operation`.
template <typename Operation>
decltype(auto) lendPackageMasterKey(const VorlakenBackupPackageMasterKeyHandle& bpmk,
                                    const WipedSecretObserver& observer, Operation&& operation) {
  SecretKey32 copy = bpmk.copyKey();
  const WipeWhenDone wipe(copy.mutableBytes(), observer);
  return std::forward<Operation>(operation)(std::span<const std::uint8_t>(copy.bytes()));
}

// The entry of `descriptor` that holds `resource`: the first, in index order, with the resource's
// identifier, provided it sits at the ordinal the resource's first part names and has the
// resource's plaintext size and digest. Null otherwise, or for a resource without parts.
const VorlakenBackupPackEntryDescriptorV1* matchingPackEntry(
    const VorlakenBackupPackSegmentDescriptorV1& descriptor,
    const VorlakenBackupMediaResourceRecordV1& resource);

bool payloadKeyMatches(const VorlakenBackupPayloadKeyRecordV1& record,
                       std::span<const std::uint8_t> candidate,
                       std::span<const std::uint8_t> packageIdentifier,
                       std::span<const std::uint8_t> libraryDomainIdentifier,
                       const VorlakenBackupPackageMasterKeyHandle& bpmk,
                       const WipedSecretObserver& observer);

bool payloadKeyMaterialDiffers(const VorlakenBackupPayloadKeyRecordV1& first,
                               const VorlakenBackupPayloadKeyRecordV1& second,
                               std::span<const std::uint8_t> packageIdentifier,
                               std::span<const std::uint8_t> libraryDomainIdentifier,
                               const VorlakenBackupPackageMasterKeyHandle& bpmk,
                               const WipedSecretObserver& observer);

// The worker behind verifyPayloadResource and restorePayloadResource.
void processPayloadResource(const VorlakenBackupMediaResourceRecordV1& resource,
                            const VorlakenBackupPayloadKeyRecordV1& payloadKeyRecord,
                            const VorlakenBackupPackageV1& package,
                            std::span<const std::uint8_t> libraryDomainIdentifier,
                            const VorlakenBackupPackageMasterKeyHandle& bpmk,
                            const PlaintextConsumer& consumePlaintext,
                            const WipedSecretObserver& observer);

enum class VorlakenBackupPackRepackFaultPointV1 : std::uint8_t {
  wrappingFreshKey,  // as the fresh key is about to be wrapped
};

struct RepackTestHooks {
  WipedSecretObserver wipedSecret;
  // Called at each fault point; what it throws is that step's failure.
  std::function<void(VorlakenBackupPackRepackFaultPointV1)> faultInjector;
};

VorlakenBackupPackRepackCryptoOutputV1 repackSharedPayloadPack(
    const std::filesystem::path& sourcePackURL,
    const VorlakenBackupPayloadKeyRecordV1& sourcePayloadKey,
    std::span<const VorlakenBackupMediaResourceRecordV1> retainedResources,
    const std::filesystem::path& replacementPackURL,
    std::span<const std::uint8_t> replacementPackIdentifier,
    std::span<const std::uint8_t> replacementPayloadKeyIdentifier,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk,
    const FreshPayloadKeyProvider& freshKeyProvider, std::stop_token cancellation,
    const RepackTestHooks& hooks);

VorlakenBackupPackSegmentDescriptorV1 verifyStagedPayloadPack(
    const std::filesystem::path& url, const VorlakenBackupPayloadKeyRecordV1& payloadKey,
    std::span<const VorlakenBackupMediaResourceRecordV1> resources,
    std::span<const std::uint8_t> packageIdentifier,
    std::span<const std::uint8_t> libraryDomainIdentifier,
    const VorlakenBackupPackageMasterKeyHandle& bpmk, const WipedSecretObserver& observer);

}  // namespace vorlaken::VorlakenBackupGraphKeyServiceV1
