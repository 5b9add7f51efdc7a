// The SHA-256 digest of test downloads, as release notes print it.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace morvelin::testing {

inline std::string sha256Hex(const std::string& data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  std::string out;
  char two[3];
  for (unsigned char b : sum) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

}  // namespace morvelin::testing
