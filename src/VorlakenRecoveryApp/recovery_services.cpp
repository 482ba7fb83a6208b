/*
 * Connects the app to the file system, the child process and its threads. The probe, the tool
 * runner and the package preparer pass calls straight on, while the stall watch and the scheduler
 * each run a loop on a thread of their own. Background work goes through a locked queue to one
 * worker, and results return through the post function given at construction.
 */
#include "VorlakenRecoveryApp/recovery_services.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "VorlakenRecoveryAppSupport/recovery_stoppable_sleep.h"

namespace vorlaken {

// Follows links, so a link to a directory counts and a dangling one does not. The error code keeps
// a failed lookup from throwing.
bool RecoveryLocalFileProbe::isDirectory(const std::filesystem::path& path) const {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool RecoveryLocalFileProbe::exists(const std::filesystem::path& path) const {
  std::error_code error;
  // Not following a link: a link, even one to nothing, already takes the name.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

RecoveryProcessToolRunner::RecoveryProcessToolRunner(const std::filesystem::path& executableURL,
                                                     VorlakenRecoveryProcessRunner::Options options)
    : runner_(executableURL, std::move(options)) {}

VorlakenRecoveryProcessResult RecoveryProcessToolRunner::run(
    const std::vector<std::string>& arguments, std::span<const std::uint8_t> credential,
    std::chrono::duration<double> timeout, const std::stop_token& cancellation,
    VorlakenRecoveryExportStaging* exportStaging) {
  return runner_.run(arguments, credential, timeout, cancellation, exportStaging);
}

void RecoveryProcessToolRunner::cancelCurrentOperation() noexcept {
  runner_.cancelCurrentOperation();
}

void RecoveryProcessToolRunner::abandonCurrentOperation() noexcept {
  runner_.abandonCurrentOperation();
}

void RecoveryLocalPackagePreparer::prepareForRead(
    const std::filesystem::path& packageURL,
    const VorlakenRecoveryPackagePreparation::ProgressCallback& onProgress,
    const std::stop_token& cancellation) {
  VorlakenRecoveryPackagePreparation::prepareForRead(packageURL, onProgress, cancellation);
}

// The thread starts in the initialiser of watcher_ and reads the other members, so they must be
// declared before it.
RecoveryStallWatch::RecoveryStallWatch(const RecoveryProgressCount& progress,
                                       std::chrono::milliseconds limit,
                                       std::function<void()> onStall)
    : progress_(progress),
      limit_(limit),
      onStall_(std::move(onStall)),
      watcher_([this](const std::stop_token& stop) { watch(stop); }) {}

void RecoveryStallWatch::watch(const std::stop_token& stop) {
  // A tenth of the limit between looks: a stall is seen at most that much late.
  const auto interval = std::max(limit_ / 10, std::chrono::milliseconds(1));
  // movedLast is the time of the look that found a change, not of the change itself. With a limit
  // of 1500 ms the looks are 150 ms apart.
  std::uint64_t seen = progress_.value();
  auto movedLast = std::chrono::steady_clock::now();
  for (;;) {
    sleepUnlessStopped(interval, stop);
    // Tested before the count, so a watch ended during its sleep stays silent even if the limit
    // has passed.
    if (stop.stop_requested()) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (const std::uint64_t current = progress_.value(); current != seen) {
      seen = current;
      movedLast = now;
    } else if (now - movedLast >= limit_) {
      // Runs on the watching thread, which then ends; later progress does not start the watch
      // again.
      onStall_();
      return;
    }
  }
}

RecoveryThreadScheduler::RecoveryThreadScheduler(Post post)
    : post_(std::move(post)), worker_([this](const std::stop_token& stop) { serve(stop); }) {}

// Waits for the work in progress and drops what is still queued. Work must not destroy its own
// scheduler, since the thread would then join itself.
RecoveryThreadScheduler::~RecoveryThreadScheduler() {
  worker_.request_stop();
  worker_.join();
}

void RecoveryThreadScheduler::runInBackground(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void RecoveryThreadScheduler::postToInterface(std::function<void()> work) {
  post_(std::move(work));
}

void RecoveryThreadScheduler::serve(const std::stop_token& stop) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // Wakes for work or for a stop; the stop is tested first, so queued work does not delay the
      // end.
      wake_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (stop.stop_requested()) {
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called without the lock, so work may queue more work.
    work();
  }
}

}  // namespace vorlaken
