// The program's entry: command dispatch, the host's start-up sequence and
// its orderly stop.
#pragma once

namespace morvelin {

// Dispatches the command line (only the first two arguments count) and
// returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace morvelin
