// Set-aside records: records this host holds but doesn't show, because the
// write rules no longer pass them under the trust state the shown records
// give (their author's approval was revoked, their registrar dropped, their
// stamping key set aside), or because an older claim took their first-wins
// name. They wait in the table `aside`, which has the columns of `ev`:
// served to nobody, in no fingerprint and no reconciliation, and shown again
// as soon as they pass. What a host shows is then a function of the records
// it holds, whatever the order they came in.
//
// A judgement settles, for the names and authors a change touches, which of
// the held versions is shown: for a replaceable slot (author and name) the
// newest that passes, for a first-wins name the oldest claim that passes.
// It runs on the writer's connection inside the writer's transaction, so
// the change and its consequences commit together or not at all.

#include <algorithm>

#include "base/log.h"

#include "stamps/stamps.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

namespace {

constexpr const char* kShownOfSlot = "select json from ev where pubkey=? and d=?";
constexpr const char* kAsideOfSlot = "select json from aside where pubkey=? and d=?";
constexpr const char* kShownOfName = "select json from ev where d=?";
constexpr const char* kAsideOfName = "select json from aside where d=?";
constexpr const char* kNamesOfAuthor =
    "select d from ev where pubkey=? union select d from aside where pubkey=?";
constexpr const char* kAuthorsOfName =
    "select pubkey from ev where d=? union select pubkey from aside where d=?";
constexpr const char* kAllStamps =
    "select json from ev where c='stamps' union all select json from aside where c='stamps'";
constexpr const char* kAsideHasSlot = "select 1 from aside where pubkey=? and d=? limit 1";
constexpr const char* kAsideHasName = "select 1 from aside where d=? limit 1";
constexpr const char* kNamed = "select 1 from ev where d=? limit 1";
constexpr const char* kPutAside = "insert or replace into aside values (?,?,?,?,?,?,?)";
constexpr const char* kDropAside = "delete from aside where id=?";
constexpr const char* kDropShown =
    "delete from ev where id=? returning created_at, id, length(json), c='chain', c='hosts'";
constexpr const char* kShow = "insert into ev values (?,?,?,?,?,?,?)";

// Records judged once and for all on arrival: host announcements are each
// host's own list, and the owners' configuration always passes.
bool neverJudgedAgain(std::string_view d) {
  return d.starts_with("hosts/") || d.starts_with("party/");
}

bool bindRow(Stmt& stmt, const Event& e, std::string_view json) {
  if (!stmt.ok()) return false;
  stmt.bind(1, e.ID);
  stmt.bind(2, e.PubKey);
  stmt.bind(3, e.CreatedAt);
  stmt.bind(4, e.D());
  stmt.bind(5, e.C());
  stmt.bind(6, e.Ms());
  stmt.bind(7, json);
  return true;
}

}  // namespace

bool asideHolds(Conn& conn, std::string_view pubkey, std::string_view d) {
  Stmt stmt = conn.cached(pubkey.empty() ? kAsideHasName : kAsideHasSlot);
  if (!stmt.ok()) return false;
  if (pubkey.empty()) {
    stmt.bind(1, d);
  } else {
    stmt.bind(1, pubkey);
    stmt.bind(2, d);
  }
  return stmt.step() == SQLITE_ROW;
}

namespace {

bool putAside(Conn& conn, const Event& event, std::string_view json) {
  Stmt put = conn.cached(kPutAside);
  return bindRow(put, event, json) && put.run();
}

}  // namespace

Judgement::Judgement(Store::Impl& impl, Conn& conn) : impl_(impl), conn_(conn) {}

void Judgement::Author(std::string key) { authors_.insert(std::move(key)); }

void Judgement::Name(std::string d) { names_.insert(std::move(d)); }

void Judgement::Slot(std::string pubkey, std::string d) {
  if (firstWins(d)) {
    names_.insert(std::move(d));
  } else {
    slots_.emplace(std::move(pubkey), std::move(d));
  }
}

void Judgement::Registrations(std::string_view key) {
  const std::string d = "reg/" + std::string(key);
  Stmt authors = conn_.cached(kAuthorsOfName);
  if (!authors.ok()) {
    fail();
    return;
  }
  authors.bind(1, d);
  authors.bind(2, d);
  int rc;
  while ((rc = authors.step()) == SQLITE_ROW) slots_.emplace(std::string(authors.text(0)), d);
  if (rc != SQLITE_DONE) fail();
}

bool Judgement::Run() {
  while (!failed_) {
    if (!authors_.empty()) {
      const std::string key = std::move(authors_.extract(authors_.begin()).value());
      expandAuthor(key);
    } else if (!slots_.empty()) {
      auto [pubkey, d] = std::move(slots_.extract(slots_.begin()).value());
      settle(pubkey, d);
    } else if (!names_.empty()) {
      const std::string d = std::move(names_.extract(names_.begin()).value());
      settle("", d);
    } else {
      break;
    }
  }
  return !failed_;
}

bool Judgement::JudgeShown(std::string_view json) {
  auto event = ParseEvent(json);
  if (!event || passes(*event)) return true;
  return hide({std::move(*event), std::string(json), true}, true);
}

void Judgement::fail() {
  if (!failed_) error_ = conn_.errmsg();
  failed_ = true;
}

void Judgement::expandAuthor(const std::string& key) {
  Stmt names = conn_.cached(kNamesOfAuthor);
  if (!names.ok()) return fail();
  names.bind(1, key);
  names.bind(2, key);
  std::vector<std::string> found;
  int rc;
  while ((rc = names.step()) == SQLITE_ROW) found.emplace_back(names.text(0));
  if (rc != SQLITE_DONE) return fail();
  for (std::string& d : found) {
    if (!neverJudgedAgain(d)) Slot(key, std::move(d));
  }
}

bool Judgement::readRows(const char* sql, std::string_view pubkey, std::string_view d, bool shown,
                         std::vector<HeldRow>& rows) {
  Stmt stmt = conn_.cached(sql);
  if (!stmt.ok()) return false;
  if (pubkey.empty()) {
    stmt.bind(1, d);
  } else {
    stmt.bind(1, pubkey);
    stmt.bind(2, d);
  }
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    // A row that doesn't parse can't be judged: it stays where it is.
    auto event = ParseEvent(stmt.text(0));
    if (event) rows.push_back({std::move(*event), std::string(stmt.text(0)), shown});
  }
  return rc == SQLITE_DONE;
}

bool Judgement::passes(const Event& event) { return judge(event).empty(); }

std::string Judgement::judge(const Event& event) {
  if (neverJudgedAgain(event.D())) return "";
  impl_.mu.AssertHeld();
  const Store::Impl::RuleReads reads{
      [this](std::string_view name) {
        Stmt stmt = conn_.cached(kNamed);
        if (!stmt.ok()) return false;
        stmt.bind(1, name);
        return stmt.step() == SQLITE_ROW;
      },
      [this](std::string_view name) { return earliestRow(conn_, name).event; },
  };
  return impl_.ruleError(event, impl_.standingOf(event), reads);
}

void Judgement::settle(const std::string& pubkey, const std::string& d) {
  const bool claims = pubkey.empty();  // a first-wins name, any author
  std::vector<HeldRow> rows;
  if (!readRows(claims ? kShownOfName : kShownOfSlot, pubkey, d, true, rows) ||
      !readRows(claims ? kAsideOfName : kAsideOfSlot, pubkey, d, false, rows)) {
    return fail();
  }
  if (rows.empty()) return;
  // Claims oldest first, versions newest first: the first that passes is
  // shown.
  std::sort(rows.begin(), rows.end(), [claims](const HeldRow& a, const HeldRow& b) {
    return claims ? newer(b.event, a.event) : newer(a.event, b.event);
  });
  // A replaceable slot shows its newest version or nothing: older ones are
  // superseded, whatever becomes of the newest.
  std::optional<size_t> pick;
  std::string before;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].shown && before.empty()) before = rows[i].event.ID;
    if (pick || (!claims && i > 0)) continue;
    std::string reason = judge(rows[i].event);
    if (reason.empty()) {
      pick = i;
    } else if (rows[i].shown) {
      out.refused.emplace(rows[i].event.ID, std::move(reason));
    }
  }
  size_t kept = 0;
  std::vector<Fate> fates(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (pick && i == *pick) {
      fates[i] = Fate::Shown;
    } else if (!claims && i > 0) {
      fates[i] = Fate::Dropped;  // an older version of the slot
    } else {
      fates[i] = kept++ < kMaxAsidePerName ? Fate::Aside : Fate::Dropped;
    }
  }
  // What leaves `ev` first: a name or slot holds one shown row at a time.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].shown && fates[i] != Fate::Shown && !hide(rows[i], fates[i] == Fate::Aside)) {
      return fail();
    }
    if (!rows[i].shown && fates[i] == Fate::Dropped && !dropAside(rows[i])) return fail();
  }
  if (pick && !rows[*pick].shown && !show(rows[*pick])) return fail();
  const std::string after = pick ? rows[*pick].event.ID : std::string();
  if (after != before) cascade(d);
}

bool Judgement::hide(const HeldRow& row, bool keep) {
  if (keep && !putAside(conn_, row.event, row.json)) return false;
  Stmt drop = conn_.cached(kDropShown);
  if (!drop.ok()) return false;
  drop.bind(1, row.event.ID);
  Removed removed;
  if (runDelete(drop, out.changes, &removed) != SQLITE_DONE) return false;
  out.bytes -= removed.length;
  out.chainMoved = out.chainMoved || removed.chain;
  out.removedShown = true;
  if (keep) {
    ++out.asideRows;
    ++out.setAside;
    out.keysSetAside.insert(row.event.PubKey);
  }
  return true;
}

bool Judgement::dropAside(const HeldRow& row) {
  Stmt drop = conn_.cached(kDropAside);
  if (!drop.ok()) return false;
  drop.bind(1, row.event.ID);
  if (!drop.run()) return false;
  --out.asideRows;
  return true;
}

bool Judgement::show(const HeldRow& row) {
  if (!dropAside(row)) return false;
  Stmt ins = conn_.cached(kShow);
  if (!bindRow(ins, row.event, row.json)) return false;
  int rc;
  while ((rc = ins.step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return false;
  if (auto item = Item::Of(row.event.CreatedAt, row.event.ID)) out.changes.push_back({*item, true});
  out.bytes += sqliteLength(row.json);
  out.chainMoved = out.chainMoved || row.event.C() == "chain";
  ++out.broughtBack;
  out.shown.push_back(row.event);
  return true;
}

void Judgement::cascade(std::string_view d) {
  if (d.starts_with("stamps/")) {
    // The voting key's ballots stand or fall with its stamp.
    Author(std::string(d.substr(7)));
  } else if (d.starts_with("stampkeys/")) {
    // Stamps are checked against the stamping key their name holds.
    Stmt stamps = conn_.cached(kAllStamps);
    if (!stamps.ok()) return fail();
    int rc;
    while ((rc = stamps.step()) == SQLITE_ROW) {
      auto stamp = ParseEvent(stamps.text(0));
      if (stamp && stampKeyName(*stamp) == d) Name(std::string(stamp->D()));
    }
    if (rc != SQLITE_DONE) fail();
  }
}

int64_t Store::SetAside() const { return impl_->asideRows.load(); }

uint64_t Store::Backdated() const { return impl_->backdated.load(); }

bool Store::Impl::judgeWholeStore(Conn& conn) {
  if (!conn.run("begin immediate")) return false;
  const auto abandon = [&] {
    if (!sqlite3_get_autocommit(conn.db())) conn.run("rollback");
    return false;
  };
  if (!conn.exec("create table aside (id text primary key, pubkey text, created_at int, d text, "
                 "c text, ms int, json text)") ||
      !conn.exec("create index aside_pd on aside(pubkey, d)") ||
      !conn.exec("create index aside_d on aside(d)")) {
    return abandon();
  }
  loadTrust(conn);
  int64_t total = 0;
  {
    Stmt count = conn.cached("select count(*) from ev");
    if (count.step() == SQLITE_ROW) total = count.int64(0);
  }
  // In the order the rules depend on one another: registrations, then
  // stamping keys, stamps and ballots, then the rest.
  static constexpr std::string_view kLayers[] = {"reg", "stampkeys", "stampok", "stamps", "ballots"};
  Judgement judgement(*this, conn);
  int64_t judged = 0;
  for (size_t layer = 0; layer <= std::size(kLayers); ++layer) {
    std::string sql = "select rowid, json from ev where c";
    if (layer < std::size(kLayers)) {
      sql += "='" + std::string(kLayers[layer]) + "'";
    } else {
      sql += " not in ('hosts','party'";
      for (std::string_view c : kLayers) sql += ",'" + std::string(c) + "'";
      sql += ")";
    }
    // In slices by rowid, so that a large file's texts are never all in
    // memory at once; a row set aside leaves the table behind the walk.
    sql += " and rowid > ? order by rowid limit 4096";
    for (int64_t after = 0;;) {
      std::vector<std::pair<int64_t, std::string>> rows;
      {
        Stmt stmt = conn.once(sql);
        if (!stmt.ok()) return abandon();
        stmt.bind(1, after);
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) rows.emplace_back(stmt.int64(0), stmt.text(1));
        if (rc != SQLITE_DONE) return abandon();
      }
      if (rows.empty()) break;
      after = rows.back().first;
      for (const auto& [rowid, json] : rows) {
        if (!judgement.JudgeShown(json)) return abandon();
        if (++judged % 100000 == 0) {
          logf("judging the stored records once: %lld of about %lld", static_cast<long long>(judged),
               static_cast<long long>(total));
        }
      }
    }
  }
  Shifts& shifts = judgement.out;
  const bool committed = commitWrite([&]() -> std::optional<TableChange> {
    if (!conn.run("commit")) return std::nullopt;
    items.Apply(shifts.changes);
    return TableChange{shifts.bytes, shifts.chainMoved ? std::nullopt : std::optional<int64_t>(0)};
  });
  if (!committed) return abandon();
  asideRows = shifts.asideRows;
  if (shifts.removedShown) named.Forget();
  if (judged == 0) return true;
  logf("judged the stored records once: %lld records, %lld set aside of %zu keys",
       static_cast<long long>(judged), static_cast<long long>(shifts.setAside),
       shifts.keysSetAside.size());
  return true;
}

}  // namespace morvelin
