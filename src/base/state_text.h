// The one-line state text of a supervisor, shown on the status screen.
// Thread-safe: written by the supervisor's task, read by the screen.
#pragma once

#include <string>
#include <utility>

#include "base/mutex.h"

namespace morvelin {

class StateText {
 public:
  std::string get() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return text_;
  }
  void set(std::string text) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    text_ = std::move(text);
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace morvelin
