/*
 * Keeps at most one unlocked session and lends out its keys, with a mutex guarding the session,
 * the cleanup participants and the cleanup flag. Opening a session yields an access value, which
 * later calls must present and which stops matching once another session is opened. Handles share
 * their storage, so dropping the session empties the copies callers still hold. Locking wipes the
 * keys first and then has the participants clear their caches outside the mutex; until they
 * finish, opening and key operations are refused.
 */
#include "VorlakenKeyManagement/vault_session_actor.h"

#include <algorithm>

#include "VorlakenKeyManagement/local_key_envelope_v1.h"
#include "VorlakenKeyManagement/local_unlock_envelope_v1.h"

namespace vorlaken {

const char* VorlakenVaultSessionError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidKeyMaterial:
      return "VorlakenVaultSessionError.invalidKeyMaterial";
    case Code::sessionAlreadyUnlocked:
      return "VorlakenVaultSessionError.sessionAlreadyUnlocked";
    case Code::sessionLocked:
      return "VorlakenVaultSessionError.sessionLocked";
    case Code::staleAccess:
      return "VorlakenVaultSessionError.staleAccess";
    case Code::cleanupInProgress:
      return "VorlakenVaultSessionError.cleanupInProgress";
  }
  return "VorlakenVaultSessionError";
}

namespace {

using Actor = VorlakenVaultSessionActor;
using Error = VorlakenVaultSessionError;
using ErrorCode = VorlakenVaultSessionErrorCode;
using Access = VorlakenVaultSessionAccess;
using Storage = std::shared_ptr<VorlakenSecretKeyStorage>;

// Marked noreturn so that the compiler knows control does not continue past a refusal.
[[noreturn]] void fail(ErrorCode code) { throw Error(code); }

// Compares storage pointers, not key bytes: the question is whether wiping this storage would
// empty one of the listed handles.
template <typename Handle>
bool holds(const std::vector<Handle>& handles, const Storage& storage) noexcept {
  return std::any_of(handles.begin(), handles.end(),
                     [&](const Handle& handle) { return handle.storage() == storage; });
}

}  // namespace

// The unlocked session: its keys, and the keys it was asked to keep. Dropping it wipes them all.
class VorlakenVaultSessionActor::OwnedSession {
 public:
  OwnedSession(Access sessionAccess, const VorlakenVaultSessionMaterial& material)
      : access(sessionAccess),
        domain(material.domain),
        libraryMasterKey(material.libraryMasterKey),
        databaseKey(material.databaseKey) {}
  OwnedSession(const OwnedSession&) = delete;
  OwnedSession& operator=(const OwnedSession&) = delete;
  ~OwnedSession() { invalidate(); }

  // Invalidates through the shared storage, so copies handed out earlier become unusable as well.
  // It may run more than once, as the lists are empty and the handles already invalid the second
  // time.
  void invalidate() noexcept {
    libraryMasterKey.invalidate();
    databaseKey.invalidate();
    for (const auto& key : resourceKeys) {
      key.invalidate();
    }
    for (const auto& key : backupPackageKeys) {
      key.invalidate();
    }
    resourceKeys.clear();
    backupPackageKeys.clear();
  }

  // Looks only at the two keys the session cannot work without. A retained key may be invalidated
  // on its own without ending the session.
  bool keysAreValid() const { return libraryMasterKey.isValid() && databaseKey.isValid(); }

  // Covers retained keys too, so that a refusal elsewhere does not wipe any key this session
  // relies on.
  bool holds(const Storage& storage) const noexcept {
    return libraryMasterKey.storage() == storage || databaseKey.storage() == storage ||
           vorlaken::holds(resourceKeys, storage) || vorlaken::holds(backupPackageKeys, storage);
  }

  const Access access;
  const VorlakenLibraryKeyDomain domain;
  const VorlakenLibraryMasterKeyHandle libraryMasterKey;
  const VorlakenDatabaseKeyHandle databaseKey;
  std::vector<VorlakenLocalResourceKeyHandle> resourceKeys;
  std::vector<VorlakenBackupPackageMasterKeyHandle> backupPackageKeys;
};

Actor::VorlakenVaultSessionActor() : VorlakenVaultSessionActor(&VorlakenUUID::random) {}

Actor::VorlakenVaultSessionActor(IdentifierSource makeIdentifier)
    : makeIdentifier_(std::move(makeIdentifier)) {}

Actor::~VorlakenVaultSessionActor() = default;

// Besides reporting, this drops a session whose keys were invalidated from outside and then clears
// the caches, just as a lock would. It can therefore block until the participants have finished.
VorlakenVaultSessionState Actor::state() {
  {
    // The inner scope ends before clearSensitiveCaches is called, because that function takes
    // mutex_ itself.
    const std::lock_guard guard(mutex_);
    if (!activeSession_) {
      return VorlakenVaultSessionState::locked();
    }
    if (activeSession_->keysAreValid()) {
      return VorlakenVaultSessionState::unlocked(activeSession_->access.role);
    }
    activeSession_.reset();
  }
  clearSensitiveCaches();
  return VorlakenVaultSessionState::locked();
}

// Needs mutex_ held, as it reads the cleanup flag and the session. The order decides which error
// is seen: emptied keys offered while a session is open give invalidKeyMaterial, not
// sessionAlreadyUnlocked.
std::optional<ErrorCode> Actor::openRefusal(const VorlakenVaultSessionMaterial& material) const {
  if (cleanupRunning_) {
    return ErrorCode::cleanupInProgress;
  }
  if (!material.libraryMasterKey.isValid() || !material.databaseKey.isValid()) {
    return ErrorCode::invalidKeyMaterial;
  }
  if (activeSession_) {
    return ErrorCode::sessionAlreadyUnlocked;
  }
  return std::nullopt;
}

void Actor::invalidateRefused(const VorlakenVaultSessionMaterial& material) const noexcept {
  // A refusal takes the offered keys out of the caller's hands, but never one the active
  // session works with: handles share their storage, and wiping it would end that session too.
  for (const auto& storage :
       {material.libraryMasterKey.storage(), material.databaseKey.storage()}) {
    // Each key is judged separately. If the offered master key belongs to the active session and
    // the database key does not, only the database key is wiped.
    if (!activeSession_ || !activeSession_->holds(storage)) {
      storage->invalidate();
    }
  }
}

// Checks, makes the identifier without the mutex, then checks again under the lock that also
// stores the session. An offer refused at either check, or cut short by a throwing identifier
// source, goes through invalidateRefused.
VorlakenVaultSessionAccess Actor::open(const VorlakenVaultSessionMaterial& material) {
  // Call this with mutex_ held, since invalidateRefused compares the keys with the active session.
  // It always throws, so code after a refusal is not reached.
  const auto refuse = [&](ErrorCode code) {
    invalidateRefused(material);
    fail(code);
  };
  {
    const std::lock_guard guard(mutex_);
    if (const auto refusal = openRefusal(material)) {
      refuse(*refusal);
    }
  }
  std::optional<VorlakenUUID> identifier;
  try {
    // Runs without mutex_, so a slow source does not hold up other calls on this object.
    identifier = makeIdentifier_();
  } catch (...) {
    const std::lock_guard guard(mutex_);
    invalidateRefused(material);
    throw;
  }
  // Another call may have opened a session or started a cleanup meanwhile.
  const std::lock_guard guard(mutex_);
  if (const auto refusal = openRefusal(material)) {
    refuse(*refusal);
  }
  // The fresh identifier is what tells this session from an earlier one with the same role, so an
  // access kept from before a lock is refused as stale.
  const Access access{material.domain.role(), *identifier};
  // The session takes copies of the handles, not of the key bytes, so ending it also empties the
  // material the caller passed in.
  activeSession_ = std::make_unique<OwnedSession>(access, material);
  return access;
}

// Needs mutex_ held, and the returned reference is good only while it stays held, because a lock
// may destroy the session right afterwards. Callers therefore copy what they need, or finish their
// work, before the guard goes.
Actor::OwnedSession& Actor::requireActiveSession(const Access& access) {
  if (cleanupRunning_) {
    fail(ErrorCode::cleanupInProgress);
  }
  if (!activeSession_) {
    fail(ErrorCode::sessionLocked);
  }
  if (activeSession_->access != access) {
    fail(ErrorCode::staleAccess);
  }
  if (!activeSession_->keysAreValid()) {
    // A session whose keys were emptied behind its back is never used again.
    activeSession_.reset();
    fail(ErrorCode::invalidKeyMaterial);
  }
  return *activeSession_;
}

// The handle shares the session's storage, so it becomes invalid when the session is locked.
VorlakenDatabaseKeyHandle Actor::databaseKey(const Access& access) {
  const std::lock_guard guard(mutex_);
  return requireActiveSession(access).databaseKey;
}

VorlakenLibraryKeyDomain Actor::libraryDomain(const Access& access) {
  const std::lock_guard guard(mutex_);
  return requireActiveSession(access).domain;
}

VorlakenDatabaseKeyAccess Actor::databaseKeyAccess(const Access& access) {
  const std::lock_guard guard(mutex_);
  return VorlakenDatabaseKeyAccess(requireActiveSession(access).databaseKey);
}

std::vector<std::uint8_t> Actor::sealBiometricUnlockEnvelope(
    const VorlakenBiometricDeviceKeyHandle& biometricDeviceKey,
    const VorlakenLocalKeyIdentifier& envelopeIdentifier, const Access& access) {
  // This key comes from the caller and is not part of the session, so it can be checked before
  // taking the mutex.
  if (!biometricDeviceKey.isValid()) {
    fail(ErrorCode::invalidKeyMaterial);
  }
  // Held until the sealing is done, so a concurrent lock waits instead of wiping the master key
  // halfway through.
  const std::lock_guard guard(mutex_);
  const OwnedSession& session = requireActiveSession(access);
  return VorlakenLocalUnlockEnvelopeV1::sealWithBiometricDeviceKey(
      session.libraryMasterKey, biometricDeviceKey,
      {session.domain.identifier(), envelopeIdentifier});
}

std::vector<std::uint8_t> Actor::sealRecoveryUnlockEnvelope(
    const VorlakenRecoveryKeyHandle& recoveryKey,
    const VorlakenLocalKeyIdentifier& envelopeIdentifier, const Access& access) {
  if (!recoveryKey.isValid()) {
    fail(ErrorCode::invalidKeyMaterial);
  }
  const std::lock_guard guard(mutex_);
  const OwnedSession& session = requireActiveSession(access);
  // The session's master key is the content here and the recovery key seals it. The domain
  // identifier comes from the session, not from the caller.
  return VorlakenLocalUnlockEnvelopeV1::sealWithRecoveryKey(
      session.libraryMasterKey, recoveryKey, {session.domain.identifier(), envelopeIdentifier});
}

std::vector<std::uint8_t> Actor::sealBackupPackageMasterKeyEnvelope(
    const VorlakenBackupPackageMasterKeyHandle& key,
    const VorlakenLocalKeyIdentifier& keyIdentifier, const Access& access) {
  if (!key.isValid()) {
    fail(ErrorCode::invalidKeyMaterial);
  }
  const std::lock_guard guard(mutex_);
  const OwnedSession& session = requireActiveSession(access);
  // Here the master key does the sealing and the package key is the content. The session does not
  // retain the package key; retainBackupPackageKey is the call for that.
  return VorlakenLocalKeyEnvelopeV1::sealBackupPackageMasterKey(
      key, session.libraryMasterKey,
      {VorlakenLocalKeyEnvelopeDomainV1::backupPackageMasterKey, session.domain.identifier(),
       keyIdentifier});
}

VorlakenBackupPackageMasterKeyHandle Actor::openBackupPackageMasterKeyEnvelope(
    std::span<const std::uint8_t> envelope, const VorlakenLocalKeyIdentifier& keyIdentifier,
    const Access& access) {
  const std::lock_guard guard(mutex_);
  const OwnedSession& session = requireActiveSession(access);
  // The result is handed over without being added to backupPackageKeys, so a lock does not wipe it
  // unless the caller has it retained.
  return VorlakenLocalKeyEnvelopeV1::openBackupPackageMasterKey(
      envelope, session.libraryMasterKey,
      {VorlakenLocalKeyEnvelopeDomainV1::backupPackageMasterKey, session.domain.identifier(),
       keyIdentifier});
}

std::vector<std::uint8_t> Actor::sealAndRetainResourceKey(
    const VorlakenGeneratedLocalResourceKey& key, const Access& access) {
  const std::lock_guard guard(mutex_);
  OwnedSession& session = requireActiveSession(access);
  if (!key.key.isValid()) {
    key.invalidate();
    fail(ErrorCode::invalidKeyMaterial);
  }
  std::vector<std::uint8_t> envelope;
  try {
    envelope = VorlakenLocalKeyEnvelopeV1::sealResourceKey(
        key.key, session.libraryMasterKey,
        {VorlakenLocalKeyEnvelopeDomainV1::resourceKey, session.domain.identifier(),
         key.keyIdentifier});
  } catch (...) {
    // Without an envelope the new key could not be recovered later, so it is wiped before the
    // error goes on.
    key.invalidate();
    throw;
  }
  // Retained only after sealing has succeeded. From here on, locking the session wipes the key
  // along with the others.
  session.resourceKeys.push_back(key.key);
  return envelope;
}

// Opens the envelope and retains the key under one hold of the mutex, so a lock cannot slip in
// between and miss it. If opening throws, nothing has been retained.
VorlakenLocalResourceKeyHandle Actor::openAndRetainResourceKey(
    std::span<const std::uint8_t> envelope, const VorlakenLocalKeyIdentifier& keyIdentifier,
    const Access& access) {
  const std::lock_guard guard(mutex_);
  OwnedSession& session = requireActiveSession(access);
  auto key = VorlakenLocalKeyEnvelopeV1::openResourceKey(
      envelope, session.libraryMasterKey,
      {VorlakenLocalKeyEnvelopeDomainV1::resourceKey, session.domain.identifier(), keyIdentifier});
  session.resourceKeys.push_back(key);
  return key;
}

void Actor::releaseResourceKey(const VorlakenLocalResourceKeyHandle& key) noexcept {
  // Must precede the erase, whose test is whether a handle is still valid. The erase therefore
  // removes every emptied handle: with three held, one released here and one invalidated earlier,
  // one remains.
  key.invalidate();
  const std::lock_guard guard(mutex_);
  if (activeSession_) {
    std::erase_if(activeSession_->resourceKeys,
                  [](const VorlakenLocalResourceKeyHandle& held) { return !held.isValid(); });
  }
}

// Needs mutex_ held, for the session check as well as for the look at activeSession_ in the
// handler. That check may itself have dropped a session with emptied keys, so the handler tests
// the pointer again, and the offered key is then wiped.
Actor::OwnedSession& Actor::requireActiveSessionToRetain(const Access& access, const Storage& key) {
  try {
    return requireActiveSession(access);
  } catch (...) {
    // A refused key leaves the caller's hands, unless the active session holds it already:
    // wiping it would take it from that session as well.
    if (!activeSession_ || !activeSession_->holds(key)) {
      key->invalidate();
    }
    throw;
  }
}

void Actor::retainResourceKey(const VorlakenLocalResourceKeyHandle& key, const Access& access) {
  if (!key.isValid()) {
    fail(ErrorCode::invalidKeyMaterial);
  }
  const std::lock_guard guard(mutex_);
  // Retaining the same key twice only adds another handle to the same storage, which is harmless
  // because invalidation can be repeated.
  requireActiveSessionToRetain(access, key.storage()).resourceKeys.push_back(key);
}

void Actor::retainBackupPackageKey(const VorlakenBackupPackageMasterKeyHandle& key,
                                   const Access& access) {
  if (!key.isValid()) {
    fail(ErrorCode::invalidKeyMaterial);
  }
  const std::lock_guard guard(mutex_);
  // Only a handle is stored, so the caller can go on using the key until the session ends and
  // wipes it.
  requireActiveSessionToRetain(access, key.storage()).backupPackageKeys.push_back(key);
}

VorlakenSensitiveSessionCleanupRegistration Actor::registerCleanupParticipant(
    std::shared_ptr<VorlakenSensitiveSessionCleaning> participant) {
  // The identifier is made before mutex_ is taken, as in open, so the source does not run under
  // the lock.
  const VorlakenSensitiveSessionCleanupRegistration registration{makeIdentifier_()};
  const std::lock_guard guard(mutex_);
  // The map shares ownership, so the participant stays alive at least until it is unregistered.
  cleanupParticipants_.insert_or_assign(registration, std::move(participant));
  return registration;
}

// An unknown registration is ignored. A cleanup already running works from its own snapshot and
// may still call the participant after this returns.
void Actor::unregisterCleanupParticipant(
    const VorlakenSensitiveSessionCleanupRegistration& registration) {
  const std::lock_guard guard(mutex_);
  cleanupParticipants_.erase(registration);
}

void Actor::lock(VorlakenVaultSessionLockReason /*reason*/) {
  {
    // The keys are gone before anything else can run: no operation reaches them once lock has
    // begun.
    const std::lock_guard guard(mutex_);
    // Destroying the session runs its invalidate, which wipes the two main keys and the retained
    // ones.
    activeSession_.reset();
  }
  // Runs even if no session was open, and returns only when the cleanup has finished, so caches
  // are cleared by the time lock returns.
  clearSensitiveCaches();
}

// Starts a cleanup or waits for the running one. A participant must not call lock while clearing,
// since it would wait for the very cleanup it belongs to.
void Actor::clearSensitiveCaches() {
  std::unique_lock guard(mutex_);
  if (cleanupRunning_) {
    // Join the running cleanup rather than start a second one.
    const std::uint64_t joined = cleanupsFinished_ + 1;
    // Waits for a count instead of for the flag to fall: with 4 finished, the caller waits for 5.
    // Even if another cleanup starts before this thread wakes, the count has been reached and it
    // can return.
    cleanupFinished_.wait(guard, [&] { return cleanupsFinished_ >= joined; });
    return;
  }
  // Shared pointers keep each participant alive through its call, even if it is unregistered
  // meanwhile, and the copy allows the map to change once the mutex is released.
  std::vector<std::shared_ptr<VorlakenSensitiveSessionCleaning>> snapshot;
  snapshot.reserve(cleanupParticipants_.size());
  for (const auto& [registration, participant] : cleanupParticipants_) {
    snapshot.push_back(participant);
  }
  // Set before unlocking, so no other thread can start a second cleanup or open a session in the
  // gap.
  cleanupRunning_ = true;
  guard.unlock();
  // One after another, never two at once, and without the lock: a participant may take as long
  // as it needs, and registrations made meanwhile wait for the next cleanup.
  for (const auto& participant : snapshot) {
    participant->clearSensitiveSessionState();
  }
  guard.lock();
  // The flag and the count change under one hold of the mutex, so a waiter never sees the one
  // without the other.
  cleanupRunning_ = false;
  ++cleanupsFinished_;
  guard.unlock();
  // Several callers may have joined this cleanup, and all of them must wake.
  cleanupFinished_.notify_all();
}

}  // namespace vorlaken
