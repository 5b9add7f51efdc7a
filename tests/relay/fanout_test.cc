#include "relay/fanout.h"

#include <map>

#include <gtest/gtest.h>

namespace morvelin {
namespace {

std::shared_ptr<Subscription> subscription(std::string id, std::vector<Filter> filters) {
  auto sub = std::make_shared<Subscription>();
  sub->id = std::move(id);
  sub->filters = std::move(filters);
  return sub;
}

Filter kinds(int64_t kind) {
  Filter f;
  f.Kinds = {kind};
  return f;
}

Filter authors(std::string author) {
  Filter f;
  f.Authors = {std::move(author)};
  return f;
}

Event record(std::string author) {
  Event e;
  e.ID = std::string(64, 'e');
  e.PubKey = std::move(author);
  e.Kind = 30078;
  return e;
}

// The subscriptions visited for `event`, by id, with their filter bits; a
// subscription visited twice fails the test.
std::map<std::string, uint64_t> visited(Fanout& fanout, const Event& event) {
  std::map<std::string, uint64_t> out;
  fanout.ForEachCandidate(event, "", "", [&](Subscription& sub, uint64_t filters) {
    EXPECT_TRUE(out.emplace(sub.id, filters).second) << sub.id << " visited twice";
  });
  return out;
}

TEST(FanoutTest, VisitsEachCandidateOnceWithTheBitsOfEveryKeyItSitsUnder) {
  Fanout fanout;
  const std::string alice(64, 'a'), bob(64, 'b');
  // Filters 0 and 2 under the record's kind, 1 under its author: one visit.
  auto both = subscription("both", {kinds(30078), authors(alice), kinds(30078)});
  auto other = subscription("other", {authors(bob)});
  auto any = subscription("any", {Filter{}});
  for (const auto& sub : {both, other, any}) fanout.Add(sub);

  using Seen = std::map<std::string, uint64_t>;
  EXPECT_EQ(visited(fanout, record(alice)), (Seen{{"any", 1}, {"both", 0b111}}));
  EXPECT_EQ(visited(fanout, record(bob)), (Seen{{"any", 1}, {"both", 0b101}, {"other", 1}}));
}

TEST(FanoutTest, DroppingFromAnywhereInABucketKeepsTheRest) {
  Fanout fanout;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < 5; ++i) {
    subs.push_back(subscription(std::to_string(i), {kinds(30078), kinds(1)}));
    fanout.Add(subs.back());
  }
  // The first, the last and one in the middle; then one dropped twice.
  for (int i : {0, 4, 2, 2}) fanout.Drop(*subs[i]);

  using Seen = std::map<std::string, uint64_t>;
  EXPECT_EQ(visited(fanout, record(std::string(64, 'a'))), (Seen{{"1", 1}, {"3", 1}}));
  fanout.Add(subs[0]);
  EXPECT_EQ(visited(fanout, record(std::string(64, 'a'))), (Seen{{"0", 1}, {"1", 1}, {"3", 1}}));
  for (int i : {0, 1, 3}) fanout.Drop(*subs[i]);
  EXPECT_TRUE(visited(fanout, record(std::string(64, 'a'))).empty());
}

}  // namespace
}  // namespace morvelin
