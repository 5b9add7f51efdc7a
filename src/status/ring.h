// The log ring: the reader of the log that the entry connects. It keeps the
// last few log lines for the status display and optionally a copy of
// everything written to a file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace morvelin {

class Ring : public LogSink {
 public:
  static constexpr size_t kLines = 5;

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() override;

  // Takes ownership of `file`, which then gets a copy of every write.
  // REQUIRES: called before the first Write.
  void SetFile(FILE* file) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    file_ = file;
  }

  // One log entry: copied to the file, then split into lines (trailing line
  // feeds removed; an empty entry gives one empty line) of which the newest
  // five are kept. Returns the number of bytes given.
  size_t Write(std::string_view bytes) override EXCLUDES(mu_);

  // The kept lines, oldest first.
  std::vector<std::string> last() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  FILE* file_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace morvelin
