// The one cancellation signal shared by the long-running tasks. It fires
// once and stays fired; every wait on it ends as soon as it fires.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morvelin {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Fires the signal and wakes every waiter. Further calls do nothing.
  void Fire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fired_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }

  // Cheap enough to poll from a transfer's progress callback.
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

  // Waits up to `timeout`. True when the signal has fired (before or
  // during the wait), false when the time ran out.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return Fired(); });
  }

  // Waits until the signal fires.
  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return Fired(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Written under mu_ so that a waiter can't miss the wake-up; read
  // without it by pollers.
  std::atomic<bool> fired_{false};
};

}  // namespace morvelin
