// The connection limit of the real binary: 5000 open WebSocket connections
// are held, the next one is turned away with a short text.
#include <sys/resource.h>

#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace morvelin {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using namespace std::chrono_literals;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends a WebSocket upgrade request and returns the answer's head and
// whatever body came with it.
std::string upgrade(int fd) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

TEST(RelayLimits, FiveThousandConnectionsAreHeldAndTheNextIsTurnedAway) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 5200) GTEST_SKIP() << "needs 5200 open files, the limit is " << files.rlim_cur;

  const fs::path dir = fs::temp_directory_path() / ("morvelin-limits-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int port = testing::freePort();
  ChildProcess host(MORVELIN_HOST_BINARY, {},
                    {{"PORT", std::to_string(port)},
                     {"DATA_DIR", (dir / "data").string()},
                     {"TOR", "off"},
                     {"TUNNEL", "off"},
                     {"PARTY_URL", "off"},
                     {"DIRECTORY", "off"},
                     {"PEERS", "ws://127.0.0.1:1"},
                     {"STATUS", "off"}},
                    dir);
  ASSERT_TRUE(host.WaitForOutput("this host's public key", 20s)) << host.Stderr();

  std::vector<int> open;
  for (int i = 0; i < 5000; ++i) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    open.push_back(fd);
    ASSERT_EQ(upgrade(fd).rfind("HTTP/1.1 101", 0), 0u) << "connection " << i;
  }

  // The count is taken when a request arrives and a connection is counted
  // once its handshake is done, so a connection or two may slip past the
  // limit while the last ones are still being registered.
  std::string answer;
  int admittedPast = 0;
  for (; admittedPast < 20; ++admittedPast) {
    const int extra = connectTo(port);
    ASSERT_GE(extra, 0);
    answer = upgrade(extra);
    if (answer.rfind("HTTP/1.1 101", 0) == 0) {
      open.push_back(extra);
      continue;
    }
    char buf[4096];
    for (ssize_t n; answer.find("another\n") == std::string::npos &&
                    (n = ::read(extra, buf, sizeof buf)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    ::close(extra);
    break;
  }
  EXPECT_LT(admittedPast, 20);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("this host is full; your app will use another\n"), std::string::npos)
      << answer;

  // Room again once the connections past the limit and one more leave.
  for (int i = 0; i <= admittedPast; ++i) {
    ::close(open.back());
    open.pop_back();
  }
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    const int fd = connectTo(port);
    admitted = upgrade(fd).rfind("HTTP/1.1 101", 0) == 0;
    if (admitted) open.push_back(fd); else ::close(fd);
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted);

  for (int fd : open) ::close(fd);
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(10s), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvelin
