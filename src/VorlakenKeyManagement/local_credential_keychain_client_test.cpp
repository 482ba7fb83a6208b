#include "VorlakenKeyManagement/local_credential_keychain_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/secure_random.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenKeyManagement/local_credential_in_memory_keychain_client.h"
#include "VorlakenKeyManagement/local_credential_system_keychain_client.h"
#include "VorlakenTestKit/test_bytes.h"

#include "keychain_item_access.h"
#include "keychain_test_support.h"
#include "local_credential_system_keychain_client_internal.h"
#include <fcntl.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

using testkit::testSchemaName;
using testkit::throwawaySecretServiceRunning;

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

// By name: printed as bytes, the name of every registered test would hold a pointer and change
// from one build and machine to the next.
void PrintTo(const ClientKind& kind, std::ostream* out) { *out << kind.name; }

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

// Threaded: ThreadSanitizer runs this once more (make tsan). Turns of one name are held one at a
// time, by the threads of one process as by processes; another name's turn is free meanwhile.
TEST_P(KeychainClientContract, ItemTurnThreads) {
  std::atomic<int> holders = 0;
  std::atomic<int> mostAtOnce = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        const auto turn = client->takeItemTurn(service, account);
        const int now = ++holders;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --holders;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mostAtOnce.load(), 1);

  auto held = client->takeItemTurn(service, account);
  auto other = std::async(std::launch::async,
                          [&] { return client->takeItemTurn(service + ".other", account); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  held.reset();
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

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, GObjectUnref>;

// The tests' schema and the attributes that name one item in it.
struct TestItemName {
  TestItemName(const std::string& service, const std::string& account)
      : schema(secret_schema_new(testSchemaName, SECRET_SCHEMA_NONE, "service",
                                 SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                 SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)),
        attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.c_str()));
  }
  TestItemName(const TestItemName&) = delete;
  TestItemName& operator=(const TestItemName&) = delete;
  ~TestItemName() {
    g_hash_table_unref(attributes);
    secret_schema_unref(schema);
  }

  SecretSchema* schema;
  GHashTable* attributes;
};

// Writes an item of the tests' schema under the name, as another program would: past the client,
// its checks and its turns (SECRET_ITEM_CREATE_NONE adds, it does not replace). Null on failure.
Owned<SecretItem> writeItemPastTheClient(const std::string& service, const std::string& account,
                                         std::string_view value) {
  const Owned<SecretCollection> collection(defaultCollection());
  if (!collection) {
    return nullptr;
  }
  const TestItemName name(service, account);
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
  Owned<SecretItem> item(secret_item_create_sync(collection.get(), name.schema, name.attributes,
                                                 "foreign", secret, SECRET_ITEM_CREATE_NONE,
                                                 nullptr, nullptr));
  secret_value_unref(secret);
  return item;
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
  ASSERT_TRUE(writeItemPastTheClient(service, account, "second"));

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

// The number the keyring gave an item, from the last part of its object path; nothing for a
// provider that names its items otherwise.
std::optional<std::uint64_t> itemNumberOf(SecretItem* item) {
  const std::string_view path = g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item));
  const std::string_view last = path.substr(path.rfind('/') + 1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), number);
  if (error != std::errc() || end != last.data() + last.size()) {
    return std::nullopt;
  }
  return number;
}

bool isPowerOfTen(std::uint64_t number) {
  while (number >= 10 && number % 10 == 0) {
    number /= 10;
  }
  return number == 1;
}

// Fills the default keyring, ten items or more, until the next two items written get numbers
// whose text order is the reverse of the order they are written in (".../99", then ".../100").
// There, keeping the item with the least object path keeps the later one. The keyring numbers
// its items one after another; a provider that names them otherwise is left as it is. Removes
// its items when it goes.
class ItemNumbersAtADigitBoundary {
 public:
  ItemNumbersAtADigitBoundary() {
    const std::string filler =
        "com.vorlaken.test.filler." + lowercaseHex(VorlakenSecureRandom::bytes(8));
    constexpr std::size_t leastItemCount = 10;
    constexpr std::uint64_t leastBoundary = 100;
    // The keyring rewrites its file on every write, so thousands of items take minutes.
    constexpr std::size_t mostItemCount = 1000;
    for (;;) {
      if (fillers_.size() == mostItemCount) {
        ADD_FAILURE() << "the keyring has numbered too many items; give the race a keyring of "
                         "its own, as scripts/run-secret-service-tests.sh does";
        return;
      }
      fillers_.push_back(writeItemPastTheClient(filler, "filler", "filler"));
      if (!fillers_.back()) {
        ADD_FAILURE() << "could not fill the keyring";
        return;
      }
      const auto number = itemNumberOf(fillers_.back().get());
      if (!number) {
        return;
      }
      if (fillers_.size() >= leastItemCount && *number + 2 >= leastBoundary &&
          isPowerOfTen(*number + 2)) {
        return;
      }
    }
  }
  ItemNumbersAtADigitBoundary(const ItemNumbersAtADigitBoundary&) = delete;
  ItemNumbersAtADigitBoundary& operator=(const ItemNumbersAtADigitBoundary&) = delete;
  ~ItemNumbersAtADigitBoundary() {
    for (const auto& item : fillers_) {
      if (item) {
        secret_item_delete_sync(item.get(), nullptr, nullptr);
      }
    }
  }

 private:
  std::vector<Owned<SecretItem>> fillers_;
};

std::size_t itemCountNamed(const std::string& service, const std::string& account) {
  const TestItemName name(service, account);
  GList* items = secret_service_search_sync(nullptr, name.schema, name.attributes,
                                            SECRET_SEARCH_ALL, nullptr, nullptr);
  const std::size_t count = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  return count;
}

using AddFaultPoint = VorlakenKeychainAddFaultPoint;
using ClientInternal = VorlakenLocalCredentialSystemKeychainClientInternal;

// A racing writer's progress, one letter per event: 't' waiting for the turn of adds, 'c' past
// its existence check, then how its add ended: 's' success, 'd' duplicateItem, 'e' any other
// failure, 'x' its process ended without saying.
constexpr std::string_view endings = "sdex";
constexpr auto raceDeadline = std::chrono::seconds(120);

// One add by a racing writer through a client of its own, reporting its progress; `hold` runs
// once the add is past its existence check.
void addReporting(std::span<const std::uint8_t> bytes, const std::string& service,
                  const std::string& account, const std::function<void(char)>& report,
                  const std::function<void()>& hold) {
  VorlakenLocalCredentialSystemKeychainClient writer(
      testSchemaName, std::make_shared<VorlakenUnavailableBiometricPolicyEvaluator>());
  char ending = 'e';
  try {
    ClientInternal::add(writer, bytes, service, account, Protection::afterFirstUnlockThisDeviceOnly,
                        [&](AddFaultPoint point) {
                          switch (point) {
                            case AddFaultPoint::waitingForTurn:
                              report('t');
                              break;
                            case AddFaultPoint::afterExistenceCheck:
                              report('c');
                              hold();
                              break;
                            case AddFaultPoint::sendingCreate:
                            case AddFaultPoint::createAnswered:
                            case AddFaultPoint::lookingForOwnItem:
                            case AddFaultPoint::lookingForOtherItems:
                            case AddFaultPoint::removingCreatedItem:
                              break;
                          }
                        });
    ending = 's';
  } catch (const ClientError& error) {
    ending = error == ClientError(ClientErrorCode::duplicateItem) ? 'd' : 'e';
  }
  report(ending);
}

// One writer of a race, in a thread or a process of its own.
class RacingWriter {
 public:
  virtual ~RacingWriter() = default;
  // Its progress once it holds one of `letters` (or its process ended); fails the test after
  // the deadline.
  virtual std::string waitForAnyOf(std::string_view letters) = 0;
  // Lets a writer held past its existence check go on.
  virtual void resume() = 0;
};

class ThreadWriter final : public RacingWriter {
 public:
  ThreadWriter(const Bytes& bytes, const std::string& service, const std::string& account,
               bool holdAfterCheck)
      : thread_([this, bytes, service, account, holdAfterCheck] {
          addReporting(
              bytes, service, account, [this](char event) { record(event); },
              [this, holdAfterCheck] {
                if (holdAfterCheck) {
                  awaitResume();
                }
              });
        }) {}
  ~ThreadWriter() override {
    resume();
    thread_.join();
  }

  std::string waitForAnyOf(std::string_view letters) override {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(
        lock, raceDeadline, [&] { return progress_.find_first_of(letters) != std::string::npos; }))
        << "progress " << progress_;
    return progress_;
  }
  void resume() override {
    {
      const std::lock_guard lock(mutex_);
      resumed_ = true;
    }
    changed_.notify_all();
  }

 private:
  void record(char event) {
    {
      const std::lock_guard lock(mutex_);
      progress_ += event;
    }
    changed_.notify_all();
  }
  void awaitResume() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return resumed_; });
  }

  std::mutex mutex_;  // guards progress_ and resumed_
  std::condition_variable changed_;
  std::string progress_;
  bool resumed_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

constexpr const char* writerTaskVariable = "VORLAKEN_RACE_WRITER";

// This test program again, running only SecretServiceRaceWriter in the same keyring.
class ProcessWriter final : public RacingWriter {
 public:
  ProcessWriter(const Bytes& bytes, const std::string& service, const std::string& account,
                bool holdAfterCheck)
      : process_("SecretServiceRaceWriter.AddsWhenStartedByARace", writerTaskVariable,
                 service + " " + account + " " + lowercaseHex(bytes) + " " +
                     (holdAfterCheck ? "hold" : "go")) {}

  std::string waitForAnyOf(std::string_view letters) override {
    std::string log = process_.waitForAnyOf(letters);
    if (process_.ended() && log.find_first_of(endings) == std::string::npos) {
      log += 'x';
    }
    return log;
  }
  void resume() override { process_.resume(); }

 private:
  testkit::TestProgramProcess process_;
};

// The writer's side of a race between processes, in a process started by ProcessWriter; skipped
// anywhere else.
TEST(SecretServiceRaceWriter, AddsWhenStartedByARace) {
  const char* task = std::getenv(writerTaskVariable);
  if (task == nullptr || !throwawaySecretServiceRunning()) {
    GTEST_SKIP() << "runs only in a writer process of a race";
  }
  std::istringstream fields(task);
  std::string writerService;
  std::string writerAccount;
  std::string hex;
  std::string hold;
  fields >> writerService >> writerAccount >> hex >> hold;
  addReporting(testkit::fromHex(hex), writerService, writerAccount,
               &testkit::TestProgramProcess::report, [&hold] {
                 if (hold == "hold") {
                   testkit::TestProgramProcess::awaitResume();
                 }
               });
}

struct WriterKind {
  const char* name;
  std::unique_ptr<RacingWriter> (*start)(const Bytes& bytes, const std::string& service,
                                         const std::string& account, bool holdAfterCheck);
};

void PrintTo(const WriterKind& kind, std::ostream* out) { *out << kind.name; }

template <typename Writer>
std::unique_ptr<RacingWriter> startWriter(const Bytes& bytes, const std::string& service,
                                          const std::string& account, bool holdAfterCheck) {
  return std::make_unique<Writer>(bytes, service, account, holdAfterCheck);
}

// Each race fills its keyring up to a digit boundary of the item numbers, so the script gives
// every test of this suite a keyring of its own.
class SecretServiceAddRace : public SecretServiceKeychainClient {};

class RacingAdds : public SecretServiceAddRace, public testing::WithParamInterface<WriterKind> {};

// The first writer finds the name free and is held there; the second starts meanwhile. Whatever
// item numbers they get, one stores its item and the other finds it.
TEST_P(RacingAdds, OneWriterStoresAndTheOtherFindsItsItem) {
  const ItemNumbersAtADigitBoundary numbering;
  const Bytes firstBytes = testkit::bytesOf("first writer");
  const Bytes secondBytes = testkit::bytesOf("second writer");
  const auto first = GetParam().start(firstBytes, service, account, /*holdAfterCheck=*/true);
  first->waitForAnyOf("cx");
  const auto second = GetParam().start(secondBytes, service, account, /*holdAfterCheck=*/false);
  // The second waits for the first's turn, or, if nothing holds it back, writes and ends now.
  second->waitForAnyOf("tsdex");
  first->resume();
  EXPECT_EQ(first->waitForAnyOf(endings), "tcs");
  EXPECT_EQ(second->waitForAnyOf(endings), "td") << "never past its check while the first held";

  EXPECT_EQ(itemCountNamed(service, account), 1u);
  std::optional<SecretBytes> stored;
  EXPECT_NO_THROW(stored = client.load(service, account, Authentication::none()));
  EXPECT_EQ(plain(stored), firstBytes);
  client.deleteItem(service, account);
}

INSTANTIATE_TEST_SUITE_P(SecretServiceAddRace, RacingAdds,
                         testing::Values(WriterKind{"Threads", startWriter<ThreadWriter>},
                                         WriterKind{"Processes", startWriter<ProcessWriter>}),
                         [](const testing::TestParamInfo<WriterKind>& kind) {
                           return std::string(kind.param.name);
                         });

// A writer that does not take turns writes the name while an add is between its check and its
// write: the add removes its own item and yields, and the other item stands alone.
TEST_F(SecretServiceAddRace, AWriterPastTheTurnMakesTheAddYield) {
  const ItemNumbersAtADigitBoundary numbering;
  EXPECT_THAT(
      [&] {
        ClientInternal::add(client, testkit::bytesOf("ours"), service, account,
                            Protection::afterFirstUnlockThisDeviceOnly, [&](AddFaultPoint point) {
                              if (point == AddFaultPoint::afterExistenceCheck) {
                                ASSERT_TRUE(writeItemPastTheClient(service, account, "theirs"));
                              }
                            });
      },
      Throws<ClientError>(Eq(ClientError(ClientErrorCode::duplicateItem))));
  EXPECT_EQ(itemCountNamed(service, account), 1u);
  std::optional<SecretBytes> stored;
  EXPECT_NO_THROW(stored = client.load(service, account, Authentication::none()));
  EXPECT_EQ(plain(stored), testkit::bytesOf("theirs"));
  client.deleteItem(service, account);
}

// The look for other items after the write fails (the keyring daemon stalled past the bus's
// timeout, or restarted): the add removes the item it wrote before it reports the failure, so
// that its caller may add again. When the removal fails too, the add says that an item remains.
TEST_F(SecretServiceKeychainClient, AnAddThatFailsAfterItsWriteLeavesNoItem) {
  const ClientError stalled =
      ClientError::keychainFailure(VorlakenKeychainStatus::serviceNotAvailable);
  const struct {
    const char* name;
    bool removalFails;
    ClientError reported;
    std::size_t itemsLeft;
  } cases[] = {
      {"the look fails", false, stalled, 0},
      {"the look and the removal fail", true,
       ClientError::keychainFailure(VorlakenKeychainStatus::itemLeftBehind), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failedAt;
    EXPECT_THAT(
        [&] {
          ClientInternal::add(client, testkit::bytesOf("failed"), service, account,
                              Protection::afterFirstUnlockThisDeviceOnly, [&](AddFaultPoint point) {
                                if (point == AddFaultPoint::lookingForOtherItems) {
                                  EXPECT_EQ(itemCountNamed(service, account), 1u) << "written";
                                  failedAt += 'l';
                                  throw stalled;
                                }
                                if (point == AddFaultPoint::removingCreatedItem && c.removalFails) {
                                  failedAt += 'r';
                                  throw stalled;
                                }
                              });
        },
        Throws<ClientError>(Eq(c.reported)));
    EXPECT_EQ(failedAt, c.removalFails ? "lr" : "l");
    EXPECT_EQ(itemCountNamed(service, account), c.itemsLeft);
    if (c.itemsLeft > 0) {
      client.deleteItem(service, account);
    }

    client.add(testkit::bytesOf("stored"), service, account,
               Protection::afterFirstUnlockThisDeviceOnly);
    std::optional<SecretBytes> stored;
    EXPECT_NO_THROW(stored = client.load(service, account, Authentication::none()));
    EXPECT_EQ(plain(stored), testkit::bytesOf("stored"));
    client.deleteItem(service, account);
  }
}

// A filter on `connection` that sees each message on its way to or from this process, with the
// state it works on; taken off the connection when it goes. GDBus runs a filter on a thread of its
// own and may still run it once taken off, so the filter holds its own reference to the state.
template <typename State>
class StateFilter {
 public:
  using Filter = GDBusMessage* (*)(State& state, GDBusMessage* message, bool incoming);

  StateFilter(GDBusConnection* connection, std::shared_ptr<State> state, Filter filter)
      : connection_(connection),
        filter_(g_dbus_connection_add_filter(
            connection, &StateFilter::run, new Held{std::move(state), filter},
            [](gpointer data) { delete static_cast<Held*>(data); })) {}
  StateFilter(const StateFilter&) = delete;
  StateFilter& operator=(const StateFilter&) = delete;
  ~StateFilter() { g_dbus_connection_remove_filter(connection_, filter_); }

 private:
  struct Held {
    std::shared_ptr<State> state;
    Filter filter;
  };

  static GDBusMessage* run(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                           gpointer data) {
    const Held& held = *static_cast<Held*>(data);
    return held.filter(*held.state, message, incoming != FALSE);
  }

  GDBusConnection* connection_;
  guint filter_;
};

// The keyring's answers to GetSecrets, which loads items' secrets, replaced on their way to this
// process once armed: by a refusal, as when the daemon stalls or restarts once more while the add
// looks again, or by an answer that leaves every item out, as the daemon answers for items that
// are locked or were removed meanwhile. A filter on this process's connection to the session bus,
// which libsecret shares, sees the answers before libsecret does.
class WithheldSecrets {
 public:
  enum class Way : std::uint8_t { refused, leftOut };

  explicit WithheldSecrets(Way way) : state_(std::make_shared<State>()) {
    state_->way = way;
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!connection_) {
      ADD_FAILURE() << "no session bus";
      return;
    }
    filter_.emplace(connection_.get(), state_, &WithheldSecrets::filter);
  }

  void arm() {
    const std::lock_guard lock(state_->mutex);
    state_->armed = true;
  }
  std::size_t answersReplaced() const {
    const std::lock_guard lock(state_->mutex);
    return state_->replaced;
  }

 private:
  struct State {
    Way way = Way::refused;
    std::mutex mutex;  // guards the members below
    bool armed = false;
    std::vector<std::uint32_t> callSerials;
    std::size_t replaced = 0;
  };

  static GDBusMessage* filter(State& state, GDBusMessage* message, bool incoming) {
    const std::lock_guard lock(state.mutex);
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    const char* member = g_dbus_message_get_member(message);
    if (!incoming && state.armed && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && member != nullptr &&
        std::string_view(member) == "GetSecrets") {
      state.callSerials.push_back(g_dbus_message_get_serial(message));
      return message;
    }
    if (!incoming || type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        std::find(state.callSerials.begin(), state.callSerials.end(),
                  g_dbus_message_get_reply_serial(message)) == state.callSerials.end()) {
      return message;
    }
    GDBusMessage* replacement = g_dbus_message_copy(message, nullptr);
    if (replacement == nullptr) {
      return message;
    }
    if (state.way == Way::refused) {
      g_dbus_message_set_message_type(replacement, G_DBUS_MESSAGE_TYPE_ERROR);
      g_dbus_message_set_error_name(replacement, "org.freedesktop.DBus.Error.NoReply");
      g_dbus_message_set_body(replacement, g_variant_new("(s)", "withheld by the test"));
    } else {
      g_dbus_message_set_body(
          replacement,
          g_variant_new("(@a{o(oayays)})",
                        g_variant_new_array(G_VARIANT_TYPE("{o(oayays)}"), nullptr, 0)));
    }
    g_object_unref(message);
    ++state.replaced;
    return replacement;
  }

  std::shared_ptr<State> state_;
  Owned<GDBusConnection> connection_;
  std::optional<StateFilter<State>> filter_;
};

// The request to create the item gets no answer: the store may have carried it out or not, and
// the add looks again. Each case ends with a name that holds what the add reported, and a next
// add that behaves accordingly.
TEST_F(SecretServiceKeychainClient, ACreateWithoutAnAnswerIsSettledByLookingAgain) {
  const ClientError stalled =
      ClientError::keychainFailure(VorlakenKeychainStatus::serviceNotAvailable);
  const struct {
    const char* name;
    AddFaultPoint answerLostAt;  // sendingCreate: never carried out; createAnswered: carried out
    bool anotherWriterBeside;
    bool lookFails;
    std::optional<WithheldSecrets::Way> secretsWithheld;  // from the look
    std::optional<ClientError> reported;                  // nothing: the add succeeded
    std::size_t itemsLeft;
  } cases[] = {
      {"never carried out", AddFaultPoint::sendingCreate, false, false, std::nullopt, stalled, 0},
      {"carried out", AddFaultPoint::createAnswered, false, false, std::nullopt, std::nullopt, 1},
      {"carried out beside another writer's item", AddFaultPoint::createAnswered, true, false,
       std::nullopt, ClientError(ClientErrorCode::duplicateItem), 1},
      {"carried out, and the look fails", AddFaultPoint::createAnswered, false, true, std::nullopt,
       ClientError::keychainFailure(VorlakenKeychainStatus::itemPossiblyLeftBehind), 1},
      {"carried out, and the look's request for secrets is refused", AddFaultPoint::createAnswered,
       false, false, WithheldSecrets::Way::refused,
       ClientError::keychainFailure(VorlakenKeychainStatus::itemPossiblyLeftBehind), 1},
      {"carried out, and the look gets no secret for the item", AddFaultPoint::createAnswered,
       false, false, WithheldSecrets::Way::leftOut,
       ClientError::keychainFailure(VorlakenKeychainStatus::itemPossiblyLeftBehind), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ours = testkit::bytesOf(std::string("ours: ") + c.name);
    std::optional<WithheldSecrets> withheld;
    if (c.secretsWithheld) {
      withheld.emplace(*c.secretsWithheld);
    }
    std::optional<ClientError> reported;
    try {
      ClientInternal::add(client, ours, service, account,
                          Protection::afterFirstUnlockThisDeviceOnly, [&](AddFaultPoint point) {
                            if (point == c.answerLostAt) {
                              if (c.anotherWriterBeside) {
                                ASSERT_TRUE(writeItemPastTheClient(service, account, "theirs"));
                              }
                              throw stalled;
                            }
                            if (point == AddFaultPoint::lookingForOwnItem) {
                              if (c.lookFails) {
                                throw stalled;
                              }
                              if (withheld) {
                                withheld->arm();
                              }
                            }
                          });
    } catch (const ClientError& error) {
      reported = error;
    }
    if (withheld) {
      EXPECT_GT(withheld->answersReplaced(), 0u) << "the look never asked for secrets";
      withheld.reset();
    }
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(itemCountNamed(service, account), c.itemsLeft);
    if (!reported) {
      std::optional<SecretBytes> stored;
      EXPECT_NO_THROW(stored = client.load(service, account, Authentication::none()));
      EXPECT_EQ(plain(stored), ours);
      EXPECT_THAT(
          [&] {
            client.add(testkit::bytesOf("next"), service, account,
                       Protection::afterFirstUnlockThisDeviceOnly);
          },
          Throws<ClientError>(Eq(ClientError(ClientErrorCode::duplicateItem))));
    } else if (c.anotherWriterBeside) {
      std::optional<SecretBytes> stored;
      EXPECT_NO_THROW(stored = client.load(service, account, Authentication::none()));
      EXPECT_EQ(plain(stored), testkit::bytesOf("theirs"));
    } else if (c.itemsLeft == 0) {
      client.add(testkit::bytesOf("next"), service, account,
                 Protection::afterFirstUnlockThisDeviceOnly);
      std::optional<SecretBytes> stored;
      EXPECT_NO_THROW(stored = client.load(service, account, Authentication::none()));
      EXPECT_EQ(plain(stored), testkit::bytesOf("next"));
    }
    if (itemCountNamed(service, account) > 0) {
      client.deleteItem(service, account);
    }
  }
}

// The keyring daemon, stopped by SIGSTOP at one moment of this process's add, as a daemon that
// stalls does, and resumed only after the call this process was making then has timed out: by
// the next message this process sends, or by resume(). A filter on this process's connection to
// the session bus, which libsecret shares, sees the add's messages on their way. The add blocks
// in one call at a time, so while that call waits for the stopped daemon it sends nothing, and
// the first message it sends long after the stop follows the call's timeout (25 seconds, GDBus's
// timeout of a call made without one of its own, as libsecret makes every call). "Long after" is
// half that timeout: far beyond the moment the add sends its next call after the stop, and
// short of the timeout even where GDBus started the timer a little before the call went out.
class DaemonStall {
 public:
  enum class Moment : std::uint8_t { beforeCreateItem, afterCreateItemAnswered };

  static constexpr auto longAfterTheStop = std::chrono::milliseconds(12'500);

  explicit DaemonStall(Moment moment) : state_(std::make_shared<State>()) {
    state_->moment = moment;
    GError* raw = nullptr;
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (raw != nullptr) {
      ADD_FAILURE() << "session bus: " << raw->message;
      g_error_free(raw);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    if (reply == nullptr) {
      ADD_FAILURE() << "the keyring daemon's process: " << (raw ? raw->message : "");
      g_clear_error(&raw);
      return;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    state_->daemon = static_cast<pid_t>(pid);
    filter_.emplace(connection_.get(), state_, &DaemonStall::filter);
  }
  DaemonStall(const DaemonStall&) = delete;
  DaemonStall& operator=(const DaemonStall&) = delete;
  ~DaemonStall() {
    filter_.reset();
    resume();
  }

  void resume() { state_->resume(); }
  // Whether the daemon was stopped at the moment.
  bool stopped() const {
    const std::lock_guard lock(state_->mutex);
    return state_->stoppedAt.has_value();
  }

 private:
  struct State {
    void resume() {
      const std::lock_guard lock(mutex);
      resumeLocked();
    }
    void resumeLocked() {
      if (stoppedAt && !resumed) {
        ::kill(daemon, SIGCONT);
        resumed = true;
      }
    }
    void stopLocked() {
      if (daemon > 0 && !stoppedAt) {
        ::kill(daemon, SIGSTOP);
        stoppedAt = std::chrono::steady_clock::now();
      }
    }

    Moment moment = Moment::beforeCreateItem;
    pid_t daemon = -1;
    std::mutex mutex;  // guards the members below
    std::uint32_t createItemSerial = 0;
    std::optional<std::chrono::steady_clock::time_point> stoppedAt;
    bool resumed = false;
  };

  static GDBusMessage* filter(State& state, GDBusMessage* message, bool incoming) {
    const std::lock_guard lock(state.mutex);
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (!incoming) {
      if (state.stoppedAt &&
          std::chrono::steady_clock::now() - *state.stoppedAt >= longAfterTheStop) {
        state.resumeLocked();
      }
      const char* member = g_dbus_message_get_member(message);
      if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && state.createItemSerial == 0 &&
          member != nullptr && std::string_view(member) == "CreateItem") {
        state.createItemSerial = g_dbus_message_get_serial(message);
        if (state.moment == Moment::beforeCreateItem) {
          state.stopLocked();
        }
      }
    } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
               state.moment == Moment::afterCreateItemAnswered && state.createItemSerial != 0 &&
               g_dbus_message_get_reply_serial(message) == state.createItemSerial) {
      state.stopLocked();
    }
    return message;
  }

  std::shared_ptr<State> state_;
  Owned<GDBusConnection> connection_;
  std::optional<StateFilter<State>> filter_;
};

struct StallMoment {
  const char* name;
  DaemonStall::Moment moment;
};

void PrintTo(const StallMoment& moment, std::ostream* out) { *out << moment.name; }

class SecretServiceStalledDaemon : public SecretServiceKeychainClient,
                                   public testing::WithParamInterface<StallMoment> {};

// The daemon stalls past the bus's timeout just before CreateItem reaches it (it creates the
// item once it runs again) or just after it answered. Whatever the add reports, the name then
// holds exactly that: a failure leaves no item, a success the add's bytes, and the next add
// behaves accordingly. Each run waits for the bus's timeout.
TEST_P(SecretServiceStalledDaemon, AnAddLeavesWhatItReports) {
  const Bytes key = VorlakenSecureRandom::bytes(32);
  std::optional<ClientError> reported;
  {
    DaemonStall stall(GetParam().moment);
    try {
      client.add(key, service, account, Protection::afterFirstUnlockThisDeviceOnly);
    } catch (const ClientError& error) {
      reported = error;
    }
    EXPECT_TRUE(stall.stopped()) << "the add never reached the moment of the stall";
  }
  const std::size_t items = itemCountNamed(service, account);
  std::optional<SecretBytes> stored;
  EXPECT_NO_THROW(stored = client.load(service, account, Authentication::none()));
  const Bytes next = testkit::bytesOf("next");
  if (reported) {
    SCOPED_TRACE(reported->what() + std::string(" ") + std::to_string(reported->status()));
    EXPECT_EQ(items, 0u) << "a failed add left its item";
    EXPECT_FALSE(stored);
    EXPECT_NO_THROW(client.add(next, service, account, Protection::afterFirstUnlockThisDeviceOnly));
    EXPECT_NO_THROW(stored = client.load(service, account, Authentication::none()));
    EXPECT_EQ(plain(stored), next);
  } else {
    EXPECT_EQ(items, 1u);
    EXPECT_EQ(plain(stored), key);
    EXPECT_THAT(
        [&] { client.add(next, service, account, Protection::afterFirstUnlockThisDeviceOnly); },
        Throws<ClientError>(Eq(ClientError(ClientErrorCode::duplicateItem))));
  }
  if (itemCountNamed(service, account) > 0) {
    client.deleteItem(service, account);
  }
}

INSTANTIATE_TEST_SUITE_P(SecretServiceStalledDaemon, SecretServiceStalledDaemon,
                         testing::Values(StallMoment{"BeforeCreateItem",
                                                     DaemonStall::Moment::beforeCreateItem},
                                         StallMoment{"AfterCreateItemAnswered",
                                                     DaemonStall::Moment::afterCreateItemAnswered}),
                         [](const testing::TestParamInfo<StallMoment>& moment) {
                           return std::string(moment.param.name);
                         });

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
