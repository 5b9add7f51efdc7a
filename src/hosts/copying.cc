// Copying records from peers: each peer's copying task and its sessions,
// and what a session hands to the intake.
//
// A peer is another host, and a listed one may be anybody: whatever it
// sends, a session holds a bounded amount of memory (records in flight and
// records held back are measured by what they take, not counted), spends a
// bounded amount of CPU on records that fail the intake's own checks, and
// makes progress or ends.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "hosts/hosts.h"
#include "base/log.h"

namespace morvelin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPingEvery = std::chrono::seconds(30);
constexpr auto kPongWithin = std::chrono::seconds(20);
// Records dated shortly before the cursor may still reach the peer after
// the session ended. A peer that reconciles needs no overlap: every first
// pass is followed by a reconciliation, which finds them by id.
constexpr int64_t kCursorOverlap = 120;
constexpr int64_t kCursorEvery = 500;
// How often a session waiting for another's first pass looks at it.
constexpr auto kLeadPoll = std::chrono::milliseconds(250);

// Records handed to the intake and not yet answered, per session: enough
// for the task to check the next batch while the writer commits one, few
// enough to bound memory. A record's size is what it takes parsed, plus
// the text it came in while it may still be held back.
constexpr size_t kInFlight = 4096;
constexpr size_t kInFlightBytes = 8 * 1024 * 1024;
// Records read ahead and handed to the intake together at most.
constexpr size_t kChunk = 256;
constexpr size_t kChunkBytes = 2 * 1024 * 1024;
// Records refused with "blocked:" in the first pass, held back to be
// offered again, per session; and the bytes of all sessions' together, so
// that several hostile peers at once hold no more than one may.
constexpr size_t kMaxHeld = 200000;
constexpr size_t kMaxHeldBytes = 64 * 1024 * 1024;
constexpr size_t kMaxHeldBytesAll = 96 * 1024 * 1024;
// A held record's bookkeeping beside its text: the entry, its id twice
// (list and set) and the set's node.
constexpr size_t kHeldOverhead = 256;
// Records that fail the intake's size or signature check, per session:
// each costs a signature check, and a well-behaved peer sends none.
constexpr int64_t kMaxInvalid = 256;
// Passes over the held records at the end of the first pass. They are
// offered oldest first, so one pass settles every record that waits for an
// older one; more are for records dated before what they wait for.
constexpr int kRetryPasses = 3;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::string message(std::initializer_list<boost::json::value_ref> items) {
  return boost::json::serialize(boost::json::array(items));
}

// The record of an ["EVENT", <id>, <record>] message.
std::optional<Event> recordOf(const boost::json::array& msg) {
  if (msg.size() < 3) return std::nullopt;
  Expected<Event> record = EventFromJSON(msg[2]);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// One record read from a peer, with the message it came in: kept while
// the record may be held back, as that takes a fraction of the parsed
// record's memory.
struct Copied {
  Event record;
  std::string text;
};

// What one session hands to the intake, in order, without waiting for each
// commit, so that the store writer takes many per transaction while the
// session reads and checks the next records. Keeps the records refused with
// "blocked:" that are offered for holding, one per id, within the budgets
// above; notes what ends the session and how far its cursor may go.
class CopyIntake {
 public:
  CopyIntake(Intake& intake, std::atomic<size_t>& heldBytesAll)
      : intake_(intake), heldBytesAll_(heldBytesAll) {}
  // Every answer refers to this object: waits for all of them.
  ~CopyIntake() {
    drain();
    dropHeld();
  }
  CopyIntake(const CopyIntake&) = delete;
  CopyIntake& operator=(const CopyIntake&) = delete;

  // Hands `records` to the intake, first waiting while the records in
  // flight would be too many or too large. With `hold`, those refused with
  // "blocked:" are held back.
  void offer(std::vector<Copied> records, bool hold) EXCLUDES(mu_) {
    offer(std::move(records), hold, false);
  }

  // Waits until every offered record is committed or refused.
  void drain() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    awaitRoom(SIZE_MAX, SIZE_MAX);
  }

  bool holds(const std::string& id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return heldIds_.contains(id);
  }

  // Offers the held records again, oldest first and without a second
  // signature check, in passes while a pass takes any of them; those
  // still refused with "blocked:" stay held.
  void retryHeld() EXCLUDES(mu_) {
    drain();
    for (int pass = 0; pass < kRetryPasses; ++pass) {
      std::vector<Held> held;
      int64_t acceptedBefore;
      {
        MutexLock lock(mu_);
        held = std::move(held_);
        held_.clear();
        heldIds_.clear();
        release(heldBytes_);
        acceptedBefore = accepted_;
      }
      if (held.empty()) return;
      std::stable_sort(held.begin(), held.end(),
                       [](const Held& a, const Held& b) { return a.createdAt < b.createdAt; });
      std::vector<Copied> chunk;
      size_t chunkBytes = 0;
      for (Held& h : held) {
        boost::system::error_code ec;
        const boost::json::value msg = boost::json::parse(h.text, ec);
        std::optional<Event> record = ec || !msg.is_array() ? std::nullopt : recordOf(msg.get_array());
        if (!record) continue;
        chunkBytes += record->Footprint() + h.text.capacity();
        chunk.push_back({std::move(*record), std::move(h.text)});
        if (chunk.size() >= kChunk || chunkBytes >= kChunkBytes) {
          offer(std::exchange(chunk, {}), true, true);
          chunkBytes = 0;
        }
      }
      offer(std::move(chunk), true, true);
      drain();
      MutexLock lock(mu_);
      if (accepted_ == acceptedBefore) return;
    }
  }

  // Forgets the held records.
  void dropHeld() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    held_.clear();
    heldIds_.clear();
    release(heldBytes_);
  }

  // Why the session must end: it sent more held-back records than a
  // session may hold, or too many records that fail the intake's own
  // checks.
  std::optional<Error> fault() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fault_;
  }

  // A record that this host stores already, passed over unoffered.
  void passStored(int64_t createdAt) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    newest_ = std::max(newest_, createdAt);
  }

  // How far the peer's cursor may go after drain(): the newest created_at
  // answered, but never past a record that couldn't be saved, so that the
  // next session asks for it again. 0 when nothing was answered.
  int64_t cursor() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return unsaved_ ? std::min(newest_, *unsaved_) : newest_;
  }

 private:
  struct Held {
    std::string id;
    std::string text;
    int64_t createdAt;
    size_t bytes;
  };
  // What the answer to one offered record needs.
  struct Offered {
    std::string id;    // with `hold` only
    std::string text;  // with `hold` only
    int64_t createdAt;
    size_t bytes;  // counted in flight
  };

  void offer(std::vector<Copied> records, bool hold, bool retried) EXCLUDES(mu_) {
    if (records.empty()) return;
    auto offered = std::make_shared<std::vector<Offered>>();
    offered->reserve(records.size());
    std::vector<Event> events;
    events.reserve(records.size());
    size_t bytes = 0;
    for (Copied& c : records) {
      Offered o{{}, {}, c.record.CreatedAt, c.record.Footprint()};
      if (hold) {
        o.id = c.record.ID;
        o.bytes += c.text.capacity();
        o.text = std::move(c.text);
      }
      bytes += o.bytes;
      offered->push_back(std::move(o));
      events.push_back(std::move(c.record));
    }
    records.clear();
    {
      MutexLock lock(mu_);
      awaitRoom(events.size(), bytes);
      inFlight_ += events.size();
      inFlightBytes_ += bytes;
    }
    auto answered = [this, offered, hold](size_t i, Outcome outcome) {
      settle((*offered)[i], hold, outcome);
    };
    if (retried) {
      intake_.RetryManyAsync(std::move(events), std::move(answered));
    } else {
      intake_.AcceptManyAsync(std::move(events), std::move(answered));
    }
  }

  void settle(Offered& o, bool hold, const Outcome& outcome) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --inFlight_;
    inFlightBytes_ -= o.bytes;
    if (outcome.accepted) ++accepted_;
    if (outcome.reason.starts_with("error:")) {
      unsaved_ = std::min(unsaved_.value_or(INT64_MAX), o.createdAt);
    } else {
      newest_ = std::max(newest_, o.createdAt);
    }
    if (outcome.reason == kBadSignature || outcome.reason == kTooLarge) {
      if (++invalid_ > kMaxInvalid && !fault_) {
        fault_ = Error{"it sent more than " + std::to_string(kMaxInvalid) +
                       " records with a bad signature or over the size limit"};
      }
    }
    if (hold && !outcome.accepted && outcome.reason.starts_with("blocked:") &&
        !heldIds_.contains(o.id)) {
      const size_t bytes = o.text.capacity() + kHeldOverhead;
      if (held_.size() < kMaxHeld && heldBytes_ + bytes <= kMaxHeldBytes && reserveAll(bytes)) {
        heldBytes_ += bytes;
        heldIds_.insert(o.id);
        held_.push_back({std::move(o.id), std::move(o.text), o.createdAt, bytes});
      } else if (!fault_) {
        fault_ = Error{"it sent more records waiting for others than this host holds"};
      }
    }
    o.text.clear();
    o.text.shrink_to_fit();
    // The writer answers a whole batch at once: wake the task only when
    // what it waits for fits, not once per record.
    if (waiting_ && fits(wantCount_, wantBytes_)) room_.SignalAll();
  }

  bool fits(size_t count, size_t bytes) REQUIRES(mu_) {
    return inFlight_ == 0 ||
           (count != SIZE_MAX && inFlight_ + count <= kInFlight && inFlightBytes_ + bytes <= kInFlightBytes);
  }

  // Waits until `count` more records of `bytes` fit in flight; SIZE_MAX
  // waits until none is.
  void awaitRoom(size_t count, size_t bytes) REQUIRES(mu_) {
    while (!fits(count, bytes)) {
      waiting_ = true;
      wantCount_ = count;
      wantBytes_ = bytes;
      room_.Wait(mu_);
    }
    waiting_ = false;
  }

  // Takes `bytes` from the budget all sessions share; false when spent.
  bool reserveAll(size_t bytes) {
    if (heldBytesAll_.fetch_add(bytes) + bytes <= kMaxHeldBytesAll) return true;
    heldBytesAll_ -= bytes;
    return false;
  }

  void release(size_t& bytes) REQUIRES(mu_) {
    heldBytesAll_ -= bytes;
    bytes = 0;
  }

  Intake& intake_;
  std::atomic<size_t>& heldBytesAll_;
  Mutex mu_;
  CondVar room_;
  size_t inFlight_ GUARDED_BY(mu_) = 0;
  size_t inFlightBytes_ GUARDED_BY(mu_) = 0;
  bool waiting_ GUARDED_BY(mu_) = false;
  size_t wantCount_ GUARDED_BY(mu_) = 0;
  size_t wantBytes_ GUARDED_BY(mu_) = 0;
  std::vector<Held> held_ GUARDED_BY(mu_);
  std::unordered_set<std::string> heldIds_ GUARDED_BY(mu_);
  size_t heldBytes_ GUARDED_BY(mu_) = 0;
  int64_t accepted_ GUARDED_BY(mu_) = 0;
  int64_t invalid_ GUARDED_BY(mu_) = 0;
  int64_t newest_ GUARDED_BY(mu_) = 0;
  std::optional<int64_t> unsaved_ GUARDED_BY(mu_);
  std::optional<Error> fault_ GUARDED_BY(mu_);
};

}  // namespace

// One session with a peer: the connection, the subscriptions, and each
// message the peer sends, until the session ends.
class Hosts::Session {
 public:
  Session(Hosts& hosts, const std::string& url, bool trusted, const StopSignal& cancel,
          SessionKind kind)
      : h_(hosts),
        url_(url),
        trusted_(trusted),
        cancel_(cancel),
        copy_(kind == SessionKind::kCopy),
        me_(hosts.cfg_.Key->Pub()),
        intake_(hosts.intake_, hosts.heldBytes_) {}

  Error run() {
    if (auto err = open()) return *err;
    // Closes the connection at once when the peer is stopped, which ends
    // a read that waits without a limit; and on every way out.
    const Deadline closer(cancel_, Clock::time_point::max(), [conn = conn_] { conn->Close(); });
    struct Closer {
      WsConnection& conn;
      ~Closer() { conn.Close(); }
    } closeOnReturn{*conn_};
    const std::optional<int64_t> from =
        copy_ && h_.store_.Cursor(url_) == 0 ? h_.firstPassFrom(url_, cancel_) : std::nullopt;
    if (cancel_.Fired()) return Error{"stopped"};
    if (auto err = subscribe(from)) return *err;
    conn_->KeepAlive(kPingEvery, kPongWithin);
    progress_ = Clock::now();
    for (;;) {
      if (auto fault = intake_.fault()) return end(*fault);
      if (!chunk_.empty() && (chunk_.size() >= kChunk || chunkBytes_ >= kChunkBytes ||
                              conn_->Buffered() == 0)) {
        offerChunk();
      }
      // The first pass must move: a peer that sends neither records nor
      // their end would keep this session, and what it holds, for ever.
      const auto deadline = live_ ? Clock::time_point::max() : progress_ + h_.timing_.firstPassIdle;
      Expected<std::string> text = conn_->Read(deadline);
      if (!text) {
        if (!live_ && Clock::now() >= deadline) {
          return end(Error{"it sent nothing new for " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              h_.timing_.firstPassIdle)
                                              .count()) +
                           " s while copying"});
        }
        offerChunk();
        return end(Error{text.error()});
      }
      if (auto err = handle(std::move(*text))) return *err;
    }
  }

 private:
  std::optional<Error> open() {
    Expected<std::shared_ptr<WsConnection>> opened = h_.connectPeer(url_, trusted_, cancel_);
    if (!opened) return Error{opened.error()};
    conn_ = *opened;
    return std::nullopt;
  }

  // `from`: where a peer never copied from before starts, when this host
  // took the store from another.
  std::optional<Error> subscribe(std::optional<int64_t> from) {
    bool reconciles;
    {
      MutexLock lock(h_.mu_);
      reconciles = h_.reconciles(url_);
    }
    if (!copy_) {
      since_ = 0;
    } else if (from) {
      since_ = std::max<int64_t>(*from - kCursorOverlap, 0);
    } else {
      since_ = std::max<int64_t>(h_.store_.Cursor(url_) - (reconciles ? 0 : kCursorOverlap), 0);
    }
    if (auto err = conn_->Send(
            message({"REQ", "sync-trust",
                     boost::json::object{{"kinds", kinds()}, {"#c", {"party", "reg", "stampkeys"}}}}),
            kPeerSendLimit)) {
      return *err;
    }
    if (!copy_) return std::nullopt;
    conn_->Send(message({"REQ", "mine",
                         boost::json::object{{"kinds", kinds()},
                                             {"authors", {me_}},
                                             {"#d", {"hosts/" + me_}}}}),
                kPeerSendLimit);
    std::optional<Event> mine;
    {
      MutexLock lock(h_.mu_);
      if (PeerState* peer = ownPeer()) {
        peer->Connected = true;
        peer->conn = conn_;
      }
      mine = h_.myAnn_;
    }
    if (mine) conn_->Send("[\"EVENT\"," + mine->JSON() + "]", kPeerSendLimit);
    logf("copying from %s", url_.c_str());
    return std::nullopt;
  }

  // The peer's entry while it is still this session's; null once the peer
  // manager dropped or replaced it.
  PeerState* ownPeer() REQUIRES(h_.mu_) {
    auto it = h_.peers_.find(url_);
    return it != h_.peers_.end() && it->second.cancel.get() == &cancel_ ? &it->second : nullptr;
  }

  static boost::json::array kinds() { return boost::json::array{kRecordKind}; }

  // One message; an error ends the session.
  std::optional<Error> handle(std::string text) {
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(text, ec);
    if (ec || !parsed.is_array() || parsed.get_array().size() < 2) return std::nullopt;
    const boost::json::array& msg = parsed.get_array();
    if (!msg[0].is_string()) return std::nullopt;
    const std::string_view type = msg[0].get_string();
    if (type == "EVENT") {
      onRecord(msg, std::move(text));
      return std::nullopt;
    }
    offerChunk();
    if (type == "AUTH" && msg[1].is_string()) return onAuth(std::string(msg[1].get_string()));
    if (type == "CLOSED" && msg[1].is_string()) {
      const auto* reason = msg.size() >= 3 ? msg[2].if_string() : nullptr;
      const std::string why = reason ? std::string(*reason) : std::string("no reason");
      if (msg[1].get_string() == kLiveCopyID && why.starts_with("rate-limited:")) {
        // Enough hosts copy from it: its stored records are still this
        // session's to take, and another peer takes its place after.
        refused_ = why;
        return live_ ? std::optional<Error>(leaveRefused()) : std::nullopt;
      }
      if (msg[1].get_string() == "sync-trust" || msg[1].get_string() == "sync" ||
          msg[1].get_string() == kLiveCopyID) {
        // The peer couldn't send everything: end the session without
        // moving the cursor past what was missed, and ask again later.
        return end(Error{"it stopped sending: " + why});
      }
    }
    if (type == "EOSE" && msg[1].is_string()) return onEnd(msg[1].get_string());
    return std::nullopt;
  }

  void onRecord(const boost::json::array& msg, std::string text) {
    std::optional<Event> record = recordOf(msg);
    if (!record) return;
    if (record->PubKey == me_ && record->C() == "hosts") {
      MutexLock lock(h_.mu_);
      PeerState* peer = ownPeer();
      if (peer && h_.myAnn_ && h_.myAnn_->ID == record->ID) peer->Listed = true;
      return;
    }
    if (storedHere(*record)) {
      // Every peer sends each new record, and a restarted host's first pass
      // sends all it holds: a record whose id and date this host stores
      // needs no check and no writer, as whatever a copy says besides, the
      // record with that id is the stored one. It counts for the cursor as
      // the duplicate's answer would.
      intake_.passStored(record->CreatedAt);
      progress_ = Clock::now();
    } else {
      // Held already: it would only be refused again, and it is offered
      // again at the end of the pass anyway.
      if (!live_ && intake_.holds(record->ID)) return;
      chunkBytes_ += record->Footprint() + (live_ ? 0 : text.capacity());
      chunk_.push_back({std::move(*record), live_ ? std::string() : std::move(text)});
    }
    if (live_ && received_ % kCursorEvery == 0) {
      // The cursor may only pass records that are committed.
      offerChunk();
      intake_.drain();
      saveCursor();
    }
    ++received_;
  }

  bool storedHere(const Event& record) const {
    const std::optional<Item> item = Item::Of(record.CreatedAt, record.ID);
    return item && h_.store_.Items().Contains(*item);
  }

  std::optional<Error> onAuth(const std::string& challenge) {
    if (h_.intake_.OwnChallenge(challenge)) {
      MutexLock lock(h_.mu_);
      h_.self_.insert(url_);
      return Error{"that's this host"};
    }
    const Event auth = h_.cfg_.Key->Sign(22242, {{"relay", url_}, {"challenge", challenge}}, "");
    conn_->Send("[\"AUTH\"," + auth.JSON() + "]", kPeerSendLimit);
    return std::nullopt;
  }

  std::optional<Error> onEnd(std::string_view id) {
    if (id == "sync-trust") {
      // Trust records that waited for a later one of the same pass (the
      // party configuration is the oldest, so it comes last) are settled
      // now, before the records whose rules read them arrive.
      intake_.retryHeld();
      progress_ = Clock::now();
      // New records live whatever their date, from before the stored ones
      // are asked for so that none falls between: a record an app kept
      // offline is dated before the cursor, and the stored records' `since`
      // mustn't hold it back.
      if (copy_) {
        conn_->Send(message({"REQ", kLiveCopyID, boost::json::object{{"kinds", kinds()}, {"limit", 0}}}),
                    kPeerSendLimit);
        // The live copy brings new trust records too.
        conn_->Send(message({"CLOSE", "sync-trust"}), kPeerSendLimit);
      }
      conn_->Send(message({"REQ", "sync", boost::json::object{{"kinds", kinds()}, {"since", since_}}}),
                  kPeerSendLimit);
      return std::nullopt;
    }
    if (id != "sync" || live_) return std::nullopt;
    // Records that waited for one that came later in the pass.
    intake_.retryHeld();
    intake_.dropHeld();
    h_.store_.Expire();
    // The copying session keeps the cursor; a repair only fills gaps.
    if (!copy_) return Error{"copied everything once"};
    // The stored records are all here: new ones come by the live copy.
    conn_->Send(message({"CLOSE", "sync"}), kPeerSendLimit);
    saveCursor();
    {
      MutexLock lock(h_.mu_);
      if (PeerState* peer = ownPeer()) {
        peer->Synced = true;
        // Records the pass could not see (dated before the cursor, or
        // stored at the peer after they were sent) are found by id.
        h_.startReconcile(url_, trusted_, peer->cancel);
      }
    }
    logf("caught up with %s", url_.c_str());
    h_.checkReady(false);
    live_ = true;
    if (refused_) return leaveRefused();
    return std::nullopt;
  }

  void offerChunk() {
    if (chunk_.empty()) return;
    intake_.offer(std::exchange(chunk_, {}), !live_);
    chunkBytes_ = 0;
    // Counted once the intake took them: a busy writer is no idle peer.
    progress_ = Clock::now();
  }

  // Ends a session whose live copy the peer refused, once its stored
  // records are taken, and has the peer manager choose another.
  Error leaveRefused() {
    h_.refusedCopy(url_);
    return end(Error{"it refused a live copy: " + *refused_});
  }

  // Ends the session once everything offered is answered; a live session
  // keeps how far it got.
  Error end(Error why) {
    intake_.drain();
    if (live_) saveCursor();
    return why;
  }

  // Never later than now: a record dated ahead must not make the next
  // session skip records still to come.
  void saveCursor() {
    if (const int64_t at = intake_.cursor(); at > 0) h_.store_.SetCursor(url_, std::min(at, unixNow()));
  }

  Hosts& h_;
  const std::string& url_;
  const bool trusted_;
  const StopSignal& cancel_;
  const bool copy_;
  const std::string me_;
  std::shared_ptr<WsConnection> conn_;
  CopyIntake intake_;
  int64_t since_ = 0;
  bool live_ = false;
  // Why the peer refused the live copy, if it did.
  std::optional<std::string> refused_;
  // Records handed to the intake in this session.
  int64_t received_ = 0;
  // Records read ahead, handed to the intake together before anything
  // else is done and whenever nothing more is waiting, so that no record
  // waits for the next to arrive.
  std::vector<Copied> chunk_;
  size_t chunkBytes_ = 0;
  // When the first pass last moved: new records taken by the intake, or
  // the end of the trust records.
  Clock::time_point progress_;
};

std::optional<int64_t> Hosts::firstPassFrom(const std::string& url, const StopSignal& cancel) {
  {
    // Open, if waiting: it answers the peer's pings meanwhile.
    MutexLock lock(mu_);
    auto own = peers_.find(url);
    if (own != peers_.end() && own->second.cancel.get() == &cancel) own->second.Connected = true;
  }
  for (;;) {
    {
      MutexLock lock(mu_);
      auto lead = lead_.empty() ? peers_.end() : peers_.find(lead_);
      if (lead != peers_.end() && lead->second.Synced) caughtUpAt_ = leadSince_;
      if (caughtUpAt_) return caughtUpAt_;
      // The lead's session ended (or it was dropped): this one takes over.
      if (lead_ == url || lead == peers_.end() || !lead->second.Connected) {
        lead_ = url;
        leadSince_ = unixNow();
        return std::nullopt;
      }
    }
    if (cancel.wait_for(kLeadPoll)) return std::nullopt;
  }
}

void Hosts::syncPeer(std::string url, bool trusted, std::shared_ptr<StopSignal> cancel) {
  std::chrono::milliseconds wait = timing_.retryFirst;
  while (!cancel->Fired()) {
    const Error err = syncOnce(url, trusted, *cancel, SessionKind::kCopy);
    const bool self = isSelf(url);
    {
      MutexLock lock(mu_);
      auto it = peers_.find(url);
      if (it != peers_.end() && it->second.cancel == cancel) {
        it->second.Connected = false;
        it->second.conn = nullptr;
        if (self) peers_.erase(it);
      }
    }
    if (self) {
      logf("%s is this host; not copying from it", url.c_str());
      return;
    }
    if (cancel->Fired()) return;
    logf("host %s unavailable (%s); retrying", url.c_str(), err.message.c_str());
    if (cancel->wait_for(wait)) return;
    // Never reset: a peer that keeps failing is asked less and less often.
    wait = std::min(wait * 2, timing_.retryCeiling);
  }
}

Expected<std::shared_ptr<WsConnection>> Hosts::connectPeer(const std::string& url, bool trusted,
                                                          const StopSignal& cancel) {
  const Deadline connecting(cancel, Clock::now() + std::chrono::seconds(15));
  return (trusted ? openWs_ : safeWs_).Connect(url, &connecting.signal());
}

void Hosts::yieldToMembers() {
  constexpr int kNice = 10;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
}

Error Hosts::syncOnce(const std::string& url, bool trusted, const StopSignal& cancel,
                      SessionKind kind) {
  // Copying can wait, members can't: on a busy machine the task that
  // parses and checks a peer's stream yields the CPU to the threads that
  // serve members. Beside a peer flooding this host with 120-KB records,
  // members' publish-to-delivery p99 fell from 50-130 ms to 27-67 ms on a
  // shared 2-core machine (bench/hostile_bench.cc), and catch-up
  // (bench/catchup_bench.cc) was no slower. The thread runs only copying
  // tasks, so the lower priority stays with them.
  yieldToMembers();
  return Session(*this, url, trusted, cancel, kind).run();
}

}  // namespace morvelin
