// Reading the settings once at start: the environment, the `.env` files,
// `party-defaults.json` and the saved key. A settings problem ends the
// process with a sentence that names it, before anything else starts.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "base/log.h"
#include "config/party_defaults.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;

// Lines this long or longer end the reading of a settings file.
constexpr size_t kMaxDotEnvLine = 64 * 1024;

// Ends the process for a settings problem found before logging is set up.
[[noreturn]] void stopWith(const char* format, const std::string& a, const std::string& b = {}) {
  logf(format, a.c_str(), b.c_str());
  std::exit(1);
}

std::string rawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Removes a variable from this process's environment once it has been read,
// its value overwritten first: the text the process started with stays
// readable in /proc/<pid>/environ and in a core dump even after unsetenv.
void forgetVariable(const char* name) {
  if (char* value = std::getenv(name)) std::memset(value, 0, std::strlen(value));
  ::unsetenv(name);
}

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Reads a file with plain system calls: stream buffers throw on a folder.
Expected<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  const int err = errno;
  ::close(fd);
  if (n < 0) return Error{std::strerror(err)};
  return content;
}

struct PartyDefaults {
  std::vector<std::string> owners;
  std::vector<std::string> peers;
};

std::vector<std::string> stringList(const boost::json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v.get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

PartyDefaults readPartyDefaults(const std::string& path) {
  PartyDefaults defaults;
  const auto text = readWholeFile(path);
  if (!text) return defaults;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(*text, ec);
  if (ec || !doc.is_object()) return defaults;
  for (const auto& member : doc.get_object()) {
    if (equalsIgnoreCase(member.key(), "owners")) defaults.owners = stringList(member.value());
    if (equalsIgnoreCase(member.key(), "peers")) defaults.peers = stringList(member.value());
  }
  return defaults;
}

// PORT must name a usable TCP port: port 0 would make the system pick one
// that the tunnel then can't find.
int readPort() {
  const std::string text = env("PORT", "7447");
  int port = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), port);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || port < 1 || port > 65535) {
    stopWith("PORT must be a whole number from 1 to 65535, not \"%s\"", text);
  }
  return port;
}

std::chrono::seconds readCheckEvery() {
  const std::string text = rawEnv("CHECK_EVERY");
  int64_t seconds = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size() && seconds > 0) {
    return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(1800);
}

// Read when the program loads, before any settings file is applied, so only
// the process environment can set it.
const std::chrono::nanoseconds kTunnelCheckEvery = [] {
  const auto parsed = parseDuration(rawEnv("TUNNEL_CHECK_EVERY"));
  if (parsed && parsed->count() > 0) return *parsed;
  return std::chrono::nanoseconds(std::chrono::minutes(3));
}();

}  // namespace

std::string env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  const std::string_view value = v ? trim(v) : std::string_view();
  return std::string(value.empty() ? fallback : value);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string exeDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return ".";
  const fs::path resolved = fs::canonical(exe, ec);
  return (ec ? exe : resolved).parent_path().string();
}

void loadDotEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= kMaxDotEnvLine) return;
    const std::string_view text = trim(line);
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(trim(text.substr(0, eq)));
    if (name.empty() || name.front() == '#') continue;
    if (!env(name.c_str()).empty()) continue;
    std::string_view value = trim(text.substr(eq + 1));
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
    while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
    ::setenv(name.c_str(), std::string(value).c_str(), 1);
  }
}

std::optional<Error> createFolders(const std::string& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = fs::path(dir).lexically_normal(); !at.empty() && !fs::exists(at, ec);
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder at the same moment.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return Error{"can't make " + it->string() + ": " + std::strerror(errno)};
    }
  }
  return std::nullopt;
}

std::string savedSecret(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto content = readWholeFile(path);
    // A key that is there but unreadable must never be silently replaced:
    // that would give the host a new identity.
    if (!content) stopWith("can't read this host's key in %s: %s", path, content.error());
    const std::string_view secret = trim(*content);
    if (secret.size() == 64) return std::string(secret);
    const std::string bad = path + ".bad";
    if (::rename(path.c_str(), bad.c_str()) != 0) {
      stopWith("can't keep the malformed key as %s: %s", bad, std::strerror(errno));
    }
  }

  const std::string folder = fs::path(path).parent_path().string();
  if (auto failed = createFolders(folder.empty() ? "." : folder)) {
    stopWith("can't save this host's key in %s: %s", path, failed->message);
  }
  const std::string secret = RandomSecret();
  const std::string content = secret + "\n";
  // Written beside the final name and renamed over it, so a crash never
  // leaves half a key behind. O_EXCL and O_NOFOLLOW refuse a file or link
  // planted under the temporary name, which would otherwise receive the key.
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());  // left by a crash between open and rename
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (fd >= 0) ::unlink(temp.c_str());
    stopWith("can't save this host's key in %s: %s", path, std::strerror(err));
  }
  // The rename lasts through a power cut only once the folder is on disk.
  const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return secret;
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) ||
                                    text[digits] == '.'))
      ++digits;
    const std::string_view number = text.substr(0, digits);
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1)
      return std::nullopt;
    text.remove_prefix(digits);
    size_t unitLength = 0;
    while (unitLength < text.size() && !std::isdigit(static_cast<unsigned char>(text[unitLength])) &&
           text[unitLength] != '.')
      ++unitLength;
    const std::string_view unit = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    double scale = 0;
    for (const auto& [name, factor] : kUnits) {
      if (unit == name) scale = factor;
    }
    if (scale == 0) return std::nullopt;
    total += std::strtod(std::string(number).c_str(), nullptr) * scale;
  }
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(negative ? -total : total));
}

std::chrono::nanoseconds tunnelCheckEvery() { return kTunnelCheckEvery; }

void loadDotEnvFiles() {
  const std::string programDir = exeDir();
  loadDotEnv(programDir + "/.env");
  std::error_code ec;
  const std::string workDir = fs::current_path(ec).string();
  if (!ec && workDir != programDir) loadDotEnv(workDir + "/.env");
}

StorePlace storePlace() {
  StorePlace place;
  place.DataDir = env("DATA_DIR", exeDir() + "/data");
  place.DB = env("DB_PATH", place.DataDir + "/morvelin.db");
  if (rawEnv("DATA_DIR").empty() && !rawEnv("DB_PATH").empty()) {
    place.DataDir = fs::path(place.DB).parent_path().string();
    if (place.DataDir.empty()) place.DataDir = ".";
  }
  return place;
}

Config LoadConfig() {
  loadDotEnvFiles();
  const std::string programDir = exeDir();
  const PartyDefaults defaults = readPartyDefaults(programDir + "/party-defaults.json");

  Config cfg;
  cfg.Port = readPort();
  cfg.Bind = env("BIND", "127.0.0.1");
  StorePlace place = storePlace();
  cfg.DataDir = std::move(place.DataDir);
  cfg.DB = std::move(place.DB);

  std::vector<std::string> owners = splitList(rawEnv("OWNER_PUBKEYS"));
  if (owners.empty()) owners = defaults.owners;
  if (owners.empty()) owners = {party::kOwnerKey};
  for (const auto& owner : owners) cfg.Owners.insert(lower(owner));

  cfg.Peers = splitList(rawEnv("PEERS"));
  if (cfg.Peers.empty()) {
    cfg.Peers = defaults.peers;
    cfg.Peers.insert(cfg.Peers.end(), std::begin(party::kPeers), std::end(party::kPeers));
  }

  cfg.RelayURL = withoutTrailingSlashes(env("RELAY_URL"));
  cfg.Name = env("HOST_NAME", "Morvelin Party host");
  cfg.TunnelToken = env("TUNNEL_TOKEN");
  cfg.Tunnel = lower(env("TUNNEL", "auto"));
  if (!cfg.TunnelToken.empty()) {
    cfg.Tunnel = "token";
  } else if (!cfg.RelayURL.empty() && cfg.Tunnel == "auto") {
    cfg.Tunnel = "off";
  }
  cfg.Tor = lower(env("TOR", "auto"));
  cfg.PartyURL = env("PARTY_URL", std::string(party::kWebsite) + "/app/party.json");
  if (cfg.PartyURL == "off") cfg.PartyURL.clear();
  cfg.Directory = withoutTrailingSlashes(env("DIRECTORY", party::kWebsite));
  if (cfg.Directory == "off") cfg.Directory.clear();
  cfg.AllowLocal = rawEnv("ALLOW_LOCAL_HOSTS") == "1";
  cfg.Status = rawEnv("STATUS") != "off";
  cfg.CheckEvery = readCheckEvery();

  std::string secret = env("HOST_SECRET");
  forgetVariable("HOST_SECRET");
  if (secret.empty()) secret = savedSecret(cfg.DataDir + "/host.key");
  auto key = NewKey(secret);
  if (!key) stopWith("HOST_SECRET: %s", key.error());
  cfg.Key = std::make_shared<const Key>(std::move(*key));
  return cfg;
}

}  // namespace morvelin
