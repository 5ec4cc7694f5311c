// The URL scope matching of the shell's grants.
//
// Input: the first line is an address; each later line a pattern, allowing,
// or denying when it starts with "!".
//  - A canonical address is printable ASCII, http or https, with a path from
//    "/", and is its own canonical form.
//  - The address, its canonical form and the canonical text pass the same
//    scopes; an address that is no valid http(s) one passes none.
//  - A deny pattern that admits the address keeps it out whatever allows it.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/acl.hpp"
#include "support/fuzz_check.hpp"

using namespace corlumo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  const std::string url(fuzz::take_line(rest));
  shell::UrlScope scope;
  while (!rest.empty()) {
    std::string line(fuzz::take_line(rest));
    if (!line.empty() && line.front() == '!') {
      scope.deny.push_back(line.substr(1));
    } else {
      scope.allow.push_back(line);
    }
  }
  const std::vector<const shell::UrlScope*> scopes{&scope};
  const bool passes = shell::url_in_scopes(scopes, url);

  auto canonical = shell::canonical_http_url(url);
  if (!canonical) {
    FUZZ_CHECK(!passes, url);
    return 0;
  }
  const std::string& text = canonical->text;
  for (unsigned char c : text) FUZZ_CHECK(c > 0x20 && c < 0x7f, text);
  FUZZ_CHECK(canonical->scheme == "http" || canonical->scheme == "https", text);
  FUZZ_CHECK(!canonical->path.empty() && canonical->path.front() == '/', text);
  auto again = shell::canonical_http_url(text);
  FUZZ_CHECK(again && again->text == text, text);

  FUZZ_CHECK(shell::url_in_scopes(scopes, *canonical) == passes, text);
  FUZZ_CHECK(shell::url_in_scopes(scopes, text) == passes, text);

  // Each deny pattern alone, next to an allow-everything scope.
  for (const auto& deny : scope.deny) {
    shell::UrlScope denied{{"http://*", "https://*", "http://*:*/*", "https://*:*/*"}, {deny}};
    shell::UrlScope only_deny_target{{deny}, {}};
    const bool deny_admits = shell::url_in_scopes({&only_deny_target}, *canonical);
    if (deny_admits) FUZZ_CHECK(!shell::url_in_scopes({&denied}, *canonical), deny);
  }
  return 0;
}
