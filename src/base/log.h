// The process logger: one for the whole process, plain sentences without
// levels, each line whole and escaped. Until the entry sets it up it writes
// to standard error with the local date and time in front of each line;
// after that to standard output (unless the status screen owns the terminal)
// and to the one reader the entry connects. The logger knows that reader only
// as a LogSink, so every module can log without depending on who shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvelin {

// Formats one line printf-style and hands it to the process logger, which
// adds the time prefix and a line break when the text has none. Control
// characters in the text (line breaks and tabs among them) and bytes that
// are not UTF-8 are written as \xNN (escapeControls, base/text.h), so that
// text from outside (a peer's reason, a program's output, a website's
// answer) can neither steer a terminal nor forge a line.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a line break, one space, the message and a line break to standard
// error, then ends the process with status 1 at once.
[[noreturn]] void fatal(const std::string& message);

// A reader of the log: gets every finished line, prefix and line break
// included, in the order they were logged. Write is called under the
// logger's lock, so it must not log and must not wait on anything that logs.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Returns the number of bytes taken.
  virtual size_t Write(std::string_view line) = 0;
};

enum class LogMode {
  // Date and time prefix; standard output and the sink.
  Plain,
  // Time of day prefix; the sink alone (the status screen owns the terminal).
  Screen,
};

// Points the process logger at `sink`. Called once by the entry, before any
// task that logs is started. `sink` lives until the process ends.
void setupLogging(LogMode mode, LogSink* sink);

}  // namespace morvelin
