// Load generator for the relay: starts the real morvelin-host on a loopback
// port and drives it with Beast WebSocket clients. Measures, in one run:
//   connections  5000 idle WebSocket connections and the host's RSS growth
//   ingest       400 connections x 250 records of distinct keys, acks/s
//   metrics      the cost of counting for /metrics per record, against ingest
//   replay       one REQ returning 100000 stored records, records/s
//   fan-out      1000 subscribers, 100 records/s, deliveries/s and p99 latency
// With --million the store is first filled to 1,000,000 records (measuring
// Store::PutBatch on the way) and ingest is measured again on top.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "event/event.h"
#include "relay/metrics.h"
#include "store/store.h"
#include "support/host_process.h"


namespace morvelin {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WS = websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Key keyFor(int64_t i) {
  char secret[65];
  std::snprintf(secret, sizeof secret, "%064llx", static_cast<long long>(i + 1));
  return *Key::New(secret);
}

// A join request: the one record any key may publish.
Event joinRecord(int64_t keyIndex, int64_t at, std::string content = "{}") {
  const Key key = keyFor(keyIndex);
  return key.SignAt(at, kRecordKind, {{"d", "join/" + key.Pub()}, {"c", "join"}}, std::move(content));
}

// Signs [first, first+n) on both cores.
std::vector<Event> makeRecords(int64_t first, int64_t n, int64_t at) {
  std::vector<Event> out(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = t; i < n; i += 2) out[i] = joinRecord(first + i, at - i % 3600);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

std::string eventMessage(const Event& e) { return "[\"EVENT\"," + e.JSON() + "]"; }

int64_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// ---- The host under test ---------------------------------------------------

// The host under test, with a key of its own.
class Host : public bench::HostProcess {
 public:
  Host(const std::string& dataDir, int port) : HostProcess(dataDir, port, 7), port_(port) {}
  int port() const { return port_; }

 private:
  int port_;
};

// ---- Client side -------------------------------------------------------------

// Runs every coroutine to completion on `io`, counting those that failed.
int runAll(net::io_context& io, std::vector<net::awaitable<void>> tasks) {
  int failed = 0;
  for (auto& t : tasks) {
    net::co_spawn(io, std::move(t), [&failed](std::exception_ptr e) { failed += e != nullptr; });
  }
  io.restart();
  io.run();
  return failed;
}

// Connects and reads the AUTH greeting.
net::awaitable<void> dial(WS& ws, int port) {
  auto connecting = beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      net::use_awaitable);
  co_await std::move(connecting);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.read_message_max(0);
  co_await ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
  ws.text(true);
  beast::flat_buffer greeting;
  co_await ws.async_read(greeting, net::use_awaitable);
}

std::vector<std::unique_ptr<WS>> connectMany(net::io_context& io, int port, int n) {
  std::vector<std::unique_ptr<WS>> conns;
  std::vector<net::awaitable<void>> tasks;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<WS>(io));
    tasks.push_back(dial(*conns.back(), port));
  }
  if (int failed = runAll(io, std::move(tasks))) std::printf("  (%d connections failed)\n", failed);
  return conns;
}

net::awaitable<void> publish(WS& ws, std::span<const std::string> messages, std::atomic<int64_t>& acked) {
  for (const auto& m : messages) co_await ws.async_write(net::buffer(m), net::use_awaitable);
  beast::flat_buffer buffer;
  for (size_t i = 0; i < messages.size(); ++i) {
    co_await ws.async_read(buffer, net::use_awaitable);
    const std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    if (text.starts_with("[\"OK\"") && text.find(",true,") != std::string_view::npos) ++acked;
    buffer.consume(buffer.size());
  }
}

// ingest: acknowledged-true records per second.
double ingest(net::io_context& io, int port, const std::vector<Event>& records, int connections) {
  auto conns = connectMany(io, port, connections);
  std::vector<std::string> messages;
  for (const auto& e : records) messages.push_back(eventMessage(e));
  const size_t each = messages.size() / connections;
  std::atomic<int64_t> acked{0};
  std::vector<net::awaitable<void>> tasks;
  for (int c = 0; c < connections; ++c) {
    tasks.push_back(publish(*conns[c], std::span(messages).subspan(c * each, each), acked));
  }
  const auto start = Clock::now();
  runAll(io, std::move(tasks));
  const double rate = acked / seconds(Clock::now() - start);
  std::printf("  %lld of %zu acknowledged true\n", static_cast<long long>(acked.load()),
              connections * each);
  return rate;
}

net::awaitable<void> replayAll(WS& ws, int64_t& received) {
  std::string req = R"(["REQ","all",{"#c":["join"],"limit":100000}])";
  co_await ws.async_write(net::buffer(req), net::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, net::use_awaitable);
    const std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    if (text.starts_with("[\"EOSE\"")) co_return;
    received += text.starts_with("[\"EVENT\"");
    buffer.consume(buffer.size());
  }
}

struct FanOut {
  int64_t expected = 0;
  int complete = 0;  // subscribers that got every record
  std::atomic<int64_t> delivered{0};
  std::vector<int64_t> latencies;  // ns; the io thread only
};

net::awaitable<void> subscribe(WS& ws, int64_t since) {
  std::string req = R"(["REQ","live",{"kinds":[30078],"since":)" + std::to_string(since) + "}]";
  co_await ws.async_write(net::buffer(req), net::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, net::use_awaitable);
    const bool eose = std::string_view(static_cast<const char*>(buffer.cdata().data()), 7) == "[\"EOSE\"";
    buffer.consume(buffer.size());
    if (eose) co_return;
  }
}

net::awaitable<void> listen(WS& ws, FanOut& f, int64_t records) {
  beast::flat_buffer buffer;
  for (int64_t got = 0; got < records;) {
    co_await ws.async_read(buffer, net::use_awaitable);
    const std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    const auto at = text.find("\"content\":\"t");
    if (at != std::string_view::npos) {
      f.latencies.push_back(wallNanos() - std::atoll(text.data() + at + 12));
      ++f.delivered;
      ++got;
    }
    buffer.consume(buffer.size());
  }
  ++f.complete;
}

// Publishes 100 records a second, spread over several connections so that
// each stays within its publishing allowance (30 a second after the burst).
net::awaitable<void> feed(std::vector<std::unique_ptr<WS>>& pubs, std::vector<int64_t> keys,
                          std::vector<std::unique_ptr<WS>>& subs) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer tick(ex);
  auto next = Clock::now();
  beast::flat_buffer buffer;
  size_t turn = 0;
  for (int64_t k : keys) {
    WS& ws = *pubs[turn++ % pubs.size()];
    next += 10ms;
    tick.expires_at(next);
    co_await tick.async_wait(net::use_awaitable);
    std::string m = eventMessage(joinRecord(k, unixNow(), "t" + std::to_string(wallNanos())));
    co_await ws.async_write(net::buffer(m), net::use_awaitable);
    co_await ws.async_read(buffer, net::use_awaitable);
    buffer.consume(buffer.size());
  }
  // Give the last deliveries a moment, then end the listeners that missed some.
  tick.expires_after(3s);
  co_await tick.async_wait(net::use_awaitable);
  for (auto& s : subs) beast::get_lowest_layer(*s).close();
}

void fanOut(net::io_context& io, int port, int subscribers, int records, int64_t firstKey) {
  auto subs = connectMany(io, port, subscribers);
  const int64_t since = unixNow();
  std::vector<net::awaitable<void>> tasks;
  for (auto& s : subs) tasks.push_back(subscribe(*s, since));
  runAll(io, std::move(tasks));

  auto pubs = connectMany(io, port, 4);
  FanOut f;
  f.expected = static_cast<int64_t>(subscribers) * records;
  std::vector<int64_t> keys;
  for (int i = 0; i < records; ++i) keys.push_back(firstKey + i);
  tasks.clear();
  for (auto& s : subs) tasks.push_back(listen(*s, f, records));
  tasks.push_back(feed(pubs, keys, subs));
  const auto start = Clock::now();
  runAll(io, std::move(tasks));
  const double elapsed = seconds(Clock::now() - start) - 3.0;
  std::sort(f.latencies.begin(), f.latencies.end());
  const auto pct = [&](double p) {
    return f.latencies.empty() ? 0.0 : f.latencies[static_cast<size_t>(p * (f.latencies.size() - 1))] / 1e6;
  };
  std::printf("fan-out: %lld of %lld delivered (%.1f%%; %d of %d subscribers got all), "
              "%.0f deliveries/s (goal 100000), latency p50 %.1f ms, p99 %.1f ms (goal < 100)\n",
              static_cast<long long>(f.delivered.load()), static_cast<long long>(f.expected),
              100.0 * f.delivered / f.expected, f.complete, subscribers,
              f.delivered / elapsed, pct(0.5), pct(0.99));
}

// Fills the store directly to `total` records; returns the PutBatch rate
// (records/s) over the last 100000.
double fillStore(const std::string& dataDir, int64_t total, int64_t firstKey) {
  Config cfg;
  cfg.DB = dataDir + "/morvelin.db";
  auto store = Store::Open(cfg);
  if (!store.ok()) {
    std::fprintf(stderr, "can't open the store: %s\n", store.error().c_str());
    std::exit(1);
  }
  constexpr int64_t kChunk = 100000;
  double rate = 0;
  for (int64_t done = 0; done < total; done += kChunk) {
    const auto records = makeRecords(firstKey + done, kChunk, unixNow() - 3600);
    const auto start = Clock::now();
    for (size_t i = 0; i < records.size(); i += 400) {
      (*store)->PutBatch(std::span(records).subspan(i, std::min<size_t>(400, records.size() - i)));
    }
    rate = kChunk / seconds(Clock::now() - start);
  }
  return rate;
}

int freePort() {
  net::io_context io;
  tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// What counting for /metrics adds to each record, measured in this process:
// the worst case of the store writer taking batches of one record (one
// result, one batch size, one commit time with its two clock reads) while a
// worker counts a refusal or a replayed record on the same counters, against
// the ingest time per record just measured on the real host.
void metricsCost(double ingestRate) {
  RelayMetrics metrics;
  constexpr int64_t kRounds = 5'000'000;
  const auto start = Clock::now();
  std::thread worker([&] {
    for (int64_t i = 0; i < kRounds; ++i) {
      metrics.Count(RelayMetrics::Result::Invalid);
      metrics.CountReplayed(false);
    }
  });
  for (int64_t i = 0; i < kRounds; ++i) {
    const auto began = Clock::now();
    metrics.CountBatch(1);
    metrics.CountCommit(Clock::now() - began);
    metrics.Count(RelayMetrics::Result::Accepted);
  }
  worker.join();
  const double perRecord = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  const double ingestPerRecord = 1e9 / ingestRate;
  std::printf("metrics: counting costs %.1f ns per record; ingest takes %.0f ns per record; "
              "ratio %.5f (goal < 0.01)\n",
              perRecord, ingestPerRecord, perRecord / ingestPerRecord);
}

}  // namespace
}  // namespace morvelin

int main(int argc, char** argv) {
  using namespace morvelin;
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool million = mode == "--million";
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/relay-bench-XXXXXX";
  const std::string dataDir = mkdtemp(tmpl);
  // Declared before every Host, so it runs after each host has stopped,
  // also when a single phase returns early.
  struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit() { std::filesystem::remove_all(dir); }
  } removeOnExit{dataDir};
  std::printf("preparing 100000 records...\n");
  const auto records = makeRecords(0, 100000, unixNow() - 60);
  net::io_context io(1);
  {
    Host host(dataDir, freePort());
    // Single phases, for profiling.
    if (mode == "--fan-out") {
      fanOut(io, host.port(), 1000, 300, 200000);
      return 0;
    }
    if (mode == "--ingest" || mode == "--metrics") {
      const double rate = ingest(io, host.port(), records, 400);
      std::printf("ingest (fresh store): %.0f records/s\n", rate);
      if (mode == "--metrics") metricsCost(rate);
      return 0;
    }

    const int64_t before = rssKiB(host.pid());
    {
      auto idle = connectMany(io, host.port(), 5000);
      std::this_thread::sleep_for(1s);
      const int64_t after = rssKiB(host.pid());
      std::printf("connections: %zu held, RSS %lld -> %lld KiB, %.1f KiB each (goal <= 16)\n",
                  idle.size(), static_cast<long long>(before), static_cast<long long>(after),
                  (after - before) / 5000.0);
    }

    const double fresh = ingest(io, host.port(), records, 400);
    std::printf("ingest (fresh store): %.0f records/s (goal 12000)\n", fresh);
    metricsCost(fresh);

    auto reader = connectMany(io, host.port(), 1);
    int64_t received = 0;
    std::vector<net::awaitable<void>> tasks;
    tasks.push_back(replayAll(*reader[0], received));
    const auto start = Clock::now();
    runAll(io, std::move(tasks));
    std::printf("replay: %lld records at %.0f records/s (goal 200000)\n",
                static_cast<long long>(received), received / seconds(Clock::now() - start));

    fanOut(io, host.port(), 1000, 1000, 200000);
  }

  if (million) {
    std::printf("filling the store to 1000000 records...\n");
    const double putRate = fillStore(dataDir, 900000, 1'000'000);
    Host host(dataDir, freePort());
    const auto more = makeRecords(300000, 100000, unixNow() - 60);
    const double big = ingest(io, host.port(), more, 400);
    std::printf("ingest (1000000 records): %.0f records/s; Store::PutBatch %.0f records/s; "
                "ratio %.2f (goal 0.9)\n",
                big, putRate, big / putRate);
  }
}
