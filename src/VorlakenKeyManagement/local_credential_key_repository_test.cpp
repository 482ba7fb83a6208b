/*
 * Checks how the repository creates, loads, moves and deletes a library's device-binding and
 * biometric keys. The repository talks to a mock client that hands calls on to an in-memory
 * keychain unless a test sets an expectation, and repository and keychain share one fake
 * biometrics object. Tests cause failures through the client, the key source or the biometrics,
 * then ask the keychain directly what was really stored. Item counts matter as much as the errors,
 * because a leftover item blocks the next creation for that library.
 */
#include "VorlakenKeyManagement/local_credential_key_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include "keychain_test_support.h"
#include "local_credential_key_repository_internal.h"

namespace vorlaken {
namespace {

using Repository = VorlakenLocalCredentialKeyRepository;
using Error = VorlakenLocalCredentialKeychainError;
using ErrorCode = VorlakenLocalCredentialKeychainErrorCode;
using ClientError = VorlakenLocalCredentialKeychainClientError;
using ClientErrorCode = VorlakenLocalCredentialKeychainClientErrorCode;
using Protection = VorlakenLocalCredentialKeyProtection;
using Bytes = std::vector<std::uint8_t>;
using testing::_;
using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;
using FaultPoint = VorlakenLocalCredentialKeyCreationFaultPoint;
using Internal = VorlakenLocalCredentialKeyRepositoryInternal;
namespace Configuration = VorlakenLocalCredentialKeychainConfiguration;

// Copies the key out into an ordinary vector, so that it can be compared with the expected bytes.
Bytes plain(const SecretKey32& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// GoogleTest builds a new fixture for each test, so the keychain starts empty and the key count
// restarts at zero.
class CredentialKeyRepositoryTest : public testing::Test {
 protected:
  // The key source captures the fixture, not its values: it reads keySourceFailure and keyLength
  // at the moment of a draw, so a test can change them after the repository exists. Repositories
  // made by one test share the client, the biometrics and the key count, but not their pending
  // receipts.
  std::unique_ptr<Repository> makeRepository() {
    return std::make_unique<Repository>(
        client,
        [this] {
          if (keySourceFailure) {
            throw *keySourceFailure;
          }
          // Counted only after the failure check, so a draw that throws uses up no number.
          ++keysDrawn;
          // The count makes successive keys differ: the first is sequentialBytes(32, 32), the
          // second starts at 64. The eighth product, 256, wraps to 0 in the cast, so starting
          // values repeat after eight draws.
          return makeSecretBytes(
              sequentialBytes(static_cast<std::uint8_t>(keysDrawn * 32), keyLength));
        },
        biometrics);
  }

  // Asks the in-memory keychain, not the mock client, so a check neither uses up an expected load
  // nor meets an injected failure. Empty when the service holds no item for this account.
  std::optional<Bytes> storedAt(std::string_view service) {
    // Read past the biometric check: the test looks at what is stored, not at who may read it.
    const auto bytes =
        keychain->load(service, account, VorlakenLocalCredentialAuthentication::biometric("test"));
    return bytes ? std::optional(Bytes(bytes->begin(), bytes->end())) : std::nullopt;
  }

  // Plants an item behind the repository's back, under the fixture's library and with the
  // protection used for device-binding keys. Nothing checks the length, which lets a test store a
  // malformed key.
  void storeAt(std::string_view service, const Bytes& bytes) {
    keychain->add(bytes, service, account, Protection::afterFirstUnlockThisDeviceOnly);
  }

  const VorlakenLibraryDomainIdentifier library{sequentialBytes(0x10, 16)};
  // Derived from library, which must therefore stay declared above it: members are initialized in
  // declaration order. The same holds for biometrics, keychain and client below.
  const std::string account = VorlakenLocalKeychainAccount::library(library);
  std::shared_ptr<testkit::FakeBiometrics> biometrics = std::make_shared<testkit::FakeBiometrics>();
  std::shared_ptr<VorlakenLocalCredentialInMemoryKeychainClient> keychain =
      std::make_shared<VorlakenLocalCredentialInMemoryKeychainClient>(biometrics);
  // NiceMock keeps calls without an expectation from being reported as uninteresting.
  std::shared_ptr<testing::NiceMock<testkit::MockKeychainClient>> client =
      std::make_shared<testing::NiceMock<testkit::MockKeychainClient>>(keychain);
  int keysDrawn = 0;
  std::size_t keyLength = 32;
  // Thrown by the key source in place of a key when set.
  std::optional<VorlakenKeyMaterialError> keySourceFailure;
};

// The refused second creation must leave the first key in place, so the final load still expects
// the bytes of draw one.
TEST_F(CredentialKeyRepositoryTest, ADeviceBindingKeyIsCreatedOnceAndLoaded) {
  const auto repository = makeRepository();
  const auto key = repository->createDeviceBindingKey(library);
  EXPECT_EQ(plain(key.copyKey()), sequentialBytes(32, 32));
  EXPECT_EQ(storedAt(Configuration::appCodeBindingService), sequentialBytes(32, 32));
  EXPECT_EQ(keychain->protectionOf(Configuration::appCodeBindingService, account),
            Protection::afterFirstUnlockThisDeviceOnly);
  EXPECT_THAT([&] { repository->createDeviceBindingKey(library); },
              Throws<Error>(Eq(Error(ErrorCode::keyAlreadyExists))));
  EXPECT_EQ(plain(repository->loadDeviceBindingKey(library).copyKey()), sequentialBytes(32, 32));
}

// One byte short must be refused in both the direct creation and the two-phase begin, with an
// error that carries the expected and the actual length, 32 and 31.
TEST_F(CredentialKeyRepositoryTest, AKeySourceOfTheWrongLengthAddsNothing) {
  keyLength = 31;
  const auto repository = makeRepository();
  const auto wrongLength = VorlakenKeyMaterialError::randomGeneratorReturnedWrongByteCount(32, 31);
  EXPECT_THAT([&] { repository->createDeviceBindingKey(library); },
              Throws<VorlakenKeyMaterialError>(Eq(wrongLength)));
  EXPECT_THAT([&] { repository->beginBiometricDeviceKeyCreation(library); },
              Throws<VorlakenKeyMaterialError>(Eq(wrongLength)));
  EXPECT_EQ(keychain->itemCount(), 0u);
}

// Every draw a creation makes can fail; none may leave an item behind, or the library could never
// be given a key again (every later creation would find the name taken).
TEST_F(CredentialKeyRepositoryTest, AFailingDrawWritesNothing) {
  using Creation = std::function<void(Repository&, const Internal::FaultInjector&)>;
  // The two begins go through the internal variants, because the receipt identifier is not drawn
  // by the fixture's key source and can only be made to fail at the fault point.
  const Creation deviceBinding = [&](Repository& repository,
                                     const Internal::FaultInjector& faults) {
    Internal::beginDeviceBindingKeyCreation(repository, library, faults);
  };
  const Creation biometric = [&](Repository& repository, const Internal::FaultInjector& faults) {
    Internal::beginBiometricDeviceKeyCreation(repository, library, faults);
  };
  // The direct creations take no fault injector and ignore the one passed in, so the table lists
  // no receipt identifier case for them.
  const Creation createDeviceBinding = [&](Repository& repository, const Internal::FaultInjector&) {
    repository.createDeviceBindingKey(library);
  };
  const Creation createBiometric = [&](Repository& repository, const Internal::FaultInjector&) {
    repository.createBiometricDeviceKey(library);
  };
  const auto generatorFailed = VorlakenKeyMaterialError::randomGenerationFailed(-26275);
  const auto shortKey = VorlakenKeyMaterialError::randomGeneratorReturnedWrongByteCount(32, 31);
  enum class Draw : std::uint8_t { keyFails, keyTooShort, receiptIdentifierFails };
  const struct {
    const char* name;
    // A reference to one of the functions above, which must outlive the table.
    const Creation& operation;
    Draw failing;
    VorlakenKeyMaterialError expected;
  } cases[] = {
      {"device-binding begin, key", deviceBinding, Draw::keyFails, generatorFailed},
      {"device-binding begin, short key", deviceBinding, Draw::keyTooShort, shortKey},
      {"device-binding begin, receipt identifier", deviceBinding, Draw::receiptIdentifierFails,
       generatorFailed},
      {"biometric begin, key", biometric, Draw::keyFails, generatorFailed},
      {"biometric begin, short key", biometric, Draw::keyTooShort, shortKey},
      {"biometric begin, receipt identifier", biometric, Draw::receiptIdentifierFails,
       generatorFailed},
      {"device-binding create, key", createDeviceBinding, Draw::keyFails, generatorFailed},
      {"biometric create, key", createBiometric, Draw::keyFails, generatorFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set, so that exactly one draw fails per case.
    keySourceFailure.reset();
    keyLength = 32;
    if (c.failing == Draw::keyFails) {
      keySourceFailure = generatorFailed;
    } else if (c.failing == Draw::keyTooShort) {
      keyLength = 31;
    }
    const auto repository = makeRepository();
    EXPECT_THAT(
        [&] {
          // The injector runs at each fault point but throws only in the receipt identifier cases.
          // There the key has the right length and the failure comes later, yet the keychain must
          // still be empty afterwards.
          c.operation(*repository, [&](FaultPoint point) {
            if (c.failing == Draw::receiptIdentifierFails &&
                point == FaultPoint::drawingReceiptIdentifier) {
              throw generatorFailed;
            }
          });
        },
        Throws<VorlakenKeyMaterialError>(Eq(c.expected)));
    EXPECT_EQ(keychain->itemCount(), 0u);

    // With the draws healthy again the library gets its keys.
    keySourceFailure.reset();
    keyLength = 32;
    // Uses the repository that has just failed, which shows that a failed begin leaves no state in
    // it that blocks a new one.
    const auto receipt = repository->beginDeviceBindingKeyCreation(library);
    repository->commitDeviceBindingKeyCreation(receipt);
    repository->createBiometricDeviceKey(library);
    EXPECT_EQ(keychain->itemCount(), 2u);
    // The keychain outlives the loop pass, so both items must go or the next case's check for zero
    // items would fail.
    repository->deleteCredentialKeys(library);
  }
}

// The move copies: after the first load the key is found under both services, and the legacy item
// is left as it was.
TEST_F(CredentialKeyRepositoryTest, ALegacyKeyMovesToTheCurrentService) {
  storeAt(Configuration::legacyAppCodeBindingService, sequentialBytes(0xA0, 32));
  const auto repository = makeRepository();
  EXPECT_EQ(plain(repository->loadDeviceBindingKey(library).copyKey()), sequentialBytes(0xA0, 32));
  EXPECT_EQ(storedAt(Configuration::appCodeBindingService), sequentialBytes(0xA0, 32));
  EXPECT_EQ(storedAt(Configuration::legacyAppCodeBindingService), sequentialBytes(0xA0, 32));
  EXPECT_EQ(keychain->protectionOf(Configuration::appCodeBindingService, account),
            Protection::afterFirstUnlockThisDeviceOnly);
  // The second load reads the current item only.
  EXPECT_CALL(*client, load(Configuration::legacyAppCodeBindingService, _, _)).Times(0);
  EXPECT_EQ(plain(repository->loadDeviceBindingKey(library).copyKey()), sequentialBytes(0xA0, 32));
}

TEST_F(CredentialKeyRepositoryTest, TheCurrentKeyWinsOverTheLegacyOne) {
  storeAt(Configuration::legacyAppCodeBindingService, sequentialBytes(0xA0, 32));
  storeAt(Configuration::appCodeBindingService, sequentialBytes(0xB0, 32));
  // Not even a read of the legacy item is allowed once a current one exists.
  EXPECT_CALL(*client, load(Configuration::legacyAppCodeBindingService, _, _)).Times(0);
  EXPECT_EQ(plain(makeRepository()->loadDeviceBindingKey(library).copyKey()),
            sequentialBytes(0xB0, 32));
}

// A move looks for the current item, reads the legacy one, adds the copy and reads it back. The
// two mocked loads of the current service are the first and last of these steps; the legacy load
// and the add reach the in-memory keychain. As each undo restores the starting state, the next
// block can run the move again.
TEST_F(CredentialKeyRepositoryTest, AMoveThatCannotBeReadBackIsUndone) {
  storeAt(Configuration::legacyAppCodeBindingService, sequentialBytes(0xA0, 32));
  const auto repository = makeRepository();
  // The store keeps something else than what was written.
  EXPECT_CALL(*client, load(Configuration::appCodeBindingService, _, _))
      .WillOnce(testing::Return(std::nullopt))
      .WillOnce(testing::Return(makeSecretBytes(sequentialBytes(0xC0, 32))));
  EXPECT_THAT([&] { repository->loadDeviceBindingKey(library); },
              Throws<Error>(Eq(Error(ErrorCode::invalidStoredKey))));
  // Checked through the keychain, since a third load on the client would exceed the two expected
  // calls.
  EXPECT_FALSE(storedAt(Configuration::appCodeBindingService)) << "the added item is removed";
  EXPECT_EQ(storedAt(Configuration::legacyAppCodeBindingService), sequentialBytes(0xA0, 32));

  // A read-back that fails reports the read's error, and the added item goes as well.
  EXPECT_CALL(*client, load(Configuration::appCodeBindingService, _, _))
      .WillOnce(testing::Return(std::nullopt))
      .WillOnce(testing::Throw(ClientError(ClientErrorCode::interactionNotAllowed)));
  EXPECT_THAT([&] { repository->loadDeviceBindingKey(library); },
              Throws<Error>(Eq(Error(ErrorCode::interactionNotAllowed))));
  EXPECT_FALSE(storedAt(Configuration::appCodeBindingService));

  // When even the undo fails, that failure is what the caller hears.
  EXPECT_CALL(*client, load(Configuration::appCodeBindingService, _, _))
      .WillOnce(testing::Return(std::nullopt))
      .WillOnce(testing::Return(std::nullopt));
  // The read-back finds nothing, which alone would be a failed move, but the error of the delete
  // takes its place. The mocked delete never reaches the keychain, so only the legacy item is
  // checked afterwards.
  EXPECT_CALL(*client, deleteItem(Configuration::appCodeBindingService, _))
      .WillOnce(testing::Throw(ClientError::keychainFailure(-34018)));
  EXPECT_THAT([&] { repository->loadDeviceBindingKey(library); },
              Throws<Error>(Eq(Error::keychainFailure(-34018))));
  EXPECT_EQ(storedAt(Configuration::legacyAppCodeBindingService), sequentialBytes(0xA0, 32));
}

// A missing item and one of 16 bytes give different errors, and the malformed item stays stored.
TEST_F(CredentialKeyRepositoryTest, MissingAndMalformedStoredKeys) {
  const auto repository = makeRepository();
  EXPECT_THAT([&] { repository->loadDeviceBindingKey(library); },
              Throws<Error>(Eq(Error(ErrorCode::deviceBindingKeyMissing))));
  storeAt(Configuration::appCodeBindingService, sequentialBytes(0, 16));
  EXPECT_THAT([&] { repository->loadDeviceBindingKey(library); },
              Throws<Error>(Eq(Error(ErrorCode::invalidStoredKey))));
  EXPECT_EQ(keychain->itemCount(), 1u) << "nothing is deleted";
  EXPECT_THAT([&] { repository->loadBiometricDeviceKey(library, "Unlock"); },
              Throws<Error>(Eq(Error(ErrorCode::biometricKeyMissingOrInvalidated))));
}

TEST_F(CredentialKeyRepositoryTest, TwoPhaseCreation) {
  const auto repository = makeRepository();
  const auto committed = repository->beginDeviceBindingKeyCreation(library);
  EXPECT_EQ(committed.libraryIdentifier, library);
  EXPECT_EQ(storedAt(Configuration::appCodeBindingService), sequentialBytes(32, 32))
      << "the item exists from the begin";
  repository->commitDeviceBindingKeyCreation(committed);
  // The receipt is const and held by the caller, yet the commit ends the validity of its key. Code
  // that needs the key afterwards must load it.
  EXPECT_FALSE(committed.key.isValid()) << "the receipt's copy is gone; the key is loaded again";
  EXPECT_EQ(plain(repository->loadDeviceBindingKey(library).copyKey()), sequentialBytes(32, 32));
  const Error stale(ErrorCode::staleCreationReceipt);
  // A receipt is spent by its commit: neither a second commit nor a late rollback is accepted, and
  // the refused rollback must not delete the committed item.
  EXPECT_THAT([&] { repository->commitDeviceBindingKeyCreation(committed); },
              Throws<Error>(Eq(stale)));
  EXPECT_THAT([&] { repository->rollbackDeviceBindingKeyCreation(committed); },
              Throws<Error>(Eq(stale)));
  EXPECT_TRUE(storedAt(Configuration::appCodeBindingService));

  const auto biometric = repository->beginBiometricDeviceKeyCreation(library);
  // Another repository, as in another process, holds no receipt of this one; nothing changes.
  const auto other = makeRepository();
  // Both repositories see the same stored item, so the refusal rests on the receipt being pending
  // only in the repository that began it.
  EXPECT_THAT([&] { other->rollbackBiometricDeviceKeyCreation(biometric); },
              Throws<Error>(Eq(stale)));
  EXPECT_TRUE(biometric.key.isValid());
  // A receipt whose library was changed is not the one that was begun.
  auto changed = biometric;
  changed.libraryIdentifier = VorlakenLibraryDomainIdentifier(sequentialBytes(0x90, 16));
  // The refused copy does not spend the original, which is still accepted for the rollback below.
  EXPECT_THAT([&] { repository->commitBiometricDeviceKeyCreation(changed); },
              Throws<Error>(Eq(stale)));

  // A failed rollback leaves the receipt pending, so it can be tried again.
  EXPECT_CALL(*client, deleteItem(Configuration::biometricDeviceKeyService, _))
      .WillOnce(testing::Throw(ClientError(ClientErrorCode::interactionNotAllowed)))
      .WillRepeatedly(testing::DoDefault());
  EXPECT_THAT([&] { repository->rollbackBiometricDeviceKeyCreation(biometric); },
              Throws<Error>(Eq(Error(ErrorCode::interactionNotAllowed))));
  // The first attempt already ends the key's validity, although the item is still stored. Only the
  // deletion remains to be repeated.
  EXPECT_FALSE(biometric.key.isValid());
  EXPECT_TRUE(storedAt(Configuration::biometricDeviceKeyService));
  repository->rollbackBiometricDeviceKeyCreation(biometric);
  EXPECT_FALSE(storedAt(Configuration::biometricDeviceKeyService));
  EXPECT_THAT([&] { repository->rollbackBiometricDeviceKeyCreation(biometric); },
              Throws<Error>(Eq(stale)));
}

TEST_F(CredentialKeyRepositoryTest, BiometricKeys) {
  const auto repository = makeRepository();
  biometrics->setAvailable(false);
  EXPECT_THAT([&] { repository->createBiometricDeviceKey(library); },
              Throws<Error>(Eq(Error(ErrorCode::biometryUnavailable))));
  EXPECT_EQ(keychain->itemCount(), 0u);
  biometrics->setAvailable(true);
  const auto key = repository->createBiometricDeviceKey(library);
  EXPECT_EQ(keychain->protectionOf(Configuration::biometricDeviceKeyService, account),
            Protection::biometryCurrentSet);

  // Blank means more than empty or ASCII spaces: the last case also holds U+2003, a Unicode space.
  for (const char* blank : {"", "   ", " \t\n\u2003"}) {
    EXPECT_THAT([&] { repository->loadBiometricDeviceKey(library, blank); },
                Throws<Error>(Eq(Error(ErrorCode::invalidAuthenticationReason))));
  }
  EXPECT_TRUE(biometrics->prompts().empty()) << "no prompt for a blank reason";

  EXPECT_EQ(plain(repository->loadBiometricDeviceKey(library, " Unlock \n").copyKey()),
            plain(key.copyKey()));
  // Exactly one prompt is recorded so far, so creating the key asked for none.
  EXPECT_THAT(biometrics->prompts(), testing::ElementsAre(" Unlock \n")) << "passed unchanged";

  const struct {
    VorlakenBiometricEvaluationResult result;
    ErrorCode expected;
  } refusals[] = {
      {VorlakenBiometricEvaluationResult::cancelled, ErrorCode::authenticationCancelled},
      {VorlakenBiometricEvaluationResult::failed, ErrorCode::authenticationFailed},
      {VorlakenBiometricEvaluationResult::unavailable, ErrorCode::biometryUnavailable},
  };
  for (const auto& r : refusals) {
    biometrics->setResult(r.result);
    EXPECT_THAT([&] { repository->loadBiometricDeviceKey(library, "Unlock"); },
                Throws<Error>(Eq(Error(r.expected))));
  }
  // Back to success, so that the next error can only come from the changed enrolment.
  biometrics->setResult(VorlakenBiometricEvaluationResult::success);
  biometrics->changeEnrolledSet();
  EXPECT_THAT([&] { repository->loadBiometricDeviceKey(library, "Unlock"); },
              Throws<Error>(Eq(Error(ErrorCode::biometricKeyMissingOrInvalidated))));
  // The key is already invalidated here, so this shows that unavailable biometry is reported ahead
  // of a missing key.
  biometrics->setAvailable(false);
  EXPECT_THAT([&] { repository->loadBiometricDeviceKey(library, "Unlock"); },
              Throws<Error>(Eq(Error(ErrorCode::biometryUnavailable))));
}

TEST_F(CredentialKeyRepositoryTest, DeletingRemovesEveryKeyOfTheLibraryAndOnlyThose) {
  const auto repository = makeRepository();
  EXPECT_NO_THROW(repository->deleteCredentialKeys(library));
  storeAt(Configuration::appCodeBindingService, sequentialBytes(1, 32));
  storeAt(Configuration::legacyAppCodeBindingService, sequentialBytes(2, 32));
  repository->createBiometricDeviceKey(library);
  const VorlakenLibraryDomainIdentifier other(sequentialBytes(0x90, 16));
  repository->createDeviceBindingKey(other);
  // Three items belong to the library, current, legacy and biometric, and one to the other
  // library.
  EXPECT_EQ(keychain->itemCount(), 4u);
  repository->deleteCredentialKeys(library);
  EXPECT_EQ(keychain->itemCount(), 1u);
  EXPECT_NO_THROW(repository->loadDeviceBindingKey(other));

  // Deleting a device-binding key makes two delete calls. An item that is not found must not end
  // the work, or the second call would never come; any other failure reaches the caller.
  EXPECT_CALL(*client, deleteItem(_, _))
      .WillOnce(testing::Throw(ClientError(ClientErrorCode::itemNotFound)))
      .WillOnce(testing::Throw(ClientError::keychainFailure(-34018)));
  EXPECT_THAT([&] { repository->deleteDeviceBindingKeyIfPresent(other); },
              Throws<Error>(Eq(Error::keychainFailure(-34018))));
}

// The refusals come from a mocked add, so nothing is ever stored and one repository serves all
// cases. An itemNotFound makes no sense as a missing key during an add, and is passed on as a
// keychain failure with status -25300.
TEST_F(CredentialKeyRepositoryTest, ClientRefusalsAreTranslated) {
  const struct {
    ClientError refusal;
    Error expected;
  } cases[] = {
      {ClientError::keychainFailure(-34018), Error::keychainFailure(-34018)},
      {ClientError(ClientErrorCode::duplicateItem), Error(ErrorCode::keyAlreadyExists)},
      {ClientError(ClientErrorCode::itemNotFound), Error::keychainFailure(-25300)},
      {ClientError(ClientErrorCode::authenticationCancelled),
       Error(ErrorCode::authenticationCancelled)},
      {ClientError(ClientErrorCode::authenticationFailed), Error(ErrorCode::authenticationFailed)},
      {ClientError(ClientErrorCode::interactionNotAllowed),
       Error(ErrorCode::interactionNotAllowed)},
      {ClientError(ClientErrorCode::biometryUnavailable), Error(ErrorCode::biometryUnavailable)},
      {ClientError(ClientErrorCode::accessControlCreationFailed),
       Error(ErrorCode::accessControlCreationFailed)},
  };
  const auto repository = makeRepository();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.what());
    // Each pass adds a newer expectation, which gmock tries first. WillOnce also requires that a
    // refused add is not retried.
    EXPECT_CALL(*client, add(_, _, _, _)).WillOnce(testing::Throw(c.refusal));
    EXPECT_THAT([&] { repository->createDeviceBindingKey(library); },
                Throws<Error>(Eq(c.expected)));
  }
}

}  // namespace
}  // namespace vorlaken
