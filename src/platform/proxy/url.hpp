// A small parser for the parts of an absolute URL that the proxy rules and the
// HTTP client's redirect handling look at. It splits; it does not validate
// more than it has to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corlumo::proxy {

struct UrlParts {
  std::string scheme;    // lower case, without "://"
  std::string userinfo;  // "user:pw", without "@"; empty when none
  std::string host;      // lower case; an IPv6 address without brackets
  std::optional<std::uint16_t> port;  // as written; nullopt when none
  std::string rest;      // path, query and fragment, as written (may be empty)

  // The port written, or the scheme's default (80 for http, 443 for https,
  // 1080 for the socks schemes); nullopt for an unknown scheme without port.
  std::optional<std::uint16_t> effective_port() const;
  // The host as it appears in a URL: an IPv6 address gets its brackets back.
  std::string host_for_url() const;
};

// Parses "scheme://[userinfo@]host[:port][/rest]". nullopt when there is no
// scheme, no host, or a port that is not a number from 0 to 65535.
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace corlumo::proxy
