// What the relay's front door and its WebSocket connections share: the
// hand-over of an upgraded request, and the time one write to a client may
// take. Included only by the relay's network code (it brings in Asio).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace morvelin {

class Relay;

// One write to a client, an HTTP answer or a WebSocket message, may take
// this long before the connection is closed.
inline constexpr std::chrono::seconds kWriteLimit{30};

// Completes the WebSocket handshake for `req` on `socket` and serves the
// connection until it ends. Runs on the socket's network thread.
boost::asio::awaitable<void> serveConnection(
    Relay& relay, boost::asio::ip::tcp::socket socket,
    boost::beast::http::request<boost::beast::http::string_body> req);

}  // namespace morvelin
