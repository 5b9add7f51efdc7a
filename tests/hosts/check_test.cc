// The host check, statistics, listing and the check workers, against
// scripted hosts on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "status/ring.h"
#include "support/eventually.h"
#include "support/fake_host.h"
#include "support/hosts_world.h"

namespace morvelin {
namespace {

using testing::announcement;
using testing::announcementContent;
using testing::FakeHost;
using testing::HostScript;
using testing::HostsWorld;
using testing::keyFor;
using testing::nowSeconds;

std::string info(const std::string& pubkey, int64_t count) {
  return R"({"name":"fake","pubkey":")" + pubkey + R"(","checkpoint":{"count":)" +
         std::to_string(count) + R"(,"hash":"00","at":1}})";
}

std::string eventMessage(const Event& e) { return "[\"EVENT\",\"check\"," + e.JSON() + "]"; }

// Stores `n` records made two hours ago; returns them.
std::vector<Event> fill(Store& store, int n) {
  std::vector<Event> made;
  for (int i = 0; i < n; i++) {
    made.push_back(testing::record(keyFor(5000 + i), "notes/" + std::to_string(i), nowSeconds() - 7200));
    EXPECT_TRUE(store.Put(made.back()));
  }
  return made;
}

TEST(Check, Outcomes) {
  const Key other = keyFor(1);
  HostsWorld w(/*allow_local=*/true);
  const std::vector<Event> stored = fill(*w.store, 3);
  std::vector<std::string> all;
  for (const auto& e : stored) all.push_back(eventMessage(e));
  Event forged = stored[1];
  forged.Content = "{\"x\":1}";  // the id no longer matches

  struct Case {
    const char* name;
    HostScript script;
    std::string error;  // empty: the check passes
  };
  const Case cases[] = {
      {"healthy", {.info = info(other.Pub(), 3), .replies = all}, ""},
      {"error status, sound document", {.info = info(other.Pub(), 3), .info_status = 503, .replies = all}, ""},
      {"another key", {.info = info(keyFor(2).Pub(), 3), .replies = all},
       "it answers with a different key"},
      {"garbage document", {.info = "<html>", .replies = all},
       "unreachable (its info page didn't make sense)"},
      {"document over 64 KiB",
       {.info = R"({"pubkey":")" + other.Pub() + R"(","name":")" + std::string(70000, 'x') + "\"}",
        .replies = all},
       "unreachable (its info page didn't make sense)"},
      {"missing records", {.info = info(other.Pub(), 3), .replies = {all[0]}},
       "it's missing 2 of 3 records we asked for"},
      {"forged record", {.info = info(other.Pub(), 3), .replies = {all[0], all[2], eventMessage(forged)}},
       "it's missing 1 of 3 records we asked for"},
      {"junk among the answers",
       {.info = info(other.Pub(), 3),
        .replies = {"nope", "[]", "[\"EVENT\"]", "[\"NOTICE\",\"hi\"]", "[\"EVENT\",\"check\",{}]",
                    all[0], all[1], all[2]}},
       ""},
      {"never sends EOSE", {.info = info(other.Pub(), 3), .replies = all, .eose = false},
       "it stopped answering"},
      {"message over 128 KiB",
       {.info = info(other.Pub(), 3), .replies = {"[\"NOTICE\",\"" + std::string(140000, 'x') + "\"]"}},
       "it stopped answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(c.script);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Error> err = w.hosts->check(host.url(), other.Pub());
    EXPECT_EQ(err ? err->message : "", c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

TEST(Check, CountTestAppliesFromFiftyRecords) {
  const Key other = keyFor(1);
  struct Case {
    int ours;
    int64_t theirs;
    std::string error;
  };
  const Case cases[] = {
      {49, 0, ""},
      {100, 80, ""},
      {100, 79, "it holds 79 records; we hold 100"},
  };
  for (const Case& c : cases) {
    HostsWorld w(true);
    std::vector<std::string> all;
    for (const auto& e : fill(*w.store, c.ours)) all.push_back(eventMessage(e));
    FakeHost host({.info = info(other.Pub(), c.theirs), .replies = all});
    const std::optional<Error> err = w.hosts->check(host.url(), other.Pub());
    EXPECT_EQ(err ? err->message : "", c.error) << c.ours << " " << c.theirs;
  }
}

TEST(Check, EmptyStoreNeedsNoSample) {
  const Key other = keyFor(1);
  HostsWorld w(true);
  FakeHost host({.info = info(other.Pub(), 0), .replies = {}});
  EXPECT_FALSE(w.hosts->check(host.url(), other.Pub()));
  EXPECT_TRUE(host.received().empty());
}

TEST(Check, RefusesThisComputerWithoutLocalHosts) {
  const Key other = keyFor(1);
  HostsWorld w(/*allow_local=*/false);
  FakeHost host({.info = info(other.Pub(), 0), .replies = {}});
  for (const std::string& url : {host.url(), "ws://localhost:" + std::to_string(host.port()),
                                 "ws://[::ffff:127.0.0.1]:" + std::to_string(host.port())}) {
    const std::optional<Error> err = w.hosts->check(url, other.Pub());
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err->message, "unreachable (private or local address)") << url;
  }
}

TEST(Record, ThreeFailuresInARowDropTheHost) {
  static Ring ring;
  setupLogging(LogMode::Screen, &ring);
  HostsWorld w;
  const Key other = keyFor(1);
  const std::string url = "wss://other.example";
  ASSERT_TRUE(w.store->Put(announcement(other, announcementContent(url), nowSeconds() - 100)));
  w.hosts->refreshKnown();
  ASSERT_TRUE(w.hosts->IsHost(other.Pub()));

  w.hosts->record(other.Pub(), url, std::nullopt);
  HostStat st = w.hosts->stat(other.Pub());
  EXPECT_EQ(st.OKs, 1);
  EXPECT_GT(st.FirstOK, 0);
  const Error failed{"it stopped answering"};
  for (int i = 1; i <= 2; i++) {
    w.hosts->record(other.Pub(), url, failed);
    EXPECT_EQ(w.hosts->stat(other.Pub()).Consec, i);
    EXPECT_EQ(w.hosts->stat(other.Pub()).BadUntil, 0);
  }
  EXPECT_EQ(w.store->Count("hosts"), 1);
  w.hosts->record(other.Pub(), url, failed);
  st = w.hosts->stat(other.Pub());
  EXPECT_EQ(st.Consec, 3);
  EXPECT_EQ(st.Fails, 3);
  EXPECT_GE(st.BadUntil, nowSeconds() + 21600 - 5);
  EXPECT_EQ(w.store->Count("hosts"), 0);
  EXPECT_FALSE(w.hosts->IsHost(other.Pub()));
  EXPECT_NE(ring.last().back().find("dropped host wss://other.example after 3 failed checks"),
            std::string::npos);

  // A fourth failure pushes the penalty on but drops nothing twice.
  ring.Write("-");
  w.hosts->record(other.Pub(), url, failed);
  EXPECT_EQ(ring.last().back(), "-");
  // The same address is refused while penalised.
  EXPECT_EQ(w.hosts->Announced(announcement(other, announcementContent(url), nowSeconds())),
            Outcome::Refused("blocked: this host failed its checks; it can try again later"));
  // A pass clears the penalty.
  w.hosts->record(other.Pub(), url, std::nullopt);
  st = w.hosts->stat(other.Pub());
  EXPECT_EQ(st.Consec, 0);
  EXPECT_EQ(st.BadUntil, 0);
  EXPECT_EQ(st.OKs, 2);
}

TEST(Admit, FullListReplacesOnlyAFailingHost) {
  HostsWorld w;
  const Key owner = keyFor(7);
  // The party allows two hosts.
  w.cfg.Owners = {owner.Pub()};
  ASSERT_TRUE(w.store->Put(testing::record(owner, "party/config", nowSeconds() - 50, R"({"hostCap":2})")));
  w.store->RefreshTrust();
  ASSERT_EQ(w.store->HostCap(), 2);

  const Key a = keyFor(1), b = keyFor(2), c = keyFor(3);
  for (const Key* k : {&a, &b}) {
    const Event ann = announcement(*k, announcementContent("wss://" + k->Pub().substr(0, 8) + ".example"),
                                   nowSeconds() - 100);
    ASSERT_EQ(w.hosts->admit(ann), "");
    w.hosts->record(k->Pub(), "wss://x.example", std::nullopt);
  }
  const Event newcomer = announcement(c, announcementContent("wss://c.example"), nowSeconds() - 10);
  EXPECT_EQ(w.hosts->admit(newcomer), "the list is full (2 hosts) and they're all working");
  EXPECT_FALSE(w.store->Get(c.Pub(), newcomer.D()));

  // b fails once: it makes room.
  w.hosts->record(b.Pub(), "wss://x.example", Error{"it stopped answering"});
  EXPECT_EQ(w.hosts->admit(newcomer), "");
  EXPECT_TRUE(w.store->Get(c.Pub(), newcomer.D()));
  EXPECT_FALSE(w.store->Get(b.Pub(), "hosts/" + b.Pub()));
  EXPECT_TRUE(w.store->Get(a.Pub(), "hosts/" + a.Pub()));
  EXPECT_TRUE(w.hosts->IsHost(c.Pub()));
  EXPECT_EQ(w.intake->broadcast().size(), 3u);
}

TEST(Worker, ChecksQueuedHostsAndListsThoseThatPass) {
  HostsWorld w(true);
  const Key good = keyFor(1), bad = keyFor(2);
  FakeHost goodHost({.info = info(good.Pub(), 0), .replies = {}});
  FakeHost badHost({.info = info(keyFor(3).Pub(), 0), .replies = {}});
  const Event goodAnn = announcement(good, announcementContent(goodHost.url()), nowSeconds() - 5);
  const Event badAnn = announcement(bad, announcementContent(badHost.url()), nowSeconds() - 5);
  EXPECT_EQ(w.hosts->Announced(goodAnn), Outcome::Accepted("pending: checking this host"));
  EXPECT_EQ(w.hosts->Announced(badAnn), Outcome::Accepted("pending: checking this host"));
  w.hosts->Start();
  ASSERT_TRUE(testing::eventually(
      [&] {
        return w.hosts->stat(good.Pub()).LastCheck != 0 && w.hosts->stat(bad.Pub()).LastCheck != 0;
      },
      std::chrono::seconds(10)));
  // The worker lists the host after recording its check.
  ASSERT_TRUE(testing::eventually([&] { return w.hosts->IsHost(good.Pub()); }));
  EXPECT_TRUE(w.store->Get(good.Pub(), goodAnn.D()));
  EXPECT_TRUE(w.hosts->IsHost(good.Pub()));
  EXPECT_FALSE(w.store->Get(bad.Pub(), badAnn.D()));
  EXPECT_EQ(w.hosts->stat(bad.Pub()).Fails, 1);
  // A host that failed is checked again a minute after that check at the
  // earliest, however many copies of its announcement arrive meanwhile:
  // one still catching up would otherwise fail three checks in seconds.
  for (int copy = 0; copy < 5; ++copy) {
    const Event again = announcement(bad, announcementContent(badHost.url()), nowSeconds() + copy);
    EXPECT_EQ(w.hosts->Announced(again), Outcome::Accepted("pending: checking this host"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(w.hosts->stat(bad.Pub()).Fails, 1);
  EXPECT_EQ(badHost.infoRequests(), 1);
  // One whose failed check was over a minute ago is checked at once.
  const Key late = keyFor(4);
  FakeHost lateHost({.info = info(keyFor(5).Pub(), 0), .replies = {}});
  ASSERT_TRUE(w.store->PutHostStat(late.Pub(), lateHost.url(),
                                   {.LastCheck = nowSeconds() - 61, .Fails = 1, .Consec = 1}));
  EXPECT_EQ(w.hosts->Announced(announcement(late, announcementContent(lateHost.url()), nowSeconds())),
            Outcome::Accepted("pending: checking this host"));
  EXPECT_TRUE(testing::eventually([&] { return w.hosts->stat(late.Pub()).Fails == 2; }));
}

TEST(Recheck, ChecksListedHostsWhoseLastCheckIsOld) {
  HostsWorld w(true);
  // A recheck every second (the shortest tick) for hosts unchecked for 15 s.
  w.cfg.CheckEvery = std::chrono::seconds(15);
  const Key fresh = keyFor(1), stale = keyFor(2), gone = keyFor(3);
  FakeHost freshHost({.info = info(fresh.Pub(), 0), .replies = {}});
  FakeHost staleHost({.info = info(stale.Pub(), 0), .replies = {}});
  const std::string goneURL = [] {
    FakeHost closed({.info = "", .replies = {}});
    return closed.url();
  }();
  const int64_t now = nowSeconds();
  for (auto [key, url] : {std::pair{&fresh, freshHost.url()}, std::pair{&stale, staleHost.url()},
                          std::pair{&gone, goneURL}}) {
    ASSERT_TRUE(w.store->Put(announcement(*key, announcementContent(url), now - 100)));
  }
  w.store->PutHostStat(fresh.Pub(), freshHost.url(), {.LastOK = now - 5, .LastCheck = now - 5, .OKs = 1});
  w.store->PutHostStat(stale.Pub(), staleHost.url(), {.LastOK = now - 60, .LastCheck = now - 60, .OKs = 1});
  w.store->PutHostStat(gone.Pub(), goneURL, {.LastCheck = now - 60, .Fails = 2, .Consec = 2});
  w.hosts->refreshKnown();
  w.hosts->Start();

  ASSERT_TRUE(testing::eventually([&] { return w.hosts->stat(stale.Pub()).OKs == 2; },
                                  std::chrono::seconds(5)));
  // The third failure in a row drops the host that no longer answers.
  ASSERT_TRUE(testing::eventually([&] { return w.hosts->stat(gone.Pub()).Consec == 3; },
                                  std::chrono::seconds(5)));
  EXPECT_FALSE(w.store->Get(gone.Pub(), "hosts/" + gone.Pub()));
  EXPECT_FALSE(w.hosts->IsHost(gone.Pub()));
  // Checked 5 s ago: not due yet.
  EXPECT_EQ(w.hosts->stat(fresh.Pub()).OKs, 1);
}

}  // namespace
}  // namespace morvelin
