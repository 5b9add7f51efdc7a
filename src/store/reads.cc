// Reading single records and small facts: stored rows by owner and name,
// duplicates before their signatures are checked, counts and cursors.

#include <algorithm>

#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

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
  if (impl_->named.Contains(d)) return true;
  const uint64_t generation = impl_->named.Generation();
  auto conn = impl_->pool.Borrow();
  if (!conn) return false;
  Stmt stmt = conn->cached("select 1 from ev where d=? limit 1");
  if (!stmt.ok()) return false;
  stmt.bind(1, d);
  if (stmt.step() != SQLITE_ROW) return false;
  impl_->named.Add(d, generation);
  return true;
}

uint64_t KnownNames::Generation() {
  MutexLock lock(mu_);
  return generation_;
}

bool KnownNames::Contains(std::string_view name) {
  MutexLock lock(mu_);
  return names_.contains(name);
}

void KnownNames::Add(std::string_view name, uint64_t generation) {
  MutexLock lock(mu_);
  if (generation != generation_) return;
  if (names_.size() >= kMaxNames) names_.clear();
  names_.emplace(name);
}

void KnownNames::Forget() {
  MutexLock lock(mu_);
  ++generation_;
  names_.clear();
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

}  // namespace morvelin
