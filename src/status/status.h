// Status display: the `status` command, which shows the status text of the
// host running on this computer.
#pragma once

namespace morvelin {

// The service's settings file, read by the `status` command alone.
inline constexpr const char* kServiceSettings = "/etc/morvelin-host.env";

// Fetches the status text from the local host and shows it: once (exit
// status 1 when nothing answered), or redrawn every 2 seconds until the user
// interrupts the command. Returns the exit status.
int statusCommand(bool once);

}  // namespace morvelin
