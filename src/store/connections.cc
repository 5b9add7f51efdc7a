// The store's connections to its file: the settings each applies when it
// opens, prepared statements and their caches, and the pool that lends them.

#include <sqlite3.h>

#include "store/store_internal.h"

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
//   is cut back to 64 MiB, a little over the length at which the log is
//   handed to the checkpointer (47 MiB); below that the file's space is
//   reused rather than given back and taken again. Once commits pause the
//   file is emptied (log_copies.cc).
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

}  // namespace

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
  if (!writes_) {
    auto opened = Conn::Open(path_);
    if (!opened) return Error{opened.error()};
    writes_ = std::move(*opened);
  }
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

Pool::Lease Pool::BorrowForWrite() {
  MutexLock lock(mu_);
  return Lease(this, writes_.get());
}

void Pool::giveBack(Conn* conn) {
  {
    MutexLock lock(mu_);
    if (conn == writes_.get()) return;
    idle_.push_back(conn);
  }
  freed_.Signal();
}

}  // namespace morvelin
