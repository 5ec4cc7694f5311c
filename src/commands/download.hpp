// The transfer behind the `download` command: one HTTP(S) request whose body
// streams into a file, with a progress message on the channel after every
// received chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/call.hpp"
#include "commands/decode.hpp"

namespace corlumo {

// The named arguments of `download`, in the order in which they are decoded.
struct DownloadArgs {
  std::string url;
  std::string file_path;                 // "filePath"; its folder must exist
  Headers headers;                       // sent as given
  std::optional<std::string> body;       // present (even empty): a POST
  std::optional<bool> no_proxy;          // "noProxy"; true: no proxy at all
  ChannelPtr on_progress;                // "onProgress"
};

// The failure of a download.
struct DownloadError {
  enum class Kind {
    Io,          // an operating-system error (os_errno), or a text of its own
    Request,     // the HTTP client's error (text)
    HttpStatus,  // a status outside 200..299 (status, and the body as text)
  };
  Kind kind = Kind::Io;
  int os_errno = 0;
  std::uint16_t status = 0;
  std::string text;

  static DownloadError io(int errnum) { return {Kind::Io, errnum, 0, {}}; }
  static DownloadError io(std::string own_text) { return {Kind::Io, 0, 0, std::move(own_text)}; }
  static DownloadError request(std::string client_text) { return {Kind::Request, 0, 0, std::move(client_text)}; }
  static DownloadError status_error(std::uint16_t code, std::string body_text) {
    return {Kind::HttpStatus, 0, code, std::move(body_text)};
  }

  // "<description> (os error N)", the own or client text, or
  // "request failed with status code N: <body>".
  std::string display_text() const;
};

// The transfer task: runs the whole transfer on the calling thread; nullopt
// on success. The file, once created, stays on disk whatever happens
// afterwards.
std::optional<DownloadError> download_stream(const std::string& url, const std::string& file_path,
                                             const Headers& headers,
                                             const std::optional<std::string>& body,
                                             std::optional<bool> no_proxy, const ChannelPtr& progress);

// A transfer that receives fewer than `download_stall_min_bytes()` (1 KiB)
// within `download_stall_limit()` (60 s), whether it trickles or nothing
// comes at all, fails with a request error. Tests shorten the limit.
std::chrono::milliseconds download_stall_limit();
void set_download_stall_limit(std::chrono::milliseconds limit);
std::uint64_t download_stall_min_bytes();
void set_download_stall_min_bytes(std::uint64_t bytes);

}  // namespace corlumo
