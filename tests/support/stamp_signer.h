// A registrar's stamping key for one period and grid: signs voting keys the
// way a registrar's own tools do, so that tests and benchmarks can make
// stamps this host must accept.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "event/event.h"
#include "stamps/stamps.h"
#include "store/store.h"

namespace morvelin::testing {

class StampSigner {
 public:
  // A fresh 2048-bit modulus whose private exponent matches `grid`'s public
  // one. `registrar` must outlive the signer.
  StampSigner(const Key& registrar, std::string period, std::string grid)
      : registrar_(registrar), period_(std::move(period)), grid_(std::move(grid)) {
    Ctx ctx(BN_CTX_new(), BN_CTX_free);
    Bignum e(BN_new()), one(BN_new());
    BN_set_word(e.get(), gridExp(grid_));
    BN_one(one.get());
    for (;;) {
      p_.reset(BN_new());
      q_.reset(BN_new());
      BN_generate_prime_ex(p_.get(), 1024, 0, nullptr, nullptr, nullptr);
      BN_generate_prime_ex(q_.get(), 1024, 0, nullptr, nullptr, nullptr);
      Bignum p1(BN_new()), q1(BN_new());
      BN_sub(p1.get(), p_.get(), one.get());
      BN_sub(q1.get(), q_.get(), one.get());
      dp_.reset(BN_mod_inverse(nullptr, e.get(), p1.get(), ctx.get()));
      dq_.reset(BN_mod_inverse(nullptr, e.get(), q1.get(), ctx.get()));
      qinv_.reset(BN_mod_inverse(nullptr, q_.get(), p_.get(), ctx.get()));
      if (dp_ && dq_ && qinv_) break;
    }
    n_.reset(BN_new());
    BN_mul(n_.get(), p_.get(), q_.get(), ctx.get());
  }

  // The registrar's "stampkeys" record for the period.
  Event keyRecord(int64_t at) const {
    return registrar_.SignAt(at, kRecordKind,
                             {{"d", "stampkeys/" + registrar_.Pub() + "_" + period_}, {"c", "stampkeys"}},
                             R"({"n":")" + hex(n_.get()) + "\"}");
  }

  // The content of `voter`'s "stamps" record: the signature over the
  // full-domain hash, computed by halves.
  std::string stampContent(const std::string& voter) const {
    Ctx ctx(BN_CTX_new(), BN_CTX_free);
    Bignum h = fdh("morvelin-stamp/1|" + period_ + "|" + grid_ + "|" + voter, n_.get());
    Bignum m1(BN_new()), m2(BN_new()), t(BN_new()), sig(BN_new());
    BN_mod_exp(m1.get(), h.get(), dp_.get(), p_.get(), ctx.get());
    BN_mod_exp(m2.get(), h.get(), dq_.get(), q_.get(), ctx.get());
    BN_mod_sub(t.get(), m1.get(), m2.get(), p_.get(), ctx.get());
    BN_mod_mul(t.get(), t.get(), qinv_.get(), p_.get(), ctx.get());
    BN_mul(t.get(), t.get(), q_.get(), ctx.get());
    BN_add(sig.get(), t.get(), m2.get());
    return R"({"period":")" + period_ + R"(","grid":")" + grid_ + R"(","reg":")" +
           registrar_.Pub() + R"(","sig":")" + hex(sig.get()) + "\"}";
  }

  // `voter`'s complete "stamps" record.
  Event stamp(const Key& voter, int64_t at) const {
    return voter.SignAt(at, kRecordKind, {{"d", "stamps/" + voter.Pub()}, {"c", "stamps"}},
                        stampContent(voter.Pub()));
  }

 private:
  using Ctx = std::unique_ptr<BN_CTX, void (*)(BN_CTX*)>;

  static std::string hex(const BIGNUM* n) {
    char* text = BN_bn2hex(n);
    std::string out(text);
    OPENSSL_free(text);
    return out;
  }

  const Key& registrar_;
  std::string period_, grid_;
  Bignum p_, q_, n_, dp_, dq_, qinv_;
};

}  // namespace morvelin::testing
