// `morvelin-host backup` against a real host that keeps taking records, and a
// second host started on the copy.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "event/event.h"
#include "net/http_client.h"
#include "net/network.h"
#include "net/websocket.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/host_fixture.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Key keyFor(int i) {
  char secret[65];
  std::snprintf(secret, sizeof secret, "%064x", i);
  return *Key::New(secret);
}

// A join request: the one record any key may publish.
Event joinRecord(int i) {
  const Key key = keyFor(5000 + i);
  return key.SignAt(static_cast<int64_t>(std::time(nullptr)), kRecordKind,
                    {{"d", "join/" + key.Pub()}, {"c", "join"}}, "{}");
}

class BackupProcessTest : public testing::HostFixture {
 protected:
  BackupProcessTest() : HostFixture("morvelin-backup") {}

  std::vector<std::pair<std::string, std::string>> env() const { return quietEnv("off"); }

  ChildProcess backup(const std::string& target) {
    return ChildProcess(MORVELIN_HOST_BINARY, {"backup", target}, env(), dir_);
  }

  // Publishes `records` in order, one at a time, each after the previous one
  // was acknowledged; `acked` counts the acknowledged ones.
  void publish(const std::vector<Event>& records, std::atomic<int>& acked,
               const std::atomic<bool>& stop, Clock::duration& longestWait) {
    Network network(1);
    std::shared_ptr<WsConnection> conn;
    for (size_t i = 0; i < records.size() && !stop; ++i) {
      // A fresh connection before the allowance of the last one runs out.
      if (i % 250 == 0) {
        if (conn) conn->Close();
        auto opened = WsClient(network, WsOptions{}).Connect("ws://127.0.0.1:" + std::to_string(port_));
        ASSERT_TRUE(opened.ok()) << opened.error();
        conn = *opened;
      }
      const auto sent = Clock::now();
      ASSERT_FALSE(conn->Send("[\"EVENT\"," + records[i].JSON() + "]", 5s));
      for (;;) {
        auto message = conn->Read(Clock::now() + 5s);
        ASSERT_TRUE(message.ok()) << message.error();
        if (message->rfind("[\"OK\"", 0) != 0) continue;
        ASSERT_NE(message->find(",true,"), std::string::npos) << *message;
        break;
      }
      longestWait = std::max(longestWait, Clock::now() - sent);
      acked = static_cast<int>(i) + 1;
    }
    if (conn) conn->Close();
  }
};

std::string fetch(int port, const std::string& path) {
  const auto answer = HttpClient().Get("http://127.0.0.1:" + std::to_string(port) + path);
  return answer.ok() ? answer->body : "";
}

TEST_F(BackupProcessTest, CopyWhileTheHostTakesRecordsThenServeTheCopy) {
  std::vector<Event> records;
  for (int i = 0; i < 2500; ++i) records.push_back(joinRecord(i));
  ChildProcess host(MORVELIN_HOST_BINARY, {}, env(), dir_);
  ASSERT_TRUE(host.WaitForOutput("this host's public key: ", 20s)) << host.Stderr();

  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  Clock::duration longestWait{};
  std::thread ingest([&] { publish(records, acked, stop, longestWait); });
  while (acked < 500 && ingest.joinable()) std::this_thread::sleep_for(5ms);
  const int before = acked;
  const std::string target = (dir_ / "copy.db").string();
  ChildProcess copier = backup(target);
  ASSERT_EQ(copier.Wait(30s), 0) << copier.Stderr();
  const int after = acked;
  std::this_thread::sleep_for(200ms);  // the host keeps taking records
  stop = true;
  ingest.join();
  EXPECT_LT(longestWait, 1s) << "the backup held up the intake";

  std::smatch said;
  const std::string out = copier.Stdout();
  ASSERT_TRUE(std::regex_match(out, said, std::regex(R"(Backed up (\d+) records from .*/data/morvelin\.db to )" +
                                                     target + R"( \(fingerprint ([0-9a-f]{64})\)\.\n)")))
      << out;
  const int k = std::stoi(said[1]);
  const std::string hash = said[2];
  EXPECT_GE(k, before) << "a record acknowledged before the backup is missing";
  EXPECT_LE(k, after + 1);

  // Exactly the first k records: the store as it was at one moment.
  {
    Config cfg;
    cfg.DB = target;
    auto copy = Store::Open(cfg);
    ASSERT_TRUE(copy.ok()) << copy.error();
    std::set<std::string> ids, prefix;
    (*copy)->Query(Filter{}, [&](std::string_view json) {
      ids.insert(ParseEvent(json)->ID);
      return true;
    });
    for (int i = 0; i < k; ++i) prefix.insert(records[i].ID);
    EXPECT_EQ(ids, prefix);
    EXPECT_EQ((*copy)->GetCheckpoint().Hash, hash);
  }
  // The running host counted every record it accepted.
  const std::string metrics = fetch(port_, "/metrics");
  EXPECT_NE(metrics.find("morvelin_records_offered_total{result=\"accepted\"} " +
                         std::to_string(acked.load()) + "\n"),
            std::string::npos)
      << metrics;

  // A host started on the copy serves it: same count and fingerprint.
  const int port = testing::freePort();
  auto restoredEnv = env();
  for (auto& [name, value] : restoredEnv) {
    if (name == "PORT") value = std::to_string(port);
    if (name == "DATA_DIR") value = (dir_ / "restored").string();
  }
  restoredEnv.emplace_back("DB_PATH", target);
  ChildProcess restored(MORVELIN_HOST_BINARY, {}, restoredEnv, dir_);
  ASSERT_TRUE(restored.WaitForOutput("this host's public key: ", 20s)) << restored.Stderr();
  const auto info = boost::json::parse(fetch(port, "/"));
  EXPECT_EQ(info.at("checkpoint").at("count").to_number<int64_t>(), k);
  EXPECT_EQ(info.at("checkpoint").at("hash").as_string(), hash);
}

// Failures while the host runs say so in one sentence, on standard error,
// with status 1, and leave nothing under the target's name.
TEST_F(BackupProcessTest, FailuresAreOneSentenceAndLeaveNothing) {
  ChildProcess host(MORVELIN_HOST_BINARY, {}, env(), dir_);
  ASSERT_TRUE(host.WaitForOutput("this host's public key: ", 20s)) << host.Stderr();
  std::vector<Event> records;
  for (int i = 0; i < 200; ++i) records.push_back(joinRecord(i));
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  Clock::duration longestWait{};
  publish(records, acked, stop, longestWait);
  ASSERT_EQ(acked, 200);
  fs::create_directories(dir_ / "out");
  struct Case {
    std::string name;
    std::string shell;  // run through bash, with the binary as $0 and the target as $1
    std::string target;
    std::string reason;
  };
  const Case cases[] = {
      {"missing folder", R"(exec "$0" backup "$1")", (dir_ / "missing/copy.db").string(),
       "No such file or directory"},
      // A file size limit fails writes as a full disk does.
      {"disk full", R"(trap '' XFSZ; ulimit -f 16; exec "$0" backup "$1")",
       (dir_ / "out/copy.db").string(), "File too large"},
  };
  for (const Case& c : cases) {
    ChildProcess run("/bin/bash", {"-c", c.shell, MORVELIN_HOST_BINARY, c.target}, env(), dir_);
    EXPECT_EQ(run.Wait(30s), 1) << c.name;
    EXPECT_EQ(run.Stdout(), "") << c.name;
    EXPECT_TRUE(std::regex_match(run.Stderr(),
                                 std::regex("Can't back up the record in \\S+/data/morvelin\\.db to " +
                                            c.target + ": " + c.reason + "\\.\n")))
        << c.name << ": " << run.Stderr();
    EXPECT_TRUE(fs::is_empty(dir_ / "out")) << c.name;
  }
  ChildProcess usage(MORVELIN_HOST_BINARY, {"backup"}, env(), dir_);
  EXPECT_EQ(usage.Wait(10s), 2);
  EXPECT_EQ(usage.Stderr(), "Usage: morvelin-host backup FILE\n");
}

}  // namespace
}  // namespace morvelin
