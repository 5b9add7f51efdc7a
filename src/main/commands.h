// Commands of the program besides running the host (`status` lives with the
// status display).
#pragma once

#include <string>

namespace morvelin {

// `morvelin-host backup FILE`: copies the record store of the host set up on
// this computer (the service's settings file, then the `.env` files, as the
// host reads them) to FILE while the host may run. Prints one sentence;
// returns the exit status (0 done, 1 failed, 2 no FILE given).
int backupCommand(const std::string& target);

}  // namespace morvelin
