// The relay: the HTTP and WebSocket front door, the one intake of records
// with its fan-out to subscribers, and the small read-outs about the open
// connections. The network code lives behind this plain interface; see
// docs/threads.md for which thread runs what and the lock order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config.h"
#include "event.h"
#include "store.h"

namespace morvelin {

class Client;
class Network;

// What the relay asks of the host-network manager. Implementations lock
// only their own leaf lock and never call back into the relay while holding
// it.
class HostDirectory {
 public:
  virtual ~HostDirectory() = default;
  // Whether `pubkey` belongs to a known host.
  virtual bool IsHost(std::string_view pubkey) = 0;
  // Decides on another host's announcement (category "hosts").
  virtual std::pair<bool, std::string> Announced(const Event& event) = 0;
  // The number of stored host announcements.
  virtual int64_t Listed() = 0;
  // This host's public and Tor addresses; empty when unknown.
  virtual std::string URL() = 0;
  virtual std::string Onion() = 0;
};

// A received HTTP request, as shown to the handler in front of the relay.
struct HttpRequestView {
  std::string_view method;
  std::string_view target;  // path and query, as sent
  std::string_view remote;  // the caller's IP address as text
  // The value of a header (first occurrence), empty when absent.
  std::function<std::string_view(std::string_view name)> header;
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Offered every plain HTTP request before the relay answers it; returning
// nothing leaves the request to the relay. Runs on a worker thread, so it
// may block briefly (for example on the store).
using FrontHandler = std::function<std::optional<HttpAnswer>(const HttpRequestView&)>;

struct ListenError {
  bool in_use = false;  // the address is already in use
  std::string message;
};

// Makes the process fit for thousands of sockets: raises the soft limit on
// open files to the hard limit and ignores SIGPIPE. Idempotent; the Relay's
// constructor calls it.
void prepareProcess();

class Relay {
 public:
  using Answer = std::pair<bool, std::string>;

  // `cfg` and `store` must outlive the relay. Starts the worker threads and
  // the store writer.
  Relay(const Config& cfg, Store& store);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Links the host-network manager in; until then announcements of other
  // hosts are refused and no key counts as a host's.
  void SetHosts(HostDirectory* hosts) { hosts_.store(hosts); }

  // The intake. Blocks the caller until the record is committed (or refused),
  // so it must not be called on a network thread. Thread-safe.
  Answer Accept(const Event& event);
  // Pushes `event` to every connection with a matching subscription.
  void Broadcast(const Event& event);
  // True when an open connection was issued exactly this challenge.
  bool OwnChallenge(std::string_view challenge);
  // Members connected now or within the last 10 minutes.
  int64_t Online() { return OnlineAt(std::chrono::steady_clock::now()); }
  // Online as seen at `now`; forgets `recent` entries older than 10 minutes.
  int64_t OnlineAt(std::chrono::steady_clock::time_point now);
  // Open connections that are peer hosts copying from this one.
  int64_t PeersIn();
  // Open WebSocket connections.
  int64_t Connections();
  // The information document: compact JSON and a line feed.
  std::string Info();

  // Traffic of the current day: subscription requests and bytes written.
  int64_t StatRequests() const { return statRequests_.load(); }
  int64_t StatBytes() const { return statBytes_.load(); }
  // Nanoseconds since the epoch of the latest activity of a member's app.
  int64_t LastApp() const { return lastApp_.load(); }

  // ---- For the relay's own connection code ------------------------------
  const Config& config() const { return cfg_; }
  Store& store() { return store_; }
  HostDirectory* hosts() const { return hosts_.load(); }
  // The intake without blocking: `done` gets the answer, on the calling or
  // the writer thread, once the record is committed or refused. Checks the
  // signature in the calling thread, so call it from a worker.
  void AcceptAsync(const Event& event, std::function<void(Answer)> done);
  // Runs `task` on the worker pool.
  void Post(std::function<void()> task);
  // Registers and removes an open connection (see Online for `recent`).
  void Add(Client* client);
  void Remove(Client* client);
  // Marks whether a connection has open subscriptions; Broadcast only walks
  // those that do.
  void SetListening(Client* client, bool listening);
  // One of the two relay-wide slots for peer replays; false when none free.
  bool TryPeerSlot();
  void ReleasePeerSlot();
  void TouchApp();
  void CountRequest() { statRequests_.fetch_add(1); }
  void CountBytes(int64_t bytes);
  // The network threads, started on first use.
  std::shared_ptr<Network> network();

  static constexpr size_t kMaxConnections = 5000;

 private:
  // The intake's size and signature checks; nothing when they pass.
  std::optional<Answer> check(const Event& event);
  // The write rules and other hosts' announcements, on the writer thread;
  // nothing when the record is to be stored.
  std::optional<Answer> judge(const Event& event);
  void workerLoop();
  // Stops the network threads, leaving their queues to be destroyed later.
  void stopNetwork();
  void writerLoop();

  const Config& cfg_;
  Store& store_;
  std::atomic<HostDirectory*> hosts_{nullptr};

  std::mutex mu_;
  std::unordered_set<Client*> clients_;    // guarded by mu_
  std::unordered_set<Client*> listening_;  // guarded by mu_; subset of clients_
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>
      recent_;  // guarded by mu_

  std::atomic<int> peerSlots_{2};
  std::atomic<int64_t> lastApp_{0};
  std::atomic<int64_t> statDay_{0};
  std::atomic<int64_t> statRequests_{0};
  std::atomic<int64_t> statBytes_{0};

  // Worker pool: signature checks, message decoding, store reads.
  std::mutex workMu_;
  std::condition_variable workCv_;
  std::deque<std::function<void()>> work_;  // guarded by workMu_
  bool stopping_ = false;                   // guarded by workMu_ and commitMu_
  std::vector<std::thread> workers_;

  // The store writer: one thread committing every waiting record at once.
  struct Pending {
    Event event;
    std::function<void(Answer)> done;
  };
  std::mutex commitMu_;
  std::condition_variable commitCv_;
  std::vector<Pending> commits_;  // guarded by commitMu_
  std::thread writer_;

  std::mutex netMu_;
  std::shared_ptr<Network> net_;  // guarded by netMu_
};

// One HTTP listener serving the relay's front door, optionally behind a
// handler (the status endpoint). Runs on the relay's network threads.
class Server {
 public:
  explicit Server(Relay& relay);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on `bind`:`port` (port 0 picks a free one).
  std::optional<ListenError> Listen(const std::string& bind, int port);
  // The port actually listened on.
  int Port() const;
  // Starts accepting. `front` may be empty. `read_header_timeout` bounds the
  // wait for each request's head.
  void Start(FrontHandler front, std::chrono::seconds read_header_timeout);
  // Closes the listener at once and idle HTTP connections, and waits up to
  // `grace` for requests being answered. WebSocket connections are left.
  void Shutdown(std::chrono::milliseconds grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvelin
