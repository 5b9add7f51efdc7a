// Internals shared by the store's source files (connections, opening,
// reads, writes, queries, filters, rules, trust, the fingerprint and the
// log's copies) and by the store's benchmark. Not part of the store's
// contract.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "store/item_index.h"
#include "store/store.h"


namespace morvelin {

// Settings every connection applies when it opens. The first three are the
// file's contract (write-ahead log, 10-s busy wait, synchronous NORMAL); the
// rest are tuning chosen by bench/store_bench.cc.
extern const char* const kConnectionPragmas[];

// The VFS that connections which write open the store with: the system's
// own, but that writes each transaction's log frames with one call
// (wal_writes.cc).
const char* walWritingVfs();

// A prepared statement in use. Cached statements are reset and their
// bindings cleared when the Stmt goes; one-off statements are finalized.
// Bound text is not copied: it must outlive the Stmt's last step().
class Stmt {
 public:
  Stmt(sqlite3_stmt* stmt, bool owned) : s_(stmt), owned_(owned) {}
  Stmt(Stmt&& other) noexcept : s_(other.s_), owned_(other.owned_) { other.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  bool ok() const { return s_ != nullptr; }
  // REQUIRES: ok(). Parameters count from 1.
  void bind(int i, std::string_view text);
  void bind(int i, int64_t number);
  // SQLITE_ROW, SQLITE_DONE or an error code; an error when !ok().
  int step();
  // Steps to the end; true when it ended with SQLITE_DONE.
  bool run();
  std::string_view text(int col);
  int64_t int64(int col);

 private:
  sqlite3_stmt* s_;
  bool owned_;
};

// One open connection with its prepared statements.
class Conn {
 public:
  // Opens `path` and applies kConnectionPragmas.
  static Expected<std::unique_ptr<Conn>> Open(const std::string& path);
  // Opens an existing file for reading only, with the busy wait and the
  // read tuning but nothing that would write (the log mode is the file's).
  static Expected<std::unique_ptr<Conn>> OpenReadOnly(const std::string& path);
  ~Conn();

  sqlite3* db() const { return db_; }
  // The cached statement for the fixed text `sql`; !ok() when it doesn't
  // prepare. Only for statement texts from a small fixed set.
  Stmt cached(const char* sql);
  // A statement prepared for one use (texts that vary with a filter).
  Stmt once(const std::string& sql);
  // A statement whose text varies with a filter but repeats, such as each
  // slice of one replay: the last kRecentStatements short texts stay
  // prepared. At most two Stmts from here may be alive at once.
  Stmt recent(const std::string& sql);
  static constexpr size_t kRecentStatements = 8;
  static constexpr size_t kRecentTextBytes = 2048;
  // Runs one cached statement of fixed text (transaction control, mostly)
  // to its end; false on failure.
  bool run(const char* sql);
  // Runs statements without results, prepared for this call only.
  bool exec(const char* sql);
  std::string errmsg() const { return sqlite3_errmsg(db_); }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
  std::list<std::pair<std::string, sqlite3_stmt*>> recent_;  // most recently used first
};

// At most kMaxConns connections for reads, opened as needed and reused;
// borrowing blocks while every one is out. One more is kept for writes
// alone: SQLite drops a connection's whole page cache when another one
// has committed since its last transaction, so writes that took whichever
// connection was free lost the cache of the indexes' pages at nearly every
// commit.
class Pool {
 public:
  static constexpr size_t kMaxConns = 4;

  class Lease {
   public:
    Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(other.conn_) {
      other.conn_ = nullptr;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    // Null when no connection could be opened.
    Conn* get() const { return conn_; }
    Conn* operator->() const { return conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

   private:
    Pool* pool_;
    Conn* conn_;
  };

  explicit Pool(std::string path) : path_(std::move(path)) {}
  // Adds an already opened connection (the one that ran the schema).
  void Adopt(std::unique_ptr<Conn> conn) EXCLUDES(mu_);
  // Opens the writes' connection and connections up to kMaxConns.
  std::optional<Error> Fill() EXCLUDES(mu_);
  Lease Borrow() EXCLUDES(mu_);
  // The writes' connection. REQUIRES: the caller holds Store::Impl::mu
  // exclusively, which keeps it to one user at a time, and Fill succeeded.
  Lease BorrowForWrite() EXCLUDES(mu_);

 private:
  void giveBack(Conn* conn) EXCLUDES(mu_);

  const std::string path_;
  Mutex mu_;
  CondVar freed_;
  std::unique_ptr<Conn> writes_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Conn>> all_ GUARDED_BY(mu_);
  std::vector<Conn*> idle_ GUARDED_BY(mu_);
};

// Names that Store::Named found holding a record. The ballot rule asks for
// its voting key's stamp once per ballot, and one voter's ballots come
// close together; a hit spares the indexed read and its read transaction on
// the store writer, the catch-up's one serial step. Only a delete empties a
// name (a write under a name replaces its row in the same transaction), so
// each delete forgets every name once it is committed, and a name read
// before that is not added after it. Bounded in count; the rule's names
// are "stamps/" and a checked key, so it holds about 2 MB at most. Full,
// it starts empty again.
class KnownNames {
 public:
  static constexpr size_t kMaxNames = 16384;

  // Taken before the read whose finding goes to Add.
  uint64_t Generation() EXCLUDES(mu_);
  bool Contains(std::string_view name) EXCLUDES(mu_);
  // Adds `name` unless a delete was committed since `generation`.
  void Add(std::string_view name, uint64_t generation) EXCLUDES(mu_);
  // REQUIRES: a delete from ev has just been committed.
  void Forget() EXCLUDES(mu_);

 private:
  Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  TextSet names_ GUARDED_BY(mu_);
};

// What a committed write changed of the totals the fingerprint reports
// beside the hash: the stored text length, and the votes in chain records
// (nullopt when not known).
struct TableChange {
  int64_t bytes = 0;
  std::optional<int64_t> votes = 0;
};

class Judgement;

struct Store::Impl {
  Impl(const Config& config, std::string path);
  ~Impl();

  const Config& cfg;
  Pool pool;

  // Writers of `ev` hold mu exclusively from their decision through their
  // commit; judges read the trust state under it shared.
  SharedMutex mu;
  std::set<std::string> registrars GUARDED_BY(mu);
  // Searched for nearly every record judged, and large: hashed.
  TextSet members GUARDED_BY(mu);
  // The version of a registration, in the order of `newer`.
  struct RegVersion {
    int64_t createdAt = 0;
    int64_t ms = 0;
    std::string id;
    bool approves = false;

    static RegVersion Of(const Event& reg);
    // `newer` on the versions: later, then the larger ms part, then the
    // smaller id.
    bool NewerThan(const RegVersion& other) const;
  };
  // Per member key and author, the newest registration held, shown or set
  // aside, whoever wrote it: a change of registrars ranks the members again
  // without reading a registration. An approval past the cap is set aside,
  // not refused, even when it arrives so: every host that received it then
  // ranks its key alike.
  std::map<std::string, std::map<std::string, RegVersion, std::less<>>, std::less<>> regSlots
      GUARDED_BY(mu);
  // The approved keys (their newest registration by an owner or a current
  // registrar approves), each with the oldest of its approvals by them,
  // oldest first: the first memberCap are the members.
  struct Ranked {
    RegVersion oldest;
    std::string key;
  };
  std::vector<Ranked> ranked GUARDED_BY(mu);
  std::vector<HostRef> seeds GUARDED_BY(mu);
  int64_t memberCap GUARDED_BY(mu) = 0;
  int64_t hostCap GUARDED_BY(mu) = 0;
  bool cleared GUARDED_BY(mu) = false;
  // (created_at, id) of every row of `ev` but host announcements: each
  // writer applies its changes under mu once they are committed, so the
  // index equals those rows whenever mu is free.
  ItemIndex items;
  KnownNames named;
  // sum(length(json)) over `ev`, kept in step with every committed write
  // through commitWrite.
  std::atomic<int64_t> bytes{0};
  // The votes in chain records change with the writes that touch them: the
  // sum of every committed write's change since the store opened, and the
  // number of commits whose change wasn't known (a delete by date, say).
  // The fingerprint counts the votes by reading every chain record once,
  // and from then on adds the changes, until a commit of unknown change
  // makes it read them again: a million chain records take seconds to read.
  std::atomic<int64_t> votesChange{0};
  std::atomic<uint64_t> votesUnknown{0};
  // Odd while a writer commits and updates the totals above. The
  // fingerprint reads them and pins its snapshot between two equal even
  // values, so they agree without the reader taking mu.
  std::atomic<uint64_t> commitSeq{0};
  // The votes of the last reading of every chain record, less votesChange
  // at its snapshot, and votesUnknown then. The fingerprint thread's alone.
  struct VotesBase {
    int64_t votes;
    uint64_t unknown;
  };
  std::optional<VotesBase> votesBase;


  // The cached fingerprint. Its own thread computes it (fingerprintLoop):
  // the first value once a reader asks for it, then again after writes, at
  // most once per kRecomputeEvery and never sooner than kSpacing times the
  // previous computation's length after its start, so that a steady trickle
  // of writes costs at most about a twelfth of a core at any size. Readers
  // take the cached value and never wait, but for the first one of the
  // process, which waits for the first value. ckMu is a leaf, held only to
  // read or replace these fields, never across a computation.
  Mutex ckMu;
  Checkpoint ck GUARDED_BY(ckMu);
  bool ckReady GUARDED_BY(ckMu) = false;   // ck holds a computed value
  bool ckWanted GUARDED_BY(ckMu) = false;  // a reader waits for the first value
  uint64_t writes GUARDED_BY(ckMu) = 0;    // counted by Expire
  uint64_t ckWrites GUARDED_BY(ckMu) = 0;  // `writes` when ck's computation began
  // The earliest start of the next computation.
  std::chrono::steady_clock::time_point ckNext GUARDED_BY(ckMu);
  bool ckIdle GUARDED_BY(ckMu) = false;  // the thread waits for a write or a reader
  bool ckStop GUARDED_BY(ckMu) = false;
  CondVar ckWake;  // a write or a reader for an idle thread; the stop
  CondVar ckDone;  // the first value is there
  void fingerprintLoop() EXCLUDES(ckMu);

  // Runs `commit`, which makes a write visible and gives what it changed
  // (nullopt: nothing was committed), as one step for fingerprint readers.
  // True when it committed.
  bool commitWrite(const std::function<std::optional<TableChange>()>& commit) REQUIRES(mu);

  // One number read by `sql` with one text parameter; 0 when anything fails.
  int64_t number(const char* sql, std::string_view param);
  // Removes the startCategories records made before `t`; returns how many,
  // or nullopt when the statement failed.
  std::optional<int64_t> clearBefore(int64_t t) REQUIRES(mu);

  // ---- Trust (trust.cc) ----
  // Reads the party configuration and every registration, shown or set
  // aside, through `conn`, and installs the trust state they give.
  void loadTrust(Conn& conn) REQUIRES(mu);
  // Takes the newest party configuration through `conn` into registrars,
  // caps and seeds (members are left to rankMembers).
  void readParty(Conn& conn) REQUIRES(mu);
  // Notes a registration held now, shown or set aside.
  void noteRegistration(const Event& reg) REQUIRES(mu);
  // Ranks the approved keys and takes the first memberCap as members.
  void rankMembers() REQUIRES(mu);
  bool isRegistrar(std::string_view key) const REQUIRES_SHARED(mu);
  // Of one key's registrations (author to version), those by owners and
  // current registrars: when the newest of them approves, the oldest
  // approval among them, which ranks the key; nothing when the key isn't
  // approved at all.
  template <typename Slots>
  std::optional<RegVersion> keyStanding(const Slots& slots) const REQUIRES_SHARED(mu);
  // Whether an approval of `key` by `author` in `version` ranks within the
  // cap, with the registrations held now.
  bool approvalFits(std::string_view key, std::string_view author, const RegVersion& version) const
      REQUIRES_SHARED(mu);

  // ---- Judging (rules.cc) ----
  // What a record's author may write, as the trust state says now.
  struct Standing {
    bool owner = false;
    bool registrar = false;
    bool approved = false;  // owner, registrar or member
    bool regFits = true;    // for a registration: it may stand
    int64_t memberCap = 0;
  };
  Standing standingOf(const Event& event) const REQUIRES_SHARED(mu);
  // The store's lookups the rules make, read through a given connection.
  struct RuleReads {
    std::function<bool(std::string_view d)> named;
    std::function<std::optional<Event>(std::string_view d)> earliest;
  };
  // The write rules that depend on the trust state and the stored records:
  // empty when the record passes, else the reason. The arrival checks
  // (kind, tags, version, dates) come before.
  std::string ruleError(const Event& event, const Standing& standing, const RuleReads& reads) const;

  // Installs the trust state after a batch stored the party configuration
  // (`party`) or the registrations `regs`, and queues for `judgement` what
  // the change touches: the records of every key whose role changed, and
  // the registrations naming keys whose place changed. True when any role
  // changed.
  bool retrust(Conn& conn, bool party, std::span<const Event* const> regs, Judgement& judgement)
      REQUIRES(mu);
  // Logs and counts a claim that took its name from one dated well after it.
  void noteDisplaced(const Event& claim, const Event& shown);

  // ---- Set-aside records (aside.cc) ----
  // Creates `aside` and judges every shown record once against the trust
  // state the store gives, in one transaction: a file written before records
  // were set aside may hold the outcome of old races. False when it failed
  // (the file is as it was; the next start tries again).
  bool judgeWholeStore(Conn& conn) REQUIRES(mu);
  // Rows in `aside`, kept in step with every committed write.
  std::atomic<int64_t> asideRows{0};
  // Claims that took a first-wins name from one dated more than 600 s after
  // them.
  std::atomic<uint64_t> backdated{0};
  Checkpoint computeCheckpoint() EXCLUDES(ckMu);

  // Copies the write-ahead log back into the database file on its own
  // thread, so that a committing writer rarely waits for those writes and
  // their fsyncs: under a steady load that took the relay's intake from
  // about 5,700 to 9,000 records/s. A connection that commits through
  // PutBatch hands the log to it (walCommitted) instead of checkpointing
  // itself, unless the log has grown too long. Once commits pause, and
  // after a failed write, it also starts the log over: its file is emptied,
  // so that the disk space it took serves records again (log_copies.cc).
  void checkpointLoop() EXCLUDES(walMu);
  static int walCommitted(void* impl, sqlite3* db, const char* name, int frames);
  // The writer reports a write that failed (a full disk, say): it may have
  // left the log's file longer, and the log is started over once commits
  // pause. The writer's next write first does so itself
  // (startOverAfterFailure on its connection), so that space freed
  // meanwhile goes to copying the log back before new records take it.
  void noteFailedWrite() EXCLUDES(walMu);
  void startOverAfterFailure(sqlite3* db) EXCLUDES(walMu);
  // Set by a failed write, cleared by a commit or once the log is started
  // over; used by the writer alone.
  std::atomic<bool> lastWriteFailed{false};
  Mutex walMu;
  CondVar walCv;
  bool walDue GUARDED_BY(walMu) = false;
  // Commits through PutBatch so far, and how many of them the last copy
  // took in.
  uint64_t walCommits GUARDED_BY(walMu) = 0;
  uint64_t walCopied GUARDED_BY(walMu) = 0;
  // The log's file is empty: started over, and nothing committed since.
  bool walEmpty GUARDED_BY(walMu) = false;
  // The log's length in pages when the writer last waited for its readers;
  // 0 while the log is below the length at which it does.
  int walWaitedAt GUARDED_BY(walMu) = 0;
  bool walStop GUARDED_BY(walMu) = false;
  std::thread checkpointer;
  std::thread fingerprinter;
};

// The fingerprint's parts, read through the caller's open transaction:
// announcementIds gives the ids of host announcements, ascending; hashIds
// hashes and counts the ids that `ids` ("select id from ev order by id")
// walks from its current step result `rc` on, all of them and those not
// among `announcements` (an empty store's hashes when a read fails; `ids`
// may be null when rc is no row); votesIn counts the votes of chain
// records (nullopt on failure); fingerprintIn computes all of a Checkpoint,
// Bytes included, from the table alone.
std::vector<std::string> announcementIds(Conn& conn);
void hashIds(Stmt* ids, int rc, const std::vector<std::string>& announcements, Checkpoint& out);
std::optional<int64_t> votesIn(Conn& conn);
Checkpoint fingerprintIn(Conn& conn);

// The votes one chain record counts: the length of its content's "votes"
// array, 0 when there is none.
int64_t contentVotes(std::string_view content);
// The votes the name `d` counts: those of its first chain record (by
// created_at, ms, id), as the fingerprint counts them; `found` tells
// whether it has a chain record at all.
int64_t nameVotes(Conn& conn, std::string_view d, bool* found = nullptr);

// What a delete removed beside the rows' (created_at, id).
struct Removed {
  int64_t length = 0;  // their stored text
  bool chain = false;  // one of them was a chain record
};
// Steps a delete that ends in "returning created_at, id, length(json),
// c='chain', c='hosts'" to its end, noting each removed row in `changes` and the rest
// in `removed` when given. SQLITE_DONE or the failing code.
int runDelete(Stmt& stmt, std::vector<ItemIndex::Change>& changes, Removed* removed = nullptr);

// Reads every row's (created_at, id) into `index`.
std::optional<Error> loadItems(Conn& conn, ItemIndex& index);

// What SQLite's length() gives for `text`.
int64_t sqliteLength(std::string_view text);

// The lookups of Store on a given connection, so that a caller that holds
// one (a writer under mu) doesn't borrow a second. Besides the record they
// give the summed stored text length of every row read, parsed or not.
struct Lookup {
  std::optional<Event> event;
  int64_t textLength = 0;
  bool found = false;  // a row was there, even one whose text doesn't parse
};
Lookup getRow(Conn& conn, std::string_view pubkey, std::string_view d);
Lookup earliestRow(Conn& conn, std::string_view d);

// What a judgement moved between `ev` and `aside`, for the writer to
// commit and report.
struct Shifts {
  std::vector<ItemIndex::Change> changes;  // of `ev`, for the shared index
  int64_t bytes = 0;                       // change of the stored text
  bool chainMoved = false;                 // the votes must be counted again
  bool removedShown = false;               // a row left `ev`
  // Records written by the batch and set aside by its judgement, with the
  // rule they failed.
  std::map<std::string, std::string> refused;
  int64_t asideRows = 0;                   // change of the rows in `aside`
  int64_t setAside = 0;                    // rows moved from `ev` to `aside`
  int64_t broughtBack = 0;                 // rows moved from `aside` to `ev`
  std::set<std::string> keysSetAside;      // the authors of those set aside
  std::vector<Event> shown;                // those brought back, to push
};

// Settles which held versions are shown for the slots, first-wins names and
// authors queued, and for everything that depends on them (a stamping key's
// stamps, a stamp's ballots), under the trust state installed in `impl`.
// REQUIRES: impl.mu held exclusively and a transaction open on `conn`.
class Judgement {
 public:
  Judgement(Store::Impl& impl, Conn& conn);
  // Every held record of `key`.
  void Author(std::string key);
  // A first-wins name, every claim under it.
  void Name(std::string d);
  // One author's versions of a name (a first-wins name: every claim).
  void Slot(std::string pubkey, std::string d);
  // Every registration naming `key`, by any author.
  void Registrations(std::string_view key);
  // What depends on the record shown under `d`: a stamping key's stamps, a
  // stamp's ballots.
  void DependentsOf(std::string_view d) { cascade(d); }
  // Judges a shown record's stored text and sets it aside when it no longer
  // passes; false when the database failed.
  bool JudgeShown(std::string_view json);
  // Settles all that is queued; false when the database failed, and the
  // caller rolls back.
  bool Run();
  const std::string& error() const { return error_; }

  Shifts out;

 private:
  struct HeldRow {
    Event event;
    std::string json;
    bool shown;  // in `ev`; else in `aside`
  };
  enum class Fate : uint8_t { Shown, Aside, Dropped };

  void fail();
  void expandAuthor(const std::string& key);
  bool readRows(const char* sql, std::string_view pubkey, std::string_view d, bool shown,
                std::vector<HeldRow>& rows);
  bool passes(const Event& event);
  // The rule the record fails under the trust state now; empty when none.
  std::string judge(const Event& event);
  // An empty pubkey settles a first-wins name.
  void settle(const std::string& pubkey, const std::string& d);
  bool hide(const HeldRow& row, bool keep);
  bool dropAside(const HeldRow& row);
  bool show(const HeldRow& row);
  void cascade(std::string_view d);

  Store::Impl& impl_;
  Conn& conn_;
  std::set<std::string> authors_;
  std::set<std::pair<std::string, std::string>> slots_;
  std::set<std::string> names_;
  bool failed_ = false;
  std::string error_;
};

// Whether `aside` holds a version of the slot (`pubkey` empty: any claim
// under the name `d`).
bool asideHolds(Conn& conn, std::string_view pubkey, std::string_view d);
// Set-aside versions kept per slot or first-wins name, the best-ranked:
// claims flooded under one name can't grow the table without bound.
inline constexpr size_t kMaxAsidePerName = 8;

// The content parsed as JSON; nullopt when it doesn't parse.
std::optional<boost::json::value> parseJSON(std::string_view text);
// A JSON integer that fits in 64 bits (no fraction, no exponent).
std::optional<int64_t> jsonInt(const boost::json::value& value);
// True when a registration's content approves: {"ok": true}.
bool regApproves(std::string_view content);

}  // namespace morvelin
