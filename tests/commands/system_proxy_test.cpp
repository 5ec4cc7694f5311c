#include "support.hpp"

using namespace corlumo;
using namespace corlumo::testing;

TEST(GetSystemProxy, Environments) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Vars vars;
    std::string answer;
  };
  const Case cases[] = {
      {{}, "null"},
      {{{"HTTP_PROXY", "http://proxy.test:3128"}}, R"("http://proxy.test:3128/")"},
      {{{"http_proxy", "http://proxy.test:3128"}}, R"("http://proxy.test:3128/")"},
      // Only an HTTPS proxy: found by the second question.
      {{{"HTTPS_PROXY", "http://secure.test:8443"}}, R"("http://secure.test:8443/")"},
      {{{"https_proxy", "http://secure.test:8443"}}, R"("http://secure.test:8443/")"},
      // The HTTP proxy is asked about first.
      {{{"HTTP_PROXY", "http://plain.test:1"}, {"HTTPS_PROXY", "http://secure.test:2"}}, R"("http://plain.test:1/")"},
      {{{"ALL_PROXY", "socks5://socks.test:1080"}}, R"("socks5://socks.test:1080/")"},
      // Credentials and paths never reach the answer.
      {{{"HTTP_PROXY", "http://user:secret@proxy.test:3128/some/path?q=1"}}, R"("http://proxy.test:3128/")"},
      {{{"HTTPS_PROXY", "http://user@proxy.test"}}, R"("http://proxy.test/")"},
      // The loopback host on the no-proxy list: nothing, whatever is set.
      {{{"HTTP_PROXY", "http://proxy.test:3128"}, {"HTTPS_PROXY", "http://proxy.test:3129"}, {"NO_PROXY", "localhost"}},
       "null"},
      {{{"ALL_PROXY", "http://proxy.test:3128"}, {"no_proxy", "example.com,localhost"}}, "null"},
      {{{"HTTP_PROXY", "http://proxy.test:3128"}, {"NO_PROXY", "*"}}, "null"},
      // A list that names other hosts leaves the proxy in place.
      {{{"HTTP_PROXY", "http://proxy.test:3128"}, {"NO_PROXY", "example.com"}}, R"("http://proxy.test:3128/")"},
      // A setting that is not UTF-8 counts as unset; the command still answers.
      {{{"HTTP_PROXY", "http://pr\xffoxy.test:3128"}}, "null"},
      {{{"HTTP_PROXY", "http://pr\xffoxy.test:3128"}, {"HTTPS_PROXY", "http://secure.test:8443"}},
       R"("http://secure.test:8443/")"},
      {{{"ALL_PROXY", "socks5://\xc3(:1080"}}, "null"},
  };
  const char* all[] = {"ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                       "all_proxy", "http_proxy", "https_proxy", "no_proxy"};
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const char* v : all) env.set(v, std::nullopt);
    std::string label;
    for (const auto& [k, v] : c.vars) {
      env.set(k, v);
      label += k + "=" + v + " ";
    }
    EXPECT_EQ(call("get_system_proxy", Json::object()), ok(c.answer)) << label;
    // The command reads nothing from the page.
    EXPECT_EQ(call("get_system_proxy", bytes()), ok(c.answer)) << label;
  }
}
