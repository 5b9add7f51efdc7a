#include "relay/fanout.h"

#include <algorithm>

namespace morvelin {
namespace {

// Adds the subscriptions indexed under `key`; returns whether there were any.
bool collect(const auto& index, const auto& key, std::vector<Fanout::Candidate>& out) {
  auto it = index.find(key);
  if (it == index.end()) return false;
  for (const auto& [raw, candidate] : it->second) out.push_back(candidate);
  return true;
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
      Candidate& entry = index[key][sub.get()];
      entry.sub = sub;
      entry.filters |= uint64_t{1} << i;
    });
  }
}

void Fanout::Drop(const Subscription& sub) {
  WriterLock lock(mu_);
  for (const Filter& filter : sub.filters) {
    forEachKey(filter, [&](auto& index, const auto& key) {
      auto it = index.find(key);
      if (it == index.end()) return;
      it->second.erase(&sub);
      if (it->second.empty()) index.erase(it);
    });
  }
}

std::vector<Fanout::Candidate> Fanout::Candidates(const Event& event, std::string_view c,
                                                  std::string_view d) {
  std::vector<Candidate> out;
  int buckets = 0;
  {
    ReaderLock lock(mu_);
    buckets += collect(ids_, std::string_view(event.ID), out);
    buckets += collect(names_, d, out);
    buckets += collect(authors_, std::string_view(event.PubKey), out);
    buckets += collect(categories_, c, out);
    buckets += collect(kinds_, event.Kind, out);
    buckets += collect(any_, std::string_view(), out);
  }
  // One bucket holds each subscription once, with all its bits there.
  if (buckets <= 1) return out;
  // A subscription whose filters sit under several of the record's values
  // comes once, with all of their bits.
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.sub.get() < b.sub.get(); });
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].sub == out[i].sub) {
      out[kept - 1].filters |= out[i].filters;
    } else {
      out[kept++] = std::move(out[i]);
    }
  }
  out.resize(kept);
  return out;
}

}  // namespace morvelin
