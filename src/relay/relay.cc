// The relay without its network code: the workers, the intake with its
// signature checks and the store writer that commits and broadcasts, the
// connected clients, the peer-replay slots and the information document.
#include "relay/relay.h"

#include <signal.h>
#include <sys/resource.h>

#include <bit>
#include <ctime>
#include <future>
#include <latch>
#include <set>

#include "base/log.h"
#include "net/network.h"
#include "relay/client.h"

namespace morvelin {
namespace {

constexpr size_t kWorkers = 4;
// Records whose signatures one thread checks before another joins in.
constexpr size_t kCheckedTogether = 32;
constexpr size_t kMaxContent = 65536;
// Hosts read messages of at most 131072 bytes, and a record is copied as
// ["EVENT",<subscription id>,<record>]: with the longest id a host sends
// (64 characters) this much is left for the record, or no host could ever
// copy it.
constexpr size_t kMaxRecordJSON = 131072 - std::string_view(R"(["EVENT","",)").size() - 64 - 1;
constexpr auto kRecentWindow = std::chrono::seconds(600);
constexpr std::string_view kSaveFailed = "error: couldn't save the record; try again later";

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The local day of the year (1 to 366). localtime_r is costly and is asked
// once per message written, so each thread remembers the current second.
int64_t localDay() {
  thread_local time_t second = -1;
  thread_local int64_t day = 0;
  const time_t now = time(nullptr);
  if (now != second) {
    struct tm local;
    localtime_r(&now, &local);
    second = now;
    day = local.tm_yday + 1;
  }
  return day;
}

void appendField(std::string& out, std::string_view key, std::string_view raw) {
  if (out.back() != '{') out += ',';
  jsonString(out, key);
  out += ':';
  out += raw;
}

void appendText(std::string& out, std::string_view key, std::string_view text) {
  std::string quoted;
  jsonString(quoted, text);
  appendField(out, key, quoted);
}

}  // namespace

void prepareProcess() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);
}

Relay::Relay(const Config& cfg, Store& store, std::shared_ptr<Network> network)
    : cfg_(cfg), store_(store), net_(network ? std::move(network) : std::make_shared<Network>()) {
  prepareProcess();
  for (size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { workerLoop(); });
  writer_ = std::thread([this] { writerLoop(); });
}

Relay::~Relay() {
  stopNetwork();
  {
    MutexLock a(workMu_);
    MutexLock b(commitMu_);
    workStopping_ = true;
    commitStopping_ = true;
  }
  workCv_.SignalAll();
  commitCv_.SignalAll();
  for (auto& t : workers_) t.join();
  writer_.join();
}

bool Relay::Post(std::function<void()> task) {
  {
    MutexLock lock(workMu_);
    if (workStopping_) return false;
    work_.push_back(std::move(task));
  }
  workCv_.Signal();
  return true;
}

bool Relay::PostHttp(std::function<void()> task) {
  {
    MutexLock lock(workMu_);
    if (workStopping_ || http_.size() >= kHttpQueue) return false;
    http_.push_back(std::move(task));
  }
  workCv_.Signal();
  return true;
}

void Relay::workerLoop() {
  for (;;) {
    std::function<void()> task;
    bool http = false;
    {
      MutexLock lock(workMu_);
      for (;;) {
        if (!work_.empty()) {
          task = std::move(work_.front());
          work_.pop_front();
          break;
        }
        if (!http_.empty() && (httpRunning_ < kHttpWorkers || workStopping_)) {
          task = std::move(http_.front());
          http_.pop_front();
          http = true;
          ++httpRunning_;
          break;
        }
        if (workStopping_) return;
        workCv_.Wait(workMu_);
      }
    }
    task();
    if (http) {
      {
        MutexLock lock(workMu_);
        --httpRunning_;
      }
      workCv_.Signal();  // the next request may run now
    }
  }
}

std::optional<Outcome> Relay::checkShape(const Event& event) {
  if (event.Content.size() > kMaxContent || event.JSON().size() > kMaxRecordJSON) {
    return Outcome::Refused(std::string(kTooLarge));
  }
  if (!event.IDValid()) return Outcome::Refused(std::string(kBadSignature));
  return std::nullopt;
}

std::optional<Outcome> Relay::checkSigned(const Event& event, bool stored) {
  // A copy of a stored record, as every peer and every reconnection sends
  // them, costs a hash instead of a signature check: with the id matching
  // its content (checked before) and the signature the stored one's, it is
  // that record.
  if (!stored && !signatureValid(event)) return Outcome::Refused(std::string(kBadSignature));
  // The answer the writer would give, without its queue; the host network
  // answers announcements of its own accord.
  if (stored && !othersAnnouncement(event)) return Outcome::Accepted();
  return std::nullopt;
}

bool Relay::signatureValid(const Event& event) {
  bool running = false;
  {
    MutexLock lock(checkingMu_);
    auto [it, first] = checking_.try_emplace(event.ID, Checking{event.Sig, std::nullopt, 1});
    if (!first && it->second.sig == event.Sig) {
      ++it->second.users;
      while (!it->second.valid) checkDone_.Wait(checkingMu_);
      const bool valid = *it->second.valid;
      if (--it->second.users == 0) checking_.erase(it);
      return valid;
    }
    running = first;
  }
  const bool valid = event.SignatureValid();
  // Another signature under the same id is another claim, checked alone.
  if (!running) return valid;
  {
    MutexLock lock(checkingMu_);
    auto it = checking_.find(event.ID);
    it->second.valid = valid;
    if (--it->second.users == 0) checking_.erase(it);
  }
  checkDone_.SignalAll();
  return valid;
}

bool Relay::othersAnnouncement(const Event& event) const {
  return event.C() == "hosts" && !(cfg_.Key && event.PubKey == cfg_.Key->Pub());
}

std::optional<Outcome> Relay::judge(const Event& event) {
  if (std::string reason = store_.WriteError(event); !reason.empty()) {
    return Outcome::Refused(std::move(reason));
  }
  if (othersAnnouncement(event)) {
    if (HostDirectory* hosts = hosts_.load()) return hosts->Announced(event);
    return Outcome::Refused("rate-limited: busy checking other hosts; try again later");
  }
  return std::nullopt;
}

void Relay::AcceptAsync(const Event& event, std::function<void(Outcome)> done) {
  AcceptManyAsync({event}, [done = std::move(done)](size_t, Outcome outcome) {
    done(std::move(outcome));
  });
}

void Relay::AcceptManyAsync(std::vector<Event> records, std::function<void(size_t, Outcome)> done) {
  // A signature check is the dearest step of a copied record: the caller
  // and the workers take a part each.
  static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t parts = std::clamp<size_t>(records.size() / kCheckedTogether, 1, cores);
  const auto inParts = [&](const std::function<void(size_t)>& each) {
    const auto checkPart = [&](size_t part) {
      for (size_t i = part; i < records.size(); i += parts) each(i);
    };
    std::latch checked(static_cast<std::ptrdiff_t>(parts - 1));
    for (size_t part = 1; part < parts; ++part) {
      // Once the pool stops, the part is checked here.
      if (!Post([&checkPart, &checked, part] {
            checkPart(part);
            checked.count_down();
          })) {
        checkPart(part);
        checked.count_down();
      }
    }
    checkPart(0);
    checked.wait();
  };
  // Refusals and duplicates, answered without the writer. The size and the
  // id hash come first: only a record whose id matches its own content can
  // be taken for a stored or queued one with that id and signature.
  std::vector<std::optional<Outcome>> early(records.size());
  inParts([&](size_t i) { early[i] = checkShape(records[i]); });
  const std::vector<char> stored = store_.StoredWithSig(records);
  auto answer = std::make_shared<std::function<void(size_t, Outcome)>>(std::move(done));
  // Copies of records queued already get their answer with them.
  std::vector<char> followed(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (early[i] || stored[i]) continue;
    std::function<void(Outcome)> copy = [answer, i](Outcome outcome) {
      (*answer)(i, std::move(outcome));
    };
    followed[i] = followQueued(records[i], copy);
  }
  inParts([&](size_t i) {
    if (!early[i] && !followed[i]) early[i] = checkSigned(records[i], stored[i]);
  });
  queue(std::move(records), std::move(early), std::move(followed), std::move(answer));
}

void Relay::RetryManyAsync(std::vector<Event> records, std::function<void(size_t, Outcome)> done) {
  std::vector<std::optional<Outcome>> early(records.size());
  std::vector<char> followed(records.size());
  queue(std::move(records), std::move(early), std::move(followed),
        std::make_shared<std::function<void(size_t, Outcome)>>(std::move(done)));
}

bool Relay::followQueued(const Event& event, std::function<void(Outcome)>& answer) {
  MutexLock lock(queuedMu_);
  auto it = queued_.find(event.ID);
  if (it == queued_.end() || it->second.sig != event.Sig) return false;
  it->second.copies.push_back(std::move(answer));
  return true;
}

uint64_t Relay::noteQueued(const Event& event) {
  MutexLock lock(queuedMu_);
  const uint64_t ticket = ++queuedTickets_;
  return queued_.try_emplace(event.ID, Queued{event.Sig, ticket, {}}).second ? ticket : 0;
}

void Relay::answerCopies(const std::string& id, uint64_t ticket, const Outcome& outcome) {
  std::vector<std::function<void(Outcome)>> copies;
  {
    MutexLock lock(queuedMu_);
    auto it = queued_.find(id);
    if (it == queued_.end() || it->second.ticket != ticket) return;
    copies = std::move(it->second.copies);
    queued_.erase(it);
  }
  // The same record, and the same answer: stored now (so the copy is a
  // duplicate), or refused for the same reason.
  for (auto& copy : copies) {
    if (outcome.accepted) metrics_.Count(RelayMetrics::Result::Duplicate);
    else metrics_.Count(outcome);
    copy(outcome);
  }
}

void Relay::queue(std::vector<Event> records, std::vector<std::optional<Outcome>> early,
                  std::vector<char> followed,
                  std::shared_ptr<std::function<void(size_t, Outcome)>> answer) {
  bool stopping;
  {
    MutexLock lock(commitMu_);
    stopping = commitStopping_;
    for (size_t i = 0; i < records.size() && !stopping; ++i) {
      if (early[i] || followed[i]) continue;
      const uint64_t ticket = noteQueued(records[i]);
      std::string id = ticket ? records[i].ID : std::string();
      // The copies are answered, and the record forgotten as queued, before
      // its sender hears: a sender that offers it again on a refusal must
      // meet a new try, not this answer.
      auto done = [this, answer, i, id = std::move(id), ticket](Outcome outcome) {
        if (ticket) answerCopies(id, ticket, outcome);
        (*answer)(i, std::move(outcome));
      };
      commits_.push_back(Pending{std::move(records[i]), std::move(done)});
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (followed[i]) continue;
    if (early[i]) {
      if (early[i]->accepted) metrics_.Count(RelayMetrics::Result::Duplicate);
      else metrics_.Count(*early[i]);
      (*answer)(i, std::move(*early[i]));
    } else if (stopping) {
      metrics_.Count(RelayMetrics::Result::Error);
      (*answer)(i, Outcome::Refused("error: the host is stopping"));
    }
  }
  if (!stopping) commitCv_.Signal();
}

Outcome Relay::Accept(const Event& event) {
  std::promise<Outcome> answer;
  auto result = answer.get_future();
  AcceptAsync(event, [&answer](Outcome a) { answer.set_value(std::move(a)); });
  return result.get();
}

void Relay::writerLoop() {
  std::vector<Pending> batch;
  std::vector<Event> events;
  std::vector<size_t> owners;  // the index in `batch` of each of `events`
  for (;;) {
    {
      MutexLock lock(commitMu_);
      while (!commitStopping_ && commits_.empty()) commitCv_.Wait(commitMu_);
      if (commits_.empty()) return;
      batch.swap(commits_);
    }
    // The write rules run here rather than on the workers: a commit holds
    // the store's write lock, and checks waiting for it would idle them.
    events.clear();
    owners.clear();
    std::vector<Outcome> answers(batch.size(), Outcome::Accepted());
    size_t failed = 0;
    std::string failure;
    const auto commit = [&] {
      if (events.empty()) return;
      const auto started = std::chrono::steady_clock::now();
      const Store::BatchResult result = store_.PutBatch(events);
      metrics_.CountCommit(std::chrono::steady_clock::now() - started);
      for (size_t k = 0; k < events.size(); ++k) {
        if (result.records[k] == Store::PutResult::Stored) {
          metrics_.Count(RelayMetrics::Result::Accepted);
          Broadcast(events[k]);
        }
        // Held: the record or a newer version of it was already stored.
        if (result.records[k] == Store::PutResult::Held) {
          metrics_.Count(RelayMetrics::Result::Duplicate);
        }
        // Kept aside, not shown: refused as the rules say, once the records
        // written with it count.
        if (result.records[k] == Store::PutResult::SetAside) {
          answers[owners[k]] = Outcome::Refused(result.reasons[k]);
          metrics_.Count(answers[owners[k]]);
          continue;
        }
        if (result.records[k] != Store::PutResult::Failed) continue;
        metrics_.Count(RelayMetrics::Result::Error);
        // Answered as refused so that the app or peer offers it again.
        answers[owners[k]] = Outcome::Refused(std::string(kSaveFailed));
        ++failed;
      }
      // Set-aside records the commit let stand again are new to subscribers.
      for (const Event& shown : result.shown) Broadcast(shown);
      if (failure.empty()) failure = result.error;
      events.clear();
      owners.clear();
    };
    metrics_.CountBatch(batch.size());
    // What the uncommitted records change for the rules of later ones: the
    // member count and the keys that registrations name, and the voting
    // keys given a stamp. A record that depends on them waits for their
    // commit, so that each is judged as it would be one at a time; records
    // that don't share the transaction. Each registration adds at most one
    // member, so while the uncommitted ones can't fill the party, the
    // next is judged the same with or without them: a catch-up's tens of
    // thousands of registrations share transactions.
    int64_t registrations = 0;
    std::optional<int64_t> memberRoom;  // as committed; read when needed
    std::set<std::string, std::less<>> named, stamped;
    const auto dependsOnUncommitted = [&](const Event& event, std::string_view c) {
      if (c == "reg" && registrations > 0) {
        if (!memberRoom) memberRoom = store_.MemberRoom();
        if (registrations >= *memberRoom) return true;
      }
      return named.contains(event.PubKey) || (c == "ballots" && stamped.contains(event.PubKey));
    };
    const auto commitSegment = [&] {
      commit();
      registrations = 0;
      memberRoom.reset();
      named.clear();
      stamped.clear();
    };
    for (size_t i = 0; i < batch.size(); ++i) {
      const Event& event = batch[i].event;
      const std::string_view c = event.C();
      if (dependsOnUncommitted(event, c)) commitSegment();
      if (auto answer = judge(event)) {
        metrics_.Count(*answer);
        answers[i] = std::move(*answer);
        continue;
      }
      // Everything after these depends on them.
      const bool shapesAll = c == "party" || c == "stampkeys";
      if (c == "reg") {
        ++registrations;
        named.emplace(event.D().substr(4));
      } else if (c == "stamps") {
        stamped.emplace(event.PubKey);
      }
      events.push_back(std::move(batch[i].event));
      owners.push_back(i);
      if (shapesAll) commitSegment();
    }
    commit();
    if (failed > 0) logf("couldn't save %zu of %zu records: %s", failed, batch.size(), failure.c_str());
    // Every record is answered only now that its transaction is committed.
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(answers[i]));
    batch.clear();
  }
}

void Relay::Broadcast(const Event& event) {
  const std::string_view c = event.C(), d = event.D();
  std::shared_ptr<const std::string> json;
  fanout_.ForEachCandidate(event, c, d, [&](Subscription& sub, uint64_t filters) {
    if (!sub.open) return;
    bool match = false;
    for (uint64_t left = filters; left != 0 && !match; left &= left - 1) {
      match = sub.filters[std::countr_zero(left)].Match(event, c, d);
    }
    if (!match) return;
    auto client = sub.client.lock();
    if (!client) return;
    // Written once and shared by every connection's queue.
    if (!json) json = std::make_shared<const std::string>(event.JSON());
    // A client that can't keep up loses its connection rather than records.
    if (!client->offer(Outgoing{sub.head, json}, sub.copying)) client->cancel();
  });
}

bool Relay::OwnChallenge(std::string_view challenge) {
  MutexLock lock(mu_);
  for (Client* client : clients_) {
    if (client->challenge() == challenge) return true;
  }
  return false;
}

int64_t Relay::OnlineAt(std::chrono::steady_clock::time_point now) {
  {
    MutexLock lock(onlineMu_);
    if (online_ && now >= online_->first && now - online_->first < std::chrono::seconds(1)) {
      return online_->second;
    }
  }
  std::set<std::string, std::less<>> keys;
  {
    MutexLock lock(mu_);
    for (Client* client : clients_) {
      if (std::string pk = client->PK(); !pk.empty()) keys.insert(std::move(pk));
    }
    std::erase_if(recent_, [&](const auto& entry) { return now - entry.second > kRecentWindow; });
    for (const auto& [key, at] : recent_) keys.insert(key);
  }
  HostDirectory* hosts = hosts_.load();
  int64_t n = 0;
  for (const auto& key : keys) {
    if (cfg_.Key && key == cfg_.Key->Pub()) continue;
    if (hosts && hosts->IsHost(key)) continue;
    ++n;
  }
  MutexLock lock(onlineMu_);
  online_.emplace(now, n);
  return n;
}

int64_t Relay::PeersIn() {
  MutexLock lock(mu_);
  int64_t n = 0;
  for (Client* client : clients_) n += client->isPeer();
  return n;
}

void Relay::Add(Client* client) {
  MutexLock lock(mu_);
  clients_.insert(client);
  connections_.store(static_cast<int64_t>(clients_.size()), std::memory_order_relaxed);
}

void Relay::Remove(Client* client) {
  client->closeAll();
  std::string member = client->MemberKey();
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  clients_.erase(client);
  connections_.store(static_cast<int64_t>(clients_.size()), std::memory_order_relaxed);
  if (member.empty()) return;
  recent_.insert_or_assign(std::move(member), now);
  if (recent_.size() <= kMaxRecent) return;
  std::erase_if(recent_, [&](const auto& entry) { return now - entry.second > kRecentWindow; });
  if (recent_.size() <= kMaxRecent) return;
  recent_.erase(std::min_element(recent_.begin(), recent_.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  }));
}

uint64_t Relay::WaitPeerSlot(std::function<void(bool)> granted) {
  uint64_t ticket;
  {
    MutexLock lock(peerMu_);
    ticket = ++peerTickets_;
    if (peerSlots_ == 0) {
      peerWaiters_.push_back({ticket, std::move(granted)});
      return ticket;
    }
    --peerSlots_;
  }
  granted(true);
  return ticket;
}

void Relay::WithdrawPeerWait(uint64_t ticket) {
  std::function<void(bool)> granted;
  {
    MutexLock lock(peerMu_);
    auto it = std::find_if(peerWaiters_.begin(), peerWaiters_.end(),
                           [ticket](const PeerWaiter& w) { return w.ticket == ticket; });
    if (it == peerWaiters_.end()) return;  // granted already: the holder releases it
    granted = std::move(it->granted);
    peerWaiters_.erase(it);
  }
  granted(false);
}

void Relay::ReleasePeerSlot() {
  std::function<void(bool)> granted;
  {
    MutexLock lock(peerMu_);
    if (peerWaiters_.empty()) {
      ++peerSlots_;
      return;
    }
    granted = std::move(peerWaiters_.front().granted);
    peerWaiters_.pop_front();
  }
  granted(true);
}

bool Relay::PeerSlotWanted() {
  MutexLock lock(peerMu_);
  return !peerWaiters_.empty();
}

void Relay::TouchApp() { lastApp_.store(nowNanos()); }

void Relay::CountBytes(int64_t bytes) {
  const int64_t day = localDay();
  if (statDay_.exchange(day) != day) {
    statRequests_.store(0);
    statBytes_.store(0);
  }
  statBytes_.fetch_add(bytes);
}

std::string Relay::Info() {
  const auto started = std::chrono::steady_clock::now();
  {
    MutexLock lock(infoMu_);
    if (info_ && started - info_->first < std::chrono::seconds(1)) return info_->second;
  }
  const Checkpoint ck = store_.GetCheckpoint();
  const std::string& name = cfg_.Name;
  const std::string pub = cfg_.Key ? cfg_.Key->Pub() : std::string();
  const int64_t members = store_.MemberCount();
  const int64_t online = Online();
  HostDirectory* hosts = hosts_.load();
  const int64_t listed = hosts ? hosts->Listed() : store_.Count("hosts");
  const std::string onion = hosts ? hosts->Onion() : std::string();

  std::string checkpoint = "{";
  appendField(checkpoint, "count", std::to_string(ck.Count));
  appendText(checkpoint, "hash", ck.Hash);
  appendField(checkpoint, "at", std::to_string(ck.At));
  checkpoint += '}';

  // Each host keeps its own list of hosts: what hosts compare is the party's
  // records alone.
  std::string records = "{";
  appendField(records, "count", std::to_string(ck.PartyCount));
  appendText(records, "hash", ck.PartyHash);
  records += '}';

  std::string stats = "{";
  appendField(stats, "bytes", std::to_string(ck.Bytes));
  appendField(stats, "members", std::to_string(members));
  appendField(stats, "online", std::to_string(online));
  appendField(stats, "votes", std::to_string(ck.Votes));
  stats += '}';

  std::string out = "{";
  appendField(out, "checkpoint", checkpoint);
  appendText(out, "description", "A member-run host for Morvelin Party records.");
  appendField(out, "limitation",
              R"({"auth_required":false,"max_message_length":65536,"restricted_writes":true})");
  appendText(out, "name", name);
  appendField(out, "network", "{\"hosts\":" + std::to_string(listed) + "}");
  appendText(out, "onion", onion);
  appendText(out, "protocol", "1");
  appendText(out, "pubkey", pub);
  appendField(out, "records", records);
  appendText(out, "software", "morvelin-host");
  appendField(out, "stats", stats);
  appendField(out, "supported_nips", "[1,11,33,42,77,78]");
  appendText(out, "version", "0.5.0");
  out += "}\n";
  MutexLock lock(infoMu_);
  info_.emplace(started, out);
  return out;
}

}  // namespace morvelin
