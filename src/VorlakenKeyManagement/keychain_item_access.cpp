/*
 * Turns store statuses into the client's typed errors, spells the names kept with stored items,
 * and decides whether a biometry-protected item may be read. One hash links creation and reading:
 * biometryBinding takes it from the enrolled set's tag for a new item, and authorizeBiometricRead
 * computes it again and compares. Refusals on the read path are expressed as statuses and sent
 * through errorFor, so they carry the same codes as that status coming from the store. No state is
 * kept between calls.
 */
#include "keychain_item_access.h"

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"

namespace vorlaken {

// The switch has no default, so a compiler that checks enum switches can point out a code added
// without a name. A value matching no case gets the bare type name.
const char* VorlakenLocalCredentialKeychainClientError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::keychainFailure:
      return "VorlakenLocalCredentialKeychainClientError.keychainFailure";
    case Code::duplicateItem:
      return "VorlakenLocalCredentialKeychainClientError.duplicateItem";
    case Code::itemNotFound:
      return "VorlakenLocalCredentialKeychainClientError.itemNotFound";
    case Code::authenticationCancelled:
      return "VorlakenLocalCredentialKeychainClientError.authenticationCancelled";
    case Code::authenticationFailed:
      return "VorlakenLocalCredentialKeychainClientError.authenticationFailed";
    case Code::interactionNotAllowed:
      return "VorlakenLocalCredentialKeychainClientError.interactionNotAllowed";
    case Code::biometryUnavailable:
      return "VorlakenLocalCredentialKeychainClientError.biometryUnavailable";
    case Code::accessControlCreationFailed:
      return "VorlakenLocalCredentialKeychainClientError.accessControlCreationFailed";
  }
  return "VorlakenLocalCredentialKeychainClientError";
}

std::string VorlakenLocalKeychainAccount::library(
    const VorlakenLibraryDomainIdentifier& identifier) {
  // The prefix and the lowercase spelling are part of the account's identity: changing either
  // would look for the same library under another account.
  return "library-" + lowercaseHex(identifier.bytes());
}

namespace VorlakenKeychainItemAccess {

namespace {

using ClientError = VorlakenLocalCredentialKeychainClientError;
using Code = VorlakenLocalCredentialKeychainClientErrorCode;
namespace Status = VorlakenKeychainStatus;

// Both sides of the comparison use this function. Another hash or spelling here would make
// bindings stored earlier compare as a changed set.
std::string bindingOf(const std::vector<std::uint8_t>& tag) {
  return lowercaseHex(VorlakenSHA256::digest(tag));
}

}  // namespace

ClientError errorFor(Operation operation, std::int32_t status) {
  switch (status) {
    case Status::itemNotFound:
      // Update and delete need an existing item, so its absence has its own error; for load and
      // add the status number is kept in a keychainFailure.
      return operation == Operation::update || operation == Operation::deleteItem
                 ? ClientError(Code::itemNotFound)
                 : ClientError::keychainFailure(status);
    case Status::duplicateItem:
      return operation == Operation::add ? ClientError(Code::duplicateItem)
                                         : ClientError::keychainFailure(status);
    // From here on the operation no longer matters.
    case Status::userCancelled:
      return ClientError(Code::authenticationCancelled);
    case Status::authenticationFailed:
      return ClientError(Code::authenticationFailed);
    case Status::interactionNotAllowed:
      return ClientError(Code::interactionNotAllowed);
    case Status::notAvailable:
      return ClientError(Code::biometryUnavailable);
    // Success has no case of its own and would come out as a failure, so callers must filter it
    // out first.
    default:
      return ClientError::keychainFailure(status);
  }
}

std::string_view protectionName(VorlakenLocalCredentialKeyProtection protection) noexcept {
  switch (protection) {
    case VorlakenLocalCredentialKeyProtection::whenUnlockedThisDeviceOnly:
      return "when-unlocked-this-device-only";
    case VorlakenLocalCredentialKeyProtection::afterFirstUnlockThisDeviceOnly:
      return "after-first-unlock-this-device-only";
    case VorlakenLocalCredentialKeyProtection::biometryCurrentSet:
      return "biometry-current-set";
  }
  return "";
}

std::string biometryBinding(VorlakenBiometricPolicyEvaluator& evaluator) {
  const auto tag = evaluator.enrolmentTag();
  // Creation reports a missing set as accessControlCreationFailed, while a read reports the same
  // absence as biometryUnavailable.
  if (!tag) {
    throw ClientError(Code::accessControlCreationFailed);
  }
  return bindingOf(*tag);
}

BiometricReadDecision authorizeBiometricRead(
    VorlakenBiometricPolicyEvaluator& evaluator,
    const VorlakenLocalCredentialAuthentication& authentication, std::string_view storedBinding) {
  // Tested before evaluatePolicy, so a read that may not prompt never shows one.
  if (!authentication.isBiometric()) {
    throw errorFor(Operation::load, Status::interactionNotAllowed);
  }
  switch (evaluator.evaluatePolicy(authentication.localizedReason())) {
    case VorlakenBiometricEvaluationResult::success:
      break;
    case VorlakenBiometricEvaluationResult::cancelled:
      throw errorFor(Operation::load, Status::userCancelled);
    case VorlakenBiometricEvaluationResult::failed:
      throw errorFor(Operation::load, Status::authenticationFailed);
    case VorlakenBiometricEvaluationResult::unavailable:
      throw errorFor(Operation::load, Status::notAvailable);
  }
  // The set is read after the check: a biometric enrolled while the prompt was up must not open
  // an item bound to the set before it. A set that cannot be named now says nothing about a
  // change, so it refuses this read and leaves the item as it is.
  const auto tag = evaluator.enrolmentTag();
  if (!tag) {
    throw errorFor(Operation::load, Status::notAvailable);
  }
  // A changed set is returned rather than thrown, so the caller can tell it from a refusal. If the
  // tag 1, 2, 3, 4 becomes 2, 2, 3, 4, the hashes differ and the result is setChanged.
  return bindingOf(*tag) == storedBinding ? BiometricReadDecision::granted
                                          : BiometricReadDecision::setChanged;
}

}  // namespace VorlakenKeychainItemAccess

}  // namespace vorlaken
