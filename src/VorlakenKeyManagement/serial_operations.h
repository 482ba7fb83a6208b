#pragma once

#include <condition_variable>
#include <mutex>

namespace vorlaken {

// Runs the operations of one object one at a time, the way an actor's executor does, without a
// mutex held while an operation runs: the operations of the attempt gate and of the credential
// key repository call the keychain and injected sources, which may block for long (a biometric
// prompt) and never run under a lock. A caller waits for its turn on a condition variable; while
// it holds the turn it alone touches the object's state.
//
// An operation must not start another operation of the same object (it would wait for itself);
// the objects' own code never does, and their sources and keychain clients are not theirs to
// call back into.
class VorlakenSerialOperations {
 public:
  class Turn {
   public:
    explicit Turn(VorlakenSerialOperations& owner) : owner_(owner) {
      std::unique_lock lock(owner_.mutex_);
      owner_.released_.wait(lock, [this] { return !owner_.busy_; });
      owner_.busy_ = true;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      {
        const std::lock_guard lock(owner_.mutex_);
        owner_.busy_ = false;
      }
      owner_.released_.notify_one();
    }

   private:
    VorlakenSerialOperations& owner_;
  };

 private:
  // Guards busy_.
  std::mutex mutex_;
  std::condition_variable released_;
  bool busy_ = false;
};

}  // namespace vorlaken
