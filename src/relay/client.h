// One WebSocket connection's protocol state and its message handler,
// without any network code: the network side (connection.cc) derives from
// Client and supplies the outgoing queue and the cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "event/event.h"
#include "relay/fanout.h"
#include "relay/neg_sessions.h"
#include "relay/relay.h"
#include "store/store.h"

namespace morvelin {

// One outgoing message: `head`, then, when `body` is set, the shared body
// and "]". Fan-out shares one body among every connection. When `frames`
// is set, the message is instead those whole WebSocket frames, which lie in
// `body` (a replay's slice, framed where it was read), written as they are.
struct Outgoing {
  std::string head;
  std::shared_ptr<const std::string> body = nullptr;
  std::string_view frames = {};

  size_t size() const {
    return !frames.empty() ? frames.size() : head.size() + (body ? body->size() + 1 : 0);
  }
  std::string text() const { return body ? head + *body + "]" : head; }
};

// What to send after one incoming message, in order, and the subscription
// whose stored records are to be replayed.
struct Reply {
  std::vector<std::string> messages;
  std::shared_ptr<Subscription> replay;
};

// The wire messages the relay sends.
std::string noticeMessage(std::string_view text);
std::string okMessage(std::string_view id, bool accepted, std::string_view reason);
std::string closedMessage(std::string_view id, std::string_view reason);
std::string eoseMessage(std::string_view id);
std::string authMessage(std::string_view challenge);
// 16 random bytes as 32 lower-case hex characters.
std::string newChallenge();
// The address that a caller's shares of host-wide budgets go by: its own,
// or from loopback, where this host's tunnel and onion service connect,
// the one the tunnel says it forwards (`forwarded`); empty when unknown.
std::string callerAddress(std::string_view remote, std::string_view forwarded);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr size_t kMaxSubscriptions = 64;
  // A connection's filters stay in memory while it is subscribed and are
  // looked at for every new record, so each connection has a budget: this
  // many filters in one REQ, and this many list values and bytes of text
  // (values and ids) over all its subscriptions. A filter without a list
  // counts as one value.
  static constexpr size_t kMaxFilters = Fanout::kMaxFilters;
  static constexpr size_t kMaxFilterValues = 10000;
  static constexpr size_t kMaxFilterBytes = 1 << 20;
  // The outgoing queue holds at most this many messages and bytes.
  static constexpr size_t kQueueCapacity = 2048;
  static constexpr size_t kQueueBytes = 8 << 20;
  static constexpr double kBurst = 300;
  static constexpr double kPerSecond = 30;

  // `address` as callerAddress gives it.
  Client(Relay& relay, std::string challenge, std::string address = {});
  virtual ~Client() = default;

  // Handles one incoming message. `done` is called exactly once, possibly
  // on another thread (an EVENT is answered by the store writer after its
  // commit). Records of messages handled one after another on one thread
  // are judged in that order, also when the first is not answered yet.
  // May block on the store: run it on a worker.
  void Handle(std::string_view message, std::function<void(Reply)> done);

  // Ends the reconciliation sessions idle since `now` - NegSessions::kIdle;
  // the NEG-ERR messages telling so. Never waits.
  std::vector<std::string> ExpireReconciliations(std::chrono::steady_clock::time_point now) {
    return neg_.Expire(now);
  }

  // Ends every subscription; the connection is going away.
  void closeAll() EXCLUDES(mu_);
  // Closes `sub` if it is still open under its id (its replay failed).
  void closeIfCurrent(const Subscription& sub) EXCLUDES(mu_);

  // Takes one unit of the publishing allowance.
  bool allowEvent(std::chrono::steady_clock::time_point now) EXCLUDES(mu_);
  std::string PK() EXCLUDES(mu_);
  // The authenticated key when it was a member's or an owner's at the time.
  std::string MemberKey() EXCLUDES(mu_);
  bool isPeer() EXCLUDES(mu_);
  // Authenticated with the key of a known host.
  bool knownHost() EXCLUDES(mu_);
  const std::string& challenge() const { return challenge_; }

  // ---- The network side -------------------------------------------------
  // Queues a live record without waiting; false when the queue is full.
  // Unless `now`, it may be held back a moment to go out together with the
  // next ones. Thread-safe.
  virtual bool offer(Outgoing message, bool now) = 0;
  // Ends the connection soon. Thread-safe, idempotent, never waits.
  virtual void cancel() = 0;

 protected:
  Relay& relay_;

 private:
  // What a subscription takes of the connection's filter budget.
  struct Cost {
    size_t values = 0;
    size_t bytes = 0;
  };
  static Cost costOf(const Subscription& sub);
  // Ends `sub`, which has just left subs_.
  void end(const std::shared_ptr<Subscription>& sub);
  // The relay's count of live copiers follows subs_: `had` is whether the
  // connection held a live copy before a change of subs_.
  bool holdsLiveCopy() REQUIRES(mu_) { return subs_.contains(kLiveCopyID); }
  void countCopier(bool had) REQUIRES(mu_);

  Reply event(const boost::json::value& body, std::function<void(Reply)>& done, bool& answered);
  Reply req(const boost::json::array& message) EXCLUDES(mu_);
  void close(const boost::json::value& id) EXCLUDES(mu_);
  // Closes the subscription `id`, when `only` is given only if it is that one.
  void closeId(std::string_view id, const Subscription* only) EXCLUDES(mu_);
  Reply auth(const boost::json::value& body) EXCLUDES(mu_);

  const std::string challenge_;
  // NEG-OPEN, NEG-MSG and NEG-CLOSE; a namespace of names of its own.
  NegSessions neg_;

  Mutex mu_;
  std::string pk_ GUARDED_BY(mu_);
  bool member_ GUARDED_BY(mu_) = false;  // pk_ is a member's
  std::map<std::string, std::shared_ptr<Subscription>, std::less<>> subs_ GUARDED_BY(mu_);
  Cost spent_ GUARDED_BY(mu_);  // over subs_
  bool peer_ GUARDED_BY(mu_) = false;
  double tokens_ GUARDED_BY(mu_) = kBurst;
  std::chrono::steady_clock::time_point refill_ GUARDED_BY(mu_);
};

// Messages as WebSocket text frames back to back, ready to write, with
// where each one ends: a replay's slice costs one buffer rather than one
// string per record, and goes out in runs of whole frames.
class FramedMessages {
 public:
  // Adds the message made of `parts`, in order.
  void add(std::initializer_list<std::string_view> parts);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  size_t bytes() const { return frames_.size(); }
  // Every frame, back to back.
  const std::string& text() const { return frames_; }
  // The frames of messages [first, last).
  std::string_view frames(size_t first, size_t last) const;
  // The text of message `i`.
  std::string_view message(size_t i) const;

 private:
  std::string frames_;
  std::vector<size_t> ends_;
};

// The stored records of one subscription, read in slices so that no store
// connection is held while the client is slow: each call reads one slice
// and releases the connection; the next resumes after the last row read.
class Replay {
 public:
  static constexpr int64_t kMaxPerFilter = 100000;
  static constexpr size_t kSliceRows = 512;
  // A slice also ends once its messages hold this many bytes: a client
  // that stops reading keeps the slice it was sent, and large records must
  // not make that megabytes.
  static constexpr size_t kSliceBytes = 256 * 1024;

  explicit Replay(std::shared_ptr<Subscription> sub);
  // Appends the next messages to `out`; false once every filter is done
  // or a read failed (see failure). Runs at most one statement per filter.
  bool next(Store& store, FramedMessages& out);
  const Subscription& sub() const { return *sub_; }
  // Why the replay stopped short; it is then incomplete.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::shared_ptr<Subscription> sub_;
  size_t filter_ = 0;
  int64_t taken_ = 0;  // rows read for the current filter
  std::optional<QueryPosition> after_;
  std::set<std::string, std::less<>> sent_;  // ids, only with several filters
  std::optional<Error> failure_;
};

}  // namespace morvelin
