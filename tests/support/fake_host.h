// A scripted stand-in for another host on a loopback port: it serves a
// given information document to plain HTTP requests and answers a
// WebSocket "REQ" with given messages, with or without the closing EOSE.
// One connection at a time, which is all a host check needs.
#pragma once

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
    // Wakes the blocking accept.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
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
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    while (!done_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || done_) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      if (!websocket::is_upgrade(req)) {
        http::response<http::string_body> res{static_cast<http::status>(script_.info_status),
                                              req.version()};
        res.set(http::field::content_type, "application/nostr+json");
        res.body() = script_.info;
        res.keep_alive(false);
        res.prepare_payload();
        http::write(socket, res, ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        continue;
      }
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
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
  std::mutex mu_;
  std::vector<std::string> received_;
};

}  // namespace morvelin::testing
