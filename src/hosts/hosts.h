// The host network: which other hosts this host knows, checks and lists;
// this host's own addresses, its announcement and the party's directory.
//
// Another host is never listed on its word alone. Its announcement (a
// record of category "hosts") is judged at once by Announced; one worth a
// check waits in a bounded queue for three check workers, which list the
// host only after talking to it the way a member's app would: its key in
// its information document, its record count, and a sample of stored
// records fetched over WebSocket. Listed hosts are checked again on a
// schedule and dropped after three failed checks in a row.
//
// Records are copied from the configured peers always, from the party's
// seed hosts until this host has caught up, and from up to five peers in
// all with listed hosts: the three whose keys follow this host's on the ring of listed
// keys, so that every listed host is copied by the three before it, and
// others drawn at random by reliability. One session at a time per peer
// hands what it reads to the one intake. A listed peer may be anybody:
// whatever it sends, its session holds bounded memory, spends bounded
// work on records that fail the intake's own checks, and ends when its
// first pass stops moving. A host copied by more than its share refuses
// one copier more, which then copies from another.
//
// This host announces itself once it knows its public address and has
// caught up (setReady), stores and spreads the signed record and registers
// it with the directory, whose listing it reads every 30 minutes.
//
// Thread safety: every public member may be called from any thread. The
// lock mu_ is a leaf: nothing else is locked, and nothing waits on the
// network or the store, while it is held. Checks and directory calls run
// on tasks of their own, never on a network thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/tasks.h"
#include "config/config.h"
#include "event/event.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "relay/intake.h"
#include "store/store.h"

namespace morvelin {

class Network;

// The content of a host announcement. Read leniently: keys match without
// regard to case, unknown keys are ignored, a later duplicate wins.
struct Announcement {
  std::string url;    // the host's public WebSocket address
  std::string name;
  std::string v;      // program version
  std::string onion;  // "ws://<56>.onion", or empty

  // Compact JSON with the members in the order above; `onion` left out
  // when empty.
  std::string JSON() const;
};

// Nullopt when `content` is not a JSON object or a known member is not text.
std::optional<Announcement> parseAnnouncement(std::string_view content);

// What this host reads of another host's information document.
struct HostInfo {
  std::string pubkey;
  std::string name;
  int64_t count = 0;  // checkpoint.count
  std::string hash;   // checkpoint.hash
  // The fingerprint of the party's records without host announcements
  // ("records"), which hosts compare; a host that publishes none is
  // compared by its checkpoint.
  std::optional<int64_t> partyCount;
  std::string partyHash;
  bool negentropy = false;  // supported_nips lists 77: set reconciliation
};

// The information document read leniently; nullopt when it is no JSON
// object.
std::optional<HostInfo> parseHostInfo(std::string_view body);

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

// One host being copied from.
struct PeerState {
  std::string URL;  // as configured or announced; the key in Hosts' peers
  std::string Name;
  bool Trusted = false;    // a seed host or configured peer
  bool Connected = false;  // a copying session is open
  bool Synced = false;     // copied up to date at least once
  bool Listed = false;     // holds this host's current announcement
  int Same = 0;            // 1: same fingerprint as ours; -1: differs; 0: unknown
  int64_t Diff = 0;        // its record count minus ours, at the last comparison
  int64_t Count = -1;      // its record count at the last comparison; -1: unknown
  std::shared_ptr<WsConnection> conn;  // the open session, if any
  std::shared_ptr<StopSignal> cancel;  // ends the peer's copying task
};

// How far this host's first catch-up has come: the records it holds
// against the most that a peer's information document counts.
struct CatchUp {
  int64_t held = 0;
  int64_t target = 0;
  // The time left at the pace so far; none before that is known, or once
  // the count is reached.
  std::optional<std::chrono::seconds> left;

  // 0 to 100.
  int percent() const;
};

// Waits of the host network that tests shorten; a running host uses the
// defaults.
struct HostsTiming {
  std::chrono::milliseconds check{std::chrono::seconds(30)};
  // A registration's n-th wait is n times this.
  std::chrono::milliseconds registerStep{std::chrono::seconds(30)};
  // Before the first registration attempt with a quick tunnel, whose
  // address needs a moment to be reachable.
  std::chrono::milliseconds tunnelSettle{std::chrono::seconds(10)};
  std::chrono::milliseconds directoryEvery{std::chrono::minutes(30)};
  std::chrono::milliseconds directoryRetry{std::chrono::minutes(2)};
  std::chrono::milliseconds announceEvery{std::chrono::hours(6)};
  std::chrono::milliseconds managerEvery{std::chrono::seconds(60)};
  // Readiness is forced this long after the peer manager started.
  std::chrono::milliseconds forceReady{std::chrono::minutes(10)};
  // The first wait before a peer is tried again; it doubles up to the
  // ceiling and is never reset.
  std::chrono::milliseconds retryFirst{std::chrono::seconds(5)};
  std::chrono::milliseconds retryCeiling{std::chrono::seconds(120)};
  // A session whose first pass brings no new record and no end of stored
  // records for this long ends.
  std::chrono::milliseconds firstPassIdle{std::chrono::seconds(60)};
  // How often the first catch-up's progress is looked at for the log.
  std::chrono::milliseconds catchUpEvery{std::chrono::seconds(2)};
  // Fingerprint comparisons that must differ in a row before a full copy.
  int repairAfter = 5;
  std::chrono::seconds repairPause{std::chrono::hours(1)};
  std::chrono::seconds repairPauseCeiling{std::chrono::hours(24)};
  // After a reconciliation that moved no record either way and cost more than a
  // few rounds or one request's ids, or ended early, the next one with
  // that peer waits this long, doubling up to the ceiling; one that moves
  // any ends the pause.
  std::chrono::milliseconds reconcilePause{std::chrono::minutes(2)};
  std::chrono::milliseconds reconcilePauseCeiling{std::chrono::hours(1)};
  // One reconciliation message's answer, and the records of one request
  // for ids up to its end, each from when it was asked for.
  std::chrono::milliseconds reconcileAnswer{std::chrono::seconds(10)};
  std::chrono::milliseconds reconcileFetch{std::chrono::seconds(30)};
};

// Another host as a candidate peer: a listed host, or a seed host once
// this host has caught up.
struct Candidate {
  std::string pubkey;
  std::string url;
  HostStat stat;
};

// The listed hosts to copy from, at most `places`, among `candidates`
// (this host left out): first the kRingPeers whose keys follow `self` in
// key order, wrapping around, so that where hosts list the same hosts each
// is copied by the kRingPeers before it; then those of `current` still
// among the candidates, in their order; then others drawn from `random`,
// weighted by their record of passed and failed checks.
inline constexpr size_t kRingPeers = 3;
std::vector<std::string> pickListed(std::string_view self, const std::vector<Candidate>& candidates,
                                    const std::vector<std::string>& current, size_t places,
                                    std::mt19937_64& random);

class Hosts : public HostDirectory {
 public:
  static constexpr size_t kQueueCapacity = 1000;
  static constexpr int kWorkers = 3;
  // Peers in all, the listed ones filling the places the configured ones
  // leave. Each new record comes once from each peer and goes once to each
  // copier, so a host's traffic is about twice this many times the
  // record's size: three ring places and two drawn keep every host copied
  // and any record within about six hops of every host of a hundred.
  static constexpr size_t kMaxPeers = 5;
  // Hosts copying this one live that it takes at most: three times what
  // each host copies from, so far past an even share at any size of the
  // network.
  static constexpr int64_t kMaxCopiers = 3 * static_cast<int64_t>(kMaxPeers);
  // A host copied by fewer than this many announces itself again, so that
  // hosts that haven't listed it yet check it and take it into their ring.
  static constexpr int64_t kFewCopiers = 3;

  // Builds the manager and fills the known set from the store. `cfg`,
  // `store`, `intake`, `network` and `stop` must outlive it. Link it into
  // the relay with Relay::SetHosts. With cfg.AllowLocal the safe clients
  // connect to private and local addresses like the open ones.
  static std::unique_ptr<Hosts> NewHosts(const Config& cfg, Store& store, Intake& intake,
                                         Network& network, const StopSignal& stop,
                                         HostsTiming timing = {});
  // REQUIRES: `stop` has fired; waits for the tasks to end.
  ~Hosts() override;
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // Starts the tasks, in this order: the three check workers, the recheck
  // loop, the peer manager, the catch-up report, the announcement loop and
  // the directory loop.
  // They end when the stop signal fires.
  void Start();

  // ---- The relay's view (HostDirectory) ----------------------------------
  bool IsHost(std::string_view pubkey) override EXCLUDES(mu_);
  // The number of stored host announcements, this host's own included.
  int64_t Listed() override;
  // Decides on another host's announcement that passed the size, signature
  // and write-rule checks, with the intake's reason texts. A record worth a
  // check is queued, not stored. Reads the store; never waits on the
  // network, nor for room in the queue.
  // REQUIRES: record.PubKey is not this host's own key.
  Outcome Announced(const Event& record) override EXCLUDES(mu_);
  std::string URL() override EXCLUDES(mu_);
  std::string Onion() override EXCLUDES(mu_);
  int64_t CopierCap() override { return kMaxCopiers; }

  // ---- Own addresses and announcement ------------------------------------
  // Stores the address as given; a change other than letter case or a
  // trailing "/" is logged and announced.
  void SetURL(std::string url) EXCLUDES(mu_);
  // Stores the Tor address; any change is logged and announced.
  void SetOnion(std::string address) EXCLUDES(mu_);
  // This host has caught up; the first call announces it.
  void setReady() EXCLUDES(mu_);
  bool Ready() EXCLUDES(mu_);
  // Signs, stores, broadcasts and sends to every open peer session a new
  // announcement, and registers it with the directory; does nothing until
  // the address is known and the host is ready.
  void Announce() EXCLUDES(mu_);
  // This host's latest announcement, if any.
  std::optional<Event> MyAnnouncement() EXCLUDES(mu_);
  // The last answer of the directory ("listed", its reason, "couldn't
  // reach it"), empty before any.
  std::string DirState() EXCLUDES(mu_);
  // Announcements handed over by the last successful directory read; -1
  // before one succeeded.
  int64_t DirSeen() EXCLUDES(mu_);

  // ---- Checks -------------------------------------------------------------
  // The host check of `url` for the key `pk`, bounded by the check time.
  // An error whose text says what failed.
  std::optional<Error> check(const std::string& url, const std::string& pk);
  // Writes one check's outcome into the host's statistics; three failures
  // in a row drop the host for six hours.
  void record(const std::string& pk, const std::string& url, const std::optional<Error>& err);
  // Lists a host that passed its check: empty, or why it was not listed.
  std::string admit(const Event& record);
  HostStat stat(std::string_view pk);
  // Another host's information document through `client`, ending early
  // when `stop` fires.
  Expected<HostInfo> fetchInfo(const HttpClient& client, const std::string& url,
                               const StopSignal& stop);
  // Rebuilds the known set from the stored host announcements and the
  // party's seed hosts. When the store can't be read the set is kept.
  void refreshKnown() EXCLUDES(mu_);

  // ---- Peers and readiness -----------------------------------------------
  // Every peer being copied from, without its connection or cancel handle.
  std::vector<PeerState> Peers() EXCLUDES(mu_);
  // The seed hosts and configured peers, without this host and addresses
  // found to lead back here.
  std::vector<std::string> seedSet() EXCLUDES(mu_);
  // The listed hosts as candidate peers, and once this host is ready the
  // seed hosts not listed, without this host and addresses found to lead
  // back here or that refused to be copied a moment ago.
  std::vector<Candidate> candidates() EXCLUDES(mu_);
  bool isSelf(const std::string& url) EXCLUDES(mu_);
  // Makes this host ready when it has caught up (or `force`).
  void checkReady(bool force) EXCLUDES(mu_);
  // The first catch-up's progress; none once this host is ready, or while
  // no peer's count is known.
  std::optional<CatchUp> CatchingUp() EXCLUDES(mu_);
  // Refreshes Name, Same and Diff of every peer from its information
  // document.
  void compareFingerprints() EXCLUDES(mu_);
  // One cycle of the peer manager's choice: stops peers no longer chosen,
  // exchanges one listed peer when `exchange`, starts the missing ones.
  void choosePeers(bool exchange) EXCLUDES(mu_);
  // Notes that the peer at `url` refused to be copied live: another is
  // chosen in its place, and it isn't chosen again for a while.
  void refusedCopy(const std::string& url) EXCLUDES(mu_);

  // ---- Directory ----------------------------------------------------------
  // Hands every host announcement of the directory's listing to the
  // intake; the number of entries handed over, those whose record is
  // missing or unreadable included, or -1 when the listing failed.
  int64_t readDirectory();

  // Connections to private or local addresses refused (unless AllowLocal).
  const HttpClient& safe() const { return safe_; }
  // The same settings without that rule.
  const HttpClient& open() const { return open_; }

 private:
  Hosts(const Config& cfg, Store& store, Intake& intake, Network& network,
        const StopSignal& stop, HostsTiming timing);

  // How one copying session reads the peer's records.
  enum class SessionKind {
    kCopy,    // from the cursor on, then live until it ends
    kRepair,  // every record once, ending after the first pass
  };
  // One copying session (src/hosts/copying.cc).
  class Session;

  // The stored announcements of other hosts that read, newest first, with
  // their authors.
  std::vector<std::pair<std::string, Announcement>> otherHosts();
  void worker();
  void recheck();
  void peerManager();
  // Logs the first catch-up's progress at each tenth of the way; ends once
  // this host is ready.
  void catchUpReport();
  // Starts the copying task of a new peer. REQUIRES: no peer at `url`.
  void startPeer(const std::string& url, bool trusted) REQUIRES(mu_);
  // The copying task of one peer, until `cancel` fires or the address
  // turns out to be this host.
  void syncPeer(std::string url, bool trusted, std::shared_ptr<StopSignal> cancel);
  // Lowers the calling thread's priority: work for peers can wait, members
  // can't. For threads that run only such work.
  static void yieldToMembers();
  // A connection to a peer, through the open client for a trusted peer and
  // the safe one otherwise, within 15 s or until `cancel` fires.
  Expected<std::shared_ptr<WsConnection>> connectPeer(const std::string& url, bool trusted,
                                                      const StopSignal& cancel);
  // How long one message to a peer may take to go out.
  static constexpr std::chrono::seconds kPeerSendLimit{20};
  // Where a session with a peer never copied from before starts: a new
  // host takes the store from one peer, the lead (nullopt: this is it, or
  // the wait was cancelled); other such sessions wait while the lead's
  // first pass runs and then ask only for records from when it began, and
  // reconciliation mends the rest. Once the lead caught up, no session
  // waits.
  std::optional<int64_t> firstPassFrom(const std::string& url, const StopSignal& cancel) EXCLUDES(mu_);
  // One session with a peer; the error that ended it.
  Error syncOnce(const std::string& url, bool trusted, const StopSignal& cancel, SessionKind kind);
  // Notes one fingerprint comparison of a synced peer; true when a full
  // copy from it is due.
  bool repairDue(const std::string& url, int same) REQUIRES(mu_);

  // ---- Reconciliation (reconcile.cc) ----
  // What one reconciliation came to.
  struct Reconciled {
    size_t taken = 0;    // records this host lacked and stores now
    size_t given = 0;    // records the peer stored
    size_t learned = 0;  // ids found that the peer holds and this host lacks
    int rounds = 0;      // answers read
    // It ended before its work did: the peer was unreachable, busy, silent
    // or gone, or the budget ran out.
    bool stopped = false;
    // Set when the peer spoke the protocol wrongly or said this host's
    // message was; not when it was unreachable, busy, refused or silent.
    std::optional<Error> fault;
    // What ran out when the rounds stopped at their budget.
    std::optional<std::string> budget;
  };
  // Starts a reconciliation with the peer at `url` on a task of its own,
  // unless one runs or the peer is known not to reconcile. Ends with the
  // peer's `cancel`.
  void startReconcile(const std::string& url, bool trusted, std::shared_ptr<StopSignal> cancel)
      REQUIRES(mu_);
  // True when the peer lists NIP-77 and hasn't failed at it: reconciling
  // mends its differences instead of a full copy.
  bool reconciles(const std::string& url) REQUIRES(mu_);
  void reconcileTask(const std::string& url, bool trusted, const std::shared_ptr<StopSignal>& cancel)
      EXCLUDES(mu_);
  // One reconciliation over a connection of its own: finds the ids the
  // peer holds and this host lacks, within a budget that grows with them,
  // fetches them (trust records first) and hands them to the intake.
  Reconciled reconcileOnce(const std::string& url, bool trusted, const StopSignal& cancel);
  // Publishes the records `ids` to the peer on `conn`, within what a
  // connection may publish; the number the peer stored.
  size_t give(WsConnection& conn, const std::vector<std::string>& ids, const StopSignal& cancel);
  void announceLoop();
  void directoryLoop();
  // One directory registration of `record`, retried with growing waits.
  void registerRecord(const Event& record);
  // True when `record` is still this host's latest announcement.
  bool isMyAnnouncement(const Event& record) EXCLUDES(mu_);
  void setDirState(std::string state) EXCLUDES(mu_);
  // The party website's host name, for log lines.
  std::string websiteName() const;

  const Config& cfg_;
  Store& store_;
  Intake& intake_;
  const StopSignal& stop_;
  const HostsTiming timing_;
  const HttpClient safe_;
  const HttpClient open_;
  const WsClient safeWs_;
  const WsClient openWs_;

  Mutex mu_;
  CondVar queued_;  // signalled when the queue gets a record
  // An announcement waiting for a check, not to be checked before
  // `notBefore` (Unix seconds): a minute after a failed check of its host.
  struct Queued {
    Event record;
    int64_t notBefore = 0;
  };
  // At most kQueueCapacity.
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  // Authors whose announcement is queued or being checked.
  std::set<std::string, std::less<>> pending_ GUARDED_BY(mu_);
  // Per pending author, the newest announcement that came while it was
  // pending: checked a minute after a failed check.
  std::map<std::string, Event, std::less<>> again_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> known_ GUARDED_BY(mu_);
  std::map<std::string, PeerState> peers_ GUARDED_BY(mu_);
  std::string myURL_ GUARDED_BY(mu_);
  std::string myOnion_ GUARDED_BY(mu_);
  std::optional<Event> myAnn_ GUARDED_BY(mu_);
  // The time, in Unix milliseconds, of the last announcement made.
  int64_t lastStampMs_ GUARDED_BY(mu_) = 0;
  bool ready_ GUARDED_BY(mu_) = false;
  // When the first catch-up's progress was first known, and the records
  // held then: the pace is measured from there.
  std::optional<std::pair<std::chrono::steady_clock::time_point, int64_t>> catchUpFrom_
      GUARDED_BY(mu_);
  // Wakes the peer manager early; one waiting signal is enough.
  bool kick_ GUARDED_BY(mu_) = false;
  CondVar kicked_;
  // Peer addresses found to lead back to this host.
  std::set<std::string> self_ GUARDED_BY(mu_);
  // The peer whose session takes the store while this host is new, when
  // it began, and when the first such pass that finished began.
  std::string lead_ GUARDED_BY(mu_);
  int64_t leadSince_ GUARDED_BY(mu_) = 0;
  std::optional<int64_t> caughtUpAt_ GUARDED_BY(mu_);
  // Peer addresses that refused a live copy, until when they are not
  // chosen again.
  std::map<std::string, std::chrono::steady_clock::time_point> refused_ GUARDED_BY(mu_);
  // Per peer address: fingerprint comparisons that differed in a row, when
  // a full copy may run again, and whether one runs.
  struct Repair {
    int differing = 0;
    std::chrono::steady_clock::time_point notBefore;
    std::chrono::seconds pause{0};
    bool running = false;
  };
  std::map<std::string, Repair> repairs_ GUARDED_BY(mu_);
  // Per peer address: whether it reconciles, whether a reconciliation with
  // it runs, and when the next one may.
  struct Reconciling {
    std::optional<bool> lists;  // its information document lists 77
    bool running = false;
    bool broken = false;  // it failed at the protocol once: full copies mend instead
    std::chrono::milliseconds pause{0};
    std::chrono::steady_clock::time_point notBefore;
  };
  std::map<std::string, Reconciling> reconciling_ GUARDED_BY(mu_);
  std::string dirState_ GUARDED_BY(mu_);
  int64_t dirSeen_ GUARDED_BY(mu_) = -1;

  // A recheck and a worker may finish checks of the same host at once;
  // each read-modify-write of its row runs alone so both outcomes count.
  // Held across store calls and refreshKnown, which takes mu_ inside it:
  // harmless while mu_ is a leaf, as nothing takes recordMu_ under mu_.
  Mutex recordMu_;

  // The text of the records all copying sessions hold back together
  // (src/hosts/copying.cc).
  std::atomic<size_t> heldBytes_{0};

  TaskGroup tasks_;
};

}  // namespace morvelin
