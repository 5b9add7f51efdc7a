// The relay's front door: the listeners on the relay's port and one HTTP
// session per accepted socket. A session answers plain requests (the
// information document, or the front handler's paths) on the workers, hands
// a WebSocket upgrade to a relay connection unless the host is full, and
// bounds every read and write in time and size. Shutdown closes the
// listeners and the idle HTTP connections and waits a grace for the busy
// ones; the WebSocket connections are the relay's to end.
#include <future>
#include <map>
#include <set>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/mutex.h"
#include "base/text.h"
#include "net/await.h"
#include "net/network.h"
#include "relay/access.h"
#include "relay/client.h"
#include "relay/connection.h"
#include "relay/relay.h"

namespace morvelin {

using namespace std::chrono_literals;

namespace {

using netio::quietly;
using netio::tuple;

// Runs `work` on the relay's workers and awaits its result.
template <class T, class Work>
net::awaitable<T> offload(Relay& relay, Work work) {
  return netio::offload<T>([&relay](std::function<void()> task) { RelayAccess::Post(relay, std::move(task)); },
                           std::move(work));
}

}  // namespace

std::shared_ptr<Network> Relay::network() { return net_; }

void Relay::stopNetwork() { net_->Stop(); }

// One HTTP connection, tracked so that Shutdown can close it when idle.
struct HttpConn {
  tcp::socket* socket = nullptr;
  bool busy = false;  // a request is being answered; connection thread only
};

struct Server::State {
  explicit State(Relay& r) : relay(r), net(RelayAccess::network(r)) {}

  Relay& relay;
  std::shared_ptr<Network> net;
  // One per address the bind name resolves to; each runs on the first
  // network thread once started.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  FrontHandler front;
  std::chrono::seconds readHeaderTimeout{15};

  Mutex mu;
  CondVar idle;  // signalled when a connection ends
  bool stopping GUARDED_BY(mu) = false;
  std::map<HttpConn*, std::weak_ptr<HttpConn>> conns GUARDED_BY(mu);
  std::map<HttpConn*, net::any_io_executor> executors GUARDED_BY(mu);
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response frontDoor(Relay& relay, const Request& req) {
  Response res;
  res.version(req.version());
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_headers, "Accept");
  if (req.method_string() == "OPTIONS") {
    res.result(http::status::no_content);
    return res;
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/nostr+json");
  res.body() = relay.Info();
  return res;
}

// The front handler's answer, if it takes the request.
std::optional<Response> offer(const FrontHandler& front, const Request& req,
                              std::string_view remote) {
  if (!front) return std::nullopt;
  HttpRequestView view{req.method_string(), req.target(), remote,
                       [&req](std::string_view name) -> std::optional<std::string_view> {
                         if (auto at = req.find(name); at != req.end()) return at->value();
                         return std::nullopt;
                       }};
  auto given = front(view);
  if (!given) return std::nullopt;
  Response res{static_cast<http::status>(given->status), req.version()};
  for (auto& [name, value] : given->headers) res.set(name, value);
  res.body() = std::move(given->body);
  return res;
}

Response answer(Relay& relay, const FrontHandler& front, const Request& req,
                std::string_view remote) {
  if (auto taken = offer(front, req, remote)) return std::move(*taken);
  return frontDoor(relay, req);
}

// Answers with a short text and ends the connection.
net::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string text,
                            unsigned version = 11) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(kWriteLimit);
  co_await http::async_write(stream, res, tuple);
}

net::awaitable<void> session(std::shared_ptr<Server::State> st, tcp::socket socket) {
  beast::error_code ignored;
  const std::string remote = socket.remote_endpoint(ignored).address().to_string();
  beast::tcp_stream stream(std::move(socket));
  auto conn = std::make_shared<HttpConn>();
  conn->socket = &stream.socket();
  {
    MutexLock lock(st->mu);
    if (st->stopping) co_return;
    st->conns.emplace(conn.get(), conn);
    st->executors.emplace(conn.get(), stream.get_executor());
  }
  struct Unregister {
    Unregister(Server::State* s, HttpConn* c) : st(s), conn(c) {}
    Unregister(const Unregister&) = delete;
    Server::State* st;
    HttpConn* conn;
    ~Unregister() {
      MutexLock lock(st->mu);
      st->conns.erase(conn);
      st->executors.erase(conn);
      st->idle.SignalAll();
    }
  };
  std::optional<Unregister> registered;
  registered.emplace(st.get(), conn.get());

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(65536);
    stream.expires_after(st->readHeaderTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple);
    if (ec == http::error::header_limit) {
      co_await refuse(stream, http::status::request_header_fields_too_large, "header too large\n");
      break;
    }
    if (ec == http::error::body_limit) {
      co_await refuse(stream, http::status::payload_too_large, "body too large\n");
      break;
    }
    if (ec) break;
    stream.expires_never();
    conn->busy = true;
    Request req = parser.release();

    const bool upgrade = equalsIgnoreCase(req[http::field::upgrade], "websocket");
    std::optional<Response> answered;
    if (upgrade && st->front) {
      // The front handler sees upgrades too, so that its paths never become
      // relay connections. It runs on the general workers: a flood of plain
      // requests must not hold connecting apps back.
      auto offering = offload<std::optional<Response>>(
          st->relay, [st, &req, &remote] { return offer(st->front, req, remote); });
      answered = co_await std::move(offering);
    }
    if (upgrade && !answered) {
      // WebSocket connections are not waited for at shutdown.
      registered.reset();
      if (static_cast<size_t>(st->relay.Connections()) >= Relay::kMaxConnections) {
        auto refusing = refuse(stream, http::status::service_unavailable,
                               "this host is full; your app will use another\n", req.version());
        co_await std::move(refusing);
        co_return;
      }
      auto serving = serveConnection(st->relay, stream.release_socket(),
                                     callerAddress(remote, req["CF-Connecting-IP"]),
                                     std::move(req));
      co_await std::move(serving);
      co_return;
    }

    if (!answered) {
      auto answering = netio::await<std::optional<Response>>(
          [st, &req, &remote](std::function<void(std::optional<Response>)> done) {
            const bool queued = RelayAccess::PostHttp(st->relay, [st, &req, &remote, done] {
              done(answer(st->relay, st->front, req, remote));
            });
            if (!queued) done(std::nullopt);
          });
      answered = co_await std::move(answering);
    }
    if (!answered) {
      auto refusing = refuse(stream, http::status::service_unavailable,
                             "busy; try again in a moment\n", req.version());
      co_await std::move(refusing);
      break;
    }
    Response& res = *answered;
    bool stopping;
    {
      MutexLock lock(st->mu);
      stopping = st->stopping;
    }
    res.keep_alive(req.keep_alive() && !stopping);
    if (res.result() != http::status::no_content) res.prepare_payload();
    stream.expires_after(kWriteLimit);
    beast::error_code wec;
    if (req.method() == http::verb::head) {
      // The headers a GET would get, Content-Length included, and no body.
      http::response_serializer<http::string_body> head(res);
      std::tie(wec, std::ignore) = co_await http::async_write_header(stream, head, tuple);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(stream, res, tuple);
    }
    if (wec || !res.keep_alive()) break;
    conn->busy = false;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> acceptLoop(std::shared_ptr<Server::State> st, tcp::acceptor& acceptor) {
  net::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    net::io_context& ctx = st->net->next();
    auto [ec, socket] = co_await acceptor.async_accept(ctx, tuple);
    if (!acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a reset before accept: wait a little rather
      // than spin.
      backoff.expires_after(50ms);
      co_await backoff.async_wait(tuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(ctx, session(st, std::move(socket)), quietly);
  }
}

}  // namespace

Server::Server(Relay& relay) : state_(std::make_shared<State>(relay)) {}

Server::~Server() { Shutdown(0ms); }

std::optional<ListenError> Server::Listen(const std::string& bind, int port) {
  beast::error_code ec;
  tcp::resolver resolver(state_->net->first());
  auto endpoints = resolver.resolve(bind.empty() ? "0.0.0.0" : bind, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) {
    return ListenError{false, "can't listen on " + bind + ":" + std::to_string(port) + ": " +
                                  (ec ? ec.message() : "no address")};
  }
  // A name such as "localhost" resolves to ::1 and 127.0.0.1: listen on
  // every address, on one port (the first one's when the port is 0). An
  // address this computer doesn't have is passed over; any other failure
  // fails the whole listen, so that a second host on the same port is seen.
  std::optional<ListenError> firstError;
  std::set<tcp::endpoint> seen;
  for (const auto& entry : endpoints) {
    tcp::endpoint endpoint = entry.endpoint();
    if (!state_->acceptors.empty()) endpoint.port(Port());
    if (!seen.insert(endpoint).second) continue;
    auto acceptor = std::make_unique<tcp::acceptor>(state_->net->first());
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) {
      state_->acceptors.push_back(std::move(acceptor));
      continue;
    }
    ListenError error{ec == net::error::address_in_use,
                      "listen tcp " + bind + ":" + std::to_string(port) + ": " + ec.message()};
    if (ec != boost::system::errc::address_not_available) {
      state_->acceptors.clear();
      return error;
    }
    if (!firstError) firstError = std::move(error);
  }
  if (state_->acceptors.empty()) return firstError;
  return std::nullopt;
}

int Server::Port() const {
  if (state_->acceptors.empty()) return 0;
  beast::error_code ec;
  const auto endpoint = state_->acceptors.front()->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::Start(FrontHandler front, std::chrono::seconds read_header_timeout) {
  state_->front = std::move(front);
  state_->readHeaderTimeout = read_header_timeout;
  for (auto& acceptor : state_->acceptors) {
    net::co_spawn(acceptor->get_executor(), acceptLoop(state_, *acceptor), quietly);
  }
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto st = state_;
  // Shared with the handler, which may run after this call has given up.
  auto closed = std::make_shared<std::promise<void>>();
  net::post(st->net->first(), [st, closed] {
    beast::error_code ignored;
    for (auto& acceptor : st->acceptors) acceptor->close(ignored);
    closed->set_value();
  });
  // The network threads may already be stopped (the relay went first).
  closed->get_future().wait_for(1s);

  MutexLock lock(st->mu);
  st->stopping = true;
  for (auto& [raw, weak] : st->conns) {
    net::post(st->executors[raw], [weak = weak] {
      auto conn = weak.lock();
      if (!conn || conn->busy) return;
      beast::error_code ignored;
      conn->socket->close(ignored);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!st->conns.empty()) {
    if (!st->idle.WaitUntil(st->mu, deadline)) break;
  }
}

}  // namespace morvelin
