// Other hosts' announcements: the decision on arrival, the check workers,
// the host check itself, statistics, listing and the scheduled rechecks.
#include <algorithm>
#include <ctime>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "hosts/hosts.h"
#include "base/log.h"

namespace morvelin {

namespace {

constexpr const char* kInvalidAddress = "invalid: a host announcement needs a wss:// address";
constexpr const char* kInvalidOnion =
    "invalid: a host's Tor address looks like ws://<56 letters and digits>.onion";
constexpr const char* kOwnAddress = "blocked: that's this host's own address";
constexpr const char* kPenalised = "blocked: this host failed its checks; it can try again later";
constexpr const char* kDuplicate = "duplicate: already have it";
constexpr const char* kPending = "pending: checking this host";
constexpr const char* kQueueFull = "rate-limited: busy checking other hosts; try again later";

// A penalised host may announce a new address, but not this soon after its
// last check; and a host that failed a check isn't checked again sooner,
// however many copies of its announcement arrive: one still catching up
// would otherwise fail three checks in seconds and be refused for hours.
constexpr int64_t kRetryAfterCheck = 60;
// A re-sent announcement with an unchanged address is stored without a
// check this long after a passed one.
constexpr int64_t kTrustPassedCheck = 3600;
constexpr int64_t kDropAfterFails = 3;
constexpr int64_t kPenalty = 21600;
// The count test applies from this many records here on.
constexpr int64_t kCountFloor = 50;
constexpr int64_t kSampleSize = 3;
constexpr auto kSampleAge = std::chrono::hours(1);
constexpr size_t kMaxInfo = 65536;
constexpr int64_t kDuePerTick = 10;
// Workers look at the stop signal this often while the queue is empty.
constexpr auto kIdlePoll = std::chrono::milliseconds(200);

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// "wss://" becomes "https://", "ws://" becomes "http://"; anything else is
// used as it is.
std::string infoAddress(const std::string& url) {
  if (url.starts_with("wss://")) return "https://" + url.substr(6);
  if (url.starts_with("ws://")) return "http://" + url.substr(5);
  return url;
}

std::string checkRequest(const std::vector<std::string>& ids) {
  boost::json::array list;
  for (const auto& id : ids) list.emplace_back(id);
  boost::json::array req{"REQ", "check", boost::json::object{{"ids", std::move(list)}}};
  return boost::json::serialize(req);
}

std::string hostsName(std::string_view pk) { return "hosts/" + std::string(pk); }

}  // namespace

Outcome Hosts::Announced(const Event& record) {
  const int64_t now = unixNow();
  std::optional<Announcement> ann = parseAnnouncement(record.Content);
  if (!ann || !validURL(ann->url, cfg_.AllowLocal)) return Outcome::Refused(kInvalidAddress);
  if (!ann->onion.empty() && !validOnion(ann->onion)) return Outcome::Refused(kInvalidOnion);
  const std::string address = norm(ann->url);
  {
    MutexLock lock(mu_);
    if (!myURL_.empty() && address == norm(myURL_)) return Outcome::Refused(kOwnAddress);
  }

  const HostStat st = stat(record.PubKey);
  if (now < st.BadUntil) {
    if (norm(store_.HostStatURL(record.PubKey)) == address || now - st.LastCheck < kRetryAfterCheck) {
      return Outcome::Refused(kPenalised);
    }
  }

  if (std::optional<Event> held = store_.Get(record.PubKey, record.D())) {
    std::optional<Announcement> held_ann = parseAnnouncement(held->Content);
    if (held_ann && norm(held_ann->url) == address && now - st.LastOK < kTrustPassedCheck) {
      if (store_.Put(record)) intake_.Broadcast(record);
      return Outcome::Accepted();
    }
    if (held->ID == record.ID || !newer(record, *held)) return Outcome::Accepted(kDuplicate);
  }

  const int64_t notBefore = st.Consec > 0 ? st.LastCheck + kRetryAfterCheck : 0;
  MutexLock lock(mu_);
  if (pending_.count(record.PubKey)) {
    // Checked again after a failed check, a minute later.
    auto [it, fresh] = again_.try_emplace(record.PubKey, record);
    if (!fresh && newer(record, it->second)) it->second = record;
    return Outcome::Accepted(kPending);
  }
  if (queue_.size() >= kQueueCapacity) return Outcome::Refused(kQueueFull);
  queue_.push_back({record, notBefore});
  pending_.insert(record.PubKey);
  queued_.Signal();
  return Outcome::Accepted(kPending);
}

void Hosts::worker() {
  while (!stop_.Fired()) {
    std::optional<Event> next;
    {
      MutexLock lock(mu_);
      const int64_t now = unixNow();
      auto due = std::find_if(queue_.begin(), queue_.end(),
                              [now](const Queued& q) { return q.notBefore <= now; });
      if (due == queue_.end()) {
        queued_.WaitFor(mu_, kIdlePoll);
      } else {
        next = std::move(due->record);
        queue_.erase(due);
      }
    }
    if (!next) continue;
    const Event& candidate = *next;
    const std::string url = parseAnnouncement(candidate.Content).value_or(Announcement{}).url;
    const std::optional<Error> err = check(url, candidate.PubKey);
    record(candidate.PubKey, url, err);
    if (err) {
      logf("host %s failed its check: %s", url.c_str(), err->message.c_str());
    } else if (std::string reason = admit(candidate); !reason.empty()) {
      logf("not listing %s: %s", url.c_str(), reason.c_str());
    } else {
      logf("listed host %s", url.c_str());
    }
    const HostStat after = err ? stat(candidate.PubKey) : HostStat{};
    MutexLock lock(mu_);
    auto again = again_.find(candidate.PubKey);
    if (err && unixNow() >= after.BadUntil &&
        (again != again_.end() || after.Consec < kDropAfterFails - 1)) {
      // Checked again a minute later: a host still catching up, or whose
      // sampled records were still on their way, may pass then. A copy
      // that came meanwhile is checked in its place; without one, only
      // after the first failure, so that no host is dropped without a
      // copy of its announcement arriving again.
      queue_.push_back({again != again_.end() ? std::move(again->second) : candidate,
                        unixNow() + kRetryAfterCheck});
    } else {
      pending_.erase(candidate.PubKey);
    }
    if (again != again_.end()) again_.erase(again);
  }
}

Expected<HostInfo> Hosts::fetchInfo(const HttpClient& client, const std::string& url,
                                    const StopSignal& stop) {
  HttpRequest request;
  request.url = infoAddress(url);
  request.headers = {{"Accept", "application/nostr+json"}};
  request.max_body = kMaxInfo;
  request.stop = &stop;
  Expected<HttpResponse> response = client.Do(request);
  if (!response) return Error{response.error()};
  // A document cut at the limit can't be read whole, so it makes no sense
  // either.
  std::optional<HostInfo> info =
      response->truncated ? std::nullopt : parseHostInfo(response->body);
  if (!info) return Error{"its info page didn't make sense"};
  return *info;
}

std::optional<Error> Hosts::check(const std::string& url, const std::string& pk) {
  const Deadline deadline(stop_, Deadline::Clock::now() + timing_.check);

  Expected<HostInfo> info = fetchInfo(safe_, url, deadline.signal());
  if (!info) return Error{"unreachable (" + info.error() + ")"};
  if (info->pubkey != pk) return Error{"it answers with a different key"};

  const int64_t ours = store_.GetCheckpoint().Count;
  const int64_t theirs = info->count;
  if (ours >= kCountFloor && theirs * 10 < ours * 8) {
    return Error{"it holds " + std::to_string(theirs) + " records; we hold " + std::to_string(ours)};
  }

  std::vector<std::string> sample = store_.SampleIDs(kSampleSize, kSampleAge);
  if (sample.size() < static_cast<size_t>(kSampleSize)) {
    sample = store_.SampleIDs(kSampleSize, std::chrono::seconds(0));
  }
  if (sample.empty()) return std::nullopt;

  Expected<std::shared_ptr<WsConnection>> opened = safeWs_.Connect(url, &deadline.signal());
  if (!opened) return Error{"can't open a connection (" + opened.error() + ")"};
  const std::shared_ptr<WsConnection> conn = *opened;
  struct Closer {
    WsConnection& conn;
    ~Closer() { conn.Close(); }
  } closer{*conn};

  if (conn->Send(checkRequest(sample), deadline.left())) return Error{"it stopped answering"};
  std::set<std::string, std::less<>> missing(sample.begin(), sample.end());
  for (;;) {
    Expected<std::string> message = conn->Read(deadline.at());
    if (!message || deadline.signal().Fired()) return Error{"it stopped answering"};
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*message, ec);
    if (ec || !parsed.is_array() || parsed.get_array().size() < 2) continue;
    const boost::json::array& msg = parsed.get_array();
    if (!msg[0].is_string()) continue;
    if (msg[0].get_string() == "EOSE") break;
    if (msg[0].get_string() != "EVENT" || msg.size() < 3) continue;
    Expected<Event> got = EventFromJSON(msg[2]);
    if (!got) continue;
    auto it = missing.find(got->ID);
    if (it != missing.end() && got->Valid()) missing.erase(it);
  }
  if (!missing.empty()) {
    return Error{"it's missing " + std::to_string(missing.size()) + " of " +
                 std::to_string(sample.size()) + " records we asked for"};
  }
  return std::nullopt;
}

void Hosts::record(const std::string& pk, const std::string& url, const std::optional<Error>& err) {
  MutexLock serial(recordMu_);
  const int64_t now = unixNow();
  HostStat st = stat(pk);
  st.LastCheck = now;
  if (err) {
    st.Fails++;
    st.Consec++;
    if (st.Consec >= kDropAfterFails) {
      st.BadUntil = now + kPenalty;
      if (store_.Get(pk, hostsName(pk))) {
        store_.Delete(pk, hostsName(pk));
        refreshKnown();
        logf("dropped host %s after %lld failed checks", url.c_str(),
             static_cast<long long>(st.Consec));
      }
    }
  } else {
    if (st.FirstOK == 0) st.FirstOK = now;
    st.LastOK = now;
    st.OKs++;
    st.Consec = 0;
    st.BadUntil = 0;
  }
  // A failed write keeps the old row: the next check counts again.
  store_.PutHostStat(pk, url, st);
}

std::string Hosts::admit(const Event& record) {
  const std::string_view d = record.D();
  if (!store_.Get(record.PubKey, d)) {
    const int64_t cap = store_.HostCap();
    if (store_.Count("hosts") >= cap) {
      std::optional<FailingHost> worst = store_.MostFailingHost(cfg_.Key->Pub());
      if (!worst || worst->consec == 0) {
        return "the list is full (" + std::to_string(cap) + " hosts) and they're all working";
      }
      store_.Delete(worst->pubkey, hostsName(worst->pubkey));
    }
  }
  if (!store_.Put(record)) return "";
  intake_.Broadcast(record);
  refreshKnown();
  MutexLock lock(mu_);
  kick_ = true;
  return "";
}

void Hosts::recheck() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.CheckEvery) / 15,
      std::chrono::seconds(1));
  auto next = Clock::now() + period;
  while (!stop_.wait_for(next - Clock::now())) {
    const int64_t cutoff = unixNow() - static_cast<int64_t>(cfg_.CheckEvery.count());
    std::vector<std::pair<std::string, std::string>> due;  // (author, url)
    for (const auto& [pk, ann] : otherHosts()) {
      if (static_cast<int64_t>(due.size()) >= kDuePerTick) break;
      if (stat(pk).LastCheck < cutoff) due.emplace_back(pk, ann.url);
    }
    for (const auto& [pk, url] : due) {
      if (stop_.Fired()) return;
      record(pk, url, check(url, pk));
    }
    // Ticks that fell due while these checks ran are dropped, not made up.
    const auto now = Clock::now();
    while (next <= now) next += period;
  }
}

}  // namespace morvelin
