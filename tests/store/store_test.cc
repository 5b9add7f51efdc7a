#include "store/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "store/db_faults.h"
#include "support/eventually.h"
#include "support/store_fixture.h"

// Filters are written with designated initializers; the members left out
// are meant to stay unset.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morvelin {
namespace {

using testing::keyFor;
using testing::record;
using testing::StoreFixture;
using testing::TempDir;
using testing::emptyDisk;
using testing::execEverywhere;
using testing::fillDisk;

class StoreTest : public StoreFixture {
 protected:
  StoreTest() : a(keyFor(2)), b(keyFor(3)) {}

  // The ids Query hands out for `filter`, in its order.
  std::vector<std::string> ids(const Filter& filter) {
    std::vector<std::string> out;
    auto err = store->Query(filter, [&](std::string_view json) {
      out.push_back(ParseEvent(json)->ID);
      return true;
    });
    EXPECT_FALSE(err) << err->message;
    return out;
  }

  Key a, b;
};

// ---- Replacement rules -------------------------------------------------------

TEST_F(StoreTest, ReplaceableKeepsNewestVersionPerAuthor) {
  const std::string d = "members/" + a.Pub();
  Event first = record(a, d, now - 100, "{}", {{"ms", "500"}});
  ASSERT_TRUE(store->Put(first));
  EXPECT_FALSE(store->Put(first)) << "the same record twice";
  EXPECT_FALSE(store->Put(record(a, d, now - 200))) << "older created_at";
  EXPECT_FALSE(store->Put(record(a, d, now - 100, "{}", {{"ms", "400"}})))
      << "same second, smaller ms";
  // Same second and ms: the smaller id is the newer version.
  Event tie = record(a, d, now - 100, "{\"x\":1}", {{"ms", "500"}});
  EXPECT_EQ(store->Put(tie), tie.ID < first.ID);
  const std::string held = std::min(tie.ID, first.ID);
  EXPECT_EQ(store->Get(a.Pub(), d)->ID, held);

  Event later = record(a, d, now - 50);
  EXPECT_TRUE(store->Put(later));
  EXPECT_EQ(store->Get(a.Pub(), d)->ID, later.ID);
  EXPECT_EQ(store->Count("members"), 1) << "the old version is gone";
}

TEST_F(StoreTest, AuthorsHoldTheirOwnVersionsOfAName) {
  const std::string d = "chainlock/x";
  Event byB = record(b, d, now - 10);
  Event byA = record(a, d, now - 500);
  ASSERT_TRUE(store->Put(byB));
  ASSERT_TRUE(store->Put(byA));
  EXPECT_EQ(store->Get(a.Pub(), d)->ID, byA.ID);
  EXPECT_EQ(store->Get(b.Pub(), d)->ID, byB.ID);
  EXPECT_FALSE(store->Get(owner.Pub(), d));
  EXPECT_EQ(store->earliest(d)->ID, byA.ID) << "oldest whatever the row order";
  EXPECT_EQ(store->latestBy({a.Pub(), b.Pub(), owner.Pub()}, d)->ID, byB.ID);
  EXPECT_EQ(store->latestBy({a.Pub()}, d)->ID, byA.ID);
}

// A first-wins name shows the oldest claim that passes, whatever the order
// the claims come in: an older one takes the name and the one shown until
// then is set aside, never served; a newer one is refused.
TEST_F(StoreTest, FirstWinsNameShowsTheOldestClaimFromAnyAuthor) {
  ASSERT_TRUE(store->Put(record(owner, "reg/" + a.Pub(), now - 1000, R"({"ok":true})")));
  ASSERT_TRUE(store->Put(record(owner, "reg/" + b.Pub(), now - 1000, R"({"ok":true})")));
  for (const std::string d : {"chain/1", "ends/1"}) {
    SCOPED_TRACE(d);
    const Event first = record(a, d, now - 100);
    const Event older = record(b, d, now - 500);
    ASSERT_TRUE(store->Put(first));
    EXPECT_FALSE(store->Put(record(a, d, now))) << "newer, same author";
    EXPECT_TRUE(store->Put(older)) << "older, another author";
    EXPECT_FALSE(store->Put(first)) << "set aside, and outranked";
    EXPECT_EQ(store->earliest(d)->ID, older.ID);
    Filter byName{.D = {d}};
    EXPECT_EQ(ids(byName), std::vector<std::string>{older.ID});
  }
  EXPECT_EQ(store->SetAside(), 2);
  EXPECT_EQ(store->Items().Size(), 4u);
  EXPECT_FALSE(firstWins("chainlock/1"));
  EXPECT_FALSE(firstWins("chai/1"));
}

// A file written before records were set aside may hold the outcome of old
// races: its first opening judges every record once and sets aside what
// no longer passes, keeping the rest; later openings judge nothing again.
TEST_F(StoreTest, AnOlderFileIsJudgedOnceWhenFirstOpened) {
  const Event approval = record(owner, "reg/" + a.Pub(), now - 100, R"({"ok":true})");
  const Event mine = record(a, "members/" + a.Pub(), now - 90);
  const Event stray = record(b, "members/" + b.Pub(), now - 80);  // b was never approved
  ASSERT_TRUE(store->Put(approval));
  ASSERT_TRUE(store->Put(mine));
  ASSERT_TRUE(store->Put(stray));  // past the rules, as an old race could have left it
  store->WithDB([](sqlite3* db) { ASSERT_EQ(sqlite3_exec(db, "drop table aside", 0, 0, 0), SQLITE_OK); });
  reopen();
  EXPECT_EQ(store->SetAside(), 1);
  EXPECT_TRUE(store->Get(a.Pub(), "members/" + a.Pub()));
  EXPECT_FALSE(store->Get(b.Pub(), "members/" + b.Pub()));
  EXPECT_EQ(store->Items().Size(), 2u);
  EXPECT_EQ(store->GetCheckpoint().Count, 2);
  // Approved now, b's record is shown again.
  ASSERT_TRUE(store->Put(record(owner, "reg/" + b.Pub(), now - 70, R"({"ok":true})")));
  EXPECT_EQ(store->Get(b.Pub(), "members/" + b.Pub())->ID, stray.ID);
  EXPECT_EQ(store->SetAside(), 0);
  reopen();
  EXPECT_EQ(store->Items().Size(), 4u);
}

TEST_F(StoreTest, ConcurrentPutsOfOneFirstWinsNameShowTheOldest) {
  constexpr int kThreads = 16;
  std::vector<Event> rivals;
  for (int i = 0; i < kThreads; ++i) {
    const Key member = keyFor(100 + i);
    ASSERT_TRUE(store->Put(record(owner, "reg/" + member.Pub(), now - 1000, R"({"ok":true})")));
    rivals.push_back(record(member, "chain/x", now - i));
  }
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      store->Put(rivals[i]);
    });
  }
  for (auto& t : threads) t.join();
  Filter byName;
  byName.D = {"chain/x"};
  EXPECT_EQ(ids(byName), std::vector<std::string>{rivals.back().ID});
  EXPECT_LE(store->SetAside(), 8) << "the best-ranked claims set aside, no more";
}

// A batch must decide exactly like Put one after the other, including for
// records that meet earlier ones of the same batch.
TEST_F(StoreTest, BatchDecidesLikeSequentialPuts) {
  const std::string mine = "chainlock/1";
  Event older = record(a, mine, now - 300);
  Event newest = record(a, mine, now - 100);
  Event chain = record(a, "chain/1", now - 200);
  const std::vector<Event> events = {
      older,
      older,                       // the same record again
      newest,                      // replaces the first
      record(a, mine, now - 200),  // older than what the batch stored
      chain,
      record(b, "chain/1", now - 900),  // older: takes the name from the batch's claim
      record(b, mine, now - 400),       // another author, same name
      record(owner, "reg/" + b.Pub(), now - 50, R"({"ok":true})"),
  };

  TempDir otherDir;
  Config other = cfg;
  other.DB = otherDir.path() + "/morvelin.db";
  auto sequential = Store::Open(other);
  ASSERT_TRUE(sequential.ok());
  std::vector<bool> expected;
  for (const Event& e : events) expected.push_back((*sequential)->Put(e));
  EXPECT_EQ(expected, (std::vector<bool>{true, false, true, false, true, true, true, true}));

  const Store::BatchResult batch = store->PutBatch(events);
  std::vector<bool> stored;
  for (Store::PutResult r : batch.records) {
    EXPECT_NE(r, Store::PutResult::Failed);
    stored.push_back(r == Store::PutResult::Stored);
  }
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(batch.error, "");
  const Checkpoint ours = store->GetCheckpoint(), theirs = (*sequential)->GetCheckpoint();
  EXPECT_EQ(ours.Count, theirs.Count);
  EXPECT_EQ(ours.Hash, theirs.Hash);
  EXPECT_EQ(ours.Bytes, theirs.Bytes);
  EXPECT_EQ(store->MemberCount(), 2) << "a stored registration refreshes the trust state";
}

TEST_F(StoreTest, DeleteRemovesOnlyThatAuthorsRecord) {
  const std::string d = "chainlock/x";
  ASSERT_TRUE(store->Put(record(a, d, now)));
  ASSERT_TRUE(store->Put(record(b, d, now)));
  store->Delete(a.Pub(), d);
  EXPECT_FALSE(store->Get(a.Pub(), d));
  EXPECT_TRUE(store->Get(b.Pub(), d));
}

// ---- Failures ---------------------------------------------------------------

// Another process holds the write lock past the busy wait: writes fail and
// nothing stored before is lost.
TEST_F(StoreTest, LockedDatabaseFailsWritesAndKeepsData) {
  const std::string d = "members/" + a.Pub();
  Event kept = record(a, d, now - 100);
  ASSERT_TRUE(store->Put(kept));
  execEverywhere(*store, "pragma busy_timeout=50");  // instead of waiting 10 s

  sqlite3* rival = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.DB.c_str(), &rival), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(rival, "begin immediate", 0, 0, 0), SQLITE_OK);
  EXPECT_FALSE(store->Put(record(a, d, now - 50)));
  const Store::BatchResult locked =
      store->PutBatch(std::vector<Event>{record(a, d, now - 40), kept, record(b, d, now)});
  EXPECT_EQ(locked.records, std::vector<Store::PutResult>(3, Store::PutResult::Failed));
  EXPECT_NE(locked.error, "");
  sqlite3_exec(rival, "rollback", 0, 0, 0);
  sqlite3_close(rival);

  EXPECT_EQ(store->Get(a.Pub(), d)->ID, kept.ID);
  Event later = record(a, d, now - 30);
  EXPECT_TRUE(store->Put(later)) << "writes work again once the lock is gone";
  EXPECT_EQ(store->GetCheckpoint().Bytes, sumOfLengths());
}

// The file can't grow: the whole batch fails at the first record that needs
// room, without being tried again once per record, and nothing is lost.
TEST_F(StoreTest, FullDiskFailsTheBatchAndKeepsData) {
  const std::string d = "members/" + a.Pub();
  Event kept = record(a, d, now - 100);
  ASSERT_TRUE(store->Put(kept));
  fillDisk(*store, 8);  // enough for a small record, not for a big one
  const std::string big = "{\"text\":\"" + std::string(200000, 'x') + "\"}";
  EXPECT_FALSE(store->Put(record(a, d, now - 50, big)));
  const std::vector<Event> batch = {record(b, d, now - 40), record(b, "chain/big", now, big), kept};
  const Store::BatchResult full = store->PutBatch(batch);
  EXPECT_EQ(full.records, std::vector<Store::PutResult>(3, Store::PutResult::Failed));
  EXPECT_NE(full.error, "");
  EXPECT_FALSE(store->Get(b.Pub(), d));
  EXPECT_EQ(store->Get(a.Pub(), d)->ID, kept.ID);

  emptyDisk(*store);
  EXPECT_TRUE(store->Put(record(a, d, now - 50, big)));
  EXPECT_EQ(store->GetCheckpoint().Bytes, sumOfLengths());
}

TEST(OpenStoreTest, ReportsWhyTheFileCantBeUsed) {
  TempDir dir;
  const std::string notADir = dir.path() + "/file";
  std::ofstream(notADir) << "not a database, not a directory";
  Config cfg;
  cfg.DB = notADir + "/sub/morvelin.db";
  auto opened = Store::Open(cfg);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "mkdir " + notADir + ": Not a directory");

  cfg.DB = notADir;
  opened = Store::Open(cfg);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "database: file is not a database");
}

// ---- Reading ----------------------------------------------------------------

TEST_F(StoreTest, QueryAppliesFilterNewestFirst) {
  // r[i] is created at now - 100 + i: r[4] is the newest.
  std::vector<Event> r = {
      record(a, "members/" + a.Pub(), now - 100),
      record(b, "members/" + b.Pub(), now - 99),
      record(a, "chain/1", now - 98),
      record(b, "chain/2", now - 97),
      record(a, "hosts/" + a.Pub(), now - 96),
  };
  for (const Event& e : r) ASSERT_TRUE(store->Put(e));
  auto idsOf = [&](std::initializer_list<int> which) {
    std::vector<std::string> out;
    for (int i : which) out.push_back(r[i].ID);
    return out;
  };
  Filter all;
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> want;
  };
  std::vector<std::string> many(1500, std::string(64, '0'));
  many[1200] = r[0].ID;  // beyond the first 1000
  many[10] = r[1].ID;
  const std::vector<Case> cases = {
      {"no conditions", {}, idsOf({4, 3, 2, 1, 0})},
      {"empty ids list", {.IDs = {}}, idsOf({4, 3, 2, 1, 0})},
      {"kinds without 30078", {.Kinds = {1}}, {}},
      {"kinds with 30078", {.Kinds = {1, kRecordKind}}, idsOf({4, 3, 2, 1, 0})},
      {"limit 2", {.Limit = 2}, idsOf({4, 3})},
      {"limit 0", {.Limit = 0}, {}},
      {"limit -1", {.Limit = -1}, {}},
      {"since and until inclusive", {.Since = now - 99, .Until = now - 97}, idsOf({3, 2, 1})},
      {"authors", {.Authors = {b.Pub()}}, idsOf({3, 1})},
      {"#c", {.C = {"chain", "hosts"}}, idsOf({4, 3, 2})},
      {"#d", {.D = {"chain/2", "members/" + a.Pub()}}, idsOf({3, 0})},
      {"ids", {.IDs = {r[2].ID, r[0].ID}}, idsOf({2, 0})},
      {"1500 ids use the first 1000", {.IDs = many}, idsOf({1})},
      {"all conditions together",
       {.Authors = {a.Pub()}, .Since = now - 98, .C = {"chain"}},
       idsOf({2})},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.name;

  int visited = 0;
  EXPECT_FALSE(store->Query(all, [&](std::string_view) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2) << "a visitor that declines stops the walk";
}

TEST_F(StoreTest, QuerySliceWalksInQueryOrder) {
  // Equal creation times make the id the tie-break; the visitor moves the
  // resume position while the slice is still being read. With slices of 7
  // among 220 records, a's 200 records are walked in table order and b's
  // 20 are found through the authors' index.
  constexpr int kRecords = 200;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(store->Put(record(a, "chainlock/" + std::to_string(i), now - i / 20)));
    if (i % 10 == 0) {
      ASSERT_TRUE(store->Put(record(b, "chainlock/b" + std::to_string(i), now - i / 20)));
    }
  }
  const Filter filters[] = {
      {.C = {"chainlock"}},
      {.Authors = {a.Pub()}},
      {.Authors = {b.Pub()}},
      {.Authors = {b.Pub(), a.Pub()}, .C = {"chainlock"}},
      {.Authors = {a.Pub()}, .Since = now - 5},
  };
  for (const Filter& filter : filters) {
    std::vector<std::string> walked;
    std::optional<QueryPosition> after;
    for (bool more = true; more;) {
      size_t n = 0;
      auto err = store->QuerySlice(filter, after, 7, [&](const StoredRow& row) {
        walked.push_back(ParseEvent(row.json)->ID);
        EXPECT_EQ(row.id, walked.back());
        after = QueryPosition{row.created_at, std::string(row.id)};
        return ++n > 0;
      });
      ASSERT_FALSE(err);
      more = n == 7;
    }
    const std::vector<std::string> sorted = ids(filter);
    EXPECT_EQ(walked, sorted);
    EXPECT_FALSE(sorted.empty());
  }
}

TEST(FilterTest, MatchChecksEveryConditionExactly) {
  Key k = keyFor(7);
  Event e = record(k, "chain/1", 1000);
  std::vector<std::string> many(1500, "x");
  many[1200] = e.ID;
  struct Case {
    const char* name;
    Filter filter;
    bool want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"id", {.IDs = {"x", e.ID}}, true},
      {"id prefix is no match", {.IDs = {e.ID.substr(0, 10)}}, false},
      {"1500 ids all count", {.IDs = many}, true},
      {"author", {.Authors = {k.Pub()}}, true},
      {"other author", {.Authors = {keyFor(8).Pub()}}, false},
      {"kind", {.Kinds = {1, kRecordKind}}, true},
      {"other kind", {.Kinds = {1}}, false},
      {"#c", {.C = {"chain"}}, true},
      {"#c case", {.C = {"Chain"}}, false},
      {"#d", {.D = {"chain/1"}}, true},
      {"other #d", {.D = {"chain/2"}}, false},
      {"since equal", {.Since = 1000}, true},
      {"since after", {.Since = 1001}, false},
      {"until equal", {.Until = 1000}, true},
      {"until before", {.Until = 999}, false},
      {"limit plays no part", {.Limit = 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.filter.Match(e), c.want) << c.name;
}

TEST(FilterTest, ParseFilterReadsLeniently) {
  auto parse = [](const char* text) { return ParseFilter(boost::json::parse(text)); };
  auto f = parse(R"({"IDS":["a"],"authors":["b"],"Kinds":[30078],"since":5,"UNTIL":9,)"
                 R"("limit":3,"#C":["chain"],"#d":["chain/1"],"other":{"x":1},"ids":["c"]})");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->IDs, std::vector<std::string>{"c"}) << "a later key wins";
  EXPECT_EQ(f->Authors, std::vector<std::string>{"b"});
  EXPECT_EQ(f->Kinds, std::vector<int64_t>{kRecordKind});
  EXPECT_EQ(f->Since, 5);
  EXPECT_EQ(f->Until, 9);
  EXPECT_EQ(f->Limit, 3);
  EXPECT_EQ(f->C, std::vector<std::string>{"chain"});
  EXPECT_EQ(f->D, std::vector<std::string>{"chain/1"});

  auto nulls = parse(R"({"ids":null,"limit":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls->IDs.empty());
  EXPECT_FALSE(nulls->Limit);

  for (const char* bad :
       {R"([])", R"({"ids":"a"})", R"({"ids":[1]})", R"({"kinds":["1"]})", R"({"since":1.5})",
        R"({"limit":"3"})", R"({"until":18446744073709551615})"}) {
    EXPECT_FALSE(parse(bad).ok()) << bad;
  }
}

TEST_F(StoreTest, CursorKeepsLatestValuePerPeer) {
  EXPECT_EQ(store->Cursor("wss://peer"), 0);
  store->SetCursor("wss://peer", 10);
  store->SetCursor("wss://peer", 7);
  store->SetCursor("wss://other", 3);
  EXPECT_EQ(store->Cursor("wss://peer"), 7);
  EXPECT_EQ(store->Cursor("wss://other"), 3);
}

TEST_F(StoreTest, ReopenedFileKeepsEverything) {
  ASSERT_TRUE(store->Put(record(a, "chain/1", now, R"({"votes":["é","ü"]})")));
  ASSERT_TRUE(store->Put(record(b, "members/" + b.Pub(), now, "naïve ☃")));
  store->SetCursor("wss://peer", 42);
  const Checkpoint before = store->GetCheckpoint();
  reopen();
  const Checkpoint after = store->GetCheckpoint();
  EXPECT_EQ(after.Count, 2);
  EXPECT_EQ(after.Hash, before.Hash);
  EXPECT_EQ(after.Bytes, before.Bytes);
  EXPECT_EQ(after.Votes, 2);
  EXPECT_EQ(store->Get(b.Pub(), "members/" + b.Pub())->Content, "naïve ☃");
  EXPECT_EQ(store->Cursor("wss://peer"), 42);
}

// The rows SQLite returns for `sql`, as text joined with "|", one per row.
std::vector<std::string> rowsOf(Store& store, const std::string& sql) {
  std::vector<std::string> out;
  store.WithDB([&](sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += std::string(i ? "|" : "") + (text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
  });
  return out;
}

// ---- Ordered index -----------------------------------------------------------

// The shared index, as rowsOf gives "created_at|id" in the table's order.
std::vector<std::string> indexRows(const Store& store) {
  std::vector<std::string> out;
  store.Items().Read([&](const ItemBlocks& items) {
    items.ForEach(0, items.size(), [&](const Item& item) {
      out.push_back(std::to_string(item.created_at) + "|" + item.IdHex());
    });
  });
  return out;
}

// Every path that writes `ev`: batches with replacements inside them,
// first-wins names, Delete, a refused write, the removal of test records at
// open, and a reopen that loads the index from the file.
TEST_F(StoreTest, TheIndexEqualsTheTableAfterEveryCommit) {
  const auto expectEqual = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(indexRows(*store),
              rowsOf(*store, "select created_at, id from ev order by created_at, id"));
  };
  const std::string mine = "members/" + a.Pub();
  ASSERT_TRUE(store->Put(record(a, mine, now - 300)));
  ASSERT_TRUE(store->Put(record(a, "items/test", recordStart - 1)));
  expectEqual("puts");
  store->PutBatch(std::vector<Event>{
      record(a, mine, now - 200),       // replaces the first
      record(a, mine, now - 100),       // replaces the one before, in the same batch
      record(a, "chain/1", now - 200),  //
      record(b, "chain/1", now - 900),  // a first-wins name taken earlier in the batch
      record(b, mine, now - 50),
  });
  expectEqual("a batch with replacements");
  EXPECT_EQ(store->Items().Size(), 4u);
  EXPECT_TRUE(store->Items().Contains(*Item::Of(now - 100, store->Get(a.Pub(), mine)->ID)));
  EXPECT_FALSE(store->Items().Contains(*Item::Of(now - 200, store->Get(a.Pub(), mine)->ID)));

  store->Delete(a.Pub(), mine);
  store->Delete(a.Pub(), "nothing/here");
  expectEqual("deletes");

  execEverywhere(*store, "pragma busy_timeout=50");
  sqlite3* rival = nullptr;
  ASSERT_EQ(sqlite3_open(cfg.DB.c_str(), &rival), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(rival, "begin immediate", 0, 0, 0), SQLITE_OK);
  EXPECT_FALSE(store->Put(record(b, mine, now - 10)));
  sqlite3_exec(rival, "rollback", 0, 0, 0);
  sqlite3_close(rival);
  expectEqual("a refused write");

  ::testing::internal::CaptureStderr();
  reopen();  // removes the test record
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store->Items().Size(), 2u);
  expectEqual("reopening");
}

// Files made before kept an index on c and one on created_at; both are
// prefixes of the indexes the walks use, so opening drops them, and the
// walks a replay makes slice by slice still need no sort.
TEST_F(StoreTest, OlderFilesLoseThePrefixIndexesAndWalksStaySorted) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store->Put(record(keyFor(10 + i), "join/" + keyFor(10 + i).Pub(), now - i)));
  }
  store->WithDB([](sqlite3* db) {
    ASSERT_EQ(sqlite3_exec(db, "create index ev_c on ev(c); create index ev_t on ev(created_at)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
  const auto before = ids({});
  reopen();
  EXPECT_EQ(rowsOf(*store, "select name from sqlite_master where name in ('ev_c','ev_t')"),
            std::vector<std::string>{});
  EXPECT_EQ(ids({}), before);
  EXPECT_EQ(ids({.C = {"join"}}), before);

  const std::string order = " order by created_at desc, id desc limit 512";
  for (const std::string where :
       {"", " where (created_at, id) < (1, 'x')", " where created_at >= 1 and created_at <= 2",
        " where c in ('join') and (created_at, id) < (1, 'x')",
        // an author with many records, checked on the way
        " where +pubkey in ('x') and (created_at, id) < (1, 'x')"}) {
    for (const std::string& step : rowsOf(*store, "explain query plan select json from ev" + where + order)) {
      EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << where << ": " << step;
    }
  }
}

// ---- Fingerprint -------------------------------------------------------------

std::string sha256Hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return toHex(digest, len);
}

TEST_F(StoreTest, EmptyStoreCheckpoint) {
  const Checkpoint ck = store->GetCheckpoint();
  EXPECT_EQ(ck.Count, 0);
  EXPECT_EQ(ck.Hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ck.Bytes, 0);
  EXPECT_EQ(ck.Votes, 0);
  EXPECT_EQ(ck.JSON(),
            R"({"count":0,"hash":")" + ck.Hash + R"(","at":)" + std::to_string(ck.At) + "}");
}

TEST_F(StoreTest, CheckpointIsTheSameWhateverTheOrder) {
  std::vector<Event> events = {
      record(a, "chain/1", now - 5, R"({"votes":[1,2,3]})"),
      record(b, "chain/2", now - 4, R"({"other":1})"),
      record(b, "chain/3", now - 3, "not json"),
      record(a, "members/" + a.Pub(), now - 2, "Grüße"),
      record(b, "hosts/" + b.Pub(), now - 1),
  };
  for (const Event& e : events) ASSERT_TRUE(store->Put(e));

  TempDir otherDir;
  Config other = cfg;
  other.DB = otherDir.path() + "/morvelin.db";
  auto reversed = Store::Open(other);
  ASSERT_TRUE(reversed.ok());
  std::reverse(events.begin(), events.end());
  EXPECT_EQ((*reversed)->PutBatch(events).records,
            std::vector<Store::PutResult>(events.size(), Store::PutResult::Stored));

  const Checkpoint x = store->GetCheckpoint(), y = (*reversed)->GetCheckpoint();
  std::vector<std::string> sorted;
  for (const Event& e : events) sorted.push_back(e.ID);
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (const auto& id : sorted) joined += id;
  EXPECT_EQ(x.Count, 5);
  EXPECT_EQ(x.Hash, sha256Hex(joined)) << "the ids ascending with nothing between them";
  EXPECT_EQ(y.Count, x.Count);
  EXPECT_EQ(y.Hash, x.Hash);
  EXPECT_EQ(x.Bytes, sumOfLengths()) << "characters, as SQLite counts them";
  EXPECT_EQ(y.Bytes, x.Bytes);
  EXPECT_EQ(x.Votes, 3);
  EXPECT_EQ(y.Votes, 3);
}

// The votes are counted once and then follow each write; a delete of a
// chain record makes the next fingerprint count them again.
TEST_F(StoreTest, VotesFollowEveryWrite) {
  Checkpoint last = store->GetCheckpoint();
  const auto next = [&](int64_t count) {
    EXPECT_TRUE(testing::eventually(
        [&] {
          const Checkpoint ck = store->GetCheckpoint();
          if (ck.At == last.At || ck.Count != count) return false;
          last = ck;
          return true;
        },
        std::chrono::seconds(10)));
    return last.Votes;
  };
  ASSERT_TRUE(store->Put(record(a, "chain/1", now - 9, R"({"votes":[1,2]})")));
  // "chain" is a name that isn't first-wins: its first record counts.
  ASSERT_TRUE(store->Put(record(a, "chain", now - 7, R"({"votes":[1,1,1,1]})")));
  EXPECT_EQ(next(2), 2 + 4);
  const std::vector<Event> batch = {
      record(b, "chain/2", now - 8, R"({"votes":[1,2,3]})"),
      record(a, "chain/2", now - 9, R"({"votes":[1]})"),  // older: takes the name
      record(b, "chain", now - 8, R"({"votes":[9]})"),  // earlier: counts instead of a's
      record(a, "chain", now - 6, R"({"votes":[]})"),   // replaces a's
      record(b, "items/1", now - 6, R"({"votes":[1,1]})"),  // not a chain record
  };
  store->PutBatch(batch);
  EXPECT_EQ(next(5), 2 + 1 + 1);
  store->Delete(b.Pub(), "chain");  // a's record is the first again
  EXPECT_EQ(next(4), 2 + 1 + 0);
  ASSERT_TRUE(store->Put(record(b, "chain/3", now, R"({"votes":[1,2,3,4]})")));
  EXPECT_EQ(next(5), 2 + 1 + 0 + 4);
  reopen();
  EXPECT_EQ(store->GetCheckpoint().Votes, 7);
}

TEST_F(StoreTest, ReplacementKeepsCountAndChangesHash) {
  const std::string d = "members/" + a.Pub();
  ASSERT_TRUE(store->Put(record(a, d, now - 10, "short")));
  const Checkpoint before = store->GetCheckpoint();
  reopen();  // a fresh cache, and writes after the text total was read at open
  ASSERT_TRUE(store->Put(record(a, d, now - 5, "a longer text with ünïcode")));
  ASSERT_TRUE(store->Put(record(b, d, now - 5, "ça")));
  store->Delete(b.Pub(), d);
  store->Delete(b.Pub(), d);  // nothing left to delete
  const Checkpoint after = store->GetCheckpoint();
  EXPECT_EQ(after.Count, before.Count);
  EXPECT_NE(after.Hash, before.Hash);
  EXPECT_EQ(after.Bytes, sumOfLengths());
}

TEST_F(StoreTest, CheckpointRecomputesAtMostEveryTwoSeconds) {
  const Checkpoint first = store->GetCheckpoint();
  ASSERT_TRUE(store->Put(record(a, "chain/1", now)));
  const Checkpoint soon = store->GetCheckpoint();
  EXPECT_EQ(soon.Hash, first.Hash);
  EXPECT_EQ(soon.At, first.At);
  // The next computation starts 2 s after the first, on the store's own
  // thread; a busy machine may take a moment longer to finish it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  Checkpoint later;
  ASSERT_TRUE(testing::eventually(
      [&] {
        later = store->GetCheckpoint();
        return later.Count == 1;
      },
      std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(store->GetCheckpoint().At, later.At) << "nothing changed: no recomputation";
}

TEST_F(StoreTest, SampleIDsSkipsHostsAndRecentRecords) {
  Event old1 = record(a, "chain/1", now - 7200), old2 = record(b, "chain/2", now - 4000);
  ASSERT_TRUE(store->Put(old1));
  ASSERT_TRUE(store->Put(old2));
  ASSERT_TRUE(store->Put(record(a, "hosts/" + a.Pub(), now - 7200)));
  ASSERT_TRUE(store->Put(record(a, "chain/3", now - 60)));
  auto sample = store->SampleIDs(10, std::chrono::hours(1));
  std::sort(sample.begin(), sample.end());
  EXPECT_EQ(sample,
            (std::vector<std::string>{std::min(old1.ID, old2.ID), std::max(old1.ID, old2.ID)}));
  EXPECT_EQ(store->SampleIDs(1, std::chrono::hours(1)).size(), 1u);
  EXPECT_EQ(store->SampleIDs(10, std::chrono::seconds(0)).size(), 3u);
}

}  // namespace
}  // namespace morvelin
