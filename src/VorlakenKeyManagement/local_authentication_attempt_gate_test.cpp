/*
 * Drives the gate in three settings: over an in-memory keychain with a hand-moved clock, over the
 * real system clocks and threads, and over a Secret Service shared by several processes. In the
 * fixture, gates made one after another share keychain, clock and identifier counter, so a second
 * gate plays a restarted process. For the multi-process tests the parent starts this same program
 * again with a task in an environment variable, reads its progress as single letters, and resumes
 * it where it has paused. The stored record is read directly from the keychain to check what the
 * gate left behind.
 */
#include "VorlakenKeyManagement/local_authentication_attempt_gate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCryptoPrimitives/secure_random.h"
#include "VorlakenKeyManagement/local_credential_policy.h"
#include "VorlakenKeyManagement/local_credential_system_keychain_client.h"
#include "VorlakenTestKit/test_bytes.h"

#include "keychain_test_support.h"

namespace vorlaken {
namespace {

using Gate = VorlakenLocalAuthenticationAttemptGate;
using Error = VorlakenLocalAuthenticationAttemptError;
using ErrorCode = VorlakenLocalAuthenticationAttemptErrorCode;
using ClientError = VorlakenLocalCredentialKeychainClientError;
using ClientErrorCode = VorlakenLocalCredentialKeychainClientErrorCode;
using Status = VorlakenLocalAuthenticationAttemptStatus;
using Decision = VorlakenLocalAuthenticationAttemptDecision;
using Outcome = VorlakenLocalAuthenticationAttemptOutcome;
using Record = VorlakenLocalAttemptRecordV1;
using Sample = VorlakenAttemptTimeSample;
using std::chrono::milliseconds;
using testing::_;
using testing::Eq;
using testing::Throws;
using testkit::sequentialBytes;
namespace Configuration = VorlakenLocalAttemptStateConfiguration;

Status waiting(std::int64_t remaining) { return Status::waiting({milliseconds(remaining)}); }

// The attempt record `keychain` holds for `account`, if any.
std::optional<Record> storedRecord(VorlakenLocalCredentialKeychainClient& keychain,
                                   const std::string& account) {
  // Read from the keychain and not through a gate, whose look could count a pending attempt and
  // change the record being checked.
  const auto bytes = keychain.load(Configuration::keychainService, account,
                                   VorlakenLocalCredentialAuthentication::none());
  if (!bytes) {
    return std::nullopt;
  }
  return VorlakenLocalAttemptRecordV1Codec::decode(*bytes);
}

// Holds the state that a test's gates have in common. Tests change `now` and `identifierLength`
// directly, and those that need an empty keychain replace `keychain` and `client` before making
// their gate.
class AttemptGateTest : public testing::Test {
 protected:
  // A gate over this test's keychain, clocks and identifiers; each call is another instance, as
  // after a restart of the process.
  std::unique_ptr<Gate> makeGate() {
    // The lambdas read the fixture at each call, so moving `now` affects gates that already exist.
    // The client is handed over once, so replacing it reaches only gates made later.
    return std::make_unique<Gate>(
        client, [this] { return now; },
        [this] {
          // Successive attempts get different identifiers, starting at byte 16, then 32 and so on,
          // which lets a test tell an old permit from the current one.
          ++identifiersDrawn;
          return sequentialBytes(static_cast<std::uint8_t>(identifiersDrawn * 16),
                                 identifierLength);
        });
  }

  // Moves both clocks together, because the gate credits only the smaller of the two elapsed
  // times.
  void advance(std::uint64_t ms) {
    now.wallClockMilliseconds += ms;
    now.continuousMilliseconds += ms;
  }

  std::optional<Record> stored() { return storedRecord(*keychain, account); }

  void store(const std::vector<std::uint8_t>& bytes) {
    // stored() decodes what is there, so this can replace a valid item but not one that is already
    // corrupt.
    if (stored()) {
      keychain->update(bytes, Configuration::keychainService, account);
    } else {
      keychain->add(bytes, Configuration::keychainService, account,
                    VorlakenLocalCredentialKeyProtection::afterFirstUnlockThisDeviceOnly);
    }
  }

  // Begins an attempt that the test needs to be allowed. The clock must already be past any delay.
  VorlakenLocalAuthenticationAttemptPermit permitted(Gate& gate) {
    const Decision decision = gate.beginAttempt(library);
    EXPECT_EQ(decision.kind(), Decision::Kind::permitted);
    return decision.permit();
  }

  // Begins and completes at the same instant, so the returned status shows the new delay in full.
  Status failOnce(Gate& gate) { return gate.completeAttempt(permitted(gate), Outcome::failed); }

  // `count` failures, each made after the previous delay has passed on both clocks.
  void failTimes(Gate& gate, int count) {
    for (int i = 0; i < count; ++i) {
      const Status status = failOnce(gate);
      // After a sixth failure this moves the clocks by 5 000 ms, so that the next attempt is
      // permitted and the last delay has passed when the loop ends.
      advance(static_cast<std::uint64_t>(status.wait().remaining.count()));
    }
  }

  // The order of these members matters, since they are initialised as declared: `account` is
  // derived from `library`, and `client` wraps `keychain`.
  const VorlakenLibraryDomainIdentifier library{sequentialBytes(0x10, 16)};
  const std::string account = VorlakenLocalKeychainAccount::library(library);
  std::shared_ptr<VorlakenLocalCredentialInMemoryKeychainClient> keychain =
      std::make_shared<VorlakenLocalCredentialInMemoryKeychainClient>();
  std::shared_ptr<testing::NiceMock<testkit::MockKeychainClient>> client =
      std::make_shared<testing::NiceMock<testkit::MockKeychainClient>>(keychain);
  Sample now{1'700'000'000'000, 5'000'000, "boot-a"};
  int identifiersDrawn = 0;
  std::size_t identifierLength = 16;
};

TEST_F(AttemptGateTest, ASuccessfulAttemptLeavesNoItem) {
  const auto gate = makeGate();
  EXPECT_EQ(gate->currentStatus(library), Status::ready());
  const auto permit = permitted(*gate);
  EXPECT_EQ(permit.libraryIdentifier, library);
  const auto record = stored();
  ASSERT_TRUE(record);
  // The item exists from the moment of permission, with no failure yet, so that a process dying
  // now leaves something to count.
  EXPECT_EQ(record->failedAttemptCount, 0u);
  EXPECT_EQ(
      record->pendingAttemptIdentifier,
      std::vector<std::uint8_t>(permit.attemptIdentifier.begin(), permit.attemptIdentifier.end()));
  // A first record takes its anchors from the sample of the begin call.
  EXPECT_EQ(record->bootSessionIdentifier, "boot-a");
  EXPECT_EQ(keychain->protectionOf(Configuration::keychainService, account),
            VorlakenLocalCredentialKeyProtection::afterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(gate->currentStatus(library), Status::attemptInProgress());
  // Refused because this same gate remembers the permit. Another gate would count the attempt as a
  // failure instead, as later tests show.
  EXPECT_EQ(gate->beginAttempt(library), Decision::attemptInProgress());
  EXPECT_EQ(gate->completeAttempt(permit, Outcome::succeeded), Status::ready());
  // Success deletes the item, which is how the count returns to zero.
  EXPECT_FALSE(stored());
}

TEST_F(AttemptGateTest, DelaysFollowTheScheduleFromTheSixthFailure) {
  const auto gate = makeGate();
  // Entry i is the delay after failure i + 1, so the sixth failure gives 5 000 ms, the eighth 30
  // 000, the tenth 120 000 and the thirteenth 900 000.
  const std::int64_t expected[] = {0,      0,      0,       0,       0,       5'000,   5'000,
                                   30'000, 30'000, 120'000, 120'000, 120'000, 900'000, 900'000};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    const Status status = failOnce(*gate);
    EXPECT_EQ(status, expected[i] == 0 ? Status::ready() : waiting(expected[i]));
    EXPECT_EQ(stored()->failedAttemptCount, i + 1);
    // The clock has not moved since the failure, so a separate look must give the same answer from
    // the stored record alone.
    EXPECT_EQ(gate->currentStatus(library), status);
    // Lets the delay pass, as the next begin call would otherwise be refused.
    advance(static_cast<std::uint64_t>(expected[i]));
  }
  // A success starts the count again.
  EXPECT_EQ(gate->completeAttempt(permitted(*gate), Outcome::succeeded), Status::ready());
  // After fourteen failures and one success, the next failure counts as the first and imposes no
  // delay.
  EXPECT_EQ(failOnce(*gate), Status::ready());
}

TEST_F(AttemptGateTest, WaitingWritesNothing) {
  const auto gate = makeGate();
  // Five failures cost nothing, so the next one is the first with a delay.
  failTimes(*gate, 5);
  EXPECT_EQ(failOnce(*gate), waiting(5'000));
  const auto before = stored();
  advance(2'000);
  // 2 000 of the 5 000 ms have passed on both clocks, which leaves 3 000.
  EXPECT_EQ(gate->beginAttempt(library), Decision::waiting({milliseconds(3'000)}));
  EXPECT_EQ(gate->currentStatus(library), waiting(3'000));
  // The remaining time is computed from the anchors at each look. Neither the refused attempt nor
  // the status call may touch the item.
  EXPECT_EQ(stored(), before);
  advance(3'000);
  EXPECT_EQ(gate->currentStatus(library), Status::ready());
  EXPECT_EQ(permitted(*gate).libraryIdentifier, library);
}

TEST_F(AttemptGateTest, ClockChangesNeverShortenADelay) {
  struct Case {
    const char* name;
    std::function<void(Sample&)> change;
    Status expected;
    // Whether the look must have rewritten the record with the changed sample as its new anchor.
    bool reanchored;
  };
  // Each case starts from a fresh delay of 30 000 ms. While the boot matches and neither clock is
  // behind its anchor, the smaller elapsed time counts: a wall clock that stands still gives 0 and
  // leaves the full 30 000, without a rewrite.
  const Case cases[] = {
      {"both clocks forward 10 s",
       [](Sample& s) {
         s.wallClockMilliseconds += 10'000;
         s.continuousMilliseconds += 10'000;
       },
       waiting(20'000), false},
      {"wall clock an hour ahead",
       [](Sample& s) {
         // The smaller of 3 600 000 and 1 000 elapsed is 1 000, so 29 000 remain.
         s.wallClockMilliseconds += 3'600'000;
         s.continuousMilliseconds += 1'000;
       },
       waiting(29'000), false},
      {"wall clock held still while the monotonic clock runs an hour",
       [](Sample& s) { s.continuousMilliseconds += 3'600'000; }, waiting(30'000), false},
      {"wall clock set back before the anchor",
       [](Sample& s) {
         // One millisecond before the anchor is enough: the 10 000 ms on the other clock are
         // discarded and the delay starts over.
         s.wallClockMilliseconds -= 1;
         s.continuousMilliseconds += 10'000;
       },
       waiting(30'000), true},
      {"monotonic clock running backwards",
       [](Sample& s) {
         // The same rule with the clocks exchanged.
         s.wallClockMilliseconds += 10'000;
         s.continuousMilliseconds -= 1;
       },
       waiting(30'000), true},
      {"another boot: the monotonic clock starts again",
       [](Sample& s) {
         s.wallClockMilliseconds += 60'000;
         // Far below the anchor of 5 000 000, as after a restart.
         s.continuousMilliseconds = 500;
         s.bootSessionIdentifier = "boot-b";
       },
       waiting(30'000), true},
      {"another clock domain with a later monotonic reading",
       [](Sample& s) {
         // Both readings lie past their anchors and would satisfy the whole delay, so here the
         // boot identifier alone has to prevent it.
         s.wallClockMilliseconds += 60'000;
         s.continuousMilliseconds += 60'000;
         s.bootSessionIdentifier = "boot-b";
       },
       waiting(30'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keychain, client and clock are all reset before the gate is made, because the gate keeps the
    // client it is given and the previous case has moved the clock and perhaps the boot.
    keychain = std::make_shared<VorlakenLocalCredentialInMemoryKeychainClient>();
    client = std::make_shared<testing::NiceMock<testkit::MockKeychainClient>>(keychain);
    now = Sample{1'700'000'000'000, 5'000'000, "boot-a"};
    const auto gate = makeGate();
    // Seven failures with their delays passed; the eighth below imposes 30 000 ms, anchored at the
    // current `now`.
    failTimes(*gate, 7);
    ASSERT_EQ(failOnce(*gate), waiting(30'000));
    const Record before = *stored();
    c.change(now);
    EXPECT_EQ(gate->currentStatus(library), c.expected);
    const Record after = *stored();
    if (c.reanchored) {
      // The new anchors are the readings at the time of the look, while count and delay stay as
      // they were.
      EXPECT_EQ(after.wallAnchorMilliseconds, now.wallClockMilliseconds);
      EXPECT_EQ(after.continuousAnchorMilliseconds, now.continuousMilliseconds);
      EXPECT_EQ(after.bootSessionIdentifier, now.bootSessionIdentifier);
      EXPECT_EQ(after.failedAttemptCount, before.failedAttemptCount);
      EXPECT_EQ(after.delayMilliseconds, before.delayMilliseconds);
      // Once anchored again, the delay runs on both clocks from the new reading.
      advance(29'999);
      EXPECT_EQ(gate->currentStatus(library), waiting(1));
      advance(1);
      EXPECT_EQ(gate->currentStatus(library), Status::ready());
    } else {
      // A look within the same clock domain only computes, so the record stays equal in each
      // field.
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(AttemptGateTest, AnAttemptNeverCompletedCountsAsAFailure) {
  const auto first = makeGate();
  // Four failures, so that the abandoned attempt becomes the fifth and the one after it the sixth.
  failTimes(*first, 4);
  const auto abandoned = permitted(*first);
  // The process ends here; a new one finds the attempt pending and counts it.
  const auto second = makeGate();
  // Counted as the fifth failure, which still carries no delay, hence ready and not waiting.
  EXPECT_EQ(second->currentStatus(library), Status::ready());
  EXPECT_EQ(stored()->failedAttemptCount, 5u);
  EXPECT_FALSE(stored()->pendingAttemptIdentifier);
  const auto again = permitted(*second);
  const auto third = makeGate();
  // The begin call itself counts the second gate's pending attempt as the sixth failure, and then
  // refuses because of the delay that this imposes.
  EXPECT_EQ(third->beginAttempt(library), Decision::waiting({milliseconds(5'000)}));
  EXPECT_EQ(stored()->failedAttemptCount, 6u);
  // The earlier gates' permits name attempts the item no longer holds.
  EXPECT_THAT([&] { first->completeAttempt(abandoned, Outcome::succeeded); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  // Each gate still remembers its own permit, so the refusal comes from comparing it with the
  // item, which no longer has a pending mark.
  EXPECT_THAT([&] { second->completeAttempt(again, Outcome::succeeded); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  // Neither late success deleted the item.
  EXPECT_EQ(stored()->failedAttemptCount, 6u);
}

TEST_F(AttemptGateTest, StalePermits) {
  const auto gate = makeGate();
  const auto other = makeGate();
  const auto permit = permitted(*gate);
  // The other gate does not remember this permit and refuses before it loads anything, so the
  // attempt stays open for the gate that issued it.
  EXPECT_THAT([&] { other->completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_EQ(gate->completeAttempt(permit, Outcome::failed), Status::ready());
  // The first completion used the permit up, so the same failure cannot be counted twice.
  EXPECT_THAT([&] { gate->completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_EQ(stored()->failedAttemptCount, 1u);

  // Removed from outside between begin and complete.
  const auto removed = permitted(*gate);
  // The gate still remembers the permit at this point, so the refusal has to come from finding no
  // item.
  keychain->deleteItem(Configuration::keychainService, account);
  EXPECT_THAT([&] { gate->completeAttempt(removed, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  // A refused completion does not create the item again.
  EXPECT_FALSE(stored());
}

TEST_F(AttemptGateTest, AnAttemptWithoutAVerdictChangesNoCount) {
  // Both outcomes take the same path and must behave alike. Each starts from an empty keychain.
  for (const Outcome outcome : {Outcome::cancelled, Outcome::aborted}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    keychain = std::make_shared<VorlakenLocalCredentialInMemoryKeychainClient>();
    client = std::make_shared<testing::NiceMock<testkit::MockKeychainClient>>(keychain);
    const auto gate = makeGate();
    EXPECT_EQ(gate->completeAttempt(permitted(*gate), outcome), Status::ready());
    EXPECT_FALSE(stored()) << "no failures: the item goes";

    failTimes(*gate, 5);
    EXPECT_EQ(failOnce(*gate), waiting(5'000));
    advance(5'000);
    const Record before = *stored();
    const auto permit = permitted(*gate);
    // The attempt itself takes a second, which must not show in the stored anchors.
    advance(1'000);
    // 6 000 ms have passed since the old anchors and the delay is 5 000, so the library is ready
    // again.
    EXPECT_EQ(gate->completeAttempt(permit, outcome), Status::ready());
    // Beginning added a mark to the record and settling removed it, so the record is back to what
    // it was before the attempt.
    EXPECT_EQ(stored(), before) << "count, delay and anchors stay";
  }
}

TEST_F(AttemptGateTest, AnIdentifierOfTheWrongLengthWritesNothing) {
  // Read by the identifier source when it is called, so it applies to the gate made next.
  identifierLength = 8;
  const auto gate = makeGate();
  EXPECT_THAT([&] { gate->beginAttempt(library); },
              Throws<Error>(Eq(Error::randomIdentifierHasWrongByteCount(16, 8))));
  // The length is checked before the pending mark is written, so there is no attempt left over to
  // be counted.
  EXPECT_FALSE(stored());
  EXPECT_EQ(gate->currentStatus(library), Status::ready());
}

TEST_F(AttemptGateTest, ACorruptItemBlocksTheLibrary) {
  const auto gate = makeGate();
  // Begun before the item is damaged, so that the completion below has a permit that the gate
  // accepts.
  const auto permit = permitted(*gate);
  store({0xA0});
  const Error invalid(ErrorCode::invalidPersistedState);
  // Reported as an error and not as ready: unreadable state must not read as zero failures.
  EXPECT_THAT([&] { gate->currentStatus(library); }, Throws<Error>(Eq(invalid)));
  EXPECT_THAT([&] { gate->beginAttempt(library); }, Throws<Error>(Eq(invalid)));
  EXPECT_THAT([&] { gate->completeAttempt(permit, Outcome::succeeded); },
              Throws<Error>(Eq(invalid)));
  // The permit is forgotten all the same, and the item is left for someone else to remove.
  EXPECT_THAT([&] { gate->completeAttempt(permit, Outcome::succeeded); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_EQ(keychain->itemCount(), 1u);
}

TEST_F(AttemptGateTest, KeychainRefusalsBecomeTheGatesErrors) {
  // What the keychain client throws, paired with what a caller of the gate sees. Several refusals
  // share one status, since the gate has no separate answer for them.
  const struct {
    ClientError refusal;
    Error expected;
  } cases[] = {
      {ClientError::keychainFailure(-34018), Error::persistenceFailure(-34018)},
      {ClientError(ClientErrorCode::duplicateItem), Error(ErrorCode::concurrentStateMutation)},
      {ClientError(ClientErrorCode::itemNotFound), Error(ErrorCode::concurrentStateMutation)},
      {ClientError(ClientErrorCode::authenticationCancelled), Error::persistenceFailure(-67671)},
      {ClientError(ClientErrorCode::authenticationFailed), Error::persistenceFailure(-67671)},
      {ClientError(ClientErrorCode::biometryUnavailable), Error::persistenceFailure(-67671)},
      {ClientError(ClientErrorCode::accessControlCreationFailed),
       Error::persistenceFailure(-67671)},
      {ClientError(ClientErrorCode::interactionNotAllowed), Error::persistenceFailure(-25308)},
  };
  const auto gate = makeGate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.what());
    // Only the next load is made to fail, so each case stands alone on the same gate.
    EXPECT_CALL(*client, load(_, _, _)).WillOnce(testing::Throw(c.refusal));
    EXPECT_THAT([&] { gate->currentStatus(library); }, Throws<Error>(Eq(c.expected)));
  }
  // Errors that are not the client's pass unchanged.
  EXPECT_CALL(*client, load(_, _, _)).WillOnce(testing::Throw(std::bad_alloc()));
  // The translation catches the client's error type alone, and the load lies outside the catch-all
  // around decoding, so this one reaches the caller as it is.
  EXPECT_THROW(gate->currentStatus(library), std::bad_alloc);
}

TEST_F(AttemptGateTest, AnItemThatVanishesUnderAnUpdateIsAConcurrentChange) {
  const auto gate = makeGate();
  const auto permit = permitted(*gate);
  // The first update is refused as if the item had gone, while later ones take the mock's default
  // action, so that the look further down can write.
  EXPECT_CALL(*client, update(_, _, _))
      .WillOnce(testing::Throw(ClientError(ClientErrorCode::itemNotFound)))
      .WillRepeatedly(testing::DoDefault());
  EXPECT_THAT([&] { gate->completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::concurrentStateMutation))));
  // Left pending: the next look counts it as the failure it was.
  EXPECT_EQ(gate->currentStatus(library), Status::ready());
  // The item still held the mark, because the update that would have cleared it had failed. The
  // look then counted it.
  EXPECT_EQ(stored()->failedAttemptCount, 1u);
}

TEST_F(AttemptGateTest, AFailingSourceEndsTheOperation) {
  bool clockFails = false;
  // A gate of its own, because the clock source has to be able to throw.
  Gate gate(
      client,
      [&] {
        if (clockFails) {
          throw Error::bootSessionUnavailable(7);
        }
        return now;
      },
      [] { return sequentialBytes(1, 16); });
  const auto permit = gate.beginAttempt(library).permit();
  clockFails = true;
  // The permit is forgotten and the record loaded before the clock is read, so the exception
  // leaves the stored mark pending and nothing written.
  EXPECT_THAT([&] { gate.completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error::bootSessionUnavailable(7))));
  clockFails = false;
  // A retry is refused, as the first call already used the permit up.
  EXPECT_THAT([&] { gate.completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_EQ(gate.currentStatus(library), Status::ready());
  // The unfinished attempt is counted by the status call above, once, and a first failure brings
  // no delay.
  EXPECT_EQ(stored()->failedAttemptCount, 1u);
}

TEST_F(AttemptGateTest, ProvingPersistenceLeavesNoTrace) {
  const auto gate = makeGate();
  EXPECT_NO_THROW(gate->provePersistenceAvailable(library));
  EXPECT_FALSE(stored());

  const auto permit = permitted(*gate);
  // The proof is itself an attempt, so it cannot run beside an open one.
  EXPECT_THAT([&] { gate->provePersistenceAvailable(library); },
              Throws<Error>(Eq(Error(ErrorCode::concurrentStateMutation))));
  gate->completeAttempt(permit, Outcome::failed);
  failTimes(*gate, 4);
  EXPECT_EQ(failOnce(*gate), waiting(5'000));
  const Record waitingRecord = *stored();
  EXPECT_THAT([&] { gate->provePersistenceAvailable(library); },
              Throws<Error>(Eq(Error(ErrorCode::concurrentStateMutation))));
  // While a delay runs, the proof is refused before it writes anything, so neither count nor
  // anchors move.
  EXPECT_EQ(stored(), waitingRecord);
  advance(5'000);
  EXPECT_NO_THROW(gate->provePersistenceAvailable(library));
  // With failures on record the proof is an update that sets the mark and an update that clears
  // it. The count of six must survive both.
  EXPECT_EQ(stored()->failedAttemptCount, 6u);
  EXPECT_FALSE(stored()->pendingAttemptIdentifier);
}

// A keychain that logs what a gate asks of it: '[' a turn of the item taken, ']' released, 'l'
// load, 'a' add, 'u' update, 'd' delete.
class TurnLoggingKeychain final : public VorlakenLocalCredentialKeychainClient {
 public:
  // Forwards each call to `store`, so the gates work on real contents while the order of calls is
  // recorded.
  explicit TurnLoggingKeychain(std::shared_ptr<VorlakenLocalCredentialKeychainClient> store)
      : store_(std::move(store)) {}

  std::unique_ptr<VorlakenKeychainItemTurn> takeItemTurn(std::string_view service,
                                                         std::string_view account) override {
    // The bracket is logged after the store has granted the turn, so a turn that was refused
    // leaves no '[' behind.
    auto turn = std::make_unique<LoggedTurn>(store_->takeItemTurn(service, account), log_);
    log_ += '[';
    return turn;
  }
  std::optional<SecretBytes> load(std::string_view service, std::string_view account,
                                  const VorlakenLocalCredentialAuthentication& how) override {
    // Logged before forwarding, so a call that the store refuses is recorded as well.
    log_ += 'l';
    return store_->load(service, account, how);
  }
  void add(std::span<const std::uint8_t> bytes, std::string_view service, std::string_view account,
           VorlakenLocalCredentialKeyProtection protection) override {
    log_ += 'a';
    store_->add(bytes, service, account, protection);
  }
  void update(std::span<const std::uint8_t> bytes, std::string_view service,
              std::string_view account) override {
    log_ += 'u';
    store_->update(bytes, service, account);
  }
  void deleteItem(std::string_view service, std::string_view account) override {
    log_ += 'd';
    store_->deleteItem(service, account);
  }

  // What was logged since the last call.
  std::string takeLog() { return std::exchange(log_, {}); }

 private:
  // Wraps the store's turn. It refers to the keychain's log and therefore must not outlive the
  // keychain.
  class LoggedTurn final : public VorlakenKeychainItemTurn {
   public:
    LoggedTurn(std::unique_ptr<VorlakenKeychainItemTurn> turn, std::string& log)
        : turn_(std::move(turn)), log_(log) {}
    // Runs before the member holding the store's turn is destroyed, so ']' is written while the
    // turn is still held.
    ~LoggedTurn() override { log_ += ']'; }

   private:
    std::unique_ptr<VorlakenKeychainItemTurn> turn_;
    std::string& log_;
  };

  std::shared_ptr<VorlakenLocalCredentialKeychainClient> store_;
  std::string log_;  // one thread only
};

// Gates elsewhere take the same turn, so every load, decision and write of one operation is made
// within one turn of the item, and nothing outside it.
TEST_F(AttemptGateTest, EachOperationLoadsAndWritesWithinOneTurnOfTheItem) {
  // Both gates below write to this one log and share one item, as gates in two processes would.
  const auto logging = std::make_shared<TurnLoggingKeychain>(keychain);
  // Copied into both gates, but the copies draw on the same fixture counter, so the two gates use
  // different identifiers.
  const auto identifiers = [this] {
    return sequentialBytes(static_cast<std::uint8_t>(++identifiersDrawn * 16), 16);
  };
  Gate gate(
      logging, [this] { return now; }, identifiers);
  Gate other(
      logging, [this] { return now; }, identifiers);
  // Carries the permit from the step that begins an attempt to the steps that complete it.
  std::optional<VorlakenLocalAuthenticationAttemptPermit> permit;
  // The steps build on one another and must run in this order. "[lald]" reads: one turn, load, add
  // the mark, load again, delete the item, release. The add turns into an update once the library
  // has a failure on record.
  const struct {
    const char* name;
    std::function<void()> operation;
    const char* log;
  } steps[] = {
      {"status of a library without an item", [&] { gate.currentStatus(library); }, "[l]"},
      {"proof of persistence", [&] { gate.provePersistenceAvailable(library); }, "[lald]"},
      {"a first attempt", [&] { permit = gate.beginAttempt(library).permit(); }, "[la]"},
      {"its failure", [&] { gate.completeAttempt(*permit, Outcome::failed); }, "[lu]"},
      {"another attempt", [&] { permit = gate.beginAttempt(library).permit(); }, "[lu]"},
      {"another gate counting it as dead", [&] { other.currentStatus(library); }, "[lu]"},
      {"its stale completion",
       [&] {
         // The gate still remembers its permit, so it takes the turn and loads, and then finds
         // that the other gate has cleared the mark. Hence a load and no write.
         EXPECT_THAT([&] { gate.completeAttempt(*permit, Outcome::failed); },
                     Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
       },
       "[l]"},
      {"a success",
       [&] { other.completeAttempt(other.beginAttempt(library).permit(), Outcome::succeeded); },
       "[lu][ld]"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.operation();
    // The whole string is compared, so a call before '[' or after ']' would fail as surely as a
    // missing one. Taking the log also empties it for the next step.
    EXPECT_EQ(logging->takeLog(), step.log);
  }
}

TEST_F(AttemptGateTest, LibrariesAreCountedApart) {
  const auto gate = makeGate();
  failTimes(*gate, 6);
  // Another library has its own account, so it starts without failures and gets a second item.
  const VorlakenLibraryDomainIdentifier other(sequentialBytes(0x90, 16));
  EXPECT_EQ(gate->beginAttempt(other).kind(), Decision::Kind::permitted);
  EXPECT_EQ(keychain->itemCount(), 2u);
}

TEST(AttemptGateSystemClock, SamplesTheWallClockTheBootClockAndTheBootIdentifier) {
  const auto first = Gate::systemTimeSample();
  // Gives the continuous clock a known minimum to advance between the samples.
  std::this_thread::sleep_for(milliseconds(5));
  const auto second = Gate::systemTimeSample();
  const auto wallNow =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Both values are read moments apart. The allowance of a minute is for slow runs and small clock
  // adjustments.
  EXPECT_NEAR(static_cast<double>(second.wallClockMilliseconds), static_cast<double>(wallNow),
              60'000.0);
  // Rounding down to whole milliseconds cannot lose any of the 5, since both readings are rounded
  // the same way.
  EXPECT_GE(second.continuousMilliseconds, first.continuousMilliseconds + 5);
  EXPECT_EQ(first.bootSessionIdentifier, second.bootSessionIdentifier);
  EXPECT_THAT(first.bootSessionIdentifier,
              testing::MatchesRegex("linux-boottime-v1:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                    "[0-9a-f]{4}-[0-9a-f]{12}"));
  std::ifstream bootIdentifier("/proc/sys/kernel/random/boot_id");
  std::string line;
  // getline drops the line feed that the gate also strips.
  std::getline(bootIdentifier, line);
  EXPECT_EQ(first.bootSessionIdentifier, "linux-boottime-v1:" + line);
}

TEST(AttemptGateSchedule, MillisecondsMatchThePolicy) {
  // Counts on both sides of the steps in the schedule, such as 5 and 6.
  for (const std::uint64_t failures : {0u, 5u, 6u, 8u, 10u, 13u}) {
    EXPECT_EQ(Gate::delayMilliseconds(failures),
              static_cast<std::uint64_t>(
                  VorlakenAuthenticationDelayPolicy::delayAfterFailedAttempts(failures).count()));
  }
  // The loop compares the gate with the policy it calls; this fixes one value in absolute terms,
  // which also shows that the unit is milliseconds.
  EXPECT_EQ(Gate::delayMilliseconds(12), 120'000u);
}

// Threaded: ThreadSanitizer runs this once more (make tsan).
TEST(AttemptGateConcurrency, OneAttemptPerLibraryAtATime) {
  const auto keychain = std::make_shared<VorlakenLocalCredentialInMemoryKeychainClient>();
  std::atomic<std::uint8_t> drawn = 0;
  Gate gate(
      keychain,
      [] {
        // The clock stands still, which does no harm because each permitted attempt succeeds and
        // no delay arises.
        return Sample{1'700'000'000'000, 5'000'000, "boot-a"};
      },
      [&] { return sequentialBytes(static_cast<std::uint8_t>(++drawn * 16), 16); });
  const VorlakenLibraryDomainIdentifier library(sequentialBytes(0x10, 16));
  std::atomic<int> holders = 0;
  std::atomic<int> mostAtOnce = 0;
  std::atomic<int> permits = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        const Decision decision = gate.beginAttempt(library);
        if (decision.kind() != Decision::Kind::permitted) {
          // With no failures there is nothing to wait for, so the one possible refusal is that
          // another thread holds the permit.
          EXPECT_EQ(decision, Decision::attemptInProgress());
          continue;
        }
        ++permits;
        // Counts the threads holding a permit and raises the maximum if this is a new one. A
        // failed exchange reloads `seen`, so the loop ends when the maximum is written or another
        // thread has stored one at least as high.
        const int now = ++holders;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        // Given up before completing, because another thread may be permitted as soon as the
        // completion is recorded and would then be counted beside this one.
        --holders;
        EXPECT_EQ(gate.completeAttempt(decision.permit(), Outcome::succeeded), Status::ready());
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mostAtOnce.load(), 1);
  EXPECT_GE(permits.load(), 1);
  // Each permitted attempt ended in success, and each success deleted the item.
  EXPECT_EQ(keychain->itemCount(), 0u);
}

// Gates in processes of their own, on one library in the throwaway Secret Service of
// scripts/run-secret-service-tests.sh (skipped anywhere else). Each process is this test program
// again, running SecretServiceAttemptGateProcess with its task; it reports its progress one
// letter at a time: 'r' ready to be released, 'p' permitted, 'h' held before a write; then how it
// ended: 'f' its guess recorded as failed, 's' its permit stale (another gate had counted the
// pending attempt as a failure already), 'w' waiting, 'i' attempt in progress, 'e' an error.
constexpr const char* gateTaskVariable = "VORLAKEN_ATTEMPT_GATE_TASK";
// Letters that end a gate process's report. 'r', 'p' and 'h' are left out, as more follows them.
constexpr std::string_view gateEndings = "fswie";

// The clock of every gate process: it stands still, so that a delay, once imposed, stays.
Sample standingClock() { return Sample{1'700'000'000'000, 5'000'000, "boot-a"}; }

// The system keychain, which holds the next write it is told to until the process is resumed:
// a gate between its load and its write.
class WriteHoldingKeychain final : public VorlakenLocalCredentialKeychainClient {
 public:
  // Uses the test schema, as the fixture of the parent does, so that both sides see the same
  // items.
  WriteHoldingKeychain()
      : store_(std::make_shared<VorlakenLocalCredentialSystemKeychainClient>(
            testkit::testSchemaName,
            std::make_shared<VorlakenUnavailableBiometricPolicyEvaluator>())) {}

  // Applies to a single add, update or delete, whichever comes next.
  void holdNextWrite() { holdNextWrite_ = true; }

  std::unique_ptr<VorlakenKeychainItemTurn> takeItemTurn(std::string_view service,
                                                         std::string_view account) override {
    return store_->takeItemTurn(service, account);
  }
  std::optional<SecretBytes> load(std::string_view service, std::string_view account,
                                  const VorlakenLocalCredentialAuthentication& how) override {
    return store_->load(service, account, how);
  }
  void add(std::span<const std::uint8_t> bytes, std::string_view service, std::string_view account,
           VorlakenLocalCredentialKeyProtection protection) override {
    holdIfTold();
    store_->add(bytes, service, account, protection);
  }
  void update(std::span<const std::uint8_t> bytes, std::string_view service,
              std::string_view account) override {
    holdIfTold();
    store_->update(bytes, service, account);
  }
  void deleteItem(std::string_view service, std::string_view account) override {
    holdIfTold();
    store_->deleteItem(service, account);
  }

 private:
  void holdIfTold() {
    // The flag is cleared before the pause, so the writes after it go through.
    if (std::exchange(holdNextWrite_, false)) {
      // Reported first, since the parent waits for this letter before it starts the others. The
      // gate calls this from inside its turn of the item, so the turn stays taken during the
      // pause.
      testkit::TestProgramProcess::report('h');
      testkit::TestProgramProcess::awaitResume();
    }
  }

  std::shared_ptr<VorlakenLocalCredentialSystemKeychainClient> store_;
  bool holdNextWrite_ = false;  // one thread only
};

// A gate process's side: "guess <library>" waits to be released, then makes one attempt and
// fails it; "held <library>" makes one attempt and fails it, held between the load and the
// write of that failure.
TEST(SecretServiceAttemptGateProcess, RunsItsTask) {
  // In an ordinary run of the test program the variable is not set and this test skips itself.
  const char* task = std::getenv(gateTaskVariable);
  if (task == nullptr || !testkit::throwawaySecretServiceRunning()) {
    GTEST_SKIP() << "runs only in a gate process of SecretServiceAttemptGate";
  }
  using testkit::TestProgramProcess;
  std::istringstream fields(task);
  std::string role;
  std::string libraryHex;
  // The task is two words separated by a space: the role and the library identifier in
  // hexadecimal.
  fields >> role >> libraryHex;
  const VorlakenLibraryDomainIdentifier library(testkit::fromHex(libraryHex));
  const auto keychain = std::make_shared<WriteHoldingKeychain>();
  Gate gate(keychain, &standingClock, [] { return VorlakenSecureRandom::bytes(16); });
  try {
    if (role == "guess") {
      // Reporting and then pausing lets the parent collect all processes at the same point before
      // it releases them.
      TestProgramProcess::report('r');
      TestProgramProcess::awaitResume();
    }
    const Decision decision = gate.beginAttempt(library);
    switch (decision.kind()) {
      case Decision::Kind::permitted:
        // Sent before the attempt is completed, so the parent counts a permission even if the
        // permit turns out to be stale afterwards.
        TestProgramProcess::report('p');
        if (role == "held") {
          // Set after the begin call, so the write of the pending mark goes through and the next
          // write, that of the failure, is the one held.
          keychain->holdNextWrite();
        }
        try {
          gate.completeAttempt(decision.permit(), Outcome::failed);
          TestProgramProcess::report('f');
        } catch (const Error& error) {
          // A stale permit is an expected end: another process looked between begin and complete
          // and counted this attempt already.
          TestProgramProcess::report(error == Error(ErrorCode::staleAttemptPermit) ? 's' : 'e');
        }
        break;
      case Decision::Kind::waiting:
        TestProgramProcess::report('w');
        break;
      case Decision::Kind::attemptInProgress:
        TestProgramProcess::report('i');
        break;
    }
  } catch (...) {
    TestProgramProcess::report('e');
  }
}

// Whether process `pid` waits for a file lock that another process holds: /proc/locks lists
// each waiter after "->".
bool waitsForAFileLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number;
    std::string arrow;
    std::string kind;
    std::string advisory;
    std::string mode;
    pid_t owner = 0;
    // A waiter's line reads like "1: -> FLOCK ADVISORY WRITE 4321 ...", so the sixth field is its
    // process. A holder's line has no arrow, which shifts its fields by one, and the arrow test
    // drops it.
    if (fields >> number >> arrow >> kind >> advisory >> mode >> owner && arrow == "->" &&
        owner == pid) {
      return true;
    }
  }
  return false;
}

// The parent's side: it starts gate processes on one library and reads the item they leave behind.
class SecretServiceAttemptGate : public testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::throwawaySecretServiceRunning()) {
      GTEST_SKIP() << "needs the throwaway Secret Service of scripts/run-secret-service-tests.sh";
    }
  }

  std::unique_ptr<testkit::TestProgramProcess> start(const std::string& role) {
    // Names the single test that the child has to run and passes the task through the variable it
    // reads.
    return std::make_unique<testkit::TestProgramProcess>(
        "SecretServiceAttemptGateProcess.RunsItsTask", gateTaskVariable,
        role + " " + lowercaseHex(library.bytes()));
  }

  // Starts `count` guessing processes and releases them together once all are ready.
  std::vector<std::unique_ptr<testkit::TestProgramProcess>> releaseGuesses(int count) {
    std::vector<std::unique_ptr<testkit::TestProgramProcess>> processes;
    for (int i = 0; i < count; ++i) {
      processes.push_back(start("guess"));
    }
    for (const auto& process : processes) {
      // Each process must have reached its pause before any is resumed, or the early ones would be
      // finished before the late ones start.
      EXPECT_EQ(process->waitForAnyOf("r"), "r");
    }
    for (const auto& process : processes) {
      process->resume();
    }
    return processes;
  }

  // How many of the processes were permitted; each must have ended in one of gateEndings
  // without an error.
  static int permittedAmong(
      const std::vector<std::unique_ptr<testkit::TestProgramProcess>>& processes) {
    int permitted = 0;
    for (const auto& process : processes) {
      const std::string progress = process->waitForAnyOf(gateEndings);
      EXPECT_NE(progress.find_first_of(gateEndings), std::string::npos) << progress;
      EXPECT_EQ(progress.find('e'), std::string::npos) << progress;
      // Counts the letter 'p', so a process whose attempt was counted by another one is included.
      permitted += static_cast<int>(std::count(progress.begin(), progress.end(), 'p'));
    }
    return permitted;
  }

  std::optional<Record> stored() { return storedRecord(*keychain, account); }

  // A fresh random library for each test, so items left by an earlier run do not count.
  const VorlakenLibraryDomainIdentifier library{VorlakenSecureRandom::bytes(16)};
  const std::string account = VorlakenLocalKeychainAccount::library(library);
  const std::shared_ptr<VorlakenLocalCredentialSystemKeychainClient> keychain =
      std::make_shared<VorlakenLocalCredentialSystemKeychainClient>(
          testkit::testSchemaName, std::make_shared<VorlakenUnavailableBiometricPolicyEvaluator>());
};

// Five failures leave one guess before the first delay. Processes released together at that
// count get one guess between them, and the count grows by it.
TEST_F(SecretServiceAttemptGate, ProcessesReleasedTogetherShareTheOneGuessLeft) {
  // Planted directly in the keychain, with the anchors of the standing clock, so the processes
  // find a record that fits their own samples.
  Record fiveFailures;
  fiveFailures.failedAttemptCount = 5;
  // Zero for five failures, so the first process to take the turn is permitted at once.
  fiveFailures.delayMilliseconds = Gate::delayMilliseconds(5);
  const Sample clock = standingClock();
  fiveFailures.wallAnchorMilliseconds = clock.wallClockMilliseconds;
  fiveFailures.continuousAnchorMilliseconds = clock.continuousMilliseconds;
  fiveFailures.bootSessionIdentifier = clock.bootSessionIdentifier;
  keychain->add(VorlakenLocalAttemptRecordV1Codec::encode(fiveFailures),
                Configuration::keychainService, account,
                VorlakenLocalCredentialKeyProtection::afterFirstUnlockThisDeviceOnly);

  const auto processes = releaseGuesses(8);
  // Whoever comes second finds either the sixth failure recorded or the mark still pending, which
  // it counts as the sixth itself. Both ways the delay is then 5 000 ms on a clock that stands
  // still, so nobody else is permitted.
  EXPECT_EQ(permittedAmong(processes), 1);
  const auto record = stored();
  ASSERT_TRUE(record);
  // Six and not seven: if another process counted the pending attempt, its owner's completion was
  // refused as stale.
  EXPECT_EQ(record->failedAttemptCount, 6u);
  EXPECT_FALSE(record->pendingAttemptIdentifier);
  // The item lives in a service outside this process, so the test removes it itself.
  keychain->deleteItem(Configuration::keychainService, account);
}

// One process has loaded the record to count its failure and is held before it writes, while
// others come to make guesses of their own: they wait until it has written, every guess is
// counted, and no count goes back.
TEST_F(SecretServiceAttemptGate, AProcessHeldBeforeItsWriteTakesNoCountBack) {
  const auto held = start("held");
  // Permitted, then held: from here on the process has loaded its record and keeps the item's turn
  // without having written.
  EXPECT_EQ(held->waitForAnyOf("he"), "ph");
  const auto others = releaseGuesses(3);
  // Until each has either made its guess or waits for the held process's turn of the item.
  const auto end = std::chrono::steady_clock::now() + testkit::TestProgramProcess::deadline;
  for (const auto& other : others) {
    // Finding the process in the list of lock waiters shows that it is blocked at the item's turn
    // and is not merely slow to start.
    while (!other->readProgress(/*milliseconds=*/20) && !waitsForAFileLock(other->pid())) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "neither ended nor waiting: " << other->progress();
        break;
      }
    }
  }
  held->resume();
  // Its failure was recorded and not refused as stale, so nobody touched the item between its load
  // and its write.
  EXPECT_EQ(held->waitForAnyOf(gateEndings), "phf");
  EXPECT_EQ(permittedAmong(others), 3) << "fewer than six failures impose no delay";
  const auto record = stored();
  ASSERT_TRUE(record);
  // One for the held process and one for each of the three others, whether its owner recorded the
  // failure or another process counted it while pending. A write based on an outdated load would
  // have left fewer.
  EXPECT_EQ(record->failedAttemptCount, 4u) << "the held failure and every other guess";
  EXPECT_FALSE(record->pendingAttemptIdentifier);
  keychain->deleteItem(Configuration::keychainService, account);
}

}  // namespace
}  // namespace vorlaken
