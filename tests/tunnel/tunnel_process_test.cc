// The real binary with a fake tunnel program on its search path: what every
// local user can see of the child, and that the child ends with the host.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/host_fixture.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TunnelProcess : public testing::HostFixture {
 protected:
  TunnelProcess() : HostFixture("morvelin-tunnel-process") {}
};

TEST_F(TunnelProcess, TheTokenIsNotOnTheChildsCommandLineAndTheChildEndsWithTheHost) {
  const std::string token = "eyJhIjoiMTIzNDU2Nzg5MCJ9-very-secret";
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    const fs::path bin = dir_ / ("bin-" + std::to_string(sig));
    fs::create_directories(bin);
    const std::string pidFile = (bin / "pid").string();
    testing::writeScript(bin, "cloudflared",
                         "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile + "\n"
                         "echo 'INF Registered tunnel connection connIndex=0'\n"
                         "while :; do sleep 1; done\n");
    auto env = quietEnv("off");
    // A token wins over TUNNEL=off.
    env.push_back({"TUNNEL_TOKEN", token});
    env.push_back({"PATH", bin.string() + ":" + std::getenv("PATH")});
    testing::ChildProcess host(MORVELIN_HOST_BINARY, {}, env, dir_);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(pidFile); }, 10s)) << host.Stdout();
    const int pid = std::stoi(testing::readFile(pidFile));

    std::string cmdline = testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmdline) c = c ? c : ' ';
    EXPECT_NE(cmdline.find("tunnel --no-autoupdate run"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("very-secret"), std::string::npos) << cmdline;

    host.Signal(sig);
    const std::optional<int> status = host.Wait(10s);
    ASSERT_TRUE(status.has_value());
    if (sig == SIGTERM) {
      EXPECT_EQ(*status, 0);
    }
    EXPECT_TRUE(testing::eventually([&] { return !testing::processAlive(pid); }, 5s));
  }
}

// NAME=value lines as a map.
std::map<std::string, std::string> variables(const std::string& lines) {
  std::map<std::string, std::string> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    out[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return out;
}

TEST_F(TunnelProcess, EachChildGetsOnlyItsOwnEnvironmentAndTheHostForgetsItsSecret) {
  const std::string secret(64, 'a');
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const std::string tunnelEnv = (bin / "tunnel.env").string(), torEnv = (bin / "tor.env").string();
  testing::writeScript(bin, "cloudflared", testing::writeEnvironment(tunnelEnv) + "exec sleep 1000\n");
  testing::writeScript(bin, "tor", testing::writeEnvironment(torEnv) + "exec sleep 1000\n");
  auto env = quietEnv("off");
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  env.insert(env.end(), {{"TUNNEL_TOKEN", "the-token"},
                         {"HOST_SECRET", secret},
                         {"TOR", "auto"},
                         {"PATH", path},
                         {"HOME", dir_.string()},
                         {"LANG", "C.UTF-8"},
                         {"https_proxy", "http://127.0.0.1:1"},
                         {"NO_PROXY", "example.org"},
                         {"MORVELIN_UNRELATED", "private"}});
  testing::ChildProcess host(MORVELIN_HOST_BINARY, {}, env, dir_);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tunnelEnv) && fs::exists(torEnv); }, 10s))
      << host.Stdout();

  const std::map<std::string, std::string> shared = {
      {"PATH", path}, {"HOME", dir_.string()}, {"LANG", "C.UTF-8"},
      {"https_proxy", "http://127.0.0.1:1"}, {"NO_PROXY", "example.org"}};
  auto tunnelWants = shared;
  tunnelWants["TUNNEL_TOKEN"] = "the-token";
  EXPECT_EQ(variables(testing::readFile(tunnelEnv)), tunnelWants);
  auto torWants = shared;
  torWants["LD_LIBRARY_PATH"] = bin.string();
  EXPECT_EQ(variables(testing::readFile(torEnv)), torWants);

  // Not even the text the host was started with keeps the secret. Under a
  // user-mode emulator (an arm64 build tested on a PC), /proc shows the
  // emulator's own copy of the environment, which the host can't reach; on
  // real hardware the host's copy is the one shown.
  const std::string proc = "/proc/" + std::to_string(host.pid());
  std::error_code ec;
  const bool emulated = fs::read_symlink(proc + "/exe", ec).filename().string().find("qemu") !=
                        std::string::npos;
  if (!emulated) {
    const std::string own = testing::readFile(proc + "/environ");
    EXPECT_EQ(own.find(secret), std::string::npos);
    EXPECT_NE(own.find("MORVELIN_UNRELATED=private"), std::string::npos);
  }

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(10s), std::optional<int>(0));
  if (emulated) {
    GTEST_SKIP() << "the forgotten secret is only visible on real hardware: under emulation "
                    "/proc/PID/environ is the emulator's copy";
  }
}

}  // namespace
}  // namespace morvelin
