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
  MutexLock refreshing(impl_->refreshMu);

  PartyConfig party;
  if (auto record = latestBy(impl_->cfg.Owners, "party/config")) {
    if (auto read = readPartyConfig(record->Content)) party = std::move(*read);
  }

  // Per member key, the newest registration by an owner or a registrar.
  std::map<std::string, Event> newest;
  {
    auto conn = impl_->pool.Borrow();
    Stmt stmt = conn ? conn->cached("select json from ev where c='reg'") : Stmt(nullptr, false);
    while (stmt.step() == SQLITE_ROW) {
      auto reg = ParseEvent(stmt.text(0));
      if (!reg) continue;
      if (!impl_->cfg.Owners.contains(reg->PubKey) && !party.registrars.contains(reg->PubKey)) {
        continue;
      }
      std::string_view key = reg->D();
      if (key.starts_with("reg/")) key.remove_prefix(4);
      auto [it, inserted] = newest.try_emplace(std::string(key), *reg);
      if (!inserted && newer(*reg, it->second)) it->second = std::move(*reg);
    }
  }
  TextSet members;
  std::map<std::string, Impl::RegVersion> regs;
  for (const auto& [key, reg] : newest) {
    const bool approves = regApproves(reg.Content);
    if (approves) members.insert(key);
    regs.emplace(key, Impl::RegVersion{reg.CreatedAt, reg.Ms(), reg.ID, approves});
  }

  bool wasCleared;
  std::optional<int64_t> removed;
  {
    WriterLock lock(impl_->mu);
    impl_->registrars = std::move(party.registrars);
    impl_->members = std::move(members);
    impl_->regs = std::move(regs);
    impl_->seeds = std::move(party.seeds);
    impl_->memberCap = party.memberCap;
    impl_->hostCap = party.hostCap;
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

void Store::applyRegistrations(std::span<const Event* const> stored) {
  // After any running refresh, whose result these then build on.
  MutexLock refreshing(impl_->refreshMu);
  WriterLock lock(impl_->mu);
  for (const Event* reg : stored) {
    if (!impl_->cfg.Owners.contains(reg->PubKey) && !impl_->registrars.contains(reg->PubKey)) {
      continue;
    }
    std::string_view key = reg->D();
    if (key.starts_with("reg/")) key.remove_prefix(4);
    const Impl::RegVersion version{reg->CreatedAt, reg->Ms(), reg->ID, regApproves(reg->Content)};
    auto [it, inserted] = impl_->regs.try_emplace(std::string(key), version);
    if (!inserted) {
      // The order of `newer`: later, then the larger ms part, then the
      // smaller id.
      const Impl::RegVersion& held = it->second;
      const bool newerThanHeld =
          std::tie(version.createdAt, version.ms) > std::tie(held.createdAt, held.ms) ||
          (std::tie(version.createdAt, version.ms) == std::tie(held.createdAt, held.ms) &&
           version.id < held.id);
      if (!newerThanHeld) continue;
      it->second = version;
    }
    if (version.approves) {
      impl_->members.insert(it->first);
    } else {
      impl_->members.erase(it->first);
    }
  }
}

std::optional<int64_t> Store::Impl::clearBefore(int64_t t) {
  std::string sql = "delete from ev where created_at < ? and c in ('";
  for (size_t i = 0; i < std::size(startCategories); ++i) {
    if (i) sql += "','";
    sql += startCategories[i];
  }
  sql += "') returning created_at, id, length(json), c='chain'";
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
