// A forward HTTP proxy on a loopback port for tests. Whatever host a
// request names, the proxy goes to one loopback port, so no test traffic
// leaves this computer: a CONNECT request is answered 200 and tunnelled
// there, and any other request (absolute form) is passed on there as it
// came. When that port refuses, the answer is 502. Every request head is
// recorded, which tells a test whether the proxy was asked at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace morvelin::testing {

class FakeProxy {
 public:
  explicit FakeProxy(int upstream_port) : upstream_port_(upstream_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }

  ~FakeProxy() {
    done_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  static bool sendAll(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void serve() {
    while (!done_) {
      if (!readable(fd_)) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client >= 0) connections_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    std::string data;
    size_t head_end = std::string::npos;
    char buf[16384];
    while (!done_ && head_end == std::string::npos && data.size() < 65536) {
      if (!readable(client)) continue;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) {
      ::close(client);
      return;
    }
    const std::string head = data.substr(0, head_end + 4);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(head);
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(upstream_port_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      // A tunnel's bytes start after the head; any other request goes on whole.
      const bool passed = head.rfind("CONNECT ", 0) == 0
                              ? sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                                    sendAll(upstream, data.substr(head.size()))
                              : sendAll(upstream, data);
      if (passed) splice(client, upstream);
    }
    ::close(upstream);
    ::close(client);
  }

  // Copies bytes both ways until either side closes.
  void splice(int a, int b) {
    char buf[16384];
    while (!done_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  int upstream_port_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, then joined
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

}  // namespace morvelin::testing
