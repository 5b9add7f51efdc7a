// Choosing the peers, comparing fingerprints, repairing a lasting
// difference, deciding when this host has caught up and telling how far
// its first catch-up has come.
#include <algorithm>
#include <cmath>
#include <random>

#include "base/child.h"
#include "base/log.h"
#include "base/text.h"
#include "hosts/hosts.h"

namespace morvelin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxPeers = 8;
constexpr auto kInfoLimit = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(200);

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

std::vector<std::string> Hosts::listedURLs() {
  const std::string own = norm(URL());
  struct Candidate {
    std::string url;
    int64_t oks;
  };
  std::vector<Candidate> candidates;
  for (const auto& [pk, ann] : otherHosts()) {
    if (norm(ann.url) != own && !isSelf(ann.url)) candidates.push_back({ann.url, stat(pk).OKs});
  }
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::shuffle(candidates.begin(), candidates.end(), random);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.oks > b.oks; });
  std::vector<std::string> out;
  for (auto& c : candidates) out.push_back(std::move(c.url));
  return out;
}

void Hosts::checkReady(bool force) {
  bool first_host, trusted_synced, any_synced;
  int trusted = 0;
  {
    MutexLock lock(mu_);
    trusted_synced = true;
    any_synced = false;
    for (const auto& [url, peer] : peers_) {
      if (peer.Trusted) {
        ++trusted;
        trusted_synced = trusted_synced && peer.Synced;
      }
      any_synced = any_synced || peer.Synced;
    }
    first_host = peers_.empty() && (cfg_.Directory.empty() || dirSeen_ == 0);
  }
  if (force || first_host || (trusted > 0 && trusted_synced) || (trusted == 0 && any_synced)) {
    setReady();
  }
}

int CatchUp::percent() const {
  if (target <= 0 || held >= target) return 100;
  return static_cast<int>(held * 100 / target);
}

std::optional<CatchUp> Hosts::CatchingUp() {
  const int64_t held = static_cast<int64_t>(store_.Items().Size());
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
  const std::vector<std::string> trusted = seedSet();
  const std::vector<std::string> listed = listedURLs();
  const auto among = [](const std::vector<std::string>& list, const std::string& url) {
    return std::find(list.begin(), list.end(), url) != list.end();
  };
  MutexLock lock(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (among(trusted, it->first) || among(listed, it->first)) {
      ++it;
      continue;
    }
    it->second.cancel->Fire();
    repairs_.erase(it->first);
    reconciling_.erase(it->first);
    it = peers_.erase(it);
  }
  if (exchange) {
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.Trusted) continue;
      it->second.cancel->Fire();
      repairs_.erase(it->first);
      reconciling_.erase(it->first);
      peers_.erase(it);
      break;
    }
  }
  for (const std::string& url : trusted) {
    if (!peers_.contains(url)) startPeer(url, true);
  }
  for (const std::string& url : listed) {
    if (peers_.size() >= kMaxPeers) break;
    if (!peers_.contains(url)) startPeer(url, false);
  }
}

void Hosts::peerManager() {
  const auto start = Clock::now();
  auto lastExchange = start;
  // A fixed ticker: slow cycles (a fetch from an unreachable peer takes
  // its whole limit) don't push the later ones back. A tick missed while a
  // cycle ran is not made up.
  auto tick = start + timing_.managerEvery;
  while (!stop_.Fired()) {
    bool exchange = false;
    if (Clock::now() - lastExchange > cfg_.CheckEvery) {
      lastExchange = Clock::now();
      exchange = true;
    }
    choosePeers(exchange);
    checkReady(Clock::now() - start > timing_.forceReady);
    compareFingerprints();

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
