// HTTP(S) requests on libcurl with a deadline, the stop signal and a body
// cap honoured throughout; a client that refuses private addresses applies
// that rule to every address a request connects to, proxied or not.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "net/proxy.h"

namespace morvelin {

namespace {

bool privateV4(const unsigned char a[4]) {
  return a[0] == 127                                 // loopback
         || a[0] == 10                               // private
         || (a[0] == 172 && (a[1] & 0xf0) == 16)     // private 172.16/12
         || (a[0] == 192 && a[1] == 168)             // private
         || a[0] == 0                                // unspecified, "this network"
         || (a[0] == 169 && a[1] == 254)             // link-local
         || (a[0] == 100 && (a[1] & 0xc0) == 64)     // shared address space 100.64/10
         || (a[0] == 198 && (a[1] & 0xfe) == 18)     // benchmarking 198.18/15
         || (a[0] == 192 && a[1] == 0 && a[2] == 0)  // protocol assignments 192.0.0/24
         || a[0] >= 224;                             // multicast 224/4, reserved 240/4
}

bool privateV6(const unsigned char a[16]) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kCompatible[12] = {};
  static const unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static const unsigned char kLocalNat64[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
  // Addresses that carry an IPv4 address reach it: judged by it. A
  // translator's prefix is taken to be 96 bits long, as DNS64 makes them.
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0 ||
      std::memcmp(a, kLocalNat64, 6) == 0) {
    return privateV4(a + 12);
  }
  if (a[0] == 0x20 && a[1] == 0x02) return privateV4(a + 2);  // 6to4 2002::/16
  return std::memcmp(a, kCompatible, 12) == 0            // ::a.b.c.d, :: and ::1 among them
         || (a[0] & 0xfe) == 0xfc                        // private fc00::/7
         || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)      // link-local fe80::/10
         || (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0)      // site-local fec0::/10
         || a[0] == 0xff;                                // multicast
}

bool privateSockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return privateV4(reinterpret_cast<const unsigned char*>(&in->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return privateV6(in6->sin6_addr.s6_addr);
  }
  return false;
}

void globalInit() {
  // curl_global_init is not thread-safe itself; every handle is made after
  // an HttpClient exists, so initialising here covers them all.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kMaxRedirects = 10;

// State shared with libcurl's callbacks during one request.
struct Transfer {
  const HttpRequest* request;
  // The address rule for the sockets libcurl opens; off when they go to
  // the proxy, whose target was checked and pinned beforehand.
  bool refuse_private;
  HttpResponse response;
  bool refused = false;  // some connection was refused by the address rule
  CURL* handle = nullptr;
};

const char* usualReason(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Keeps the last status line: after redirects and interim answers it is
// the final response's.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t code = line.find(' ');
    t->response.status_line = code == std::string_view::npos ? "" : std::string(line.substr(code + 1));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request->sink) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return t->request->sink(std::string_view(data, n)) ? n : 0;
  }
  std::string& body = t->response.body;
  size_t room = t->request->max_body - body.size();
  if (n > room) {
    body.append(data, room);
    t->response.truncated = true;
    return 0;  // ends the transfer; exchange() turns this into a success
  }
  body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop->Fired() ? 1 : 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->refuse_private && privateSockaddr(&address->addr)) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The host of `url` as libcurl reads it (libcurl is what will ask the
// proxy for it), without an IPv6 address's brackets.
std::optional<std::string> curlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string name(host);
  curl_free(host);
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  return name;
}

// The first of the addresses `host` resolves to that the address rule
// lets through, as a numeric text; empty when none does.
Expected<std::string> firstAllowed(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Error{"can't resolve " + host + ": " + gai_strerror(rc)};
  }
  std::string allowed;
  for (const addrinfo* a = found; a && allowed.empty(); a = a->ai_next) {
    if (privateSockaddr(a->ai_addr)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = a->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, bytes, text, sizeof text)) allowed = text;
  }
  freeaddrinfo(found);
  return allowed;
}

// The address rule for a request that goes through a proxy: the target's
// name is resolved here, and the proxy is to be asked for the first
// address that passes, as a number. Asked for the name, the proxy (or
// libcurl, for a SOCKS proxy) would resolve it again, and a second answer
// need not be the one that was checked. The lookup runs on a thread of its
// own because getaddrinfo can't be interrupted, and the deadline and the
// stop signal must still hold.
Expected<std::string> checkedAddress(const std::string& url, Clock::time_point deadline,
                                     const StopSignal* stop) {
  const std::optional<std::string> host = curlHost(url);
  if (!host) return Error{"bad address: " + url};
  std::promise<Expected<std::string>> promise;
  std::future<Expected<std::string>> answer = promise.get_future();
  std::thread([promise = std::move(promise), host = *host]() mutable {
    promise.set_value(firstAllowed(host));
  }).detach();
  while (answer.wait_until(std::min(deadline, Clock::now() + 100ms)) != std::future_status::ready) {
    if (stop && stop->Fired()) return Error{"stopped"};
    if (Clock::now() >= deadline) return Error{"timed out resolving " + *host};
  }
  Expected<std::string> allowed = answer.get();
  if (allowed && allowed->empty()) return Error{kPrivateAddress};
  return allowed;
}

long millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::max<long>(1, static_cast<long>(left));
}

// One exchange, through the proxy proxyFor gives for its address. When the
// answer is a redirect libcurl would follow, its address is left in
// `redirect`.
Expected<HttpResponse> exchange(const HttpOptions& options, const HttpRequest& request,
                                Clock::time_point deadline, std::string& redirect) {
  const std::optional<std::string> proxy = proxyFor(request.url);
  // Through a proxy the rule pins the connection to the address it
  // checked; the name still goes into TLS and the Host header.
  std::unique_ptr<curl_slist, CurlDeleter> pinned;
  if (proxy && options.refuse_private) {
    const auto connect_deadline = std::min(deadline, Clock::now() + options.connect_timeout);
    Expected<std::string> address = checkedAddress(request.url, connect_deadline, request.stop);
    if (!address) return Error{address.error()};
    const bool v6 = address->find(':') != std::string::npos;
    const std::string rule = "::" + (v6 ? "[" + *address + "]" : *address) + ":";
    pinned.reset(curl_slist_append(nullptr, rule.c_str()));
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Error{"can't start an HTTP request"};
  CURL* c = handle.get();
  Transfer t{&request, options.refuse_private && !proxy, {}, false, c};
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  // libcurl would otherwise wait for a "100 Continue" before large bodies.
  headers.reset(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // The choice is proxyFor's alone: an empty no-proxy list keeps libcurl
  // from applying no_proxy a second time by its own reading.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (pinned) {
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, pinned.get());
    // Plain http:// too goes through a tunnel to that address, not as a
    // full address the proxy would resolve.
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millisLeft(deadline));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "morvelin-host/0.5.0");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.stop) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.response.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error{"stopped"};
    if (t.refused) return Error{kPrivateAddress};
    return Error{errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  const long status = t.response.status;
  {
    // Only the reason is the server's; the code is always libcurl's reading.
    std::string& line = t.response.status_line;
    const size_t space = line.find(' ');
    std::string reason = space == std::string::npos ? "" : line.substr(space + 1);
    if (reason.empty()) reason = usualReason(status);
    line = std::to_string(status) + (reason.empty() ? "" : " " + reason);
  }
  // Only the statuses libcurl itself would follow.
  const bool moved = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  char* location = nullptr;
  if (moved && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    redirect = location;
  }
  return std::move(t.response);
}

}  // namespace

bool isPrivateOrLocal(std::string_view ip) {
  std::string text(ip.substr(0, ip.find('%')));
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return privateV4(bytes);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return privateV6(bytes);
  return false;
}

HttpClient::HttpClient(HttpOptions options) : options_(options) { globalInit(); }

Expected<HttpResponse> HttpClient::Get(std::string url, size_t max_body,
                                       const StopSignal* stop) const {
  HttpRequest request;
  request.url = std::move(url);
  request.max_body = max_body;
  request.stop = stop;
  return Do(request);
}

Expected<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  if (request.stop && request.stop->Fired()) return Error{"stopped"};
  const auto deadline = Clock::now() + options_.total_timeout;
  // Each hop is a request of its own, with its own proxy and its own check
  // by the address rule: libcurl, following by itself, would send every hop
  // to the first one's proxy.
  HttpRequest hop = request;
  for (long redirects = 0;; ++redirects) {
    std::string next;
    Expected<HttpResponse> response = exchange(options_, hop, deadline, next);
    if (!response || next.empty()) return response;
    if (redirects == kMaxRedirects) return Error{"more than " + std::to_string(kMaxRedirects) + " redirects"};
    // As libcurl does: 301, 302 and 303 repeat a POST as a GET, 307 and 308 as it was.
    if (hop.method == "POST" && response->status <= 303) {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(next);
  }
}

}  // namespace morvelin
