// The store's files go through the system's own SQLite VFS, but for one
// thing: writes to the write-ahead log are gathered and reach the kernel in
// one call per transaction, or per 128 KiB of one.
//
// SQLite writes each frame of the log with two calls, the 24-byte frame
// header and then the page, so a commit of n pages costs 2n pwrite calls,
// and each call dirties one or two pages of the file in the kernel. Under
// load that was a third of the store writer's time. Here a log file holds a
// run of contiguous frame writes in memory and writes the run with one call:
//  - as soon as the frame that commits a transaction is complete (its header
//    carries the database size), so the commit is in the file before SQLite
//    publishes it to readers in the shared index;
//  - before any other operation on the log (a read, a sync, its size, a
//    truncation, closing it), so that neither this connection nor another
//    one ever finds the file short of what was written to it;
//  - when a write doesn't continue the run, or the run is full.
// A failed write is reported by the call that caused it, as SQLite expects.
// The database file and everything else go straight through.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "store/store_internal.h"

namespace morvelin {
namespace {

// The system's file writes at most this much with one call.
constexpr size_t kRunBytes = 0x1ffff;
constexpr int kFrameHeaderBytes = 24;
constexpr int kLogHeaderBytes = 32;

sqlite3_vfs* systemVfs() {
  static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
  return vfs;
}

struct File {
  sqlite3_file base;
  // The database file's open log, and the log's database file.
  File* log = nullptr;
  File* db = nullptr;
  // Log files only: the held writes, which belong at runStart.
  std::string* run = nullptr;
  sqlite3_int64 runStart = 0;
  // The last held write was the header of a commit frame.
  bool commitHeaderLast = false;
  // An error no call could report: every later operation on the log fails.
  int broken = SQLITE_OK;

  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

// Frame headers start with the page number and then, for the frame that
// commits, the database size in pages; zero otherwise.
bool isCommitHeader(const void* data, int n) {
  if (n != kFrameHeaderBytes) return false;
  unsigned char size[4];
  std::memcpy(size, static_cast<const char*>(data) + 4, sizeof size);
  return (size[0] | size[1] | size[2] | size[3]) != 0;
}

int flush(File* f) {
  if (f->broken != SQLITE_OK) return f->broken;
  if (f->run == nullptr || f->run->empty()) return SQLITE_OK;
  sqlite3_file* real = f->real();
  const int rc = real->pMethods->xWrite(real, f->run->data(), static_cast<int>(f->run->size()),
                                        f->runStart);
  f->run->clear();
  f->commitHeaderLast = false;
  return rc;
}

int logWrite(File* f, const void* data, int n, sqlite3_int64 offset) {
  std::string& run = *f->run;
  if (!run.empty() && offset == f->runStart + static_cast<sqlite3_int64>(run.size()) &&
      run.size() + n <= kRunBytes) {
    run.append(static_cast<const char*>(data), n);
    if (f->commitHeaderLast) return flush(f);  // the commit frame's page
    f->commitHeaderLast = isCommitHeader(data, n);
    return SQLITE_OK;
  }
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  // A run starts with the log's header or with a frame that doesn't commit;
  // anything else (a lone commit frame, a frame rewritten in place) goes
  // straight to the file.
  if ((n == kFrameHeaderBytes && !isCommitHeader(data, n)) ||
      (n == kLogHeaderBytes && offset == 0)) {
    f->runStart = offset;
    run.assign(static_cast<const char*>(data), n);
    return SQLITE_OK;
  }
  sqlite3_file* real = f->real();
  return real->pMethods->xWrite(real, data, n, offset);
}

// Calls the real file's method, after writing what the log holds.
template <class Call>
int afterFlush(sqlite3_file* file, Call call) {
  File* f = of(file);
  if (f->run != nullptr) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  return call(f->real());
}

int xClose(sqlite3_file* file) {
  File* f = of(file);
  const int flushed = f->run != nullptr ? flush(f) : SQLITE_OK;
  if (f->db != nullptr) f->db->log = nullptr;
  if (f->log != nullptr) f->log->db = nullptr;
  delete f->run;
  f->run = nullptr;
  sqlite3_file* real = f->real();
  const int closed = real->pMethods->xClose(real);
  return flushed != SQLITE_OK ? flushed : closed;
}

int xRead(sqlite3_file* file, void* data, int n, sqlite3_int64 offset) {
  return afterFlush(file, [&](sqlite3_file* real) { return real->pMethods->xRead(real, data, n, offset); });
}

int xWrite(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
  File* f = of(file);
  if (f->run != nullptr) return f->broken != SQLITE_OK ? f->broken : logWrite(f, data, n, offset);
  return f->real()->pMethods->xWrite(f->real(), data, n, offset);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return afterFlush(file, [&](sqlite3_file* real) { return real->pMethods->xTruncate(real, size); });
}

int xSync(sqlite3_file* file, int flags) {
  return afterFlush(file, [&](sqlite3_file* real) { return real->pMethods->xSync(real, flags); });
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return afterFlush(file, [&](sqlite3_file* real) { return real->pMethods->xFileSize(real, size); });
}

int xLock(sqlite3_file* file, int level) {
  return of(file)->real()->pMethods->xLock(of(file)->real(), level);
}

int xUnlock(sqlite3_file* file, int level) {
  return of(file)->real()->pMethods->xUnlock(of(file)->real(), level);
}

int xCheckReservedLock(sqlite3_file* file, int* out) {
  return of(file)->real()->pMethods->xCheckReservedLock(of(file)->real(), out);
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
  return afterFlush(file, [&](sqlite3_file* real) { return real->pMethods->xFileControl(real, op, arg); });
}

int xSectorSize(sqlite3_file* file) {
  return of(file)->real()->pMethods->xSectorSize(of(file)->real());
}

int xDeviceCharacteristics(sqlite3_file* file) {
  return of(file)->real()->pMethods->xDeviceCharacteristics(of(file)->real());
}

int xShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return of(file)->real()->pMethods->xShmMap(of(file)->real(), page, size, extend, out);
}

int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return of(file)->real()->pMethods->xShmLock(of(file)->real(), offset, n, flags);
}

// SQLite calls the barrier between the two copies of the shared index's
// header, that is just before a commit becomes visible. The log holds
// nothing by then, the commit frame having ended the run; should it ever
// hold something, it is written here, and if that fails the log refuses
// every later operation rather than let a reader past a missing frame.
void xShmBarrier(sqlite3_file* file) {
  File* f = of(file);
  if (f->log != nullptr) {
    if (const int rc = flush(f->log); rc != SQLITE_OK) f->log->broken = rc;
  }
  f->real()->pMethods->xShmBarrier(f->real());
}

int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  return of(file)->real()->pMethods->xShmUnmap(of(file)->real(), deleteFlag);
}

int xFetch(sqlite3_file* file, sqlite3_int64 offset, int n, void** out) {
  return afterFlush(file, [&](sqlite3_file* real) { return real->pMethods->xFetch(real, offset, n, out); });
}

int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return of(file)->real()->pMethods->xUnfetch(of(file)->real(), offset, page);
}

const sqlite3_io_methods kMethods = {
    3,           xClose,      xRead,       xWrite,      xTruncate, xSync,
    xFileSize,   xLock,       xUnlock,     xCheckReservedLock,     xFileControl,
    xSectorSize, xDeviceCharacteristics,   xShmMap,     xShmLock,  xShmBarrier,
    xShmUnmap,   xFetch,      xUnfetch,
};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File* f = new (file) File{};
  sqlite3_file* real = f->real();
  const int rc = systemVfs()->xOpen(systemVfs(), name, real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    f->base.pMethods = nullptr;
    return rc;
  }
  // Every method above forwards to the system's file, which may lack the
  // memory-mapping ones of version 3.
  if (real->pMethods->iVersion < 3) {
    real->pMethods->xClose(real);
    f->base.pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    f->run = new std::string;
    auto* db = reinterpret_cast<File*>(sqlite3_database_file_object(name));
    if (db != nullptr && db->base.pMethods == &kMethods) {
      db->log = f;
      f->db = db;
    }
  }
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return systemVfs()->xDelete(systemVfs(), name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return systemVfs()->xAccess(systemVfs(), name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return systemVfs()->xFullPathname(systemVfs(), name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return systemVfs()->xDlOpen(systemVfs(), name); }
void xDlError(sqlite3_vfs*, int n, char* out) { systemVfs()->xDlError(systemVfs(), n, out); }
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return systemVfs()->xDlSym(systemVfs(), handle, symbol);
}
void xDlClose(sqlite3_vfs*, void* handle) { systemVfs()->xDlClose(systemVfs(), handle); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return systemVfs()->xRandomness(systemVfs(), n, out); }
int xSleep(sqlite3_vfs*, int micros) { return systemVfs()->xSleep(systemVfs(), micros); }
int xCurrentTime(sqlite3_vfs*, double* out) { return systemVfs()->xCurrentTime(systemVfs(), out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return systemVfs()->xGetLastError(systemVfs(), n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return systemVfs()->xCurrentTimeInt64(systemVfs(), out);
}

}  // namespace

const char* walWritingVfs() {
  static const char* const name = [] {
    static sqlite3_vfs vfs = {
        2,
        static_cast<int>(sizeof(File) + systemVfs()->szOsFile),
        systemVfs()->mxPathname,
        nullptr,
        "morvelin-wal",
        nullptr,
        xOpen,
        xDelete,
        xAccess,
        xFullPathname,
        xDlOpen,
        xDlError,
        xDlSym,
        xDlClose,
        xRandomness,
        xSleep,
        xCurrentTime,
        xGetLastError,
        xCurrentTimeInt64,
        nullptr,
        nullptr,
        nullptr,
    };
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

}  // namespace morvelin
