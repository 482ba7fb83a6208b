#pragma once

// The rotation store's internal variants and steps, for this module's tests only: a store with
// injected file operations and identifier generator, a rotation that stops at a fault point, and
// the durable-write steps on their own. Production code uses the public interface.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"

#include "key_envelope_rotation_records_v1.h"

namespace vorlaken {

struct VorlakenKeyEnvelopeRotationStoreV1Internal {
  using Store = VorlakenKeyEnvelopeRotationStoreV1;
  using FaultPoint = VorlakenKeyEnvelopeRotationFaultPointV1;
  // Called when a rotation reaches each fault point; what it throws ends the rotation there, and
  // it may end the process there too.
  using FaultInjector = Store::FaultInjector;

  static Store make(const std::filesystem::path& rootURL,
                    VorlakenKeyEnvelopeRotationTargetV1 target,
                    std::span<const std::uint8_t> slotIdentifier,
                    const VorlakenSystemCalls& fileManager,
                    Store::RandomIdentifierFunction randomIdentifier) {
    return Store(rootURL, target, slotIdentifier, fileManager, std::move(randomIdentifier));
  }

  // Throws injectedFault(faultPoint) when the rotation reaches `faultPoint`.
  static VorlakenKeyEnvelopeRotationReceiptV1 rotate(
      const Store& store, std::optional<std::span<const std::uint8_t>> expected,
      std::span<const std::uint8_t> candidateIdentifier, std::span<const std::uint8_t> envelope,
      std::optional<FaultPoint> faultPoint, const Store::EnvelopeVerifier& verifyEnvelope) {
    return store.rotate(
        expected, candidateIdentifier, envelope,
        [faultPoint](FaultPoint point) {
          if (point == faultPoint) {
            throw VorlakenKeyEnvelopeRotationStoreV1Error::injectedFault(point);
          }
        },
        verifyEnvelope);
  }

  static VorlakenKeyEnvelopeRotationReceiptV1 rotate(
      const Store& store, std::optional<std::span<const std::uint8_t>> expected,
      std::span<const std::uint8_t> candidateIdentifier, std::span<const std::uint8_t> envelope,
      const FaultInjector& faultInjector, const Store::EnvelopeVerifier& verifyEnvelope) {
    return store.rotate(expected, candidateIdentifier, envelope, faultInjector, verifyEnvelope);
  }

  static std::vector<std::uint8_t> readBounded(const Store& store,
                                               const std::filesystem::path& url) {
    return store.readBounded(url);
  }
  static std::vector<std::filesystem::path> recordURLs(const Store& store,
                                                       const std::filesystem::path& directory) {
    return store.recordURLs(directory);
  }
  static void writeImmutable(const Store& store, std::span<const std::uint8_t> bytes,
                             const std::filesystem::path& finalURL) {
    store.writeImmutable(bytes, finalURL);
  }
  static void synchronizeDirectory(const Store& store, const std::filesystem::path& directory) {
    store.synchronizeDirectory(directory);
  }
  static void validateOwnedRoot(const Store& store) { store.validateOwnedRoot(); }
  static std::vector<std::uint8_t> checkedRandomIdentifier(const Store& store) {
    return store.checkedRandomIdentifier();
  }
  static std::filesystem::path recordURL(const Store& store, const std::filesystem::path& directory,
                                         std::span<const std::uint8_t> identifier) {
    return store.recordURL(directory, identifier);
  }
};

}  // namespace vorlaken
