// The host network: which other hosts this host knows, lists and checks,
// and this host's own addresses.
//
// Another host is never listed on its word alone. Its announcement (a
// record of category "hosts") is judged at once by Announced; one worth a
// check waits in a bounded queue for the check workers, which list the host
// only after talking to it.
//
// Thread safety: every member of Hosts may be called from any thread. The
// lock mu_ is a leaf: nothing else is locked, and nothing waits on the
// network or the store, while it is held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "event.h"
#include "http_client.h"
#include "relay.h"
#include "store.h"

struct sqlite3;

namespace morvelin {

// The content of a host announcement. Read leniently: keys match without
// regard to case, unknown keys are ignored, a later duplicate wins.
struct Announcement {
  std::string url;    // the host's public WebSocket address
  std::string name;
  std::string v;      // program version
  std::string onion;  // "ws://<56>.onion", or empty
};

// Nullopt when `content` is not a JSON object or a known member is not text.
std::optional<Announcement> parseAnnouncement(std::string_view content);

// The comparison form of an address: trimmed, ASCII letters in lower case,
// every trailing "/" removed. Two addresses are the same when their
// comparison forms are equal.
std::string norm(std::string_view address);

// True when `address` is acceptable as another host's public address: a
// URL of at most 200 bytes with a host, no user information, no path other
// than "/", no query, and the scheme wss (or ws when `allow_local`).
bool validURL(std::string_view address, bool allow_local);

// True when `host` is 56 characters of a-z and 2-7 followed by ".onion".
bool validOnionHost(std::string_view host);
// True when `address` is "ws://" followed by a valid onion host, nothing
// more (no port, no path, no trailing "/").
bool validOnion(std::string_view address);

// One row of the `hoststat` table; times in Unix seconds. A host without a
// row reads as all zeros.
struct HostStat {
  int64_t FirstOK = 0;    // first passed check
  int64_t LastOK = 0;     // last passed check
  int64_t LastCheck = 0;  // last check, either outcome
  int64_t OKs = 0;        // passed checks
  int64_t Fails = 0;      // failed checks
  int64_t Consec = 0;     // failed checks in a row
  int64_t BadUntil = 0;   // announcements refused until then; 0: not penalised
};

// Statements on `hoststat`, on a connection lent by Store::WithDB. A null
// handle or a failed statement reads as all zeros / empty, and a failed
// write reports false.
HostStat readHostStat(sqlite3* db, std::string_view pubkey);
std::string readHostStatURL(sqlite3* db, std::string_view pubkey);
bool writeHostStat(sqlite3* db, std::string_view pubkey, std::string_view url, const HostStat& stat);

class Hosts : public HostDirectory {
 public:
  // Hands a record this host stored to every matching connection.
  using BroadcastFn = std::function<void(const Event&)>;

  static constexpr size_t kQueueCapacity = 1000;

  // Builds the manager, fills the known set from the store and links the
  // manager into `relay`, which keeps a pointer to it: the manager must
  // outlive the relay's use of it, and `cfg`, `store` and `relay` must
  // outlive the manager. With cfg.AllowLocal the safe client connects to
  // private and local addresses like the open one.
  static std::unique_ptr<Hosts> NewHosts(const Config& cfg, Store& store, Relay& relay);
  // The same without a relay: stored host records go to `broadcast`.
  static std::unique_ptr<Hosts> NewHosts(const Config& cfg, Store& store, BroadcastFn broadcast);

  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // True when `pubkey` is a known host: the author of a stored host
  // announcement or a seed host.
  bool IsHost(std::string_view pubkey) override;

  // The number of stored host announcements, this host's own included.
  int64_t Listed() override;

  // Decides on another host's announcement that passed the size, signature
  // and write-rule checks. Answers (accepted, message) with the intake's
  // reason texts; a record worth checking is queued, not stored. Reads the
  // store; never waits on the network, nor for room in the queue.
  // REQUIRES: record.PubKey is not this host's own key.
  std::pair<bool, std::string> Announced(const Event& record) override;

  // This host's public WebSocket address, empty until known.
  std::string URL() override;
  // This host's Tor address ("ws://….onion"), empty when none.
  std::string Onion() override;
  // Store the address as given. A change other than letter case or a
  // trailing "/" (for SetURL), or any change (for SetOnion), is logged.
  void SetURL(std::string url);
  void SetOnion(std::string address);

  // The `hoststat` row of a host.
  HostStat stat(std::string_view pubkey);

  // Rebuilds the known set from the stored host announcements and the
  // party's seed hosts. When the store can't be read the set is kept.
  void refreshKnown();

  // Connections to private or local addresses refused (unless AllowLocal).
  const HttpClient& safe() const { return safe_; }
  // The same settings without that rule.
  const HttpClient& open() const { return open_; }

 private:
  Hosts(const Config& cfg, Store& store, BroadcastFn broadcast);

  const Config& cfg_;
  Store& store_;
  const BroadcastFn broadcast_;
  const HttpClient safe_;
  const HttpClient open_;

  std::mutex mu_;
  // Announcements waiting for a check; at most kQueueCapacity.
  std::deque<Event> queue_;                     // guarded by mu_
  // Authors whose announcement is queued or being checked.
  std::set<std::string, std::less<>> pending_;  // guarded by mu_
  std::set<std::string, std::less<>> known_;    // guarded by mu_
  std::string myURL_;                           // guarded by mu_
  std::string myOnion_;                         // guarded by mu_
};

}  // namespace morvelin
