// This host's announcement, its registration with the directory and the
// reading of the directory's listing, against a fake directory on loopback.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log.h"
#include "status/ring.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/hosts_world.h"

namespace morvelin {
namespace {

using testing::announcement;
using testing::announcementContent;
using testing::eventually;
using testing::FakeHttpServer;
using testing::HostsWorld;
using testing::httpResponse;
using testing::keyFor;
using testing::nowSeconds;
using testing::quickTiming;

const std::string kOnion = "ws://" + std::string(56, 'b') + ".onion";

TEST(Announce, WaitsForAddressAndReadinessThenSignsOnce) {
  HostsWorld w;
  const std::string me = w.cfg.Key->Pub();
  w.hosts->SetURL("wss://me.example");
  EXPECT_FALSE(w.hosts->MyAnnouncement());
  EXPECT_EQ(w.store->Count("hosts"), 0);

  w.hosts->setReady();
  const std::optional<Event> first = w.hosts->MyAnnouncement();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Valid());
  EXPECT_EQ(first->PubKey, me);
  EXPECT_EQ(first->Content, R"({"url":"wss://me.example","name":"test host","v":"0.5.0"})");
  ASSERT_EQ(first->Tags.size(), 4u);
  EXPECT_EQ(first->Tags[0], (std::vector<std::string>{"d", "hosts/" + me}));
  EXPECT_EQ(first->Tags[1], (std::vector<std::string>{"c", "hosts"}));
  EXPECT_EQ(first->Tags[2], (std::vector<std::string>{"p", "1"}));
  EXPECT_EQ(first->Tags[3][0], "ms");
  EXPECT_TRUE(w.store->Get(me, "hosts/" + me));
  EXPECT_EQ(w.intake->broadcast(), std::vector<std::string>{first->ID});

  // Ready again, or the same address in another spelling: nothing new.
  w.hosts->setReady();
  w.hosts->SetURL("WSS://me.example/");
  EXPECT_EQ(w.hosts->MyAnnouncement()->ID, first->ID);
  EXPECT_EQ(w.hosts->URL(), "WSS://me.example/");

  // A Tor address is a change.
  w.hosts->SetOnion(kOnion);
  const std::optional<Event> second = w.hosts->MyAnnouncement();
  ASSERT_TRUE(second);
  EXPECT_TRUE(newer(*second, *first));
  EXPECT_EQ(second->Content,
            R"({"url":"WSS://me.example/","name":"test host","v":"0.5.0","onion":")" + kOnion + "\"}");
  EXPECT_EQ(w.store->Get(me, "hosts/" + me)->ID, second->ID);
}

TEST(Announce, ReadinessWithoutAnAddressWaitsForIt) {
  HostsWorld w;
  w.hosts->setReady();
  EXPECT_FALSE(w.hosts->MyAnnouncement());
  w.hosts->SetURL("wss://me.example");
  EXPECT_TRUE(w.hosts->MyAnnouncement());
}

// A directory answering registrations with `answers` in turn (the last one
// repeated) and the listing with `listing`.
struct FakeDirectory {
  FakeDirectory(std::vector<std::string> answers, std::string listing = "")
      : server([this, answers = std::move(answers), listing = std::move(listing)](
                   const std::string& request) -> std::optional<std::string> {
          if (request.rfind("GET /hosts.json ", 0) == 0) return listing;
          const size_t n = posts++;
          return answers[std::min(n, answers.size() - 1)];
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  std::atomic<size_t> posts{0};
  FakeHttpServer server;
};

TEST(Register, AnswersOfTheDirectory) {
  static Ring ring;
  setupLogging(LogMode::Screen, &ring);
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    size_t posts;  // requests made in all
    std::string state;
    std::string logged;  // the last log line contains this
  };
  const Case cases[] = {
      {"listed", {httpResponse(200, R"({"ok":true})")}, 1, "listed", ""},
      {"refused for good", {httpResponse(409, R"({"ok":false,"why":"that name is taken"})")}, 1,
       "that name is taken", "127.0.0.1 didn't list this host: that name is taken"},
      {"bad request", {httpResponse(400, R"({"OK":false,"Why":"no"})")}, 1, "no",
       "127.0.0.1 didn't list this host: no"},
      {"busy, then listed",
       {httpResponse(503, R"({"ok":false,"why":"try later"})"), httpResponse(503, "garbage"),
        httpResponse(200, R"({"ok":true})")},
       3, "listed", "127.0.0.1 didn't list this host yet: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDirectory directory(c.answers);
    HostsWorld w(false, quickTiming(), directory.url());
    ring.Write("-");
    w.hosts->SetURL("wss://me.example");
    w.hosts->setReady();
    ASSERT_TRUE(eventually([&] { return directory.posts == c.posts && !w.hosts->DirState().empty(); }));
    ASSERT_TRUE(eventually([&] { return w.hosts->DirState() == c.state; }));
    // Nothing more comes after the final answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(directory.posts, c.posts);
    if (!c.logged.empty()) {
      EXPECT_NE(ring.last().back().find(c.logged), std::string::npos) << ring.last().back();
    }
    const std::string request = directory.server.requests().front();
    EXPECT_EQ(request.rfind("POST /api/hosts HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(request.find(w.hosts->MyAnnouncement()->JSON()), std::string::npos);
  }
}

TEST(Register, UnreachableDirectoryIsRetriedAndANewerAnnouncementTakesOver) {
  FakeDirectory directory({httpResponse(503, R"({"ok":false,"why":"later"})")});
  const std::string closed = [] {
    FakeHttpServer gone([](const std::string&) { return std::nullopt; });
    return "http://127.0.0.1:" + std::to_string(gone.port());
  }();
  {
    HostsWorld w(false, quickTiming(), closed);
    w.hosts->SetURL("wss://me.example");
    w.hosts->setReady();
    EXPECT_TRUE(eventually([&] { return w.hosts->DirState() == "couldn't reach it"; }));
  }
  HostsTiming slow = quickTiming();
  slow.registerStep = std::chrono::milliseconds(400);
  HostsWorld w(false, slow, directory.url());
  w.hosts->SetURL("wss://me.example");
  w.hosts->setReady();
  ASSERT_TRUE(eventually([&] { return directory.posts == 1; }));
  // The older registration ends at its next attempt; the newer one goes on.
  w.hosts->SetURL("wss://me2.example");
  ASSERT_TRUE(eventually([&] { return directory.posts == 2; }));
  ASSERT_TRUE(eventually([&] { return directory.posts == 3; }));
  const auto requests = directory.server.requests();
  EXPECT_NE(requests[0].find("me.example"), std::string::npos);
  for (size_t i = 1; i < requests.size(); i++) {
    EXPECT_NE(requests[i].find("me2.example"), std::string::npos) << i;
  }
}

TEST(Directory, ListingIsHandedToTheIntake) {
  HostsWorld probe;  // only for its key
  const Key other = keyFor(1), owner = keyFor(2);
  const Event theirs = announcement(other, announcementContent("wss://other.example"), nowSeconds() - 10);
  const Event mine =
      announcement(*probe.cfg.Key, announcementContent("wss://me.example"), nowSeconds() - 10);
  const Event party = testing::record(owner, "party/config", nowSeconds() - 10, "{}");
  const std::string listing = R"({"hosts":[{"ev":)" + theirs.JSON() + R"(},{"ev":)" + mine.JSON() +
                              R"(},{"ev":)" + party.JSON() + R"(},{"x":1},{"ev":"?"},7]})";
  struct Case {
    std::string response;
    int64_t handed;
  };
  // Its own and the party's records are passed over; entries without a
  // readable record still count as hosts listed.
  const Case cases[] = {
      {httpResponse(200, listing), 4},
      {httpResponse(200, R"({"hosts":[]})"), 0},
      {httpResponse(500, listing), -1},
      {httpResponse(200, "not json"), -1},
      {httpResponse(200, R"({"hosts":{}})"), -1},
  };
  for (const Case& c : cases) {
    FakeDirectory directory({httpResponse(200, R"({"ok":true})")}, c.response);
    HostsWorld w(false, quickTiming(), directory.url());
    EXPECT_EQ(w.hosts->readDirectory(), c.handed) << c.response;
    if (c.handed > 0) {
      EXPECT_EQ(w.intake->accepted(), std::vector<std::string>{theirs.ID});
    }
  }
}

TEST(Directory, LoopCountsWhatItHandedOver) {
  HostsWorld off;
  off.hosts->Start();
  off.hosts->SetURL("wss://me.example");
  off.hosts->setReady();
  EXPECT_EQ(off.hosts->DirSeen(), -1);
  EXPECT_EQ(off.hosts->DirState(), "");

  // Without peers or a directory this is the first host: ready at once.
  EXPECT_TRUE(eventually([&] { return off.hosts->Ready(); }));

  FakeDirectory directory({httpResponse(200, R"({"ok":true})")}, httpResponse(200, R"({"hosts":[]})"));
  HostsWorld w(false, quickTiming(), directory.url());
  w.hosts->Start();
  EXPECT_TRUE(eventually([&] { return w.hosts->DirSeen() == 0; }));
  // An empty listing and no peers: the first host too.
  EXPECT_TRUE(eventually([&] { return w.hosts->Ready(); }));
}

}  // namespace
}  // namespace morvelin
