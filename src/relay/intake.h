// The contract between the relay and the host network, in both directions.
//
// Every record that reaches this host from outside passes one intake
// (Intake::Accept): from members' apps, the party configuration fetch, the
// directory listing and peers while copying. The host network sees the
// relay only through Intake; the relay sees the host network only through
// HostDirectory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/event.h"

namespace morvelin {

// The answer to an offered record. A refusal, or a provisional acceptance,
// carries a reason that begins with a machine-readable prefix and a colon
// ("invalid:", "blocked:", "duplicate:", "pending:", "rate-limited:",
// "auth-required:", "error:"); plain acceptance carries an empty reason.
struct Outcome {
  bool accepted = false;
  std::string reason;

  static Outcome Accepted(std::string reason = {}) { return {true, std::move(reason)}; }
  static Outcome Refused(std::string reason) { return {false, std::move(reason)}; }
  bool operator==(const Outcome&) const = default;
};

// The intake's own refusals, before any write rule: a record over the size
// limit, and one whose id or signature is wrong.
inline constexpr std::string_view kTooLarge = "invalid: too large";
inline constexpr std::string_view kBadSignature = "invalid: bad signature";

// The subscription of another host copying this one's new records live,
// and the refusal of one copier more than this host takes.
inline constexpr std::string_view kLiveCopyID = "sync-live";
inline constexpr std::string_view kCopiersFull =
    "rate-limited: enough hosts copy from this one; copy from another";

// What the host network asks of the relay. Thread-safe.
class Intake {
 public:
  virtual ~Intake() = default;
  // Judges and, when acceptable, stores `record`; returns once it is
  // committed or refused. Blocks: never call it on a network thread.
  virtual Outcome Accept(const Event& record) = 0;
  // The same without waiting: `done` gets the outcome exactly once, on the
  // calling thread or the store writer's. Checks the signature on the
  // calling thread, unless the record is stored already with that very
  // signature: then it is answered at once as a duplicate.
  virtual void AcceptAsync(const Event& record, std::function<void(Outcome)> done) = 0;
  // Judges `records` in order, as many AcceptAsync calls one after another
  // would; `done` gets each record's index and outcome exactly once. May
  // check the signatures of many records at once.
  virtual void AcceptManyAsync(std::vector<Event> records,
                               std::function<void(size_t, Outcome)> done) {
    auto answer = std::make_shared<std::function<void(size_t, Outcome)>>(std::move(done));
    for (size_t i = 0; i < records.size(); ++i) {
      AcceptAsync(records[i], [answer, i](Outcome outcome) { (*answer)(i, std::move(outcome)); });
    }
  }
  // Judges again, in order, records that this intake refused with
  // "blocked:" earlier, like AcceptManyAsync but without checking their
  // size and signature again: those passed then.
  // REQUIRES: each record is exactly one refused so.
  virtual void RetryManyAsync(std::vector<Event> records,
                              std::function<void(size_t, Outcome)> done) {
    AcceptManyAsync(std::move(records), std::move(done));
  }
  // Pushes a stored record to every connection with a matching
  // subscription. Never waits on a connection.
  virtual void Broadcast(const Event& record) = 0;
  // True when an open connection to this host was issued exactly this
  // authentication challenge (a peer address that leads back here).
  virtual bool OwnChallenge(std::string_view challenge) = 0;
  // Connections of other hosts copying this one's new records live (an
  // open "sync" subscription each).
  virtual int64_t Copiers() = 0;
};

// What the relay asks of the host-network manager. Implementations lock
// only their own leaf lock and never call back into the relay while
// holding it.
class HostDirectory {
 public:
  virtual ~HostDirectory() = default;
  // Whether `pubkey` belongs to a known host.
  virtual bool IsHost(std::string_view pubkey) = 0;
  // Decides on another host's announcement (category "hosts") that passed
  // the size, signature and write-rule checks. Never waits on the network.
  virtual Outcome Announced(const Event& record) = 0;
  // The number of stored host announcements.
  virtual int64_t Listed() = 0;
  // This host's public and Tor addresses; empty when unknown.
  virtual std::string URL() = 0;
  virtual std::string Onion() = 0;
  // How many hosts may copy this one live at once: far past its share of
  // the network's copying, so that another host is asked instead. Never
  // waits.
  virtual int64_t CopierCap() = 0;
};

}  // namespace morvelin
