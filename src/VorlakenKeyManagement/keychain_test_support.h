#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenKeyManagement/biometric_policy_evaluator.h"
#include "VorlakenKeyManagement/local_credential_in_memory_keychain_client.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlaken::testkit {

// The Secret Service tests run only inside the throwaway keyring that
// scripts/run-secret-service-tests.sh starts; anywhere else they are skipped, so that no test
// ever touches a real user's keyring.
inline bool throwawaySecretServiceRunning() {
  const char* flag = std::getenv("VORLAKEN_SECRET_SERVICE_TESTS");
  return flag != nullptr && std::string(flag) == "1";
}

// The item schema of every test's system keychain client, so that a test's items can never meet
// a user's.
inline constexpr const char* testSchemaName = "com.vorlaken.local.credential.test";

// This test program once more, in a process of its own that runs one test (which skips unless
// its task variable is set) with a task in its environment, and otherwise the environment of
// this one: the same throwaway keyring. The child reports its progress on
// `progressDescriptor`, one letter per event, and may wait on `resumeDescriptor` until the
// parent resumes it by closing its end, which it also does when the child goes.
class TestProgramProcess {
 public:
  static constexpr int progressDescriptor = 3;
  static constexpr int resumeDescriptor = 4;
  // Generous: a child answers within moments, but a busy machine under a sanitizer may be slow.
  static constexpr auto deadline = std::chrono::seconds(120);

  TestProgramProcess(const std::string& testName, const std::string& taskVariable,
                     const std::string& task) {
    int progressPipe[2];
    int resumePipe[2];
    if (::pipe2(progressPipe, O_CLOEXEC) != 0 || ::pipe2(resumePipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: errno " << errno;
      return;
    }
    progress_ = movedHigh(progressPipe[0]);
    const UniqueFileDescriptor childProgress = movedHigh(progressPipe[1]);
    const UniqueFileDescriptor childResume = movedHigh(resumePipe[0]);
    resume_ = movedHigh(resumePipe[1]);

    const std::string program = std::filesystem::read_symlink("/proc/self/exe");
    const std::string filter = "--gtest_filter=" + testName;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      environment.emplace_back(*entry);
    }
    environment.push_back(taskVariable + "=" + task);
    std::vector<char*> arguments{const_cast<char*>(program.c_str()),
                                 const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> environmentPointers;
    for (auto& entry : environment) {
      environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childProgress.get(), progressDescriptor);
    posix_spawn_file_actions_adddup2(&actions, childResume.get(), resumeDescriptor);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments.data(),
                                      environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn: " << spawned;
      pid_ = -1;
    }
  }
  TestProgramProcess(const TestProgramProcess&) = delete;
  TestProgramProcess& operator=(const TestProgramProcess&) = delete;
  ~TestProgramProcess() {
    resume();
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  pid_t pid() const noexcept { return pid_; }

  // The progress once it holds one of `letters`, or once the child has ended; fails the test
  // after the deadline.
  std::string waitForAnyOf(std::string_view letters) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!ended() && log_.find_first_of(letters) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "progress " << log_;
        break;
      }
      readProgress(static_cast<int>(left.count()));
    }
    return log_;
  }

  // Takes in what the child has reported so far, waiting at most `milliseconds` for something
  // to come, and answers whether the child has ended (closed its end).
  bool readProgress(int milliseconds = 0) {
    while (progress_.isOpen()) {
      pollfd readable{progress_.get(), POLLIN, 0};
      const int ready = ::poll(&readable, 1, milliseconds);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        break;
      }
      char event = 0;
      const ssize_t count = ::read(progress_.get(), &event, 1);
      if (count == 1) {
        log_ += event;
      } else if (count == 0) {
        progress_ = UniqueFileDescriptor();
      } else if (errno != EINTR) {
        break;
      }
      milliseconds = 0;
    }
    return ended();
  }

  bool ended() const noexcept { return !progress_.isOpen(); }
  const std::string& progress() const noexcept { return log_; }

  // Closing is the signal: a child that has already ended cannot make it fail.
  void resume() { resume_ = UniqueFileDescriptor(); }

  // The child's side.
  static void report(char event) {
    while (::write(progressDescriptor, &event, 1) != 1) {
      if (errno != EINTR) {
        ADD_FAILURE() << "cannot report progress: errno " << errno;
        return;
      }
    }
  }
  static void awaitResume() {
    char ignored = 0;
    while (::read(resumeDescriptor, &ignored, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  // A copy of `descriptor` above the descriptors a child is given, closed on exec; the original
  // is closed.
  static UniqueFileDescriptor movedHigh(int descriptor) {
    constexpr int lowestFree = 10;
    UniqueFileDescriptor moved(::fcntl(descriptor, F_DUPFD_CLOEXEC, lowestFree));
    ::close(descriptor);
    return moved;
  }

  UniqueFileDescriptor progress_;
  UniqueFileDescriptor resume_;
  std::string log_;
  pid_t pid_ = -1;
};

// A keychain client that does what the in-memory keychain does unless a test says otherwise for
// one operation. Every call is allowed, so a test's EXPECT_CALL for some arguments leaves calls
// with other arguments to the store.
class MockKeychainClient : public VorlakenLocalCredentialKeychainClient {
 public:
  explicit MockKeychainClient(std::shared_ptr<VorlakenLocalCredentialInMemoryKeychainClient> store)
      : store_(std::move(store)) {
    using testing::_;
    ON_CALL(*this, takeItemTurn(_, _)).WillByDefault([this](auto service, auto account) {
      return store_->takeItemTurn(service, account);
    });
    ON_CALL(*this, load(_, _, _)).WillByDefault([this](auto service, auto account, auto& how) {
      return store_->load(service, account, how);
    });
    ON_CALL(*this, add(_, _, _, _))
        .WillByDefault([this](auto bytes, auto service, auto account, auto protection) {
          store_->add(bytes, service, account, protection);
        });
    ON_CALL(*this, update(_, _, _)).WillByDefault([this](auto bytes, auto service, auto account) {
      store_->update(bytes, service, account);
    });
    ON_CALL(*this, deleteItem(_, _)).WillByDefault([this](auto service, auto account) {
      store_->deleteItem(service, account);
    });
    EXPECT_CALL(*this, takeItemTurn(_, _)).Times(testing::AnyNumber());
    EXPECT_CALL(*this, load(_, _, _)).Times(testing::AnyNumber());
    EXPECT_CALL(*this, add(_, _, _, _)).Times(testing::AnyNumber());
    EXPECT_CALL(*this, update(_, _, _)).Times(testing::AnyNumber());
    EXPECT_CALL(*this, deleteItem(_, _)).Times(testing::AnyNumber());
  }

  MOCK_METHOD(std::unique_ptr<VorlakenKeychainItemTurn>, takeItemTurn,
              (std::string_view, std::string_view), (override));
  MOCK_METHOD(std::optional<SecretBytes>, load,
              (std::string_view, std::string_view, const VorlakenLocalCredentialAuthentication&),
              (override));
  MOCK_METHOD(void, add,
              (std::span<const std::uint8_t>, std::string_view, std::string_view,
               VorlakenLocalCredentialKeyProtection),
              (override));
  MOCK_METHOD(void, update, (std::span<const std::uint8_t>, std::string_view, std::string_view),
              (override));
  MOCK_METHOD(void, deleteItem, (std::string_view, std::string_view), (override));

 private:
  std::shared_ptr<VorlakenLocalCredentialInMemoryKeychainClient> store_;
};

// A device whose biometry a test controls: whether it is usable, how the next check ends, and
// the tag of the enrolled set. Records the prompt texts it was shown.
class FakeBiometrics final : public VorlakenBiometricPolicyEvaluator {
 public:
  bool canEvaluatePolicy() override {
    const std::lock_guard guard(mutex_);
    return available_;
  }
  VorlakenBiometricEvaluationResult evaluatePolicy(std::string_view localizedReason) override {
    const std::lock_guard guard(mutex_);
    prompts_.emplace_back(localizedReason);
    return available_ ? result_ : VorlakenBiometricEvaluationResult::unavailable;
  }
  std::optional<std::vector<std::uint8_t>> enrolmentTag() override {
    const std::lock_guard guard(mutex_);
    return available_ ? std::optional(tag_) : std::nullopt;
  }

  void setAvailable(bool available) {
    const std::lock_guard guard(mutex_);
    available_ = available;
  }
  void setResult(VorlakenBiometricEvaluationResult result) {
    const std::lock_guard guard(mutex_);
    result_ = result;
  }
  // Enrolling or removing a finger gives the set a new tag.
  void changeEnrolledSet() {
    const std::lock_guard guard(mutex_);
    ++tag_.front();
  }
  std::vector<std::string> prompts() const {
    const std::lock_guard guard(mutex_);
    return prompts_;
  }

 private:
  mutable std::mutex mutex_;  // guards the members below
  bool available_ = true;
  VorlakenBiometricEvaluationResult result_ = VorlakenBiometricEvaluationResult::success;
  std::vector<std::uint8_t> tag_{1, 2, 3, 4};
  std::vector<std::string> prompts_;
};

}  // namespace vorlaken::testkit
