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
// The most one encoded bound takes: a time varint, a prefix length and 32
// id bytes.
constexpr size_t kMaxBound = 10 + 1 + 32;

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

  // The ids of an IdList, back to back, checked against what the message
  // holds.
  bool IdBytes(std::string_view& ids) {
    uint64_t count;
    if (!Varint(count)) return false;
    if (count > in_.size() / 32) return fail("id list runs past the message");
    return Bytes(static_cast<size_t>(count) * 32, ids, "id list runs past the message");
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

// What the initiator learns, at most `cap` ids in each list; null for the
// responder.
struct Learning {
  std::vector<std::string>* have;
  std::vector<std::string>* need;
  size_t cap;
};

// The most the echo of a range's fingerprint may take after a skip: two
// bounds no longer than these (a time offset is at most the time itself),
// two modes and the fingerprint.
size_t echoRoom(const Bound& lower, const Bound& upper) {
  const auto boundBytes = [](const Bound& b) {
    std::string time;
    PutVarint(time, b.value.created_at == kInfinity ? 0 : b.value.created_at + 1);
    return time.size() + 1 + b.prefix;
  };
  return boundBytes(lower) + boundBytes(upper) + 2 + sizeof(FingerprintBytes);
}

// Builds one message in answer to another, or the first one.
class Answer {
 public:
  Answer(const ItemWindow& items, size_t frame_limit) : items_(items), limit_(frame_limit) {
    out_.bytes.push_back(static_cast<char>(kVersion));
  }

  // The range [lower, upper) needs nothing from this side.
  void Skip() { skipping_ = true; }

  // Sends this side's items at positions [begin, end), which lie in the
  // range from `lower` to `upper`: their ids when few, else fingerprints of
  // kBuckets parts. False, with nothing written, when it wouldn't leave
  // `reserve` bytes for what must follow. The first split always goes in,
  // so that every message makes progress however small the limit.
  bool Split(const Bound& lower, const Bound& upper, size_t begin, size_t end, size_t reserve) {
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
    if (split_ && out_.bytes.size() + piece.bytes.size() + reserve + kCloseRoom > limit_) return false;
    put(piece);
    split_ = true;
    return true;
  }

  // Hands the range back unsplit: this side's fingerprint of its items at
  // [begin, end), for the other side to split in its next message. False,
  // with nothing written, when it doesn't fit.
  bool Echo(const Bound& lower, const Bound& upper, size_t begin, size_t end) {
    Writer piece{{}, out_.last};
    if (skipping_) piece.Range(lower, kSkip);
    piece.Range(upper, kFingerprintMode);
    piece.Append(Fingerprint(items_, begin, end));
    if (out_.bytes.size() + piece.bytes.size() + kCloseRoom > limit_) return false;
    put(piece);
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
  void put(const Writer& piece) {
    out_.Append(piece.bytes);
    out_.last = piece.last;
    skipping_ = false;
  }

  const ItemWindow& items_;
  const size_t limit_;
  Writer out_;
  bool skipping_ = false;
  bool split_ = false;  // a split has gone in
};

// One range of a received message and what this side makes of it.
struct Received {
  Bound upper;
  uint64_t mode = kSkip;
  std::string_view payload;  // the fingerprint, or the ids back to back
  size_t begin = 0, end = 0;  // this side's items in it
  bool settled = false;       // the answer has nothing to say about it
};

// Compares an IdList with this side's items in its range. The initiator
// learns the difference and is done with the range; the responder is done
// only when both hold the same ids.
bool settleIds(const ItemWindow& items, const Received& range, const Learning* learning,
               std::vector<std::array<uint8_t, 32>>& theirs) {
  theirs.resize(range.payload.size() / 32);
  for (size_t i = 0; i < theirs.size(); ++i) {
    std::copy_n(range.payload.begin() + static_cast<ptrdiff_t>(32 * i), 32, theirs[i].begin());
  }
  std::sort(theirs.begin(), theirs.end());
  // An id listed twice is one id.
  theirs.erase(std::unique(theirs.begin(), theirs.end()), theirs.end());
  std::vector<bool> matched(theirs.size(), false);
  size_t missing = 0;
  const auto learn = [learning](std::vector<std::string>* list, const std::array<uint8_t, 32>& id) {
    if (list->size() < learning->cap) list->push_back(toHex(id.data(), id.size()));
  };
  items.ForEach(range.begin, range.end, [&](const Item& item) {
    auto it = std::lower_bound(theirs.begin(), theirs.end(), item.id);
    if (it != theirs.end() && *it == item.id) {
      matched[static_cast<size_t>(it - theirs.begin())] = true;
      return;
    }
    ++missing;
    if (learning) learn(learning->have, item.id);
  });
  if (!learning) return missing == 0 && std::find(matched.begin(), matched.end(), false) == matched.end();
  for (size_t i = 0; i < theirs.size(); ++i) {
    if (!matched[i]) learn(learning->need, theirs[i]);
  }
  return true;
}

// Answers `message` in either role: with `learning` the initiator's.
//
// The whole message is read and every range settled that can be before
// anything is written: a malformed message costs no work, and the
// initiator learns from every IdList however full its answer gets. When
// the answer can't split every open range within the frame, the ranges
// left are echoed as fingerprints, each run of open ranges between settled
// ones as one, so that no settled range is opened again (which would make
// the initiator learn its ids twice). Only when even the echoes don't fit
// does the answer end with one fingerprint of everything left.
Expected<std::string> answer(const ItemWindow& items, std::string_view message,
                             size_t frame_limit, const Learning* learning) {
  if (message.empty()) return Error{"empty message"};
  if (static_cast<uint8_t>(message.front()) != kVersion) return Error{"unsupported version"};
  Reader in(message.substr(1));
  std::vector<Received> ranges;
  for (Bound lower = kStart; !in.done();) {
    Received r;
    if (!in.ReadBound(r.upper) || !in.Varint(r.mode)) return Error{in.error()};
    if (r.upper.value < lower.value) return Error{"bounds out of order"};
    bool read = true;
    switch (r.mode) {
      case kSkip:
        break;
      case kFingerprintMode:
        read = in.Bytes(sizeof(FingerprintBytes), r.payload, "truncated fingerprint");
        break;
      case kIdListMode:
        read = in.IdBytes(r.payload);
        break;
      default:
        return Error{"unknown range mode"};
    }
    if (!read) return Error{in.error()};
    lower = r.upper;
    ranges.push_back(r);
  }

  size_t begin = 0;
  std::vector<std::array<uint8_t, 32>> theirs;
  for (Received& r : ranges) {
    r.begin = begin;
    r.end = std::max(begin, items.LowerBound(r.upper.value));
    begin = r.end;
    if (r.mode == kSkip) {
      r.settled = true;
    } else if (r.mode == kFingerprintMode) {
      const FingerprintBytes ours = Fingerprint(items, r.begin, r.end);
      r.settled = std::equal(ours.begin(), ours.end(), reinterpret_cast<const uint8_t*>(r.payload.data()));
    } else {
      r.settled = settleIds(items, r, learning, theirs);
    }
  }

  // echoes[i]: the most the echoes of the open ranges from i on take, a
  // run that reaches i echoed from there.
  const size_t n = ranges.size();
  const auto lowerOf = [&](size_t i) -> const Bound& { return i == 0 ? kStart : ranges[i - 1].upper; };
  std::vector<size_t> echoes(n + 1, 0);
  for (size_t i = n, runEnd = 0; i-- > 0;) {
    if (ranges[i].settled) {
      echoes[i] = echoes[i + 1];
      continue;
    }
    if (i + 1 == n || ranges[i + 1].settled) runEnd = i;
    echoes[i] = echoRoom(lowerOf(i), ranges[runEnd].upper) + echoes[runEnd + 1];
  }

  Answer out(items, frame_limit);
  bool echoing = false;
  size_t run = 0;  // the first range of the open run being echoed
  for (size_t i = 0; i < n; ++i) {
    const Received& r = ranges[i];
    if (r.settled) {
      out.Skip();
      continue;
    }
    if (!echoing) {
      // Room is kept for echoing the rest, unless that couldn't fit anyway.
      const size_t reserve = echoes[i + 1] <= frame_limit / 2 ? echoes[i + 1] : 0;
      if (out.Split(lowerOf(i), r.upper, r.begin, r.end, reserve)) continue;
      echoing = true;
      run = i;
    } else if (ranges[i - 1].settled) {
      run = i;
    }
    if (i + 1 < n && !ranges[i + 1].settled) continue;
    if (!out.Echo(lowerOf(run), r.upper, ranges[run].begin, r.end)) {
      out.Close(lowerOf(run), ranges[run].begin);
      break;
    }
  }
  return out.Take();
}

}  // namespace

std::array<uint8_t, 16> Fingerprint(const ItemWindow& items, size_t begin, size_t end) {
  const std::array<uint8_t, 32> sum = items.Sum(begin, end).Bytes();
  std::string input(reinterpret_cast<const char*>(sum.data()), sum.size());
  PutVarint(input, end - begin);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  FingerprintBytes out;
  std::copy_n(digest, out.size(), out.begin());
  return out;
}

std::string Initiate(const ItemWindow& items, size_t frame_limit) {
  Answer out(items, frame_limit);
  out.Split(kStart, kEnd, 0, items.size(), 0);
  return out.Take();
}

Expected<std::string> Respond(const ItemWindow& items, std::string_view message,
                              size_t frame_limit) {
  return answer(items, message, frame_limit, nullptr);
}

Expected<std::optional<std::string>> Reconcile(const ItemWindow& items, std::string_view message,
                                               std::vector<std::string>& have,
                                               std::vector<std::string>& need,
                                               size_t frame_limit, size_t max_ids) {
  const Learning learning{&have, &need, max_ids};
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
