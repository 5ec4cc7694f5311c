// The check of a page's plugin commands against the grant of the manifest.
#pragma once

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

// Whether `url` passes the scopes: denied by no deny pattern of any scope and
// allowed by an allow pattern of one. A URL without a path is matched with
// the path "/".
bool url_in_scopes(const std::vector<const UrlScope*>& scopes, std::string_view url);

}  // namespace corlumo::shell
