// The log ring: the last few log lines, kept for the status display, and
// optionally a copy of everything written to a file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvelin {

class Ring {
 public:
  static constexpr size_t kLines = 5;

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring();

  // Takes ownership of `file`, which then gets a copy of every write.
  // REQUIRES: called before the first Write.
  void SetFile(FILE* file) { file_ = file; }

  // One log entry: copied to the file, then split into lines (trailing line
  // feeds removed; an empty entry gives one empty line) of which the newest
  // five are kept. Returns the number of bytes given.
  size_t Write(std::string_view bytes);

  // The kept lines, oldest first.
  std::vector<std::string> last() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  FILE* file_ = nullptr;            // used under mu_; set once before the first write
};

}  // namespace morvelin
