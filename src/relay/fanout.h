// The open subscriptions of every connection, indexed so that a new record
// is matched only against the filters that could take it rather than
// against every filter of every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "event/event.h"
#include "store/store.h"

namespace morvelin {

class Client;

// One open subscription, shared by its connection, the fan-out index and
// its replay. Never changed once made, but for `open`.
struct Subscription {
  std::weak_ptr<Client> client;
  std::string id;
  std::string head;  // ["EVENT",<id>,
  std::vector<Filter> filters;
  // Another host copying this one's records ("sync..."): its live records
  // go out at once, so that hosts stay in step.
  bool copying = false;
  // Cleared by CLOSE, by a REQ that replaces it and at the connection's end:
  // fan-out skips it and its replay stops.
  std::atomic<bool> open{true};
};

class Fanout {
 public:
  // A subscription's filters are marked by one bit each.
  static constexpr size_t kMaxFilters = 64;

  struct Candidate {
    std::shared_ptr<Subscription> sub;
    uint64_t filters = 0;  // the bits of the filters that may match
  };

  // REQUIRES: sub->filters.size() <= kMaxFilters.
  void Add(const std::shared_ptr<Subscription>& sub) EXCLUDES(mu_);
  void Drop(const Subscription& sub) EXCLUDES(mu_);
  // Every subscription with a filter that may match `event` (whose category
  // and name are `c` and `d`), once each. Only the filters' own Match
  // decides; the index only rules the others out.
  std::vector<Candidate> Candidates(const Event& event, std::string_view c, std::string_view d)
      EXCLUDES(mu_);

 private:
  using Bucket = std::unordered_map<const Subscription*, Candidate>;
  using TextIndex = std::unordered_map<std::string, Bucket, TextHash, std::equal_to<>>;

  // Calls `visit(index, key)` for each value a filter is indexed under:
  // the values of one of its lists, or the one key of `any_`.
  template <class Visit>
  void forEachKey(const Filter& filter, Visit visit) REQUIRES(mu_);

  SharedMutex mu_;
  TextIndex ids_ GUARDED_BY(mu_);
  TextIndex names_ GUARDED_BY(mu_);
  TextIndex authors_ GUARDED_BY(mu_);
  TextIndex categories_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, Bucket> kinds_ GUARDED_BY(mu_);
  TextIndex any_ GUARDED_BY(mu_);  // filters without a list, under ""
};

}  // namespace morvelin
