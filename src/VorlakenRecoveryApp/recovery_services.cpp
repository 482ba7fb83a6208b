#include "VorlakenRecoveryApp/recovery_services.h"

#include <system_error>
#include <utility>

namespace vorlaken {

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
    std::chrono::duration<double> timeout, const std::stop_token& cancellation) {
  return runner_.run(arguments, credential, timeout, cancellation);
}

void RecoveryProcessToolRunner::cancelCurrentOperation() noexcept {
  runner_.cancelCurrentOperation();
}

void RecoveryLocalPackagePreparer::prepareForRead(
    const std::filesystem::path& packageURL,
    const VorlakenRecoveryPackagePreparation::ProgressCallback& onProgress,
    const std::stop_token& cancellation) {
  VorlakenRecoveryPackagePreparation::prepareForRead(packageURL, onProgress, cancellation);
}

RecoveryThreadScheduler::RecoveryThreadScheduler(Post post)
    : post_(std::move(post)), worker_([this](const std::stop_token& stop) { serve(stop); }) {}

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
      wake_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (stop.stop_requested()) {
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace vorlaken
