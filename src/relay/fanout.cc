// The fan-out index: where each subscription's filters are filed, and the
// walk that offers a new record only to the filters that could take it.
#include "relay/fanout.h"

#include <algorithm>

namespace morvelin {
namespace {

// The bucket under `key`, or null.
template <class Index, class Key>
auto* bucketAt(Index& index, const Key& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

}  // namespace

// A record matches a filter only when it has one of the values of each of
// the filter's lists, so any one list will do as the key; the rarer values
// come first. A filter with no list at all may match anything.
template <class Visit>
void Fanout::forEachKey(const Filter& filter, Visit visit) {
  if (!filter.IDs.empty()) {
    for (const auto& v : filter.IDs) visit(ids_, v);
  } else if (!filter.D.empty()) {
    for (const auto& v : filter.D) visit(names_, v);
  } else if (!filter.Authors.empty()) {
    for (const auto& v : filter.Authors) visit(authors_, v);
  } else if (!filter.C.empty()) {
    for (const auto& v : filter.C) visit(categories_, v);
  } else if (!filter.Kinds.empty()) {
    for (int64_t v : filter.Kinds) visit(kinds_, v);
  } else {
    visit(any_, std::string());
  }
}

void Fanout::Add(const std::shared_ptr<Subscription>& sub) {
  WriterLock lock(mu_);
  for (size_t i = 0; i < sub->filters.size(); ++i) {
    forEachKey(sub->filters[i], [&](auto& index, const auto& key) {
      Bucket& bucket = index[key];
      auto [at, added] = bucket.at.try_emplace(sub.get(), bucket.entries.size());
      if (added) bucket.entries.push_back({sub, 0});
      bucket.entries[at->second].filters |= uint64_t{1} << i;
    });
  }
}

void Fanout::Drop(const Subscription& sub) {
  WriterLock lock(mu_);
  for (const Filter& filter : sub.filters) {
    forEachKey(filter, [&](auto& index, const auto& key) {
      auto it = index.find(key);
      if (it == index.end()) return;
      Bucket& bucket = it->second;
      auto at = bucket.at.find(&sub);
      if (at == bucket.at.end()) return;
      // The last entry takes the dropped one's place.
      const size_t place = at->second;
      bucket.at.erase(at);
      if (place + 1 != bucket.entries.size()) {
        bucket.entries[place] = std::move(bucket.entries.back());
        bucket.at[bucket.entries[place].sub.get()] = place;
      }
      bucket.entries.pop_back();
      if (bucket.entries.empty()) index.erase(it);
    });
  }
}

void Fanout::ForEachCandidate(const Event& event, std::string_view c, std::string_view d,
                              const std::function<void(Subscription&, uint64_t)>& visit) {
  ReaderLock lock(mu_);
  const Bucket* buckets[] = {
      bucketAt(ids_, std::string_view(event.ID)), bucketAt(names_, d),
      bucketAt(authors_, std::string_view(event.PubKey)), bucketAt(categories_, c),
      bucketAt(kinds_, event.Kind), bucketAt(any_, std::string_view()),
  };
  const Bucket* only = nullptr;
  size_t found = 0;
  for (const Bucket* bucket : buckets) {
    if (bucket == nullptr) continue;
    only = bucket;
    ++found;
  }
  // One bucket holds each subscription once, with all its bits there.
  if (found == 1) {
    // The subscriptions and their filters lie all over the heap, and each
    // costs the walk a wait for memory: ask for those a few steps ahead.
    const std::vector<Entry>& entries = only->entries;
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 2 * kAhead < entries.size()) __builtin_prefetch(entries[i + 2 * kAhead].sub.get());
      if (i + kAhead < entries.size()) __builtin_prefetch(entries[i + kAhead].sub->filters.data());
      visit(*entries[i].sub, entries[i].filters);
    }
    return;
  }
  // A subscription whose filters sit under several of the record's values
  // comes once, with all of their bits.
  std::vector<std::pair<Subscription*, uint64_t>> all;
  for (const Bucket* bucket : buckets) {
    if (bucket == nullptr) continue;
    for (const Entry& entry : bucket->entries) all.emplace_back(entry.sub.get(), entry.filters);
  }
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size();) {
    uint64_t filters = all[i].second;
    size_t next = i + 1;
    while (next < all.size() && all[next].first == all[i].first) filters |= all[next++].second;
    visit(*all[i].first, filters);
    i = next;
  }
}

}  // namespace morvelin
