// The fingerprint of the store: count and hash over all ids, with the stored
// text size and the number of votes in chain records.

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <ctime>
#include <thread>

#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

namespace {

// Another host's write arrives every few milliseconds while copying; the
// full scan is repeated at most this often.
constexpr std::chrono::seconds kRecomputeEvery{2};
constexpr size_t kHashChunk = 64 * 1024;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The votes in one chain record: the length of its content's "votes" array.
int64_t chainVotes(std::string_view json) {
  auto record = ParseEvent(json);
  if (!record) return 0;
  auto doc = parseJSON(record->Content);
  if (!doc || !doc->is_object()) return 0;
  const boost::json::value* votes = field(*doc, "votes");
  if (votes == nullptr || !votes->is_array()) return 0;
  return static_cast<int64_t>(votes->get_array().size());
}

}  // namespace

void hashIds(Stmt* ids, int rc, Checkpoint& out) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Hashing in large pieces instead of one id at a time.
  std::string pending;
  pending.reserve(kHashChunk + 128);
  for (; rc == SQLITE_ROW; rc = ids->step()) {
    pending += ids->text(0);
    ++out.Count;
    if (pending.size() >= kHashChunk) {
      EVP_DigestUpdate(ctx.get(), pending.data(), pending.size());
      pending.clear();
    }
  }
  EVP_DigestUpdate(ctx.get(), pending.data(), pending.size());
  if (rc != SQLITE_DONE) {
    out.Count = 0;
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  out.Hash = toHex(digest, sizeof digest);
}

int64_t votesIn(Conn& conn) {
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
  return rc == SQLITE_DONE ? votes : 0;
}

Checkpoint fingerprintIn(Conn& conn) {
  Checkpoint out;
  {
    Stmt ids = conn.cached("select id from ev order by id");
    hashIds(&ids, ids.step(), out);
  }
  out.Votes = votesIn(conn);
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

void Store::Expire() { impl_->writes.fetch_add(1, std::memory_order_release); }

Checkpoint Store::GetCheckpoint() {
  uint64_t writes;
  {
    MutexLock lock(impl_->ckMu);
    const auto now = std::chrono::steady_clock::now();
    if (impl_->ckAt && (impl_->ckWrites == impl_->writes.load(std::memory_order_acquire) ||
                        now - *impl_->ckAt < kRecomputeEvery)) {
      return impl_->ck;
    }
    // One caller scans; the others take the previous value meanwhile, and
    // wait only when there is none yet.
    while (impl_->ckRunning) {
      if (impl_->ckAt) return impl_->ck;
      impl_->ckDone.Wait(impl_->ckMu);
    }
    if (impl_->ckAt && impl_->ckWrites == impl_->writes.load(std::memory_order_acquire)) {
      return impl_->ck;
    }
    impl_->ckRunning = true;
    // Read the count before scanning: a write that lands during the scan
    // leaves the cache stale for the next call.
    writes = impl_->writes.load(std::memory_order_acquire);
  }
  Checkpoint fresh = impl_->computeCheckpoint();
  MutexLock lock(impl_->ckMu);
  impl_->ck = std::move(fresh);
  impl_->ckAt = std::chrono::steady_clock::now();
  impl_->ckWrites = writes;
  impl_->ckRunning = false;
  impl_->ckDone.SignalAll();
  return impl_->ck;
}

Checkpoint Store::Impl::computeCheckpoint() {
  Checkpoint out;
  auto conn = pool.Borrow();
  // One read transaction for every statement, so count, hash, votes and the
  // text total all describe the same state of the table.
  bool inTransaction = false;
  std::optional<Stmt> ids;
  int rc = SQLITE_MISUSE;
  while (conn) {
    inTransaction = conn->run("begin");
    ids.emplace(conn->cached("select id from ev order by id"));
    // The first step pins the snapshot; no commit may fall between it and
    // reading the text total.
    const uint64_t seq = commitSeq.load();
    if (seq % 2 == 0) {
      const int64_t total = bytes.load();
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
  hashIds(ids ? &*ids : nullptr, rc, out);
  ids.reset();
  if (conn) out.Votes = votesIn(*conn.get());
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
