// The write-ahead log's way back into the database file: the checkpointer
// thread, the hook through which commits hand the log to it, and starting
// the log over so that its file does not keep the disk space it once took.
//
// SQLite writes the log from its start again only once every frame has been
// copied back and no reader still reads one, and its file never shrinks by
// itself: left alone, it keeps the size of its longest run (about 300 MB
// beside a 31 MB store after 24,000 records under store_bench's
// BM_LogFileUnder24k), and on a full disk the space freed for records goes
// to the log first. So the file is emptied (a TRUNCATE checkpoint) once
// commits pause and after a failed write, and the connections'
// journal_size_limit cuts it back whenever the log starts over under load.
#include <sqlite3.h>

#include <chrono>

#include "store/store_internal.h"

namespace morvelin {
namespace {

// The log is handed to the checkpointer once it holds this many pages,
// twelve times SQLite's own threshold: a page written again before it is
// copied is copied once. Four times took the intake's CPU per record under a
// steady load down by about a tenth; twelve took a catch-up of a million
// records from 4,000 pages' time down by another 2-10 % (catchup_bench, both
// orders), and a replay right after an ingest, which reads beside the longer
// log, was no slower (bench/loadgen_pair.sh). What is left in the log below
// this is copied once commits pause for kIdleCopy, so that idle readers read
// the database file alone again, and the log is started over then.
constexpr int kCheckpointPages = 12000;
constexpr auto kIdleCopy = std::chrono::milliseconds(200);
// A log that could not be started over (a reader still on it, or no room
// for the copy) is tried again this often while commits stay paused.
constexpr auto kStartOverRetry = std::chrono::seconds(1);
// Under a steady stream of commits the checkpointer never quite catches up,
// and SQLite starts the log over only once all of it has been copied back
// and no reader is still on it, which a steady stream of short reads rarely
// leaves; past this size the committing writer copies the rest itself and
// waits up to kReaderWaitMs for the readers on the log, new ones reading the
// database file meanwhile, so the log (which every read searches) and its
// file stay bounded. A longer read (the fingerprint's scan of a large
// store) outlasts the wait; the writer waits again once the log has grown
// by another kCheckpointPages, and in between only copies.
constexpr int kLogLimitPages = 32000;
constexpr int kReaderWaitMs = 10;

// The connection's busy wait in milliseconds.
int busyWait(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int ms = 0;
  if (sqlite3_prepare_v2(db, "pragma busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    ms = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return ms;
}

// Copies back what the log holds and, once all of it is in the database
// file, starts the log over: with SQLITE_CHECKPOINT_TRUNCATE its file is
// emptied at once; with SQLITE_CHECKPOINT_RESTART the next commit writes
// from its start, and journal_size_limit cuts the file back. It waits at
// most `waitMs` for other connections: a writer, another checkpoint or a
// reader still on the log makes it give up then, as does a copy that fails
// (no room for the database file to grow). True when the log was started
// over.
bool startLogOver(sqlite3* db, int mode, int waitMs) {
  const int wait = busyWait(db);
  sqlite3_busy_timeout(db, waitMs);
  // The copy first, without the write lock, so that the checkpoint that
  // starts the log over, which holds it, has little left to copy.
  int logged = -1;
  int copied = -1;
  const bool startedOver =
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) ==
          SQLITE_OK &&
      logged == copied && sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr) == SQLITE_OK;
  sqlite3_busy_timeout(db, wait);
  return startedOver;
}

bool emptyLog(sqlite3* db) { return startLogOver(db, SQLITE_CHECKPOINT_TRUNCATE, 0); }

}  // namespace

int Store::Impl::walCommitted(void* impl, sqlite3* db, const char*, int frames) {
  auto* self = static_cast<Impl*>(impl);
  self->lastWriteFailed.store(false, std::memory_order_relaxed);
  const bool due = frames >= kCheckpointPages;
  const bool tooLong = frames >= kLogLimitPages;
  bool wake;
  bool waitForReaders = false;
  {
    MutexLock lock(self->walMu);
    // With nothing left to copy the checkpointer waits without a time-out.
    wake = due || self->walEmpty || self->walCommits == self->walCopied;
    ++self->walCommits;
    self->walEmpty = false;
    self->walDue = self->walDue || (due && !tooLong);
    // A long read outlasts the wait for many commits: the writer waits
    // again only once the log has grown by another kCheckpointPages.
    if (!tooLong) {
      self->walWaitedAt = 0;
    } else if (self->walWaitedAt == 0 || frames >= self->walWaitedAt + kCheckpointPages) {
      self->walWaitedAt = frames;
      waitForReaders = true;
    }
  }
  if (tooLong) {
    startLogOver(db, SQLITE_CHECKPOINT_RESTART, waitForReaders ? kReaderWaitMs : 0);
  } else if (wake) {
    self->walCv.Signal();
  }
  return SQLITE_OK;
}

void Store::Impl::noteFailedWrite() {
  lastWriteFailed.store(true, std::memory_order_relaxed);
  {
    MutexLock lock(walMu);
    walEmpty = false;
  }
  walCv.Signal();
}

void Store::Impl::startOverAfterFailure(sqlite3* db) {
  if (!lastWriteFailed.load(std::memory_order_relaxed) || !emptyLog(db)) return;
  lastWriteFailed.store(false, std::memory_order_relaxed);
  MutexLock lock(walMu);
  walEmpty = true;
}

void Store::Impl::checkpointLoop() {
  std::chrono::milliseconds quiet = kIdleCopy;
  for (;;) {
    bool startOver = false;
    uint64_t commits;
    {
      MutexLock lock(walMu);
      for (;;) {
        if (walStop) return;
        if (walDue) break;
        if (walEmpty) {
          walCv.Wait(walMu);
          continue;
        }
        // The log holds something: copy it back and start it over once no
        // commit has come for `quiet`. Failed writes wake this thread but
        // don't end the pause.
        const uint64_t seen = walCommits;
        const auto until = std::chrono::steady_clock::now() + quiet;
        const auto paused = [&]() REQUIRES(walMu) {
          return !walStop && !walDue && !walEmpty && walCommits == seen;
        };
        while (paused() && std::chrono::steady_clock::now() < until) {
          walCv.WaitFor(walMu, until - std::chrono::steady_clock::now());
        }
        if (paused()) {
          startOver = true;
          break;
        }
      }
      walDue = false;
      walCopied = walCommits;
      commits = walCommits;
    }
    auto conn = pool.Borrow();
    if (!startOver) {
      if (conn) {
        sqlite3_wal_checkpoint_v2(conn->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      continue;
    }
    const bool emptied = conn && emptyLog(conn->db());
    quiet = emptied ? std::chrono::milliseconds(kIdleCopy) : std::chrono::milliseconds(kStartOverRetry);
    if (emptied) {
      MutexLock lock(walMu);
      if (walCommits == commits) walEmpty = true;
    }
  }
}

}  // namespace morvelin
