// The Tor supervisor's work: finding or downloading Tor, unpacking only its
// program folder, running it with its own torrc, and handing the onion
// address it reports to the host network.
#include "onion/onion.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/child.h"
#include "base/text.h"
#include "hosts/hosts.h"
#include "base/log.h"
#include "net/download.h"

namespace morvelin {

namespace {

constexpr const char* kProgress = "Bootstrapped ";

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Removes the downloaded archive on every way out of download.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::optional<Error> writeEntry(archive* in, const std::string& path) {
  // O_NOFOLLOW: the staging folder is fresh, but a link planted there
  // still must not carry the write elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Error{"can't create " + path + ": " + std::strerror(errno)};
  ::fchmod(fd, 0755);
  std::optional<Error> failed;
  char buffer[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      failed = Error{archive_error_string(in) ? archive_error_string(in) : "can't read the archive"};
      break;
    }
    for (la_ssize_t done = 0; done < n && !failed;) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failed = Error{"can't write " + path + ": " + std::strerror(errno)};
      else done += w;
    }
    if (failed) break;
  }
  // Durable before the folder is moved into place: after a crash the
  // bundle is whole or absent, never cut short.
  if (!failed && ::fsync(fd) != 0) failed = Error{"can't write " + path + ": " + std::strerror(errno)};
  if (::close(fd) != 0 && !failed) failed = Error{"can't write " + path + ": " + std::strerror(errno)};
  return failed;
}

// Only regular files directly in "tor/" are taken; every other entry
// (deeper files, folders, links, devices, odd names) is skipped, so
// nothing lands outside `staging`.
std::optional<Error> unpackProgramFolder(const std::string& archivePath, const std::string& staging) {
  std::unique_ptr<archive, ArchiveDeleter> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
    return Error{archive_error_string(in.get()) ? archive_error_string(in.get()) : "can't open the archive"};
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) return std::nullopt;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Error{archive_error_string(in.get()) ? archive_error_string(in.get()) : "can't read the archive"};
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string_view name = raw ? raw : "";
    if (!name.starts_with("tor/")) continue;
    const std::string_view rest = name.substr(4);
    if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    if (auto failed = writeEntry(in.get(), staging + "/" + std::string(rest))) return failed;
  }
}

std::string readTrimmed(const std::string& path) {
  std::ifstream file(path);
  if (!file) return "";
  std::ostringstream text;
  text << file.rdbuf();
  return std::string(trim(text.str()));
}

}  // namespace

std::string torrcValue(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

Onion::Onion(const Config& cfg, Hosts& hosts, OnionOptions options)
    : cfg_(cfg), hosts_(hosts), options_(std::move(options)) {}

void Onion::Run(const StopSignal& stop) {
  if (cfg_.Tor == "off") {
    set("off");
    return;
  }
  std::string tor = find();
  if (tor.empty() && !fetch(stop, tor)) return;
  const std::string dataDir = cfg_.DataDir + "/tor";
  const std::string onionDir = dataDir + "/onion";
  std::error_code ignored;
  std::filesystem::create_directories(onionDir, ignored);
  ::chmod(dataDir.c_str(), 0700);
  ::chmod(onionDir.c_str(), 0700);

  const std::string torrc = dataDir + "/torrc";
  const std::string config = "DataDirectory " + torrcValue(dataDir) + "\n" +
                             "SocksPort 0\n" +
                             "HiddenServiceDir " + torrcValue(onionDir) + "\n" +
                             "HiddenServicePort 80 127.0.0.1:" + std::to_string(port_) + "\n" +
                             "Log notice stdout\n";
  const int fd = ::open(torrc.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  const int err = errno;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    set("not running: can't write " + torrc + ": " + std::strerror(err));
    return;
  }
  // The bundle this host fetched may have been spoiled since: it is
  // fetched once more, never again in this run.
  const std::string bundle = cfg_.DataDir + "/tor-bin";
  bool mayFetchAgain = tor == bundle + "/tor";
  DamageSigns signs;
  keepRunning(
      stop, options_.timeScale,
      [&] {
        if (!signs.Note(runOnce(stop, tor, torrc, onionDir)) || !mayFetchAgain) return true;
        mayFetchAgain = false;
        signs = {};
        logf("tor: %s seems damaged; fetching it again", tor.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(bundle, ignored);
        return fetch(stop, tor);
      },
      [&](std::chrono::seconds delay) { set("Tor stopped; restarting in " + durationText(delay)); });
}

bool Onion::fetch(const StopSignal& stop, std::string& tor) {
  auto fetched = download(stop);
  if (!fetched) {
    set("not running: " + fetched.error());
    logf("tor: %s", fetched.error().c_str());
    return false;
  }
  tor = *fetched;
  return true;
}

std::string Onion::find() const {
  const std::string programDir = options_.programDir.empty() ? exeDir() : options_.programDir;
  for (const std::string& candidate :
       {programDir + "/tor/tor", programDir + "/tor", cfg_.DataDir + "/tor-bin/tor"}) {
    if (isProgramFile(candidate)) return candidate;
  }
  return onSearchPath("tor");
}

Expected<std::string> Onion::download(const StopSignal& stop) {
  const PinnedRelease* pinned =
      pinnedRelease("tor", options_.platform.empty() ? buildPlatform() : options_.platform);
  if (!pinned) return Error{"install Tor on this computer (Linux: sudo apt install tor), then restart the host"};
  // A bundle whose digest this build doesn't know is never fetched.
  if (!options_.digest && std::string_view(pinned->sha256).empty()) {
    return Error{"no Tor download is pinned for this computer; install Tor (apt install tor)"};
  }
  set("downloading Tor (one time)\xE2\x80\xA6");
  DownloadSpec spec;
  spec.url = options_.downloadURL.empty() ? pinned->url : options_.downloadURL;
  spec.dir = cfg_.DataDir;
  spec.prefix = "tor-";
  spec.suffix = ".tar.gz";
  spec.sha256 = options_.digest ? *options_.digest : std::string(pinned->sha256);
  spec.mismatch = "the Tor download didn't match its fingerprint, so it wasn't used";
  spec.limit = std::chrono::seconds(900);
  auto fetched = downloadVerified(stop, spec);
  if (!fetched) return fetched;
  const RemoveOnExit archiveFile{*fetched};

  const std::string target = cfg_.DataDir + "/tor-bin";
  const std::string staging = target + ".new";
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  if (!std::filesystem::create_directories(staging, ec) || ec) {
    return Error{"can't create " + staging + ": " + (ec ? ec.message() : "it exists")};
  }
  ::chmod(staging.c_str(), 0755);
  if (auto failed = unpackProgramFolder(archiveFile.path, staging)) return *failed;
  std::filesystem::remove_all(target, ec);
  std::filesystem::rename(staging, target, ec);
  if (ec) return Error{"can't move " + staging + " to " + target + ": " + ec.message()};
  return target + "/tor";
}

RunEnd Onion::runOnce(const StopSignal& stop, const std::string& tor, const std::string& torrc,
                      const std::string& onionDir) {
  ChildRun run;
  run.spec.path = tor;
  run.spec.args = {"-f", torrc, "--defaults-torrc", torrc + "-defaults", "--ignore-missing-torrc"};
  // The bundle's libraries lie beside its program.
  run.spec.env = {{"LD_LIBRARY_PATH", std::filesystem::path(tor).parent_path().string()}};
  run.log = cfg_.DataDir + "/tor.log";
  run.started = [this](const std::shared_ptr<Child>&) { set("starting Tor\xE2\x80\xA6"); };
  run.line = [&](std::string_view line) {
    const size_t at = line.find(kProgress);
    if (at == std::string_view::npos) return;
    if (line.find("Bootstrapped 100%") == std::string_view::npos) {
      const std::string_view rest = line.substr(at + std::strlen(kProgress));
      set("starting Tor\xE2\x80\xA6 " + std::string(rest.substr(0, rest.find(' '))));
      return;
    }
    const std::string name = readTrimmed(onionDir + "/hostname");
    if (!validOnionHost(name)) {
      set("Tor is running, but its address is missing");
      return;
    }
    set("on: " + name);
    hosts_.SetOnion("ws://" + name);
  };
  const RunEnd end = runChild(stop, run);
  if (end.failed) set("couldn't start Tor: " + end.failed->message);
  return end;
}

}  // namespace morvelin
