#include "VorlakenKeyManagement/local_authentication_attempt_gate.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenKeyManagement/local_credential_policy.h"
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

class AttemptGateTest : public testing::Test {
 protected:
  // A gate over this test's keychain, clocks and identifiers; each call is another instance, as
  // after a restart of the process.
  std::unique_ptr<Gate> makeGate() {
    return std::make_unique<Gate>(
        client, [this] { return now; },
        [this] {
          ++identifiersDrawn;
          return sequentialBytes(static_cast<std::uint8_t>(identifiersDrawn * 16),
                                 identifierLength);
        });
  }

  void advance(std::uint64_t ms) {
    now.wallClockMilliseconds += ms;
    now.continuousMilliseconds += ms;
  }

  std::optional<Record> stored() {
    const auto bytes = keychain->load(Configuration::keychainService, account,
                                      VorlakenLocalCredentialAuthentication::none());
    if (!bytes) {
      return std::nullopt;
    }
    return VorlakenLocalAttemptRecordV1Codec::decode(*bytes);
  }

  void store(const std::vector<std::uint8_t>& bytes) {
    if (stored()) {
      keychain->update(bytes, Configuration::keychainService, account);
    } else {
      keychain->add(bytes, Configuration::keychainService, account,
                    VorlakenLocalCredentialKeyProtection::afterFirstUnlockThisDeviceOnly);
    }
  }

  VorlakenLocalAuthenticationAttemptPermit permitted(Gate& gate) {
    const Decision decision = gate.beginAttempt(library);
    EXPECT_EQ(decision.kind(), Decision::Kind::permitted);
    return decision.permit();
  }

  Status failOnce(Gate& gate) { return gate.completeAttempt(permitted(gate), Outcome::failed); }

  // `count` failures, each made after the previous delay has passed on both clocks.
  void failTimes(Gate& gate, int count) {
    for (int i = 0; i < count; ++i) {
      const Status status = failOnce(gate);
      advance(static_cast<std::uint64_t>(status.wait().remaining.count()));
    }
  }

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
  EXPECT_EQ(record->failedAttemptCount, 0u);
  EXPECT_EQ(
      record->pendingAttemptIdentifier,
      std::vector<std::uint8_t>(permit.attemptIdentifier.begin(), permit.attemptIdentifier.end()));
  EXPECT_EQ(record->bootSessionIdentifier, "boot-a");
  EXPECT_EQ(keychain->protectionOf(Configuration::keychainService, account),
            VorlakenLocalCredentialKeyProtection::afterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(gate->currentStatus(library), Status::attemptInProgress());
  EXPECT_EQ(gate->beginAttempt(library), Decision::attemptInProgress());
  EXPECT_EQ(gate->completeAttempt(permit, Outcome::succeeded), Status::ready());
  EXPECT_FALSE(stored());
}

TEST_F(AttemptGateTest, DelaysFollowTheScheduleFromTheSixthFailure) {
  const auto gate = makeGate();
  const std::int64_t expected[] = {0,      0,      0,       0,       0,       5'000,   5'000,
                                   30'000, 30'000, 120'000, 120'000, 120'000, 900'000, 900'000};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    const Status status = failOnce(*gate);
    EXPECT_EQ(status, expected[i] == 0 ? Status::ready() : waiting(expected[i]));
    EXPECT_EQ(stored()->failedAttemptCount, i + 1);
    EXPECT_EQ(gate->currentStatus(library), status);
    advance(static_cast<std::uint64_t>(expected[i]));
  }
  // A success starts the count again.
  EXPECT_EQ(gate->completeAttempt(permitted(*gate), Outcome::succeeded), Status::ready());
  EXPECT_EQ(failOnce(*gate), Status::ready());
}

TEST_F(AttemptGateTest, WaitingWritesNothing) {
  const auto gate = makeGate();
  failTimes(*gate, 5);
  EXPECT_EQ(failOnce(*gate), waiting(5'000));
  const auto before = stored();
  advance(2'000);
  EXPECT_EQ(gate->beginAttempt(library), Decision::waiting({milliseconds(3'000)}));
  EXPECT_EQ(gate->currentStatus(library), waiting(3'000));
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
    bool reanchored;
  };
  const Case cases[] = {
      {"both clocks forward 10 s",
       [](Sample& s) {
         s.wallClockMilliseconds += 10'000;
         s.continuousMilliseconds += 10'000;
       },
       waiting(20'000), false},
      {"wall clock an hour ahead",
       [](Sample& s) {
         s.wallClockMilliseconds += 3'600'000;
         s.continuousMilliseconds += 1'000;
       },
       waiting(29'000), false},
      {"wall clock held still while the monotonic clock runs an hour",
       [](Sample& s) { s.continuousMilliseconds += 3'600'000; }, waiting(30'000), false},
      {"wall clock set back before the anchor",
       [](Sample& s) {
         s.wallClockMilliseconds -= 1;
         s.continuousMilliseconds += 10'000;
       },
       waiting(30'000), true},
      {"monotonic clock running backwards",
       [](Sample& s) {
         s.wallClockMilliseconds += 10'000;
         s.continuousMilliseconds -= 1;
       },
       waiting(30'000), true},
      {"another boot: the monotonic clock starts again",
       [](Sample& s) {
         s.wallClockMilliseconds += 60'000;
         s.continuousMilliseconds = 500;
         s.bootSessionIdentifier = "boot-b";
       },
       waiting(30'000), true},
      {"another clock domain with a later monotonic reading",
       [](Sample& s) {
         s.wallClockMilliseconds += 60'000;
         s.continuousMilliseconds += 60'000;
         s.bootSessionIdentifier = "boot-b";
       },
       waiting(30'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = std::make_shared<VorlakenLocalCredentialInMemoryKeychainClient>();
    client = std::make_shared<testing::NiceMock<testkit::MockKeychainClient>>(keychain);
    now = Sample{1'700'000'000'000, 5'000'000, "boot-a"};
    const auto gate = makeGate();
    failTimes(*gate, 7);
    ASSERT_EQ(failOnce(*gate), waiting(30'000));
    const Record before = *stored();
    c.change(now);
    EXPECT_EQ(gate->currentStatus(library), c.expected);
    const Record after = *stored();
    if (c.reanchored) {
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
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(AttemptGateTest, AnAttemptNeverCompletedCountsAsAFailure) {
  const auto first = makeGate();
  failTimes(*first, 4);
  const auto abandoned = permitted(*first);
  // The process ends here; a new one finds the attempt pending and counts it.
  const auto second = makeGate();
  EXPECT_EQ(second->currentStatus(library), Status::ready());
  EXPECT_EQ(stored()->failedAttemptCount, 5u);
  EXPECT_FALSE(stored()->pendingAttemptIdentifier);
  const auto again = permitted(*second);
  const auto third = makeGate();
  EXPECT_EQ(third->beginAttempt(library), Decision::waiting({milliseconds(5'000)}));
  EXPECT_EQ(stored()->failedAttemptCount, 6u);
  // The earlier gates' permits name attempts the item no longer holds.
  EXPECT_THAT([&] { first->completeAttempt(abandoned, Outcome::succeeded); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_THAT([&] { second->completeAttempt(again, Outcome::succeeded); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_EQ(stored()->failedAttemptCount, 6u);
}

TEST_F(AttemptGateTest, StalePermits) {
  const auto gate = makeGate();
  const auto other = makeGate();
  const auto permit = permitted(*gate);
  EXPECT_THAT([&] { other->completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_EQ(gate->completeAttempt(permit, Outcome::failed), Status::ready());
  EXPECT_THAT([&] { gate->completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_EQ(stored()->failedAttemptCount, 1u);

  // Removed from outside between begin and complete.
  const auto removed = permitted(*gate);
  keychain->deleteItem(Configuration::keychainService, account);
  EXPECT_THAT([&] { gate->completeAttempt(removed, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_FALSE(stored());
}

TEST_F(AttemptGateTest, AnAttemptWithoutAVerdictChangesNoCount) {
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
    advance(1'000);
    EXPECT_EQ(gate->completeAttempt(permit, outcome), Status::ready());
    EXPECT_EQ(stored(), before) << "count, delay and anchors stay";
  }
}

TEST_F(AttemptGateTest, AnIdentifierOfTheWrongLengthWritesNothing) {
  identifierLength = 8;
  const auto gate = makeGate();
  EXPECT_THAT([&] { gate->beginAttempt(library); },
              Throws<Error>(Eq(Error::randomIdentifierHasWrongByteCount(16, 8))));
  EXPECT_FALSE(stored());
  EXPECT_EQ(gate->currentStatus(library), Status::ready());
}

TEST_F(AttemptGateTest, ACorruptItemBlocksTheLibrary) {
  const auto gate = makeGate();
  const auto permit = permitted(*gate);
  store({0xA0});
  const Error invalid(ErrorCode::invalidPersistedState);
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
    EXPECT_CALL(*client, load(_, _, _)).WillOnce(testing::Throw(c.refusal));
    EXPECT_THAT([&] { gate->currentStatus(library); }, Throws<Error>(Eq(c.expected)));
  }
  // Errors that are not the client's pass unchanged.
  EXPECT_CALL(*client, load(_, _, _)).WillOnce(testing::Throw(std::bad_alloc()));
  EXPECT_THROW(gate->currentStatus(library), std::bad_alloc);
}

TEST_F(AttemptGateTest, AnItemThatVanishesUnderAnUpdateIsAConcurrentChange) {
  const auto gate = makeGate();
  const auto permit = permitted(*gate);
  EXPECT_CALL(*client, update(_, _, _))
      .WillOnce(testing::Throw(ClientError(ClientErrorCode::itemNotFound)))
      .WillRepeatedly(testing::DoDefault());
  EXPECT_THAT([&] { gate->completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::concurrentStateMutation))));
  // Left pending: the next look counts it as the failure it was.
  EXPECT_EQ(gate->currentStatus(library), Status::ready());
  EXPECT_EQ(stored()->failedAttemptCount, 1u);
}

TEST_F(AttemptGateTest, AFailingSourceEndsTheOperation) {
  bool clockFails = false;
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
  EXPECT_THAT([&] { gate.completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error::bootSessionUnavailable(7))));
  clockFails = false;
  EXPECT_THAT([&] { gate.completeAttempt(permit, Outcome::failed); },
              Throws<Error>(Eq(Error(ErrorCode::staleAttemptPermit))));
  EXPECT_EQ(gate.currentStatus(library), Status::ready());
  EXPECT_EQ(stored()->failedAttemptCount, 1u);
}

TEST_F(AttemptGateTest, ProvingPersistenceLeavesNoTrace) {
  const auto gate = makeGate();
  EXPECT_NO_THROW(gate->provePersistenceAvailable(library));
  EXPECT_FALSE(stored());

  const auto permit = permitted(*gate);
  EXPECT_THAT([&] { gate->provePersistenceAvailable(library); },
              Throws<Error>(Eq(Error(ErrorCode::concurrentStateMutation))));
  gate->completeAttempt(permit, Outcome::failed);
  failTimes(*gate, 4);
  EXPECT_EQ(failOnce(*gate), waiting(5'000));
  const Record waitingRecord = *stored();
  EXPECT_THAT([&] { gate->provePersistenceAvailable(library); },
              Throws<Error>(Eq(Error(ErrorCode::concurrentStateMutation))));
  EXPECT_EQ(stored(), waitingRecord);
  advance(5'000);
  EXPECT_NO_THROW(gate->provePersistenceAvailable(library));
  EXPECT_EQ(stored()->failedAttemptCount, 6u);
  EXPECT_FALSE(stored()->pendingAttemptIdentifier);
}

TEST_F(AttemptGateTest, LibrariesAreCountedApart) {
  const auto gate = makeGate();
  failTimes(*gate, 6);
  const VorlakenLibraryDomainIdentifier other(sequentialBytes(0x90, 16));
  EXPECT_EQ(gate->beginAttempt(other).kind(), Decision::Kind::permitted);
  EXPECT_EQ(keychain->itemCount(), 2u);
}

TEST(AttemptGateSystemClock, SamplesTheWallClockTheBootClockAndTheBootIdentifier) {
  const auto first = Gate::systemTimeSample();
  std::this_thread::sleep_for(milliseconds(5));
  const auto second = Gate::systemTimeSample();
  const auto wallNow =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(second.wallClockMilliseconds), static_cast<double>(wallNow),
              60'000.0);
  EXPECT_GE(second.continuousMilliseconds, first.continuousMilliseconds + 5);
  EXPECT_EQ(first.bootSessionIdentifier, second.bootSessionIdentifier);
  EXPECT_THAT(first.bootSessionIdentifier,
              testing::MatchesRegex("linux-boottime-v1:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                    "[0-9a-f]{4}-[0-9a-f]{12}"));
  std::ifstream bootIdentifier("/proc/sys/kernel/random/boot_id");
  std::string line;
  std::getline(bootIdentifier, line);
  EXPECT_EQ(first.bootSessionIdentifier, "linux-boottime-v1:" + line);
}

TEST(AttemptGateSchedule, MillisecondsMatchThePolicy) {
  for (const std::uint64_t failures : {0u, 5u, 6u, 8u, 10u, 13u}) {
    EXPECT_EQ(Gate::delayMilliseconds(failures),
              static_cast<std::uint64_t>(
                  VorlakenAuthenticationDelayPolicy::delayAfterFailedAttempts(failures).count()));
  }
  EXPECT_EQ(Gate::delayMilliseconds(12), 120'000u);
}

// Threaded: ThreadSanitizer runs this once more (make tsan).
TEST(AttemptGateConcurrency, OneAttemptPerLibraryAtATime) {
  const auto keychain = std::make_shared<VorlakenLocalCredentialInMemoryKeychainClient>();
  std::atomic<std::uint8_t> drawn = 0;
  Gate gate(
      keychain,
      [] {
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
          EXPECT_EQ(decision, Decision::attemptInProgress());
          continue;
        }
        ++permits;
        const int now = ++holders;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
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
  EXPECT_EQ(keychain->itemCount(), 0u);
}

}  // namespace
}  // namespace vorlaken
