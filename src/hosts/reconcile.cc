// Mending the difference with a peer by set reconciliation (NIP-77): which
// of the peer's records this host lacks, found in a few round trips, then
// fetched by id and handed to the intake like any copied record; and which
// of this host's records the peer lacks, published to it as an app would,
// so that what members write here leaves even when no host copies it.
//
// The peer may be anybody, so what it can make this host spend is what it
// answers, never more: each expected answer has one deadline, whatever
// else arrives meanwhile; the rounds spend time, bytes and CPU within a
// budget that grows with the ids they learn (at the budget, what was learned
// is fetched and the rest is found next time); a fetch takes only records
// of the ids it asked for, handed to the intake within the bytes a copying
// session keeps in flight; and a reconciliation that moves no record either
// way puts the next one with that peer off, for longer each time.
#include <time.h>

#include <algorithm>
#include <functional>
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
using namespace std::chrono_literals;

// What the rounds of one reconciliation may take: a base that finds a few
// differences among a million records, and more for each id learned, as a
// larger difference needs more rounds (about 1 KB and a few milliseconds
// of CPU per id measured at 100,000 and 1,000,000 records).
constexpr auto kBaseTime = std::chrono::seconds(60);
constexpr auto kTimePerId = std::chrono::milliseconds(20);
constexpr auto kMaxTime = std::chrono::minutes(10);
constexpr size_t kBaseBytes = 4 << 20;
constexpr size_t kBytesPerId = 2048;
constexpr auto kBaseCpu = std::chrono::seconds(2);
constexpr auto kCpuPerId = std::chrono::microseconds(500);
// Rounds that finding a few differences among a million records takes at
// most, and ids of one request: a reconciliation that brings nothing
// within them is no cost worth pausing for (the difference is on the
// peer's side, or its records wait for others, as another host's
// announcement waits for its check), one that costs more is.
constexpr int kFreeRounds = 8;
constexpr size_t kFreeIds = 100;
// Ids taken from one reconciliation (about 2 MB to hold as text, twice);
// the rest are found by the next one, a manager cycle later.
constexpr size_t kMaxNeed = 20000;
// Ids per request, so that one answer's records stay few.
constexpr size_t kIdsPerRequest = 100;
// Records of one answer handed to the intake together at most, as a
// copying session reads ahead: measured by what they take, parsed and as
// the text kept in case they are held.
constexpr size_t kChunkBytes = 2 * 1024 * 1024;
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

std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The time, bytes and CPU of one reconciliation's rounds, against what the
// ids learned so far allow.
class Budget {
 public:
  void spend(size_t bytes) { bytes_ += bytes; }
  // What ran out, or nothing while within.
  std::optional<std::string> spent(size_t learned) const {
    const auto n = static_cast<int64_t>(learned);
    if (Clock::now() - start_ > std::min<Clock::duration>(kBaseTime + kTimePerId * n, kMaxTime)) {
      return "time";
    }
    if (bytes_ > kBaseBytes + kBytesPerId * learned) return "bytes";
    if (threadCpu() - cpu_ > kBaseCpu + kCpuPerId * n) return "CPU";
    return std::nullopt;
  }

 private:
  const Clock::time_point start_ = Clock::now();
  const std::chrono::nanoseconds cpu_ = threadCpu();
  size_t bytes_ = 0;
};

// Records read for the intake, each with the message it came in: the text
// is what is kept of a record that waits for another.
struct Batch {
  std::vector<Event> records;
  std::vector<std::string> texts;
  size_t bytes = 0;

  void add(Event record, std::string text) {
    bytes += record.Footprint() + text.capacity();
    records.push_back(std::move(record));
    texts.push_back(std::move(text));
  }
};

struct Offered {
  size_t stored = 0;  // accepted, and held by the store now
  std::vector<std::string> blocked;  // the texts of those refused "blocked:"
};

// Hands `batch` to the intake, its records moved there, and waits for
// every answer. A record answered as accepted may have been a duplicate or
// lost to an older claim: only those the store shows now count as taken.
Offered offer(Intake& intake, const Store& store, Batch batch) {
  const size_t n = batch.records.size();
  std::vector<std::optional<Item>> items;
  items.reserve(n);
  for (const Event& record : batch.records) items.push_back(Item::Of(record.CreatedAt, record.ID));
  std::vector<Outcome> outcomes(n);
  std::latch answered(static_cast<std::ptrdiff_t>(n));
  intake.AcceptManyAsync(std::move(batch.records), [&outcomes, &answered](size_t i, Outcome o) {
    outcomes[i] = std::move(o);
    answered.count_down();
  });
  answered.wait();
  Offered out;
  for (size_t i = 0; i < n; ++i) {
    if (outcomes[i].accepted) out.stored += items[i] && store.Items().Contains(*items[i]);
    else if (outcomes[i].reason.starts_with("blocked:")) out.blocked.push_back(std::move(batch.texts[i]));
  }
  return out;
}

// The record of an ["EVENT", <id>, <record>] message.
std::optional<Event> recordOf(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_array() || parsed.get_array().size() < 3) return std::nullopt;
  Expected<Event> record = EventFromJSON(parsed.get_array()[2]);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Records the intake refused with "blocked:" in this reconciliation, kept
// as the messages they came in until the records they wait for have come.
class Held {
 public:
  void add(std::vector<std::string>& texts) {
    for (std::string& text : texts) {
      if (held_.size() >= kMaxHeld || bytes_ + text.size() > kMaxHeldBytes) return;
      bytes_ += text.size();
      held_.push_back(std::move(text));
    }
  }
  // Offers the held records again in passes until a pass takes none;
  // returns how many were taken.
  size_t retry(Intake& intake, const Store& store) {
    size_t taken = 0;
    std::vector<std::string> texts = std::move(held_);
    held_.clear();
    bytes_ = 0;
    while (!texts.empty()) {
      Batch batch;
      for (std::string& text : texts) {
        if (std::optional<Event> record = recordOf(text)) batch.add(std::move(*record), std::move(text));
      }
      Offered pass = offer(intake, store, std::move(batch));
      taken += pass.stored;
      if (pass.stored == 0) break;
      texts = std::move(pass.blocked);
    }
    return taken;
  }

 private:
  std::vector<std::string> held_;
  size_t bytes_ = 0;
};

// How the peer answered one reconciliation message.
struct NegAnswer {
  std::optional<std::string> binary;  // its next message
  // It broke the protocol. Neither is set when it can't go on now.
  std::optional<Error> fault;
  bool refused = false;  // it said why it can't
};

// The peer's next reconciliation message, waited for until `deadline`
// whatever else comes meanwhile. A "blocked:", "closed:" or other refusal,
// silence and a connection that ends are no fault: the peer may be busy or
// restarting. Only an answer that doesn't read, or one that says this
// host's message was invalid, is. A challenge that comes meanwhile goes to
// `challenged`.
NegAnswer negAnswer(WsConnection& conn, const StopSignal& cancel, Clock::time_point deadline,
                    Budget& budget, const std::function<void(std::string_view)>& challenged) {
  for (;;) {
    Expected<std::string> text = conn.Read(deadline);
    if (!text) {
      if (!cancel.Fired() && text.error() == "message too large") {
        return {std::nullopt, Error{"no answer (" + text.error() + ")"}};
      }
      return {};
    }
    budget.spend(text->size());
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*text, ec);
    if (ec || !parsed.is_array()) continue;
    const boost::json::array& msg = parsed.get_array();
    if (msg.size() == 2 && isText(msg[0], "AUTH") && msg[1].is_string()) {
      challenged(msg[1].get_string());
      continue;
    }
    if (msg.size() < 3 || !isText(msg[1], kNegID) || !msg[2].is_string()) continue;
    const std::string_view said = msg[2].get_string();
    if (isText(msg[0], "NEG-ERR")) {
      if (said.starts_with("invalid:")) return {std::nullopt, Error{"it answered " + std::string(said)}};
      return {std::nullopt, std::nullopt, true};
    }
    if (!isText(msg[0], "NEG-MSG")) continue;
    Expected<std::string> binary = negentropy::FromHex(said);
    if (!binary) return {std::nullopt, Error{"its message didn't read: " + binary.error()}};
    return {std::move(*binary), std::nullopt};
  }
}

}  // namespace

void Hosts::startReconcile(const std::string& url, bool trusted,
                           std::shared_ptr<StopSignal> cancel) {
  Reconciling& r = reconciling_[url];
  if (r.running || r.broken || r.lists == false || Clock::now() < r.notBefore) return;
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
    const Deadline deadline(*cancel, Clock::now() + timing_.reconcileAnswer);
    Expected<HostInfo> info = fetchInfo(trusted ? open_ : safe_, url, deadline.signal());
    if (info) lists = info->negentropy;
  }
  Reconciled outcome;
  if (lists == true) outcome = reconcileOnce(url, trusted, *cancel);
  const bool fault = outcome.fault && !cancel->Fired();
  {
    MutexLock lock(mu_);
    Reconciling& r = reconciling_[url];
    r.running = false;
    if (lists) r.lists = lists;
    if (fault) r.broken = true;
    if (lists == true && outcome.taken == 0 && outcome.given == 0 &&
        (outcome.learned > kFreeIds || outcome.rounds > kFreeRounds || outcome.stopped)) {
      // Nothing moved for more than a glance: the peer is busy, or it keeps
      // this host reconciling, or fetching what it names, for nothing.
      // Asking again at once would only cost both sides.
      r.pause = r.pause.count() == 0 ? timing_.reconcilePause
                                     : std::min(r.pause * 2, timing_.reconcilePauseCeiling);
      r.notBefore = Clock::now() + r.pause;
    } else {
      r.pause = {};
      r.notBefore = {};
    }
  }
  if (fault) {
    logf("%s lists NIP-77 but couldn't reconcile with this host (%s); copying everything from it "
         "again when the fingerprints keep differing",
         url.c_str(), outcome.fault->message.c_str());
  }
  if (outcome.budget) {
    logf("reconciling with %s reached its %s budget; %zu records found so far are fetched, the "
         "rest next time",
         url.c_str(), outcome.budget->c_str(), outcome.learned);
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
    if (!opened) {
      out.stopped = true;
      return out;
    }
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
  Budget budget;
  std::vector<std::string> need, lacking;
  std::unordered_set<std::string> missing;  // need's ids not yet fetched
  const auto send = [&](std::string text) {
    budget.spend(text.size());
    return !conn->Send(std::move(text), kPeerSendLimit);
  };
  const auto open = [&] {
    const std::string opening =
        store_.Items().Read([](const ItemBlocks& items) { return negentropy::Initiate(items); });
    return send(message({"NEG-OPEN", kNegID, boost::json::object{{"kinds", {kRecordKind}}},
                         negentropy::ToHex(opening)}));
  };
  // The peer's challenge, which a relay sends as the connection opens, is
  // answered when it comes, so that the peer knows this session as a known
  // host's and gives it the room it keeps for hosts. The first opening
  // isn't held back for it; one refused before the answer counted goes
  // again once.
  bool authenticated = false, reopened = false;
  const auto challenged = [&](std::string_view challenge) {
    const Event auth =
        cfg_.Key->Sign(22242, {{"relay", url}, {"challenge", std::string(challenge)}}, "");
    authenticated = !conn->Send("[\"AUTH\"," + auth.JSON() + "]", kPeerSendLimit);
  };
  if (!open()) return out;
  for (;; ++out.rounds) {
    NegAnswer answer =
        negAnswer(*conn, cancel, Clock::now() + timing_.reconcileAnswer, budget, challenged);
    if (answer.fault) {
      out.fault = std::move(answer.fault);
      return out;
    }
    if (answer.refused && out.rounds == 0 && authenticated && !reopened) {
      reopened = true;
      if (open()) continue;
    }
    // A peer that can't go on now: what was learned is still worth asking for.
    if (!answer.binary) {
      out.stopped = true;
      break;
    }
    std::vector<std::string> have, learned;
    Expected<std::optional<std::string>> next = store_.Items().Read([&](const ItemBlocks& items) {
      return negentropy::Reconcile(items, *answer.binary, have, learned, negentropy::kFrameLimit,
                                   kMaxNeed - need.size());
    });
    // What this host has and the peer lacks goes to the peer afterwards.
    lacking.insert(lacking.end(), have.begin(),
                   have.begin() + static_cast<long>(std::min(have.size(), kMaxGive - lacking.size())));
    if (!next) {
      out.fault = Error{"its message didn't read: " + next.error()};
      return out;
    }
    for (std::string& id : learned) {
      if (missing.insert(id).second) need.push_back(std::move(id));
    }
    if (!*next || need.size() >= kMaxNeed) break;
    if (std::optional<std::string> spent = budget.spent(need.size())) {
      out.budget = std::move(spent);
      out.stopped = true;
      break;
    }
    if (!send(message({"NEG-MSG", kNegID, negentropy::ToHex(**next)}))) break;
  }
  send(message({"NEG-CLOSE", kNegID}));
  out.learned = need.size();
  if (need.empty()) {
    out.given = give(*conn, lacking, cancel);
    return out;
  }

  // ---- Fetching them: the records the rules of the others read first ----
  Held held;
  // Hands what was read to the intake; records this host stores already
  // are passed over, as taking them again is no progress.
  const auto hand = [&](Batch& batch) {
    Batch fresh;
    for (size_t i = 0; i < batch.records.size(); ++i) {
      const std::optional<Item> item = Item::Of(batch.records[i].CreatedAt, batch.records[i].ID);
      if (item && store_.Items().Contains(*item)) continue;
      fresh.add(std::move(batch.records[i]), std::move(batch.texts[i]));
    }
    batch = Batch();
    if (fresh.records.empty()) return;
    Offered offered = offer(intake_, store_, std::move(fresh));
    out.taken += offered.stored;
    held.add(offered.blocked);
  };
  // Requests `ids` with `filter`'s conditions and hands what comes to the
  // intake; false when the peer stopped answering.
  const auto fetch = [&](std::span<const std::string> ids, boost::json::object filter) {
    boost::json::array list;
    for (const std::string& id : ids) list.emplace_back(id);
    filter["ids"] = std::move(list);
    filter["kinds"] = boost::json::array{kRecordKind};
    if (conn->Send(message({"REQ", kFetchID, filter}), kPeerSendLimit)) return false;
    // Only what this request asked for, each once: a reconciliation is no
    // way in for other records, nor for more of them than were asked.
    std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
    Batch batch;
    auto deadline = Clock::now() + timing_.reconcileFetch;
    for (;;) {
      Expected<std::string> text = conn->Read(deadline);
      if (!text) return false;
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(*text, ec);
      if (ec || !parsed.is_array() || parsed.get_array().size() < 2) continue;
      const boost::json::array& msg = parsed.get_array();
      if (isText(msg[0], "EOSE") && isText(msg[1], kFetchID)) break;
      if (isText(msg[0], "CLOSED") && isText(msg[1], kFetchID)) return false;
      if (!isText(msg[0], "EVENT") || msg.size() < 3 || !isText(msg[1], kFetchID)) continue;
      Expected<Event> record = EventFromJSON(msg[2]);
      if (!record || asked.erase(record->ID) == 0) continue;
      missing.erase(record->ID);
      batch.add(std::move(*record), std::move(*text));
      if (batch.bytes >= kChunkBytes) {
        // The intake's time is this host's, not the peer's.
        const auto handing = Clock::now();
        hand(batch);
        deadline += Clock::now() - handing;
      }
    }
    hand(batch);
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
    out.stopped = !fetchAll({});
  } else {
    out.stopped = true;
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
  // Each answer has one deadline, whatever else comes meanwhile.
  size_t stored = 0;
  auto deadline = Clock::now() + timing_.reconcileAnswer;
  for (size_t answered = 0; answered < sent;) {
    Expected<std::string> text = conn.Read(deadline);
    if (!text) break;
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*text, ec);
    if (ec || !parsed.is_array()) continue;
    const boost::json::array& msg = parsed.get_array();
    if (msg.size() < 4 || !isText(msg[0], "OK")) continue;
    ++answered;
    deadline = Clock::now() + timing_.reconcileAnswer;
    const auto* reason = msg[3].if_string();
    if (msg[2].is_bool() && msg[2].get_bool() && reason && reason->empty()) ++stored;
  }
  return stored;
}

}  // namespace morvelin
