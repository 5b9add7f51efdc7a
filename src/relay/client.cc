// One connection's messages without any network code: REQ, CLOSE, EVENT and
// AUTH answered under the connection's budgets, and the replays of stored
// records that a subscription reads slice by slice.
#include "net/text_frame.h"
#include "relay/access.h"
#include "relay/client.h"

#include <openssl/rand.h>

#include <limits>

#include <boost/json.hpp>

namespace morvelin {
namespace {

namespace json = boost::json;

std::string arrayOf(std::initializer_list<std::string_view> quoted_then_raw, size_t quoted) {
  std::string out = "[";
  size_t i = 0;
  for (std::string_view item : quoted_then_raw) {
    if (i) out += ',';
    if (i < quoted) {
      jsonString(out, item);
    } else {
      out += item;
    }
    ++i;
  }
  out += ']';
  return out;
}

std::string_view textOf(const json::value& v) {
  if (const auto* s = v.if_string()) return *s;
  return {};
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string noticeMessage(std::string_view text) { return arrayOf({"NOTICE", text}, 2); }
std::string closedMessage(std::string_view id, std::string_view reason) {
  return arrayOf({"CLOSED", id, reason}, 3);
}
std::string eoseMessage(std::string_view id) { return arrayOf({"EOSE", id}, 2); }
std::string authMessage(std::string_view challenge) { return arrayOf({"AUTH", challenge}, 2); }

std::string okMessage(std::string_view id, bool accepted, std::string_view reason) {
  std::string out = "[\"OK\",";
  jsonString(out, id);
  out += accepted ? ",true," : ",false,";
  jsonString(out, reason);
  out += ']';
  return out;
}

std::string newChallenge() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  return toHex(bytes, sizeof bytes);
}

std::string callerAddress(std::string_view remote, std::string_view forwarded) {
  const bool loopback =
      remote.starts_with("127.") || remote == "::1" || remote.starts_with("::ffff:127.");
  return std::string(loopback ? forwarded : remote);
}

Client::Client(Relay& relay, std::string challenge, std::string address)
    : relay_(relay),
      challenge_(std::move(challenge)),
      neg_(RelayAccess::store(relay), RelayAccess::negBudget(relay), std::move(address)),
      refill_(std::chrono::steady_clock::now()) {}

void Client::Handle(std::string_view message, std::function<void(Reply)> done) {
  json::monotonic_resource scratch;
  boost::system::error_code ec;
  const json::value value = ParseLenientJSON(message, ec, &scratch);
  const json::array* arr = ec ? nullptr : value.if_array();
  if (!arr || arr->size() < 2) return done({{noticeMessage("invalid: not a Nostr message")}, {}});

  const std::string_view type = textOf((*arr)[0]);
  if (type == "EVENT") {
    bool answered = false;
    Reply reply = event((*arr)[1], done, answered);
    if (!answered) done(std::move(reply));
  } else if (type == "REQ") {
    done(req(*arr));
  } else if (type == "CLOSE") {
    close((*arr)[1]);
    done({});
  } else if (type == "AUTH") {
    done(auth((*arr)[1]));
  } else if (type == "NEG-OPEN" || type == "NEG-MSG" || type == "NEG-CLOSE") {
    done({neg_.Handle(type, *arr, std::chrono::steady_clock::now(), knownHost()), {}});
  } else {
    done({});
  }
}

Reply Client::event(const json::value& body, std::function<void(Reply)>& done, bool& answered) {
  auto ev = EventFromJSON(body);
  if (!ev) return {{noticeMessage("invalid: bad event")}, {}};
  if (!isPeer()) RelayAccess::TouchApp(relay_);
  if (!allowEvent(std::chrono::steady_clock::now())) {
    RelayAccess::metrics(relay_).Count(RelayMetrics::Result::RateLimited);
    return {{okMessage(ev->ID, false, "rate-limited: slow down")}, {}};
  }
  answered = true;
  std::string id = ev->ID;
  relay_.AcceptAsync(*ev, [id = std::move(id), done = std::move(done)](Outcome answer) {
    done({{okMessage(id, answer.accepted, answer.reason)}, {}});
  });
  return {};
}

Client::Cost Client::costOf(const Subscription& sub) {
  Cost cost{0, sub.id.size()};
  const auto texts = [&cost](const std::vector<std::string>& list) {
    cost.values += list.size();
    for (const auto& v : list) cost.bytes += v.size();
  };
  for (const Filter& f : sub.filters) {
    const size_t before = cost.values;
    texts(f.IDs);
    texts(f.Authors);
    texts(f.C);
    texts(f.D);
    cost.values += f.Kinds.size();
    cost.values += cost.values == before;
  }
  return cost;
}

Reply Client::req(const json::array& message) {
  auto sub = std::make_shared<Subscription>();
  sub->client = weak_from_this();
  sub->id = std::string(textOf(message[1]));
  sub->copying = sub->id.starts_with("sync");
  sub->head = "[\"EVENT\",";
  jsonString(sub->head, sub->id);
  sub->head += ',';
  const bool tooMany = message.size() - 2 > kMaxFilters;
  if (!tooMany) {
    for (size_t i = 2; i < message.size(); ++i) {
      auto filter = ParseFilter(message[i]);
      if (filter) sub->filters.push_back(std::move(*filter));
    }
  }
  const Cost cost = costOf(*sub);
  // Asked before mu_: the host network answers from its own leaf lock.
  HostDirectory* hosts = RelayAccess::hosts(relay_);
  const int64_t copierCap =
      sub->id == kLiveCopyID && hosts ? hosts->CopierCap() : std::numeric_limits<int64_t>::max();
  std::shared_ptr<Subscription> replaced;
  std::string_view refusal;
  {
    MutexLock lock(mu_);
    const bool copier = holdsLiveCopy();
    auto it = subs_.find(sub->id);
    Cost others = spent_;
    if (it != subs_.end()) {
      const Cost held = costOf(*it->second);
      others.values -= held.values;
      others.bytes -= held.bytes;
    }
    if (tooMany || others.values + cost.values > kMaxFilterValues ||
        others.bytes + cost.bytes > kMaxFilterBytes) {
      refusal = "error: too many filters";
    } else if (it == subs_.end() && subs_.size() >= kMaxSubscriptions) {
      refusal = "error: too many subscriptions";
    } else if (it == subs_.end() && RelayAccess::copiers(relay_).load() >= copierCap) {
      refusal = kCopiersFull;
    }
    // A refused id is closed, as its CLOSED answer says, also when it was open.
    if (it != subs_.end()) replaced = std::move(it->second);
    if (refusal.empty()) {
      if (sub->copying) peer_ = true;
      subs_[sub->id] = sub;
      spent_.values = others.values + cost.values;
      spent_.bytes = others.bytes + cost.bytes;
    } else {
      if (it != subs_.end()) subs_.erase(it);
      spent_ = others;
    }
    countCopier(copier);
  }
  if (replaced) end(replaced);
  if (!refusal.empty()) return {{closedMessage(sub->id, refusal)}, nullptr};
  // Indexed before the replay reads the store, so a record committed in
  // between is either pushed or replayed.
  RelayAccess::fanout(relay_).Add(sub);
  RelayAccess::CountRequest(relay_);
  return {{}, std::move(sub)};
}

void Client::close(const json::value& id) { closeId(textOf(id), nullptr); }

void Client::closeIfCurrent(const Subscription& sub) { closeId(sub.id, &sub); }

void Client::closeId(std::string_view id, const Subscription* only) {
  std::shared_ptr<Subscription> closed;
  {
    MutexLock lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end() || (only && it->second.get() != only)) return;
    const bool copier = holdsLiveCopy();
    closed = std::move(it->second);
    subs_.erase(it);
    countCopier(copier);
    const Cost cost = costOf(*closed);
    spent_.values -= cost.values;
    spent_.bytes -= cost.bytes;
  }
  end(closed);
}

void Client::closeAll() {
  std::map<std::string, std::shared_ptr<Subscription>, std::less<>> all;
  {
    MutexLock lock(mu_);
    const bool copier = holdsLiveCopy();
    all.swap(subs_);
    spent_ = {};
    countCopier(copier);
  }
  for (auto& [id, sub] : all) end(sub);
}

void Client::countCopier(bool had) {
  const bool has = holdsLiveCopy();
  if (has != had) RelayAccess::copiers(relay_) += has ? 1 : -1;
}

void Client::end(const std::shared_ptr<Subscription>& sub) {
  sub->open = false;
  RelayAccess::fanout(relay_).Drop(*sub);
}

Reply Client::auth(const json::value& body) {
  auto decoded = EventFromJSON(body);
  const Event ev = decoded ? std::move(*decoded) : Event{};
  const int64_t now = unixNow();
  const bool ok = ev.Kind == 22242 && ev.Valid() && ev.Tag("challenge") == challenge_ &&
                  ev.CreatedAt > now - 600 && ev.CreatedAt < now + 600;
  if (ok) {
    // Looked up here, on a worker: the connection's end, which needs it,
    // runs on a network thread and mustn't wait for the store.
    const bool member = RelayAccess::store(relay_).IsMember(ev.PubKey);
    MutexLock lock(mu_);
    pk_ = ev.PubKey;
    member_ = member;
  }
  return {{okMessage(ev.ID, ok, ok ? "" : "auth-required: bad AUTH event")}, {}};
}

bool Client::allowEvent(std::chrono::steady_clock::time_point now) {
  MutexLock lock(mu_);
  const double seconds = std::chrono::duration<double>(now - refill_).count();
  tokens_ = std::min(kBurst, tokens_ + kPerSecond * std::max(0.0, seconds));
  refill_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool Client::knownHost() {
  const std::string pk = PK();
  HostDirectory* hosts = RelayAccess::hosts(relay_);
  return !pk.empty() && hosts && hosts->IsHost(pk);
}

std::string Client::PK() {
  MutexLock lock(mu_);
  return pk_;
}

std::string Client::MemberKey() {
  MutexLock lock(mu_);
  return member_ ? pk_ : std::string();
}

bool Client::isPeer() {
  MutexLock lock(mu_);
  if (peer_) return true;
  if (pk_.empty()) return false;
  HostDirectory* hosts = RelayAccess::hosts(relay_);
  return hosts && hosts->IsHost(pk_);
}

Replay::Replay(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}

void FramedMessages::add(std::initializer_list<std::string_view> parts) {
  appendTextFrame(frames_, parts);
  ends_.push_back(frames_.size());
}

std::string_view FramedMessages::frames(size_t first, size_t last) const {
  const size_t from = first ? ends_[first - 1] : 0;
  return std::string_view(frames_).substr(from, ends_[last - 1] - from);
}

std::string_view FramedMessages::message(size_t i) const {
  return textFramePayload(frames(i, i + 1));
}

bool Replay::next(Store& store, FramedMessages& out) {
  const bool dedupe = sub_->filters.size() > 1;
  const size_t startBytes = out.bytes();
  while (filter_ < sub_->filters.size()) {
    const Filter& filter = sub_->filters[filter_];
    const int64_t cap = filter.Limit ? std::min(*filter.Limit, kMaxPerFilter) : INT64_MAX;
    const int64_t left = cap - taken_;
    const size_t want = left <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(left, kSliceRows));
    size_t rows = 0;
    bool full = false;  // the slice ended for its size, not the filter's end
    std::optional<Error> err;
    if (want > 0) {
      err = store.QuerySlice(filter, after_, want, [&](const StoredRow& row) {
        if (out.bytes() - startBytes >= kSliceBytes) {
          full = true;
          return false;
        }
        ++rows;
        // Moved along in place: the walk has bound its own copy.
        if (!after_) after_.emplace();
        after_->created_at = row.created_at;
        after_->id.assign(row.id);
        if (dedupe && !sent_.emplace(row.id).second) return true;
        out.add({sub_->head, row.json, "]"});
        return true;
      });
    }
    taken_ += static_cast<int64_t>(rows);
    if (err) {
      // Not the end of the filter: the client must not be told it has
      // everything.
      failure_ = std::move(err);
      out = FramedMessages();
      return false;
    }
    if ((rows < want && !full) || want == 0) {
      ++filter_;
      taken_ = 0;
      after_.reset();
    }
    if (out.bytes() > startBytes) return true;
  }
  return false;
}

}  // namespace morvelin
