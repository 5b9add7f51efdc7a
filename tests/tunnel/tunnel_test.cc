#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/download.h"
#include "status/ring.h"
#include "support/digest.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/fake_program.h"
#include "support/hosts_world.h"
#include "support/supervisor_thread.h"

namespace morvelin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::sha256Hex;
using testing::readFile;
using testing::writeScript;
namespace fs = std::filesystem;

Ring& logRing() {
  static Ring ring;
  static bool once = (setupLogging(LogMode::Screen, &ring), true);
  (void)once;
  return ring;
}

// The log lines without their time of day.
std::vector<std::string> logLines() {
  std::vector<std::string> out;
  for (const std::string& line : logRing().last()) {
    std::string text = line.size() > 9 ? line.substr(9) : line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

bool logged(const std::string& text) {
  for (const auto& line : logLines()) {
    if (line == text) return true;
  }
  return false;
}

// A host network on a fresh store, a folder first on the search path for
// the fake tunnel program, and a Tunnel whose restart waits are short.
class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() : pathFirst_(bin_.path()) {
    logRing();
    world_.cfg.DataDir = world_.dir.path();
    world_.cfg.Port = 7447;
    world_.cfg.Tunnel = "auto";
    options_.programDir = programDir_.path();
    options_.timeScale = 0.01;
  }
  ~TunnelTest() override {
    world_.stop.Fire();
    runner_.join();
  }

  Tunnel& start() {
    tunnel_ = std::make_unique<Tunnel>(world_.cfg, *world_.hosts, options_);
    runner_.start([this] { tunnel_->Run(world_.stop); });
    return *tunnel_;
  }
  // The fake program: `body` after it notes its start, arguments and token.
  void fake(const std::string& body) {
    writeScript(bin_.path(), "cloudflared",
                "echo $$ >> " + file("starts") + "\n"
                "echo \"$@\" > " + file("args") + "\n"
                "echo \"$TUNNEL_TOKEN\" > " + file("token") + "\n" + body);
  }
  std::string file(const std::string& name) const { return bin_.path() + "/" + name + ".out"; }
  std::vector<int> starts() const {
    std::istringstream in(readFile(file("starts")));
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  bool stateIs(const std::string& text) {
    return eventually([&] { return tunnel_->State() == text; }, 5s);
  }

  testing::HostsWorld world_;
  testing::TempDir bin_, programDir_;
  testing::PathFirst pathFirst_;
  TunnelOptions options_;
  std::unique_ptr<Tunnel> tunnel_;
  testing::SupervisorThread runner_;
};

TEST_F(TunnelTest, OffRunsNothingAndHandsOverTheOwnAddress) {
  struct Case {
    std::string relayURL, state, url;
  };
  for (const Case& c : std::vector<Case>{{"", "off: only this computer can reach the host", ""},
                                         {"wss://relay.example", "your own address", "wss://relay.example"}}) {
    testing::HostsWorld world;
    world.cfg.DataDir = world.dir.path();
    world.cfg.RelayURL = c.relayURL;
    fake("");
    Tunnel tunnel(world.cfg, *world.hosts, options_);
    tunnel.Run(world.stop);
    EXPECT_EQ(tunnel.State(), c.state);
    EXPECT_EQ(world.hosts->URL(), c.url);
    EXPECT_TRUE(starts().empty());
  }
}

TEST_F(TunnelTest, QuickTunnelHandsOverTheFirstAddressItPrints) {
  // A line too long to keep, of one long would-be address, comes first.
  fake("printf 'https://'; head -c 200000 /dev/zero | tr '\\0' a; echo .trycloudflare.com\n"
       "printf 'garbage \\001\\377 https://UPPER.trycloudflare.com https://.trycloudflare.com\\n'\n"
       "echo '|  https://first-one.trycloudflare.com/path https://second.trycloudflare.com  |'\n"
       "exec sleep 1000\n");
  start();
  ASSERT_TRUE(stateIs("quick tunnel (the address changes when the host restarts)"));
  EXPECT_EQ(world_.hosts->URL(), "wss://first-one.trycloudflare.com");
  EXPECT_EQ(readFile(file("args")), "tunnel --no-autoupdate --url http://127.0.0.1:7447\n");
  const std::string log = world_.cfg.DataDir + "/tunnel.log";
  EXPECT_EQ(readFile(log),
            "https://" + std::string(kMaxChildLine - 8, 'a') + "\n" +
            "garbage \x01\xFF https://UPPER.trycloudflare.com https://.trycloudflare.com\n"
            "|  https://first-one.trycloudflare.com/path https://second.trycloudflare.com  |\n");
  EXPECT_EQ(testing::modeOf(log), 0644);

  world_.stop.Fire();
  EXPECT_TRUE(eventually([&] { return runner_.returned(); }));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(eventually([&] { return !testing::processAlive(starts()[0]); }));
}

TEST_F(TunnelTest, NamedTunnelGetsItsTokenOutsideTheCommandLine) {
  for (const std::string relayURL : {"", "wss://named.example"}) {
    SCOPED_TRACE(relayURL);
    testing::HostsWorld world;
    world.cfg.DataDir = world.dir.path();
    world.cfg.Tunnel = "token";
    world.cfg.TunnelToken = "eyJ-secret-token";
    world.cfg.RelayURL = relayURL;
    fake("echo 'INF Registered tunnel connection connIndex=0 location=ams01'\nexec sleep 1000\n");
    Tunnel tunnel(world.cfg, *world.hosts, options_);
    std::thread runner([&] { tunnel.Run(world.stop); });
    EXPECT_TRUE(eventually([&] { return tunnel.State() == "your Cloudflare tunnel"; }, 5s));
    EXPECT_EQ(readFile(file("args")), "tunnel --no-autoupdate run\n");
    EXPECT_EQ(readFile(file("token")), "eyJ-secret-token\n");
    EXPECT_EQ(world.hosts->URL(), relayURL);
    world.stop.Fire();
    runner.join();
    fs::remove(file("starts"));
  }
}

TEST_F(TunnelTest, AProgramThatExitsAtOnceIsRestartedWithGrowingDelays) {
  fake("echo failing\nexit 1\n");
  start();
  std::vector<std::string> delays;
  const std::string prefix = "tunnel stopped; restarting in ";
  std::string last;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string now = tunnel_->State();
        if (now != last && now.starts_with(prefix)) delays.push_back(now.substr(prefix.size()));
        last = now;
        return !delays.empty() && delays.back() == "2m0s";
      },
      10s));
  EXPECT_EQ(delays, (std::vector<std::string>{"5s", "10s", "20s", "40s", "1m20s", "2m0s"}));
}

TEST_F(TunnelTest, StopKillsTheProgramAndTheSupervisorStartsItAgain) {
  fake("trap '' TERM INT\necho 'https://stubborn.trycloudflare.com'\nwhile :; do sleep 1; done\n");
  Tunnel& tunnel = start();
  ASSERT_TRUE(stateIs("quick tunnel (the address changes when the host restarts)"));
  tunnel.Stop();
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 5s));
  EXPECT_FALSE(testing::processAlive(starts()[0]));
  world_.stop.Fire();
  EXPECT_TRUE(eventually([&] { return runner_.returned(); }));
  EXPECT_TRUE(eventually([&] { return !testing::processAlive(starts()[1]); }));
}

TEST_F(TunnelTest, AProgramThatCanNotStartCountsAsAShortRun) {
  // Found, being a file beside the host, but not executable.
  writeScript(programDir_.path(), "cloudflared", "");
  fs::permissions(programDir_.path() + "/cloudflared", fs::perms::owner_read);
  start();
  EXPECT_TRUE(stateIs("tunnel stopped; restarting in 10s"));
}

// Named tunnel at a loopback address, checked every 100 ms; `info` answers
// the checks, `probe` the connectivity probes.
class WatchTest : public TunnelTest {
 protected:
  WatchTest()
      : info_([this](const std::string&) -> std::optional<std::string> {
          const int n = ++checks_;
          const bool good = n > goodAfter_ && !broken_;
          return testing::httpResponse(
              200, "{\"pubkey\":\"" + (good ? world_.cfg.Key->Pub() : std::string(64, 'a')) + "\"}");
        }),
        probe_([](const std::string&) { return testing::httpResponse(204, ""); }) {
    world_.cfg.Tunnel = "token";
    world_.cfg.TunnelToken = "t";
    world_.cfg.RelayURL = "ws://127.0.0.1:" + std::to_string(info_.port());
    options_.checkScheme = "http://";
    options_.checkEvery = 100ms;
    options_.probes = {"http://127.0.0.1:1/", probe_.url("/generate_204")};
    fake("echo 'Registered tunnel connection'\nexec sleep 1000\n");
  }

  // Checks after the first goodAfter_ find this host, until broken_.
  std::atomic<int> goodAfter_{1 << 30};
  std::atomic<bool> broken_{false};
  std::atomic<int> checks_{0};
  testing::FakeHttpServer info_, probe_;
};

TEST_F(WatchTest, ThreeFailedChecksInARowRestartTheProgram) {
  start();
  ASSERT_TRUE(eventually([&] { return logged("tunnel: restarting it"); }, 5s));
  const std::vector<std::string> lines = logLines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), (std::vector<std::string>{"tunnel: this host's address didn't answer (1 of 3)",
                                             "tunnel: this host's address didn't answer (2 of 3)",
                                             "tunnel: this host's address didn't answer (3 of 3)",
                                             "tunnel: restarting it"}));
  EXPECT_TRUE(eventually([&] { return starts().size() == 2; }, 5s));
  EXPECT_FALSE(testing::processAlive(starts()[0]));
}

TEST_F(WatchTest, ASuccessResetsTheCount) {
  goodAfter_ = 2;
  start();
  ASSERT_TRUE(eventually([&] { return checks_ >= 5; }, 5s));
  broken_ = true;
  ASSERT_TRUE(eventually([&] { return logLines().back() != "tunnel: this host's address didn't answer (2 of 3)"; }, 5s));
  const std::vector<std::string> lines = logLines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"tunnel: this host's address didn't answer (2 of 3)",
                                      "tunnel: this host's address didn't answer (1 of 3)"}));
}

TEST_F(WatchTest, FailedChecksWhileThisComputerIsOfflineCountNothing) {
  options_.probes = {"http://127.0.0.1:1/", "http://127.0.0.1:1/generate_204"};
  start();
  ASSERT_TRUE(stateIs("your Cloudflare tunnel"));
  logf("watch test begins");
  const int before = checks_;
  ASSERT_TRUE(eventually([&] { return checks_ >= before + 6; }, 5s));
  EXPECT_EQ(logLines().back(), "watch test begins");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(tunnel_->State(), "your Cloudflare tunnel");
}

// A release server for the download.
class DownloadTest : public TunnelTest {
 protected:
  DownloadTest()
      : server_([this](const std::string&) -> std::optional<std::string> { return response_; }) {
    options_.downloadURL = server_.url("/cloudflared-linux-amd64");
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(world_.cfg.DataDir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("cloudflared")) names.push_back(name);
    }
    return names;
  }

  std::string response_;
  testing::FakeHttpServer server_;
};

TEST_F(DownloadTest, OnlyAProgramWithThePinnedDigestIsKept) {
  const std::string program = "#!/bin/sh\necho 'https://fetched.trycloudflare.com'\nexec sleep 1000\n";
  const std::string mismatch =
      "the download of Cloudflare's tunnel program didn't match its fingerprint, so it wasn't used";
  struct Case {
    std::string name, response;
    std::optional<std::string> digest;
    std::string error;  // empty: success
    size_t requests = 1;
  };
  const std::vector<Case> cases = {
      {"pinned", testing::httpResponse(200, program, "application/octet-stream"), sha256Hex(program), ""},
      {"other file", testing::httpResponse(200, program + " ", "application/octet-stream"),
       sha256Hex(program), mismatch},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found",
       sha256Hex(program), "download failed: 404 Not Found"},
      {"cut off",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + program,
       sha256Hex(program), "transfer closed"},
      // Nothing to compare with: nothing is fetched, and the text says what
      // to do instead.
      {"digest not known", testing::httpResponse(200, program), "",
       "no download of it is pinned for this computer; install cloudflared (Cloudflare's Debian "
       "package), or set TUNNEL=off and RELAY_URL to this host's own address",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    world_.cfg.DataDir = data.path();
    response_ = c.response;
    options_.digest = c.digest;
    const size_t before = server_.requests().size();
    Tunnel tunnel(world_.cfg, *world_.hosts, options_);
    auto path = tunnel.download(world_.stop);
    EXPECT_EQ(server_.requests().size() - before, c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(*path, data.path() + "/cloudflared");
      EXPECT_EQ(readFile(*path), program);
      EXPECT_EQ(testing::modeOf(*path), 0755);
      EXPECT_EQ(leftovers(), std::vector<std::string>{"cloudflared"});
    } else {
      ASSERT_FALSE(path);
      EXPECT_NE(path.error().find(c.error), std::string::npos) << path.error();
      EXPECT_TRUE(leftovers().empty());
    }
  }
}

TEST_F(DownloadTest, AFetchedProgramRunsAndAFailedFetchEndsTheSupervisor) {
  const std::string program = "#!/bin/sh\necho 'https://fetched.trycloudflare.com'\nexec sleep 1000\n";
  response_ = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  options_.digest = sha256Hex(program);
  start();
  EXPECT_TRUE(eventually([&] { return runner_.returned(); }, 5s));
  EXPECT_EQ(tunnel_->State(), "couldn't get Cloudflare's tunnel program: download failed: 404 Not Found");
  EXPECT_TRUE(logged("tunnel: download failed: 404 Not Found"));
  runner_.join();

  response_ = testing::httpResponse(200, program, "application/octet-stream");
  start();
  EXPECT_TRUE(stateIs("quick tunnel (the address changes when the host restarts)"));
  EXPECT_EQ(world_.hosts->URL(), "wss://fetched.trycloudflare.com");
}

// The program this host fetched into its data folder, spoiled since: one
// that can't start, or ends at once without a word every time, is fetched
// once more. One that says why it fails is left to its restarts.
TEST_F(DownloadTest, ADamagedProgramInTheDataFolderIsFetchedOnceMore) {
  const std::string good = "#!/bin/sh\necho 'https://fetched.trycloudflare.com'\nexec sleep 1000\n";
  struct Case {
    std::string name, spoiled, served;
    size_t fetches;
  };
  const std::vector<Case> cases = {
      {"can't start", "\x7f" "ELF cut short", good, 1},
      {"ends at once without a word", "#!/bin/sh\nexit 1\n", good, 1},
      {"fetched again, still damaged", "#!/bin/sh\nexit 1\n", "#!/bin/sh\nexit 1\n", 1},
      {"says why it fails", "#!/bin/sh\necho 'failed to parse the token'\nexit 1\n", good, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    world_.cfg.DataDir = data.path();
    writeScript(data.path(), "cloudflared", "");
    std::ofstream(data.path() + "/cloudflared", std::ios::trunc) << c.spoiled;
    response_ = testing::httpResponse(200, c.served, "application/octet-stream");
    options_.digest = sha256Hex(c.served);
    const size_t before = server_.requests().size();
    StopSignal stop;
    Tunnel tunnel(world_.cfg, *world_.hosts, options_);
    std::thread runner([&] { tunnel.Run(stop); });
    if (c.served == good && c.fetches == 1) {
      EXPECT_TRUE(eventually(
          [&] { return tunnel.State() == "quick tunnel (the address changes when the host restarts)"; }, 5s));
      EXPECT_TRUE(logged("tunnel: " + data.path() + "/cloudflared seems damaged; fetching it again"));
    } else {
      // Restarts after 50, 100, 200, 400 and 800 ms: six runs at least.
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(tunnel.State().starts_with("tunnel stopped; restarting in ")) << tunnel.State();
    }
    stop.Fire();
    runner.join();
    EXPECT_EQ(server_.requests().size() - before, c.fetches);
  }
}

TEST_F(DownloadTest, ADownloadPastItsSizeLimitIsRefused) {
  const std::string limit(1 << 20, 'x');
  for (const std::string& body : {limit, limit + "x"}) {
    response_ = testing::httpResponse(200, body, "application/octet-stream");
    DownloadSpec spec;
    spec.url = server_.url("/cloudflared-linux-amd64");
    spec.dir = world_.cfg.DataDir;
    spec.prefix = "cloudflared-";
    spec.sha256 = sha256Hex(body);
    spec.mismatch = "mismatch";
    spec.max_bytes = limit.size();
    auto path = downloadVerified(world_.stop, spec);
    if (body == limit) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(readFile(*path), limit);
      fs::remove(*path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), "the download was larger than 1 MiB");
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(DownloadTest, ADataFolderThatCanNotHoldTheFileFailsTheDownload) {
  const std::string blocker = world_.cfg.DataDir + "/a-file";
  std::ofstream(blocker) << "x";
  world_.cfg.DataDir = blocker + "/data";
  response_ = testing::httpResponse(200, "program");
  options_.digest = sha256Hex("program");
  Tunnel tunnel(world_.cfg, *world_.hosts, options_);
  auto path = tunnel.download(world_.stop);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().find("can't create a file in " + world_.cfg.DataDir), std::string::npos)
      << path.error();
}

TEST_F(TunnelTest, FindLooksNextToTheProgramThenInTheDataFolderThenOnTheSearchPath) {
  const std::string beside = programDir_.path() + "/cloudflared";
  const std::string inData = world_.cfg.DataDir + "/cloudflared";
  const std::string onPath = bin_.path() + "/cloudflared";
  Tunnel tunnel(world_.cfg, *world_.hosts, options_);
  EXPECT_EQ(tunnel.find(), "");
  fs::create_directory(beside);  // a folder of that name is no program
  writeScript(bin_.path(), "cloudflared", "");
  EXPECT_EQ(tunnel.find(), onPath);
  writeScript(world_.cfg.DataDir, "cloudflared", "");
  EXPECT_EQ(tunnel.find(), inData);
  fs::remove(beside);
  writeScript(programDir_.path(), "cloudflared", "");
  EXPECT_EQ(tunnel.find(), beside);
}

}  // namespace
}  // namespace morvelin
