#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "VorlakenRecoveryAppSupport/recovery_package_preparation.h"
#include "VorlakenRecoveryAppSupport/recovery_process_runner.h"

// What the desktop program's view model needs of the world outside it, each behind a small
// interface: the windowed program supplies the real ones, tests supply fakes. Every member is
// called on the interface thread unless it says otherwise.
namespace vorlaken {

// The open panel that chooses a backup package.
struct RecoveryOpenPanelRequest {
  std::string title;
  std::string prompt;
  bool canChooseFiles = true;
  bool canChooseDirectories = true;
  bool allowsMultipleSelection = false;
  bool canCreateDirectories = false;
  // False: a package directory shows as one item.
  bool treatsFilePackagesAsDirectories = false;
};

// The save panel that names the new directory an export creates.
struct RecoverySavePanelRequest {
  std::string title;
  std::string prompt;
  std::string nameFieldStringValue;
  bool canCreateDirectories = true;
};

class RecoveryFileChooser {
 public:
  virtual ~RecoveryFileChooser() = default;
  // Runs the panel modally; nothing when it is dismissed without a choice.
  virtual std::optional<std::filesystem::path> chooseItem(
      const RecoveryOpenPanelRequest& request) = 0;
  virtual std::optional<std::filesystem::path> chooseNewLocation(
      const RecoverySavePanelRequest& request) = 0;
};

class RecoveryFileProbe {
 public:
  virtual ~RecoveryFileProbe() = default;
  // Whether a directory is at `path`, following symbolic links.
  virtual bool isDirectory(const std::filesystem::path& path) const = 0;
  // Whether anything at all is at `path`, a dangling symbolic link included.
  virtual bool exists(const std::filesystem::path& path) const = 0;
};

// The local file system.
class RecoveryLocalFileProbe final : public RecoveryFileProbe {
 public:
  bool isDirectory(const std::filesystem::path& path) const override;
  bool exists(const std::filesystem::path& path) const override;
};

// Shows an item in the desktop's file manager.
class RecoveryFileRevealer {
 public:
  // Told whether the item was shown: false when no way of showing it worked.
  using Completion = std::function<void(bool shown)>;

  virtual ~RecoveryFileRevealer() = default;
  // Shows `item` selected in its folder, or opens it where that is all the desktop offers. Calls
  // `completion` exactly once on the interface thread, within this call or later.
  virtual void reveal(const std::filesystem::path& item, Completion completion) = 0;
};

// Runs `vorlaken-recovery`: VorlakenRecoveryProcessRunner, as the view model uses it.
class RecoveryToolRunner {
 public:
  virtual ~RecoveryToolRunner() = default;
  // Blocks its thread (never the interface thread) until the child ends. A stop requested
  // through `cancellation` before the child exists keeps it from starting, and one requested
  // later ends it. For an export, `exportStaging` is told, once the child has ended, which
  // staging directory the child made and how it ended (null for any other run). Throws what
  // VorlakenRecoveryProcessRunner::run throws.
  virtual VorlakenRecoveryProcessResult run(const std::vector<std::string>& arguments,
                                            std::span<const std::uint8_t> credential,
                                            std::chrono::duration<double> timeout,
                                            const std::stop_token& cancellation,
                                            VorlakenRecoveryExportStaging* exportStaging) = 0;
  // Any thread: terminates the running child, if there is one.
  virtual void cancelCurrentOperation() noexcept = 0;
  // Any thread, for a caller that is going away: terminates the running child as
  // cancelCurrentOperation() does, and its run stops waiting for it once it has been killed (see
  // VorlakenRecoveryProcessRunner::abandonCurrentOperation).
  virtual void abandonCurrentOperation() noexcept = 0;
};

class RecoveryProcessToolRunner final : public RecoveryToolRunner {
 public:
  explicit RecoveryProcessToolRunner(const std::filesystem::path& executableURL,
                                     VorlakenRecoveryProcessRunner::Options options = {});

  VorlakenRecoveryProcessResult run(const std::vector<std::string>& arguments,
                                    std::span<const std::uint8_t> credential,
                                    std::chrono::duration<double> timeout,
                                    const std::stop_token& cancellation,
                                    VorlakenRecoveryExportStaging* exportStaging) override;
  void cancelCurrentOperation() noexcept override;
  void abandonCurrentOperation() noexcept override;

 private:
  VorlakenRecoveryProcessRunner runner_;
};

// Makes a package readable before it is inspected (a cloud-stored one may first download).
class RecoveryPackagePreparer {
 public:
  virtual ~RecoveryPackagePreparer() = default;
  // Runs off the interface thread; throws what VorlakenRecoveryPackagePreparation::prepareForRead
  // throws.
  virtual void prepareForRead(
      const std::filesystem::path& packageURL,
      const VorlakenRecoveryPackagePreparation::ProgressCallback& onProgress,
      const std::stop_token& cancellation) = 0;
};

class RecoveryLocalPackagePreparer final : public RecoveryPackagePreparer {
 public:
  void prepareForRead(const std::filesystem::path& packageURL,
                      const VorlakenRecoveryPackagePreparation::ProgressCallback& onProgress,
                      const std::stop_token& cancellation) override;
};

// Moves work off the interface thread and results back onto it.
class RecoveryTaskScheduler {
 public:
  virtual ~RecoveryTaskScheduler() = default;
  // Called on the interface thread. Runs `work` on another thread, one piece of work at a time in
  // the order given. Work still waiting when the scheduler goes is dropped unrun; the scheduler
  // waits for the piece that is running, so work may use the scheduler while it runs.
  virtual void runInBackground(std::function<void()> work) = 0;
  // Any thread. Runs `work` on the interface thread later, never inside this call; dropped when
  // the interface is gone.
  virtual void postToInterface(std::function<void()> work) = 0;
};

// The steps taken so far by work that must not be cut short while it goes on, but that a file
// system which stops answering can hold up for good inside one call: the removal of what a killed
// export left. Whoever waits for that work tells the two apart by whether the count moves. Any
// thread.
class RecoveryProgressCount {
 public:
  void advance() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// While it lives, watches `progress` from a thread of its own and calls `onStall` there, once,
// when the count has not moved for `limit`. The destructor waits for that thread, and so for an
// `onStall` under way.
class RecoveryStallWatch {
 public:
  RecoveryStallWatch(const RecoveryProgressCount& progress, std::chrono::milliseconds limit,
                     std::function<void()> onStall);
  RecoveryStallWatch(const RecoveryStallWatch&) = delete;
  RecoveryStallWatch& operator=(const RecoveryStallWatch&) = delete;
  ~RecoveryStallWatch() = default;

 private:
  void watch(const std::stop_token& stop);

  const RecoveryProgressCount& progress_;
  const std::chrono::milliseconds limit_;
  const std::function<void()> onStall_;
  // Last, so the thread starts after the members it uses, and is asked to stop and joined before
  // they go.
  std::jthread watcher_;
};

// A scheduler with one worker thread of its own; posting back is the caller's function.
class RecoveryThreadScheduler final : public RecoveryTaskScheduler {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // `post` is called from any thread and must be safe to call so.
  explicit RecoveryThreadScheduler(Post post);
  RecoveryThreadScheduler(const RecoveryThreadScheduler&) = delete;
  RecoveryThreadScheduler& operator=(const RecoveryThreadScheduler&) = delete;
  // Drops the waiting work and waits for the running piece. Must not run on the worker thread.
  ~RecoveryThreadScheduler() override;

  void runInBackground(std::function<void()> work) override;
  void postToInterface(std::function<void()> work) override;

 private:
  void serve(const std::stop_token& stop);

  const Post post_;
  // Lock over queue_. Work is taken out under it and run without it.
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  // Last, so the thread starts after the members it uses and is joined before they go.
  std::jthread worker_;
};

}  // namespace vorlaken
