#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vorlaken {

// Sleeps `interval` on the monotonic clock; a stop request on `stop` wakes it at once.
inline void sleepUnlessStopped(std::chrono::milliseconds interval, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, interval, [] { return false; });
}

}  // namespace vorlaken
