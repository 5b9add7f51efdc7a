// The relay: the HTTP and WebSocket front door, the one intake of records
// with its fan-out to subscribers, and the small read-outs about the open
// connections. The network code lives behind this plain interface; see
// docs/threads.md for which thread runs what and the lock order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "config/config.h"
#include "event/event.h"
#include "relay/fanout.h"
#include "relay/intake.h"
#include "relay/metrics.h"
#include "relay/neg_sessions.h"
#include "store/store.h"

namespace morvelin {

class Client;
class Network;
class RelayAccess;

// A received HTTP request, as shown to the handler in front of the relay.
struct HttpRequestView {
  std::string_view method;
  std::string_view target;  // path and query, as sent
  std::string_view remote;  // the caller's IP address as text
  // The value of a header (first occurrence); nothing when absent.
  std::function<std::optional<std::string_view>(std::string_view name)> header;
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

class Relay : public Intake {
 public:
  // `cfg` and `store` must outlive the relay. Starts the worker threads and
  // the store writer. Connections run on `network` (a network of its own
  // when none is given), which the destructor stops.
  Relay(const Config& cfg, Store& store, std::shared_ptr<Network> network = nullptr);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Links the host-network manager in; until then announcements of other
  // hosts are refused and no key counts as a host's.
  void SetHosts(HostDirectory* hosts) { hosts_.store(hosts); }

  // The intake (see Intake).
  Outcome Accept(const Event& event) override;
  void AcceptAsync(const Event& event, std::function<void(Outcome)> done) override
      EXCLUDES(commitMu_, queuedMu_);
  // Checks the signatures in parts on the worker pool and the calling
  // thread, then queues the records for the writer together.
  void AcceptManyAsync(std::vector<Event> records, std::function<void(size_t, Outcome)> done) override
      EXCLUDES(commitMu_, workMu_, queuedMu_);
  void RetryManyAsync(std::vector<Event> records, std::function<void(size_t, Outcome)> done) override
      EXCLUDES(commitMu_, queuedMu_);
  void Broadcast(const Event& event) override EXCLUDES(mu_);
  bool OwnChallenge(std::string_view challenge) override EXCLUDES(mu_);
  // Authenticated keys connected now, and members whose connection closed
  // within the last 10 minutes. Counted at most once a second.
  int64_t Online() { return OnlineAt(std::chrono::steady_clock::now()); }
  // Online as seen at `now`; forgets `recent` entries older than 10 minutes.
  int64_t OnlineAt(std::chrono::steady_clock::time_point now) EXCLUDES(mu_, onlineMu_);
  // Open connections that are peer hosts copying from this one.
  int64_t PeersIn() EXCLUDES(mu_);
  int64_t Copiers() override { return copiers_.load(); }
  // Open WebSocket connections.
  // Lock-free: the network threads read it for every gathered write.
  int64_t Connections() const { return connections_.load(std::memory_order_relaxed); }
  // The information document: compact JSON and a line feed. Made at most
  // once a second.
  std::string Info() EXCLUDES(infoMu_);

  // Traffic of the current day: subscription requests and bytes written.
  int64_t StatRequests() const { return statRequests_.load(); }
  int64_t StatBytes() const { return statBytes_.load(); }
  // Nanoseconds since the epoch of the latest activity of a member's app.
  int64_t LastApp() const { return lastApp_.load(); }

  // The intake's and the replays' counters.
  const RelayMetrics& Metrics() const { return metrics_; }

  static constexpr size_t kMaxConnections = 5000;

 private:
  // The connection code's way in (relay/access.h).
  friend class RelayAccess;
  const Config& config() const { return cfg_; }
  Store& store() { return store_; }
  HostDirectory* hosts() const { return hosts_.load(); }
  // Runs `task` on the worker pool; false, and `task` dropped, once the
  // pool is stopping.
  bool Post(std::function<void()> task) EXCLUDES(workMu_);
  // Runs the answer to a plain HTTP request on the worker pool, on at most
  // kHttpWorkers workers at once so that members' messages never wait
  // behind a flood of requests; false when kHttpQueue already wait.
  bool PostHttp(std::function<void()> task) EXCLUDES(workMu_);
  static constexpr size_t kHttpWorkers = 1;
  static constexpr size_t kHttpQueue = 256;
  // Registers and removes an open connection (see Online for `recent`).
  void Add(Client* client) EXCLUDES(mu_);
  void Remove(Client* client) EXCLUDES(mu_);
  // The two relay-wide slots for peer replays, handed out in the order
  // asked for. `granted` gets true once the slot is the caller's, or false
  // when the wait was withdrawn; it runs exactly once, on any thread and
  // never under the relay's locks. Returns the ticket for withdrawing.
  uint64_t WaitPeerSlot(std::function<void(bool)> granted) EXCLUDES(peerMu_);
  void WithdrawPeerWait(uint64_t ticket) EXCLUDES(peerMu_);
  void ReleasePeerSlot() EXCLUDES(peerMu_);
  // Whether a peer replay waits for a slot.
  bool PeerSlotWanted() EXCLUDES(peerMu_);
  void TouchApp();
  void CountRequest() { statRequests_.fetch_add(1); }
  void CountBytes(int64_t bytes);
  std::shared_ptr<Network> network();


  // The intake's first checks, before the record is matched to any other:
  // its size, and its id against its own content.
  std::optional<Outcome> checkShape(const Event& event);
  // Then its signature, and the answer to a stored duplicate (`stored`: its
  // id is stored with its signature, which was checked then); nothing when
  // the record goes on to the writer. REQUIRES: checkShape passed.
  std::optional<Outcome> checkSigned(const Event& event, bool stored);
  // Another host's announcement, which the host network judges.
  bool othersAnnouncement(const Event& event) const;
  // The write rules and other hosts' announcements, on the writer thread;
  // nothing when the record is to be stored.
  std::optional<Outcome> judge(const Event& event);
  // Queues records for the writer; those marked in `early` are answered
  // here instead, with that answer, and those marked in `followed` wait for
  // a queued copy of theirs.
  void queue(std::vector<Event> records, std::vector<std::optional<Outcome>> early,
             std::vector<char> followed, std::shared_ptr<std::function<void(size_t, Outcome)>> answer)
      EXCLUDES(commitMu_, queuedMu_);
  void workerLoop() EXCLUDES(workMu_);
  // Stops the network threads, leaving their queues to be destroyed later.
  void stopNetwork();
  void writerLoop() EXCLUDES(commitMu_);

  const Config& cfg_;
  Store& store_;
  std::atomic<HostDirectory*> hosts_{nullptr};

  Mutex infoMu_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> info_
      GUARDED_BY(infoMu_);

  Mutex mu_;
  std::unordered_set<Client*> clients_ GUARDED_BY(mu_);
  std::atomic<int64_t> connections_{0};  // clients_.size(), written under mu_
  // Members only, and at most kMaxRecent of them, so that churn with
  // throw-away keys can't grow it.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> recent_
      GUARDED_BY(mu_);
  static constexpr size_t kMaxRecent = 10000;
  // The last count of Online and when it was made.
  Mutex onlineMu_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, int64_t>> online_
      GUARDED_BY(onlineMu_);

  // Every open subscription, for Broadcast; its own lock, never held
  // while a connection is offered a record.
  Fanout fanout_;
  // What all connections' reconciliation sessions hold.
  NegBudget negBudget_;

  struct PeerWaiter {
    uint64_t ticket;
    std::function<void(bool)> granted;
  };
  Mutex peerMu_;
  int peerSlots_ GUARDED_BY(peerMu_) = 2;
  uint64_t peerTickets_ GUARDED_BY(peerMu_) = 0;
  std::deque<PeerWaiter> peerWaiters_ GUARDED_BY(peerMu_);
  std::atomic<int64_t> lastApp_{0};
  std::atomic<int64_t> statDay_{0};
  std::atomic<int64_t> statRequests_{0};
  std::atomic<int64_t> statBytes_{0};
  RelayMetrics metrics_;
  // Connections holding a live copy subscription (Client::countCopier).
  std::atomic<int64_t> copiers_{0};

  // Worker pool: signature checks, message decoding, store reads.
  Mutex workMu_;
  CondVar workCv_;
  std::deque<std::function<void()>> work_ GUARDED_BY(workMu_);
  std::deque<std::function<void()>> http_ GUARDED_BY(workMu_);
  size_t httpRunning_ GUARDED_BY(workMu_) = 0;
  // The pool and the writer stop together; each has its own flag so that
  // every check takes one lock only.
  bool workStopping_ GUARDED_BY(workMu_) = false;
  std::vector<std::thread> workers_;

  // The store writer: one thread committing every waiting record at once.
  struct Pending {
    Event event;
    std::function<void(Outcome)> done;
  };
  Mutex commitMu_;
  CondVar commitCv_;
  std::vector<Pending> commits_ GUARDED_BY(commitMu_);
  bool commitStopping_ GUARDED_BY(commitMu_) = false;
  std::thread writer_;

  // Records queued for the writer, by id, with the callers waiting for
  // the same record (same id and signature) to be answered: a host copying
  // one stream from several peers gets each record from each of them at
  // nearly the same moment, and the copies skip the signature check and
  // the writer. Entries are added with commitMu_ held, as their record is
  // queued, so that a copy's later records are judged after it. As many
  // entries and waiters as records the callers have in flight (leaf).
  struct Queued {
    std::string sig;
    uint64_t ticket;
    std::vector<std::function<void(Outcome)>> copies;
  };
  // Attaches `answer` to the queued record with this id and signature;
  // false when there is none.
  bool followQueued(const Event& event, std::function<void(Outcome)>& answer) EXCLUDES(queuedMu_);
  // Notes a record just queued; 0 when one with its id is queued already.
  uint64_t noteQueued(const Event& event) EXCLUDES(queuedMu_);
  // Answers the copies waiting for a queued record with its outcome.
  void answerCopies(const std::string& id, uint64_t ticket, const Outcome& outcome) EXCLUDES(queuedMu_);
  Mutex queuedMu_ ACQUIRED_AFTER(commitMu_);
  // Signature checks under way, by id. The copies of one record from
  // several peers reach the workers within the time one check takes, before
  // the first is queued: a copy with the same id and signature, whose id
  // matches its content (so the same record), waits for the running check's
  // result instead of repeating it. One entry per check running (leaf).
  struct Checking {
    std::string sig;
    std::optional<bool> valid;
    int users = 1;
  };
  // REQUIRES: event.IDValid().
  bool signatureValid(const Event& event) EXCLUDES(checkingMu_);
  Mutex checkingMu_;
  CondVar checkDone_;
  std::unordered_map<std::string, Checking> checking_ GUARDED_BY(checkingMu_);
  std::unordered_map<std::string, Queued> queued_ GUARDED_BY(queuedMu_);
  uint64_t queuedTickets_ GUARDED_BY(queuedMu_) = 0;

  const std::shared_ptr<Network> net_;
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
