#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenKeyManagement/library_key_domain.h"
#include "VorlakenKeyManagement/secret_key_storage.h"

namespace vorlaken {

// The kind of key a local key envelope holds; its raw value is the envelope's domain label.
enum class VorlakenLocalKeyEnvelopeDomainV1 : std::uint8_t {
  databaseKey,             // "vorlaken/local/dbk-envelope/v1"
  resourceKey,             // "vorlaken/local/resource-dek-envelope/v1"
  backupPackageMasterKey,  // "vorlaken/local/bpmk-envelope/v1"
};

inline constexpr std::array<VorlakenLocalKeyEnvelopeDomainV1, 3> allLocalKeyEnvelopeDomains{
    VorlakenLocalKeyEnvelopeDomainV1::databaseKey, VorlakenLocalKeyEnvelopeDomainV1::resourceKey,
    VorlakenLocalKeyEnvelopeDomainV1::backupPackageMasterKey};

std::string_view rawValue(VorlakenLocalKeyEnvelopeDomainV1 domain) noexcept;
// The domain whose label is exactly `text`, or nothing.
std::optional<VorlakenLocalKeyEnvelopeDomainV1> localKeyEnvelopeDomainFromRawValue(
    std::string_view text) noexcept;

// What an envelope is bound to. Nothing is checked: the identifiers are valid by their types.
struct VorlakenLocalKeyEnvelopeContextV1 {
  VorlakenLocalKeyEnvelopeDomainV1 domain;
  VorlakenLibraryDomainIdentifier libraryDomainIdentifier;
  VorlakenLocalKeyIdentifier keyIdentifier;

  // The associated data: a CBOR array of the domain label, the schema identifier, 1,
  // "aes-256-gcm", the library domain identifier and the key identifier, under the
  // associated-data limits. Never stored; an opener rebuilds it from its own context.
  std::vector<std::uint8_t> encodedAuthenticatedData() const;

  friend bool operator==(const VorlakenLocalKeyEnvelopeContextV1&,
                         const VorlakenLocalKeyEnvelopeContextV1&) = default;
};

enum class VorlakenLocalKeyEnvelopeV1ErrorCode : std::uint8_t {
  invalidFieldType,  // value: the map key whose value has the wrong CBOR type
  contextKindMismatch,
  invalidNonceByteCount,
  malformedEnvelope,
  invalidFieldSet,
  unsupportedSchema,
  unsupportedVersion,
  unsupportedAlgorithm,
  invalidCiphertextByteCount,
  invalidTagByteCount,
  authenticationFailed,
};

class VorlakenLocalKeyEnvelopeV1Error final
    : public VorlakenCodedError<VorlakenLocalKeyEnvelopeV1Error,
                                VorlakenLocalKeyEnvelopeV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// One 32-byte key of a library sealed with AES-256-GCM under the library master key: a CBOR map
// {0: schema, 1: 1, 2: "aes-256-gcm", 3: nonce, 4: ciphertext, 5: tag}, 120 bytes for every
// key. The associated data binds the envelope to its kind, library and key identifier, so an
// envelope moved to another of any of them does not open.
//
// Every operation first demands the context's domain of its kind (contextKindMismatch, before
// any key or byte is read). Keys are copied out of their storages only for the moment of the
// cipher and zeroed on every path; no failure invalidates a handle passed in, and a returned
// handle owns a new storage. A seal throws VorlakenKeyMaterialError (invalidated,
// randomGenerationFailed), VorlakenCBORError, or authenticationFailed for a cipher fault. An open
// throws the decoding errors in the order of the fields, VorlakenKeyMaterialError.invalidated,
// and authenticationFailed for a wrong key, a changed envelope or another context alike.
namespace VorlakenLocalKeyEnvelopeV1 {

inline constexpr std::string_view schemaIdentifier = "com.vorlaken.local.key-envelope.v1";
inline constexpr std::uint64_t schemaVersion = 1;
inline constexpr std::string_view algorithmIdentifier = "aes-256-gcm";
inline constexpr std::size_t keyByteCount = 32;
inline constexpr std::size_t nonceByteCount = 12;
inline constexpr std::size_t tagByteCount = 16;
inline constexpr std::size_t envelopeByteCount = 120;
// 1056 bytes, byte strings of 32, texts of 256, 8 items a container, 16 items, depth 2.
inline constexpr VorlakenCBORLimits limits{1056, 32, 256, 8, 16, 2};

std::vector<std::uint8_t> sealDatabaseKey(const VorlakenDatabaseKeyHandle& key,
                                          const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
                                          const VorlakenLocalKeyEnvelopeContextV1& context);
VorlakenDatabaseKeyHandle openDatabaseKey(std::span<const std::uint8_t> envelope,
                                          const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
                                          const VorlakenLocalKeyEnvelopeContextV1& context);
std::vector<std::uint8_t> sealResourceKey(const VorlakenLocalResourceKeyHandle& key,
                                          const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
                                          const VorlakenLocalKeyEnvelopeContextV1& context);
VorlakenLocalResourceKeyHandle openResourceKey(
    std::span<const std::uint8_t> envelope, const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenLocalKeyEnvelopeContextV1& context);
std::vector<std::uint8_t> sealBackupPackageMasterKey(
    const VorlakenBackupPackageMasterKeyHandle& key,
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenLocalKeyEnvelopeContextV1& context);
VorlakenBackupPackageMasterKeyHandle openBackupPackageMasterKey(
    std::span<const std::uint8_t> envelope, const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenLocalKeyEnvelopeContextV1& context);

}  // namespace VorlakenLocalKeyEnvelopeV1

}  // namespace vorlaken
