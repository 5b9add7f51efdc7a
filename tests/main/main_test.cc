// Process-level tests: the real binary, started as a child process.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/host_fixture.h"
#include "event/event.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::freePort;
using namespace std::chrono_literals;

class HostProcessTest : public testing::HostFixture {
 protected:
  HostProcessTest() : HostFixture("morvelin-main") {}

  std::vector<std::pair<std::string, std::string>> quietEnv() const {
    return HostFixture::quietEnv("off");
  }
  ChildProcess start(std::vector<std::string> args = {}) {
    return ChildProcess(MORVELIN_HOST_BINARY, args, quietEnv(), dir_);
  }
};

TEST_F(HostProcessTest, VersionLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-v", "status", "more"}}) {
    ChildProcess p = start(args);
    ASSERT_EQ(p.Wait(5s), 0);
    EXPECT_EQ(p.Stdout(), "morvelin-host 0.5.0\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "--version must read no settings";
}

TEST_F(HostProcessTest, StatusOnceWithoutAHost) {
  ChildProcess p = start({"status", "--once", "ignored"});
  ASSERT_EQ(p.Wait(10s), 1);
  EXPECT_EQ(p.Stdout(),
            " The Morvelin Party host isn't running on this computer (nothing answers on port " +
                std::to_string(port_) +
                ").\n As a service: sudo systemctl start morvelin-host   \xC2\xB7   its log: "
                "journalctl -u morvelin-host -e\n");
}

TEST_F(HostProcessTest, StartsServesAndStopsCleanly) {
  ChildProcess host = start();
  ASSERT_TRUE(host.WaitForOutput("this host's public key: ", 20s)) << host.Stdout() << host.Stderr();

  // The key file is private, and the logged key is the one it holds.
  const fs::path keyFile = dir_ / "data" / "host.key";
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(keyFile);
  std::string secret;
  in >> secret;
  const auto key = NewKey(secret);
  ASSERT_TRUE(key.ok());
  const std::string out = host.Stdout();
  EXPECT_NE(out.find("this host's public key: " + key->Pub() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(secret), std::string::npos) << "the secret must never be printed";
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listening on 127\.0\.0\.1:)" +
                      std::to_string(port_) + " \xC2\xB7 owners=1 \xC2\xB7 seeds=1\n")))
      << out;

  // A second host on the same port stops with the sentence, after its settings
  // and its store were opened.
  ChildProcess second = start();
  ASSERT_EQ(second.Wait(20s), 1);
  EXPECT_EQ(second.Stderr(),
            "\n Port " + std::to_string(port_) +
                " is already in use. Is another Morvelin Party host already running on this "
                "computer?\n");

  // The status command reaches the running host.
  ChildProcess status = start({"status", "--once"});
  EXPECT_EQ(status.Wait(10s), 0);
  EXPECT_FALSE(status.Stdout().empty());

  // Two signals in a row stop it once, promptly, with status 0.
  const auto begin = std::chrono::steady_clock::now();
  host.Signal(SIGTERM);
  host.Signal(SIGINT);
  ASSERT_EQ(host.Wait(5s), 0) << host.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3500ms);
}

// The addresses `name` resolves to, as the test's own resolver sees them.
std::vector<sockaddr_storage> resolve(const char* name, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<sockaddr_storage> out;
  if (::getaddrinfo(name, std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    sockaddr_storage addr{};
    std::memcpy(&addr, a->ai_addr, a->ai_addrlen);
    out.push_back(addr);
  }
  ::freeaddrinfo(found);
  return out;
}

bool accepts(const sockaddr_storage& addr) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return connected;
}

// "localhost" is 127.0.0.1 and ::1 on most computers; the host must be
// reachable at each address the name has.
TEST_F(HostProcessTest, AHostNameIsListenedOnAtEveryAddress) {
  auto env = quietEnv();
  env.emplace_back("BIND", "localhost");
  ChildProcess host(MORVELIN_HOST_BINARY, {}, env, dir_);
  ASSERT_TRUE(host.WaitForOutput("this host's public key: ", 20s)) << host.Stdout() << host.Stderr();
  const auto addresses = resolve("localhost", port_);
  ASSERT_FALSE(addresses.empty());
  for (const auto& addr : addresses) EXPECT_TRUE(accepts(addr)) << "family " << addr.ss_family;
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(5s), 0);
}

TEST_F(HostProcessTest, SettingsFilesBesideTheProgram) {
  // A copy of the program in a folder of its own, with its .env and defaults.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(MORVELIN_HOST_BINARY, bin / "morvelin-host");
  const int filePort = freePort();
  std::ofstream(bin / ".env") << "PORT=" << filePort << "\nHOST_NAME=\"From 'beside' the program\"\n";
  std::ofstream(bin / "party-defaults.json")
      << R"({"Owners":["AAAA", "bbbb"], "peers":["ws://127.0.0.1:1", "ws://127.0.0.1:2"]})";
  auto env = quietEnv();
  std::erase_if(env, [](const auto& kv) { return kv.first == "PORT" || kv.first == "PEERS"; });
  ChildProcess host((bin / "morvelin-host").string(), {}, env, dir_);
  ASSERT_TRUE(host.WaitForOutput("this host's public key: ", 20s)) << host.Stdout() << host.Stderr();
  // Two owners from the file; its two peers followed by the three built-in ones.
  EXPECT_NE(host.Stdout().find("listening on 127.0.0.1:" + std::to_string(filePort) +
                               " \xC2\xB7 owners=2 \xC2\xB7 seeds=5\n"),
            std::string::npos)
      << host.Stdout();
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(5s), 0);
}

TEST_F(HostProcessTest, UnusableStoreStopsTheHost) {
  // The database path runs through a plain file, so the store can't open.
  std::ofstream(dir_ / "blocker") << "x";
  auto env = quietEnv();
  env.emplace_back("DB_PATH", (dir_ / "blocker" / "morvelin.db").string());
  ChildProcess host(MORVELIN_HOST_BINARY, {}, env, dir_);
  ASSERT_EQ(host.Wait(20s), 1);
  EXPECT_EQ(host.Stderr().rfind("\n Can't open the record in " + (dir_ / "blocker" / "morvelin.db").string() + ": ", 0), 0u)
      << host.Stderr();
}

}  // namespace
}  // namespace morvelin
