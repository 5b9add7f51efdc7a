// The record store: one SQLite file holding the party's records, with the
// write rules, the party's trust state and the fingerprint of the contents.
//
// Thread safety: every operation may be called from any thread. Calls that
// touch the database borrow one of at most 4 pooled connections and may
// block waiting for one, so they never run on a network thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include <boost/json/fwd.hpp>

#include "config/config.h"
#include "base/error.h"
#include "event/event.h"
#include "store/item_index.h"

struct sqlite3;

namespace morvelin {

// The only kind of record a host stores.
inline constexpr int64_t kRecordKind = 30078;
// The protocol version this host runs, compared with a record's "p" tag.
inline constexpr std::string_view protocolVersion = "1";
// Records of the startCategories made before recordStart (2026-10-27
// 01:57:41 UTC) are test data: refused on arrival and removed at start.
inline constexpr int64_t recordStart = 1793066261;
inline constexpr std::string_view startCategories[] = {
    "items", "ballots", "turnout", "ends", "chain", "chainlock", "meetings"};

// True when the first record stored under `d`, from any author, stays for
// good; every other name keeps the newest version per author.
bool firstWins(std::string_view d);

// A subscription filter. Empty lists and absent numbers set no condition.
struct Filter {
  std::vector<std::string> IDs;
  std::vector<std::string> Authors;
  std::vector<int64_t> Kinds;
  std::optional<int64_t> Since;
  std::optional<int64_t> Until;
  std::optional<int64_t> Limit;
  std::vector<std::string> C;  // "#c"
  std::vector<std::string> D;  // "#d"

  // True when the event meets every condition that is set (Limit aside).
  // Exact byte comparisons; every list value counts (no 1000 cap here).
  bool Match(const Event& event) const { return Match(event, event.C(), event.D()); }
  // The same with the event's category and name looked up by the caller,
  // who matches one event against many filters.
  bool Match(const Event& event, std::string_view c, std::string_view d) const;
};

// Reads a filter from its JSON object; an error when it can't be read.
Expected<Filter> ParseFilter(const boost::json::value& value);

// A seed host named by the party configuration.
struct HostRef {
  std::string url;
  std::string pubkey;  // lower case
  std::string name;
};

// The fingerprint of the store. Count, Hash and At are published; Bytes
// and Votes are shown on the status screen only.
struct Checkpoint {
  int64_t Count = 0;
  std::string Hash;  // SHA-256 over the ids in ascending order, 64 hex
  int64_t At = 0;    // Unix second of the computation
  int64_t Bytes = 0;
  int64_t Votes = 0;
  // The same over the party's records alone, host announcements left out:
  // what hosts compare, since each keeps its own list of hosts.
  int64_t PartyCount = 0;
  std::string PartyHash;

  // {"count":…,"hash":…,"at":…}: Bytes and Votes are never published.
  std::string JSON() const;
};

// One row of `hoststat`: what this host has seen of another host's checks.
// Times in Unix seconds; a host without a row reads as all zeros.
struct HostStat {
  int64_t FirstOK = 0;    // first passed check
  int64_t LastOK = 0;     // last passed check
  int64_t LastCheck = 0;  // last check, either outcome
  int64_t OKs = 0;        // passed checks
  int64_t Fails = 0;      // failed checks
  int64_t Consec = 0;     // failed checks in a row
  int64_t BadUntil = 0;   // announcements refused until then; 0: not penalised
};

// A listed host with its failed checks in a row.
struct FailingHost {
  std::string pubkey;
  int64_t consec = 0;
};

// Where a newest-first walk stopped: resume strictly after this row.
struct QueryPosition {
  int64_t created_at = 0;
  std::string id;
};

// One row handed to a query visitor: the stored JSON text and its order key.
struct StoredRow {
  std::string_view json;
  int64_t created_at;
  std::string_view id;
};

// Copies the record store in the file `db` to `target` while a host may be
// writing it: one consistent moment of the store, written beside `target`
// under a temporary name, made durable and then renamed, so that `target` is
// either the whole copy or left as it was. Reads `db` without taking any
// lock that holds up a writer. Returns the copy's fingerprint, which is the
// source's at the moment copied; on failure the error is a short reason such
// as "No space left on device".
Expected<Checkpoint> BackupStore(const std::string& db, const std::string& target);

class Store {
 public:
  // Opens (creating when needed) the database at cfg.DB, runs the schema
  // and the first trust refresh. `cfg` must outlive the store.
  static Expected<std::unique_ptr<Store>> Open(const Config& cfg);
  ~Store();

  // ---- Records ----------------------------------------------------------
  // What became of one record offered for storing.
  enum class PutResult : uint8_t {
    Stored,  // now the current version
    // Not written, and never will be: the record, an equal or newer version
    // of it, or another record under its first-wins name is held.
    Held,
    // Not written because the database refused (busy, full, unwritable):
    // the sender should offer it again later.
    Failed,
    // Kept but not shown: the rules refuse it once the records written with
    // it count (an approval past the member cap); the reason says why.
    SetAside,
  };
  struct BatchResult {
    std::vector<PutResult> records;  // one per offered record, in order
    std::string error;         // the database's complaint when any Failed
    std::vector<std::string> reasons;  // per record, for those SetAside
    // Set-aside records the batch let stand again, shown now: new to
    // subscribers like a stored record.
    std::vector<Event> shown;
  };

  // Stores a record that has passed the write rules; true when it became
  // the current version (nothing is half-written otherwise).
  bool Put(const Event& event);
  // Applies many records in one transaction with exactly the decisions that
  // Put one after the other would make. A record that breaks a constraint
  // is left out alone; when the database itself fails (busy, full disk, a
  // failed commit) the whole batch is Failed at once.
  // Refreshes the trust state once when a "party" or "reg" record was stored.
  BatchResult PutBatch(std::span<const Event> events);

  // For each of `records`, in order, whether a record with its id and
  // exactly its signature is stored; a failing read counts as not stored.
  // Cheap (ids the shared ordered index lacks are answered from memory,
  // the others with one indexed read each on one connection, no parsing):
  // the intake asks it before checking signatures.
  std::vector<char> StoredWithSig(std::span<const Event> records);

  // Lookups give none for a failing read or a row whose JSON doesn't parse.
  std::optional<Event> Get(std::string_view pubkey, std::string_view d);
  // The record under `d` that `newer` ranks oldest, from any author.
  std::optional<Event> earliest(std::string_view d);
  // Whether any record is stored under `d`: one probe of the index on
  // names, without reading the record. False for a failing read.
  bool Named(std::string_view d);
  // The newest record under `d` by any of `authors`.
  std::optional<Event> latestBy(const std::set<std::string>& authors, std::string_view d);
  void Delete(std::string_view pubkey, std::string_view d);

  // Streams matching stored JSON texts, newest first (ties by id, larger
  // first), to `visit` until it answers false. Each list uses at most its
  // first 1000 values; a Limit of 0 or below gives nothing; Kinds without
  // 30078 gives nothing without running a statement. Returns the
  // database's error when the statement can't run. Holds one connection
  // throughout: for long walks towards a client use QuerySlice.
  std::optional<Error> Query(const Filter& filter,
                             const std::function<bool(std::string_view json)>& visit);
  // Like Query, but reads at most `max_rows` rows that come strictly after
  // `after` in the same order, ignoring filter.Limit, and releases its
  // connection before returning. `visit` sees each row.
  std::optional<Error> QuerySlice(const Filter& filter, const std::optional<QueryPosition>& after,
                                  size_t max_rows,
                                  const std::function<bool(const StoredRow&)>& visit);

  // Streams the order keys (created_at, id) of at most `max_rows` stored
  // records that meet the filter's conditions, Limit aside, ascending from
  // strictly after `after`, to `visit` until it answers false, and releases
  // its connection before returning: a long walk goes in slices that let
  // other readers in. Lists use their first 1000 values, as in Query.
  std::optional<Error> QueryKeys(const Filter& filter, const std::optional<QueryPosition>& after,
                                 size_t max_rows,
                                 const std::function<bool(int64_t created_at, std::string_view id)>& visit);

  // These three never report errors: a failing read gives 0.
  int64_t Count(std::string_view category);
  int64_t Cursor(std::string_view url);
  void SetCursor(std::string_view url, int64_t since);

  // ---- Host statistics (hoststat) ----------------------------------------
  // A failing read gives all zeros / an empty address.
  HostStat HostStatOf(std::string_view pubkey);
  // The address last checked for the host.
  std::string HostStatURL(std::string_view pubkey);
  // Writes the host's row; false when the write failed.
  bool PutHostStat(std::string_view pubkey, std::string_view url, const HostStat& stat);
  // Of the hosts with a stored announcement and a row, other than `self`,
  // the one with the most failed checks in a row, then the fewest passed.
  std::optional<FailingHost> MostFailingHost(std::string_view self);

  // ---- Write rules ------------------------------------------------------
  // Empty to accept, else the reason text. Writes nothing.
  std::string WriteError(const Event& event);

  // ---- Trust state ------------------------------------------------------
  // Recomputes registrars, members, caps and seeds from the stored party
  // configuration and registrations. Refreshes run one at a time, so the
  // state installed last reflects every write before it. The first one of
  // the process also removes test records made before recordStart.
  void RefreshTrust();
  // Members plus the owners who aren't members.
  int64_t MemberCount();
  // Whether `pubkey` is an approved member or an owner.
  bool IsMember(std::string_view pubkey);
  // How many more members the cap admits, as the registration rule counts
  // them (owners who aren't members don't count); 0 or less when full.
  int64_t MemberRoom();
  std::vector<HostRef> Seeds();
  int64_t HostCap();

  // ---- Set-aside records ------------------------------------------------
  // Records held but not shown: they no longer pass the write rules under
  // the trust state, or an older claim took their first-wins name. They
  // are shown again, and pushed to subscribers, once they pass.
  int64_t SetAside() const;
  // Claims that took a first-wins name from one dated more than 600 s
  // after them, since the store opened.
  uint64_t Backdated() const;

  // ---- Fingerprint ------------------------------------------------------
  // The cached fingerprint, without waiting: the store's own thread computes
  // it again after writes, at most every 2 seconds and further apart when
  // one computation takes long (see Impl::fingerprintLoop). Only the first
  // call of the process waits, for the first value.
  Checkpoint GetCheckpoint();
  // Marks the fingerprint stale. Never waits for a computation.
  void Expire();
  // Up to `n` random ids of records older than `age`, host announcements
  // excepted. Empty on failure.
  std::vector<std::string> SampleIDs(int64_t n, std::chrono::seconds age);

  // ---- Ordered index ----------------------------------------------------
  // (created_at, id) of every stored record but host announcements, equal
  // to the table after each commit: the party's records that hosts compare
  // and reconcile (each host keeps its own list of hosts), and quick "is it
  // stored" checks.
  const ItemIndex& Items() const;

  // ---- Raw access -------------------------------------------------------
  // Runs `fn` with a pooled connection (nullptr when none could be opened),
  // for tests and tools that inspect the file. The handle must not be kept
  // after `fn` returns, nor used to write `ev`.
  void WithDB(const std::function<void(sqlite3*)>& fn);
  // The same with the connection kept for writes, while no write runs: for
  // tests that set a fault on every connection.
  void WithWriteDB(const std::function<void(sqlite3*)>& fn);

 private:
  struct Impl;
  friend class Judgement;  // settles set-aside records inside a writer's transaction
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvelin
