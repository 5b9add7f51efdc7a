// The fingerprint of the store: count and hash over all ids, with the stored
// text size and the number of votes in chain records.

#include <openssl/evp.h>
#include <pthread.h>

#include <boost/json.hpp>

#include <algorithm>
#include <tuple>
#include <ctime>
#include <thread>

#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

namespace {

// Another host's write arrives every few milliseconds while copying; the
// full scan is repeated at most this often.
constexpr std::chrono::seconds kRecomputeEvery{2};
// At ten million records one scan takes seconds: the next starts no sooner
// than this many times its length after its start, which bounds the share
// of a core a steady trickle of writes costs to one part in kSpacing.
constexpr int kSpacing = 12;
constexpr size_t kHashChunk = 64 * 1024;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The votes of a chain record given its stored text.
int64_t chainVotes(std::string_view json) {
  auto record = ParseEvent(json);
  return record ? contentVotes(record->Content) : 0;
}

}  // namespace

int64_t contentVotes(std::string_view content) {
  auto doc = parseJSON(content);
  if (!doc || !doc->is_object()) return 0;
  const boost::json::value* votes = field(*doc, "votes");
  if (votes == nullptr || !votes->is_array()) return 0;
  return static_cast<int64_t>(votes->get_array().size());
}

int64_t nameVotes(Conn& conn, std::string_view d, bool* found) {
  Stmt first = conn.cached(
      "select json from ev where d=? and c='chain' order by created_at asc, ms asc, id asc limit 1");
  if (!first.ok()) return 0;
  first.bind(1, d);
  const bool row = first.step() == SQLITE_ROW;
  if (found != nullptr) *found = row;
  return row ? chainVotes(first.text(0)) : 0;
}

namespace {

// SHA-256 fed in large pieces instead of one id at a time.
class IdDigest {
 public:
  IdDigest() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    pending_.reserve(kHashChunk + 128);
  }
  void Add(std::string_view id) {
    pending_ += id;
    ++count_;
    if (pending_.size() >= kHashChunk) flush();
  }
  // The hex digest and the count; those of an empty set when `failed`.
  std::pair<int64_t, std::string> Finish(bool failed) {
    flush();
    if (failed) {
      count_ = 0;
      EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    return {count_, toHex(digest, sizeof digest)};
  }

 private:
  void flush() {
    EVP_DigestUpdate(ctx_.get(), pending_.data(), pending_.size());
    pending_.clear();
  }
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
  std::string pending_;
  int64_t count_ = 0;
};

}  // namespace

std::vector<std::string> announcementIds(Conn& conn) {
  std::vector<std::string> out;
  Stmt stmt = conn.cached("select id from ev where c='hosts' order by id");
  while (stmt.step() == SQLITE_ROW) out.emplace_back(stmt.text(0));
  return out;
}

void hashIds(Stmt* ids, int rc, const std::vector<std::string>& announcements, Checkpoint& out) {
  IdDigest all, party;
  auto next = announcements.begin();
  for (; rc == SQLITE_ROW; rc = ids->step()) {
    const std::string_view id = ids->text(0);
    all.Add(id);
    while (next != announcements.end() && *next < id) ++next;
    if (next == announcements.end() || *next != id) party.Add(id);
  }
  std::tie(out.Count, out.Hash) = all.Finish(rc != SQLITE_DONE);
  std::tie(out.PartyCount, out.PartyHash) = party.Finish(rc != SQLITE_DONE);
}

std::optional<int64_t> votesIn(Conn& conn) {
  Stmt chain = conn.cached(
      "select d, json from ev where c='chain' order by d, created_at asc, ms asc, id asc");
  std::string previous;
  bool first = true;
  int64_t votes = 0;
  int rc;
  while ((rc = chain.step()) == SQLITE_ROW) {
    std::string_view d = chain.text(0);
    if (!first && d == previous) continue;
    first = false;
    previous.assign(d);
    votes += chainVotes(chain.text(1));
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return votes;
}

Checkpoint fingerprintIn(Conn& conn) {
  Checkpoint out;
  {
    Stmt ids = conn.cached("select id from ev order by id");
    const int rc = ids.step();
    hashIds(&ids, rc, announcementIds(conn), out);
  }
  out.Votes = votesIn(conn).value_or(0);
  Stmt sum = conn.cached("select coalesce(sum(length(json)),0) from ev");
  if (sum.step() == SQLITE_ROW) out.Bytes = sum.int64(0);
  out.At = static_cast<int64_t>(std::time(nullptr));
  return out;
}

std::string Checkpoint::JSON() const {
  std::string out = "{\"count\":" + std::to_string(Count) + ",\"hash\":";
  jsonString(out, Hash);
  out += ",\"at\":" + std::to_string(At) + "}";
  return out;
}

void Store::Expire() {
  bool wake;
  {
    MutexLock lock(impl_->ckMu);
    ++impl_->writes;
    wake = impl_->ckIdle;
  }
  if (wake) impl_->ckWake.Signal();
}

Checkpoint Store::GetCheckpoint() {
  bool wake;
  {
    MutexLock lock(impl_->ckMu);
    if (impl_->ckReady) return impl_->ck;
    impl_->ckWanted = true;
    wake = impl_->ckIdle;
  }
  if (wake) impl_->ckWake.Signal();
  MutexLock lock(impl_->ckMu);
  while (!impl_->ckReady && !impl_->ckStop) impl_->ckDone.Wait(impl_->ckMu);
  return impl_->ck;
}

void Store::Impl::fingerprintLoop() {
  pthread_setname_np(pthread_self(), "fingerprint");
  for (;;) {
    uint64_t seen;
    {
      MutexLock lock(ckMu);
      for (;;) {
        if (ckStop) return;
        const bool due = ckReady ? writes != ckWrites : ckWanted;
        if (due && std::chrono::steady_clock::now() >= ckNext) break;
        ckIdle = !due;
        if (due) {
          ckWake.WaitUntil(ckMu, ckNext);
        } else {
          ckWake.Wait(ckMu);
        }
        ckIdle = false;
      }
      // Read the count before scanning: a write that lands during the scan
      // leaves the value stale for the next round.
      seen = writes;
    }
    const auto began = std::chrono::steady_clock::now();
    Checkpoint fresh = computeCheckpoint();
    const auto took = std::chrono::steady_clock::now() - began;
    {
      MutexLock lock(ckMu);
      ck = std::move(fresh);
      ckReady = true;
      ckWrites = seen;
      ckNext = began + std::max<std::chrono::steady_clock::duration>(kRecomputeEvery,
                                                                     kSpacing * took);
    }
    ckDone.SignalAll();
  }
}

Checkpoint Store::Impl::computeCheckpoint() {
  Checkpoint out;
  auto conn = pool.Borrow();
  // One read transaction for every statement, so count, hash, votes and the
  // text total all describe the same state of the table.
  bool inTransaction = false;
  std::optional<Stmt> ids;
  int rc = SQLITE_MISUSE;
  int64_t votesChanged = 0;
  uint64_t unknown = 0;
  while (conn) {
    inTransaction = conn->run("begin");
    ids.emplace(conn->cached("select id from ev order by id"));
    // The first step pins the snapshot; no commit may fall between it and
    // reading the totals.
    const uint64_t seq = commitSeq.load();
    if (seq % 2 == 0) {
      const int64_t total = bytes.load();
      votesChanged = votesChange.load();
      unknown = votesUnknown.load();
      rc = ids->step();
      if (commitSeq.load() == seq) {
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) out.Bytes = total;
        break;
      }
    }
    ids.reset();
    if (inTransaction) conn->run("commit");
    std::this_thread::yield();
  }
  hashIds(ids ? &*ids : nullptr, rc, conn ? announcementIds(*conn.get()) : std::vector<std::string>(),
          out);
  ids.reset();
  if (votesBase && votesBase->unknown == unknown) {
    out.Votes = votesBase->votes + votesChanged;
  } else if (std::optional<int64_t> counted = conn ? votesIn(*conn.get()) : std::nullopt) {
    out.Votes = *counted;
    votesBase = VotesBase{*counted - votesChanged, unknown};
  }
  if (inTransaction) conn->run("commit");
  out.At = static_cast<int64_t>(std::time(nullptr));
  return out;
}

std::vector<std::string> Store::SampleIDs(int64_t n, std::chrono::seconds age) {
  std::vector<std::string> out;
  auto conn = impl_->pool.Borrow();
  if (!conn) return out;
  Stmt stmt = conn->cached(
      "select id from ev where created_at < ? and c <> 'hosts' order by random() limit ?");
  if (!stmt.ok()) return out;
  stmt.bind(1, static_cast<int64_t>(std::time(nullptr)) - age.count());
  stmt.bind(2, n);
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) out.emplace_back(stmt.text(0));
  if (rc != SQLITE_DONE) out.clear();
  return out;
}

}  // namespace morvelin
