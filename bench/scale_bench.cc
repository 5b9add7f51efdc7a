// A host with many records: fills a store through Store::PutBatch to a
// reference size and to a large one (ten million by default), and measures
// at each, printing the large figures as ratios to the reference:
//   fill         the time signing and PutBatch take
//   fingerprint  the time and CPU of one computation, and the CPU it costs
//                under a steady 100 records/s (per minute), with the longest
//                wait of a reader asking for it every 2 s meanwhile
//   replay       the newest 100000 records to one client, records/s
//   lookups      p50/p99 of a REQ by id and of a REQ by #d, one at a time
//   ingest       200 connections x 100 new records through the relay, acks/s
//   memory       the host's resident memory once all that is done
//
// The records come in chunks of 50,000, each dated within an hour of its
// own and each hour after the last, so that the newest are the last written
// as in a store that has grown over the years.
//
//   scale_bench [--records N] [--reference N] [--steady-seconds S]
//
// SCALE_STORE=<folder> keeps each size's filled store in <folder>/<records>
// and measures a copy of it in later runs, since ten million records take
// most of an hour to fill.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "event/event.h"
#include "store/store.h"
#include "support/host_process.h"
#include "support/ws_load.h"

namespace morvelin {
namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr int64_t kReplayed = 100000;
constexpr int kLookups = 300;

// User plus system seconds of this process's threads named "fingerprint"
// (the store's own), at the kernel's 10-ms resolution.
double fingerprintThreadSeconds() {
  double total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm") >> std::ws, comm);
    if (comm != "fingerprint") continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t at = paren + 2;
    while (at < stat.size()) {
      const size_t end = stat.find(' ', at);
      fields.push_back(stat.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    // Fields 14 and 15 of the line; the list starts at field 3.
    if (fields.size() > 12) total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str()));
  }
  ::closedir(tasks);
  return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int64_t statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  }
  return 0;
}

struct Sample {
  std::vector<std::string> ids;
  std::vector<std::string> names;  // the `d` of the same records
};

struct Figures {
  double fillSeconds = 0;
  double fingerprintSeconds = 0, fingerprintCpu = 0;
  double steadyCpuPerMinute = 0, steadyLongestReadMs = 0;
  int steadyComputations = 0;
  double replayRate = 0;
  double idP50 = 0, idP99 = 0, dP50 = 0, dP99 = 0;
  double ingestRate = 0;
  double rssMiB = 0;
};

// Signs and stores `total` join records of distinct keys, a chunk at a
// time so that only one chunk is ever held; keeps a few ids and names. The
// last chunk's hour ends two hours ago.
void fill(Store& store, int64_t total, Sample& sample) {
  constexpr int64_t kChunk = 50000;
  const int64_t chunks = (total + kChunk - 1) / kChunk;
  const int64_t lastHourEnds = unixNow() - 7200;
  std::mt19937_64 pick(7);
  for (int64_t done = 0; done < total; done += kChunk) {
    const int64_t n = std::min(kChunk, total - done);
    const int64_t hoursBeforeLast = chunks - 1 - done / kChunk;
    const auto records = makeRecords(done, n, lastHourEnds - hoursBeforeLast * 3600);
    for (size_t i = 0; i < records.size(); i += 400) {
      store.PutBatch(std::span(records).subspan(i, std::min<size_t>(400, records.size() - i)));
    }
    for (int k = 0; k < 8; ++k) {
      const Event& e = records[pick() % records.size()];
      sample.ids.push_back(e.ID);
      sample.names.push_back(std::string(e.D()));
    }
    if ((done / kChunk) % 20 == 19) {
      std::printf("  %lld stored\n", static_cast<long long>(done + n));
      std::fflush(stdout);
    }
  }
}

// Fills a store of `records` records in `dataDir`, or copies the one kept
// in SCALE_STORE (filling that first when it isn't there yet), with the
// sample of ids and names kept beside it.
void fillOrCopy(const std::string& dataDir, int64_t records, Sample& sample, Figures& f) {
  namespace fs = std::filesystem;
  const char* keep = std::getenv("SCALE_STORE");
  const fs::path kept = keep && *keep ? fs::path(keep) / std::to_string(records) : fs::path();
  const fs::path filledIn = kept.empty() ? fs::path(dataDir) : kept;
  if (kept.empty() || !fs::exists(kept / "filled")) {
    if (!kept.empty()) fs::remove_all(kept);
    {
      auto store = openStore(filledIn.string());
      const auto start = Clock::now();
      fill(*store, records, sample);
      f.fillSeconds = seconds(Clock::now() - start);
    }
    std::printf("  fill: %.0f s (%.0f records/s, signing included)\n", f.fillSeconds,
                records / f.fillSeconds);
    if (kept.empty()) return;
    std::ofstream out(kept / "sample");
    for (size_t i = 0; i < sample.ids.size(); ++i) out << sample.ids[i] << ' ' << sample.names[i] << '\n';
    std::ofstream(kept / "filled") << f.fillSeconds << '\n';
  } else {
    std::ifstream in(kept / "sample");
    for (std::string id, name; in >> id >> name;) {
      sample.ids.push_back(id);
      sample.names.push_back(name);
    }
    std::ifstream(kept / "filled") >> f.fillSeconds;
    std::printf("  filled in an earlier run (%.0f s), kept in %s\n", f.fillSeconds, kept.c_str());
  }
  for (const auto& entry : fs::directory_iterator(kept)) {
    if (entry.path().filename().string().starts_with("morvelin.db")) {
      fs::copy_file(entry.path(), fs::path(dataDir) / entry.path().filename());
    }
  }
  // On disk before anything is measured, so that the kernel writing the
  // copy back doesn't share the measurements.
  ::sync();
}

// The first computation of a freshly opened store, then a steady 100
// records/s for `steadySeconds` with a reader every 2 s.
void fingerprint(Store& store, int64_t firstKey, int steadySeconds, Figures& f) {
  const double threadBefore = bench::ownCpuSeconds(RUSAGE_THREAD);
  const double ownBefore = fingerprintThreadSeconds();
  auto start = Clock::now();
  const Checkpoint first = store.GetCheckpoint();
  f.fingerprintSeconds = seconds(Clock::now() - start);
  f.fingerprintCpu =
      bench::ownCpuSeconds(RUSAGE_THREAD) - threadBefore + fingerprintThreadSeconds() - ownBefore;
  std::printf("  fingerprint of %lld records: %.2f s, %.2f s CPU\n",
              static_cast<long long>(first.Count), f.fingerprintSeconds, f.fingerprintCpu);

  const auto trickle = makeRecords(firstKey, 100LL * steadySeconds, unixNow() - 60);
  std::atomic<bool> done{false};
  double readerCpu = 0, longest = 0;
  int computations = 0;
  std::thread reader([&] {
    const double cpuBefore = bench::ownCpuSeconds(RUSAGE_THREAD);
    std::string last = first.Hash;
    while (!done) {
      const auto asked = Clock::now();
      const Checkpoint ck = store.GetCheckpoint();
      longest = std::max(longest, seconds(Clock::now() - asked));
      computations += ck.Hash != last;
      last = ck.Hash;
      std::this_thread::sleep_for(2s);
    }
    readerCpu = bench::ownCpuSeconds(RUSAGE_THREAD) - cpuBefore;
  });
  const double ownStart = fingerprintThreadSeconds();
  start = Clock::now();
  for (size_t i = 0; i < trickle.size(); i += 10) {
    store.PutBatch(std::span(trickle).subspan(i, 10));
    std::this_thread::sleep_until(start + (i / 10 + 1) * 100ms);
  }
  const double elapsed = seconds(Clock::now() - start);
  const double ownCpu = fingerprintThreadSeconds() - ownStart;
  done = true;
  reader.join();
  f.steadyCpuPerMinute = (ownCpu + readerCpu) * 60 / elapsed;
  f.steadyLongestReadMs = longest * 1e3;
  f.steadyComputations = computations;
  std::printf("  steady 100 records/s for %.0f s: fingerprint CPU %.2f s per minute (%.1f%% of "
              "a core), %d new values seen, longest read %.1f ms\n",
              elapsed, f.steadyCpuPerMinute, f.steadyCpuPerMinute / 60 * 100, computations,
              f.steadyLongestReadMs);
}

net::awaitable<void> replayNewest(WS& ws, int64_t& received) {
  const std::string req =
      R"(["REQ","all",{"#c":["join"],"limit":)" + std::to_string(kReplayed) + "}]";
  co_await ws.async_write(net::buffer(req), net::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, net::use_awaitable);
    const std::string_view text = textOf(buffer);
    if (text.starts_with("[\"EOSE\"")) co_return;
    received += text.starts_with("[\"EVENT\"");
    buffer.consume(buffer.size());
  }
}

// One REQ per filter, waiting for its EOSE each time; the round trips in ns.
net::awaitable<void> lookups(WS& ws, std::vector<std::string> filters, std::vector<int64_t>& took,
                             int64_t& found) {
  beast::flat_buffer buffer;
  for (const auto& filter : filters) {
    const std::string req = R"(["REQ","q",)" + filter + "]";
    const auto start = Clock::now();
    co_await ws.async_write(net::buffer(req), net::use_awaitable);
    for (;;) {
      co_await ws.async_read(buffer, net::use_awaitable);
      const std::string_view text = textOf(buffer);
      const bool eose = text.starts_with("[\"EOSE\"");
      found += text.starts_with("[\"EVENT\"");
      buffer.consume(buffer.size());
      if (eose) break;
    }
    took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
}

double percentileMs(std::vector<int64_t> ns, double p) {
  if (ns.empty()) return 0;
  const size_t at = static_cast<size_t>(p * (ns.size() - 1));
  std::nth_element(ns.begin(), ns.begin() + at, ns.end());
  return ns[at] / 1e6;
}

// Waits until the host has used less than 50 ms of CPU in half a second,
// at most a minute: a host just started computes its first fingerprint,
// which takes seconds at ten million records, and the measurements are of
// a host that has settled.
void waitUntilSettled(const HostProcess& host) {
  const auto until = Clock::now() + 60s;
  for (double before = host.cpuSeconds(); Clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    const double now = host.cpuSeconds();
    if (now - before < 0.05) return;
    before = now;
  }
}

void throughHost(const std::string& dataDir, const Sample& sample, int64_t firstKey, Figures& f) {
  HostProcess host(dataDir, freePort(), 7);
  waitUntilSettled(host);
  net::io_context io;
  {
    auto reader = connectMany(io, host.port(), 1);
    int64_t received = 0;
    std::vector<net::awaitable<void>> tasks;
    tasks.push_back(replayNewest(*reader[0], received));
    const auto start = Clock::now();
    runAll(io, std::move(tasks));
    f.replayRate = received / seconds(Clock::now() - start);
    std::printf("  replay: %lld records, %.0f records/s\n", static_cast<long long>(received),
                f.replayRate);
  }
  {
    auto conn = connectMany(io, host.port(), 1);
    std::mt19937_64 pick(11);
    std::vector<std::string> byId, byName;
    for (int i = 0; i < kLookups; ++i) {
      const size_t k = pick() % sample.ids.size();
      byId.push_back(R"({"ids":[")" + sample.ids[k] + "\"]}");
      byName.push_back(R"({"#d":[")" + sample.names[k] + "\"]}");
    }
    std::vector<int64_t> idTook, dTook;
    int64_t idFound = 0, dFound = 0;
    std::vector<net::awaitable<void>> tasks;
    tasks.push_back(lookups(*conn[0], byId, idTook, idFound));
    runAll(io, std::move(tasks));
    tasks.clear();
    tasks.push_back(lookups(*conn[0], byName, dTook, dFound));
    runAll(io, std::move(tasks));
    f.idP50 = percentileMs(idTook, 0.5), f.idP99 = percentileMs(idTook, 0.99);
    f.dP50 = percentileMs(dTook, 0.5), f.dP99 = percentileMs(dTook, 0.99);
    std::printf("  ids lookup: p50 %.2f ms, p99 %.2f ms (%lld of %d found); #d lookup: p50 %.2f ms, "
                "p99 %.2f ms (%lld found)\n",
                f.idP50, f.idP99, static_cast<long long>(idFound), kLookups, f.dP50, f.dP99,
                static_cast<long long>(dFound));
  }
  {
    constexpr int kConnections = 200, kEach = 100;
    const auto records = makeRecords(firstKey, kConnections * kEach, unixNow() - 30);
    f.ingestRate = ingest(io, host.port(), records, kConnections);
    std::printf("  ingest: %.0f records/s\n", f.ingestRate);
  }
  f.rssMiB = rssKiB(host.pid()) / 1024.0;
  // Pages of the database's memory map count as resident too, but are the
  // kernel's page cache and go under pressure; the heap does not.
  std::printf("  host resident memory: %.0f MiB, of which %.0f MiB anonymous\n", f.rssMiB,
              statusKiB(host.pid(), "RssAnon:") / 1024.0);
}

Figures measure(int64_t records, int steadySeconds) {
  std::printf("%lld records\n", static_cast<long long>(records));
  std::fflush(stdout);
  ScratchDir dir("morvelin-scale");
  Figures f;
  Sample sample;
  // Keys past the filled ones, apart for each use.
  const int64_t trickleKeys = records, ingestKeys = records + 1'000'000;
  fillOrCopy(dir.path(), records, sample, f);
  {
    // Reopened, so that the first reader meets a cold cache as a starting host does.
    auto store = openStore(dir.path());
    fingerprint(*store, trickleKeys, steadySeconds, f);
  }
  throughHost(dir.path(), sample, ingestKeys, f);
  std::fflush(stdout);
  return f;
}

}  // namespace
}  // namespace morvelin

int main(int argc, char** argv) {
  using namespace morvelin;
  int64_t records = 10'000'000, reference = 100'000;
  int steadySeconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int64_t value = std::atoll(argv[i + 1]);
    if (flag == "--records") records = value;
    else if (flag == "--reference") reference = value;
    else if (flag == "--steady-seconds") steadySeconds = static_cast<int>(value);
    else {
      std::fprintf(stderr, "usage: scale_bench [--records N] [--reference N] [--steady-seconds S]\n");
      return 2;
    }
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const Figures ref = measure(reference, steadySeconds);
  const Figures big = measure(records, steadySeconds);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("\n%lld records against %lld:\n", static_cast<long long>(records),
              static_cast<long long>(reference));
  std::printf("  ingest through the relay  %.2f x (goal >= 0.8)\n", ratio(big.ingestRate, ref.ingestRate));
  std::printf("  replay of the newest %lld  %.2f x (goal >= 0.8)\n", static_cast<long long>(kReplayed),
              ratio(big.replayRate, ref.replayRate));
  std::printf("  ids lookup p99   %.2f ms, %.2f x (goal < 5 ms)\n", big.idP99, ratio(big.idP99, ref.idP99));
  std::printf("  #d lookup p99    %.2f ms, %.2f x (goal < 5 ms)\n", big.dP99, ratio(big.dP99, ref.dP99));
  std::printf("  host resident memory  %.0f MiB, %.2f x (goal < 512 MiB)\n", big.rssMiB,
              ratio(big.rssMiB, ref.rssMiB));
  std::printf("  one fingerprint  %.2f s, %.2f s CPU; %.1f x and %.1f x\n", big.fingerprintSeconds,
              big.fingerprintCpu, ratio(big.fingerprintSeconds, ref.fingerprintSeconds),
              ratio(big.fingerprintCpu, ref.fingerprintCpu));
  std::printf("  fingerprint under 100 records/s  %.2f s CPU per minute (%.1f%% of a core; goal <= "
              "10%%), %.1f x; longest read %.1f ms\n",
              big.steadyCpuPerMinute, big.steadyCpuPerMinute / 60 * 100,
              ratio(big.steadyCpuPerMinute, ref.steadyCpuPerMinute), big.steadyLongestReadMs);
  std::printf("  fill  %.0f s\n", big.fillSeconds);
  return 0;
}
