#include "event/event.h"
#include "base/text.h"
#include "support/test_data.h"

#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace morvelin {
namespace {

std::string unhex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  EXPECT_TRUE(decodeHex(hex, reinterpret_cast<unsigned char*>(out.data()), out.size()));
  return out;
}

constexpr const char* kSecret = "0000000000000000000000000000000000000000000000000000000000000003";

// Events made and checked by an independent Nostr library: our canonical
// form, id and signature check must agree with it on every one.
TEST(EventFixture, SerializationAndValidityMatchIndependentLibrary) {
  const auto doc = testing::readJsonFixture("events.json");
  for (const auto& item : doc.at("events").as_array()) {
    const std::string name = boost::json::serialize(item.at("name"));
    auto ev = EventFromJSON(item.at("event"));
    ASSERT_TRUE(ev.ok()) << name;
    if (item.at("serialization").is_string()) {
      EXPECT_EQ(ev->Serialize(), item.at("serialization").as_string()) << name;
    }
    EXPECT_EQ(ev->Valid(), item.at("valid").as_bool()) << name;
    // The stored form reads back to the same event.
    auto again = ParseEvent(ev->JSON());
    ASSERT_TRUE(again.ok()) << name;
    EXPECT_EQ(again->JSON(), ev->JSON()) << name;
    EXPECT_EQ(again->Valid(), item.at("valid").as_bool()) << name;
  }
}

TEST(EventFixture, InvalidUtf8QuotesAsReplacementCharacters) {
  const auto doc = testing::readJsonFixture("events.json");
  for (const auto& item : doc.at("raw_strings").as_array()) {
    const std::string bytes = unhex(item.at("bytes_hex").as_string());
    std::string quoted;
    jsonString(quoted, bytes);
    EXPECT_EQ(quoted, unhex(item.at("quoted_hex").as_string())) << item.at("bytes_hex");
  }
}

std::vector<std::vector<std::string>> readCsv(const std::string& name) {
  std::ifstream in(std::string(MORVELIN_TEST_DATA) + "/" + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    fields.resize(8);
    rows.push_back(fields);
  }
  return rows;
}

bool verifyHex(const std::string& pub, const std::string& msg, const std::string& sig) {
  unsigned char pubBytes[32], sigBytes[64];
  return decodeHex(pub, pubBytes, 32) && decodeHex(sig, sigBytes, 64) &&
         schnorrVerify(pubBytes, unhex(msg), sigBytes);
}

// The BIP-340 vector file predates the final scheme (even-y nonces, tagged
// challenge): its keys and its refusals still hold, but the signatures of
// its accepted rows are draft signatures. The final signatures for those
// rows, made by an independent implementation, stand in a file beside it.
TEST(Bip340Vectors, KeysAndVerification) {
  std::map<std::string, std::string> finalSignature;
  for (const auto& row : readCsv("bip340-final-signatures.csv")) finalSignature[row[0]] = row[1];
  const auto rows = readCsv("bip340-vectors.csv");
  ASSERT_GT(rows.size(), 10u);
  for (const auto& f : rows) {
    const std::string& index = f[0];
    const std::string pub = lower(f[2]);
    if (!f[1].empty()) {
      auto key = NewKey(f[1]);
      ASSERT_TRUE(key.ok()) << index;
      EXPECT_EQ(key->Pub(), pub) << index;
    }
    if (f[6] == "TRUE") {
      EXPECT_FALSE(verifyHex(pub, f[4], f[5])) << "draft signature accepted, row " << index;
      if (finalSignature.count(index)) {
        EXPECT_TRUE(verifyHex(pub, f[4], finalSignature[index])) << index;
      }
    } else {
      EXPECT_FALSE(verifyHex(pub, f[4], f[5])) << index;
    }
  }
}

TEST(Event, CanonicalFormOfEmptyTagsAndEscapes) {
  Event ev;
  ev.PubKey = "ab";
  ev.CreatedAt = -5;
  ev.Kind = 30078;
  ev.Content = std::string("a\x01\t\x7f<\"\\", 7);
  EXPECT_EQ(ev.Serialize(), "[0,\"ab\",-5,30078,[],\"a\\u0001\\t\x7f<\\\"\\\\\"]");
}

TEST(Event, ParseRules) {
  struct Case {
    std::string json;
    bool ok;
    int64_t created_at = 0;
    int64_t kind = 0;
    const char* content = "";
  };
  const Case cases[] = {
      {R"({"created_at":5,"kind":1,"content":"x"})", true, 5, 1, "x"},
      {R"({"CREATED_AT":-7,"Kind":30078})", true, -7, 30078},
      {R"({"kind":1,"kind":2})", true, 0, 2},
      {R"({"kind":1,"KIND":3})", true, 0, 3},
      {R"({"created_at":null,"content":null,"tags":null})", true},
      {R"({"created_at":9223372036854775807})", true, std::numeric_limits<int64_t>::max()},
      {R"({"unknown":{"deep":[1,2]},"content":"y"})", true, 0, 0, "y"},
      {"{\"unknown\":" + std::string(62, '[') + std::string(62, ']') + R"(,"kind":4})", true, 0, 4},
      {R"({"created_at":1.5})", false},
      {R"({"created_at":1e3})", false},
      {R"({"created_at":"5"})", false},
      {R"({"kind":9223372036854775808})", false},
      {R"({"kind":true})", false},
      {R"({"content":5})", false},
      {R"({"tags":[["a",1]]})", false},
      {R"({"tags":"x"})", false},
      {R"([1,2])", false},
      {R"({"content":"x")", false},
  };
  for (const auto& c : cases) {
    auto ev = ParseEvent(c.json);
    ASSERT_EQ(ev.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(ev->CreatedAt, c.created_at) << c.json;
    EXPECT_EQ(ev->Kind, c.kind) << c.json;
    EXPECT_EQ(ev->Content, c.content) << c.json;
  }
}

TEST(Event, InvalidUtf8IsStoredAsValidText) {
  auto ev = ParseEvent("{\"content\":\"a\xff\",\"tags\":[[\"d\",\"\xc0\x80\"]]}");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Content, "a\xEF\xBF\xBD");
  EXPECT_EQ(ev->D(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  boost::system::error_code ec;
  boost::json::parse(ev->JSON(), ec);  // strict parser: valid UTF-8 only
  EXPECT_FALSE(ec);
}

TEST(Event, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string escaped;
    std::string content;
  } cases[] = {
      {R"(a\ud83d)", "a" + fffd},
      {R"(\ud83dz)", fffd + "z"},
      {R"(\udc00\ud83d)", fffd + fffd},
      {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {R"(\ud83d\u0041)", fffd + "A"},
      {R"(\\ud83d)", R"(\ud83d)"},
      {R"(\\\udbff)", "\\" + fffd},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto ev = ParseEvent(R"({"tags":[["t",")" + c.escaped + R"("]],"content":")" + c.escaped + "\"}");
    ASSERT_TRUE(ev.ok()) << c.escaped;
    EXPECT_EQ(ev->Content, c.content) << c.escaped;
    EXPECT_EQ(ev->Tag("t"), c.content) << c.escaped;
  }
  EXPECT_FALSE(ParseEvent(R"({"content":"\ud83)").ok());
}

TEST(Event, DeepNestingIsAnErrorNotACrash) {
  std::string deep = "{\"tags\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(ParseEvent(deep).ok());
}

TEST(Event, TagsAndMs) {
  Event ev;
  ev.Tags = {{"c"}, {}, {"c", "x"}, {"d", "n"}, {"d", "later"}};
  EXPECT_EQ(ev.C(), "x");
  EXPECT_EQ(ev.D(), "n");
  EXPECT_EQ(ev.Tag("C"), "");

  const std::pair<const char*, int64_t> ms[] = {
      {"500", 500},
      {"+7", 7},
      {"-3", -3},
      {"12a", 0},
      {"", 0},
      {" 5", 0},
      {"+", 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, value] : ms) {
    Event e;
    e.Tags = {{"ms"}, {"ms", text}};
    EXPECT_EQ(e.Ms(), value) << text;
  }
}

TEST(Event, NewerOrder) {
  auto make = [](int64_t at, const char* ms, const char* id) {
    Event e;
    e.CreatedAt = at;
    e.ID = id;
    if (ms) e.Tags = {{"ms", ms}};
    return e;
  };
  EXPECT_TRUE(newer(make(2, nullptr, "b"), make(1, "900", "a")));
  EXPECT_TRUE(newer(make(1, "500", "b"), make(1, nullptr, "a")));
  EXPECT_TRUE(newer(make(1, "5", "a"), make(1, "5", "b")));
  EXPECT_FALSE(newer(make(1, "5", "b"), make(1, "5", "a")));
  EXPECT_FALSE(newer(make(1, "5", "a"), make(1, "5", "a")));
}

TEST(Key, SecretForms) {
  auto base = NewKey(kSecret);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->Pub(), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
  auto spaced = NewKey(std::string(" \n") + kSecret + "\n\n");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->Pub(), base->Pub());

  const std::string upper = "B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF";
  EXPECT_EQ(NewKey(upper)->Pub(), NewKey(lower(upper))->Pub());

  // The group order plus 3 reduces to 3.
  auto wrapped = NewKey("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364144");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->Pub(), base->Pub());

  for (const std::string& bad :
       {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", std::string(),
        std::string(64, '0'), std::string("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")}) {
    auto key = NewKey(bad);
    ASSERT_FALSE(key.ok()) << bad;
    EXPECT_EQ(key.error(), "a key must be 64 hex characters");
  }
}

TEST(Key, SigningIsDeterministicAndValid) {
  auto key = NewKey(kSecret);
  ASSERT_TRUE(key.ok());
  const Event a = key->SignAt(1793100000, 30078, {{"d", "x/y"}}, "hi \xff");
  const Event b = key->SignAt(1793100000, 30078, {{"d", "x/y"}}, "hi \xff");
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.Sig, b.Sig);
  EXPECT_TRUE(a.Valid());
  const Event now = key->Sign(22242, {}, "");
  EXPECT_TRUE(now.Valid());
  EXPECT_NEAR(now.CreatedAt, std::time(nullptr), 2);
  EXPECT_EQ(ParseEvent(a.JSON())->Content, "hi \xEF\xBF\xBD");
  EXPECT_TRUE(ParseEvent(a.JSON())->Valid());
}

TEST(Key, RandomSecretsAreFreshHex) {
  const std::string a = RandomSecret(), b = RandomSecret();
  EXPECT_TRUE(isLowerHex(a, 64));
  EXPECT_NE(a, b);
  EXPECT_TRUE(NewKey(a).ok());
}

}  // namespace
}  // namespace morvelin
