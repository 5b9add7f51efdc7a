/*
 * Decides what happens to another host's announcement and keeps the in-memory state behind that
 * decision. Free functions parse the content, judge addresses and read or write one `hoststat`
 * row. Announced combines them with the record already held, then refuses, stores and broadcasts
 * at once, or queues the record. The known set is built from the store and the seeds and swapped
 * in whole. Store access happens outside mu_, so the lock is taken in short separate scopes.
 */
#include "hosts.h"

#include <sqlite3.h>

#include <ctime>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "log.h"
#include "text.h"

namespace morvelin {

namespace {

// The texts are half of Announced's answer. kDuplicate and kPending go out with true, the other
// five with false.
constexpr const char* kInvalidAddress = "invalid: a host announcement needs a wss:// address";
constexpr const char* kInvalidOnion =
    "invalid: a host's Tor address looks like ws://<56 letters and digits>.onion";
constexpr const char* kOwnAddress = "blocked: that's this host's own address";
constexpr const char* kPenalised = "blocked: this host failed its checks; it can try again later";
constexpr const char* kDuplicate = "duplicate: already have it";
constexpr const char* kPending = "pending: checking this host";
constexpr const char* kQueueFull = "rate-limited: busy checking other hosts; try again later";

// A penalised host may announce a new address, but not this soon after its
// last check.
constexpr int64_t kRetryAfterCheck = 60;
// A re-sent announcement with an unchanged address is stored without a
// check this long after a passed one.
constexpr int64_t kTrustPassedCheck = 3600;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// A prepared statement finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A null handle or a failed prepare leaves s_ null. Callers must test the object before bind
    // or step; the destructor needs no test, because sqlite3_finalize ignores null.
    if (db && sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(s_); }
  // A copy would finalize the same handle a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  // REQUIRES: a prepared statement. `text` must outlive the last step.
  void bind(int i, std::string_view text) {
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void bind(int i, int64_t number) { sqlite3_bind_int64(s_, i, number); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

std::optional<Announcement> parseAnnouncement(std::string_view content) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(content, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  Announcement a;
  std::pair<std::string_view, std::string*> members[] = {
      {"url", &a.url}, {"name", &a.name}, {"v", &a.v}, {"onion", &a.onion}};
  for (const auto& entry : doc.get_object()) {
    for (auto& [key, target] : members) {
      if (!equalsIgnoreCase(entry.key(), key) || entry.value().is_null()) continue;
      if (!entry.value().is_string()) return std::nullopt;
      *target = std::string(entry.value().get_string());
    }
  }
  return a;
}

std::string norm(std::string_view address) {
  std::string out = lower(trim(address));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool validURL(std::string_view address, bool allow_local) {
  // This parser also takes relative references, so success alone proves little. An empty address,
  // as left by a missing "url" key, parses and is turned away by the host test; "//example.org"
  // has a host but fails the scheme test at the end.
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (address.size() > 200) return false;
  if (u.encoded_host().empty()) return false;
  if (u.has_userinfo()) return false;
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return false;
  if (u.has_query()) return false;
  const std::string scheme = lower(u.scheme());
  return scheme == "wss" || (scheme == "ws" && allow_local);
}

bool validOnionHost(std::string_view host) {
  constexpr std::string_view kSuffix = ".onion";
  constexpr size_t kNameLength = 56;
  // The length test, 56 + 6 = 62 characters, comes first, so the name part below is exactly 56
  // characters long.
  if (host.size() != kNameLength + kSuffix.size() || !host.ends_with(kSuffix)) return false;
  for (char c : host.substr(0, kNameLength)) {
    // Upper case fails here, and validOnion does not fold case first. The digits 0, 1, 8 and 9 are
    // refused too.
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

bool validOnion(std::string_view address) {
  constexpr std::string_view kScheme = "ws://";
  return address.starts_with(kScheme) && validOnionHost(address.substr(kScheme.size()));
}

HostStat readHostStat(sqlite3* db, std::string_view pubkey) {
  Statement s(db,
              "select first_ok,last_ok,last_check,oks,fails,consec,bad_until from hoststat "
              "where pubkey=?");
  HostStat st;
  if (!s) return st;
  s.bind(1, pubkey);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return st;
  // The order must match the select list, since column i is written to fields[i]. A NULL column
  // reads as 0.
  int64_t* fields[] = {&st.FirstOK, &st.LastOK, &st.LastCheck, &st.OKs,
                       &st.Fails,   &st.Consec, &st.BadUntil};
  for (int i = 0; i < 7; i++) *fields[i] = sqlite3_column_int64(s.get(), i);
  return st;
}

std::string readHostStatURL(sqlite3* db, std::string_view pubkey) {
  Statement s(db, "select url from hoststat where pubkey=?");
  if (!s) return {};
  s.bind(1, pubkey);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return {};
  // Asking for the text before the byte count makes the count refer to this UTF-8 form. The
  // pointer belongs to the statement, so the text is copied before `s` is finalized.
  const unsigned char* text = sqlite3_column_text(s.get(), 0);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
}

bool writeHostStat(sqlite3* db, std::string_view pubkey, std::string_view url,
                   const HostStat& st) {
  // The insert names no columns, so the nine values depend on the table's column order: pubkey,
  // url, then the seven numbers. On a conflict every column but the key is overwritten and nothing
  // is added up, so a caller must pass complete new totals.
  Statement s(db,
              "insert into hoststat values (?,?,?,?,?,?,?,?,?) on conflict(pubkey) do update set\n"
              "\t\turl=excluded.url, first_ok=excluded.first_ok, last_ok=excluded.last_ok, "
              "last_check=excluded.last_check,\n"
              "\t\toks=excluded.oks, fails=excluded.fails, consec=excluded.consec, "
              "bad_until=excluded.bad_until");
  if (!s) return false;
  s.bind(1, pubkey);
  s.bind(2, url);
  const int64_t values[] = {st.FirstOK, st.LastOK, st.LastCheck, st.OKs,
                            st.Fails,   st.Consec, st.BadUntil};
  // Parameters 1 and 2 are taken, so the numbers fill 3 to 9.
  for (int i = 0; i < 7; i++) s.bind(3 + i, values[i]);
  return sqlite3_step(s.get()) == SQLITE_DONE;
}

Hosts::Hosts(const Config& cfg, Store& store, BroadcastFn broadcast)
    : cfg_(cfg),
      store_(store),
      broadcast_(std::move(broadcast)),
      safe_(HttpOptions{.refuse_private = !cfg.AllowLocal}),
      open_(HttpOptions{}) {}

std::unique_ptr<Hosts> Hosts::NewHosts(const Config& cfg, Store& store, Relay& relay) {
  std::unique_ptr<Hosts> hosts =
      NewHosts(cfg, store, [&relay](const Event& record) { relay.Broadcast(record); });
  // Linked last, so the relay never sees a manager whose known set has not been loaded yet.
  relay.SetHosts(hosts.get());
  return hosts;
}

std::unique_ptr<Hosts> Hosts::NewHosts(const Config& cfg, Store& store, BroadcastFn broadcast) {
  std::unique_ptr<Hosts> hosts(new Hosts(cfg, store, std::move(broadcast)));
  hosts->refreshKnown();
  return hosts;
}

bool Hosts::IsHost(std::string_view pubkey) {
  std::lock_guard<std::mutex> lock(mu_);
  return known_.find(pubkey) != known_.end();
}

// The size of known_ would not do here: it also holds seeds without an announcement, and each
// author only once.
int64_t Hosts::Listed() { return store_.Count("hosts"); }

std::string Hosts::URL() {
  std::lock_guard<std::mutex> lock(mu_);
  return myURL_;
}

std::string Hosts::Onion() {
  std::lock_guard<std::mutex> lock(mu_);
  return myOnion_;
}

void Hosts::SetURL(std::string url) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = norm(url) != norm(myURL_);
    myURL_ = url;
  }
  // Logged after the lock is released, from the parameter, because myURL_ may only be read under
  // mu_.
  if (changed) logf("this host's address: %s", url.c_str());
}

void Hosts::SetOnion(std::string address) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = address != myOnion_;
    myOnion_ = address;
  }
  if (changed) logf("this host's Tor address: %s", address.c_str());
}

HostStat Hosts::stat(std::string_view pubkey) {
  HostStat st;
  store_.WithDB([&](sqlite3* db) { st = readHostStat(db, pubkey); });
  return st;
}

void Hosts::refreshKnown() {
  // Filled without the lock, as the store must not be read while mu_ is held. Until the swap at
  // the end, IsHost answers from the old set and never from a half-built one.
  std::set<std::string, std::less<>> fresh;
  Filter filter;
  filter.C = {"hosts"};
  auto failed = store_.Query(filter, [&](std::string_view json) {
    if (auto record = ParseEvent(json)) fresh.insert(record->PubKey);
    return true;
  });
  // A walk that failed says nothing about the hosts: forgetting them would
  // count their connections as members.
  if (failed) return;
  for (const HostRef& seed : store_.Seeds()) {
    if (!seed.pubkey.empty()) fresh.insert(seed.pubkey);
  }
  std::lock_guard<std::mutex> lock(mu_);
  known_ = std::move(fresh);
}

std::pair<bool, std::string> Hosts::Announced(const Event& record) {
  const int64_t now = unixNow();
  std::optional<Announcement> ann = parseAnnouncement(record.Content);
  if (!ann || !validURL(ann->url, cfg_.AllowLocal)) return {false, kInvalidAddress};
  if (!ann->onion.empty() && !validOnion(ann->onion)) return {false, kInvalidOnion};
  const std::string address = norm(ann->url);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!myURL_.empty() && address == norm(myURL_)) return {false, kOwnAddress};
  }

  // A host without a row reads as zeros, which leads to a check: BadUntil 0 means no penalty, and
  // LastOK 0 is far too old for the shortcut below.
  const HostStat st = stat(record.PubKey);
  if (now < st.BadUntil) {
    std::string last;
    store_.WithDB([&](sqlite3* db) { last = readHostStatURL(db, record.PubKey); });
    // With LastCheck 1000 and BadUntil 5000, every address is refused at 1030. From 1060 a new
    // address may go on, while the one last recorded stays refused until 5000.
    if (norm(last) == address || now - st.LastCheck < kRetryAfterCheck) return {false, kPenalised};
  }

  if (std::optional<Event> held = store_.Get(record.PubKey, record.D())) {
    std::optional<Announcement> held_ann = parseAnnouncement(held->Content);
    // Skips the queue when the address is unchanged and the last pass is recent: with LastOK 10000
    // this holds up to 13599, and at 13600 the record needs a check again.
    if (held_ann && norm(held_ann->url) == address && now - st.LastOK < kTrustPassedCheck) {
      if (store_.Put(record)) broadcast_(record);
      return {true, ""};
    }
    // Reached only without the shortcut. A record that would not replace the held one is not worth
    // a check, yet it is answered as accepted.
    if (held->ID == record.ID || !newer(record, *held)) return {true, kDuplicate};
  }

  std::lock_guard<std::mutex> lock(mu_);
  // Tested before the capacity, so an author already waiting hears "pending" even when the queue
  // is full. A second announcement is not queued, even a newer one. Test and insert share one
  // lock, so two simultaneous calls cannot queue the same author twice.
  if (pending_.count(record.PubKey)) return {true, kPending};
  if (queue_.size() >= kQueueCapacity) return {false, kQueueFull};
  queue_.push_back(record);
  // Must go with the push above. An author left in pending_ would have each later announcement
  // that gets this far answered "pending" without being queued.
  pending_.insert(record.PubKey);
  return {true, kPending};
}

}  // namespace morvelin
