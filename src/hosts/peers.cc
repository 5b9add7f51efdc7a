// Choosing the peers, comparing fingerprints, repairing a lasting
// difference, deciding when this host has caught up and telling how far its
// first catch-up has come.
//
// Every host choosing the few best-checked hosts would leave the others
// copied by nobody, and what members write there would stay there. So each
// host copies the hosts that follow its key on the ring of listed keys,
// which gives every listed host copiers of its own, and draws the rest of
// its places at random by reliability, which keeps the network's paths
// short. The seeds are copied by every host only while it catches up.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "base/child.h"
#include "base/log.h"
#include "base/text.h"
#include "hosts/hosts.h"

namespace morvelin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kInfoLimit = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(200);
// A peer that refused a live copy isn't chosen again for this long.
constexpr auto kRefusedFor = std::chrono::minutes(10);
// A host copied by few announces itself again after this many manager
// cycles in a row, and no more often than this.
constexpr int kFewCyclesBeforeAnnounce = 2;
constexpr auto kAnnounceAgainAfter = std::chrono::minutes(10);
// The count test of a host check: a host holding fewer than 80 % of the
// checker's records, from 50 on, fails.
constexpr int64_t kCountFloor = 50;
bool passesCountTest(int64_t ours, int64_t theirs) {
  return theirs < kCountFloor || ours * 10 >= theirs * 8;
}

// How much a host's record of checks makes it worth copying: its share of
// passed checks (a new host counts as half), squared, so that a host that
// fails often is rarely drawn.
double reliability(const HostStat& st) {
  const double share = (static_cast<double>(st.OKs) + 1) / (static_cast<double>(st.OKs + st.Fails) + 2);
  return share * share;
}

std::mt19937_64& randomSource() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

}  // namespace

std::vector<PeerState> Hosts::Peers() {
  MutexLock lock(mu_);
  std::vector<PeerState> out;
  for (const auto& [url, peer] : peers_) {
    out.push_back(peer);
    out.back().conn = nullptr;
    out.back().cancel = nullptr;
  }
  return out;
}

bool Hosts::isSelf(const std::string& url) {
  MutexLock lock(mu_);
  return self_.contains(url);
}

std::vector<std::string> Hosts::seedSet() {
  const std::string own = norm(URL());
  std::vector<std::string> out;
  for (const HostRef& seed : store_.Seeds()) {
    if (seed.url.empty() || seed.pubkey == cfg_.Key->Pub() || norm(seed.url) == own ||
        isSelf(seed.url)) {
      continue;
    }
    out.push_back(seed.url);
  }
  for (const std::string& url : cfg_.Peers) {
    if (norm(url) != own && !isSelf(url)) out.push_back(url);
  }
  return out;
}

std::vector<std::string> pickListed(std::string_view self, const std::vector<Candidate>& candidates,
                                    const std::vector<std::string>& current, size_t places,
                                    std::mt19937_64& random) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& url) {
    if (out.size() < places && std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  };
  std::vector<const Candidate*> ring;
  for (const Candidate& c : candidates) ring.push_back(&c);
  std::sort(ring.begin(), ring.end(),
            [](const Candidate* a, const Candidate* b) { return a->pubkey < b->pubkey; });
  const size_t next = static_cast<size_t>(
      std::upper_bound(ring.begin(), ring.end(), self,
                       [](std::string_view key, const Candidate* c) { return key < c->pubkey; }) -
      ring.begin());
  for (size_t i = 0; i < std::min(kRingPeers, ring.size()); ++i) add(ring[(next + i) % ring.size()]->url);
  for (const std::string& url : current) {
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const Candidate& c) { return c.url == url; })) {
      add(url);
    }
  }
  // A weighted draw without replacement: each candidate's key is u^(1/w)
  // for a uniform u, compared as logarithms; the largest keys win.
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::pair<double, const Candidate*>> keyed;
  for (const Candidate& c : candidates) {
    const double u = std::max(uniform(random), std::numeric_limits<double>::min());
    keyed.emplace_back(std::log(u) / reliability(c.stat), &c);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [key, c] : keyed) add(c->url);
  return out;
}

std::vector<Candidate> Hosts::candidates() {
  const std::string own = norm(URL());
  const bool ready = Ready();
  std::set<std::string> skip{own};
  {
    MutexLock lock(mu_);
    for (const std::string& url : self_) skip.insert(norm(url));
    for (const auto& [url, until] : refused_) {
      if (Clock::now() < until) skip.insert(norm(url));
    }
  }
  std::vector<Candidate> out;
  const auto take = [&](const std::string& pk, const std::string& url) {
    if (!url.empty() && pk != cfg_.Key->Pub() && skip.insert(norm(url)).second) {
      out.push_back({pk, url, stat(pk)});
    }
  };
  for (const auto& [pk, ann] : otherHosts()) take(pk, ann.url);
  // Once caught up, a seed host takes its share like a listed one.
  if (ready) {
    for (const HostRef& seed : store_.Seeds()) take(seed.pubkey, seed.url);
  }
  return out;
}

void Hosts::checkReady(bool force) {
  if (force) return setReady();
  if (Ready()) return;
  const int64_t ours = store_.GetCheckpoint().Count;
  bool first_host, trusted_synced, any_synced, behind = false;
  int trusted = 0;
  {
    MutexLock lock(mu_);
    if (ready_) return;
    trusted_synced = true;
    any_synced = false;
    for (const auto& [url, peer] : peers_) {
      if (peer.Trusted) {
        ++trusted;
        trusted_synced = trusted_synced && peer.Synced;
      }
      any_synced = any_synced || peer.Synced;
      // Announced now, this host would fail the checks of hosts like this
      // peer: they would refuse it for hours.
      behind = behind || (peer.Count >= 0 && !passesCountTest(peer.Count, ours));
    }
    first_host = peers_.empty() && (cfg_.Directory.empty() || dirSeen_ == 0);
  }
  if (first_host || (!behind && ((trusted > 0 && trusted_synced) || (trusted == 0 && any_synced)))) {
    setReady();
  }
}

int CatchUp::percent() const {
  if (target <= 0 || held >= target) return 100;
  return static_cast<int>(held * 100 / target);
}

std::optional<CatchUp> Hosts::CatchingUp() {
  // Counted as the peers count theirs: the whole checkpoint.
  const int64_t held = store_.GetCheckpoint().Count;
  const auto now = Clock::now();
  MutexLock lock(mu_);
  if (ready_) return std::nullopt;
  CatchUp progress{held, 0, std::nullopt};
  for (const auto& [url, peer] : peers_) progress.target = std::max(progress.target, peer.Count);
  if (progress.target <= 0) return std::nullopt;
  if (!catchUpFrom_) catchUpFrom_.emplace(now, held);
  const auto& [from, heldThen] = *catchUpFrom_;
  const double seconds = std::chrono::duration<double>(now - from).count();
  if (held > heldThen && held < progress.target && seconds > 0) {
    const double perSecond = static_cast<double>(held - heldThen) / seconds;
    progress.left = std::chrono::seconds(
        static_cast<int64_t>(std::ceil(static_cast<double>(progress.target - held) / perSecond)));
  }
  return progress;
}

void Hosts::catchUpReport() {
  int logged = 0;  // the last tenth logged
  while (!stop_.wait_for(timing_.catchUpEvery)) {
    const std::optional<CatchUp> progress = CatchingUp();
    if (!progress) {
      if (Ready()) return;
      continue;
    }
    const int tenth = progress->percent() / 10;
    if (tenth <= logged) continue;
    logged = tenth;
    const std::string left =
        progress->left ? " with about " + durationText(*progress->left) + " left" : "";
    logf("caught up %d %% (%s of %s records)%s", progress->percent(), commas(progress->held).c_str(),
         commas(progress->target).c_str(), left.c_str());
  }
}

bool Hosts::repairDue(const std::string& url, int same) {
  Repair& r = repairs_[url];
  // One full copy from a peer at a time, however long it takes.
  if (r.running) return false;
  if (same != -1) {
    // Equal again (or unknown): the next lasting difference starts afresh.
    if (same == 1) r = Repair{};
    else r.differing = 0;
    return false;
  }
  if (++r.differing < timing_.repairAfter || Clock::now() < r.notBefore) return false;
  r.differing = 0;
  r.pause = r.pause.count() == 0 ? timing_.repairPause : std::min(r.pause * 2, timing_.repairPauseCeiling);
  r.notBefore = Clock::now() + r.pause;
  r.running = true;
  return true;
}

void Hosts::compareFingerprints() {
  struct Snapshot {
    std::string url;
    bool trusted;
    std::shared_ptr<StopSignal> cancel;
  };
  std::vector<Snapshot> snapshot;
  {
    MutexLock lock(mu_);
    for (const auto& [url, peer] : peers_) snapshot.push_back({url, peer.Trusted, peer.cancel});
  }
  const Checkpoint ours = store_.GetCheckpoint();
  for (const Snapshot& s : snapshot) {
    if (stop_.Fired()) return;
    const Deadline deadline(stop_, Clock::now() + kInfoLimit);
    Expected<HostInfo> info = fetchInfo(s.trusted ? open_ : safe_, s.url, deadline.signal());
    bool repair = false;
    {
      MutexLock lock(mu_);
      auto it = peers_.find(s.url);
      if (it == peers_.end() || it->second.cancel != s.cancel) continue;
      PeerState& peer = it->second;
      if (info) {
        peer.Name = info->name;
        // The party's records when the peer publishes their fingerprint;
        // an older host is compared by its whole checkpoint.
        if (info->partyCount) {
          peer.Diff = *info->partyCount - ours.PartyCount;
          peer.Same = info->partyHash == ours.PartyHash ? 1 : -1;
        } else {
          peer.Diff = info->count - ours.Count;
          peer.Same = info->hash == ours.Hash ? 1 : -1;
        }
        peer.Count = info->count;
        reconciling_[s.url].lists = info->negentropy;
      } else {
        peer.Same = 0;
      }
      // A peer that reconciles is mended in proportion to the difference;
      // only one that doesn't is copied from again in full.
      if (peer.Synced && peer.Same == -1 && reconciles(s.url)) {
        startReconcile(s.url, s.trusted, s.cancel);
      } else if (peer.Synced) {
        repair = repairDue(s.url, peer.Same);
      }
    }
    if (repair) {
      // Ends with the peer, like its copying task.
      tasks_.Spawn([this, url = s.url, trusted = s.trusted, cancel = s.cancel] {
        logf("copying everything from %s again: its fingerprint keeps differing from ours",
             url.c_str());
        syncOnce(url, trusted, *cancel, SessionKind::kRepair);
        MutexLock lock(mu_);
        // A peer dropped meanwhile took its repair state along; one started
        // again at the address has its own.
        auto it = peers_.find(url);
        if (it != peers_.end() && it->second.cancel == cancel) repairs_[url].running = false;
      });
    }
  }
}

void Hosts::startPeer(const std::string& url, bool trusted) {
  auto cancel = std::make_shared<StopSignal>();
  PeerState& peer = peers_[url];
  peer.URL = url;
  peer.Trusted = trusted;
  peer.cancel = cancel;
  tasks_.Spawn([this, url, trusted, cancel] { syncPeer(url, trusted, cancel); });
}

void Hosts::choosePeers(bool exchange) {
  const bool ready = Ready();
  const std::vector<std::string> trusted = seedSet();
  std::set<std::string> seeds;
  for (const HostRef& seed : store_.Seeds()) seeds.insert(norm(seed.url));
  // Copied whatever else is chosen: the configured peers, and the seeds
  // while this host catches up.
  std::vector<std::string> kept;
  for (const std::string& url : trusted) {
    if (!ready || !seeds.contains(norm(url))) kept.push_back(url);
  }
  const auto among = [](const std::vector<std::string>& list, const std::string& url) {
    return std::find(list.begin(), list.end(), url) != list.end();
  };
  const std::vector<Candidate> pool = candidates();
  std::vector<std::string> current;
  {
    MutexLock lock(mu_);
    for (const auto& [url, peer] : peers_) {
      if (!among(kept, url)) current.push_back(url);
    }
  }
  // The ring's places are kept even beside many configured peers: they
  // are what makes sure every listed host is copied.
  const size_t places = std::max(kRingPeers, kMaxPeers > kept.size() ? kMaxPeers - kept.size() : 0);
  std::mt19937_64& random = randomSource();
  if (exchange) {
    // One place drawn anew, never one of the ring's.
    const std::vector<std::string> ring = pickListed(cfg_.Key->Pub(), pool, {}, kRingPeers, random);
    std::erase_if(current, [&](const std::string& url) { return among(ring, url); });
    if (!current.empty()) {
      current.erase(current.begin() +
                    static_cast<long>(std::uniform_int_distribution<size_t>(0, current.size() - 1)(random)));
    }
  }
  const std::vector<std::string> listed = pickListed(cfg_.Key->Pub(), pool, current, places, random);
  MutexLock lock(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (among(kept, it->first) || among(listed, it->first)) {
      ++it;
      continue;
    }
    it->second.cancel->Fire();
    repairs_.erase(it->first);
    reconciling_.erase(it->first);
    it = peers_.erase(it);
  }
  for (const std::string& url : kept) {
    if (!peers_.contains(url)) startPeer(url, true);
  }
  for (const std::string& url : listed) {
    if (!peers_.contains(url)) startPeer(url, among(trusted, url));
  }
}

void Hosts::refusedCopy(const std::string& url) {
  MutexLock lock(mu_);
  refused_[url] = Clock::now() + kRefusedFor;
  std::erase_if(refused_, [](const auto& entry) { return entry.second < Clock::now(); });
  kick_ = true;
}

void Hosts::peerManager() {
  const auto start = Clock::now();
  auto lastExchange = start;
  // A fixed ticker: slow cycles (a fetch from an unreachable peer takes
  // its whole limit) don't push the later ones back. A tick missed while a
  // cycle ran is not made up.
  auto tick = start + timing_.managerEvery;
  int fewCycles = 0;
  auto lastAnnounced = start;
  while (!stop_.Fired()) {
    bool exchange = false;
    if (Clock::now() - lastExchange > cfg_.CheckEvery) {
      lastExchange = Clock::now();
      exchange = true;
    }
    choosePeers(exchange);
    compareFingerprints();
    checkReady(Clock::now() - start > timing_.forceReady);

    // Few copiers where more could copy: the others haven't all listed
    // this host yet. A fresh announcement reaches them through its peers.
    const int64_t copiers = intake_.Copiers();
    if (Ready() && copiers < kFewCopiers && Listed() - 1 >= kFewCopiers) {
      if (++fewCycles >= kFewCyclesBeforeAnnounce && Clock::now() - lastAnnounced >= kAnnounceAgainAfter) {
        fewCycles = 0;
        lastAnnounced = Clock::now();
        logf("only %lld hosts copy from this one; announcing it again",
             static_cast<long long>(copiers));
        Announce();
      }
    } else {
      fewCycles = 0;
    }

    while (tick <= Clock::now()) tick += timing_.managerEvery;
    MutexLock lock(mu_);
    while (!kick_ && !stop_.Fired() && Clock::now() < tick) {
      kicked_.WaitUntil(mu_, std::min(tick, Clock::now() + kStopPoll));
    }
    kick_ = false;
  }
  MutexLock lock(mu_);
  for (auto& [url, peer] : peers_) peer.cancel->Fire();
}

}  // namespace morvelin
