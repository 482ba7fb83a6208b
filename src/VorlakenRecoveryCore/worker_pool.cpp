#include "worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sched.h>

namespace vorlaken {

// The state a run's workers share.
struct VorlakenWorkerPool::Worker::Run {
  Run(std::size_t taskCount, const Task& runTask, std::size_t budgetByteCount) noexcept
      : count(taskCount), task(runTask), memoryBudgetByteCount(budgetByteCount) {}

  const std::size_t count;
  const Task& task;
  const std::size_t memoryBudgetByteCount;

  // Lock over all of the members below. Held only to take the next index, to record a failure
  // and to reserve or give back memory, never while a task runs.
  std::mutex mutex;
  std::size_t next = 0;
  // The lowest index whose task threw, and its error; `count` while none has.
  std::size_t firstFailure = count;
  std::exception_ptr failure;
  std::size_t reservedByteCount = 0;
  // Signalled whenever reserved memory is given back.
  std::condition_variable memoryReleased;
};

namespace {

using Run = VorlakenWorkerPool::Worker::Run;

// A worker's stack: its tasks hash, decrypt and write through fixed buffers on the heap and
// recurse nowhere deep. Kept well below the default 8 MiB so that a run of eight workers stays
// within the address space an export is promised.
constexpr std::size_t workerStackByteCount = 2 * 1024 * 1024;

// Faults a thread causes itself must still reach the process's handlers (and end it as before);
// every other signal is for the caller's thread.
constexpr int synchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

}  // namespace

std::size_t defaultWorkerCount() noexcept {
  std::size_t processors = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    processors = static_cast<std::size_t>(CPU_COUNT(&allowed));
  } else {
    processors = std::thread::hardware_concurrency();
  }
  return std::clamp<std::size_t>(processors, 1, maximumDefaultWorkerCount);
}

VorlakenWorkerPool::VorlakenWorkerPool(std::size_t workerCount, std::size_t readBufferByteCount,
                                       std::size_t memoryBudgetByteCount) noexcept
    : workerCount_(std::max<std::size_t>(workerCount, 1)),
      readBufferByteCount_(readBufferByteCount),
      memoryBudgetByteCount_(memoryBudgetByteCount) {}

VorlakenWorkerPool::Worker::Reservation::Reservation(Reservation&& other) noexcept
    : run_(std::exchange(other.run_, nullptr)), byteCount_(std::exchange(other.byteCount_, 0)) {}

VorlakenWorkerPool::Worker::Reservation& VorlakenWorkerPool::Worker::Reservation::operator=(
    Reservation&& other) noexcept {
  if (this != &other) {
    release();
    run_ = std::exchange(other.run_, nullptr);
    byteCount_ = std::exchange(other.byteCount_, 0);
  }
  return *this;
}

VorlakenWorkerPool::Worker::Reservation::~Reservation() { release(); }

void VorlakenWorkerPool::Worker::Reservation::release() noexcept {
  if (run_ == nullptr) {
    return;
  }
  {
    const std::lock_guard lock(run_->mutex);
    run_->reservedByteCount -= byteCount_;
  }
  run_->memoryReleased.notify_all();
  run_ = nullptr;
  byteCount_ = 0;
}

VorlakenWorkerPool::Worker::Reservation VorlakenWorkerPool::Worker::reserveMemory(
    std::size_t byteCount) {
  std::unique_lock lock(run_->mutex);
  run_->memoryReleased.wait(lock, [&] {
    return run_->reservedByteCount == 0 ||
           byteCount <= run_->memoryBudgetByteCount -
                            std::min(run_->reservedByteCount, run_->memoryBudgetByteCount);
  });
  run_->reservedByteCount += byteCount;
  return Reservation(*run_, byteCount);
}

std::span<std::uint8_t> VorlakenWorkerPool::Worker::readBuffer() {
  if (!readBuffer_) {
    readBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(readBufferByteCount_);
  }
  return {readBuffer_.get(), readBufferByteCount_};
}

bool VorlakenWorkerPool::Worker::isAbandoned() const {
  const std::lock_guard lock(run_->mutex);
  return run_->firstFailure < currentIndex_;
}

namespace {

// Takes indices in ascending order until none is left or a task before the next one has failed.
void work(Run& run, VorlakenWorkerPool::Worker& worker, std::size_t& currentIndex) {
  for (;;) {
    {
      const std::lock_guard lock(run.mutex);
      if (run.next == run.count || run.next > run.firstFailure) {
        return;
      }
      currentIndex = run.next++;
    }
    try {
      run.task(currentIndex, worker);
    } catch (...) {
      const std::lock_guard lock(run.mutex);
      if (currentIndex < run.firstFailure) {
        run.firstFailure = currentIndex;
        run.failure = std::current_exception();
      }
    }
  }
}

struct ThreadStart {
  Run* run;
  VorlakenWorkerPool::Worker* worker;
  std::size_t* currentIndex;
};

void* workerThread(void* argument) {
  const auto* start = static_cast<const ThreadStart*>(argument);
  work(*start->run, *start->worker, *start->currentIndex);
  return nullptr;
}

// Starts threads with every asynchronous signal blocked (they inherit the mask of the thread that
// creates them); the caller's own mask is restored before this returns.
class BlockedSignals {
 public:
  BlockedSignals() noexcept {
    sigset_t blocked;
    ::sigfillset(&blocked);
    for (const int signalNumber : synchronousSignals) {
      ::sigdelset(&blocked, signalNumber);
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

}  // namespace

void VorlakenWorkerPool::run(std::size_t count, const Task& task) const {
  const std::size_t workerCount = std::min(workerCount_, count);
  Run run(count, task, memoryBudgetByteCount_);
  std::vector<Worker> workers;
  workers.reserve(std::max<std::size_t>(workerCount, 1));
  for (std::size_t index = 0; index < std::max<std::size_t>(workerCount, 1); ++index) {
    workers.emplace_back(run, readBufferByteCount_);
  }
  std::vector<ThreadStart> starts;
  starts.reserve(workers.size());
  for (auto& worker : workers) {
    starts.push_back(ThreadStart{&run, &worker, &worker.currentIndex_});
  }

  // Worker 0 is the caller's thread; the others are started here and always joined before the
  // run returns, also when starting one of them failed.
  std::vector<pthread_t> threads;
  threads.reserve(workers.size());
  if (workers.size() > 1) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
      ::pthread_attr_setstacksize(&attributes, workerStackByteCount);
      const BlockedSignals blocked;
      for (std::size_t index = 1; index < workers.size(); ++index) {
        pthread_t thread{};
        if (::pthread_create(&thread, &attributes, workerThread, &starts[index]) != 0) {
          break;
        }
        threads.push_back(thread);
      }
      ::pthread_attr_destroy(&attributes);
    }
  }
  work(run, workers.front(), workers.front().currentIndex_);
  for (const auto thread : threads) {
    ::pthread_join(thread, nullptr);
  }
  if (run.failure) {
    std::rethrow_exception(run.failure);
  }
}

}  // namespace vorlaken
