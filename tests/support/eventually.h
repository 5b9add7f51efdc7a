// Polls a condition for a bounded time, for tests of background tasks.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morvelin::testing {

// True as soon as `condition` holds; false when it still doesn't after
// `within`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace morvelin::testing
