// A connection's reconciliation sessions: opening one over the records its
// filter matches (within the host's budget), answering its messages, and
// ending the idle ones.
#include "relay/neg_sessions.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <time.h>

#include "relay/negentropy.h"

namespace morvelin {

namespace {

namespace json = boost::json;

// A peer reads at most this many bytes of one message.
constexpr size_t kPeerMessageLimit = 131072;
// The NEG-MSG around the hex of a reconciliation message.
constexpr size_t kEnvelope = 64;

std::string negMessage(std::string_view type, std::string_view id, std::string_view text,
                       std::optional<size_t> cap = std::nullopt) {
  std::string out = "[";
  jsonString(out, type);
  out += ',';
  jsonString(out, id);
  out += ',';
  jsonString(out, text);
  if (cap) {
    out += ',';
    out += std::to_string(*cap);
  }
  out += ']';
  return out;
}

std::string negErr(std::string_view id, std::string_view reason,
                   std::optional<size_t> cap = std::nullopt) {
  return negMessage("NEG-ERR", id, reason, cap);
}

// Whether the filter's set is a stretch of time of the whole store: it
// names nothing but kinds (this host's among them), since and until.
bool onlyTime(const Filter& filter) {
  return filter.IDs.empty() && filter.Authors.empty() && filter.C.empty() && filter.D.empty() &&
         (filter.Kinds.empty() ||
          std::find(filter.Kinds.begin(), filter.Kinds.end(), kRecordKind) != filter.Kinds.end());
}

std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A filter object, or an array holding exactly one.
Expected<Filter> filterOf(const json::value& value) {
  if (const auto* array = value.if_array()) {
    if (array->size() != 1) return Error{"a reconciliation takes one filter"};
    return ParseFilter(array->front());
  }
  return ParseFilter(value);
}

// The largest reconciliation message whose NEG-MSG under `id` a peer reads.
size_t frameLimitFor(std::string_view id) {
  std::string quoted;
  jsonString(quoted, id);
  const size_t room = kPeerMessageLimit - std::min(kPeerMessageLimit / 2, quoted.size() + kEnvelope);
  return std::min(negentropy::kFrameLimit, room / 2);
}

}  // namespace

NegBudget::Full NegBudget::Take(std::string_view address, bool host, size_t sessions,
                                size_t items) {
  MutexLock lock(mu_);
  const size_t sessionCap = host ? kSessions : kSessions - kHostSessions;
  const size_t itemCap = host ? kItems : kItems - kHostItems;
  if (all_.sessions + sessions > sessionCap || all_.items + items > itemCap) return Full::kHost;
  if (!address.empty()) {
    auto it = byAddress_.find(address);
    const Held mine = it == byAddress_.end() ? Held{} : it->second;
    if (mine.sessions + sessions > kSessionsPerAddress || mine.items + items > kItemsPerAddress) {
      return Full::kAddress;
    }
    if (it == byAddress_.end()) it = byAddress_.emplace(std::string(address), Held{}).first;
    it->second.sessions += sessions;
    it->second.items += items;
  }
  all_.sessions += sessions;
  all_.items += items;
  return Full::kNo;
}

void NegBudget::Give(std::string_view address, size_t sessions, size_t items) {
  MutexLock lock(mu_);
  all_.sessions -= sessions;
  all_.items -= items;
  if (address.empty()) return;
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  it->second.sessions -= sessions;
  it->second.items -= items;
  if (it->second.sessions == 0 && it->second.items == 0) byAddress_.erase(it);
}

size_t NegBudget::Sessions() const {
  MutexLock lock(mu_);
  return all_.sessions;
}

size_t NegBudget::Items() const {
  MutexLock lock(mu_);
  return all_.items;
}

// A session's set and its shares of the connection's and the host's budget.
struct NegSessions::Session {
  Session(NegBudget& b, std::string_view a, std::atomic<size_t>& c)
      : budget(b), address(a), connectionItems(c) {}
  ~Session() {
    connectionItems -= charged;
    budget.Give(address, 1, charged);
  }
  NegBudget& budget;
  const std::string_view address;  // the connection's, which outlives it
  std::atomic<size_t>& connectionItems;
  // Own items, or, when none, the stretch [since, until] of the shared index.
  std::optional<ItemBlocks> items;
  uint64_t since = 0;
  std::optional<int64_t> until;
  size_t charged = 0;  // items taken from the budgets
};

NegSessions::NegSessions(Store& store, NegBudget& budget, std::string address, size_t max_items)
    : store_(store),
      budget_(budget),
      address_(std::move(address)),
      maxItems_(max_items),
      refilled_(std::chrono::steady_clock::now()) {}

std::vector<std::string> NegSessions::Handle(std::string_view type, const json::array& message,
                                             std::chrono::steady_clock::time_point now, bool host) {
  if (type == "NEG-OPEN") return open(message, now, host);
  if (type == "NEG-MSG") return next(message, now);
  if (const auto* id = message.size() > 1 ? message[1].if_string() : nullptr) drop(*id, nullptr);
  return {};
}

void NegSessions::refill(std::chrono::steady_clock::time_point now) {
  const double seconds = std::max(0.0, std::chrono::duration<double>(now - refilled_).count());
  refilled_ = std::max(refilled_, now);
  opens_ = std::min(kOpenBurst, opens_ + kOpensPerSecond * seconds);
  reading_ = std::min(kReadBurst, reading_ + kReadPerSecond * seconds);
}

std::vector<std::string> NegSessions::open(const json::array& message,
                                           std::chrono::steady_clock::time_point now, bool host) {
  const auto* idText = message.size() > 1 ? message[1].if_string() : nullptr;
  if (idText == nullptr) return {};
  const std::string id(*idText);
  // An open session of this name ends first, whatever becomes of this one.
  drop(id, nullptr);
  const auto* hex = message.size() == 4 ? message[3].if_string() : nullptr;
  if (hex == nullptr) {
    return {negErr(id, "invalid: NEG-OPEN takes a subscription id, a filter and a message")};
  }
  auto filter = filterOf(message[2]);
  if (!filter) return {negErr(id, "invalid: " + filter.error())};
  // The whole message is checked before anything is read for it: one that
  // doesn't read costs no more than its reading.
  auto binary = negentropy::FromHex(*hex);
  if (!binary) return {negErr(id, "invalid: " + binary.error())};
  if (auto checked = negentropy::Respond(ItemBlocks{}, *binary); !checked) {
    return {negErr(id, "invalid: " + checked.error())};
  }
  {
    MutexLock lock(mu_);
    if (sessions_.size() >= kPerConnection) {
      return {negErr(id, "blocked: at most " + std::to_string(kPerConnection) +
                             " reconciliations at once on one connection")};
    }
    refill(now);
    if (opens_ < 1) return {negErr(id, "rate-limited: too many reconciliations opened; slow down")};
    opens_ -= 1;
  }
  switch (budget_.Take(address_, host, 1, 0)) {
    case NegBudget::Full::kNo:
      break;
    case NegBudget::Full::kHost:
      return {negErr(id, "blocked: too many reconciliations on this host; try again later")};
    case NegBudget::Full::kAddress:
      return {negErr(id, "blocked: too many reconciliations from your address; try again later")};
  }
  auto session = std::make_shared<Session>(budget_, address_, items_);

  if (onlyTime(*filter)) {
    session->since = static_cast<uint64_t>(std::max<int64_t>(filter->Since.value_or(0), 0));
    session->until = filter->Until;
  } else if (auto refused = readSet(*session, *filter, host, now)) {
    return {negErr(id, refused->reason, refused->cap)};
  }

  auto reply = answer(*session, id, *binary);
  if (!reply) return {negErr(id, reply.error())};
  {
    MutexLock lock(mu_);
    sessions_[id] = Entry{std::move(session), now, false};
  }
  return {std::move(*reply)};
}

std::optional<NegSessions::Refusal> NegSessions::readSet(Session& session, const Filter& filter, bool host,
                                                std::chrono::steady_clock::time_point now) {
  std::vector<Item> items;
  std::optional<Refusal> stop;
  std::optional<QueryPosition> after;
  for (bool more = true; more && !stop;) {
    {
      MutexLock lock(mu_);
      refill(now);
      if (reading_ <= 0) {
        return Refusal{"rate-limited: this connection read too many records for reconciliations; "
                       "slow down"};
      }
    }
    const auto cpu = threadCpu();
    size_t rows = 0;
    auto err = store_.QueryKeys(filter, after, kSliceRows, [&](int64_t createdAt, std::string_view itemId) {
      ++rows;
      if (!after) after.emplace();
      after->created_at = createdAt;
      after->id.assign(itemId);
      if (items.size() == maxItems_) {
        // The cap goes along, so that a client can split its filter.
        stop = Refusal{"blocked: this filter matches more than " + std::to_string(maxItems_) +
                           " records; narrow it",
                       maxItems_};
        return false;
      }
      if (items.size() == session.charged) {
        const size_t step = std::min(kSliceRows, maxItems_ - items.size());
        if (items_.fetch_add(step) + step > kItemsPerConnection) {
          items_ -= step;
          stop = Refusal{"blocked: this connection holds too many records for reconciliations; "
                         "close some"};
          return false;
        }
        if (const NegBudget::Full full = budget_.Take(address_, host, 0, step);
            full != NegBudget::Full::kNo) {
          items_ -= step;
          stop = Refusal{full == NegBudget::Full::kHost
                             ? "blocked: this host holds too many records for reconciliations; "
                               "try again later"
                             : "blocked: reconciliations from your address hold too many "
                               "records; try again later"};
          return false;
        }
        session.charged += step;
      }
      if (auto item = Item::Of(createdAt, itemId)) items.push_back(*item);
      return true;
    });
    {
      MutexLock lock(mu_);
      reading_ -= std::chrono::duration<double>(threadCpu() - cpu).count();
    }
    if (err) return Refusal{"error: couldn't read the stored records; try again later"};
    more = rows == kSliceRows;
  }
  if (stop) return stop;
  // Negative times count as 0 and may sort out of the table's order.
  if (!std::is_sorted(items.begin(), items.end())) std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  session.items = ItemBlocks::FromSorted(items);
  const size_t spare = session.charged - items.size();
  items_ -= spare;
  budget_.Give(address_, 0, spare);
  session.charged = items.size();
  return std::nullopt;
}

std::vector<std::string> NegSessions::next(const json::array& message,
                                           std::chrono::steady_clock::time_point now) {
  const auto* idText = message.size() > 1 ? message[1].if_string() : nullptr;
  if (idText == nullptr) return {};
  const std::string_view id = *idText;
  std::shared_ptr<Session> session;
  {
    MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      session = it->second.session;
      it->second.busy = true;
    }
  }
  if (!session) return {negErr(id, "closed: no reconciliation is open under this id")};
  const auto* hex = message.size() == 3 ? message[2].if_string() : nullptr;
  Expected<std::string> binary =
      hex ? negentropy::FromHex(*hex)
          : Expected<std::string>(Error{"NEG-MSG takes a subscription id and a message"});
  auto reply = binary ? answer(*session, id, *binary) : Expected<std::string>(Error{"invalid: " + binary.error()});
  if (!reply) {
    drop(id, session.get());
    return {negErr(id, reply.error())};
  }
  {
    MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second.session == session) {
      it->second.last = now;
      it->second.busy = false;
    }
  }
  return {std::move(*reply)};
}

Expected<std::string> NegSessions::answer(const Session& session, std::string_view id,
                                          std::string_view message) {
  const size_t limit = frameLimitFor(id);
  auto reply = session.items
                   ? negentropy::Respond(*session.items, message, limit)
                   : store_.Items().Read([&](const ItemBlocks& items) {
                       // The stretch as the index holds it now.
                       const size_t first = items.LowerBound(Item{session.since, {}});
                       size_t last = items.size();
                       if (session.until) {
                         last = *session.until < 0
                                    ? 0
                                    : items.LowerBound(
                                          Item{static_cast<uint64_t>(*session.until) + 1, {}});
                       }
                       return negentropy::Respond(
                           negentropy::ItemWindow(items, first, std::max(first, last)), message, limit);
                     });
  if (!reply) return Error{"invalid: " + reply.error()};
  return negMessage("NEG-MSG", id, negentropy::ToHex(*reply));
}

void NegSessions::drop(std::string_view id, const Session* only) {
  std::shared_ptr<Session> ended;  // released outside the lock
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || (only && it->second.session.get() != only)) return;
  ended = std::move(it->second.session);
  sessions_.erase(it);
}

std::vector<std::string> NegSessions::Expire(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> out;
  std::vector<std::shared_ptr<Session>> ended;  // released outside the lock
  MutexLock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.busy || now - it->second.last < kIdle) {
      ++it;
      continue;
    }
    out.push_back(negErr(it->first, "closed: no message for " + std::to_string(kIdle.count()) +
                                        " seconds"));
    ended.push_back(std::move(it->second.session));
    it = sessions_.erase(it);
  }
  return out;
}

size_t NegSessions::Open() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

}  // namespace morvelin
