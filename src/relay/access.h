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
  static bool Post(Relay& relay, std::function<void()> task) { return relay.Post(std::move(task)); }
  static bool PostHttp(Relay& relay, std::function<void()> task) {
    return relay.PostHttp(std::move(task));
  }
  static void Add(Relay& relay, Client* client) { return relay.Add(client); }
  static void Remove(Relay& relay, Client* client) { return relay.Remove(client); }
  static Fanout& fanout(Relay& relay) { return relay.fanout_; }
  static NegBudget& negBudget(Relay& relay) { return relay.negBudget_; }
  static uint64_t WaitPeerSlot(Relay& relay, std::function<void(bool)> granted) {
    return relay.WaitPeerSlot(std::move(granted));
  }
  static void WithdrawPeerWait(Relay& relay, uint64_t ticket) { relay.WithdrawPeerWait(ticket); }
  static void ReleasePeerSlot(Relay& relay) { return relay.ReleasePeerSlot(); }
  static bool PeerSlotWanted(Relay& relay) { return relay.PeerSlotWanted(); }
  static void TouchApp(Relay& relay) { return relay.TouchApp(); }
  static void CountRequest(Relay& relay) { return relay.CountRequest(); }
  static void CountBytes(Relay& relay, int64_t bytes) { return relay.CountBytes(bytes); }
  static std::shared_ptr<Network> network(Relay& relay) { return relay.network(); }
  static RelayMetrics& metrics(Relay& relay) { return relay.metrics_; }
  static std::atomic<int64_t>& copiers(Relay& relay) { return relay.copiers_; }
};

}  // namespace morvelin
