// Faults of the database file for tests: set on every connection of the
// store, the pooled ones and the one kept for writes, so whichever
// connection a call uses meets them.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <functional>
#include <string>

#include "store/store.h"

namespace morvelin::testing {

inline void onEveryPooledConnection(Store& store, const std::function<void(sqlite3*)>& fn,
                                    size_t left) {
  if (left == 0) return;
  // Nested borrows hold each connection while the next is taken.
  store.WithDB([&](sqlite3* db) {
    if (db) fn(db);
    onEveryPooledConnection(store, fn, left - 1);
  });
}

inline void onEveryConnection(Store& store, const std::function<void(sqlite3*)>& fn) {
  onEveryPooledConnection(store, fn, 4);
  store.WithWriteDB([&](sqlite3* db) {
    if (db) fn(db);
  });
}

inline void execEverywhere(Store& store, const std::string& sql) {
  onEveryConnection(store, [&](sqlite3* db) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); });
}

// Lets the file grow by only `pages` more pages.
inline void fillDisk(Store& store, int64_t pages) {
  onEveryConnection(store, [pages](sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "pragma page_count", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const int64_t limit = sqlite3_column_int64(stmt, 0) + pages;
    sqlite3_finalize(stmt);
    sqlite3_exec(db, ("pragma max_page_count=" + std::to_string(limit)).c_str(), nullptr, nullptr,
                 nullptr);
  });
}

inline void emptyDisk(Store& store) { execEverywhere(store, "pragma max_page_count=1073741823"); }

}  // namespace morvelin::testing

namespace morvelin::testing {

// A disk of limited size under one folder: a write that would make the
// files in it longer, together, than the limit fails as on a full disk
// (SQLITE_FULL), so the log and the database file compete for the same
// space. Install() makes it SQLite's default file layer, which the store's
// own layer wraps; it must run before the first database opens, so a test
// program calls it while starting. Without a limit it only passes calls on.
// Files grow only through writes while memory mapping is off
// (pragma mmap_size=0 on every connection); with it, SQLite may extend the
// database file without writing.
class SmallDisk {
 public:
  static bool Install() {
    static sqlite3_vfs vfs = [] {
      sqlite3_vfs v = *real();
      v.szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
      v.zName = "small-disk";
      v.pNext = nullptr;
      v.xOpen = open;
      return v;
    }();
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
  }
  static void Limit(const std::string& folder, int64_t bytes) {
    std::lock_guard lock(state().mu);
    state().folder = folder + "/";
    state().limit = bytes;
  }
  static void Unlimit() { Limit("", -1); }
  // The length of the files in `folder` together.
  static int64_t Used(const std::string& folder) {
    int64_t used = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.is_regular_file(ec)) used += static_cast<int64_t>(entry.file_size(ec));
    }
    return used;
  }

 private:
  struct State {
    std::mutex mu;
    std::string folder;
    int64_t limit = -1;
  };
  struct File {
    sqlite3_file base;
    std::string* path;
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static State& state() {
    static State s;
    return s;
  }
  static sqlite3_vfs* real() {
    static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
    return vfs;
  }
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* in(sqlite3_file* f) { return of(f)->inner(); }

  static int write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    {
      std::lock_guard lock(state().mu);
      const State& s = state();
      if (s.limit >= 0 && of(f)->path->starts_with(s.folder)) {
        sqlite3_int64 size = 0;
        in(f)->pMethods->xFileSize(in(f), &size);
        const int64_t growth = std::max<int64_t>(0, offset + n - size);
        if (growth > 0 && Used(s.folder.substr(0, s.folder.size() - 1)) + growth > s.limit) {
          return SQLITE_FULL;
        }
      }
    }
    return in(f)->pMethods->xWrite(in(f), data, n, offset);
  }
  static int close(sqlite3_file* f) {
    delete of(f)->path;
    return in(f)->pMethods->xClose(in(f));
  }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    static const sqlite3_io_methods methods = {
        3,
        close,
        [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return in(f)->pMethods->xRead(in(f), d, n, o); },
        write,
        [](sqlite3_file* f, sqlite3_int64 n) { return in(f)->pMethods->xTruncate(in(f), n); },
        [](sqlite3_file* f, int fl) { return in(f)->pMethods->xSync(in(f), fl); },
        [](sqlite3_file* f, sqlite3_int64* n) { return in(f)->pMethods->xFileSize(in(f), n); },
        [](sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); },
        [](sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); },
        [](sqlite3_file* f, int* r) { return in(f)->pMethods->xCheckReservedLock(in(f), r); },
        [](sqlite3_file* f, int op, void* a) { return in(f)->pMethods->xFileControl(in(f), op, a); },
        [](sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); },
        [](sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); },
        [](sqlite3_file* f, int p, int s, int e, void volatile** o) { return in(f)->pMethods->xShmMap(in(f), p, s, e, o); },
        [](sqlite3_file* f, int o, int n, int fl) { return in(f)->pMethods->xShmLock(in(f), o, n, fl); },
        [](sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); },
        [](sqlite3_file* f, int d) { return in(f)->pMethods->xShmUnmap(in(f), d); },
        [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return in(f)->pMethods->xFetch(in(f), o, n, p); },
        [](sqlite3_file* f, sqlite3_int64 o, void* p) { return in(f)->pMethods->xUnfetch(in(f), o, p); },
    };
    File* file = new (f) File{{nullptr}, new std::string(name ? name : "")};
    const int rc = real()->xOpen(real(), name, file->inner(), flags, outFlags);
    if (rc != SQLITE_OK) {
      if (file->inner()->pMethods != nullptr) file->inner()->pMethods->xClose(file->inner());
      delete file->path;
      return rc;
    }
    file->base.pMethods = &methods;
    return SQLITE_OK;
  }
};

}  // namespace morvelin::testing
