// The relay's insides as its own connection code (the client sessions,
// the network side) and its tests reach them; nothing outside the relay
// includes this header.
#pragma once

#include <functional>
#include <memory>

#include "relay/relay.h"

namespace morvelin {

class RelayAccess {
 public:
  static const Config& config(Relay& relay) { return relay.config(); }
  static Store& store(Relay& relay) { return relay.store(); }
  static HostDirectory* hosts(Relay& relay) { return relay.hosts(); }
  static void Post(Relay& relay, std::function<void()> task) { return relay.Post(std::move(task)); }
  static void Add(Relay& relay, Client* client) { return relay.Add(client); }
  static void Remove(Relay& relay, Client* client) { return relay.Remove(client); }
  static Fanout& fanout(Relay& relay) { return relay.fanout_; }
  static bool TryPeerSlot(Relay& relay) { return relay.TryPeerSlot(); }
  static void ReleasePeerSlot(Relay& relay) { return relay.ReleasePeerSlot(); }
  static void TouchApp(Relay& relay) { return relay.TouchApp(); }
  static void CountRequest(Relay& relay) { return relay.CountRequest(); }
  static void CountBytes(Relay& relay, int64_t bytes) { return relay.CountBytes(bytes); }
  static std::shared_ptr<Network> network(Relay& relay) { return relay.network(); }
};

}  // namespace morvelin
