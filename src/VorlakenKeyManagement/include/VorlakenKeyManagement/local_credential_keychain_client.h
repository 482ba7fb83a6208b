#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "VorlakenCryptoSupport/secure_memory.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/library_key_domain.h"

namespace vorlaken {

// The account of everything kept per library: "library-" and the identifier's 16 bytes as 32
// lowercase hexadecimal digits.
namespace VorlakenLocalKeychainAccount {

std::string library(const VorlakenLibraryDomainIdentifier& identifier);

}  // namespace VorlakenLocalKeychainAccount

// How a newly added item is protected. Every item stays on this device and is encrypted at rest
// by the credential store; the cases differ in when it may be read.
enum class VorlakenLocalCredentialKeyProtection : std::uint8_t {
  whenUnlockedThisDeviceOnly,
  afterFirstUnlockThisDeviceOnly,
  // Readable only after a biometric check of the set of biometrics enrolled when the item was
  // written; a change of that set makes the item unreadable for good.
  biometryCurrentSet,
};

// What a read may ask of the user: nothing, or a biometric check with this prompt text.
class VorlakenLocalCredentialAuthentication {
 public:
  static VorlakenLocalCredentialAuthentication none() { return {false, {}}; }
  static VorlakenLocalCredentialAuthentication biometric(std::string localizedReason) {
    return {true, std::move(localizedReason)};
  }

  bool isBiometric() const noexcept { return biometric_; }
  // Empty for none.
  const std::string& localizedReason() const noexcept { return localizedReason_; }

  friend bool operator==(const VorlakenLocalCredentialAuthentication&,
                         const VorlakenLocalCredentialAuthentication&) = default;

 private:
  VorlakenLocalCredentialAuthentication(bool biometric, std::string localizedReason)
      : biometric_(biometric), localizedReason_(std::move(localizedReason)) {}

  bool biometric_;
  std::string localizedReason_;
};

// The store's status numbers, shared with the platform's keychain so that callers see the same
// values everywhere.
namespace VorlakenKeychainStatus {

inline constexpr std::int32_t success = 0;
// A file the store's client needs beside the store could not be opened or locked.
inline constexpr std::int32_t ioError = -36;
inline constexpr std::int32_t userCancelled = -128;
inline constexpr std::int32_t notAvailable = -25291;
inline constexpr std::int32_t authenticationFailed = -25293;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t interactionNotAllowed = -25308;
// The store could not be reached (no session bus, no secret service).
inline constexpr std::int32_t serviceNotAvailable = -67585;
// The store answered something this client cannot use.
inline constexpr std::int32_t internalError = -67671;
// This system's own status, never the platform's: an add failed after it had written its item,
// and removing that item failed too, so the store holds an item under the name that the caller
// was told was not stored.
inline constexpr std::int32_t itemLeftBehind = -67999;
// This system's own status, never the platform's: an add's request to write its item got no
// answer (the store stalled or restarted), and the store could not be asked afterwards whether
// the item was written. The store may hold an item under the name that the caller was told was
// not stored.
inline constexpr std::int32_t itemPossiblyLeftBehind = -67998;

}  // namespace VorlakenKeychainStatus

enum class VorlakenLocalCredentialKeychainClientErrorCode : std::uint8_t {
  keychainFailure,  // first: the status
  duplicateItem,
  itemNotFound,
  authenticationCancelled,
  authenticationFailed,
  interactionNotAllowed,
  biometryUnavailable,
  accessControlCreationFailed,
};

class VorlakenLocalCredentialKeychainClientError final
    : public VorlakenSignedCodedError<VorlakenLocalCredentialKeychainClientError,
                                      VorlakenLocalCredentialKeychainClientErrorCode> {
 public:
  using VorlakenSignedCodedError::VorlakenSignedCodedError;
  static const char* nameOf(Code code) noexcept;

  static VorlakenLocalCredentialKeychainClientError keychainFailure(std::int32_t status) noexcept {
    return VorlakenLocalCredentialKeychainClientError(Code::keychainFailure, status);
  }
  std::int32_t status() const noexcept { return static_cast<std::int32_t>(first()); }
};

// A caller's exclusive use of one item name, from takeItemTurn until it is destroyed.
class VorlakenKeychainItemTurn {
 public:
  virtual ~VorlakenKeychainItemTurn() = default;
};

// One generic-password item per (service, account), kept on this device only. Every operation
// is synchronous, may block (a biometric read blocks while its prompt is shown) and throws
// VorlakenLocalCredentialKeychainClientError; none retries, deletes on its own or produces
// text. Implementations may be called from any thread.
class VorlakenLocalCredentialKeychainClient {
 public:
  virtual ~VorlakenLocalCredentialKeychainClient() = default;

  // Waits until no other turn for the name is held, by any thread or process that reaches the
  // same store, and gives the caller the name until the result is destroyed (the client must
  // outlive it). A load, a decision and a write made within one turn therefore never interleave
  // with another turn's. Only callers that take turns are kept apart: the four operations below
  // neither take nor wait for one. keychainFailure(ioError) when the turn cannot be taken.
  virtual std::unique_ptr<VorlakenKeychainItemTurn> takeItemTurn(std::string_view service,
                                                                 std::string_view account) = 0;

  // The item's bytes, or nothing when there is no such item.
  virtual std::optional<SecretBytes> load(
      std::string_view service, std::string_view account,
      const VorlakenLocalCredentialAuthentication& authentication) = 0;
  // duplicateItem when the item exists (its bytes stay); accessControlCreationFailed, before
  // anything is stored, when biometric protection cannot be set up.
  virtual void add(std::span<const std::uint8_t> bytes, std::string_view service,
                   std::string_view account, VorlakenLocalCredentialKeyProtection protection) = 0;
  // Replaces the bytes only; the protection stays as it was added. itemNotFound when absent.
  virtual void update(std::span<const std::uint8_t> bytes, std::string_view service,
                      std::string_view account) = 0;
  // itemNotFound when absent.
  virtual void deleteItem(std::string_view service, std::string_view account) = 0;
};

}  // namespace vorlaken
