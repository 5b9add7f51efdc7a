#include "hosts/hosts.h"

#include "support/hosts_world.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <optional>

namespace morvelin {
namespace {

using testing::announcement;
using testing::HostsWorld;
using testing::keyFor;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::string content(const std::string& url, const std::string& onion = "") {
  return testing::announcementContent(url, onion);
}

const std::string kOnion = "ws://" + std::string(56, 'a') + ".onion";

TEST(Announced, Decisions) {
  const int64_t now = unixNow();
  const std::string url = "wss://h.example";
  struct Case {
    const char* name;
    std::string content;  // of the arriving announcement
    std::string my_url = "";
    std::optional<HostStat> stat = std::nullopt;
    std::string stat_url = "";
    // An announcement already stored, made `held_offset` seconds after the
    // arriving one (same content and offset 0: the very same record).
    std::optional<std::string> held = std::nullopt;
    int64_t held_offset = 0;
    bool accepted;
    std::string message;
    bool stored_now = false;  // the arriving record is stored and broadcast
  };
  const std::string kInvalid = "invalid: a host announcement needs a wss:// address";
  const std::string kPending = "pending: checking this host";
  const std::string kDuplicate = "duplicate: already have it";
  const std::string kPenalised = "blocked: this host failed its checks; it can try again later";
  const HostStat passed_recently{.LastOK = now - 600, .LastCheck = now - 600, .OKs = 1};
  const HostStat passed_long_ago{.LastOK = now - 4000, .LastCheck = now - 4000, .OKs = 1};
  const Case cases[] = {
      {.name = "not JSON", .content = "nope", .accepted = false, .message = kInvalid},
      {.name = "url not text", .content = "{\"url\":5}", .accepted = false, .message = kInvalid},
      {.name = "no url", .content = "{\"name\":\"x\"}", .accepted = false, .message = kInvalid},
      {.name = "https", .content = content("https://h.example"), .accepted = false, .message = kInvalid},
      {.name = "ws without local hosts", .content = content("ws://h.example"), .accepted = false,
       .message = kInvalid},
      {.name = "path", .content = content(url + "/relay"), .accepted = false, .message = kInvalid},
      {.name = "bad onion", .content = content(url, "ws://abc.onion"), .accepted = false,
       .message = "invalid: a host's Tor address looks like ws://<56 letters and digits>.onion"},
      {.name = "good onion", .content = content(url, kOnion), .accepted = true, .message = kPending},
      {.name = "own address in another spelling", .content = content("wss://me.example/"),
       .my_url = "wss://Me.Example", .accepted = false,
       .message = "blocked: that's this host's own address"},
      {.name = "someone else's address", .content = content(url), .my_url = "wss://me.example",
       .accepted = true, .message = kPending},
      {.name = "penalised, same address", .content = content("WSS://h.example/"),
       .stat = HostStat{.LastCheck = now - 600, .Fails = 3, .Consec = 3, .BadUntil = now + 3600},
       .stat_url = url, .accepted = false, .message = kPenalised},
      {.name = "penalised, new address, checked 30 s ago", .content = content("wss://new.example"),
       .stat = HostStat{.LastCheck = now - 30, .Consec = 3, .BadUntil = now + 3600},
       .stat_url = url, .accepted = false, .message = kPenalised},
      {.name = "penalised, new address, checked 2 min ago", .content = content("wss://new.example"),
       .stat = HostStat{.LastCheck = now - 120, .Consec = 3, .BadUntil = now + 3600},
       .stat_url = url, .accepted = true, .message = kPending},
      {.name = "penalty over, same address", .content = content(url),
       .stat = HostStat{.LastCheck = now - 30, .Consec = 3, .BadUntil = now - 1}, .stat_url = url,
       .accepted = true, .message = kPending},
      {.name = "re-sent within an hour of a passed check", .content = content(url + "/"),
       .stat = passed_recently, .stat_url = url, .held = content(url), .held_offset = -100,
       .accepted = true, .message = "", .stored_now = true},
      {.name = "same record within an hour of a passed check", .content = content(url),
       .stat = passed_recently, .stat_url = url, .held = content(url), .accepted = true,
       .message = ""},
      {.name = "same record, passed check over an hour ago", .content = content(url),
       .stat = passed_long_ago, .stat_url = url, .held = content(url), .accepted = true,
       .message = kDuplicate},
      {.name = "re-sent after an hour", .content = content(url), .stat = passed_long_ago,
       .stat_url = url, .held = content(url), .held_offset = -100, .accepted = true,
       .message = kPending},
      {.name = "older than the held one", .content = content("wss://old.example"),
       .stat = passed_recently, .stat_url = url, .held = content(url), .held_offset = 100,
       .accepted = true, .message = kDuplicate},
      {.name = "newer, with a new address", .content = content("wss://new.example"),
       .stat = passed_recently, .stat_url = url, .held = content(url), .held_offset = -100,
       .accepted = true, .message = kPending},
  };
  const Key author = keyFor(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostsWorld w;
    if (!c.my_url.empty()) w.hosts->SetURL(c.my_url);
    if (c.stat) w.store->PutHostStat(author.Pub(), c.stat_url, *c.stat);
    const Event arriving = announcement(author, c.content, now - 1000);
    if (c.held) {
      ASSERT_TRUE(w.store->Put(announcement(author, *c.held, arriving.CreatedAt + c.held_offset)));
    }
    const std::optional<Event> before = w.store->Get(author.Pub(), arriving.D());

    EXPECT_EQ(w.hosts->Announced(arriving), (Outcome{c.accepted, c.message}));

    const std::optional<Event> after = w.store->Get(author.Pub(), arriving.D());
    if (c.stored_now) {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->ID, arriving.ID);
      EXPECT_EQ(w.intake->broadcast(), std::vector<std::string>{arriving.ID});
    } else {
      EXPECT_EQ(after.has_value(), before.has_value());
      if (after) {
        EXPECT_EQ(after->ID, before->ID);
      }
      EXPECT_TRUE(w.intake->broadcast().empty());
    }
  }
}

TEST(Announced, QueueHoldsEachHostOnceUpToItsCapacity) {
  HostsWorld w;
  const int64_t at = unixNow() - 10;
  auto offer = [&](int n) {
    return w.hosts->Announced(announcement(keyFor(n), content("wss://h" + std::to_string(n) + ".example"), at));
  };
  const Outcome pending{true, "pending: checking this host"};
  const Outcome full{false,
                                          "rate-limited: busy checking other hosts; try again later"};
  for (int n = 1; n <= 998; n++) ASSERT_EQ(offer(n), pending) << n;
  EXPECT_EQ(offer(999), pending);
  // Already waiting: answered as pending without taking a second place.
  EXPECT_EQ(offer(999), pending);
  EXPECT_EQ(offer(1000), pending);  // the 1000th place
  EXPECT_EQ(offer(1001), full);
  EXPECT_EQ(offer(1000), pending);  // waiting hosts still get their answer
  EXPECT_EQ(w.store->Count("hosts"), 0);
  EXPECT_TRUE(w.intake->broadcast().empty());
}

TEST(Hosts, KnownHostsAndListed) {
  HostsWorld w;
  const Key other = keyFor(1);
  const int64_t at = unixNow() - 10;
  EXPECT_FALSE(w.hosts->IsHost(other.Pub()));
  ASSERT_TRUE(w.store->Put(announcement(other, content("wss://other.example"), at)));
  ASSERT_TRUE(w.store->Put(announcement(*w.cfg.Key, content("wss://me.example"), at)));
  EXPECT_FALSE(w.hosts->IsHost(other.Pub()));  // until the set is rebuilt
  w.hosts->refreshKnown();
  EXPECT_TRUE(w.hosts->IsHost(other.Pub()));
  EXPECT_TRUE(w.hosts->IsHost(w.cfg.Key->Pub()));
  EXPECT_FALSE(w.hosts->IsHost(keyFor(2).Pub()));
  EXPECT_EQ(w.hosts->Listed(), 2);

  // A new manager on the same store knows them from the start.
  auto again = Hosts::NewHosts(w.cfg, *w.store, *w.intake, w.network, w.stop);
  EXPECT_TRUE(again->IsHost(other.Pub()));
}

TEST(Hosts, StatRows) {
  HostsWorld w;
  const std::string pk = keyFor(1).Pub();
  EXPECT_EQ(w.hosts->stat(pk).LastCheck, 0);
  HostStat st{.FirstOK = 1, .LastOK = 2, .LastCheck = 3, .OKs = 4, .Fails = 5, .Consec = 6,
              .BadUntil = 7};
  w.store->PutHostStat(pk, "wss://a.example", st);
  st.OKs = 40;
  w.store->PutHostStat(pk, "wss://b.example", st);  // the second write replaces the row
  const HostStat read = w.hosts->stat(pk);
  EXPECT_EQ((std::vector<int64_t>{read.FirstOK, read.LastOK, read.LastCheck, read.OKs, read.Fails,
                                  read.Consec, read.BadUntil}),
            (std::vector<int64_t>{1, 2, 3, 40, 5, 6, 7}));
  EXPECT_EQ(w.store->HostStatURL(pk), "wss://b.example");
}

TEST(Hosts, OwnAddresses) {
  HostsWorld w;
  EXPECT_EQ(w.hosts->URL(), "");
  EXPECT_EQ(w.hosts->Onion(), "");
  w.hosts->SetURL("wss://me.example");
  w.hosts->SetURL("WSS://me.example/");  // same address: kept as last given
  w.hosts->SetOnion(kOnion);
  EXPECT_EQ(w.hosts->URL(), "WSS://me.example/");
  EXPECT_EQ(w.hosts->Onion(), kOnion);
}

TEST(Addresses, ValidURL) {
  struct Case {
    std::string url;
    bool strict;  // accepted without ALLOW_LOCAL_HOSTS
    bool local;   // accepted with it
  };
  const Case cases[] = {
      {"wss://h.example", true, true},
      {"wss://h.example/", true, true},
      {"WSS://H.Example:8443", true, true},
      {"wss://h.example#top", true, true},  // a fragment is not examined
      {"wss://[2001:db8::1]/", true, true},
      {"wss://127.0.0.1:7447", true, true},  // addresses are the checks' business
      {"ws://h.example", false, true},
      {"ws://127.0.0.1:7447/", false, true},
      {"https://h.example", false, false},
      {"h.example", false, false},
      {"wss:h.example", false, false},
      {"wss://", false, false},
      {"wss://:443", false, false},
      {"wss://h.example/relay", false, false},
      {"wss://h.example//", false, false},
      {"wss://h.example?x=1", false, false},
      {"wss://h.example/?", false, false},
      {"wss://user@h.example", false, false},
      {"wss://user:pw@h.example", false, false},
      {"wss://h example", false, false},
      {"", false, false},
      {"wss://" + std::string(194, 'a'), true, true},  // 200 bytes
      {"wss://" + std::string(195, 'a'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validURL(c.url, false), c.strict) << c.url;
    EXPECT_EQ(validURL(c.url, true), c.local) << c.url;
  }
}

TEST(Addresses, Norm) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://h.example", "wss://h.example"},
      {"  WSS://H.Example/ \n", "wss://h.example"},
      {"wss://h.example///", "wss://h.example"},
      {"wss://h.example/Path/", "wss://h.example/path"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(norm(in), out) << in;
}

TEST(Addresses, ValidOnion) {
  const std::string name(56, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"ws://" + name + ".onion", true},
      {"ws://abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion", true},
      {"ws://" + name + ".onion/", false},
      {"ws://" + name + ".onion:80", false},
      {"wss://" + name + ".onion", false},
      {"WS://" + name + ".onion", false},
      {"ws://" + name + ".ONION", false},
      {"ws://" + std::string(55, 'a') + ".onion", false},
      {"ws://" + std::string(57, 'a') + ".onion", false},
      {"ws://" + std::string(55, 'a') + "1.onion", false},  // 1 is not base32
      {"ws://" + std::string(55, 'a') + "A.onion", false},
      {name + ".onion", false},
      {"", false},
  };
  for (const auto& [address, valid] : cases) EXPECT_EQ(validOnion(address), valid) << address;
}

TEST(Addresses, ParseAnnouncementLeniently) {
  auto a = parseAnnouncement(R"({"URL":"wss://x","Name":"n","v":"0.5.0","Onion":null,"extra":[1]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "wss://x");
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->onion, "");
  auto later = parseAnnouncement(R"({"url":"wss://first","Url":"wss://second"})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->url, "wss://second");
  for (const char* bad : {"", "[]", "\"wss://x\"", R"({"url":1})", R"({"onion":false})", "{"}) {
    EXPECT_FALSE(parseAnnouncement(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvelin
