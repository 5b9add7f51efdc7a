// One copy whatever the order: random party histories, each given to
// several fresh stores in different random orders (every store then offered
// the records it refused again until nothing changes, as copying does),
// must leave every store showing the same records, and exactly those that a
// small reference judge computes from the whole history at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "stamps/stamps.h"
#include "support/stamp_signer.h"
#include "support/store_fixture.h"

namespace morvelin {
namespace {

using testing::keyFor;
using testing::record;

// The people of every history.
struct Cast {
  Key owner = keyFor(1);
  std::vector<Key> registrars = {keyFor(10), keyFor(11)};
  std::vector<Key> members = {keyFor(20), keyFor(21), keyFor(22), keyFor(23), keyFor(24)};
  std::vector<Key> voters = {keyFor(30), keyFor(31), keyFor(32)};
  // Two stamping keys of the first registrar for one period (competing
  // claims on one name) and one of the second.
  testing::StampSigner firstA{registrars[0], "2027Q1", "grid-2027Q1-north"};
  testing::StampSigner firstB{registrars[0], "2027Q1", "grid-2027Q1-north"};
  testing::StampSigner second{registrars[1], "2027Q2", "grid-2027Q2-north"};
};

const Cast& cast() {
  static const Cast* c = new Cast;
  return *c;
}

std::string partyContent(const std::vector<std::string>& registrars, int cap) {
  std::string out = R"({"registrars":[)";
  for (size_t i = 0; i < registrars.size(); ++i) out += (i ? ",\"" : "\"") + registrars[i] + "\"";
  return out + R"(],"memberCap":)" + std::to_string(cap) + "}";
}

// A random history: configurations that add and remove registrars and move
// the cap, approvals and revocations, members' own records and competing
// first-wins claims, stamping keys, stamps and ballots.
std::vector<Event> history(std::mt19937_64& rng, int64_t base) {
  const Cast& c = cast();
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto at = [&] { return base + static_cast<int64_t>(rng() % 5000); };
  std::vector<Event> out;
  const int n = 25 + static_cast<int>(rng() % 30);
  for (int i = 0; i < n; ++i) {
    const Key& member = c.members[pick(c.members.size())];
    const Key& registrar = c.registrars[pick(c.registrars.size())];
    const Key& approver = pick(3) == 0 ? c.owner : registrar;
    switch (pick(10)) {
      case 0: {
        std::vector<std::string> regs;
        for (const Key& r : c.registrars) {
          if (pick(3) != 0) regs.push_back(r.Pub());
        }
        const int caps[] = {2, 3, 10};
        out.push_back(record(c.owner, "party/config", at(), partyContent(regs, caps[pick(3)])));
        break;
      }
      case 1:
      case 2:
        out.push_back(record(approver, "reg/" + member.Pub(), at(),
                             pick(4) == 0 ? R"({"ok":false})" : R"({"ok":true})"));
        break;
      case 3:
        out.push_back(record(member, "members/" + member.Pub(), at(),
                             R"({"v":)" + std::to_string(rng() % 100) + "}"));
        break;
      case 4:
      case 5:
        out.push_back(record(member, "chain/meeting-1/" + std::to_string(pick(3)), at(),
                             R"({"votes":[)" + std::to_string(pick(5)) + "]}"));
        break;
      case 6: {
        const testing::StampSigner* signers[] = {&c.firstA, &c.firstB, &c.second};
        out.push_back(signers[pick(3)]->keyRecord(at()));
        break;
      }
      case 7: {
        const testing::StampSigner* signers[] = {&c.firstA, &c.firstB, &c.second};
        out.push_back(signers[pick(3)]->stamp(c.voters[pick(c.voters.size())], at()));
        break;
      }
      case 8: {
        const Key& voter = c.voters[pick(c.voters.size())];
        out.push_back(record(voter, "ballots/" + voter.Pub() + "_" + std::to_string(pick(2)), at()));
        break;
      }
      default:
        out.push_back(record(member, "items/" + member.Pub().substr(0, 16) + "-" +
                                         std::to_string(pick(2)), at()));
    }
  }
  return out;
}

// The reference judge: what a host shows, computed from every record of the
// history at once, layer by layer, as the party's rules say.
std::set<std::string> judge(const std::vector<Event>& all) {
  const Cast& c = cast();
  const auto older = [](const Event& a, const Event& b) { return newer(b, a); };
  // The owners' newest configuration.
  std::optional<Event> party;
  for (const Event& e : all) {
    if (e.C() == "party" && (!party || newer(e, *party))) party = e;
  }
  std::set<std::string> registrars;
  int64_t cap = 10000;
  if (party) {
    for (const Key& r : c.registrars) {
      if (party->Content.find(r.Pub()) != std::string::npos) registrars.insert(r.Pub());
    }
    cap = std::stoll(party->Content.substr(party->Content.find("memberCap\":") + 11));
  }
  const auto canRegister = [&](const std::string& k) {
    return k == c.owner.Pub() || registrars.contains(k);
  };
  // Per slot, the newest version; per key, whether its newest registration
  // by an owner or registrar approves, ranked by its oldest such approval.
  std::map<std::pair<std::string, std::string>, const Event*> newestOfSlot;
  for (const Event& e : all) {
    auto [it, first] = newestOfSlot.try_emplace({e.PubKey, std::string(e.D())}, &e);
    if (!first && newer(e, *it->second)) it->second = &e;
  }
  const auto approves = [](const Event& e) { return e.Content.find("true") != std::string::npos; };
  std::map<std::string, std::pair<const Event*, const Event*>> keys;  // newest, oldest approval
  for (const auto& [slot, reg] : newestOfSlot) {
    if (reg->C() != "reg" || !canRegister(reg->PubKey)) continue;
    auto& [newest, oldestApproval] = keys[std::string(reg->D().substr(4))];
    if (!newest || newer(*reg, *newest)) newest = reg;
    if (approves(*reg) && (!oldestApproval || older(*reg, *oldestApproval))) oldestApproval = reg;
  }
  std::vector<std::pair<const Event*, std::string>> approved;
  for (const auto& [key, regs] : keys) {
    if (approves(*regs.first)) approved.emplace_back(regs.second, key);
  }
  std::sort(approved.begin(), approved.end(),
            [&](const auto& a, const auto& b) { return older(*a.first, *b.first); });
  std::set<std::string> members, pastCap;
  for (size_t i = 0; i < approved.size(); ++i) {
    (static_cast<int64_t>(i) < cap ? members : pastCap).insert(approved[i].second);
  }

  std::map<std::string, Event> shownNames;  // first-wins names decided so far
  const auto passes = [&](const Event& e) {
    const std::string_view cat = e.C();
    if (cat == "party") return true;
    if (cat == "reg") {
      // A slot shows its newest version or nothing; an approval of a key
      // ranked past the cap is set aside.
      return newestOfSlot[{e.PubKey, std::string(e.D())}] == &e && canRegister(e.PubKey) &&
             !(approves(e) && pastCap.contains(std::string(e.D().substr(4))));
    }
    if (cat == "stampkeys") return canRegister(e.PubKey);
    if (cat == "stamps") {
      return stampValid(e, [&](std::string_view name) -> std::optional<Event> {
        auto it = shownNames.find(std::string(name));
        if (it == shownNames.end()) return std::nullopt;
        return it->second;
      });
    }
    if (cat == "ballots") return shownNames.contains("stamps/" + e.PubKey);
    return canRegister(e.PubKey) || members.contains(e.PubKey);
  };
  std::set<std::string> shown;
  for (std::string_view layer : {"reg", "party", "stampkeys", "stamps", "ballots", ""}) {
    std::map<std::string, std::vector<const Event*>> claims;
    std::map<std::pair<std::string, std::string>, std::vector<const Event*>> versions;
    for (const Event& e : all) {
      const bool inLayer = layer.empty() ? e.C() != "reg" && e.C() != "party" && e.C() != "stampkeys" &&
                                               e.C() != "stamps" && e.C() != "ballots"
                                         : e.C() == layer;
      if (!inLayer) continue;
      if (firstWins(e.D())) {
        claims[std::string(e.D())].push_back(&e);
      } else {
        versions[{e.PubKey, std::string(e.D())}].push_back(&e);
      }
    }
    for (auto& [name, list] : claims) {
      std::sort(list.begin(), list.end(), [&](const Event* a, const Event* b) { return older(*a, *b); });
      for (const Event* e : list) {
        if (!passes(*e)) continue;
        shown.insert(e->ID);
        shownNames.emplace(name, *e);
        break;
      }
    }
    // A replaceable slot shows its newest version, when it passes.
    for (auto& [slot, list] : versions) {
      const Event* newest = *std::min_element(
          list.begin(), list.end(), [](const Event* a, const Event* b) { return newer(*a, *b); });
      if (passes(*newest)) shown.insert(newest->ID);
    }
  }
  return shown;
}

std::set<std::string> ids(Store& store, const char* table) {
  std::set<std::string> out;
  store.WithDB([&](sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("select id from " + std::string(table)).c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  });
  return out;
}

// Offers the records in order, one at a time as the intake would, then
// offers every record the store holds in neither table again until a whole
// pass changes nothing.
void receive(Store& store, const std::vector<Event>& records) {
  for (const Event& e : records) {
    if (store.WriteError(e).empty()) store.Put(e);
  }
  for (bool changed = true; changed;) {
    changed = false;
    std::set<std::string> held = ids(store, "ev");
    held.merge(ids(store, "aside"));
    for (const Event& e : records) {
      if (held.contains(e.ID) || !store.WriteError(e).empty()) continue;
      changed = store.Put(e) || changed;
    }
  }
}

// The records of `all` shown by one side only, one line each.
std::string difference(const std::vector<Event>& all, const std::set<std::string>& shown,
                       const std::set<std::string>& expected, int64_t base) {
  std::string out;
  for (const Event& e : all) {
    const bool got = shown.contains(e.ID), want = expected.contains(e.ID);
    if (got == want && !expected.contains("")) continue;
    out += std::string(got ? "shown, not expected: " : "expected, not shown: ") +
           std::string(e.D()) + " by " + e.PubKey.substr(0, 8) + " at +" +
           std::to_string(e.CreatedAt - base) + " " + e.Content.substr(0, 60) + "\n";
  }
  return out;
}

TEST(OneCopy, AnyOrderShowsWhatTheRulesGiveForTheWholeHistory) {
  const int64_t base = testing::nowSeconds() - 10000;
  // ONE_COPY_SEED=<seed> runs that history alone.
  const char* fixed = std::getenv("ONE_COPY_SEED");
  const uint64_t first = fixed ? std::stoull(fixed) : std::random_device{}();
  // ONE_COPY_HISTORIES=<n> runs fewer (an emulated machine is slow).
  const char* histories = std::getenv("ONE_COPY_HISTORIES");
  const int kHistories = fixed ? 1 : histories ? std::stoi(histories) : 150;
  constexpr int kStores = 3;
  for (int h = 0; h < kHistories; ++h) {
    const uint64_t seed = first + static_cast<uint64_t>(h);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const std::vector<Event> all = history(rng, base);
    const std::set<std::string> expected = judge(all);
    if (fixed) std::printf("%s", difference(all, {}, {""}, base).c_str());
    for (int s = 0; s < kStores; ++s) {
      testing::TempDir dir;
      Config cfg;
      cfg.DB = dir.path() + "/morvelin.db";
      cfg.Owners = {cast().owner.Pub()};
      auto store = Store::Open(cfg);
      ASSERT_TRUE(store.ok()) << store.error();
      std::vector<Event> order = all;
      std::shuffle(order.begin(), order.end(), rng);
      receive(**store, order);
      const std::set<std::string> shown = ids(**store, "ev");
      ASSERT_EQ(shown, expected) << "store " << s << " of history seed " << seed << "\n"
                                 << difference(all, shown, expected, base);
      EXPECT_EQ((*store)->Items().Size(), expected.size());
    }
  }
}

}  // namespace
}  // namespace morvelin
