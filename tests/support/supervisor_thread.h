// Runs a supervisor's task on a thread of its own, as the entry does, and
// notes when it returns.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace morvelin::testing {

class SupervisorThread {
 public:
  ~SupervisorThread() { join(); }

  // Joins a task that has been started before.
  void start(std::function<void()> run) {
    join();
    returned_ = false;
    thread_ = std::thread([this, run = std::move(run)] {
      run();
      returned_ = true;
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool returned() const { return returned_; }

 private:
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

}  // namespace morvelin::testing
