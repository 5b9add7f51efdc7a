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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "event/event.h"
#include "relay/metrics.h"
#include "relay/relay.h"
#include "store/store.h"
#include "support/host_process.h"
#include "support/ws_load.h"

namespace morvelin {
namespace {

using namespace bench;
using namespace std::chrono_literals;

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
    std::string m = eventMessage(stampedRecord(k));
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
  Deliveries f;
  const int64_t expected = static_cast<int64_t>(subscribers) * records;
  std::vector<int64_t> keys;
  for (int i = 0; i < records; ++i) keys.push_back(firstKey + i);
  tasks.clear();
  for (auto& s : subs) tasks.push_back(listen(*s, f, records));
  tasks.push_back(feed(pubs, keys, subs));
  const auto start = Clock::now();
  runAll(io, std::move(tasks));
  const double elapsed = seconds(Clock::now() - start) - 3.0;
  std::printf("fan-out: %lld of %lld delivered (%.1f%%; %d of %d subscribers got all), "
              "%.0f records/s published (goal 100), %.0f deliveries/s, latency p50 %.1f ms, "
              "p99 %.1f ms (goal < %d)\n",
              static_cast<long long>(f.delivered.load()), static_cast<long long>(expected),
              100.0 * f.delivered / expected, f.complete, subscribers, records / elapsed,
              f.delivered / elapsed, f.percentileMs(0.5), f.percentileMs(0.99),
              subscribers > 1000 ? 250 : 100);
}

// Fills the store directly to `total` records; returns the PutBatch rate
// (records/s) over the last 100000.
double fillStore(const std::string& dataDir, int64_t total, int64_t firstKey) {
  auto store = openStore(dataDir);
  constexpr int64_t kChunk = 100000;
  double rate = 0;
  for (int64_t done = 0; done < total; done += kChunk) {
    const auto records = makeRecords(firstKey + done, kChunk, unixNow() - 3600);
    const auto start = Clock::now();
    for (size_t i = 0; i < records.size(); i += 400) {
      store->PutBatch(std::span(records).subspan(i, std::min<size_t>(400, records.size() - i)));
    }
    rate = kChunk / seconds(Clock::now() - start);
  }
  return rate;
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
      metrics.CountReplayed(false, 1);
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
  using namespace morvelin::bench;
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool million = mode == "--million";
  prepareProcess();  // many sockets, and no SIGPIPE

  // Before every host, so that it goes after each has stopped.
  const bench::ScratchDir scratch("relay-bench");
  const std::string& dataDir = scratch.path();
  std::printf("preparing 100000 records...\n");
  const auto records = makeRecords(0, 100000, unixNow() - 60);
  net::io_context io(1);
  {
    HostProcess host(dataDir, freePort(), 7);
    // Single phases, for profiling.
    if (mode == "--fan-out") {
      const int subscribers = argc > 2 ? std::atoi(argv[2]) : 1000;
      fanOut(io, host.port(), subscribers, 300, 200000);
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
    HostProcess host(dataDir, freePort(), 7);
    const auto more = makeRecords(300000, 100000, unixNow() - 60);
    const double big = ingest(io, host.port(), more, 400);
    std::printf("ingest (1000000 records): %.0f records/s; Store::PutBatch %.0f records/s; "
                "ratio %.2f (goal 0.9)\n",
                big, putRate, big / putRate);
  }
}
