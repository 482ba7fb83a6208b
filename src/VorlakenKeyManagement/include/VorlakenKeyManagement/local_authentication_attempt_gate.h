#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "VorlakenKeyManagement/library_key_domain.h"
#include "VorlakenKeyManagement/local_attempt_record_v1.h"
#include "VorlakenKeyManagement/local_credential_keychain_client.h"

namespace vorlaken {

class VorlakenSerialOperations;

struct VorlakenLocalAuthenticationWait {
  std::chrono::milliseconds remaining;

  friend bool operator==(const VorlakenLocalAuthenticationWait&,
                         const VorlakenLocalAuthenticationWait&) = default;
};

struct VorlakenLocalAuthenticationAttemptPermit {
  static constexpr std::size_t attemptIdentifierByteCount = 16;

  VorlakenLibraryDomainIdentifier libraryIdentifier;
  std::array<std::uint8_t, attemptIdentifierByteCount> attemptIdentifier;

  friend bool operator==(const VorlakenLocalAuthenticationAttemptPermit&,
                         const VorlakenLocalAuthenticationAttemptPermit&) = default;
};

// What beginAttempt answers: a permit to check the credential, a wait, or that this gate has an
// attempt for the library under way already.
class VorlakenLocalAuthenticationAttemptDecision {
 public:
  enum class Kind : std::uint8_t { permitted, waiting, attemptInProgress };

  static VorlakenLocalAuthenticationAttemptDecision permitted(
      VorlakenLocalAuthenticationAttemptPermit permit) {
    return {Kind::permitted, std::move(permit), {}};
  }
  static VorlakenLocalAuthenticationAttemptDecision waiting(VorlakenLocalAuthenticationWait wait) {
    return {Kind::waiting, std::nullopt, wait};
  }
  static VorlakenLocalAuthenticationAttemptDecision attemptInProgress() {
    return {Kind::attemptInProgress, std::nullopt, {}};
  }

  Kind kind() const noexcept { return kind_; }
  // The permit of a permitted decision.
  const VorlakenLocalAuthenticationAttemptPermit& permit() const { return permit_.value(); }
  // The wait of a waiting decision; zero otherwise.
  VorlakenLocalAuthenticationWait wait() const noexcept { return wait_; }

  friend bool operator==(const VorlakenLocalAuthenticationAttemptDecision&,
                         const VorlakenLocalAuthenticationAttemptDecision&) = default;

 private:
  VorlakenLocalAuthenticationAttemptDecision(
      Kind kind, std::optional<VorlakenLocalAuthenticationAttemptPermit> permit,
      VorlakenLocalAuthenticationWait wait)
      : kind_(kind), permit_(std::move(permit)), wait_(wait) {}

  Kind kind_;
  std::optional<VorlakenLocalAuthenticationAttemptPermit> permit_;
  VorlakenLocalAuthenticationWait wait_{};
};

// A library's state as the gate sees it.
class VorlakenLocalAuthenticationAttemptStatus {
 public:
  enum class Kind : std::uint8_t { waiting, ready, attemptInProgress };

  static VorlakenLocalAuthenticationAttemptStatus waiting(VorlakenLocalAuthenticationWait wait) {
    return {Kind::waiting, wait};
  }
  static VorlakenLocalAuthenticationAttemptStatus ready() { return {Kind::ready, {}}; }
  static VorlakenLocalAuthenticationAttemptStatus attemptInProgress() {
    return {Kind::attemptInProgress, {}};
  }

  Kind kind() const noexcept { return kind_; }
  // The wait of a waiting status; zero otherwise.
  VorlakenLocalAuthenticationWait wait() const noexcept { return wait_; }

  friend bool operator==(const VorlakenLocalAuthenticationAttemptStatus&,
                         const VorlakenLocalAuthenticationAttemptStatus&) = default;

 private:
  VorlakenLocalAuthenticationAttemptStatus(Kind kind, VorlakenLocalAuthenticationWait wait)
      : kind_(kind), wait_(wait) {}

  Kind kind_;
  VorlakenLocalAuthenticationWait wait_{};
};

// How a permitted attempt ended; cancelled and aborted (no verdict reached) are treated alike.
enum class VorlakenLocalAuthenticationAttemptOutcome : std::uint8_t {
  succeeded,
  failed,
  cancelled,
  aborted,
};

// One reading of the two clocks a delay is measured on.
struct VorlakenAttemptTimeSample {
  std::uint64_t wallClockMilliseconds = 0;   // since 1970-01-01 UTC
  std::uint64_t continuousMilliseconds = 0;  // a monotonic clock that counts sleep
  std::string bootSessionIdentifier;         // names the monotonic clock's domain (one boot)

  friend bool operator==(const VorlakenAttemptTimeSample&,
                         const VorlakenAttemptTimeSample&) = default;
};

// Throttles local unlock attempts per library. Failures are counted in a keychain item that
// survives restarts of the process and of the device; from the sixth failure on the gate
// imposes the growing delays of VorlakenAuthenticationDelayPolicy, measured on the wall clock
// and on a monotonic clock at once, so that neither changing the time nor restarting shortens a
// delay. At most one attempt per library is under way at a time: an attempt that another gate
// or a dead process permitted and never completed is counted as a failure by the next gate that
// finds it, and its permit is stale from then on, whatever its guess turns out to be. So every
// permit is counted, and the delay of the count applies to the next one.
//
// Gates in other threads and processes share the stored record, which the keychain cannot
// change atomically; so each operation takes two turns, in this order, and holds them from its
// first load to its last write:
//   1. this gate's turn of operations (VorlakenSerialOperations), which keeps its operations
//      one at a time and alone guards activeAttemptIdentifiers_;
//   2. the keychain's turn for the library's item (VorlakenLocalCredentialKeychainClient::
//      takeItemTurn; for the system keychain, a lock on a per-library file beside the one that
//      adds take), which keeps apart every gate of every process that reaches the same store.
// Nothing takes them the other way round, and the client's own turn of adds is taken only
// inside an add, after both. So the load, decision and write of one operation never interleave
// with another's anywhere: each permit is recorded before the next one is decided, and no write
// carries a count older than the stored one. A process stopped while it holds the item's turn
// holds up every other gate of that library until it goes on or ends (the kernel releases the
// lock of a process that ends). provePersistenceAvailable holds the item's turn across its begin
// and its completion, which no other gate then sees. The keychain client and the sources are
// called with no mutex held; the sources run within the turns, as part of the decision. Every
// operation throws VorlakenLocalAuthenticationAttemptError (persistenceFailure(-36) when the
// item's turn cannot be taken) or an error of the injected sources.
class VorlakenLocalAuthenticationAttemptGate {
 public:
  // A time sample; may throw; called from any thread.
  using TimeSampleSource = std::function<VorlakenAttemptTimeSample()>;
  // A fresh 16-byte attempt identifier; may throw; called from any thread.
  using AttemptIdentifierSource = std::function<std::vector<std::uint8_t>()>;

  // The process-wide gate over the system keychain, the system clocks and the system
  // generator, made on first use.
  static VorlakenLocalAuthenticationAttemptGate& shared();

  VorlakenLocalAuthenticationAttemptGate(
      std::shared_ptr<VorlakenLocalCredentialKeychainClient> client, TimeSampleSource timeSample,
      AttemptIdentifierSource randomAttemptIdentifier);
  VorlakenLocalAuthenticationAttemptGate(const VorlakenLocalAuthenticationAttemptGate&) = delete;
  VorlakenLocalAuthenticationAttemptGate& operator=(const VorlakenLocalAuthenticationAttemptGate&) =
      delete;
  ~VorlakenLocalAuthenticationAttemptGate();

  // ready, waiting or attemptInProgress. May write the item (a new clock anchor, or a dead
  // attempt counted).
  VorlakenLocalAuthenticationAttemptStatus currentStatus(
      const VorlakenLibraryDomainIdentifier& library);
  // On permitted the attempt is pending in the item and in this gate. A waiting answer writes
  // nothing beyond what currentStatus would.
  VorlakenLocalAuthenticationAttemptDecision beginAttempt(
      const VorlakenLibraryDomainIdentifier& library);
  // Records the outcome and answers the library's status afterwards. staleAttemptPermit for a
  // permit this gate does not hold, or whose attempt the item no longer names; the permit is
  // forgotten on every path once it was found.
  VorlakenLocalAuthenticationAttemptStatus completeAttempt(
      const VorlakenLocalAuthenticationAttemptPermit& permit,
      VorlakenLocalAuthenticationAttemptOutcome outcome);
  // Proves the item can be written: begins an attempt and completes it as aborted.
  // concurrentStateMutation when the library is waiting or this gate has an attempt under way
  // (another gate's is counted as a failure first, as by beginAttempt).
  void provePersistenceAvailable(const VorlakenLibraryDomainIdentifier& library);

  // The wall clock (CLOCK_REALTIME), the monotonic clock that counts suspend (CLOCK_BOOTTIME),
  // and a boot session identifier naming the kernel's boot id, so that a reboot starts a new
  // clock domain. invalidClock when any of them cannot be read or is out of range.
  static VorlakenAttemptTimeSample systemTimeSample();
  // The delay schedule in milliseconds: 0, 5000, 30000, 120000, 900000.
  static std::uint64_t delayMilliseconds(std::uint64_t failedAttempts) noexcept;

 private:
  using Record = VorlakenLocalAttemptRecordV1;
  using AttemptIdentifier = std::array<std::uint8_t, 16>;

  std::optional<Record> loadRecord(const std::string& account);
  void persist(const Record& record, const std::string& account, bool existed);
  Record recoverPendingAttemptIfNeeded(const Record& record,
                                       const VorlakenLibraryDomainIdentifier& library,
                                       const std::string& account,
                                       const VorlakenAttemptTimeSample& sample);
  VorlakenLocalAuthenticationAttemptStatus status(const Record& record, const std::string& account,
                                                  const VorlakenAttemptTimeSample& sample);
  bool holdsPendingAttempt(const Record& record,
                           const VorlakenLibraryDomainIdentifier& library) const;
  std::unique_ptr<VorlakenKeychainItemTurn> takeItemTurn(const std::string& account);
  // The three below run within both turns.
  VorlakenLocalAuthenticationAttemptDecision beginAttemptInTurn(
      const VorlakenLibraryDomainIdentifier& library);
  // staleAttemptPermit unless this gate holds the permit, which it forgets.
  void forgetActiveAttempt(const VorlakenLocalAuthenticationAttemptPermit& permit);
  VorlakenLocalAuthenticationAttemptStatus recordOutcome(
      const VorlakenLocalAuthenticationAttemptPermit& permit,
      VorlakenLocalAuthenticationAttemptOutcome outcome);

  std::shared_ptr<VorlakenLocalCredentialKeychainClient> client_;
  TimeSampleSource timeSample_;
  AttemptIdentifierSource randomAttemptIdentifier_;
  std::unique_ptr<VorlakenSerialOperations> operations_;
  // Only the operation holding the turn of operations_ touches this: the attempts this gate
  // has permitted and not yet seen completed.
  std::unordered_map<VorlakenLibraryDomainIdentifier, AttemptIdentifier> activeAttemptIdentifiers_;
};

}  // namespace vorlaken
