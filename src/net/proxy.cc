// Choosing the proxy for a URL from the environment, as libcurl would, so
// that HTTP and WebSocket connections follow the same rule.
#include "net/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace morvelin {

namespace {

// The variable's value; an empty one counts as unset, as in libcurl.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> firstOf(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = variable(name)) return value;
  }
  return std::nullopt;
}

// inet_aton rather than inet_pton: the resolver also takes short forms
// such as "127.1" for a loopback address.
bool thisComputer(const std::string& host) {
  if (equalsIgnoreCase(host, "localhost")) return true;
  in_addr v4;
  if (inet_aton(host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, kLoopback, 16) == 0 || (std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127);
}

// A numeric address in network byte order, 4 or 16 bytes long.
struct Address {
  unsigned char bytes[16];
  int length = 0;
};

std::optional<Address> numeric(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.length = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.length = 16;
  } else {
    return std::nullopt;
  }
  return a;
}

// Whether one no_proxy entry names `host`: the same address or an address
// inside the entry's block ("10.0.0.0/8"), or the same name or a name
// under the entry's domain.
bool matches(std::string entry, const std::string& host) {
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  const size_t slash = entry.find('/');
  if (auto block = numeric(entry.substr(0, slash))) {
    auto address = numeric(host);
    if (!address || address->length != block->length) return false;
    int bits = block->length * 8;
    if (slash != std::string::npos) {
      const std::string given = entry.substr(slash + 1);
      if (given.empty() || given.size() > 3 || given.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      bits = std::min(bits, std::stoi(given));
    }
    const int whole = bits / 8;
    const int rest = bits % 8;
    if (std::memcmp(address->bytes, block->bytes, whole) != 0) return false;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return rest == 0 || ((address->bytes[whole] ^ block->bytes[whole]) & mask) == 0;
  }
  if (slash != std::string::npos) return false;
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  entry = lower(entry);
  return host == entry ||
         (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.');
}

bool excluded(const std::string& host) {
  const std::optional<std::string> list = firstOf({"no_proxy", "NO_PROXY"});
  if (!list) return false;
  size_t at = 0;
  while (at < list->size()) {
    size_t end = list->find_first_of(", \t", at);
    if (end == std::string::npos) end = list->size();
    const std::string entry = list->substr(at, end - at);
    if (entry == "*" || (!entry.empty() && matches(entry, host))) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> proxyFor(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string host = lower(parsed->host_address());
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || thisComputer(host)) return std::nullopt;

  const std::string scheme = lower(parsed->scheme());
  std::optional<std::string> proxy;
  if (scheme == "https" || scheme == "wss") {
    proxy = firstOf({"https_proxy", "HTTPS_PROXY"});
  } else if (scheme == "http" || scheme == "ws") {
    // Never HTTP_PROXY: CGI programs get it from a request's "Proxy:" header.
    proxy = variable("http_proxy");
  }
  if (!proxy) proxy = firstOf({"all_proxy", "ALL_PROXY"});
  if (!proxy || excluded(host)) return std::nullopt;
  return proxy;
}

}  // namespace morvelin
