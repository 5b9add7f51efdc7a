// The Tor supervisor: publishes the host as an onion service forwarding to
// a loopback listener that serves the relay alone, and hands the onion
// address to the host network.
//
// Mode (the Tor setting): "off" disables the onion service. Running the Tor
// program itself is not part of this build yet; the loopback listener is
// opened by the entry, which records its port here.
//
// Thread safety: State may be called from any thread; set the port before
// Run starts.
#pragma once

#include <string>

#include "base/state_text.h"
#include "base/stop.h"
#include "config/config.h"

namespace morvelin {

class Onion {
 public:
  // `cfg` must outlive the supervisor.
  explicit Onion(const Config& cfg) : cfg_(cfg) {}

  // The loopback port the onion service forwards to; 0 when none.
  void setPort(int port) { port_ = port; }
  int port() const { return port_; }

  // The supervisor task; returns once there is nothing to supervise or
  // `stop` fires.
  void Run(const StopSignal& stop);
  // The state text for the status screen; empty until Run sets one.
  std::string State() { return state_.get(); }

 private:
  const Config& cfg_;
  int port_ = 0;
  StateText state_;
};

}  // namespace morvelin
