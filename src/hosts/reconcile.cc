// Mending the difference with a peer by set reconciliation (NIP-77): which
// of the peer's records this host lacks, found in a few round trips, then
// fetched by id and handed to the intake like any copied record; and which
// of this host's records the peer lacks, published to it as an app would,
// so that what members write here leaves even when no host copies it.
#include <algorithm>
#include <latch>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "hosts/hosts.h"
#include "base/log.h"
#include "relay/negentropy.h"

namespace morvelin {

namespace {

using Clock = std::chrono::steady_clock;

// A peer that lists NIP-77 answers each reconciliation message promptly.
constexpr auto kAnswerWithin = std::chrono::seconds(10);
// Between two records of a fetch; a replay of 100 records is quick.
constexpr auto kFetchWithin = std::chrono::seconds(30);
// Far more messages than a million records differing in places need.
constexpr int kMaxRounds = 64;
// Ids taken from one reconciliation (about 2 MB to hold as text, twice);
// the rest are found by the next one, a manager cycle later.
constexpr size_t kMaxNeed = 20000;
// Ids per request, so that one answer's records stay few.
constexpr size_t kIdsPerRequest = 100;
// Records refused with "blocked:" and offered again at the end, held as
// their text: what they cost is what they measure.
constexpr size_t kMaxHeld = 20000;
constexpr size_t kMaxHeldBytes = 32 * 1024 * 1024;
// Records given to the peer per reconciliation, and how fast: a burst
// within a connection's allowance to publish (300), then below its rate
// (30 a second). The rest go with the next reconciliation.
constexpr size_t kMaxGive = 1500;
constexpr size_t kGiveBurst = 250;
constexpr auto kGiveEvery = std::chrono::milliseconds(40);
constexpr std::string_view kNegID = "sync-neg";
constexpr std::string_view kFetchID = "sync-ids";

std::string message(std::initializer_list<boost::json::value_ref> items) {
  return boost::json::serialize(boost::json::array(items));
}

bool isText(const boost::json::value& v, std::string_view text) {
  return v.is_string() && v.get_string() == text;
}

struct Offered {
  size_t stored = 0;  // accepted, and held by the store now
  std::vector<Event> blocked;
};

// Offers `records` to the intake in order and waits for every answer. A
// record answered as accepted may have been a duplicate or lost to an older
// claim: only those the store shows now count as taken.
Offered offer(Intake& intake, const Store& store, std::vector<Event> records) {
  std::vector<Outcome> outcomes(records.size());
  std::latch answered(static_cast<std::ptrdiff_t>(records.size()));
  intake.AcceptManyAsync(records, [&outcomes, &answered](size_t i, Outcome o) {
    outcomes[i] = std::move(o);
    answered.count_down();
  });
  answered.wait();
  Offered out;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::optional<Item> item = Item::Of(records[i].CreatedAt, records[i].ID);
    if (outcomes[i].accepted) out.stored += item && store.Items().Contains(*item);
    else if (outcomes[i].reason.starts_with("blocked:")) out.blocked.push_back(std::move(records[i]));
  }
  return out;
}

// Records the intake refused with "blocked:" in this reconciliation, kept
// as text until the records they wait for have come.
class Held {
 public:
  void add(std::vector<Event>& records) {
    for (const Event& record : records) {
      std::string text = record.JSON();
      if (held_.size() >= kMaxHeld || bytes_ + text.size() > kMaxHeldBytes) return;
      bytes_ += text.size();
      held_.push_back(std::move(text));
    }
  }
  // Offers the held records again in passes until a pass takes none;
  // returns how many were taken.
  size_t retry(Intake& intake, const Store& store) {
    size_t taken = 0;
    std::vector<Event> records;
    for (const std::string& text : held_) {
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(text, ec);
      if (ec) continue;
      if (Expected<Event> record = EventFromJSON(parsed)) records.push_back(std::move(*record));
    }
    held_.clear();
    bytes_ = 0;
    while (!records.empty()) {
      Offered pass = offer(intake, store, std::move(records));
      taken += pass.stored;
      if (pass.stored == 0) break;
      records = std::move(pass.blocked);
    }
    return taken;
  }

 private:
  std::vector<std::string> held_;
  size_t bytes_ = 0;
};

// The peer's next reconciliation message as binary. The error is empty
// when the connection merely ended (nothing to hold against the peer).
Expected<std::string> negAnswer(WsConnection& conn, const StopSignal& cancel) {
  for (;;) {
    Expected<std::string> text = conn.Read(Clock::now() + kAnswerWithin);
    if (!text) {
      // Silence or an oversized answer is the peer's fault; a connection
      // that ends may just be a host restarting.
      const bool fault = !cancel.Fired() && (text.error() == "read timed out" ||
                                             text.error() == "message too large");
      return Error{fault ? "no answer (" + text.error() + ")" : ""};
    }
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*text, ec);
    if (ec || !parsed.is_array()) continue;
    const boost::json::array& msg = parsed.get_array();
    if (msg.size() < 3 || !isText(msg[1], kNegID) || !msg[2].is_string()) continue;
    if (isText(msg[0], "NEG-ERR")) return Error{"it answered " + std::string(msg[2].get_string())};
    if (!isText(msg[0], "NEG-MSG")) continue;
    Expected<std::string> binary = negentropy::FromHex(msg[2].get_string());
    if (!binary) return Error{"its message didn't read: " + binary.error()};
    return binary;
  }
}

}  // namespace

void Hosts::startReconcile(const std::string& url, bool trusted,
                           std::shared_ptr<StopSignal> cancel) {
  Reconciling& r = reconciling_[url];
  if (r.running || r.broken || r.lists == false) return;
  r.running = true;
  tasks_.Spawn([this, url, trusted, cancel] { reconcileTask(url, trusted, cancel); });
}

bool Hosts::reconciles(const std::string& url) {
  auto it = reconciling_.find(url);
  return it != reconciling_.end() && it->second.lists == true && !it->second.broken;
}

void Hosts::reconcileTask(const std::string& url, bool trusted,
                          const std::shared_ptr<StopSignal>& cancel) {
  yieldToMembers();
  std::optional<bool> lists;
  {
    MutexLock lock(mu_);
    lists = reconciling_[url].lists;
  }
  if (!lists) {
    const Deadline deadline(*cancel, Clock::now() + kAnswerWithin);
    Expected<HostInfo> info = fetchInfo(trusted ? open_ : safe_, url, deadline.signal());
    if (info) lists = info->negentropy;
  }
  Reconciled outcome;
  if (lists == true) outcome = reconcileOnce(url, trusted, *cancel);
  {
    MutexLock lock(mu_);
    Reconciling& r = reconciling_[url];
    r.running = false;
    if (lists) r.lists = lists;
    if (outcome.fault && !cancel->Fired()) r.broken = true;
  }
  if (outcome.fault && !cancel->Fired()) {
    logf("%s lists NIP-77 but couldn't reconcile with this host (%s); copying everything from it "
         "again when the fingerprints keep differing",
         url.c_str(), outcome.fault->message.c_str());
  }
  if (outcome.taken > 0) logf("took %zu missing records from %s", outcome.taken, url.c_str());
  if (outcome.given > 0) logf("gave %zu missing records to %s", outcome.given, url.c_str());
}

Hosts::Reconciled Hosts::reconcileOnce(const std::string& url, bool trusted,
                                       const StopSignal& cancel) {
  Reconciled out;
  std::shared_ptr<WsConnection> conn;
  {
    Expected<std::shared_ptr<WsConnection>> opened = connectPeer(url, trusted, cancel);
    // Unreachable for now: the next comparison tries again.
    if (!opened) return out;
    conn = *opened;
  }
  const Deadline closer(cancel, Clock::time_point::max(), [conn] { conn->Close(); });
  struct Closer {
    WsConnection& conn;
    ~Closer() { conn.Close(); }
  } closeOnReturn{*conn};

  // ---- Which ids the peer has and this host lacks ----
  // Each message is read against the index as it is then: records stored
  // meanwhile only make the outcome fresher.
  std::vector<std::string> have, need, lacking;
  const std::string opening =
      store_.Items().Read([](const ItemBlocks& items) { return negentropy::Initiate(items); });
  if (conn->Send(message({"NEG-OPEN", kNegID, boost::json::object{{"kinds", {kRecordKind}}},
                          negentropy::ToHex(opening)}),
                 kPeerSendLimit)) {
    return out;
  }
  for (int round = 1;; ++round) {
    Expected<std::string> answer = negAnswer(*conn, cancel);
    if (!answer) {
      if (!answer.error().empty()) out.fault = Error{answer.error()};
      return out;
    }
    Expected<std::optional<std::string>> next = store_.Items().Read([&](const ItemBlocks& items) {
      return negentropy::Reconcile(items, *answer, have, need);
    });
    // What this host has and the peer lacks goes to the peer afterwards.
    lacking.insert(lacking.end(), have.begin(),
                   have.begin() + static_cast<long>(std::min(have.size(), kMaxGive - lacking.size())));
    have.clear();
    if (!next) {
      out.fault = Error{"its message didn't read: " + next.error()};
      return out;
    }
    if (!*next || need.size() >= kMaxNeed) break;
    if (round == kMaxRounds) {
      out.fault = Error{"it didn't finish in " + std::to_string(kMaxRounds) + " messages"};
      return out;
    }
    if (conn->Send(message({"NEG-MSG", kNegID, negentropy::ToHex(**next)}), kPeerSendLimit)) return out;
  }
  conn->Send(message({"NEG-CLOSE", kNegID}), kPeerSendLimit);
  if (need.size() > kMaxNeed) need.resize(kMaxNeed);
  if (need.empty()) {
    out.given = give(*conn, lacking, cancel);
    return out;
  }

  // ---- Fetching them: the records the rules of the others read first ----
  Held held;
  std::unordered_set<std::string> missing(need.begin(), need.end());
  // Requests `ids` with `filter`'s conditions and hands what comes to the
  // intake; false when the peer stopped answering.
  const auto fetch = [&](std::span<const std::string> ids, boost::json::object filter) {
    boost::json::array list;
    for (const std::string& id : ids) list.emplace_back(id);
    filter["ids"] = std::move(list);
    filter["kinds"] = boost::json::array{kRecordKind};
    if (conn->Send(message({"REQ", kFetchID, filter}), kPeerSendLimit)) return false;
    std::vector<Event> records;
    for (;;) {
      Expected<std::string> text = conn->Read(Clock::now() + kFetchWithin);
      if (!text) return false;
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(*text, ec);
      if (ec || !parsed.is_array() || parsed.get_array().size() < 2) continue;
      const boost::json::array& msg = parsed.get_array();
      if (isText(msg[0], "EOSE") && isText(msg[1], kFetchID)) break;
      if (isText(msg[0], "CLOSED") && isText(msg[1], kFetchID)) return false;
      if (!isText(msg[0], "EVENT") || msg.size() < 3 || !isText(msg[1], kFetchID)) continue;
      Expected<Event> record = EventFromJSON(msg[2]);
      // Only what was asked for: a reconciliation is no way in for others.
      if (!record || missing.erase(record->ID) == 0) continue;
      records.push_back(std::move(*record));
    }
    Offered offered = offer(intake_, store_, std::move(records));
    out.taken += offered.stored;
    held.add(offered.blocked);
    return true;
  };
  // Asks for every id still missing, kIdsPerRequest at a time.
  const auto fetchAll = [&](const boost::json::object& filter) {
    std::vector<std::string> ids;
    for (const std::string& id : need) {
      if (!missing.contains(id)) continue;
      ids.push_back(id);
      if (ids.size() < kIdsPerRequest) continue;
      if (cancel.Fired() || !fetch(ids, filter)) return false;
      ids.clear();
    }
    return ids.empty() || (!cancel.Fired() && fetch(ids, filter));
  };
  if (fetchAll({{"#c", {"party", "reg", "stampkeys"}}})) {
    // Trust records that waited for another trust record settle before
    // the records whose rules read them are offered.
    out.taken += held.retry(intake_, store_);
    fetchAll({});
  }
  conn->Send(message({"CLOSE", kFetchID}), kPeerSendLimit);
  out.taken += held.retry(intake_, store_);
  out.given = give(*conn, lacking, cancel);
  return out;
}

size_t Hosts::give(WsConnection& conn, const std::vector<std::string>& ids, const StopSignal& cancel) {
  size_t sent = 0;
  for (size_t from = 0; from < ids.size() && !cancel.Fired(); from += kIdsPerRequest) {
    Filter filter;
    filter.IDs.assign(ids.begin() + static_cast<long>(from),
                      ids.begin() + static_cast<long>(std::min(ids.size(), from + kIdsPerRequest)));
    std::vector<std::string> records;
    store_.Query(filter, [&](std::string_view json) {
      records.push_back("[\"EVENT\"," + std::string(json) + "]");
      return true;
    });
    for (const std::string& record : records) {
      if (sent >= kGiveBurst && cancel.wait_for(kGiveEvery)) return 0;
      if (conn.Send(record, kPeerSendLimit)) return 0;
      ++sent;
    }
  }
  // Each record is answered once the peer judged it: count those it stored.
  size_t stored = 0;
  for (size_t answered = 0; answered < sent;) {
    Expected<std::string> text = conn.Read(Clock::now() + kAnswerWithin);
    if (!text) break;
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*text, ec);
    if (ec || !parsed.is_array()) continue;
    const boost::json::array& msg = parsed.get_array();
    if (msg.size() < 4 || !isText(msg[0], "OK")) continue;
    ++answered;
    const auto* reason = msg[3].if_string();
    if (msg[2].is_bool() && msg[2].get_bool() && reason && reason->empty()) ++stored;
  }
  return stored;
}

}  // namespace morvelin
