// The host network's shared parts: reading and checking announcements and
// information documents, the addresses a host may be listed under, and
// starting and ending the host network's tasks.
#include "hosts/hosts.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "base/json.h"
#include "base/text.h"
#include "event/event.h"

namespace morvelin {

namespace {

std::string text(const boost::json::value& object, std::string_view key) {
  const boost::json::value* v = field(object, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string Announcement::JSON() const {
  std::string out = "{";
  const std::pair<std::string_view, const std::string*> members[] = {
      {"url", &url}, {"name", &name}, {"v", &v}, {"onion", &onion}};
  for (const auto& [key, value] : members) {
    if (key == "onion" && value->empty()) continue;
    if (out.size() > 1) out += ',';
    jsonString(out, key);
    out += ':';
    jsonString(out, *value);
  }
  return out + "}";
}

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
  if (host.size() != kNameLength + kSuffix.size() || !host.ends_with(kSuffix)) return false;
  for (char c : host.substr(0, kNameLength)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

bool validOnion(std::string_view address) {
  constexpr std::string_view kScheme = "ws://";
  return address.starts_with(kScheme) && validOnionHost(address.substr(kScheme.size()));
}

std::optional<HostInfo> parseHostInfo(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  HostInfo info;
  info.pubkey = text(doc, "pubkey");
  info.name = text(doc, "name");
  const auto readCount = [](const boost::json::value& object) -> std::optional<int64_t> {
    const boost::json::value* count = field(object, "count");
    if (count == nullptr) return std::nullopt;
    if (count->is_int64()) return count->get_int64();
    if (count->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(count->get_uint64(), INT64_MAX));
    return std::nullopt;
  };
  if (const boost::json::value* ck = field(doc, "checkpoint")) {
    info.count = readCount(*ck).value_or(0);
    info.hash = text(*ck, "hash");
  }
  if (const boost::json::value* records = field(doc, "records"); records && records->is_object()) {
    info.partyCount = readCount(*records);
    info.partyHash = text(*records, "hash");
    if (!info.partyCount || info.partyHash.empty()) info.partyCount.reset();
  }
  if (const boost::json::value* nips = field(doc, "supported_nips"); nips && nips->is_array()) {
    for (const boost::json::value& nip : nips->get_array()) {
      if (nip.is_number() && nip.to_number<double>() == 77) info.negentropy = true;
    }
  }
  return info;
}

Hosts::Hosts(const Config& cfg, Store& store, Intake& intake, Network& network,
             const StopSignal& stop, HostsTiming timing)
    : cfg_(cfg),
      store_(store),
      intake_(intake),
      stop_(stop),
      timing_(timing),
      safe_(HttpOptions{.refuse_private = !cfg.AllowLocal}),
      open_(HttpOptions{}),
      safeWs_(network, WsOptions{.refuse_private = !cfg.AllowLocal}),
      openWs_(network, WsOptions{}) {}

std::unique_ptr<Hosts> Hosts::NewHosts(const Config& cfg, Store& store, Intake& intake,
                                       Network& network, const StopSignal& stop,
                                       HostsTiming timing) {
  std::unique_ptr<Hosts> hosts(new Hosts(cfg, store, intake, network, stop, timing));
  hosts->refreshKnown();
  return hosts;
}

Hosts::~Hosts() {
  // Copying tasks end on their own cancel signals, which the peer manager
  // fires when it ends; fired here too for peers started without it.
  MutexLock lock(mu_);
  for (auto& [url, peer] : peers_) peer.cancel->Fire();
}

void Hosts::Start() {
  for (int i = 0; i < kWorkers; ++i) tasks_.Spawn([this] { worker(); });
  tasks_.Spawn([this] { recheck(); });
  tasks_.Spawn([this] { peerManager(); });
  tasks_.Spawn([this] { catchUpReport(); });
  tasks_.Spawn([this] { announceLoop(); });
  tasks_.Spawn([this] { directoryLoop(); });
}

bool Hosts::IsHost(std::string_view pubkey) {
  MutexLock lock(mu_);
  return known_.find(pubkey) != known_.end();
}

int64_t Hosts::Listed() { return store_.Count("hosts"); }

std::string Hosts::URL() {
  MutexLock lock(mu_);
  return myURL_;
}

std::string Hosts::Onion() {
  MutexLock lock(mu_);
  return myOnion_;
}

HostStat Hosts::stat(std::string_view pk) { return store_.HostStatOf(pk); }

std::vector<std::pair<std::string, Announcement>> Hosts::otherHosts() {
  std::vector<std::pair<std::string, Announcement>> out;
  Filter filter;
  filter.C = {"hosts"};
  // Collected first and looked at after the walk: the callers read the
  // store again per host, which would hold a second pooled connection.
  store_.Query(filter, [&](std::string_view json) {
    Expected<Event> record = ParseEvent(json);
    if (!record || record->PubKey == cfg_.Key->Pub()) return true;
    if (std::optional<Announcement> ann = parseAnnouncement(record->Content)) {
      out.emplace_back(record->PubKey, std::move(*ann));
    }
    return true;
  });
  return out;
}

void Hosts::refreshKnown() {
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
  MutexLock lock(mu_);
  known_ = std::move(fresh);
}

}  // namespace morvelin
