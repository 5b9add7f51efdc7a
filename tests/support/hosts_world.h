// A Hosts manager on a fresh store, with an intake that stores what it is
// given and remembers what was broadcast, for the host network's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hosts/hosts.h"
#include "net/network.h"
#include "support/store_fixture.h"

namespace morvelin::testing {

// Stands in for the relay: Accept checks size and signature and stores,
// without the write rules unless told to apply them.
class FakeIntake : public Intake {
 public:
  explicit FakeIntake(Store& store) : store_(store) {}
  Outcome Accept(const Event& record) override {
    bool rules, unsaved;
    {
      std::lock_guard<std::mutex> lock(mu_);
      accepted_.push_back(record.ID);
      rules = rules_;
      unsaved = unsaved_.contains(record.ID);
    }
    if (record.Content.size() > 65536) return Outcome::Refused(std::string(kTooLarge));
    if (!record.Valid()) return Outcome::Refused(std::string(kBadSignature));
    if (unsaved) return Outcome::Refused("error: couldn't save the record; try again later");
    if (rules) {
      if (std::string reason = store_.WriteError(record); !reason.empty()) {
        return Outcome::Refused(reason);
      }
    }
    if (store_.Put(record)) Broadcast(record);
    return Outcome::Accepted();
  }
  void AcceptAsync(const Event& record, std::function<void(Outcome)> done) override {
    done(Accept(record));
  }
  void RetryManyAsync(std::vector<Event> records,
                      std::function<void(size_t, Outcome)> done) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Event& record : records) retried_.push_back(record.ID);
    }
    AcceptManyAsync(std::move(records), std::move(done));
  }
  void Broadcast(const Event& record) override {
    std::lock_guard<std::mutex> lock(mu_);
    broadcast_.push_back(record.ID);
  }
  bool OwnChallenge(std::string_view challenge) override {
    std::lock_guard<std::mutex> lock(mu_);
    return !ownChallenge_.empty() && challenge == ownChallenge_;
  }
  int64_t Copiers() override { return 0; }

  // Refuses what the store's write rules refuse, with their reason.
  void applyWriteRules() {
    std::lock_guard<std::mutex> lock(mu_);
    rules_ = true;
  }
  // A challenge this host's own relay is taken to have issued.
  void issueChallenge(std::string challenge) {
    std::lock_guard<std::mutex> lock(mu_);
    ownChallenge_ = std::move(challenge);
  }

  // Refuses the record as a store that can't write would.
  void failToSave(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    unsaved_.insert(id);
  }

  // Every record offered, accepted or not.
  std::vector<std::string> accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  // The records offered again after a "blocked:" refusal.
  std::vector<std::string> retried() {
    std::lock_guard<std::mutex> lock(mu_);
    return retried_;
  }
  std::vector<std::string> broadcast() {
    std::lock_guard<std::mutex> lock(mu_);
    return broadcast_;
  }

 private:
  Store& store_;
  std::mutex mu_;
  std::vector<std::string> accepted_;
  std::vector<std::string> broadcast_;
  std::vector<std::string> retried_;
  std::set<std::string> unsaved_;
  bool rules_ = false;
  std::string ownChallenge_;
};

inline std::string announcementContent(const std::string& url, const std::string& onion = "") {
  std::string text = "{\"url\":\"" + url + "\",\"name\":\"h\",\"v\":\"0.5.0\"";
  if (!onion.empty()) text += ",\"onion\":\"" + onion + "\"";
  return text + "}";
}

inline Event announcement(const Key& key, const std::string& content, int64_t at) {
  return key.SignAt(at, kRecordKind,
                    {{"d", "hosts/" + key.Pub()}, {"c", "hosts"}, {"p", "1"}, {"ms", "0"}}, content);
}

// Waits that keep a test short.
inline HostsTiming quickTiming() {
  HostsTiming t;
  t.check = std::chrono::seconds(2);
  t.registerStep = std::chrono::milliseconds(50);
  t.tunnelSettle = std::chrono::milliseconds(50);
  t.directoryEvery = std::chrono::seconds(60);
  t.directoryRetry = std::chrono::milliseconds(100);
  return t;
}

struct HostsWorld {
  explicit HostsWorld(bool allow_local = false, HostsTiming timing = quickTiming(),
                      std::string directory = "") {
    cfg.DB = dir.path() + "/morvelin.db";
    cfg.AllowLocal = allow_local;
    cfg.Key = std::make_shared<const Key>(keyFor(99999));
    cfg.Directory = std::move(directory);
    cfg.Tunnel = "off";
    cfg.Name = "test host";
    auto opened = Store::Open(cfg);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    store = std::move(*opened);
    intake = std::make_unique<FakeIntake>(*store);
    hosts = Hosts::NewHosts(cfg, *store, *intake, network, stop, timing);
  }
  ~HostsWorld() {
    stop.Fire();
    hosts.reset();
  }

  TempDir dir;
  Config cfg;
  Network network{1};
  StopSignal stop;
  std::unique_ptr<Store> store;
  std::unique_ptr<FakeIntake> intake;
  std::unique_ptr<Hosts> hosts;
};

}  // namespace morvelin::testing
