// The process logger: one for the whole process, plain sentences without
// levels. Until the entry sets it up it writes to standard error with the
// local date and time in front of each line.
#pragma once

#include <string>

namespace morvelin {

class Ring;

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

enum class LogMode {
  // Date and time prefix; standard output and the ring.
  Plain,
  // Time of day prefix; the ring alone (the status screen owns the terminal).
  Screen,
};

// Points the process logger at `ring`. Called once by the entry, before any
// task that logs is started. `ring` lives until the process ends.
void setupLogging(LogMode mode, Ring* ring);

}  // namespace morvelin
