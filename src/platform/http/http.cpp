#include "platform/http/http.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "platform/http/root_certs.hpp"
#include "platform/proxy/url.hpp"

namespace corlumo::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr long kBufferSize = 64 * 1024;
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

std::once_flag g_curl_once;

void ensure_curl() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The bytes that went in and out over the last `span`, kept in 20 buckets
// of a twentieth each, so that "fewer than N bytes in the last minute" is
// known at any moment without keeping every arrival.
class RecentBytes {
 public:
  static constexpr int kBuckets = 20;

  void start(SteadyClock::time_point now, std::chrono::milliseconds span) {
    start_ = now;
    span_ = span;
    width_ = std::max<SteadyClock::duration>(span_ / kBuckets, std::chrono::milliseconds(1));
    buckets_.fill(0);
    newest_ = 0;
  }
  void add(SteadyClock::time_point now, std::uint64_t n) {
    advance(now);
    buckets_[static_cast<std::size_t>(newest_ % kBuckets)] += n;
  }
  // True once a whole span has passed and it brought fewer than `least` bytes.
  bool below(SteadyClock::time_point now, std::uint64_t least) {
    if (now - start_ < span_) return false;
    advance(now);
    std::uint64_t sum = 0;
    for (auto b : buckets_) sum += b;
    return sum < least;
  }

 private:
  void advance(SteadyClock::time_point now) {
    const std::int64_t slot = now > start_ ? (now - start_) / width_ : 0;
    if (slot - newest_ >= kBuckets) {
      buckets_.fill(0);
      newest_ = slot;
      return;
    }
    while (newest_ < slot) buckets_[static_cast<std::size_t>(++newest_ % kBuckets)] = 0;
  }

  SteadyClock::time_point start_;
  std::chrono::milliseconds span_{0};
  SteadyClock::duration width_{1};
  std::array<std::uint64_t, kBuckets> buckets_{};
  std::int64_t newest_ = 0;
};

// The state of one hop (one request/response exchange).
struct Hop {
  const std::string* url = nullptr;
  bool follow_redirects = true;
  const HeadFn* on_head = nullptr;
  const ChunkFn* on_chunk = nullptr;
  std::optional<std::chrono::milliseconds> stall_limit;
  std::uint64_t stall_min_bytes = 1;
  const std::atomic<bool>* cancel = nullptr;
  curl_off_t uploaded = 0;
  const BodyReader* reader = nullptr;  // the body, when it is read piece by piece
  std::uint64_t read_offset = 0;

  // Filled while the head streams in.
  int status = 0;
  std::string reason;
  Headers headers;
  bool head_done = false;      // the final head was handed on
  bool is_redirect = false;    // this response is followed, its body dropped
  bool consumer_stopped = false;
  bool stalled = false;
  bool malformed = false;  // a head that cannot be taken as it stands
  // What arrived (and went out) lately; interim answers count for nothing.
  RecentBytes recent;
  // An exception thrown inside a callback: it must not unwind through the
  // library's C frames, so it is kept here and thrown again after the hop.
  std::exception_ptr failure;
};

// What a head says of its body's length: one reading, which the transfer
// and the announced total both follow.
struct AnnouncedLength {
  bool readable = true;                 // false: the body's end would be unknown
  std::optional<std::uint64_t> length;  // none when no length counts
};

// Every Content-Length value, in separate headers or as a list in one, must
// be one run of decimal digits, and all must be the same number (leading
// zeros do not change it). Anything else (a sign, hex, inner blanks, an empty
// member, two different numbers) would be read by the transfer as some other
// length, and a failure could pass for a whole body: such a head cannot be
// taken. With a transfer coding the length does not count; without one, a
// length beyond 2^63 - 1 bytes is one that no body can have and the transfer
// cannot count.
AnnouncedLength announced_length(const Headers& headers) {
  AnnouncedLength out;
  std::optional<std::string_view> number;
  bool any = false;
  for (const auto& h : headers) {
    if (!iequals(h.name, "content-length")) continue;
    std::string_view v = h.value;
    for (bool more = true; more;) {
      const auto comma = v.find(',');
      std::string_view item = trim(v.substr(0, comma));
      more = comma != std::string_view::npos;
      if (more) v.remove_prefix(comma + 1);
      any = true;
      if (item.empty() || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {false, std::nullopt};
      while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
      if (number && *number != item) return {false, std::nullopt};
      number = item;
    }
  }
  if (!any) return out;
  for (const auto& h : headers)
    if (iequals(h.name, "transfer-encoding")) return out;
  constexpr std::string_view kMost = "9223372036854775807";
  if (number->size() > kMost.size() || (number->size() == kMost.size() && *number > kMost))
    return {false, std::nullopt};
  out.length = std::stoull(std::string(*number));
  return out;
}

bool redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

size_t header_line(Hop* hop, std::string_view line);

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  try {
    return header_line(hop, std::string_view(data, size * n));
  } catch (...) {
    hop->failure = std::current_exception();
    return 0;
  }
}

size_t header_line(Hop* hop, std::string_view line) {
  const size_t len = line.size();
  const auto now = SteadyClock::now();
  auto interim = [hop] { return hop->status >= 100 && hop->status < 200; };
  if (hop->head_done) {  // trailers of a chunked body
    hop->recent.add(now, len);
    return len;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (interim 1xx responses come first and are skipped).
    hop->headers.clear();
    hop->reason.clear();
    hop->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::string code(rest.substr(0, rest.find(' ')));
      code = std::string(trim(code));
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), ::isdigit)) hop->status = std::stoi(code);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) hop->reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    if (!interim()) hop->recent.add(now, len);
    return len;
  }
  if (!interim()) hop->recent.add(now, len);
  if (trim(line).empty()) {
    if (interim()) return len;
    // A length that leaves the body's end unknown: such a response is
    // refused like any other malformed one.
    const AnnouncedLength announced = announced_length(hop->headers);
    if (!announced.readable) {
      hop->malformed = true;
      return 0;
    }
    bool has_location = std::any_of(hop->headers.begin(), hop->headers.end(),
                                    [](const Header& h) { return iequals(h.name, "location"); });
    if (hop->follow_redirects && redirect_status(hop->status) && has_location) {
      hop->is_redirect = true;
      return len;
    }
    ResponseHead head;
    head.status = hop->status;
    head.reason = hop->reason;
    head.url = *hop->url;
    head.headers = hop->headers;
    head.content_length = announced.length;
    hop->head_done = true;
    if (*hop->on_head && !(*hop->on_head)(head)) {
      hop->consumer_stopped = true;
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    hop->headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  hop->recent.add(SteadyClock::now(), len);
  if (hop->is_redirect || !hop->head_done) return len;
  try {
    if (*hop->on_chunk && len > 0 && !(*hop->on_chunk)(std::string_view(data, len))) {
      hop->consumer_stopped = true;
      return 0;
    }
  } catch (...) {
    hop->failure = std::current_exception();
    return 0;
  }
  return len;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const BodyReader& reader = *hop->reader;
  if (hop->read_offset >= reader.size) return 0;
  const std::uint64_t left = reader.size - hop->read_offset;
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * n));
  try {
    const size_t got = std::min(want, reader.read(hop->read_offset, buffer, want));
    if (got == 0) return CURL_READFUNC_ABORT;  // the body ended before its size
    hop->read_offset += got;
    return got;
  } catch (...) {
    hop->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* hop = static_cast<Hop*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > hop->reader->size)
    return CURL_SEEKFUNC_CANTSEEK;
  hop->read_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->cancel && hop->cancel->load()) {
    hop->consumer_stopped = true;
    return 1;
  }
  // Bytes going out count as activity too.
  const auto now = SteadyClock::now();
  if (ulnow > hop->uploaded) {
    hop->recent.add(now, static_cast<std::uint64_t>(ulnow - hop->uploaded));
    hop->uploaded = ulnow;
  }
  if (hop->stall_limit && hop->recent.below(now, hop->stall_min_bytes)) {
    hop->stalled = true;
    return 1;
  }
  return 0;
}

std::string body_error(const std::string& url, std::string_view reason) {
  return "error reading response body from url (" + url + "): " + std::string(reason);
}

std::string describe_stall(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return "no data received for " + std::to_string(ms / 1000) + " seconds";
  return "no data received for " + std::to_string(ms) + " ms";
}

}  // namespace

std::string normalise_url(std::string_view url) {
  auto c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  while (!url.empty() && c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && c0_or_space(url.back())) url.remove_suffix(1);

  // Where the authority ends and the path, query and fragment begin.
  const std::size_t sep = url.find("://");
  std::size_t authority_end = 0;
  if (sep != std::string_view::npos) {
    authority_end = url.find_first_of("/?#", sep + 3);
    if (authority_end == std::string_view::npos) authority_end = url.size();
  }

  // The user name and password end at the authority's last "@".
  std::size_t userinfo_end = std::string_view::npos;
  if (sep != std::string_view::npos) {
    std::size_t at = url.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos && at > sep) userinfo_end = at;
  }

  enum class Part { Authority, Path, Query, Fragment };
  Part part = sep == std::string_view::npos ? Part::Path : Part::Authority;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size() + 16);
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char ch = url[i];
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;  // dropped wherever they stand
    if (part == Part::Authority && i >= authority_end) part = Part::Path;
    if (part == Part::Path && ch == '?') part = Part::Query;
    else if ((part == Part::Path || part == Part::Query) && ch == '#') part = Part::Fragment;

    bool encode = false;
    if (part == Part::Authority) {
      // Only the user name and password are encoded; a host with such
      // characters stays as it is and is refused.
      const bool in_userinfo = userinfo_end != std::string_view::npos && i < userinfo_end;
      encode = in_userinfo && (c < 0x20 || c == ' ' || c >= 0x7F);
    } else {
      encode = c < 0x20 || c >= 0x7F || ch == ' ' || ch == '"' || ch == '<' || ch == '>';
      if (part == Part::Path) encode = encode || ch == '`' || ch == '{' || ch == '}';
      if (part == Part::Query) encode = encode || ch == '\'';
      if (part == Part::Fragment) encode = encode || ch == '`';
    }
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : proxies_(options.proxies) {
  if (proxies_) system_ = proxy::read_system();
}

std::optional<Error> Client::send(const Request& request, const HeadFn& on_head,
                                  const ChunkFn& on_chunk) const {
  ensure_curl();

  // Check what we were given before anything goes out.
  if (!is_token(request.method)) return Error{Error::Kind::Builder, "builder error: invalid HTTP method"};
  for (const auto& h : request.headers) {
    if (!is_token(h.name))
      return Error{Error::Kind::Builder, "builder error: invalid HTTP header name"};
    if (!valid_header_value(h.value))
      return Error{Error::Kind::Builder, "builder error: failed to parse header value"};
  }
  auto check_url = [](const std::string& url) -> std::optional<Error> {
    // A NUL byte would cut the address short and send the request elsewhere.
    if (url.find('\0') != std::string::npos)
      return Error{Error::Kind::Builder, "builder error: relative or invalid URL (contains a NUL byte)"};
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK)
      return Error{Error::Kind::Builder, "builder error: relative or invalid URL (" + url + ")"};
    auto parts = proxy::parse_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
      return Error{Error::Kind::Builder, "builder error: URL scheme is not allowed (" + url + ")"};
    return std::nullopt;
  };
  // A NUL byte is refused as it stands; anything else is first put in the
  // form that browsers send.
  const std::string first_url =
      request.url.find('\0') != std::string::npos ? request.url : normalise_url(request.url);
  if (auto e = check_url(first_url)) return e;
  if (request.proxy && (request.proxy->url.find('\0') != std::string::npos ||
                        request.proxy->no_proxy.find('\0') != std::string::npos))
    return Error{Error::Kind::Builder, "builder error: invalid proxy setting (contains a NUL byte)"};

  CurlPtr handle(curl_easy_init());
  if (!handle) return Error{Error::Kind::Builder, "builder error: the HTTP client could not be built"};
  CURL* h = handle.get();

  const std::string cas = trusted_certificates();
  const std::optional<proxy::Settings> override_settings =
      request.proxy ? std::optional(proxy::one_for_every_scheme(request.proxy->url, request.proxy->no_proxy))
                    : std::nullopt;
  // A time-out beyond a century is as good as none, and is cut there so that
  // the deadline cannot overflow the clock.
  const auto timeout = std::clamp(request.timeout.value_or(std::chrono::milliseconds(0)),
                                  std::chrono::milliseconds(0), kLongestTimeout);
  const auto deadline = SteadyClock::now() + timeout;

  std::string url = first_url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  const BodyReader* reader = !body && request.body_reader && request.body_reader->read ? &*request.body_reader
                                                                                      : nullptr;
  Headers headers = request.headers;
  char errbuf[CURL_ERROR_SIZE];

  for (int redirects = 0;; ++redirects) {
    curl_easy_reset(h);
    errbuf[0] = '\0';
    Hop hop;
    hop.url = &url;
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;
    hop.stall_limit = request.stall_limit;
    hop.stall_min_bytes = std::max<std::uint64_t>(request.stall_min_bytes, 1);
    hop.cancel = request.cancel.get();
    hop.reader = reader;

    curl_blob blob{const_cast<char*>(cas.data()), cas.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The body is handed on as it came: no content or transfer coding is
    // asked for, and none is decoded except chunked, so that what a caller
    // writes never outgrows what the server sent.
    curl_easy_setopt(h, CURLOPT_TRANSFER_ENCODING, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);

    // Proxies: always set, so that libcurl never reads the environment itself.
    std::optional<std::string> via;
    if (override_settings) via = proxy::proxy_for(*override_settings, url);
    else if (proxies_) via = proxy::proxy_for(system_, url);
    curl_easy_setopt(h, CURLOPT_PROXY, via ? via->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");

    // Method and body.
    const bool has_body = body || reader;
    if (method == "GET" && !has_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !has_body) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      } else if (reader) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader->size));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &hop);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &hop);
      }
      if (method != "POST" || !has_body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Headers: ours, then the caller's; curl's own defaults suppressed where
    // they would add something the caller did not ask for.
    curl_slist* list = nullptr;
    auto has = [&](std::string_view name) {
      return std::any_of(headers.begin(), headers.end(), [&](const Header& x) { return iequals(x.name, name); });
    };
    if (!has("accept")) list = curl_slist_append(list, "accept: */*");
    for (const auto& x : headers) {
      std::string line = x.value.empty() ? x.name + ";" : x.name + ": " + x.value;
      list = curl_slist_append(list, line.c_str());
    }
    if (has_body && !has("content-type")) list = curl_slist_append(list, "Content-Type:");
    if (!has("expect")) list = curl_slist_append(list, "Expect:");
    SlistPtr list_owner(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // The library gives up connecting after 300 s unless told otherwise; the
    // client has no time-out of its own, so the limit is set out of reach.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::numeric_limits<int>::max()));
    if (request.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    }

    if (hop.stall_limit) hop.recent.start(SteadyClock::now(), *hop.stall_limit);
    CURLcode rc = curl_easy_perform(h);
    if (hop.failure) std::rethrow_exception(hop.failure);

    if (hop.consumer_stopped) return Error{Error::Kind::Consumer, "the transfer was stopped by its consumer"};
    if (rc != CURLE_OK) {
      if (!hop.head_done) return Error{Error::Kind::Send, errors::request_error(url)};
      std::string reason;
      if (hop.stalled && request.stall_limit) reason = describe_stall(*request.stall_limit);
      else if (rc == CURLE_OPERATION_TIMEDOUT) reason = "operation timed out";
      else reason = errbuf[0] != '\0' ? std::string(trim(errbuf)) : curl_easy_strerror(rc);
      return Error{Error::Kind::Body, body_error(url, reason)};
    }
    if (!hop.is_redirect) {
      if (!hop.head_done) return Error{Error::Kind::Send, errors::request_error(url)};
      return std::nullopt;
    }

    // Follow the redirect.
    if (redirects >= kMaxRedirects) return Error{Error::Kind::Send, errors::request_error(first_url)};
    char* next_c = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next_c);
    if (next_c == nullptr) return Error{Error::Kind::Send, errors::request_error(url)};
    std::string next = normalise_url(next_c);
    if (check_url(next)) return Error{Error::Kind::Send, errors::request_error(url)};
    auto from = proxy::parse_url(url);
    auto to = proxy::parse_url(next);
    if (!from || !to || from->host != to->host || from->effective_port() != to->effective_port()) {
      std::erase_if(headers, [](const Header& x) {
        return iequals(x.name, "authorization") || iequals(x.name, "cookie") ||
               iequals(x.name, "proxy-authorization") || iequals(x.name, "www-authenticate");
      });
    }
    if (hop.status == 303 ? method != "HEAD" : (hop.status == 301 || hop.status == 302) && method == "POST") {
      method = "GET";
      body.reset();
      reader = nullptr;
      std::erase_if(headers, [](const Header& x) {
        return iequals(x.name, "content-type") || iequals(x.name, "content-length");
      });
    }
    url = std::move(next);
  }
}

std::variant<Response, Error> Client::fetch(const Request& request) const {
  Response r;
  auto err = send(
      request,
      [&](const ResponseHead& head) {
        r.head = head;
        return true;
      },
      [&](std::string_view chunk) {
        r.body.append(chunk);
        return true;
      });
  if (err) return *err;
  return r;
}

std::string body_text(const ResponseHead& head, std::string_view bytes) {
  std::string charset;
  if (auto ct = head.header("content-type")) {
    std::string lowered(*ct);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lowered.find("charset=");
    if (pos != std::string::npos) {
      std::string_view v = std::string_view(lowered).substr(pos + 8);
      v = v.substr(0, v.find(';'));
      v = trim(v);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      charset = std::string(v);
    }
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii")
    return utf8::lossy(bytes);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8::lossy(bytes);
  std::string out;
  std::string in(bytes);
  char* inp = in.data();
  size_t inleft = in.size();
  char buf[4096];
  while (inleft > 0) {
    char* outp = buf;
    size_t outleft = sizeof buf;
    size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<size_t>(outp - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: replace one byte and go on.
      out += "\xEF\xBF\xBD";
      ++inp;
      --inleft;
    }
  }
  iconv_close(cd);
  return utf8::lossy(out);
}

}  // namespace corlumo::http
