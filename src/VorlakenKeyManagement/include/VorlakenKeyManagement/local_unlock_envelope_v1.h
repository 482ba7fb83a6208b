#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoSupport/argon2id.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenKeyManagement/library_key_domain.h"
#include "VorlakenKeyManagement/secret_key_storage.h"

namespace vorlaken {

// The four ways a library's master key is unlocked on the device, each with its one derivation.
enum class VorlakenLocalUnlockFactorV1 : std::uint8_t {
  localPassphrase,           // "local-passphrase"
  deviceBoundAppCode,        // "device-bound-app-code"
  currentBiometryDeviceKey,  // "current-biometry-device-key"
  recoveryKey,               // "recovery-key"
};

enum class VorlakenLocalUnlockDerivationV1 : std::uint8_t {
  argon2idV13,              // "argon2id-v1.3"
  hkdfSHA256DeviceBinding,  // "hkdf-sha256-device-binding-v1"
  directDeviceKey,          // "direct-device-key-v1"
  hkdfSHA256Recovery,       // "hkdf-sha-256-recovery-v1"
};

inline constexpr std::array<VorlakenLocalUnlockFactorV1, 4> allLocalUnlockFactors{
    VorlakenLocalUnlockFactorV1::localPassphrase, VorlakenLocalUnlockFactorV1::deviceBoundAppCode,
    VorlakenLocalUnlockFactorV1::currentBiometryDeviceKey,
    VorlakenLocalUnlockFactorV1::recoveryKey};
inline constexpr std::array<VorlakenLocalUnlockDerivationV1, 4> allLocalUnlockDerivations{
    VorlakenLocalUnlockDerivationV1::argon2idV13,
    VorlakenLocalUnlockDerivationV1::hkdfSHA256DeviceBinding,
    VorlakenLocalUnlockDerivationV1::directDeviceKey,
    VorlakenLocalUnlockDerivationV1::hkdfSHA256Recovery};

std::string_view rawValue(VorlakenLocalUnlockFactorV1 factor) noexcept;
std::string_view rawValue(VorlakenLocalUnlockDerivationV1 derivation) noexcept;
// The case whose raw value is exactly `text`, or nothing.
std::optional<VorlakenLocalUnlockFactorV1> localUnlockFactorFromRawValue(
    std::string_view text) noexcept;
std::optional<VorlakenLocalUnlockDerivationV1> localUnlockDerivationFromRawValue(
    std::string_view text) noexcept;

// The Argon2id cost of a passphrase envelope, chosen by its writer and read back by its opener.
// Valid as VorlakenArgon2idParameters are: 3 to 12 passes, 64 to 256 MiB in whole KiB.
class VorlakenLocalPassphraseKDFProfileV1 {
 public:
  // Throws the parameters' VorlakenArgon2idError unchanged.
  VorlakenLocalPassphraseKDFProfileV1(std::uint64_t operationsLimit, std::int64_t memoryLimitBytes);

  std::uint64_t operationsLimit() const noexcept { return parameters_.operationsLimit(); }
  std::int64_t memoryLimitBytes() const noexcept { return parameters_.memoryLimitBytes(); }
  const VorlakenArgon2idParameters& parameters() const noexcept { return parameters_; }

  friend bool operator==(const VorlakenLocalPassphraseKDFProfileV1&,
                         const VorlakenLocalPassphraseKDFProfileV1&) = default;

 private:
  VorlakenArgon2idParameters parameters_;
};

// JSON with the keys "operationsLimit" and "memoryLimitBytes". Decoding throws
// VorlakenJSONDecodingError for a missing key or a wrong type, then the VorlakenArgon2idError of
// the values.
void to_json(nlohmann::json& json, const VorlakenLocalPassphraseKDFProfileV1& profile);
VorlakenLocalPassphraseKDFProfileV1 localPassphraseKDFProfileFromJSON(const nlohmann::json& json);

// What an envelope is bound to: its library and the identifier under which the access record
// keeps it. Nothing is checked.
struct VorlakenLocalUnlockEnvelopeContextV1 {
  VorlakenLibraryDomainIdentifier libraryDomainIdentifier;
  VorlakenLocalKeyIdentifier envelopeIdentifier;

  friend bool operator==(const VorlakenLocalUnlockEnvelopeContextV1&,
                         const VorlakenLocalUnlockEnvelopeContextV1&) = default;
};

enum class VorlakenLocalUnlockEnvelopeV1ErrorCode : std::uint8_t {
  invalidFieldType,  // value: the map key whose value has the wrong CBOR type
  invalidCredential,
  invalidDerivationSaltByteCount,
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
  invalidCiphertextByteCount,
  invalidTagByteCount,
  authenticationFailed,
};

class VorlakenLocalUnlockEnvelopeV1Error final
    : public VorlakenCodedError<VorlakenLocalUnlockEnvelopeV1Error,
                                VorlakenLocalUnlockEnvelopeV1ErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// A library master key sealed with AES-256-GCM under a key derived from one unlock factor: a
// passphrase (Argon2id), a numeric app code with the device-binding key (HKDF-SHA-256), the
// current biometry's device key (used directly) or a recovery key (HKDF-SHA-256). The envelope
// is a CBOR map of 11 keys naming its factor, derivation, salt and Argon2id limits in the clear;
// the associated data binds all of them, the library and the envelope's identifier.
//
// Keys are copied out of their handles only for the moment they are needed and zeroed with every
// derived key on every path; no failure invalidates a handle passed in, and an open returns a new
// library master key handle owned by the caller. A wrong credential, a changed envelope and
// another context all fail with authenticationFailed alike. Errors of Argon2id, of the key
// material (invalidated, randomGenerationFailed) and, when sealing, of the CBOR encoder pass
// unchanged.
namespace VorlakenLocalUnlockEnvelopeV1 {

inline constexpr std::string_view domain = "vorlaken/local/lmk-envelope/v1";
inline constexpr std::string_view schemaIdentifier = "com.vorlaken.local.lmk-envelope.v1";
inline constexpr std::uint64_t schemaVersion = 1;
inline constexpr std::string_view algorithmIdentifier = "aes-256-gcm";
inline constexpr std::size_t derivationSaltByteCount = 16;
inline constexpr std::size_t nonceByteCount = 12;
inline constexpr std::size_t tagByteCount = 16;
inline constexpr std::size_t keyByteCount = 32;
// 2048 bytes, byte strings of 32, texts of 128, 12 items a container, 24 items, depth 2.
inline constexpr VorlakenCBORLimits limits{2048, 32, 128, 12, 24, 2};
// An app code is at least this many ASCII digits.
inline constexpr std::size_t minimumAppCodeByteCount = 8;

// The passphrase must be UTF-8 that the creation policy accepts (10 characters, 4 words), else
// invalidCredential.
std::vector<std::uint8_t> sealWithPassphrase(const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
                                             std::span<const std::uint8_t> passphrase,
                                             const VorlakenLocalPassphraseKDFProfileV1& profile,
                                             const VorlakenLocalUnlockEnvelopeContextV1& context);
// Any non-empty passphrase is tried (invalidCredential only for an empty one); the cost is read
// from the envelope.
VorlakenLibraryMasterKeyHandle openWithPassphrase(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> passphrase,
    const VorlakenLocalUnlockEnvelopeContextV1& context);

// The app code must be at least 8 bytes, each an ASCII digit, else invalidCredential (on open,
// before the envelope is read).
std::vector<std::uint8_t> sealWithDeviceBoundAppCode(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey, std::span<const std::uint8_t> appCode,
    const VorlakenDeviceBindingKeyHandle& deviceBindingKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context);
VorlakenLibraryMasterKeyHandle openWithDeviceBoundAppCode(
    std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> appCode,
    const VorlakenDeviceBindingKeyHandle& deviceBindingKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context);

std::vector<std::uint8_t> sealWithBiometricDeviceKey(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenBiometricDeviceKeyHandle& biometricDeviceKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context);
VorlakenLibraryMasterKeyHandle openWithBiometricDeviceKey(
    std::span<const std::uint8_t> envelope,
    const VorlakenBiometricDeviceKeyHandle& biometricDeviceKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context);

std::vector<std::uint8_t> sealWithRecoveryKey(
    const VorlakenLibraryMasterKeyHandle& libraryMasterKey,
    const VorlakenRecoveryKeyHandle& recoveryKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context);
VorlakenLibraryMasterKeyHandle openWithRecoveryKey(
    std::span<const std::uint8_t> envelope, const VorlakenRecoveryKeyHandle& recoveryKey,
    const VorlakenLocalUnlockEnvelopeContextV1& context);

}  // namespace VorlakenLocalUnlockEnvelopeV1

}  // namespace vorlaken
