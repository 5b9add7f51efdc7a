// Joining: what a new host receives while it catches up with three peers
// that hold the same records, as a multiple of the records' own size. Each
// peer is reached through a counting relay of bytes on loopback, so the
// figure is the bytes that crossed the new host's links from its peers,
// WebSocket framing and all. The peers' stores are filled directly (the
// same join records in each); the new host has the three as its configured
// peers and is timed until its count reaches theirs and its traffic stops.
//
//   build/join_bench [records] [other host program]   (default 20000)
//
// With another host program (say a build of an earlier commit) the join
// runs once with it and once with this build's, in the same run, and the
// ratio between the two is printed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "support/host_process.h"
#include "support/loopback.h"

namespace morvelin {
namespace {

using Clock = std::chrono::steady_clock;
using bench::keyFor;
using testing::loopback;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Forwards every connection made to its own port to `target`'s, counting
// the bytes that come back from the target.
class CountingRelay {
 public:
  explicit CountingRelay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0) {
      std::fprintf(stderr, "can't listen\n");
      std::exit(1);
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { accept(); });
  }
  ~CountingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }
  int64_t bytesBack() const { return back_.load(); }

 private:
  void accept() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server, nullptr); });
      pumps_.emplace_back([this, client, server] { pump(server, client, &back_); });
    }
  }
  // Copies `from` to `to` until either ends, then ends both directions.
  static void pump(int from, int to, std::atomic<int64_t>* counted) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (counted) *counted += n;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t m = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        sent += m;
      }
    }
    ::shutdown(to, SHUT_RDWR);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int64_t> back_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

struct Joined {
  double seconds;
  double timesDataSet;
};

// One join with `binary` for every host; the peers' stores are copies of
// `filled`.
Joined join(const std::string& dir, const std::string& filled, int64_t records, int64_t dataBytes,
            const char* binary) {
  std::filesystem::remove_all(dir);
  std::vector<std::unique_ptr<bench::HostProcess>> peers;
  std::vector<std::unique_ptr<CountingRelay>> relays;
  std::string peerList;
  for (int i = 0; i < 3; ++i) {
    const std::string data = dir + "/peer" + std::to_string(i);
    std::filesystem::create_directories(data);
    std::filesystem::copy_file(filled, data + "/morvelin.db");
    peers.push_back(std::make_unique<bench::HostProcess>(data, bench::freePort(), 10 + i,
                                                         std::vector<std::string>{}, binary));
    relays.push_back(std::make_unique<CountingRelay>(peers.back()->port()));
    if (i) peerList += ',';
    peerList += "ws://127.0.0.1:" + std::to_string(relays.back()->port());
  }
  const auto traffic = [&] {
    int64_t sum = 0;
    for (const auto& r : relays) sum += r->bytesBack();
    return sum;
  };
  const auto start = Clock::now();
  bench::HostProcess fresh(dir + "/new", bench::freePort(), 20, {"PEERS=" + peerList}, binary);
  // Caught up, and no more bytes for two seconds: what a first pass and
  // the reconciliations after it bring has come.
  auto caughtUp = Clock::time_point::max();
  int64_t last = -1;
  auto quietSince = Clock::now();
  while (Clock::now() - start < std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (caughtUp == Clock::time_point::max() && fresh.records() >= records) caughtUp = Clock::now();
    const int64_t now = traffic();
    if (now != last) {
      last = now;
      quietSince = Clock::now();
    } else if (caughtUp != Clock::time_point::max() && Clock::now() - quietSince > std::chrono::seconds(2)) {
      break;
    }
  }
  if (caughtUp == Clock::time_point::max()) {
    std::fprintf(stderr, "the new host didn't catch up within 5 minutes\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(caughtUp - start).count(),
          static_cast<double>(traffic()) / static_cast<double>(dataBytes)};
}

}  // namespace
}  // namespace morvelin

int main(int argc, char** argv) {
  using namespace morvelin;
  const int64_t records = argc > 1 ? std::stoll(argv[1]) : 20000;
  const char* other = argc > 2 ? argv[2] : nullptr;
  const std::string dir = std::filesystem::temp_directory_path() / ("join_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string filled = dir + "/filled.db";
  int64_t dataBytes = 0;
  {
    Config cfg;
    cfg.DB = filled;
    cfg.Owners = {keyFor(999999999).Pub()};
    auto store = Store::Open(cfg);
    if (!store.ok()) {
      std::fprintf(stderr, "can't open %s: %s\n", filled.c_str(), store.error().c_str());
      return 1;
    }
    std::vector<Event> batch;
    for (int64_t i = 0; i < records; ++i) {
      const Key key = keyFor(1000000 + i);
      batch.push_back(key.SignAt(unixNow() - 3600 + i % 3000, kRecordKind,
                                 {{"d", "join/" + key.Pub()}, {"c", "join"}}, "{}"));
      dataBytes += static_cast<int64_t>(batch.back().JSON().size());
      if (batch.size() == 1000 || i + 1 == records) (*store)->PutBatch(std::exchange(batch, {}));
    }
  }
  std::printf("a new host joins three peers holding %lld records (%.1f MB of JSON)\n",
              static_cast<long long>(records), static_cast<double>(dataBytes) / 1e6);
  const Joined mine = join(dir + "/this", filled, records, dataBytes, bench::hostBinary());
  std::printf("  this build:  caught up in %.1f s, received %.2f x the data set\n", mine.seconds,
              mine.timesDataSet);
  if (other) {
    const Joined theirs = join(dir + "/other", filled, records, dataBytes, other);
    std::printf("  other build: caught up in %.1f s, received %.2f x the data set\n", theirs.seconds,
                theirs.timesDataSet);
    std::printf("  this / other: time %.2f, bytes %.2f\n", mine.seconds / theirs.seconds,
                mine.timesDataSet / theirs.timesDataSet);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
