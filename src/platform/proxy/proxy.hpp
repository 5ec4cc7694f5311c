// The system-proxy reader.
//
// On this machine the system's proxy settings are the environment variables
// `http_proxy`, `https_proxy`, `all_proxy` and `no_proxy`, each also accepted
// in upper case (the lower-case form wins when both are set; an empty value
// counts as unset). `all_proxy` serves every scheme that has no proxy of its
// own.
//
// A proxy value is a URL ("http://user:pw@host:port/..."); a value without a
// scheme is taken as http. The schemes accepted for a proxy are http, https,
// socks4, socks4a, socks5 and socks5h; a value that does not parse, or is not
// UTF-8, is ignored.
//
// The no-proxy list is comma- (or blank-) separated. An entry matches a host:
//   "*"                       every host;
//   "example.com", ".example.com", "*.example.com"
//                             the host itself and every host below it
//                             (compared case-insensitively, on label bounds);
//   "host:port", "[::1]:port" only that port (the URL's default port counts);
//   "10.0.0.0/8", "::1/128"   every IP address in that block;
//   an IP address             that address exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlumo::proxy {

// A set of proxy settings; a proxy field holds the proxy's URL as written.
struct Settings {
  std::optional<std::string> http;   // for http:// URLs
  std::optional<std::string> https;  // for https:// URLs
  std::optional<std::string> all;    // for any scheme without its own
  std::string no_proxy;              // the no-proxy list
};

// Reads the system's settings afresh from the environment.
Settings read_system();

// Settings that send every scheme to `proxy_url`, except the hosts on
// `no_proxy`.
Settings one_for_every_scheme(std::string proxy_url, std::string no_proxy);

// The proxy (its URL, normalised: scheme always present) that `settings` name
// for `url`; nullopt when the URL is reached directly or does not parse.
std::optional<std::string> proxy_for(const Settings& settings, std::string_view url);

// True when `no_proxy` exempts the host (and port) of `url`.
bool bypasses(std::string_view no_proxy, std::string_view url);

// The short address text of a proxy URL: scheme "://" host [":" port] "/",
// without credentials, with any path replaced by "/". nullopt when the value
// does not parse.
std::optional<std::string> address_text(std::string_view proxy_url);

// The address text of the proxy that the system's settings name for the
// local machine: first asked for "http://localhost", then for
// "https://localhost". nullopt when neither goes through a proxy.
std::optional<std::string> system_proxy_address();

}  // namespace corlumo::proxy
