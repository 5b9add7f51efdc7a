// The proxy from the environment, one rule for every outgoing connection
// (HTTP and WebSocket): https_proxy / HTTPS_PROXY for https:// and wss://,
// http_proxy for http:// and ws:// (lower case only, as libcurl reads it),
// then all_proxy / ALL_PROXY; no_proxy / NO_PROXY ("*", or a list of host
// names, domain suffixes, IP addresses and address blocks such as
// 10.0.0.0/8) excludes targets. An empty variable counts as unset. This
// computer's own addresses (localhost, 127.0.0.0/8, ::1) never go through
// a proxy: it could not reach them as meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvelin {

// The proxy's address ("http://host:port" as given in the environment) to
// use for `url`, or nothing for a direct connection.
std::optional<std::string> proxyFor(std::string_view url);

}  // namespace morvelin
