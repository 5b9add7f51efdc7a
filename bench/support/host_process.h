// The real morvelin-host as a child process on a loopback port, for the
// benchmarks that drive it from outside.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include "event/event.h"
#include "net/http_client.h"

namespace morvelin::bench {

// A fresh folder under /tmp named after `prefix`, removed with all it holds
// when it goes: declare it before the hosts that use it, so that it goes
// after they have stopped.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string secretFor(int64_t i) {
  char secret[65];
  std::snprintf(secret, sizeof secret, "%064llx", static_cast<long long>(i + 1));
  return secret;
}

inline Key keyFor(int64_t i) { return *Key::New(secretFor(i)); }

inline int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The host program the benchmarks start: this build's, unless
// MORVELIN_HOST_BINARY names another build to measure against.
inline const char* hostBinary() {
  const char* other = std::getenv("MORVELIN_HOST_BINARY");
  return other && *other ? other : MORVELIN_HOST_BINARY;
}

// User and system CPU so far, in seconds, of this process (RUSAGE_SELF) or
// of the calling thread (RUSAGE_THREAD).
inline double ownCpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system CPU of a process so far, in seconds.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class HostProcess {
 public:
  // Starts the host program `binary` with its data in `dataDir`, its key
  // from `key`, and `extra` settings ("NAME=value") in place of the
  // defaults.
  HostProcess(const std::string& dataDir, int port, int64_t key, std::vector<std::string> extra = {},
              const char* binary = hostBinary())
      : port_(port) {
    std::vector<std::string> env = {
        "DATA_DIR=" + dataDir, "PORT=" + std::to_string(port), "BIND=127.0.0.1", "TOR=off",
        "TUNNEL=off", "PARTY_URL=off", "DIRECTORY=off", "STATUS=off", "PEERS=,",
        "ALLOW_LOCAL_HOSTS=1", "RELAY_URL=" + url(),
        "OWNER_PUBKEYS=" + keyFor(999999999).Pub(), "HOST_SECRET=" + secretFor(key)};
    for (auto& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& d) { return d.starts_with(name); });
      env.push_back(std::move(e));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, binary, &actions, nullptr, argv, envp.data()) != 0) {
      std::fprintf(stderr, "can't start %s\n", binary);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // A host that opens ten million records reads its ordered index first.
    for (int i = 0; i < 2400; ++i) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the host didn't start listening\n");
    std::exit(1);
  }
  ~HostProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  pid_t pid() const { return pid_; }
  // The count of its information document's fingerprint, which may be up
  // to 2 s old; -1 when it doesn't answer.
  int64_t records() const {
    auto res = HttpClient().Get(http());
    if (!res) return -1;
    boost::system::error_code ec;
    auto doc = boost::json::parse(res->body, ec);
    if (ec || !doc.is_object()) return -1;
    const auto* ck = doc.as_object().if_contains("checkpoint");
    if (!ck || !ck->is_object()) return -1;
    const auto* count = ck->as_object().if_contains("count");
    return count && count->is_int64() ? count->as_int64() : -1;
  }
  // User and system CPU time it has used so far, in seconds.
  double cpuSeconds() const { return bench::cpuSeconds(pid_); }

  // Whether the host has ended on its own (it stays a zombie until the
  // destructor reaps it, so its pid can't be reused meanwhile).
  bool exited() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
  }

 private:
  pid_t pid_ = 0;
  int port_;
};

}  // namespace morvelin::bench
