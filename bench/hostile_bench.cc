// Hostile load: the real morvelin-host on a loopback port carries a normal
// load (apps publishing stamped records at a steady rate, subscribers
// receiving every one of them) first alone, then together with one attack
// at a time. Each phase gets a freshly started host on the same data, so
// that memory one attack leaves behind isn't charged to the next.
//
//   cmake --build build -j2 --target hostile_bench morvelin-host
//   build/hostile_bench                       # every attack, 1 to 2 minutes
//   build/hostile_bench --only churn,http     # some of them
//   build/hostile_bench --help                # the sizes and their defaults
//
// For each phase one line: the normal load's acknowledged ingest rate as a
// ratio to the baseline phase's (goal >= 0.8; >= 0.9 beside a hostile
// peer, which costs no member anything it could act on), publish-to-delivery p99
// (goal < 100 ms), the host's peak RSS above its idle figure (goal < 256 MB),
// then whether every acknowledged record can be read back by id.
//
// The attacks:
//   max-filters  one connection sends REQs of as many filters as fit in one
//                message, 64 of them a round, round after round
//   req-flood    connections send REQs for everything under a few repeated
//                ids, with CLOSEs among them, reading what comes back
//   stalled      connections subscribe to everything and never read
//   churn        connect, authenticate with a fresh key, close; many times
//   http         information-document GETs as fast as one client can ask
//   slow-sync    two "sync" subscriptions to everything, read in a trickle
//   record-flood connections send 60 KB records with forged signatures as
//                fast as the host reads them, reading the answers
// and three listed peers (announced and checked in the store beforehand,
// so the host copies from them through its safe client), each answering
// the copy of everything with an endless stream and never its end:
//   peer-held    records the rules refuse for now ("blocked:"), held back
//                for a later pass, each with 40,000 empty tags
//   peer-dups    records the host stores already, with their signatures
//   peer-forged  records with forged signatures
// and one that reconciles:
//   peer-overfeed  names the peer-held records as all it holds, and answers
//                each request for 100 of them with every one
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>

#include "event/event.h"
#include "relay/negentropy.h"
#include "relay/relay.h"
#include "store/store.h"
#include "support/host_process.h"
#include "support/ws_load.h"

namespace morvelin {
namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace http = beast::http;

constexpr size_t kMaxMessage = 131072;  // what the host reads in one message

struct Options {
  int apps = 200;
  int subscribers = 1000;
  // Records a second over all apps. The fan-out bench's 100 a second takes
  // all of a 2-core machine; a baseline at its limit would show no attack.
  double rate = 30;
  double seconds = 6;  // each phase's normal load, at least
  double capSeconds = 40;  // a phase whose attack hasn't finished by then is cut short
  int smallRecords = 20000;  // stored before the phases, so replays have work
  int largeRecords = 200;
  int largeBytes = 60000;
  int filterReqs = 64;
  int floodConns = 4;
  int stalled = 100;
  int cycles = 10000;
  int churnParallel = 16;
  int httpConns = 4;
  int syncReaders = 2;
  int syncReadMs = 100;
  int recordConns = 100;
  int heldRecords = 700;  // distinct held-back records of peer-held, 120 KB each
  int dupRecords = 4000;  // of the stored small records, sent round after round by peer-dups
  int64_t rssCapMiB = 3072;  // the attack is called off above this, to spare the machine
  std::string only;
};

class HostilePeer;

// Shared by the normal load, the attack's thread and the RSS watcher.
struct Phase {
  HostilePeer* peer = nullptr;  // the peer attacks' listed peer
  std::atomic<bool> stop{false};   // the phase's time is up: an ongoing attack ends
  std::atomic<bool> abort{false};  // even an attack with a set amount of work ends now
  std::atomic<bool> attackRunning{false};
  std::atomic<int64_t> peakKiB{0};
  std::atomic<bool> capped{false};
  std::string note;  // the attack's own figures, written by its thread
};

// ---- The normal load ---------------------------------------------------------

struct Load {
  int port = 0;
  std::string firstRefusal;
  int64_t nextKey = 0;
  int64_t sent = 0;
  int64_t acked = 0;
  int64_t ackedInTime = 0;  // answered before the load was told to stop
  int appsRunning = 0;
  // Later than the attack's stop, so that the load runs as long as any
  // attack with a set amount of work.
  bool stopping = false;
  Clock::time_point start, stoppedAt;
  std::vector<net::steady_timer*> ticks;  // the apps' timers, cut short at the stop
  std::vector<std::string> ids;  // acknowledged true
  Deliveries got;
};

// One app: one record per `period`, waiting for each answer. A slot missed
// while the host was slow is skipped, not made up with a burst later, so a
// stall shows as a lower rate.
net::awaitable<void> app(WS& ws, Load& load, Clock::time_point first, Clock::duration period) {
  net::steady_timer tick(co_await net::this_coro::executor);
  struct Done {
    Load& load;
    net::steady_timer* tick;
    ~Done() {
      std::erase(load.ticks, tick);
      --load.appsRunning;
    }
  } done{load, &tick};
  load.ticks.push_back(&tick);
  beast::flat_buffer buffer;
  for (auto next = first; !load.stopping;) {
    tick.expires_at(next);
    co_await tick.async_wait(net::as_tuple(net::use_awaitable));
    if (load.stopping) break;
    const Event record = stampedRecord(load.nextKey++);
    const std::string message = eventMessage(record);
    ++load.sent;
    co_await ws.async_write(net::buffer(message), net::use_awaitable);
    co_await ws.async_read(buffer, net::use_awaitable);
    if (acceptedOK(textOf(buffer))) {
      ++load.acked;
      load.ackedInTime += !load.stopping;
      load.ids.push_back(record.ID);
    } else if (load.firstRefusal.empty()) {
      load.firstRefusal = std::string(textOf(buffer).substr(0, 200));
    }
    buffer.consume(buffer.size());
    next = std::max(next + period, Clock::now());
  }
}

// Ends the normal load once its time is up and the attack has stopped, then
// gives the last deliveries a moment before closing everything.
net::awaitable<void> control(Load& load, Phase& phase, const Options& opt,
                             std::vector<std::unique_ptr<WS>>& apps,
                             std::vector<std::unique_ptr<WS>>& subs) {
  net::steady_timer tick(co_await net::this_coro::executor);
  const auto minimum = std::chrono::duration<double>(opt.seconds);
  const auto cap = std::chrono::duration<double>(opt.capSeconds);
  for (;;) {
    tick.expires_after(50ms);
    co_await tick.async_wait(net::use_awaitable);
    const auto elapsed = Clock::now() - load.start;
    if (elapsed >= minimum) phase.stop = true;
    if (elapsed >= cap) phase.abort = true;
    if (phase.stop && !phase.attackRunning) break;
    if (phase.abort) break;
  }
  load.stopping = true;
  load.stoppedAt = Clock::now();
  for (auto* t : load.ticks) t->cancel();
  for (int i = 0; i < 200 && load.appsRunning > 0; ++i) {
    tick.expires_after(50ms);
    co_await tick.async_wait(net::use_awaitable);
  }
  if (load.appsRunning > 0) {
    std::printf("  (%d apps still waiting for an answer)\n", load.appsRunning);
    for (auto& a : apps) beast::get_lowest_layer(*a).close();
  }
  tick.expires_after(1s);
  co_await tick.async_wait(net::use_awaitable);
  for (auto& s : subs) beast::get_lowest_layer(*s).close();
}

// How many of `ids` the host returns when asked for them by id.
net::awaitable<void> countStored(WS& ws, const std::vector<std::string>& ids, int64_t& found) {
  beast::flat_buffer buffer;
  for (size_t i = 0; i < ids.size(); i += 200) {
    std::string req = R"(["REQ","check",{"ids":[)";
    for (size_t j = i; j < std::min(ids.size(), i + 200); ++j) {
      if (j > i) req += ',';
      req += '"' + ids[j] + '"';
    }
    req += "]}]";
    co_await ws.async_write(net::buffer(req), net::use_awaitable);
    for (;;) {
      co_await ws.async_read(buffer, net::use_awaitable);
      const std::string_view text = textOf(buffer);
      const bool end = text.starts_with("[\"EOSE\"") || text.starts_with("[\"CLOSED\"");
      found += text.starts_with("[\"EVENT\"");
      buffer.consume(buffer.size());
      if (end) break;
    }
  }
}

// ---- The attacks -------------------------------------------------------------

struct Tally {
  int64_t sent = 0, events = 0, eose = 0, closed = 0, notices = 0, ok = 0, refused = 0;
};

// Reads and counts whatever comes until the connection ends.
net::awaitable<void> drain(WS& ws, Tally& t) {
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, net::use_awaitable);
    const std::string_view text = textOf(buffer);
    if (text.starts_with("[\"EVENT\"")) ++t.events;
    else if (text.starts_with("[\"EOSE\"")) ++t.eose;
    else if (text.starts_with("[\"CLOSED\"")) ++t.closed;
    else if (text.starts_with("[\"NOTICE\"")) ++t.notices;
    else if (text.starts_with("[\"OK\"")) ++t.ok;
    buffer.consume(buffer.size());
  }
}

net::awaitable<void> pause(Clock::duration d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
}

// Until the phase stops; the socket is closed then, which ends its reader
// and a writer the host has stopped reading from.
net::awaitable<void> holdUntilStopped(WS& ws, Phase& phase) {
  while (!phase.stop && !phase.abort) co_await pause(20ms);
  beast::get_lowest_layer(ws).close();
}

net::awaitable<void> sendRounds(WS& ws, const std::vector<std::string>& reqs, Phase& phase,
                                Tally& t) {
  while (!phase.stop && !phase.abort) {
    for (const auto& r : reqs) {
      co_await ws.async_write(net::buffer(r), net::use_awaitable);
      ++t.sent;
    }
  }
}

// `connections` connections send `messages` round after round until the
// phase stops, reading whatever comes back; their counts added up.
Tally floodRounds(net::io_context& io, int port, Phase& phase, int connections,
                  const std::vector<std::string>& messages) {
  auto conns = connectMany(io, port, connections);
  std::vector<Tally> t(conns.size());
  std::vector<net::awaitable<void>> tasks;
  for (size_t c = 0; c < conns.size(); ++c) {
    tasks.push_back(drain(*conns[c], t[c]));
    tasks.push_back(sendRounds(*conns[c], messages, phase, t[c]));
    tasks.push_back(holdUntilStopped(*conns[c], phase));
  }
  runAll(io, std::move(tasks));
  Tally sum;
  for (const auto& x : t) {
    sum.sent += x.sent, sum.events += x.events, sum.eose += x.eose, sum.ok += x.ok;
  }
  return sum;
}

// REQs of as many empty filters as fit in one message: the most filters a
// client can send, each matching everything.
void maxFilters(net::io_context& io, int port, Phase& phase, const Options& opt) {
  std::vector<std::string> reqs;
  int filters = 0;
  for (int i = 0; i < opt.filterReqs; ++i) {
    std::string r = "[\"REQ\",\"m" + std::to_string(i) + "\"";
    for (filters = 0; r.size() + 4 < kMaxMessage; ++filters) r += ",{}";
    reqs.push_back(r + "]");
  }
  auto conns = connectMany(io, port, 1);
  Tally t;
  std::vector<net::awaitable<void>> tasks;
  tasks.push_back(drain(*conns[0], t));
  tasks.push_back(sendRounds(*conns[0], reqs, phase, t));
  tasks.push_back(holdUntilStopped(*conns[0], phase));
  runAll(io, std::move(tasks));
  phase.note = std::to_string(t.sent) + " REQs of " +
               std::to_string(filters) + " filters: " + std::to_string(t.closed) +
               " CLOSED, " + std::to_string(t.eose) + " EOSE, " + std::to_string(t.events) +
               " EVENT";
}

// REQs for everything under three ids, every fourth message a CLOSE.
void reqFlood(net::io_context& io, int port, Phase& phase, const Options& opt) {
  std::vector<std::string> cycle;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "\"f" + std::to_string(i % 3) + "\"";
    cycle.push_back(i % 4 == 3 ? "[\"CLOSE\"," + id + "]" : "[\"REQ\"," + id + ",{}]");
  }
  const Tally sum = floodRounds(io, port, phase, opt.floodConns, cycle);
  phase.note = std::to_string(opt.floodConns) + " connections sent " + std::to_string(sum.sent) +
               " REQ/CLOSE, got " + std::to_string(sum.events) + " EVENT, " +
               std::to_string(sum.eose) + " EOSE";
}

net::awaitable<void> dialAndAsk(WS& ws, int port, std::string req, int receiveBuffer) {
  co_await dial(ws, port, nullptr, receiveBuffer);
  co_await ws.async_write(net::buffer(req), net::use_awaitable);
}

// Subscribe to everything, then never read: the host's queues fill.
void stalled(net::io_context& io, int port, Phase& phase, const Options& opt) {
  std::vector<std::unique_ptr<WS>> conns;
  std::vector<net::awaitable<void>> tasks;
  for (int i = 0; i < opt.stalled; ++i) {
    conns.push_back(std::make_unique<WS>(io));
    tasks.push_back(dialAndAsk(*conns.back(), port, R"(["REQ","all",{}])", 4096));
  }
  const int failed = runAll(io, std::move(tasks));
  tasks.clear();
  for (auto& c : conns) tasks.push_back(holdUntilStopped(*c, phase));
  runAll(io, std::move(tasks));
  phase.note = std::to_string(conns.size() - failed) + " connections subscribed and stopped reading";
}

// Records as large as the host takes, each checked before it is refused:
// the host reads ahead of the answers on every connection at once.
void recordFlood(net::io_context& io, int port, Phase& phase, const Options& opt) {
  std::vector<std::string> messages;
  for (Event& e : makeRecords(900'000'000, 8, unixNow(), std::string(opt.largeBytes, 'x'))) {
    e.Sig = std::string(128, '0');
    messages.push_back(eventMessage(e));
  }
  const Tally sum = floodRounds(io, port, phase, opt.recordConns, messages);
  phase.note = std::to_string(opt.recordConns) + " connections sent " + std::to_string(sum.sent) +
               " records of " + std::to_string(messages[0].size()) + " bytes, got " +
               std::to_string(sum.ok) + " OK";
}

struct Churn {
  std::atomic<int64_t> started{0};
  int64_t authed = 0, refused = 0, failed = 0;
};

net::awaitable<void> churnLoop(int port, const std::string& url, Phase& phase, Churn& c,
                               int64_t cycles) {
  auto ex = co_await net::this_coro::executor;
  while (!phase.abort && c.started++ < cycles) {
    try {
      WS ws(ex);
      std::string greeting;
      co_await dial(ws, port, &greeting, 0);
      // ["AUTH","<challenge>"]
      const auto quote = greeting.find('"', 9);
      const std::string challenge =
          greeting.size() > 10 && quote != std::string::npos ? greeting.substr(9, quote - 9) : "";
      const Key key = *Key::New(RandomSecret());
      const Event auth = key.Sign(22242, {{"relay", url}, {"challenge", challenge}}, "");
      const std::string message = "[\"AUTH\"," + auth.JSON() + "]";
      co_await ws.async_write(net::buffer(message), net::use_awaitable);
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, net::use_awaitable);
      if (acceptedOK(textOf(buffer))) {
        ++c.authed;
      } else {
        ++c.refused;
      }
      // A reset rather than a close handshake: no TIME_WAIT left on this
      // side, and no politeness an attacker wouldn't bother with.
      auto& socket = beast::get_lowest_layer(ws).socket();
      socket.set_option(net::socket_base::linger(true, 0));
      socket.close();
    } catch (const std::exception&) {
      ++c.failed;
    }
  }
}

void churn(net::io_context& io, int port, Phase& phase, const Options& opt) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  Churn c;
  std::vector<net::awaitable<void>> tasks;
  for (int i = 0; i < opt.churnParallel; ++i) tasks.push_back(churnLoop(port, url, phase, c, opt.cycles));
  const auto start = Clock::now();
  runAll(io, std::move(tasks));
  const double took = seconds(Clock::now() - start);
  char line[200];
  std::snprintf(line, sizeof line, "%lld cycles in %.1f s (%.0f/s): %lld authenticated, %lld refused, %lld failed",
                static_cast<long long>(c.authed + c.refused + c.failed), took,
                (c.authed + c.refused + c.failed) / took, static_cast<long long>(c.authed),
                static_cast<long long>(c.refused), static_cast<long long>(c.failed));
  phase.note = line;
}

struct HttpTally {
  std::map<int, int64_t> statuses;
  int64_t connections = 0, failed = 0;
};

net::awaitable<void> getLoop(int port, Phase& phase, HttpTally& t) {
  auto ex = co_await net::this_coro::executor;
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::accept, "application/nostr+json");
  req.keep_alive(true);
  while (!phase.stop && !phase.abort) {
    try {
      beast::tcp_stream stream(ex);
      co_await stream.async_connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
          net::use_awaitable);
      ++t.connections;
      beast::flat_buffer buffer;
      for (bool open = true; open && !phase.stop && !phase.abort;) {
        co_await http::async_write(stream, req, net::use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, net::use_awaitable);
        ++t.statuses[res.result_int()];
        open = res.keep_alive();
      }
    } catch (const std::exception&) {
      ++t.failed;
    }
  }
}

void httpFlood(net::io_context& io, int port, Phase& phase, const Options& opt) {
  HttpTally t;
  std::vector<net::awaitable<void>> tasks;
  for (int i = 0; i < opt.httpConns; ++i) tasks.push_back(getLoop(port, phase, t));
  const auto start = Clock::now();
  runAll(io, std::move(tasks));
  const double took = seconds(Clock::now() - start);
  int64_t total = 0;
  std::string statuses;
  for (auto [status, n] : t.statuses) {
    total += n;
    statuses += " " + std::to_string(n) + "x" + std::to_string(status);
  }
  char line[300];
  std::snprintf(line, sizeof line, "%.0f GETs/s on %d connections (%lld opened, %lld failed):%s",
                total / took, opt.httpConns, static_cast<long long>(t.connections),
                static_cast<long long>(t.failed), statuses.c_str());
  phase.note = line;
}

struct SyncTally {
  int64_t read = 0;
  int cut = 0;
};

// One message every `every`, through a small receive buffer.
net::awaitable<void> trickle(int port, Phase& phase, SyncTally& t, Clock::duration every) {
  auto ex = co_await net::this_coro::executor;
  WS ws(ex);
  co_await dial(ws, port, nullptr, 4096);
  const std::string req = R"(["REQ","sync",{}])";
  co_await ws.async_write(net::buffer(req), net::use_awaitable);
  beast::flat_buffer buffer;
  try {
    while (!phase.stop && !phase.abort) {
      co_await ws.async_read(buffer, net::use_awaitable);
      buffer.consume(buffer.size());
      ++t.read;
      co_await pause(every);
    }
  } catch (const std::exception&) {
    ++t.cut;
  }
}

void slowSync(net::io_context& io, int port, Phase& phase, const Options& opt) {
  SyncTally t;
  std::vector<net::awaitable<void>> tasks;
  for (int i = 0; i < opt.syncReaders; ++i) {
    tasks.push_back(trickle(port, phase, t, std::chrono::milliseconds(opt.syncReadMs)));
  }
  runAll(io, std::move(tasks));
  phase.note = std::to_string(opt.syncReaders) + " readers read " + std::to_string(t.read) +
               " messages; " + std::to_string(t.cut) + " cut by the host";
}

// A listed peer that answers the host's trust and "mine" subscriptions
// with their end at once, then "sync" with `feed`, round after round as
// fast as the host reads, and never its end. It holds each session until
// start(), so that the host's idle memory is measured before.
//
// One that `reconciles` instead lists NIP-77 with a fingerprint unlike
// any host's, ends every copying subscription at once, names the records
// of `feed` as its whole set when the host reconciles, and answers every
// request for records by id with the whole feed, whatever it asked for.
class HostilePeer {
 public:
  explicit HostilePeer(std::vector<std::string> feed, bool reconciles = false)
      : feed_(std::move(feed)),
        reconciles_(reconciles),
        acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    if (reconciles_) {
      std::string ids{static_cast<char>(negentropy::kVersion), 0, 0, 2};
      negentropy::PutVarint(ids, feed_.size());
      for (const std::string& message : feed_) {
        ids += *negentropy::FromHex(boost::json::parse(message).at(2).at("id").as_string());
      }
      negAnswer_ = "[\"NEG-MSG\",\"sync-neg\",\"" + negentropy::ToHex(ids) + "\"]";
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HostilePeer() {
    stop_ = true;
    start();
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void start() {
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    startedCv_.notify_all();
  }
  std::string tally() const {
    return std::to_string(sessions_count_.load()) + " copying sessions took " +
           std::to_string(sent_.load()) + " records of " + std::to_string(bytes_.load() >> 20) +
           " MiB";
  }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) continue;
      std::lock_guard lock(mu_);
      open_.push_back(socket.native_handle());
      sessions_.emplace_back([this, socket = std::move(socket)]() mutable { session(std::move(socket)); });
    }
  }

  void session(tcp::socket socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return forget(socket);
    // The information document's requests are no sessions.
    if (!websocket::is_upgrade(req)) {
      if (reconciles_) {
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.body() = R"({"name":"hostile","supported_nips":[1,11,42,77],"checkpoint":{"count":1,"hash":")" +
                     std::string(64, '0') + R"(","at":1}})";
        res.keep_alive(false);
        res.prepare_payload();
        http::write(socket, res, ec);
      }
      return forget(socket);
    }
    websocket::stream<tcp::socket&> ws(socket);
    ws.accept(req, ec);
    if (ec) return forget(socket);
    {
      std::unique_lock lock(mu_);
      startedCv_.wait(lock, [this] { return started_; });
    }
    ++sessions_count_;
    ws.text(true);
    while (!ec && !stop_) {
      beast::flat_buffer in;
      ws.read(in, ec);
      const std::string_view text = textOf(in);
      if (!ec && reconciles_ && text.starts_with("[\"NEG-OPEN\"")) ws.write(net::buffer(negAnswer_), ec);
      if (ec || !text.starts_with("[\"REQ\"")) continue;
      const size_t quote = text.find('"', 8);
      const std::string id(text.substr(8, quote - 8));
      if (reconciles_ && id == "sync-ids") {
        for (size_t i = 0; !ec && !stop_ && i < feed_.size(); ++i) {
          ws.write(net::buffer(feed_[i]), ec);
          if (!ec) ++sent_, bytes_ += feed_[i].size();
        }
      }
      if (id != "sync" || reconciles_) {
        const std::string eose = "[\"EOSE\",\"" + id + "\"]";
        ws.write(net::buffer(eose), ec);
        continue;
      }
      for (size_t i = 0; !ec && !stop_; i = (i + 1) % feed_.size()) {
        ws.write(net::buffer(feed_[i]), ec);
        if (!ec) ++sent_, bytes_ += feed_[i].size();
      }
    }
    forget(socket);
  }

  // Before the socket closes, so that the destructor never shuts down a
  // descriptor number reused meanwhile.
  void forget(tcp::socket& socket) {
    std::lock_guard lock(mu_);
    std::erase(open_, socket.native_handle());
  }

  const std::vector<std::string> feed_;
  const bool reconciles_;
  std::string negAnswer_;  // names the feed's records, when it reconciles
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable startedCv_;
  bool started_ = false;  // guarded by mu_
  std::vector<int> open_;  // guarded by mu_
  std::vector<std::thread> sessions_;  // guarded by mu_
  std::atomic<int64_t> sent_{0}, bytes_{0};
  std::atomic<int> sessions_count_{0};
};

// The peer attacks' part while the phase runs: let the peer go, and report.
void hostilePeer(net::io_context&, int, Phase& phase, const Options&) {
  phase.peer->start();
  while (!phase.stop && !phase.abort) std::this_thread::sleep_for(20ms);
  phase.note = phase.peer->tally();
}

std::vector<std::string> copies(const std::vector<Event>& records, const std::string& sub = "sync") {
  std::vector<std::string> out;
  for (const Event& e : records) out.push_back("[\"EVENT\",\"" + sub + "\"," + e.JSON() + "]");
  return out;
}

// Written by preload: the stored small records, as a peer would copy them.
std::vector<Event> storedSample;

// Records of 120 KB that the rules refuse for now, as a copying session's
// answer under `sub`.
std::vector<std::string> heldRecords(const Options& opt, const std::string& sub) {
  // Nobody approved this key: its notes wait for a registration that never comes.
  const Key stranger = keyFor(888'000'000);
  std::vector<Event> records(opt.heldRecords);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < opt.heldRecords; i += 2) {
        TagList tags(40002);
        tags[0] = {"d", "notes/" + std::to_string(i)};
        tags[1] = {"c", "notes"};
        records[i] = stranger.SignAt(unixNow() - 60, kRecordKind, std::move(tags), "");
      }
    });
  }
  for (auto& t : threads) t.join();
  return copies(records, sub);
}

std::vector<std::string> heldFeed(const Options& opt) { return heldRecords(opt, "sync"); }

// The same, as the answer to a request for records by id.
std::vector<std::string> overfeed(const Options& opt) { return heldRecords(opt, "sync-ids"); }

std::vector<std::string> dupFeed(const Options&) { return copies(storedSample); }

std::vector<std::string> forgedFeed(const Options&) {
  std::vector<Event> forged = storedSample;
  for (Event& e : forged) {
    e.Content = "{\"forged\":1}";
    e.ID = e.ComputeID();
  }
  return copies(forged);
}

// Lists the peer at `url` in the store of `dataDir` for as long as it
// lives, as if this host had checked it: the host copies from it.
class ListedPeer {
 public:
  ListedPeer(const std::string& dataDir, const std::string& url) : dataDir_(dataDir) {
    withStore([&](Store& store) {
      const Event ann = key_.SignAt(unixNow() - 60, kRecordKind,
                                    {{"d", "hosts/" + key_.Pub()}, {"c", "hosts"}, {"p", "1"}},
                                    "{\"url\":\"" + url + "\",\"name\":\"hostile\",\"v\":\"0.5.0\"}");
      store.Put(ann);
      store.PutHostStat(key_.Pub(), url, {.FirstOK = unixNow() - 60, .LastOK = unixNow() - 60, .OKs = 1});
    });
  }
  ~ListedPeer() {
    withStore([&](Store& store) { store.Delete(key_.Pub(), "hosts/" + key_.Pub()); });
  }

 private:
  void withStore(const std::function<void(Store&)>& fn) {
    Config cfg;
    cfg.DB = dataDir_ + "/morvelin.db";
    auto store = Store::Open(cfg);
    if (!store) {
      std::fprintf(stderr, "can't open the store: %s\n", store.error().c_str());
      std::exit(1);
    }
    fn(**store);
  }
  const std::string dataDir_;
  const Key key_ = keyFor(777'000'000);
};

using Attack = void (*)(net::io_context&, int, Phase&, const Options&);
using Feed = std::vector<std::string> (*)(const Options&);

// ---- Phases ------------------------------------------------------------------

struct Result {
  double rate = 0;  // acknowledged records a second
  double p99 = 0;
  double rssMB = 0;
  int64_t acked = 0, missing = 0;
  double deliveredPct = 0;
  bool hostDied = false;
};

// Samples the host's RSS until told to stop, and calls the attack off if
// it passes the cap.
void watchRss(const HostProcess& host, Phase& phase, const Options& opt, std::atomic<bool>& done) {
  while (!done) {
    const int64_t kib = rssKiB(host.pid());
    if (kib > phase.peakKiB) phase.peakKiB = kib;
    if (kib > opt.rssCapMiB * 1024 && !phase.capped) {
      phase.capped = true;
      phase.abort = true;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// CPU time the process has used, in clock ticks.
int64_t cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // state is field 3 of the whole line; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// The host keeps working for a while after it starts listening (its start
// reads the store); the idle figure and the baseline wait for that to end.
void waitUntilIdle(pid_t pid) {
  int64_t last = cpuTicks(pid);
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(200ms);
    const int64_t now = cpuTicks(pid);
    if (now - last <= 1) return;
    last = now;
  }
}

Result runPhase(const std::string& dataDir, const Options& opt, Attack attack, Feed feed,
                bool reconciles, Phase& phase, int64_t firstKey) {
  // Both outlive the host: the peer's sessions and the listing end after it.
  std::unique_ptr<HostilePeer> peer;
  std::unique_ptr<ListedPeer> listing;
  if (feed) {
    peer = std::make_unique<HostilePeer>(feed(opt), reconciles);
    listing = std::make_unique<ListedPeer>(dataDir, peer->url());
    phase.peer = peer.get();
  }
  HostProcess host(dataDir, freePort(), 7);
  waitUntilIdle(host.pid());
  const int64_t idleKiB = rssKiB(host.pid());
  phase.peakKiB = idleKiB;
  std::atomic<bool> stopWatching{false};
  std::thread watcher([&] { watchRss(host, phase, opt, stopWatching); });

  net::io_context io(1);
  Load load;
  load.port = host.port();
  load.nextKey = firstKey;
  auto subs = connectMany(io, host.port(), opt.subscribers);
  {
    const int64_t since = unixNow();
    std::vector<net::awaitable<void>> tasks;
    for (auto& s : subs) tasks.push_back(subscribe(*s, since));
    if (int failed = runAll(io, std::move(tasks))) std::printf("  (%d subscriptions failed)\n", failed);
  }
  auto apps = connectMany(io, host.port(), opt.apps);

  std::thread attacker;
  if (attack) {
    phase.attackRunning = true;
    attacker = std::thread([&] {
      net::io_context aio(1);
      try {
        attack(aio, host.port(), phase, opt);
      } catch (const std::exception& e) {
        phase.note = std::string("the attack failed: ") + e.what();
      }
      phase.attackRunning = false;
    });
    // Let the attack take hold before the measured time starts.
    std::this_thread::sleep_for(500ms);
  }

  load.start = Clock::now();
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(opt.apps / opt.rate));
  std::vector<net::awaitable<void>> tasks;
  for (auto& s : subs) tasks.push_back(listen(*s, load.got, INT64_MAX, wallNanos()));
  for (int a = 0; a < opt.apps; ++a) {
    // Spread over the period, so the rate is steady rather than in bursts.
    ++load.appsRunning;
    tasks.push_back(app(*apps[a], load, load.start + period * a / opt.apps, period));
  }
  tasks.push_back(control(load, phase, opt, apps, subs));
  runAll(io, std::move(tasks));
  phase.abort = true;  // in case the attack outlived the cap
  if (attacker.joinable()) attacker.join();
  stopWatching = true;
  watcher.join();

  Result r;
  r.hostDied = host.exited();
  r.acked = load.acked;
  r.rate = load.ackedInTime / seconds(load.stoppedAt - load.start);
  r.p99 = load.got.percentileMs(0.99);
  r.rssMB = (phase.peakKiB - idleKiB) / 1024.0;
  r.deliveredPct = load.acked ? 100.0 * load.got.delivered / (static_cast<double>(load.acked) * opt.subscribers) : 0;
  if (!load.firstRefusal.empty()) std::printf("  (refused: %s)\n", load.firstRefusal.c_str());
  if (r.hostDied) return r;
  int64_t found = 0;
  auto checker = connectMany(io, host.port(), 1);
  if (!checker.empty()) {
    std::vector<net::awaitable<void>> check;
    check.push_back(countStored(*checker[0], load.ids, found));
    if (runAll(io, std::move(check))) std::printf("  (the check by id failed part way)\n");
  }
  r.missing = static_cast<int64_t>(load.ids.size()) - found;
  return r;
}

// Stores the records that replays and subscriptions to everything will
// carry: many small ones and some near the size limit.
void preload(const std::string& dataDir, const Options& opt) {
  HostProcess host(dataDir, freePort(), 7);
  net::io_context io(1);
  std::atomic<int64_t> acked{0};
  int64_t total = 0;
  const auto put = [&](const std::vector<Event>& records, int perConn) {
    std::vector<std::string> messages;
    for (const auto& e : records) messages.push_back(eventMessage(e));
    const int conns = static_cast<int>((messages.size() + perConn - 1) / perConn);
    auto ws = connectMany(io, host.port(), conns);
    std::vector<net::awaitable<void>> tasks;
    for (int c = 0; c < conns; ++c) {
      const size_t from = static_cast<size_t>(c) * perConn;
      tasks.push_back(publish(*ws[c], std::span(messages).subspan(from, std::min<size_t>(perConn, messages.size() - from)), acked));
    }
    runAll(io, std::move(tasks));
    total += static_cast<int64_t>(records.size());
  };
  // Within each connection's publishing burst.
  const std::vector<Event> small = makeRecords(100'000'000, opt.smallRecords, unixNow() - 120);
  put(small, 250);
  storedSample.assign(small.begin(), small.begin() + std::min<size_t>(small.size(), opt.dupRecords));
  put(makeRecords(200'000'000, opt.largeRecords, unixNow() - 120, std::string(opt.largeBytes, 'x')), 20);
  std::printf("stored beforehand: %lld of %lld records acknowledged\n",
              static_cast<long long>(acked.load()), static_cast<long long>(total));
}

int intArg(const char* v) { return std::atoi(v); }

}  // namespace
}  // namespace morvelin

int main(int argc, char** argv) {
  using namespace morvelin;
  Options opt;
  struct Flag {
    const char* name;
    std::function<void(const char*)> set;
    std::string shown;
  };
  const std::vector<Flag> flags = {
      {"--apps", [&](const char* v) { opt.apps = intArg(v); }, std::to_string(opt.apps)},
      {"--subscribers", [&](const char* v) { opt.subscribers = intArg(v); }, std::to_string(opt.subscribers)},
      {"--rate", [&](const char* v) { opt.rate = std::atof(v); }, "30 records/s over all apps"},
      {"--seconds", [&](const char* v) { opt.seconds = std::atof(v); }, "6, the normal load in each phase"},
      {"--cap-seconds", [&](const char* v) { opt.capSeconds = std::atof(v); }, "40, longest phase"},
      {"--small-records", [&](const char* v) { opt.smallRecords = intArg(v); }, std::to_string(opt.smallRecords)},
      {"--large-records", [&](const char* v) { opt.largeRecords = intArg(v); }, std::to_string(opt.largeRecords)},
      {"--large-bytes", [&](const char* v) { opt.largeBytes = intArg(v); }, std::to_string(opt.largeBytes)},
      {"--filter-reqs", [&](const char* v) { opt.filterReqs = intArg(v); }, std::to_string(opt.filterReqs) + " a round"},
      {"--flood-conns", [&](const char* v) { opt.floodConns = intArg(v); }, std::to_string(opt.floodConns)},
      {"--stalled", [&](const char* v) { opt.stalled = intArg(v); }, std::to_string(opt.stalled)},
      {"--cycles", [&](const char* v) { opt.cycles = intArg(v); }, std::to_string(opt.cycles)},
      {"--churn-parallel", [&](const char* v) { opt.churnParallel = intArg(v); }, std::to_string(opt.churnParallel)},
      {"--http-conns", [&](const char* v) { opt.httpConns = intArg(v); }, std::to_string(opt.httpConns)},
      {"--sync-readers", [&](const char* v) { opt.syncReaders = intArg(v); }, std::to_string(opt.syncReaders)},
      {"--sync-read-ms", [&](const char* v) { opt.syncReadMs = intArg(v); }, std::to_string(opt.syncReadMs)},
      {"--record-conns", [&](const char* v) { opt.recordConns = intArg(v); }, std::to_string(opt.recordConns)},
      {"--held-records", [&](const char* v) { opt.heldRecords = intArg(v); }, std::to_string(opt.heldRecords)},
      {"--dup-records", [&](const char* v) { opt.dupRecords = intArg(v); }, std::to_string(opt.dupRecords)},
      {"--rss-cap-mib", [&](const char* v) { opt.rssCapMiB = std::atoll(v); }, std::to_string(opt.rssCapMiB)},
      {"--only", [&](const char* v) { opt.only = v; }, "all: max-filters,req-flood,stalled,churn,http,slow-sync,record-flood,peer-held,peer-dups,peer-forged,peer-overfeed"},
  };
  for (int i = 1; i < argc; ++i) {
    const auto flag = std::find_if(flags.begin(), flags.end(),
                                   [&](const Flag& f) { return std::strcmp(f.name, argv[i]) == 0; });
    if (flag == flags.end() || i + 1 == argc) {
      std::printf("usage: %s [flag value]...\n", argv[0]);
      for (const auto& f : flags) std::printf("  %-16s %s\n", f.name, f.shown.c_str());
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
    flag->set(argv[++i]);
  }

  prepareProcess();  // many sockets, and no SIGPIPE

  // Before every host, so that it goes after each has stopped.
  const bench::ScratchDir scratch("hostile-bench");
  const std::string& dataDir = scratch.path();

  preload(dataDir, opt);

  struct Named {
    std::string name;
    Attack attack;
    Feed peerFeed = nullptr;
    double goal = 0.8;  // ingest ratio
    bool reconciles = false;  // the peer answers reconciliations instead
  };
  const std::vector<Named> attacks = {
      {"max-filters", maxFilters}, {"req-flood", reqFlood}, {"stalled", stalled},
      {"churn", churn},            {"http", httpFlood},     {"slow-sync", slowSync},
      {"record-flood", recordFlood},
      {"peer-held", hostilePeer, heldFeed, 0.9},
      {"peer-dups", hostilePeer, dupFeed, 0.9},
      {"peer-forged", hostilePeer, forgedFeed, 0.9},
      {"peer-overfeed", hostilePeer, overfeed, 0.9, true},
  };
  int64_t firstKey = 300'000'000;
  double baseline = 0;
  bool allMet = true;
  const auto report = [&](const std::string& name, const Phase& phase, const Result& r, double goal) {
    const double ratio = baseline > 0 ? r.rate / baseline : 0;
    const bool met = ratio >= goal && r.p99 < 100 && r.rssMB < 256 && r.missing == 0 && !r.hostDied;
    allMet = allMet && met;
    std::printf("%-12s ingest ratio %.2f (%.1f/s, goal >= %.1f), p99 %.1f ms (goal < 100), "
                "RSS +%.0f MB (goal < 256); %lld acked, %lld missing, %.1f%% delivered%s%s\n",
                name.c_str(), ratio, r.rate, goal, r.p99, r.rssMB, static_cast<long long>(r.acked),
                static_cast<long long>(r.missing), r.deliveredPct,
                r.hostDied ? "; THE HOST DIED" : "", met ? "" : "  <-- goal missed");
    if (!phase.note.empty()) std::printf("  %s%s\n", phase.note.c_str(),
                                         phase.capped ? " (called off at the RSS cap)" : "");
    std::fflush(stdout);
  };
  {
    Phase phase;
    const Result r = runPhase(dataDir, opt, nullptr, nullptr, false, phase, firstKey);
    baseline = r.rate;
    report("baseline", phase, r, 0.8);
  }
  for (const Named& a : attacks) {
    if (!opt.only.empty() && ("," + opt.only + ",").find("," + a.name + ",") == std::string::npos) continue;
    firstKey += 10'000'000;
    Phase phase;
    const Result r = runPhase(dataDir, opt, a.attack, a.peerFeed, a.reconciles, phase, firstKey);
    report(a.name, phase, r, a.goal);
  }
  return allMet ? 0 : 1;
}
