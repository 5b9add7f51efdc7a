// Records in and out: reading a record's JSON, the canonical serialisation
// that its id and signature cover, checking and making signatures with the
// host's key, and the version order.
#include "event/event.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include <boost/json.hpp>

#include "base/mutex.h"
#include "base/text.h"

namespace morvelin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the character starting at text[i] unchanged, or U+FFFD when the
// byte there starts no valid sequence. Returns how many bytes it took.
size_t appendCharacter(std::string& out, std::string_view text, size_t i) {
  const size_t n = utf8Length(text.substr(i));
  if (n == 0) {
    out.append(kReplacement);
    return 1;
  }
  out.append(text.substr(i, n));
  return n;
}

bool needsRepair(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8Length(text.substr(i));
    if (n == 0) return true;
    i += n;
  }
  return false;
}

const EVP_MD* sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void sha256Digest(std::string_view data, unsigned char out[32]) {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
  EVP_MD_CTX* ctx = owned.get();
  unsigned int len = 0;
  EVP_DigestInit_ex2(ctx, sha256(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, out, &len);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex (either case) into exactly `n` bytes.
// Parsing an x-only key costs a square root, about a sixth of a whole
// signature check. The party's authors are few and write often, so their
// parsed keys are kept, in shards so that checking threads rarely meet.
class PublicKeyCache {
 public:
  bool Parse(const unsigned char pub[32], secp256k1_xonly_pubkey& out) {
    std::string id(reinterpret_cast<const char*>(pub), 32);
    Shard& shard = shards_[static_cast<unsigned char>(pub[31]) % kShards];
    {
      MutexLock lock(shard.mu);
      auto it = shard.keys.find(id);
      if (it != shard.keys.end()) {
        out = it->second;
        return true;
      }
    }
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &out, pub)) return false;
    MutexLock lock(shard.mu);
    // A crude bound: hostile senders with endless fresh keys only cost a
    // refill, never unbounded memory.
    if (shard.keys.size() >= kPerShard) shard.keys.clear();
    shard.keys.emplace(std::move(id), out);
    return true;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 4096;
  struct Shard {
    Mutex mu;
    std::unordered_map<std::string, secp256k1_xonly_pubkey> keys GUARDED_BY(mu);
  };
  Shard shards_[kShards];
};

bool parsePublicKey(const unsigned char pub[32], secp256k1_xonly_pubkey& out) {
  static PublicKeyCache cache;
  return cache.Parse(pub, out);
}

}  // namespace

bool decodeHex(std::string_view text, unsigned char* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

namespace {

void appendInt(std::string& out, int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// The signing context: created and randomised once, then only used const,
// which the library allows from several threads at once.
const secp256k1_context* signingContext() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1 && !secp256k1_context_randomize(c, seed)) {
      // Randomisation only hardens against side channels; signing works without it.
    }
    return c;
  }();
  return ctx;
}

// The secp256k1 group order n, big-endian.
constexpr unsigned char kOrder[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Reduces a 256-bit big-endian number modulo n. One subtraction suffices
// because 2^256 < 2n.
void reduceModOrder(unsigned char v[32]) {
  if (std::memcmp(v, kOrder, 32) < 0) return;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = v[i] - kOrder[i] - borrow;
    borrow = d < 0;
    v[i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
  }
}

// Reads "created_at" and "kind": only plain JSON integers that fit in 64 bits.
bool readInt64(const boost::json::value& v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return true;
  }
  if (!v.is_int64()) return false;
  out = v.get_int64();
  return true;
}

bool readString(const boost::json::value& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_string()) return false;
  out = validUTF8(v.get_string());
  return true;
}

bool readTags(const boost::json::value& v, TagList& out) {
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& tag : v.get_array()) {
    if (tag.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!tag.is_array()) return false;
    std::vector<std::string> elements;
    elements.reserve(tag.get_array().size());
    for (const auto& element : tag.get_array()) {
      std::string s;
      if (!readString(element, s)) return false;
      elements.push_back(std::move(s));
    }
    out.push_back(std::move(elements));
  }
  return true;
}

}  // namespace

std::string toHex(const unsigned char* bytes, size_t n) {
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

bool isLowerHex(std::string_view text, size_t n) {
  return text.size() == n && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

// Printable ASCII other than the quote and the backslash stands for itself.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void jsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // Most text is plain: it is copied a run at a time.
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      i += appendCharacter(out, text, i);
      continue;
    }
    ++i;
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string validUTF8(std::string_view text) {
  if (!needsRepair(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) i += appendCharacter(out, text, i);
  return out;
}

namespace {

// What stands before each of the five signed fields; the canonical form and
// the stored form differ only in these.
struct FieldLeads {
  const char* pubkey;
  const char* created_at;
  const char* kind;
  const char* tags;
  const char* content;
};

// Appends the signed fields (pubkey, created_at, kind, tags, content), each
// after its lead, with the canonical escaping.
void appendSignedFields(std::string& out, const Event& ev, const FieldLeads& leads) {
  out.append(leads.pubkey);
  jsonString(out, ev.PubKey);
  out.append(leads.created_at);
  appendInt(out, ev.CreatedAt);
  out.append(leads.kind);
  appendInt(out, ev.Kind);
  out.append(leads.tags);
  for (size_t t = 0; t < ev.Tags.size(); ++t) {
    if (t) out.push_back(',');
    out.push_back('[');
    for (size_t e = 0; e < ev.Tags[t].size(); ++e) {
      if (e) out.push_back(',');
      jsonString(out, ev.Tags[t][e]);
    }
    out.push_back(']');
  }
  out.append(leads.content);
  jsonString(out, ev.Content);
}

size_t sizeEstimate(const Event& ev) {
  size_t estimate = 96 + ev.PubKey.size() + ev.Content.size();
  for (const auto& tag : ev.Tags)
    for (const auto& element : tag) estimate += element.size() + 4;
  return estimate;
}

}  // namespace

std::string Event::Serialize() const {
  std::string out;
  out.reserve(sizeEstimate(*this));
  appendSignedFields(out, *this, {"[0,", ",", ",", ",[", "],"});
  out.push_back(']');
  return out;
}

std::string Event::JSON() const {
  // The canonical escaping is valid JSON and keeps the stored form compact.
  std::string out;
  out.reserve(sizeEstimate(*this) + 224);
  out.append("{\"id\":");
  jsonString(out, ID);
  appendSignedFields(out, *this,
                     {",\"pubkey\":", ",\"created_at\":", ",\"kind\":", ",\"tags\":[",
                      "],\"content\":"});
  out.append(",\"sig\":");
  jsonString(out, Sig);
  out.push_back('}');
  return out;
}

std::string Event::ComputeID() const {
  unsigned char hash[32];
  sha256Digest(Serialize(), hash);
  return toHex(hash, 32);
}

size_t Event::Footprint() const {
  // A heap block as the allocator hands it out: a header, 16-byte steps.
  const auto block = [](size_t bytes) -> size_t { return bytes == 0 ? 0 : (bytes + 8 + 15) / 16 * 16; };
  // Short strings live inside their object.
  const auto text = [&](const std::string& s) -> size_t {
    const auto* self = reinterpret_cast<const char*>(&s);
    const bool inside = s.data() >= self && s.data() < self + sizeof s;
    return inside ? 0 : block(s.capacity() + 1);
  };
  size_t n = sizeof(Event) + text(ID) + text(PubKey) + text(Content) + text(Sig);
  n += block(Tags.capacity() * sizeof(Tags.front()));
  for (const auto& tag : Tags) {
    n += block(tag.capacity() * sizeof(std::string));
    for (const std::string& s : tag) n += text(s);
  }
  return n;
}

bool Event::IDValid() const {
  if (!isLowerHex(ID, 64) || !isLowerHex(PubKey, 64) || !isLowerHex(Sig, 128)) return false;
  return ComputeID() == ID;
}

bool Event::Valid() const { return IDValid() && SignatureValid(); }

bool Event::SignatureValid() const {
  unsigned char hash[32], pub[32], sig[64];
  decodeHex(ID, hash, 32);
  decodeHex(PubKey, pub, 32);
  decodeHex(Sig, sig, 64);
  return schnorrVerify(pub, std::string_view(reinterpret_cast<const char*>(hash), 32), sig);
}

bool schnorrVerify(const unsigned char pub[32], std::string_view msg, const unsigned char sig[64]) {
  secp256k1_xonly_pubkey key;
  if (!parsePublicKey(pub, key)) return false;
  return secp256k1_schnorrsig_verify(secp256k1_context_static, sig,
                                     reinterpret_cast<const unsigned char*>(msg.data()),
                                     msg.size(), &key) == 1;
}

std::string_view Event::Tag(std::string_view name) const {
  for (const auto& tag : Tags) {
    if (tag.size() >= 2 && tag[0] == name) return tag[1];
  }
  return {};
}

int64_t Event::Ms() const {
  std::string_view v = Tag("ms");
  if (v.empty()) return 0;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  uint64_t magnitude = 0;
  const auto res = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  const bool overflow = res.ec == std::errc::result_out_of_range;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (overflow || magnitude > kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > kMaxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

bool newer(const Event& a, const Event& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  const int64_t ma = a.Ms(), mb = b.Ms();
  if (ma != mb) return ma > mb;
  return a.ID < b.ID;
}

Expected<Event> EventFromJSON(const boost::json::value& value) {
  if (!value.is_object()) return Error{"an event must be a JSON object"};
  Event ev;
  // A key given twice takes its later value: walking in document order and
  // overwriting gives exactly that, also across letter case.
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    const auto& v = member.value();
    bool ok = true;
    if (equalsIgnoreCase(key, "id")) ok = readString(v, ev.ID);
    else if (equalsIgnoreCase(key, "pubkey")) ok = readString(v, ev.PubKey);
    else if (equalsIgnoreCase(key, "created_at")) ok = readInt64(v, ev.CreatedAt);
    else if (equalsIgnoreCase(key, "kind")) ok = readInt64(v, ev.Kind);
    else if (equalsIgnoreCase(key, "tags")) ok = readTags(v, ev.Tags);
    else if (equalsIgnoreCase(key, "content")) ok = readString(v, ev.Content);
    else if (equalsIgnoreCase(key, "sig")) ok = readString(v, ev.Sig);
    if (!ok) return Error{"bad value for \"" + validUTF8(key) + "\""};
  }
  return ev;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at `at`, or -1.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `json` with every escape of a lone surrogate replaced by \ufffd, which has
// the same length. A backslash outside a string fails the parse anyway, so
// walking escapes needs no knowledge of where strings are. Copies only when
// something is mended.
std::string_view mendLoneSurrogates(std::string_view json, std::string& mended) {
  for (std::size_t i = json.find('\\'); i != std::string_view::npos && i + 1 < json.size();
       i = json.find('\\', i)) {
    const int unit = escapedUnit(json, i);
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(json, i + 6))) {
      i += 12;
      continue;
    }
    if (!isHighSurrogate(unit) && !isLowSurrogate(unit)) {
      i += 2;  // skips the escaped character too, so "\\ud800" stays text
      continue;
    }
    if (mended.empty()) {
      mended.assign(json);
      json = mended;
    }
    mended.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return json;
}

}  // namespace

boost::json::value ParseLenientJSON(std::string_view json, boost::system::error_code& ec,
                                    boost::json::storage_ptr sp) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // bad bytes become U+FFFD when read
  options.max_depth = 64;
  std::string mended;
  return boost::json::parse(mendLoneSurrogates(json, mended), ec, std::move(sp), options);
}

Expected<Event> ParseEvent(std::string_view json) {
  boost::system::error_code ec;
  unsigned char buffer[8192];
  boost::json::monotonic_resource scratch(buffer, sizeof buffer);
  // Duplicate keys must survive parsing so that the later one can win.
  boost::json::value value = ParseLenientJSON(json, ec, &scratch);
  if (ec) return Error{ec.message()};
  return EventFromJSON(value);
}

Expected<Key> Key::New(std::string_view secret) {
  static const Error kBadSecret{"a key must be 64 hex characters"};
  Key key;
  unsigned char priv[32];
  if (!decodeHex(trim(secret), priv, 32)) return kBadSecret;
  reduceModOrder(priv);
  const bool usable = secp256k1_keypair_create(signingContext(), &key.pair_, priv);
  OPENSSL_cleanse(priv, sizeof priv);
  if (!usable) return kBadSecret;  // the secret is 0 modulo the group order
  secp256k1_xonly_pubkey xonly;
  unsigned char pub[32];
  if (!secp256k1_keypair_xonly_pub(signingContext(), &xonly, nullptr, &key.pair_) ||
      !secp256k1_xonly_pubkey_serialize(signingContext(), pub, &xonly))
    return kBadSecret;
  key.pub_ = toHex(pub, 32);
  return key;
}

Event Key::SignAt(int64_t created_at, int64_t kind, TagList tags, std::string content) const {
  Event ev;
  ev.PubKey = pub_;
  ev.CreatedAt = created_at;
  ev.Kind = kind;
  ev.Tags = std::move(tags);
  ev.Content = std::move(content);
  unsigned char hash[32];
  sha256Digest(ev.Serialize(), hash);
  ev.ID = toHex(hash, 32);
  unsigned char sig[64];
  if (secp256k1_schnorrsig_sign32(signingContext(), sig, hash, &pair_, nullptr)) {
    ev.Sig = toHex(sig, 64);
  }
  return ev;
}

Event Key::Sign(int64_t kind, TagList tags, std::string content) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return SignAt(now.count(), kind, std::move(tags), std::move(content));
}

std::string RandomSecret() {
  unsigned char bytes[32];
  while (RAND_bytes(bytes, sizeof bytes) != 1) {
  }
  return toHex(bytes, 32);
}

}  // namespace morvelin
