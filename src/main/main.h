// The program's entry: command dispatch, the host's start-up sequence and
// its orderly stop.
#pragma once

namespace morvelin {

inline constexpr const char* kProgramName = "morvelin-host";
inline constexpr const char* kVersion = "0.5.0";

// Dispatches the command line (only the first two arguments count) and
// returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace morvelin
