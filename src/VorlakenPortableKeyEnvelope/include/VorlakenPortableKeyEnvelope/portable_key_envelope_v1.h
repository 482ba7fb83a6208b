#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

// The two portable credentials that can unlock a backup package master key.
enum class VorlakenPortableKeyFactorV1 : std::uint8_t { backupPassphrase, recoveryKey };

inline constexpr std::array<VorlakenPortableKeyFactorV1, 2> allPortableKeyFactorsV1{
    VorlakenPortableKeyFactorV1::backupPassphrase, VorlakenPortableKeyFactorV1::recoveryKey};

// "backup-passphrase", "recovery-key".
std::string_view rawValue(VorlakenPortableKeyFactorV1 factor) noexcept;
std::optional<VorlakenPortableKeyFactorV1> portableKeyFactorV1FromRawValue(
    std::string_view text) noexcept;

// How a factor becomes a key-encryption key.
enum class VorlakenPortableKeyDerivationV1 : std::uint8_t { argon2idV13, hkdfSHA256 };

inline constexpr std::array<VorlakenPortableKeyDerivationV1, 2> allPortableKeyDerivationsV1{
    VorlakenPortableKeyDerivationV1::argon2idV13, VorlakenPortableKeyDerivationV1::hkdfSHA256};

// "argon2id-v1.3", "hkdf-sha-256": the algorithm suite's passphrase and recovery KDF names.
std::string_view rawValue(VorlakenPortableKeyDerivationV1 derivation) noexcept;
std::optional<VorlakenPortableKeyDerivationV1> portableKeyDerivationV1FromRawValue(
    std::string_view text) noexcept;

// The Argon2id cost a writer chooses for a passphrase envelope.
class VorlakenBackupPassphraseKDFProfileV1 {
 public:
  // Throws VorlakenArgon2idError exactly as VorlakenArgon2idParameters does (3 to 12 passes,
  // 64 to 256 MiB in whole KiB).
  VorlakenBackupPassphraseKDFProfileV1(std::uint64_t operationsLimit,
                                       std::int64_t memoryLimitBytes);

  std::uint64_t operationsLimit() const noexcept { return operationsLimit_; }
  std::int64_t memoryLimitBytes() const noexcept { return memoryLimitBytes_; }

  friend bool operator==(const VorlakenBackupPassphraseKDFProfileV1&,
                         const VorlakenBackupPassphraseKDFProfileV1&) = default;

 private:
  std::uint64_t operationsLimit_;
  std::int64_t memoryLimitBytes_;
};

// JSON coding with the keys "operationsLimit" and "memoryLimitBytes". Decoding throws
// VorlakenJSONDecodingError for a missing key or a wrong type, then the profile's own error.
void to_json(nlohmann::json& json, const VorlakenBackupPassphraseKDFProfileV1& profile);
VorlakenBackupPassphraseKDFProfileV1 backupPassphraseKDFProfileV1FromJSON(
    const nlohmann::json& json);

// What a new backup passphrase must pass (VorlakenPassphraseCreationPolicy).
namespace VorlakenBackupPassphrasePolicyV1 {

inline constexpr std::int64_t minimumCharacterCount = 8;
inline constexpr std::int64_t minimumWordCount = 6;

}  // namespace VorlakenBackupPassphrasePolicyV1

enum class VorlakenPortableKeyEnvelopeV1ErrorCode : std::uint8_t {
  randomGenerationFailed,  // value: the generator's status, as a signed 32-bit number
  invalidFieldType,        // value: the envelope key
  invalidBackupPackageMasterKeyByteCount,
  invalidRecoveryKeyByteCount,
  invalidCredential,
  invalidLibraryDomainIdentifier,
  invalidArtifactIdentifier,
  invalidKeySlotIdentifier,
  invalidSaltByteCount,
  invalidNonceByteCount,
  malformedEnvelope,
  invalidFieldSet,
  unsupportedSchema,
  unsupportedVersion,
  unsupportedAlgorithm,
  unsupportedFactor,
  unexpectedFactor,
  unsupportedDerivation,
  invalidDerivationProfile,
  contextMismatch,
  authenticationFailed,
};

class VorlakenPortableKeyEnvelopeV1Error final
    : public VorlakenCodedError<VorlakenPortableKeyEnvelopeV1Error,
                                VorlakenPortableKeyEnvelopeV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenPortableKeyEnvelopeV1Error randomGenerationFailed(std::int32_t status) noexcept {
    return VorlakenPortableKeyEnvelopeV1Error(
        Code::randomGenerationFailed,
        static_cast<std::uint64_t>(static_cast<std::int64_t>(status)));
  }
  std::int32_t status() const noexcept {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(value()));
  }
};

// What an envelope is sealed to and must be opened against.
class VorlakenPortableKeyEnvelopeContextV1 {
 public:
  // Throws VorlakenPortableKeyEnvelopeV1Error invalidLibraryDomainIdentifier,
  // invalidArtifactIdentifier, invalidKeySlotIdentifier (each not 16 bytes), in that order.
  VorlakenPortableKeyEnvelopeContextV1(VorlakenBackupFormatHeaderV1 header,
                                       std::vector<std::uint8_t> libraryDomainIdentifier,
                                       std::vector<std::uint8_t> artifactIdentifier,
                                       std::vector<std::uint8_t> keySlotIdentifier,
                                       std::uint64_t generation);

  const VorlakenBackupFormatHeaderV1& header() const noexcept { return header_; }
  const std::vector<std::uint8_t>& libraryDomainIdentifier() const noexcept {
    return libraryDomainIdentifier_;
  }
  const std::vector<std::uint8_t>& artifactIdentifier() const noexcept {
    return artifactIdentifier_;
  }
  const std::vector<std::uint8_t>& keySlotIdentifier() const noexcept { return keySlotIdentifier_; }
  std::uint64_t generation() const noexcept { return generation_; }

  friend bool operator==(const VorlakenPortableKeyEnvelopeContextV1&,
                         const VorlakenPortableKeyEnvelopeContextV1&) = default;

 private:
  VorlakenBackupFormatHeaderV1 header_;
  std::vector<std::uint8_t> libraryDomainIdentifier_;
  std::vector<std::uint8_t> artifactIdentifier_;
  std::vector<std::uint8_t> keySlotIdentifier_;
  std::uint64_t generation_;
};

// The public part of an envelope (keys 3 to 10), always validated.
class VorlakenPortableKeyEnvelopeMetadataV1 {
 public:
  // Throws VorlakenPortableKeyEnvelopeV1Error, in order: invalidSaltByteCount (not 16),
  // invalidArtifactIdentifier, invalidKeySlotIdentifier (not 16), then invalidDerivationProfile
  // for a recovery key not derived by HKDF with both limits 0, or a passphrase not derived by
  // Argon2id with limits that Argon2id accepts.
  VorlakenPortableKeyEnvelopeMetadataV1(
      VorlakenPortableKeyFactorV1 factor, VorlakenPortableKeyDerivationV1 derivation,
      std::vector<std::uint8_t> derivationSalt, std::uint64_t operationsLimit,
      std::int64_t memoryLimitBytes, std::vector<std::uint8_t> artifactIdentifier,
      std::vector<std::uint8_t> keySlotIdentifier, std::uint64_t generation);

  VorlakenPortableKeyFactorV1 factor() const noexcept { return factor_; }
  VorlakenPortableKeyDerivationV1 derivation() const noexcept { return derivation_; }
  const std::vector<std::uint8_t>& derivationSalt() const noexcept { return derivationSalt_; }
  std::uint64_t operationsLimit() const noexcept { return operationsLimit_; }
  std::int64_t memoryLimitBytes() const noexcept { return memoryLimitBytes_; }
  const std::vector<std::uint8_t>& artifactIdentifier() const noexcept {
    return artifactIdentifier_;
  }
  const std::vector<std::uint8_t>& keySlotIdentifier() const noexcept { return keySlotIdentifier_; }
  std::uint64_t generation() const noexcept { return generation_; }

  friend bool operator==(const VorlakenPortableKeyEnvelopeMetadataV1&,
                         const VorlakenPortableKeyEnvelopeMetadataV1&) = default;

 private:
  VorlakenPortableKeyFactorV1 factor_;
  VorlakenPortableKeyDerivationV1 derivation_;
  std::vector<std::uint8_t> derivationSalt_;
  std::uint64_t operationsLimit_;
  std::int64_t memoryLimitBytes_;
  std::vector<std::uint8_t> artifactIdentifier_;
  std::vector<std::uint8_t> keySlotIdentifier_;
  std::uint64_t generation_;
};

// The backup package master key sealed under one portable credential: a CBOR map of keys 0 to
// 11 whose key 11 is an AES-256-GCM sealed frame bound to the package header, the library
// domain, the envelope's identity and a digest of every derivation parameter.
//
// Credentials are used exactly as given (no normalisation). Every key-encryption key lives only
// inside one call and is zeroed before it returns or throws; a returned master key belongs to
// the caller.
namespace VorlakenPortableKeyEnvelopeV1 {

inline constexpr std::string_view schemaIdentifier = "com.vorlaken.backup.bpmk-envelope.v1";
inline constexpr std::uint64_t schemaVersion = 1;
inline constexpr std::string_view algorithmIdentifier = "aes-256-gcm";
inline constexpr std::size_t keyByteCount = 32;
inline constexpr std::size_t derivationSaltByteCount = 16;
inline constexpr std::size_t nonceByteCount = 12;
inline constexpr VorlakenCBORLimits envelopeLimits{2048, 512, 128, 16, 32, 2};

// Draws the salt and the nonce (randomGenerationFailed), then checks the master key
// (invalidBackupPackageMasterKeyByteCount) and that the passphrase is UTF-8 passing the
// passphrase creation policy with 8 and 6 (invalidCredential). Argon2id, frame and CBOR errors
// pass through.
std::vector<std::uint8_t> sealWithBackupPassphrase(
    std::span<const std::uint8_t> backupPackageMasterKey, std::span<const std::uint8_t> passphrase,
    const VorlakenBackupPassphraseKDFProfileV1& profile,
    const VorlakenPortableKeyEnvelopeContextV1& context);

// Throws invalidCredential for an empty passphrase before looking at the envelope, then the
// metadata errors (unexpectedFactor for a recovery-key envelope), contextMismatch,
// invalidDerivationProfile, the Argon2id errors, invalidFieldType(11), and authenticationFailed
// for a wrong passphrase, header or library domain.
SecretKey32 openWithBackupPassphrase(std::span<const std::uint8_t> envelope,
                                     std::span<const std::uint8_t> passphrase,
                                     const VorlakenPortableKeyEnvelopeContextV1& context);

// Draws the salt and the nonce, then checks the master key, then the recovery key
// (invalidRecoveryKeyByteCount); HKDF, frame and CBOR errors pass through.
std::vector<std::uint8_t> sealWithRecoveryKey(std::span<const std::uint8_t> backupPackageMasterKey,
                                              std::span<const std::uint8_t> recoveryKey,
                                              const VorlakenPortableKeyEnvelopeContextV1& context);

// Throws invalidRecoveryKeyByteCount first, then as the passphrase opener.
SecretKey32 openWithRecoveryKey(std::span<const std::uint8_t> envelope,
                                std::span<const std::uint8_t> recoveryKey,
                                const VorlakenPortableKeyEnvelopeContextV1& context);

// The validated metadata of an envelope of either factor; nothing is opened and key 11 is not
// examined. Throws malformedEnvelope, invalidFieldSet, then the keys in the order 0, 1, 2, 3, 4,
// 7, 5, 6, 8, 9, 10, then the metadata's validation.
VorlakenPortableKeyEnvelopeMetadataV1 metadata(std::span<const std::uint8_t> envelope);

// The sealers with a caller-supplied salt and nonce instead of fresh random ones, for
// reproducible fixtures only: reusing a salt and nonce under one credential destroys the
// envelope's security. Checks as the sealers, with invalidSaltByteCount (not 16 bytes) after
// the key and credential checks and invalidNonceByteCount (not 12) before sealing.
std::vector<std::uint8_t> sealWithBackupPassphraseDeterministicFixture(
    std::span<const std::uint8_t> backupPackageMasterKey, std::span<const std::uint8_t> passphrase,
    const VorlakenBackupPassphraseKDFProfileV1& profile,
    const VorlakenPortableKeyEnvelopeContextV1& context, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> nonce);
std::vector<std::uint8_t> sealWithRecoveryKeyDeterministicFixture(
    std::span<const std::uint8_t> backupPackageMasterKey, std::span<const std::uint8_t> recoveryKey,
    const VorlakenPortableKeyEnvelopeContextV1& context, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> nonce);

}  // namespace VorlakenPortableKeyEnvelopeV1

}  // namespace vorlaken
