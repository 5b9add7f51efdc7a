// `/metrics`: the host's state and the relay's counters in the Prometheus
// text format (version 0.0.4).

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/version.h"
#include "status/status.h"

namespace morvelin {
namespace {

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// One family's HELP and TYPE lines.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, const char* name, const std::string& labels, double value) {
  char number[32];
  std::snprintf(number, sizeof number, "%.17g", value);
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += number;
  out += '\n';
}

void gauge(std::string& out, const char* name, const char* help, double value) {
  family(out, name, "gauge", help);
  sample(out, name, "", value);
}

template <size_t N>
void histogram(std::string& out, const char* name, const char* help, const Histogram<N>& h) {
  family(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t total = 0;
  for (size_t i = 0; i <= N; ++i) {
    total += h.Bucket(i);
    char bound[32];
    if (i < N) {
      std::snprintf(bound, sizeof bound, "%g", h.Bounds()[i]);
    } else {
      std::snprintf(bound, sizeof bound, "+Inf");
    }
    sample(out, bucket.c_str(), std::string("le=\"") + bound + "\"", static_cast<double>(total));
  }
  sample(out, (std::string(name) + "_sum").c_str(), "", h.Sum());
  sample(out, (std::string(name) + "_count").c_str(), "", static_cast<double>(total));
}

// The size of a file; 0 when it isn't there.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

std::string metricsText(const StatusSources& s) {
  const Checkpoint ck = s.store.GetCheckpoint();
  const int64_t connections = s.relay.Connections();
  const int64_t peersIn = s.relay.PeersIn();
  int64_t connected = 0, synced = 0;
  const std::vector<PeerState> peers = s.hosts.Peers();
  for (const PeerState& peer : peers) {
    connected += peer.Connected;
    synced += peer.Synced;
  }
  const RelayMetrics& m = s.relay.Metrics();

  std::string out;
  family(out, "morvelin_build_info", "gauge", "The program's version.");
  sample(out, "morvelin_build_info", std::string("version=\"") + kVersion + "\"", 1);
  gauge(out, "morvelin_uptime_seconds", "Seconds since the host started.",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count());
  gauge(out, "morvelin_ready", "1 once this host has caught up with its peers.",
        s.hosts.Ready() ? 1 : 0);
  gauge(out, "morvelin_records", "Records held in the store (the fingerprint's count).",
        static_cast<double>(ck.Count));
  gauge(out, "morvelin_records_set_aside",
        "Records held but not shown: they no longer pass the party's rules, or an older claim "
        "took their name.",
        static_cast<double>(s.store.SetAside()));
  family(out, "morvelin_backdated_claims_total", "counter",
         "Claims that took a first-wins name from one dated more than 600 s after them.");
  sample(out, "morvelin_backdated_claims_total", "", static_cast<double>(s.store.Backdated()));
  gauge(out, "morvelin_record_bytes", "Total length of the records held, as stored.",
        static_cast<double>(ck.Bytes));
  gauge(out, "morvelin_store_file_bytes",
        "Size on disk of the store's database file and its write-ahead log.",
        static_cast<double>(fileSize(s.cfg.DB) + fileSize(s.cfg.DB + "-wal")));
  gauge(out, "morvelin_members", "Members of the party, owners included.",
        static_cast<double>(s.store.MemberCount()));
  family(out, "morvelin_connections", "gauge",
         "Open WebSocket connections to this host, by who holds them.");
  sample(out, "morvelin_connections", "kind=\"app\"", static_cast<double>(connections - peersIn));
  sample(out, "morvelin_connections", "kind=\"peer\"", static_cast<double>(peersIn));
  gauge(out, "morvelin_peers", "Peer hosts this host copies from.", static_cast<double>(peers.size()));
  gauge(out, "morvelin_peers_connected", "Peer hosts with an open copying session.",
        static_cast<double>(connected));
  gauge(out, "morvelin_peers_synced", "Peer hosts copied up to date at least once.",
        static_cast<double>(synced));
  gauge(out, "morvelin_hosts_listed", "Host announcements held, this host's own included.",
        static_cast<double>(s.hosts.Listed()));

  family(out, "morvelin_records_offered_total", "counter",
         "Records offered to this host, by what became of them: accepted, or refused as "
         "invalid, blocked, rate-limited, duplicate (already held) or error (not saved).");
  for (size_t i = 0; i < RelayMetrics::kResults; ++i) {
    const auto result = static_cast<RelayMetrics::Result>(i);
    sample(out, "morvelin_records_offered_total",
           "result=\"" + std::string(RelayMetrics::kResultNames[i]) + "\"",
           static_cast<double>(m.Results(result)));
  }
  histogram(out, "morvelin_intake_batch_records", "Records the store writer took in one turn.",
            m.BatchSizes());
  histogram(out, "morvelin_intake_commit_seconds", "Time each commit of the store writer took.",
            m.CommitSeconds());
  family(out, "morvelin_replay_records_total", "counter",
         "Stored records sent in answer to subscriptions, by who asked.");
  sample(out, "morvelin_replay_records_total", "kind=\"app\"",
         static_cast<double>(m.Replayed(false)));
  sample(out, "morvelin_replay_records_total", "kind=\"peer\"",
         static_cast<double>(m.Replayed(true)));
  return out;
}

std::optional<HttpAnswer> serveMetrics(const HttpRequestView& request,
                                       const std::function<std::string()>& text) {
  return serveLocal(request, "/metrics", kMetricsType, text);
}

}  // namespace morvelin
