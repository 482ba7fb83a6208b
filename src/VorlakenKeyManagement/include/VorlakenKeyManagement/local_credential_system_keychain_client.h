#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "VorlakenKeyManagement/biometric_policy_evaluator.h"
#include "VorlakenKeyManagement/local_credential_keychain_client.h"

namespace vorlaken {

// The test hooks of an add; defined in the module's private header.
enum class VorlakenKeychainAddFaultPoint : std::uint8_t;

// The keychain of this system: items in the user's default keyring of the Secret Service
// (the login keyring, which the keyring daemon encrypts at rest with the login password),
// reached over the session bus with secrets transferred through an encrypted session. Nothing
// is written anywhere else.
//
// An item is one secret with the attributes service, account and the name of its protection
// (and, for biometric protection, the binding to the enrolled set), under this client's item
// schema. The keyring must be unlocked already: a locked keyring or item is
// interactionNotAllowed, never a password prompt. The store's own failures map to statuses of
// VorlakenKeychainStatus: serviceNotAvailable when it cannot be reached, internalError for an
// answer this client cannot use, duplicateItem for a name that more than one item answers to.
// Both protections other than biometric mean "readable while the keyring is unlocked" here.
class VorlakenLocalCredentialSystemKeychainClient final
    : public VorlakenLocalCredentialKeychainClient {
 public:
  static constexpr std::string_view itemSchemaName = "com.vorlaken.local.credential";

  // The item schema above, without biometry.
  VorlakenLocalCredentialSystemKeychainClient();
  // `schemaName` names the kind of item this client reads and writes, so that a test's items
  // can never meet a user's.
  VorlakenLocalCredentialSystemKeychainClient(
      std::string schemaName, std::shared_ptr<VorlakenBiometricPolicyEvaluator> evaluator);

  // An exclusive lock on a file beside the one of the turn of adds, one file per name.
  std::unique_ptr<VorlakenKeychainItemTurn> takeItemTurn(std::string_view service,
                                                         std::string_view account) override;
  std::optional<SecretBytes> load(
      std::string_view service, std::string_view account,
      const VorlakenLocalCredentialAuthentication& authentication) override;
  // Adds by every process of this user take turns (an exclusive lock on a file in the user's
  // runtime directory), so two writers of one name never both find it free: the second fails
  // with duplicateItem. A writer that does not take turns is caught after the write: an add that
  // then finds any other item under the name removes its own and fails with duplicateItem, so a
  // name never keeps two different secrets. A turn that cannot be taken is
  // keychainFailure(ioError).
  //
  // A failed add leaves nothing behind. Once the store has answered with the new item's path,
  // any later failure (the look for other items fails: the keyring daemon stalls past the bus's
  // timeout or restarts) removes the item by that path before the failure is reported; if even
  // the removal fails, the add reports keychainFailure(itemLeftBehind) instead. A create that
  // got no answer may still be carried out by the store, then or once it runs again: the add
  // looks once more and recognises its own item by its bytes; alone under the name, the item
  // makes the add a success; beside another it is removed and the add fails with
  // duplicateItem; without one the add fails as the create did. If that look fails too, or
  // cannot compare an item's bytes (a locked item, a secret the store does not hand over), the
  // add reports keychainFailure(itemPossiblyLeftBehind).
  void add(std::span<const std::uint8_t> bytes, std::string_view service, std::string_view account,
           VorlakenLocalCredentialKeyProtection protection) override;
  void update(std::span<const std::uint8_t> bytes, std::string_view service,
              std::string_view account) override;
  // Removes every item with the name.
  void deleteItem(std::string_view service, std::string_view account) override;

 private:
  friend struct VorlakenLocalCredentialSystemKeychainClientInternal;

  using AddFaultInjector = std::function<void(VorlakenKeychainAddFaultPoint)>;

  void add(std::span<const std::uint8_t> bytes, std::string_view service, std::string_view account,
           VorlakenLocalCredentialKeyProtection protection, const AddFaultInjector& faultInjector);

  std::string schemaName_;
  std::shared_ptr<VorlakenBiometricPolicyEvaluator> evaluator_;
};

}  // namespace vorlaken
