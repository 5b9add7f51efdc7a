// Shared set-up for the store's tests: a store in a temporary directory and
// signed records made with known keys.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "event/event.h"
#include "store/store.h"

namespace morvelin::testing {

// A directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/morvelin-store-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A secret that only tests use: `i` as 64 hex digits.
inline std::string secretFor(int i) {
  char secret[65];
  std::snprintf(secret, sizeof secret, "%064x", i);
  return secret;
}

inline Key keyFor(int i) { return *Key::New(secretFor(i)); }

// A record named `d` in the category before its first "/".
inline Event record(const Key& key, const std::string& d, int64_t createdAt,
                    std::string content = "{}", TagList extra = {}) {
  TagList tags = {{"d", d}, {"c", d.substr(0, d.find('/'))}};
  for (auto& tag : extra) tags.push_back(std::move(tag));
  return key.SignAt(createdAt, kRecordKind, std::move(tags), std::move(content));
}

inline int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A store with one owner, in its own temporary directory.
class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() : owner(keyFor(1)) {
    cfg.DB = dir.path() + "/data/morvelin.db";
    cfg.Owners = {owner.Pub()};
    reopen();
  }

  void reopen() {
    store.reset();
    auto opened = Store::Open(cfg);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store = std::move(*opened);
  }

  // What the database itself says the stored text adds up to.
  int64_t sumOfLengths() {
    int64_t sum = -1;
    store->WithDB([&](sqlite3* db) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "select coalesce(sum(length(json)),0) from ev", -1, &stmt, nullptr);
      if (sqlite3_step(stmt) == SQLITE_ROW) sum = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    });
    return sum;
  }

  TempDir dir;
  Key owner;
  Config cfg;
  std::unique_ptr<Store> store;
  const int64_t now = nowSeconds();
};

}  // namespace morvelin::testing
