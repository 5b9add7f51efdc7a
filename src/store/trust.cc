// The party's trust state: registrars, members, caps and seed hosts, all
// derived from the owners' party configuration and the registrations.

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <ctime>
#include <map>
#include <tuple>

#include "base/log.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "base/text.h"

namespace morvelin {

namespace {

constexpr int64_t kDefaultCap = 10000;

struct PartyConfig {
  std::set<std::string> registrars;
  std::vector<HostRef> seeds;
  int64_t memberCap = kDefaultCap;
  int64_t hostCap = kDefaultCap;
};

// A text member, absent when missing or null; false when it's not text.
bool readText(const boost::json::value& object, std::string_view key, std::string& out) {
  const boost::json::value* v = field(object, key);
  if (v == nullptr) return true;
  const auto* text = v->if_string();
  if (text == nullptr) return false;
  out.assign(text->data(), text->size());
  return true;
}

bool readCap(const boost::json::value& object, std::string_view key, int64_t& out) {
  const boost::json::value* v = field(object, key);
  if (v == nullptr) return true;
  auto n = jsonInt(*v);
  if (!n) return false;
  if (*n > 0) out = *n;
  return true;
}

// The configuration's content; nullopt when any part of it doesn't read,
// which makes the whole configuration count as absent.
std::optional<PartyConfig> readPartyConfig(std::string_view content) {
  auto doc = parseJSON(content);
  if (!doc || !doc->is_object()) return std::nullopt;
  PartyConfig out;
  if (const boost::json::value* list = field(*doc, "registrars")) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : list->get_array()) {
      if (item.is_null()) {
        out.registrars.insert("");
        continue;
      }
      const auto* text = item.if_string();
      if (text == nullptr) return std::nullopt;
      out.registrars.insert(lower(*text));
    }
  }
  if (const boost::json::value* list = field(*doc, "hosts")) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : list->get_array()) {
      HostRef ref;
      if (!item.is_null()) {
        if (!item.is_object()) return std::nullopt;
        if (!readText(item, "url", ref.url) || !readText(item, "pubkey", ref.pubkey) ||
            !readText(item, "name", ref.name)) {
          return std::nullopt;
        }
        ref.pubkey = lower(ref.pubkey);
      }
      out.seeds.push_back(std::move(ref));
    }
  }
  if (!readCap(*doc, "memberCap", out.memberCap) || !readCap(*doc, "hostCap", out.hostCap)) {
    return std::nullopt;
  }
  return out;
}

// "Oct 27 01:57" in the local time zone, whatever the locale.
std::string shortLocalTime(int64_t t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t time = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&time, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %d %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

}  // namespace

void Store::RefreshTrust() {
  std::optional<int64_t> removed;
  bool wasCleared;
  {
    WriterLock lock(impl_->mu);
    auto conn = impl_->pool.BorrowForWrite();
    if (conn) impl_->loadTrust(*conn.get());
    wasCleared = impl_->cleared;
    impl_->cleared = true;
    // Under mu like every other writer of ev, so the running text total
    // moves together with the rows.
    if (!wasCleared) removed = impl_->clearBefore(recordStart);
  }
  if (wasCleared) return;
  if (removed && *removed > 0) {
    logf("the record starts %s: %lld older test votes, proposals and related records removed",
         shortLocalTime(recordStart).c_str(), static_cast<long long>(*removed));
  }
  Expire();
}

Store::Impl::RegVersion Store::Impl::RegVersion::Of(const Event& reg) {
  return {reg.CreatedAt, reg.Ms(), reg.ID, regApproves(reg.Content)};
}

bool Store::Impl::RegVersion::NewerThan(const RegVersion& other) const {
  if (createdAt != other.createdAt) return createdAt > other.createdAt;
  if (ms != other.ms) return ms > other.ms;
  return id < other.id;
}

void Store::Impl::readParty(Conn& conn) {
  std::optional<Event> newest;
  for (const std::string& owner : cfg.Owners) {
    Lookup found = getRow(conn, owner, "party/config");
    if (found.event && (!newest || newer(*found.event, *newest))) newest = std::move(found.event);
  }
  PartyConfig party;
  if (newest) {
    if (auto read = readPartyConfig(newest->Content)) party = std::move(*read);
  }
  registrars = std::move(party.registrars);
  seeds = std::move(party.seeds);
  memberCap = party.memberCap;
  hostCap = party.hostCap;
}

void Store::Impl::loadTrust(Conn& conn) {
  readParty(conn);
  regSlots.clear();
  Stmt stmt = conn.cached("select json from ev where c='reg' union all select json from aside where c='reg'");
  while (stmt.step() == SQLITE_ROW) {
    if (auto reg = ParseEvent(stmt.text(0))) noteRegistration(*reg);
  }
  rankMembers();
}

void Store::Impl::noteRegistration(const Event& reg) {
  std::string_view key = reg.D();
  if (key.starts_with("reg/")) key.remove_prefix(4);
  auto slots = regSlots.try_emplace(std::string(key)).first;
  const RegVersion version = RegVersion::Of(reg);
  auto [slot, first] = slots->second.try_emplace(reg.PubKey, version);
  if (!first && version.NewerThan(slot->second)) slot->second = version;
}

bool Store::Impl::isRegistrar(std::string_view key) const {
  const std::string k(key);
  return cfg.Owners.contains(k) || registrars.contains(k);
}

template <typename Slots>
std::optional<Store::Impl::RegVersion> Store::Impl::keyStanding(const Slots& slots) const {
  const RegVersion* newest = nullptr;
  const RegVersion* oldestApproval = nullptr;
  for (const auto& [author, version] : slots) {
    if (!isRegistrar(author)) continue;
    if (newest == nullptr || version.NewerThan(*newest)) newest = &version;
    if (version.approves && (oldestApproval == nullptr || oldestApproval->NewerThan(version))) {
      oldestApproval = &version;
    }
  }
  if (newest == nullptr || !newest->approves) return std::nullopt;
  return *oldestApproval;
}

void Store::Impl::rankMembers() {
  ranked.clear();
  for (const auto& [key, slots] : regSlots) {
    if (auto oldest = keyStanding(slots)) ranked.push_back({std::move(*oldest), key});
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const Ranked& a, const Ranked& b) { return b.oldest.NewerThan(a.oldest); });
  members.clear();
  for (size_t i = 0; i < ranked.size() && static_cast<int64_t>(i) < memberCap; ++i) {
    members.insert(ranked[i].key);
  }
}

bool Store::Impl::approvalFits(std::string_view key, std::string_view author,
                               const RegVersion& version) const {
  std::map<std::string, RegVersion, std::less<>> slots;
  std::optional<RegVersion> before;
  if (auto held = regSlots.find(key); held != regSlots.end()) {
    slots = held->second;
    before = keyStanding(slots);
  }
  auto [slot, first] = slots.try_emplace(std::string(author), version);
  if (!first && version.NewerThan(slot->second)) slot->second = version;
  const std::optional<RegVersion> after = keyStanding(slots);
  // An approval that makes no member takes no place.
  if (!after) return true;
  // The approved keys ranked before it, itself aside.
  auto ahead = static_cast<int64_t>(
      std::partition_point(ranked.begin(), ranked.end(),
                           [&](const Ranked& r) { return after->NewerThan(r.oldest); }) -
      ranked.begin());
  if (before && after->NewerThan(*before)) --ahead;
  return ahead < memberCap;
}

std::optional<int64_t> Store::Impl::clearBefore(int64_t t) {
  std::string sql = "delete from ev where created_at < ? and c in ('";
  for (size_t i = 0; i < std::size(startCategories); ++i) {
    if (i) sql += "','";
    sql += startCategories[i];
  }
  // Test records set aside go the same way.
  std::string asideSql = sql;
  asideSql.replace(asideSql.find(" ev "), 4, " aside ");
  sql += "') returning created_at, id, length(json), c='chain', c='hosts'";
  auto conn = pool.BorrowForWrite();
  if (!conn) return std::nullopt;
  Stmt stmt = conn->once(sql);
  if (!stmt.ok()) return std::nullopt;
  stmt.bind(1, t);
  std::vector<ItemIndex::Change> changes;
  const bool done = commitWrite([&]() -> std::optional<TableChange> {
    Removed removed;
    if (runDelete(stmt, changes, &removed) != SQLITE_DONE) return std::nullopt;
    items.Apply(changes);
    return TableChange{-removed.length, removed.chain ? std::nullopt : std::optional<int64_t>(0)};
  });
  named.Forget();
  if (!done) return std::nullopt;
  asideSql += "')";
  Stmt aside = conn->once(asideSql);
  if (aside.ok()) {
    aside.bind(1, t);
    if (aside.run()) asideRows -= sqlite3_changes(conn->db());
  }
  return static_cast<int64_t>(changes.size());
}

int64_t Store::MemberCount() {
  ReaderLock lock(impl_->mu);
  int64_t n = static_cast<int64_t>(impl_->members.size());
  for (const std::string& owner : impl_->cfg.Owners) {
    if (!impl_->members.contains(owner)) ++n;
  }
  return n;
}

int64_t Store::MemberRoom() {
  ReaderLock lock(impl_->mu);
  return impl_->memberCap - static_cast<int64_t>(impl_->members.size());
}

bool Store::IsMember(std::string_view pubkey) {
  ReaderLock lock(impl_->mu);
  const std::string key(pubkey);
  return impl_->members.contains(key) || impl_->cfg.Owners.contains(key);
}

std::vector<HostRef> Store::Seeds() {
  ReaderLock lock(impl_->mu);
  return impl_->seeds;
}

int64_t Store::HostCap() {
  ReaderLock lock(impl_->mu);
  return impl_->hostCap;
}

}  // namespace morvelin
