// Command dispatch and the host's life: the start-up sequence that makes
// every long-lived object once, and the stop sequence that the first SIGINT
// or SIGTERM starts. Nothing made here is ever freed before the process ends.
#include "main/main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/version.h"
#include "config/config.h"
#include "config/party_defaults.h"
#include "hosts/hosts.h"
#include "main/commands.h"
#include "net/network.h"
#include "onion/onion.h"
#include "relay/party_fetch.h"
#include "relay/relay.h"
#include "status/ring.h"
#include "status/status.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace morvelin {
namespace {

// The stop signal's bridge from the signal handler: the handler may only
// write to a pipe; the entry's thread reads it and fires the StopSignal.
int stopPipe[2] = {-1, -1};
volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
  if (stopRequested) return;  // further signals until the exit have no effect
  stopRequested = 1;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
}

// Installs the handler for SIGINT and SIGTERM. From here on the first of
// them starts the stop sequence instead of ending the process.
void installStopSignal() {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    fatal(std::string("can't install the stop signal: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void waitForStopSignal() {
  char byte;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

// Ends the process without running the destructors of objects that other
// threads may still be using: every long-lived object lives until exit.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int runHost() {
  // 1. Settings; problems with the key end the process inside.
  auto* cfg = new Config(LoadConfig());

  // 2. A failure here shows when the store is opened.
  createFolders(cfg->DataDir);

  // 3-4. While the screen owns the terminal, log lines go to the ring and
  // host.log only.
  const bool shown = cfg->Status && ::isatty(STDOUT_FILENO);
  auto* ring = new Ring();
  if (shown) {
    const std::string logPath = (std::filesystem::path(cfg->DataDir) / "host.log").string();
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ring->SetFile(::fdopen(fd, "a"));
  }
  setupLogging(shown ? LogMode::Screen : LogMode::Plain, ring);

  // 5.
  auto store = Store::Open(*cfg);
  if (!store.ok()) fatal("Can't open the record in " + cfg->DB + ": " + store.error());
  Store* records = store->release();

  // 6. One set of network threads carries the relay's connections and the
  // host network's outgoing ones.
  auto network = std::make_shared<Network>();
  auto* stop = new StopSignal();
  auto* relay = new Relay(*cfg, *records, network);
  Hosts* hosts = Hosts::NewHosts(*cfg, *records, *relay, *network, *stop).release();
  relay->SetHosts(hosts);
  auto* tunnel = new Tunnel(*cfg, *hosts);

  // 7.
  auto* server = new Server(*relay);
  if (auto err = server->Listen(cfg->Bind, cfg->Port)) {
    if (err->in_use) {
      fatal("Port " + std::to_string(cfg->Port) +
            " is already in use. Is another Morvelin Party host already running on this computer?");
    }
    fatal(err->message);
  }

  // 8.
  installStopSignal();

  // 9. The onion supervisor (step 11) is made first: the renderer shows it.
  auto* onion = new Onion(*cfg, *hosts);
  const auto* sources = new StatusSources{*cfg,  *records, *relay, *hosts, *tunnel,
                                          onion, *ring,    std::chrono::steady_clock::now()};
  const auto text = [sources] { return render(*sources, false); };
  const auto metrics = [sources] { return metricsText(*sources); };

  // 10.
  server->Start(
      [text, metrics](const HttpRequestView& request) {
        if (auto answer = serveStatus(request, text)) return answer;
        return serveMetrics(request, metrics);
      },
      std::chrono::seconds(15));

  // 11-12. The onion service forwards visitors to a loopback port that serves
  // the relay alone.
  if (cfg->Tor != "off") {
    auto* torServer = new Server(*relay);
    if (torServer->Listen("127.0.0.1", 0)) {
      cfg->Tor = "off";
    } else {
      onion->setPort(torServer->Port());
      torServer->Start(nullptr, std::chrono::seconds(60));
    }
  }

  // 13.
  logf("listening on %s:%d \xC2\xB7 owners=%zu \xC2\xB7 seeds=%zu", cfg->Bind.c_str(), cfg->Port,
       cfg->Owners.size(), cfg->Peers.size() + records->Seeds().size());
  logf("this host's public key: %s", cfg->Key->Pub().c_str());
  if (cfg->Owners.empty()) {
    logf("no party key: download the host from %s/host.html, or set OWNER_PUBKEYS", party::kWebsite);
  }

  // 14.
  std::thread([stop, cfg, relay] {
    fetchParty(*stop, *cfg, [relay](const Event& e) { return relay->Accept(e); });
  }).detach();
  hosts->Start();
  std::thread([stop, tunnel] { tunnel->Run(*stop); }).detach();
  std::thread([stop, onion] { onion->Run(*stop); }).detach();
  if (shown) std::thread([sources] { screen(*sources); }).detach();

  // 15.
  waitForStopSignal();
  stop->Fire();
  tunnel->Stop();
  server->Shutdown(std::chrono::seconds(3));
  if (shown) screenStopped();
  exitNow(0);
}

}  // namespace

int runMain(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--version" || first == "-v") {
    std::printf("%s %s\n", kProgramName, kVersion);
    return 0;
  }
  if (first == "status") {
    return statusCommand(argc > 2 && std::string(argv[2]) == "--once");
  }
  if (first == "backup") return backupCommand(argc > 2 ? argv[2] : "");
  return runHost();
}

}  // namespace morvelin
