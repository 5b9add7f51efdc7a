// Queries over the stored records: the SQL a filter becomes, whole answers,
// slices that resume where the last ended, and the keys in time order.

#include <algorithm>
#include <cmath>
#include <string>

#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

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

// Runs `sql`, one slice of a walk, on `conn` with the conditions' values
// bound and then where the walk resumes, and hands each row to `row` until
// it answers false. The statement reads its bound text while it steps, and
// visitors usually move `after` along as rows come: a copy is bound.
std::optional<Error> eachRowAfter(Conn& conn, const std::string& sql, const Conditions& cond,
                                  const std::optional<QueryPosition>& after,
                                  const std::function<bool(Stmt&)>& row) {
  const std::optional<QueryPosition> start = after;
  Stmt stmt = conn.recent(sql);
  if (!stmt.ok()) return Error{conn.errmsg()};
  int i = bindAll(stmt, cond);
  if (start) {
    stmt.bind(i++, start->created_at);
    stmt.bind(i++, std::string_view(start->id));
  }
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    if (!row(stmt)) return std::nullopt;
  }
  return stepError(conn, rc);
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
  return eachRowAfter(*conn.get(), sql, cond, after, [&](Stmt& stmt) {
    return visit(StoredRow{stmt.text(0), stmt.int64(1), stmt.text(2)});
  });
}

std::optional<Error> Store::QueryKeys(
    const Filter& filter, const std::optional<QueryPosition>& after, size_t max_rows,
    const std::function<bool(int64_t created_at, std::string_view id)>& visit) {
  if (kindsExcludeRecords(filter)) return std::nullopt;
  Conditions cond = conditions(filter);
  if (after) {
    if (!cond.sql.empty()) cond.sql += " and ";
    cond.sql += "(created_at, id) > (?, ?)";
  }
  std::string sql = "select created_at, id from ev";
  if (!cond.sql.empty()) sql += " where " + cond.sql;
  sql += " order by created_at, id limit " + std::to_string(max_rows);
  auto conn = impl_->pool.Borrow();
  if (!conn) return Error{"database: no connection"};
  return eachRowAfter(*conn.get(), sql, cond, after,
                      [&](Stmt& stmt) { return visit(stmt.int64(0), stmt.text(1)); });
}

}  // namespace morvelin
