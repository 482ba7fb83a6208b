#include "VorlakenKeyManagement/local_credential_keychain_client.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/secure_random.h"
#include "VorlakenKeyManagement/local_credential_in_memory_keychain_client.h"
#include "VorlakenKeyManagement/local_credential_system_keychain_client.h"
#include "VorlakenTestKit/test_bytes.h"

#include "keychain_item_access.h"
#include "keychain_test_support.h"
#include <libsecret/secret.h>

namespace vorlaken {
namespace {

using ClientError = VorlakenLocalCredentialKeychainClientError;
using ClientErrorCode = VorlakenLocalCredentialKeychainClientErrorCode;
using Protection = VorlakenLocalCredentialKeyProtection;
using Authentication = VorlakenLocalCredentialAuthentication;
using Result = VorlakenBiometricEvaluationResult;
using Bytes = std::vector<std::uint8_t>;
using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;
using namespace VorlakenKeychainItemAccess;

// The Secret Service tests run only inside the throwaway keyring that
// scripts/run-secret-service-tests.sh starts; anywhere else they are skipped, so that no test
// ever touches a real user's keyring.
bool throwawaySecretServiceRunning() {
  const char* flag = std::getenv("VORLAKEN_SECRET_SERVICE_TESTS");
  return flag != nullptr && std::string(flag) == "1";
}

constexpr const char* testSchemaName = "com.vorlaken.local.credential.test";

Bytes plain(const std::optional<SecretBytes>& bytes) {
  return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}

std::string protectionAttributeOf(std::string_view service, std::string_view account) {
  SecretSchema* schema = secret_schema_new(testSchemaName, SECRET_SCHEMA_NONE, "service",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(attributes, g_strdup("account"), g_strndup(account.data(), account.size()));
  GList* items =
      secret_service_search_sync(nullptr, schema, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  std::string protection = "(" + std::to_string(g_list_length(items)) + " items)";
  if (g_list_length(items) == 1) {
    GHashTable* found = secret_item_get_attributes(static_cast<SecretItem*>(items->data));
    protection = static_cast<const char*>(g_hash_table_lookup(found, "protection"));
    g_hash_table_unref(found);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  secret_schema_unref(schema);
  return protection;
}

// One implementation of the client, and how a test sees the protection an item was added with.
struct ClientKind {
  const char* name;
  bool secretService;
};

class KeychainClientContract : public testing::TestWithParam<ClientKind> {
 protected:
  void SetUp() override {
    if (GetParam().secretService) {
      if (!throwawaySecretServiceRunning()) {
        GTEST_SKIP() << "needs the throwaway Secret Service of scripts/run-secret-service-tests.sh";
      }
      client =
          std::make_shared<VorlakenLocalCredentialSystemKeychainClient>(testSchemaName, biometrics);
    } else {
      inMemory = std::make_shared<VorlakenLocalCredentialInMemoryKeychainClient>(biometrics);
      client = inMemory;
    }
  }

  std::string protectionOf(std::string_view itemService, std::string_view itemAccount) {
    if (inMemory) {
      const auto protection = inMemory->protectionOf(itemService, itemAccount);
      return protection ? std::string(protectionName(*protection)) : "(0 items)";
    }
    return protectionAttributeOf(itemService, itemAccount);
  }

  // Names no other test uses, so that tests never meet in a shared keyring.
  const std::string service = "com.vorlaken.test." + lowercaseHex(VorlakenSecureRandom::bytes(8));
  const std::string account = "library-" + lowercaseHex(VorlakenSecureRandom::bytes(16));
  std::shared_ptr<testkit::FakeBiometrics> biometrics = std::make_shared<testkit::FakeBiometrics>();
  std::shared_ptr<VorlakenLocalCredentialInMemoryKeychainClient> inMemory;
  std::shared_ptr<VorlakenLocalCredentialKeychainClient> client;
};

TEST_P(KeychainClientContract, AddLoadUpdateDelete) {
  const auto none = Authentication::none();
  const ClientError notFound(ClientErrorCode::itemNotFound);
  EXPECT_FALSE(client->load(service, account, none));
  EXPECT_THAT([&] { client->update(sequentialBytes(1, 32), service, account); },
              Throws<ClientError>(Eq(notFound)));
  EXPECT_THAT([&] { client->deleteItem(service, account); }, Throws<ClientError>(Eq(notFound)));

  client->add(sequentialBytes(1, 32), service, account, Protection::afterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(plain(client->load(service, account, none)), sequentialBytes(1, 32));
  EXPECT_THAT(
      [&] {
        client->add(sequentialBytes(2, 32), service, account,
                    Protection::whenUnlockedThisDeviceOnly);
      },
      Throws<ClientError>(Eq(ClientError(ClientErrorCode::duplicateItem))));
  EXPECT_EQ(plain(client->load(service, account, none)), sequentialBytes(1, 32))
      << "a refused add leaves the stored bytes";

  for (std::uint8_t round = 3; round < 6; ++round) {
    client->update(sequentialBytes(round, 16), service, account);
    EXPECT_EQ(plain(client->load(service, account, none)), sequentialBytes(round, 16));
    EXPECT_EQ(protectionOf(service, account), "after-first-unlock-this-device-only");
  }
  EXPECT_FALSE(client->load(service + ".other", account, none));
  EXPECT_FALSE(client->load(service, account + "0", none));

  client->deleteItem(service, account);
  EXPECT_FALSE(client->load(service, account, none));
  EXPECT_THAT([&] { client->deleteItem(service, account); }, Throws<ClientError>(Eq(notFound)));
}

TEST_P(KeychainClientContract, EmptyAndBinaryValuesSurvive) {
  const Bytes binary{0x00, 0xFF, 0x00, 0x0A, 0x0D, 0x80};
  client->add(binary, service, account, Protection::whenUnlockedThisDeviceOnly);
  EXPECT_EQ(plain(client->load(service, account, Authentication::none())), binary);
  EXPECT_EQ(protectionOf(service, account), "when-unlocked-this-device-only");
  client->deleteItem(service, account);
}

TEST_P(KeychainClientContract, BiometricItemsAreBoundToTheEnrolledSet) {
  const auto prompt = Authentication::biometric("Unlock the library");
  biometrics->setAvailable(false);
  EXPECT_THAT(
      [&] {
        client->add(sequentialBytes(7, 32), service, account, Protection::biometryCurrentSet);
      },
      Throws<ClientError>(Eq(ClientError(ClientErrorCode::accessControlCreationFailed))));
  EXPECT_FALSE(client->load(service, account, Authentication::none())) << "nothing was added";

  biometrics->setAvailable(true);
  client->add(sequentialBytes(7, 32), service, account, Protection::biometryCurrentSet);
  EXPECT_EQ(protectionOf(service, account), "biometry-current-set");
  EXPECT_EQ(plain(client->load(service, account, prompt)), sequentialBytes(7, 32));
  EXPECT_THAT(biometrics->prompts(), testing::ElementsAre("Unlock the library"));
  EXPECT_THAT([&] { client->load(service, account, Authentication::none()); },
              Throws<ClientError>(Eq(ClientError(ClientErrorCode::interactionNotAllowed))));

  const struct {
    Result result;
    ClientErrorCode expected;
  } refusals[] = {
      {Result::cancelled, ClientErrorCode::authenticationCancelled},
      {Result::failed, ClientErrorCode::authenticationFailed},
      {Result::unavailable, ClientErrorCode::biometryUnavailable},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(static_cast<int>(r.result));
    biometrics->setResult(r.result);
    EXPECT_THAT([&] { client->load(service, account, prompt); },
                Throws<ClientError>(Eq(ClientError(r.expected))));
  }

  biometrics->setResult(Result::success);
  client->update(sequentialBytes(8, 32), service, account);
  EXPECT_EQ(plain(client->load(service, account, prompt)), sequentialBytes(8, 32));
  EXPECT_EQ(protectionOf(service, account), "biometry-current-set");

  biometrics->changeEnrolledSet();
  EXPECT_FALSE(client->load(service, account, prompt)) << "a new set opens nothing";
  EXPECT_THAT(
      [&] {
        client->add(sequentialBytes(9, 32), service, account, Protection::biometryCurrentSet);
      },
      Throws<ClientError>(Eq(ClientError(ClientErrorCode::duplicateItem))))
      << "the old item stays until it is deleted";
  client->deleteItem(service, account);
  client->add(sequentialBytes(9, 32), service, account, Protection::biometryCurrentSet);
  EXPECT_EQ(plain(client->load(service, account, prompt)), sequentialBytes(9, 32));
  client->deleteItem(service, account);
}

std::string nameOfKind(const testing::TestParamInfo<ClientKind>& kind) { return kind.param.name; }

INSTANTIATE_TEST_SUITE_P(InMemory, KeychainClientContract,
                         testing::Values(ClientKind{"InMemory", false}), nameOfKind);
INSTANTIATE_TEST_SUITE_P(SecretService, KeychainClientContract,
                         testing::Values(ClientKind{"SecretService", true}), nameOfKind);

// The default keyring, as another program sees it; the caller releases it.
SecretCollection* defaultCollection() {
  SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (secretService == nullptr) {
    return nullptr;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  g_object_unref(secretService);
  return collection;
}

class SecretServiceKeychainClient : public testing::Test {
 protected:
  void SetUp() override {
    if (!throwawaySecretServiceRunning()) {
      GTEST_SKIP() << "needs the throwaway Secret Service of scripts/run-secret-service-tests.sh";
    }
  }

  const std::string service = "com.vorlaken.test." + lowercaseHex(VorlakenSecureRandom::bytes(8));
  const std::string account = "library-" + lowercaseHex(VorlakenSecureRandom::bytes(16));
  VorlakenLocalCredentialSystemKeychainClient client{
      testSchemaName, std::make_shared<VorlakenUnavailableBiometricPolicyEvaluator>()};
};

TEST_F(SecretServiceKeychainClient, ANameHeldTwiceIsAnErrorNeverAGuess) {
  client.add(testkit::bytesOf("first"), service, account,
             Protection::afterFirstUnlockThisDeviceOnly);
  // Another program writes a second item with the same attributes (SECRET_ITEM_CREATE_NONE
  // adds, it does not replace).
  SecretSchema* schema = secret_schema_new(testSchemaName, SECRET_SCHEMA_NONE, "service",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.c_str()));
  SecretCollection* collection = defaultCollection();
  ASSERT_NE(collection, nullptr);
  SecretValue* value = secret_value_new("second", 6, "application/octet-stream");
  SecretItem* second = secret_item_create_sync(collection, schema, attributes, "foreign", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
  ASSERT_NE(second, nullptr);
  g_object_unref(second);
  secret_value_unref(value);
  g_object_unref(collection);
  g_hash_table_unref(attributes);
  secret_schema_unref(schema);

  EXPECT_THAT([&] { client.load(service, account, Authentication::none()); },
              Throws<ClientError>(Eq(ClientError::keychainFailure(-25299))));
  EXPECT_THAT([&] { client.update(testkit::bytesOf("third"), service, account); },
              Throws<ClientError>(Eq(ClientError::keychainFailure(-25299))));
  EXPECT_THAT(
      [&] {
        client.add(testkit::bytesOf("third"), service, account,
                   Protection::afterFirstUnlockThisDeviceOnly);
      },
      Throws<ClientError>(Eq(ClientError(ClientErrorCode::duplicateItem))));
  client.deleteItem(service, account);
  EXPECT_FALSE(client.load(service, account, Authentication::none())) << "both are gone";
}

// Runs in a keyring of its own (the script's last step): a locked keyring cannot be unlocked
// again without a prompt.
TEST_F(SecretServiceKeychainClient, LockedKeyringIsAnErrorNotAbsence) {
  client.add(testkit::bytesOf("kept"), service, account,
             Protection::afterFirstUnlockThisDeviceOnly);
  SecretCollection* collection = defaultCollection();
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_GE(secret_service_lock_sync(nullptr, objects, nullptr, nullptr, nullptr), 1);
  g_list_free(objects);
  g_object_unref(collection);

  const ClientError locked(ClientErrorCode::interactionNotAllowed);
  EXPECT_THAT([&] { client.load(service, account, Authentication::none()); },
              Throws<ClientError>(Eq(locked)));
  EXPECT_THAT([&] { client.update(testkit::bytesOf("new"), service, account); },
              Throws<ClientError>(Eq(locked)));
  EXPECT_THAT(
      [&] {
        client.add(testkit::bytesOf("new"), service + ".other", account,
                   Protection::afterFirstUnlockThisDeviceOnly);
      },
      Throws<ClientError>(Eq(locked)));
  EXPECT_FALSE(client.load(service + ".missing", account, Authentication::none()))
      << "a name nothing answers to is still just absent";
}

TEST(SecretServiceUnreachable, IsAFailureNotAbsence) {
  if (throwawaySecretServiceRunning()) {
    GTEST_SKIP() << "runs only where no session bus of this test is up";
  }
  // A bus that does not exist, so that nothing can reach a real keyring. ctest runs every test
  // in a process of its own, and no test before this one has connected in it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlaken-test-bus", 1);
  VorlakenLocalCredentialSystemKeychainClient client;
  const ClientError unreachable = ClientError::keychainFailure(-67585);
  EXPECT_THAT([&] { client.load("service", "account", Authentication::none()); },
              Throws<ClientError>(Eq(unreachable)));
  EXPECT_THAT(
      [&] {
        client.add(testkit::bytesOf("x"), "service", "account",
                   Protection::afterFirstUnlockThisDeviceOnly);
      },
      Throws<ClientError>(Eq(unreachable)));
}

TEST(KeychainNames, LibraryAccount) {
  EXPECT_EQ(VorlakenLocalKeychainAccount::library(
                VorlakenLibraryDomainIdentifier(sequentialBytes(0x00, 16))),
            "library-000102030405060708090a0b0c0d0e0f");
}

TEST(KeychainStatus, EachOperationMapsStatusesAsTheKeychainDoes) {
  const struct {
    std::int32_t status;
    ClientError load, add, changes;
  } cases[] = {
      {-25300, ClientError::keychainFailure(-25300), ClientError::keychainFailure(-25300),
       ClientError(ClientErrorCode::itemNotFound)},
      {-25299, ClientError::keychainFailure(-25299), ClientError(ClientErrorCode::duplicateItem),
       ClientError::keychainFailure(-25299)},
      {-128, ClientError(ClientErrorCode::authenticationCancelled),
       ClientError(ClientErrorCode::authenticationCancelled),
       ClientError(ClientErrorCode::authenticationCancelled)},
      {-25293, ClientError(ClientErrorCode::authenticationFailed),
       ClientError(ClientErrorCode::authenticationFailed),
       ClientError(ClientErrorCode::authenticationFailed)},
      {-25308, ClientError(ClientErrorCode::interactionNotAllowed),
       ClientError(ClientErrorCode::interactionNotAllowed),
       ClientError(ClientErrorCode::interactionNotAllowed)},
      {-25291, ClientError(ClientErrorCode::biometryUnavailable),
       ClientError(ClientErrorCode::biometryUnavailable),
       ClientError(ClientErrorCode::biometryUnavailable)},
      {-67585, ClientError::keychainFailure(-67585), ClientError::keychainFailure(-67585),
       ClientError::keychainFailure(-67585)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(errorFor(Operation::load, c.status), c.load);
    EXPECT_EQ(errorFor(Operation::add, c.status), c.add);
    EXPECT_EQ(errorFor(Operation::update, c.status), c.changes);
    EXPECT_EQ(errorFor(Operation::deleteItem, c.status), c.changes);
  }
}

}  // namespace
}  // namespace vorlaken
