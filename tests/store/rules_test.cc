// The write rules and the party trust state they read.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <thread>

#include "store/store.h"
#include "support/store_fixture.h"
#include "base/text.h"

namespace morvelin {
namespace {

using testing::keyFor;
using testing::record;
using testing::StoreFixture;

// Owner O; registrar R, named in upper case by the party configuration;
// member M, approved by O; stranger S; voting key V with a stored stamp.
// The member cap is 1, so the party is full.
class RulesTest : public StoreFixture {
 protected:
  RulesTest() : R(keyFor(10)), M(keyFor(11)), S(keyFor(12)), V(keyFor(13)) {
    const std::string config = R"({"registrars":[")" + upper(R.Pub()) + R"("],"memberCap":1})";
    EXPECT_TRUE(store->Put(record(owner, "party/config", now - 100, config)));
    EXPECT_TRUE(store->Put(record(owner, "reg/" + M.Pub(), now - 100, R"({"ok":true})")));
    EXPECT_TRUE(store->Put(record(V, "stamps/" + V.Pub(), now - 100)));
  }

  static std::string upper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  }

  Key R, M, S, V;
};

using TrustTest = StoreFixture;

TEST_F(RulesTest, WriteErrorTable) {
  const Key& O = owner;
  const std::string o = O.Pub(), r = R.Pub(), m = M.Pub(), s = S.Pub(), v = V.Pub();
  const std::string m16 = m.substr(0, 16);
  const std::string approve = R"({"ok":true})", revoke = R"({"ok":false})";
  auto tagged = [&](const Key& k, TagList tags, int64_t at = 0, int64_t kind = kRecordKind) {
    return k.SignAt(at ? at : now, kind, std::move(tags), "{}");
  };
  const std::string notApproved = "blocked: your key hasn't been approved by a registrar yet";
  const std::string badStamp =
      "blocked: this voting stamp doesn't check out (or its registrar's key hasn't arrived yet)";
  struct Case {
    const char* what;
    Event record;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Tests before the roles.
      {"kind 1", tagged(M, {{"d", "chain/1"}, {"c", "chain"}}, 0, 1),
       "blocked: this host only stores Morvelin Party records"},
      {"no d", tagged(M, {{"c", "chain"}}), "invalid: missing or mismatched d/c tags"},
      {"no c", tagged(M, {{"d", "chain/1"}}), "invalid: missing or mismatched d/c tags"},
      {"d of another category", tagged(M, {{"d", "item/1"}, {"c", "items"}}),
       "invalid: missing or mismatched d/c tags"},
      {"d is exactly the category", record(M, "items/", now),
       "blocked: only its author can write a proposal"},
      {"p tag 2", record(M, "chain/1", now, "{}", {{"p", "2"}}),
       "blocked: made for version 2 of the protocol (this host runs version 1)"},
      {"p tag 1", record(M, "chain/1", now, "{}", {{"p", "1"}}), ""},
      {"empty p tag", record(M, "chain/1", now, "{}", {{"p", ""}}), ""},
      {"only the first p tag", record(M, "chain/1", now, "{}", {{"p", "1"}, {"p", "2"}}), ""},
      {"600 s ahead", record(M, "chain/1", now + 600), ""},
      {"too far ahead", record(M, "chain/1", now + 660), "invalid: created_at is in the future"},
      {"ballot before the record start", record(V, "ballots/" + v + "_1", recordStart - 1),
       "blocked: made before the record starts"},
      {"stamp before the record start", record(V, "stamps/" + v, recordStart - 1), badStamp},
      {"registration before the record start", record(O, "reg/" + s, recordStart - 1, revoke), ""},
      // reg
      {"reg by a stranger", record(S, "reg/" + s, now, approve),
       "blocked: only registrars approve members"},
      {"reg by a member", record(M, "reg/" + s, now, approve),
       "blocked: only registrars approve members"},
      // The cap is judged once written (below).
      {"approval when full", record(R, "reg/" + s, now, approve), ""},
      {"approval of a member when full", record(R, "reg/" + m, now, approve), ""},
      {"revocation when full", record(R, "reg/" + s, now, revoke), ""},
      {"unreadable registration", record(R, "reg/" + s, now, "{not json"), ""},
      // Categories that any key may write, each under its own name.
      {"own join request", record(S, "join/" + s, now), ""},
      {"another's join request", record(S, "join/" + m, now),
       "blocked: a join request must be your own"},
      {"own announcement", record(S, "hosts/" + s, now), ""},
      {"another's announcement", record(S, "hosts/" + m, now),
       "blocked: a host can only announce itself"},
      {"party by the owner", record(O, "party/config", now), ""},
      {"party by a registrar", record(R, "party/config", now),
       "blocked: only the party owner signs the party config"},
      {"another's stamp", record(S, "stamps/" + v, now),
       "blocked: a voting key can only publish its own stamp"},
      {"a stamp that doesn't verify", record(S, "stamps/" + s, now), badStamp},
      {"ballot of a stamped key", record(V, "ballots/" + v + "_1", now), ""},
      {"ballot without _", record(V, "ballots/" + v, now),
       "blocked: a ballot must be signed by its own voting key"},
      {"ballot under another key", record(S, "ballots/" + v + "_1", now),
       "blocked: a ballot must be signed by its own voting key"},
      {"ballot without a stamp", record(S, "ballots/" + s + "_1", now),
       "blocked: this voting key has no stamp yet"},
      {"stampok by a registrar", record(R, "stampok/x", now), ""},
      {"stampok by the owner", record(O, "stampok/x", now), ""},
      {"stampok by a member", record(M, "stampok/x", now),
       "blocked: only registrars stamp voting keys"},
      {"own stamping key", record(R, "stampkeys/" + r + "_2027Q1", now), ""},
      {"owner's stamping key", record(O, "stampkeys/" + o + "_2027Q1", now), ""},
      {"another's stamping key", record(R, "stampkeys/" + o + "_2027Q1", now),
       "blocked: only a registrar publishes its own stamping key"},
      {"member's stamping key", record(M, "stampkeys/" + m + "_2027Q1", now),
       "blocked: only a registrar publishes its own stamping key"},
      // Approved keys only.
      {"members by a stranger", record(S, "members/" + s, now), notApproved},
      {"config by a stranger", record(S, "config/x", now), notApproved},
      {"unknown category by a stranger", record(S, "foo/x", now), notApproved},
      {"config by a member", record(M, "config/x", now),
       "blocked: the vote rules are fixed in the programs, not settings"},
      {"members under another key", record(M, "members/" + o, now),
       "blocked: you can only write your own record"},
      {"turnout under another key", record(M, "turnout/" + o, now),
       "blocked: you can only write your own record"},
      {"own members record", record(M, "members/" + m, now), ""},
      {"own turnout by a registrar", record(R, "turnout/" + r, now), ""},
      {"own proposal", record(M, "items/" + m16 + "-x", now), ""},
      {"own meeting", record(M, "meetings/" + m16 + "-x", now), ""},
      {"another's proposal", record(O, "items/" + m16 + "-x", now),
       "blocked: only its author can write a proposal"},
      {"own stamp request", record(M, "stampreq/" + m + "_1", now), ""},
      {"another's stamp request", record(M, "stampreq/" + o + "_1", now),
       "blocked: you can only ask for your own stamp"},
      {"ends", record(M, "ends/x", now), ""},
      {"chain", record(M, "chain/x", now), ""},
      {"chainlock", record(O, "chainlock/x", now), ""},
      {"unknown category", record(M, "foo/x", now), "blocked: this host doesn't store foo records"},
      {"categories are case-sensitive", record(M, "Members/" + m, now),
       "blocked: this host doesn't store Members records"},
  };
  for (const Case& c : cases) EXPECT_EQ(store->WriteError(c.record), c.want) << c.what;

  // An approval past the cap is kept aside, refused as the rules say, so
  // that every host holding it ranks its key alike.
  for (const Key* by : {static_cast<const Key*>(&R), &O}) {
    const Store::BatchResult full = store->PutBatch(std::vector{record(*by, "reg/" + s, now, approve)});
    EXPECT_EQ(full.records, std::vector{Store::PutResult::SetAside});
    EXPECT_EQ(full.reasons, std::vector<std::string>{"blocked: the party is full for now (1 members)"});
  }
  EXPECT_EQ(store->SetAside(), 2);
  EXPECT_EQ(store->MemberCount(), 2);
}

// The rule remembers stamps it found; a deleted stamp must stop ballots at once.
TEST_F(RulesTest, BallotsStopOnceTheirStampIsDeleted) {
  const Event ballot = record(V, "ballots/" + V.Pub() + "_1", now);
  const std::string stamp = "stamps/" + V.Pub();
  EXPECT_EQ(store->WriteError(ballot), "");
  store->Delete(V.Pub(), stamp);
  EXPECT_EQ(store->WriteError(ballot), "blocked: this voting key has no stamp yet");
  ASSERT_TRUE(store->Put(record(V, stamp, now - 50)));
  EXPECT_EQ(store->WriteError(ballot), "");
}

TEST_F(TrustTest, TrustDefaultsWithoutPartyConfig) {
  EXPECT_EQ(store->HostCap(), 10000);
  EXPECT_TRUE(store->Seeds().empty());
  EXPECT_EQ(store->MemberCount(), 1) << "the owner";
  Key someone = keyFor(20);
  EXPECT_EQ(store->WriteError(record(someone, "reg/" + someone.Pub(), now, R"({"ok":true})")),
            "blocked: only registrars approve members");
}

TEST_F(TrustTest, PartyConfigReading) {
  struct Case {
    const char* content;
    int64_t hostCap;
    size_t seeds;
  };
  const std::vector<Case> cases = {
      {R"({"hostCap":250,"hosts":[{"url":"wss://a"}]})", 250, 1},
      {R"({"hostCap":0})", 10000, 0},
      {R"({"hostCap":-5})", 10000, 0},
      {R"({"HOSTCAP":7})", 7, 0},
      {R"({"hostCap":"7","hosts":[{"url":"wss://a"}]})", 10000, 0},
      {R"({"hostCap":7,"hosts":[{"url":5}]})", 10000, 0},
      {R"({"hostCap":7.5})", 10000, 0},
      {"not json", 10000, 0},
  };
  int64_t at = now - 1000;
  for (const Case& c : cases) {
    ASSERT_TRUE(store->Put(record(owner, "party/config", ++at, c.content))) << c.content;
    EXPECT_EQ(store->HostCap(), c.hostCap) << c.content;
    EXPECT_EQ(store->Seeds().size(), c.seeds) << c.content;
  }
}

TEST_F(TrustTest, SeedsKeepOrderAndDuplicates) {
  ASSERT_TRUE(store->Put(record(owner, "party/config", now,
                                R"({"hosts":[)"
                                R"({"url":"wss://B.example/","pubkey":"ABCD","name":"Bee"},)"
                                R"({"URL":"wss://a.example","pubkey":"ef"},)"
                                R"({"url":"wss://B.example/","pubkey":"abcd","name":"Bee"}]})")));
  auto seeds = store->Seeds();
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0].url, "wss://B.example/");
  EXPECT_EQ(seeds[0].pubkey, "abcd");
  EXPECT_EQ(seeds[0].name, "Bee");
  EXPECT_EQ(seeds[1].url, "wss://a.example");
  EXPECT_EQ(seeds[1].name, "");
  EXPECT_EQ(seeds[2].pubkey, "abcd");
}

TEST_F(TrustTest, NewestConfigOfAnyOwnerCounts) {
  Key second = keyFor(21), stranger = keyFor(22);
  cfg.Owners.insert(second.Pub());
  reopen();
  ASSERT_TRUE(store->Put(record(owner, "party/config", now - 10, R"({"hostCap":5})")));
  ASSERT_TRUE(store->Put(record(second, "party/config", now - 5, R"({"hostCap":6})")));
  ASSERT_TRUE(store->Put(record(stranger, "party/config", now, R"({"hostCap":7})")));
  EXPECT_EQ(store->HostCap(), 6);
  ASSERT_TRUE(store->Put(record(owner, "party/config", now - 1, R"({"hostCap":8})")));
  EXPECT_EQ(store->HostCap(), 8);
}

TEST_F(TrustTest, RegistrationsByOwnersAndCurrentRegistrars) {
  Key registrar = keyFor(30), other = keyFor(31), x = keyFor(32), y = keyFor(33);
  auto setRegistrars = [&](const std::string& list, int64_t at) {
    ASSERT_TRUE(store->Put(record(owner, "party/config", at, R"({"registrars":[)" + list + "]}")));
  };
  auto reg = [&](const Key& by, const Key& member, int64_t at, bool ok) {
    return store->Put(
        record(by, "reg/" + member.Pub(), at, ok ? R"({"ok":true})" : R"({"ok":false})"));
  };
  auto isMember = [&](const Key& k) {
    return store->WriteError(record(k, "members/" + k.Pub(), now)).empty();
  };
  setRegistrars("\"" + registrar.Pub() + "\"", now - 100);

  ASSERT_TRUE(reg(owner, x, now - 90, true));
  EXPECT_TRUE(isMember(x));
  ASSERT_TRUE(reg(registrar, x, now - 80, false));
  EXPECT_FALSE(isMember(x)) << "a newer revocation";
  EXPECT_FALSE(reg(other, y, now - 80, true)) << "set aside: neither owner nor registrar";
  EXPECT_FALSE(isMember(y));

  setRegistrars("", now - 50);
  EXPECT_TRUE(isMember(x)) << "the removed registrar's revocation stops counting";
  EXPECT_EQ(store->MemberCount(), 2);
}

TEST_F(TrustTest, MemberCountAddsOwnersWhoAreNotMembers) {
  Key second = keyFor(40);
  cfg.Owners.insert(second.Pub());
  reopen();
  std::vector<Key> members = {owner};
  for (int i = 0; i < 4; ++i) members.push_back(keyFor(41 + i));
  for (const Key& k : members) {
    ASSERT_TRUE(store->Put(record(owner, "reg/" + k.Pub(), now, R"({"ok":true})")));
  }
  EXPECT_EQ(store->MemberCount(), 6);  // five members and the owner who isn't one
}

// Refreshes started by writes at the same moment: the state installed last
// includes every one of the writes.
TEST_F(TrustTest, ConcurrentRegistrationsAllCount) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Key k = keyFor(50 + i);
      EXPECT_TRUE(store->Put(record(owner, "reg/" + k.Pub(), now, R"({"ok":true})")));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->MemberCount(), kThreads + 1);
}

TEST_F(TrustTest, StartRemovesTestRecordsMadeBeforeTheRecordStart) {
  Key k = keyFor(60);
  const int64_t before = recordStart - 1;
  ASSERT_TRUE(store->Put(record(owner, "reg/" + k.Pub(), before, R"({"ok":true})")));
  for (const std::string d :
       {"items/a", "ballots/b", "turnout/c", "ends/d", "chain/e", "chainlock/f", "meetings/g"}) {
    ASSERT_TRUE(store->Put(record(k, d, before)));
  }
  ASSERT_TRUE(store->Put(record(k, "ballots/new", recordStart)));
  ASSERT_TRUE(store->Put(record(k, "stamps/" + k.Pub(), before)));
  ASSERT_TRUE(store->Put(record(k, "members/" + k.Pub(), before)));

  const char* tz = getenv("TZ");
  const std::string savedTZ = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  ::testing::internal::CaptureStderr();
  reopen();
  const std::string firstStart = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  reopen();
  const std::string secondStart = ::testing::internal::GetCapturedStderr();
  tz ? setenv("TZ", savedTZ.c_str(), 1) : unsetenv("TZ");
  tzset();

  EXPECT_NE(firstStart.find("the record starts Oct 27 01:57: 7 older test votes, proposals and "
                            "related records removed\n"),
            std::string::npos)
      << firstStart;
  EXPECT_EQ(secondStart.find("the record starts"), std::string::npos);
  const Checkpoint ck = store->GetCheckpoint();
  EXPECT_EQ(ck.Count, 4);
  EXPECT_EQ(ck.Bytes, sumOfLengths());
  EXPECT_TRUE(store->Get(k.Pub(), "ballots/new"));
}

}  // namespace
}  // namespace morvelin
