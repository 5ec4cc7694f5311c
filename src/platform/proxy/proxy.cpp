/*
 * Reads the proxy environment variables into `Settings` and decides, for a target URL, which proxy
 * applies, using its own small URL parser (`parse_url`). `proxy_for` parses the target, takes the
 * scheme's own proxy value or else the catch-all, checks it through `parse_proxy`, and then asks
 * `bypasses_parsed` whether the no-proxy list exempts the target. Each list entry goes through
 * `split_entry` and `entry_matches`, which compare the port, then an address block, an exact
 * address or a domain suffix. `read_system` reads the environment afresh on each call, so nothing
 * is kept between calls.
 */
#include "platform/proxy/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"
#include "platform/proxy/url.hpp"

namespace corlumo::proxy {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char comes before `tolower`, because a negative char value is undefined
  // behaviour there.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A value that is blank after trimming is skipped, so the upper-case name can still serve:
// http_proxy="  " with HTTP_PROXY="p:3128" gives "p:3128".
std::optional<std::string> env(const char* lower_name, const char* upper_name) {
  for (const char* name : {lower_name, upper_name}) {
    const char* v = std::getenv(name);
    if (v != nullptr) {
      std::string_view t = trim(v);
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

bool accepted_proxy_scheme(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kSchemes = {
      "http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  return std::find(kSchemes.begin(), kSchemes.end(), s) != kSchemes.end();
}

// A proxy value as a parsed URL, a missing scheme meaning http. A value that
// is not UTF-8 does not parse, so that every reader of the settings, the
// downloads and the proxy address alike, takes it as unset.
std::optional<UrlParts> parse_proxy(std::string_view value) {
  value = trim(value);
  if (value.empty() || !utf8::is_valid(value)) return std::nullopt;
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parts = parse_url(text);
  if (!parts || !accepted_proxy_scheme(parts->scheme)) return std::nullopt;
  return parts;
}

// An IP address in network byte order (4 or 16 bytes), or nullopt.
struct Ip {
  int family;
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Ip> parse_ip(std::string_view text) {
  std::string s(text);
  // Taking off the brackets lets "[::1]" and "::1" parse alike.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Ip ip{};
  // An IPv4 address fills only the first 4 bytes and the other 12 stay zero, which the whole-array
  // comparison of exact addresses relies on.
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool in_block(const Ip& addr, const Ip& net, int prefix) {
  if (addr.family != net.family) return false;
  for (int i = 0; i < prefix / 8; ++i)
    if (addr.bytes[i] != net.bytes[i]) return false;
  int rem = prefix % 8;
  if (rem == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rem));
  return (addr.bytes[prefix / 8] & mask) == (net.bytes[prefix / 8] & mask);
}

// Splits a no-proxy entry into host part and optional port.
void split_entry(std::string_view entry, std::string_view& host, std::optional<int>& port) {
  // The port is cleared on every call. A '[' with no ']' leaves the whole entry as the host, with
  // no port.
  port.reset();
  host = entry;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (after.size() > 1 && after.front() == ':') {
      std::string p(after.substr(1));
      // At most five digits are allowed, so `stoi` cannot overflow.
      if (std::all_of(p.begin(), p.end(), ::isdigit) && p.size() <= 5) port = std::stoi(p);
    }
    return;
  }
  // One colon: host:port. More than one: a bare IPv6 address (maybe a block).
  auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    std::string p(entry.substr(colon + 1));
    host = entry.substr(0, colon);
    if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), ::isdigit))
      port = std::stoi(p);
    else
      port = -1;  // a port that can never match
  }
}

bool entry_matches(std::string_view entry, const UrlParts& url) {
  if (entry == "*") return true;
  std::string_view host_part;
  std::optional<int> port;
  split_entry(entry, host_part, port);
  if (port) {
    auto eff = url.effective_port();
    if (!eff || *eff != *port) return false;
  }
  if (host_part.empty()) return false;

  // An address block.
  auto slash = host_part.find('/');
  if (slash != std::string_view::npos) {
    auto net = parse_ip(host_part.substr(0, slash));
    std::string bits(host_part.substr(slash + 1));
    auto addr = parse_ip(url.host);
    if (!net || !addr || bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), ::isdigit))
      return false;
    int prefix = std::stoi(bits);
    if (prefix > net->bits()) return false;
    return in_block(*addr, *net, prefix);
  }
  // An address.
  if (auto net = parse_ip(host_part)) {
    auto addr = parse_ip(url.host);
    // The family must match, so an IPv4 entry never matches an IPv6 host.
    return addr && addr->family == net->family && addr->bytes == net->bytes;
  }
  // A domain and everything below it.
  std::string domain = lower(host_part);
  // `front()` is safe here because `host_part` was checked non-empty. "*.example.com",
  // ".example.com" and "example.com" all reduce to "example.com", and trailing dots are dropped on
  // both sides, so "example.com." matches too.
  if (domain.rfind("*.", 0) == 0) domain.erase(0, 2);
  else if (domain.front() == '.') domain.erase(0, 1);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::string host = url.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The suffix must start on a label bound: "api.example.com" matches "example.com", but
  // "badexample.com" does not, because the character before the suffix must be '.'.
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool bypasses_parsed(std::string_view no_proxy, const UrlParts& url) {
  std::size_t i = 0;
  // Commas, blanks and tabs all separate entries; runs of separators give empty entries, which are
  // skipped. An empty list yields one empty entry and so returns false.
  while (i <= no_proxy.size()) {
    std::size_t j = no_proxy.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = no_proxy.size();
    std::string_view entry = trim(no_proxy.substr(i, j - i));
    if (!entry.empty() && entry_matches(entry, url)) return true;
    i = j + 1;
  }
  return false;
}

std::string normalised(const UrlParts& p) {
  std::string out = p.scheme + "://";
  if (!p.userinfo.empty()) out += p.userinfo + "@";
  out += p.host_for_url();
  if (p.port) out += ":" + std::to_string(*p.port);
  return out;
}

}  // namespace

Settings read_system() {
  Settings s;
  s.http = env("http_proxy", "HTTP_PROXY");
  s.https = env("https_proxy", "HTTPS_PROXY");
  s.all = env("all_proxy", "ALL_PROXY");
  s.no_proxy = env("no_proxy", "NO_PROXY").value_or("");
  return s;
}

Settings one_for_every_scheme(std::string proxy_url, std::string no_proxy) {
  Settings s;
  s.all = std::move(proxy_url);
  s.no_proxy = std::move(no_proxy);
  return s;
}

bool bypasses(std::string_view no_proxy, std::string_view url) {
  auto parts = parse_url(url);
  return parts && bypasses_parsed(no_proxy, *parts);
}

std::optional<std::string> proxy_for(const Settings& settings, std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return std::nullopt;
  // A value that does not parse counts as unset: the catch-all then serves.
  std::optional<UrlParts> proxy;
  // A scheme's own value that does not parse leaves `proxy` empty, so `all` is tried next.
  if (parts->scheme == "http" && settings.http) proxy = parse_proxy(*settings.http);
  else if (parts->scheme == "https" && settings.https) proxy = parse_proxy(*settings.https);
  if (!proxy && settings.all) proxy = parse_proxy(*settings.all);
  if (!proxy) return std::nullopt;
  if (bypasses_parsed(settings.no_proxy, *parts)) return std::nullopt;
  return normalised(*proxy);
}

std::optional<std::string> address_text(std::string_view proxy_url) {
  auto p = parse_proxy(proxy_url);
  if (!p) return std::nullopt;
  std::string out = p->scheme + "://" + p->host_for_url();
  if (p->port) out += ":" + std::to_string(*p->port);
  return out + "/";
}

std::optional<std::string> system_proxy_address() {
  Settings s = read_system();
  // http is asked first, so http_proxy wins over https_proxy. localhost is still subject to
  // no_proxy, so "no_proxy=localhost" yields nullopt.
  for (const char* url : {"http://localhost", "https://localhost"}) {
    if (auto p = proxy_for(s, url)) return address_text(*p);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

std::optional<std::uint16_t> UrlParts::effective_port() const {
  // socks schemes default to 1080. Other schemes have no port, so a no-proxy entry with a port
  // never matches them.
  if (port) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme.rfind("socks", 0) == 0) return 1080;
  return std::nullopt;
}

std::string UrlParts::host_for_url() const {
  // A colon can only be in an IPv6 host, because `parse_url` refuses colons in hosts without
  // brackets.
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

namespace {

// Characters that cannot be part of a host name: those that end or split the
// authority, white space and other control characters, and "%".
bool forbidden_in_host(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  url = trim(url);
  auto sep = url.find("://");
  // `sep == 0` refuses an empty scheme such as "://host".
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts p;
  std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  p.scheme = lower(scheme);
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', and `rest` keeps that delimiter.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  p.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // The last '@' splits the authority, so "a@b@host" gives userinfo "a@b" and host "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port_text;
  const bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = lower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // The last colon is taken as the port separator: "a:b:80" leaves host "a:b", which the check
    // on host characters then refuses; "host:" is refused for its empty port.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      if (port_text.empty()) return std::nullopt;
    }
    p.host = lower(authority);
  }
  if (p.host.empty()) return std::nullopt;
  // Only a host that reads back the same is taken: an IPv6 address inside
  // brackets, or a name without the characters that end or split a host
  // (so "a:b" or "x]:1" never stand for a host).
  if (bracketed) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, p.host.c_str(), &a6) != 1) return std::nullopt;
  } else if (std::any_of(p.host.begin(), p.host.end(), forbidden_in_host)) {
    return std::nullopt;
  }
  if (!port_text.empty()) {
    // Five digits at most keep `stoi` from overflowing; 65536 to 99999 are refused below.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    int n = std::stoi(std::string(port_text));
    if (n > 65535) return std::nullopt;
    p.port = static_cast<std::uint16_t>(n);
  }
  return p;
}

}  // namespace corlumo::proxy
