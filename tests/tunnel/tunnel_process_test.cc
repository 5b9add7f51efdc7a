// The real binary with a fake tunnel program on its search path: what every
// local user can see of the child, and that the child ends with the host.
#include <signal.h>

#include <chrono>
#include <filesystem>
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

}  // namespace
}  // namespace morvelin
