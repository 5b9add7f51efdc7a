// The record store: connection pool, schema and record operations.

#include "store/store.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <variant>

#include "store/store_internal.h"
#include "base/text.h"

namespace morvelin {

// journal_mode, busy_timeout and synchronous are the file's contract. The
// rest is tuning measured with bench/store_bench.cc:
// - cache_size: the indexes on id, (pubkey, d) and d take random keys, so at
//   a million records nearly every write touches pages no small cache holds.
//   64 MiB per connection (the default is 2 MiB) took batched writes at that
//   size from about 5,600 to 7,000-8,000 records/s.
// - mmap_size: reads map the file instead of copying every page into the
//   cache; it helps the long read-only walks (queries, the fingerprint) and
//   made no measurable difference to writes.
// - the file grows by kGrowBytes at a time (SQLITE_FCNTL_CHUNK_SIZE): a
//   connection whose next transaction finds the file longer than its map
//   unmaps all of it and maps it again, and while records stream in the file
//   grew at nearly every commit, so every reader and the writer paid for
//   that and for faulting the pages they read in again.
// - wal_autocheckpoint stays at its default of 1000 pages: ten times that
//   gave no steady gain for writes, and a longer log slows every reader,
//   which looks each page up in the log first. A connection that has
//   committed through PutBatch hands its checkpoints to the checkpointer
//   thread instead (Impl::walCommitted, kCheckpointPages).
// - journal_size_limit: each time the log starts over under load, its file
//   is cut back to 64 MiB, about the length at which the writer copies the
//   log back itself; below that the file's space is reused rather than
//   given back and taken again. Once commits pause the file is emptied
//   (log_copies.cc).
//
// busy_timeout comes first: switching to the write-ahead log takes a lock,
// and a connection opened while another writes would fail at once without it.
const char* const kConnectionPragmas[] = {
    "pragma busy_timeout=10000", "pragma journal_mode=WAL",    "pragma synchronous=NORMAL",
    "pragma cache_size=-65536", "pragma mmap_size=1073741824",
    "pragma journal_size_limit=67108864", nullptr,
};

namespace {

constexpr int kGrowBytes = 16 * 1024 * 1024;

const char* const kSchema[] = {
    "create table if not exists ev (id text primary key, pubkey text, created_at int, d text, c "
    "text, ms int, json text)",
    "create unique index if not exists ev_pd on ev(pubkey, d)",
    "create table if not exists hoststat (pubkey text primary key, url text, first_ok int, last_ok "
    "int, last_check int, oks int, fails int, consec int, bad_until int)",
    "create table if not exists cursor (url text primary key, since int)",
    // First-wins lookups and deletes go by name alone; without this index
    // each of them would scan the whole table.
    "create index if not exists ev_d on ev(d)",
    // Queries walk newest first with the id breaking ties; this index gives
    // that order without sorting and lets a walk resume at any row.
    "create index if not exists ev_tid on ev(created_at, id)",
    // The same walk within one category, the common subscription: without
    // it SQLite sorts every row of the category for each slice.
    "create index if not exists ev_ctid on ev(c, created_at, id)",
    // Earlier files also indexed c and created_at alone; ev_ctid and ev_tid
    // begin with those columns and serve the same lookups, and every index
    // costs each write a page.
    "drop index if exists ev_c",
    "drop index if exists ev_t",
};

constexpr std::string_view kFirstWinsPrefixes[] = {
    "chain/",    "items/",   "ends/",   "meetings/", "stampkeys/",
    "stampreq/", "stampok/", "stamps/", "ballots/",
};

// Deletes name what they remove, for the shared index and, for the writers
// that haven't read it, the length of each removed text and whether it was
// a chain record, which keep the running totals exact.
constexpr const char* kDeleteName =
    "delete from ev where d=? returning created_at, id, length(json), c='chain'";
constexpr const char* kDeleteOwn =
    "delete from ev where pubkey=? and d=? returning created_at, id, length(json), c='chain'";
constexpr const char* kInsert = "insert into ev values (?,?,?,?,?,?,?)";

}  // namespace

bool firstWins(std::string_view d) {
  for (std::string_view prefix : kFirstWinsPrefixes) {
    if (d.starts_with(prefix)) return true;
  }
  return false;
}

// ---- Stmt, Conn, Pool ------------------------------------------------------

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

void Stmt::bind(int i, std::string_view text) {
  sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void Stmt::bind(int i, int64_t number) { sqlite3_bind_int64(s_, i, number); }

int Stmt::step() { return s_ ? sqlite3_step(s_) : SQLITE_MISUSE; }

bool Stmt::run() {
  int rc;
  while ((rc = step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

std::string_view Stmt::text(int col) {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}

int64_t Stmt::int64(int col) { return sqlite3_column_int64(s_, col); }

Expected<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      walWritingVfs());
  if (rc != SQLITE_OK) {
    Error err{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return err;
  }
  std::unique_ptr<Conn> conn(new Conn(db));
  for (const char* const* pragma = kConnectionPragmas; *pragma != nullptr; ++pragma) {
    if (!conn->exec(*pragma)) return Error{conn->errmsg()};
  }
  int growBytes = kGrowBytes;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_CHUNK_SIZE, &growBytes);
  return conn;
}

Expected<std::unique_ptr<Conn>> Conn::OpenReadOnly(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return err;
  }
  std::unique_ptr<Conn> conn(new Conn(db));
  for (const char* pragma : {"pragma busy_timeout=10000", "pragma cache_size=-65536",
                             "pragma mmap_size=1073741824"}) {
    if (!conn->exec(pragma)) return Error{conn->errmsg()};
  }
  return conn;
}

Conn::~Conn() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  for (auto& [sql, stmt] : recent_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Stmt Conn::cached(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(it->second, false);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Stmt(nullptr, false);
  }
  cache_.emplace(sql, stmt);
  return Stmt(stmt, false);
}

Stmt Conn::once(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Stmt(nullptr, true);
  }
  return Stmt(stmt, true);
}

Stmt Conn::recent(const std::string& sql) {
  if (sql.size() > kRecentTextBytes) return once(sql);
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (it->first != sql) continue;
    recent_.splice(recent_.begin(), recent_, it);
    return Stmt(it->second, false);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Stmt(nullptr, false);
  }
  // The least recently used is not one of the two that may be in use.
  if (recent_.size() == kRecentStatements) {
    sqlite3_finalize(recent_.back().second);
    recent_.pop_back();
  }
  recent_.emplace_front(sql, stmt);
  return Stmt(stmt, false);
}

bool Conn::run(const char* sql) { return cached(sql).run(); }

bool Conn::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Pool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->giveBack(conn_);
}

void Pool::Adopt(std::unique_ptr<Conn> conn) {
  MutexLock lock(mu_);
  idle_.push_back(conn.get());
  all_.push_back(std::move(conn));
}

std::optional<Error> Pool::Fill() {
  MutexLock lock(mu_);
  while (all_.size() < kMaxConns) {
    auto opened = Conn::Open(path_);
    if (!opened) return Error{opened.error()};
    idle_.push_back(opened->get());
    all_.push_back(std::move(*opened));
  }
  return std::nullopt;
}

Pool::Lease Pool::Borrow() {
  MutexLock lock(mu_);
  while (idle_.empty() && all_.size() >= kMaxConns) freed_.Wait(mu_);
  if (!idle_.empty()) {
    Conn* conn = idle_.back();
    idle_.pop_back();
    return Lease(this, conn);
  }
  auto opened = Conn::Open(path_);
  if (!opened) return Lease(this, nullptr);
  Conn* conn = opened->get();
  all_.push_back(std::move(*opened));
  return Lease(this, conn);
}

void Pool::giveBack(Conn* conn) {
  {
    MutexLock lock(mu_);
    idle_.push_back(conn);
  }
  freed_.Signal();
}

// ---- Opening ---------------------------------------------------------------

namespace {

// Creates `dir` and its missing parents with mode 0755 (less the umask);
// directories that exist already are left as they are.
std::optional<Error> makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      std::error_code ec;
      if (std::filesystem::is_directory(partial, ec)) continue;
      err = ENOTDIR;
    }
    return Error{"mkdir " + partial.string() + ": " + std::strerror(err)};
  }
  return std::nullopt;
}

}  // namespace

Store::Impl::Impl(const Config& config, std::string path)
    : cfg(config),
      pool(std::move(path)),
      checkpointer([this] { checkpointLoop(); }),
      fingerprinter([this] { fingerprintLoop(); }) {}

Store::Impl::~Impl() {
  {
    MutexLock lock(walMu);
    walStop = true;
  }
  walCv.Signal();
  {
    MutexLock lock(ckMu);
    ckStop = true;
  }
  ckWake.Signal();
  ckDone.SignalAll();
  checkpointer.join();
  fingerprinter.join();
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

Expected<std::unique_ptr<Store>> Store::Open(const Config& cfg) {
  if (auto err = makeDirs(std::filesystem::path(cfg.DB).parent_path())) return *err;
  // Opening applies the connection settings, the first statements to touch
  // the file: their failures read like the schema's.
  auto conn = Conn::Open(cfg.DB);
  if (!conn) return Error{"database: " + conn.error()};
  for (const char* statement : kSchema) {
    if (!(*conn)->exec(statement)) return Error{"database: " + (*conn)->errmsg()};
  }
  auto impl = std::make_unique<Impl>(cfg, cfg.DB);
  {
    Stmt sum = (*conn)->cached("select coalesce(sum(length(json)),0) from ev");
    if (sum.step() == SQLITE_ROW) impl->bytes = sum.int64(0);
  }
  if (auto err = loadItems(**conn, impl->items)) return Error{"database: " + err->message};
  impl->pool.Adopt(std::move(*conn));
  // Every connection is opened now, so that a busy moment later never
  // meets a connection that fails to open.
  if (auto err = impl->pool.Fill()) return Error{"database: " + err->message};
  std::unique_ptr<Store> store(new Store(std::move(impl)));
  store->RefreshTrust();
  return store;
}

std::optional<Error> loadItems(Conn& conn, ItemIndex& index) {
  Stmt rows = conn.cached("select created_at, id from ev order by created_at, id");
  std::vector<Item> items;
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    if (auto item = Item::Of(rows.int64(0), rows.text(1))) items.push_back(*item);
  }
  if (rc != SQLITE_DONE) return Error{conn.errmsg()};
  // The table's order is the index's but for negative times, which count
  // as 0 there.
  if (!std::is_sorted(items.begin(), items.end())) std::sort(items.begin(), items.end());
  index.Reset(ItemBlocks::FromSorted(items));
  return std::nullopt;
}

const ItemIndex& Store::Items() const { return impl_->items; }

bool Store::Impl::commitWrite(const std::function<std::optional<TableChange>()>& commit) {
  commitSeq.fetch_add(1);
  const std::optional<TableChange> change = commit();
  if (change) {
    bytes += change->bytes;
    if (change->votes) {
      votesChange += *change->votes;
    } else {
      ++votesUnknown;
    }
  }
  commitSeq.fetch_add(1);
  return change.has_value();
}

void Store::WithDB(const std::function<void(sqlite3*)>& fn) {
  auto conn = impl_->pool.Borrow();
  fn(conn ? conn->db() : nullptr);
}

// ---- Reading ---------------------------------------------------------------

int64_t sqliteLength(std::string_view text) {
  // SQLite's length(): characters up to the first NUL, where a byte from
  // 0xc0 up takes the continuation bytes (0x80-0xbf) that follow it.
  int64_t n = 0;
  for (size_t i = 0; i < text.size() && text[i] != 0;) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead >= 0xc0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
    }
    ++n;
  }
  return n;
}

Lookup getRow(Conn& conn, std::string_view pubkey, std::string_view d) {
  Lookup out;
  Stmt stmt = conn.cached("select json from ev where pubkey=? and d=?");
  if (!stmt.ok()) return out;
  stmt.bind(1, pubkey);
  stmt.bind(2, d);
  if (stmt.step() != SQLITE_ROW) return out;
  out.found = true;
  out.textLength = sqliteLength(stmt.text(0));
  if (auto event = ParseEvent(stmt.text(0))) out.event = std::move(*event);
  return out;
}

Lookup earliestRow(Conn& conn, std::string_view d) {
  Lookup out;
  Stmt stmt = conn.cached("select json from ev where d=?");
  if (!stmt.ok()) return out;
  stmt.bind(1, d);
  while (stmt.step() == SQLITE_ROW) {
    out.found = true;
    out.textLength += sqliteLength(stmt.text(0));
    auto event = ParseEvent(stmt.text(0));
    if (!event) continue;
    if (!out.event || newer(*out.event, *event)) out.event = std::move(*event);
  }
  return out;
}

std::vector<char> Store::StoredWithSig(std::span<const Event> records) {
  std::vector<char> out(records.size());
  // The shared index answers "not stored" from memory, which is every
  // record of a catch-up: only ids it holds are read from the table. A
  // record committed but not yet in the index counts as not stored, which
  // only costs it the full check.
  std::vector<char> indexed = impl_->items.Read([&](const ItemBlocks& items) {
    std::vector<char> found(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const std::optional<Item> item = Item::Of(records[i].CreatedAt, records[i].ID);
      found[i] = item && items.Contains(*item);
    }
    return found;
  });
  if (std::find(indexed.begin(), indexed.end(), 1) == indexed.end()) return out;
  auto conn = impl_->pool.Borrow();
  if (!conn) return out;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!indexed[i]) continue;
    Stmt stmt = conn->cached("select json from ev where id=?");
    if (!stmt.ok()) return out;
    stmt.bind(1, records[i].ID);
    if (stmt.step() != SQLITE_ROW) continue;
    // Every stored text is Event::JSON(), whose last member is the
    // signature: comparing the tail spares parsing it.
    const std::string_view json = stmt.text(0);
    const std::string_view sig = records[i].Sig;
    constexpr std::string_view kKey = "\"sig\":\"", kEnd = "\"}";
    const size_t tail = kKey.size() + sig.size() + kEnd.size();
    out[i] = !sig.empty() && json.size() >= tail && json.ends_with(kEnd) &&
             json.substr(json.size() - tail, kKey.size()) == kKey &&
             json.substr(json.size() - tail + kKey.size(), sig.size()) == sig;
  }
  return out;
}

std::optional<Event> Store::Get(std::string_view pubkey, std::string_view d) {
  auto conn = impl_->pool.Borrow();
  if (!conn) return std::nullopt;
  return getRow(*conn.get(), pubkey, d).event;
}

std::optional<Event> Store::earliest(std::string_view d) {
  auto conn = impl_->pool.Borrow();
  if (!conn) return std::nullopt;
  return earliestRow(*conn.get(), d).event;
}

bool Store::Named(std::string_view d) {
  auto conn = impl_->pool.Borrow();
  if (!conn) return false;
  Stmt stmt = conn->cached("select 1 from ev where d=? limit 1");
  if (!stmt.ok()) return false;
  stmt.bind(1, d);
  return stmt.step() == SQLITE_ROW;
}

std::optional<Event> Store::latestBy(const std::set<std::string>& authors, std::string_view d) {
  auto conn = impl_->pool.Borrow();
  if (!conn) return std::nullopt;
  std::optional<Event> pick;
  for (const std::string& author : authors) {
    auto event = getRow(*conn.get(), author, d).event;
    if (event && (!pick || newer(*event, *pick))) pick = std::move(event);
  }
  return pick;
}

int64_t Store::Impl::number(const char* sql, std::string_view param) {
  auto conn = pool.Borrow();
  if (!conn) return 0;
  Stmt stmt = conn->cached(sql);
  if (!stmt.ok()) return 0;
  stmt.bind(1, param);
  return stmt.step() == SQLITE_ROW ? stmt.int64(0) : 0;
}

int64_t Store::Count(std::string_view category) {
  return impl_->number("select count(*) from ev where c=?", category);
}

int64_t Store::Cursor(std::string_view url) {
  return impl_->number("select since from cursor where url=?", url);
}

void Store::SetCursor(std::string_view url, int64_t since) {
  auto conn = impl_->pool.Borrow();
  if (!conn) return;
  Stmt stmt = conn->cached(
      "insert into cursor values (?,?) on conflict(url) do update set since=excluded.since");
  if (!stmt.ok()) return;
  stmt.bind(1, url);
  stmt.bind(2, since);
  stmt.run();
}

// ---- Writing ---------------------------------------------------------------

int runDelete(Stmt& stmt, std::vector<ItemIndex::Change>& changes, Removed* removed) {
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    if (auto item = Item::Of(stmt.int64(0), stmt.text(1))) changes.push_back({*item, false});
    if (removed != nullptr) {
      removed->length += stmt.int64(2);
      removed->chain = removed->chain || stmt.int64(3) != 0;
    }
  }
  return rc;
}

namespace {

// A record ready to be written: its name, category and stored text.
struct Pending {
  const Event* event;
  std::string_view d;
  std::string_view c;
  std::string json;
};

// REQUIRES: mu held exclusively. Whether the replacement rules let `p` in,
// given what is stored now; when they do, the rows that writing it replaces.
std::optional<Lookup> admit(Conn& conn, const Pending& p) {
  if (firstWins(p.d)) {
    Lookup taken = earliestRow(conn, p.d);
    if (taken.event) return std::nullopt;
    return taken;
  }
  Lookup held = getRow(conn, p.event->PubKey, p.d);
  if (held.event && (held.event->ID == p.event->ID || !newer(*p.event, *held.event))) {
    return std::nullopt;
  }
  return held;
}

// REQUIRES: mu held exclusively and a transaction open on `conn`. Writes
// `p` in place of what it replaces; SQLITE_DONE, or the code of the failed
// statement, and the caller rolls back.
int write(Conn& conn, const Pending& p, const Lookup& replaced,
          std::vector<ItemIndex::Change>& changes) {
  // Usually there is nothing to delete: the lookups found no row.
  if (replaced.found && firstWins(p.d)) {
    Stmt del = conn.cached(kDeleteName);
    if (!del.ok()) return SQLITE_ERROR;
    del.bind(1, p.d);
    if (const int rc = runDelete(del, changes); rc != SQLITE_DONE) return rc;
  }
  if (replaced.found) {
    Stmt del = conn.cached(kDeleteOwn);
    if (!del.ok()) return SQLITE_ERROR;
    del.bind(1, p.event->PubKey);
    del.bind(2, p.d);
    if (const int rc = runDelete(del, changes); rc != SQLITE_DONE) return rc;
  }
  Stmt ins = conn.cached(kInsert);
  if (!ins.ok()) return SQLITE_ERROR;
  const Event& e = *p.event;
  ins.bind(1, e.ID);
  ins.bind(2, e.PubKey);
  ins.bind(3, e.CreatedAt);
  ins.bind(4, p.d);
  ins.bind(5, p.c);
  ins.bind(6, e.Ms());
  ins.bind(7, p.json);
  int rc;
  while ((rc = ins.step()) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) {
    if (auto item = Item::Of(e.CreatedAt, e.ID)) changes.push_back({*item, true});
  }
  return rc;
}

struct Applied {
  std::vector<bool> stored;
  int64_t bytes = 0;   // change in stored text length
  int64_t votes = 0;   // change in the votes of chain records
  bool party = false;  // a stored party configuration changes the whole trust state
  std::vector<const Event*> regs;  // stored registrations
  bool open = false;   // a transaction holds the writes
  std::vector<ItemIndex::Change> changes;  // for the shared index, once committed
};

// A name whose chain records a batch changes: the votes it counted before
// the batch, and the batch's record when the name held no chain record
// before and that record is the batch's only write to it, so that what it
// counts after needs no reading.
struct NameChange {
  int64_t before = 0;
  const Pending* sole = nullptr;
};

// REQUIRES: mu held exclusively, and `p` not yet written. Notes p's name
// among those whose votes the batch may change.
void noteName(Conn& conn, const Pending& p, const Lookup& replaced,
              std::map<std::string_view, NameChange>& names) {
  auto [it, first] = names.try_emplace(p.d);
  if (!first) {
    it->second.sole = nullptr;
    return;
  }
  bool held = false;
  // The rules found a free first-wins name empty of every record.
  if (replaced.found || !firstWins(p.d)) it->second.before = nameVotes(conn, p.d, &held);
  if (!held) it->second.sole = &p;
}

// Why an attempt to apply a batch stopped.
struct Refused {
  std::optional<size_t> record;  // a record broke a constraint: leave it out
  std::string error;             // otherwise the database failed as a whole
};

// REQUIRES: mu held exclusively. Applies `batch` but the records marked in
// `failed` in one transaction, begun only once a record is admitted, so
// refusals alone write nothing. The decisions are Put's, in order, each
// seeing the records before it. Returns what was written, in a transaction
// left open for the caller to commit, or why it stopped; the transaction is
// rolled back then.
std::variant<Applied, Refused> apply(Conn& conn, std::span<const Pending> batch,
                                     const std::vector<bool>& failed) {
  Applied out;
  out.stored.assign(batch.size(), false);
  std::map<std::string_view, NameChange> names;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (failed[i]) continue;
    auto replaced = admit(conn, batch[i]);
    if (!replaced) continue;
    if (!out.open && !(out.open = conn.run("begin immediate"))) return Refused{{}, conn.errmsg()};
    // A replaced record may have been a chain record of another category.
    if (batch[i].c == "chain" || replaced->found) noteName(conn, batch[i], *replaced, names);
    if (const int rc = write(conn, batch[i], *replaced, out.changes); rc != SQLITE_DONE) {
      Refused why{{}, conn.errmsg()};
      // Only a broken constraint is the record's own fault; a busy, full or
      // failing database would refuse every record after it the same way.
      if ((rc & 0xff) == SQLITE_CONSTRAINT) why.record = i;
      // A full disk or an I/O error may have ended the transaction already.
      if (!sqlite3_get_autocommit(conn.db())) conn.run("rollback");
      return why;
    }
    out.stored[i] = true;
    out.bytes += sqliteLength(batch[i].json) - replaced->textLength;
    out.party = out.party || batch[i].c == "party";
    if (batch[i].c == "reg") out.regs.push_back(batch[i].event);
  }
  for (const auto& [d, change] : names) {
    int64_t after = 0;
    if (change.sole == nullptr) {
      after = nameVotes(conn, d);
    } else if (change.sole->c == "chain") {
      after = contentVotes(change.sole->event->Content);
    }
    out.votes += after - change.before;
  }
  return out;
}

}  // namespace

bool Store::Put(const Event& event) {
  return PutBatch(std::span<const Event>(&event, 1)).records[0] == PutResult::Stored;
}

Store::BatchResult Store::PutBatch(std::span<const Event> events) {
  std::vector<Pending> batch;
  batch.reserve(events.size());
  for (const Event& e : events) batch.push_back({&e, e.D(), e.C(), e.JSON()});

  BatchResult result;
  const auto failAll = [&](std::string error) {
    impl_->noteFailedWrite();
    result.records.assign(events.size(), PutResult::Failed);
    result.error = std::move(error);
    return std::move(result);
  };
  Applied applied;
  {
    WriterLock lock(impl_->mu);
    auto conn = impl_->pool.Borrow();
    if (!conn) return failAll("no database connection could be opened");
    sqlite3_wal_hook(conn->db(), &Impl::walCommitted, impl_.get());
    impl_->startOverAfterFailure(conn->db());
    // A record that breaks a constraint is left out and the batch is
    // applied again from the start: SQLite may roll back the whole
    // transaction on such a failure, and the records after it must be judged
    // as if it had never come. Savepoints would not survive that, and they
    // cost a copy of every page each record touches.
    std::vector<bool> failed(batch.size(), false);
    for (;;) {
      auto attempt = apply(*conn.get(), batch, failed);
      if (auto* done = std::get_if<Applied>(&attempt)) {
        applied = std::move(*done);
        break;
      }
      auto& refused = std::get<Refused>(attempt);
      if (!refused.record) return failAll(std::move(refused.error));
      failed[*refused.record] = true;
      if (result.error.empty()) result.error = std::move(refused.error);
    }
    std::string commitError;
    const bool committed = !applied.open || impl_->commitWrite([&]() -> std::optional<TableChange> {
      if (conn->run("commit")) {
        impl_->items.Apply(applied.changes);
        return TableChange{applied.bytes, applied.votes};
      }
      commitError = conn->errmsg();
      conn->run("rollback");
      return std::nullopt;
    });
    if (!committed) return failAll(std::move(commitError));
    result.records.reserve(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      result.records.push_back(failed[i]             ? PutResult::Failed
                               : applied.stored[i] ? PutResult::Stored
                                                   : PutResult::Held);
    }
  }
  if (std::find(applied.stored.begin(), applied.stored.end(), true) != applied.stored.end()) {
    Expire();
  }
  if (applied.party) {
    RefreshTrust();
  } else if (!applied.regs.empty()) {
    applyRegistrations(applied.regs);
  }
  return result;
}

void Store::Delete(std::string_view pubkey, std::string_view d) {
  {
    WriterLock lock(impl_->mu);
    auto conn = impl_->pool.Borrow();
    if (conn) {
      Stmt del = conn->cached(kDeleteOwn);
      if (del.ok()) {
        del.bind(1, pubkey);
        del.bind(2, d);
        // The statement commits on its own, so what RETURNING reports is
        // exactly what left the table.
        impl_->commitWrite([&]() -> std::optional<TableChange> {
          std::vector<ItemIndex::Change> changes;
          Removed removed;
          if (runDelete(del, changes, &removed) != SQLITE_DONE) return std::nullopt;
          impl_->items.Apply(changes);
          return TableChange{-removed.length, removed.chain ? std::nullopt : std::optional<int64_t>(0)};
        });
      }
    }
  }
  Expire();
}

// ---- Queries ---------------------------------------------------------------

namespace {

constexpr size_t kMaxListValues = 1000;

// The WHERE conditions of `filter` and their parameters, in statement order.
struct Conditions {
  std::string sql;
  std::vector<std::string_view> texts;
  std::vector<int64_t> numbers;  // bound after the texts
};

void addList(Conditions& out, const char* column, const std::vector<std::string>& values) {
  if (values.empty()) return;
  size_t n = std::min(values.size(), kMaxListValues);
  if (!out.sql.empty()) out.sql += " and ";
  out.sql += column;
  out.sql += " in (";
  for (size_t i = 0; i < n; ++i) {
    out.sql += i ? ",?" : "?";
    out.texts.push_back(values[i]);
  }
  out.sql += ")";
}

void addBound(Conditions& out, const char* condition, const std::optional<int64_t>& value) {
  if (!value) return;
  if (!out.sql.empty()) out.sql += " and ";
  out.sql += condition;
  out.numbers.push_back(*value);
}

// With `authorsUnindexed` the authors are only checked on rows found
// otherwise ("+pubkey" keeps SQLite off the index on pubkey).
Conditions conditions(const Filter& filter, bool authorsUnindexed = false) {
  Conditions out;
  addList(out, "id", filter.IDs);
  addList(out, authorsUnindexed ? "+pubkey" : "pubkey", filter.Authors);
  addList(out, "c", filter.C);
  addList(out, "d", filter.D);
  addBound(out, "created_at >= ?", filter.Since);
  addBound(out, "created_at <= ?", filter.Until);
  return out;
}

bool kindsExcludeRecords(const Filter& filter) {
  return !filter.Kinds.empty() &&
         std::find(filter.Kinds.begin(), filter.Kinds.end(), kRecordKind) == filter.Kinds.end();
}

// Binds the condition parameters; returns the index of the next one.
int bindAll(Stmt& stmt, const Conditions& cond) {
  int i = 1;
  for (std::string_view text : cond.texts) stmt.bind(i++, text);
  for (int64_t number : cond.numbers) stmt.bind(i++, number);
  return i;
}

std::optional<Error> stepError(Conn& conn, int rc) {
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return std::nullopt;
  return Error{conn.errmsg()};
}

// Runs `sql` (read once, not kept prepared) with the conditions bound on a
// borrowed connection, handing each row to `row` until it answers false.
std::optional<Error> eachRow(Pool& pool, const std::string& sql, const Conditions& cond,
                             const std::function<bool(Stmt&)>& row) {
  auto conn = pool.Borrow();
  if (!conn) return Error{"database: no connection"};
  Stmt stmt = conn->once(sql);
  if (!stmt.ok()) return Error{conn->errmsg()};
  bindAll(stmt, cond);
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    if (!row(stmt)) return std::nullopt;
  }
  return stepError(*conn.get(), rc);
}

// Whether a slice of `rows` rows for `filter` is better found by walking
// the table in time order than through the index on the authors.
//
// That index doesn't keep an author's records in time order, so SQLite
// sorts all of them for every slice: a replay of an author with m records
// costs about m * m / rows. Walking the table (or its category) newest
// first and checking the author on the way costs at most the whole table,
// n, over the entire replay. Past m = sqrt(rows * n) the walk is cheaper;
// counting the records up to that many reads the index alone. Lists of ids
// and names find few rows each and keep their indexes.
bool walkPastAuthors(Conn& conn, const Filter& filter, size_t rows) {
  if (filter.Authors.empty() || !filter.IDs.empty() || !filter.D.empty()) return false;
  Stmt last = conn.cached("select coalesce(max(rowid), 0) from ev");
  if (last.step() != SQLITE_ROW) return false;
  const auto tableRows = static_cast<double>(last.int64(0));
  const auto enough = static_cast<int64_t>(std::sqrt(static_cast<double>(rows) * tableRows));
  if (enough <= static_cast<int64_t>(rows)) return false;
  Conditions authors;
  addList(authors, "pubkey", filter.Authors);
  // The limit is bound, so that the text stays the same as the table grows.
  Stmt count = conn.recent("select count(*) from (select 1 from ev where " + authors.sql + " limit ?)");
  if (!count.ok()) return false;
  count.bind(bindAll(count, authors), enough);
  return count.step() == SQLITE_ROW && count.int64(0) >= enough;
}

}  // namespace

std::optional<Error> Store::Query(const Filter& filter,
                                  const std::function<bool(std::string_view json)>& visit) {
  if (kindsExcludeRecords(filter)) return std::nullopt;
  Conditions cond = conditions(filter);
  std::string sql = "select json from ev";
  if (!cond.sql.empty()) sql += " where " + cond.sql;
  sql += " order by created_at desc, id desc";
  if (filter.Limit) sql += " limit " + std::to_string(std::max<int64_t>(*filter.Limit, 0));
  return eachRow(impl_->pool, sql, cond, [&](Stmt& row) { return visit(row.text(0)); });
}

std::optional<Error> Store::QuerySlice(const Filter& filter,
                                       const std::optional<QueryPosition>& after, size_t max_rows,
                                       const std::function<bool(const StoredRow&)>& visit) {
  if (kindsExcludeRecords(filter)) return std::nullopt;
  auto conn = impl_->pool.Borrow();
  if (!conn) return Error{"database: no connection"};
  Conditions cond = conditions(filter, walkPastAuthors(*conn.get(), filter, max_rows));
  std::string sql = "select json, created_at, id from ev";
  std::string where = cond.sql;
  if (after) {
    if (!where.empty()) where += " and ";
    where += "(created_at, id) < (?, ?)";
  }
  if (!where.empty()) sql += " where " + where;
  sql += " order by created_at desc, id desc limit " + std::to_string(max_rows);

  // The statement reads its bound text while it steps, and visitors usually
  // move `after` along as rows come: bind a copy of where the walk starts.
  const std::optional<QueryPosition> start = after;
  Stmt stmt = conn->recent(sql);
  if (!stmt.ok()) return Error{conn->errmsg()};
  int i = bindAll(stmt, cond);
  if (start) {
    stmt.bind(i++, start->created_at);
    stmt.bind(i++, std::string_view(start->id));
  }
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    StoredRow row{stmt.text(0), stmt.int64(1), stmt.text(2)};
    if (!visit(row)) return std::nullopt;
  }
  return stepError(*conn.get(), rc);
}

std::optional<Error> Store::QueryKeys(
    const Filter& filter, const std::function<bool(int64_t created_at, std::string_view id)>& visit) {
  if (kindsExcludeRecords(filter)) return std::nullopt;
  Conditions cond = conditions(filter);
  std::string sql = "select created_at, id from ev";
  if (!cond.sql.empty()) sql += " where " + cond.sql;
  sql += " order by created_at, id";
  return eachRow(impl_->pool, sql, cond, [&](Stmt& row) { return visit(row.int64(0), row.text(1)); });
}

// ---- Filter ----------------------------------------------------------------

namespace {

template <class T, class U>
bool listAllows(const std::vector<T>& list, const U& value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

// The filter's text lists, read leniently; an element that isn't text
// makes the whole filter unreadable.
bool readTexts(const boost::json::value& value, std::vector<std::string>& out) {
  const auto* array = value.if_array();
  if (array == nullptr) return false;
  out.clear();
  for (const auto& item : *array) {
    const auto* text = item.if_string();
    if (text == nullptr) return false;
    out.emplace_back(text->data(), text->size());
  }
  return true;
}

}  // namespace

bool Filter::Match(const Event& event, std::string_view c, std::string_view d) const {
  return listAllows(IDs, event.ID) && listAllows(Authors, event.PubKey) &&
         listAllows(Kinds, event.Kind) && listAllows(C, c) && listAllows(D, d) &&
         (!Since || event.CreatedAt >= *Since) && (!Until || event.CreatedAt <= *Until);
}

Expected<Filter> ParseFilter(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return Error{"a filter must be a JSON object"};
  Filter filter;
  auto bad = [](std::string_view key) { return Error{"bad filter member " + std::string(key)}; };
  struct TextList {
    std::string_view key;
    std::vector<std::string>* out;
  };
  for (const TextList& list : {TextList{"ids", &filter.IDs}, TextList{"authors", &filter.Authors},
                               TextList{"#c", &filter.C}, TextList{"#d", &filter.D}}) {
    const boost::json::value* v = field(value, list.key);
    if (v != nullptr && !readTexts(*v, *list.out)) return bad(list.key);
  }
  if (const boost::json::value* v = field(value, "kinds")) {
    const auto* array = v->if_array();
    if (array == nullptr) return bad("kinds");
    for (const auto& item : *array) {
      auto kind = jsonInt(item);
      if (!kind) return bad("kinds");
      filter.Kinds.push_back(*kind);
    }
  }
  struct Number {
    std::string_view key;
    std::optional<int64_t>* out;
  };
  for (const Number& number : {Number{"since", &filter.Since}, Number{"until", &filter.Until},
                               Number{"limit", &filter.Limit}}) {
    const boost::json::value* v = field(value, number.key);
    if (v == nullptr) continue;
    *number.out = jsonInt(*v);
    if (!*number.out) return bad(number.key);
  }
  return filter;
}

// ---- Lenient JSON ----------------------------------------------------------

std::optional<boost::json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

std::optional<int64_t> jsonInt(const boost::json::value& value) {
  if (const int64_t* n = value.if_int64()) return *n;
  if (const uint64_t* n = value.if_uint64()) {
    if (*n <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*n);
  }
  return std::nullopt;
}

bool regApproves(std::string_view content) {
  auto doc = parseJSON(content);
  if (!doc || !doc->is_object()) return false;
  const boost::json::value* ok = field(*doc, "ok");
  return ok != nullptr && ok->is_bool() && ok->get_bool();
}

}  // namespace morvelin
