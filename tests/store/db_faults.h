// Faults of the database file for tests: set on every pooled connection, so
// whichever connection a call borrows meets them.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <string>

#include "store/store.h"

namespace morvelin::testing {

inline void onEveryConnection(Store& store, const std::function<void(sqlite3*)>& fn,
                              size_t left = 4) {
  if (left == 0) return;
  // Nested borrows hold each connection while the next is taken.
  store.WithDB([&](sqlite3* db) {
    if (db) fn(db);
    onEveryConnection(store, fn, left - 1);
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
