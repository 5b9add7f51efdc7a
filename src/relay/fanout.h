// The open subscriptions of every connection, indexed so that a new record
// is matched only against the filters that could take it rather than
// against every filter of every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

  // REQUIRES: sub->filters.size() <= kMaxFilters.
  void Add(const std::shared_ptr<Subscription>& sub) EXCLUDES(mu_);
  void Drop(const Subscription& sub) EXCLUDES(mu_);
  // Calls `visit(sub, filters)` once for each subscription with a filter
  // that may match `event` (whose category and name are `c` and `d`), with
  // the bits of those filters. Only the filters' own Match decides; the
  // index only rules the others out. `visit` runs under the index's read
  // lock, so that thousands of subscribers cost no reference counting: it
  // must not wait, nor add or drop subscriptions.
  void ForEachCandidate(const Event& event, std::string_view c, std::string_view d,
                        const std::function<void(Subscription&, uint64_t)>& visit) EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<Subscription> sub;
    uint64_t filters = 0;  // the bits of the filters indexed under this key
  };
  // The subscriptions under one key, side by side so that a record's
  // fan-out walks memory in order, and where each sits, to drop it.
  struct Bucket {
    std::vector<Entry> entries;
    std::unordered_map<const Subscription*, size_t> at;
  };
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
