// The host network's costs, each beside its baseline in the same run:
//   check    the host check of a healthy host (a real morvelin-host on
//            loopback holding the same records), against a bare fetch of
//            its information document; wall time per call
//   flood    the relay's ingest rate while 1000 queued announcements of
//            addresses that never answer are worked off, against the rate
//            without them
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "hosts/hosts.h"
#include "net/network.h"
#include "net/websocket.h"
#include "store/store.h"
#include "support/host_process.h"

namespace morvelin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace asio = boost::asio;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

using bench::freePort;
using bench::keyFor;
using Host = bench::HostProcess;

Event joinRecord(int64_t keyIndex, int64_t at) {
  const Key key = keyFor(keyIndex);
  return key.SignAt(at, kRecordKind, {{"d", "join/" + key.Pub()}, {"c", "join"}}, "{}");
}

std::unique_ptr<Store> openStore(const std::string& db, Config& cfg) {
  cfg.DB = db;
  auto store = Store::Open(cfg);
  if (!store.ok()) {
    std::fprintf(stderr, "can't open %s: %s\n", db.c_str(), store.error().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

// Fills two stores with the same `n` records, made two hours ago.
void fillBoth(Store& a, Store& b, int n) {
  std::vector<Event> records;
  for (int i = 0; i < n; i++) records.push_back(joinRecord(i, unixNow() - 7200));
  a.PutBatch(records);
  b.PutBatch(records);
}

class NullIntake : public Intake {
 public:
  Outcome Accept(const Event&) override { return Outcome::Accepted(); }
  void AcceptAsync(const Event&, std::function<void(Outcome)> done) override { done(Outcome::Accepted()); }
  void Broadcast(const Event&) override {}
  bool OwnChallenge(std::string_view) override { return false; }
  int64_t Copiers() override { return 0; }
};

void checkCost(const std::string& dir) {
  constexpr int kRounds = 100;
  Config mine;
  mine.AllowLocal = true;
  mine.Key = std::make_shared<const Key>(keyFor(1));
  auto local = openStore(dir + "/local.db", mine);
  std::filesystem::create_directories(dir + "/remote");
  {
    Config theirs;
    auto remote = openStore(dir + "/remote/morvelin.db", theirs);
    fillBoth(*local, *remote, 1000);
  }
  Host host(dir + "/remote", freePort(), 2);
  Network network(1);
  StopSignal stop;
  NullIntake intake;
  auto hosts = Hosts::NewHosts(mine, *local, intake, network, stop);
  const std::string pk = keyFor(2).Pub();

  std::vector<double> fetch, check;
  for (int i = 0; i < kRounds; i++) {
    auto start = Clock::now();
    if (!hosts->fetchInfo(hosts->safe(), host.url(), stop)) std::printf("  fetch failed\n");
    fetch.push_back(ms(Clock::now() - start));
    start = Clock::now();
    if (auto err = hosts->check(host.url(), pk)) std::printf("  check failed: %s\n", err->message.c_str());
    check.push_back(ms(Clock::now() - start));
  }
  std::sort(fetch.begin(), fetch.end());
  std::sort(check.begin(), check.end());
  std::printf("check: median %.2f ms (p90 %.2f) vs bare info fetch median %.2f ms (p90 %.2f); "
              "ratio %.1f; goal < 50 ms\n",
              check[kRounds / 2], check[kRounds * 9 / 10], fetch[kRounds / 2],
              fetch[kRounds * 9 / 10], check[kRounds / 2] / fetch[kRounds / 2]);
  stop.Fire();
}

// Sends `messages` over `connections` connections, each sending its share
// one after the other without waiting, then reading its answers; the OK
// answers, in no particular order.
std::vector<std::string> publishAll(Network& network, const std::string& url,
                                    const std::vector<std::string>& messages, int connections) {
  WsClient client(network, WsOptions{});
  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<std::thread> threads;
  const size_t each = messages.size() / connections;
  for (int c = 0; c < connections; c++) {
    threads.emplace_back([&, c] {
      auto conn = client.Connect(url);
      if (!conn) return;
      for (size_t i = c * each; i < (c + 1) * each; i++) (*conn)->Send(messages[i], 10s);
      for (size_t got = 0; got < each;) {
        auto m = (*conn)->Read(Clock::now() + 60s);
        if (!m) return;
        if (m->rfind("[\"OK\"", 0) != 0) continue;
        got++;
        std::lock_guard lock(mu);
        answers.push_back(std::move(*m));
      }
      (*conn)->Close();
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

// Acknowledged-true join records per second.
double ingest(Network& network, const std::string& url, const std::vector<std::string>& messages) {
  const auto start = Clock::now();
  const auto answers = publishAll(network, url, messages, 100);
  const auto acked = std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
    return a.find(",true,") != std::string::npos;
  });
  return acked / std::chrono::duration<double>(Clock::now() - start).count();
}

void flood(const std::string& dir) {
  constexpr int kAnnouncements = 1000;
  constexpr int kRecords = 10000;
  constexpr int kRounds = 3;
  // Two hosts side by side, one of them flooded; their ingest is measured
  // in alternating rounds so that both see the same machine.
  Host quietHost(dir + "/quiet", freePort(), 3);
  Host floodedHost(dir + "/flooded", freePort(), 4);
  Network network(1);
  // Addresses that accept connections and never answer: every check runs
  // into its time limits, so the queue stays full for the whole run.
  asio::io_context sink;
  asio::ip::tcp::acceptor silent(sink, {asio::ip::make_address("127.0.0.1"), 0});
  silent.listen(4096);
  const int silentPort = silent.local_endpoint().port();

  std::vector<std::string> announcements;
  for (int i = 0; i < kAnnouncements + 200; i++) {
    const Key k = keyFor(500000 + i);
    const std::string content = R"({"url":"ws://127.0.0.1:)" + std::to_string(silentPort) +
                                "/\",\"name\":\"n" + std::to_string(i) + R"(","v":"0.5.0"})";
    const Event ann = k.SignAt(unixNow(), kRecordKind,
                               {{"d", "hosts/" + k.Pub()}, {"c", "hosts"}, {"p", "1"}, {"ms", "0"}},
                               content);
    announcements.push_back("[\"EVENT\"," + ann.JSON() + "]");
  }
  // Several connections, each within its publishing allowance.
  const auto answers = publishAll(network, floodedHost.url(), announcements, 6);
  const auto count = [&](const char* text) {
    return std::count_if(answers.begin(), answers.end(),
                         [&](const std::string& a) { return a.find(text) != std::string::npos; });
  };

  double quiet = 0, flooded = 0;
  for (int round = 0; round < kRounds; round++) {
    std::vector<std::string> joins;
    for (int64_t i = 0; i < kRecords; i++) {
      joins.push_back("[\"EVENT\"," + joinRecord(100000 + round * kRecords + i, unixNow() - 60).JSON() + "]");
    }
    quiet += ingest(network, quietHost.url(), joins);
    flooded += ingest(network, floodedHost.url(), joins);
  }
  std::printf("flood: %ld announcements queued, %ld answered rate-limited; ingest %.0f records/s "
              "while flooded vs %.0f on a quiet host; ratio %.2f (goal >= 0.9)\n",
              count("pending:"), count("rate-limited:"), flooded / kRounds, quiet / kRounds,
              flooded / quiet);
}

}  // namespace
}  // namespace morvelin

int main(int argc, char** argv) {
  using namespace morvelin;
  signal(SIGPIPE, SIG_IGN);
  // Before every host, so that it goes after each has stopped.
  const bench::ScratchDir scratch("hosts-bench");
  const std::string& dir = scratch.path();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "--flood") checkCost(dir);
  if (mode != "--check") flood(dir);
}
