// The tunnel supervisor: makes the host reachable from the internet and
// hands its public address to the host network.
//
// Mode (the Tunnel setting): "off" runs no program; the host is reached at
// its own RELAY_URL, or by this computer alone. "token" is a named tunnel
// whose address is RELAY_URL. Every other value asks for a quick tunnel.
// Running the tunnel program itself is not part of this build yet: "token"
// hands RELAY_URL over and the other modes leave the address unknown.
//
// Thread safety: State may be called from any thread.
#pragma once

#include <string>

#include "base/state_text.h"
#include "base/stop.h"
#include "config/config.h"

namespace morvelin {

class Hosts;

class Tunnel {
 public:
  // `cfg` and `hosts` must outlive the supervisor.
  Tunnel(const Config& cfg, Hosts& hosts) : cfg_(cfg), hosts_(hosts) {}

  // The supervisor task; returns once there is nothing to supervise or
  // `stop` fires.
  void Run(const StopSignal& stop);
  // The state text for the status screen; empty until Run sets one.
  std::string State() { return state_.get(); }

 private:
  const Config& cfg_;
  Hosts& hosts_;
  StateText state_;
};

}  // namespace morvelin
