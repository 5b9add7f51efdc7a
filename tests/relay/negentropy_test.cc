// Negentropy reconciliation between two in-memory sets: both roles run
// against each other until the initiator is done, and what it learned must
// be exactly the difference. Malformed messages give errors.
#include "relay/negentropy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

namespace morvelin::negentropy {
namespace {

std::vector<Item> randomItems(size_t n, uint64_t seed, uint64_t times) {
  std::mt19937_64 rng(seed);
  std::vector<Item> items(n);
  for (Item& item : items) {
    item.created_at = 1'800'000'000 + rng() % times;
    for (auto& byte : item.id) byte = static_cast<uint8_t>(rng());
  }
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

std::set<std::string> idsOf(const std::vector<Item>& items) {
  std::set<std::string> out;
  for (const Item& item : items) out.insert(item.IdHex());
  return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

struct Outcome {
  std::set<std::string> have, need;
  int rounds = 0;
  size_t bytes = 0;
  size_t largest = 0;
};

Outcome reconcile(const ItemBlocks& client, const ItemBlocks& server,
                  size_t limit = kFrameLimit) {
  Outcome out;
  std::vector<std::string> have, need;
  std::string message = Initiate(client, limit);
  for (;;) {
    out.bytes += message.size();
    out.largest = std::max(out.largest, message.size());
    ++out.rounds;
    auto reply = Respond(server, message, limit);
    EXPECT_TRUE(reply.ok()) << reply.error();
    if (!reply) break;
    out.bytes += reply->size();
    out.largest = std::max(out.largest, reply->size());
    auto next = Reconcile(client, *reply, have, need, limit);
    EXPECT_TRUE(next.ok()) << next.error();
    if (!next || !*next) break;
    message = std::move(**next);
    if (out.rounds > 200) {
      ADD_FAILURE() << "no end after 200 rounds";
      break;
    }
  }
  out.have.insert(have.begin(), have.end());
  out.need.insert(need.begin(), need.end());
  EXPECT_EQ(out.have.size(), have.size()) << "an id was reported twice";
  EXPECT_EQ(out.need.size(), need.size()) << "an id was reported twice";
  return out;
}

struct Case {
  const char* name;
  size_t size;
  uint64_t times;  // distinct timestamps to draw from: 1 makes every time shared
  // Turns the common set into the client's and the server's.
  std::function<void(std::vector<Item>& client, std::vector<Item>& server)> change;
  size_t limit = kFrameLimit;
};

void dropAt(std::vector<Item>& items, size_t pos) {
  items.erase(items.begin() + static_cast<ptrdiff_t>(pos));
}

TEST(Negentropy, LearnsExactlyTheDifference) {
  const Case cases[] = {
      {"both empty", 0, 1, [](auto& c, auto& s) { c.clear(), s.clear(); }},
      {"client empty", 3000, 1000, [](auto& c, auto&) { c.clear(); }},
      {"server empty", 3000, 1000, [](auto&, auto& s) { s.clear(); }},
      {"few items, client empty", 5, 1000, [](auto& c, auto&) { c.clear(); }},
      {"equal", 5000, 1000, [](auto&, auto&) {}},
      {"server lacks the first", 5000, 1000, [](auto&, auto& s) { dropAt(s, 0); }},
      {"client lacks the last", 5000, 1000, [](auto& c, auto&) { dropAt(c, c.size() - 1); }},
      {"each lacks one in the middle", 5000, 1000,
       [](auto& c, auto& s) {
         dropAt(c, 2500);
         dropAt(s, 1234);
       }},
      {"one shared time, one missing each", 4000, 1,
       [](auto& c, auto& s) {
         dropAt(c, 17);
         dropAt(s, 3999);
       }},
      {"few shared times, scattered", 4000, 3,
       [](auto& c, auto& s) {
         for (size_t i = 0; i < 40; ++i) dropAt(i % 2 ? c : s, i * 90);
       }},
      {"disjoint halves under a small frame", 20000, 1000,
       [](auto& c, auto& s) {
         std::vector<Item> even, odd;
         for (size_t i = 0; i < c.size(); ++i) (i % 2 ? odd : even).push_back(c[i]);
         c = even;
         s = odd;
       },
       4000},
      // Each answer fills its frame while the initiator learns ids all
      // along it: ending a full answer must not open what was settled.
      {"full frames, the client lacking every other item", 10000, 100'000'000,
       [](auto& c, auto&) {
         std::vector<Item> kept;
         for (size_t i = 1; i < c.size(); i += 2) kept.push_back(c[i]);
         c = kept;
       },
       4000},
      {"a frame smaller than one split", 3000, 1000,
       [](auto& c, auto& s) {
         dropAt(c, 10);
         dropAt(s, 2000);
       },
       300},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<Item> client = randomItems(test.size, 7, test.times);
    std::vector<Item> server = client;
    test.change(client, server);
    const Outcome out = reconcile(ItemBlocks::FromSorted(client), ItemBlocks::FromSorted(server),
                                  test.limit);
    EXPECT_EQ(out.have, minus(idsOf(client), idsOf(server)));
    EXPECT_EQ(out.need, minus(idsOf(server), idsOf(client)));
    // One split of a range (about 1 KB) always goes in.
    EXPECT_LE(out.largest, std::max<size_t>(test.limit, 1200));
  }
}

TEST(Negentropy, AMillionAgainstItselfWithOneChangeTakesFewRounds) {
  std::vector<Item> server = randomItems(1'000'000, 11, 100'000'000);
  std::vector<Item> client = server;
  Item extra = client[500'000];
  extra.id[31] ^= 1;  // a neighbour of a held item, sharing its time
  client.insert(std::lower_bound(client.begin(), client.end(), extra), extra);
  const Outcome out = reconcile(ItemBlocks::FromSorted(client), ItemBlocks::FromSorted(server));
  EXPECT_EQ(out.have, std::set<std::string>{extra.IdHex()});
  EXPECT_TRUE(out.need.empty());
  EXPECT_LE(out.rounds, 4);
  EXPECT_LT(out.bytes, 10'000u);
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Negentropy, MalformedMessagesAreErrors) {
  const ItemBlocks items = ItemBlocks::FromSorted(randomItems(100, 5, 10));
  const std::string fp16(16, 'x');
  const std::string id32(32, 'y');
  struct Bad {
    const char* name;
    std::string message;
  };
  const Bad cases[] = {
      {"empty", ""},
      {"version 2", bytes({0x62})},
      {"version 0", bytes({0x00, 0x00, 0x00, 0x00})},
      {"truncated varint", bytes({0x61, 0x81})},
      {"bound without mode", bytes({0x61, 0x05, 0x00})},
      {"truncated id prefix", bytes({0x61, 0x05, 0x04, 0x01, 0x02})},
      {"id prefix over 32", bytes({0x61, 0x05, 0x21}) + id32 + "z" + bytes({0x00})},
      {"fingerprint too short", bytes({0x61, 0x00, 0x00, 0x01}) + fp16.substr(0, 15)},
      {"unknown mode", bytes({0x61, 0x00, 0x00, 0x03})},
      {"ids past the end", bytes({0x61, 0x00, 0x00, 0x02, 0x02}) + id32},
      {"huge id count", bytes({0x61, 0x00, 0x00, 0x02, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      // 10, then 10 again with a prefix that sorts below the first.
      {"bounds out of order",
       bytes({0x61, 0x0b, 0x01, 0x50, 0x00, 0x01, 0x01, 0x10, 0x00})},
      {"time past infinity", bytes({0x61, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00})},
      {"varint over 64 bits",
       bytes({0x61, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    EXPECT_FALSE(Respond(items, bad.message).ok());
    std::vector<std::string> have, need;
    EXPECT_FALSE(Reconcile(items, bad.message, have, need).ok());
  }
  EXPECT_FALSE(FromHex("6").ok());
  EXPECT_FALSE(FromHex("6g").ok());
  EXPECT_EQ(*FromHex("6A00"), bytes({0x6a, 0x00}));
  EXPECT_EQ(ToHex(bytes({0x61, 0xff})), "61ff");
}

}  // namespace
}  // namespace morvelin::negentropy
