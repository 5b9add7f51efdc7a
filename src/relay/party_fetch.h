// The hourly fetch of the owners' signed party configuration from the
// party website, handed to the relay's intake like any other record.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "config/config.h"
#include "event/event.h"
#include "relay/intake.h"
#include "base/stop.h"

namespace morvelin {

// The relay's intake.
using AcceptFn = std::function<Outcome(const Event&)>;

// Fetches cfg.PartyURL at once and then every hour until `stop` fires, and
// hands the record to `accept`. Returns at once when PartyURL is empty,
// and soon after `stop` fires otherwise (a request in flight is abandoned).
// Failed requests and bodies that are no record are passed over silently;
// a refusal with a reason is logged.
void fetchParty(const StopSignal& stop, const Config& cfg, const AcceptFn& accept);

}  // namespace morvelin
