// Writing records: the replacement rules, batches applied in one
// transaction and committed together, and deletes by owner and name.

#include <map>
#include <variant>

#include "store/store.h"
#include "base/log.h"
#include "store/store_internal.h"

namespace morvelin {

namespace {

constexpr std::string_view kFirstWinsPrefixes[] = {
    "chain/",    "items/",   "ends/",   "meetings/", "stampkeys/",
    "stampreq/", "stampok/", "stamps/", "ballots/",
};

// Deletes name what they remove, for the shared index (which leaves host
// announcements out) and, for the writers that haven't read it, the length
// of each removed text and whether it was a chain record, which keep the
// running totals exact.
constexpr const char* kDeleteName =
    "delete from ev where d=? returning created_at, id, length(json), c='chain', c='hosts'";
constexpr const char* kDeleteOwn =
    "delete from ev where pubkey=? and d=? returning created_at, id, length(json), c='chain', c='hosts'";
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
    const bool announcement = stmt.int64(4) != 0;
    if (auto item = Item::Of(stmt.int64(0), stmt.text(1)); item && !announcement) {
      changes.push_back({*item, false});
    }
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

// What the replacement rules make of a record, given what is shown now.
struct Admission {
  enum Kind : uint8_t { Refused, Written, Displacing } kind = Refused;
  Lookup replaced;  // Written: the rows writing it replaces; Displacing: the claim shown
};

// REQUIRES: mu held exclusively. A first-wins name goes to the claim that
// ranks oldest, whenever it comes: an older claim displaces the one shown
// (the judgement then sets that one aside), a newer one is refused.
Admission admit(Conn& conn, const Pending& p, bool anyAside) {
  if (firstWins(p.d)) {
    Lookup taken = earliestRow(conn, p.d);
    if (!taken.event) return {taken.found ? Admission::Refused : Admission::Written, std::move(taken)};
    if (taken.event->ID == p.event->ID || !newer(*taken.event, *p.event)) return {};
    return {Admission::Displacing, std::move(taken)};
  }
  Lookup held = getRow(conn, p.event->PubKey, p.d);
  if (held.event && (held.event->ID == p.event->ID || !newer(*p.event, *held.event))) return {};
  // A newer version set aside supersedes it all the same.
  if (anyAside) {
    Stmt aside = conn.cached("select json from aside where pubkey=? and d=?");
    if (aside.ok()) {
      aside.bind(1, p.event->PubKey);
      aside.bind(2, p.d);
      while (aside.step() == SQLITE_ROW) {
        auto version = ParseEvent(aside.text(0));
        if (version && (version->ID == p.event->ID || !newer(*p.event, *version))) return {};
      }
    }
  }
  return {Admission::Written, std::move(held)};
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
    if (auto item = Item::Of(e.CreatedAt, e.ID); item && p.c != "hosts") {
      changes.push_back({*item, true});
    }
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
  // Older claims that took their name, by index in the batch, with the
  // claim shown until then, now set aside.
  std::vector<std::pair<size_t, Event>> displaced;
  int64_t asideRows = 0;  // change of the rows in `aside`
  // Stored records whose slot or name holds set-aside versions, and the
  // first-wins names newly taken that others' judgement depends on: the
  // judgement settles them.
  std::vector<std::pair<std::string, std::string>> toSettle;
  std::vector<std::string> dependents;
};

// REQUIRES: mu held exclusively and a transaction open on `conn`. Moves
// the claims shown under the first-wins name `d` to `aside`, keeping the
// kMaxAsidePerName best-ranked claims set aside there; SQLITE_DONE or the
// code of the failed statement.
int displace(Conn& conn, std::string_view d, Applied& out) {
  Stmt keep = conn.cached("insert or replace into aside select * from ev where d=?");
  if (!keep.ok()) return SQLITE_ERROR;
  keep.bind(1, d);
  if (const int rc = keep.step(); rc != SQLITE_DONE) return rc;
  out.asideRows += sqlite3_changes(conn.db());
  Stmt del = conn.cached(kDeleteName);
  if (!del.ok()) return SQLITE_ERROR;
  del.bind(1, d);
  if (const int rc = runDelete(del, out.changes); rc != SQLITE_DONE) return rc;
  // Oldest first in the order of `newer`: the larger id is the older.
  static const std::string kTrim =
      "delete from aside where d=?1 and id not in (select id from aside where d=?1 "
      "order by created_at asc, ms asc, id desc limit " +
      std::to_string(kMaxAsidePerName) + ")";
  Stmt trim = conn.cached(kTrim.c_str());
  if (!trim.ok()) return SQLITE_ERROR;
  trim.bind(1, d);
  if (const int rc = trim.step(); rc != SQLITE_DONE) return rc;
  out.asideRows -= sqlite3_changes(conn.db());
  return SQLITE_DONE;
}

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
                                     const std::vector<bool>& failed, int64_t asideRows) {
  Applied out;
  out.stored.assign(batch.size(), false);
  std::map<std::string_view, NameChange> names;
  // Set-aside rows are rare: while there are none, a write needs no look
  // at them.
  const bool anyAside = asideRows > 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (failed[i]) continue;
    Admission admission = admit(conn, batch[i], anyAside);
    if (admission.kind == Admission::Refused) continue;
    if (!out.open && !(out.open = conn.run("begin immediate"))) return Refused{{}, conn.errmsg()};
    if (admission.kind == Admission::Displacing) {
      // The claim shown passed, and every claim set aside under the name
      // fails or ranks after it: the older claim takes the name with no
      // judging. The name's votes are noted before the shown claim leaves.
      if (batch[i].c == "chain" || admission.replaced.found) {
        noteName(conn, batch[i], admission.replaced, names);
      }
      if (const int rc = displace(conn, batch[i].d, out); rc != SQLITE_DONE) {
        Refused why{{}, conn.errmsg()};
        if (!sqlite3_get_autocommit(conn.db())) conn.run("rollback");
        return why;
      }
      out.bytes -= admission.replaced.textLength;
      out.displaced.emplace_back(i, std::move(*admission.replaced.event));
      if (batch[i].d.starts_with("stampkeys/")) out.dependents.emplace_back(batch[i].d);
      admission.replaced = Lookup{};
    }
    // A record set aside and offered again is shown from now on, not held
    // twice.
    if (anyAside) {
      Stmt drop = conn.cached("delete from aside where id=?");
      if (drop.ok()) drop.bind(1, batch[i].event->ID);
      if (!drop.ok() || !drop.run()) {
        Refused why{{}, conn.errmsg()};
        if (!sqlite3_get_autocommit(conn.db())) conn.run("rollback");
        return why;
      }
      out.asideRows -= sqlite3_changes(conn.db());
    }
    const Lookup& replaced = admission.replaced;
    // A replaced record may have been a chain record of another category.
    if (admission.kind == Admission::Written && (batch[i].c == "chain" || replaced.found)) {
      noteName(conn, batch[i], replaced, names);
    }
    if (const int rc = write(conn, batch[i], replaced, out.changes); rc != SQLITE_DONE) {
      Refused why{{}, conn.errmsg()};
      // Only a broken constraint is the record's own fault; a busy, full or
      // failing database would refuse every record after it the same way.
      if ((rc & 0xff) == SQLITE_CONSTRAINT) why.record = i;
      // A full disk or an I/O error may have ended the transaction already.
      if (!sqlite3_get_autocommit(conn.db())) conn.run("rollback");
      return why;
    }
    out.stored[i] = true;
    out.bytes += sqliteLength(batch[i].json) - replaced.textLength;
    out.party = out.party || batch[i].c == "party";
    if (batch[i].c == "reg") out.regs.push_back(batch[i].event);
    const std::string_view d = batch[i].d;
    const bool claim = firstWins(d);
    // A stamping key or a stamp newly shown may let set-aside stamps or
    // ballots stand again.
    const bool dependedOn = !replaced.found && (d.starts_with("stampkeys/") || d.starts_with("stamps/"));
    if (!anyAside) continue;
    if (dependedOn) out.dependents.emplace_back(d);
    if (asideHolds(conn, claim ? "" : batch[i].event->PubKey, d)) {
      out.toSettle.emplace_back(batch[i].event->PubKey, d);
    }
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
      auto attempt = apply(*conn.get(), batch, failed, impl_->asideRows);
      if (auto* done = std::get_if<Applied>(&attempt)) {
        applied = std::move(*done);
        break;
      }
      auto& refused = std::get<Refused>(attempt);
      if (!refused.record) return failAll(std::move(refused.error));
      failed[*refused.record] = true;
      if (result.error.empty()) result.error = std::move(refused.error);
    }
    // The judgement: a changed trust state, and set-aside records that the
    // batch lets stand again (or no longer), all in the batch's transaction.
    Judgement judgement(*impl_, *conn.get());
    bool trustChanged = false;
    if (applied.open) {
      if (applied.party || !applied.regs.empty()) {
        trustChanged = impl_->retrust(*conn.get(), applied.party, applied.regs, judgement);
      }
      for (auto& [pubkey, d] : applied.toSettle) judgement.Slot(std::move(pubkey), std::move(d));
      for (const std::string& d : applied.dependents) judgement.DependentsOf(d);
      if (!judgement.Run()) {
        conn->run("rollback");
        impl_->loadTrust(*conn.get());
        return failAll(judgement.error());
      }
    }
    Shifts& shifts = judgement.out;
    applied.changes.insert(applied.changes.end(), shifts.changes.begin(), shifts.changes.end());
    std::string commitError;
    const bool committed = !applied.open || impl_->commitWrite([&]() -> std::optional<TableChange> {
      if (conn->run("commit")) {
        impl_->items.Apply(applied.changes);
        return TableChange{applied.bytes + shifts.bytes,
                           shifts.chainMoved ? std::nullopt : std::optional<int64_t>(applied.votes)};
      }
      commitError = conn->errmsg();
      conn->run("rollback");
      return std::nullopt;
    });
    if (!committed) {
      impl_->loadTrust(*conn.get());
      return failAll(std::move(commitError));
    }
    impl_->asideRows += applied.asideRows + shifts.asideRows;
    if (shifts.removedShown) impl_->named.Forget();
    for (const auto& [i, shown] : applied.displaced) impl_->noteDisplaced(*batch[i].event, shown);
    if (trustChanged && shifts.setAside > 0) {
      logf("set aside %lld records of %zu keys after a trust change",
           static_cast<long long>(shifts.setAside), shifts.keysSetAside.size());
    }
    if (trustChanged && !shifts.shown.empty()) {
      logf("brought back %zu records after a trust change", shifts.shown.size());
    }
    result.shown = std::move(shifts.shown);
    result.records.reserve(events.size());
    result.reasons.resize(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      auto refused = applied.stored[i] ? shifts.refused.find(events[i].ID) : shifts.refused.end();
      if (refused != shifts.refused.end()) {
        result.records.push_back(PutResult::SetAside);
        result.reasons[i] = std::move(refused->second);
        continue;
      }
      result.records.push_back(failed[i]             ? PutResult::Failed
                               : applied.stored[i] ? PutResult::Stored
                                                   : PutResult::Held);
    }
    if (applied.open) Expire();
  }
  return result;
}

bool Store::Impl::retrust(Conn& conn, bool party, std::span<const Event* const> regs,
                          Judgement& judgement) {
  const std::set<std::string> registrarsBefore = registrars;
  const TextSet membersBefore = std::move(members);
  TextSet pastCapBefore;
  for (const Ranked& r : ranked) {
    if (!membersBefore.contains(r.key)) pastCapBefore.insert(r.key);
  }
  if (party) readParty(conn);
  for (const Event* reg : regs) {
    noteRegistration(*reg);
    judgement.Registrations(reg->D().substr(4));
  }
  rankMembers();
  bool changed = false;
  const auto differ = [&](const auto& before, const auto& after, bool records) {
    const auto visit = [&](const auto& from, const auto& other) {
      for (const auto& key : from) {
        if (other.contains(key)) continue;
        changed = true;
        judgement.Registrations(key);
        if (records) judgement.Author(std::string(key));
      }
    };
    visit(before, after);
    visit(after, before);
  };
  TextSet pastCap;
  for (const Ranked& r : ranked) {
    if (!members.contains(r.key)) pastCap.insert(r.key);
  }
  differ(registrarsBefore, registrars, true);
  differ(membersBefore, members, true);
  differ(pastCapBefore, pastCap, false);
  return changed;
}

void Store::Impl::noteDisplaced(const Event& claim, const Event& shown) {
  constexpr int64_t kRewrite = 600;
  if (claim.CreatedAt >= shown.CreatedAt - kRewrite) return;
  ++backdated;
  logf("%s now holds a claim by %s dated %lld s before the one by %s it replaces",
       std::string(claim.D()).c_str(), claim.PubKey.c_str(),
       static_cast<long long>(shown.CreatedAt - claim.CreatedAt), shown.PubKey.c_str());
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
