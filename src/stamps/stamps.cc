// Checking a voting stamp: its content read strictly, the grid text's
// exponent derived (and cached, bounded), and the full-domain-hash
// signature verified against the registrar's modulus for the period.
#include "stamps/stamps.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <list>
#include <map>

#include "base/mutex.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

namespace {

struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// The four texts of a stamp's content; nullopt when it doesn't read.
struct StampDoc {
  std::string period, grid, reg, sig;
};

std::optional<StampDoc> readStampDoc(std::string_view content) {
  auto doc = parseJSON(content);
  if (!doc || !doc->is_object()) return std::nullopt;
  StampDoc out;
  struct Member {
    std::string_view key;
    std::string* out;
  };
  for (const Member& m : {Member{"period", &out.period}, Member{"grid", &out.grid},
                          Member{"reg", &out.reg}, Member{"sig", &out.sig}}) {
    const boost::json::value* v = field(*doc, m.key);
    if (v == nullptr) continue;
    const auto* text = v->if_string();
    if (text == nullptr) return std::nullopt;
    m.out->assign(text->data(), text->size());
  }
  return out;
}

// Four ASCII digits, "Q", and a quarter from 1 to 4: "2027Q3".
bool validPeriod(std::string_view p) {
  if (p.size() != 6) return false;
  for (int i = 0; i < 4; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return p[4] == 'Q' && p[5] >= '1' && p[5] <= '4';
}

// A hexadecimal number with digits in either case and an optional sign.
Bignum readHex(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return nullptr;
  for (char ch : text) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return nullptr;
  }
  std::string digits(text);
  BIGNUM* n = nullptr;
  if (BN_hex2bn(&n, digits.c_str()) != static_cast<int>(digits.size())) {
    BN_free(n);
    return nullptr;
  }
  BN_set_negative(n, negative);
  return Bignum(n);
}

std::string sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

uint64_t powmod(uint64_t base, uint64_t exp, uint64_t m) {
  uint64_t result = 1;
  base %= m;
  for (; exp; exp >>= 1) {
    if (exp & 1) result = mulmod(result, base, m);
    base = mulmod(base, base, m);
  }
  return result;
}

// Any key may submit stamps with grid texts of its own making, so the
// cache keeps only the most recently used exponents.
constexpr size_t kGridCacheSize = 1024;
Mutex gridMu;
// Most recently used first; gridIndex points into it.
std::list<std::pair<std::string, uint64_t>> gridCache GUARDED_BY(gridMu);
std::map<std::string_view, std::list<std::pair<std::string, uint64_t>>::iterator> gridIndex
    GUARDED_BY(gridMu);

uint64_t computeGridExp(std::string_view grid) {
  std::string h = sha256("morvelin-grid/1|" + std::string(grid));
  uint32_t first = (uint32_t{static_cast<unsigned char>(h[0])} << 24) |
                   (uint32_t{static_cast<unsigned char>(h[1])} << 16) |
                   (uint32_t{static_cast<unsigned char>(h[2])} << 8) |
                   uint32_t{static_cast<unsigned char>(h[3])};
  uint64_t c = (uint64_t{1} << 32) + (first >> 1);
  if (c % 2 == 0) ++c;
  while (!isPrime(c)) c += 2;
  return c;
}

}  // namespace

bool isPrime(uint64_t n) {
  static constexpr uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) return false;
  for (uint64_t p : kBases) {
    if (n % p == 0) return n == p;
  }
  uint64_t d = n - 1;
  int s = 0;
  for (; d % 2 == 0; d /= 2) ++s;
  for (uint64_t a : kBases) {
    uint64_t x = powmod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int r = 1; r < s && composite; ++r) {
      x = mulmod(x, x, n);
      composite = x != n - 1;
    }
    if (composite) return false;
  }
  return true;
}

uint64_t gridExp(std::string_view grid) {
  {
    MutexLock lock(gridMu);
    if (auto it = gridIndex.find(grid); it != gridIndex.end()) {
      gridCache.splice(gridCache.begin(), gridCache, it->second);
      return it->second->second;
    }
  }
  // The search takes microseconds: two callers racing for a new grid may
  // both make it rather than wait for each other.
  const uint64_t e = computeGridExp(grid);
  MutexLock lock(gridMu);
  if (gridIndex.contains(grid)) return e;
  gridCache.emplace_front(std::string(grid), e);
  gridIndex.emplace(gridCache.front().first, gridCache.begin());
  if (gridCache.size() > kGridCacheSize) {
    gridIndex.erase(gridCache.back().first);
    gridCache.pop_back();
  }
  return e;
}

size_t gridCacheSize() {
  MutexLock lock(gridMu);
  return gridCache.size();
}

std::string mgf1(std::string_view seed, size_t length) {
  std::string out;
  std::string block(seed);
  block.resize(seed.size() + 4);
  for (uint32_t counter = 0; out.size() < length; ++counter) {
    block[seed.size()] = static_cast<char>(counter >> 24);
    block[seed.size() + 1] = static_cast<char>(counter >> 16);
    block[seed.size() + 2] = static_cast<char>(counter >> 8);
    block[seed.size() + 3] = static_cast<char>(counter);
    out += sha256(block);
  }
  out.resize(length);
  return out;
}

Bignum fdh(std::string_view message, const BIGNUM* n) {
  std::string bytes = mgf1(message, static_cast<size_t>(BN_num_bytes(n)));
  Bignum b(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()), nullptr));
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bignum h(BN_new());
  if (!b || !ctx || !h || !BN_nnmod(h.get(), b.get(), n, ctx.get())) return nullptr;
  return h;
}

bool stampValid(Store& store, const Event& stamp) {
  return stampValid(stamp, [&store](std::string_view name) { return store.earliest(name); });
}

std::string stampKeyName(const Event& stamp) {
  auto doc = readStampDoc(stamp.Content);
  if (!doc) return "";
  return "stampkeys/" + doc->reg + "_" + doc->period;
}

bool stampValid(const Event& stamp, const StampKeyLookup& earliest) {
  auto doc = readStampDoc(stamp.Content);
  if (!doc || !validPeriod(doc->period) || doc->grid.empty() || doc->grid.size() > kMaxGrid ||
      !isLowerHex(doc->reg, 64)) {
    return false;
  }
  auto key = earliest("stampkeys/" + doc->reg + "_" + doc->period);
  if (!key || key->PubKey != doc->reg) return false;
  auto keyDoc = parseJSON(key->Content);
  if (!keyDoc || !keyDoc->is_object()) return false;
  const boost::json::value* nText = field(*keyDoc, "n");
  if (nText == nullptr || !nText->is_string()) return false;
  Bignum n = readHex(nText->get_string());
  Bignum s = readHex(doc->sig);
  if (!n || !s) return false;
  if (BN_is_negative(n.get()) || BN_is_zero(n.get()) || BN_is_negative(s.get()) ||
      BN_is_zero(s.get()) || BN_cmp(s.get(), n.get()) >= 0) {
    return false;
  }

  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bignum e(BN_new()), v(BN_new());
  if (!ctx || !e || !v || !BN_set_word(e.get(), gridExp(doc->grid)) ||
      !BN_mod_exp(v.get(), s.get(), e.get(), n.get(), ctx.get())) {
    return false;
  }
  Bignum h = fdh("morvelin-stamp/1|" + doc->period + "|" + doc->grid + "|" + stamp.PubKey, n.get());
  return h && BN_cmp(v.get(), h.get()) == 0;
}

}  // namespace morvelin
