#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "relay/relay.h"
#include "status/ring.h"
#include "status/status.h"
#include "support/hosts_world.h"

namespace morvelin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ring, KeepsTheNewestFiveLines) {
  Ring ring;
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(ring.Write("entry " + std::to_string(i) + "\n"), 8u);
  EXPECT_EQ(ring.last(), (std::vector<std::string>{"entry 3", "entry 4", "entry 5", "entry 6",
                                                   "entry 7"}));
}

TEST(Ring, SplitsEntriesIntoLines) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"one\ntwo\n", {"one", "two"}},
      {"trailing\n\n\n", {"trailing"}},
      {"", {""}},
      {"\n\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
  };
  for (const auto& [entry, lines] : cases) {
    Ring ring;
    ring.Write(entry);
    EXPECT_EQ(ring.last(), lines) << entry;
  }
}

TEST(Ring, CopiesEveryEntryToItsFile) {
  const auto path = std::filesystem::temp_directory_path() / ("ring-" + std::to_string(::getpid()));
  {
    Ring ring;
    ring.SetFile(std::fopen(path.c_str(), "a"));
    ring.Write("first\n");
    ring.Write("second\nthird\n");
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\nsecond\nthird\n");
  std::filesystem::remove(path);
}

// A peer's reason, a program's output or a website's answer reaches the log
// as an argument; whatever it holds, it stays one line that can't steer a
// terminal.
TEST(Log, TextFromOutsideStaysOneLine) {
  static Ring ring;
  setupLogging(LogMode::Screen, &ring);
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b]0;TITLE\x07\x1b[2J", "\\x1b]0;TITLE\\x07\\x1b[2J"},
      {"one\r\nforged line: caught up", "one\\x0d\\x0aforged line: caught up"},
      {"tab\tand\x7f", "tab\\x09and\\x7f"},
      {"C1 \xc2\x9b" "2J and a lone \x9b", "C1 \\xc2\\x9b2J and a lone \\x9b"},
      {"cut \xe2\x80 and overlong \xc0\xaf", "cut \\xe2\\x80 and overlong \\xc0\\xaf"},
      // Valid UTF-8 (a no-break space, "·", "…", an emoji) and text that
      // merely looks like an escape are kept.
      {"kept: \xc2\xa0\xc2\xb7 \xe2\x80\xa6 \xf0\x9f\x97\xb3 \\x1b",
       "kept: \xc2\xa0\xc2\xb7 \xe2\x80\xa6 \xf0\x9f\x97\xb3 \\x1b"},
  };
  for (const auto& [outside, shown] : cases) {
    logf("closed: %s", outside.c_str());
    const std::vector<std::string> lines = ring.last();
    ASSERT_FALSE(lines.empty());
    // The time of day, "hh:mm:ss ", comes first.
    EXPECT_EQ(lines.back().substr(9), "closed: " + shown) << shown;
  }
  logf("own line break at the end\n");
  EXPECT_EQ(ring.last().back().substr(9), "own line break at the end");
}

TEST(Formats, Human) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 bytes"},          {999, "999 bytes"},     {1000, "1.0 KB"},
      {9949, "9.9 KB"},        {15300, "15 KB"},       {999999, "1000 KB"},
      {2500000, "2.5 MB"},     {3000000000, "3.0 GB"}, {5000000000000000, "5000 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human(bytes), text) << bytes;
}

TEST(Formats, Commas) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},         {7, "7"},           {999, "999"},
      {1000, "1,000"},  {123456, "123,456"}, {1234567, "1,234,567"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(commas(count), text) << count;
}

TEST(Formats, Since) {
  const Clock::time_point start{};
  const std::pair<Clock::duration, std::string> cases[] = {
      {0s, "0h 00m"},      {29s, "0h 00m"},          {30s, "0h 01m"},
      {7min, "0h 07m"},    {59min + 40s, "1h 00m"},  {23h + 59min + 29s, "23h 59m"},
      {24h, "1d 0h"},      {25h + 10min, "1d 1h"},   {24h * 9 + 5h, "9d 5h"},
  };
  for (const auto& [passed, text] : cases) {
    EXPECT_EQ(since(start, start + passed), text)
        << std::chrono::duration_cast<std::chrono::seconds>(passed).count();
  }
}

TEST(Formats, ShortKey) {
  const std::string key(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789abcdef" + key.substr(16) + "fedcba98", "01234567\xE2\x80\xA6" "fedcba98"},
      {"0123456789abcdef", "01234567\xE2\x80\xA6" "89abcdef"},
      {"0123456789abcde", "0123456789abcde"},
      {"", ""},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(shortKey(given), shown) << given;
}

TEST(Formats, FitWidth) {
  const std::string rule = " \xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80";  // 5 characters
  const std::tuple<std::string, int, std::string> cases[] = {
      {"abcd\nxy\n", 4, "abcd\nxy\n"},
      {"abcdef\nxy\n", 4, "abc\xE2\x80\xA6\nxy\n"},
      {"no line feed at the end", 7, "no lin\xE2\x80\xA6"},
      {rule + "\n", 5, rule + "\n"},
      {rule + "\n", 3, " \xE2\x94\x80\xE2\x80\xA6\n"},
      {"\n\n", 1, "\n\n"},
  };
  for (const auto& [text, columns, fitted] : cases) {
    EXPECT_EQ(fitWidth(text, columns), fitted) << text << " in " << columns;
  }
}

const std::string kRule = " " + [] {
  std::string line;
  for (int i = 0; i < 62; ++i) line += "\xE2\x94\x80";
  return line;
}() + "\n";

PeerState peer(bool listed, bool connected, int same, int64_t diff = 0) {
  PeerState p;
  p.Listed = listed;
  p.Connected = connected;
  p.Same = same;
  p.Diff = diff;
  return p;
}

TEST(Render, WholeText) {
  const std::string pub = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  StatusFacts fresh;
  fresh.started = Clock::now() - 7min;
  fresh.tunnel = "starting";
  fresh.pub = pub;
  fresh.members = 1234567;
  fresh.checkpoint.Count = 999;
  fresh.checkpoint.Bytes = 999;
  fresh.checkpoint.Votes = 1000;
  fresh.bytes = 2500000;
  fresh.log = {"12:00:01 first", std::string(150, 'x')};

  StatusFacts busy;
  busy.started = Clock::now() - (25h + 10min);
  busy.url = "wss://host.example";
  busy.ready = true;
  busy.tunnel = "connected";
  busy.tor = "ws://abc.onion";
  busy.pub = pub;
  busy.directory = "https://directory.example";
  // Of the two that differ, only the one with a known difference counts.
  busy.peers = {peer(true, true, 1), peer(true, false, -1, 0), peer(false, true, -1, 12)};
  busy.online = 12;
  busy.members = 1000;
  busy.peersIn = 3;
  busy.listed = 1234;
  busy.checkpoint.Count = 1234567;
  busy.checkpoint.Bytes = 15300;
  busy.checkpoint.Votes = 7;
  busy.requests = 1234;
  busy.bytes = 999999;

  const std::tuple<const char*, const StatusFacts*, bool, std::string> cases[] = {
      {"a new host, without Tor or directory", &fresh, false,
       " Morvelin Party host 0.5.0                    up 0h 07m\n"
       " Address     not online yet\n"
       " Tunnel      starting\n"
       " Public key  01234567\xE2\x80\xA6" "89abcdef\n"
       " Status      waiting until this host has caught up\n" +
           kRule +
           " Members connected now          0\n"
           " Members in the party    1,234,567\n"
           " Hosts                          0 copying with this one \xC2\xB7 0 in the network\n"
           " Records held                 999   999 bytes\n"
           " Votes on the record        1,000\n"
           " Fingerprint             no other hosts to compare with\n"
           " Served today            0 requests \xC2\xB7 2.5 MB\n" +
           kRule + " 12:00:01 first\n " + std::string(100, 'x') + "\n"},
      {"a host copying from three, with the closing hint", &busy, true,
       " Morvelin Party host 0.5.0                    up 1d 1h\n"
       " Address     wss://host.example\n"
       " Tunnel      connected\n"
       " Tor         ws://abc.onion\n"
       " Public key  01234567\xE2\x80\xA6" "89abcdef\n"
       " Status      listed by 2 of 3 hosts it copies from\n"
       " Directory   directory.example: not registered yet\n" +
           kRule +
           " Members connected now         12\n"
           " Members in the party       1,000\n"
           " Hosts                          5 copying with this one \xC2\xB7 1,234 in the network\n"
           " Records held            1,234,567   15 KB\n"
           " Votes on the record            7\n"
           " Fingerprint             same as 1 of 3 hosts (catching up: +12 records)\n"
           " Served today            1,234 requests \xC2\xB7 1000 KB\n" +
           kRule + "\n Close this window or press Ctrl+C to stop.\n"},
  };
  for (const auto& [name, facts, hint, text] : cases) EXPECT_EQ(render(*facts, hint), text) << name;
}

// The lines whose wording depends on the host's progress.
TEST(Render, Sentences) {
  struct Case {
    const char* name;
    std::string url;
    bool ready;
    std::vector<PeerState> peers;
    std::string directory, dirState;
    std::vector<std::string> lines;
    std::optional<CatchUp> catchUp = std::nullopt;
  };
  const Case cases[] = {
      {"ready without an address", "", true, {}, "", "",
       {" Status      waiting until this host has caught up\n"}},
      {"a first catch-up, its pace not known yet", "wss://h", false, {}, "", "",
       {" Status      waiting until this host has caught up: 30 % (312,000 of 1,040,000 records)\n"},
       CatchUp{312000, 1040000, std::nullopt}},
      {"a first catch-up under way", "", false, {}, "", "",
       {" Status      waiting until this host has caught up: 99 % (1,039,999 of 1,040,000 records), "
        "about 1m20s left\n"},
       CatchUp{1039999, 1040000, 80s}},
      {"held more than the peers count", "", false, {}, "", "",
       {" Status      waiting until this host has caught up: 100 % (12 of 10 records)\n"},
       CatchUp{12, 10, std::nullopt}},
      {"the first host", "wss://h", true, {}, "http://dir.example", "listed",
       {" Status      no other hosts yet: this is the first one\n",
        " Directory   dir.example: listed\n",
        " Fingerprint             no other hosts to compare with\n"}},
      {"not listed yet, behind", "wss://h", true, {peer(false, true, 0), peer(false, true, -1, -3)},
       "", "",
       {" Status      being checked by the other hosts\xE2\x80\xA6\n",
        " Fingerprint             same as 0 of 2 hosts (catching up: -3 records)\n"}},
      {"all the same", "wss://h", true, {peer(true, true, 1), peer(true, true, 1)}, "", "",
       {" Status      listed by 2 of 2 hosts it copies from\n",
        " Fingerprint             same as 2 of 2 hosts\n"}},
  };
  for (const Case& c : cases) {
    StatusFacts facts;
    facts.started = Clock::now();
    facts.url = c.url;
    facts.ready = c.ready;
    facts.peers = c.peers;
    facts.directory = c.directory;
    facts.dirState = c.dirState;
    facts.catchUp = c.catchUp;
    const std::string text = render(facts, false);
    for (const std::string& line : c.lines) {
      EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line << "\n" << text;
    }
    EXPECT_EQ(text.find(" Directory") != std::string::npos, !c.directory.empty()) << c.name;
  }
}

// The text as read from a live host: its supervisors, its address, its
// store and its log.
TEST(Render, ReadsTheLiveHost) {
  testing::HostsWorld world;
  world.cfg.RelayURL = "wss://host.example";
  world.cfg.Tor = "off";
  const int64_t now = testing::nowSeconds();
  ASSERT_TRUE(world.store->Put(testing::announcement(
      testing::keyFor(5), testing::announcementContent("wss://other.example"), now)));
  ASSERT_TRUE(world.store->Put(testing::record(testing::keyFor(6), "notes/a", now)));
  Relay relay(world.cfg, *world.store);
  Tunnel tunnel(world.cfg, *world.hosts);
  Onion onion(world.cfg, *world.hosts);
  tunnel.Run(world.stop);
  onion.Run(world.stop);
  Ring ring;
  ring.Write("09:00:00 one\n");
  ring.Write("09:00:01 two\n");

  const StatusSources sources{world.cfg, *world.store, relay, *world.hosts, tunnel,
                              &onion,    ring,         Clock::now() - 61min};
  const std::string pub = world.cfg.Key->Pub();
  const std::string bytes = human(world.store->GetCheckpoint().Bytes);
  EXPECT_EQ(render(sources, false),
            " Morvelin Party host 0.5.0                    up 1h 01m\n"
            " Address     wss://host.example\n"
            " Tunnel      your own address\n"
            " Tor         off\n"
            " Public key  " + shortKey(pub) + "\n"
            " Status      waiting until this host has caught up\n" +
                kRule +
                " Members connected now          0\n"
                " Members in the party           0\n"
                " Hosts                          0 copying with this one \xC2\xB7 1 in the network\n"
                " Records held                   2   " + bytes + "\n"
                " Votes on the record            0\n"
                " Fingerprint             no other hosts to compare with\n"
                " Served today            0 requests \xC2\xB7 0 bytes\n" +
                kRule + " 09:00:00 one\n 09:00:01 two\n");
}

struct Request {
  std::string target;
  std::string remote;
  std::map<std::string, std::string> headers = {{"Host", "127.0.0.1:7447"}};
};

// /status and /metrics answer by one rule: callers on this computer that ask
// for it by its own name and didn't come through the tunnel.
TEST(LocalEndpoints, AnswerLocalCallersOnly) {
  const auto text = [] { return std::string(" the text\n"); };
  struct Endpoint {
    std::string path;
    std::function<std::optional<HttpAnswer>(const HttpRequestView&)> serve;
    std::string type;
  };
  const Endpoint endpoints[] = {
      {"/status", [&](const HttpRequestView& v) { return serveStatus(v, text); },
       "text/plain; charset=utf-8"},
      {"/metrics", [&](const HttpRequestView& v) { return serveMetrics(v, text); },
       "text/plain; version=0.0.4; charset=utf-8"},
  };
  // "@" stands for the endpoint's path, "@@" for it in capitals.
  const std::pair<Request, int> cases[] = {
      {{"@", "127.0.0.1"}, 200},
      {{"@?x=1", "127.0.0.1"}, 200},
      {{"@", "127.8.9.10"}, 200},
      {{"@", "::1"}, 200},
      {{"@", "::ffff:127.0.0.1"}, 200},
      // The tunnel's headers, even empty ones.
      {{"@", "127.0.0.1", {{"Host", "localhost"}, {"Cf-Ray", "8a1b2c"}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "localhost"}, {"Cf-Connecting-IP", "203.0.113.9"}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "localhost"}, {"Cf-Connecting-IP", ""}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "localhost"}, {"Cf-Ray", ""}}}, 404},
      // This computer by name, with any port or none.
      {{"@", "127.0.0.1", {{"Host", "127.0.0.1"}}}, 200},
      {{"@", "127.0.0.1", {{"Host", "localhost:80"}}}, 200},
      {{"@", "127.0.0.1", {{"Host", "LocalHost:7447"}}}, 200},
      {{"@", "::1", {{"Host", "[::1]"}}}, 200},
      {{"@", "::1", {{"Host", "[::1]:7447"}}}, 200},
      // Any other name, as a page rebinding its own name or a reverse
      // proxy would send, or none at all.
      {{"@", "127.0.0.1", {}}, 404},
      {{"@", "127.0.0.1", {{"Host", ""}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "attacker.example:7447"}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "localhost.attacker.example"}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "127.0.0.1.nip.io:7447"}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "127.0.0.2:7447"}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "127.0.0.1:"}}}, 404},
      {{"@", "127.0.0.1", {{"Host", "127.0.0.1:x"}}}, 404},
      {{"@", "::1", {{"Host", "::1"}}}, 404},
      {{"@", "192.168.1.20"}, 404},
      {{"@", "::ffff:10.0.0.1"}, 404},
      {{"@", "not an address"}, 404},
      {{"@/", "127.0.0.1"}, 0},
      {{"@@", "127.0.0.1"}, 0},
      {{"/", "127.0.0.1"}, 0},
  };
  for (const Endpoint& endpoint : endpoints) {
    std::string upper = endpoint.path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [pattern, status] : cases) {
      Request req = pattern;
      if (req.target.starts_with("@@")) {
        req.target = upper + req.target.substr(2);
      } else if (req.target.starts_with("@")) {
        req.target = endpoint.path + req.target.substr(1);
      }
      const HttpRequestView view{"GET", req.target, req.remote,
                                 [&req](std::string_view name) -> std::optional<std::string_view> {
                                   auto it = req.headers.find(std::string(name));
                                   if (it == req.headers.end()) return std::nullopt;
                                   return it->second;
                                 }};
      const auto answer = endpoint.serve(view);
      std::string label = req.target + " from " + req.remote;
      for (const auto& [name, value] : req.headers) label += ", " + name + ": " + value;
      if (status == 0) {
        EXPECT_FALSE(answer) << label;
        continue;
      }
      ASSERT_TRUE(answer) << label;
      EXPECT_EQ(answer->status, status) << label;
      EXPECT_EQ(answer->body, status == 200 ? " the text\n" : "not found\n") << label;
      const auto& headers = answer->headers;
      const auto has = [&](const std::string& name, const std::string& value) {
        return std::find(headers.begin(), headers.end(), std::pair{name, value}) != headers.end();
      };
      EXPECT_TRUE(has("Content-Type", status == 200 ? endpoint.type : "text/plain; charset=utf-8"))
          << label;
      EXPECT_EQ(has("X-Content-Type-Options", "nosniff"), status == 404) << label;
    }
  }
}

TEST(Metrics, ClassifiesAnswersByTheirPrefix) {
  using R = RelayMetrics::Result;
  const std::pair<Outcome, R> cases[] = {
      {Outcome::Accepted(), R::Accepted},
      {Outcome::Accepted("pending: checking this host"), R::Accepted},
      {Outcome::Accepted("duplicate: already have it"), R::Duplicate},
      {Outcome::Refused("invalid: bad signature"), R::Invalid},
      {Outcome::Refused("blocked: only registrars approve members"), R::Blocked},
      {Outcome::Refused("rate-limited: slow down"), R::RateLimited},
      {Outcome::Refused("error: couldn't save the record; try again later"), R::Error},
      {Outcome::Refused("auth-required: bad AUTH event"), R::Error},
  };
  for (const auto& [outcome, result] : cases) {
    EXPECT_EQ(RelayMetrics::Classify(outcome), result) << outcome.reason;
  }
}

// One record of each fate through the intake, read back from the text, which
// must also be well-formed for Prometheus.
TEST(Metrics, CountWhatBecameOfEachRecord) {
  testing::HostsWorld world;
  Relay relay(world.cfg, *world.store);
  Tunnel tunnel(world.cfg, *world.hosts);
  Ring ring;
  const StatusSources sources{world.cfg, *world.store, relay, *world.hosts, tunnel,
                              nullptr,   ring,         Clock::now()};
  const Key joiner = testing::keyFor(7);
  const Event join = joiner.SignAt(testing::nowSeconds(), kRecordKind,
                                   {{"d", "join/" + joiner.Pub()}, {"c", "join"}}, "{}");
  Event forged = join;
  forged.Content = R"({"x":1})";
  EXPECT_TRUE(relay.Accept(join).accepted);
  EXPECT_TRUE(relay.Accept(join).accepted);  // held already
  EXPECT_EQ(relay.Accept(forged).reason.substr(0, 8), "invalid:");
  EXPECT_EQ(relay.Accept(testing::record(joiner, "notes/a", testing::nowSeconds())).reason.substr(0, 8),
            "blocked:");

  const std::string text = metricsText(sources);
  for (const std::string line : {
           R"(morvelin_records_offered_total{result="accepted"} 1)",
           R"(morvelin_records_offered_total{result="duplicate"} 1)",
           R"(morvelin_records_offered_total{result="invalid"} 1)",
           R"(morvelin_records_offered_total{result="blocked"} 1)",
           R"(morvelin_records_offered_total{result="rate-limited"} 0)",
           R"(morvelin_records_offered_total{result="error"} 0)",
           // Neither the forged record nor the copy of a stored one reaches
           // the writer; the blocked one is judged there but commits nothing.
           R"(morvelin_intake_batch_records_bucket{le="1"} 2)",
           R"(morvelin_intake_batch_records_bucket{le="+Inf"} 2)",
           "morvelin_intake_batch_records_count 2",
           "morvelin_intake_commit_seconds_count 1",
           "morvelin_records 1",
           R"(morvelin_connections{kind="app"} 0)",
           R"(morvelin_replay_records_total{kind="peer"} 0)",
       }) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
  }

  const std::regex sample(R"(([a-z_]+?)(_bucket|_sum|_count)?(\{[a-z]+="[^"]*"\})? -?[0-9.e+]+)");
  const std::regex help(R"(# HELP ([a-z_]+) .+)"), type(R"(# TYPE ([a-z_]+) (gauge|counter|histogram))");
  std::set<std::string> declared;
  std::string lastHelp, line;
  std::istringstream lines(text);
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(declared.insert(m[1]).second) << "declared twice: " << line;
      lastHelp = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], lastHelp) << line;
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_TRUE(declared.count(m[1]) || declared.count(std::string(m[1]) + std::string(m[2])))
          << "no HELP before " << line;
    } else {
      ADD_FAILURE() << "not a Prometheus line: " << line;
    }
  }
}

}  // namespace
}  // namespace morvelin
