// The HTTP client.
//
// One `Client` value holds settings only; every `send` builds its own
// connection state, so nothing is shared between requests. `send` runs on the
// calling thread and blocks until the transfer has ended.
//
// Settings in force for every request:
//   - proxies: the system's proxy settings (platform/proxy), read when the
//     client is made, and applied explicitly at every hop; or, with
//     `Client::Options::proxies` false, no proxy at all. A request's own
//     `proxy` replaces both: one proxy for every scheme, and the hosts on its
//     no-proxy list reached directly;
//   - redirects (301, 302, 303, 307, 308 with a Location) followed, at most 10
//     in a row; 303, and 301/302 of a POST, continue as GET without a body;
//     credentials and cookies are not carried to another host;
//   - the request header "accept: */*" unless the request names its own; no
//     content type is added to a body;
//   - only http and https URLs;
//   - no time-out unless the request sets `timeout` (the whole request,
//     redirects and body included) or `stall_limit` (with `stall_min_bytes`:
//     the longest time in which too little arrives);
//   - TLS checked against the public root certificates compiled into the
//     program (nothing from the environment or the system's stores);
//   - the body handed on as it came over the wire: no content or transfer
//     coding is asked for, and none but chunked is decoded.
//
// An exception thrown by `on_head` or `on_chunk` stops the transfer and comes
// out of `send`.
//
// Errors: a request that fails before the final response's head arrived
// (name resolution, connection, TLS, proxy, redirect limit, time-out, a
// malformed head such as one with two different Content-Length values, or
// with a Content-Length beyond 2^63 - 1 bytes that no transfer coding
// overrides) reads "error sending request for url (<url>)". Bad input (URL,
// method, header name or value) fails before anything is sent with a text
// starting "builder error". A failure while the body streams reads
// "error reading response body from url (<url>): <reason>".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/proxy/proxy.hpp"

namespace corlumo::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// One proxy for every scheme; the hosts on `no_proxy` (comma-separated, the
// rules of platform/proxy) are reached directly.
struct ProxyOverride {
  std::string url;
  std::string no_proxy;
};

// A body read piece by piece while it goes out, instead of being held in
// memory: `size` bytes, of which `read(offset, buffer, n)` copies up to `n`
// from `offset` on into `buffer` and answers how many (0 before `size` was
// reached fails the request). A redirect that keeps the body reads it again
// from offset 0. An exception thrown by `read` comes out of `send`.
struct BodyReader {
  std::uint64_t size = 0;
  std::function<std::size_t(std::uint64_t offset, char* buffer, std::size_t n)> read;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                   // sent as given, in this order
  std::optional<std::string> body;   // sent as given, even when empty
  std::optional<BodyReader> body_reader;  // used when `body` is not set
  std::optional<ProxyOverride> proxy;
  std::optional<std::chrono::milliseconds> timeout;
  // With `stall_limit`: the request fails once a whole `stall_limit` has
  // brought fewer than `stall_min_bytes` bytes (in or out; interim 1xx
  // answers count for nothing). 1 fails only when nothing came at all.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::uint64_t stall_min_bytes = 1;
  // Set to true (from any thread) to stop the request: it then fails with
  // Kind::Consumer within about a second, also while it waits for a
  // connection or for the head.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  std::string url;  // the address that finally answered, after redirects
  Headers headers;
  std::optional<std::uint64_t> content_length;  // nullopt when none announced

  // The first header of that name (compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

struct Error {
  enum class Kind {
    Builder,   // the request could not be built
    Send,      // no response head arrived
    Body,      // the body could not be received
    Consumer,  // a callback asked to stop
  };
  Kind kind;
  std::string text;
};

// Called once with the head of the final response; false stops the transfer
// before any of the body is read (send then fails with Kind::Consumer).
using HeadFn = std::function<bool(const ResponseHead&)>;
// Called for every chunk of the body, in order; false stops the transfer.
using ChunkFn = std::function<bool(std::string_view chunk)>;

struct Response {
  ResponseHead head;
  std::string body;
};

class Client {
 public:
  struct Options {
    bool proxies = true;  // false: every proxy off, the system's included
  };
  Client();
  explicit Client(Options options);

  // Streams the response: nullopt when the body ended normally.
  std::optional<Error> send(const Request& request, const HeadFn& on_head,
                            const ChunkFn& on_chunk) const;

  // The whole response, its body held in memory.
  std::variant<Response, Error> fetch(const Request& request) const;

 private:
  bool proxies_;
  proxy::Settings system_;
};

// A URL in the form that browsers send: blanks and other control characters
// at either end taken off, tabs and line breaks dropped, and in the user
// name, path, query and fragment the characters that browsers percent-encode
// (blanks, control characters, bytes beyond ASCII, and per part some of
// " < > ` { } ') written as %XX. What is already percent-encoded stays as it
// is. Every request's URL, and every redirect's, goes out in this form.
std::string normalise_url(std::string_view url);

// The body as text: decoded by the charset that the response's content type
// names (UTF-8 when none or unknown), invalid sequences replaced by U+FFFD.
std::string body_text(const ResponseHead& head, std::string_view bytes);

}  // namespace corlumo::http
