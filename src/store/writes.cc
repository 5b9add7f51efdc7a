// Writing records: the replacement rules, batches applied in one
// transaction and committed together, and deletes by owner and name.

#include <map>
#include <variant>

#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

namespace {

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
    auto conn = impl_->pool.BorrowForWrite();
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
    auto conn = impl_->pool.BorrowForWrite();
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
        impl_->named.Forget();
      }
    }
  }
  Expire();
}

}  // namespace morvelin
