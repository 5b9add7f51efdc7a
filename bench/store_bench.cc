// The record store under load: writes into a store holding 1,000,000
// records (one at a time and in batches of 256), each beside a bare SQLite
// loop doing the same select-delete-insert work on the same file with the
// same connection settings; batched writes into a fresh store; a 100,000
// record query; and the fingerprint recomputation at 1,000,000 records.
//
// The filled file takes a while to build; it is kept in /tmp/morvelin-bench
// and copied for each run, so every run starts from the same 1,000,000.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store.h"
#include "store_internal.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFilled = 1000000;
constexpr size_t kBatch = 256;
constexpr size_t kRecordSize = 600;  // bytes of stored JSON per record
const fs::path kBenchDir = "/tmp/morvelin-bench";
const fs::path kFilledFile = kBenchDir / "filled-1000000.db";

std::string randomHex(std::mt19937_64& rng, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n, '0');
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 16 == 0) bits = rng();
    out[i] = kDigits[bits & 15];
    bits >>= 4;
  }
  return out;
}

// A record of the given category with random keys, padded so that its JSON
// form is about kRecordSize bytes. Records are not signed: the store checks
// no signature, the intake does.
Event makeRecord(std::mt19937_64& rng, const std::vector<std::string>& authors, std::string_view c,
                 int64_t createdAt) {
  Event e;
  e.ID = randomHex(rng, 64);
  e.PubKey = authors[rng() % authors.size()];
  e.CreatedAt = createdAt;
  e.Kind = kRecordKind;
  e.Tags = {{"d", std::string(c) + "/" + randomHex(rng, 32)}, {"c", std::string(c)}};
  e.Sig = randomHex(rng, 128);
  e.Content = c == "chain" ? R"({"votes":[1,2,3],"pad":""})" : "";
  size_t size = e.JSON().size();
  if (size < kRecordSize) e.Content.append(kRecordSize - size, 'x');
  return e;
}

std::vector<std::string> makeAuthors(std::mt19937_64& rng, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(randomHex(rng, 64));
  return out;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3* openBare(const fs::path& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db,
        "open");
  for (const char* const* pragma = kConnectionPragmas; *pragma != nullptr; ++pragma) {
    check(sqlite3_exec(db, *pragma, nullptr, nullptr, nullptr), db, *pragma);
  }
  return db;
}

// Rows go in before the indexes, which are then built by sorting: much
// faster than keeping random-key indexes up to date row by row.
void buildFilledFile() {
  std::fprintf(stderr, "building %s (once)...\n", kFilledFile.c_str());
  fs::create_directories(kBenchDir);
  const fs::path tmp = kFilledFile.string() + ".tmp";
  fs::remove(tmp);
  sqlite3* db = openBare(tmp);
  check(sqlite3_exec(db,
                     "create table ev (id text primary key, pubkey text, created_at int, d text, "
                     "c text, ms int, json text)",
                     nullptr, nullptr, nullptr),
        db, "table");
  std::mt19937_64 rng(1);
  const auto authors = makeAuthors(rng, 20000);
  static constexpr std::string_view kCategories[] = {"members",  "turnout",   "items", "ballots",
                                                     "stampreq", "chainlock", "hosts"};
  const int64_t now = std::time(nullptr);
  check(sqlite3_exec(db, "begin", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "insert into ev values (?,?,?,?,?,?,?)", -1, &insert, nullptr), db,
        "prepare");
  for (int64_t i = 0; i < kFilled; ++i) {
    std::string_view c = i % 100 == 0 ? "chain" : kCategories[rng() % std::size(kCategories)];
    Event e = makeRecord(rng, authors, c,
                         recordStart + static_cast<int64_t>(rng() % (now - recordStart)));
    std::string json = e.JSON();
    sqlite3_bind_text(insert, 1, e.ID.data(), e.ID.size(), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, e.PubKey.data(), e.PubKey.size(), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, e.CreatedAt);
    sqlite3_bind_text(insert, 4, e.Tags[0][1].data(), e.Tags[0][1].size(), SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, e.Tags[1][1].data(), e.Tags[1][1].size(), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 6, 0);
    sqlite3_bind_text(insert, 7, json.data(), json.size(), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  // Opening the store creates the indexes and the other tables.
  Config cfg;
  cfg.DB = tmp;
  if (!Store::Open(cfg).ok()) std::exit(1);
  db = openBare(tmp);
  check(sqlite3_exec(db, "pragma wal_checkpoint(truncate)", nullptr, nullptr, nullptr), db, "ckpt");
  sqlite3_close(db);
  fs::rename(tmp, kFilledFile);
}

// A private copy of the filled file for this run.
const fs::path& filledCopy() {
  static const fs::path copy = [] {
    if (!fs::exists(kFilledFile)) buildFilledFile();
    fs::path path = kBenchDir / ("run-" + std::to_string(getpid()) + ".db");
    fs::copy_file(kFilledFile, path, fs::copy_options::overwrite_existing);
    return path;
  }();
  return copy;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kBenchDir, ec)) {
      if (entry.path().filename().string().starts_with("run-")) fs::remove(entry.path(), ec);
    }
  }
} cleanup;

Config configFor(const fs::path& path) {
  Config cfg;
  cfg.DB = path;
  return cfg;
}

Store& filledStore() {
  static const Config cfg = configFor(filledCopy());
  static std::unique_ptr<Store> store = std::move(*Store::Open(cfg));
  return *store;
}

// New records that replace nothing: what a host mostly receives.
std::vector<Event> newRecords(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto authors = makeAuthors(rng, 5000);
  std::vector<Event> out;
  const int64_t now = std::time(nullptr);
  for (size_t i = 0; i < n; ++i) out.push_back(makeRecord(rng, authors, "chainlock", now));
  return out;
}

// Put's work in plain SQLite: look up the author's version, delete it,
// insert, one transaction per `perTransaction` records.
class BareLoop {
 public:
  explicit BareLoop(const fs::path& path) : db_(openBare(path)) {
    prepare("select json from ev where pubkey=? and d=?", &select_);
    prepare("delete from ev where pubkey=? and d=?", &delete_);
    prepare("insert into ev values (?,?,?,?,?,?,?)", &insert_);
  }
  ~BareLoop() {
    for (sqlite3_stmt* s : {select_, delete_, insert_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void write(std::span<const Event> events) {
    check(sqlite3_exec(db_, "begin immediate", nullptr, nullptr, nullptr), db_, "begin");
    for (const Event& e : events) {
      std::string json = e.JSON();
      const std::string& d = e.Tags[0][1];
      bindKey(select_, e, d);
      while (sqlite3_step(select_) == SQLITE_ROW)
        benchmark::DoNotOptimize(sqlite3_column_text(select_, 0));
      sqlite3_reset(select_);
      bindKey(delete_, e, d);
      check(sqlite3_step(delete_), db_, "delete");
      sqlite3_reset(delete_);
      sqlite3_bind_text(insert_, 1, e.ID.data(), e.ID.size(), SQLITE_STATIC);
      sqlite3_bind_text(insert_, 2, e.PubKey.data(), e.PubKey.size(), SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 3, e.CreatedAt);
      sqlite3_bind_text(insert_, 4, d.data(), d.size(), SQLITE_STATIC);
      sqlite3_bind_text(insert_, 5, e.Tags[1][1].data(), e.Tags[1][1].size(), SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 6, 0);
      sqlite3_bind_text(insert_, 7, json.data(), json.size(), SQLITE_STATIC);
      check(sqlite3_step(insert_), db_, "insert");
      sqlite3_reset(insert_);
    }
    check(sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr), db_, "commit");
  }

 private:
  void prepare(const char* sql, sqlite3_stmt** stmt) {
    check(sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr), db_, sql);
  }
  static void bindKey(sqlite3_stmt* stmt, const Event& e, const std::string& d) {
    sqlite3_bind_text(stmt, 1, e.PubKey.data(), e.PubKey.size(), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, d.data(), d.size(), SQLITE_STATIC);
  }

  sqlite3* db_;
  sqlite3_stmt *select_ = nullptr, *delete_ = nullptr, *insert_ = nullptr;
};

// Runs `write` on consecutive slices of `perIteration` new records.
template <class Write>
void runWrites(benchmark::State& state, size_t perIteration, uint64_t seed, Write write) {
  const auto events = newRecords(state.max_iterations * perIteration, seed);
  size_t next = 0;
  for (auto _ : state) {
    write(std::span<const Event>(events).subspan(next, perIteration));
    next += perIteration;
  }
  state.SetItemsProcessed(static_cast<int64_t>(next));
}

void BM_BareOneAt1M(benchmark::State& state) {
  BareLoop bare(filledCopy());
  runWrites(state, 1, 11, [&](auto events) { bare.write(events); });
}

void BM_PutOneAt1M(benchmark::State& state) {
  Store& store = filledStore();
  runWrites(state, 1, 12, [&](auto events) {
    if (!store.Put(events[0])) state.SkipWithError("not stored");
  });
}

void BM_BareBatchAt1M(benchmark::State& state) {
  BareLoop bare(filledCopy());
  runWrites(state, kBatch, 13, [&](auto events) { bare.write(events); });
}

void BM_PutBatchAt1M(benchmark::State& state) {
  Store& store = filledStore();
  runWrites(state, kBatch, 14,
            [&](auto events) { benchmark::DoNotOptimize(store.PutBatch(events)); });
}

fs::path freshFile(const char* name) {
  fs::path path = kBenchDir / ("run-" + std::to_string(getpid()) + "-" + name + ".db");
  fs::create_directories(kBenchDir);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  return path;
}

void BM_BareBatchFresh(benchmark::State& state) {
  const fs::path path = freshFile("bare");
  // The same schema as the store's.
  {
    const Config cfg = configFor(path);
    if (!Store::Open(cfg).ok()) state.SkipWithError("open");
  }
  BareLoop bare(path);
  runWrites(state, kBatch, 15, [&](auto events) { bare.write(events); });
}

void BM_PutBatchFresh(benchmark::State& state) {
  const Config cfg = configFor(freshFile("ours"));
  auto store = std::move(*Store::Open(cfg));
  runWrites(state, kBatch, 16,
            [&](auto events) { benchmark::DoNotOptimize(store->PutBatch(events)); });
}

void BM_Query100k(benchmark::State& state) {
  Store& store = filledStore();
  Filter filter;
  filter.Limit = 100000;
  int64_t rows = 0;
  for (auto _ : state) {
    auto err = store.Query(filter, [&](std::string_view json) {
      benchmark::DoNotOptimize(json.data());
      ++rows;
      return true;
    });
    if (err) state.SkipWithError(err->message.c_str());
  }
  state.SetItemsProcessed(rows);
}

// A freshly opened store has no fingerprint yet: its first call computes.
void BM_CheckpointAt1M(benchmark::State& state) {
  const Config cfg = configFor(filledCopy());
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::move(*Store::Open(cfg));
    state.ResumeTiming();
    Checkpoint ck = store->GetCheckpoint();
    benchmark::DoNotOptimize(ck);
    state.PauseTiming();
    state.counters["count"] = static_cast<double>(ck.Count);
    store.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BareOneAt1M)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PutOneAt1M)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareBatchAt1M)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutBatchAt1M)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareBatchFresh)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutBatchFresh)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Query100k)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckpointAt1M)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morvelin

BENCHMARK_MAIN();
