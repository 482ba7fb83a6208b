#include "VorlakenRecoveryApp/recovery_services.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenRecoveryApp/recovery_view_model.h"

#include "recovery_test_support.h"
#include <sys/stat.h>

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

// A model whose work runs on worker threads and comes back through `interface`, with the
// harness's package chosen through `chooser` and its passphrase typed.
std::shared_ptr<RecoveryViewModel> modelReadyToInspect(std::shared_ptr<RecoveryToolRunner> runner,
                                                       const std::shared_ptr<FakeChooser>& chooser,
                                                       InterfaceQueue& interface) {
  const auto probe = std::make_shared<FakeProbe>();
  probe->directories.insert(Harness::packageURL);
  std::shared_ptr<RecoveryViewModel> model = RecoveryViewModel::create(
      std::move(runner),
      {chooser, std::make_shared<FakeRevealer>(),
       std::make_shared<RecoveryThreadScheduler>(
           [&interface](std::function<void()> work) { interface.post(std::move(work)); }),
       probe, std::make_shared<FakePreparer>(), nullptr});
  chooser->itemAnswers.push_back(Harness::packageURL);
  model->chooseBackup();
  model->setCredential(bytesOf(Harness::passphrase));
  return model;
}

// Runs on the worker thread while the test cancels from its own.
class BlockingRunner final : public RecoveryToolRunner {
 public:
  VorlakenRecoveryProcessResult run(const std::vector<std::string>& arguments,
                                    std::span<const std::uint8_t> credential,
                                    std::chrono::duration<double> /*timeout*/,
                                    const std::stop_token& /*cancellation*/,
                                    VorlakenRecoveryExportStaging* /*exportStaging*/) override {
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
  void abandonCurrentOperation() noexcept override { cancelCurrentOperation(); }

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

// The watch that lets the program go when the work that ends a run is held up for good: it speaks
// up once, when the count has stood still for its limit, and not while the count moves, however
// long that takes.
TEST(RecoveryThreads, AStallWatchSpeaksUpOnlyOnceTheCountStandsStill) {
  struct Case {
    const char* name;
    // How many steps the work takes, a few milliseconds apart, before it is held up.
    int steps;
  };
  // Long beside a step, so that a busy machine's pause in the work is not taken for a stall.
  constexpr auto limit = 1500ms;
  for (const Case& c : {Case{"held up at once", 0}, Case{"held up after a long while", 600}}) {
    SCOPED_TRACE(c.name);
    RecoveryProgressCount progress;
    std::mutex mutex;
    std::condition_variable wake;
    int calls = 0;
    std::uint64_t countWhenCalled = 0;
    std::chrono::steady_clock::time_point calledAt;
    std::chrono::steady_clock::time_point lastStep = std::chrono::steady_clock::now();
    {
      const RecoveryStallWatch watch(progress, limit, [&] {
        const std::lock_guard lock(mutex);
        ++calls;
        countWhenCalled = progress.value();
        calledAt = std::chrono::steady_clock::now();
        wake.notify_all();
      });
      for (int step = 0; step < c.steps; ++step) {
        std::this_thread::sleep_for(5ms);
        // Before the step, so that no look of the watch sees the step before this time.
        lastStep = std::chrono::steady_clock::now();
        progress.advance();
      }
      std::unique_lock lock(mutex);
      ASSERT_TRUE(wake.wait_for(lock, 60s, [&] { return calls > 0; }));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(countWhenCalled, static_cast<std::uint64_t>(c.steps)) << "spoke while it moved";
    EXPECT_GE(calledAt - lastStep, limit);
  }
}

TEST(RecoveryThreads, AStallWatchEndedInTimeSaysNothing) {
  RecoveryProgressCount progress;
  std::atomic<int> calls{0};
  {
    const RecoveryStallWatch watch(progress, 1h, [&] { ++calls; });
  }
  EXPECT_EQ(calls, 0);
}

class ViewModelThreads : public testing::Test {
 protected:
  ViewModelThreads()
      : runner_(std::make_shared<BlockingRunner>()),
        chooser_(std::make_shared<FakeChooser>()),
        model_(modelReadyToInspect(runner_, chooser_, interface_)) {}

  ScopedInterfaceLanguage english_;
  InterfaceQueue interface_;
  std::shared_ptr<BlockingRunner> runner_;
  std::shared_ptr<FakeChooser> chooser_;
  std::shared_ptr<RecoveryViewModel> model_;
};

TEST_F(ViewModelThreads, CancelWhileTheChildRunsShowsNothing) {
  model_->inspectBackup();
  // The preparation posts its progress and its continuation; the continuation starts the run.
  ASSERT_TRUE(interface_.runUntil([&] { return runner_->started() == 1; }));
  model_->cancelOperation();
  // The terminated run comes back after the cancel; the cancel takes effect then, and the run's
  // result changes nothing.
  ASSERT_TRUE(interface_.runUntil([&] { return interface_.posted() == 3; }));
  ASSERT_TRUE(interface_.runUntil([&] { return interface_.size() == 0; }));
  EXPECT_EQ(model_->phase(), Phase::chooseBackup);
  EXPECT_FALSE(model_->stopping());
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

// A child that does not end on SIGTERM, through the real runner: after a cancel the model stays
// busy, and says it is stopping, until the runner has killed the child at the end of its grace
// period; only then does the cancel take effect, with the child gone.
TEST(ViewModelThreadsWithTheRunner,
     ACancelledChildThatIgnoresSIGTERMKeepsTheModelBusyUntilItIsGone) {
  const ScopedInterfaceLanguage english;
  const recovery_test::TemporaryDirectory directory;
  const Path pidFile = directory.path() / "pid";
  const Path asked = directory.path() / "asked";
  const Path program = directory.path() / "vorlaken-recovery";
  std::ofstream(program) << "#!/bin/sh\ntrap \"touch '" << asked.string() << "'\" TERM\n"
                         << "echo $$ > '" << pidFile.string() << ".tmp'\n"
                         << "mv '" << pidFile.string() << ".tmp' '" << pidFile.string() << "'\n"
                         << "while :; do sleep 0.05; done\n";
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

  InterfaceQueue interface;
  VorlakenRecoveryProcessRunner::Options options;
  options.temporaryDirectory = directory.path();
  options.gracePeriod = 1s;
  const std::shared_ptr<RecoveryViewModel> model =
      modelReadyToInspect(std::make_shared<RecoveryProcessToolRunner>(program, options),
                          std::make_shared<FakeChooser>(), interface);
  model->inspectBackup();
  ASSERT_TRUE(interface.runUntil([&] { return std::filesystem::exists(pidFile); }));
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);

  model->cancelOperation();
  EXPECT_EQ(model->phase(), Phase::inspecting);
  EXPECT_TRUE(model->stopping());
  EXPECT_FALSE(model->canInspect());
  // Waits for the change of phase alone: at that moment the child must be gone.
  bool goneWhenTheCancelTookEffect = false;
  model->setChangeHandler([&] {
    if (model->phase() != Phase::inspecting) {
      goneWhenTheCancelTookEffect = ::kill(child, 0) != 0 && errno == ESRCH;
    }
  });
  ASSERT_TRUE(interface.runUntil([&] { return model->phase() == Phase::chooseBackup; }));
  EXPECT_TRUE(goneWhenTheCancelTookEffect);
  EXPECT_TRUE(std::filesystem::exists(asked)) << "the child was not asked to terminate first";
  EXPECT_FALSE(model->stopping());
  EXPECT_EQ(model->presentedError(), std::nullopt);
}

// The real runner over a fake `vorlaken-recovery`. When armed, it holds its next run just before
// the start of the child until the view model has asked it to cancel: the run's task has passed
// its own test for cancellation by then, so the cancel falls between that test and the start.
class HeldStartRunner final : public RecoveryToolRunner {
 public:
  // Capture directories go to `captures`.
  HeldStartRunner(const Path& program, const Path& captures)
      : runner_(program, heldOptions(captures)) {}

  VorlakenRecoveryProcessResult run(const std::vector<std::string>& arguments,
                                    std::span<const std::uint8_t> credential,
                                    std::chrono::duration<double> timeout,
                                    const std::stop_token& cancellation,
                                    VorlakenRecoveryExportStaging* exportStaging) override {
    struct Ended {
      HeldStartRunner& runner;
      ~Ended() {
        const std::lock_guard lock(runner.mutex_);
        ++runner.runsEnded_;
        runner.wake_.notify_all();
      }
    } ended{*this};
    return runner_.run(arguments, credential, timeout, cancellation, exportStaging);
  }
  void cancelCurrentOperation() noexcept override {
    runner_.cancelCurrentOperation();
    noteCancelled();
  }
  void abandonCurrentOperation() noexcept override {
    runner_.abandonCurrentOperation();
    noteCancelled();
  }

  void armHold() {
    const std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // False when no run reaches the hold within a generous deadline.
  bool awaitHeld() {
    return waitFor([this] { return held_; });
  }
  bool awaitRunsEnded(int count) {
    return waitFor([this, count] { return runsEnded_ == count; });
  }

 private:
  VorlakenRecoveryProcessRunner::Options heldOptions(const Path& captures) {
    VorlakenRecoveryProcessRunner::Options options;
    options.temporaryDirectory = captures;
    options.beforeStart = [this] {
      std::unique_lock lock(mutex_);
      if (!std::exchange(armed_, false)) {
        return;
      }
      held_ = true;
      wake_.notify_all();
      wake_.wait_for(lock, 60s, [this] { return cancelled_; });
    };
    return options;
  }

  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, 60s, condition);
  }

  void noteCancelled() {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    wake_.notify_all();
  }

  RecoveryProcessToolRunner runner_;
  // Lock over all of the members below.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool armed_ = false;
  bool held_ = false;
  bool cancelled_ = false;
  int runsEnded_ = 0;
};

// Every way to abandon an export: a cancel, "Choose another backup" or a window close that comes
// after the export task's own test for cancellation but before the child exists must keep the
// child from starting; otherwise an export the window shows as cancelled creates its destination.
TEST(ViewModelThreadsWithTheRunner, AnExportAbandonedBeforeItsChildStartsNeverStarts) {
  struct Case {
    std::string name;
    std::function<void(std::shared_ptr<RecoveryViewModel>&)> abandon;
  };
  const std::vector<Case> cases = {
      {"cancel", [](std::shared_ptr<RecoveryViewModel>& model) { model->cancelOperation(); }},
      {"choose another backup",
       [](std::shared_ptr<RecoveryViewModel>& model) { model->startAgain(); }},
      // The model goes with the window; its scheduler waits for the held run to return.
      {"close the window", [](std::shared_ptr<RecoveryViewModel>& model) { model.reset(); }},
  };
  const ScopedInterfaceLanguage english;
  const recovery_test::TemporaryDirectory directory;
  const Path inspection = directory.path() / "inspection.json";
  const Path exported = directory.path() / "export.json";
  const Path program = directory.path() / "vorlaken-recovery";
  std::ofstream(inspection) << inspectionJSON(twoSnapshots()).dump() << "\n";
  std::ofstream(exported) << exportJSON("completed", 6, 6, 6, 6).dump() << "\n";
  // "export" creates the destination (the sixth argument), as the real program does.
  std::ofstream(program) << "#!/bin/sh\nread -r credential\ncase \"$1\" in\n"
                         << "  inspect) cat '" << inspection.string() << "' ;;\n"
                         << "  export) mkdir \"$6\" && cat '" << exported.string() << "' ;;\n"
                         << "esac\n";
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path destination = directory.path() / ("Restored by " + c.name);
    InterfaceQueue interface;
    const auto runner = std::make_shared<HeldStartRunner>(program, directory.path());
    const auto chooser = std::make_shared<FakeChooser>();
    std::shared_ptr<RecoveryViewModel> model = modelReadyToInspect(runner, chooser, interface);
    model->inspectBackup();
    ASSERT_TRUE(interface.runUntil([&] { return model->phase() == Phase::snapshots; }));

    runner->armHold();
    chooser->locationAnswers.push_back(destination);
    model->chooseDestinationAndExport();
    ASSERT_EQ(model->phase(), Phase::exporting);
    ASSERT_TRUE(runner->awaitHeld());
    c.abandon(model);
    ASSERT_TRUE(runner->awaitRunsEnded(2));
    // A cancel takes effect once the run's work has come back to the interface thread.
    if (model) {
      ASSERT_TRUE(interface.runUntil([&] { return !model->stopping(); }));
    }
    ASSERT_TRUE(interface.runUntil([&] { return interface.size() == 0; }));

    EXPECT_FALSE(std::filesystem::exists(destination));
    if (model) {
      EXPECT_NE(model->phase(), Phase::exporting);
      EXPECT_NE(model->phase(), Phase::complete);
      EXPECT_EQ(model->presentedError(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vorlaken
