#include "relay/access.h"
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay/client.h"
#include "store/db_faults.h"
#include "support/stamp_signer.h"
#include "support/store_fixture.h"

namespace morvelin {
namespace {

using testing::keyFor;
using testing::nowSeconds;
using testing::record;
using namespace std::chrono_literals;

// A connection without a network: keeps what it is sent.
class FakeClient : public Client {
 public:
  explicit FakeClient(Relay& relay, size_t capacity = kQueueCapacity)
      : Client(relay, newChallenge()), capacity_(capacity) {}

  bool offer(Outgoing message, bool) override {
    std::lock_guard lock(mu_);
    if (sent_.size() >= capacity_) return false;
    sent_.push_back(message.text());
    return true;
  }
  void cancel() override { cancelled = true; }

  Reply handle(const std::string& message) {
    std::promise<Reply> reply;
    Handle(message, [&](Reply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

  std::atomic<bool> cancelled{false};

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
  size_t capacity_;
};

class FakeHosts : public HostDirectory {
 public:
  bool IsHost(std::string_view pubkey) override { return hosts.contains(std::string(pubkey)); }
  Outcome Announced(const Event&) override {
    ++announced;
    return {true, "pending: checking this host"};
  }
  int64_t Listed() override { return 0; }
  std::string URL() override { return ""; }
  std::string Onion() override { return ""; }
  int64_t CopierCap() override { return copierCap; }

  std::set<std::string> hosts;
  int64_t copierCap = 1000;
  int announced = 0;
};

Event joinEvent(const Key& key, int64_t at, std::string content = "{}") {
  return key.SignAt(at, kRecordKind, {{"d", "join/" + key.Pub()}, {"c", "join"}}, content);
}

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() : owner(keyFor(1)), hostKey(keyFor(2)) {
    cfg.DB = dir.path() + "/morvelin.db";
    cfg.Owners = {owner.Pub()};
    cfg.Key = std::make_shared<const Key>(hostKey);
    auto opened = Store::Open(cfg);
    EXPECT_TRUE(opened.ok()) << opened.error();
    store = std::move(*opened);
    relay = std::make_unique<Relay>(cfg, *store);
    relay->SetHosts(&hosts);
  }
  ~RelayTest() override { relay.reset(); }

  std::shared_ptr<FakeClient> connect(size_t capacity = Client::kQueueCapacity) {
    auto client = std::make_shared<FakeClient>(*relay, capacity);
    RelayAccess::Add(*relay, client.get());
    return client;
  }

  testing::TempDir dir;
  Key owner;
  Key hostKey;
  Config cfg;
  std::unique_ptr<Store> store;
  FakeHosts hosts;
  std::unique_ptr<Relay> relay;
  const int64_t now = nowSeconds();
};

TEST(Allowance, BurstThenThirtyPerSecond) {
  // The allowance never needs the relay's store; a client on a relay without
  // one is enough.
  testing::TempDir dir;
  Config cfg;
  cfg.DB = dir.path() + "/db";
  auto store = Store::Open(cfg);
  ASSERT_TRUE(store.ok());
  Relay relay(cfg, **store);
  FakeClient client(relay);
  auto t = std::chrono::steady_clock::now();
  struct Step {
    std::chrono::milliseconds later;
    int allowed;  // of as many as are tried, until one is refused
  };
  for (const Step& step : {Step{0ms, 300}, Step{1000ms, 30}, Step{500ms, 15}, Step{33ms, 0},
                           Step{1ms, 1}, Step{100s, 300}}) {
    t += step.later;
    int allowed = 0;
    while (client.allowEvent(t)) ++allowed;
    EXPECT_EQ(allowed, step.allowed) << "after " << step.later.count() << " ms";
  }
}

TEST_F(RelayTest, AcceptDecidesInOrderWithItsTexts) {
  Event tooLarge = joinEvent(keyFor(10), now, std::string(65537, 'x'));
  tooLarge.Sig = std::string(128, '0');
  Event exactLimit = joinEvent(keyFor(11), now, std::string(65536, 'x'));
  // A record whose copy to another host, wrapped for a 64-character
  // subscription id, is exactly one byte too long for the host to read.
  auto copied = [&](int key, size_t tagLength) {
    const Key k = keyFor(key);
    return k.SignAt(now, kRecordKind,
                    {{"d", "join/" + k.Pub()}, {"c", "join"}, {"t", std::string(tagLength, 'y')}},
                    std::string(65536, 'x'));
  };
  const size_t room = 131072 - std::string(R"(["EVENT","",)").size() - 64 - 1;
  const Event fits = copied(16, room - copied(16, 0).JSON().size());
  const Event tooLong = copied(17, room + 1 - copied(17, 0).JSON().size());
  ASSERT_EQ(fits.JSON().size(), room);
  Event forged = joinEvent(keyFor(12), now);
  forged.Content = "changed";
  Event forgedAndBlocked = keyFor(13).SignAt(now, kRecordKind, {{"d", "party/x"}, {"c", "party"}}, "{}");
  forgedAndBlocked.Content = "changed";
  const Event blocked = keyFor(14).SignAt(now, kRecordKind, {{"d", "party/x"}, {"c", "party"}}, "{}");
  const Key other = keyFor(15);
  const Event announcement =
      other.SignAt(now, kRecordKind, {{"d", "hosts/" + other.Pub()}, {"c", "hosts"}}, "{}");
  const Event ownAnnouncement =
      hostKey.SignAt(now, kRecordKind, {{"d", "hosts/" + hostKey.Pub()}, {"c", "hosts"}}, "{}");

  struct Case {
    const Event& event;
    bool accepted;
    std::string reason;
  } cases[] = {
      {tooLarge, false, "invalid: too large"},
      {exactLimit, true, ""},
      {fits, true, ""},
      {tooLong, false, "invalid: too large"},
      {forged, false, "invalid: bad signature"},
      {forgedAndBlocked, false, "invalid: bad signature"},
      {blocked, false, "blocked: only the party owner signs the party config"},
      {announcement, true, "pending: checking this host"},
      {ownAnnouncement, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay->Accept(c.event), (Outcome{c.accepted, c.reason})) << c.event.D();
  }
  EXPECT_EQ(hosts.announced, 1);
  EXPECT_FALSE(store->Get(other.Pub(), "hosts/" + other.Pub()));
  EXPECT_TRUE(store->Get(hostKey.Pub(), "hosts/" + hostKey.Pub()));
}

TEST_F(RelayTest, OnlyNewCurrentVersionsAreFannedOut) {
  auto client = connect();
  ASSERT_TRUE(client->handle(R"(["REQ","joins",{"#c":["join"]}])").replay);
  const Key member = keyFor(20);
  const Event older = joinEvent(member, now - 10);
  const Event newer = joinEvent(member, now);
  EXPECT_EQ(relay->Accept(newer), Outcome::Accepted());
  EXPECT_EQ(relay->Accept(newer), Outcome::Accepted());
  EXPECT_EQ(relay->Accept(older), Outcome::Accepted());
  EXPECT_EQ(client->sent(), std::vector<std::string>{"[\"EVENT\",\"joins\"," + newer.JSON() + "]"});
  RelayAccess::Remove(*relay, client.get());
}

// A record stored with a signature that doesn't verify can only have been
// written past the intake: offered again it tells whether the intake checked
// the signature of a copy of a stored record.
TEST_F(RelayTest, AStoredRecordIsADuplicateWithoutASignatureCheck) {
  Event stored = joinEvent(keyFor(30), now);
  stored.Sig = std::string(127, '0') + "1";
  stored.ID = stored.ComputeID();
  ASSERT_TRUE(store->Put(stored));
  Event otherSig = stored;
  otherSig.Sig = std::string(127, '0') + "2";
  Event otherContent = stored;
  otherContent.Content = "{\"changed\":1}";
  Event upperCase = stored;
  upperCase.Sig = std::string(127, '0') + "A";
  const Event fresh = joinEvent(keyFor(31), now);
  struct Case {
    const char* name;
    const Event& event;
    Outcome outcome;
    uint64_t duplicates;  // of the two offers, as the intake's metrics count them
  } cases[] = {
      {"the stored record", stored, Outcome::Accepted(), 2},
      {"its id with another signature", otherSig, Outcome::Refused("invalid: bad signature"), 0},
      {"its id over other content", otherContent, Outcome::Refused("invalid: bad signature"), 0},
      {"its signature in other letters", upperCase, Outcome::Refused("invalid: bad signature"), 0},
      {"a new record, then its copy", fresh, Outcome::Accepted(), 1},
      {"that record again", fresh, Outcome::Accepted(), 2},
  };
  auto client = connect();
  ASSERT_TRUE(client->handle(R"(["REQ","joins",{"#c":["join"]}])").replay);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = relay->Metrics().Results(RelayMetrics::Result::Duplicate);
    // Both roads in: one record, and a chunk as a copying host hands them.
    EXPECT_EQ(relay->Accept(c.event), c.outcome);
    std::promise<Outcome> many;
    relay->AcceptManyAsync({c.event}, [&](size_t, Outcome o) { many.set_value(std::move(o)); });
    EXPECT_EQ(many.get_future().get(), c.outcome);
    EXPECT_EQ(relay->Metrics().Results(RelayMetrics::Result::Duplicate) - before, c.duplicates);
  }
  EXPECT_EQ(client->sent(), std::vector<std::string>{"[\"EVENT\",\"joins\"," + fresh.JSON() + "]"});
  RelayAccess::Remove(*relay, client.get());
}

// Copies of one record from several peers arrive together: those checked
// at the same moment share the check, and a copy with another signature
// under the same id is judged on its own.
TEST_F(RelayTest, CopiesArrivingTogetherAreJudgedAlike) {
  std::vector<Event> records, forged;
  for (int i = 0; i < 40; ++i) {
    records.push_back(joinEvent(keyFor(100 + i), now));
    forged.push_back(records.back());
    forged.back().Sig = joinEvent(keyFor(200 + i), now).Sig;
  }
  constexpr int kPeers = 4;
  std::vector<std::vector<Outcome>> outcomes(kPeers + 1);
  std::vector<std::thread> peers;
  for (int p = 0; p <= kPeers; ++p) {
    peers.emplace_back([&, p] {
      for (size_t i = 0; i < records.size(); ++i) {
        outcomes[p].push_back(relay->Accept(p == kPeers ? forged[i] : records[i]));
      }
    });
  }
  for (auto& t : peers) t.join();
  for (size_t i = 0; i < records.size(); ++i) {
    for (int p = 0; p < kPeers; ++p) EXPECT_EQ(outcomes[p][i], Outcome::Accepted()) << i;
    EXPECT_EQ(outcomes[kPeers][i], Outcome::Refused("invalid: bad signature")) << i;
  }
}

TEST_F(RelayTest, GroupCommitJudgesLikeRecordsOneAtATime) {
  // A registration and the approved member's own records, a stamp and its
  // voting key's ballot, arriving together behind a busy writer so that
  // they share a batch: each is judged against the state the earlier ones
  // create, and a ballot before its stamp is refused as it would be alone.
  // Odd rounds go in as one chunk, whose signatures are checked in parts,
  // with one forged record among them.
  const testing::StampSigner signer(owner, "2027Q1", "grid-2027Q1-north");
  ASSERT_EQ(relay->Accept(signer.keyRecord(now - 100)), Outcome::Accepted());
  for (int round = 0; round < 6; ++round) {
    std::vector<Event> events;
    std::vector<Outcome> want;
    const auto add = [&](Event e, Outcome o) {
      events.push_back(std::move(e));
      want.push_back(std::move(o));
    };
    for (int i = 0; i < 80; ++i) add(joinEvent(keyFor(3000 + round * 100 + i), now), Outcome::Accepted());
    const Key member = keyFor(4000 + round), voter = keyFor(5000 + round), late = keyFor(6000 + round);
    add(testing::record(owner, "reg/" + member.Pub(), now - 10, R"({"ok":true})"), Outcome::Accepted());
    add(testing::record(member, "members/" + member.Pub(), now - 5), Outcome::Accepted());
    add(testing::record(member, "chain/" + std::to_string(round), now - 5), Outcome::Accepted());
    add(testing::record(late, "ballots/" + late.Pub() + "_1", now - 5),
        Outcome::Refused("blocked: this voting key has no stamp yet"));
    add(signer.stamp(voter, now - 5), Outcome::Accepted());
    add(testing::record(voter, "ballots/" + voter.Pub() + "_1", now - 5), Outcome::Accepted());
    add(signer.stamp(late, now - 5), Outcome::Accepted());
    std::vector<std::promise<Outcome>> answers(events.size());
    if (round % 2 == 0) {
      for (size_t i = 0; i < events.size(); ++i) {
        relay->AcceptAsync(events[i], [&answers, i](Outcome o) { answers[i].set_value(std::move(o)); });
      }
    } else {
      events[17].Sig[5] = events[17].Sig[5] == '0' ? '1' : '0';
      want[17] = Outcome::Refused("invalid: bad signature");
      relay->AcceptManyAsync(events, [&answers](size_t i, Outcome o) { answers[i].set_value(std::move(o)); });
    }
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(answers[i].get_future().get(), want[i]) << round << " " << events[i].D();
    }
    EXPECT_TRUE(store->Get(member.Pub(), "chain/" + std::to_string(round)));
  }
}

TEST_F(RelayTest, RegistrationsShareACommitUntilTheyCouldFillTheParty) {
  // Cap 10: the first ten approvals of one batch go in one commit; the
  // eleventh waits for it and finds the party full, as it would alone, and
  // is kept aside. A revocation makes room for the oldest approval waiting,
  // not for the approval after it; approving a member of a full party
  // again is no new member.
  ASSERT_EQ(relay->Accept(record(owner, "party/config", now - 100, R"({"memberCap":10})")),
            Outcome::Accepted());
  const std::string approve = R"({"ok":true})", revoke = R"({"ok":false})";
  const std::string full = "blocked: the party is full for now (10 members)";
  std::vector<Event> events;
  std::vector<Outcome> want;
  const auto add = [&](const Key& named, const std::string& content, Outcome o) {
    events.push_back(record(owner, "reg/" + named.Pub(), now - 50 + static_cast<int64_t>(events.size()),
                            content));
    want.push_back(std::move(o));
  };
  for (int i = 0; i < 10; ++i) add(keyFor(7000 + i), approve, Outcome::Accepted());
  add(keyFor(7010), approve, Outcome::Refused(full));
  add(keyFor(7011), approve, Outcome::Refused(full));
  add(keyFor(7001), revoke, Outcome::Accepted());
  add(keyFor(7012), approve, Outcome::Refused(full));
  const auto commits = [&] {
    uint64_t n = 0;
    for (size_t i = 0; i <= relay->Metrics().CommitSeconds().Bounds().size(); ++i) {
      n += relay->Metrics().CommitSeconds().Bucket(i);
    }
    return n;
  };
  const uint64_t commitsBefore = commits();
  std::vector<std::promise<Outcome>> answers(events.size());
  relay->AcceptManyAsync(events, [&answers](size_t i, Outcome o) { answers[i].set_value(std::move(o)); });
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(answers[i].get_future().get(), want[i]) << i;
  }
  // One for the first ten and one for each registration judged at the cap
  // after a stored one.
  EXPECT_LE(commits() - commitsBefore, 5u);
  EXPECT_EQ(store->MemberCount(), 11);  // ten members and the owner
  EXPECT_TRUE(store->IsMember(keyFor(7010).Pub())) << "the oldest approval waiting";
  EXPECT_EQ(store->SetAside(), 2);
}

TEST_F(RelayTest, ACopyOfAQueuedRecordIsAnsweredWithIt) {
  // Two peers hand over the same records while the writer is held up: the
  // second one's copies wait for the first one's and get their answers,
  // stored records are fanned out once, and a record after a copy is
  // judged after the record it copies, as it would be alone. A copy under
  // the same id and signature over other content is no copy: it is checked
  // on its own, and refused.
  const testing::StampSigner signer(owner, "2027Q1", "grid-2027Q1-north");
  ASSERT_EQ(relay->Accept(signer.keyRecord(now - 100)), Outcome::Accepted());
  const Key voter = keyFor(8000), unstamped = keyFor(8001);
  const Event stamp = signer.stamp(voter, now - 5);
  const Event ballot = record(voter, "ballots/" + voter.Pub() + "_1", now - 4);
  const Event early = record(unstamped, "ballots/" + unstamped.Pub() + "_1", now - 4);
  const Outcome noStamp = Outcome::Refused("blocked: this voting key has no stamp yet");
  const Outcome forgery = Outcome::Refused("invalid: bad signature");
  Event forgedStamp = stamp, forgedEarly = early;
  forgedStamp.Content = forgedEarly.Content = R"({"ask":"FORGED"})";
  auto client = connect();
  client->handle(R"(["REQ","all",{}])");
  sqlite3* rival = nullptr;
  sqlite3_open(cfg.DB.c_str(), &rival);
  sqlite3_exec(rival, "begin immediate", nullptr, nullptr, nullptr);
  std::vector<std::promise<Outcome>> first(2), second(5);
  relay->AcceptManyAsync({stamp, early}, [&](size_t i, Outcome o) { first[i].set_value(std::move(o)); });
  std::this_thread::sleep_for(100ms);  // the writer now waits for the rival's lock
  const uint64_t duplicates = relay->Metrics().Results(RelayMetrics::Result::Duplicate);
  relay->AcceptManyAsync({forgedStamp, forgedEarly, stamp, early, ballot},
                         [&](size_t i, Outcome o) { second[i].set_value(std::move(o)); });
  sqlite3_exec(rival, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(rival);
  EXPECT_EQ(first[0].get_future().get(), Outcome::Accepted());
  EXPECT_EQ(first[1].get_future().get(), noStamp);
  EXPECT_EQ(second[0].get_future().get(), forgery);
  EXPECT_EQ(second[1].get_future().get(), forgery);
  EXPECT_EQ(second[2].get_future().get(), Outcome::Accepted());
  EXPECT_EQ(second[3].get_future().get(), noStamp);
  EXPECT_EQ(second[4].get_future().get(), Outcome::Accepted());
  EXPECT_EQ(relay->Metrics().Results(RelayMetrics::Result::Duplicate) - duplicates, 1u);
  EXPECT_EQ(client->sent(), (std::vector<std::string>{"[\"EVENT\",\"all\"," + stamp.JSON() + "]",
                                                      "[\"EVENT\",\"all\"," + ballot.JSON() + "]"}));
  RelayAccess::Remove(*relay, client.get());
}

// A write the database refuses is answered as refused, so that the sender
// offers it again, and nothing is fanned out.
TEST_F(RelayTest, FailedWritesAreRefusedForALaterTry) {
  struct Case {
    const char* name;
    std::function<void()> fault, mend;
  };
  sqlite3* rival = nullptr;
  const Case cases[] = {
      {"locked",
       [&] {
         testing::execEverywhere(*store, "pragma busy_timeout=50");
         sqlite3_open(cfg.DB.c_str(), &rival);
         sqlite3_exec(rival, "begin immediate", nullptr, nullptr, nullptr);
       },
       [&] {
         sqlite3_exec(rival, "rollback", nullptr, nullptr, nullptr);
         sqlite3_close(rival);
       }},
      {"full", [&] { testing::fillDisk(*store, 0); }, [&] { testing::emptyDisk(*store); }},
  };
  auto client = connect();
  client->handle(R"(["REQ","all",{}])");
  int k = 0;
  for (const Case& c : cases) {
    const Event record = joinEvent(keyFor(60 + k++), now, std::string(8000, 'x'));
    c.fault();
    EXPECT_EQ(relay->Accept(record),
              Outcome::Refused("error: couldn't save the record; try again later"))
        << c.name;
    EXPECT_TRUE(client->sent().empty()) << c.name;
    c.mend();
    EXPECT_EQ(relay->Accept(record), Outcome::Accepted()) << c.name;
    EXPECT_EQ(client->sent().size(), 1u) << c.name;
    client->clear();
  }
  RelayAccess::Remove(*relay, client.get());
}

TEST_F(RelayTest, ConcurrentRecordsAreCommittedTogetherAndEachAnswered) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        accepted += relay->Accept(joinEvent(keyFor(1000 + t * kEach + i), now)).accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, kThreads * kEach);
  EXPECT_EQ(store->Count("join"), kThreads * kEach);
}

TEST_F(RelayTest, OnlineCountsMembersNowAndForTenMinutes) {
  const Key member = keyFor(30), host = keyFor(31), stranger = keyFor(32);
  hosts.hosts = {host.Pub()};
  ASSERT_EQ(relay->Accept(record(owner, "reg/" + member.Pub(), now - 10, R"({"ok":true})")),
            Outcome::Accepted());
  auto authenticate = [&](FakeClient& client, const Key& key) {
    const Event auth = key.Sign(22242, {{"relay", "ws://x"}, {"challenge", client.challenge()}}, "");
    const Reply reply = client.handle("[\"AUTH\"," + auth.JSON() + "]");
    ASSERT_EQ(reply.messages, std::vector<std::string>{okMessage(auth.ID, true, "")});
  };
  auto a = connect(), b = connect(), h = connect(), own = connect(), anonymous = connect(),
       other = connect();
  authenticate(*a, member);
  authenticate(*b, member);
  authenticate(*h, host);
  authenticate(*own, hostKey);
  authenticate(*other, stranger);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(relay->OnlineAt(t0), 2) << "two apps of one member, a stranger, a host and this host";
  EXPECT_TRUE(h->isPeer());
  EXPECT_FALSE(a->isPeer());
  EXPECT_EQ(relay->PeersIn(), 1);

  for (auto* c : {a.get(), b.get(), h.get(), own.get(), anonymous.get(), other.get()}) {
    RelayAccess::Remove(*relay, c);
  }
  EXPECT_EQ(relay->OnlineAt(t0 + 500ms), 2) << "counted once a second";
  EXPECT_EQ(relay->OnlineAt(t0 + 599s), 1) << "only members are remembered";
  EXPECT_EQ(relay->OnlineAt(t0 + 601s), 0);
  EXPECT_EQ(relay->OnlineAt(t0), 0) << "the expired entry is gone";
}

TEST_F(RelayTest, AuthNeedsThisConnectionsChallengeAndAFreshTime) {
  auto client = connect(), other = connect();
  const Key key = keyFor(40);
  auto auth = [&](std::string_view challenge, int64_t at, int64_t kind = 22242) {
    return key.SignAt(at, kind, {{"challenge", std::string(challenge)}}, "");
  };
  struct Case {
    Event event;
    bool ok;
  } cases[] = {
      {auth(client->challenge(), now - 590), true},
      {auth(client->challenge(), now + 590), true},
      {auth(client->challenge(), now - 610), false},
      {auth(other->challenge(), now), false},
      {auth(client->challenge(), now, 1), false},
  };
  for (const Case& c : cases) {
    const Reply reply = client->handle("[\"AUTH\"," + c.event.JSON() + "]");
    EXPECT_EQ(reply.messages, std::vector<std::string>{okMessage(
                                  c.event.ID, c.ok, c.ok ? "" : "auth-required: bad AUTH event")});
  }
  EXPECT_EQ(client->PK(), key.Pub()) << "a failed AUTH keeps the earlier key";
  EXPECT_EQ(client->handle(R"(["AUTH",17])").messages,
            std::vector<std::string>{okMessage("", false, "auth-required: bad AUTH event")});
  EXPECT_TRUE(relay->OwnChallenge(other->challenge()));
  RelayAccess::Remove(*relay, other.get());
  EXPECT_FALSE(relay->OwnChallenge(other->challenge()));
}

TEST_F(RelayTest, MessageHandlerAnswers) {
  auto client = connect();
  const std::string notNostr = noticeMessage("invalid: not a Nostr message");
  struct Case {
    std::string message;
    std::vector<std::string> replies;
  } cases[] = {
      {"", {notNostr}},
      {"{}", {notNostr}},
      {R"(["REQ"])", {notNostr}},
      {std::string(40, '[') + std::string(40, ']'), {notNostr}},
      {R"(["EVENT",[]])", {noticeMessage("invalid: bad event")}},
      {R"(["EVENT",{"kind":"1"}])", {noticeMessage("invalid: bad event")}},
      {R"(["event",{}])", {}},
      {R"(["PING",{}])", {}},
      {R"([3,{}])", {}},
      {R"(["CLOSE","never"])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(client->handle(c.message).messages, c.replies) << c.message;
}

// Apps cut strings between the halves of a surrogate pair and carry their
// own deep data in members the host ignores; neither may cost the record.
TEST_F(RelayTest, EventsAreReadLeniently) {
  auto client = connect();
  const std::string cut = "\xEF\xBF\xBD";
  const auto deep = [](int depth) {
    return ",\"app\":" + std::string(depth, '[') + std::string(depth, ']');
  };
  struct Case {
    int key;
    std::string tagEscaped;  // how the tag value holding U+FFFD is written
    std::string extra;       // added after the last member
    bool read;
  } cases[] = {
      {50, R"(cut \ud83d)", "", true},
      {51, R"(cut \udc00)", "", true},
      {52, R"(cut \ufffd)", deep(60), true},
      {53, R"(cut \ufffd)", deep(70), false},
  };
  for (const Case& c : cases) {
    const Event ev = keyFor(c.key).SignAt(
        now, kRecordKind, {{"d", "join/" + keyFor(c.key).Pub()}, {"c", "join"}, {"t", "cut " + cut}}, "{}");
    std::string json = ev.JSON();
    json.replace(json.find("cut " + cut), 4 + cut.size(), c.tagEscaped);
    json.insert(json.size() - 1, c.extra);
    const std::string answer = c.read ? okMessage(ev.ID, true, "") : noticeMessage("invalid: not a Nostr message");
    EXPECT_EQ(client->handle("[\"EVENT\"," + json + "]").messages, std::vector<std::string>{answer})
        << c.tagEscaped << c.extra.size();
  }
}

TEST_F(RelayTest, SubscriptionLimitAndPeerMarking) {
  auto client = connect();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(client->handle(R"(["REQ","s)" + std::to_string(i) + R"(",{}])").replay);
  }
  const Reply refused = client->handle(R"(["REQ","s64",{}])");
  EXPECT_FALSE(refused.replay);
  EXPECT_EQ(refused.messages,
            std::vector<std::string>{closedMessage("s64", "error: too many subscriptions")});
  EXPECT_TRUE(client->handle(R"(["REQ","s7",{"kinds":[1]},"junk",{"kinds":"x"}])").replay->filters.size() == 1);
  EXPECT_EQ(relay->StatRequests(), 65);

  EXPECT_TRUE(client->handle(R"(["CLOSE","s0"])").messages.empty());
  const Reply noId = client->handle(R"(["REQ",{},{}])");
  ASSERT_TRUE(noId.replay);
  EXPECT_EQ(noId.replay->id, "");
  client->handle(R"(["CLOSE",""])");
  ASSERT_TRUE(client->handle(R"(["REQ","syn",{}])").replay);
  EXPECT_FALSE(client->isPeer()) << "shorter than four characters";
  client->handle(R"(["CLOSE","s1"])");
  ASSERT_TRUE(client->handle(R"(["REQ","sync-trust",{}])").replay);
  EXPECT_TRUE(client->isPeer());
}

// A host copied by as many hosts as it takes refuses one live copier more,
// and only that: its stored records, other subscriptions and a copier
// renewing its own live copy are served, and a place freed by a CLOSE or a
// closed connection is taken again.
TEST_F(RelayTest, OneLiveCopierTooManyIsRateLimited) {
  hosts.copierCap = 2;
  const std::string live = R"(["REQ","sync-live",{"kinds":[30078],"limit":0}])";
  auto a = connect(), b = connect(), c = connect();
  ASSERT_TRUE(a->handle(live).replay);
  ASSERT_TRUE(b->handle(live).replay);
  EXPECT_EQ(relay->Copiers(), 2);

  const Reply refused = c->handle(live);
  EXPECT_FALSE(refused.replay);
  EXPECT_EQ(refused.messages, std::vector<std::string>{closedMessage("sync-live", kCopiersFull)});
  EXPECT_TRUE(std::string(kCopiersFull).starts_with("rate-limited: "));
  EXPECT_TRUE(c->handle(R"(["REQ","sync",{"kinds":[30078],"since":0}])").replay);
  EXPECT_TRUE(a->handle(live).replay) << "a copier renewing its own live copy";
  EXPECT_EQ(relay->Copiers(), 2);

  a->handle(R"(["CLOSE","sync-live"])");
  EXPECT_EQ(relay->Copiers(), 1);
  ASSERT_TRUE(c->handle(live).replay);
  EXPECT_FALSE(a->handle(live).replay);
  RelayAccess::Remove(*relay, b.get());
  EXPECT_EQ(relay->Copiers(), 1);
  EXPECT_TRUE(a->handle(live).replay);
  EXPECT_EQ(relay->Copiers(), 2);
}

// A REQ within the connection's filter budget opens its subscription; one
// beyond it is answered CLOSED, closing that id, while the connection's other
// subscriptions stay.
TEST_F(RelayTest, FilterBudgetPerConnection) {
  auto req = [](const std::string& id, size_t filters, size_t valuesEach, size_t valueBytes = 4) {
    std::string out = "[\"REQ\",\"" + id + "\"";
    for (size_t f = 0; f < filters; ++f) {
      out += ",{\"authors\":[";
      for (size_t v = 0; v < valuesEach; ++v) {
        out += (v ? ",\"" : "\"") + std::string(valueBytes, 'a') + "\"";
      }
      out += "]}";
    }
    return out + "]";
  };
  const std::string tooMany = "error: too many filters";
  struct Step {
    std::string message;
    std::string closed;  // empty: accepted
  } steps[] = {
      {req("keep", 1, 1), ""},
      {req("wide", 64, 1), ""},
      {req("wider", 65, 1), tooMany},
      {req("big", 64, 150), ""},  // 9600 values, 9665 in all
      {req("more", 1, 400), tooMany},
      {req("big", 1, 1), ""},  // replacing frees its values
      {req("more", 1, 400), ""},
      {req("long", 1, 2, 600000), tooMany},  // over a MiB of text
      {req("more", 65, 1), tooMany},         // and "more" is closed
      {R"(["REQ","more",{}])", ""},
  };
  auto client = connect();
  std::map<std::string, std::shared_ptr<Subscription>> open;
  for (const Step& step : steps) {
    const Reply reply = client->handle(step.message);
    const std::string id = step.message.substr(8, step.message.find('"', 8) - 8);
    if (auto it = open.find(id); it != open.end()) {
      EXPECT_FALSE(it->second->open) << id << ": replaced or refused, so closed";
      open.erase(it);
    }
    if (step.closed.empty()) {
      ASSERT_TRUE(reply.replay) << id;
      EXPECT_TRUE(reply.messages.empty());
      open[id] = reply.replay;
    } else {
      EXPECT_FALSE(reply.replay) << id;
      EXPECT_EQ(reply.messages, std::vector<std::string>{closedMessage(id, step.closed)});
    }
  }
  for (const auto& [id, sub] : open) EXPECT_TRUE(sub->open) << id;
  client->handle(R"(["CLOSE","keep"])");
  EXPECT_FALSE(open["keep"]->open);
  RelayAccess::Remove(*relay, client.get());
  EXPECT_FALSE(open["more"]->open) << "a connection's end closes its subscriptions";
}

// Fan-out looks only at the filters indexed under one of a record's values;
// every shape of filter must still be reached, and only when it matches.
TEST_F(RelayTest, FanOutReachesEveryShapeOfFilter) {
  const Key member = keyFor(70);
  const Event join = joinEvent(member, now);
  const std::string d = "join/" + member.Pub();
  struct Case {
    std::string filter;
    bool sent;
  } cases[] = {
      {R"({"ids":[")" + join.ID + R"("]})", true},
      {R"({"ids":["00"]})", false},
      {R"({"#d":[")" + d + R"("],"authors":["00"]})", false},
      {R"({"#d":["x",")" + d + R"("],"authors":[")" + member.Pub() + R"("]})", true},
      {R"({"authors":[")" + member.Pub() + R"("]})", true},
      {R"({"#c":["join"],"since":)" + std::to_string(now + 1) + "}", false},
      {R"({"#c":["join"],"until":)" + std::to_string(now) + "}", true},
      {R"({"kinds":[1,30078]})", true},
      {R"({"kinds":[1]})", false},
      {R"({})", true},
      {R"({"limit":1})", true},
  };
  std::vector<std::shared_ptr<FakeClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()->handle(R"(["REQ","s",{"ids":["00"]},)" + c.filter + "]").replay)
        << c.filter;
  }
  relay->Broadcast(join);
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->sent().size(), cases[i].sent ? 1u : 0u) << cases[i].filter;
    RelayAccess::Remove(*relay, clients[i].get());
  }
  relay->Broadcast(joinEvent(member, now + 1));
  for (auto& client : clients) EXPECT_LE(client->sent().size(), 1u) << "gone from the index";
}

TEST_F(RelayTest, PushSendsOncePerSubscriptionAndCutsAFullQueue) {
  auto client = connect(2);
  client->handle(R"(["REQ","a",{"#c":["join"]},{"kinds":[30078]}])");
  client->handle(R"(["REQ","b",{"#c":["other"]}])");
  relay->Broadcast(joinEvent(keyFor(50), now));
  EXPECT_EQ(client->sent().size(), 1u);
  EXPECT_FALSE(client->cancelled);
  relay->Broadcast(joinEvent(keyFor(51), now));
  relay->Broadcast(joinEvent(keyFor(52), now));
  EXPECT_TRUE(client->cancelled);
  RelayAccess::Remove(*relay, client.get());
}

// A replay whose read fails is incomplete, not finished: it says so and
// sends nothing more (the connection answers CLOSED instead of EOSE).
TEST_F(RelayTest, AReplayWhoseReadFailsReportsIt) {
  store->PutBatch(std::vector<Event>{joinEvent(keyFor(2500), now)});
  auto client = connect();
  Replay replay(client->handle(R"(["REQ","r",{"#c":["join"]},{"kinds":[30078]}])").replay);
  testing::onEveryConnection(*store, [](sqlite3* db) {
    sqlite3_set_authorizer(
        db,
        [](void*, int action, const char* table, const char*, const char*, const char*) {
          return action == SQLITE_READ && table && std::string_view(table) == "ev" ? SQLITE_DENY
                                                                                   : SQLITE_OK;
        },
        nullptr);
  });
  FramedMessages out;
  EXPECT_FALSE(replay.next(*store, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(replay.failure());
  EXPECT_FALSE(replay.next(*store, out)) << "the second filter is not tried";
  testing::onEveryConnection(*store, [](sqlite3* db) { sqlite3_set_authorizer(db, nullptr, nullptr); });
}

// Replays read the store in slices; the walk must neither repeat nor skip a
// row at a slice's edge, even when every row has the same created_at.
TEST_F(RelayTest, ReplayResumesExactlyAfterEachSlice) {
  constexpr int kRecords = 1100;
  std::vector<Event> events;
  for (int i = 0; i < kRecords; ++i) events.push_back(joinEvent(keyFor(2000 + i), now));
  store->PutBatch(events);

  auto collect = [&](const std::string& req) {
    auto client = connect();
    Replay replay(client->handle(req).replay);
    FramedMessages slices;
    while (replay.next(*store, slices)) {
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < slices.size(); ++i) out.emplace_back(slices.message(i));
    return out;
  };
  const auto all = collect(R"(["REQ","r",{"#c":["join"]}])");
  ASSERT_EQ(all.size(), static_cast<size_t>(kRecords));
  std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());

  const auto limited = collect(R"(["REQ","r",{"#c":["join"],"limit":1050}])");
  ASSERT_EQ(limited.size(), 1050u);
  EXPECT_TRUE(std::equal(limited.begin(), limited.end(), all.begin())) << "same order as unlimited";

  EXPECT_TRUE(collect(R"(["REQ","r",{"#c":["join"],"limit":0}])").empty());
  // Two filters over the same rows: each record once.
  const auto twice =
      collect(R"(["REQ","r",{"#c":["join"],"limit":700},{"#c":["join"],"limit":900}])");
  EXPECT_EQ(std::set<std::string>(twice.begin(), twice.end()).size(), twice.size());
  EXPECT_EQ(twice.size(), 900u);

  // Large records end a slice by its size; the walk goes on where it ended
  // and then to the next filter.
  std::vector<Event> large;
  for (int i = 0; i < 40; ++i) {
    large.push_back(testing::record(keyFor(2000 + i), "members/" + keyFor(2000 + i).Pub(), now,
                                    R"({"pad":")" + std::string(30000, 'x') + R"("})"));
  }
  store->PutBatch(large);
  auto client = connect();
  Replay replay(client->handle(R"(["REQ","r",{"#c":["members"]},{"#c":["join"],"limit":3}])").replay);
  std::vector<std::string> members, joins;
  for (;;) {
    FramedMessages slice;
    if (!replay.next(*store, slice)) break;
    for (size_t i = 0; i < slice.size(); ++i) {
      const std::string message(slice.message(i));
      (message.find("\"members\"") != std::string::npos ? members : joins).push_back(message);
    }
    EXPECT_LT(slice.bytes(), Replay::kSliceBytes + 31000);
  }
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), 40u);
  EXPECT_EQ(members.size(), 40u);
  EXPECT_EQ(joins.size(), 3u);
}

}  // namespace
}  // namespace morvelin
