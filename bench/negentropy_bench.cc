// Set reconciliation at 1,000,000 records, in process: loading the store's
// ordered index at open; a NEG-OPEN over the whole store as the relay
// answers it (the responder's first answer to an initiator's first
// message); and one whole reconciliation between two sets of the same
// 1,000,000 items plus 10 that only the responder has, counting round
// trips and bytes both ways, and checking that exactly the 10 are found;
// the same between two sets of 100,000 that differ by 5,000 each way; and
// the costliest message to answer.
//
//   cmake --build build -j2 --target negentropy_bench
//   build/negentropy_bench --benchmark_filter='Reconcile'  # the two reconciliations
//
// The store file holds rows with only their keys and a short text; it is
// built once into /tmp/morvelin-bench and reused.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "relay/neg_sessions.h"
#include "relay/negentropy.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;

constexpr size_t kItems = 1'000'000;
constexpr size_t kOnlyOneSide = 10;
const fs::path kBenchDir = "/tmp/morvelin-bench";

// Items spread over a year, as a host's records are.
std::vector<Item> randomItems(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Item> items(n);
  for (Item& item : items) {
    item.created_at = recordStart + rng() % (365 * 86400);
    for (auto& byte : item.id) byte = static_cast<uint8_t>(rng());
  }
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// A store file of `n` rows, built once: rows first, then the store's own
// schema builds the indexes.
fs::path storeFile(size_t n) {
  const fs::path path = kBenchDir / ("keys-" + std::to_string(n) + ".db");
  if (fs::exists(path)) return path;
  std::fprintf(stderr, "building %s (once)...\n", path.c_str());
  fs::create_directories(kBenchDir);
  const fs::path tmp = path.string() + ".tmp";
  fs::remove(tmp);
  sqlite3* db = nullptr;
  check(sqlite3_open(tmp.c_str(), &db), db, "open");
  check(sqlite3_exec(db,
                     "create table ev (id text primary key, pubkey text, created_at int, d text, "
                     "c text, ms int, json text); begin",
                     nullptr, nullptr, nullptr),
        db, "table");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "insert into ev values (?,?,?,?,?,0,'{}')", -1, &insert, nullptr),
        db, "prepare");
  for (const Item& item : randomItems(n, 1)) {
    const std::string id = item.IdHex();
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, static_cast<int64_t>(item.created_at));
    sqlite3_bind_text(insert, 4, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "members", -1, SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  Config cfg;
  cfg.DB = tmp;
  if (!Store::Open(cfg).ok()) std::exit(1);
  fs::rename(tmp, path);
  return path;
}

void BM_IndexLoad(benchmark::State& state) {
  const fs::path path = storeFile(static_cast<size_t>(state.range(0)));
  auto conn = Conn::Open(path);
  if (!conn) return state.SkipWithError(conn.error().c_str());
  for (auto _ : state) {
    ItemIndex index;
    if (auto err = loadItems(**conn, index)) return state.SkipWithError(err->message.c_str());
    benchmark::DoNotOptimize(index.Size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IndexLoad)->Arg(100'000)->Arg(kItems)->Unit(benchmark::kMillisecond)->Iterations(3);

// NEG-OPEN with the filter {} as a connection's sessions answer it, from a
// client holding the same records but one.
void BM_SessionOpen(benchmark::State& state) {
  Config cfg;
  cfg.DB = storeFile(kItems);
  auto store = Store::Open(cfg);
  if (!store) return state.SkipWithError(store.error().c_str());
  std::vector<Item> theirs = randomItems(kItems, 1);
  theirs.erase(theirs.begin() + kItems / 2);
  const std::string first =
      negentropy::ToHex(negentropy::Initiate(ItemBlocks::FromSorted(theirs)));
  NegBudget budget;
  const boost::json::array open{"NEG-OPEN", "s", boost::json::object{}, first};
  benchmark::IterationCount answered = 0;
  for (auto _ : state) {
    // A connection of its own each time: one opens only so many.
    state.PauseTiming();
    auto sessions = std::make_unique<NegSessions>(**store, budget, "");
    state.ResumeTiming();
    const auto reply = sessions->Handle("NEG-OPEN", open, std::chrono::steady_clock::now(), false);
    answered += reply.size() == 1 && reply[0].starts_with("[\"NEG-MSG\"");
    state.PauseTiming();
    sessions.reset();
    state.ResumeTiming();
  }
  if (answered != state.iterations()) state.SkipWithError("no NEG-MSG");
}
BENCHMARK(BM_SessionOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

// One whole reconciliation of `client` against `responder`: what the
// client learned, the round trips and the bytes both ways; an error text
// when a message didn't read.
struct Run {
  std::vector<std::string> have, need;
  size_t rounds = 0, bytes = 0;
};
Expected<Run> reconcile(const ItemBlocks& client, const ItemBlocks& responder) {
  Run run;
  std::optional<std::string> message = negentropy::Initiate(client);
  while (message) {
    ++run.rounds;
    auto reply = negentropy::Respond(responder, *message);
    if (!reply) return Error{reply.error()};
    run.bytes += message->size() + reply->size();
    auto next = negentropy::Reconcile(client, *reply, run.have, run.need);
    if (!next) return Error{next.error()};
    message = std::move(*next);
  }
  return run;
}

// True when `learned` holds exactly `expected`, each once.
bool exactly(const std::vector<std::string>& learned, const std::set<std::string>& expected) {
  return learned.size() == expected.size() &&
         std::set<std::string>(learned.begin(), learned.end()) == expected;
}

// Reconciles `client` with `responder` once an iteration, checking that
// the client learns exactly `have` and `need`.
void reconcileEach(benchmark::State& state, const ItemBlocks& client, const ItemBlocks& responder,
                   const std::set<std::string>& have, const std::set<std::string>& need) {
  Run run;
  for (auto _ : state) {
    Expected<Run> done = reconcile(client, responder);
    if (!done) return state.SkipWithError(done.error().c_str());
    run = std::move(*done);
    if (!exactly(run.have, have) || !exactly(run.need, need)) {
      return state.SkipWithError("not exactly the difference, or an id twice");
    }
  }
  state.counters["round_trips"] = static_cast<double>(run.rounds);
  state.counters["bytes_both_ways"] = static_cast<double>(run.bytes);
}

void BM_Reconcile(benchmark::State& state) {
  const std::vector<Item> common = randomItems(kItems, 2);
  std::vector<Item> server = common;
  std::set<std::string> only;
  for (const Item& extra : randomItems(kOnlyOneSide, 3)) {
    server.push_back(extra);
    only.insert(extra.IdHex());
  }
  std::sort(server.begin(), server.end());
  reconcileEach(state, ItemBlocks::FromSorted(common), ItemBlocks::FromSorted(server), {}, only);
}
BENCHMARK(BM_Reconcile)->Unit(benchmark::kMillisecond)->Iterations(10);

// Two honest hosts that drifted apart: 100,000 records each, 5,000 of them
// held by one side only each way. Every message fills its frame for most
// of the run; each id must be learned once.
void BM_ReconcileAWideDifference(benchmark::State& state) {
  const std::vector<Item> all = randomItems(105'000, 4);
  std::vector<Item> mine, theirs;
  std::set<std::string> have, need;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % 21 == 0) {
      theirs.push_back(all[i]);
      need.insert(all[i].IdHex());
    } else if (i % 21 == 10) {
      mine.push_back(all[i]);
      have.insert(all[i].IdHex());
    } else {
      mine.push_back(all[i]);
      theirs.push_back(all[i]);
    }
  }
  reconcileEach(state, ItemBlocks::FromSorted(mine), ItemBlocks::FromSorted(theirs), have, need);
}
BENCHMARK(BM_ReconcileAWideDifference)->Unit(benchmark::kMillisecond)->Iterations(3);

// The longest a responder's answer to one message takes, and so about the
// longest that the store's writer waits for the index: a full frame of
// fingerprints that all match, over ranges that together span the whole
// set, each to be compared and none answered.
void BM_RespondToAFullFrameOfMatches(benchmark::State& state) {
  const std::vector<Item> items = randomItems(kItems, 2);
  const ItemBlocks responder = ItemBlocks::FromSorted(items);
  std::string message(1, static_cast<char>(negentropy::kVersion));
  const size_t ranges = negentropy::kFrameLimit / 21;  // bound 3-4, mode 1, fingerprint 16
  uint64_t last = 0;
  size_t begin = 0;
  for (size_t r = 1; r < ranges; ++r) {
    const uint64_t time = items[r * items.size() / ranges].created_at;
    if (time == last) continue;
    const size_t end = responder.LowerBound(Item{time, {}});
    negentropy::PutVarint(message, time - last + 1);
    negentropy::PutVarint(message, 0);
    negentropy::PutVarint(message, 1);
    const auto fp = negentropy::Fingerprint(responder, begin, end);
    message.append(reinterpret_cast<const char*>(fp.data()), fp.size());
    last = time;
    begin = end;
  }
  size_t answerBytes = 0;
  for (auto _ : state) {
    auto reply = negentropy::Respond(responder, message);
    if (!reply) return state.SkipWithError(reply.error().c_str());
    answerBytes = reply->size();
  }
  state.counters["message_bytes"] = static_cast<double>(message.size());
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}
BENCHMARK(BM_RespondToAFullFrameOfMatches)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace morvelin

BENCHMARK_MAIN();
