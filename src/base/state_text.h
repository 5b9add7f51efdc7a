// A text one thread writes and others read: a supervisor's one-line state
// for the status screen, or an address learnt from a program's output.
// Thread-safe.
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
