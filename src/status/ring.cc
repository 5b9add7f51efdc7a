// The log ring's writes: each entry copied to the file first, then kept as
// lines, the oldest dropped beyond the last five.
#include "status/ring.h"

namespace morvelin {

Ring::~Ring() {
  if (file_) std::fclose(file_);
}

size_t Ring::Write(std::string_view bytes) {
  MutexLock lock(mu_);
  if (file_) {
    // A failing disk must not stop the host from logging.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) std::fflush(file_);
  }
  std::string_view text = bytes;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    lines_.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines_.size() > kLines) lines_.erase(lines_.begin(), lines_.end() - kLines);
  return bytes.size();
}

std::vector<std::string> Ring::last() const {
  MutexLock lock(mu_);
  return lines_;
}

}  // namespace morvelin
