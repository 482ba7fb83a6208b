#pragma once

// A bounded pool of worker threads for the per-file work of an inspection and an export: hashing
// payload files and restoring resources. Tasks are numbered; the caller gathers their results by
// number, so what it makes of them never depends on which worker ran what, or when.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace vorlaken {

// The most workers a pool has unless its owner asks for a number: past this the disk bounds the
// work rather than the processors, and every worker holds buffers of its own.
inline constexpr std::size_t maximumDefaultWorkerCount = 8;

// One worker per processor this process may run on (its affinity mask, so `taskset` narrows it),
// at most maximumDefaultWorkerCount and at least 1.
std::size_t defaultWorkerCount() noexcept;

class VorlakenWorkerPool {
 public:
  class Worker;
  using Task = std::function<void(std::size_t index, Worker& worker)>;

  // `workerCount` 0 counts as 1. Each worker gets a read buffer of `readBufferByteCount` bytes the
  // first time one of its tasks asks for it. The workers of a run together hold at most
  // `memoryBudgetByteCount` bytes of reservations at once (Worker::reserveMemory).
  VorlakenWorkerPool(std::size_t workerCount, std::size_t readBufferByteCount,
                     std::size_t memoryBudgetByteCount) noexcept;

  std::size_t workerCount() const noexcept { return workerCount_; }

  // Runs task(index, worker) once for every index below `count` and returns when every task it
  // started has ended. Tasks start in ascending order on up to workerCount() threads, the
  // caller's own thread among them: a pool of one worker runs them in place, one after another,
  // and starts no thread. When a task throws, no task numbered after it starts any more, every
  // task numbered before it still runs to its end, and the error of the lowest-numbered task that
  // threw is rethrown: the error a loop over the indices would have thrown, as the tasks depend
  // on nothing but their own index. The worker threads block asynchronous signals, so a signal
  // reaches the caller's thread. If a thread cannot be started, fewer workers do the work.
  void run(std::size_t count, const Task& task) const;

  // run(), keeping each task's result at its index.
  template <typename Result, typename Function>
  std::vector<Result> map(std::size_t count, const Function& function) const {
    // Workers write their results side by side; the bits of a std::vector<bool> share bytes.
    static_assert(!std::is_same_v<Result, bool>, "map to a type whose elements are separate");
    std::vector<Result> results(count);
    run(count,
        [&](std::size_t index, Worker& worker) { results[index] = function(index, worker); });
    return results;
  }

 private:
  std::size_t workerCount_;
  std::size_t readBufferByteCount_;
  std::size_t memoryBudgetByteCount_;
};

// What one worker owns while a run lasts; only the thread running it touches it.
class VorlakenWorkerPool::Worker {
 public:
  struct Run;

  // Memory a task holds against the run's budget, given back when this is destroyed.
  class Reservation {
   public:
    Reservation() noexcept = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

   private:
    friend class Worker;
    Reservation(Run& run, std::size_t byteCount) noexcept : run_(&run), byteCount_(byteCount) {}
    void release() noexcept;

    Run* run_ = nullptr;
    std::size_t byteCount_ = 0;
  };

  Worker(Run& run, std::size_t readBufferByteCount) noexcept
      : run_(&run), readBufferByteCount_(readBufferByteCount) {}

  // This worker's own read buffer, allocated on first use and kept for its later tasks.
  std::span<std::uint8_t> readBuffer();

  // Waits until `byteCount` more bytes fit in the run's memory budget, or until no other task
  // holds any (so a request larger than the budget still proceeds, alone), and reserves them. A
  // task holds one reservation at a time and waits for nothing else while it holds it.
  [[nodiscard]] Reservation reserveMemory(std::size_t byteCount);

  // Whether a task numbered before the current one has failed: the run will rethrow that error
  // and drop the current task's result, so the task may stop early (by throwing anything).
  bool isAbandoned() const;

 private:
  friend class VorlakenWorkerPool;

  Run* run_;
  std::size_t readBufferByteCount_;
  std::unique_ptr<std::uint8_t[]> readBuffer_;
  std::size_t currentIndex_ = 0;
};

}  // namespace vorlaken
