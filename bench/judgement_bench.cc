// What a trust change costs the store writer: the records it touches are
// judged again and moved between the shown and the set-aside records inside
// the change's own transaction. In one store of N records (1,000,000 by
// default) by approved members:
//   - a revocation of a member who wrote 10,000 of them, then the approval
//     that brings them back;
//   - a configuration that drops a registrar who approved 1,000 members
//     with 10 records each, then one that lists the registrar again;
//   - the one judgement of the whole store at the first opening of a file
//     written before records were set aside: time and memory.
// Each figure is printed beside the time the same store takes to write the
// same number of records through PutBatch in batches of 256, in this run.
//
// Usage: judgement_bench [records]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {
namespace {

using Clock = std::chrono::steady_clock;

std::string hexOf(std::mt19937_64& rng) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (char& ch : out) ch = kDigits[rng() & 15];
  return out;
}

// An unsigned record: the store checks no signature, the intake does.
Event makeRecord(std::mt19937_64& rng, const std::string& author, const std::string& d,
                 int64_t at, std::string content = R"({"text":"a member's note of some length"})") {
  Event e;
  e.ID = hexOf(rng);
  e.PubKey = author;
  e.CreatedAt = at;
  e.Kind = kRecordKind;
  e.Tags = {{"d", d}, {"c", d.substr(0, d.find('/'))}};
  e.Content = std::move(content);
  e.Sig = std::string(128, '0');
  return e;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory now, in KiB.
long rssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Writes `records` in batches of 256; seconds taken.
double writeAll(Store& store, const std::vector<Event>& records) {
  const auto start = Clock::now();
  for (size_t i = 0; i < records.size(); i += 256) {
    const size_t n = std::min<size_t>(256, records.size() - i);
    store.PutBatch(std::span<const Event>(records.data() + i, n));
  }
  return secondsSince(start);
}

int run(int64_t total) {
  std::mt19937_64 rng(7);
  const std::string dir = "/tmp/morvelin-judgement-bench";
  std::filesystem::remove_all(dir);
  Config cfg;
  cfg.DB = dir + "/morvelin.db";
  const std::string owner = hexOf(rng), registrar = hexOf(rng);
  cfg.Owners = {owner};
  auto opened = Store::Open(cfg);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  std::unique_ptr<Store> store = std::move(*opened);
  const int64_t t = recordStart + 1000;
  store->Put(makeRecord(rng, owner, "party/config", t,
                        R"({"registrars":[")" + registrar + R"("]})"));

  // 1,000 members approved by the owner and 1,000 by the registrar, 10
  // records each by the registrar's; the one member with 10,000; the rest
  // spread over the owner's members.
  std::vector<std::string> ownersMembers, registrarsMembers;
  std::vector<Event> records;
  for (int i = 0; i < 1000; ++i) {
    ownersMembers.push_back(hexOf(rng));
    registrarsMembers.push_back(hexOf(rng));
    records.push_back(makeRecord(rng, owner, "reg/" + ownersMembers.back(), t + 1, R"({"ok":true})"));
    records.push_back(makeRecord(rng, registrar, "reg/" + registrarsMembers.back(), t + 1, R"({"ok":true})"));
  }
  const std::string prolific = ownersMembers[0];
  for (int i = 0; i < 10000; ++i) {
    records.push_back(makeRecord(rng, prolific, "chainlock/p" + std::to_string(i), t + 2 + i % 1000));
  }
  for (const std::string& member : registrarsMembers) {
    for (int i = 0; i < 10; ++i) {
      records.push_back(makeRecord(rng, member, "chainlock/r" + std::to_string(i), t + 2 + i));
    }
  }
  while (static_cast<int64_t>(records.size()) < total) {
    const std::string& member = ownersMembers[1 + rng() % (ownersMembers.size() - 1)];
    records.push_back(makeRecord(rng, member, "chainlock/" + std::to_string(records.size()),
                                 t + 2 + static_cast<int64_t>(rng() % 100000)));
  }
  std::printf("filling %zu records...\n", records.size());
  const double fill = writeAll(*store, records);
  const double perRecord = fill / static_cast<double>(records.size());
  std::printf("fill: %.1f s, %.1f us per record written through PutBatch\n", fill, perRecord * 1e6);

  const auto timed = [&](const char* what, const Event& change, double records) {
    const auto start = Clock::now();
    store->Put(change);
    const double took = secondsSince(start);
    std::printf("%-58s %8.3f s  (%.2f x writing %.0f records)  set aside now: %lld\n", what, took,
                took / (perRecord * records), records, static_cast<long long>(store->SetAside()));
  };
  timed("revoke a member with 10,000 records", makeRecord(rng, owner, "reg/" + prolific, t + 200000,
                                                             R"({"ok":false})"),
        10001);
  timed("approve that member again", makeRecord(rng, owner, "reg/" + prolific, t + 200001,
                                                R"({"ok":true})"),
        10001);
  timed("drop a registrar of 1,000 members with 10 records each",
        makeRecord(rng, owner, "party/config", t + 200002, R"({"registrars":[]})"), 12000);
  timed("list the registrar again",
        makeRecord(rng, owner, "party/config", t + 200003, R"({"registrars":[")" + registrar + R"("]})"),
        12000);

  // The first opening of a file from before: no table of set-aside records.
  store->WithDB([](sqlite3* db) { sqlite3_exec(db, "drop table aside", nullptr, nullptr, nullptr); });
  store.reset();
  const long rssBefore = rssKiB();
  const auto start = Clock::now();
  opened = Store::Open(cfg);
  const double took = secondsSince(start);
  std::printf("first opening, judging %zu records once: %.1f s (%.2f x writing them), memory "
              "+%ld MiB after\n",
              records.size(), took, took / fill, (rssKiB() - rssBefore) / 1024);
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace morvelin

int main(int argc, char** argv) {
  const int64_t total = argc > 1 ? std::stoll(argv[1]) : 1000000;
  return morvelin::run(total);
}
