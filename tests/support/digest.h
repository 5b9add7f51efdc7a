// The SHA-256 digest of test downloads, as release notes print it.
#pragma once

#include <openssl/sha.h>

#include <string>

#include "event/event.h"

namespace morvelin::testing {

inline std::string sha256Hex(const std::string& data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  return toHex(sum, sizeof sum);
}

}  // namespace morvelin::testing
