// Real hosts on loopback checking each other: an announcement sent to one
// host is checked against the announced host and listed only when it holds.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "net/network.h"
#include "net/websocket.h"
#include "support/child_process.h"
#include "support/hosts_world.h"
#include "support/store_fixture.h"

namespace morvelin {
namespace {

using namespace std::chrono_literals;
using testing::announcement;
using testing::announcementContent;
using testing::ChildProcess;
using testing::keyFor;
using testing::nowSeconds;
using testing::secretFor;
using testing::TempDir;

// A host process on its own port with its own key, reachable at ws://.
struct HostProcess {
  HostProcess(const TempDir& dir, const std::string& name, int key)
      : port(testing::freePort()),
        url("ws://127.0.0.1:" + std::to_string(port)),
        process(MORVELIN_HOST_BINARY, {},
                {{"DATA_DIR", dir.path() + "/" + name}, {"PORT", std::to_string(port)},
                 {"BIND", "127.0.0.1"}, {"RELAY_URL", url}, {"HOST_SECRET", secretFor(key)},
                 {"HOST_NAME", name}, {"ALLOW_LOCAL_HOSTS", "1"}, {"TOR", "off"},
                 {"PARTY_URL", "off"}, {"DIRECTORY", "off"}, {"STATUS", "off"}, {"PEERS", ","},
                 {"OWNER_PUBKEYS", keyFor(424242).Pub()}},
                dir.path()) {
    EXPECT_TRUE(process.WaitForOutput("this host's address: " + url, 10s)) << process.Stderr();
  }

  int port;
  std::string url;
  ChildProcess process;
};

// Sends `record` to `url` and returns the relay's OK answer.
std::string publish(Network& network, const std::string& url, const Event& record) {
  WsClient client(network, WsOptions{});
  auto conn = client.Connect(url);
  if (!conn) return "can't connect: " + conn.error();
  (*conn)->Send("[\"EVENT\"," + record.JSON() + "]", 5s);
  for (;;) {
    Expected<std::string> message = (*conn)->Read(std::chrono::steady_clock::now() + 5s);
    if (!message) return "no answer: " + message.error();
    if (message->rfind("[\"OK\"", 0) == 0) return *message;
  }
}

TEST(HostsProcess, AnnouncedHostsAreCheckedBeforeTheyAreListed) {
  TempDir dir;
  HostProcess a(dir, "a", 11), b(dir, "b", 12), c(dir, "c", 13);
  Network network(1);
  const Key bKey = *Key::New(secretFor(12));
  const Key impostor = keyFor(14);

  // b announced as itself; c's address announced under another key.
  const Event bAnn = announcement(bKey, announcementContent(b.url), nowSeconds());
  const Event fake = announcement(impostor, announcementContent(c.url), nowSeconds());
  EXPECT_EQ(publish(network, a.url, bAnn),
            "[\"OK\",\"" + bAnn.ID + "\",true,\"pending: checking this host\"]");
  EXPECT_EQ(publish(network, a.url, fake),
            "[\"OK\",\"" + fake.ID + "\",true,\"pending: checking this host\"]");

  EXPECT_TRUE(a.process.WaitForOutput("listed host " + b.url, 10s)) << a.process.Stdout();
  EXPECT_TRUE(a.process.WaitForOutput(
      "host " + c.url + " failed its check: it answers with a different key", 10s))
      << a.process.Stdout();

  // Listed now: the same announcement again is a duplicate... of a record
  // stored within the hour of a passed check, so it is simply accepted.
  EXPECT_EQ(publish(network, a.url, bAnn), "[\"OK\",\"" + bAnn.ID + "\",true,\"\"]");
  // Its own address is refused.
  const Event mine = announcement(impostor, announcementContent(a.url + "/"), nowSeconds());
  EXPECT_EQ(publish(network, a.url, mine),
            "[\"OK\",\"" + mine.ID + "\",false,\"blocked: that's this host's own address\"]");
}

}  // namespace
}  // namespace morvelin
