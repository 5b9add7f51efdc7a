// This host's own addresses and announcement, and the party's directory:
// registration of the announcement and the listing of other hosts.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "base/json.h"
#include "hosts/hosts.h"
#include "base/log.h"
#include "base/version.h"

namespace morvelin {

namespace {

constexpr auto kPeerSend = std::chrono::seconds(10);
constexpr int kRegisterAttempts = 12;
constexpr size_t kMaxRegisterReply = 4096;
constexpr size_t kMaxListing = 32 * 1024 * 1024;
constexpr auto kListingLimit = std::chrono::seconds(20);

// The directory's answer to a registration: {"ok": bool, "why": text}, keys
// without regard to case. Anything else leaves ok false.
std::pair<bool, std::string> registrationReply(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return {false, ""};
  const boost::json::value* ok = field(doc, "ok");
  const boost::json::value* why = field(doc, "why");
  return {ok && ok->is_bool() && ok->get_bool(),
          why && why->is_string() ? std::string(why->get_string()) : std::string()};
}

}  // namespace

void Hosts::SetURL(std::string url) {
  bool changed;
  {
    MutexLock lock(mu_);
    changed = norm(url) != norm(myURL_);
    myURL_ = url;
  }
  if (!changed) return;
  logf("this host's address: %s", url.c_str());
  Announce();
}

void Hosts::SetOnion(std::string address) {
  bool changed;
  {
    MutexLock lock(mu_);
    changed = address != myOnion_;
    myOnion_ = address;
  }
  if (!changed) return;
  logf("this host's Tor address: %s", address.c_str());
  Announce();
}

void Hosts::setReady() {
  bool was;
  {
    MutexLock lock(mu_);
    was = ready_;
    ready_ = true;
  }
  if (!was) Announce();
}

bool Hosts::Ready() {
  MutexLock lock(mu_);
  return ready_;
}

std::optional<Event> Hosts::MyAnnouncement() {
  MutexLock lock(mu_);
  return myAnn_;
}

std::string Hosts::DirState() {
  MutexLock lock(mu_);
  return dirState_;
}

int64_t Hosts::DirSeen() {
  MutexLock lock(mu_);
  return dirSeen_;
}

void Hosts::setDirState(std::string state) {
  MutexLock lock(mu_);
  dirState_ = std::move(state);
}

void Hosts::Announce() {
  Announcement ann;
  int64_t stampMs;
  {
    MutexLock lock(mu_);
    if (myURL_.empty() || !ready_) return;
    ann.url = myURL_;
    ann.onion = myOnion_;
    // Each announcement ranks newer than the one before, even within one
    // millisecond: otherwise the store would keep the older one and the
    // change it carries would wait for the next announcement.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    stampMs = std::max(now, lastStampMs_ + 1);
    lastStampMs_ = stampMs;
  }
  ann.name = cfg_.Name;
  ann.v = kVersion;
  const Event record = cfg_.Key->SignAt(stampMs / 1000, kRecordKind,
                                        {{"d", "hosts/" + cfg_.Key->Pub()},
                                         {"c", "hosts"},
                                         {"p", "1"},
                                         {"ms", std::to_string(stampMs % 1000)}},
                                        ann.JSON());

  if (store_.Put(record)) intake_.Broadcast(record);

  std::vector<std::shared_ptr<WsConnection>> open;
  {
    MutexLock lock(mu_);
    // Two announcements made at once end with the newer one, the one the
    // store keeps.
    if (!myAnn_ || newer(record, *myAnn_)) myAnn_ = record;
    for (auto& [url, peer] : peers_) {
      peer.Listed = false;
      if (peer.conn) open.push_back(peer.conn);
    }
  }
  const std::string message = "[\"EVENT\"," + record.JSON() + "]";
  // A peer that misses it gets it when its next session opens.
  for (const auto& conn : open) conn->Send(message, kPeerSend);

  tasks_.Spawn([this, record] { registerRecord(record); });
}

bool Hosts::isMyAnnouncement(const Event& record) {
  MutexLock lock(mu_);
  return myAnn_ && myAnn_->ID == record.ID;
}

std::string Hosts::websiteName() const {
  auto parsed = boost::urls::parse_uri(cfg_.Directory);
  if (!parsed || parsed->encoded_host().empty()) return cfg_.Directory;
  return std::string(parsed->encoded_host());
}

void Hosts::registerRecord(const Event& record) {
  if (cfg_.Directory.empty()) return;
  // A quick tunnel's address takes a moment before it leads here.
  if (cfg_.Tunnel == "auto" && stop_.wait_for(timing_.tunnelSettle)) return;
  HttpRequest request;
  request.method = "POST";
  request.url = cfg_.Directory + "/api/hosts";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = record.JSON();
  request.max_body = kMaxRegisterReply;
  for (int attempt = 1; attempt <= kRegisterAttempts; ++attempt) {
    if (!isMyAnnouncement(record)) return;  // a newer announcement registers itself
    Expected<HttpResponse> response = open_.Do(request);
    if (!response) {
      setDirState("couldn't reach it");
    } else {
      auto [ok, why] = registrationReply(response->body);
      setDirState(ok ? "listed" : why);
      if (ok) return;
      if (response->status == 400 || response->status == 409) {
        logf("%s didn't list this host: %s", websiteName().c_str(), why.c_str());
        return;
      }
      logf("%s didn't list this host yet: %s", websiteName().c_str(), why.c_str());
    }
    if (stop_.wait_for(attempt * timing_.registerStep)) return;
  }
}

int64_t Hosts::readDirectory() {
  const Deadline deadline(stop_, Deadline::Clock::now() + kListingLimit);
  HttpRequest request;
  request.url = cfg_.Directory + "/hosts.json";
  request.max_body = kMaxListing;
  request.stop = &deadline.signal();
  Expected<HttpResponse> response = open_.Do(request);
  if (!response || response->status != 200 || response->truncated) return -1;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(response->body, ec);
  if (ec || !doc.is_object()) return -1;
  const boost::json::value* hosts = field(doc, "hosts");
  if (!hosts || !hosts->is_array()) return -1;

  int64_t handed = 0;
  for (const auto& entry : hosts->get_array()) {
    if (stop_.Fired()) break;
    const boost::json::value* ev = field(entry, "ev");
    Expected<Event> record = ev ? EventFromJSON(*ev) : Expected<Event>(Error{"no record"});
    // An entry that can't be read still says the directory lists hosts:
    // counted, so that this host doesn't take itself for the first one.
    if (record && (record->PubKey == cfg_.Key->Pub() || record->C() != "hosts")) continue;
    if (record) intake_.Accept(*record);
    handed++;
  }
  return handed;
}

void Hosts::directoryLoop() {
  if (cfg_.Directory.empty()) return;
  for (;;) {
    const int64_t handed = readDirectory();
    if (handed >= 0) {
      {
        MutexLock lock(mu_);
        dirSeen_ = handed;
      }
      // An empty listing and no peers: this is the party's first host.
      checkReady(false);
    }
    if (stop_.wait_for(handed >= 0 ? timing_.directoryEvery : timing_.directoryRetry)) return;
  }
}

void Hosts::announceLoop() {
  while (!stop_.wait_for(timing_.announceEvery)) Announce();
}

}  // namespace morvelin
