/*
 * Checks how key storage, the handles that share it and the factory that fills them behave over a
 * key's life. The storage tests follow a key from construction through lent copies to its wiping,
 * including the memory it leaves behind and readers racing with invalidation. The factory tests
 * replace the random source with scripted, constant or failing functions, which makes the order of
 * draws and the error paths visible. Keys are compared as plain byte vectors, each read through a
 * fresh copy.
 */
#include "VorlakenKeyManagement/secret_key_storage.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using Error = VorlakenKeyMaterialError;
using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;

using Bytes = std::vector<std::uint8_t>;

Bytes plain(const SecretKey32& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// Finds the needle only as one unbroken run. An empty haystack never contains a non-empty needle,
// so a caller testing for absence must first make sure there was something to search.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Keeps a copy of every block it frees, taken just before the block goes back, so a test can
// see what an object left in its memory.
template <typename T>
struct InspectingAllocator {
  using value_type = T;

  explicit InspectingAllocator(std::shared_ptr<Bytes> released) : released_(std::move(released)) {}
  // std::allocate_shared rebinds the allocator to its own node type through this constructor.
  // Sharing released_ lets the rebound copy report to the vector the test holds.
  template <typename U>
  InspectingAllocator(const InspectingAllocator<U>& other)  // NOLINT
      : released_(other.released_) {}

  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* pointer, std::size_t count) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pointer);
    // T is the rebound node type here, so the copy spans the object together with its reference
    // counts. Each call replaces the previous contents, leaving the block freed last.
    released_->assign(bytes, bytes + count * sizeof(T));
    std::allocator<T>{}.deallocate(pointer, count);
  }
  template <typename U>
  bool operator==(const InspectingAllocator<U>& other) const noexcept {
    return released_ == other.released_;
  }

  std::shared_ptr<Bytes> released_;
};

TEST(SecretKeyStorage, HoldsExactlyThirtyTwoBytes) {
  // One byte short, one byte long and empty: the length must match exactly, with neither padding
  // nor truncation.
  for (const std::size_t count : {std::size_t{31}, std::size_t{33}, std::size_t{0}}) {
    EXPECT_THAT(
        [&] { VorlakenSecretKeyStorage storage(Bytes(count, 1)); },
        Throws<Error>(Eq(Error::invalidKeyByteCount(32, static_cast<std::int64_t>(count)))));
  }
  const VorlakenSecretKeyStorage storage(sequentialBytes(1, 32));
  EXPECT_TRUE(storage.isValid());
  EXPECT_EQ(plain(storage.copyKey()), sequentialBytes(1, 32));
}

// Copies of a handle, and an access made from one, refer to the same storage, so a single
// invalidation must reach them all.
TEST(SecretKeyStorage, InvalidatingThroughOneHandleEmptiesEveryCopy) {
  const VorlakenDatabaseKeyHandle handle(sequentialBytes(1, 32));
  const auto copy = handle;
  const VorlakenDatabaseKeyAccess access(copy);
  EXPECT_TRUE(access.isValid());
  handle.invalidate();
  EXPECT_FALSE(handle.storage()->isValid());
  EXPECT_FALSE(handle.isValid());
  EXPECT_FALSE(copy.isValid());
  EXPECT_FALSE(access.isValid());
  EXPECT_THAT([&] { access.withTemporaryBytes([](std::span<std::uint8_t>) { return 0; }); },
              Throws<Error>(Eq(Error::invalidated())));
  EXPECT_THAT([&] { copy.copyKey(); }, Throws<Error>(Eq(Error::invalidated())));
  // Invalidating an already emptied key is allowed and changes nothing.
  copy.invalidate();
  EXPECT_FALSE(copy.isValid());
}

TEST(SecretKeyStorage, TemporaryBytesAreACopyAndSurviveAThrowingFunction) {
  const VorlakenDatabaseKeyHandle database(sequentialBytes(1, 32));
  const VorlakenDatabaseKeyAccess databaseAccess(database);
  const auto first = databaseAccess.withTemporaryBytes([](std::span<std::uint8_t> bytes) {
    // Read before the fill, since the value would otherwise be 0xEE instead of the key's first
    // byte, 1.
    const auto value = bytes[0];
    std::fill(bytes.begin(), bytes.end(), 0xEE);
    return value;
  });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(plain(database.copyKey()), sequentialBytes(1, 32)) << "the lent copy was changed";
  // The explicit int return type is needed because a lambda that only throws would be deduced as
  // returning void. The exception must reach the caller unchanged and leave the key valid.
  EXPECT_THROW(databaseAccess.withTemporaryBytes(
                   [](std::span<std::uint8_t>) -> int { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_TRUE(database.isValid());

  const VorlakenLocalResourceKeyHandle resource(sequentialBytes(0x40, 32));
  const VorlakenLocalResourceKeyAccess resourceAccess(resource);
  // This access lends a SecretBytes object where the database one lends a span, so the same two
  // properties are checked again.
  EXPECT_EQ(resourceAccess.withTemporaryBytes(
                [](SecretBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }),
            sequentialBytes(0x40, 32));
  EXPECT_THROW(resourceAccess.withTemporaryBytes(
                   [](SecretBytes&) -> int { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_TRUE(resource.isValid());
}

// Places the storage in memory from the inspecting allocator and looks for the key in the block
// when it is freed.
TEST(SecretKeyStorage, ReleasingTheLastHandleZeroesTheKey) {
  const Bytes key = sequentialBytes(0xC0, 32);
  const auto released = std::make_shared<Bytes>();
  {
    auto storage = std::allocate_shared<VorlakenSecretKeyStorage>(
        InspectingAllocator<VorlakenSecretKeyStorage>(released), key);
    // The storage is moved in, so the handle and its copy are the only owners and the end of this
    // scope frees the block.
    const VorlakenBackupPackageMasterKeyHandle handle(std::move(storage));
    const auto copy = handle;
    EXPECT_EQ(plain(copy.copyKey()), key);
  }
  // Without this check the next expectation would also pass if no block had been captured.
  ASSERT_FALSE(released->empty());
  EXPECT_FALSE(contains(*released, key));
}

// Four threads make 200 reads each, 800 in all, while the main thread invalidates the key once.
// Reads may fall before or after that moment, so both the full key and the invalidated error are
// accepted, and a partial or wiped key counts as a mismatch.
TEST(SecretKeyStorage, ConcurrentReadersGetTheKeyOrInvalidated) {
  const Bytes key = sequentialBytes(7, 32);
  const VorlakenRecoveryKeyHandle handle(key);
  // Atomic because all the readers may increment it at once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        try {
          if (plain(handle.copyKey()) != key) {
            ++mismatches;
          }
        } catch (const VorlakenKeyMaterialError& error) {
          if (!(error == Error::invalidated())) {
            ++mismatches;
          }
        }
      }
    });
  }
  handle.invalidate();
  // The readers hold references to the locals here, so they must finish before the count is read
  // and the test returns.
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_FALSE(handle.isValid());
}

TEST(LocalKeyIdentifier, IsSixteenBytesComparedAndHashedByValue) {
  EXPECT_THAT([] { VorlakenLocalKeyIdentifier(Bytes(15, 1)); },
              Throws<Error>(Eq(Error::invalidIdentifierByteCount(16, 15))));
  const VorlakenLocalKeyIdentifier a(sequentialBytes(3, 16));
  const VorlakenLocalKeyIdentifier b(sequentialBytes(3, 16));
  EXPECT_EQ(a, b);
  // Equal identifiers must hash alike, or the set below could keep both.
  EXPECT_EQ(std::hash<VorlakenLocalKeyIdentifier>{}(a), std::hash<VorlakenLocalKeyIdentifier>{}(b));
  EXPECT_EQ(a.encoded(), sequentialBytes(3, 16));
  // Three identifiers go in, two of them equal, so two remain.
  const std::unordered_set<VorlakenLocalKeyIdentifier> set{
      a, b, VorlakenLocalKeyIdentifier(Bytes(16, 0))};
  EXPECT_EQ(set.size(), 2U);
}

// A generator that hands out the given buffers in order.
VorlakenRandomBytesFunction scripted(std::deque<Bytes> buffers) {
  // The queue is shared, so copies of the returned function continue from the same position
  // instead of starting again.
  auto queue = std::make_shared<std::deque<Bytes>>(std::move(buffers));
  // The requested length is ignored, which means that a script in the wrong order hands out
  // buffers of the wrong size. A draw beyond the script throws, which exposes extra calls.
  return [queue](std::size_t) {
    if (queue->empty()) {
      throw std::runtime_error("generator exhausted");
    }
    SecretBytes next(queue->front().begin(), queue->front().end());
    queue->pop_front();
    return next;
  };
}

TEST(KeyHierarchyFactory, DrawsMasterKeyThenDatabaseKeyThenIdentifier) {
  // Each buffer starts at a different value, so every result can be traced to its draw: 16 bytes
  // for the domain identifier, 32 for the master key, 32 for the database key and 16 for the key
  // identifier.
  const VorlakenKeyHierarchyFactory factory(
      scripted({sequentialBytes(0x10, 16), sequentialBytes(0x20, 32), sequentialBytes(0x40, 32),
                sequentialBytes(0x60, 16)}));
  const auto hierarchy = factory.createLibraryHierarchy(VorlakenLibraryRole::decoy);
  EXPECT_EQ(hierarchy.domain,
            VorlakenLibraryKeyDomain(VorlakenLibraryRole::decoy,
                                     VorlakenLibraryDomainIdentifier(sequentialBytes(0x10, 16))));
  EXPECT_EQ(plain(hierarchy.libraryMasterKey.copyKey()), sequentialBytes(0x20, 32));
  EXPECT_EQ(plain(hierarchy.databaseKey.copyKey()), sequentialBytes(0x40, 32));
  EXPECT_EQ(hierarchy.databaseKeyIdentifier, VorlakenLocalKeyIdentifier(sequentialBytes(0x60, 16)));
  hierarchy.invalidate();
  EXPECT_FALSE(hierarchy.libraryMasterKey.isValid());
  EXPECT_FALSE(hierarchy.databaseKey.isValid());

  // For a resource key, too, the key is drawn before its identifier.
  const VorlakenKeyHierarchyFactory resources(
      scripted({sequentialBytes(0x80, 32), sequentialBytes(0xA0, 16)}));
  const auto resource = resources.createLocalResourceKey();
  EXPECT_EQ(resource.keyIdentifier, VorlakenLocalKeyIdentifier(sequentialBytes(0xA0, 16)));
  EXPECT_EQ(plain(resource.key.copyKey()), sequentialBytes(0x80, 32));
  resource.invalidate();
  EXPECT_FALSE(resource.key.isValid());
}

TEST(KeyHierarchyFactory, RefusesWrongLengthsEqualKeysAndPassesGeneratorErrors) {
  // Always returns one byte too few: 31 for a key and 15 for an identifier, the counts expected in
  // the errors.
  const auto wrongLength =
      VorlakenKeyHierarchyFactory([](std::size_t count) { return SecretBytes(count - 1, 0x11); });
  EXPECT_THAT([&] { wrongLength.createBackupPackageMasterKey(); },
              Throws<Error>(Eq(Error::randomGeneratorReturnedWrongByteCount(32, 31))));
  EXPECT_THAT([&] { wrongLength.createLocalKeyIdentifier(); },
              Throws<Error>(Eq(Error::randomGeneratorReturnedWrongByteCount(16, 15))));

  // Every draw of the same length is identical, so the master key and the database key come out
  // equal, and the hierarchy is refused.
  const auto constant =
      VorlakenKeyHierarchyFactory([](std::size_t count) { return SecretBytes(count, 0x5A); });
  EXPECT_THAT([&] { constant.createLibraryHierarchy(VorlakenLibraryRole::primary); },
              Throws<Error>(Eq(Error::duplicateKeyMaterial())));

  // The generator's own error must pass through with its status, here -25, and not be replaced by
  // another.
  const auto failing = VorlakenKeyHierarchyFactory(
      [](std::size_t) -> SecretBytes { throw Error::randomGenerationFailed(-25); });
  EXPECT_THAT([&] { failing.createRecoveryKey(); },
              Throws<Error>(Eq(Error::randomGenerationFailed(-25))));
}

TEST(KeyHierarchyFactory, SystemGeneratorGivesDistinctKeys) {
  const VorlakenKeyHierarchyFactory factory;
  const auto first = factory.createBackupPackageMasterKey();
  const auto second = factory.createBackupPackageMasterKey();
  EXPECT_NE(plain(first.copyKey()), plain(second.copyKey()));
  // 24 is neither the key length nor the identifier length, so the generator must honour the count
  // it is given.
  EXPECT_EQ(VorlakenSystemRandom::bytes(24).size(), 24U);
  const auto hierarchy = factory.createLibraryHierarchy(VorlakenLibraryRole::primary);
  EXPECT_EQ(hierarchy.domain.role(), VorlakenLibraryRole::primary);
}

}  // namespace
}  // namespace vorlaken
