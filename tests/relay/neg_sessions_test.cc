// A connection's reconciliation sessions over a real store: the whole
// store and filtered sets reconcile to exactly the difference, and bad
// input, the caps and idleness end sessions with NEG-ERR.
#include "relay/neg_sessions.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "relay/negentropy.h"
#include "support/store_fixture.h"

namespace morvelin {
namespace {

namespace json = boost::json;
using testing::keyFor;
using testing::record;
using namespace std::chrono_literals;

class NegSessionsTest : public testing::StoreFixture {
 protected:
  NegSessionsTest() {
    const Key author = keyFor(2);
    for (int i = 0; i < 300; ++i) {
      const std::string d = (i % 3 ? "items/" : "chain/") + std::to_string(i);
      stored.push_back(record(author, d, now - 1000 + i % 7));
    }
    for (const Event& e : stored) EXPECT_TRUE(store->Put(e));
  }

  std::vector<std::string> send(const json::value& message, NegSessions& on, bool host = false) {
    const json::array& array = message.as_array();
    return on.Handle(array[0].as_string(), array, clock, host);
  }
  std::vector<std::string> send(const json::value& message) { return send(message, sessions); }

  // NEG-MSG's payload, or "" with a failure.
  static std::string payloadOf(const std::vector<std::string>& answer, std::string_view type) {
    if (answer.size() != 1) {
      ADD_FAILURE() << answer.size() << " answers";
      return "";
    }
    const json::array reply = json::parse(answer[0]).as_array();
    EXPECT_EQ(reply[0].as_string(), type) << answer[0];
    return reply.size() > 2 ? std::string(reply[2].as_string()) : "";
  }

  // Reconciles `mine` with the host's set for `filter` under `id`.
  void reconcile(const std::string& id, const json::value& filter, const std::vector<Event>& mine,
                 std::set<std::string>& have, std::set<std::string>& need) {
    std::vector<Item> items;
    for (const Event& e : mine) items.push_back(*Item::Of(e.CreatedAt, e.ID));
    std::sort(items.begin(), items.end());
    const ItemBlocks ours = ItemBlocks::FromSorted(items);
    std::vector<std::string> haveIds, needIds;
    std::string hex = negentropy::ToHex(negentropy::Initiate(ours));
    auto answer = send(json::array{"NEG-OPEN", id, filter, hex});
    for (int round = 0; round < 20; ++round) {
      auto next = negentropy::Reconcile(ours, *negentropy::FromHex(payloadOf(answer, "NEG-MSG")),
                                        haveIds, needIds);
      ASSERT_TRUE(next.ok()) << next.error();
      if (!*next) break;
      answer = send(json::array{"NEG-MSG", id, negentropy::ToHex(**next)});
    }
    have.insert(haveIds.begin(), haveIds.end());
    need.insert(needIds.begin(), needIds.end());
  }

  NegBudget budget;
  NegSessions sessions{*store, budget, ""};
  std::vector<Event> stored;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

TEST_F(NegSessionsTest, ReconcilesTheWholeStoreAndFilteredSets) {
  const Key other = keyFor(3);
  const Event extra = record(other, "items/mine", now - 5);
  struct Case {
    const char* name;
    json::value filter;
    std::function<bool(const Event&)> inSet;
  };
  const Case cases[] = {
      {"everything", json::object{}, [](const Event&) { return true; }},
      {"everything, kinds named", json::parse(R"([{"kinds":[1,30078],"limit":5}])"),
       [](const Event&) { return true; }},
      {"one category", json::parse(R"([{"#c":["chain"]}])"),
       [](const Event& e) { return e.C() == "chain"; }},
      {"since a time", json::parse(R"({"since":)" + std::to_string(now - 997) + "}"),
       [&](const Event& e) { return e.CreatedAt >= now - 997; }},
      {"a time window", json::parse(R"({"kinds":[30078],"since":)" + std::to_string(now - 997) +
                                    R"(,"until":)" + std::to_string(now - 995) + "}"),
       [&](const Event& e) { return e.CreatedAt >= now - 997 && e.CreatedAt <= now - 995; }},
      {"no kind stored", json::parse(R"({"kinds":[1]})"), [](const Event&) { return false; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The client lacks every tenth stored record and holds one of its own.
    std::vector<Event> mine{extra};
    std::set<std::string> expectHave{extra.ID}, expectNeed;
    for (size_t i = 0; i < stored.size(); ++i) {
      if (!test.inSet(stored[i])) continue;
      if (i % 10 == 0) {
        expectNeed.insert(stored[i].ID);
      } else {
        mine.push_back(stored[i]);
      }
    }
    std::set<std::string> have, need;
    reconcile(test.name, test.filter, mine, have, need);
    EXPECT_EQ(have, expectHave);
    EXPECT_EQ(need, expectNeed);
  }
  EXPECT_EQ(sessions.Open(), std::size(cases));
  EXPECT_EQ(budget.Sessions(), std::size(cases));
  // Only the category's set is the session's own; time windows are read
  // off the shared index.
  EXPECT_EQ(budget.Items(), stored.size() / 3);
  send(json::parse(R"(["NEG-CLOSE","everything"])"));
  EXPECT_EQ(sessions.Open(), std::size(cases) - 1);
}

TEST_F(NegSessionsTest, BadInputEndsOnlyItsSession) {
  const std::string first = negentropy::ToHex(negentropy::Initiate(ItemBlocks{}));
  ASSERT_EQ(payloadOf(send(json::array{"NEG-OPEN", "keep", json::object{}, first}), "NEG-MSG")
                .empty(),
            false);
  struct Bad {
    const char* name;
    json::value message;
    std::string reason;
  };
  const Bad cases[] = {
      {"bad hex", json::array{"NEG-OPEN", "s", json::object{}, "61zz"}, "invalid: bad hex"},
      {"odd hex", json::array{"NEG-OPEN", "s", json::object{}, "610"}, "invalid: odd hex length"},
      {"version 2", json::array{"NEG-OPEN", "s", json::object{}, "62"},
       "invalid: unsupported version"},
      {"truncated", json::array{"NEG-OPEN", "s", json::object{}, "6100000180"},
       "invalid: truncated fingerprint"},
      {"two filters", json::array{"NEG-OPEN", "s", json::array{json::object{}, json::object{}}, first},
       "invalid: a reconciliation takes one filter"},
      {"filter not an object", json::array{"NEG-OPEN", "s", 5, first},
       "invalid: a filter must be a JSON object"},
      {"no message", json::array{"NEG-OPEN", "s", json::object{}},
       "invalid: NEG-OPEN takes a subscription id, a filter and a message"},
      {"unknown session", json::array{"NEG-MSG", "nothing", first},
       "closed: no reconciliation is open under this id"},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    const std::vector<std::string> answer = send(bad.message);
    ASSERT_EQ(answer.size(), 1u);
    const json::array reply = json::parse(answer[0]).as_array();
    EXPECT_EQ(reply[0].as_string(), "NEG-ERR");
    EXPECT_EQ(reply[2].as_string(), bad.reason);
  }
  // A malformed NEG-MSG ends its open session.
  ASSERT_FALSE(payloadOf(send(json::array{"NEG-OPEN", "s", json::object{}, first}), "NEG-MSG")
                   .empty());
  EXPECT_EQ(sessions.Open(), 2u);
  payloadOf(send(json::array{"NEG-MSG", "s", "6101"}), "NEG-ERR");
  EXPECT_EQ(sessions.Open(), 1u);
  EXPECT_EQ(budget.Sessions(), 1u);
  payloadOf(send(json::array{"NEG-MSG", "keep", first}), "NEG-MSG");
}

TEST_F(NegSessionsTest, CapsAndIdlenessEndSessions) {
  const std::string first = negentropy::ToHex(negentropy::Initiate(ItemBlocks{}));
  for (size_t i = 0; i < NegSessions::kPerConnection; ++i) {
    payloadOf(send(json::array{"NEG-OPEN", std::to_string(i), json::object{}, first}), "NEG-MSG");
  }
  // The same name again replaces its session.
  payloadOf(send(json::array{"NEG-OPEN", "0", json::object{}, first}), "NEG-MSG");
  EXPECT_EQ(payloadOf(send(json::array{"NEG-OPEN", "more", json::object{}, first}), "NEG-ERR"),
            "blocked: at most 8 reconciliations at once on one connection");

  clock += 40s;
  payloadOf(send(json::array{"NEG-MSG", "3", first}), "NEG-MSG");
  EXPECT_TRUE(sessions.Expire(clock + 10s).empty());
  const std::vector<std::string> ended = sessions.Expire(clock + 21s);
  EXPECT_EQ(ended.size(), NegSessions::kPerConnection - 1);
  EXPECT_EQ(json::parse(ended[0]).as_array()[2].as_string(), "closed: no message for 60 seconds");
  EXPECT_EQ(sessions.Open(), 1u);
  EXPECT_EQ(sessions.Expire(clock + 60s).size(), 1u);
  EXPECT_EQ(budget.Sessions(), 0u);
  EXPECT_EQ(budget.Items(), 0u);

  // A filtered set over its cap is refused, with the cap as a fourth
  // element; one of exactly the cap is not. 100 records are "chain".
  const json::array chain{"NEG-OPEN", "c", json::parse(R"({"#c":["chain"]})"), first};
  NegSessions under(*store, budget, "", 99);
  const auto refused = send(chain, under);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(json::parse(refused[0]),
            json::parse(R"(["NEG-ERR","c","blocked: this filter matches more than 99 records; narrow it",99])"));
  EXPECT_EQ(budget.Items(), 0u);
  NegSessions exact(*store, budget, "", 100);
  payloadOf(send(chain, exact), "NEG-MSG");
  EXPECT_EQ(budget.Items(), 100u);
}

// No caller takes the host's whole budget: each address has a share, known
// hosts have room that apps can't take, and each connection opens at a
// bounded rate.
TEST_F(NegSessionsTest, CallersGetSharesOfTheHostsBudget) {
  const std::string first = negentropy::ToHex(negentropy::Initiate(ItemBlocks{}));
  const auto opening = [&](const std::string& id, const json::value& filter = json::object{}) {
    return json::array{"NEG-OPEN", id, filter, first};
  };
  const std::string chain = R"({"#c":["chain"]})";

  // One address's connections together.
  std::vector<std::unique_ptr<NegSessions>> conns;
  for (size_t i = 0; i < NegBudget::kSessionsPerAddress / NegSessions::kPerConnection; ++i) {
    conns.push_back(std::make_unique<NegSessions>(*store, budget, "203.0.113.7"));
    for (size_t j = 0; j < NegSessions::kPerConnection; ++j) {
      payloadOf(send(opening(std::to_string(j)), *conns.back()), "NEG-MSG");
    }
  }
  NegSessions sameAddress(*store, budget, "203.0.113.7");
  EXPECT_EQ(payloadOf(send(opening("x"), sameAddress), "NEG-ERR"),
            "blocked: too many reconciliations from your address; try again later");
  NegSessions otherAddress(*store, budget, "203.0.113.8");
  payloadOf(send(opening("x"), otherAddress), "NEG-MSG");
  // Items count against the address as well.
  ASSERT_EQ(budget.Take("203.0.113.8", false, 0, NegBudget::kItemsPerAddress - 50), NegBudget::Full::kNo);
  EXPECT_EQ(payloadOf(send(opening("c", json::parse(chain)), otherAddress), "NEG-ERR"),
            "blocked: reconciliations from your address hold too many records; try again later");
  budget.Give("203.0.113.8", 0, NegBudget::kItemsPerAddress - 50);
  conns.clear();

  // The host's last sessions and items are for known hosts.
  const size_t apps = NegBudget::kSessions - NegBudget::kHostSessions - budget.Sessions();
  ASSERT_EQ(budget.Take("", false, apps, 0), NegBudget::Full::kNo);
  NegSessions app(*store, budget, "");
  EXPECT_EQ(payloadOf(send(opening("x"), app), "NEG-ERR"),
            "blocked: too many reconciliations on this host; try again later");
  NegSessions host(*store, budget, "");
  payloadOf(send(opening("x"), host, true), "NEG-MSG");
  budget.Give("", apps, 0);
  ASSERT_EQ(budget.Take("", false, 0, NegBudget::kItems - NegBudget::kHostItems), NegBudget::Full::kNo);
  EXPECT_EQ(payloadOf(send(opening("c", json::parse(chain)), app), "NEG-ERR"),
            "blocked: this host holds too many records for reconciliations; try again later");
  payloadOf(send(opening("c", json::parse(chain)), host, true), "NEG-MSG");
  budget.Give("", 0, NegBudget::kItems - NegBudget::kHostItems);

  // Opening and closing in a loop runs out of the connection's allowance,
  // which comes back with time.
  NegSessions looping(*store, budget, "");
  size_t opened = 0;
  for (; opened < 100; ++opened) {
    const auto answer = send(opening("l"), looping);
    if (json::parse(answer.at(0)).as_array()[0].as_string() != "NEG-MSG") {
      EXPECT_EQ(payloadOf(answer, "NEG-ERR"), "rate-limited: too many reconciliations opened; slow down");
      break;
    }
    send(json::array{"NEG-CLOSE", "l"}, looping);
  }
  EXPECT_EQ(opened, static_cast<size_t>(NegSessions::kOpenBurst));
  clock += 6s;
  payloadOf(send(opening("l"), looping), "NEG-MSG");
  payloadOf(send(opening("m"), looping), "NEG-ERR");
}

}  // namespace
}  // namespace morvelin
