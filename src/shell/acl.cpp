/*
 * Decides whether a command may run for a given window or webview label and, for URL-scoped
 * grants, whether a URL lies inside the collected scopes. check_command binary-searches the
 * grant's command list and matches labels with a "*" glob, collecting the scope of every matching
 * entry. canonical_http_url rewrites an http(s) URL into one canonical spelling: lower-case host,
 * normalised IPv4, resolved dot segments, percent-encoded odd bytes and no default port.
 * url_in_scopes matches that form against deny patterns first and allow patterns second, so any
 * deny overrides every allow.
 */
#include "shell/acl.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

namespace corlumo::shell {

// Only "*" is special: it matches any run, including an empty one, and every other character is
// literal. On a mismatch after a star, the star takes one more character. "a*c" against "abbc":
// the star first takes nothing, then "b", then "bb", and then "c" matches the last character.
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
  // lower_bound needs grant.allowed sorted by command. An unknown command returns the decision
  // exactly as it was constructed.
  auto it = std::lower_bound(grant.allowed.begin(), grant.allowed.end(), command,
                             [](const GrantEntry& e, std::string_view c) { return e.command < c; });
  if (it == grant.allowed.end() || it->command != command) return d;
  for (const auto& g : it->grants) {
    // Entries limited to local origin are ignored for other callers.
    if (g.local_origin && !local_origin) continue;
    // A match on either the window label or the webview label is enough.
    bool matched = std::any_of(g.windows.begin(), g.windows.end(),
                               [&](const std::string& w) { return pattern_matches(w, window_label); }) ||
                   std::any_of(g.webviews.begin(), g.webviews.end(),
                               [&](const std::string& w) { return pattern_matches(w, webview_label); });
    if (!matched) continue;
    d.allowed = true;
    // scope is a 1-based index into grant.scopes; 0 or an index past the end adds no scope, but
    // the command stays allowed. The stored pointers are valid only as long as grant.scopes is
    // neither changed nor destroyed.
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

// ASCII only: other bytes are left alone and the locale plays no part.
char lower_ascii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = lower_ascii(ch);
  return out;
}

bool is_c0_or_space(unsigned char ch) { return ch <= 0x20; }

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Each valid "%XX" becomes one byte, and a malformed escape is copied as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Percent-encodes the bytes of `s` that are C0 controls, above "~", or in
// `extra`; "%" itself is left as it is.
std::string percent_encode(std::string_view s, std::string_view extra) {
  // Upper-case hex digits: byte 0xC3 becomes "%C3".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7e || extra.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// One IPv4 number ("0x7f", "017", "1"): nullopt when it is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // A "0x" prefix means hex and a leading 0 means octal: "0x7f" gives 127 and "017" gives 15. A
  // bare "0x" gives 0. Digits outside the base, such as an 8 in octal, give nullopt.
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char ch : s) {
    int d = hex_value(ch);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Saturating at 2^32 keeps the loop from overflowing, and the range checks later reject the
    // value.
    if (v > 0xffffffffULL) v = 0x100000000ULL;  // too large either way; stop growing
  }
  return v;
}

// A host whose last label is a number is an IPv4 address: its dotted
// decimal form, or nullopt (in `ok` false) when it is not a valid one.
std::optional<std::string> ipv4_host(const std::string& host, bool& ok) {
  ok = true;
  std::vector<std::string_view> parts;
  std::string_view rest = host;
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  // A last label of plain digits counts as numeric even when it is no valid number, such as "09".
  // The host is then rejected as a bad address instead of being taken as a name.
  const bool numeric_last =
      !last.empty() && (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                        ipv4_number(last).has_value());
  if (!numeric_last) return std::nullopt;
  if (parts.size() > 4) {
    ok = false;
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) {
      ok = false;
      return std::nullopt;
    }
    numbers.push_back(*n);
  }
  // Every part except the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      ok = false;
      return std::nullopt;
    }
  }
  const std::size_t spare = 5 - numbers.size();
  if (numbers.back() >= (1ULL << (8 * spare))) {
    ok = false;
    return std::nullopt;
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> canonical_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  // Bracketed IPv6 goes through inet_pton and inet_ntop, so different spellings of one address
  // come out the same; the brackets are kept.
  if (raw.front() == '[') {
    if (raw.size() < 3 || raw.back() != ']') return std::nullopt;
    std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return std::nullopt;
    return "[" + std::string(buf) + "]";
  }
  // Decoding comes before lower-casing and checking, so "%41" becomes "a", and a decoded "%" or
  // "/" is rejected.
  std::string host = lower_ascii(percent_decode(raw));
  for (char ch : host) {
    const auto b = static_cast<unsigned char>(ch);
    // Outside ASCII a host would need the international-domain mapping,
    // under which other characters could stand for the same name.
    if (b <= 0x20 || b >= 0x7f || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos)
      return std::nullopt;
  }
  bool ok = true;
  // ok false means the host looked numeric but is no valid address, and it is rejected rather than
  // taken as a name.
  if (auto v4 = ipv4_host(host, ok)) return v4;
  if (!ok) return std::nullopt;
  // One trailing dot is dropped: "example.com." becomes "example.com".
  if (host.back() == '.') host.pop_back();
  // A name that still ends in "." had an empty last label ("a..", ".."): no
  // host is named so, and its canonical form would not read back as itself.
  if (host.empty() || host.back() == '.') return std::nullopt;
  return host;
}

// Percent-encoded dots count in either case: "%2E" is ".".
bool single_dot(std::string_view seg) { return seg == "." || lower_ascii(seg) == "%2e"; }

bool double_dot(std::string_view seg) {
  const std::string s = lower_ascii(seg);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The path with "\" as "/", its "." and ".." segments resolved.
std::string canonical_path(std::string_view raw) {
  std::string p(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> out;
  // The rest given here is empty or begins with "/" or "\", so the first segment starts at index
  // 1.
  std::size_t i = p.empty() ? 0 : 1;  // past the leading "/"
  bool trailing_slash = false;
  for (;;) {
    auto slash = p.find('/', i);
    std::string_view seg = std::string_view(p).substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    const bool last = slash == std::string::npos;
    // ".." removes the previous segment but never climbs above the root: "/a/b/../c" gives "/a/c".
    // A dot segment at the end leaves a trailing slash, so "/a/.." gives "/".
    if (double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else if (single_dot(seg)) {
      trailing_slash = true;
    } else {
      out.emplace_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    i = slash + 1;
  }
  std::string path;
  for (const auto& seg : out) path += "/" + seg;
  if (trailing_slash || path.empty()) path += "/";
  // Encoding runs after resolution, so an encoded dot has already been resolved and cannot turn
  // into one again.
  return percent_encode(path, " \"#<>?`{}");
}

struct UrlPattern {
  std::string scheme, host, port, rest;
};

UrlPattern split_pattern(std::string_view pattern) {
  UrlPattern p;
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) {
    p.rest = std::string(pattern);
    return p;
  }
  p.scheme = lower_ascii(pattern.substr(0, sep));
  std::string_view after = pattern.substr(sep + 3);
  auto slash = after.find('/');
  std::string_view authority = after.substr(0, slash);
  p.rest = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    p.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  p.host = lower_ascii(authority);
  if (p.host.size() > 1 && p.host.back() == '.') p.host.pop_back();
  if ((p.scheme == "http" && p.port == "80") || (p.scheme == "https" && p.port == "443")) p.port.clear();
  return p;
}

bool pattern_matches_url(std::string_view pattern, const CanonicalUrl& url) {
  const UrlPattern p = split_pattern(pattern);
  if (p.scheme.empty()) return false;
  // The path, query and fragment are put back together in the canonical order so that the
  // pattern's rest sees them as one text. Userinfo plays no part in the match.
  std::string rest = url.path;
  if (url.query) rest += "?" + *url.query;
  if (url.fragment) rest += "#" + *url.fragment;
  return pattern_matches(p.scheme, url.scheme) && pattern_matches(p.host, url.host) &&
         pattern_matches(p.port, url.port) && pattern_matches(p.rest, rest);
}

}  // namespace

std::optional<CanonicalUrl> canonical_http_url(std::string_view input) {
  // Surrounding blanks and controls go, and so does every tab and line break.
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string s;
  for (char ch : input) {
    if (ch != '\t' && ch != '\n' && ch != '\r') s.push_back(ch);
  }
  CanonicalUrl u;
  // The scheme is everything before the first ":", and only http and https pass.
  auto colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  u.scheme = lower_ascii(std::string_view(s).substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::size_t i = colon + 1;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  const std::size_t authority_end = std::min(s.find_first_of("/\\?#", i), s.size());
  std::string_view authority = std::string_view(s).substr(i, authority_end - i);
  // The last "@" ends the userinfo, so an "@" inside it is kept and encoded. User and password
  // split at the first ":", and an empty password is dropped: "u:@h" keeps just "u".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    auto sep = info.find(':');
    const std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
    u.userinfo = percent_encode(info.substr(0, sep), kUserinfoSet);
    if (sep != std::string_view::npos) {
      std::string password = percent_encode(info.substr(sep + 1), kUserinfoSet);
      if (!password.empty()) u.userinfo += ":" + password;
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  auto close = authority.rfind(']');
  auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
    std::string_view port = authority.substr(port_colon + 1);
    host = authority.substr(0, port_colon);
    // A port must be all digits. Leading zeros are stripped ("0080" becomes "80", which http then
    // drops as its default), and an empty port after ":" is allowed.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // The length check comes before stoul, so stoul never sees a number too large to convert.
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
    u.port = std::string(port);
  }
  if ((u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443")) u.port.clear();
  auto canonical = canonical_host(host);
  if (!canonical) return std::nullopt;
  u.host = std::move(*canonical);

  std::string_view rest = std::string_view(s).substr(authority_end);
  // The fragment is split off first, so a "?" inside it stays in the fragment.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = percent_encode(rest.substr(hash + 1), " \"<>`");
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    u.query = percent_encode(rest.substr(question + 1), " \"#<>'");
    rest = rest.substr(0, question);
  }
  u.path = canonical_path(rest);

  // The text is rebuilt from the canonical parts alone, so two spellings of the same URL give the
  // same text.
  u.text = u.scheme + "://" + (u.userinfo.empty() ? "" : u.userinfo + "@") + u.host +
           (u.port.empty() ? "" : ":" + u.port) + u.path + (u.query ? "?" + *u.query : "") +
           (u.fragment ? "#" + *u.fragment : "");
  return u;
}

bool url_in_scopes(const std::vector<const UrlScope*>& scopes, const CanonicalUrl& url) {
  // Denials are checked across every scope first: a deny in one scope beats an allow in any other.
  // An empty scope list allows nothing.
  for (const auto* s : scopes) {
    for (const auto& d : s->deny) {
      if (pattern_matches_url(d, url)) return false;
    }
  }
  for (const auto* s : scopes) {
    for (const auto& a : s->allow) {
      if (pattern_matches_url(a, url)) return true;
    }
  }
  return false;
}

bool url_in_scopes(const std::vector<const UrlScope*>& scopes, std::string_view url) {
  auto canonical = canonical_http_url(url);
  // An input that does not parse as an http(s) URL is never inside a scope.
  return canonical && url_in_scopes(scopes, *canonical);
}

}  // namespace corlumo::shell
