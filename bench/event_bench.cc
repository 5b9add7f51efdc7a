// The receive path of one typical party record (decode the JSON, canonical
// form, SHA-256, BIP-340 verify) beside the raw signature check it rests on.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "event/event.h"

namespace morvelin {
namespace {

// A record of about 600 bytes, as members' apps publish them.
const Event& typicalRecord() {
  static const Event ev = [] {
    auto key = NewKey("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef");
    std::string content = R"({"title":"Motion on the spring meeting","body":")";
    content += std::string(52, 'x');
    content += R"(","options":["yes","no","abstain"],"closes":1793186400})";
    return key->SignAt(1793100000, 30078,
                       {{"d", "items/" + key->Pub().substr(0, 16) + "-spring-meeting"},
                        {"c", "items"},
                        {"p", "1"},
                        {"ms", "123"}},
                       content);
  }();
  return ev;
}

void BM_ReceivePath(benchmark::State& state) {
  const std::string json = typicalRecord().JSON();
  for (auto _ : state) {
    auto ev = ParseEvent(json);
    benchmark::DoNotOptimize(ev.ok() && ev->Valid());
  }
  state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_ReceivePath);

void BM_RawSchnorrVerify(benchmark::State& state) {
  const Event& ev = typicalRecord();
  unsigned char pub[32], sig[64], hash[32];
  decodeHex(ev.PubKey, pub, 32);
  decodeHex(ev.Sig, sig, 64);
  decodeHex(ev.ID, hash, 32);
  secp256k1_xonly_pubkey key;
  if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &key, pub)) state.SkipWithError("key");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        secp256k1_schnorrsig_verify(secp256k1_context_static, sig, hash, 32, &key));
  }
}
BENCHMARK(BM_RawSchnorrVerify);

}  // namespace
}  // namespace morvelin

BENCHMARK_MAIN();
