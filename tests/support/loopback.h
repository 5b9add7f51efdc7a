// The IPv4 loopback address with a port, for the tests' and benchmarks'
// own servers and relays of bytes.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace morvelin::testing {

// 127.0.0.1 at `port` (0: any free port when binding).
inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace morvelin::testing
