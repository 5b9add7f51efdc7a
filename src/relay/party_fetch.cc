// The hourly fetch of the party configuration; a record the intake refuses
// is logged with its reason, and every failure waits for the next hour.
#include "relay/party_fetch.h"

#include <chrono>

#include "net/http_client.h"
#include "base/log.h"

namespace morvelin {

namespace {

constexpr std::chrono::hours kEvery{1};
constexpr size_t kMaxBody = 65536;

}  // namespace

void fetchParty(const StopSignal& stop, const Config& cfg, const AcceptFn& accept) {
  if (cfg.PartyURL.empty()) return;
  const HttpClient client(HttpOptions{.total_timeout = std::chrono::seconds(20)});
  do {
    Expected<HttpResponse> response = client.Get(cfg.PartyURL, kMaxBody, &stop);
    if (!response) continue;
    Expected<Event> record = ParseEvent(response->body);
    if (!record || record->ID.empty()) continue;
    const Outcome outcome = accept(*record);
    if (!outcome.accepted && !outcome.reason.empty()) {
      logf("party config from the website: %s", outcome.reason.c_str());
    }
  } while (!stop.wait_for(kEvery));
}

}  // namespace morvelin
