#include "platform/proxy/proxy.hpp"
#include "platform/proxy/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

using namespace corlumo;

namespace {

constexpr const char* kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets exactly the given proxy variables for the test's duration.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::map<std::string, std::string>& vars) {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace

TEST(Url, SplitsTheParts) {
  auto p = proxy::parse_url("HTTPS://User:Pw@Example.COM:8443/a/b?q#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->userinfo, "User:Pw");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->rest, "/a/b?q#f");

  auto v6 = proxy::parse_url("http://[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_for_url(), "[::1]");
  EXPECT_EQ(proxy::parse_url("http://h")->effective_port(), 80);

  for (const char* bad : {"", "example.com", "http://", "http://h:99999", "http://h:x",
                          "http://h:", "http://[::1", "://h",
                          // Hosts that would not read back the same.
                          "http://a:b:3128", "http://x]:1:80", "http://[x]:80", "http://[::1]x:80",
                          "http://a[b:1", "http://a b:1", "http://a%20b", "http://a\\b:1", "http://a^b",
                          "http://a|b", "http://a<b>", "http://a\tb", "http://::1:80"})
    EXPECT_FALSE(proxy::parse_url(bad)) << bad;
}

// What the reader accepts reads back the same when written out again.
TEST(Url, AcceptedProxiesRoundTrip) {
  const char* values[] = {"http://hp:1",          "hp:1",
                          "HTTP://User:P%40ss@Host.Example:3128/x", "socks5h://[::1]:1080",
                          "https://[2001:db8::7]", "http://u:p:q@h:0",
                          "http://h.example.:8080", "http://xn--bcher-kva.example"};
  proxy::Settings s;
  for (const char* v : values) {
    s.all = v;
    auto written = proxy::proxy_for(s, "http://x/");
    ASSERT_TRUE(written) << v;
    auto first = proxy::parse_url(*written);
    ASSERT_TRUE(first) << v << " -> " << *written;
    s.all = *written;
    EXPECT_EQ(proxy::proxy_for(s, "http://x/"), written) << v;
    auto text = proxy::address_text(*written);
    ASSERT_TRUE(text) << v;
    auto again = proxy::parse_url(*text);
    ASSERT_TRUE(again) << *text;
    EXPECT_EQ(again->scheme, first->scheme) << v;
    EXPECT_EQ(again->host, first->host) << v;
    EXPECT_EQ(again->port, first->port) << v;
  }
}

TEST(Proxy, ChoosesTheSchemesProxyThenTheCatchAll) {
  proxy::Settings s;
  s.http = "http://hp:1";
  s.https = "hsp:2";  // no scheme: http
  s.all = "socks5h://ap:3";
  EXPECT_EQ(proxy::proxy_for(s, "http://x/"), "http://hp:1");
  EXPECT_EQ(proxy::proxy_for(s, "https://x/"), "http://hsp:2");
  EXPECT_EQ(proxy::proxy_for(s, "ftp://x/"), "socks5h://ap:3");
  s.http.reset();
  EXPECT_EQ(proxy::proxy_for(s, "http://x/"), "socks5h://ap:3");
  s.all.reset();
  EXPECT_EQ(proxy::proxy_for(s, "http://x/"), std::nullopt);
  s.https = "gopher://nope:1";  // a scheme that no proxy speaks is ignored
  EXPECT_EQ(proxy::proxy_for(s, "https://x/"), std::nullopt);
  // A value that does not parse counts as unset: the catch-all serves.
  s.http = "http://a:b:3128";
  s.https = "http://x]:1:80";
  EXPECT_EQ(proxy::proxy_for(s, "http://x/"), std::nullopt);
  s.all = "http://ap:4";
  EXPECT_EQ(proxy::proxy_for(s, "http://x/"), "http://ap:4");
  EXPECT_EQ(proxy::proxy_for(s, "https://x/"), "http://ap:4");
  EXPECT_EQ(proxy::proxy_for(s, "not a url"), std::nullopt);
}

TEST(Proxy, NoProxyRules) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "http://anything.example/", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://www.EXAMPLE.com/", true},
      {"example.com", "http://badexample.com/", false},
      {".example.com", "http://example.com/", true},
      {"*.example.com", "http://a.b.example.com/", true},
      {"example.com.", "http://a.example.com./", true},
      {"a.com, b.com ,c.com", "http://b.com/", true},
      {"a.com b.com", "http://b.com/", true},
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"example.com:80", "http://example.com/", true},  // default port counts
      {"example.com:443", "https://example.com/", true},
      {"example.com:abc", "http://example.com/", false},
      {"127.0.0.1", "http://127.0.0.1:9/", true},
      {"127.0.0.1", "http://127.0.0.2/", false},
      {"10.0.0.0/8", "http://10.20.30.40/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"192.168.1.0/25", "http://192.168.1.127/", true},
      {"192.168.1.0/25", "http://192.168.1.128/", false},
      {"10.0.0.0/8", "http://example.com/", false},
      {"::1", "http://[::1]:8080/", true},
      {"[::1]", "http://[::1]/", true},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]:8081/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"fd00::/8", "http://10.0.0.1/", false},
      {"10.0.0.0/99", "http://10.0.0.1/", false},
      {"localhost", "http://localhost/", true},
      {"", "http://localhost/", false},
      {",,  ,", "http://localhost/", false},
      {".", "http://localhost/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy::bypasses(c.no_proxy, c.url), c.bypass) << c.no_proxy << " / " << c.url;
}

TEST(Proxy, NoProxyListExemptsFromTheProxy) {
  auto s = proxy::one_for_every_scheme("http://127.0.0.1:8080", "example.com:443");
  EXPECT_EQ(proxy::proxy_for(s, "https://example.com/x"), std::nullopt);
  EXPECT_EQ(proxy::proxy_for(s, "http://example.com/x"), "http://127.0.0.1:8080");
  EXPECT_EQ(proxy::proxy_for(s, "https://other.example/"), "http://127.0.0.1:8080");
}

TEST(Proxy, AddressTextDropsCredentialsAndPath) {
  EXPECT_EQ(proxy::address_text("http://user:secret@proxy.example:3128/some/path?x"),
            "http://proxy.example:3128/");
  EXPECT_EQ(proxy::address_text("proxy.example"), "http://proxy.example/");
  EXPECT_EQ(proxy::address_text("socks5://[::1]:1080"), "socks5://[::1]:1080/");
  EXPECT_EQ(proxy::address_text("HTTPS://P.Example"), "https://p.example/");
  EXPECT_EQ(proxy::address_text(""), std::nullopt);
  EXPECT_EQ(proxy::address_text("http://"), std::nullopt);
}

TEST(Proxy, ReadsTheEnvironmentLowerCaseFirst) {
  ProxyEnv env({{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"},
                {"HTTPS_PROXY", "http://secure:3"}, {"all_proxy", " "}, {"NO_PROXY", "a.b"}});
  auto s = proxy::read_system();
  EXPECT_EQ(s.http, "http://lower:2");
  EXPECT_EQ(s.https, "http://secure:3");
  EXPECT_EQ(s.all, std::nullopt);  // blank counts as unset
  EXPECT_EQ(s.no_proxy, "a.b");
}

// A value that is not UTF-8 counts as unset, as one that does not parse: the
// catch-all then serves, and the address of the local machine's proxy is
// the same as the one that the downloads use.
TEST(Proxy, ValueThatIsNotUtf8CountsAsUnset) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> http;  // the proxy for http://example.test/
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://\xff:1"}}, std::nullopt, std::nullopt},
      {{{"http_proxy", "http://pr\xffoxy.test:3128"}, {"ALL_PROXY", "http://all.test:1"}}, "http://all.test:1",
       "http://all.test:1/"},
      {{{"ALL_PROXY", "socks5://\xc3(:1080"}}, std::nullopt, std::nullopt},
      {{{"HTTPS_PROXY", "http://s\xe2\x82:1"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ProxyEnv env(c.vars);
    const auto s = proxy::read_system();
    EXPECT_EQ(proxy::proxy_for(s, "http://example.test/"), c.http) << c.vars.begin()->second;
    EXPECT_EQ(proxy::system_proxy_address(), c.address) << c.vars.begin()->second;
  }
  EXPECT_EQ(proxy::address_text("http://\xff:1"), std::nullopt);
  EXPECT_EQ(proxy::proxy_for(proxy::one_for_every_scheme("http://\xff:1", ""), "http://x/"), std::nullopt);
}

TEST(Proxy, SystemProxyAddressForTheLocalMachine) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"HTTP_PROXY", "http://u:p@h1:8080/x"}}, "http://h1:8080/"},
      // Only an HTTPS proxy: found by the second question.
      {{{"HTTPS_PROXY", "h2:3128"}}, "http://h2:3128/"},
      {{{"ALL_PROXY", "socks5://h3"}}, "socks5://h3/"},
      {{{"http_proxy", "http://h1:1"}, {"https_proxy", "http://h2:2"}}, "http://h1:1/"},
      // The loopback host name on the no-proxy list: nothing, whatever is set.
      {{{"http_proxy", "http://h1:1"}, {"https_proxy", "http://h2:2"}, {"no_proxy", "localhost"}},
       std::nullopt},
      {{{"ALL_PROXY", "http://h:1"}, {"NO_PROXY", "*"}}, std::nullopt},
      {{{"HTTP_PROXY", "::not a proxy::"}}, std::nullopt},
      {{{"HTTP_PROXY", "http://a:b:3128"}}, std::nullopt},
      {{{"HTTP_PROXY", "http://x]:1:80"}}, std::nullopt},
      {{{"HTTP_PROXY", "http://a:b:3128"}, {"HTTPS_PROXY", "h2:3128"}}, "http://h2:3128/"},
  };
  for (const auto& c : cases) {
    ProxyEnv env(c.vars);
    EXPECT_EQ(proxy::system_proxy_address(), c.answer);
  }
}
