/*
 * Keeps keychain items in process memory, keyed by service and account, with one mutex guarding
 * both the items and the set of names held by turns. An item stored with biometryCurrentSet also
 * records a binding taken from the evaluator when it is added, and a load checks that binding
 * before it gives out the bytes. The evaluator is used with the mutex released, so load looks the
 * item up twice. Turns are cooperative: load, add, update and deleteItem do not look at
 * heldTurns_, so a turn excludes only callers that also take one.
 */
#include "VorlakenKeyManagement/local_credential_in_memory_keychain_client.h"

#include "keychain_item_access.h"

namespace vorlaken {

namespace {

using namespace VorlakenKeychainItemAccess;
namespace Status = VorlakenKeychainStatus;

}  // namespace

VorlakenLocalCredentialInMemoryKeychainClient::VorlakenLocalCredentialInMemoryKeychainClient()
    : VorlakenLocalCredentialInMemoryKeychainClient(
          std::make_shared<VorlakenUnavailableBiometricPolicyEvaluator>()) {}

VorlakenLocalCredentialInMemoryKeychainClient::VorlakenLocalCredentialInMemoryKeychainClient(
    std::shared_ptr<VorlakenBiometricPolicyEvaluator> evaluator)
    : evaluator_(std::move(evaluator)) {}

class VorlakenLocalCredentialInMemoryKeychainClient::Turn final : public VorlakenKeychainItemTurn {
 public:
  Turn(VorlakenLocalCredentialInMemoryKeychainClient& owner, Name name)
      : owner_(owner), name_(std::move(name)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // The name is erased under the mutex and waiters are woken after it is released, so they do not
  // wake straight into a locked mutex. Waiters for different names share one condition variable,
  // so notify_all is needed: notify_one could wake a waiter for another name and leave the right
  // one asleep.
  ~Turn() override {
    if (!held_) {
      return;
    }
    {
      const std::lock_guard guard(owner_.mutex_);
      owner_.heldTurns_.erase(name_);
    }
    owner_.turnReleased_.notify_all();
  }

  const Name& name() const noexcept { return name_; }
  // Called with the owner's mutex held, once the name is marked as this turn's.
  void markHeld() noexcept { held_ = true; }

 private:
  // A plain reference, so a turn must be destroyed before its client.
  VorlakenLocalCredentialInMemoryKeychainClient& owner_;
  Name name_;
  // Stays false until the name is in heldTurns_, so that a turn that failed earlier does not erase
  // a name another turn holds.
  bool held_ = false;
};

std::unique_ptr<VorlakenKeychainItemTurn>
VorlakenLocalCredentialInMemoryKeychainClient::takeItemTurn(std::string_view service,
                                                            std::string_view account) {
  // Made before the lock is taken, so that a turn that failed to mark its name goes after the
  // lock is released, and releases nothing.
  auto turn = std::make_unique<Turn>(*this, Name(service, account));
  std::unique_lock lock(mutex_);
  // Turns are not reentrant: a thread that asks again for a name it still holds waits here
  // forever.
  turnReleased_.wait(lock, [&] { return !heldTurns_.contains(turn->name()); });
  heldTurns_.insert(turn->name());
  // If the insertion throws, the turn is still unmarked; once it succeeds, this noexcept call
  // leaves no gap in which the name could stay held for good.
  turn->markHeld();
  return turn;
}

std::optional<SecretBytes> VorlakenLocalCredentialInMemoryKeychainClient::load(
    std::string_view service, std::string_view account,
    const VorlakenLocalCredentialAuthentication& authentication) {
  const Name name(service, account);
  std::string binding;
  {
    const std::lock_guard guard(mutex_);
    const auto found = items_.find(name);
    if (found == items_.end()) {
      return std::nullopt;
    }
    if (found->second.protection != VorlakenLocalCredentialKeyProtection::biometryCurrentSet) {
      return found->second.bytes;
    }
    // Copied out because the iterator may be invalid once the mutex is released.
    binding = found->second.biometryBinding;
  }
  // Runs without the mutex, so other threads can use the client meanwhile. A changed biometric set
  // gives the same empty result as a missing item.
  if (authorizeBiometricRead(*evaluator_, authentication, binding) ==
      BiometricReadDecision::setChanged) {
    return std::nullopt;
  }
  // The item may have changed during the prompt; only the one that was checked is returned.
  const std::lock_guard guard(mutex_);
  // Looked up afresh, since the first iterator may point to an erased item. An update keeps the
  // binding, so a load that overlaps one returns the new bytes.
  const auto found = items_.find(name);
  if (found == items_.end() || found->second.biometryBinding != binding) {
    return std::nullopt;
  }
  return found->second.bytes;
}

void VorlakenLocalCredentialInMemoryKeychainClient::add(
    std::span<const std::uint8_t> bytes, std::string_view service, std::string_view account,
    VorlakenLocalCredentialKeyProtection protection) {
  // Filled from the evaluator before the mutex is taken; other protections leave it empty.
  std::string binding;
  if (protection == VorlakenLocalCredentialKeyProtection::biometryCurrentSet) {
    binding = biometryBinding(*evaluator_);
  }
  const std::lock_guard guard(mutex_);
  // try_emplace leaves an existing item as it was, so a duplicate add changes neither its bytes
  // nor its protection.
  const auto [position, inserted] = items_.try_emplace(
      Name(service, account),
      Item{SecretBytes(bytes.begin(), bytes.end()), protection, std::move(binding)});
  if (!inserted) {
    throw errorFor(Operation::add, Status::duplicateItem);
  }
}

void VorlakenLocalCredentialInMemoryKeychainClient::update(std::span<const std::uint8_t> bytes,
                                                           std::string_view service,
                                                           std::string_view account) {
  // Only the bytes are replaced; the protection and the biometric binding stay as add set them.
  const std::lock_guard guard(mutex_);
  const auto found = items_.find(Name(service, account));
  if (found == items_.end()) {
    throw errorFor(Operation::update, Status::itemNotFound);
  }
  // A fresh buffer, so the old one is zeroed whole when it goes.
  found->second.bytes = SecretBytes(bytes.begin(), bytes.end());
}

void VorlakenLocalCredentialInMemoryKeychainClient::deleteItem(std::string_view service,
                                                               std::string_view account) {
  const std::lock_guard guard(mutex_);
  if (items_.erase(Name(service, account)) == 0) {
    throw errorFor(Operation::deleteItem, Status::itemNotFound);
  }
}

std::optional<VorlakenLocalCredentialKeyProtection>
VorlakenLocalCredentialInMemoryKeychainClient::protectionOf(std::string_view service,
                                                            std::string_view account) const {
  // Reads the protection without authentication, for biometric items too.
  const std::lock_guard guard(mutex_);
  const auto found = items_.find(Name(service, account));
  if (found == items_.end()) {
    return std::nullopt;
  }
  return found->second.protection;
}

std::size_t VorlakenLocalCredentialInMemoryKeychainClient::itemCount() const {
  const std::lock_guard guard(mutex_);
  return items_.size();
}

}  // namespace vorlaken
