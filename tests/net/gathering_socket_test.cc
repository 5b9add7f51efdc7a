#include "net/gathering_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/await.h"

namespace morvelin {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr int kMessages = 600;
constexpr int kClientPings = kMessages / 40;

// Message `i`: its number, padded so that every length encoding of a frame
// (one, two and eight bytes) occurs.
std::string messageText(int i) {
  std::string text = std::to_string(i) + ":";
  const size_t sizes[] = {5, 200, 70000, 125, 126, 65535, 65536};
  text.resize(sizes[i % 7], static_cast<char>('a' + i % 26));
  return text;
}

// A server that writes frames of its own through the gathering socket while
// Beast answers the client's pings and sends pings of its own on the same
// socket: the client must see every message whole and in order, every pong,
// and a clean closing handshake.
TEST(GatheringSocket, OwnFramesAndBeastsWritesNeverInterleave) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  bool closedCleanly = false;

  net::co_spawn(io, [&]() -> net::awaitable<void> {
    auto [aec, socket] = co_await acceptor.async_accept(netio::tuple);
    if (aec) co_return;
    websocket::stream<GatheringSocket> ws(std::move(socket));
    auto [hec] = co_await ws.async_accept(netio::tuple);
    if (hec) co_return;
    // The reader answers the client's pings and sees its close.
    int pingsSeen = 0;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      pingsSeen += kind == websocket::frame_type::ping;
    });
    bool reading = true;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, netio::tuple);
      closedCleanly = ec == websocket::error::closed;
      reading = false;
    }, netio::quietly);
    for (int i = 0; i < kMessages; ++i) {
      ws.next_layer().writeWith(
          [&](std::string& queue) { appendTextFrame(queue, {messageText(i)}); },
          [](beast::error_code) {});
      if (i % 50 == 0) {
        auto [pec] = co_await ws.async_ping({}, netio::tuple);
        if (pec) co_return;
      }
    }
    // Once every ping is answered (the pongs queued behind the frames
    // written so far), one last message.
    net::steady_timer wait(io);
    while (pingsSeen < kClientPings && reading) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(netio::tuple);
    }
    ws.next_layer().writeWith(
        [](std::string& queue) { appendTextFrame(queue, {"end"}); },
        [](beast::error_code) {});
    while (reading) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(netio::tuple);
    }
  }, netio::quietly);
  std::thread server([&] { io.run(); });

  net::io_context clientIo;
  websocket::stream<tcp::socket> client(clientIo);
  client.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  client.handshake("127.0.0.1", "/");
  client.read_message_max(1 << 20);
  int pings = 0, pongs = 0;
  client.control_callback([&](websocket::frame_type kind, beast::string_view) {
    pings += kind == websocket::frame_type::ping;
    pongs += kind == websocket::frame_type::pong;
  });
  beast::flat_buffer buffer;
  for (int i = 0; i < kMessages; ++i) {
    if (i % 40 == 0) client.ping({});
    buffer.clear();
    client.read(buffer);
    ASSERT_EQ(beast::buffers_to_string(buffer.data()), messageText(i)) << i;
  }
  buffer.clear();
  client.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "end");
  EXPECT_EQ(pings, (kMessages + 49) / 50);
  EXPECT_EQ(pongs, kClientPings);
  beast::error_code ec;
  client.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
  server.join();
  EXPECT_TRUE(closedCleanly);
}

// The relay reserves and counts its writes by textFrameSize, and reads a
// replay's messages back by textFramePayload: both must agree with what
// appendTextFrame writes, on each side of the header's length forms.
TEST(GatheringSocket, FrameSizeIsWhatAFrameTakes) {
  for (size_t length : {0, 125, 126, 65535, 65536}) {
    std::string frame;
    appendTextFrame(frame, {std::string(length, 'x')});
    EXPECT_EQ(textFrameSize(length), frame.size()) << length;
    EXPECT_EQ(textFramePayload(frame).size(), length) << length;
  }
}

}  // namespace
}  // namespace morvelin
