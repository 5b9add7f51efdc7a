#include "http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "text.h"

namespace morvelin {

namespace {

bool privateV4(const unsigned char a[4]) {
  return a[0] == 127                                 // loopback
         || a[0] == 10                               // private
         || (a[0] == 172 && (a[1] & 0xf0) == 16)     // private 172.16/12
         || (a[0] == 192 && a[1] == 168)             // private
         || a[0] == 0                                // unspecified, "this network"
         || (a[0] == 169 && a[1] == 254)             // link-local
         || (a[0] & 0xf0) == 224;                    // multicast, link-local included
}

bool privateV6(const unsigned char a[16]) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address reaches the IPv4 address it carries.
  if (std::memcmp(a, kMapped, 12) == 0) return privateV4(a + 12);
  bool zero_prefix = true;
  for (int i = 0; i < 15; i++) zero_prefix = zero_prefix && a[i] == 0;
  if (zero_prefix && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  return (a[0] & 0xfe) == 0xfc                                 // private fc00::/7
         || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)            // link-local fe80::/10
         || a[0] == 0xff;                                      // multicast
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

// State shared with libcurl's callbacks during one request.
struct Transfer {
  const HttpRequest* request;
  bool refuse_private;
  HttpResponse response;
  bool refused = false;  // some connection was refused by the address rule
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string& body = t->response.body;
  size_t room = t->request->max_body - body.size();
  if (n > room) {
    body.append(data, room);
    t->response.truncated = true;
    return 0;  // ends the transfer; Do() turns this into a success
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

}  // namespace

bool isPrivateOrLocal(std::string_view ip) {
  std::string text(ip.substr(0, ip.find('%')));
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return privateV4(bytes);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return privateV6(bytes);
  return false;
}

// True when the address's host names this computer.
bool isLoopbackURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return false;
  }
  std::string name(host);
  curl_free(host);
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, name.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, name.c_str(), bytes) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, kLoopback6, 16) == 0;
  }
  return lower(name) == "localhost";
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
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Error{"can't start an HTTP request"};
  CURL* c = handle.get();
  Transfer t{&request, options_.refuse_private, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  // libcurl would otherwise wait for a "100 Continue" before large bodies.
  headers.reset(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // A proxy from the environment is never asked for this computer's own
  // addresses: it could not reach them as meant.
  if (isLoopbackURL(request.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "morvelin-host/0.5.0");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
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
  return std::move(t.response);
}

}  // namespace morvelin
