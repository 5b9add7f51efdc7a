#include "relay/party_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "base/log.h"
#include "status/ring.h"

namespace morvelin {
namespace {

using testing::FakeHttpServer;
using testing::eventually;
using testing::httpResponse;
using namespace std::chrono_literals;

// Runs fetchParty on its own thread against `url`, recording what reaches
// the intake.
class Fetcher {
 public:
  Fetcher(std::string url, Outcome answer) {
    cfg_.PartyURL = std::move(url);
    done_ = std::async(std::launch::async, [this, answer] {
      fetchParty(stop_, cfg_, [this, answer](const Event& record) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(record.ID);
        return answer;
      });
    });
  }
  ~Fetcher() { stop_.Fire(); }

  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Fires the stop signal and answers how long the task took to end.
  std::chrono::steady_clock::duration stop() {
    const auto start = std::chrono::steady_clock::now();
    stop_.Fire();
    done_.wait();
    return std::chrono::steady_clock::now() - start;
  }
  bool ended(std::chrono::milliseconds within) {
    return done_.wait_for(within) == std::future_status::ready;
  }

 private:
  Config cfg_;
  StopSignal stop_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
  std::future<void> done_;
};

Event partyRecord() {
  const Key owner = *Key::New(std::string(63, '0') + "5");
  return owner.SignAt(1800000000, 30078, {{"d", "party"}, {"c", "party"}, {"p", "1"}},
                      "{\"name\":\"Morvelin Party\"}");
}

TEST(FetchParty, HandsTheRecordToTheIntakeThenWaitsForStop) {
  const Event record = partyRecord();
  // The status doesn't matter: the body is the record.
  FakeHttpServer site([&](const std::string&) { return httpResponse(500, record.JSON()); });
  Fetcher fetcher(site.url("/app/party.json"), {false, "blocked: not an owner"});
  ASSERT_TRUE(eventually([&] { return !fetcher.seen().empty(); }));
  EXPECT_EQ(fetcher.seen(), std::vector<std::string>{record.ID});
  EXPECT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].rfind("GET /app/party.json ", 0), 0u);
  EXPECT_LT(fetcher.stop(), 500ms);  // the hourly wait ends at once
}

TEST(FetchParty, LogsOnlyARefusalWithAReason) {
  static Ring ring;
  setupLogging(LogMode::Screen, &ring);
  const Event record = partyRecord();
  FakeHttpServer site([&](const std::string&) { return httpResponse(200, record.JSON()); });
  const std::pair<Outcome, bool> cases[] = {
      {{false, "blocked: only the party's owners may write that"}, true},
      {{false, ""}, false},
      {{true, ""}, false},
      {{true, "duplicate: already have it"}, false},
  };
  for (const auto& [answer, logged] : cases) {
    ring.Write("-");
    Fetcher fetcher(site.url(), answer);
    ASSERT_TRUE(eventually([&] { return !fetcher.seen().empty(); }));
    fetcher.stop();
    const std::string last = ring.last().back();
    if (logged) {
      EXPECT_NE(last.find("party config from the website: " + answer.reason), std::string::npos)
          << last;
    } else {
      EXPECT_EQ(last, "-") << answer.reason;
    }
  }
}

TEST(FetchParty, PassesOverWhatIsNoRecord) {
  const Event record = partyRecord();
  Event no_id = record;
  no_id.ID.clear();
  const std::string bodies[] = {"<html>not json</html>", "{}", no_id.JSON(),
                                // cut off at 65536 bytes, so it no longer reads
                                "{\"content\":\"" + std::string(70000, 'x') + "\"}"};
  for (const std::string& body : bodies) {
    FakeHttpServer site([&](const std::string&) { return httpResponse(200, body); });
    Fetcher fetcher(site.url(), {true, ""});
    ASSERT_TRUE(eventually([&] { return !site.requests().empty(); }));
    fetcher.stop();
    EXPECT_TRUE(fetcher.seen().empty()) << body.substr(0, 40);
  }
}

TEST(FetchParty, StopEndsARequestInFlight) {
  FakeHttpServer site([](const std::string&) { return std::nullopt; });  // never answers
  Fetcher fetcher(site.url(), {true, ""});
  ASSERT_TRUE(eventually([&] { return !site.requests().empty(); }));
  EXPECT_LT(fetcher.stop(), 2500ms);
  EXPECT_TRUE(fetcher.seen().empty());
}

TEST(FetchParty, OffWithoutAnAddress) {
  Fetcher fetcher("", {true, ""});
  EXPECT_TRUE(fetcher.ended(1s));
}

}  // namespace
}  // namespace morvelin
