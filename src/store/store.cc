// Opening the store: its folder, the schema, the shared index read from the
// table, and the pool filled before the first record is served.

#include "store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store/store_internal.h"

namespace morvelin {

namespace {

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
  bool judged = false;
  {
    Stmt aside = (*conn)->cached("select 1 from sqlite_master where type='table' and name='aside'");
    judged = aside.step() == SQLITE_ROW;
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
  {
    WriterLock lock(store->impl_->mu);
    auto writes = store->impl_->pool.BorrowForWrite();
    if (!writes) return Error{"database: no connection for writes"};
    if (!judged && !store->impl_->judgeWholeStore(*writes.get())) {
      return Error{"database: " + writes->errmsg()};
    }
    Stmt aside = writes->cached("select count(*) from aside");
    if (aside.step() == SQLITE_ROW) store->impl_->asideRows = aside.int64(0);
  }
  store->RefreshTrust();
  return store;
}

std::optional<Error> loadItems(Conn& conn, ItemIndex& index) {
  Stmt rows = conn.cached("select created_at, id from ev where c<>'hosts' order by created_at, id");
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

void Store::WithWriteDB(const std::function<void(sqlite3*)>& fn) {
  WriterLock lock(impl_->mu);
  auto conn = impl_->pool.BorrowForWrite();
  fn(conn ? conn->db() : nullptr);
}

}  // namespace morvelin
