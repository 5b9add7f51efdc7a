// Negentropy set reconciliation, protocol version 1 (the binary messages
// that NIP-77's NEG-OPEN and NEG-MSG carry as hex), over an ItemBlocks: the
// store's shared index (read under ItemIndex::Read) or a session's own set.
//
// Both roles are stateless between messages: every message names its
// ranges by bounds, so a set that changes between two messages (the shared
// index under new commits) only makes the outcome as fresh as the last
// message. The initiator's only state is what it has learned, kept by the
// caller. A run of the initiator from a blocking task:
//
//   std::string msg = negentropy::Initiate(items);
//   std::vector<std::string> have, need;
//   for (;;) {
//     send hex(msg); reply = unhex(received);
//     auto next = negentropy::Reconcile(items, reply, have, need);
//     if (!next) fail with next.error();
//     if (!*next) break;  // done: have/need are complete
//     msg = **next;
//   }
//
// Every message either role builds stays within `frame_limit` bytes: when
// the answer to the remaining ranges would not fit, they go back unsplit,
// as fingerprints that the other side splits in its next message; a range
// already settled is never among them, so the initiator learns each id
// once. (A limit under about 1 KB, less than one split of a range, is
// exceeded by that one split.) Malformed input is an error value, found
// before any work is done on it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/item_index.h"

namespace morvelin::negentropy {

inline constexpr uint8_t kVersion = 0x61;
// The binary bytes of one message this host sends: as hex in a JSON array
// it stays well under the 131072 bytes a peer reads of one message.
inline constexpr size_t kFrameLimit = 60000;

// The set one side reconciles: the items of an ItemBlocks at positions
// [first, last), numbered from 0, so that a stretch of time of the shared
// index is a set of its own without a copy. Refers to `items`, which must
// stay unchanged while it is used.
class ItemWindow {
 public:
  // Every item.
  ItemWindow(const ItemBlocks& items)  // NOLINT: any ItemBlocks is a whole set
      : items_(items), first_(0), last_(items.size()) {}
  // REQUIRES: first <= last <= items.size().
  ItemWindow(const ItemBlocks& items, size_t first, size_t last)
      : items_(items), first_(first), last_(last) {}

  size_t size() const { return last_ - first_; }
  size_t LowerBound(const Item& bound) const {
    return std::clamp(items_.LowerBound(bound), first_, last_) - first_;
  }
  const Item& At(size_t i) const { return items_.At(first_ + i); }
  IdSum Sum(size_t begin, size_t end) const { return items_.Sum(first_ + begin, first_ + end); }
  template <class F>
  void ForEach(size_t begin, size_t end, F&& fn) const {
    items_.ForEach(first_ + begin, first_ + end, std::forward<F>(fn));
  }

 private:
  const ItemBlocks& items_;
  const size_t first_, last_;
};

// The initiator's first message over all of `items`.
std::string Initiate(const ItemWindow& items, size_t frame_limit = kFrameLimit);

// The responder's answer to one message of the initiator.
Expected<std::string> Respond(const ItemWindow& items, std::string_view message,
                              size_t frame_limit = kFrameLimit);

// The initiator reads the responder's answer: ids it holds that the other
// side lacks are appended to `have`, ids the other side holds that it
// lacks to `need` (64 lower-case hex each), each list growing to at most
// `max_ids` (the rest of a larger difference goes unreported, so a caller
// that stops at its cap pays for no more). Gives the next message to send,
// or none when reconciliation is complete.
Expected<std::optional<std::string>> Reconcile(const ItemWindow& items, std::string_view message,
                                               std::vector<std::string>& have,
                                               std::vector<std::string>& need,
                                               size_t frame_limit = kFrameLimit,
                                               size_t max_ids = SIZE_MAX);

// The fingerprint of the items at positions [begin, end): the first 16
// bytes of SHA-256 over their ids' sum and the varint of their count.
std::array<uint8_t, 16> Fingerprint(const ItemWindow& items, size_t begin, size_t end);

// Appends `n` as the protocol's varint: base-128 digits, most significant
// first, the high bit set on all but the last.
void PutVarint(std::string& out, uint64_t n);

// Hex as NEG-OPEN and NEG-MSG carry it, either case accepted.
Expected<std::string> FromHex(std::string_view hex);
std::string ToHex(std::string_view bytes);

}  // namespace morvelin::negentropy
