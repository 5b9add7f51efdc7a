// Nostr events (NIP-01) and the host's key pair.
//
// The canonical serialisation and the version order `newer` are shared with
// every other host and with members' apps, so they are reproduced byte for
// byte. Nothing here throws: malformed input gives false, empty text or 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <secp256k1_extrakeys.h>

#include "base/error.h"

namespace morvelin {

using TagList = std::vector<std::vector<std::string>>;

struct Event {
  std::string ID;      // 64 lower-case hex: SHA-256 of Serialize()
  std::string PubKey;  // BIP-340 x-only key, 64 lower-case hex
  int64_t CreatedAt = 0;
  int64_t Kind = 0;
  TagList Tags;
  std::string Content;
  std::string Sig;  // 128 lower-case hex

  // [0,pubkey,created_at,kind,tags,content] with the canonical escaping.
  std::string Serialize() const;
  // The compact JSON object with the seven keys in field order. Always valid
  // JSON text: strings were made valid UTF-8 when they were read.
  std::string JSON() const;
  // The id over Serialize(), as 64 lower-case hex characters.
  std::string ComputeID() const;
  // True when the id, key and signature are lower-case hex of their sizes
  // and the id is the hash of Serialize(): Valid() without its costly half.
  bool IDValid() const;
  // True only when the id and the BIP-340 signature are right.
  bool Valid() const;
  // REQUIRES: IDValid(). Valid()'s costly half: the BIP-340 signature.
  bool SignatureValid() const;

  // The memory the event takes, its heap blocks included, near enough for
  // a holder of many events to keep them within a budget: a record of
  // 40,000 empty tags is 120 KB of text but takes about 1 MB here.
  size_t Footprint() const;

  // The second element of the first tag with at least two elements whose
  // first element equals `name` exactly; empty when there is none.
  std::string_view Tag(std::string_view name) const;
  std::string_view C() const { return Tag("c"); }
  std::string_view D() const { return Tag("d"); }
  // The "ms" tag as a decimal integer, saturating at the 64-bit limits; 0
  // when absent or not a decimal integer.
  int64_t Ms() const;
};

// True when `a` is to be preferred over `b` as the current version of the
// same record: later created_at, then larger Ms(), then the smaller id.
bool newer(const Event& a, const Event& b);

// Appends `text` as a quoted string in the canonical escaping. A byte that
// starts no valid UTF-8 sequence counts as U+FFFD.
void jsonString(std::string& out, std::string_view text);

// Returns `text` with every byte that starts no valid UTF-8 sequence
// replaced by U+FFFD (one replacement per byte).
std::string validUTF8(std::string_view text);

// Parses JSON from apps, peers and the store, which is read leniently: a
// byte that starts no valid UTF-8 sequence and a \u escape of a lone
// surrogate (what an app leaves when it cuts a string between the halves of
// a pair) both come out as U+FFFD instead of failing the whole text. Nesting
// stays bounded, but deep enough that an app's own data inside an event
// member this host ignores does not refuse the event.
boost::json::value ParseLenientJSON(std::string_view json, boost::system::error_code& ec,
                                    boost::json::storage_ptr sp = {});

// Reads an event from its JSON form. Keys match without regard to case, a
// later duplicate wins, null or missing keys leave the field empty.
// "created_at" and "kind" must be JSON integers that fit in 64 bits.
Expected<Event> ParseEvent(std::string_view json);
Expected<Event> EventFromJSON(const boost::json::value& value);

// The host's secp256k1 key pair.
class Key {
 public:
  // Trims white space, decodes 64 hex characters (either case) and reduces
  // the number modulo the group order. A secret that reduces to 0 is
  // refused like any other bad secret.
  static Expected<Key> New(std::string_view secret);

  const std::string& Pub() const { return pub_; }

  // A complete event by this host, created now, signed without auxiliary
  // randomness (same key and id always give the same signature).
  Event Sign(int64_t kind, TagList tags, std::string content) const;
  // Same, with an explicit creation time.
  Event SignAt(int64_t created_at, int64_t kind, TagList tags, std::string content) const;

 private:
  Key() = default;
  secp256k1_keypair pair_{};  // the private key; never written anywhere
  std::string pub_;
};

inline Expected<Key> NewKey(std::string_view secret) { return Key::New(secret); }

// A fresh secret from the system's cryptographic random source, as 64
// lower-case hex characters.
std::string RandomSecret();

// BIP-340 verification of the 64-byte `sig` over `msg` under the x-only
// public key `pub` (32 bytes). False for a key that is not on the curve.
bool schnorrVerify(const unsigned char pub[32], std::string_view msg, const unsigned char sig[64]);

// Decodes exactly `n` bytes from 2n hex characters of either case.
bool decodeHex(std::string_view text, unsigned char* out, size_t n);
// Lower-case hex of `bytes`.
std::string toHex(const unsigned char* bytes, size_t n);
// True when `text` is exactly `n` characters of 0-9a-f.
bool isLowerHex(std::string_view text, size_t n);

}  // namespace morvelin
