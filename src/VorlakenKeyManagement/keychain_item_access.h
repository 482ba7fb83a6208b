#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "VorlakenKeyManagement/biometric_policy_evaluator.h"
#include "VorlakenKeyManagement/local_credential_keychain_client.h"

// What every keychain client implementation shares: the meaning of a store status for each
// operation, the names under which an item's protection is kept, and the biometric access
// control of biometry-protected items.
namespace vorlaken::VorlakenKeychainItemAccess {

enum class Operation : std::uint8_t { load, add, update, deleteItem };

// The client error for a status other than success (and, for load, other than itemNotFound,
// which is an ordinary absent result).
VorlakenLocalCredentialKeychainClientError errorFor(Operation operation, std::int32_t status);

// "when-unlocked-this-device-only", "after-first-unlock-this-device-only",
// "biometry-current-set".
std::string_view protectionName(VorlakenLocalCredentialKeyProtection protection) noexcept;

// The binding stored with a new biometry-protected item: the SHA-256 of the enrolled set's tag
// as lowercase hexadecimal. Throws accessControlCreationFailed when no set is enrolled.
std::string biometryBinding(VorlakenBiometricPolicyEvaluator& evaluator);

enum class BiometricReadDecision : std::uint8_t {
  granted,     // the check passed and the enrolled set is the one the item was bound to
  setChanged,  // the check passed but the enrolled set changed: the item is no longer readable
};

// The check before a biometry-protected item is read. A read that may not prompt
// (authentication none) is interactionNotAllowed; a dismissed prompt authenticationCancelled, a
// failed check authenticationFailed, no usable biometry biometryUnavailable.
BiometricReadDecision authorizeBiometricRead(
    VorlakenBiometricPolicyEvaluator& evaluator,
    const VorlakenLocalCredentialAuthentication& authentication, std::string_view storedBinding);

}  // namespace vorlaken::VorlakenKeychainItemAccess
