// A TCP socket whose writes go out in order and many at once: whatever is
// queued while a write is under way leaves in the next one, so a connection
// sending thousands of small WebSocket messages makes a system call per
// burst rather than per message. It serves as the next layer of a Beast
// WebSocket stream: Beast's own writes (the handshake's answer, pongs, close
// frames) queue with the rest, so they never interleave with messages
// written here as whole frames.
//
// Frames are built with net/text_frame.h.
//
// Thread safety: lives on one single-threaded context; every call is made
// there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/text_frame.h"

namespace morvelin {

class GatheringSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Done = std::function<void(boost::system::error_code)>;

  explicit GatheringSocket(boost::asio::ip::tcp::socket socket)
      : state_(std::make_shared<State>(std::move(socket))) {}

  executor_type get_executor() { return state_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return state_->socket; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  // Accepts the whole of `buffers` into the queue; completes once it is
  // written.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [state = state_](auto handler, const Buffers& buffers) {
          const size_t n = boost::asio::buffer_size(buffers);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          writeWith(
              state,
              [&](std::string& queue) {
                const size_t at = queue.size();
                queue.resize(at + n);
                boost::asio::buffer_copy(boost::asio::buffer(queue.data() + at, n), buffers);
              },
              [shared, n](boost::system::error_code ec) { (*shared)(ec, ec ? 0 : n); });
        },
        token, buffers);
  }

  // Queues what `append(std::string& queue)` appends to the queue's own
  // buffer, behind everything queued before, so that frames are built where
  // they leave from rather than copied there; `append` only appends. `done`
  // runs once they are written, or with the error that stopped them. Never
  // runs `done` before returning.
  template <class Append>
  void writeWith(Append&& append, Done done) {
    writeWith(state_, std::forward<Append>(append), std::move(done));
  }

  // Bytes queued and not yet written.
  size_t queued() const { return state_->pending.size() + state_->writing.size(); }

 private:
  // Shared with the writes in flight, which may outlive the socket's owner.
  struct State {
    explicit State(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::string pending;  // queued behind the write in flight
    std::vector<Done> pendingDone;
    std::string writing;  // the write in flight
    std::vector<Done> writingDone;
    bool busy = false;
  };
  std::shared_ptr<State> state_;

  template <class Append>
  static void writeWith(const std::shared_ptr<State>& state, Append&& append, Done done) {
    append(state->pending);
    state->pendingDone.push_back(std::move(done));
    if (!state->busy) flush(state);
  }

  static void flush(const std::shared_ptr<State>& state) {
    state->busy = true;
    state->writing.swap(state->pending);
    state->writingDone.swap(state->pendingDone);
    boost::asio::async_write(state->socket, boost::asio::buffer(state->writing),
                             [state](boost::system::error_code ec, size_t) {
                               std::vector<Done> done = std::move(state->writingDone);
                               state->writingDone.clear();
                               state->writing.clear();
                               if (state->pending.empty() || ec) state->busy = false;
                               if (ec) {
                                 // Nothing queued behind a failed write can follow it.
                                 auto stranded = std::move(state->pendingDone);
                                 state->pendingDone.clear();
                                 state->pending.clear();
                                 for (auto& d : stranded) done.push_back(std::move(d));
                               } else if (!state->pending.empty()) {
                                 flush(state);
                               }
                               for (auto& d : done) d(ec);
                             });
  }
};

// Beast closes a WebSocket stream through these, found by argument lookup.
inline void beast_close_socket(GatheringSocket& socket) {
  boost::system::error_code ignored;
  socket.socket().close(ignored);
}

inline void teardown(boost::beast::role_type role, GatheringSocket& socket,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, GatheringSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.socket(), std::forward<Handler>(handler));
}

}  // namespace morvelin
