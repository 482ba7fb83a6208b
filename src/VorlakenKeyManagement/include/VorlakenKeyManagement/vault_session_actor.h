#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "VorlakenCryptoSupport/vorlaken_error.h"
#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenKeyManagement/library_key_domain.h"
#include "VorlakenKeyManagement/secret_key_storage.h"
#include "VorlakenKeyManagement/uuid.h"

namespace vorlaken {

// The keys of an opened library, handed to the session by open, which takes them over.
struct VorlakenVaultSessionMaterial {
  VorlakenLibraryKeyDomain domain;
  VorlakenLibraryMasterKeyHandle libraryMasterKey;
  VorlakenDatabaseKeyHandle databaseKey;

  // Both keys.
  void invalidate() const noexcept {
    libraryMasterKey.invalidate();
    databaseKey.invalidate();
  }
};

// The token open returns; every later operation presents it.
struct VorlakenVaultSessionAccess {
  VorlakenLibraryRole role;
  VorlakenUUID identifier;

  friend bool operator==(const VorlakenVaultSessionAccess&,
                         const VorlakenVaultSessionAccess&) = default;
};

class VorlakenVaultSessionState {
 public:
  static VorlakenVaultSessionState unlocked(VorlakenLibraryRole role) noexcept { return {role}; }
  static VorlakenVaultSessionState locked() noexcept { return {std::nullopt}; }

  bool isUnlocked() const noexcept { return role_.has_value(); }
  // The role of an unlocked session.
  std::optional<VorlakenLibraryRole> role() const noexcept { return role_; }

  friend bool operator==(const VorlakenVaultSessionState&,
                         const VorlakenVaultSessionState&) = default;

 private:
  VorlakenVaultSessionState(std::optional<VorlakenLibraryRole> role) noexcept : role_(role) {}

  std::optional<VorlakenLibraryRole> role_;
};

// Why a session is locked; every reason locks the same way.
enum class VorlakenVaultSessionLockReason : std::uint8_t {
  manual,
  autoLock,
  deviceLocked,
  fatalRecovery,
};

// The key under which a cleanup participant is registered.
struct VorlakenSensitiveSessionCleanupRegistration {
  VorlakenUUID identifier;

  friend bool operator==(const VorlakenSensitiveSessionCleanupRegistration&,
                         const VorlakenSensitiveSessionCleanupRegistration&) = default;
};

enum class VorlakenVaultSessionErrorCode : std::uint8_t {
  invalidKeyMaterial,
  sessionAlreadyUnlocked,
  sessionLocked,
  staleAccess,
  cleanupInProgress,
};

class VorlakenVaultSessionError final
    : public VorlakenCodedError<VorlakenVaultSessionError, VorlakenVaultSessionErrorCode> {
 public:
  using VorlakenCodedError::VorlakenCodedError;
  static const char* nameOf(Code code) noexcept;
};

// A component that caches sensitive data and drops it whenever a session locks. It is called
// from the thread that runs the cleanup, with no lock of the session held, and cannot fail.
class VorlakenSensitiveSessionCleaning {
 public:
  virtual ~VorlakenSensitiveSessionCleaning() = default;
  virtual void clearSensitiveSessionState() noexcept = 0;
};

class VorlakenVaultSessionLifecycleManaging {
 public:
  virtual ~VorlakenVaultSessionLifecycleManaging() = default;
  virtual void lock(VorlakenVaultSessionLockReason reason) = 0;
  virtual void clearSensitiveCaches() = 0;
};

// Holds the keys of one unlocked library for as long as it stays unlocked; nothing else may hold
// them past a lock. The caller hands over the library master key and the database key and
// receives an access token; through the session it reads the database key, seals further
// unlock envelopes, seals and opens envelopes of package master keys and resource keys, and
// lets the session keep resource keys and package master keys so that a lock wipes them too.
// Cleanup participants registered with the session are run one after another whenever it
// locks.
//
// Threads: one mutex guards the session, the participants and the cleanup state. Key operations
// run under it, so a lock never meets one half done; the participants and the identifier source
// run without it, and every operation that resumes after them checks the state again. While a
// cleanup runs, open and every token-taking operation throw cleanupInProgress, and lock and
// clearSensitiveCaches wait for that cleanup instead of starting another. Errors of the
// envelopes (VorlakenLocalKeyEnvelopeV1Error, VorlakenLocalUnlockEnvelopeV1Error,
// VorlakenKeyMaterialError, VorlakenCBORError) pass unchanged.
class VorlakenVaultSessionActor final : public VorlakenVaultSessionLifecycleManaging {
 public:
  // A fresh identifier for each access and registration; may throw; called without the lock.
  using IdentifierSource = std::function<VorlakenUUID()>;

  // Random version-4 identifiers.
  VorlakenVaultSessionActor();
  explicit VorlakenVaultSessionActor(IdentifierSource makeIdentifier);
  VorlakenVaultSessionActor(const VorlakenVaultSessionActor&) = delete;
  VorlakenVaultSessionActor& operator=(const VorlakenVaultSessionActor&) = delete;
  // Wipes the session's keys; running participants are not waited for.
  ~VorlakenVaultSessionActor() override;

  // locked without a session. A session whose master key or database key was emptied elsewhere
  // is dropped, the cleanup runs, and the answer is locked.
  VorlakenVaultSessionState state();

  // Starts a session from the material and returns its access. Refusals, in order:
  // cleanupInProgress, invalidKeyMaterial (either key no longer valid), sessionAlreadyUnlocked
  // (the active session is left as it is). A refused material is invalidated, except any key
  // the active session itself holds: a caller that offers the session's own keys again must not
  // end the session it already has. A failing identifier source also invalidates the material
  // before its error passes on.
  VorlakenVaultSessionAccess open(const VorlakenVaultSessionMaterial& material);

  // Every operation below that takes an access checks it first: cleanupInProgress, then
  // sessionLocked without a session, staleAccess for the access of another session, and
  // invalidKeyMaterial (the session is dropped without a cleanup) when the session's master key
  // or database key was emptied elsewhere.

  // The session's own handle: its storage is shared, not copied.
  VorlakenDatabaseKeyHandle databaseKey(const VorlakenVaultSessionAccess& access);
  VorlakenLibraryKeyDomain libraryDomain(const VorlakenVaultSessionAccess& access);
  VorlakenDatabaseKeyAccess databaseKeyAccess(const VorlakenVaultSessionAccess& access);

  // The library master key sealed for a further factor. The factor key must be valid
  // (invalidKeyMaterial, before the access is checked); it is neither kept nor invalidated.
  std::vector<std::uint8_t> sealBiometricUnlockEnvelope(
      const VorlakenBiometricDeviceKeyHandle& biometricDeviceKey,
      const VorlakenLocalKeyIdentifier& envelopeIdentifier,
      const VorlakenVaultSessionAccess& access);
  std::vector<std::uint8_t> sealRecoveryUnlockEnvelope(
      const VorlakenRecoveryKeyHandle& recoveryKey,
      const VorlakenLocalKeyIdentifier& envelopeIdentifier,
      const VorlakenVaultSessionAccess& access);

  // A package master key sealed under the library master key. The key must be valid
  // (invalidKeyMaterial, before the access is checked); it is neither kept nor invalidated.
  std::vector<std::uint8_t> sealBackupPackageMasterKeyEnvelope(
      const VorlakenBackupPackageMasterKeyHandle& key,
      const VorlakenLocalKeyIdentifier& keyIdentifier, const VorlakenVaultSessionAccess& access);
  // The opened key belongs to the caller; retainBackupPackageKey puts it in the session's care.
  VorlakenBackupPackageMasterKeyHandle openBackupPackageMasterKeyEnvelope(
      std::span<const std::uint8_t> envelope, const VorlakenLocalKeyIdentifier& keyIdentifier,
      const VorlakenVaultSessionAccess& access);

  // Seals a new resource key and keeps it. A refused access leaves the key as it is; an invalid
  // key (invalidKeyMaterial) or a failed seal invalidates it.
  std::vector<std::uint8_t> sealAndRetainResourceKey(const VorlakenGeneratedLocalResourceKey& key,
                                                     const VorlakenVaultSessionAccess& access);
  // Opens a resource key envelope and keeps the key.
  VorlakenLocalResourceKeyHandle openAndRetainResourceKey(
      std::span<const std::uint8_t> envelope, const VorlakenLocalKeyIdentifier& keyIdentifier,
      const VorlakenVaultSessionAccess& access);
  // Wipes the key, whether or not a session holds it, and forgets every emptied resource key.
  // Needs no access and never fails.
  void releaseResourceKey(const VorlakenLocalResourceKeyHandle& key) noexcept;
  // Keeps a key: invalidKeyMaterial for an invalid one; a refused access invalidates it, unless
  // the active session holds that key already.
  void retainResourceKey(const VorlakenLocalResourceKeyHandle& key,
                         const VorlakenVaultSessionAccess& access);
  void retainBackupPackageKey(const VorlakenBackupPackageMasterKeyHandle& key,
                              const VorlakenVaultSessionAccess& access);

  // A second participant under an equal registration replaces the first. A cleanup that is
  // running keeps the participants it started with.
  VorlakenSensitiveSessionCleanupRegistration registerCleanupParticipant(
      std::shared_ptr<VorlakenSensitiveSessionCleaning> participant);
  // A registration that is not present is ignored.
  void unregisterCleanupParticipant(
      const VorlakenSensitiveSessionCleanupRegistration& registration);

  // Ends the session (its keys are wiped before anything else happens), then runs the cleanup.
  // Also without a session.
  void lock(VorlakenVaultSessionLockReason reason) override;
  // Runs the registered participants one after another on this thread, or, when a cleanup is
  // running already, waits for it to finish.
  void clearSensitiveCaches() override;

 private:
  class OwnedSession;
  struct RegistrationHash {
    std::size_t operator()(
        const VorlakenSensitiveSessionCleanupRegistration& registration) const noexcept {
      return std::hash<VorlakenUUID>{}(registration.identifier);
    }
  };

  // With mutex_ held.
  std::optional<VorlakenVaultSessionErrorCode> openRefusal(
      const VorlakenVaultSessionMaterial& material) const;
  void invalidateRefused(const VorlakenVaultSessionMaterial& material) const noexcept;
  OwnedSession& requireActiveSession(const VorlakenVaultSessionAccess& access);
  OwnedSession& requireActiveSessionToRetain(const VorlakenVaultSessionAccess& access,
                                             const std::shared_ptr<VorlakenSecretKeyStorage>& key);

  IdentifierSource makeIdentifier_;

  // Lock over all of the members below. Never held while a participant or makeIdentifier_ runs.
  std::mutex mutex_;
  std::unique_ptr<OwnedSession> activeSession_;
  std::unordered_map<VorlakenSensitiveSessionCleanupRegistration,
                     std::shared_ptr<VorlakenSensitiveSessionCleaning>, RegistrationHash>
      cleanupParticipants_;
  bool cleanupRunning_ = false;
  // Counts finished cleanups, so that a caller waiting for one knows when it is over.
  std::uint64_t cleanupsFinished_ = 0;
  std::condition_variable cleanupFinished_;
};

}  // namespace vorlaken
