// A scripted stand-in for another host on a loopback port: it serves a
// given information document to plain HTTP requests and answers a
// WebSocket "REQ" with given messages, with or without the closing EOSE.
// A copying session's subscriptions ("sync-trust", "mine", "sync") can each
// get their own answer, held back until the test releases it, and followed
// by a dropped connection. A reconciliation's opening message and its later
// messages get their own scripted answers. Each connection is served on a thread of its
// own, so a copying session that stays open doesn't keep a check out.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace morvelin::testing {

// The answer to one subscription id.
struct SubAnswer {
  std::vector<std::string> replies{};  // sent in order after the REQ
  bool eose = true;                  // then ["EOSE",<id>]
  std::vector<std::string> later{};    // then these, as if published meanwhile
  bool hang_up = false;              // then the connection is dropped
  // Nothing is sent until FakeHost::release(), so a test decides when
  // this part of the session ends.
  bool held = false;
  // The same, from the second REQ with this id on: a later session (a
  // repair beside the copy) stays in its first pass.
  bool held_after_first = false;
};

struct HostScript {
  std::string info{};      // the information document's body
  int info_status = 200;
  // Sent, in order, after each REQ; then ["EOSE",<id>] when `eose`.
  std::vector<std::string> replies{};
  bool eose = true;
  // When not empty, replaces `replies` and `eose`: a REQ whose id is listed
  // gets its answer, any other REQ its EOSE alone.
  std::map<std::string, SubAnswer> subs{};
  // When set, ["AUTH",<challenge>] is sent as each WebSocket session opens.
  std::string challenge{};
  // Sent, in order, after each NEG-OPEN; none leaves it unanswered.
  std::vector<std::string> negReplies{};
  // The answers to a session's first, second … NEG-MSG; one past them is
  // left unanswered.
  std::vector<std::string> negRounds{};
  // A pause before each of the replies to a NEG-OPEN or a subscription: a
  // peer that keeps talking without ever getting to the answer.
  std::chrono::milliseconds replyGap{0};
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
    release();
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
  // The filters of every REQ received with subscription id `id`, in order.
  std::vector<boost::json::value> requests(const std::string& id) {
    std::vector<boost::json::value> out;
    for (const std::string& text : received()) {
      boost::system::error_code ec;
      boost::json::value message = boost::json::parse(text, ec);
      if (ec || !message.is_array() || message.get_array().size() < 3) continue;
      const auto& items = message.get_array();
      if (items[0].is_string() && items[0].get_string() == "REQ" && items[1].is_string() &&
          items[1].get_string() == id) {
        out.push_back(items[2]);
      }
    }
    return out;
  }
  // WebSocket sessions opened, those since closed by either side, and
  // information documents served.
  int sessions() const { return opened_; }
  int sessionsEnded() const { return ended_; }
  int infoRequests() const { return info_requests_; }
  // Lets every held answer go, now and from now on.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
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
        ++info_requests_;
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
      if (ec) return;
      ++opened_;
      struct Ended {
        std::atomic<int>& count;
        ~Ended() { ++count; }
      } ended{ended_};
      ws.text(true);
      if (!script_.challenge.empty()) {
        ws.write(boost::asio::buffer("[\"AUTH\",\"" + script_.challenge + "\"]"), ec);
      }
      size_t rounds = 0;  // NEG-MSGs answered since the last NEG-OPEN
      while (!ec && !done_) {
        beast::flat_buffer in;
        ws.read(in, ec);
        if (ec) break;
        std::string message = beast::buffers_to_string(in.data());
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back(message);
        }
        if (message.rfind("[\"NEG-OPEN\"", 0) == 0) {
          for (const auto& reply : script_.negReplies) write(ws, reply, ec);
          rounds = 0;
          continue;
        }
        if (message.rfind("[\"NEG-MSG\"", 0) == 0) {
          if (rounds < script_.negRounds.size()) write(ws, script_.negRounds[rounds++], ec);
          continue;
        }
        if (message.rfind("[\"REQ\"", 0) != 0) continue;
        ws.text(true);
        if (script_.subs.empty()) {
          for (const auto& reply : script_.replies) ws.write(boost::asio::buffer(reply), ec);
          if (script_.eose) ws.write(boost::asio::buffer(std::string("[\"EOSE\",\"check\"]")), ec);
          continue;
        }
        const std::string id = subscriptionId(message);
        const std::string eose = "[\"EOSE\",\"" + id + "\"]";
        auto it = script_.subs.find(id);
        if (it == script_.subs.end()) {
          ws.write(boost::asio::buffer(eose), ec);
          continue;
        }
        const SubAnswer& answer = it->second;
        int asked;
        {
          std::lock_guard<std::mutex> lock(mu_);
          asked = ++asked_[id];
        }
        if (answer.held || (answer.held_after_first && asked > 1)) {
          std::unique_lock<std::mutex> lock(mu_);
          released_cv_.wait(lock, [this] { return released_; });
        }
        for (const auto& reply : answer.replies) write(ws, reply, ec);
        if (answer.eose) ws.write(boost::asio::buffer(eose), ec);
        for (const auto& reply : answer.later) ws.write(boost::asio::buffer(reply), ec);
        if (answer.hang_up) {
          // Half-closed, then read until the other side closes too: a
          // socket closed with unread data would reset the connection and
          // might discard what was just sent.
          socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
          char sink[4096];
          while (!ec) socket.read_some(boost::asio::buffer(sink), ec);
          return;
        }
      }
    }
  }

  // One scripted reply, after the script's pause; nothing once the
  // connection failed.
  template <class Stream>
  void write(Stream& ws, const std::string& reply, boost::system::error_code& ec) {
    if (ec) return;
    if (script_.replyGap.count() > 0) std::this_thread::sleep_for(script_.replyGap);
    ws.write(boost::asio::buffer(reply), ec);
  }

  static std::string subscriptionId(const std::string& message) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(message, ec);
    if (ec || !parsed.is_array() || parsed.get_array().size() < 2 ||
        !parsed.get_array()[1].is_string()) {
      return "";
    }
    return std::string(parsed.get_array()[1].get_string());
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
  bool released_ = false;              // guarded by mu_
  std::map<std::string, int> asked_;   // guarded by mu_: REQs per subscription id
  std::condition_variable released_cv_;
  std::atomic<int> opened_{0};
  std::atomic<int> ended_{0};
  std::atomic<int> info_requests_{0};
};

}  // namespace morvelin::testing
