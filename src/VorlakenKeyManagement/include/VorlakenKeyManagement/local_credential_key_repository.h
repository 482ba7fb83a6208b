#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/biometric_policy_evaluator.h"
#include "VorlakenKeyManagement/library_key_domain.h"
#include "VorlakenKeyManagement/local_credential_keychain_client.h"
#include "VorlakenKeyManagement/secret_key_storage.h"
#include "VorlakenKeyManagement/uuid.h"

namespace vorlaken {

class VorlakenSerialOperations;

// The test hooks of a key creation; defined in the module's private header.
enum class VorlakenLocalCredentialKeyCreationFaultPoint : std::uint8_t;

namespace VorlakenLocalCredentialKeychainConfiguration {

// The current service of the device-binding key.
inline constexpr std::string_view appCodeBindingService =
    "com.vorlaken.local.app-code-binding-key.v2";
// The older service, read and moved on load.
inline constexpr std::string_view legacyAppCodeBindingService =
    "com.vorlaken.local.app-code-binding-key.v1";
inline constexpr std::string_view biometricDeviceKeyService =
    "com.vorlaken.local.biometric-device-key.v1";
inline constexpr std::string_view libraryAccountPrefix = "library-";

}  // namespace VorlakenLocalCredentialKeychainConfiguration

enum class VorlakenLocalCredentialKeychainErrorCode : std::uint8_t {
  keychainFailure,  // first: the status
  keyAlreadyExists,
  deviceBindingKeyMissing,
  biometricKeyMissingOrInvalidated,
  invalidStoredKey,
  invalidAuthenticationReason,
  biometryUnavailable,
  authenticationCancelled,
  authenticationFailed,
  interactionNotAllowed,
  accessControlCreationFailed,
  staleCreationReceipt,
};

class VorlakenLocalCredentialKeychainError final
    : public VorlakenSignedCodedError<VorlakenLocalCredentialKeychainError,
                                      VorlakenLocalCredentialKeychainErrorCode> {
 public:
  using VorlakenSignedCodedError::VorlakenSignedCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenLocalCredentialKeychainError keychainFailure(std::int32_t status) noexcept {
    return VorlakenLocalCredentialKeychainError(Code::keychainFailure, status);
  }
  std::int32_t status() const noexcept { return static_cast<std::int32_t>(first()); }
};

// A begun creation: the new key (stored already), the receipt's identifier and its library.
struct VorlakenDeviceBindingKeyCreationReceipt {
  VorlakenDeviceBindingKeyHandle key;
  VorlakenUUID identifier;
  VorlakenLibraryDomainIdentifier libraryIdentifier;
};

struct VorlakenBiometricDeviceKeyCreationReceipt {
  VorlakenBiometricDeviceKeyHandle key;
  VorlakenUUID identifier;
  VorlakenLibraryDomainIdentifier libraryIdentifier;
};

// Creates, loads and deletes the two device-local credential keys of a library, 32 random bytes
// each that never leave the device: the device-binding key (combined with the numeric app
// code) and the biometric device key (released only after a biometric check of the set of
// biometrics enrolled when it was made). Creation may be two-phase: begin stores the key, then
// commit keeps it or rollback deletes it. A device-binding key stored under the older service
// is copied to the current one when loaded.
//
// The caller owns every handle it receives; the repository keeps no key beyond the handles of
// begun creations, which it invalidates on commit and rollback. Operations run one at a time
// (VorlakenSerialOperations), with no lock held while the keychain, the key source or the
// biometric evaluator is called. They throw VorlakenLocalCredentialKeychainError,
// VorlakenKeyMaterialError or an error of the key source.
class VorlakenLocalCredentialKeyRepository {
 public:
  // A fresh key, 32 bytes; may throw; called from any thread.
  using RandomKeySource = std::function<SecretBytes()>;

  // The system keychain, the system generator, and no biometry.
  VorlakenLocalCredentialKeyRepository();
  // `biometrics` stands for the device's biometric check; the client given must use the same.
  VorlakenLocalCredentialKeyRepository(
      std::shared_ptr<VorlakenLocalCredentialKeychainClient> client, RandomKeySource randomKey,
      std::shared_ptr<VorlakenBiometricPolicyEvaluator> biometrics =
          std::make_shared<VorlakenUnavailableBiometricPolicyEvaluator>());
  VorlakenLocalCredentialKeyRepository(const VorlakenLocalCredentialKeyRepository&) = delete;
  VorlakenLocalCredentialKeyRepository& operator=(const VorlakenLocalCredentialKeyRepository&) =
      delete;
  ~VorlakenLocalCredentialKeyRepository();

  // keyAlreadyExists when the library has one (the stored key stays). Everything that can fail
  // (the key, and for a begun creation the receipt's identifier) is drawn before the item is
  // written, so a failed creation never leaves an item behind.
  VorlakenDeviceBindingKeyHandle createDeviceBindingKey(
      const VorlakenLibraryDomainIdentifier& library);
  VorlakenDeviceBindingKeyCreationReceipt beginDeviceBindingKeyCreation(
      const VorlakenLibraryDomainIdentifier& library);
  // Keeps the stored key and invalidates the receipt's handle. staleCreationReceipt for a
  // receipt this repository does not hold pending (nothing changes then).
  void commitDeviceBindingKeyCreation(const VorlakenDeviceBindingKeyCreationReceipt& receipt);
  // Deletes the stored key and invalidates the receipt's handle; a failed delete leaves the
  // receipt pending, so it can be retried.
  void rollbackDeviceBindingKeyCreation(const VorlakenDeviceBindingKeyCreationReceipt& receipt);
  // The current item, else the legacy one (copied to the current service and read back first);
  // deviceBindingKeyMissing when neither exists, invalidStoredKey for a value not 32 bytes long.
  VorlakenDeviceBindingKeyHandle loadDeviceBindingKey(
      const VorlakenLibraryDomainIdentifier& library);

  // biometryUnavailable without usable biometry, then as createDeviceBindingKey.
  VorlakenBiometricDeviceKeyHandle createBiometricDeviceKey(
      const VorlakenLibraryDomainIdentifier& library);
  VorlakenBiometricDeviceKeyCreationReceipt beginBiometricDeviceKeyCreation(
      const VorlakenLibraryDomainIdentifier& library);
  void commitBiometricDeviceKeyCreation(const VorlakenBiometricDeviceKeyCreationReceipt& receipt);
  void rollbackBiometricDeviceKeyCreation(const VorlakenBiometricDeviceKeyCreationReceipt& receipt);
  // Shows `localizedReason` in the biometric prompt. invalidAuthenticationReason for a reason
  // that is blank once trimmed (before any prompt), biometryUnavailable, the prompt's refusals,
  // biometricKeyMissingOrInvalidated when no key is readable.
  VorlakenBiometricDeviceKeyHandle loadBiometricDeviceKey(
      const VorlakenLibraryDomainIdentifier& library, std::string_view localizedReason);

  // The device-binding items (current, then legacy) and the biometric item, each if present;
  // the first failure ends it.
  void deleteCredentialKeys(const VorlakenLibraryDomainIdentifier& library);
  void deleteDeviceBindingKeyIfPresent(const VorlakenLibraryDomainIdentifier& library);
  void deleteBiometricDeviceKeyIfPresent(const VorlakenLibraryDomainIdentifier& library);

 private:
  friend struct VorlakenLocalCredentialKeyRepositoryInternal;

  using PendingCreations = std::unordered_map<VorlakenUUID, VorlakenLibraryDomainIdentifier>;
  using CreationFaultInjector = std::function<void(VorlakenLocalCredentialKeyCreationFaultPoint)>;

  VorlakenDeviceBindingKeyCreationReceipt beginDeviceBindingKeyCreation(
      const VorlakenLibraryDomainIdentifier& library, const CreationFaultInjector& faultInjector);
  VorlakenBiometricDeviceKeyCreationReceipt beginBiometricDeviceKeyCreation(
      const VorlakenLibraryDomainIdentifier& library, const CreationFaultInjector& faultInjector);

  SecretBytes drawKey();
  void requireBiometry();
  void storeKey(std::span<const std::uint8_t> key, std::string_view service,
                const std::string& account, VorlakenLocalCredentialKeyProtection protection);
  template <typename Handle>
  Handle createKey(const VorlakenLibraryDomainIdentifier& library, std::string_view service,
                   VorlakenLocalCredentialKeyProtection protection);
  template <typename Receipt>
  Receipt beginCreation(PendingCreations& pending, const VorlakenLibraryDomainIdentifier& library,
                        std::string_view service, VorlakenLocalCredentialKeyProtection protection,
                        const CreationFaultInjector& faultInjector);
  void migrateLegacyDeviceBindingKey(std::span<const std::uint8_t> legacy,
                                     const std::string& account);
  void deleteIfPresent(std::string_view service, const std::string& account);
  void deleteDeviceBindingKeys(const std::string& account);

  std::shared_ptr<VorlakenLocalCredentialKeychainClient> client_;
  RandomKeySource randomKey_;
  std::shared_ptr<VorlakenBiometricPolicyEvaluator> biometrics_;
  std::unique_ptr<VorlakenSerialOperations> operations_;
  // Only the operation holding the turn of operations_ touches these: begun creations not yet
  // committed or rolled back, receipt identifier to library.
  PendingCreations pendingDeviceBindingKeyCreations_;
  PendingCreations pendingBiometricKeyCreations_;
};

}  // namespace vorlaken
