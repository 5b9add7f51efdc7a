// A small network of real hosts on loopback copying from each other.
#include <gtest/gtest.h>

#include <iostream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "net/network.h"
#include "net/websocket.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/hosts_world.h"
#include "support/store_fixture.h"

namespace morvelin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::keyFor;
using testing::nowSeconds;
using testing::secretFor;
using testing::TempDir;

const Key& owner() {
  static const Key key = keyFor(424242);
  return key;
}

struct HostProcess {
  HostProcess(const TempDir& dir, const std::string& name, int key, int port, std::string peers)
      : port(port),
        url("ws://127.0.0.1:" + std::to_string(port)),
        dataDir(dir.path() + "/" + name),
        env({{"DATA_DIR", dataDir}, {"PORT", std::to_string(port)}, {"BIND", "127.0.0.1"},
             {"RELAY_URL", url}, {"HOST_SECRET", secretFor(key)}, {"HOST_NAME", name},
             {"ALLOW_LOCAL_HOSTS", "1"}, {"TOR", "off"}, {"PARTY_URL", "off"},
             {"DIRECTORY", "off"}, {"STATUS", "off"}, {"PEERS", peers.empty() ? "," : peers},
             {"OWNER_PUBKEYS", owner().Pub()}}),
        workdir(dir.path()) {
    start();
  }
  void start() {
    process = std::make_unique<ChildProcess>(MORVELIN_HOST_BINARY, std::vector<std::string>{}, env,
                                             workdir);
    EXPECT_TRUE(process->WaitForOutput("this host's address: " + url, 10s)) << process->Stderr();
  }
  std::string out() const { return process->Stdout(); }

  int port;
  std::string url;
  std::string dataDir;
  std::vector<std::pair<std::string, std::string>> env;
  std::string workdir;
  std::unique_ptr<ChildProcess> process;
};

// One client connection to a host.
class App {
 public:
  App(Network& network, const std::string& url) {
    auto conn = WsClient(network, WsOptions{}).Connect(url);
    if (conn) conn_ = *conn;
  }
  ~App() {
    if (conn_) conn_->Close();
  }
  // Publishes and returns the OK answer.
  std::string publish(const Event& record) {
    if (!conn_) return "not connected";
    conn_->Send("[\"EVENT\"," + record.JSON() + "]", 5s);
    for (;;) {
      Expected<std::string> m = conn_->Read(std::chrono::steady_clock::now() + 5s);
      if (!m) return m.error();
      if (m->rfind("[\"OK\"", 0) == 0) return *m;
    }
  }
  // The ids of stored records matching `filter`.
  std::set<std::string> ids(const std::string& filter) {
    std::set<std::string> out;
    if (!conn_) return out;
    conn_->Send("[\"REQ\",\"q\"," + filter + "]", 5s);
    for (;;) {
      Expected<std::string> m = conn_->Read(std::chrono::steady_clock::now() + 5s);
      if (!m || m->rfind("[\"EOSE\"", 0) == 0) break;
      boost::system::error_code ec;
      auto v = boost::json::parse(*m, ec);
      if (!ec && v.is_array() && v.get_array().size() >= 3 && v.get_array()[0] == "EVENT") {
        out.insert(std::string(v.get_array()[2].at("id").as_string()));
      }
    }
    conn_->Send("[\"CLOSE\",\"q\"]", 5s);
    return out;
  }

 private:
  std::shared_ptr<WsConnection> conn_;
};

// The "checkpoint" of a host's information document, or the fingerprint of
// its party records ("records").
std::string fingerprint(const HostProcess& host, const char* which = "checkpoint") {
  HttpClient client;
  auto res = client.Get("http://127.0.0.1:" + std::to_string(host.port) + "/");
  if (!res) return "";
  boost::system::error_code ec;
  auto v = boost::json::parse(res->body, ec);
  if (ec || !v.is_object() || !v.as_object().contains(which)) return "";
  return boost::json::serialize(v.at(which).at("hash")) +
         boost::json::serialize(v.at(which).at("count"));
}

TEST(Network, HostsCopyListAndConvergeAndACrashedHostCatchesUp) {
  TempDir dir;
  const int pa = testing::freePort(), pb = testing::freePort(), pc = testing::freePort();
  const std::string ua = "ws://127.0.0.1:" + std::to_string(pa);
  const std::string ub = "ws://127.0.0.1:" + std::to_string(pb);
  const std::string uc = "ws://127.0.0.1:" + std::to_string(pc);
  HostProcess a(dir, "a", 11, pa, ub + "," + uc);
  HostProcess b(dir, "b", 12, pb, ua);
  HostProcess c(dir, "c", 13, pc, ua);
  Network network(1);

  // The party set-up written at a: a registrar-free party where the owner
  // approves a member, who then writes a record at c.
  const Key member = keyFor(500);
  {
    App app(network, a.url);
    EXPECT_NE(app.publish(testing::record(owner(), "party/config", nowSeconds() - 60, "{}")).find(",true,"),
              std::string::npos);
    EXPECT_NE(app.publish(testing::record(owner(), "reg/" + member.Pub(), nowSeconds() - 50,
                                          R"({"ok":true})"))
                  .find(",true,"),
              std::string::npos);
  }
  const Event fromC = testing::record(member, "members/" + member.Pub(), nowSeconds() - 10);
  const Event fromB = testing::record(keyFor(501), "join/" + keyFor(501).Pub(), nowSeconds() - 10);
  ASSERT_TRUE(testing::eventually(
      [&] {
        App app(network, c.url);
        return app.publish(fromC).find(",true,") != std::string::npos;
      },
      15s));
  {
    App app(network, b.url);
    EXPECT_NE(app.publish(fromB).find(",true,"), std::string::npos);
  }
  for (HostProcess* h : {&a, &b, &c}) {
    EXPECT_TRUE(testing::eventually(
        [&] {
          App app(network, h->url);
          auto ids = app.ids(R"({"ids":[")" + fromC.ID + "\",\"" + fromB.ID + "\"]}");
          return ids.size() == 2;
        },
        20s))
        << h->url << "\n" << h->out();
  }
  // Every host lists every other host once they have announced themselves.
  // A check may fail while the records it samples are still on their way
  // (all of them are new here); the next one comes a minute later.
  for (HostProcess* h : {&a, &b, &c}) {
    EXPECT_TRUE(testing::eventually(
        [&] {
          App app(network, h->url);
          return app.ids(R"({"#c":["hosts"]})").size() == 3;
        },
        90s))
        << h->url << "\n" << h->out();
  }

  // With the same records everywhere, the fingerprints agree.
  ASSERT_TRUE(testing::eventually(
      [&] { return fingerprint(a) == fingerprint(b) && fingerprint(b) == fingerprint(c); }, 20s))
      << a.out() << "\n" << b.out() << "\n" << c.out();

  // b dies hard; records written meanwhile reach it once it is back.
  b.process->Signal(SIGKILL);
  b.process->Wait(5s);
  const Event meanwhile = testing::record(keyFor(502), "join/" + keyFor(502).Pub(), nowSeconds() - 5);
  {
    App app(network, a.url);
    EXPECT_NE(app.publish(meanwhile).find(",true,"), std::string::npos);
  }
  b.start();
  EXPECT_TRUE(testing::eventually(
      [&] {
        App app(network, b.url);
        return app.ids(R"({"ids":[")" + meanwhile.ID + "\"]}").size() == 1;
      },
      20s))
      << b.out();
}

TEST(Network, AHostNamingItselfAsPeerFindsOut) {
  TempDir dir;
  const int port = testing::freePort();
  // Another name for its own address: only the challenge tells.
  const std::string alias = "ws://localhost:" + std::to_string(port);
  HostProcess self(dir, "self", 21, port, alias);
  EXPECT_TRUE(self.process->WaitForOutput(alias + " is this host; not copying from it", 15s))
      << self.out();
  std::this_thread::sleep_for(1s);
  const std::string out = self.out();
  EXPECT_EQ(out.find("is this host"), out.rfind("is this host")) << "logged once";
}

// An app that was offline publishes what it queued, dated hours back, long
// before where the copying hosts' cursors stand: the live copy brings such
// records at once, not the next comparison of fingerprints.
TEST(Network, RecordsDatedInThePastTravelLive) {
  TempDir dir;
  const int pa = testing::freePort();
  const std::string ua = "ws://127.0.0.1:" + std::to_string(pa);
  HostProcess a(dir, "a", 31, pa, "");
  Network network(1);
  const Event first = testing::record(keyFor(600), "join/" + keyFor(600).Pub(), nowSeconds() - 10);
  {
    App app(network, a.url);
    ASSERT_NE(app.publish(first).find(",true,"), std::string::npos);
  }
  HostProcess b(dir, "b", 32, testing::freePort(), ua);
  HostProcess c(dir, "c", 33, testing::freePort(), ua);
  for (HostProcess* h : {&b, &c}) {
    ASSERT_TRUE(h->process->WaitForOutput("caught up with " + ua, 20s)) << h->out();
  }

  std::string filter = R"({"ids":[)";
  {
    App app(network, a.url);
    for (int i = 0; i < 10; ++i) {
      const Key key = keyFor(610 + i);
      const Event late = testing::record(key, "join/" + key.Pub(), nowSeconds() - 7200 + i);
      ASSERT_NE(app.publish(late).find(",true,"), std::string::npos);
      filter += (i ? ",\"" : "\"") + late.ID + "\"";
    }
  }
  filter += "]}";
  const auto published = std::chrono::steady_clock::now();
  // Within 2 s on an idle loopback; the margin is for a loaded machine,
  // still far below the manager's 60-s cycle.
  for (HostProcess* h : {&b, &c}) {
    EXPECT_TRUE(testing::eventually(
        [&] {
          App app(network, h->url);
          return app.ids(filter).size() == 10;
        },
        10s))
        << h->out();
  }
  std::cout << "records dated 2 h back reached both copiers in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - published)
                   .count()
            << " ms\n";
  EXPECT_EQ((b.out() + c.out()).find("took 10 missing records"), std::string::npos)
      << "not left to a reconciliation";
}

// Only b copies from a, so nobody copies what members write at b. The
// reconciliation after b's first pass gives a what a lacks.
TEST(Network, ReconcilingGivesThePeerWhatItLacks) {
  TempDir dir;
  Network network(1);
  const int pb = testing::freePort();
  HostProcess b(dir, "b", 42, pb, "");
  const Event mine = testing::record(keyFor(700), "join/" + keyFor(700).Pub(), nowSeconds() - 30);
  {
    App app(network, b.url);
    ASSERT_NE(app.publish(mine).find(",true,"), std::string::npos);
  }
  b.process->Signal(SIGTERM);
  b.process->Wait(5s);

  const int pa = testing::freePort();
  const std::string ua = "ws://127.0.0.1:" + std::to_string(pa);
  HostProcess a(dir, "a", 41, pa, "");
  const Event theirs = testing::record(keyFor(701), "join/" + keyFor(701).Pub(), nowSeconds() - 20);
  {
    App app(network, a.url);
    ASSERT_NE(app.publish(theirs).find(",true,"), std::string::npos);
  }
  for (auto& [name, value] : b.env) {
    if (name == "PEERS") value = ua;
  }
  b.start();
  ASSERT_TRUE(b.process->WaitForOutput("missing records to " + ua, 20s)) << b.out();
  App app(network, a.url);
  EXPECT_EQ(app.ids(R"({"ids":[")" + mine.ID + R"("]})").size(), 1u);
}

// Two hosts work alone for a while, each receiving records that conflict
// with the other's: an approval each when one place is left, and two claims
// on one first-wins name. Copying from each other, they end with one copy:
// the older approval takes the place, the claim of the member left out is
// set aside on both, and nothing is fetched again at the next comparison.
TEST(Network, IslandsWithConflictingRecordsEndWithOneCopy) {
  TempDir dir;
  const int pa = testing::freePort(), pb = testing::freePort();
  HostProcess a(dir, "a", 41, pa, "");
  HostProcess b(dir, "b", 42, pb, "");
  Network network(1);
  const Key first = keyFor(700), early = keyFor(701), late = keyFor(702);
  const int64_t t = nowSeconds() - 300;
  const Event party = testing::record(owner(), "party/config", t, R"({"memberCap":2})");
  const Event approveFirst = testing::record(owner(), "reg/" + first.Pub(), t + 1, R"({"ok":true})");
  const Event approveEarly = testing::record(owner(), "reg/" + early.Pub(), t + 10, R"({"ok":true})");
  const Event approveLate = testing::record(owner(), "reg/" + late.Pub(), t + 20, R"({"ok":true})");
  const Event claimEarly = testing::record(early, "chain/meeting-1/7", t + 40, R"({"votes":[1]})");
  const Event claimLate = testing::record(late, "chain/meeting-1/7", t + 30, R"({"votes":[2]})");
  for (auto [host, records] : {std::pair{&a, std::vector{party, approveFirst, approveEarly, claimEarly}},
                               std::pair{&b, std::vector{party, approveFirst, approveLate, claimLate}}}) {
    App app(network, host->url);
    for (const Event& e : records) {
      EXPECT_NE(app.publish(e).find(",true,"), std::string::npos) << e.D();
    }
  }
  for (auto [host, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    host->process->Signal(SIGTERM);
    host->process->Wait(5s);
    for (auto& [name, value] : host->env) {
      if (name == "PEERS") value = other->url;
    }
    host->start();
  }
  // The late approval ranks past the cap: set aside with its member's claim.
  const std::set<std::string> expected = {party.ID, approveFirst.ID, approveEarly.ID, claimEarly.ID};
  for (HostProcess* h : {&a, &b}) {
    EXPECT_TRUE(testing::eventually(
        [&] {
          App app(network, h->url);
          return app.ids(R"({"#c":["party","reg","chain"]})") == expected;
        },
        30s))
        << h->out();
  }
  ASSERT_TRUE(testing::eventually(
      [&] { return fingerprint(a, "records") == fingerprint(b, "records"); }, 10s));
  // One comparison of fingerprints later, nothing was missing.
  std::this_thread::sleep_for(62s);
  for (HostProcess* h : {&a, &b}) {
    EXPECT_EQ(h->out().find("missing records"), std::string::npos) << h->out();
  }
  EXPECT_NE(b.out().find("set aside 2 records of 2 keys after a trust change"), std::string::npos)
      << b.out();
}

}  // namespace
}  // namespace morvelin
