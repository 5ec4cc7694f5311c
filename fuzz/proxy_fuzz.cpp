// The proxy and no-proxy list parsing.
//
// Input: three lines: a proxy value, a no-proxy list, an address.
//  - The proxy named for the address is an accepted scheme's URL, and has an
//    address text; no proxy is named for an address that the list exempts.
//  - An address text carries no credentials, ends with "/", and is its own
//    address text.
#include <cstdint>
#include <string>

#include "platform/proxy/proxy.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace corlumo;

void check_address_text(std::string_view value) {
  auto text = proxy::address_text(value);
  if (!text) return;
  FUZZ_CHECK(!text->empty() && text->back() == '/', *text);
  FUZZ_CHECK(text->find("://") != std::string::npos, *text);
  const std::string_view after_scheme = std::string_view(*text).substr(text->find("://") + 3);
  FUZZ_CHECK(after_scheme.find('@') == std::string_view::npos || after_scheme.find('[') < after_scheme.find('@'),
             *text);
  auto again = proxy::address_text(*text);
  FUZZ_CHECK(again && *again == *text, *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  const std::string proxy_value(fuzz::take_line(rest));
  const std::string no_proxy(fuzz::take_line(rest));
  const std::string url(fuzz::take_line(rest));

  check_address_text(proxy_value);
  const proxy::Settings settings = proxy::one_for_every_scheme(proxy_value, no_proxy);
  auto chosen = proxy::proxy_for(settings, url);
  if (chosen) {
    static const char* const kSchemes[] = {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"};
    bool accepted = false;
    for (const char* s : kSchemes) accepted = accepted || chosen->rfind(s, 0) == 0;
    FUZZ_CHECK(accepted, *chosen);
    FUZZ_CHECK(proxy::address_text(*chosen).has_value(), *chosen);
    check_address_text(*chosen);
    FUZZ_CHECK(!proxy::bypasses(no_proxy, url), url);
  }
  return 0;
}
