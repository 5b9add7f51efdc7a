// Voting stamps: a registrar's RSA full-domain-hash signature over a voting
// key. The registrar publishes one modulus per period ("stampkeys" record);
// the public exponent comes from the stamp's grid text, so one modulus
// serves every grid. Every host must reach the same verdict, so the hashing,
// the exponent and the primality test are exact.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "event/event.h"

namespace morvelin {

class Store;

struct BignumDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

// True when `stamp` (a "stamps" record) carries a registrar's signature over
// its own author key that verifies against the registrar's stamping key
// stored in `store` for the stamp's period. Any unreadable part gives false.
// Takes no lock of the store.
bool stampValid(Store& store, const Event& stamp);
// The same with the stamping key found by `earliest`, which gives the
// record that holds a first-wins name (a writer reads it through its own
// transaction).
using StampKeyLookup = std::function<std::optional<Event>(std::string_view name)>;
bool stampValid(const Event& stamp, const StampKeyLookup& earliest);
// The name of the stamping key a stamp is checked against; empty when its
// content doesn't read.
std::string stampKeyName(const Event& stamp);

// Grid texts name a period and a region ("grid-2027Q3-north"); a stamp
// with a longer one is refused.
inline constexpr size_t kMaxGrid = 256;

// The public exponent for a grid text: the smallest prime not below
// 2^32 + (the first 4 bytes of SHA-256("morvelin-grid/1|" + grid) >> 1).
// Kept for the most recently used grids.
uint64_t gridExp(std::string_view grid);
// How many exponents are kept.
size_t gridCacheSize();

// The full-domain hash of `message` onto [0, n): MGF1 output as long as n
// in bytes, read big-endian and reduced modulo n. REQUIRES: n > 0.
Bignum fdh(std::string_view message, const BIGNUM* n);

// `length` bytes of MGF1 (PKCS #1) over SHA-256 seeded with `seed`.
std::string mgf1(std::string_view seed, size_t length);

// Exact for every 64-bit number: deterministic Miller-Rabin with the first
// twelve primes as bases.
bool isPrime(uint64_t n);

}  // namespace morvelin
