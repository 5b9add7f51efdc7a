#include "stamps/stamps.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "store/store.h"
#include "support/store_fixture.h"
#include "support/test_data.h"

namespace morvelin {
namespace {

// Exponents and stamps made by an independent RSA full-domain-hash signer.
TEST(StampFixture, GridExponents) {
  const auto doc = testing::readJsonFixture("stamps.json");
  for (const auto& item : doc.at("grid_exponents").as_array()) {
    const std::string grid(item.at("grid").as_string());
    EXPECT_EQ(std::to_string(gridExp(grid)), item.at("e").as_string()) << grid;
    EXPECT_EQ(std::to_string(gridExp(grid)), item.at("e").as_string()) << "cached: " << grid;
  }
}

// Grid texts come from anyone who submits a stamp: the cache keeps the
// most recently used exponents only, and they stay right when recomputed.
TEST(GridCache, KeepsOnlyTheRecentlyUsed) {
  const uint64_t first = gridExp("grid-2027Q3-north");
  for (int i = 0; i < 3000; ++i) {
    gridExp("flood-" + std::to_string(i));
    if (i % 100 == 0) {
      EXPECT_EQ(gridExp("grid-2027Q3-north"), first) << "kept while in use";
    }
  }
  EXPECT_LE(gridCacheSize(), 1024u);
  EXPECT_EQ(gridExp("flood-0"), gridExp("flood-0")) << "recomputed after it was dropped";
}

TEST(StampFixture, VerifyAsTheIndependentSignerSays) {
  const auto doc = testing::readJsonFixture("stamps.json");
  for (const auto& item : doc.at("cases").as_array()) {
    const std::string name(item.at("name").as_string());
    SCOPED_TRACE(name);
    testing::TempDir dir;
    Config cfg;
    cfg.DB = dir.path() + "/morvelin.db";
    auto fresh = Store::Open(cfg);
    ASSERT_TRUE(fresh.ok());
    Store& s = **fresh;
    auto stamp = EventFromJSON(item.at("stamp"));
    ASSERT_TRUE(stamp.ok()) << stamp.error();
    ASSERT_TRUE(stamp->Valid());

    EXPECT_FALSE(stampValid(s, *stamp)) << "no stamping key stored yet";
    for (const auto& key : item.at("keys").as_array()) {
      auto event = EventFromJSON(key);
      ASSERT_TRUE(event.ok());
      ASSERT_TRUE(s.Put(*event));
    }
    const bool valid = item.at("valid").as_bool();
    EXPECT_EQ(stampValid(s, *stamp), valid);
    EXPECT_EQ(s.WriteError(*stamp),
              valid ? ""
                    : "blocked: this voting stamp doesn't check out (or its registrar's key "
                      "hasn't arrived yet)");
  }
}

TEST(Primality, ExactOnSixtyFourBits) {
  // A sieve decides the small numbers.
  constexpr uint64_t kLimit = 200000;
  std::vector<bool> composite(kLimit, false);
  for (uint64_t i = 2; i * i < kLimit; ++i) {
    for (uint64_t j = i * i; j < kLimit && !composite[i]; j += i) composite[j] = true;
  }
  for (uint64_t n = 0; n < kLimit; ++n) {
    ASSERT_EQ(isPrime(n), n >= 2 && !composite[n]) << n;
  }
  struct Case {
    uint64_t n;
    bool prime;
  };
  const Case cases[] = {
      {4294967311ull, true},             // the first prime above 2^32
      {4294967297ull, false},            // 2^32 + 1 = 641 * 6700417
      {3825123056546413051ull, false},   // strong pseudoprime to the bases 2 to 23
      {18446744073709551557ull, true},   // the largest prime below 2^64
      {18446744073709551615ull, false},  // 2^64 - 1
      {18446744030759878681ull, false},  // 4294967291^2, a square of a prime
  };
  for (const Case& c : cases) EXPECT_EQ(isPrime(c.n), c.prime) << c.n;
}

TEST(Mgf1, CountsBlocksFromZero) {
  auto sha = [](const std::string& data) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), 32);
  };
  const std::string out = mgf1("seed", 40);
  ASSERT_EQ(out.size(), 40u);
  EXPECT_EQ(out.substr(0, 32), sha(std::string("seed\0\0\0\0", 8)));
  EXPECT_EQ(out.substr(32), sha(std::string("seed\0\0\0\1", 8)).substr(0, 8));
}

}  // namespace
}  // namespace morvelin
