// The tunnel supervisor's work: finding or downloading the tunnel program,
// running it, reading its public address from its output, and restarting
// it when the address stops answering.
#include "tunnel/tunnel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "hosts/hosts.h"
#include "base/log.h"
#include "net/download.h"

namespace morvelin {

namespace {

constexpr int kFailuresToRestart = 3;
constexpr size_t kMaxInfo = 65536;


constexpr std::string_view kQuickDomain = ".trycloudflare.com";

constexpr const char* kNotPinned =
    "no download of it is pinned for this computer; install cloudflared (Cloudflare's Debian "
    "package), or set TUNNEL=off and RELAY_URL to this host's own address";

// The host part of the first "https://<letters, digits, hyphens>" followed
// by the quick-tunnel domain, or empty. Written out by hand: std::regex
// recurses per character and a long line of garbage would exhaust the stack.
std::string_view quickTunnelHost(std::string_view line) {
  constexpr std::string_view kScheme = "https://";
  for (size_t at = line.find(kScheme); at != std::string_view::npos; at = line.find(kScheme, at + 1)) {
    const size_t begin = at + kScheme.size();
    size_t end = begin;
    while (end < line.size() && ((line[end] >= 'a' && line[end] <= 'z') ||
                                 (line[end] >= '0' && line[end] <= '9') || line[end] == '-')) {
      ++end;
    }
    if (end > begin && line.substr(end).starts_with(kQuickDomain)) {
      return line.substr(begin, end - begin + kQuickDomain.size());
    }
  }
  return {};
}

}  // namespace

Tunnel::Tunnel(const Config& cfg, Hosts& hosts, TunnelOptions options)
    : cfg_(cfg), hosts_(hosts), options_(std::move(options)) {}

void Tunnel::Stop() {
  MutexLock lock(mu_);
  if (cmd_) cmd_->Kill();
}

void Tunnel::Run(const StopSignal& stop) {
  if (cfg_.Tunnel == "off") {
    if (cfg_.RelayURL.empty()) {
      set("off: only this computer can reach the host");
    } else {
      set("your own address");
      hosts_.SetURL(cfg_.RelayURL);
    }
    return;
  }
  if (cfg_.Tunnel == "token") {
    if (cfg_.RelayURL.empty()) {
      set("set RELAY_URL to your tunnel's address (wss://\xE2\x80\xA6)");
    } else {
      hosts_.SetURL(cfg_.RelayURL);
    }
  }
  std::string path = find();
  if (path.empty() && !fetch(stop, path)) return;
  // The copy this host fetched may have been spoiled since: it is fetched
  // once more, never again in this run.
  bool mayFetchAgain = path == cfg_.DataDir + "/cloudflared";
  DamageSigns signs;
  keepRunning(
      stop, options_.timeScale,
      [&] {
        if (!signs.Note(runOnce(stop, path)) || !mayFetchAgain) return true;
        mayFetchAgain = false;
        signs = {};
        logf("tunnel: %s seems damaged; fetching it again", path.c_str());
        ::unlink(path.c_str());
        return fetch(stop, path);
      },
      [&](std::chrono::seconds delay) {
        set("tunnel stopped; restarting in " + durationText(delay));
      });
}

bool Tunnel::fetch(const StopSignal& stop, std::string& path) {
  auto fetched = download(stop);
  if (!fetched) {
    set("couldn't get Cloudflare's tunnel program: " + fetched.error());
    logf("tunnel: %s", fetched.error().c_str());
    return false;
  }
  path = *fetched;
  return true;
}

std::string Tunnel::find() const {
  const std::string programDir = options_.programDir.empty() ? exeDir() : options_.programDir;
  for (const std::string& candidate :
       {programDir + "/cloudflared", cfg_.DataDir + "/cloudflared"}) {
    if (isProgramFile(candidate)) return candidate;
  }
  return onSearchPath("cloudflared");
}

Expected<std::string> Tunnel::download(const StopSignal& stop) {
  const PinnedRelease* pinned = pinnedRelease("cloudflared", buildPlatform());
  const std::string digest = options_.digest ? *options_.digest : std::string(pinned ? pinned->sha256 : "");
  // Nothing is fetched whose digest this build doesn't know: there is
  // nothing to compare it with.
  if (digest.empty() || (!pinned && options_.downloadURL.empty())) return Error{kNotPinned};
  set("downloading Cloudflare's tunnel program (one time)\xE2\x80\xA6");
  DownloadSpec spec;
  spec.url = options_.downloadURL.empty() ? pinned->url : options_.downloadURL;
  spec.sha256 = digest;
  spec.dir = cfg_.DataDir;
  spec.prefix = "cloudflared-";
  spec.mismatch = "the download of Cloudflare's tunnel program didn't match its fingerprint, so it wasn't used";
  spec.limit = std::chrono::seconds(600);
  auto temp = downloadVerified(stop, spec);
  if (!temp) return temp;
  const std::string target = cfg_.DataDir + "/cloudflared";
  ::chmod(temp->c_str(), 0755);
  if (std::rename(temp->c_str(), target.c_str()) != 0) {
    const std::string message = "can't move " + *temp + " to " + target + ": " + std::strerror(errno);
    ::unlink(temp->c_str());
    return Error{message};
  }
  return target;
}

RunEnd Tunnel::runOnce(const StopSignal& stop, const std::string& path) {
  const bool token = cfg_.Tunnel == "token";
  ChildRun run;
  run.spec.path = path;
  if (token) {
    run.spec.args = {"tunnel", "--no-autoupdate", "run"};
    run.spec.env = {{"TUNNEL_TOKEN", cfg_.TunnelToken}};
  } else {
    run.spec.args = {"tunnel", "--no-autoupdate", "--url",
                     "http://127.0.0.1:" + std::to_string(cfg_.Port)};
  }
  run.log = cfg_.DataDir + "/tunnel.log";

  StopSignal runDone;
  StateText address;
  if (token && !cfg_.RelayURL.empty()) address.set(cfg_.RelayURL);
  std::thread checks;
  run.started = [&](const std::shared_ptr<Child>& child) {
    {
      MutexLock lock(mu_);
      cmd_ = child;
    }
    set("starting the tunnel\xE2\x80\xA6");
    checks = std::thread([this, &runDone, &address, child] {
      watch(runDone, *child, [&address] { return address.get(); });
    });
  };
  run.line = [&](std::string_view line) {
    if (token) {
      if (line.find("Registered tunnel connection") != std::string_view::npos) {
        set("your Cloudflare tunnel");
      }
      return;
    }
    const std::string_view host = quickTunnelHost(line);
    if (host.empty()) return;
    set("quick tunnel (the address changes when the host restarts)");
    const std::string url = "wss://" + std::string(host);
    address.set(url);
    hosts_.SetURL(url);
  };
  const RunEnd end = runChild(stop, run);
  if (end.failed) {
    set("couldn't start the tunnel: " + end.failed->message);
    return end;
  }
  runDone.Fire();
  if (checks.joinable()) checks.join();
  MutexLock lock(mu_);
  cmd_.reset();
  return end;
}

void Tunnel::watch(const StopSignal& run, Child& child,
                   const std::function<std::string()>& address) {
  HttpOptions options;
  options.total_timeout = options_.checkTimeout;
  options.connect_timeout = std::min(options.connect_timeout, options_.checkTimeout);
  const HttpClient client(options);
  int failures = 0;
  while (!run.wait_for(options_.checkEvery)) {
    const std::string url = address();
    if (url.empty()) continue;
    if (reachable(run, client, url)) {
      failures = 0;
      continue;
    }
    if (!online(run, client)) continue;
    if (run.Fired()) return;
    ++failures;
    logf("tunnel: this host's address didn't answer (%d of %d)", failures, kFailuresToRestart);
    if (failures >= kFailuresToRestart) {
      logf("tunnel: restarting it");
      set("the tunnel stopped answering; restarting it");
      child.Kill();
      return;
    }
  }
}

bool Tunnel::reachable(const StopSignal& stop, const HttpClient& client,
                       const std::string& address) {
  std::string_view rest = address;
  if (rest.starts_with("wss://")) rest.remove_prefix(6);
  if (rest.starts_with("ws://")) rest.remove_prefix(5);
  HttpRequest request;
  request.url = options_.checkScheme + std::string(rest);
  request.headers = {{"Accept", "application/nostr+json"}};
  request.max_body = kMaxInfo;
  request.stop = &stop;
  auto response = client.Do(request);
  if (!response || response->status != 200) return false;
  const auto info = parseHostInfo(response->body);
  return info && info->pubkey == cfg_.Key->Pub();
}

bool Tunnel::online(const StopSignal& stop, const HttpClient& client) {
  for (const std::string& probe : options_.probes) {
    HttpRequest request;
    request.method = "HEAD";
    request.url = probe;
    request.stop = &stop;
    if (client.Do(request)) return true;
  }
  return false;
}

}  // namespace morvelin
