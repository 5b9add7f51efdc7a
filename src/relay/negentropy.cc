// The negentropy messages: reading and writing their varints, bounds and
// fingerprints, and answering one in either role over an ItemBlocks.
#include "relay/negentropy.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <limits>

#include "event/event.h"

namespace morvelin::negentropy {

void PutVarint(std::string& out, uint64_t n) {
  char digits[10];
  size_t at = sizeof digits;
  digits[--at] = static_cast<char>(n & 0x7f);
  while ((n >>= 7) != 0) digits[--at] = static_cast<char>(0x80 | (n & 0x7f));
  out.append(digits + at, sizeof digits - at);
}

namespace {

constexpr uint64_t kInfinity = std::numeric_limits<uint64_t>::max();
// A differing range is split into this many parts of equal count; one with
// fewer than kIdListBelow items is sent as its ids instead.
constexpr size_t kBuckets = 16;
constexpr size_t kIdListBelow = 2 * kBuckets;
// Room kept for ending a message early: a skip up to where it stops (a bound
// of at most 44 bytes) and the fingerprint of the rest (19 bytes).
constexpr size_t kCloseRoom = 100;

enum Mode : uint64_t { kSkip = 0, kFingerprintMode = 1, kIdListMode = 2 };

using FingerprintBytes = std::array<uint8_t, 16>;

// An upper bound as the wire carries it: the smallest item it admits above,
// and how many id bytes it names.
struct Bound {
  Item value;
  size_t prefix = 0;
};

const Bound kStart{};
const Bound kEnd{Item{kInfinity, {}}, 0};

// The shortest bound above `prev` that admits `next`.
Bound between(const Item& prev, const Item& next) {
  Bound bound;
  bound.value.created_at = next.created_at;
  if (prev.created_at != next.created_at) return bound;
  size_t shared = 0;
  while (prev.id[shared] == next.id[shared]) ++shared;
  bound.prefix = shared + 1;
  std::copy_n(next.id.begin(), bound.prefix, bound.value.id.begin());
  return bound;
}

// Reads one message; the first failure names what was wrong and ends it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool done() const { return in_.empty(); }
  const char* error() const { return error_; }

  bool Varint(uint64_t& n) {
    n = 0;
    for (;;) {
      if (in_.empty()) return fail("truncated varint");
      const auto digit = static_cast<uint8_t>(in_.front());
      in_.remove_prefix(1);
      if (n >> 57 != 0) return fail("varint out of range");
      n = n << 7 | (digit & 0x7f);
      if ((digit & 0x80) == 0) return true;
    }
  }

  bool Bytes(size_t n, std::string_view& out, const char* truncated) {
    if (in_.size() < n) return fail(truncated);
    out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }

  bool ReadBound(Bound& bound) {
    uint64_t encoded;
    if (!Varint(encoded)) return false;
    if (encoded == 0) {
      last_ = kInfinity;
    } else {
      if (encoded - 1 > kInfinity - 1 - last_) return fail("bound time out of range");
      last_ += encoded - 1;
    }
    uint64_t prefix;
    if (!Varint(prefix)) return false;
    if (prefix > 32) return fail("id prefix over 32 bytes");
    std::string_view bytes;
    if (!Bytes(prefix, bytes, "truncated bound")) return false;
    bound = Bound{};
    bound.value.created_at = last_;
    bound.prefix = prefix;
    std::copy(bytes.begin(), bytes.end(), bound.value.id.begin());
    return true;
  }

  // The ids of an IdList, checked against what the message holds.
  bool Ids(std::vector<std::array<uint8_t, 32>>& ids) {
    uint64_t count;
    if (!Varint(count)) return false;
    if (count > in_.size() / 32) return fail("id list runs past the message");
    ids.resize(count);
    for (auto& id : ids) {
      std::copy_n(in_.begin(), 32, id.begin());
      in_.remove_prefix(32);
    }
    return true;
  }

  bool fail(const char* why) {
    error_ = why;
    return false;
  }

 private:
  std::string_view in_;
  uint64_t last_ = 0;
  const char* error_ = "malformed message";
};

// Encodes ranges; times are told as the offset from the last one written.
struct Writer {
  std::string bytes;
  uint64_t last = 0;

  void Range(const Bound& bound, Mode mode) {
    if (bound.value.created_at == kInfinity) {
      PutVarint(bytes, 0);
      last = kInfinity;
    } else {
      PutVarint(bytes, bound.value.created_at - last + 1);
      last = bound.value.created_at;
    }
    PutVarint(bytes, bound.prefix);
    bytes.append(reinterpret_cast<const char*>(bound.value.id.data()), bound.prefix);
    PutVarint(bytes, mode);
  }
  void Append(std::string_view raw) { bytes.append(raw); }
  void Append(const FingerprintBytes& fp) {
    bytes.append(reinterpret_cast<const char*>(fp.data()), fp.size());
  }
  void AppendId(const Item& item) {
    bytes.append(reinterpret_cast<const char*>(item.id.data()), item.id.size());
  }
};

// What the initiator learns; null for the responder.
struct Learning {
  std::vector<std::string>* have;
  std::vector<std::string>* need;
};

// Builds one message in answer to another, or the first one.
class Answer {
 public:
  Answer(const ItemBlocks& items, size_t frame_limit) : items_(items), limit_(frame_limit) {
    out_.bytes.push_back(static_cast<char>(kVersion));
  }

  // The range [lower, upper) needs nothing from this side.
  void Skip() { skipping_ = true; }

  // Sends this side's items at positions [begin, end), which lie in the
  // range from `lower` to `upper`: their ids when few, else fingerprints of
  // kBuckets parts. False when the message is full; it has been closed.
  // The first split always goes in, so that every message makes progress
  // however small the limit.
  bool Split(const Bound& lower, const Bound& upper, size_t begin, size_t end) {
    Writer piece{{}, out_.last};
    if (skipping_) piece.Range(lower, kSkip);
    const size_t n = end - begin;
    if (n < kIdListBelow) {
      piece.Range(upper, kIdListMode);
      PutVarint(piece.bytes, n);
      items_.ForEach(begin, end, [&](const Item& item) { piece.AppendId(item); });
    } else {
      size_t at = begin;
      for (size_t i = 0; i < kBuckets; ++i) {
        const size_t next = at + n / kBuckets + (i < n % kBuckets ? 1 : 0);
        piece.Range(next == end ? upper : between(items_.At(next - 1), items_.At(next)),
                    kFingerprintMode);
        piece.Append(Fingerprint(items_, at, next));
        at = next;
      }
    }
    if (split_ && out_.bytes.size() + piece.bytes.size() + kCloseRoom > limit_) {
      Close(lower, begin);
      return false;
    }
    out_.Append(piece.bytes);
    out_.last = piece.last;
    skipping_ = false;
    split_ = true;
    return true;
  }

  // Ends the message at `lower`, asking for a fingerprint comparison of
  // everything from there on (items from `begin`).
  void Close(const Bound& lower, size_t begin) {
    if (skipping_) out_.Range(lower, kSkip);
    out_.Range(kEnd, kFingerprintMode);
    out_.Append(Fingerprint(items_, begin, items_.size()));
  }

  // The message; a trailing skip goes without saying.
  std::string Take() { return std::move(out_.bytes); }

 private:
  const ItemBlocks& items_;
  const size_t limit_;
  Writer out_;
  bool skipping_ = false;
  bool split_ = false;  // a split has gone in
};

// Answers `message` in either role: with `learning` the initiator's.
Expected<std::string> answer(const ItemBlocks& items, std::string_view message,
                             size_t frame_limit, const Learning* learning) {
  if (message.empty()) return Error{"empty message"};
  if (static_cast<uint8_t>(message.front()) != kVersion) return Error{"unsupported version"};
  Reader in(message.substr(1));
  Answer out(items, frame_limit);
  Bound lower = kStart;
  size_t begin = 0;
  std::vector<std::array<uint8_t, 32>> theirs;
  while (!in.done()) {
    Bound upper;
    uint64_t mode;
    if (!in.ReadBound(upper) || !in.Varint(mode)) return Error{in.error()};
    if (upper.value < lower.value) return Error{"bounds out of order"};
    const size_t end = items.LowerBound(upper.value);
    bool open = true;
    switch (mode) {
      case kSkip:
        out.Skip();
        break;
      case kFingerprintMode: {
        std::string_view fp;
        if (!in.Bytes(sizeof(FingerprintBytes), fp, "truncated fingerprint")) return Error{in.error()};
        const FingerprintBytes ours = Fingerprint(items, begin, end);
        if (std::equal(ours.begin(), ours.end(), reinterpret_cast<const uint8_t*>(fp.data()))) {
          out.Skip();
        } else {
          open = out.Split(lower, upper, begin, end);
        }
        break;
      }
      case kIdListMode: {
        if (!in.Ids(theirs)) return Error{in.error()};
        std::sort(theirs.begin(), theirs.end());
        std::vector<bool> matched(theirs.size(), false);
        size_t missing = 0;
        items.ForEach(begin, end, [&](const Item& item) {
          auto it = std::lower_bound(theirs.begin(), theirs.end(), item.id);
          if (it != theirs.end() && *it == item.id) {
            matched[static_cast<size_t>(it - theirs.begin())] = true;
            return;
          }
          ++missing;
          if (learning) learning->have->push_back(item.IdHex());
        });
        const bool same = missing == 0 && std::find(matched.begin(), matched.end(), false) ==
                                               matched.end();
        if (learning) {
          for (size_t i = 0; i < theirs.size(); ++i) {
            if (!matched[i]) learning->need->push_back(toHex(theirs[i].data(), theirs[i].size()));
          }
          out.Skip();
        } else if (same) {
          out.Skip();
        } else {
          open = out.Split(lower, upper, begin, end);
        }
        break;
      }
      default:
        return Error{"unknown range mode"};
    }
    if (!open) break;
    lower = upper;
    begin = end;
  }
  return out.Take();
}

}  // namespace

std::array<uint8_t, 16> Fingerprint(const ItemBlocks& items, size_t begin, size_t end) {
  const std::array<uint8_t, 32> sum = items.Sum(begin, end).Bytes();
  std::string input(reinterpret_cast<const char*>(sum.data()), sum.size());
  PutVarint(input, end - begin);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  FingerprintBytes out;
  std::copy_n(digest, out.size(), out.begin());
  return out;
}

std::string Initiate(const ItemBlocks& items, size_t frame_limit) {
  Answer out(items, frame_limit);
  // A limit too small for the split leaves one fingerprint of everything.
  out.Split(kStart, kEnd, 0, items.size());
  return out.Take();
}

Expected<std::string> Respond(const ItemBlocks& items, std::string_view message,
                              size_t frame_limit) {
  return answer(items, message, frame_limit, nullptr);
}

Expected<std::optional<std::string>> Reconcile(const ItemBlocks& items, std::string_view message,
                                               std::vector<std::string>& have,
                                               std::vector<std::string>& need,
                                               size_t frame_limit) {
  const Learning learning{&have, &need};
  auto next = answer(items, message, frame_limit, &learning);
  if (!next) return Error{next.error()};
  if (next->size() == 1) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*next));
}

Expected<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error{"odd hex length"};
  std::string out(hex.size() / 2, '\0');
  if (!decodeHex(hex, reinterpret_cast<unsigned char*>(out.data()), out.size())) {
    return Error{"bad hex"};
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace morvelin::negentropy
