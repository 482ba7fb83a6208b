#include "VorlakenRecoveryApp/recovery_services.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryApp/recovery_view_model.h"

#include "recovery_test_support.h"

namespace vorlaken {
namespace {

using namespace recovery_test;
using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(LocalFileProbe, TellsDirectoriesAndAnythingThatTakesAName) {
  const recovery_test::TemporaryDirectory directory;
  const Path package = directory.path() / "p.vorlaken";
  const Path file = directory.path() / "f.vorlaken";
  const Path linkToPackage = directory.path() / "l.vorlaken";
  const Path dangling = directory.path() / "d";
  std::filesystem::create_directory(package);
  std::ofstream(file) << "x";
  std::filesystem::create_directory_symlink(package, linkToPackage);
  std::filesystem::create_symlink(directory.path() / "nothing", dangling);
  const RecoveryLocalFileProbe probe;
  EXPECT_TRUE(probe.isDirectory(package));
  EXPECT_TRUE(probe.isDirectory(linkToPackage));
  EXPECT_FALSE(probe.isDirectory(file));
  EXPECT_FALSE(probe.isDirectory(dangling));
  EXPECT_TRUE(probe.exists(file));
  EXPECT_TRUE(probe.exists(dangling));
  EXPECT_FALSE(probe.exists(directory.path() / "free"));
}

// What the interface thread receives: the test's thread drains it, as an event loop would.
class InterfaceQueue {
 public:
  void post(std::function<void()> work) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      ++posted_;
    }
    wake_.notify_all();
  }

  // Runs posted work on this thread until `done` holds; false when 10 seconds pass first.
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (std::chrono::steady_clock::now() > deadline) {
          return false;
        }
        // Short waits: `done` may become true on another thread without a post.
        if (!wake_.wait_for(lock, 10ms, [this] { return !queue_.empty(); })) {
          continue;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
    return true;
  }

  std::size_t size() {
    const std::lock_guard lock(mutex_);
    return queue_.size();
  }
  int posted() {
    const std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  // Lock over all of the members below.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  int posted_ = 0;
};

// Runs on the worker thread while the test cancels from its own.
class BlockingRunner final : public RecoveryToolRunner {
 public:
  VorlakenRecoveryProcessResult run(const std::vector<std::string>& arguments,
                                    std::span<const std::uint8_t> credential,
                                    std::chrono::duration<double> /*timeout*/) override {
    std::unique_lock lock(mutex_);
    ++started_;
    lastCredential_.assign(credential.begin(), credential.end());
    wake_.notify_all();
    if (arguments.front() == "export") {
      return processResult(0, exportJSON("completed", 6, 6, 6, 6).dump());
    }
    wake_.wait(lock, [this] { return cancelled_ || released_; });
    if (cancelled_) {
      return processResult(15, "");
    }
    return processResult(0, inspectionJSON(twoSnapshots()).dump());
  }
  void cancelCurrentOperation() noexcept override {
    {
      const std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
  }

  int started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  std::string lastCredential() {
    const std::lock_guard lock(mutex_);
    return lastCredential_;
  }

 private:
  // Lock over all of the members below.
  std::mutex mutex_;
  std::condition_variable wake_;
  int started_ = 0;
  bool cancelled_ = false;
  bool released_ = false;
  std::string lastCredential_;
};

TEST(RecoveryThreads, WorkRunsInOrderOffTheCallersThread) {
  InterfaceQueue interface;
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> offCaller{true};
  {
    RecoveryThreadScheduler scheduler([&](std::function<void()> work) { interface.post(work); });
    for (int index = 0; index < 3; ++index) {
      scheduler.runInBackground([&, index] {
        offCaller = offCaller && std::this_thread::get_id() != caller;
        scheduler.postToInterface([&order, index] { order.push_back(index); });
      });
    }
    ASSERT_TRUE(interface.runUntil([&] { return order.size() == 3; }));
  }
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
  EXPECT_TRUE(offCaller);
}

TEST(RecoveryThreads, ReleaseWaitsForTheRunningWorkAndDropsTheRest) {
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
  bool finish = false;
  std::atomic<int> ran{0};
  std::thread releaser;
  {
    auto scheduler = std::make_unique<RecoveryThreadScheduler>([](std::function<void()>) {});
    scheduler->runInBackground([&] {
      std::unique_lock lock(mutex);
      running = true;
      wake.notify_all();
      wake.wait(lock, [&] { return finish; });
      ++ran;
    });
    scheduler->runInBackground([&] { ++ran; });
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return running; });
    }
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      const std::lock_guard lock(mutex);
      finish = true;
      wake.notify_all();
    });
    scheduler.reset();
    EXPECT_EQ(ran, 1);
  }
  releaser.join();
  EXPECT_EQ(ran, 1);
}

class ViewModelThreads : public testing::Test {
 protected:
  ViewModelThreads()
      : runner_(std::make_shared<BlockingRunner>()),
        chooser_(std::make_shared<FakeChooser>()),
        probe_(std::make_shared<FakeProbe>()) {
    probe_->directories.insert(Harness::packageURL);
    model_ = RecoveryViewModel::create(
        runner_, {chooser_, std::make_shared<FakeRevealer>(),
                  std::make_shared<RecoveryThreadScheduler>(
                      [this](std::function<void()> work) { interface_.post(std::move(work)); }),
                  probe_, std::make_shared<FakePreparer>()});
    chooser_->itemAnswers.push_back(Harness::packageURL);
    model_->chooseBackup();
    model_->setCredential(bytesOf(Harness::passphrase));
  }

  ScopedInterfaceLanguage english_;
  InterfaceQueue interface_;
  std::shared_ptr<BlockingRunner> runner_;
  std::shared_ptr<FakeChooser> chooser_;
  std::shared_ptr<FakeProbe> probe_;
  std::shared_ptr<RecoveryViewModel> model_;
};

TEST_F(ViewModelThreads, CancelWhileTheChildRunsShowsNothing) {
  model_->inspectBackup();
  // The preparation posts its progress and its continuation; the continuation starts the run.
  ASSERT_TRUE(interface_.runUntil([&] { return runner_->started() == 1; }));
  model_->cancelOperation();
  EXPECT_EQ(model_->phase(), Phase::chooseBackup);
  // The terminated run's result arrives after the cancel and changes nothing.
  ASSERT_TRUE(interface_.runUntil([&] { return interface_.posted() == 3; }));
  ASSERT_TRUE(interface_.runUntil([&] { return interface_.size() == 0; }));
  EXPECT_EQ(model_->phase(), Phase::chooseBackup);
  EXPECT_EQ(model_->presentedError(), std::nullopt);
  EXPECT_EQ(runner_->lastCredential(), Harness::passphrase);
}

TEST_F(ViewModelThreads, AJourneyThroughTheWorkerThread) {
  model_->inspectBackup();
  runner_->release();
  ASSERT_TRUE(interface_.runUntil([&] { return model_->phase() == Phase::snapshots; }));
  chooser_->locationAnswers.push_back(Harness::destinationURL);
  model_->chooseDestinationAndExport();
  ASSERT_TRUE(interface_.runUntil([&] { return model_->phase() == Phase::complete; }));
  EXPECT_EQ(model_->presentedError(), std::nullopt);
  EXPECT_FALSE(model_->holdsCredential());
}

TEST_F(ViewModelThreads, ReleasingTheModelEndsTheRunningChild) {
  model_->inspectBackup();
  ASSERT_TRUE(interface_.runUntil([&] { return runner_->started() == 1; }));
  ASSERT_TRUE(interface_.runUntil([&] { return interface_.size() == 0; }));
  // The model terminates the child, then its scheduler waits for the run to return.
  model_.reset();
  EXPECT_EQ(interface_.posted(), 3);
  ASSERT_TRUE(interface_.runUntil([&] { return interface_.size() == 0; }));
}

}  // namespace
}  // namespace vorlaken
