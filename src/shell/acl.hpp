// The check of a page's plugin commands against the grant of the manifest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/manifest.hpp"

namespace corlumo::shell {

struct AclDecision {
  bool allowed = false;
  std::vector<const UrlScope*> scopes;  // of the matching grants that carry one
};

// `command` is the whole identifier ("plugin:window|close"); `local_origin`
// says whether the calling page is one of the application's own.
AclDecision check_command(const Grant& grant, std::string_view command,
                          std::string_view window_label, std::string_view webview_label,
                          bool local_origin);

// "Command <command> not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// A pattern in which "*" matches any run of characters (none included).
bool pattern_matches(std::string_view pattern, std::string_view text);

// An http or https address in canonical form, parsed as a browser parses
// it: surrounding blanks and any tab or line break dropped, scheme and host
// in lower case, any run of "/" and "\\" after the scheme taken as "//",
// "\\" in the path as "/", a numeric IPv4 host in dotted decimal, an IPv6
// host in its short form, one trailing "." of a host name removed, the
// scheme's default port removed, "." and ".." segments of the path resolved,
// and the characters that an address cannot hold percent-encoded.
struct CanonicalUrl {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // "user:password" or empty
  std::string host;      // "example.com", "127.0.0.1", "[::1]"
  std::string port;      // digits without leading zeros; empty for the default port
  std::string path;      // begins with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string text;      // the whole address in this form
};

// nullopt for anything that is not a valid http or https address (another
// scheme, no host, a port above 65535, a host with characters that no host
// may hold or outside ASCII).
std::optional<CanonicalUrl> canonical_http_url(std::string_view url);

// Whether `url` passes the scopes: denied by no deny pattern of any scope and
// allowed by an allow pattern of one. Patterns ("https://*.example.com:*/*")
// are matched part by part against the canonical address: the scheme, the
// host (a "*" in it never reaches into the path), the port (a pattern without
// one admits only the scheme's default port) and the path with query and
// fragment. An address that is not a valid http or https one passes no scope.
bool url_in_scopes(const std::vector<const UrlScope*>& scopes, std::string_view url);
bool url_in_scopes(const std::vector<const UrlScope*>& scopes, const CanonicalUrl& url);

}  // namespace corlumo::shell
