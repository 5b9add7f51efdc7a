// Copying from peers, the peer manager's choice, readiness, fingerprint
// comparison and repair, against scripted peers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/log.h"
#include "relay/negentropy.h"
#include "status/ring.h"
#include "support/eventually.h"
#include "support/fake_host.h"
#include "support/fake_http_server.h"
#include "support/hosts_world.h"

namespace morvelin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::announcement;
using testing::announcementContent;
using testing::eventually;
using testing::FakeHost;
using testing::FakeHttpServer;
using testing::HostScript;
using testing::HostsWorld;
using testing::httpResponse;
using testing::keyFor;
using testing::nowSeconds;
using testing::SubAnswer;

// The ring keeps five lines; every line also goes to a file, so a test can
// count what was logged since it began.
class LogWatch {
 public:
  LogWatch() : from_(text().size()) {}
  int count(const std::string& part) const {
    const std::string all = text().substr(from_);
    int n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  static int fd() {
    static const int fd = [] {
      static Ring ring;
      FILE* file = std::tmpfile();
      ring.SetFile(file);
      setupLogging(LogMode::Screen, &ring);
      return ::fileno(file);
    }();
    return fd;
  }
  static std::string text() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::pread(fd(), buf, sizeof buf, static_cast<off_t>(out.size()));
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  size_t from_;
};

// Quiet from the first test on: log lines go to the ring, not the terminal.
const LogWatch kFromTheStart;

// Loopback ports bound but not listening: a connection is refused at once,
// and no other socket gets the port while the test runs.
class ClosedPorts {
 public:
  explicit ClosedPorts(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      fds_.push_back(fd);
      ports_.push_back(ntohs(addr.sin_port));
    }
  }
  ~ClosedPorts() {
    for (int fd : fds_) ::close(fd);
  }
  // Another loopback address is refused as well: the port is only bound
  // on 127.0.0.1, and nothing else can bind it to all addresses meanwhile.
  std::string url(size_t i, const std::string& host = "127.0.0.1") const {
    return "ws://" + host + ":" + std::to_string(ports_[i]);
  }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
};

std::string eventMessage(const std::string& sub, const Event& e) {
  return "[\"EVENT\",\"" + sub + "\"," + e.JSON() + "]";
}

std::vector<std::string> eventMessages(const std::string& sub, const std::vector<Event>& records) {
  std::vector<std::string> out;
  for (const Event& e : records) out.push_back(eventMessage(sub, e));
  return out;
}

std::string info(const std::string& name, int64_t count, const std::string& hash) {
  return R"({"name":")" + name + R"(","pubkey":"","checkpoint":{"count":)" + std::to_string(count) +
         R"(,"hash":")" + hash + R"(","at":1}})";
}

// A peer answering a copying session's subscriptions; those not named get
// their EOSE alone.
HostScript answering(std::map<std::string, SubAnswer> subs, std::string info_body = "",
                     std::string challenge = "") {
  subs.try_emplace("sync-trust");
  return {.info = std::move(info_body), .subs = std::move(subs), .challenge = std::move(challenge)};
}

// One manager cycle at the start and one session per peer, unless a test
// asks for more.
HostsTiming peerTiming() {
  HostsTiming t = testing::quickTiming();
  t.managerEvery = 1h;
  t.retryFirst = 1h;
  t.retryCeiling = 1h;
  return t;
}

// Trusted peers from the PEERS setting, copied from at once.
void copyFrom(HostsWorld& w, const std::vector<const FakeHost*>& peers) {
  for (const FakeHost* p : peers) w.cfg.Peers.push_back(p->url());
  w.hosts->Start();
}

std::optional<PeerState> peerAt(Hosts& hosts, const std::string& url) {
  for (PeerState& p : hosts.Peers()) {
    if (p.URL == url) return p;
  }
  return std::nullopt;
}

bool synced(Hosts& hosts, const std::string& url) {
  const std::optional<PeerState> p = peerAt(hosts, url);
  return p && p->Synced;
}

boost::json::value json(const std::string& text) { return boost::json::parse(text); }

// The subscription ids of the REQs the peer received, in order.
std::vector<std::string> reqIds(FakeHost& peer) {
  std::vector<std::string> out;
  for (const std::string& text : peer.received()) {
    const boost::json::value m = json(text);
    if (m.as_array()[0].as_string() == "REQ") out.emplace_back(m.as_array()[1].as_string());
  }
  return out;
}

void listHost(Store& store, const Key& key, const std::string& url, int64_t oks) {
  ASSERT_TRUE(store.Put(announcement(key, announcementContent(url), nowSeconds() - 100)));
  ASSERT_TRUE(store.PutHostStat(key.Pub(), url, {.OKs = oks}));
}

TEST(Copy, AsksForTrustRecordsFirstThenEverythingSinceTheCursor) {
  const Key owner = keyFor(1);
  const Event trust = testing::record(owner, "party/config", nowSeconds() - 60);
  struct Case {
    const char* name;
    std::optional<int64_t> cursor;
    bool trustEnds;                // the peer ends the "sync-trust" pass
    std::optional<int64_t> since;  // of the "sync" request; none: not sent
  };
  const Case cases[] = {
      {"no cursor", std::nullopt, true, 0},
      {"cursor 1000", 1000, true, 880},
      {"cursor 100", 100, true, 0},
      {"trust records never end", 1000, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost peer(answering(
        {{"sync-trust", {.replies = {eventMessage("sync-trust", trust)}, .eose = c.trustEnds}}}));
    HostsWorld w(true, peerTiming());
    const std::string me = w.cfg.Key->Pub();
    if (c.cursor) w.store->SetCursor(peer.url(), *c.cursor);
    copyFrom(w, {&peer});
    ASSERT_TRUE(eventually([&] {
      return w.store->Get(owner.Pub(), "party/config") && (!c.since || !peer.requests("sync").empty());
    }));
    EXPECT_EQ(peer.requests("sync-trust"),
              std::vector{json(R"({"kinds":[30078],"#c":["party","reg","stampkeys"]})")});
    EXPECT_EQ(peer.requests("mine"), std::vector{json(R"({"kinds":[30078],"authors":[")" + me +
                                                      R"("],"#d":["hosts/)" + me + R"("]})")});
    if (c.since) {
      EXPECT_EQ(peer.requests("sync"),
                std::vector{json(R"({"kinds":[30078],"since":)" + std::to_string(*c.since) + "}")});
      // New records come live whatever their date, asked for before the
      // stored ones so that none falls between; the stored ones' request
      // ends with their pass.
      EXPECT_EQ(peer.requests("sync-live"), std::vector{json(R"({"kinds":[30078],"limit":0})")});
      EXPECT_EQ(reqIds(peer), (std::vector<std::string>{"sync-trust", "mine", "sync-live", "sync"}));
      EXPECT_TRUE(eventually([&] {
        const auto got = peer.received();
        return std::find(got.begin(), got.end(), R"(["CLOSE","sync"])") != got.end();
      }));
    } else {
      EXPECT_EQ(reqIds(peer), (std::vector<std::string>{"sync-trust", "mine"}));
    }
  }
}

// A new host takes the store from one peer; the others, asked only for what
// is newer than when that pass began, wait for it to end, while peers
// copied before start from their cursors at once.
TEST(Copy, ANewHostTakesTheStoreFromOnePeer) {
  FakeHost first(answering({{"sync", {.held = true}}})), second(answering({{"sync", {.held = true}}})),
      known(answering({}));
  HostsWorld w(true, peerTiming());
  w.store->SetCursor(known.url(), 1000);
  const int64_t start = nowSeconds();
  copyFrom(w, {&first, &second, &known});
  ASSERT_TRUE(eventually([&] { return !first.requests("sync").empty() || !second.requests("sync").empty(); }));
  ASSERT_TRUE(eventually([&] { return synced(*w.hosts, known.url()); }));
  FakeHost& lead = first.requests("sync").empty() ? second : first;
  FakeHost& other = &lead == &first ? second : first;
  EXPECT_EQ(lead.requests("sync"), std::vector{json(R"({"kinds":[30078],"since":0})")});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(other.requests("sync").empty()) << "waits for the lead's pass";
  EXPECT_TRUE(peerAt(*w.hosts, other.url())->Connected);

  lead.release();
  ASSERT_TRUE(eventually([&] { return !other.requests("sync").empty(); }));
  const int64_t since = other.requests("sync")[0].at("since").as_int64();
  EXPECT_GE(since, start - 120);
  EXPECT_LE(since, nowSeconds() - 120);
  other.release();
  EXPECT_TRUE(eventually([&] { return w.hosts->Ready(); }));
}

TEST(Copy, RecordsWaitingForALaterOneAreOfferedAgainAfterTheFirstPass) {
  const Key owner = keyFor(1), registrar = keyFor(2), member = keyFor(3), stranger = keyFor(4),
            late = keyFor(5);
  const int64_t t = nowSeconds();
  // Each needs the one after it: the member its registration, the
  // registration its registrar named in the party configuration.
  const Event membersRecord = testing::record(member, "members/" + member.Pub(), t - 400);
  const Event reg = testing::record(registrar, "reg/" + member.Pub(), t - 300, R"({"ok":true})");
  const Event party = testing::record(owner, "party/config", t - 200,
                                      R"({"registrars":[")" + registrar.Pub() + "\"]}");
  const Event never = testing::record(stranger, "members/" + stranger.Pub(), t - 100);
  // While live nothing is held: a record sent before its registration is lost.
  const Event lateRecord = testing::record(late, "members/" + late.Pub(), t - 50);
  const Event lateReg = testing::record(owner, "reg/" + late.Pub(), t - 40, R"({"ok":true})");
  FakeHost peer(answering({{"sync",
                            {.replies = eventMessages("sync", {membersRecord, reg, party, never}),
                             .later = eventMessages("sync", {lateRecord, lateReg})}}}));
  HostsWorld w(true, peerTiming());
  w.cfg.Owners = {owner.Pub()};
  w.intake->applyWriteRules();
  copyFrom(w, {&peer});

  ASSERT_TRUE(eventually([&] { return w.store->Get(owner.Pub(), lateReg.D()).has_value(); }));
  EXPECT_TRUE(synced(*w.hosts, peer.url()));
  EXPECT_TRUE(w.store->Get(owner.Pub(), party.D()));
  EXPECT_TRUE(w.store->Get(registrar.Pub(), reg.D()));
  EXPECT_TRUE(w.store->Get(member.Pub(), membersRecord.D()));
  EXPECT_FALSE(w.store->Get(stranger.Pub(), never.D()));
  EXPECT_FALSE(w.store->Get(late.Pub(), lateRecord.D()));
  // A record refused for good still counts towards the cursor.
  EXPECT_EQ(w.store->Cursor(peer.url()), t - 100);
}

// The party configuration is the oldest trust record, so it comes last:
// the registrations that wait for it are settled when the trust records
// end, before the members' own records arrive, not after the whole copy
// (whose held records are bounded in number).
TEST(Copy, TrustRecordsWaitingForALaterOneAreSettledBeforeTheCopy) {
  const Key owner = keyFor(1), registrar = keyFor(2), member = keyFor(3);
  const int64_t t = nowSeconds();
  const Event reg = testing::record(registrar, "reg/" + member.Pub(), t - 100, R"({"ok":true})");
  const Event party = testing::record(owner, "party/config", t - 200,
                                      R"({"registrars":[")" + registrar.Pub() + "\"]}");
  const Event membersRecord = testing::record(member, "members/" + member.Pub(), t - 50);
  // The copy never ends here: nothing waits for its end.
  FakeHost peer(answering({{"sync-trust", {.replies = eventMessages("sync-trust", {reg, party})}},
                           {"sync", {.replies = eventMessages("sync", {membersRecord}), .eose = false}}}));
  HostsWorld w(true, peerTiming());
  w.cfg.Owners = {owner.Pub()};
  w.intake->applyWriteRules();
  copyFrom(w, {&peer});

  ASSERT_TRUE(eventually([&] { return w.store->Get(member.Pub(), membersRecord.D()).has_value(); }));
  EXPECT_TRUE(w.store->Get(registrar.Pub(), reg.D()));
  EXPECT_FALSE(synced(*w.hosts, peer.url()));
}

TEST(Copy, CursorMovesOnlyOverWhatWasCommitted) {
  constexpr int64_t kClock = INT64_MIN;  // the time of writing: never later than now
  struct Case {
    const char* name;
    std::optional<int64_t> before;  // stored before the session; times relative to now
    std::vector<int64_t> pass;      // the first pass's records
    bool passEnds;
    std::vector<int64_t> live;  // sent after the pass
    bool hangUp;
    int64_t after;
    bool closes = false;  // the peer ends the pass with CLOSED, not EOSE
  };
  const Case cases[] = {
      {"first pass ends", std::nullopt, {-300, -200}, true, {}, false, -200},
      {"a record dated ahead", std::nullopt, {-300, 300}, true, {}, false, kClock},
      {"drops during the first pass", -1000, {-100}, false, {}, true, -1000},
      {"the peer can't send the whole pass", -1000, {-100}, false, {}, false, -1000, true},
      {"drops while live", std::nullopt, {-500}, true, {-100, -300}, true, -100},
      {"first record of the session arrives live", std::nullopt, {}, true, {-100}, false, -100},
      {"a later live record waits for the next write", std::nullopt, {-500}, true, {-100}, false, -500},
  };
  const Key author = keyFor(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    const int64_t t = nowSeconds();
    int n = 0;
    const auto records = [&](const std::vector<int64_t>& times) {
      std::vector<Event> out;
      for (int64_t at : times) {
        out.push_back(testing::record(author, "notes/" + std::to_string(n++), t + at));
      }
      return out;
    };
    const std::vector<Event> pass = records(c.pass), live = records(c.live);
    std::vector<std::string> replies = eventMessages("sync", pass);
    if (c.closes) {
      replies.push_back(R"(["CLOSED","sync","error: couldn't read the stored records; try again later"])");
    }
    FakeHost peer(answering({{"sync",
                              {.replies = replies,
                               .eose = c.passEnds,
                               .later = eventMessages("sync", live),
                               .hang_up = c.hangUp}}}));
    HostsWorld w(true, peerTiming());
    if (c.before) w.store->SetCursor(peer.url(), t + *c.before);
    copyFrom(w, {&peer});

    if (c.hangUp || c.closes) {
      ASSERT_TRUE(eventually([&] { return log.count("host " + peer.url() + " unavailable") == 1; }));
      if (c.closes) {
        EXPECT_FALSE(synced(*w.hosts, peer.url()));
      }
    } else {
      ASSERT_TRUE(eventually([&] {
        return synced(*w.hosts, peer.url()) && w.intake->accepted().size() == pass.size() + live.size();
      }));
      // Room for a write that should not come.
      std::this_thread::sleep_for(200ms);
    }
    if (c.after == kClock) {
      EXPECT_GE(w.store->Cursor(peer.url()), t);
      EXPECT_LE(w.store->Cursor(peer.url()), nowSeconds());
    } else {
      EXPECT_TRUE(eventually([&] { return w.store->Cursor(peer.url()) == t + c.after; }))
          << w.store->Cursor(peer.url()) - t;
    }
  }
}

// A record this host stores already is passed over without the intake,
// whatever its copy's signature says, and still moves the cursor.
TEST(Copy, StoredRecordsPassTheCursorWithoutTheIntake) {
  const Key author = keyFor(1);
  const int64_t t = nowSeconds();
  const Event stored = testing::record(author, "notes/stored", t - 100);
  Event forged = stored;
  forged.Sig = std::string(128, '0');
  const Event fresh = testing::record(author, "notes/fresh", t - 200);
  FakeHost peer(answering({{"sync", {.replies = eventMessages("sync", {stored, forged, fresh})}}}));
  HostsWorld w(true, peerTiming());
  ASSERT_TRUE(w.store->Put(stored));
  copyFrom(w, {&peer});
  ASSERT_TRUE(eventually([&] { return synced(*w.hosts, peer.url()); }));
  EXPECT_EQ(w.intake->accepted(), std::vector<std::string>{fresh.ID});
  EXPECT_TRUE(eventually([&] { return w.store->Cursor(peer.url()) == t - 100; }))
      << w.store->Cursor(peer.url()) - t;
}

TEST(Copy, OwnAnnouncementFromThePeerCountsOnlyWhenCurrent) {
  for (const bool current : {true, false}) {
    SCOPED_TRACE(current ? "current" : "older");
    HostsWorld w(true, peerTiming());
    w.hosts->SetURL("wss://me.example");
    w.hosts->setReady();
    const Event mine = *w.hosts->MyAnnouncement();
    const Event older =
        announcement(*w.cfg.Key, announcementContent("wss://old.example"), mine.CreatedAt - 100);
    const Event other = testing::record(keyFor(1), "notes/x", nowSeconds() - 10);
    FakeHost peer(answering({{"mine", {.replies = {eventMessage("mine", current ? mine : older)}}},
                             {"sync", {.replies = {eventMessage("sync", other)}}}}));
    copyFrom(w, {&peer});
    // "mine" is answered before "sync" is even asked for.
    ASSERT_TRUE(eventually([&] { return synced(*w.hosts, peer.url()); }));
    EXPECT_EQ(peerAt(*w.hosts, peer.url())->Listed, current);
    EXPECT_EQ(w.intake->accepted(), std::vector<std::string>{other.ID});
    EXPECT_EQ(w.store->Get(w.cfg.Key->Pub(), mine.D())->ID, mine.ID);
    EXPECT_THAT(peer.received(), ::testing::Contains("[\"EVENT\"," + mine.JSON() + "]"));
    if (!current) continue;

    // A newer announcement is not yet the one the peer holds; it goes out
    // on the open session.
    w.hosts->SetURL("wss://me2.example");
    const Event next = *w.hosts->MyAnnouncement();
    EXPECT_FALSE(peerAt(*w.hosts, peer.url())->Listed);
    EXPECT_TRUE(eventually([&] {
      const auto got = peer.received();
      return std::find(got.begin(), got.end(), "[\"EVENT\"," + next.JSON() + "]") != got.end();
    }));
  }
}

TEST(Copy, AnswersTheChallengeWithThisHostsKey) {
  FakeHost peer(answering({}, "", "challenge-1"));
  HostsWorld w(true, peerTiming());
  copyFrom(w, {&peer});
  ASSERT_TRUE(eventually([&] { return synced(*w.hosts, peer.url()); }));
  std::optional<Event> auth;
  for (const std::string& text : peer.received()) {
    const boost::json::value m = json(text);
    if (m.as_array()[0].as_string() == "AUTH") auth = *EventFromJSON(m.as_array()[1]);
  }
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->Valid());
  EXPECT_EQ(auth->Kind, 22242);
  EXPECT_EQ(auth->PubKey, w.cfg.Key->Pub());
  EXPECT_EQ(auth->Tags, (TagList{{"relay", peer.url()}, {"challenge", "challenge-1"}}));
  EXPECT_EQ(auth->Content, "");
}

TEST(Copy, AnAddressThatLeadsBackHereIsDroppedForGood) {
  LogWatch log;
  FakeHost peer(answering({}, "", "issued-here"));
  HostsWorld w(true, peerTiming());
  w.intake->issueChallenge("issued-here");
  copyFrom(w, {&peer});

  ASSERT_TRUE(eventually([&] { return w.hosts->isSelf(peer.url()); }));
  // Gone before the manager's next cycle.
  EXPECT_TRUE(eventually([&] { return w.hosts->Peers().empty(); }));
  // No peers left and no directory: this host is the first one.
  w.hosts->checkReady(false);
  EXPECT_TRUE(w.hosts->Ready());
  // Neither as a trusted peer nor as a listed host does it come back.
  listHost(*w.store, keyFor(7), peer.url(), 5);
  for (int cycle = 0; cycle < 3; ++cycle) w.hosts->choosePeers(cycle % 2 == 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(w.hosts->Peers().empty());
  EXPECT_TRUE(w.hosts->seedSet().empty());
  EXPECT_TRUE(w.hosts->candidates().empty());
  EXPECT_EQ(peer.sessions(), 1);
  EXPECT_EQ(log.count(peer.url() + " is this host; not copying from it"), 1);
  EXPECT_EQ(log.count("host " + peer.url() + " unavailable"), 0);
  for (const std::string& text : peer.received()) EXPECT_EQ(text.find("[\"AUTH\""), std::string::npos);
}

// A listed peer may be anybody. Whatever it sends, its session holds
// bounded memory, spends bounded work on records that fail the intake's own
// checks, makes progress or ends, and never moves the cursor past a record
// this host couldn't save.
TEST(Copy, AHostilePeerCostsBoundedMemoryAndWork) {
  const int64_t t = nowSeconds();
  const Key stranger = keyFor(6), author = keyFor(7);
  // Refused with "blocked:" (no registrar approved the key), so held back.
  const auto blocked = [&](int i, TagList extra = {}) {
    return testing::record(stranger, "notes/" + std::to_string(i), t - 100, "{}", std::move(extra));
  };
  // 120 KB on the wire, about 1 MB parsed, 120 KB held as text: about 550
  // of them fill a session's budget.
  std::vector<Event> huge;
  for (int i = 0; i < 600; ++i) huge.push_back(blocked(i, TagList(40000)));
  const Event once = blocked(1000);
  std::vector<Event> forged;
  for (int i = 0; i < 300; ++i) {
    Event e = testing::record(author, "notes/f" + std::to_string(i), t - 100,
                              i % 2 ? std::string(65537, 'x') : "{}");
    if (i % 2 == 0) e.Sig[0] = e.Sig[0] == '0' ? '1' : '0';
    forged.push_back(std::move(e));
  }
  const Event saved1 = testing::record(author, "notes/s1", t - 300);
  const Event unsaved = testing::record(author, "notes/s2", t - 200);
  const Event saved3 = testing::record(author, "notes/s3", t - 100);

  struct Case {
    const char* name;
    SubAnswer sync;
    std::string ends;  // the reason the session ends with; empty: it goes live
    std::optional<int64_t> cursor{};                   // relative to t
    std::optional<std::vector<std::string>> retried{};  // offered again at the end of the pass
  };
  const Case cases[] = {
      {"held records with huge tags, never an end",
       {.replies = eventMessages("sync", huge), .eose = false},
       "it sent more records waiting for others than this host holds"},
      {"one held record a thousand times",
       {.replies = eventMessages("sync", std::vector<Event>(1000, once))},
       "",
       -100,
       std::vector<std::string>{once.ID}},
      {"records failing the signature or size check",
       {.replies = eventMessages("sync", forged), .eose = false},
       "it sent more than 256 records with a bad signature or over the size limit"},
      {"records, then silence", {.replies = eventMessages("sync", {saved1}), .eose = false},
       "it sent nothing new for"},
      {"silence from the start", {.held = true}, "it sent nothing new for"},
      {"a record this host couldn't save",
       {.replies = eventMessages("sync", {saved1, unsaved, saved3})},
       "",
       -200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    FakeHost peer(answering({{"sync", c.sync}}));
    HostsTiming timing = peerTiming();
    timing.firstPassIdle = 500ms;
    HostsWorld w(true, timing);
    w.intake->applyWriteRules();
    w.intake->failToSave(unsaved.ID);
    copyFrom(w, {&peer});
    if (!c.ends.empty()) {
      // Generous: the huge records take half a minute to parse under an
      // emulator (the arm64 build's tests).
      ASSERT_TRUE(eventually([&] { return log.count("host " + peer.url() + " unavailable (" + c.ends) == 1; },
                             120s));
      EXPECT_FALSE(synced(*w.hosts, peer.url()));
      EXPECT_EQ(w.store->Cursor(peer.url()), 0);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return synced(*w.hosts, peer.url()); }, 10s));
    EXPECT_EQ(log.count("host " + peer.url() + " unavailable"), 0);
    if (c.cursor) {
      EXPECT_EQ(w.store->Cursor(peer.url()), t + *c.cursor);
    }
    if (c.retried) {
      EXPECT_EQ(w.intake->retried(), *c.retried);
    }
  }
}

// The listed hosts whose keys follow `self`'s, in ring order.
std::vector<std::string> ringAfter(const std::string& self, std::map<std::string, std::string> urlByKey,
                                   size_t n) {
  std::vector<std::string> out;
  auto it = urlByKey.upper_bound(self);
  while (out.size() < std::min(n, urlByKey.size())) {
    if (it == urlByKey.end()) it = urlByKey.begin();
    out.push_back((it++)->second);
  }
  return out;
}

TEST(Manager, CopiesTheConfiguredPeersAndTheRingAndFillsTheOtherPlaces) {
  struct Case {
    size_t trusted, listed, listedStarted;
  };
  // The ring's three places stay beside many configured peers.
  const Case cases[] = {{1, 12, 4}, {9, 12, 3}, {0, 3, 3}, {0, 12, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.trusted) + " trusted, " + std::to_string(c.listed) + " listed");
    ClosedPorts ports(static_cast<int>(c.trusted + c.listed));
    HostsWorld w(true, peerTiming());
    for (size_t i = 0; i < c.trusted; ++i) w.cfg.Peers.push_back(ports.url(i));
    std::map<std::string, std::string> urlByKey;
    for (size_t j = 0; j < c.listed; ++j) {
      const Key key = keyFor(static_cast<int>(100 + j));
      urlByKey[key.Pub()] = ports.url(c.trusted + j);
      listHost(*w.store, key, urlByKey[key.Pub()], 1);
    }
    w.hosts->Start();
    ASSERT_TRUE(eventually([&] { return w.hosts->Peers().size() == c.trusted + c.listedStarted; }));
    std::set<std::string> trusted, listed;
    for (const PeerState& p : w.hosts->Peers()) (p.Trusted ? trusted : listed).insert(p.URL);
    EXPECT_EQ(trusted, std::set<std::string>(w.cfg.Peers.begin(), w.cfg.Peers.end()));
    for (const std::string& url : ringAfter(w.cfg.Key->Pub(), urlByKey, kRingPeers)) {
      EXPECT_TRUE(listed.contains(url)) << url << " follows this host on the ring";
    }
  }
}

TEST(Manager, AnExchangeDrawsOnePlaceAnewAndKeepsTheRing) {
  ClosedPorts ports(13);
  HostsWorld w(true, peerTiming());
  w.cfg.Peers.push_back(ports.url(0));
  std::map<std::string, std::string> urlByKey;
  for (int j = 0; j < 12; ++j) {
    // Listed addresses sort after the trusted ones, so a walk that took the
    // first peer of either kind would stop a trusted one.
    const Key key = keyFor(100 + j);
    urlByKey[key.Pub()] = ports.url(1 + static_cast<size_t>(j), "127.0.0.2");
    listHost(*w.store, key, urlByKey[key.Pub()], 1);
  }
  w.hosts->Start();
  ASSERT_TRUE(eventually([&] { return w.hosts->Peers().size() == Hosts::kMaxPeers; }));
  const auto byKind = [&](bool trusted) {
    std::set<std::string> out;
    for (const PeerState& p : w.hosts->Peers()) {
      if (p.Trusted == trusted) out.insert(p.URL);
    }
    return out;
  };
  const std::set<std::string> trusted = byKind(true), first = byKind(false);
  const std::vector<std::string> ring = ringAfter(w.cfg.Key->Pub(), urlByKey, kRingPeers);

  // Without an exchange the choice stands; each exchange keeps the ring and
  // all but one other place, and over a few of them other hosts get a turn.
  w.hosts->choosePeers(false);
  EXPECT_EQ(byKind(false), first);
  std::set<std::string> seen = first;
  for (int exchange = 0; exchange < 10; ++exchange) {
    const std::set<std::string> before = byKind(false);
    w.hosts->choosePeers(true);
    const std::set<std::string> after = byKind(false);
    ASSERT_EQ(after.size(), Hosts::kMaxPeers - 1);
    for (const std::string& url : ring) EXPECT_TRUE(after.contains(url));
    std::vector<std::string> kept;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                          std::back_inserter(kept));
    EXPECT_GE(kept.size(), Hosts::kMaxPeers - 2);
    seen.insert(after.begin(), after.end());
  }
  EXPECT_GT(seen.size(), first.size());
  EXPECT_EQ(byKind(true), trusted);
}

// Every host of a simulated network chooses its listed peers the way the
// manager does: no host may be left uncopied, and none may draw far more
// copiers than the others. Some hosts fail checks now and then; some
// haven't listed every other host yet.
TEST(Manager, EveryHostOfTheNetworkIsCopiedByAFew) {
  struct Case {
    const char* name;
    int hosts;
    int unreliableEvery;  // every n-th host has failed half its checks; 0: none
    int unlistedPercent;  // of the others, left out of each host's list
    int64_t minCopiers, maxCopiers;
  };
  const Case cases[] = {
      {"24 hosts", 24, 0, 0, 3, 12},
      {"100 hosts", 100, 0, 0, 3, 12},
      {"100 hosts, a tenth unreliable", 100, 10, 0, 3, 12},
      {"100 hosts, lists not yet complete", 100, 0, 5, 2, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(7);
    std::vector<Candidate> all;
    for (int i = 0; i < c.hosts; ++i) {
      HostStat st{.OKs = 20 + i % 7};
      if (c.unreliableEvery && i % c.unreliableEvery == 0) st.Fails = st.OKs;
      all.push_back({keyFor(1000 + i).Pub(), "wss://h" + std::to_string(i) + ".example", st});
    }
    std::map<std::string, int64_t> copiers;
    double total = 0;
    for (int i = 0; i < c.hosts; ++i) {
      std::vector<Candidate> listed;
      for (int j = 0; j < c.hosts; ++j) {
        if (j != i && static_cast<int>(random() % 100) >= c.unlistedPercent) listed.push_back(all[j]);
      }
      const std::vector<std::string> chosen =
          pickListed(all[i].pubkey, listed, {}, Hosts::kMaxPeers, random);
      EXPECT_EQ(chosen.size(), Hosts::kMaxPeers);
      for (const std::string& url : chosen) ++copiers[url];
      total += static_cast<double>(chosen.size());
    }
    int64_t least = INT64_MAX, most = 0;
    double unreliable = 0, reliable = 0;  // copiers in all
    for (const Candidate& h : all) {
      least = std::min(least, copiers[h.url]);
      most = std::max(most, copiers[h.url]);
      (h.stat.Fails ? unreliable : reliable) += static_cast<double>(copiers[h.url]);
    }
    if (c.unreliableEvery) {
      const double few = c.hosts / c.unreliableEvery;
      EXPECT_LT(unreliable / few, 0.75 * reliable / (c.hosts - few)) << "drawn less often";
    }
    EXPECT_GE(least, c.minCopiers);
    EXPECT_LE(most, c.maxCopiers);
    EXPECT_LT(most, Hosts::kMaxCopiers) << "no host refuses a copier of an even network";
    EXPECT_DOUBLE_EQ(total / c.hosts, static_cast<double>(Hosts::kMaxPeers));
  }
}

TEST(Manager, NeverCopiesFromThisHost) {
  HostsWorld w(true, peerTiming());
  const Key owner = keyFor(1), seed = keyFor(2), seedHere = keyFor(3), listed = keyFor(4),
            listedHere = keyFor(5);
  w.cfg.Owners = {owner.Pub()};
  w.cfg.Peers = {"wss://peer.example", "WSS://ME.example/"};
  w.hosts->SetURL("wss://me.example");
  const std::string me = w.cfg.Key->Pub();
  const std::string hosts =
      R"({"hosts":[{"url":"wss://a.example","pubkey":")" + seed.Pub() + R"("},)" +
      R"({"url":"wss://b.example","pubkey":")" + me + R"("},)" +
      R"({"url":"wss://me.example/","pubkey":")" + seedHere.Pub() + R"("},)" +
      R"({"url":"","pubkey":")" + keyFor(6).Pub() + R"("}]})";
  ASSERT_TRUE(w.store->Put(testing::record(owner, "party/config", nowSeconds() - 50, hosts)));
  w.store->RefreshTrust();
  ASSERT_EQ(w.store->Seeds().size(), 4u);
  EXPECT_EQ(w.hosts->seedSet(), (std::vector<std::string>{"wss://a.example", "wss://peer.example"}));

  listHost(*w.store, listed, "wss://c.example", 1);
  listHost(*w.store, listedHere, "wss://Me.Example", 9);
  ASSERT_TRUE(w.store->Put(
      announcement(*w.cfg.Key, announcementContent("wss://me.example"), nowSeconds() - 10)));
  const std::vector<Candidate> candidates = w.hosts->candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].url, "wss://c.example");
  // Once caught up, the seeds are candidates like listed hosts, not this
  // host in any of its forms.
  w.hosts->checkReady(true);
  std::set<std::string> ready;
  for (const Candidate& c : w.hosts->candidates()) ready.insert(c.url);
  EXPECT_EQ(ready, (std::set<std::string>{"wss://c.example", "wss://a.example"}));
}

TEST(Ready, FollowsTheTrustedPeersWhenThereAreAny) {
  struct Case {
    const char* name;
    std::vector<bool> trusted;    // per peer, in the order they catch up
    std::vector<bool> readyAfter;  // after each one caught up
  };
  const Case cases[] = {
      {"two trusted", {true, true}, {false, true}},
      {"one listed, no trusted", {false}, {true}},
      {"a listed peer doesn't stand in for a trusted one", {false, true}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakeHost>> peers;
    HostsWorld w(true, peerTiming());
    for (size_t i = 0; i < c.trusted.size(); ++i) {
      peers.push_back(std::make_unique<FakeHost>(answering({{"sync", {.held = true}}})));
      if (c.trusted[i]) {
        w.cfg.Peers.push_back(peers.back()->url());
        // Copied before: each takes its own first pass.
        w.store->SetCursor(peers.back()->url(), 1);
      } else {
        listHost(*w.store, keyFor(200 + static_cast<int>(i)), peers.back()->url(), 1);
        w.store->SetCursor(peers.back()->url(), 1);
      }
    }
    w.hosts->Start();
    ASSERT_TRUE(eventually([&] {
      const auto all = w.hosts->Peers();
      return all.size() == peers.size() &&
             std::all_of(all.begin(), all.end(), [](const PeerState& p) { return p.Connected; });
    }));
    w.hosts->checkReady(false);
    EXPECT_FALSE(w.hosts->Ready());
    for (size_t i = 0; i < peers.size(); ++i) {
      peers[i]->release();
      if (c.readyAfter[i]) {
        // The manager sleeps: the end of the peer's first pass decides.
        EXPECT_TRUE(eventually([&] { return w.hosts->Ready(); })) << "after peer " << i;
      } else {
        ASSERT_TRUE(eventually([&] { return synced(*w.hosts, peers[i]->url()); }));
        w.hosts->checkReady(false);
        EXPECT_FALSE(w.hosts->Ready()) << "after peer " << i;
      }
    }
  }
}

TEST(Ready, WithoutPeers) {
  struct Case {
    const char* name;
    bool directory;  // on, but unreachable
    std::chrono::milliseconds forceReady;
    bool ready;
  };
  const Case cases[] = {
      {"directory off: the first host", false, 1h, true},
      {"directory unreachable", true, 1h, false},
      {"directory unreachable, forced in time", true, 300ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClosedPorts closed(1);
    HostsTiming timing = peerTiming();
    timing.forceReady = c.forceReady;
    if (c.forceReady < 1h) timing.managerEvery = 100ms;
    HostsWorld w(true, timing, c.directory ? "http" + closed.url(0).substr(2) : "");
    w.hosts->Start();
    if (c.ready) {
      EXPECT_TRUE(eventually([&] { return w.hosts->Ready(); }));
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(w.hosts->Ready());
      w.hosts->checkReady(true);
      EXPECT_TRUE(w.hosts->Ready());
    }
  }
}

TEST(Ready, AsSoonAsTheDirectoryListsNoHosts) {
  // The listing comes after the manager's first cycle, and the manager
  // sleeps after it: reading the listing must be what decides.
  FakeHttpServer directory([](const std::string&) -> std::optional<std::string> {
    std::this_thread::sleep_for(300ms);
    return httpResponse(200, R"({"hosts":[]})");
  });
  HostsWorld w(true, peerTiming(), "http://127.0.0.1:" + std::to_string(directory.port()));
  w.hosts->Start();
  ASSERT_TRUE(eventually([&] { return w.hosts->DirSeen() == 0; }));
  EXPECT_TRUE(eventually([&] { return w.hosts->Ready(); }, 1s));
}

TEST(Ready, AFirstCatchUpTellsHowFarItHasComeAgainstThePeersCount) {
  LogWatch log;
  HostsTiming timing = peerTiming();
  timing.catchUpEvery = 20ms;
  HostsWorld w(true, timing);
  const auto put = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(w.store->Put(
          testing::record(keyFor(1), "notes/" + std::to_string(i), nowSeconds() - 60)));
    }
  };
  put(0, 3);
  FakeHost peer(answering({{"sync", {.held = true}}}, info("alpha", 10, std::string(64, '0'))));
  copyFrom(w, {&peer});
  ASSERT_TRUE(eventually([&] { return log.count("caught up 30 % (3 of 10 records)\n") == 1; }));
  const std::optional<CatchUp> first = w.hosts->CatchingUp();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->held, 3);
  EXPECT_EQ(first->target, 10);

  // Records coming in give the pace, and one line for the tenths passed.
  put(3, 7);
  EXPECT_TRUE(eventually([&] { return log.count("caught up 70 % (7 of 10 records) with about ") == 1; }));
  EXPECT_TRUE(w.hosts->CatchingUp()->left);
  EXPECT_EQ(log.count("caught up 30 %"), 1);

  peer.release();
  ASSERT_TRUE(eventually([&] { return w.hosts->Ready(); }));
  EXPECT_FALSE(w.hosts->CatchingUp());
}

TEST(Fingerprints, ComparedWithEachPeersInformationDocument) {
  HostsWorld w(true, peerTiming());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        w.store->Put(testing::record(keyFor(1), "notes/" + std::to_string(i), nowSeconds() - 60)));
  }
  const Checkpoint ours = w.store->GetCheckpoint();
  ASSERT_EQ(ours.Count, 3);
  auto differs =
      std::make_unique<FakeHost>(answering({}, info("alpha", ours.Count + 25, std::string(64, '0'))));
  FakeHost same(answering({}, info("beta", ours.Count, ours.Hash)));
  const std::string differsURL = differs->url();
  copyFrom(w, {differs.get(), &same});
  ASSERT_TRUE(eventually([&] {
    const auto d = peerAt(*w.hosts, differsURL), s = peerAt(*w.hosts, same.url());
    return d && s && d->Same == -1 && s->Same == 1;
  }));
  const PeerState d = *peerAt(*w.hosts, differsURL), s = *peerAt(*w.hosts, same.url());
  EXPECT_EQ(d.Name, "alpha");
  EXPECT_EQ(d.Diff, 25);
  EXPECT_EQ(s.Name, "beta");
  EXPECT_EQ(s.Diff, 0);

  // Gone: unknown, and what was read before stays.
  differs.reset();
  w.hosts->compareFingerprints();
  const PeerState gone = *peerAt(*w.hosts, differsURL);
  EXPECT_EQ(gone.Same, 0);
  EXPECT_EQ(gone.Name, "alpha");
  EXPECT_EQ(gone.Diff, 25);
  EXPECT_EQ(peerAt(*w.hosts, same.url())->Same, 1);
}

TEST(Repair, APeerWhoseFingerprintKeepsDifferingIsCopiedOnceMoreFromTheStart) {
  LogWatch log;
  HostsTiming timing = peerTiming();
  timing.managerEvery = 100ms;
  timing.repairAfter = 2;
  HostsWorld w(true, timing);
  const Checkpoint ours = w.store->GetCheckpoint();
  const std::string zeros(64, '0');
  FakeHost differs(answering({}, info("alpha", ours.Count + 1, zeros)));
  FakeHost same(answering({}, info("beta", ours.Count, ours.Hash)));
  // Differs too, but is still in its first pass.
  FakeHost stuck(answering({{"sync", {.held = true}}}, info("gamma", ours.Count + 1, zeros)));
  for (const FakeHost* p : {&differs, &same}) w.store->SetCursor(p->url(), 1000);
  copyFrom(w, {&differs, &same, &stuck});

  ASSERT_TRUE(eventually([&] { return differs.requests("sync").size() == 2; }, 4s));
  const auto syncs = differs.requests("sync");
  EXPECT_EQ(syncs[0].as_object().at("since").to_number<int64_t>(), 880);
  const boost::json::value* since = syncs[1].as_object().if_contains("since");
  EXPECT_TRUE(!since || since->to_number<int64_t>() == 0) << syncs[1];
  // A session of its own that reads every record once and ends; the copying
  // session stays open beside it.
  EXPECT_EQ(differs.sessions(), 2);
  EXPECT_TRUE(eventually([&] { return differs.sessionsEnded() == 1; }));
  EXPECT_EQ(differs.requests("mine").size(), 1u);
  EXPECT_TRUE(peerAt(*w.hosts, differs.url())->Connected);

  // Several more comparisons: the pause after a full copy holds, and a peer
  // that agrees with us is never copied again.
  const int seen = same.infoRequests();
  ASSERT_TRUE(eventually([&] { return same.infoRequests() >= seen + 5; }, 3s));
  EXPECT_EQ(differs.requests("sync").size(), 2u);
  EXPECT_EQ(same.sessions(), 1);
  EXPECT_EQ(same.requests("sync").size(), 1u);
  EXPECT_EQ(stuck.sessions(), 1);
  EXPECT_EQ(differs.sessionsEnded(), 1);
  EXPECT_EQ(log.count("copying everything from " + differs.url() +
                      " again: its fingerprint keeps differing from ours"),
            1);
  EXPECT_EQ(log.count("copying everything from " + same.url()), 0);
  EXPECT_EQ(log.count("copying everything from " + stuck.url()), 0);
}

TEST(Repair, OneFullCopyFromAPeerAtATime) {
  HostsTiming timing = peerTiming();
  timing.managerEvery = 100ms;
  timing.repairAfter = 2;
  timing.repairPause = 0s;  // nothing but the running copy stands in the way of the next
  HostsWorld w(true, timing);
  // Its full copy never ends.
  FakeHost differs(answering({{"sync", {.held_after_first = true}}},
                             info("alpha", w.store->GetCheckpoint().Count + 1, std::string(64, '0'))));
  copyFrom(w, {&differs});
  ASSERT_TRUE(eventually([&] { return differs.requests("sync").size() == 2; }, 4s));
  const int seen = differs.infoRequests();
  ASSERT_TRUE(eventually([&] { return differs.infoRequests() >= seen + 6; }, 4s));
  EXPECT_EQ(differs.sessions(), 2);
  EXPECT_EQ(differs.requests("sync").size(), 2u);
}

// A peer that lists set reconciliation but fails at it is mended by full
// copies like one that doesn't, and the log says so once.
TEST(Reconcile, APeerThatFailsAtItFallsBackToTheFullCopy) {
  const std::string zeros(64, '0');
  const auto listing = [&](const std::string& name, int64_t count) {
    return R"({"name":")" + name + R"(","supported_nips":[1,11,42,77],"checkpoint":{"count":)" +
           std::to_string(count) + R"(,"hash":")" + zeros + R"(","at":1}})";
  };
  const struct {
    const char* name;
    std::vector<std::string> replies;
    const char* says;
  } cases[] = {
      {"finds this host's message invalid", {R"(["NEG-ERR","sync-neg","invalid: unsupported version"])"},
       "it answered invalid: unsupported version"},
      {"garbles", {R"(["NEG-MSG","sync-neg","6g"])"}, "its message didn't read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    HostsTiming timing = peerTiming();
    timing.managerEvery = 100ms;
    timing.repairAfter = 2;
    HostsWorld w(true, timing);
    HostScript script = answering({}, listing(c.name, 1), "challenge");
    script.negReplies = c.replies;
    FakeHost peer(script);
    w.store->SetCursor(peer.url(), 1000);
    copyFrom(w, {&peer});

    ASSERT_TRUE(eventually([&] { return peer.requests("sync").size() == 2; }, 4s));
    const std::string fellBack = peer.url() + " lists NIP-77 but couldn't reconcile with this host (" +
                                 c.says;
    EXPECT_EQ(log.count(fellBack), 1);
    EXPECT_EQ(log.count("copying everything from " + peer.url() + " again"), 1);
    // Tried once, right after the first pass, and never again.
    int opens = 0;
    for (const std::string& m : peer.received()) opens += m.rfind("[\"NEG-OPEN\",\"sync-neg\",", 0) == 0;
    EXPECT_EQ(opens, 1);
  }
}

std::string negMessage(const std::string& bytes) {
  return R"(["NEG-MSG","sync-neg",")" + negentropy::ToHex(bytes) + R"("])";
}

// A peer's NEG-MSG that lists `ids` as the whole of its set.
std::string idList(const std::vector<std::string>& ids) {
  std::string bytes{negentropy::kVersion, 0, 0, 2};  // up to the end, as ids
  negentropy::PutVarint(bytes, ids.size());
  for (const std::string& id : ids) bytes += *negentropy::FromHex(id);
  return negMessage(bytes);
}

std::string listsReconciliation(const std::string& name) {
  return R"({"name":")" + name + R"(","supported_nips":[1,11,42,77],"checkpoint":{"count":1,"hash":")" +
         std::string(64, '0') + R"(","at":1}})";
}

// Reconciles every manager cycle while the fingerprints differ, unless a
// pause holds it back; a full copy never stands in.
HostsTiming reconcileTiming() {
  HostsTiming timing = peerTiming();
  timing.managerEvery = 100ms;
  timing.repairAfter = 1000;
  timing.reconcilePause = 500ms;
  timing.reconcilePauseCeiling = 1h;
  timing.reconcileAnswer = 500ms;
  timing.reconcileFetch = 500ms;
  return timing;
}

int negOpens(FakeHost& peer) {
  int opens = 0;
  for (const std::string& m : peer.received()) opens += m.rfind("[\"NEG-OPEN\",\"sync-neg\",", 0) == 0;
  return opens;
}

// A peer that answers a reconciliation without ever bringing a new record
// (refusing, silent, talking past its answer, keeping it going for
// nothing, or naming a record and never sending it) costs this host one
// reconciliation, then one after a pause that doubles, and is no fault: it
// is never given up on for a full copy. A refusal that came before this
// host's answer to the challenge counted is asked again once.
TEST(Reconcile, APeerThatBringsNothingIsAskedLessAndLessOften) {
  const Event lacking = testing::record(keyFor(8), "notes/lacking", nowSeconds() - 50);
  const std::vector<std::string> notices(40, R"(["NOTICE","any moment now"])");
  // Its whole set differs from this host's, round after round, and then,
  // past the rounds a real difference takes, it is done.
  const std::string differs = negMessage(std::string{negentropy::kVersion, 0, 0, 1} + std::string(16, 'x'));
  std::vector<std::string> rounds(20, differs);
  rounds.push_back(negMessage(std::string{negentropy::kVersion}));
  const struct {
    const char* name;
    std::vector<std::string> negReplies;
    std::vector<std::string> records{};  // the answer to the request for ids
    std::chrono::milliseconds gap{0};
    std::vector<std::string> rounds{};
    int opensEach = 1;
  } cases[] = {
      {"busy",
       {R"(["NEG-ERR","sync-neg","blocked: too many reconciliations on this host; try again later"])"},
       {}, 0ms, {}, 2},
      {"closed", {R"(["NEG-ERR","sync-neg","closed: no message for 60 seconds"])"}, {}, 0ms, {}, 2},
      {"silent", {}},
      // A deadline that restarted with every message would wait for all of
      // them, 4 s, and more.
      {"talks past its answer", notices, {}, 100ms},
      {"keeps it going for nothing", {differs}, {}, 0ms, rounds},
      {"never sends what it named", {idList({lacking.ID})}, notices, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    HostScript script = answering({{"sync-ids", {.replies = c.records}}}, listsReconciliation(c.name),
                                  "challenge");
    script.negReplies = c.negReplies;
    script.replyGap = c.gap;
    script.negRounds = c.rounds;
    FakeHost peer(script);
    HostsWorld w(true, reconcileTiming());
    w.store->SetCursor(peer.url(), 1000);
    copyFrom(w, {&peer});

    // Each reconciliation has a connection of its own, beside the copy's.
    std::vector<Clock::time_point> opens;
    const auto start = Clock::now();
    while (opens.size() < 3 && Clock::now() - start < 15s) {
      for (int n = peer.sessions() - 1; static_cast<int>(opens.size()) < n;) opens.push_back(Clock::now());
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_GE(negOpens(peer), 2 * c.opensEach);
    EXPECT_GE(opens[1] - opens[0], 500ms);
    EXPECT_LT(opens[1] - opens[0], 3s);
    EXPECT_GE(opens[2] - opens[1], 1000ms);
    EXPECT_EQ(log.count("couldn't reconcile"), 0);
    EXPECT_EQ(log.count("copying everything from"), 0);
    EXPECT_FALSE(w.store->Items().Contains(*Item::Of(lacking.CreatedAt, lacking.ID)));
  }
}

// A peer that sends more than it was asked for: only the records of the
// ids each request asked for are taken, each once.
TEST(Reconcile, OnlyTheRecordsAskedForAreTaken) {
  std::vector<Event> records;
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    records.push_back(testing::record(keyFor(9), "notes/" + std::to_string(i), nowSeconds() - 500 + i));
    ids.push_back(records.back().ID);
  }
  const Event stranger = testing::record(keyFor(10), "notes/unasked", nowSeconds() - 50);
  // Every record it named, twice, newest first, and one it didn't name, in
  // answer to each request.
  std::vector<Event> flood(records.rbegin(), records.rend());
  flood.insert(flood.end(), records.begin(), records.end());
  flood.push_back(stranger);
  // Without a challenge, too: the session asks without authenticating.
  HostScript script = answering({{"sync-ids", {.replies = eventMessages("sync-ids", flood)}}},
                                listsReconciliation("overfeeds"));
  script.negReplies = {idList(ids)};
  FakeHost peer(script);
  HostsWorld w(true, reconcileTiming());
  w.store->SetCursor(peer.url(), 1000);
  copyFrom(w, {&peer});

  ASSERT_TRUE(eventually([&] { return w.intake->accepted().size() >= ids.size(); }, 10s));
  std::this_thread::sleep_for(300ms);
  const std::vector<std::string> offered = w.intake->accepted();
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()),
            std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(offered.size(), ids.size()) << "a record was offered twice";
  // The first request asked for the first 100 ids, and took only those.
  const auto first = peer.requests("sync-ids").at(0).as_object().at("ids").as_array();
  std::set<std::string> asked;
  for (const auto& id : first) asked.emplace(id.as_string());
  EXPECT_EQ(asked.size(), 100u);
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.begin() + 100), asked);
}

}  // namespace
}  // namespace morvelin
