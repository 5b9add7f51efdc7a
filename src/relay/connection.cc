// The relay's WebSocket connection to one client: after the front door has
// upgraded the request, a Connection runs the reader loop, one writer with
// one outstanding write behind a bounded queue, the keep-alive pings and the
// replays of its subscriptions, one at a time. It lives on the network
// thread that accepted it and never blocks there; decoding, signature checks
// and the store are handed to the relay's workers and awaited.
#include <deque>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "net/await.h"
#include "net/gathering_socket.h"
#include "net/network.h"
#include "relay/access.h"
#include "relay/client.h"
#include "relay/connection.h"
#include "relay/relay.h"

namespace morvelin {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxMessage = 131072;
constexpr auto kSendWait = 30s;
constexpr auto kPingEvery = 30s;
constexpr auto kPongWait = 20s;
constexpr auto kHandshakeLimit = 30s;
// A peer's replay pauses this long after every kPeerPauseEvery records
// while apps are active.
constexpr auto kPeerPause = 150ms;
constexpr int64_t kPeerPauseEvery = 200;
constexpr auto kAppActive = 3s;
// A peer replay's turn with its slot, when another one waits.
constexpr auto kPeerTurn = 2s;
constexpr size_t kPeerTurnBytes = 4 << 20;
// A replay queues records only while its connection's queue holds less
// than this: a client that stops reading holds little of the host's memory,
// and live records still find room.
constexpr size_t kReplayQueueBytes = 256 * 1024;
// A replay queues its records in runs of whole frames of at most this many
// bytes (or one larger record), so that a run goes out while the next is
// queued.
constexpr size_t kReplayRunBytes = 64 * 1024;
// Queued messages written together at most, in bytes.
constexpr size_t kGatherBytes = 256 * 1024;
// Live records wait until this long after the connection's last write, to
// go out together with whatever else comes meanwhile. With thousands of
// subscribers a write per record and connection saturates the network
// threads; this way a busy connection takes several records per system
// call, while one written to less often than this is written to at once.
// The wait is in proportion to the open connections, up to the full wait at
// the connection cap, so that a host with few subscribers adds no delay.
// Answers never wait.
constexpr auto kLiveGather = 100ms;
// The reader stops reading while more replays than this wait.
constexpr size_t kQueuedReplays = 4;
// A replay reads its next slice while the current one goes out, but the
// slices read ahead on all connections together hold at most this much: a
// client that reads fast at first and then stops keeps its slice read ahead
// until its connection ends.
constexpr size_t kReadAheadBytes = 8 << 20;
std::atomic<size_t> readAheadBytes{0};

// While a connection's records are judged, its reader goes on reading the
// records that follow, up to this many and this many bytes, and hands them
// to the intake together once those are answered: the store writer takes
// many per transaction and their answers go out in one write. The records
// of all connections read this way hold about kRecordsReadAheadBytes at
// most, beyond the one message each connection reads anyway.
constexpr size_t kReadAheadRecords = 64;
constexpr size_t kReadAheadRecordBytes = 64 * 1024;
constexpr size_t kRecordsReadAheadBytes = 32 << 20;
// A worker judges this many of one connection's records at a time.
constexpr size_t kJudgedAtOnce = 8;
std::atomic<size_t> recordsReadAhead{0};

// Whether `message` is an EVENT message, or else nothing the relay can read
// (never a REQ, whose replay a record group doesn't start).
bool isEventMessage(std::string_view message) {
  const auto skip = [&] {
    while (!message.empty() && (message[0] == ' ' || message[0] == '\t' || message[0] == '\n' ||
                                message[0] == '\r')) {
      message.remove_prefix(1);
    }
  };
  skip();
  if (!message.starts_with('[')) return false;
  message.remove_prefix(1);
  skip();
  return message.starts_with("\"EVENT\"");
}

bool chargeReadAhead() {
  size_t held = readAheadBytes.load();
  do {
    if (held + Replay::kSliceBytes > kReadAheadBytes) return false;
  } while (!readAheadBytes.compare_exchange_weak(held, held + Replay::kSliceBytes));
  return true;
}

using netio::await;
using netio::quietly;
using netio::tuple;

}  // namespace

// One WebSocket connection: the reader loop (a coroutine), one writer with
// one outstanding write behind the queue, the keep-alive pings, and the
// replays, one at a time.
class Connection : public Client {
 public:
  Connection(Relay& relay, tcp::socket socket, std::string address)
      : Client(relay, newChallenge(), std::move(address)),
        ws_(std::move(socket)),
        writeTimer_(ws_.get_executor()),
        gatherTimer_(ws_.get_executor()),
        pingTimer_(ws_.get_executor()),
        pongTimer_(ws_.get_executor()) {}
  ~Connection() override { recordsReadAhead -= waitingBytes_; }

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }

  // Completes the handshake for `req` and serves the connection until it
  // ends. Runs on the connection's thread.
  net::awaitable<void> serve(http::request<http::string_body> req) {
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "morvelin-host");
    }));
    net::steady_timer handshake(ws_.get_executor(), kHandshakeLimit);
    handshake.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->closeSocket();
    });
    auto [ec] = co_await ws_.async_accept(req, tuple);
    handshake.cancel();
    if (ec) co_return;
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type, std::string_view) { heard(); });

    RelayAccess::Add(relay_, this);
    // Fan-out and the relay's walks reach the connection until it is
    // removed, so it is removed on every way out, exceptions included.
    struct Leave {
      Connection* conn;
      ~Leave() {
        RelayAccess::Remove(conn->relay_, conn);
        conn->cancel();
      }
    } leave{this};
    schedulePing();
    Outgoing challenge{authMessage(this->challenge()), nullptr};
    queue(challenge);
    co_await run();
  }

  bool offer(Outgoing message, bool now) override EXCLUDES(outMu_) {
    return queue(message, kQueueBytes, now ? Flush::Now : Flush::Gathered);
  }

  void cancel() override EXCLUDES(outMu_) {
    {
      MutexLock lock(outMu_);
      if (cancelled_) return;
      cancelled_ = true;
    }
    net::post(ws_.get_executor(), [self = self()] { self->closeSocket(); });
  }

 private:
  // When a queued message goes out: with the next write, or no later than
  // kLiveGather after the previous one.
  enum class Flush { Now, Gathered };

  // Moves `message` into the queue unless it holds `limit` bytes or is
  // full.
  bool queue(Outgoing& message, size_t limit = kQueueBytes, Flush flush = Flush::Now)
      EXCLUDES(outMu_) {
    {
      MutexLock lock(outMu_);
      if (cancelled_) return true;  // dropped: the connection is going away
      // One message always fits, however long, so that nothing waits for
      // room that can never come.
      if (out_.size() >= kQueueCapacity ||
          (!out_.empty() && outBytes_ + message.size() > limit)) {
        return false;
      }
      outBytes_ += message.size();
      out_.push_back(std::move(message));
      if (flush == Flush::Now) urgent_ = true;
      if (writing_) {
        // An answer doesn't wait for live records to gather.
        if (flush == Flush::Now && gathering_) {
          gathering_ = false;
          net::post(ws_.get_executor(), [self = self()] { self->gatherTimer_.cancel(); });
        }
        return true;
      }
      writing_ = true;
    }
    net::post(ws_.get_executor(), [self = self()] { self->writeNext(); });
    return true;
  }

  bool cancelled() EXCLUDES(outMu_) {
    MutexLock lock(outMu_);
    return cancelled_;
  }

  net::awaitable<void> run() {
    beast::flat_buffer buffer;
    for (;;) {
      while (judging_ && !roomToReadAhead()) {
        if (!co_await readerWait()) co_return;
      }
      reading_ = true;
      readSince_ = std::chrono::steady_clock::now();
      auto [ec, n] = co_await ws_.async_read(buffer, tuple);
      reading_ = false;
      if (ec) co_return;  // closed, cancelled, too big (closed with 1009) or bad UTF-8
      heard();
      const auto data = buffer.cdata();
      const std::string_view message(static_cast<const char*>(data.data()), data.size());
      if (isEventMessage(message)) {
        waiting_.emplace_back(message);
        waitingBytes_ += message.size();
        recordsReadAhead += message.size();
        forget(buffer);
        if (!judging_) judgeWaiting();
        continue;
      }
      // Anything else is handled once every record before it is answered,
      // as it would be one message at a time.
      while (judging_) {
        if (!co_await readerWait()) co_return;
      }
      // The buffer is left alone until the worker is done with the view:
      // the reader waits for the answer before reading on.
      // GCC 12 destroys a lambda's captures twice when the lambda is made
      // inside a co_await expression, so every awaited operation is built
      // in a statement of its own.
      auto handling = await<Reply>([self = self(), message](
                                       std::function<void(Reply)> done) {
        RelayAccess::Post(self->relay_, [self, message, done = std::move(done)] { self->Handle(message, done); });
      });
      Reply reply = co_await std::move(handling);
      forget(buffer);
      for (auto& text : reply.messages) {
        Outgoing message{std::move(text)};
        if (!co_await send(message)) co_return;
      }
      if (reply.replay) startReplay(std::move(reply.replay));
      // A client that asks faster than its replays are sent waits, rather
      // than piling them up.
      while (replays_.size() > kQueuedReplays) {
        if (!co_await readerWait()) co_return;
      }
    }
  }

  static void forget(beast::flat_buffer& buffer) {
    buffer.consume(buffer.size());
    if (buffer.capacity() > 16384) buffer.shrink_to_fit();  // idle connections stay small
  }

  // Waits until wakeReader; false once the connection is going away.
  net::awaitable<bool> readerWait() {
    if (cancelled()) co_return false;
    net::steady_timer wake(ws_.get_executor(), net::steady_timer::time_point::max());
    readerWake_ = &wake;
    co_await wake.async_wait(tuple);
    readerWake_ = nullptr;
    co_return !cancelled();
  }

  // Whether the reader may read another message while records are judged.
  bool roomToReadAhead() const {
    return waiting_.size() < kReadAheadRecords &&
           waitingBytes_ + judging_->bytes < kReadAheadRecordBytes &&
           recordsReadAhead.load(std::memory_order_relaxed) < kRecordsReadAheadBytes;
  }

  // EVENT messages handed to the intake together, and their answers.
  struct RecordGroup {
    ~RecordGroup() { recordsReadAhead -= bytes; }
    std::vector<std::string> messages;
    size_t bytes = 0;
    std::vector<Reply> replies;
    std::atomic<size_t> unanswered;
  };

  // Hands the waiting records to the workers, who judge them in the order
  // they came.
  void judgeWaiting() {
    judging_ = std::make_shared<RecordGroup>();
    judging_->messages = std::move(waiting_);
    waiting_.clear();
    judging_->bytes = std::exchange(waitingBytes_, 0);
    judging_->replies.resize(judging_->messages.size());
    judging_->unanswered = judging_->messages.size();
    judgeFrom(judging_, 0);
  }

  // Judges a few of `group`'s records on a worker, then queues the rest
  // behind whatever else waits for the workers: a connection with many
  // records read ahead takes no more of them at once than one with few.
  void judgeFrom(std::shared_ptr<RecordGroup> group, size_t first) {
    RelayAccess::Post(relay_, [self = self(), group, first] {
      const size_t end = std::min(group->messages.size(), first + kJudgedAtOnce);
      for (size_t i = first; i < end; ++i) {
        self->Handle(group->messages[i], [self, group, i](Reply reply) {
          group->replies[i] = std::move(reply);
          if (group->unanswered.fetch_sub(1) != 1) return;
          net::post(self->ws_.get_executor(), [self] {
            net::co_spawn(self->ws_.get_executor(), self->answerGroup(), quietly);
          });
        });
      }
      if (end < group->messages.size()) self->judgeFrom(group, end);
    });
  }

  // Sends the answers of the group just judged, in order, and hands the
  // records read meanwhile on.
  net::awaitable<void> answerGroup() {
    for (auto& reply : judging_->replies) {
      for (auto& text : reply.messages) {
        Outgoing message{std::move(text)};
        if (!co_await send(message)) co_return;
      }
    }
    judging_.reset();
    if (!waiting_.empty()) judgeWaiting();
    wakeReader();
  }

  // Queues `message`, waiting up to 30 seconds for the queue to hold less
  // than `limit` bytes; after that the connection is cancelled and the
  // message dropped. (A reference: GCC 12 may destroy a temporary made in a
  // co_await expression twice, so callers name what they send.)
  net::awaitable<bool> send(Outgoing& message, size_t limit = kQueueBytes) {
    const auto deadline = std::chrono::steady_clock::now() + kSendWait;
    for (;;) {
      if (cancelled()) co_return false;
      if (queue(message, limit)) co_return true;
      net::steady_timer room(ws_.get_executor(), deadline);
      roomWaiters_.push_back(&room);
      auto [ec] = co_await room.async_wait(tuple);
      std::erase(roomWaiters_, &room);
      if (!ec) {
        cancel();
        co_return false;
      }
    }
  }

  void wakeRoomWaiters() {
    for (auto* timer : roomWaiters_) timer->cancel();
  }

  void wakeReader() {
    if (readerWake_) readerWake_->cancel();
  }

  // Writes every queued message at once, each as a whole frame, up to
  // kGatherBytes; what is queued meanwhile goes in the next write.
  //
  // Only live records waiting, and the last write was less than kLiveGather
  // ago: waits for the rest of that time first, unless `gathered`.
  void writeNext(bool gathered = false) EXCLUDES(outMu_) {
    // Stay valid outside the lock: other threads only push at the back.
    std::vector<const Outgoing*> burst;
    {
      MutexLock lock(outMu_);
      gathering_ = false;
      if (cancelled_) return;
      if (out_.empty()) {
        writing_ = false;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto wait = kLiveGather *
                        std::min<int64_t>(relay_.Connections(), Relay::kMaxConnections) /
                        static_cast<int64_t>(Relay::kMaxConnections);
      if (!gathered && !urgent_ && now - lastWrite_ < wait) {
        gathering_ = true;
        gatherTimer_.expires_at(lastWrite_ + wait);
        gatherTimer_.async_wait([self = self()](beast::error_code) { self->writeNext(true); });
        return;
      }
      lastWrite_ = now;
      size_t bytes = 0;
      burst.reserve(std::min<size_t>(out_.size(), 256));
      for (auto it = out_.begin(); it != out_.end() && bytes < kGatherBytes; ++it) {
        burst.push_back(&*it);
        bytes += it->size() + 10;
      }
      if (burst.size() == out_.size()) urgent_ = false;
    }
    inWrite_ = true;
    writeSince_ = std::chrono::steady_clock::now();
    if (!deadlineArmed_) watchWrite(writeSince_ + kWriteLimit);
    const size_t count = burst.size();
    size_t written = 0;
    for (const Outgoing* message : burst) {
      written += message->frames.empty() ? textFrameSize(message->size()) : message->size();
    }
    ws_.next_layer().writeWith(
        [&](std::string& queue) {
          queue.reserve(queue.size() + written);
          for (const Outgoing* message : burst) {
            if (!message->frames.empty()) {
              queue += message->frames;
            } else if (message->body) {
              appendTextFrame(queue, {message->head, *message->body, "]"});
            } else {
              appendTextFrame(queue, {message->head});
            }
          }
        },
        [self = self(), count, written](beast::error_code ec) {
      self->inWrite_ = false;
      if (ec) return self->cancel();
      RelayAccess::CountBytes(self->relay_, static_cast<int64_t>(written));
      {
        MutexLock lock(self->outMu_);
        for (size_t i = 0; i < count; ++i) {
          self->outBytes_ -= self->out_.front().size();
          self->out_.pop_front();
        }
      }
      self->wakeRoomWaiters();
      self->writeNext();
    });
  }

  // One timer watches every write of a busy spell rather than one timer per
  // message: when it fires, it cuts the connection if the current write has
  // run for 30 s, or else waits for that write's own limit.
  void watchWrite(std::chrono::steady_clock::time_point deadline) {
    deadlineArmed_ = true;
    writeTimer_.expires_at(deadline);
    writeTimer_.async_wait([self = self()](beast::error_code ec) {
      self->deadlineArmed_ = false;
      if (ec || !self->inWrite_) return;
      const auto limit = self->writeSince_ + kWriteLimit;
      if (std::chrono::steady_clock::now() >= limit) return self->cancel();
      self->watchWrite(limit);
    });
  }

  void closeSocket() {
    beast::error_code ignored;
    auto& socket = ws_.next_layer().socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    writeTimer_.cancel();
    gatherTimer_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    wakeRoomWaiters();
    wakeReader();
    if (slotTicket_ != 0) RelayAccess::WithdrawPeerWait(relay_, slotTicket_);
  }

  // Anything that arrives shows the far end alive, as a pong does.
  void heard() {
    pongSeen_ = true;
    pongTimer_.cancel();
  }

  void schedulePing() {
    pingTimer_.expires_after(kPingEvery);
    pingTimer_.async_wait([self = self()](beast::error_code ec) {
      if (ec || self->cancelled()) return;
      // Idle reconciliations end at the pace of the pings, between kIdle
      // and kIdle + kPingEvery after their last message.
      for (std::string& text : self->ExpireReconciliations(std::chrono::steady_clock::now())) {
        Outgoing message{std::move(text), nullptr};
        self->queue(message);
      }
      self->pongSeen_ = false;
      self->ws_.async_ping({}, [self](beast::error_code ec) {
        if (ec) return self->cancel();
        self->awaitPong(std::chrono::steady_clock::now() + kPongWait);
      });
    });
  }

  // A pong is only seen while a read is pending; time that the reader
  // spends waiting on a worker, the writer or its replays doesn't count
  // against the far end.
  void awaitPong(std::chrono::steady_clock::time_point deadline) {
    if (pongSeen_) return schedulePing();
    pongTimer_.expires_at(deadline);
    pongTimer_.async_wait([self = self()](beast::error_code ec) {
      if (self->cancelled()) return;
      if (self->pongSeen_) return self->schedulePing();
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      if (!self->reading_) return self->awaitPong(now + kPongWait);
      if (now - self->readSince_ < kPongWait) return self->awaitPong(self->readSince_ + kPongWait);
      self->cancel();
    });
  }

  void startReplay(std::shared_ptr<Subscription> sub) {
    // A replay waiting for a subscription that has been closed or replaced
    // (by this very REQ, perhaps) is of no use any more.
    std::erase_if(replays_, [](const auto& queued) { return !queued->open; });
    replays_.push_back(std::move(sub));
    if (replaying_) return;
    replaying_ = true;
    net::co_spawn(ws_.get_executor(), replayAll(self()), quietly);
  }

  net::awaitable<void> replayAll(std::shared_ptr<Connection> self) {
    while (!replays_.empty() && !cancelled()) {
      auto replay = std::make_shared<Replay>(std::move(replays_.front()));
      replays_.pop_front();
      wakeReader();
      if (replay->sub().open) co_await runReplay(replay);
    }
    replays_.clear();
    replaying_ = false;
  }

  // A slice of a replay read on a worker, for the connection's thread.
  struct SliceRead {
    explicit SliceRead(const net::any_io_executor& ex)
        : done(ex, net::steady_timer::time_point::max()) {}
    ~SliceRead() {
      if (ahead) readAheadBytes -= Replay::kSliceBytes;
    }
    FramedMessages batch;
    bool more = false;
    bool finished = false;  // on the connection's thread, once the rest is set
    bool ahead = false;     // charged to kReadAheadBytes
    net::steady_timer done;
  };

  std::shared_ptr<SliceRead> readSlice(const std::shared_ptr<Replay>& replay) {
    auto read = std::make_shared<SliceRead>(ws_.get_executor());
    RelayAccess::Post(relay_, [read, replay, &store = RelayAccess::store(relay_)] {
      read->more = replay->next(store, read->batch);
      net::post(read->done.get_executor(), [read] {
        read->finished = true;
        read->done.cancel();
      });
    });
    return read;
  }

  net::awaitable<void> runReplay(const std::shared_ptr<Replay>& replay) {
    const bool peer = isPeer();
    // Held on every way out, given back at once.
    struct Slot {
      Relay* relay = nullptr;
      ~Slot() { release(); }
      void release() {
        if (relay) RelayAccess::ReleasePeerSlot(*relay);
        relay = nullptr;
      }
    } slot;
    auto turnStart = std::chrono::steady_clock::now();
    size_t turnBytes = 0;
    if (peer) {
      if (!co_await takePeerSlot()) co_return;
      slot.relay = &relay_;
    } else {
      RelayAccess::TouchApp(relay_);
    }

    int64_t sent = 0;
    // A subscription closed or replaced meanwhile ends its replay without
    // an EOSE.
    const auto stopped = [&] { return cancelled() || !replay->sub().open; };
    std::shared_ptr<SliceRead> reading = readSlice(replay);
    while (reading) {
      if (!reading->finished) co_await reading->done.async_wait(tuple);
      if (stopped()) co_return;
      const std::shared_ptr<SliceRead> slice = std::move(reading);
      // The next slice is read while this one goes out to a client that
      // has taken everything so far, and otherwise once this one is queued.
      if (slice->more && drained() && chargeReadAhead()) {
        reading = readSlice(replay);
        reading->ahead = true;
      }
      // Shared by the runs queued from it, which write from it directly.
      const auto batch = std::make_shared<const FramedMessages>(std::move(slice->batch));
      const std::shared_ptr<const std::string> frames(batch, &batch->text());
      for (size_t first = 0; first < batch->size();) {
        if (stopped()) co_return;
        // A run of whole frames goes out at once: up to kReplayRunBytes,
        // and for a peer up to its next pause.
        const size_t most = peer ? kPeerPauseEvery - sent % kPeerPauseEvery : batch->size();
        size_t last = first + 1;
        while (last < batch->size() && last - first < most &&
               batch->frames(first, last + 1).size() <= kReplayRunBytes) {
          ++last;
        }
        // A peer's turn ends after a while, after so many bytes, or when it
        // reads too slowly to take more, if another peer waits: two slow
        // readers can't keep real hosts from copying.
        const auto now = std::chrono::steady_clock::now();
        if (peer && (now - turnStart > kPeerTurn || turnBytes > kPeerTurnBytes || !roomy()) &&
            RelayAccess::PeerSlotWanted(relay_)) {
          slot.release();
          if (!co_await takePeerSlot()) co_return;
          slot.relay = &relay_;
          turnStart = std::chrono::steady_clock::now();
          turnBytes = 0;
        }
        Outgoing run{{}, frames, batch->frames(first, last)};
        turnBytes += run.size();
        if (!co_await send(run, kReplayQueueBytes)) co_return;
        RelayAccess::metrics(relay_).CountReplayed(peer, last - first);
        sent += static_cast<int64_t>(last - first);
        first = last;
        if (peer && sent % kPeerPauseEvery == 0 && appActive()) {
          net::steady_timer pause(ws_.get_executor(), kPeerPause);
          co_await pause.async_wait(tuple);
        }
      }
      if (slice->more && !reading) reading = readSlice(replay);
    }
    if (stopped()) co_return;
    if (const auto& failure = replay->failure()) {
      // An EOSE would tell a copying host it has everything: it would note
      // its cursor and never ask for the rest.
      logf("couldn't read the stored records for a subscription: %s", failure->message.c_str());
      closeIfCurrent(replay->sub());
      Outgoing closed{
          closedMessage(replay->sub().id, "error: couldn't read the stored records; try again later")};
      co_await send(closed);
      co_return;
    }
    Outgoing eose{eoseMessage(replay->sub().id)};
    co_await send(eose);
  }

  // Waits in line for a peer-replay slot; false when the connection ended
  // first.
  net::awaitable<bool> takePeerSlot() {
    auto waiting = await<bool>([this](std::function<void(bool)> done) {
      slotTicket_ = RelayAccess::WaitPeerSlot(relay_, std::move(done));
    });
    const bool granted = co_await std::move(waiting);
    slotTicket_ = 0;
    if (granted && cancelled()) {
      RelayAccess::ReleasePeerSlot(relay_);
      co_return false;
    }
    co_return granted;
  }

  // Whether the client has taken everything queued so far.
  bool drained() EXCLUDES(outMu_) {
    MutexLock lock(outMu_);
    return out_.empty();
  }

  // Whether the outgoing queue has room for more replayed records without
  // waiting.
  bool roomy() EXCLUDES(outMu_) {
    MutexLock lock(outMu_);
    return out_.size() < kQueueCapacity && outBytes_ < kReplayQueueBytes;
  }

  bool appActive() const {
    const auto last = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(relay_.LastApp())));
    return std::chrono::system_clock::now() - last < kAppActive;
  }

  websocket::stream<GatheringSocket> ws_;
  net::steady_timer writeTimer_;
  net::steady_timer gatherTimer_;  // holds live records back to write them together
  net::steady_timer pingTimer_;
  net::steady_timer pongTimer_;
  bool pongSeen_ = false;
  bool inWrite_ = false;         // a write is outstanding
  bool deadlineArmed_ = false;   // writeTimer_ is waiting
  std::chrono::steady_clock::time_point writeSince_;  // start of the current write

  Mutex outMu_;
  std::deque<Outgoing> out_ GUARDED_BY(outMu_);
  size_t outBytes_ GUARDED_BY(outMu_) = 0;
  bool writing_ GUARDED_BY(outMu_) = false;  // a write is outstanding or posted
  bool gathering_ GUARDED_BY(outMu_) = false;  // the next write waits for gatherTimer_
  bool urgent_ GUARDED_BY(outMu_) = false;     // something other than a live record waits
  std::chrono::steady_clock::time_point lastWrite_ GUARDED_BY(outMu_);
  bool cancelled_ GUARDED_BY(outMu_) = false;

  // Touched on the connection's thread only.
  std::vector<net::steady_timer*> roomWaiters_;
  std::deque<std::shared_ptr<Subscription>> replays_;  // waiting, not the one running
  bool replaying_ = false;
  net::steady_timer* readerWake_ = nullptr;  // the reader waits for answers or fewer replays
  // EVENT messages read while earlier ones are judged, and their bytes.
  std::vector<std::string> waiting_;
  size_t waitingBytes_ = 0;
  // Records with the intake, or whose answers are being queued.
  std::shared_ptr<RecordGroup> judging_;
  bool reading_ = false;                     // a read is pending
  uint64_t slotTicket_ = 0;                  // waiting for a peer slot
  std::chrono::steady_clock::time_point readSince_;
};

net::awaitable<void> serveConnection(Relay& relay, tcp::socket socket, std::string address,
                                     http::request<http::string_body> req) {
  auto client = std::make_shared<Connection>(relay, std::move(socket), std::move(address));
  auto serving = client->serve(std::move(req));
  co_await std::move(serving);
}

}  // namespace morvelin
