#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "worker_pool.h"
#include <pthread.h>
#include <sched.h>

namespace vorlaken {
namespace {

using testing::Each;
using testing::ElementsAreArray;
using testing::Eq;
using testing::Throws;
using Worker = VorlakenWorkerPool::Worker;

constexpr std::size_t bufferByteCount = 4096;
constexpr std::size_t workerCounts[] = {1, 2, 8};
constexpr std::size_t unlimitedBudget = SIZE_MAX;

class TaskError final : public std::runtime_error {
 public:
  explicit TaskError(std::size_t taskIndex)
      : std::runtime_error("task " + std::to_string(taskIndex)), index(taskIndex) {}
  std::size_t index;
};

// Waits, a bounded time, for something another worker is about to do.
template <typename Condition>
bool eventually(const Condition& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerPool, RunsEveryTaskOnceAndKeepsResultsInTaskOrder) {
  struct Case {
    std::size_t workers;
    std::size_t tasks;
  };
  const Case cases[] = {{1, 0}, {1, 7}, {2, 1}, {2, 50}, {3, 200}, {8, 5}, {8, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.tasks) + " tasks");
    const VorlakenWorkerPool pool(c.workers, bufferByteCount, unlimitedBudget);
    std::vector<std::atomic<int>> runs(c.tasks);
    std::vector<std::thread::id> threads(c.tasks);
    std::vector<std::size_t> order;
    const auto results = pool.map<std::size_t>(c.tasks, [&](std::size_t index, Worker&) {
      runs[index].fetch_add(1);
      threads[index] = std::this_thread::get_id();
      if (c.workers == 1) {
        order.push_back(index);
      }
      return index * index;
    });
    std::vector<std::size_t> expected(c.tasks);
    for (std::size_t index = 0; index < c.tasks; ++index) {
      expected[index] = index * index;
    }
    EXPECT_THAT(results, ElementsAreArray(expected));
    for (const auto& count : runs) {
      EXPECT_EQ(count.load(), 1);
    }
    // One worker is the loop it replaces: the caller's thread, in task order.
    if (c.workers == 1) {
      EXPECT_THAT(threads, Each(Eq(std::this_thread::get_id())));
      std::vector<std::size_t> ascending(c.tasks);
      std::iota(ascending.begin(), ascending.end(), std::size_t{0});
      EXPECT_EQ(order, ascending);
    }
  }
}

// Whatever order the failures happen in, the run reports the one a loop would have met first and
// lets every task before it finish.
TEST(WorkerPool, TheLowestFailingTaskIsReported) {
  constexpr std::size_t taskCount = 400;
  constexpr std::size_t firstFailure = 150;
  constexpr std::size_t laterFailure = 152;
  for (const std::size_t workers : workerCounts) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const VorlakenWorkerPool pool(workers, bufferByteCount, unlimitedBudget);
    std::vector<std::atomic<bool>> finished(taskCount);
    std::atomic<bool> laterFailed{false};
    std::atomic<bool> waitedInVain{false};
    const auto run = [&] {
      pool.run(taskCount, [&](std::size_t index, Worker&) {
        if (index == laterFailure) {
          laterFailed = true;
          throw TaskError(index);
        }
        if (index == firstFailure) {
          // With other workers, one of them reaches the later failure first.
          if (workers > 1 && !eventually([&] { return laterFailed.load(); })) {
            waitedInVain = true;
          }
          throw TaskError(index);
        }
        finished[index] = true;
      });
    };
    EXPECT_THAT(run, Throws<TaskError>(testing::Field(&TaskError::index, Eq(firstFailure))));
    EXPECT_FALSE(waitedInVain);
    for (std::size_t index = 0; index < firstFailure; ++index) {
      EXPECT_TRUE(finished[index]) << index;
    }
    if (workers == 1) {
      EXPECT_FALSE(laterFailed);
    }
  }
}

// Once a task has failed, the tasks after it that are already running learn that their work will
// be dropped, the tasks before it never do, and no further task starts.
TEST(WorkerPool, TasksAfterAFailureAreAbandoned) {
  constexpr std::size_t taskCount = 400;
  constexpr std::size_t failing = 150;
  for (const std::size_t workers : workerCounts) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const VorlakenWorkerPool pool(workers, bufferByteCount, unlimitedBudget);
    std::atomic<bool> earlierAbandoned{false};
    std::atomic<std::size_t> startedAfterFailure{0};
    std::atomic<bool> waitedInVain{false};
    const auto run = [&] {
      pool.run(taskCount, [&](std::size_t index, Worker& worker) {
        if (index == failing) {
          throw TaskError(index);
        }
        if (index > failing) {
          startedAfterFailure.fetch_add(1);
          if (!eventually([&] { return worker.isAbandoned(); })) {
            waitedInVain = true;
          }
          return;
        }
        earlierAbandoned = earlierAbandoned || worker.isAbandoned();
      });
    };
    EXPECT_THAT(run, Throws<TaskError>(testing::Field(&TaskError::index, Eq(failing))));
    EXPECT_FALSE(waitedInVain);
    EXPECT_FALSE(earlierAbandoned);
    // Only what the other workers had taken before the failure was known.
    EXPECT_LE(startedAfterFailure.load(), workers - 1);
  }
}

TEST(WorkerPool, EachWorkerReadsThroughItsOwnBuffer) {
  constexpr std::size_t taskCount = 64;
  const VorlakenWorkerPool pool(4, bufferByteCount, unlimitedBudget);
  std::mutex mutex;
  std::map<std::thread::id, std::set<const std::uint8_t*>> buffersByThread;
  pool.run(taskCount, [&](std::size_t index, Worker& worker) {
    const auto buffer = worker.readBuffer();
    EXPECT_EQ(buffer.size(), bufferByteCount);
    // A worker's buffer is its own: filled here, it still holds this task's bytes at the end.
    std::fill(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(index));
    std::this_thread::yield();
    EXPECT_THAT(buffer, Each(Eq(static_cast<std::uint8_t>(index))));
    const std::lock_guard lock(mutex);
    buffersByThread[std::this_thread::get_id()].insert(buffer.data());
  });
  std::set<const std::uint8_t*> allBuffers;
  for (const auto& [thread, buffers] : buffersByThread) {
    EXPECT_EQ(buffers.size(), 1u);
    allBuffers.insert(buffers.begin(), buffers.end());
  }
  EXPECT_EQ(allBuffers.size(), buffersByThread.size());
}

bool isBlocked(int signalNumber) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return ::sigismember(&mask, signalNumber) == 1;
}

// A signal is for the thread that started the run (where an export notes it); a worker that
// faults still ends the process through the process's own handlers.
TEST(WorkerPool, OnlyTheCallersThreadTakesAsynchronousSignals) {
  const auto caller = std::this_thread::get_id();
  ASSERT_FALSE(isBlocked(SIGTERM));
  std::atomic<int> workerThreadTasks{0};
  std::atomic<bool> callerBlocked{false};
  std::atomic<bool> workerUnblocked{false};
  std::atomic<bool> workerBlocksFaults{false};
  const VorlakenWorkerPool pool(4, bufferByteCount, unlimitedBudget);
  pool.run(64, [&](std::size_t, Worker&) {
    if (std::this_thread::get_id() == caller) {
      callerBlocked = callerBlocked || isBlocked(SIGTERM);
      // Leaves tasks for the other threads.
      eventually([&] { return workerThreadTasks.load() > 0; });
      return;
    }
    workerThreadTasks.fetch_add(1);
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
      workerUnblocked = workerUnblocked || !isBlocked(signalNumber);
    }
    workerBlocksFaults = workerBlocksFaults || isBlocked(SIGSEGV) || isBlocked(SIGBUS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_GT(workerThreadTasks.load(), 0);
  EXPECT_FALSE(callerBlocked);
  EXPECT_FALSE(workerUnblocked);
  EXPECT_FALSE(workerBlocksFaults);
  EXPECT_FALSE(isBlocked(SIGTERM));
}

// What the workers hold at once never exceeds the budget, except one request larger than the
// whole budget, which then runs alone.
TEST(WorkerPool, ReservationsStayWithinTheMemoryBudget) {
  constexpr std::size_t budget = 100;
  const std::size_t requests[] = {30, 30, 30, 30, 150, 30, 60, 30, 100, 30, 30, 70, 30, 30};
  const VorlakenWorkerPool pool(8, bufferByteCount, budget);
  std::mutex mutex;
  std::size_t held = 0;
  std::size_t mostHeld = 0;
  std::size_t holdersWithOversized = 0;
  std::size_t holders = 0;
  pool.run(std::size(requests) * 4, [&](std::size_t index, Worker& worker) {
    const std::size_t byteCount = requests[index % std::size(requests)];
    const auto reservation = worker.reserveMemory(byteCount);
    {
      const std::lock_guard lock(mutex);
      held += byteCount;
      ++holders;
      if (byteCount > budget) {
        holdersWithOversized = std::max(holdersWithOversized, holders);
      } else {
        mostHeld = std::max(mostHeld, held);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::lock_guard lock(mutex);
    held -= byteCount;
    --holders;
  });
  EXPECT_LE(mostHeld, budget);
  EXPECT_EQ(holdersWithOversized, 1u);
}

TEST(WorkerPool, DefaultWorkerCountFollowsTheProcessorsThisThreadMayUse) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
  const auto processors = static_cast<std::size_t>(CPU_COUNT(&original));
  EXPECT_EQ(defaultWorkerCount(), std::clamp<std::size_t>(processors, 1, 8));

  std::size_t first = 0;
  while (!CPU_ISSET(first, &original)) {
    ++first;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(defaultWorkerCount(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(original), &original), 0);
}

}  // namespace
}  // namespace vorlaken
