// The one cancellation signal shared by the long-running tasks. It fires
// once and stays fired; every wait on it ends as soon as it fires.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/mutex.h"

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

// A stop signal for one bounded piece of work: it fires when `parent`
// fires or when `at` comes, whichever is first, so a call that takes a
// StopSignal also keeps to a deadline. Watching ends with the object.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `on_fire`, when given, runs on the watching thread as the signal fires
  // (to close a connection that a blocked call is waiting on, say).
  Deadline(const StopSignal& parent, Clock::time_point at, std::function<void()> on_fire = {})
      : at_(at) {
    watcher_ = std::thread([this, &parent, on_fire = std::move(on_fire)] {
      // The parent's wake-up can't be shared, so it is looked at in short
      // steps; the deadline and the end of the work wake this at once.
      constexpr auto kStep = std::chrono::milliseconds(50);
      {
        MutexLock lock(mu_);
        while (!done_ && !parent.Fired() && Clock::now() < at_) {
          cv_.WaitUntil(mu_, std::min(at_, Clock::now() + kStep));
        }
        if (done_) return;
      }
      signal_.Fire();
      if (on_fire) on_fire();
    });
  }
  ~Deadline() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.SignalAll();
    watcher_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const StopSignal& signal() const { return signal_; }
  Clock::time_point at() const { return at_; }
  // Time left, never negative.
  std::chrono::milliseconds left() const {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
    return std::max(rest, std::chrono::milliseconds(0));
  }

 private:
  const Clock::time_point at_;
  StopSignal signal_;
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

}  // namespace morvelin
