// The status text and where it shows: the screen redrawn on the terminal,
// the `/status` endpoint that answers callers on this computer alone, and
// the `status` command that asks the running host for it.
#include "status/status.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/child.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/version.h"
#include "net/http_client.h"

namespace morvelin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxStatusText = 65536;
constexpr size_t kLongestLogLine = 100;
constexpr auto kRedrawEvery = 2s;
constexpr const char* kClearScreen = "\x1b[H\x1b[2J";
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// printf into a string; every caller's text is short.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string out(static_cast<size_t>(n), '\0');
  va_start(args, fmt);
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

std::string statusSentence(const StatusFacts& f, int64_t listedBy) {
  if (!f.ready || f.url.empty()) {
    std::string text = "waiting until this host has caught up";
    if (!f.ready && f.catchUp) {
      const CatchUp& c = *f.catchUp;
      text += format(": %d %% (%s of %s records)", c.percent(), commas(c.held).c_str(),
                     commas(c.target).c_str());
      if (c.left) text += ", about " + durationText(*c.left) + " left";
    }
    return text;
  }
  if (f.peers.empty()) return "no other hosts yet: this is the first one";
  if (listedBy == 0) return "being checked by the other hosts\xE2\x80\xA6";
  return format("listed by %" PRId64 " of %zu hosts it copies from", listedBy, f.peers.size());
}

std::string fingerprintSentence(const StatusFacts& f, int64_t same) {
  if (f.peers.empty()) return "no other hosts to compare with";
  std::string text = format("same as %" PRId64 " of %zu hosts", same, f.peers.size());
  if (same < static_cast<int64_t>(f.peers.size())) {
    for (const PeerState& peer : f.peers) {
      if (peer.Same == -1 && peer.Diff != 0) {
        text += format(" (catching up: %+" PRId64 " records)", peer.Diff);
        break;
      }
    }
  }
  return text;
}

std::string withoutScheme(std::string_view address) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.starts_with(scheme)) address.remove_prefix(scheme.size());
  }
  return std::string(address);
}

std::string rule() {
  std::string line = " ";
  for (int i = 0; i < 62; ++i) line += "\xE2\x94\x80";
  return line + "\n";
}

// The terminal's width in characters; 0 when standard output is no
// terminal or does not say.
int terminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// One write(2), so that a redraw never reaches the terminal in pieces
// (stdio would split a long text into several writes).
void writeOut(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Shows `text` on standard output: on a terminal cut to its width, and,
// for a `redraw`, over the previous text. Output that is no terminal gets
// the text alone, never control sequences.
void show(std::string_view text, bool redraw) {
  if (!::isatty(STDOUT_FILENO)) return writeOut(std::string(text));
  const int columns = terminalColumns();
  std::string out = redraw ? kClearScreen : "";
  out += columns > 0 ? fitWidth(text, columns) : std::string(text);
  writeOut(out);
}

// The terminal while the screen owns it: once stopped, no screen may cover
// the closing line.
struct Terminal {
  Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
};

Terminal& terminal() {
  static Terminal instance;
  return instance;
}

bool isLoopback(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A dual-stack listener shows IPv4 callers in their mapped form.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

namespace {

// The answer to a caller that isn't local.
HttpAnswer notFound() {
  HttpAnswer answer;
  answer.status = 404;
  answer.headers.emplace_back("Content-Type", kPlainText);
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.body = "not found\n";
  return answer;
}

// Whether a Host header names this computer as 127.0.0.1, localhost or
// [::1], with any port. A web page can reach the port under a name of its
// own that resolves here (DNS rebinding), and a reverse proxy forwards
// its visitors' names: neither is asking this computer.
bool namesThisComputer(std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view name = *host;
  const size_t colon = name.rfind(':');
  if (colon != std::string_view::npos && name.find(']', colon) == std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "[::1]" || equalsIgnoreCase(name, "localhost");
}

// Whether a request comes from this computer, asks for it by a name of its
// own, and did not come through the tunnel, whose visitors arrive from
// loopback too: its headers tell, even when empty.
bool localCaller(const HttpRequestView& request) {
  return isLoopback(request.remote) && namesThisComputer(request.header("Host")) &&
         !request.header("Cf-Connecting-IP") && !request.header("Cf-Ray");
}

std::string notRunning(const std::string& port) {
  return " The Morvelin Party host isn't running on this computer (nothing answers on port " + port +
         ").\n"
         " As a service: sudo systemctl start morvelin-host   \xC2\xB7   its log: journalctl -u "
         "morvelin-host -e\n";
}

}  // namespace

std::string human(int64_t bytes) {
  if (bytes < 1000) return format("%" PRId64 " bytes", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int divisions = 0;
  while (value >= 1000 && divisions < 4) {
    value /= 1000;
    ++divisions;
  }
  return format(value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[divisions - 1]);
}

std::string since(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  const int64_t minutes = (seconds + 30) / 60;
  const int64_t hours = minutes / 60;
  if (hours < 24) return format("%" PRId64 "h %02" PRId64 "m", hours, minutes % 60);
  return format("%" PRId64 "d %" PRId64 "h", hours / 24, hours % 24);
}

std::string shortKey(std::string_view key) {
  if (key.size() < 16) return std::string(key);
  return std::string(key.substr(0, 8)) + "\xE2\x80\xA6" + std::string(key.substr(key.size() - 8));
}

StatusFacts gather(const StatusSources& s) {
  StatusFacts f;
  f.started = s.started;
  f.checkpoint = s.store.GetCheckpoint();
  f.setAside = s.store.SetAside();
  f.peers = s.hosts.Peers();
  f.url = s.hosts.URL();
  f.ready = s.hosts.Ready();
  if (!f.ready) f.catchUp = s.hosts.CatchingUp();
  // The directory's answer and the programs' words in the state texts come
  // from outside: each stays one line of plain text.
  f.dirState = escapeControls(s.hosts.DirState());
  f.listed = s.hosts.Listed();
  f.tunnel = escapeControls(s.tunnel.State());
  if (s.onion) f.tor = escapeControls(s.onion->State());
  f.pub = s.cfg.Key ? s.cfg.Key->Pub() : "";
  f.directory = s.cfg.Directory;
  f.online = s.relay.Online();
  f.members = s.store.MemberCount();
  f.peersIn = s.relay.PeersIn();
  f.requests = s.relay.StatRequests();
  f.bytes = s.relay.StatBytes();
  f.log = s.ring.last();
  return f;
}

std::string render(const StatusFacts& f, bool hint) {
  int64_t listedBy = 0, connected = 0, same = 0;
  for (const PeerState& peer : f.peers) {
    listedBy += peer.Listed;
    connected += peer.Connected;
    same += peer.Same == 1;
  }
  std::string text;
  text += format(" Morvelin Party host %-24s up %s\n", kVersion, since(f.started).c_str());
  text += " Address     " + (f.url.empty() ? std::string("not online yet") : f.url) + "\n";
  text += " Tunnel      " + f.tunnel + "\n";
  if (f.tor) text += " Tor         " + *f.tor + "\n";
  text += " Public key  " + shortKey(f.pub) + "\n";
  text += " Status      " + statusSentence(f, listedBy) + "\n";
  if (!f.directory.empty()) {
    text += " Directory   " + withoutScheme(f.directory) + ": " +
            (f.dirState.empty() ? std::string("not registered yet") : f.dirState) + "\n";
  }
  text += rule();
  text += format(" Members connected now   %8s\n", commas(f.online).c_str());
  text += format(" Members in the party    %8s\n", commas(f.members).c_str());
  text += format(" Hosts                   %8" PRId64 " copying with this one \xC2\xB7 %s in the network\n",
                 f.peersIn + connected, commas(f.listed).c_str());
  text += format(" Records held            %8s   %s", commas(f.checkpoint.Count).c_str(),
                 human(f.checkpoint.Bytes).c_str());
  if (f.setAside > 0) text += format(" \xC2\xB7 %s set aside", commas(f.setAside).c_str());
  text += "\n";
  text += format(" Votes on the record     %8s\n", commas(f.checkpoint.Votes).c_str());
  text += " Fingerprint             " + fingerprintSentence(f, same) + "\n";
  text += format(" Served today            %s requests \xC2\xB7 %s\n", commas(f.requests).c_str(),
                 human(f.bytes).c_str());
  text += rule();
  for (const std::string& line : f.log) {
    text += " " + line.substr(0, kLongestLogLine) + "\n";
  }
  if (hint) text += "\n Close this window or press Ctrl+C to stop.\n";
  return text;
}

void screen(const StatusSources& sources) {
  Terminal& term = terminal();
  while (true) {
    const std::string text = render(sources, true);
    {
      MutexLock lock(term.mu);
      if (term.stopped) return;
      show(text, true);
    }
    std::this_thread::sleep_for(kRedrawEvery);
  }
}

void screenStopped() {
  Terminal& term = terminal();
  MutexLock lock(term.mu);
  term.stopped = true;
  writeOut("\n Stopped.\n");
}

std::optional<HttpAnswer> serveLocal(const HttpRequestView& request, std::string_view path,
                                     const char* content_type,
                                     const std::function<std::string()>& text) {
  const std::string_view target = request.target;
  if (target.substr(0, target.find('?')) != path) return std::nullopt;
  if (!localCaller(request)) return notFound();
  HttpAnswer answer;
  answer.headers.emplace_back("Content-Type", content_type);
  answer.body = text();
  return answer;
}

std::optional<HttpAnswer> serveStatus(const HttpRequestView& request,
                                      const std::function<std::string()>& text) {
  return serveLocal(request, "/status", kPlainText, text);
}

int statusCommand(bool once) {
  loadDotEnv(kServiceSettings);
  const std::string port = env("PORT", "7447");
  const std::string url = "http://127.0.0.1:" + port + "/status";
  HttpOptions options;
  options.connect_timeout = 5s;
  options.total_timeout = 5s;
  while (true) {
    const HttpClient client(options);
    const auto response = client.Get(url, kMaxStatusText);
    const bool answered = response.ok();
    const std::string text = answered ? response->body : notRunning(port);
    if (once) {
      show(text, false);
      return answered ? 0 : 1;
    }
    show(text + "\n Press Ctrl+C to leave this screen (the host keeps running).\n", true);
    std::this_thread::sleep_for(kRedrawEvery);
  }
}

std::string fitWidth(std::string_view text, int columns) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Characters, not bytes: continuation bytes of UTF-8 take no column.
    int shown = 0;
    size_t cut = 0;
    bool longer = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
      if (shown == columns - 1) cut = i;
      if (shown == columns) {
        longer = true;
        break;
      }
      ++shown;
    }
    if (longer) {
      out.append(line.substr(0, cut));
      out += "\xE2\x80\xA6";
    } else {
      out.append(line);
    }
    if (end != std::string_view::npos) out += '\n';
  }
  return out;
}

}  // namespace morvelin
