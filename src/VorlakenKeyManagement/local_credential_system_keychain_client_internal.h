#pragma once

// The system keychain client's internal variant of add, for this module's tests only: an add that
// reports each fault point it passes. Production code uses the public interface.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "VorlakenKeyManagement/local_credential_system_keychain_client.h"

namespace vorlaken {

// The test hooks of an add, in the order an add passes them.
enum class VorlakenKeychainAddFaultPoint : std::uint8_t {
  waitingForTurn,       // about to wait for the turn of adds
  afterExistenceCheck,  // the name was found free; the item is about to be created
  // The request to create the item is about to be sent. Throwing here stands for a request
  // that got no answer and was never carried out.
  sendingCreate,
  // The store answered with the new item's path. Throwing here stands for an answer lost on
  // its way: the item exists, and the add does not know its path.
  createAnswered,
  // The create got no answer; the add is about to look for the item it may have written.
  // Throwing here stands for that look failing.
  lookingForOwnItem,
  // The item was created; the add is about to look for other items of its name. Throwing here
  // stands for that look failing.
  lookingForOtherItems,
  // The add failed after creating its item and is about to remove it. Throwing here stands for
  // that removal failing.
  removingCreatedItem,
};

struct VorlakenLocalCredentialSystemKeychainClientInternal {
  using FaultInjector = std::function<void(VorlakenKeychainAddFaultPoint)>;

  // Calls `faultInjector` at each fault point; what it throws ends the add there. It may also
  // block there, to hold the add at that point while another writer runs.
  static void add(VorlakenLocalCredentialSystemKeychainClient& client,
                  std::span<const std::uint8_t> bytes, std::string_view service,
                  std::string_view account, VorlakenLocalCredentialKeyProtection protection,
                  const FaultInjector& faultInjector) {
    client.add(bytes, service, account, protection, faultInjector);
  }
};

}  // namespace vorlaken
