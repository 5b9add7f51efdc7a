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
  // Per member key, the version of its newest registration by an owner or
  // a registrar, so that a stored registration updates `members` without
  // reading every registration again.
  struct RegVersion {
    int64_t createdAt = 0;
    int64_t ms = 0;
    std::string id;
    bool approves = false;
  };
  std::map<std::string, RegVersion> regs GUARDED_BY(mu);
  std::vector<HostRef> seeds GUARDED_BY(mu);
  int64_t memberCap GUARDED_BY(mu) = 0;
  int64_t hostCap GUARDED_BY(mu) = 0;
  bool cleared GUARDED_BY(mu) = false;
  // (created_at, id) of every row of `ev`: each writer applies its changes
  // under mu once they are committed, so the index equals the table
  // whenever mu is free.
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

  // Refreshes run one at a time, so the state installed last has seen every
  // write that came before it.
  Mutex refreshMu;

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
// hashIds hashes and counts the ids that `ids` ("select id from ev order by
// id") walks from its current step result `rc` on (an empty store's hash when
// a read fails; `ids` may be null when rc is no row); votesIn counts the votes
// of chain records (nullopt on failure); fingerprintIn computes all of a
// Checkpoint, Bytes included, from the table alone.
void hashIds(Stmt* ids, int rc, Checkpoint& out);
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
// c='chain'" to its end, noting each removed row in `changes` and the rest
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

// The content parsed as JSON; nullopt when it doesn't parse.
std::optional<boost::json::value> parseJSON(std::string_view text);
// A JSON integer that fits in 64 bits (no fraction, no exponent).
std::optional<int64_t> jsonInt(const boost::json::value& value);
// True when a registration's content approves: {"ok": true}.
bool regApproves(std::string_view content);

}  // namespace morvelin
