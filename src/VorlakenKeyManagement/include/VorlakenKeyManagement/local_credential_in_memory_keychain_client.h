#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "VorlakenKeyManagement/biometric_policy_evaluator.h"
#include "VorlakenKeyManagement/local_credential_keychain_client.h"

namespace vorlaken {

// A keychain held in this object's memory, for tests of the code built on the keychain: items,
// their protection and biometric access control behave as in the system client, and nothing
// outlives the object (every byte is zeroed when an item goes).
class VorlakenLocalCredentialInMemoryKeychainClient final
    : public VorlakenLocalCredentialKeychainClient {
 public:
  // Without biometry: biometry-protected items cannot be added.
  VorlakenLocalCredentialInMemoryKeychainClient();
  explicit VorlakenLocalCredentialInMemoryKeychainClient(
      std::shared_ptr<VorlakenBiometricPolicyEvaluator> evaluator);

  // Turns are kept apart among the users of this object, which is the whole store.
  std::unique_ptr<VorlakenKeychainItemTurn> takeItemTurn(std::string_view service,
                                                         std::string_view account) override;
  std::optional<SecretBytes> load(
      std::string_view service, std::string_view account,
      const VorlakenLocalCredentialAuthentication& authentication) override;
  void add(std::span<const std::uint8_t> bytes, std::string_view service, std::string_view account,
           VorlakenLocalCredentialKeyProtection protection) override;
  void update(std::span<const std::uint8_t> bytes, std::string_view service,
              std::string_view account) override;
  void deleteItem(std::string_view service, std::string_view account) override;

  // What a test may look at: the protection an item was added with (nothing when there is no
  // such item), and how many items there are.
  std::optional<VorlakenLocalCredentialKeyProtection> protectionOf(std::string_view service,
                                                                   std::string_view account) const;
  std::size_t itemCount() const;

 private:
  struct Item {
    SecretBytes bytes;
    VorlakenLocalCredentialKeyProtection protection;
    std::string biometryBinding;  // empty unless biometry-protected
  };
  using Name = std::pair<std::string, std::string>;

  class Turn;

  std::shared_ptr<VorlakenBiometricPolicyEvaluator> evaluator_;
  // Guards items_ and heldTurns_. The evaluator is never called with it held.
  mutable std::mutex mutex_;
  std::map<Name, Item> items_;
  std::set<Name> heldTurns_;  // the names whose turn is taken
  std::condition_variable turnReleased_;
};

}  // namespace vorlaken
