// One connection's set reconciliation sessions (NIP-77): NEG-OPEN, NEG-MSG
// and NEG-CLOSE in, NEG-MSG and NEG-ERR out, the relay answering.
//
// A session's set is the stored records its filter matches (Limit aside).
// When the filter names at most kinds and a stretch of time, the session
// reconciles against that stretch of the store's shared ordered index and
// holds nothing beyond its bounds. Any other filter's (created_at, id)
// pairs are read once, at NEG-OPEN, into the session's own set: in slices
// of kSliceRows that let other readers of the store in, at most
// kMaxItems of them.
//
// What a session costs its caller: a NEG-OPEN is checked whole (its
// filter and its message) before anything is read, takes one unit of the
// connection's allowance (kOpenBurst, then kOpensPerSecond), and reads
// its own set within the connection's CPU allowance for such reads
// (kReadBurst, then kReadPerSecond). Sessions and the items of their own
// sets are shares of the host's NegBudget: per connection, per address
// and for the host, with room kept for known hosts.
//
// Bounds: kPerConnection sessions per connection; a session that gets no
// message for kIdle ends with NEG-ERR "closed: …". A malformed message or
// one in another protocol version ends its session with NEG-ERR and
// nothing else; nothing is logged.
//
// Thread safety: Handle may read the store (run it on a worker); Expire
// never waits and may run on a network thread, beside a Handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/mutex.h"
#include "store/store.h"

namespace morvelin {

// What every connection's sessions of one host hold together, and each
// caller address's share of it. Leaf lock.
class NegBudget {
 public:
  static constexpr size_t kSessions = 1000;
  // About 90 MB of sessions' own sets.
  static constexpr size_t kItems = 2'000'000;
  // The part of each that only connections authenticated as a known host
  // may take, so that apps can't crowd out copying between hosts.
  static constexpr size_t kHostSessions = 200;
  static constexpr size_t kHostItems = 500'000;
  // One address's share. Callers behind this host's tunnel or onion
  // service come from loopback; they are told apart by the address the
  // tunnel forwards, and otherwise have no share of their own.
  static constexpr size_t kSessionsPerAddress = 32;
  static constexpr size_t kItemsPerAddress = 500'000;

  enum class Full { kNo, kHost, kAddress };
  // Takes `sessions` and `items` for a caller at `address` (empty: none of
  // its own), all or nothing; which share had no room.
  Full Take(std::string_view address, bool host, size_t sessions, size_t items) EXCLUDES(mu_);
  void Give(std::string_view address, size_t sessions, size_t items) EXCLUDES(mu_);
  size_t Sessions() const EXCLUDES(mu_);
  size_t Items() const EXCLUDES(mu_);

 private:
  struct Held {
    size_t sessions = 0;
    size_t items = 0;
  };
  mutable Mutex mu_;
  Held all_ GUARDED_BY(mu_);
  std::map<std::string, Held, std::less<>> byAddress_ GUARDED_BY(mu_);
};

class NegSessions {
 public:
  static constexpr size_t kPerConnection = 8;
  // A session's own set, and all of one connection's together.
  static constexpr size_t kMaxItems = 200'000;
  static constexpr size_t kItemsPerConnection = 400'000;
  static constexpr size_t kSliceRows = 10'000;
  static constexpr std::chrono::seconds kIdle{60};
  static constexpr double kOpenBurst = 10;
  static constexpr double kOpensPerSecond = 0.2;
  // Seconds of CPU for reading own sets: a whole set of kMaxItems takes
  // about a tenth of a second.
  static constexpr double kReadBurst = 1.0;
  static constexpr double kReadPerSecond = 0.05;

  // `address` is the caller's, as NegBudget shares it; `max_items` is a
  // filtered session's cap.
  NegSessions(Store& store, NegBudget& budget, std::string address, size_t max_items = kMaxItems);
  NegSessions(const NegSessions&) = delete;
  NegSessions& operator=(const NegSessions&) = delete;

  // The messages answering one NEG-OPEN, NEG-MSG or NEG-CLOSE (`type`, the
  // message's first element), received at `now` on a connection that is
  // (`host`) or isn't authenticated as a known host.
  std::vector<std::string> Handle(std::string_view type, const boost::json::array& message,
                                  std::chrono::steady_clock::time_point now, bool host)
      EXCLUDES(mu_);
  // Ends the sessions without a message since `now` - kIdle; their NEG-ERRs.
  std::vector<std::string> Expire(std::chrono::steady_clock::time_point now) EXCLUDES(mu_);
  size_t Open() const EXCLUDES(mu_);

 private:
  struct Session;
  struct Entry {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point last;  // its last message
    bool busy = false;                           // a message is being answered
  };

  std::vector<std::string> open(const boost::json::array& message,
                                std::chrono::steady_clock::time_point now, bool host) EXCLUDES(mu_);
  std::vector<std::string> next(const boost::json::array& message,
                                std::chrono::steady_clock::time_point now) EXCLUDES(mu_);
  // Why a session can't be had: NEG-ERR's reason, and the cap it exceeds.
  struct Refusal {
    std::string reason;
    std::optional<size_t> cap = std::nullopt;
  };
  // Reads the set of `filter` into the session's own, or why it can't.
  std::optional<Refusal> readSet(Session& session, const Filter& filter, bool host,
                                     std::chrono::steady_clock::time_point now) EXCLUDES(mu_);
  // The session's answer to `message` (binary), or the reason it can't be
  // answered.
  Expected<std::string> answer(const Session& session, std::string_view id, std::string_view message);
  // Ends the session `id` if `only` is null or it is that one.
  void drop(std::string_view id, const Session* only) EXCLUDES(mu_);
  // Refills the allowances up to `now`.
  void refill(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  Store& store_;
  NegBudget& budget_;
  const std::string address_;
  const size_t maxItems_;
  // Items of this connection's own sets; the sessions give theirs back.
  std::atomic<size_t> items_{0};
  mutable Mutex mu_;
  double opens_ GUARDED_BY(mu_) = kOpenBurst;
  double reading_ GUARDED_BY(mu_) = kReadBurst;  // seconds of CPU
  std::chrono::steady_clock::time_point refilled_ GUARDED_BY(mu_);
  std::map<std::string, Entry, std::less<>> sessions_ GUARDED_BY(mu_);
};

}  // namespace morvelin
