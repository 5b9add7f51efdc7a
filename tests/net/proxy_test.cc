#include "net/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/proxy_env.h"

namespace morvelin {
namespace {

using testing::ProxyEnv;

TEST(ProxyFor, EnvironmentTable) {
  const std::string kHttp = "http://plain-proxy:3128";
  const std::string kHttps = "http://tls-proxy:3128";
  const std::string kAll = "http://any-proxy:1080";
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    const char* url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {{}, "http://example.org/", std::nullopt},
      // each scheme has its variable; ws:// and wss:// share HTTP's
      {{{"http_proxy", kHttp}, {"https_proxy", kHttps}}, "http://example.org/", kHttp},
      {{{"http_proxy", kHttp}, {"https_proxy", kHttps}}, "ws://example.org/", kHttp},
      {{{"http_proxy", kHttp}, {"https_proxy", kHttps}}, "https://example.org/", kHttps},
      {{{"http_proxy", kHttp}, {"https_proxy", kHttps}}, "WSS://example.org/", kHttps},
      {{{"HTTPS_PROXY", kHttps}}, "wss://example.org/", kHttps},
      {{{"https_proxy", kHttps}}, "http://example.org/", std::nullopt},
      // upper-case HTTP_PROXY is never read
      {{{"HTTP_PROXY", kHttp}}, "http://example.org/", std::nullopt},
      {{{"HTTP_PROXY", kHttp}, {"ALL_PROXY", kAll}}, "ws://example.org/", kAll},
      // all_proxy is the fallback; an empty variable counts as unset
      {{{"all_proxy", kAll}}, "wss://example.org/", kAll},
      {{{"http_proxy", ""}, {"all_proxy", kAll}}, "http://example.org/", kAll},
      {{{"http_proxy", kHttp}, {"all_proxy", kAll}}, "http://example.org/", kHttp},
      // this computer is always reached directly
      {{{"all_proxy", kAll}}, "http://localhost:8080/", std::nullopt},
      {{{"all_proxy", kAll}}, "ws://LocalHost./", std::nullopt},
      {{{"all_proxy", kAll}}, "http://127.0.0.1/", std::nullopt},
      {{{"all_proxy", kAll}}, "http://127.9.9.9/", std::nullopt},
      {{{"all_proxy", kAll}}, "http://127.1/", std::nullopt},
      {{{"all_proxy", kAll}}, "ws://[::1]:7447/", std::nullopt},
      {{{"all_proxy", kAll}}, "ws://[::ffff:127.0.0.1]/", std::nullopt},
      {{{"all_proxy", kAll}}, "http://128.0.0.1/", kAll},
      {{{"all_proxy", kAll}}, "http://localhost.example.org/", kAll},
      // no_proxy: everything, names, domains, addresses and blocks
      {{{"all_proxy", kAll}, {"no_proxy", "*"}}, "http://example.org/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "example.org"}}, "http://example.org/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "example.org"}}, "http://relay.EXAMPLE.org/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "example.org"}}, "http://badexample.org/", kAll},
      {{{"all_proxy", kAll}, {"no_proxy", "other.net, .example.org"}}, "wss://a.example.org/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "other.net,example.org"}}, "http://example.net/", kAll},
      {{{"all_proxy", kAll}, {"NO_PROXY", "example.org"}}, "http://example.org/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "10.0.0.0/8,192.168.1.5"}}, "http://10.20.30.40/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "10.0.0.0/8,192.168.1.5"}}, "http://192.168.1.5/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "10.0.0.0/8,192.168.1.5"}}, "http://192.168.1.6/", kAll},
      {{{"all_proxy", kAll}, {"no_proxy", "10.0.0.0/8,192.168.1.5"}}, "http://11.0.0.1/", kAll},
      {{{"all_proxy", kAll}, {"no_proxy", "172.16.0.0/12"}}, "http://172.31.0.1/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "172.16.0.0/12"}}, "http://172.32.0.1/", kAll},
      {{{"all_proxy", kAll}, {"no_proxy", "fd00::/8"}}, "ws://[fd12::1]/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "[fd12::1]"}}, "ws://[FD12::1]:7447/", std::nullopt},
      {{{"all_proxy", kAll}, {"no_proxy", "fd00::/8"}}, "ws://[fe80::1]/", kAll},
      {{{"all_proxy", kAll}, {"no_proxy", "10.0.0.0/8"}}, "http://10.example.org/", kAll},
      // no address, no proxy
      {{{"all_proxy", kAll}}, "not a url", std::nullopt},
      {{{"all_proxy", kAll}}, "http:///path", std::nullopt},
  };
  for (const Case& c : cases) {
    ProxyEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    std::string shown = c.url;
    for (const auto& [name, value] : c.env) shown += std::string(" ") + name + "=" + value;
    EXPECT_EQ(proxyFor(c.url), c.proxy) << shown;
  }
}

}  // namespace
}  // namespace morvelin
