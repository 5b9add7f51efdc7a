// The write rules: which record this host accepts from whom. Every host
// applies the same rules, so the texts and their order are shared.

#include <ctime>

#include "stamps/stamps.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace morvelin {

namespace {

// How far ahead of this host's clock a record may be dated.
constexpr int64_t kFutureAllowance = 600;

bool isStartCategory(std::string_view c) {
  for (std::string_view category : startCategories) {
    if (c == category) return true;
  }
  return false;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

std::string Store::WriteError(const Event& event) {
  if (event.Kind != kRecordKind) return "blocked: this host only stores Morvelin Party records";
  const std::string_view d = event.D(), c = event.C();
  if (d.empty() || c.empty() || !d.starts_with(concat({c, "/"}))) {
    return "invalid: missing or mismatched d/c tags";
  }
  if (std::string_view version = event.Tag("p"); !version.empty() && version != protocolVersion) {
    return concat({"blocked: made for version ", version,
                   " of the protocol (this host runs version ", protocolVersion, ")"});
  }
  if (event.CreatedAt > static_cast<int64_t>(std::time(nullptr)) + kFutureAllowance) {
    return "invalid: created_at is in the future";
  }
  if (event.CreatedAt < recordStart && isStartCategory(c)) {
    return "blocked: made before the record starts";
  }

  Impl::Standing standing;
  {
    ReaderLock lock(impl_->mu);
    standing = impl_->standingOf(event);
  }
  // The cap is judged once the approval is written, in the write's own
  // transaction, where an approval past it is set aside and kept: every
  // host that received it then ranks its key alike.
  standing.regFits = true;
  // The lookups run outside mu: a stamp's check takes a while.
  const Impl::RuleReads reads{
      [this](std::string_view name) { return Named(name); },
      [this](std::string_view name) { return earliest(name); },
  };
  return impl_->ruleError(event, standing, reads);
}

Store::Impl::Standing Store::Impl::standingOf(const Event& event) const {
  Standing out;
  const std::string& own = event.PubKey;
  out.owner = cfg.Owners.contains(own);
  out.registrar = registrars.contains(own);
  out.approved = out.owner || out.registrar || members.contains(own);
  out.memberCap = memberCap;
  if (event.C() == "reg" && (out.owner || out.registrar)) {
    const RegVersion version = RegVersion::Of(event);
    std::string_view key = event.D();
    key.remove_prefix(4);
    out.regFits = !version.approves || approvalFits(key, own, version);
  }
  return out;
}

std::string Store::Impl::ruleError(const Event& event, const Standing& standing,
                                   const RuleReads& reads) const {
  const std::string_view d = event.D(), c = event.C();
  const std::string& own = event.PubKey;
  const bool owner = standing.owner, registrar = standing.registrar;
  if (c == "reg") {
    if (!owner && !registrar) return "blocked: only registrars approve members";
    if (standing.regFits) return "";
    return "blocked: the party is full for now (" + std::to_string(standing.memberCap) + " members)";
  }
  if (c == "join")
    return d == concat({"join/", own}) ? "" : "blocked: a join request must be your own";
  if (c == "hosts") {
    return d == concat({"hosts/", own}) ? "" : "blocked: a host can only announce itself";
  }
  if (c == "party") return owner ? "" : "blocked: only the party owner signs the party config";
  if (c == "stamps") {
    if (d != concat({"stamps/", own}))
      return "blocked: a voting key can only publish its own stamp";
    return stampValid(event, reads.earliest)
               ? ""
               : "blocked: this voting stamp doesn't check out (or its registrar's key hasn't "
                 "arrived yet)";
  }
  if (c == "ballots") {
    if (!d.starts_with(concat({"ballots/", own, "_"}))) {
      return "blocked: a ballot must be signed by its own voting key";
    }
    return reads.named(concat({"stamps/", own})) ? "" : "blocked: this voting key has no stamp yet";
  }
  if (c == "stampok") return owner || registrar ? "" : "blocked: only registrars stamp voting keys";
  if (c == "stampkeys") {
    return (owner || registrar) && d.starts_with(concat({"stampkeys/", own, "_"}))
               ? ""
               : "blocked: only a registrar publishes its own stamping key";
  }

  if (!standing.approved) return "blocked: your key hasn't been approved by a registrar yet";
  if (c == "config") return "blocked: the vote rules are fixed in the programs, not settings";
  if ((c == "members" || c == "turnout") && d != concat({c, "/", own})) {
    return "blocked: you can only write your own record";
  }
  if ((c == "items" || c == "meetings") &&
      !d.starts_with(concat({c, "/", std::string_view(own).substr(0, 16), "-"}))) {
    return "blocked: only its author can write a proposal";
  }
  if (c == "stampreq" && !d.starts_with(concat({"stampreq/", own, "_"}))) {
    return "blocked: you can only ask for your own stamp";
  }
  for (std::string_view open :
       {"ends", "chain", "items", "members", "turnout", "meetings", "stampreq", "chainlock"}) {
    if (c == open) return "";
  }
  return concat({"blocked: this host doesn't store ", c, " records"});
}

}  // namespace morvelin
