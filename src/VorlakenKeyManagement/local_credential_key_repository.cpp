/*
 * Creates, loads and deletes the device-binding and biometric keys of a library through a keychain
 * client, and turns the client's errors into repository errors. Key operations hold a Turn on the
 * shared operations_ while they run, which also guards the pending maps, as these have no lock of
 * their own. A key is created either in one step or by a begin that stores it and returns a
 * receipt, which a commit or a rollback then settles. Loading a device-binding key falls back to
 * the legacy service and copies what it finds to the current one; biometric keys have no such
 * fallback.
 */
#include "VorlakenKeyManagement/local_credential_key_repository.h"

#include "VorlakenCore/unicode_text.h"
#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenKeyManagement/local_credential_system_keychain_client.h"

#include "local_credential_key_repository_internal.h"
#include "serial_operations.h"

namespace vorlaken {

const char* VorlakenLocalCredentialKeychainError::nameOf(Code code) noexcept {
  // There is no default case, so a compiler with switch warnings can point out a new code that has
  // no name here. The return after the switch covers a value outside the enum.
  switch (code) {
    case Code::keychainFailure:
      return "VorlakenLocalCredentialKeychainError.keychainFailure";
    case Code::keyAlreadyExists:
      return "VorlakenLocalCredentialKeychainError.keyAlreadyExists";
    case Code::deviceBindingKeyMissing:
      return "VorlakenLocalCredentialKeychainError.deviceBindingKeyMissing";
    case Code::biometricKeyMissingOrInvalidated:
      return "VorlakenLocalCredentialKeychainError.biometricKeyMissingOrInvalidated";
    case Code::invalidStoredKey:
      return "VorlakenLocalCredentialKeychainError.invalidStoredKey";
    case Code::invalidAuthenticationReason:
      return "VorlakenLocalCredentialKeychainError.invalidAuthenticationReason";
    case Code::biometryUnavailable:
      return "VorlakenLocalCredentialKeychainError.biometryUnavailable";
    case Code::authenticationCancelled:
      return "VorlakenLocalCredentialKeychainError.authenticationCancelled";
    case Code::authenticationFailed:
      return "VorlakenLocalCredentialKeychainError.authenticationFailed";
    case Code::interactionNotAllowed:
      return "VorlakenLocalCredentialKeychainError.interactionNotAllowed";
    case Code::accessControlCreationFailed:
      return "VorlakenLocalCredentialKeychainError.accessControlCreationFailed";
    case Code::staleCreationReceipt:
      return "VorlakenLocalCredentialKeychainError.staleCreationReceipt";
  }
  return "VorlakenLocalCredentialKeychainError";
}

namespace {

using Repository = VorlakenLocalCredentialKeyRepository;
using Error = VorlakenLocalCredentialKeychainError;
using ErrorCode = VorlakenLocalCredentialKeychainErrorCode;
using ClientError = VorlakenLocalCredentialKeychainClientError;
using ClientErrorCode = VorlakenLocalCredentialKeychainClientErrorCode;
using Protection = VorlakenLocalCredentialKeyProtection;
using Turn = VorlakenSerialOperations::Turn;
namespace Configuration = VorlakenLocalCredentialKeychainConfiguration;

constexpr std::size_t keyByteCount = VorlakenSecretKeyStorage::keyByteCount;

Error translate(const ClientError& error) {
  // A missing item stays a plain keychainFailure with its status, because its meaning depends on
  // the caller: deleteIfPresent accepts it before it gets here, while a rollback reports it.
  switch (error.code()) {
    case ClientErrorCode::keychainFailure:
      return Error::keychainFailure(error.status());
    case ClientErrorCode::duplicateItem:
      return Error(ErrorCode::keyAlreadyExists);
    case ClientErrorCode::itemNotFound:
      return Error::keychainFailure(VorlakenKeychainStatus::itemNotFound);
    case ClientErrorCode::authenticationCancelled:
      return Error(ErrorCode::authenticationCancelled);
    case ClientErrorCode::authenticationFailed:
      return Error(ErrorCode::authenticationFailed);
    case ClientErrorCode::interactionNotAllowed:
      return Error(ErrorCode::interactionNotAllowed);
    case ClientErrorCode::biometryUnavailable:
      return Error(ErrorCode::biometryUnavailable);
    case ClientErrorCode::accessControlCreationFailed:
      return Error(ErrorCode::accessControlCreationFailed);
  }
  return Error::keychainFailure(error.status());
}

// Runs one keychain call, with the client's refusals translated.
template <typename Call>
decltype(auto) translating(Call&& call) {
  // Only client errors are translated; others, such as a failed allocation, pass through
  // unchanged.
  try {
    // With decltype(auto) the call's own return type is kept, so the same wrapper serves loads
    // that return an optional and deletes that return nothing.
    return std::forward<Call>(call)();
  } catch (const ClientError& error) {
    throw translate(error);
  }
}

// A handle holding stored bytes; a stored value of the wrong length is invalidStoredKey.
template <typename Handle>
Handle handleFrom(std::span<const std::uint8_t> bytes) {
  try {
    return Handle(bytes);
  } catch (const VorlakenKeyMaterialError& error) {
    // Only the length error says something about the stored value; other key material errors go on
    // as they are.
    if (error.code() == VorlakenKeyMaterialErrorCode::invalidKeyByteCount) {
      throw Error(ErrorCode::invalidStoredKey);
    }
    throw;
  }
}

using PendingCreations = std::unordered_map<VorlakenUUID, VorlakenLibraryDomainIdentifier>;

// The receipt must be pending here, for its own library; a receipt of another repository, or
// one already settled, changes nothing.
template <typename Receipt>
void requirePending(const PendingCreations& pending, const Receipt& receipt) {
  // The identifier alone is not enough: the receipt's library decides which item a rollback
  // deletes, so it must match the one recorded when the creation began.
  const auto found = pending.find(receipt.identifier);
  if (found == pending.end() || found->second != receipt.libraryIdentifier) {
    throw Error(ErrorCode::staleCreationReceipt);
  }
}

// The item has been in the keychain since beginCreation, so a commit makes no keychain call. It
// forgets the pending entry and invalidates the receipt's key; a second commit, or a rollback
// after it, then fails with staleCreationReceipt.
template <typename Receipt>
void commitCreation(PendingCreations& pending, const Receipt& receipt) {
  requirePending(pending, receipt);
  pending.erase(receipt.identifier);
  receipt.key.invalidate();
}

// The receipt's copy of the key goes whatever happens; the receipt stays pending until the item
// is deleted, so a failed rollback can be tried again.
template <typename Receipt>
void rollbackCreation(VorlakenLocalCredentialKeychainClient& client, PendingCreations& pending,
                      const Receipt& receipt, std::string_view service) {
  // Checked before the key is invalidated, so a stale receipt keeps its key.
  requirePending(pending, receipt);
  receipt.key.invalidate();
  translating([&] {
    client.deleteItem(service, VorlakenLocalKeychainAccount::library(receipt.libraryIdentifier));
  });
  // Reached only when the delete succeeded. If the item was already gone, the caller gets
  // keychainFailure with itemNotFound and the entry stays.
  pending.erase(receipt.identifier);
}

bool isBlank(std::string_view text) {
  using namespace VorlakenUnicodeText;
  // Text that yields no decoded value counts as not blank, so it is not refused for its reason
  // here.
  const auto decoded = decodeUTF8Replacing(text);
  if (!decoded) {
    return false;
  }
  // nextScalar moves the index forward, so the loop has no step of its own. A space and a newline
  // give true, a space and then a letter give false at the letter, and empty text gives true
  // because the loop never runs.
  for (std::int32_t index = 0; index < lengthOf(*decoded);) {
    if (!isWhiteSpaceOrNewline(nextScalar(*decoded, index, lengthOf(*decoded)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The random source asks for keyByteCount bytes, yet drawKey still checks the length, since a
// source passed to the other constructor may return any number.
Repository::VorlakenLocalCredentialKeyRepository()
    : VorlakenLocalCredentialKeyRepository(
          std::make_shared<VorlakenLocalCredentialSystemKeychainClient>(),
          [] { return VorlakenSystemRandom::bytes(keyByteCount); }) {}

Repository::VorlakenLocalCredentialKeyRepository(
    std::shared_ptr<VorlakenLocalCredentialKeychainClient> client, RandomKeySource randomKey,
    std::shared_ptr<VorlakenBiometricPolicyEvaluator> biometrics)
    : client_(std::move(client)),
      randomKey_(std::move(randomKey)),
      biometrics_(std::move(biometrics)),
      operations_(std::make_unique<VorlakenSerialOperations>()) {}

// Defined here, where serial_operations.h has made VorlakenSerialOperations a complete type, as
// destroying it through a unique_ptr requires.
Repository::~VorlakenLocalCredentialKeyRepository() = default;

SecretBytes Repository::drawKey() {
  SecretBytes key = randomKey_();
  // Both short and long results are refused, so a source that returns one byte too few fails here,
  // before a handle, a pending entry or an item exists.
  if (key.size() != keyByteCount) {
    // The buffer zeroes itself as it goes.
    throw VorlakenKeyMaterialError::randomGeneratorReturnedWrongByteCount(
        static_cast<std::int64_t>(keyByteCount), static_cast<std::int64_t>(key.size()));
  }
  return key;
}

// Creation calls this before it draws a key, so unavailable biometry leaves no item and no pending
// entry behind.
void Repository::requireBiometry() {
  if (!biometrics_->canEvaluatePolicy()) {
    throw Error(ErrorCode::biometryUnavailable);
  }
}

void Repository::storeKey(std::span<const std::uint8_t> key, std::string_view service,
                          const std::string& account, Protection protection) {
  // The add does not replace a key: a duplicateItem from the client reaches the caller as
  // keyAlreadyExists.
  translating([&] { client_->add(key, service, account, protection); });
}

// The item is written last, after the key and its handle, so that a failure leaves no item.
template <typename Handle>
Handle Repository::createKey(const VorlakenLibraryDomainIdentifier& library,
                             std::string_view service, Protection protection) {
  const SecretBytes key = drawKey();
  // If the store below throws, unwinding destroys this handle, and the caller gets no key that the
  // keychain does not hold.
  Handle handle(key);
  storeKey(key, service, VorlakenLocalKeychainAccount::library(library), protection);
  return handle;
}

// The item is written last: the key, its handle, the receipt's identifier and its pending entry
// all exist before it, and nothing that can fail comes after it. A draw that fails leaves no
// item without a receipt, which would make every later creation fail with keyAlreadyExists.
template <typename Receipt>
Receipt Repository::beginCreation(PendingCreations& pending,
                                  const VorlakenLibraryDomainIdentifier& library,
                                  std::string_view service, Protection protection,
                                  const CreationFaultInjector& faultInjector) {
  const std::string account = VorlakenLocalKeychainAccount::library(library);
  const SecretBytes key = drawKey();
  // An empty injector is skipped. One that throws does so before anything is pending or stored, so
  // there is nothing to undo.
  if (faultInjector) {
    faultInjector(VorlakenLocalCredentialKeyCreationFaultPoint::drawingReceiptIdentifier);
  }
  // Braced initializers run from left to right: first the handle, then the identifier, then the
  // library. decltype takes the handle type from the receipt, so one template serves both kinds of
  // key.
  Receipt receipt{decltype(Receipt::key)(key), VorlakenUUID::random(), library};
  // Inserting can allocate and so can throw. Done after the keychain write, a failure would leave
  // a stored item that no receipt could roll back.
  pending.insert_or_assign(receipt.identifier, library);
  // A refused add, keyAlreadyExists included, must take its pending entry with it. Otherwise the
  // map would keep an entry whose receipt the caller never got.
  try {
    storeKey(key, service, account, protection);
  } catch (...) {
    pending.erase(receipt.identifier);
    throw;
  }
  return receipt;
}

VorlakenDeviceBindingKeyHandle Repository::createDeviceBindingKey(
    const VorlakenLibraryDomainIdentifier& library) {
  // Only the current service is written, so a legacy item does not stop the creation; later loads
  // find the new key first.
  const Turn turn(*operations_);
  return createKey<VorlakenDeviceBindingKeyHandle>(library, Configuration::appCodeBindingService,
                                                   Protection::afterFirstUnlockThisDeviceOnly);
}

VorlakenDeviceBindingKeyCreationReceipt Repository::beginDeviceBindingKeyCreation(
    const VorlakenLibraryDomainIdentifier& library) {
  // The null injector turns the fault point off, and the overload takes the turn.
  return beginDeviceBindingKeyCreation(library, nullptr);
}

VorlakenDeviceBindingKeyCreationReceipt Repository::beginDeviceBindingKeyCreation(
    const VorlakenLibraryDomainIdentifier& library, const CreationFaultInjector& faultInjector) {
  const Turn turn(*operations_);
  return beginCreation<VorlakenDeviceBindingKeyCreationReceipt>(
      pendingDeviceBindingKeyCreations_, library, Configuration::appCodeBindingService,
      Protection::afterFirstUnlockThisDeviceOnly, faultInjector);
}

void Repository::commitDeviceBindingKeyCreation(
    const VorlakenDeviceBindingKeyCreationReceipt& receipt) {
  const Turn turn(*operations_);
  commitCreation(pendingDeviceBindingKeyCreations_, receipt);
}

void Repository::rollbackDeviceBindingKeyCreation(
    const VorlakenDeviceBindingKeyCreationReceipt& receipt) {
  // Only the item under the current service is deleted. If a legacy item exists for the library, a
  // later load finds that one.
  const Turn turn(*operations_);
  rollbackCreation(*client_, pendingDeviceBindingKeyCreations_, receipt,
                   Configuration::appCodeBindingService);
}

// Tries the current service, then the legacy one. A legacy key is returned only after its copy
// under the current service has been read back and compared, so the next load normally ends at the
// first lookup.
VorlakenDeviceBindingKeyHandle Repository::loadDeviceBindingKey(
    const VorlakenLibraryDomainIdentifier& library) {
  const Turn turn(*operations_);
  const std::string account = VorlakenLocalKeychainAccount::library(library);
  const auto none = VorlakenLocalCredentialAuthentication::none();
  const auto current = translating(
      [&] { return client_->load(Configuration::appCodeBindingService, account, none); });
  if (current) {
    // A current item of the wrong length fails with invalidStoredKey and does not fall back to the
    // legacy one.
    return handleFrom<VorlakenDeviceBindingKeyHandle>(*current);
  }
  const auto legacy = translating(
      [&] { return client_->load(Configuration::legacyAppCodeBindingService, account, none); });
  if (!legacy) {
    throw Error(ErrorCode::deviceBindingKeyMissing);
  }
  // Built before the migration, so that a legacy value of the wrong length is refused and not
  // copied to the current service.
  auto handle = handleFrom<VorlakenDeviceBindingKeyHandle>(*legacy);
  try {
    migrateLegacyDeviceBindingKey(*legacy, account);
  } catch (...) {
    // A key whose migration failed is not handed out, even though its bytes were readable.
    handle.invalidate();
    throw;
  }
  return handle;
}

// Copies the legacy key to the current service and reads it back. The legacy item stays until
// the device-binding key is deleted, so a failure here never loses the key.
void Repository::migrateLegacyDeviceBindingKey(std::span<const std::uint8_t> legacy,
                                               const std::string& account) {
  // Records whether this call wrote the current item, so that undoing never deletes one that was
  // already there.
  bool added = false;
  try {
    client_->add(legacy, Configuration::appCodeBindingService, account,
                 Protection::afterFirstUnlockThisDeviceOnly);
    added = true;
  } catch (const ClientError& error) {
    // A current item that appeared meanwhile is checked below like the one added here.
    if (error.code() != ClientErrorCode::duplicateItem) {
      // Nothing was added on this path, so there is nothing to undo.
      throw translate(error);
    }
  }
  // If this delete fails too, its error is the one the caller gets, in place of the one that led
  // here.
  const auto undoAdd = [&] {
    if (added) {
      translating([&] { client_->deleteItem(Configuration::appCodeBindingService, account); });
    }
  };
  std::optional<SecretBytes> readBack;
  try {
    readBack = client_->load(Configuration::appCodeBindingService, account,
                             VorlakenLocalCredentialAuthentication::none());
  } catch (const ClientError& error) {
    undoAdd();
    throw translate(error);
  }
  // Catches a copy that is missing or differs. Say another item with other bytes appeared first:
  // the add reports duplicateItem, added stays false, the comparison fails, undoAdd leaves that
  // item alone and the caller gets invalidStoredKey.
  if (!readBack || !VorlakenSecureMemory::equal(*readBack, legacy)) {
    undoAdd();
    throw Error(ErrorCode::invalidStoredKey);
  }
}

VorlakenBiometricDeviceKeyHandle Repository::createBiometricDeviceKey(
    const VorlakenLibraryDomainIdentifier& library) {
  const Turn turn(*operations_);
  // Asked inside the turn and before createKey, so a refusal comes before any key is drawn.
  requireBiometry();
  return createKey<VorlakenBiometricDeviceKeyHandle>(
      library, Configuration::biometricDeviceKeyService, Protection::biometryCurrentSet);
}

VorlakenBiometricDeviceKeyCreationReceipt Repository::beginBiometricDeviceKeyCreation(
    const VorlakenLibraryDomainIdentifier& library) {
  return beginBiometricDeviceKeyCreation(library, nullptr);
}

VorlakenBiometricDeviceKeyCreationReceipt Repository::beginBiometricDeviceKeyCreation(
    const VorlakenLibraryDomainIdentifier& library, const CreationFaultInjector& faultInjector) {
  const Turn turn(*operations_);
  requireBiometry();
  return beginCreation<VorlakenBiometricDeviceKeyCreationReceipt>(
      pendingBiometricKeyCreations_, library, Configuration::biometricDeviceKeyService,
      Protection::biometryCurrentSet, faultInjector);
}

void Repository::commitBiometricDeviceKeyCreation(
    const VorlakenBiometricDeviceKeyCreationReceipt& receipt) {
  const Turn turn(*operations_);
  commitCreation(pendingBiometricKeyCreations_, receipt);
}

void Repository::rollbackBiometricDeviceKeyCreation(
    const VorlakenBiometricDeviceKeyCreationReceipt& receipt) {
  const Turn turn(*operations_);
  rollbackCreation(*client_, pendingBiometricKeyCreations_, receipt,
                   Configuration::biometricDeviceKeyService);
}

VorlakenBiometricDeviceKeyHandle Repository::loadBiometricDeviceKey(
    const VorlakenLibraryDomainIdentifier& library, std::string_view localizedReason) {
  const Turn turn(*operations_);
  // The reason is checked first, so a blank one gives invalidAuthenticationReason even when
  // biometry is unavailable, and no prompt is started with it.
  if (isBlank(localizedReason)) {
    throw Error(ErrorCode::invalidAuthenticationReason);
  }
  if (!biometrics_->canEvaluatePolicy()) {
    throw Error(ErrorCode::biometryUnavailable);
  }
  const auto stored = translating([&] {
    return client_->load(
        Configuration::biometricDeviceKeyService, VorlakenLocalKeychainAccount::library(library),
        VorlakenLocalCredentialAuthentication::biometric(std::string(localizedReason)));
  });
  // An empty result does not tell a missing item from one whose biometric set has changed, so a
  // single error stands for both.
  if (!stored) {
    throw Error(ErrorCode::biometricKeyMissingOrInvalidated);
  }
  return handleFrom<VorlakenBiometricDeviceKeyHandle>(*stored);
}

// Makes deletion repeatable: a missing item counts as done, while other client errors are
// translated and thrown.
void Repository::deleteIfPresent(std::string_view service, const std::string& account) {
  try {
    client_->deleteItem(service, account);
  } catch (const ClientError& error) {
    if (error.code() != ClientErrorCode::itemNotFound) {
      throw translate(error);
    }
  }
}

// Both services must be cleared, since a legacy item left behind would be copied back by the next
// load. Takes no turn itself; its callers hold one.
void Repository::deleteDeviceBindingKeys(const std::string& account) {
  deleteIfPresent(Configuration::appCodeBindingService, account);
  deleteIfPresent(Configuration::legacyAppCodeBindingService, account);
}

void Repository::deleteCredentialKeys(const VorlakenLibraryDomainIdentifier& library) {
  // One turn covers the three deletes, so no other operation of this repository that takes a turn
  // runs between them. The first failure stops the rest, and the call can be repeated because
  // items already gone are skipped.
  const Turn turn(*operations_);
  const std::string account = VorlakenLocalKeychainAccount::library(library);
  deleteDeviceBindingKeys(account);
  deleteIfPresent(Configuration::biometricDeviceKeyService, account);
}

void Repository::deleteDeviceBindingKeyIfPresent(const VorlakenLibraryDomainIdentifier& library) {
  const Turn turn(*operations_);
  deleteDeviceBindingKeys(VorlakenLocalKeychainAccount::library(library));
}

// Does not call requireBiometry, so a key can be removed while biometry is unavailable.
void Repository::deleteBiometricDeviceKeyIfPresent(const VorlakenLibraryDomainIdentifier& library) {
  const Turn turn(*operations_);
  deleteIfPresent(Configuration::biometricDeviceKeyService,
                  VorlakenLocalKeychainAccount::library(library));
}

}  // namespace vorlaken
