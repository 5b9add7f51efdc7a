// Status display: the text of the status screen, the screen itself, the
// `/status` endpoint and the `status` command, which shows the status text
// of the host running on this computer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "hosts/hosts.h"
#include "onion/onion.h"
#include "relay/relay.h"
#include "status/ring.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace morvelin {

// The service's settings file, read by the `status` command alone.
inline constexpr const char* kServiceSettings = "/etc/morvelin-host.env";

// `bytes` in decimal units: "999 bytes", "1.0 KB", "15 KB", "5000 TB".
std::string human(int64_t bytes);
// The time passed from `start` to `now`, to the nearest minute: "0h 07m",
// "1d 1h".
std::string since(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// A key of 16 characters or more as its first and last 8 around "…";
// shorter texts unchanged.
std::string shortKey(std::string_view key);

// The live parts of the host the status text is read from. Each value is
// taken through its owner's accessor and lock, so one text may mix values
// of slightly different moments.
struct StatusSources {
  const Config& cfg;
  Store& store;
  Relay& relay;
  Hosts& hosts;
  Tunnel& tunnel;
  Onion* onion;  // none: no Tor line
  const Ring& ring;
  std::chrono::steady_clock::time_point started;
};

// Everything the status text shows, as read at one moment.
struct StatusFacts {
  std::chrono::steady_clock::time_point started;
  std::string url;  // empty: not online yet
  bool ready = false;
  std::optional<CatchUp> catchUp;  // while not ready
  std::string tunnel;
  std::optional<std::string> tor;
  std::string pub;
  std::string directory;  // the setting; empty: no directory line
  std::string dirState;
  std::vector<PeerState> peers;
  int64_t online = 0;
  int64_t members = 0;
  int64_t peersIn = 0;
  int64_t listed = 0;
  Checkpoint checkpoint;
  int64_t setAside = 0;  // records held but not shown
  int64_t requests = 0;
  int64_t bytes = 0;
  std::vector<std::string> log;
};

StatusFacts gather(const StatusSources& sources);

// The status text; `hint` adds the closing line that only the host's own
// terminal needs.
std::string render(const StatusFacts& facts, bool hint);
inline std::string render(const StatusSources& sources, bool hint) {
  return render(gather(sources), hint);
}

// Redraws the terminal with the status text every 2 seconds until the
// process ends; after screenStopped it draws no more.
void screen(const StatusSources& sources);
// Writes the closing line below the last screen.
void screenStopped();

// `/status` for callers on this computer: the text of `text` to loopback
// callers that ask for 127.0.0.1, localhost or [::1] (any port) in their
// Host header and did not come through the tunnel (no Cf-Connecting-IP or
// Cf-Ray header, not even an empty one), "not found" to everyone else;
// nothing for other paths, which are the relay's.
std::optional<HttpAnswer> serveStatus(const HttpRequestView& request,
                                      const std::function<std::string()>& text);

// `path` for the callers on this computer that `/status` answers: the
// text of `text` as `content_type`, "not found" to everyone else; nothing
// for other paths. The rule of `/status` and `/metrics`.
std::optional<HttpAnswer> serveLocal(const HttpRequestView& request, std::string_view path,
                                     const char* content_type,
                                     const std::function<std::string()>& text);

// `/metrics` in the Prometheus text format (made by `text`, metricsText in
// the host) for the callers `/status` answers, "not found" to everyone else;
// nothing for other paths.
std::optional<HttpAnswer> serveMetrics(const HttpRequestView& request,
                                       const std::function<std::string()>& text);
// The metrics text: the host's state read now, and the relay's counters.
std::string metricsText(const StatusSources& sources);

// Fetches the status text from the local host and shows it: once (exit
// status 1 when nothing answered), or redrawn every 2 seconds until the user
// interrupts the command. Returns the exit status.
int statusCommand(bool once);

// Cuts every line of `text` longer than `columns` characters to fit, its
// last character becoming "…", so that a terminal never wraps a line.
std::string fitWidth(std::string_view text, int columns);

}  // namespace morvelin
