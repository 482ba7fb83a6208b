// Rotations that end the process part-way, and rotations that race in separate processes and
// threads. Each child process runs one rotation and ends with _exit (or is killed); the parent
// reopens the store and checks exactly what is on disk.

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>

#include "key_envelope_rotation_test_support.h"
#include <sys/wait.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using namespace rotationtest;  // NOLINT(google-build-using-namespace)
using testkit::TemporaryDirectory;

// Exit statuses of the children.
constexpr int exitedAtFaultPoint = 42;
constexpr int rotated = 0;
constexpr int expectationMismatch = 1;
constexpr int forkDetected = 2;
constexpr int otherFailure = 3;

int exitStatusOf(const std::function<void()>& rotation) {
  try {
    rotation();
    return rotated;
  } catch (const Error& error) {
    if (error == Error::activeExpectationMismatch()) {
      return expectationMismatch;
    }
    if (error == Error::forkDetected()) {
      return forkDetected;
    }
  } catch (...) {
  }
  return otherFailure;
}

// Runs `body` in a child process, which ends with _exit and never returns into the test.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = otherFailure;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(descriptors_.data()), 0); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    ::close(descriptors_[0]);
    ::close(descriptors_[1]);
  }
  void signal(std::size_t count = 1) const {
    for (std::size_t i = 0; i < count; ++i) {
      while (::write(descriptors_[1], "x", 1) != 1 && errno == EINTR) {
      }
    }
  }
  void await(std::size_t count = 1) const {
    char byte = 0;
    for (std::size_t i = 0; i < count; ++i) {
      while (::read(descriptors_[0], &byte, 1) != 1 && errno == EINTR) {
      }
    }
  }

 private:
  std::array<int, 2> descriptors_{};
};

class RotationStoreCrash : public testing::Test {
 protected:
  void SetUp() override {
    const Store store = makeStore(root_);
    rotate(store, std::nullopt, identifier(0xC1), envelope(1));
    firstPointer_ = testkit::readFile(root_ / "active-pointer.cbor");
  }

  // What a reopened store must find after a rotation from generation 1 to the candidate C2 (with
  // activation 02) stopped: `activated` once its activation file was in place, `switched` once
  // the pointer was replaced too.
  void expectStoppedRotation(bool activated, bool switched) {
    const Store store = makeStore(root_, sequentialIdentifiers(0x03));
    const Active first{identifier(0x01), identifier(0xC1), 1};
    const Active second{identifier(0x02), identifier(0xC2), 2};
    EXPECT_EQ(store.status(), Status::active(activated ? second : first));
    EXPECT_EQ(namesIn(store.envelopeDirectoryURL()),
              (std::vector<std::string>{fileName(identifier(0xC1)), fileName(identifier(0xC2))}));
    std::vector<std::string> activations{fileName(identifier(0x01))};
    if (activated) {
      activations.push_back(fileName(identifier(0x02)));
    }
    EXPECT_EQ(namesIn(store.activationDirectoryURL()), activations);
    EXPECT_EQ(testkit::readFile(store.activePointerURL()),
              switched
                  ? testkit::readFile(store.activationDirectoryURL() / fileName(identifier(0x02)))
                  : firstPointer_);
    EXPECT_TRUE(namesIn(store.temporaryDirectoryURL()).empty());
    EXPECT_TRUE(namesIn(store.retirementDirectoryURL()).empty());

    // Nothing is left locked, and the store carries on from the tip it reports.
    const Active tip = activated ? second : first;
    const auto next = rotate(store, tip.activationIdentifier, identifier(0xC3), envelope(3));
    EXPECT_EQ(next.active, (Active{identifier(0x03), identifier(0xC3), tip.generation + 1}));
    EXPECT_EQ(store.reconcilePointer(), Status::active(next.active));
  }

  TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "store";
  Bytes firstPointer_;
};

struct StoppedRotation {
  FaultPoint point;
  bool activated;
  bool switched;
};

class RotationStoreCrashAtFaultPoint : public RotationStoreCrash,
                                       public testing::WithParamInterface<StoppedRotation> {};

TEST_P(RotationStoreCrashAtFaultPoint, LeavesTheStateOfThatPoint) {
  const StoppedRotation c = GetParam();
  const pid_t child = spawn([&] {
    const Store store = makeStore(root_, sequentialIdentifiers(0x02));
    Internal::rotate(
        store, expecting(identifier(0x01)), identifier(0xC2), envelope(2),
        [&](FaultPoint point) {
          if (point == c.point) {
            ::_exit(exitedAtFaultPoint);
          }
        },
        acceptEnvelope);
    return rotated;
  });
  const int status = waitFor(child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), exitedAtFaultPoint);
  expectStoppedRotation(c.activated, c.switched);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFaultPoint, RotationStoreCrashAtFaultPoint,
    testing::Values(StoppedRotation{FaultPoint::afterCandidatePublished, false, false},
                    StoppedRotation{FaultPoint::afterCandidateReadBack, false, false},
                    StoppedRotation{FaultPoint::afterEnvelopeVerified, false, false},
                    StoppedRotation{FaultPoint::afterActivationPublished, true, false},
                    StoppedRotation{FaultPoint::afterPointerSwitched, true, true}),
    [](const testing::TestParamInfo<StoppedRotation>& parameter) {
      return std::string(rawValue(parameter.param.point));
    });

TEST_F(RotationStoreCrash, AProcessKilledWhileHoldingTheLockLeavesAUsableStore) {
  const Pipe reached;
  const pid_t child = spawn([&] {
    const Store store = makeStore(root_, sequentialIdentifiers(0x02));
    Internal::rotate(
        store, expecting(identifier(0x01)), identifier(0xC2), envelope(2),
        [&](FaultPoint point) {
          if (point == FaultPoint::afterActivationPublished) {
            reached.signal();
            for (;;) {
              ::pause();
            }
          }
        },
        acceptEnvelope);
    return rotated;
  });
  reached.await();
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  const int status = waitFor(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  expectStoppedRotation(/*activated=*/true, /*switched=*/false);
}

// Both rotations are released at the same moment, past their verification, so both reach the
// tip check together. The lock lets exactly one through; the other finds the tip moved.
TEST_F(RotationStoreCrash, TwoProcessesRotatingAtOnceNeverForkTheStore) {
  constexpr int rounds = 3;
  Bytes tip = identifier(0x01);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const Pipe ready;
    const Pipe go;
    std::array<pid_t, 2> children{};
    for (std::size_t k = 0; k < children.size(); ++k) {
      const Bytes candidate =
          identifier(static_cast<std::uint8_t>(0x10 + 2 * round + static_cast<int>(k)));
      children[k] = spawn([&] {
        const Store store(root_, defaultTarget, slotIdentifier);
        return exitStatusOf([&] {
          store.rotate(expecting(tip), candidate, envelope(static_cast<std::uint8_t>(round)),
                       [&](auto) {
                         ready.signal();
                         go.await();
                       });
        });
      });
    }
    ready.await(children.size());
    go.signal(children.size());
    std::array<int, 2> outcomes{};
    for (std::size_t k = 0; k < children.size(); ++k) {
      const int status = waitFor(children[k]);
      ASSERT_TRUE(WIFEXITED(status));
      outcomes[k] = WEXITSTATUS(status);
    }
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::array<int, 2>{rotated, expectationMismatch}));

    const Store store(root_, defaultTarget, slotIdentifier);
    const Status status = store.status();
    ASSERT_EQ(status.kind(), Status::Kind::active);
    EXPECT_EQ(status.activations().front().generation, static_cast<std::uint64_t>(round + 2));
    tip = status.activations().front().activationIdentifier;
  }
}

// Threads sharing one store exclude each other as processes do: every rotation either lands on
// the tip it expected or is told the tip moved, and the chain never forks.
TEST(RotationStoreThreads, ThreadsSharingAStoreNeverForkIt) {
  const TemporaryDirectory directory;
  const Store store(directory.path() / "store", defaultTarget, slotIdentifier);
  rotate(store, std::nullopt, identifier(0xC0), envelope(0));
  constexpr int threadCount = 3;
  constexpr int rotationsPerThread = 4;
  std::atomic<int> mismatches{0};
  std::atomic<int> otherFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rotationsPerThread; ++r) {
        const auto tip = store.status().activations().front().activationIdentifier;
        const Bytes candidate =
            identifier(static_cast<std::uint8_t>(0x10 + t), static_cast<std::uint8_t>(r));
        switch (exitStatusOf(
            [&] { store.rotate(expecting(tip), candidate, envelope(1), acceptEnvelope); })) {
          case rotated:
            break;
          case expectationMismatch:
            // The candidate stays as an orphan; the next attempt uses a fresh identifier.
            ++mismatches;
            break;
          default:
            ++otherFailures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(otherFailures.load(), 0);
  const Status status = store.status();
  ASSERT_EQ(status.kind(), Status::Kind::active);
  EXPECT_EQ(status.activations().front().generation,
            static_cast<std::uint64_t>(1 + threadCount * rotationsPerThread - mismatches.load()));
}

}  // namespace
}  // namespace vorlaken
