// What the relay's front door and its WebSocket connections share: the
// hand-over of an upgraded request, the time one write to a client may
// take, and the short names of the libraries they are written in. Included
// only by those two files (it brings in Asio and Beast).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace morvelin {

class Relay;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// One write to a client, an HTTP answer or a WebSocket message, may take
// this long before the connection is closed.
inline constexpr std::chrono::seconds kWriteLimit{30};

// Completes the WebSocket handshake for `req` on `socket` and serves the
// connection until it ends, `address` being the caller as callerAddress
// gives it. Runs on the socket's network thread.
net::awaitable<void> serveConnection(Relay& relay, tcp::socket socket, std::string address,
                                     http::request<http::string_body> req);

}  // namespace morvelin
