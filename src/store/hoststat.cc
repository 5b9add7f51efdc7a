// The `hoststat` table: per-host check statistics kept for the host
// network. Its statements live here, beside the store's others, so that the
// table has one owner.
#include "store/store_internal.h"

namespace morvelin {

HostStat Store::HostStatOf(std::string_view pubkey) {
  HostStat st;
  auto conn = impl_->pool.Borrow();
  if (!conn) return st;
  Stmt stmt = conn->cached(
      "select first_ok,last_ok,last_check,oks,fails,consec,bad_until from hoststat where pubkey=?");
  if (!stmt.ok()) return st;
  stmt.bind(1, pubkey);
  if (stmt.step() != SQLITE_ROW) return st;
  int64_t* fields[] = {&st.FirstOK, &st.LastOK, &st.LastCheck, &st.OKs,
                       &st.Fails,   &st.Consec, &st.BadUntil};
  for (int i = 0; i < 7; i++) *fields[i] = stmt.int64(i);
  return st;
}

std::string Store::HostStatURL(std::string_view pubkey) {
  auto conn = impl_->pool.Borrow();
  if (!conn) return {};
  Stmt stmt = conn->cached("select url from hoststat where pubkey=?");
  if (!stmt.ok()) return {};
  stmt.bind(1, pubkey);
  if (stmt.step() != SQLITE_ROW) return {};
  return std::string(stmt.text(0));
}

bool Store::PutHostStat(std::string_view pubkey, std::string_view url, const HostStat& st) {
  auto conn = impl_->pool.Borrow();
  if (!conn) return false;
  Stmt stmt = conn->cached(
      "insert into hoststat values (?,?,?,?,?,?,?,?,?) on conflict(pubkey) do update set\n"
      "\t\turl=excluded.url, first_ok=excluded.first_ok, last_ok=excluded.last_ok, "
      "last_check=excluded.last_check,\n"
      "\t\toks=excluded.oks, fails=excluded.fails, consec=excluded.consec, "
      "bad_until=excluded.bad_until");
  if (!stmt.ok()) return false;
  stmt.bind(1, pubkey);
  stmt.bind(2, url);
  const int64_t values[] = {st.FirstOK, st.LastOK, st.LastCheck, st.OKs,
                            st.Fails,   st.Consec, st.BadUntil};
  for (int i = 0; i < 7; i++) stmt.bind(3 + i, values[i]);
  return stmt.run();
}

std::optional<FailingHost> Store::MostFailingHost(std::string_view self) {
  auto conn = impl_->pool.Borrow();
  if (!conn) return std::nullopt;
  Stmt stmt = conn->cached(
      "select h.pubkey, h.consec from hoststat h join ev on ev.pubkey=h.pubkey and ev.c='hosts'\n"
      "\t\t\twhere h.pubkey<>? order by h.consec desc, h.oks asc limit 1");
  if (!stmt.ok()) return std::nullopt;
  stmt.bind(1, self);
  if (stmt.step() != SQLITE_ROW) return std::nullopt;
  return FailingHost{std::string(stmt.text(0)), stmt.int64(1)};
}

}  // namespace morvelin
