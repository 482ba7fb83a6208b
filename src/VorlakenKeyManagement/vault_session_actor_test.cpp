/*
 * Exercises the session actor that holds a library's keys between open() and lock(). It checks
 * which calls are refused, with which error, and what happens to the key handles either way.
 * Handles share their storage with the actor, so a test keeps its own handle and reads isValid()
 * on it to see whether the session wiped the key. open() returns an access that later calls must
 * present, and a lock ends it. Participant stands in for the program parts cleaned at a lock, and
 * the concurrency cases hold it to freeze a cleanup midway.
 */
#include "VorlakenKeyManagement/vault_session_actor.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenKeyManagement/local_key_envelope_v1.h"
#include "VorlakenKeyManagement/local_unlock_envelope_v1.h"
#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken {
namespace {

using Actor = VorlakenVaultSessionActor;
using Error = VorlakenVaultSessionError;
using ErrorCode = VorlakenVaultSessionErrorCode;
using Access = VorlakenVaultSessionAccess;
using Material = VorlakenVaultSessionMaterial;
using State = VorlakenVaultSessionState;
using Reason = VorlakenVaultSessionLockReason;
using Bytes = std::vector<std::uint8_t>;
using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;

// material() builds its domain on this identifier, and the unlock envelope context below has to
// name the same one.
const VorlakenLibraryDomainIdentifier library(sequentialBytes(0x10, 16));
const VorlakenLocalKeyIdentifier keyIdentifier(sequentialBytes(0x20, 16));

// Matches on the exception type and on equality with an Error built from the code, so a different
// exception or another code fails the expectation.
const auto sessionError = [](ErrorCode code) { return Throws<Error>(Eq(Error(code))); };

// The database key starts 32 above the master key, so the two share no byte: seed 0x40 gives a
// master key from 0x40 to 0x5F and a database key from 0x60 to 0x7F. The tests rely on these first
// bytes to tell which key came back.
Material material(std::uint8_t seed = 0x40,
                  VorlakenLibraryRole role = VorlakenLibraryRole::primary) {
  return Material{
      VorlakenLibraryKeyDomain(role, library),
      VorlakenLibraryMasterKeyHandle(sequentialBytes(seed, 32)),
      VorlakenDatabaseKeyHandle(sequentialBytes(static_cast<std::uint8_t>(seed + 32), 32))};
}

// Identifiers 1, 2, 3... so that tests can name them.
Actor::IdentifierSource counting() {
  // The counter is shared, so copies of the returned function continue one sequence instead of
  // starting again. It is raised before use, which makes the first identifier end in 1; being a
  // single byte, it would repeat after 256 calls.
  auto next = std::make_shared<std::atomic<std::uint8_t>>(0);
  return [next] {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = ++*next;
    return VorlakenUUID(bytes);
  };
}

// Counts its cleanups; while held, each cleanup waits until the test lets it go.
class Participant final : public VorlakenSensitiveSessionCleaning {
 public:
  // The count of started cleanups rises before the wait and that of finished ones after it, so a
  // held cleanup shows as 1 started and 0 finished. Waiting gives up the mutex, which lets the
  // test thread call release() or read the counts meanwhile.
  void clearSensitiveSessionState() noexcept override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    ++finished_;
  }

  // Has to come before the call that triggers the cleanup; a cleanup already past its wait is not
  // stopped.
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      // The flag changes under the mutex so that a cleanup between testing it and going to sleep
      // cannot miss the wake-up. The block ends before the notification, so the woken thread finds
      // the mutex free.
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // The count is a running total since construction. As it never falls, a call made after the
  // cleanup began returns at once.
  void waitUntilStarted(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  int started() const {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  int finished() const {
    const std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable changed_;
  bool held_ = false;
  int started_ = 0;
  int finished_ = 0;
};

TEST(VaultSession, OpenAndASecondOpen) {
  Actor actor(counting());
  EXPECT_EQ(actor.state(), State::locked());
  // The decoy role differs from the default of material(), so a role that was not carried through
  // would show.
  const Material first = material(0x40, VorlakenLibraryRole::decoy);
  const Access access = actor.open(first);
  EXPECT_EQ(access.role, VorlakenLibraryRole::decoy);
  EXPECT_EQ(actor.state(), State::unlocked(VorlakenLibraryRole::decoy));

  const Material second = material(0x80);
  // A refused open still takes the offered keys: both handles of the second material are emptied,
  // while those of the running session stay valid.
  EXPECT_THAT([&] { actor.open(second); }, sessionError(ErrorCode::sessionAlreadyUnlocked));
  EXPECT_FALSE(second.libraryMasterKey.isValid());
  EXPECT_FALSE(second.databaseKey.isValid());
  EXPECT_TRUE(first.libraryMasterKey.isValid());
  EXPECT_EQ(actor.libraryDomain(access), first.domain);
  EXPECT_EQ(actor.databaseKey(access).storage(), first.databaseKey.storage())
      << "shared, not copied";
  // 0x60 is the seed 0x40 plus 32, the start of the first material's database key. The refused
  // second material would have given 0xA0.
  EXPECT_EQ(actor.databaseKeyAccess(access).withTemporaryBytes(
                [](std::span<std::uint8_t> key) { return Bytes(key.begin(), key.end()); }),
            sequentialBytes(0x60, 32));
}

TEST(VaultSession, ARefusedOpenLeavesTheActiveSessionsKeysAlone) {
  Actor actor(counting());
  const Material active = material();
  const Access access = actor.open(active);
  // The caller offers the keys the session already works with.
  EXPECT_THAT([&] { actor.open(active); }, sessionError(ErrorCode::sessionAlreadyUnlocked));
  // Shares its master key with the session but brings a database key of its own. The refusal must
  // therefore decide key by key: wiping the whole material would destroy the running session's
  // master key.
  const Material mixed{active.domain, active.libraryMasterKey,
                       VorlakenDatabaseKeyHandle(sequentialBytes(0x90, 32))};
  EXPECT_THAT([&] { actor.open(mixed); }, sessionError(ErrorCode::sessionAlreadyUnlocked));
  EXPECT_FALSE(mixed.databaseKey.isValid()) << "the key the session does not hold is taken";
  EXPECT_TRUE(active.libraryMasterKey.isValid());
  EXPECT_TRUE(active.databaseKey.isValid());
  EXPECT_EQ(actor.state(), State::unlocked(VorlakenLibraryRole::primary));
  EXPECT_NO_THROW(actor.databaseKey(access));

  // A retained key offered again with a stale access stays with the session as well.
  const VorlakenLocalResourceKeyHandle retained(sequentialBytes(0xA0, 32));
  actor.retainResourceKey(retained, access);
  // Elsewhere a refused retain empties the key it was given. Here the session already holds that
  // key, so wiping it would damage the session on behalf of a caller with no valid access.
  EXPECT_THAT(
      [&] {
        actor.retainResourceKey(retained, Access{access.role, VorlakenUUID({})});
      },
      sessionError(ErrorCode::staleAccess));
  EXPECT_TRUE(retained.isValid());
}

TEST(VaultSession, RefusedMaterialIsInvalidated) {
  Actor actor(counting());
  Material emptied = material();
  // One empty key is enough to refuse the material, and the master key that was still good is
  // wiped with it.
  emptied.databaseKey.invalidate();
  EXPECT_THAT([&] { actor.open(emptied); }, sessionError(ErrorCode::invalidKeyMaterial));
  EXPECT_FALSE(emptied.libraryMasterKey.isValid());
  Material failing = material();
  // The identifier source fails inside open(). Its exception reaches the caller unchanged, the
  // keys are wiped all the same, and the actor stays locked instead of holding half a session.
  Actor broken(
      []() -> VorlakenUUID { throw VorlakenKeyMaterialError::randomGenerationFailed(-1); });
  EXPECT_THROW(broken.open(failing), VorlakenKeyMaterialError);
  EXPECT_FALSE(failing.libraryMasterKey.isValid()) << "the caller never keeps a refused key";
  EXPECT_EQ(broken.state(), State::locked());
}

TEST(VaultSession, AccessesOfEndedOrOtherSessionsAreRefused) {
  Actor actor(counting());
  const Access first = actor.open(material());
  EXPECT_THAT(
      [&] {
        // The identifier is the right one and the role is not: an access has to match the session
        // in both.
        actor.databaseKey(Access{VorlakenLibraryRole::decoy, first.identifier});
      },
      sessionError(ErrorCode::staleAccess));
  actor.lock(Reason::manual);
  // Without a session the error is sessionLocked. Once another session is open, the same old
  // access gives staleAccess instead.
  EXPECT_THAT([&] { actor.databaseKey(first); }, sessionError(ErrorCode::sessionLocked));
  // With no participant registered, the two opens draw identifiers 1 and 2 from the counting
  // source.
  const Access second = actor.open(material(0x80));
  EXPECT_NE(second.identifier, first.identifier);
  EXPECT_THAT([&] { actor.databaseKey(first); }, sessionError(ErrorCode::staleAccess));
  EXPECT_NO_THROW(actor.databaseKey(second));
}

TEST(VaultSession, ASessionWhoseKeysWereEmptiedIsNeverUsed) {
  // An emptied key can be noticed in two ways, by asking for the state or by using the access, and
  // they differ in whether participants are cleaned.
  for (const bool askState : {false, true}) {
    SCOPED_TRACE(askState ? "state" : "gate");
    Actor actor(counting());
    const auto participant = std::make_shared<Participant>();
    actor.registerCleanupParticipant(participant);
    const Material keys = material();
    const Access access = actor.open(keys);
    const VorlakenLocalResourceKeyHandle retained(sequentialBytes(0xA0, 32));
    actor.retainResourceKey(retained, access);
    // This handle shares its storage with the session, so invalidating it from outside empties the
    // key inside the session too.
    keys.databaseKey.invalidate();
    if (askState) {
      EXPECT_EQ(actor.state(), State::locked());
      EXPECT_EQ(participant->finished(), 1);
    } else {
      EXPECT_THAT([&] { actor.libraryDomain(access); },
                  sessionError(ErrorCode::invalidKeyMaterial));
      EXPECT_EQ(participant->finished(), 0) << "the gate drops the session without a cleanup";
    }
    EXPECT_FALSE(keys.libraryMasterKey.isValid());
    EXPECT_FALSE(retained.isValid());
    // The session is already gone after either path, so the second use reports a locked session
    // and no longer the invalid key.
    EXPECT_THAT([&] { actor.libraryDomain(access); }, sessionError(ErrorCode::sessionLocked));
  }
}

TEST(VaultSession, LockWipesEveryKeyTheSessionHolds) {
  for (const Reason reason :
       {Reason::manual, Reason::autoLock, Reason::deviceLocked, Reason::fatalRecovery}) {
    SCOPED_TRACE(static_cast<int>(reason));
    Actor actor(counting());
    const auto participant = std::make_shared<Participant>();
    actor.registerCleanupParticipant(participant);
    const Material keys = material();
    const Access access = actor.open(keys);
    const VorlakenLocalResourceKeyHandle resource(sequentialBytes(0xA0, 32));
    const VorlakenBackupPackageMasterKeyHandle package(sequentialBytes(0xB0, 32));
    const VorlakenBackupPackageMasterKeyHandle sealedOnly(sequentialBytes(0xC0, 32));
    const VorlakenRecoveryKeyHandle recovery(sequentialBytes(0xD0, 32));
    actor.retainResourceKey(resource, access);
    actor.retainBackupPackageKey(package, access);
    // Sealing just reads the package key. Unlike the two retain calls above, it does not make the
    // session the key's owner, so the lock must leave it valid.
    actor.sealBackupPackageMasterKeyEnvelope(sealedOnly, keyIdentifier, access);
    actor.sealRecoveryUnlockEnvelope(recovery, keyIdentifier, access);

    actor.lock(reason);
    EXPECT_EQ(actor.state(), State::locked());
    for (const bool valid : {keys.libraryMasterKey.isValid(), keys.databaseKey.isValid(),
                             resource.isValid(), package.isValid()}) {
      EXPECT_FALSE(valid);
    }
    EXPECT_TRUE(sealedOnly.isValid()) << "sealed, never retained";
    EXPECT_TRUE(recovery.isValid());
    // Still 1 although state() was asked after the lock: querying an actor that is already locked
    // starts no further cleanup.
    EXPECT_EQ(participant->finished(), 1);
  }
  Actor idle;
  const auto participant = std::make_shared<Participant>();
  idle.registerCleanupParticipant(participant);
  idle.lock(Reason::manual);
  EXPECT_EQ(participant->finished(), 1) << "a lock without a session still cleans";
}

TEST(VaultSession, DestructionWipesTheSession) {
  // The handles are declared outside the actor's block so that they outlive it and can show what
  // its destructor did to the shared storage.
  const Material keys = material();
  const VorlakenLocalResourceKeyHandle resource(sequentialBytes(0xA0, 32));
  {
    Actor actor(counting());
    actor.retainResourceKey(resource, actor.open(keys));
  }
  EXPECT_FALSE(keys.libraryMasterKey.isValid());
  EXPECT_FALSE(resource.isValid());
}

TEST(VaultSession, SealsAndOpensUnderTheSessionsMasterKey) {
  Actor actor(counting());
  const Material keys = material();
  const Access access = actor.open(keys);
  const VorlakenBackupPackageMasterKeyHandle package(sequentialBytes(0xB0, 32));
  const Bytes envelope = actor.sealBackupPackageMasterKeyEnvelope(package, keyIdentifier, access);
  const auto opened = actor.openBackupPackageMasterKeyEnvelope(envelope, keyIdentifier, access);
  EXPECT_EQ(opened.copyKey().bytes()[0], 0xB0);
  EXPECT_THAT(
      [&] {
        // The identifier starts with 0x21 instead of 0x20. The envelope is bound to the one it was
        // sealed under, and its own error passes through the actor without becoming a session
        // error.
        actor.openBackupPackageMasterKeyEnvelope(
            envelope, VorlakenLocalKeyIdentifier(sequentialBytes(0x21, 16)), access);
      },
      Throws<VorlakenLocalKeyEnvelopeV1Error>(Eq(VorlakenLocalKeyEnvelopeV1Error(
          VorlakenLocalKeyEnvelopeV1ErrorCode::authenticationFailed))));
  actor.lock(Reason::manual);
  EXPECT_TRUE(opened.isValid()) << "an opened package key belongs to the caller";

  // The lock above wiped the earlier handles, so the same key bytes are built anew. Their first
  // byte, 0x40, is what both unlock envelopes must give back.
  const Access again = actor.open(material(0x40));
  const VorlakenBiometricDeviceKeyHandle biometric(sequentialBytes(0xE0, 32));
  const VorlakenRecoveryKeyHandle recovery(sequentialBytes(0xD0, 32));
  // The seal calls take the key identifier alone, whereas opening an envelope directly also needs
  // the library. It is the one in the session's domain.
  const VorlakenLocalUnlockEnvelopeContextV1 context{library, keyIdentifier};
  const Bytes biometricEnvelope =
      actor.sealBiometricUnlockEnvelope(biometric, keyIdentifier, again);
  const Bytes recoveryEnvelope = actor.sealRecoveryUnlockEnvelope(recovery, keyIdentifier, again);
  EXPECT_EQ(VorlakenLocalUnlockEnvelopeV1::openWithBiometricDeviceKey(biometricEnvelope, biometric,
                                                                      context)
                .copyKey()
                .bytes()[0],
            0x40);
  EXPECT_EQ(VorlakenLocalUnlockEnvelopeV1::openWithRecoveryKey(recoveryEnvelope, recovery, context)
                .copyKey()
                .bytes()[0],
            0x40);
  const VorlakenRecoveryKeyHandle emptied(sequentialBytes(1, 32));
  emptied.invalidate();
  // With the session locked and the key empty, the call has two reasons to fail; the error that
  // arrives shows which is tested first.
  actor.lock(Reason::manual);
  EXPECT_THAT([&] { actor.sealRecoveryUnlockEnvelope(emptied, keyIdentifier, again); },
              sessionError(ErrorCode::invalidKeyMaterial))
      << "the key is tested before the access";
}

TEST(VaultSession, ResourceKeys) {
  Actor actor(counting());
  const Material keys = material();
  const Access access = actor.open(keys);
  // Carries the right role but not the identifier 1 that the session drew, so the identifier alone
  // makes it stale.
  const Access stale{access.role, VorlakenUUID({})};
  const auto generated = [](std::uint8_t seed) {
    return VorlakenGeneratedLocalResourceKey{
        VorlakenLocalKeyIdentifier(sequentialBytes(seed, 16)),
        VorlakenLocalResourceKeyHandle(sequentialBytes(seed, 32))};
  };

  const auto refusedSeal = generated(0x01);
  // The two ways of retaining treat a refused key differently: sealing and retaining leaves it
  // with the caller, while a plain retain, tested next, wipes it.
  EXPECT_THAT([&] { actor.sealAndRetainResourceKey(refusedSeal, stale); },
              sessionError(ErrorCode::staleAccess));
  EXPECT_TRUE(refusedSeal.key.isValid()) << "a refused access leaves the generated key";
  const VorlakenLocalResourceKeyHandle refusedRetain(sequentialBytes(0x02, 32));
  EXPECT_THAT([&] { actor.retainResourceKey(refusedRetain, stale); },
              sessionError(ErrorCode::staleAccess));
  EXPECT_FALSE(refusedRetain.isValid()) << "a refused retain takes the key";
  const auto emptied = generated(0x03);
  emptied.key.invalidate();
  EXPECT_THAT([&] { actor.sealAndRetainResourceKey(emptied, access); },
              sessionError(ErrorCode::invalidKeyMaterial));
  EXPECT_THAT([&] { actor.retainResourceKey(emptied.key, access); },
              sessionError(ErrorCode::invalidKeyMaterial));

  const auto sealed = generated(0x04);
  const Bytes envelope = actor.sealAndRetainResourceKey(sealed, access);
  // Opening the envelope gives a handle with storage of its own. That is why releasing the sealed
  // key below leaves this one valid until the lock, which wipes it because it was retained.
  const auto reopened = actor.openAndRetainResourceKey(envelope, sealed.keyIdentifier, access);
  EXPECT_EQ(reopened.copyKey().bytes()[0], 0x04);
  const VorlakenLocalResourceKeyHandle outside(sequentialBytes(0x05, 32));
  actor.releaseResourceKey(outside);
  EXPECT_FALSE(outside.isValid()) << "released whether or not the session held it";
  actor.releaseResourceKey(sealed.key);
  EXPECT_FALSE(sealed.key.isValid());
  EXPECT_TRUE(reopened.isValid());
  actor.lock(Reason::manual);
  EXPECT_FALSE(reopened.isValid());
  actor.releaseResourceKey(refusedSeal.key);
  EXPECT_FALSE(refusedSeal.key.isValid()) << "also without a session";
}

TEST(VaultSession, ParticipantsAreRegisteredUnderTheirOwnIdentifiers) {
  Actor actor(counting());
  const auto first = std::make_shared<Participant>();
  const auto second = std::make_shared<Participant>();
  const auto registration = actor.registerCleanupParticipant(first);
  actor.registerCleanupParticipant(second);
  actor.clearSensitiveCaches();
  EXPECT_EQ(first->finished(), 1);
  EXPECT_EQ(second->finished(), 1);
  actor.unregisterCleanupParticipant(registration);
  // Repeating the call with a registration already gone has no effect: the second participant
  // stays registered and reaches 2 cleanups.
  actor.unregisterCleanupParticipant(registration);
  actor.clearSensitiveCaches();
  EXPECT_EQ(first->finished(), 1);
  EXPECT_EQ(second->finished(), 2);
  const Access access = actor.open(material());
  // The two registrations drew 1 and 2 from the counting source, so the access gets 3.
  EXPECT_EQ(access.identifier.bytes()[15], 3) << "registrations and accesses share the source";
}

// The threaded cases: ThreadSanitizer runs these once more (make tsan).
TEST(VaultSessionConcurrency, LocksDuringACleanupJoinIt) {
  Actor actor(counting());
  const auto participant = std::make_shared<Participant>();
  actor.registerCleanupParticipant(participant);
  const Material keys = material();
  const Access access = actor.open(keys);
  // Must precede the lock, or the cleanup could finish before the other calls arrive.
  participant->hold();
  // The async policy matters: a deferred task would not run before get(), and waitUntilStarted()
  // below would block forever.
  auto first = std::async(std::launch::async, [&] { actor.lock(Reason::manual); });
  participant->waitUntilStarted(1);
  EXPECT_FALSE(keys.databaseKey.isValid()) << "wiped before the cleanup began";
  auto second = std::async(std::launch::async, [&] { actor.lock(Reason::autoLock); });
  auto third = std::async(std::launch::async, [&] { actor.clearSensitiveCaches(); });
  // Whenever they arrive while the participant is held, they join the running cleanup; the wait
  // gives them ample time to arrive before it is let go.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);

  // Meanwhile nothing opens or reaches a session, and a new participant waits for the next
  // cleanup.
  const Material refused = material(0x80);
  EXPECT_THAT([&] { actor.open(refused); }, sessionError(ErrorCode::cleanupInProgress));
  EXPECT_FALSE(refused.libraryMasterKey.isValid());
  // While the cleanup runs, even an access from the ended session gets this error and not
  // sessionLocked.
  EXPECT_THAT([&] { actor.databaseKey(access); }, sessionError(ErrorCode::cleanupInProgress));
  const auto late = std::make_shared<Participant>();
  actor.registerCleanupParticipant(late);

  participant->release();
  // Besides waiting, get() rethrows what a task threw. All three must be done before the cleanups
  // are counted; had each run its own, the count would be 3.
  first.get();
  second.get();
  third.get();
  EXPECT_EQ(participant->finished(), 1) << "one cleanup, joined by the others";
  EXPECT_EQ(late->finished(), 0);
  actor.clearSensitiveCaches();
  EXPECT_EQ(participant->finished(), 2);
  EXPECT_EQ(late->finished(), 1);
  EXPECT_NO_THROW(actor.open(material(0xC0)));
}

TEST(VaultSessionConcurrency, ParticipantsRunOneAtATime) {
  Actor actor;
  std::atomic<int> running = 0;
  std::atomic<int> mostAtOnce = 0;
  class Overlapping final : public VorlakenSensitiveSessionCleaning {
   public:
    Overlapping(std::atomic<int>& running, std::atomic<int>& most)
        : running_(running), most_(most) {}
    void clearSensitiveSessionState() noexcept override {
      // Records the highest number of cleanups ever inside at once. When the exchange fails, seen
      // is reloaded: with now at 2 and another thread having stored 3, the loop ends and keeps the
      // 3.
      const int now = ++running_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      // Stretches the cleanup so that two running in parallel would almost surely overlap and be
      // counted.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running_;
    }

   private:
    std::atomic<int>& running_;
    std::atomic<int>& most_;
  };
  for (int i = 0; i < 4; ++i) {
    actor.registerCleanupParticipant(std::make_shared<Overlapping>(running, mostAtOnce));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { actor.lock(Reason::manual); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Exactly 1 also proves that participants ran at all; with none called the maximum would have
  // stayed 0.
  EXPECT_EQ(mostAtOnce.load(), 1);
}

TEST(VaultSessionConcurrency, NoKeyOutlivesTheLastLock) {
  Actor actor;
  const auto participant = std::make_shared<Participant>();
  actor.registerCleanupParticipant(participant);
  std::mutex handedMutex;
  // Holding the storage itself keeps it reachable after the handles made in each round are gone,
  // so its validity can be tested at the end.
  std::vector<std::shared_ptr<VorlakenSecretKeyStorage>> handed;  // guarded by handedMutex
  const auto hand = [&](const std::shared_ptr<VorlakenSecretKeyStorage>& storage) {
    const std::lock_guard lock(handedMutex);
    handed.push_back(storage);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        try {
          // Seeds run from 0 to 24 for the first thread and from 150 to 174 for the last. Adding
          // 32 for the database key gives at most 206, which still fits in a byte.
          const Material keys = material(static_cast<std::uint8_t>(t * 50 + round));
          // Recorded before open(), so keys of a refused open are checked as well as those of a
          // session that began.
          hand(keys.libraryMasterKey.storage());
          hand(keys.databaseKey.storage());
          const Access access = actor.open(keys);
          const VorlakenLocalResourceKeyHandle resource(sequentialBytes(0x11, 32));
          hand(resource.storage());
          // Another thread may have locked since open() returned. The retain is then refused and
          // must wipe the key, or the final check would find it valid.
          actor.retainResourceKey(resource, access);
          actor.sealBackupPackageMasterKeyEnvelope(
              VorlakenBackupPackageMasterKeyHandle(sequentialBytes(0x22, 32)), keyIdentifier,
              access);
        } catch (const VorlakenVaultSessionError&) {
          // Another thread's session or cleanup came first.
        }
        // Spreads the locks over different rounds: thread 1 locks in rounds 1, 4, 7 and so on up
        // to 22, and asks for the state in the others.
        if (round % 3 == t % 3) {
          actor.lock(Reason::autoLock);
        } else {
          actor.state();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // A thread's last open may have come after the last lock in the loops, so this one ends whatever
  // session is left. The threads are joined by now, which lets the list be read without its mutex.
  actor.lock(Reason::manual);
  for (const auto& storage : handed) {
    EXPECT_FALSE(storage->isValid());
  }
  // Locks that overlap may share one cleanup, so the exact number varies from run to run and a
  // lower bound is all that can be expected.
  EXPECT_GE(participant->finished(), 1);
}

}  // namespace
}  // namespace vorlaken
