#include "VorlakenKeyManagement/local_credential_system_keychain_client.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenCryptoSupport/secure_memory.h"

#include "keychain_item_access.h"
#include "local_credential_system_keychain_client_internal.h"
#include <fcntl.h>
#include <sys/file.h>
// Creating and deleting an item by its D-Bus path belong to the part of libsecret that it marks
// unstable; only they give back the path of a new item without loading the item, a step that
// can fail once the item exists.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

namespace vorlaken {

namespace {

using namespace VorlakenKeychainItemAccess;
namespace Status = VorlakenKeychainStatus;
using Protection = VorlakenLocalCredentialKeyProtection;
using ClientError = VorlakenLocalCredentialKeychainClientError;

constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* protectionAttribute = "protection";
constexpr const char* bindingAttribute = "biometry-binding";
constexpr const char* contentType = "application/octet-stream";
// The file whose lock is the turn of adds, in the user's runtime directory.
constexpr const char* addTurnFileName = "com.vorlaken.local.credential.add-turn";
// Beside it, one file per item name whose lock is that name's turn (takeItemTurn), named by this
// prefix and a digest of the name.
constexpr std::string_view itemTurnFilePrefix = "com.vorlaken.local.credential.item-turn.";
// The attribute under which libsecret keeps the schema's name, which its searches match.
constexpr const char* schemaNameAttribute = "xdg:schema";
constexpr const char* labelProperty = "org.freedesktop.Secret.Item.Label";
constexpr const char* attributesProperty = "org.freedesktop.Secret.Item.Attributes";

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ItemListFree {
  void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
struct SchemaUnref {
  void operator()(SecretSchema* schema) const noexcept { secret_schema_unref(schema); }
};
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};

using ErrorPointer = std::unique_ptr<GError, ErrorFree>;
template <typename T>
using ObjectPointer = std::unique_ptr<T, ObjectUnref>;
using TablePointer = std::unique_ptr<GHashTable, TableUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using ValuePointer = std::unique_ptr<SecretValue, ValueUnref>;
using SchemaPointer = std::unique_ptr<SecretSchema, SchemaUnref>;
using OwnedText = std::unique_ptr<gchar, GFree>;

// The status of a refusal of the store. Locked means the keyring needs the user, which this
// client never asks for; anything on the bus's side means the store is out of reach.
std::int32_t statusOf(const GError* error) noexcept {
  if (error == nullptr) {
    return Status::internalError;
  }
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return Status::interactionNotAllowed;
  }
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
    return Status::serviceNotAvailable;
  }
  return Status::internalError;
}

// Runs one call of the store that reports through a GError, and throws the operation's error
// for a refusal.
template <typename Call>
auto checked(Operation operation, Call call) {
  GError* raw = nullptr;
  auto result = call(&raw);
  ErrorPointer error(raw);
  if (error) {
    throw errorFor(operation, statusOf(error.get()));
  }
  return result;
}

// One operation's view of the store: the service with an encrypted session for secrets, and the
// client's schema.
class Store {
 public:
  Store(Operation operation, const std::string& schemaName)
      : operation_(operation),
        schema_(secret_schema_new(schemaName.c_str(), SECRET_SCHEMA_NONE, serviceAttribute,
                                  SECRET_SCHEMA_ATTRIBUTE_STRING, accountAttribute,
                                  SECRET_SCHEMA_ATTRIBUTE_STRING, protectionAttribute,
                                  SECRET_SCHEMA_ATTRIBUTE_STRING, bindingAttribute,
                                  SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {
    service_.reset(checked(operation_, [](GError** error) {
      return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error);
    }));
    if (!service_) {
      throw errorFor(operation_, Status::serviceNotAvailable);
    }
  }

  // Every item with the name. With `loadSecrets`, their secrets are asked for as well, and a
  // refusal of that request fails the call (a search told to load them drops such a failure
  // without a word); an item the store does not hand a secret for (a locked one, or one removed
  // meanwhile) still holds none.
  std::vector<ObjectPointer<SecretItem>> itemsNamed(std::string_view service,
                                                    std::string_view account,
                                                    bool loadSecrets = false) {
    const TablePointer attributes = attributeTable();
    insert(attributes.get(), serviceAttribute, service);
    insert(attributes.get(), accountAttribute, account);
    ItemList list(checked(operation_, [&](GError** error) {
      return secret_service_search_sync(service_.get(), schema_.get(), attributes.get(),
                                        SECRET_SEARCH_ALL, nullptr, error);
    }));
    if (loadSecrets && list) {
      checked(operation_, [&](GError** error) {
        return secret_item_load_secrets_sync(list.get(), nullptr, error);
      });
    }
    std::vector<ObjectPointer<SecretItem>> items;
    for (GList* entry = list.get(); entry != nullptr; entry = entry->next) {
      items.emplace_back(static_cast<SecretItem*>(g_object_ref(entry->data)));
    }
    return items;
  }

  // The one item with the name: nothing when there is none, a duplicateItem status when
  // several answer (the store was written past this client), interactionNotAllowed when locked.
  ObjectPointer<SecretItem> onlyItemNamed(std::string_view service, std::string_view account) {
    auto items = itemsNamed(service, account);
    if (items.empty()) {
      return nullptr;
    }
    if (items.size() > 1) {
      throw errorFor(operation_, Status::duplicateItem);
    }
    requireUnlocked(secret_item_get_locked(items.front().get()));
    return std::move(items.front());
  }

  ObjectPointer<SecretCollection> defaultCollection() {
    ObjectPointer<SecretCollection> collection(checked(operation_, [&](GError** error) {
      return secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                              SECRET_COLLECTION_NONE, nullptr, error);
    }));
    if (!collection) {
      throw errorFor(operation_, Status::serviceNotAvailable);
    }
    requireUnlocked(secret_collection_get_locked(collection.get()));
    return collection;
  }

  // Writes a new item into `collection` and answers its object path, without loading the item
  // (which would be one more call that can fail once the item exists).
  std::string createItem(SecretCollection* collection, GHashTable* attributes,
                         const std::string& label, SecretValue* value) {
    GVariantBuilder pairs;
    g_variant_builder_init(&pairs, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter iterator;
    gpointer key = nullptr;
    gpointer text = nullptr;
    g_hash_table_iter_init(&iterator, attributes);
    while (g_hash_table_iter_next(&iterator, &key, &text)) {
      g_variant_builder_add(&pairs, "{ss}", static_cast<const char*>(key),
                            static_cast<const char*>(text));
    }
    g_variant_builder_add(&pairs, "{ss}", schemaNameAttribute, schema_->name);
    const TablePointer properties(g_hash_table_new_full(
        g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>(labelProperty),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(), const_cast<char*>(attributesProperty),
                        g_variant_ref_sink(g_variant_builder_end(&pairs)));
    const char* collectionPath =
        g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(collection));
    const OwnedText path(checked(operation_, [&](GError** error) {
      return secret_service_create_item_dbus_path_sync(service_.get(), collectionPath,
                                                       properties.get(), value,
                                                       SECRET_ITEM_CREATE_NONE, nullptr, error);
    }));
    if (!path) {
      throw errorFor(operation_, Status::internalError);
    }
    return std::string(path.get());
  }

  // Whether the item at `path` was deleted; never throws.
  bool deleteItemAt(const std::string& path) noexcept {
    GError* raw = nullptr;
    const bool deleted = secret_service_delete_item_dbus_path_sync(service_.get(), path.c_str(),
                                                                   nullptr, &raw) != FALSE;
    const ErrorPointer error(raw);
    return deleted;
  }

  void requireUnlocked(gboolean locked) const {
    if (locked) {
      throw errorFor(operation_, Status::interactionNotAllowed);
    }
  }

  static TablePointer attributeTable() {
    return TablePointer(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  }
  static void insert(GHashTable* table, const char* key, std::string_view value) {
    g_hash_table_insert(table, g_strdup(key), g_strndup(value.data(), value.size()));
  }

 private:
  Operation operation_;
  SchemaPointer schema_;
  ObjectPointer<SecretService> service_;
};

// A copy of the bytes in the store's own non-pageable memory, which it zeroes when freed.
ValuePointer secretValueOf(std::span<const std::uint8_t> bytes) {
  return ValuePointer(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                       static_cast<gssize>(bytes.size()), contentType));
}

// An item is a D-Bus proxy of the object at this path; the path names the item for as long as
// it exists.
const char* objectPathOf(SecretItem* item) noexcept {
  return g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item));
}

std::string attributeOf(SecretItem* item, const char* key) {
  const TablePointer attributes(secret_item_get_attributes(item));
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes.get(), key));
  return value == nullptr ? std::string() : std::string(value);
}

// A turn: an exclusive lock on one file, held until the descriptor closes. The processes of
// this user that reach this keyring share the runtime directory (glib falls back to the user's
// cache directory where there is none), and each turn opens its file anew, so threads of one
// process take turns as well: a lock belongs to an open file, not to a process. The kernel lets
// go of it when its holder ends, however it ends.
UniqueFileDescriptor takeTurn(std::string_view fileName) {
  const std::filesystem::path file = std::filesystem::path(g_get_user_runtime_dir()) / fileName;
  UniqueFileDescriptor descriptor(
      ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
  if (!descriptor.isOpen()) {
    throw ClientError::keychainFailure(Status::ioError);
  }
  while (::flock(descriptor.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw ClientError::keychainFailure(Status::ioError);
    }
  }
  return descriptor;
}

// The file of an item name's turn. Service and account may hold any text, so the file is named
// by a digest of the two, each preceded by its length so that no two names share a file.
std::string itemTurnFileName(std::string_view service, std::string_view account) {
  std::vector<std::uint8_t> name;
  for (const std::string_view part : {service, account}) {
    const auto length = static_cast<std::uint64_t>(part.size());
    for (int shift = 56; shift >= 0; shift -= 8) {
      name.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    name.insert(name.end(), part.begin(), part.end());
  }
  return std::string(itemTurnFilePrefix) + lowercaseHex(VorlakenSHA256::digest(name));
}

class FileItemTurn final : public VorlakenKeychainItemTurn {
 public:
  explicit FileItemTurn(UniqueFileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

 private:
  UniqueFileDescriptor descriptor_;
};

enum class Likeness : std::uint8_t { holdsThem, holdsOthers, unknown };

// Whether `item` holds exactly `bytes`. An item whose secret was not loaded (a locked one, or
// one the store left out of its answer) cannot be told apart.
Likeness likenessTo(SecretItem* item, std::span<const std::uint8_t> bytes) {
  const ValuePointer value(secret_item_get_secret(item));
  if (!value) {
    return Likeness::unknown;
  }
  gsize length = 0;
  const auto* stored =
      reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
  return VorlakenSecureMemory::equal(std::span(stored, length), bytes) ? Likeness::holdsThem
                                                                       : Likeness::holdsOthers;
}

// Undoes an add's own write, by the path the store gave the item (a new search could fail as
// the look did, or find another writer's item). When even that fails, the add's failure is
// replaced by itemLeftBehind: the caller must learn that an item it never meant to keep is in
// the store.
template <typename Reached>
void removeCreatedItem(Store& store, const std::string& path, const Reached& reached) {
  bool removed = false;
  try {
    reached(VorlakenKeychainAddFaultPoint::removingCreatedItem);
    removed = store.deleteItemAt(path);
  } catch (...) {
    // A removal that could not even be tried has failed like one that was refused.
  }
  if (!removed) {
    throw errorFor(Operation::add, Status::itemLeftBehind);
  }
}

// A create that got no answer (the daemon stalled past the bus's timeout, or restarted) may
// still have been carried out, even after the failure was seen: the store serves a request
// that reached it before a stall once it runs again, and in order, so before the look below.
// The add looks once more and recognises its item by its bytes: the name was free when the add
// checked it under the turn of adds, and its bytes are fresh (a new random key, a record naming
// a new attempt), so an item holding them is the add's own, or is as good as its own. Alone
// under the name, that item is the add's success; beside another writer's item it is removed
// and the add yields, as after any write. Without such an item the add failed as the create
// said. Only when the look fails too can the add not tell, and it says that an item may remain.
template <typename Reached>
void settleUnansweredCreate(Store& store, std::span<const std::uint8_t> bytes,
                            std::string_view service, std::string_view account,
                            const ClientError& createFailure, const Reached& reached) {
  std::vector<ObjectPointer<SecretItem>> items;
  try {
    reached(VorlakenKeychainAddFaultPoint::lookingForOwnItem);
    items = store.itemsNamed(service, account, /*loadSecrets=*/true);
  } catch (...) {
    throw errorFor(Operation::add, Status::itemPossiblyLeftBehind);
  }
  std::vector<std::string> ownPaths;
  bool unknownBeside = false;
  for (const auto& item : items) {
    switch (likenessTo(item.get(), bytes)) {
      case Likeness::holdsThem:
        ownPaths.emplace_back(objectPathOf(item.get()));
        break;
      case Likeness::unknown:
        unknownBeside = true;
        break;
      case Likeness::holdsOthers:
        break;
    }
  }
  if (ownPaths.empty()) {
    // An item whose bytes cannot be compared may be this add's; once the add's own is found,
    // none of the others can be, since one create makes at most one item.
    if (unknownBeside) {
      throw errorFor(Operation::add, Status::itemPossiblyLeftBehind);
    }
    throw createFailure;
  }
  if (items.size() == 1) {
    return;
  }
  for (const auto& path : ownPaths) {
    removeCreatedItem(store, path, reached);
  }
  throw errorFor(Operation::add, Status::duplicateItem);
}

}  // namespace

VorlakenLocalCredentialSystemKeychainClient::VorlakenLocalCredentialSystemKeychainClient()
    : VorlakenLocalCredentialSystemKeychainClient(
          std::string(itemSchemaName),
          std::make_shared<VorlakenUnavailableBiometricPolicyEvaluator>()) {}

VorlakenLocalCredentialSystemKeychainClient::VorlakenLocalCredentialSystemKeychainClient(
    std::string schemaName, std::shared_ptr<VorlakenBiometricPolicyEvaluator> evaluator)
    : schemaName_(std::move(schemaName)), evaluator_(std::move(evaluator)) {}

std::unique_ptr<VorlakenKeychainItemTurn> VorlakenLocalCredentialSystemKeychainClient::takeItemTurn(
    std::string_view service, std::string_view account) {
  return std::make_unique<FileItemTurn>(takeTurn(itemTurnFileName(service, account)));
}

std::optional<SecretBytes> VorlakenLocalCredentialSystemKeychainClient::load(
    std::string_view service, std::string_view account,
    const VorlakenLocalCredentialAuthentication& authentication) {
  Store store(Operation::load, schemaName_);
  const auto item = store.onlyItemNamed(service, account);
  if (!item) {
    return std::nullopt;
  }
  if (attributeOf(item.get(), protectionAttribute) ==
          protectionName(Protection::biometryCurrentSet) &&
      authorizeBiometricRead(*evaluator_, authentication,
                             attributeOf(item.get(), bindingAttribute)) ==
          BiometricReadDecision::setChanged) {
    return std::nullopt;
  }
  checked(Operation::load,
          [&](GError** error) { return secret_item_load_secret_sync(item.get(), nullptr, error); });
  const ValuePointer value(secret_item_get_secret(item.get()));
  if (!value) {
    throw errorFor(Operation::load, Status::internalError);
  }
  gsize length = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
  return SecretBytes(bytes, bytes + length);
}

void VorlakenLocalCredentialSystemKeychainClient::add(std::span<const std::uint8_t> bytes,
                                                      std::string_view service,
                                                      std::string_view account,
                                                      Protection protection) {
  add(bytes, service, account, protection, nullptr);
}

void VorlakenLocalCredentialSystemKeychainClient::add(std::span<const std::uint8_t> bytes,
                                                      std::string_view service,
                                                      std::string_view account,
                                                      Protection protection,
                                                      const AddFaultInjector& faultInjector) {
  const auto reached = [&faultInjector](VorlakenKeychainAddFaultPoint point) {
    if (faultInjector) {
      faultInjector(point);
    }
  };
  // Checked before the store is touched: a biometric item that cannot be bound is never written.
  std::string binding;
  if (protection == Protection::biometryCurrentSet) {
    binding = biometryBinding(*evaluator_);
  }
  Store store(Operation::add, schemaName_);
  // The check and the write below must not interleave with another writer's: two writers that
  // both found the name free would both write. Held until the add returns.
  reached(VorlakenKeychainAddFaultPoint::waitingForTurn);
  const UniqueFileDescriptor turn = takeTurn(addTurnFileName);
  if (!store.itemsNamed(service, account).empty()) {
    throw errorFor(Operation::add, Status::duplicateItem);
  }
  reached(VorlakenKeychainAddFaultPoint::afterExistenceCheck);
  const auto collection = store.defaultCollection();
  const TablePointer attributes = Store::attributeTable();
  Store::insert(attributes.get(), serviceAttribute, service);
  Store::insert(attributes.get(), accountAttribute, account);
  Store::insert(attributes.get(), protectionAttribute, protectionName(protection));
  if (!binding.empty()) {
    Store::insert(attributes.get(), bindingAttribute, binding);
  }
  const std::string label = std::string(service) + " " + std::string(account);
  const ValuePointer value = secretValueOf(bytes);
  // An add that fails must not leave its item behind: its caller, told that nothing was stored,
  // would meet the item as a duplicate on every later add, and a load would return bytes the
  // caller was never given. So the path of the new item is kept from the moment the store
  // answers with it, and whatever fails after that removes the item by its path before the
  // failure is reported; a create without an answer is settled by looking again.
  std::string createdPath;
  try {
    reached(VorlakenKeychainAddFaultPoint::sendingCreate);
    createdPath = store.createItem(collection.get(), attributes.get(), label, value.get());
    reached(VorlakenKeychainAddFaultPoint::createAnswered);
  } catch (const ClientError& failure) {
    settleUnansweredCreate(store, bytes, service, account, failure, reached);
    return;
  }
  try {
    // A writer that does not take turns (another program, an older build) may have written the
    // name between the check and the write. This add then yields to any other item it sees:
    // item paths do not tell which item was written first (a provider may name its items by
    // random identifiers, and ".../10" sorts before ".../9"), and a writer that saw only its own
    // item may already have reported success. Yielding whenever another item is seen never lets
    // two writers both succeed; at worst both yield and the name stays free.
    reached(VorlakenKeychainAddFaultPoint::lookingForOtherItems);
    for (const auto& item : store.itemsNamed(service, account)) {
      if (objectPathOf(item.get()) != createdPath) {
        throw errorFor(Operation::add, Status::duplicateItem);
      }
    }
  } catch (...) {
    removeCreatedItem(store, createdPath, reached);
    throw;
  }
}

void VorlakenLocalCredentialSystemKeychainClient::update(std::span<const std::uint8_t> bytes,
                                                         std::string_view service,
                                                         std::string_view account) {
  Store store(Operation::update, schemaName_);
  const auto item = store.onlyItemNamed(service, account);
  if (!item) {
    throw errorFor(Operation::update, Status::itemNotFound);
  }
  const ValuePointer value = secretValueOf(bytes);
  checked(Operation::update, [&](GError** error) {
    return secret_item_set_secret_sync(item.get(), value.get(), nullptr, error);
  });
}

void VorlakenLocalCredentialSystemKeychainClient::deleteItem(std::string_view service,
                                                             std::string_view account) {
  Store store(Operation::deleteItem, schemaName_);
  const auto items = store.itemsNamed(service, account);
  if (items.empty()) {
    throw errorFor(Operation::deleteItem, Status::itemNotFound);
  }
  for (const auto& item : items) {
    checked(Operation::deleteItem,
            [&](GError** error) { return secret_item_delete_sync(item.get(), nullptr, error); });
  }
}

}  // namespace vorlaken
