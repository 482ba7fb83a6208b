/*
 * Limits how fast local authentication can be attempted for a library by keeping a failure count,
 * a delay and a pending-attempt mark in one keychain item per library. An attempt runs in two
 * steps: the begin call stores the mark and hands out a permit, and the complete call trades that
 * permit for an outcome. The gate also remembers its own permits in memory, which is how it tells
 * its running attempt from one left behind elsewhere. Each public operation takes the gate's turn
 * first and, where it touches the keychain, the item's turn second, then loads, decides and writes
 * inside both.
 */
#include "VorlakenKeyManagement/local_authentication_attempt_gate.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenKeyManagement/key_hierarchy_factory.h"
#include "VorlakenKeyManagement/local_credential_policy.h"
#include "VorlakenKeyManagement/local_credential_system_keychain_client.h"

#include "serial_operations.h"

namespace vorlaken {

namespace {

using Gate = VorlakenLocalAuthenticationAttemptGate;
using Error = VorlakenLocalAuthenticationAttemptError;
using ErrorCode = VorlakenLocalAuthenticationAttemptErrorCode;
using ClientError = VorlakenLocalCredentialKeychainClientError;
using ClientErrorCode = VorlakenLocalCredentialKeychainClientErrorCode;
using Record = VorlakenLocalAttemptRecordV1;
using Status = VorlakenLocalAuthenticationAttemptStatus;
using Decision = VorlakenLocalAuthenticationAttemptDecision;
using Outcome = VorlakenLocalAuthenticationAttemptOutcome;
using Sample = VorlakenAttemptTimeSample;
namespace Configuration = VorlakenLocalAttemptStateConfiguration;

constexpr std::size_t attemptIdentifierByteCount = 16;
// The kernel's identifier of this boot: a UUID in text and a line feed.
constexpr const char* bootIdentifierFile = "/proc/sys/kernel/random/boot_id";
// 32 hexadecimal digits and 4 hyphens.
constexpr std::size_t bootIdentifierTextByteCount = 36;
// Part of what is stored and compared: status() matches the whole string, so a changed prefix
// makes stored records look like those of another boot and restarts their delays.
constexpr std::string_view bootSessionPrefix = "linux-boottime-v1:";

[[noreturn]] void fail(ErrorCode code) { throw Error(code); }

Error mapPersistenceError(const ClientError& error) {
  switch (error.code()) {
    case ClientErrorCode::keychainFailure:
      return Error::persistenceFailure(error.status());
    // An add that finds an item, or an update or delete that finds none, contradicts the load made
    // earlier in the same operation, so somebody else changed the item in between.
    case ClientErrorCode::duplicateItem:
    case ClientErrorCode::itemNotFound:
      return Error(ErrorCode::concurrentStateMutation);
    case ClientErrorCode::authenticationCancelled:
    case ClientErrorCode::authenticationFailed:
    case ClientErrorCode::biometryUnavailable:
    case ClientErrorCode::accessControlCreationFailed:
      return Error::persistenceFailure(VorlakenKeychainStatus::internalError);
    case ClientErrorCode::interactionNotAllowed:
      return Error::persistenceFailure(VorlakenKeychainStatus::interactionNotAllowed);
  }
  // Reached by a code without a case above, so that the function still returns an error.
  return Error::persistenceFailure(VorlakenKeychainStatus::internalError);
}

// Runs one keychain call, with the client's refusals as the gate's errors.
template <typename Call>
decltype(auto) persisting(Call&& call) {
  try {
    // decltype(auto) hands the call's result through as it is, whether void, an optional or an
    // owned turn. Exceptions other than ClientError are not caught and pass unchanged.
    return std::forward<Call>(call)();
  } catch (const ClientError& error) {
    throw mapPersistenceError(error);
  }
}

// Runs before the keychain is called, so a record that cannot be encoded leaves the stored item as
// it was.
std::vector<std::uint8_t> encoded(const Record& record) {
  try {
    return VorlakenLocalAttemptRecordV1Codec::encode(record);
  } catch (...) {
    fail(ErrorCode::invalidPersistedState);
  }
}

// Stops at the maximum, since wrapping to 0 would start the count of failures again.
std::uint64_t incremented(std::uint64_t count) noexcept {
  return count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
}

// The three values belong together: status() subtracts the anchors only after the boot identifier
// has matched, so replacing one without the others would compare readings of different clock
// domains.
void anchor(Record& record, const Sample& sample) {
  record.wallAnchorMilliseconds = sample.wallClockMilliseconds;
  record.continuousAnchorMilliseconds = sample.continuousMilliseconds;
  record.bootSessionIdentifier = sample.bootSessionIdentifier;
}

// A record after one more failure: no attempt pending, the delay of the new count running from
// this sample.
Record afterFailure(const Record& record, const Sample& sample) {
  Record next;
  // The count comes first because the delay is derived from the new one: a record with 5 failures
  // becomes 6, and 6 gives 5 000 ms.
  next.failedAttemptCount = incremented(record.failedAttemptCount);
  next.delayMilliseconds = Gate::delayMilliseconds(next.failedAttemptCount);
  anchor(next, sample);
  return next;
}

std::uint64_t milliseconds(const timespec& time) {
  const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
  // Leaves room for both the multiplication and the up to 999 ms added below, so the result cannot
  // overflow. The sign check also rejects a negative second count, which the cast above has turned
  // into a huge value.
  if (time.tv_sec < 0 || time.tv_nsec < 0 ||
      seconds > (std::numeric_limits<std::uint64_t>::max() - 999) / 1000) {
    fail(ErrorCode::invalidClock);
  }
  // Rounds down: 5 s and 1 999 999 ns give 5 001 ms.
  return seconds * 1000 + static_cast<std::uint64_t>(time.tv_nsec / 1'000'000);
}

std::uint64_t clockMilliseconds(clockid_t clock) {
  timespec time{};
  if (clock_gettime(clock, &time) != 0) {
    fail(ErrorCode::invalidClock);
  }
  return milliseconds(time);
}

// Accepts lower-case groups of 8, 4, 4, 4 and 12 digits, which puts the hyphens at offsets 8, 13,
// 18 and 23.
bool isBootIdentifierText(std::string_view text) noexcept {
  if (text.size() != bootIdentifierTextByteCount) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The kernel reports a size of 0 for its own files, so the read is bounded by the one answer it
// can give instead: a UUID, a line feed, and nothing more.
std::string bootIdentifier() {
  try {
    const auto file = openRegularFileForReading(bootIdentifierFile);
    // One byte more than the 37 expected, so that longer content shows up as a count of 38 and is
    // refused instead of being cut off unnoticed.
    std::array<std::uint8_t, bootIdentifierTextByteCount + 2> buffer{};
    const std::size_t count = readFully(file.descriptor.get(), buffer);
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), count);
    // The count is tested first, because back() on an empty text would be undefined.
    if (count != bootIdentifierTextByteCount + 1 || text.back() != '\n' ||
        !isBootIdentifierText(text.substr(0, bootIdentifierTextByteCount))) {
      fail(ErrorCode::invalidClock);
    }
    return std::string(text.substr(0, bootIdentifierTextByteCount));
  } catch (const VorlakenFileSystemError&) {
    fail(ErrorCode::invalidClock);
  }
}

}  // namespace

// One gate for the process, built on first use. Sharing it matters because running attempts are
// remembered in the instance: a second gate would take this one's pending attempt for an abandoned
// one and count it as a failure.
VorlakenLocalAuthenticationAttemptGate& VorlakenLocalAuthenticationAttemptGate::shared() {
  static Gate gate(
      std::make_shared<VorlakenLocalCredentialSystemKeychainClient>(), &Gate::systemTimeSample, [] {
        const SecretBytes bytes = VorlakenSystemRandom::bytes(attemptIdentifierByteCount);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      });
  return gate;
}

// Both sources are called while the gate's turn and the item's turn are held.
VorlakenLocalAuthenticationAttemptGate::VorlakenLocalAuthenticationAttemptGate(
    std::shared_ptr<VorlakenLocalCredentialKeychainClient> client, TimeSampleSource timeSample,
    AttemptIdentifierSource randomAttemptIdentifier)
    : client_(std::move(client)),
      timeSample_(std::move(timeSample)),
      randomAttemptIdentifier_(std::move(randomAttemptIdentifier)),
      operations_(std::make_unique<VorlakenSerialOperations>()) {}

// Defined here, where serial_operations.h supplies the type that operations_ has to delete.
VorlakenLocalAuthenticationAttemptGate::~VorlakenLocalAuthenticationAttemptGate() = default;

Sample VorlakenLocalAuthenticationAttemptGate::systemTimeSample() {
  Sample sample;
  sample.wallClockMilliseconds = clockMilliseconds(CLOCK_REALTIME);
  // CLOCK_BOOTTIME goes on counting while the machine is suspended, so time asleep counts towards
  // a delay.
  sample.continuousMilliseconds = clockMilliseconds(CLOCK_BOOTTIME);
  sample.bootSessionIdentifier = std::string(bootSessionPrefix) + bootIdentifier();
  return sample;
}

// Takes the number of failures so far: 5 gives 0, 6 gives 5 000 and 13 gives 900 000.
std::uint64_t VorlakenLocalAuthenticationAttemptGate::delayMilliseconds(
    std::uint64_t failedAttempts) noexcept {
  return static_cast<std::uint64_t>(
      VorlakenAuthenticationDelayPolicy::delayAfterFailedAttempts(failedAttempts).count());
}

// An empty result means that there is no item, which callers treat as no failures. An item that
// cannot be decoded throws instead, so damage does not pass for a clean start.
std::optional<Record> VorlakenLocalAuthenticationAttemptGate::loadRecord(
    const std::string& account) {
  const auto bytes = persisting([&] {
    return client_->load(Configuration::keychainService, account,
                         VorlakenLocalCredentialAuthentication::none());
  });
  if (!bytes) {
    return std::nullopt;
  }
  try {
    return VorlakenLocalAttemptRecordV1Codec::decode(*bytes);
  } catch (...) {
    fail(ErrorCode::invalidPersistedState);
  }
}

// `existed` has to come from a load in the same turn of the item. If it is wrong, the client's
// itemNotFound or duplicateItem surfaces as concurrentStateMutation.
void VorlakenLocalAuthenticationAttemptGate::persist(const Record& record,
                                                     const std::string& account, bool existed) {
  const auto bytes = encoded(record);
  persisting([&] {
    if (existed) {
      client_->update(bytes, Configuration::keychainService, account);
    } else {
      client_->add(bytes, Configuration::keychainService, account,
                   VorlakenLocalCredentialKeyProtection::afterFirstUnlockThisDeviceOnly);
    }
  });
}

// True only if the stored mark equals the permit this gate remembers for the library. A mark
// without a remembered permit, or with a different one, belongs to an attempt this gate is not
// running.
bool VorlakenLocalAuthenticationAttemptGate::holdsPendingAttempt(
    const Record& record, const VorlakenLibraryDomainIdentifier& library) const {
  const auto active = activeAttemptIdentifiers_.find(library);
  return record.pendingAttemptIdentifier && active != activeAttemptIdentifiers_.end() &&
         std::equal(record.pendingAttemptIdentifier->begin(),
                    record.pendingAttemptIdentifier->end(), active->second.begin(),
                    active->second.end());
}

Record VorlakenLocalAuthenticationAttemptGate::recoverPendingAttemptIfNeeded(
    const Record& record, const VorlakenLibraryDomainIdentifier& library,
    const std::string& account, const Sample& sample) {
  if (!record.pendingAttemptIdentifier || holdsPendingAttempt(record, library)) {
    return record;
  }
  // Permitted elsewhere, or by a process that died before reporting: a failure, since an
  // attacker could otherwise try without limit by ending the process before each verdict.
  const Record recovered = afterFailure(record, sample);
  // This write also clears the mark, so an abandoned attempt is counted once, however many gates
  // look afterwards.
  persist(recovered, account, /*existed=*/true);
  return recovered;
}

// Not a pure read: it rewrites the item when the clocks no longer fit the anchors. It ignores a
// pending mark, so callers deal with that first.
Status VorlakenLocalAuthenticationAttemptGate::status(const Record& record,
                                                      const std::string& account,
                                                      const Sample& sample) {
  const std::uint64_t delay = record.delayMilliseconds;
  if (delay == 0) {
    return Status::ready();
  }
  // The two >= tests also keep the unsigned subtractions below from wrapping.
  if (sample.bootSessionIdentifier == record.bootSessionIdentifier &&
      sample.continuousMilliseconds >= record.continuousAnchorMilliseconds &&
      sample.wallClockMilliseconds >= record.wallAnchorMilliseconds) {
    // With a delay of 30 000, 1 000 ms on the continuous clock and an hour on the wall clock, the
    // smallest value is 1 000 and 29 000 remain. Including the delay in the minimum keeps the
    // result from going below 0.
    const std::uint64_t continuousElapsed =
        sample.continuousMilliseconds - record.continuousAnchorMilliseconds;
    const std::uint64_t wallElapsed = sample.wallClockMilliseconds - record.wallAnchorMilliseconds;
    // The delay is over only when both clocks say so.
    const std::uint64_t remaining = delay - std::min({delay, continuousElapsed, wallElapsed});
    if (remaining == 0) {
      return Status::ready();
    }
    return Status::waiting({std::chrono::milliseconds(remaining)});
  }
  // Another clock domain (a reboot) or a clock that went backwards: neither reading can be
  // trusted to measure what has passed, so the whole delay starts again from now.
  Record reanchored = record;
  anchor(reanchored, sample);
  const auto bytes = encoded(reanchored);
  // Without this write the next look would find the same mismatch and grant the full delay again,
  // so it would not run down.
  persisting([&] { client_->update(bytes, Configuration::keychainService, account); });
  return Status::waiting({std::chrono::milliseconds(delay)});
}

// The turn lasts as long as the returned object, so the caller keeps it until its last write.
std::unique_ptr<VorlakenKeychainItemTurn> VorlakenLocalAuthenticationAttemptGate::takeItemTurn(
    const std::string& account) {
  return persisting([&] { return client_->takeItemTurn(Configuration::keychainService, account); });
}

Status VorlakenLocalAuthenticationAttemptGate::currentStatus(
    const VorlakenLibraryDomainIdentifier& library) {
  const VorlakenSerialOperations::Turn turn(*operations_);
  const std::string account = VorlakenLocalKeychainAccount::library(library);
  const auto itemTurn = takeItemTurn(account);
  const auto record = loadRecord(account);
  if (!record) {
    return Status::ready();
  }
  if (holdsPendingAttempt(*record, library)) {
    return Status::attemptInProgress();
  }
  const Sample sample = timeSample_();
  // The record is recovered before its delay is judged, and with the same sample, so a delay
  // imposed by the recovery is reported in full.
  return status(recoverPendingAttemptIfNeeded(*record, library, account, sample), account, sample);
}

Decision VorlakenLocalAuthenticationAttemptGate::beginAttempt(
    const VorlakenLibraryDomainIdentifier& library) {
  const VorlakenSerialOperations::Turn turn(*operations_);
  const auto itemTurn = takeItemTurn(VorlakenLocalKeychainAccount::library(library));
  return beginAttemptInTurn(library);
}

// The caller must already hold the gate's turn and the item's turn.
Decision VorlakenLocalAuthenticationAttemptGate::beginAttemptInTurn(
    const VorlakenLibraryDomainIdentifier& library) {
  const std::string account = VorlakenLocalKeychainAccount::library(library);
  const auto loaded = loadRecord(account);
  if (loaded && holdsPendingAttempt(*loaded, library)) {
    return Decision::attemptInProgress();
  }
  const Sample sample = timeSample_();
  std::optional<Record> record;
  if (loaded) {
    // An abandoned attempt can itself impose a delay: if it becomes the sixth failure, this call
    // answers waiting with 5 000 ms.
    record = recoverPendingAttemptIfNeeded(*loaded, library, account, sample);
    const Status current = status(*record, account, sample);
    if (current.kind() == Status::Kind::waiting) {
      return Decision::waiting(current.wait());
    }
  }
  const std::vector<std::uint8_t> drawn = randomAttemptIdentifier_();
  // Checked before anything is stored, and before the copy below into an array of fixed size.
  if (drawn.size() != attemptIdentifierByteCount) {
    throw Error::randomIdentifierHasWrongByteCount(
        static_cast<std::int64_t>(attemptIdentifierByteCount),
        static_cast<std::int64_t>(drawn.size()));
  }
  Record next;
  if (record) {
    // Count, delay and anchors are carried over, so that a cancelled attempt can be settled by
    // clearing the mark alone. A re-anchored record does not get here, since status() answers
    // waiting for it.
    next = *record;
  } else {
    anchor(next, sample);
  }
  next.pendingAttemptIdentifier = drawn;
  // Stored before the permit exists. If the write throws, nothing is remembered and no permit is
  // given; if the process dies afterwards, the mark remains to be counted.
  persist(next, account, /*existed=*/loaded.has_value());
  AttemptIdentifier identifier{};
  std::copy(drawn.begin(), drawn.end(), identifier.begin());
  // Replaces any entry left from an attempt that another gate has meanwhile counted.
  activeAttemptIdentifiers_.insert_or_assign(library, identifier);
  return Decision::permitted({library, identifier});
}

Status VorlakenLocalAuthenticationAttemptGate::completeAttempt(
    const VorlakenLocalAuthenticationAttemptPermit& permit, Outcome outcome) {
  const VorlakenSerialOperations::Turn turn(*operations_);
  // Done before the item's turn is taken, so an unknown permit is refused without touching the
  // keychain, and a known one is used up even if the keychain then fails.
  forgetActiveAttempt(permit);
  const auto itemTurn =
      takeItemTurn(VorlakenLocalKeychainAccount::library(permit.libraryIdentifier));
  return recordOutcome(permit, outcome);
}

void VorlakenLocalAuthenticationAttemptGate::forgetActiveAttempt(
    const VorlakenLocalAuthenticationAttemptPermit& permit) {
  const auto active = activeAttemptIdentifiers_.find(permit.libraryIdentifier);
  if (active == activeAttemptIdentifiers_.end() || active->second != permit.attemptIdentifier) {
    fail(ErrorCode::staleAttemptPermit);
  }
  // Forgotten whatever happens next: an attempt whose outcome could not be stored is left
  // pending in the item and counted as a failure by the next look.
  activeAttemptIdentifiers_.erase(active);
}

Status VorlakenLocalAuthenticationAttemptGate::recordOutcome(
    const VorlakenLocalAuthenticationAttemptPermit& permit, Outcome outcome) {
  const std::string account = VorlakenLocalKeychainAccount::library(permit.libraryIdentifier);
  const auto record = loadRecord(account);
  // The item must still hold this very attempt. If another gate has counted it as a failure, a
  // late success must not delete that count.
  if (!record || !record->pendingAttemptIdentifier ||
      !std::equal(record->pendingAttemptIdentifier->begin(),
                  record->pendingAttemptIdentifier->end(), permit.attemptIdentifier.begin(),
                  permit.attemptIdentifier.end())) {
    fail(ErrorCode::staleAttemptPermit);
  }
  const auto deleteItem = [&] {
    persisting([&] { client_->deleteItem(Configuration::keychainService, account); });
    return Status::ready();
  };
  switch (outcome) {
    case Outcome::succeeded:
      return deleteItem();
    case Outcome::failed: {
      // Sampled at the verdict, so the delay runs from the failure and not from the start of the
      // attempt.
      const Sample sample = timeSample_();
      const Record failed = afterFailure(*record, sample);
      persist(failed, account, /*existed=*/true);
      return status(failed, account, sample);
    }
    case Outcome::cancelled:
    case Outcome::aborted: {
      // Without failures the item existed for the mark alone, so it goes.
      if (record->failedAttemptCount == 0) {
        return deleteItem();
      }
      Record settled = *record;
      settled.pendingAttemptIdentifier.reset();
      persist(settled, account, /*existed=*/true);
      const Sample sample = timeSample_();
      return status(settled, account, sample);
    }
  }
  // An outcome outside the enumeration leaves the mark in place, and the next look counts it as a
  // failure.
  fail(ErrorCode::staleAttemptPermit);
}

void VorlakenLocalAuthenticationAttemptGate::provePersistenceAvailable(
    const VorlakenLibraryDomainIdentifier& library) {
  const VorlakenSerialOperations::Turn turn(*operations_);
  // One turn for both steps: another gate that looked in between would count the pending proof
  // as a failed attempt.
  const auto itemTurn = takeItemTurn(VorlakenLocalKeychainAccount::library(library));
  // Uses the in-turn steps, since completeAttempt() would take both turns again. Aborting keeps
  // the failure count, and a library without failures ends up without an item.
  const Decision decision = beginAttemptInTurn(library);
  if (decision.kind() != Decision::Kind::permitted) {
    fail(ErrorCode::concurrentStateMutation);
  }
  forgetActiveAttempt(decision.permit());
  recordOutcome(decision.permit(), Outcome::aborted);
}

}  // namespace vorlaken
