// The relay's counters for /metrics: what became of offered records, the
// store writer's batches and commit times, and the records sent in replays.
//
// Every update is one relaxed atomic add on a counter of its own: the
// intake must not pay for being watched, and a reader wants each number by
// itself, never a consistent set of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/intake.h"

namespace morvelin {

// Counts of values at or below each bound (the last bound catches the
// rest), with their sum, as a Prometheus histogram wants them.
template <size_t N>
class Histogram {
 public:
  explicit constexpr Histogram(const std::array<double, N>& bounds) : bounds_(bounds) {}

  void Observe(double value) {
    size_t i = 0;
    while (i < N && value > bounds_[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // A double can't be added atomically; the sum in microunits can.
    sum_.fetch_add(static_cast<uint64_t>(value * 1e6), std::memory_order_relaxed);
  }

  const std::array<double, N>& Bounds() const { return bounds_; }
  // Values in the bucket `i` alone (N: above the last bound).
  uint64_t Bucket(size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  double Sum() const { return static_cast<double>(sum_.load(std::memory_order_relaxed)) / 1e6; }

 private:
  const std::array<double, N> bounds_;
  std::array<std::atomic<uint64_t>, N + 1> counts_{};
  std::atomic<uint64_t> sum_{0};
};

class RelayMetrics {
 public:
  // What became of an offered record, by the class of its answer.
  enum class Result : uint8_t { Accepted, Invalid, Blocked, RateLimited, Duplicate, Error };
  static constexpr size_t kResults = 6;
  // The label of each Result, in order.
  static constexpr std::array<std::string_view, kResults> kResultNames = {
      "accepted", "invalid", "blocked", "rate-limited", "duplicate", "error"};

  // An accepted answer counts as accepted unless it says "duplicate:";
  // a refusal counts by its prefix, and one without a known prefix as an
  // error.
  static Result Classify(const Outcome& outcome);

  void Count(Result result) {
    results_[static_cast<size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  void Count(const Outcome& outcome) { Count(Classify(outcome)); }
  void CountBatch(size_t records) { batchSizes_.Observe(static_cast<double>(records)); }
  void CountCommit(std::chrono::nanoseconds took) {
    commitSeconds_.Observe(std::chrono::duration<double>(took).count());
  }
  void CountReplayed(bool peer, uint64_t records) {
    (peer ? replayedPeer_ : replayedApp_).fetch_add(records, std::memory_order_relaxed);
  }

  uint64_t Results(Result result) const {
    return results_[static_cast<size_t>(result)].load(std::memory_order_relaxed);
  }
  uint64_t Replayed(bool peer) const {
    return (peer ? replayedPeer_ : replayedApp_).load(std::memory_order_relaxed);
  }
  // Records taken by the store writer in one turn.
  const Histogram<11>& BatchSizes() const { return batchSizes_; }
  // Seconds each of the writer's commits (Store::PutBatch) took.
  const Histogram<12>& CommitSeconds() const { return commitSeconds_; }

 private:
  std::array<std::atomic<uint64_t>, kResults> results_{};
  Histogram<11> batchSizes_{{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}};
  Histogram<12> commitSeconds_{
      {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5}};
  std::atomic<uint64_t> replayedApp_{0};
  std::atomic<uint64_t> replayedPeer_{0};
};

inline RelayMetrics::Result RelayMetrics::Classify(const Outcome& outcome) {
  const std::string_view reason = outcome.reason;
  if (reason.starts_with("duplicate:")) return Result::Duplicate;
  if (outcome.accepted) return Result::Accepted;
  if (reason.starts_with("invalid:")) return Result::Invalid;
  if (reason.starts_with("blocked:")) return Result::Blocked;
  if (reason.starts_with("rate-limited:")) return Result::RateLimited;
  return Result::Error;
}

}  // namespace morvelin
