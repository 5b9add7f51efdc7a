// Downloading a helper program (the tunnel program, the Tor bundle) and
// trusting it only when its SHA-256 digest is the pinned one.
//
// Every pinned release is in the one table of download.cc, each row naming
// one release by its version, its address and its digest. A release whose
// digest is not known is never fetched: trusting whatever the server sends
// would defeat the check.
//
// Thread safety: free functions; each call uses its own client.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"

namespace morvelin {

// One release the host may download.
struct PinnedRelease {
  const char* program;   // "cloudflared" or "tor"
  const char* platform;  // "linux/amd64", ...: the build's key
  const char* version;
  const char* url;       // the release's file for the platform
  const char* sha256;    // 64 lower-case hex; empty: not known
};

// The build's key, "linux/" followed by Go's name of the processor
// architecture ("amd64", "386", "arm64", "arm").
std::string buildPlatform();

// The table's entry, or null when the program has none for `platform`.
const PinnedRelease* pinnedRelease(std::string_view program, std::string_view platform);
// The whole table.
std::span<const PinnedRelease> pinnedReleases();

struct DownloadSpec {
  std::string url;
  std::string dir;     // where the temporary file goes; created when missing
  std::string prefix;  // of the temporary file's name
  std::string suffix;  // likewise
  std::string sha256;  // expected; empty: not known, refused without a request
  std::string mismatch;  // the error when the digest differs
  std::chrono::seconds limit{600};  // the whole request and transfer
  // The largest file taken, far above any real release: a server that
  // sends on and on can't fill the disk.
  uint64_t max_bytes = uint64_t{256} << 20;
};

// Fetches `url` into a new file prefix + random + suffix in `dir` while
// computing its digest, and makes it durable (fsync) before returning, so
// that a rename after a crash never leaves a cut-off program. On success
// the caller owns the file (to rename or remove it); on every failure it is
// removed. Errors: "download failed: " with the status line for a status
// other than 200, "the download was larger than N MiB", `mismatch` (also
// for an empty body, and without a request for a digest that is not 64
// characters), or the transport's or the file's error.
Expected<std::string> downloadVerified(const StopSignal& stop, const DownloadSpec& spec);

}  // namespace morvelin
