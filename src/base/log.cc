// The process logger's one state: the mode and the sink, behind a lock that
// also keeps each line whole on standard output.
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/mutex.h"
#include "base/text.h"

namespace morvelin {
namespace {

struct Logger {
  Mutex mu;  // also orders whole lines on standard output
  LogMode mode GUARDED_BY(mu) = LogMode::Plain;
  LogSink* sink GUARDED_BY(mu) = nullptr;  // none until the entry sets logging up
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::string prefix(LogMode mode) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, mode == LogMode::Screen ? "%H:%M:%S " : "%Y/%m/%d %H:%M:%S ",
                &local);
  return buf;
}

}  // namespace

void setupLogging(LogMode mode, LogSink* sink) {
  Logger& log = logger();
  MutexLock lock(log.mu);
  log.mode = mode;
  log.sink = sink;
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string formatted(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(formatted.data(), formatted.size() + 1, format, args);
  va_end(args);
  // The host's own sentences hold no control characters, so escaping the
  // whole line escapes exactly what the arguments brought in from outside.
  std::string_view body = formatted;
  if (body.ends_with('\n')) body.remove_suffix(1);
  const std::string text = escapeControls(body) + "\n";

  Logger& log = logger();
  MutexLock lock(log.mu);
  const std::string line = prefix(log.mode) + text;
  if (!log.sink) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (log.mode == LogMode::Plain) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  log.sink->Write(line);
}

void fatal(const std::string& message) {
  const std::string text = "\n " + message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace morvelin
