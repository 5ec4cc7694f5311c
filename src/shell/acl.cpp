#include "shell/acl.hpp"

#include <algorithm>

namespace corlumo::shell {

bool pattern_matches(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

AclDecision check_command(const Grant& grant, std::string_view command,
                          std::string_view window_label, std::string_view webview_label,
                          bool local_origin) {
  AclDecision d;
  auto it = std::lower_bound(grant.allowed.begin(), grant.allowed.end(), command,
                             [](const GrantEntry& e, std::string_view c) { return e.command < c; });
  if (it == grant.allowed.end() || it->command != command) return d;
  for (const auto& g : it->grants) {
    if (g.local_origin && !local_origin) continue;
    bool matched = std::any_of(g.windows.begin(), g.windows.end(),
                               [&](const std::string& w) { return pattern_matches(w, window_label); }) ||
                   std::any_of(g.webviews.begin(), g.webviews.end(),
                               [&](const std::string& w) { return pattern_matches(w, webview_label); });
    if (!matched) continue;
    d.allowed = true;
    if (g.scope && *g.scope >= 1 && *g.scope <= grant.scopes.size()) {
      d.scopes.push_back(&grant.scopes[*g.scope - 1]);
    }
  }
  return d;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {
std::string with_path(std::string_view url) {
  std::string u(url);
  auto scheme_end = u.find("://");
  if (scheme_end == std::string::npos) return u;
  auto path_start = u.find_first_of("/?#", scheme_end + 3);
  if (path_start == std::string::npos) return u + "/";
  if (u[path_start] != '/') u.insert(path_start, "/");
  return u;
}
}  // namespace

bool url_in_scopes(const std::vector<const UrlScope*>& scopes, std::string_view url) {
  const std::string u = with_path(url);
  for (const auto* s : scopes) {
    for (const auto& d : s->deny) {
      if (pattern_matches(d, u)) return false;
    }
  }
  for (const auto* s : scopes) {
    for (const auto& a : s->allow) {
      if (pattern_matches(a, u)) return true;
    }
  }
  return false;
}

}  // namespace corlumo::shell
