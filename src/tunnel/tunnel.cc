#include "tunnel/tunnel.h"

#include "hosts/hosts.h"

namespace morvelin {

void Tunnel::Run(const StopSignal& stop) {
  if (cfg_.Tunnel == "off") {
    if (cfg_.RelayURL.empty()) {
      state_.set("off: only this computer can reach the host");
    } else {
      state_.set("your own address");
      hosts_.SetURL(cfg_.RelayURL);
    }
    return;
  }
  if (cfg_.Tunnel == "token") {
    if (cfg_.RelayURL.empty()) {
      state_.set("set RELAY_URL to your tunnel's address (wss://\xE2\x80\xA6)");
    } else {
      hosts_.SetURL(cfg_.RelayURL);
    }
  }
}

}  // namespace morvelin
