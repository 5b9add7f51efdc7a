// Catch-up: a new host copies a whole party's record from one peer over
// loopback. The peer's store is filled directly, then a fresh host with the
// peer as its only configured peer is started and timed until its record
// count equals the peer's; the CPU both hosts spent meanwhile is reported
// per record copied. Last, in the same run, the peer's records are written
// into a fresh store through Store::PutBatch alone (no network, no
// signature checks, no write rules; in the order and chunks a peer sends
// them), and each copy's time is printed as a ratio to that: the store's
// own writing is the floor under any catch-up.
//
// Live: four peers take the same stream of new records from a publisher;
// one host copies them from the first peer alone, another from all four at
// once, and the CPU each spends per record it stores is compared.
//
//   build/catchup_bench [records] [other host program]          (default 1000000)
//   build/catchup_bench --live [records] [other host program]   (default 20000)
//
// With another host program (say a build of an earlier commit) each
// measurement runs once with it and once with this build's, one after the
// other in the same run, and the ratios between the two are printed.
// CATCHUP_STORE=<folder> keeps the filled peer's store there and reuses it
// while it holds the same number of records, as filling takes longer than
// the copy.
//
// The mix: the party configuration and the owner's stamping key;
// registrations of members by the owner, each member's own record and many
// records of the open categories; a voting key per member with its stamp
// and ballots (a ballot that arrives before its stamp is held back and
// offered again at the end of the pass); join requests from keys that were
// never approved.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <sqlite3.h>

#include "net/http_client.h"
#include "support/stamp_signer.h"
#include "store/store.h"
#include "support/ws_load.h"

namespace morvelin {
namespace {

using Clock = std::chrono::steady_clock;
using bench::keyFor;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

const Key& owner() {
  static const Key key = keyFor(999999999);
  return key;
}

Event record(const Key& key, const std::string& d, int64_t at, std::string content = "{}") {
  return key.SignAt(at, kRecordKind, {{"d", d}, {"c", d.substr(0, d.find('/'))}}, std::move(content));
}

const testing::StampSigner& registrar() {
  static const testing::StampSigner signer(owner(), "2027Q1", "grid-2027Q1-north");
  return signer;
}

// Record `i` of the mix: per member 20 records (registration, own record,
// 10 chain entries, the stamp of the member's voting key and 5 ballots, 2
// join requests of strangers).
Event mixed(int64_t i, int64_t at) {
  const int64_t member = i / 20, slot = i % 20;
  const Key key = keyFor(member);
  if (slot == 0) return record(owner(), "reg/" + key.Pub(), at - 100, R"({"ok":true})");
  if (slot == 1) return record(key, "members/" + key.Pub(), at);
  if (slot < 12) return record(key, "chain/" + key.Pub().substr(0, 16) + "/" + std::to_string(slot), at);
  const Key voter = keyFor(200000000 + member);
  if (slot == 12) {
    return record(voter, "stamps/" + voter.Pub(), at, registrar().stampContent(voter.Pub()));
  }
  if (slot < 18) return record(voter, "ballots/" + voter.Pub() + "_" + std::to_string(slot), at);
  const Key stranger = keyFor(100000000 + i);
  return record(stranger, "join/" + stranger.Pub(), at);
}

// Signs records [first, first+n) on both cores.
std::vector<Event> makeRecords(int64_t first, int64_t n, int64_t at) {
  std::vector<Event> out(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = t; i < n; i += 2) out[i] = mixed(first + i, at - (first + i) % 3600);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// Fills the peer's store; returns Store::PutBatch's rate in records/s.
double fill(const std::string& db, int64_t total) {
  Config cfg;
  cfg.DB = db;
  cfg.Owners = {owner().Pub()};
  auto store = Store::Open(cfg);
  if (!store.ok()) {
    std::fprintf(stderr, "can't open the store: %s\n", store.error().c_str());
    std::exit(1);
  }
  (*store)->PutBatch(std::vector<Event>{
      record(owner(), "party/config", unixNow() - 86400, R"({"memberCap":10000000})"),
      registrar().keyRecord(unixNow() - 86400)});
  constexpr int64_t kChunk = 100000;
  Clock::duration putting{};
  for (int64_t done = 0; done < total; done += kChunk) {
    const auto records = makeRecords(done, std::min(kChunk, total - done), unixNow() - 7200);
    const auto start = Clock::now();
    for (size_t i = 0; i < records.size(); i += 400) {
      (*store)->PutBatch(std::span(records).subspan(i, std::min<size_t>(400, records.size() - i)));
    }
    putting += Clock::now() - start;
    std::printf("  %lld records stored\r", static_cast<long long>(done + records.size()));
    std::fflush(stdout);
  }
  std::printf("\n");
  return total / seconds(putting);
}

// The value of one unlabelled line of /metrics, or -1.
int64_t metricOf(const HttpClient& client, const std::string& url, const std::string& name) {
  auto res = client.Get(url + "metrics");
  if (!res) return -1;
  const std::string line = "\n" + name + " ";
  const auto at = res->body.find(line);
  return at == std::string::npos ? -1 : std::atoll(res->body.c_str() + at + line.size());
}

// The largest row number of the host's record table, read from its file:
// a hint of its progress that costs the host nothing, where its record
// count is the fingerprint's, which lags the writes by one computation.
int64_t rowsOf(const std::string& db) {
  sqlite3* conn = nullptr;
  int64_t rows = -1;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "select max(rowid) from ev", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return rows;
}

// Waits until the host at `url`, whose store is `db`, holds `want`
// records; false after `limit`. Its own count is asked only once its table
// has had that many rows.
bool awaitCount(const bench::HostProcess& host, const std::string& db,
                int64_t want, Clock::duration limit, bool progress) {
  const auto start = Clock::now();
  auto lastReport = start;
  for (;;) {
    const int64_t rows = rowsOf(db);
    if (rows >= want && host.records() >= want) return true;
    if (Clock::now() - start > limit) return false;
    if (progress && Clock::now() - lastReport > std::chrono::seconds(10)) {
      lastReport = Clock::now();
      std::printf("  about %lld of %lld after %.0f s\n", static_cast<long long>(rows),
                  static_cast<long long>(want), seconds(Clock::now() - start));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The folder holding the filled peer's store: kept from an earlier run in
// CATCHUP_STORE, or filled now (there, or in `scratch`).
std::string filledStore(const std::string& scratch, int64_t total) {
  namespace fs = std::filesystem;
  const char* keep = std::getenv("CATCHUP_STORE");
  const fs::path dir = keep && *keep ? fs::path(keep) / std::to_string(total) : fs::path(scratch) / "filled";
  if (fs::exists(dir / "filled")) {
    std::printf("the peer's %lld records kept in %s\n", static_cast<long long>(total), dir.c_str());
    return dir;
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("filling the peer with %lld records...\n", static_cast<long long>(total));
  const double rate = fill((dir / "morvelin.db").string(), total);
  std::printf("Store::PutBatch %.0f records/s\n", rate);
  std::ofstream(dir / "filled") << rate << "\n";
  return dir;
}

// Writes the records of the filled store in `filled` into a fresh store in
// `dir` through Store::PutBatch, newest first in chunks of 256 as a peer's
// copying session hands them over; returns the seconds PutBatch took. The
// CPU it reports is the store's: PutBatch's on this thread and all its own
// threads' (copying the log back, the fingerprint), without reading and
// parsing the records.
double storeAlone(const std::string& dir, const std::string& filled) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  Config cfg;
  cfg.DB = dir + "/morvelin.db";
  cfg.Owners = {owner().Pub()};
  auto store = Store::Open(cfg);
  if (!store.ok()) {
    std::fprintf(stderr, "can't open the store: %s\n", store.error().c_str());
    std::exit(1);
  }
  sqlite3* source = nullptr;
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_open_v2((filled + "/morvelin.db").c_str(), &source, SQLITE_OPEN_READONLY, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(source, "select json from ev order by created_at desc, id desc", -1, &rows,
                         nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "can't read the filled store: %s\n", sqlite3_errmsg(source));
    std::exit(1);
  }
  constexpr size_t kChunk = 256;
  std::vector<Event> chunk;
  Clock::duration putting{};
  int64_t stored = 0;
  double putCpu = 0;
  const double processBefore = bench::ownCpuSeconds(RUSAGE_SELF);
  const double threadBefore = bench::ownCpuSeconds(RUSAGE_THREAD);
  const auto put = [&] {
    const auto start = Clock::now();
    const double cpuStart = bench::ownCpuSeconds(RUSAGE_THREAD);
    const Store::BatchResult result = (*store)->PutBatch(chunk);
    putCpu += bench::ownCpuSeconds(RUSAGE_THREAD) - cpuStart;
    putting += Clock::now() - start;
    stored += std::count(result.records.begin(), result.records.end(), Store::PutResult::Stored);
    chunk.clear();
  };
  while (sqlite3_step(rows) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
    auto record = ParseEvent(std::string_view(text, sqlite3_column_bytes(rows, 0)));
    if (!record) continue;
    chunk.push_back(std::move(*record));
    if (chunk.size() == kChunk) put();
  }
  if (!chunk.empty()) put();
  const double storeThreads =
      (bench::ownCpuSeconds(RUSAGE_SELF) - processBefore) - (bench::ownCpuSeconds(RUSAGE_THREAD) - threadBefore);
  sqlite3_finalize(rows);
  sqlite3_close(source);
  const double took = seconds(putting);
  stored = std::max<int64_t>(stored, 1);
  std::printf("the store alone: %lld records through Store::PutBatch in %.1f s, %.0f records/s; "
              "CPU per record %.1f us (PutBatch %.1f, the store's threads %.1f)\n",
              static_cast<long long>(stored), took, stored / took,
              1e6 * (putCpu + storeThreads) / stored, 1e6 * putCpu / stored, 1e6 * storeThreads / stored);
  return took;
}

struct CopyRun {
  double seconds = 0;
  int64_t copied = 0;
  double freshCpu = 0, peerCpu = 0;
};

// One catch-up of the records in `filled` with both hosts running `program`.
CopyRun catchUp(const std::string& dir, const std::string& filled, const char* program) {
  namespace fs = std::filesystem;
  fs::create_directories(dir + "/peer");
  for (const auto& entry : fs::directory_iterator(filled)) {
    if (entry.path().filename().string().starts_with("morvelin.db")) {
      const std::string copy = dir + "/peer/" + entry.path().filename().string();
      fs::copy_file(entry.path(), copy);
      // On disk before the clock starts: the kernel writing a gigabyte of
      // copy back meanwhile would slow whichever program is measured
      // first.
      if (const int fd = ::open(copy.c_str(), O_RDONLY); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
  bench::HostProcess peer(dir + "/peer", bench::freePort(), 1, {}, program);
  const int64_t want = peer.records();
  const double peerBefore = peer.cpuSeconds();
  const auto start = Clock::now();
  bench::HostProcess fresh(dir + "/fresh", bench::freePort(), 2, {"PEERS=" + peer.url()}, program);
  awaitCount(fresh, dir + "/fresh/morvelin.db", want, std::chrono::minutes(20), true);
  CopyRun run;
  run.seconds = seconds(Clock::now() - start);
  run.copied = fresh.records();
  run.freshCpu = fresh.cpuSeconds();
  run.peerCpu = peer.cpuSeconds() - peerBefore;
  std::printf("%s: %lld of %lld records in %.1f s (goal <= 75 s for 1000000), %.0f records/s; "
              "CPU per record: copying host %.1f us, peer %.1f us\n",
              program, static_cast<long long>(run.copied), static_cast<long long>(want), run.seconds,
              run.copied / run.seconds, 1e6 * run.freshCpu / run.copied, 1e6 * run.peerCpu / run.copied);
  return run;
}

struct LiveRun {
  double onePeerCpu = 0, fourPeersCpu = 0;  // per record stored, s
};

// Four peers take the same `total` new records; one host copies them from
// the first peer, another from all four.
LiveRun live(const std::string& dir, int64_t total, const char* program) {
  std::vector<std::unique_ptr<bench::HostProcess>> peers;
  std::string all;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<bench::HostProcess>(dir + "/peer" + std::to_string(i),
                                                         bench::freePort(), 10 + i,
                                                         std::vector<std::string>{}, program));
    all += (i ? "," : "") + peers.back()->url();
  }
  bench::HostProcess one(dir + "/one", bench::freePort(), 20, {"PEERS=" + peers[0]->url()}, program);
  bench::HostProcess four(dir + "/four", bench::freePort(), 21, {"PEERS=" + all}, program);
  const HttpClient client;
  // Both copy every peer's stream before anything is published.
  for (const auto& [host, synced] : {std::pair{&one, 1}, std::pair{&four, 4}}) {
    while (metricOf(client, host->http(), "morvelin_peers_synced") < synced) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const auto records = bench::makeRecords(0, total, unixNow());
  std::vector<std::string> messages;
  for (const Event& e : records) messages.push_back(bench::eventMessage(e));
  const int64_t oneBefore = one.records(), fourBefore = four.records();
  const double oneCpu = one.cpuSeconds(), fourCpu = four.cpuSeconds();
  {
    // Each connection publishes within its allowance's burst.
    constexpr size_t kPerConnection = 250;
    const int connections = static_cast<int>((messages.size() + kPerConnection - 1) / kPerConnection);
    bench::net::io_context io;
    std::vector<std::unique_ptr<bench::WS>> conns;
    std::atomic<int64_t> acked{0};
    std::vector<bench::net::awaitable<void>> tasks;
    for (const auto& peer : peers) {
      for (auto& conn : bench::connectMany(io, peer->port(), connections)) {
        const size_t first = tasks.size() % connections * kPerConnection;
        conns.push_back(std::move(conn));
        tasks.push_back(bench::publish(
            *conns.back(),
            std::span(messages).subspan(first, std::min(kPerConnection, messages.size() - first)),
            acked));
      }
    }
    bench::runAll(io, std::move(tasks));
    if (acked != 4 * total) {
      std::printf("  only %lld of %lld accepted\n", static_cast<long long>(acked.load()),
                  static_cast<long long>(4 * total));
    }
  }
  awaitCount(one, dir + "/one/morvelin.db", oneBefore + total, std::chrono::minutes(5),
             false);
  awaitCount(four, dir + "/four/morvelin.db", fourBefore + total,
             std::chrono::minutes(5), false);
  const int64_t oneStored = one.records() - oneBefore;
  const int64_t fourStored = four.records() - fourBefore;
  LiveRun run;
  run.onePeerCpu = (one.cpuSeconds() - oneCpu) / std::max<int64_t>(oneStored, 1);
  run.fourPeersCpu = (four.cpuSeconds() - fourCpu) / std::max<int64_t>(fourStored, 1);
  std::printf("%s: CPU per record stored: from 1 peer %.1f us (%lld stored), from 4 peers %.1f us "
              "(%lld stored); ratio %.2f (goal <= 1.3)\n",
              program, 1e6 * run.onePeerCpu, static_cast<long long>(oneStored), 1e6 * run.fourPeersCpu,
              static_cast<long long>(fourStored), run.fourPeersCpu / run.onePeerCpu);
  return run;
}

}  // namespace
}  // namespace morvelin

int main(int argc, char** argv) {
  using namespace morvelin;
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool liveMode = !args.empty() && args.front() == "--live";
  if (liveMode) args.erase(args.begin());
  const int64_t total = !args.empty() ? std::atoll(args[0].c_str()) : liveMode ? 20000 : 1000000;
  std::vector<const char*> programs;
  if (args.size() > 1) programs.push_back(args[1].c_str());
  programs.push_back(bench::hostBinary());
  // Before every host, so that it goes after each has stopped.
  const bench::ScratchDir scratch("catchup-bench");

  if (liveMode) {
    std::vector<LiveRun> runs;
    for (size_t i = 0; i < programs.size(); ++i) {
      runs.push_back(live(scratch.path() + "/run" + std::to_string(i), total, programs[i]));
    }
    if (runs.size() == 2) {
      std::printf("this build / other: CPU per record from 1 peer %.2f, from 4 peers %.2f\n",
                  runs[1].onePeerCpu / runs[0].onePeerCpu, runs[1].fourPeersCpu / runs[0].fourPeersCpu);
    }
    return 0;
  }
  const std::string filled = filledStore(scratch.path(), total);
  std::vector<CopyRun> runs;
  for (size_t i = 0; i < programs.size(); ++i) {
    runs.push_back(catchUp(scratch.path() + "/run" + std::to_string(i), filled, programs[i]));
  }
  // The copies' writes reach the disk first, as they would slow the store.
  ::sync();
  const double alone = storeAlone(scratch.path() + "/alone", filled);
  for (size_t i = 0; i < programs.size(); ++i) {
    std::printf("%s: catch-up / the store alone: time %.2f\n", programs[i], runs[i].seconds / alone);
  }
  if (runs.size() == 2) {
    std::printf("this build / other: time %.2f, CPU per record of the copying host %.2f, of the "
                "peer %.2f\n",
                runs[1].seconds / runs[0].seconds,
                (runs[1].freshCpu / runs[1].copied) / (runs[0].freshCpu / runs[0].copied),
                (runs[1].peerCpu / runs[1].copied) / (runs[0].peerCpu / runs[0].copied));
  }
}
