// Rotations that end the process part-way, and operations that race in separate processes and
// threads: rotations, readers beside a rotating and retiring writer, and creations of one root.
// A child process ends with _exit (or is killed); the parent reopens the store and checks exactly
// what is on disk.

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "key_envelope_rotation_test_support.h"
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Generous: the other side signals within milliseconds, but a busy machine under a sanitizer may
// be slow.
constexpr auto signalDeadline = std::chrono::seconds(120);

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(descriptors_.data()), 0); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void signal(std::size_t count = 1) const {
    for (std::size_t i = 0; i < count; ++i) {
      send('x');
    }
  }
  // Whether all `count` signals came in time.
  bool await(std::size_t count = 1) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (receive() == 0) {
        return false;
      }
    }
    return true;
  }
  void send(char byte) const {
    while (::write(descriptors_[1], &byte, 1) != 1 && errno == EINTR) {
    }
  }
  // The next byte, or 0 once every write end is closed or when none came before the deadline:
  // a side that failed before its signal (and whose process may still hold a write end, as the
  // waiting one does) makes the test fail rather than hang.
  char receive() const {
    const auto deadline = std::chrono::steady_clock::now() + signalDeadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no signal came through the pipe in time";
        return 0;
      }
      pollfd readable{descriptors_[0], POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char byte = 0;
      const ssize_t count = ::read(descriptors_[0], &byte, 1);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      return count == 1 ? byte : 0;
    }
  }
  void closeWriteEnd() { closeEnd(1); }
  // Whether every write end is closed, without waiting: the processes holding them have ended.
  bool writersGone() const {
    pollfd entry{descriptors_[0], POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
  }

 private:
  void closeEnd(std::size_t end) {
    if (descriptors_[end] >= 0) {
      ::close(descriptors_[end]);
      descriptors_[end] = -1;
    }
  }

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
  EXPECT_TRUE(reached.await());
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
    EXPECT_TRUE(ready.await(children.size()));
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

// What a rotation ended with, as a number a process can exit with: rotated, or 100 plus the code
// of the store's refusal, or 99 for anything else.
int rotationOutcome(const std::function<void()>& rotation) {
  try {
    rotation();
    return rotated;
  } catch (const Error& error) {
    return 100 + static_cast<int>(error.code());
  } catch (...) {
    return 99;
  }
}

int refusedWith(const Error& error) { return 100 + static_cast<int>(error.code()); }

// Runs `body` beside the test, in a thread of this process or in a process of its own, and gives
// back what it returned (a process exits with it).
class Beside {
 public:
  Beside(bool inProcess, const std::function<int()>& body) {
    if (inProcess) {
      process_ = spawn(body);
    } else {
      thread_ = std::thread([this, body] { result_ = body(); });
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  int finish() {
    if (process_ > 0) {
      const int status = waitFor(process_);
      process_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    thread_.join();
    return result_;
  }

 private:
  pid_t process_ = -1;
  std::thread thread_;
  int result_ = -1;  // written by the thread, read once it has been joined
};

struct Racer {
  const char* name;
  bool inProcess;
};

void PrintTo(const Racer& racer, std::ostream* out) { *out << racer.name; }

class RetirementBesideAHeldRotation : public testing::TestWithParam<Racer> {};

// A rotation is held inside its verification closure, where its candidate is an orphan to
// everyone else, while another hand retires every candidate but the active one, the held one's
// among them: completely, or stopping between the record and the deletion. Released, the
// rotation must activate nothing: the store reads whole and takes the next rotation.
TEST_P(RetirementBesideAHeldRotation, LeavesAStoreThatReadsAndRotates) {
  const struct {
    const char* name;
    bool deletionFails;
  } cases[] = {
      {"the retirements complete", false},
      {"the retirements stop before their deletions", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const fs::path root = directory.path() / "store";
    {
      const Store store = makeStore(root);
      rotate(store, std::nullopt, identifier(0xC1), envelope(1));
      rotate(store, identifier(0x01), identifier(0xC2), envelope(2));
      EXPECT_THROW(store.rotate(expecting(identifier(0x02)), identifier(0xC3), envelope(3),
                                [](auto) { throw std::runtime_error("refused"); }),
                   Error);
    }

    const Pipe held;
    const Pipe go;
    Beside rotation(GetParam().inProcess, [&] {
      const Store own(root, defaultTarget, slotIdentifier);
      return rotationOutcome([&] {
        own.rotate(expecting(identifier(0x02)), identifier(0xC4), envelope(4), [&](auto) {
          held.signal();
          go.await();
        });
      });
    });
    EXPECT_TRUE(held.await());

    const Store retirer =
        makeStore(root, sequentialIdentifiers(0x70),
                  c.deletionFails ? failingEnvelopeRemoval() : VorlakenSystemCalls::posix());
    std::vector<Bytes> retired;
    for (const std::string& name : namesIn(retirer.envelopeDirectoryURL())) {
      const Bytes candidate = decodeLowercaseHex(name.substr(0, 32)).value();
      if (candidate == identifier(0xC2)) {
        continue;
      }
      try {
        retirer.retire(retirer.authorizeRetirement(
            candidate, Evidence::portableRestoreTestedAtDestination, acceptEnvelope));
      } catch (const VorlakenFileSystemError& error) {
        EXPECT_TRUE(c.deletionFails) << error.what();
      }
      retired.push_back(candidate);
    }
    EXPECT_EQ(retired, (std::vector<Bytes>{identifier(0xC1), identifier(0xC3), identifier(0xC4)}));
    go.signal();
    EXPECT_EQ(rotation.finish(), refusedWith(Error::duplicateRecord()));

    const Store reader(root, defaultTarget, slotIdentifier);
    const Status second = Status::active({identifier(0x02), identifier(0xC2), 2});
    EXPECT_EQ(reader.status(), second);
    EXPECT_EQ(reader.activeEnvelope(), envelope(2));
    EXPECT_EQ(reader.reconcilePointer(), second);
    const auto next = rotate(reader, identifier(0x02), identifier(0xC5), envelope(5));
    EXPECT_EQ(next.active.generation, 3U);
    EXPECT_EQ(reader.activeEnvelope(), envelope(5));
  }
}

// The threads' variant runs under ThreadSanitizer too.
INSTANTIATE_TEST_SUITE_P(RotationStoreThreads, RetirementBesideAHeldRotation,
                         testing::Values(Racer{"Thread", false}),
                         [](const auto& parameter) { return std::string(parameter.param.name); });
INSTANTIATE_TEST_SUITE_P(RotationStoreProcesses, RetirementBesideAHeldRotation,
                         testing::Values(Racer{"Process", true}),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

// Each kind of failure a reader met while another writer worked on the store.
struct ReadReport {
  int reads = 0;
  int corrupt = 0;       // corruptGraph
  int fileSystem = 0;    // a file it had just seen was gone
  int otherErrors = 0;   // any other error
  int inconsistent = 0;  // not active, no envelope, or a generation older than one seen before
};

void expectNoFailures(const ReadReport& report) {
  EXPECT_GT(report.reads, 0);
  EXPECT_EQ(report.corrupt, 0);
  EXPECT_EQ(report.fileSystem, 0);
  EXPECT_EQ(report.otherErrors, 0);
  EXPECT_EQ(report.inconsistent, 0);
}

// Reads the store, status and active envelope in turn, for as long as `keepReading` says.
ReadReport readWhile(const Store& store, const std::function<bool()>& keepReading) {
  ReadReport report;
  std::uint64_t newestGeneration = 0;
  while (keepReading()) {
    try {
      if (report.reads % 2 == 0) {
        const Status status = store.status();
        if (status.kind() != Status::Kind::active ||
            status.activations().front().generation < newestGeneration) {
          ++report.inconsistent;
        } else {
          newestGeneration = status.activations().front().generation;
        }
      } else if (!store.activeEnvelope()) {
        ++report.inconsistent;
      }
    } catch (const Error& error) {
      ++(error == Error::corruptGraph() ? report.corrupt : report.otherErrors);
    } catch (const VorlakenFileSystemError&) {
      ++report.fileSystem;
    } catch (...) {
      ++report.otherErrors;
    }
    ++report.reads;
  }
  return report;
}

// Rotates `rounds` times from the tip, retiring each superseded candidate straight away, so that
// readers keep meeting retirements authorised by activations newer than the ones they listed.
void rotateAndRetire(const Store& store, std::size_t rounds) {
  Active tip = store.status().activations().front();
  for (std::size_t round = 1; round <= rounds; ++round) {
    const auto receipt = store.rotate(expecting(tip.activationIdentifier), numbered(0xCE, round),
                                      envelope(static_cast<std::uint8_t>(round)), acceptEnvelope);
    store.retire(store.authorizeRetirement(
        tip.candidateIdentifier, Evidence::portableRestoreTestedAtDestination, acceptEnvelope));
    tip = receipt.active;
  }
}

TEST_F(RotationStoreCrash, AReaderBesideAProcessThatRotatesAndRetiresSeesOneStateEveryTime) {
  constexpr std::size_t rounds = 40;
  // Only the writer keeps this pipe's write end: its end of file tells the reader to stop.
  Pipe writing;
  const pid_t writer = spawn([&] {
    rotateAndRetire(Store(root_, defaultTarget, slotIdentifier), rounds);
    return rotated;
  });
  writing.closeWriteEnd();
  const Store store(root_, defaultTarget, slotIdentifier);
  const ReadReport report = readWhile(store, [&] { return !writing.writersGone(); });
  const int status = waitFor(writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), rotated);
  expectNoFailures(report);
  EXPECT_EQ(store.status().activations().front().generation, 1 + rounds);
}

// Threads sharing one store, under ThreadSanitizer too: readers beside a rotating and retiring
// writer.
TEST(RotationStoreThreads, ReadersBesideAThreadThatRotatesAndRetiresSeeOneStateEveryTime) {
  constexpr std::size_t rounds = 20;
  constexpr int readerCount = 2;
  const TemporaryDirectory directory;
  const Store store(directory.path() / "store", defaultTarget, slotIdentifier);
  rotate(store, std::nullopt, identifier(0xC0), envelope(0));
  std::atomic<bool> writing{true};
  std::vector<ReadReport> reports(static_cast<std::size_t>(readerCount));
  std::vector<std::thread> readers;
  for (int r = 0; r < readerCount; ++r) {
    readers.emplace_back([&, r] {
      reports[static_cast<std::size_t>(r)] = readWhile(store, [&] { return writing.load(); });
    });
  }
  EXPECT_NO_THROW(rotateAndRetire(store, rounds));
  writing = false;
  for (auto& reader : readers) {
    reader.join();
  }
  for (const auto& report : reports) {
    expectNoFailures(report);
  }
}

// A reader stopped inside its scan of the records hands over to a writer thread, and goes on
// once that writer has finished or waits at the store's lock.
class Handover {
 public:
  void releaseWriter() { set(released_); }
  void writerWaitsAtTheLock() { set(held_); }
  void writerFinished() { set(finished_); }

  bool awaitRelease() {
    return await([this] { return released_; });
  }
  bool awaitWriterHeldOrFinished() {
    return await([this] { return held_ || finished_; });
  }
  bool awaitWriterFinished() {
    return await([this] { return finished_; });
  }

 private:
  void set(bool& flag) {
    {
      const std::lock_guard lock(mutex_);
      flag = true;
    }
    changed_.notify_all();
  }
  bool await(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), condition);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool released_ = false;
  bool held_ = false;
  bool finished_ = false;
};

// Generations 1 and 2 are on disk; the reader stops just before its n-th look at the file of
// candidate C2 while the writer rotates to C3 and retires C2, so that, read without a lock, C2
// would be gone and its retirement would name an activation the reader never listed.
TEST(RotationStoreThreads, AReaderPausedInItsScanSeesTheStateFromBeforeAWriterOrAfterIt) {
  const Active second{identifier(0x02), identifier(0xC2), 2};
  const struct {
    const char* name;
    int pauseBeforeLook;
    std::function<void(const Store&, Handover&)> read;
  } cases[] = {
      {"status, before it looks for the candidate", 1,
       [&](const Store& store, Handover&) { EXPECT_EQ(store.status(), Status::active(second)); }},
      {"active envelope, between seeing the candidate and reading it", 2,
       [](const Store& store, Handover&) { EXPECT_EQ(store.activeEnvelope(), envelope(2)); }},
      {"retirement authorisation, whose tip moves while it verifies", 1,
       [](const Store& store, Handover& handover) {
         // Caught here rather than matched, so that the call runs exactly once.
         try {
           store.authorizeRetirement(identifier(0xC1), Evidence::portableRestoreTestedAtDestination,
                                     [&](auto) { EXPECT_TRUE(handover.awaitWriterFinished()); });
           ADD_FAILURE() << "a token for a tip that moved";
         } catch (const Error& error) {
           EXPECT_EQ(error, Error::retirementAuthorizationStale());
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory directory;
    const fs::path root = directory.path() / "store";
    Handover handover;

    auto writerCalls = VorlakenSystemCalls::posix();
    writerCalls.flock = [&handover](int descriptor, int operation) {
      if (::flock(descriptor, operation | LOCK_NB) == 0) {
        return 0;
      }
      if (errno != EWOULDBLOCK) {
        return -1;
      }
      handover.writerWaitsAtTheLock();
      return ::flock(descriptor, operation);
    };
    const Store writerStore = makeStore(root, sequentialIdentifiers(), writerCalls);
    rotate(writerStore, std::nullopt, identifier(0xC1), envelope(1));
    rotate(writerStore, identifier(0x01), identifier(0xC2), envelope(2));

    auto readerCalls = VorlakenSystemCalls::posix();
    const std::string watched = writerStore.envelopeDirectoryURL() / fileName(identifier(0xC2));
    int looks = 0;  // the reader's thread alone counts
    readerCalls.fstatat = [&](int at, const char* path, struct stat* status, int flags) {
      if (path == watched && ++looks == c.pauseBeforeLook) {
        handover.releaseWriter();
        EXPECT_TRUE(handover.awaitWriterHeldOrFinished());
      }
      return ::fstatat(at, path, status, flags);
    };
    const Store readerStore = makeStore(root, sequentialIdentifiers(), readerCalls);

    std::atomic<bool> writerSucceeded{false};
    std::thread writer([&] {
      if (handover.awaitRelease()) {
        try {
          rotate(writerStore, identifier(0x02), identifier(0xC3), envelope(3));
          writerStore.retire(writerStore.authorizeRetirement(
              identifier(0xC2), Evidence::portableRestoreTestedAtDestination, acceptEnvelope));
          writerSucceeded = true;
        } catch (...) {
        }
      }
      handover.writerFinished();
    });
    EXPECT_NO_THROW(c.read(readerStore, handover));
    handover.releaseWriter();
    writer.join();

    EXPECT_TRUE(writerSucceeded.load());
    EXPECT_EQ(readerStore.status(), Status::active({identifier(0x03), identifier(0xC3), 3}));
    EXPECT_EQ(namesIn(readerStore.retirementDirectoryURL()),
              std::vector<std::string>{fileName(identifier(0xC2))});
  }
}

// Two processes open one missing root at the same moment, time after time: both get the store,
// and together they leave one valid, empty store.
TEST(RotationStoreProcesses, TwoProcessesCreatingOneRootBothOpenIt) {
  constexpr int trials = 200;
  constexpr std::size_t openerCount = 2;
  const TemporaryDirectory directory;
  const auto rootOf = [&](int trial) {
    return directory.path() / ("store-" + std::to_string(trial));
  };
  const Pipe go;
  const Pipe outcomes;
  constexpr char opened = 'o';
  constexpr char fileSystemError = 'f';
  constexpr char otherError = 'e';
  std::array<pid_t, openerCount> openers{};
  for (auto& opener : openers) {
    opener = spawn([&] {
      for (int trial = 0; trial < trials; ++trial) {
        go.await();
        char outcome = opened;
        try {
          const Store store(rootOf(trial), defaultTarget, slotIdentifier);
        } catch (const VorlakenFileSystemError&) {
          outcome = fileSystemError;
        } catch (...) {
          outcome = otherError;
        }
        outcomes.send(outcome);
      }
      return 0;
    });
  }
  std::map<char, int> counts;
  for (int trial = 0; trial < trials; ++trial) {
    go.signal(openerCount);
    for (std::size_t k = 0; k < openerCount; ++k) {
      ++counts[outcomes.receive()];
    }
  }
  for (const pid_t opener : openers) {
    const int status = waitFor(opener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(counts, (std::map<char, int>{{opened, trials * static_cast<int>(openerCount)}}));
  for (int trial = 0; trial < trials; ++trial) {
    const Store store(rootOf(trial), defaultTarget, slotIdentifier);
    EXPECT_EQ(store.status(), Status::empty());
    EXPECT_EQ(namesIn(rootOf(trial)).size(), 5U);
  }
}

// A writer killed while it stages a file leaves that file in "temporary" (for a candidate, a
// sealed envelope); readers leave it be, and the next writer of any kind removes it.
struct KilledWhileStaging {
  const char* name;
  int stagedFile;  // a rotation stages its candidate (1), its activation (2), then the pointer (3)
  std::string_view leftoverSuffix;
  std::function<Status(const Store&)> nextWriter;
  Status expected;
};

void PrintTo(const KilledWhileStaging& c, std::ostream* out) { *out << c.name; }

class RotationStoreCrashWhileStaging : public RotationStoreCrash,
                                       public testing::WithParamInterface<KilledWhileStaging> {};

TEST_P(RotationStoreCrashWhileStaging, TheNextWriterRemovesTheStagedFile) {
  const KilledWhileStaging& c = GetParam();
  const Pipe reached;
  const pid_t child = spawn([&] {
    auto calls = VorlakenSystemCalls::posix();
    int stagedFiles = 0;
    calls.fsync = [&](int descriptor) {
      struct stat status {};
      if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
          ++stagedFiles == c.stagedFile) {
        reached.signal();
        for (;;) {
          ::pause();
        }
      }
      return ::fsync(descriptor);
    };
    const Store store = makeStore(root_, sequentialIdentifiers(0x02), calls);
    rotate(store, identifier(0x01), identifier(0xC2), envelope(2));
    return rotated;
  });
  EXPECT_TRUE(reached.await());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  const int status = waitFor(child);
  ASSERT_TRUE(WIFSIGNALED(status));

  const Store store = makeStore(root_, sequentialIdentifiers(0x03));
  const auto leftovers = namesIn(store.temporaryDirectoryURL());
  ASSERT_EQ(leftovers.size(), 1U);
  EXPECT_EQ(leftovers.front().size(), 36 + c.leftoverSuffix.size());
  EXPECT_TRUE(leftovers.front().ends_with(c.leftoverSuffix));
  store.status();
  EXPECT_EQ(namesIn(store.temporaryDirectoryURL()), leftovers);

  EXPECT_EQ(c.nextWriter(store), c.expected);
  EXPECT_TRUE(namesIn(store.temporaryDirectoryURL()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    EveryStagedFile, RotationStoreCrashWhileStaging,
    testing::Values(KilledWhileStaging{"CandidateThenRotation", 1, ".tmp",
                                       [](const Store& store) {
                                         rotate(store, identifier(0x01), identifier(0xC3),
                                                envelope(3));
                                         return store.status();
                                       },
                                       Status::active({identifier(0x03), identifier(0xC3), 2})},
                    KilledWhileStaging{"ActivationThenRetirementOfItsOrphan", 2, ".tmp",
                                       [](const Store& store) {
                                         store.retire(store.authorizeRetirement(
                                             identifier(0xC2),
                                             Evidence::portableRestoreTestedAtDestination,
                                             acceptEnvelope));
                                         return store.status();
                                       },
                                       Status::active({identifier(0x01), identifier(0xC1), 1})},
                    KilledWhileStaging{"PointerThenReconciliation", 3, ".pointer.tmp",
                                       [](const Store& store) { return store.reconcilePointer(); },
                                       Status::active({identifier(0x02), identifier(0xC2), 2})}),
    [](const testing::TestParamInfo<KilledWhileStaging>& parameter) {
      return std::string(parameter.param.name);
    });

}  // namespace
}  // namespace vorlaken
