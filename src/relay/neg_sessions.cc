// A connection's reconciliation sessions: opening one over the records its
// filter matches (within the host's budget), answering its messages, and
// ending the idle ones.
#include "relay/neg_sessions.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "relay/negentropy.h"

namespace morvelin {

namespace {

namespace json = boost::json;

// A peer reads at most this many bytes of one message.
constexpr size_t kPeerMessageLimit = 131072;
// The NEG-MSG around the hex of a reconciliation message.
constexpr size_t kEnvelope = 64;
// Sets read for a session are charged to the host's budget this many
// items at a time, so that a large read stops once the budget is spent.
constexpr size_t kChargeStep = 65536;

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

// Whether every stored record meets the filter (Limit aside).
bool matchesEverything(const Filter& filter) {
  return filter.IDs.empty() && filter.Authors.empty() && filter.C.empty() && filter.D.empty() &&
         !filter.Since && !filter.Until &&
         (filter.Kinds.empty() ||
          std::find(filter.Kinds.begin(), filter.Kinds.end(), kRecordKind) != filter.Kinds.end());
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

// A session's own set, if it has one, and its share of the host's budget.
struct NegSessions::Session {
  Session(NegBudget& b) : budget(b) {}
  ~Session() {
    budget.items -= charged;
    budget.sessions -= 1;
  }
  NegBudget& budget;
  std::optional<ItemBlocks> items;  // none: the store's shared index
  size_t charged = 0;
};

std::vector<std::string> NegSessions::Handle(std::string_view type,
                                             const json::array& message,
                                             std::chrono::steady_clock::time_point now) {
  if (type == "NEG-OPEN") return open(message, now);
  if (type == "NEG-MSG") return next(message, now);
  if (const auto* id = message.size() > 1 ? message[1].if_string() : nullptr) drop(*id, nullptr);
  return {};
}

std::vector<std::string> NegSessions::open(const json::array& message,
                                           std::chrono::steady_clock::time_point now) {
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
  if (Open() >= kPerConnection) {
    return {negErr(id, "blocked: at most " + std::to_string(kPerConnection) +
                           " reconciliations at once on one connection")};
  }
  if (budget_.sessions.fetch_add(1) >= NegBudget::kSessions) {
    budget_.sessions -= 1;
    return {negErr(id, "blocked: too many reconciliations on this host; try again later")};
  }
  auto session = std::make_shared<Session>(budget_);

  if (!matchesEverything(*filter)) {
    std::vector<Item> items;
    enum class Stop { None, Cap, Budget } stop = Stop::None;
    auto err = store_.QueryKeys(*filter, [&](int64_t createdAt, std::string_view itemId) {
      if (items.size() == maxItems_) {
        stop = Stop::Cap;
        return false;
      }
      if (items.size() == session->charged) {
        if (budget_.items.fetch_add(kChargeStep) + kChargeStep > NegBudget::kItems) {
          budget_.items -= kChargeStep;
          stop = Stop::Budget;
          return false;
        }
        session->charged += kChargeStep;
      }
      if (auto item = Item::Of(createdAt, itemId)) items.push_back(*item);
      return true;
    });
    if (stop == Stop::Cap) {
      return {negErr(id,
                     "blocked: this filter matches more than " + std::to_string(maxItems_) +
                         " records; narrow it",
                     maxItems_)};
    }
    if (stop == Stop::Budget) {
      return {negErr(id, "blocked: this host holds too many records for reconciliations; "
                         "try again later")};
    }
    if (err) return {negErr(id, "error: couldn't read the stored records; try again later")};
    // Negative times count as 0 and may sort out of the table's order.
    if (!std::is_sorted(items.begin(), items.end())) std::sort(items.begin(), items.end());
    session->items = ItemBlocks::FromSorted(items);
    budget_.items -= session->charged - items.size();
    session->charged = items.size();
  }

  auto reply = answer(*session, id, *hex);
  if (!reply) return {negErr(id, reply.error())};
  {
    MutexLock lock(mu_);
    sessions_[id] = Entry{std::move(session), now, false};
  }
  return {std::move(*reply)};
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
  auto reply = hex ? answer(*session, id, *hex)
                   : Expected<std::string>(Error{"invalid: NEG-MSG takes a subscription id and a message"});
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
                                          std::string_view hex) {
  auto message = negentropy::FromHex(hex);
  if (!message) return Error{"invalid: " + message.error()};
  const size_t limit = frameLimitFor(id);
  auto reply = session.items
                   ? negentropy::Respond(*session.items, *message, limit)
                   : store_.Items().Read([&](const ItemBlocks& items) {
                       return negentropy::Respond(items, *message, limit);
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
