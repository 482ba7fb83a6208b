#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "VorlakenKeyManagement/biometric_policy_evaluator.h"
#include "VorlakenKeyManagement/local_credential_in_memory_keychain_client.h"

namespace vorlaken::testkit {

// A keychain client that does what the in-memory keychain does unless a test says otherwise for
// one operation. Every call is allowed, so a test's EXPECT_CALL for some arguments leaves calls
// with other arguments to the store.
class MockKeychainClient : public VorlakenLocalCredentialKeychainClient {
 public:
  explicit MockKeychainClient(std::shared_ptr<VorlakenLocalCredentialInMemoryKeychainClient> store)
      : store_(std::move(store)) {
    using testing::_;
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
    EXPECT_CALL(*this, load(_, _, _)).Times(testing::AnyNumber());
    EXPECT_CALL(*this, add(_, _, _, _)).Times(testing::AnyNumber());
    EXPECT_CALL(*this, update(_, _, _)).Times(testing::AnyNumber());
    EXPECT_CALL(*this, deleteItem(_, _)).Times(testing::AnyNumber());
  }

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
