// A scripted stand-in for another host on a loopback port: it serves a
// given information document to plain HTTP requests and answers a
// WebSocket "REQ" with given messages, with or without the closing EOSE.
// Each connection is served on a thread of its own, so a copying session
// that stays open doesn't keep a check out.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace morvelin::testing {

struct HostScript {
  std::string info;        // the information document's body
  int info_status = 200;
  // Sent, in order, after each REQ; then ["EOSE",<id>] when `eose`.
  std::vector<std::string> replies;
  bool eose = true;
};

class FakeHost {
 public:
  explicit FakeHost(HostScript script)
      : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeHost() {
    done_ = true;
    // Wakes the blocking accept, then every blocking read.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The WebSocket messages received, in order.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void serve() {
    while (!done_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || done_) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        open_.push_back(socket.native_handle());
      }
      sessions_.emplace_back([this, socket = std::move(socket)]() mutable { session(std::move(socket)); });
    }
  }

  void session(boost::asio::ip::tcp::socket socket) {
    answer(socket);
    // Forgotten before it closes, so the destructor never shuts down a
    // descriptor number that has been reused.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_, socket.native_handle());
  }

  void answer(boost::asio::ip::tcp::socket& socket) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    boost::system::error_code ec;
    {
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      if (!websocket::is_upgrade(req)) {
        http::response<http::string_body> res{static_cast<http::status>(script_.info_status),
                                              req.version()};
        res.set(http::field::content_type, "application/nostr+json");
        res.body() = script_.info;
        res.keep_alive(false);
        res.prepare_payload();
        http::write(socket, res, ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
      websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
      ws.accept(req, ec);
      while (!ec && !done_) {
        beast::flat_buffer in;
        ws.read(in, ec);
        if (ec) break;
        std::string message = beast::buffers_to_string(in.data());
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back(message);
        }
        if (message.rfind("[\"REQ\"", 0) != 0) continue;
        ws.text(true);
        for (const auto& reply : script_.replies) ws.write(boost::asio::buffer(reply), ec);
        if (script_.eose) ws.write(boost::asio::buffer(std::string("[\"EOSE\",\"check\"]")), ec);
      }
    }
  }

  const HostScript script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;  // the accepting thread only, until it ends
  std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  std::vector<int> open_;              // guarded by mu_: sockets to shut down at the end
};

}  // namespace morvelin::testing
