// The page's HTTP requests ("http") and file transfers ("upload"), carried
// out by the back end's HTTP client on the async runtime.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/plugins.hpp"

namespace corlumo::shell {

namespace {

// Writes compact JSON with no indent, and replaces invalid UTF-8 instead of throwing, so that a
// reply, or an error that quotes a value from the page, can always be written.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Lowercases ASCII only: just A to Z move by 32, so the bytes of multibyte UTF-8 are left alone
// whatever the locale.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  return s;
}

// The scheme of an address, blanks and controls before it skipped.
std::string scheme_of(const std::string& url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  auto colon = url.find(':', start);
  if (colon == std::string::npos) return "";
  return lower(url.substr(start, colon - start));
}

// Accepts both the standard and the URL-safe alphabet ('+' or '-' is 62, '/' or '_' is 63).
// Newlines, CRs and spaces are dropped and missing padding is added, so unpadded text decodes. Any
// other character gives nullopt.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  std::string clean;
  for (char ch : text) {
    if (ch != '\n' && ch != '\r' && ch != ' ') clean.push_back(ch);
  }
  while (clean.size() % 4) clean.push_back('=');
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+' || ch == '-') return 62;
    if (ch == '/' || ch == '_') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // Each group of four characters gives 24 bits, and each '=' adds zero bits and counts as
  // padding. For example, "TQ" is padded to "TQ==": T=19 and Q=16, so n = 19<<18 | 16<<12 =
  // 0x4D0000, pad is 2, and one byte, 0x4D, comes out.
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char ch = clean[i + static_cast<std::size_t>(j)];
      int v = 0;
      if (ch == '=') ++pad;
      else if ((v = value(ch)) < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // The first byte always goes out; the second only with at most one '=', the third only with
    // none.
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// A data URL's media type and content; nullopt when it is malformed.
std::optional<std::pair<std::string, std::string>> parse_data_url(const std::string& url) {
  // The URL must begin with the five characters of "data:". The metadata is what lies between them
  // and the first comma, and the content is everything after that comma.
  auto comma = url.find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string meta = url.substr(5, comma - 5);
  std::string data = url.substr(comma + 1);
  bool base64 = false;
  // A trailing ";base64", in any case, marks encoded content and is cut from the media type;
  // "image/png;base64" becomes "image/png".
  if (meta.size() >= 7 && lower(meta.substr(meta.size() - 7)) == ";base64") {
    base64 = true;
    meta.resize(meta.size() - 7);
  }
  if (meta.empty()) meta = "text/plain;charset=US-ASCII";
  if (base64) {
    // Percent escapes are undone first and the base64 decoded after; one bad character refuses the
    // whole URL.
    auto bytes = b64_decode(percent_decode_lossy(data));
    if (!bytes) return std::nullopt;
    return std::make_pair(meta, std::string(bytes->begin(), bytes->end()));
  }
  // Percent-decoding without the UTF-8 repair: the content is bytes.
  std::string out;
  // Each '%' followed by two hex digits becomes one byte; any other '%' is kept as it is.
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '%' && i + 2 < data.size() && std::isxdigit(static_cast<unsigned char>(data[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(data[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(data[i]);
    }
  }
  return std::make_pair(meta, out);
}

// One request, shared by the worker that runs it, the send and read_body workers that wait on it,
// and cancel. m guards every field but cancelled, and cv wakes the waiters when head_ready, done
// or the error change.
struct Fetch {
  std::mutex m;
  std::condition_variable cv;
  // head_ready is set once the response head has arrived; done is set once the transfer has ended,
  // with or without an error.
  bool head_ready = false;
  bool done = false;
  std::optional<std::string> error;
  http::ResponseHead head;
  std::string body;
  // Set by fetch_cancel: the client stops the transfer on it, and every call
  // that waits for this request is answered at once.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// The error for a cancelled request, and for a waiter that a cancel woke.
const char kCancelled[] = "Request cancelled";

// The longest time-out that a request takes: a hundred years.
constexpr std::chrono::milliseconds kLongestTimeout{100ULL * 366 * 24 * 3600 * 1000};

// "fetch" starts a request and answers with its id; "fetch_send" waits for the head,
// "fetch_read_body" for the whole body, and "fetch_cancel" stops the request. Any other command
// gives false, which the router answers as not available.
class HttpPlugin : public Plugin {
 public:
  std::string name() const override { return "http"; }
  bool handle(PluginCall& c) override {
    if (c.command == "fetch") fetch(c);
    else if (c.command == "fetch_send") send(c);
    else if (c.command == "fetch_read_body") read_body(c);
    else if (c.command == "fetch_cancel") cancel(c);
    else return false;
    return true;
  }

 private:
  // Shared with the workers, which may outlive the plugin.
  struct Registry {
    std::mutex m;
    std::map<std::uint64_t, std::shared_ptr<Fetch>> fetches;
    // Ids start at 1 and only grow, so a forgotten request's id is not handed out again.
    std::uint64_t next = 1;
  };
  // Held through shared_ptr so that a read_body worker, which captures it, can still remove its
  // entry after the plugin is gone.
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();

  // Rejects the call and returns null when "rid" is not an unsigned number or names no request.
  // With erase, the entry is removed under the same lock that found it, so only one cancel ever
  // gets it.
  std::shared_ptr<Fetch> find(PluginCall& c, bool erase) {
    const Json rid = c.args.value("rid", Json(nullptr));
    if (!rid.is_number_unsigned()) {
      c.reply->reject("invalid args `rid` for command `" + c.command + "`: expected a number");
      return nullptr;
    }
    std::lock_guard lock(registry_->m);
    auto& fetches = registry_->fetches;
    auto it = fetches.find(rid.get<std::uint64_t>());
    if (it == fetches.end()) {
      c.reply->reject("invalid request id");
      return nullptr;
    }
    auto f = it->second;
    if (erase) fetches.erase(it);
    return f;
  }

  void fetch(PluginCall& c) {
    const Json config = c.args.value("clientConfig", Json(nullptr));
    if (!config.is_object() || !config.contains("url") || !config["url"].is_string()) {
      c.reply->reject("invalid args `clientConfig` for command `fetch`: expected an object with a url");
      return;
    }
    http::Request request;
    request.url = config["url"].get<std::string>();
    // A missing or non-string method means GET.
    request.method = config.contains("method") && config["method"].is_string()
                         ? config["method"].get<std::string>()
                         : "GET";
    // Only [name, value] pairs of strings become headers; other entries are skipped without an
    // error.
    if (config.contains("headers") && config["headers"].is_array()) {
      for (const auto& h : config["headers"]) {
        if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
          request.headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
        }
      }
    }
    if (config.contains("data") && config["data"].is_string()) {
      request.body = config["data"].get<std::string>();
    } else if (config.contains("data") && config["data"].is_array()) {
      std::string bytes;
      for (const auto& b : config["data"]) {
        // Only whole numbers 0 to 255 are bytes.
        const bool byte = b.is_number_unsigned() ? b.get<std::uint64_t>() <= 255
                          : b.is_number_float()  ? b.get<double>() >= 0 && b.get<double>() <= 255 &&
                                                      b.get<double>() == static_cast<double>(static_cast<int>(b.get<double>()))
                                                 : false;
        // For example, 65 and 65.0 both become byte 65, but 65.5, -1 or 256 refuse the whole call
        // and name the value.
        if (!byte) {
          c.reply->reject("invalid args `clientConfig` for command `fetch`: `data` must be text or a list of whole "
                          "numbers from 0 to 255, not " + dump(b));
          return;
        }
        bytes.push_back(static_cast<char>(b.is_number_unsigned() ? b.get<std::uint64_t>()
                                                                  : static_cast<std::uint64_t>(b.get<double>())));
      }
      request.body = bytes;
    }
    // "all" is either a URL string or an object with "url" and an optional "noProxy"; an empty URL
    // leaves the client's own proxy settings.
    if (config.contains("proxy") && config["proxy"].is_object() && config["proxy"].contains("all")) {
      const Json& all = config["proxy"]["all"];
      http::ProxyOverride proxy;
      if (all.is_string()) {
        proxy.url = all.get<std::string>();
      } else if (all.is_object() && all.contains("url") && all["url"].is_string()) {
        proxy.url = all["url"].get<std::string>();
        if (all.contains("noProxy") && all["noProxy"].is_string()) proxy.no_proxy = all["noProxy"].get<std::string>();
      }
      if (!proxy.url.empty()) request.proxy = proxy;
    }
    if (config.contains("connectTimeout") && config["connectTimeout"].is_number_unsigned()) {
      // A limit beyond what the clock can count (some hundred years) is no
      // limit at all, rather than one that wraps round to the past.
      const std::uint64_t ms = config["connectTimeout"].get<std::uint64_t>();
      // kLongestTimeout is 3,162,240,000,000 ms; a larger value leaves request.timeout unset.
      if (ms <= static_cast<std::uint64_t>(kLongestTimeout.count())) request.timeout = std::chrono::milliseconds(ms);
    }

    auto f = std::make_shared<Fetch>();
    const std::string scheme = scheme_of(request.url);
    if (scheme == "data") {
      // Leading whitespace is cut first, so that the fixed offset in parse_data_url lands just
      // after "data:".
      auto data = parse_data_url(request.url.substr(request.url.find_first_not_of(std::string(" \t\n\r\f\v", 6))));
      if (!data) {
        c.reply->reject("invalid data url");
        return;
      }
      // A data URL is answered at once with a made-up 200 response. Both flags are set, so send
      // and read_body never wait, and no worker or network is involved.
      f->head.status = 200;
      f->head.reason = "OK";
      f->head.url = request.url;
      f->head.headers.push_back({"content-type", data->first});
      f->body = data->second;
      f->head_ready = f->done = true;
    } else if (scheme == "http" || scheme == "https") {
      // The scope is checked on the canonical address, and that address is
      // the one requested, so that what was checked is what is reached.
      auto canonical = canonical_http_url(request.url);
      // A URL that cannot be made canonical is refused before the scope check.
      if (!canonical) {
        c.reply->reject("invalid args `clientConfig` for command `fetch`: `url` is not a valid http or https address: " +
                        request.url);
        return;
      }
      if (!url_in_scopes(c.scopes, *canonical)) {
        c.reply->reject("url not allowed on the configured scope: " + request.url);
        return;
      }
      request.url = canonical->text;
      // The client watches the same atomic flag that cancel sets.
      request.cancel = f->cancelled;
      // The worker holds its own reference to f, so the Fetch lives on after cancel or read_body
      // has removed it from the registry.
      runtime::spawn([f, request] {
        http::Client client;
        auto error = client.send(
            request,
            [f](const http::ResponseHead& head) {
              // Publishes the head and wakes send. Returning false when the request is already
              // cancelled tells the client to stop before the body.
              std::lock_guard lock(f->m);
              f->head = head;
              f->head_ready = true;
              f->cv.notify_all();
              return !f->cancelled->load();
            },
            [f](std::string_view chunk) {
              // The flag is checked before taking the lock, so a cancelled transfer stops at its
              // next chunk.
              if (f->cancelled->load()) return false;
              std::lock_guard lock(f->m);
              f->body.append(chunk);
              return true;
            });
        std::lock_guard lock(f->m);
        // Only the first error is kept, so the text that cancel stored stays. An error after a
        // cancel reads as kCancelled, not as the client's text.
        if (error && !f->error) f->error = f->cancelled->load() ? std::string(kCancelled) : error->text;
        // Set on success as well as on failure: read_body waits for it.
        f->done = true;
        f->cv.notify_all();
      });
    } else {
      c.reply->reject("scheme " + scheme + " not supported");
      return;
    }
    // The id is handed out only after every check has passed, so a refused fetch leaves no entry;
    // the reply is the id as a JSON number.
    std::uint64_t rid;
    {
      std::lock_guard lock(registry_->m);
      rid = registry_->next++;
      registry_->fetches[rid] = f;
    }
    c.reply->resolve(std::to_string(rid));
  }

  void send(PluginCall& c) {
    // The entry stays, so that read_body and cancel can still find it.
    auto f = find(c, false);
    if (!f) return;
    std::uint64_t rid = c.args["rid"].get<std::uint64_t>();
    ReplyPtr reply = c.reply;
    runtime::spawn([f, reply, rid] {
      std::unique_lock lock(f->m);
      // Waits for the head, the end of the transfer or a cancel; a data URL is ready at once.
      f->cv.wait(lock, [&] { return f->head_ready || f->done || f->cancelled->load(); });
      // Refused when no head arrived (a failure or cancel before it) or when an error came with
      // status 0. A cancel after the head still resolves with that head.
      if (!f->head_ready || (f->error && f->head.status == 0)) {
        reply->reject(f->error.value_or(kCancelled));
        return;
      }
      // Headers go to the page as [name, value] pairs, in the order received.
      Json headers = Json::array();
      for (const auto& h : f->head.headers) headers.push_back({h.name, h.value});
      reply->resolve(dump({{"status", f->head.status},
                           {"statusText", f->head.reason},
                           {"url", f->head.url},
                           {"headers", headers},
                           {"rid", rid}}));
    });
  }

  void read_body(PluginCall& c) {
    // The request stays known until its body has been read, so that a
    // cancel can still reach it meanwhile.
    auto f = find(c, false);
    if (!f) return;
    const std::uint64_t rid = c.args["rid"].get<std::uint64_t>();
    ReplyPtr reply = c.reply;
    runtime::spawn([registry = registry_, f, reply, rid] {
      {
        std::unique_lock lock(f->m);
        // The lock is let go before forget, so that the registry lock is never taken while f's
        // lock is held.
        f->cv.wait(lock, [&] { return f->done || f->cancelled->load(); });
      }
      // Removes the entry only if the id still maps to this Fetch; the worker's own copy of the
      // registry pointer keeps this working after the plugin is gone.
      forget(*registry, rid, f);
      std::unique_lock lock(f->m);
      // done is false here only when a cancel woke the wait before the transfer ended.
      if (f->error || !f->done) {
        reply->reject(f->error.value_or(kCancelled));
        return;
      }
      // The body goes back as base64, so arbitrary bytes survive the text reply.
      std::string b64 = crypto::base64(reinterpret_cast<const std::uint8_t*>(f->body.data()), f->body.size());
      reply->resolve(dump({{"base64", b64}}));
    });
  }

  void cancel(PluginCall& c) {
    // The entry is removed at once: a later call with the same id gets "invalid request id".
    auto f = find(c, true);
    if (!f) return;
    {
      std::lock_guard lock(f->m);
      f->cancelled->store(true);
      // Only an unfinished request takes the cancel error; a finished one keeps its outcome.
      // Waiters are woken either way.
      if (!f->done) f->error = kCancelled;
      f->cv.notify_all();
    }
    // A known id is always answered with null, whether or not the transfer had ended.
    c.reply->resolve("null");
  }

  static void forget(Registry& registry, std::uint64_t rid, const std::shared_ptr<Fetch>& f) {
    std::lock_guard lock(registry.m);
    auto it = registry.fetches.find(rid);
    if (it != registry.fetches.end() && it->second == f) registry.fetches.erase(it);
  }
};

// ----------------------------------------------------------------------------

http::Headers headers_arg(const Json& v) {
  // Takes an object of name to value, or a list of [name, value] pairs. Values that are not
  // strings are skipped, and any other shape gives no headers.
  http::Headers out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_string()) out.push_back({it.key(), it.value().get<std::string>()});
    }
  } else if (v.is_array()) {
    for (const auto& h : v) {
      if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
        out.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
      }
    }
  }
  return out;
}

// Transfers between a URL and a file, with {"progress", "total"} messages on
// the call's progress channel.
class UploadPlugin : public Plugin {
 public:
  std::string name() const override { return "upload"; }
  bool handle(PluginCall& c) override {
    // Only an unknown command gives false; a call with bad arguments is refused but still counts
    // as handled.
    if (c.command != "download" && c.command != "upload") return false;
    const Json& a = c.args;
    if (!a.contains("url") || !a["url"].is_string() || !a.contains("filePath") || !a["filePath"].is_string()) {
      c.reply->reject("invalid args for command `" + c.command + "`: expected `url` and `filePath`");
      return true;
    }
    http::Request request;
    request.url = a["url"].get<std::string>();
    std::string scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https") {
      c.reply->reject("scheme " + scheme + " not supported");
      return true;
    }
    request.headers = headers_arg(a.value("headers", Json(nullptr)));
    std::string path = a["filePath"].get<std::string>();
    if (path.find('\0') != std::string::npos) {
      // The file's name would end at the NUL byte: another file than the one named.
      c.reply->reject("invalid args `filePath` for command `" + c.command + "`: the path holds a NUL byte");
      return true;
    }
    // No progress is sent without "onProgress", or when its reference names no channel.
    ChannelPtr progress = a.contains("onProgress") ? c.handle->channel(a["onProgress"]) : nullptr;
    ReplyPtr reply = c.reply;
    bool download = c.command == "download";
    if (!download) request.method = "POST";
    // mutable, because the upload sets body_reader on the lambda's own copy of request.
    runtime::spawn([request, path, progress, reply, download]() mutable {
      http::Client client;
      if (download) {
        // "wb" creates or empties the file before the request is made, so a failed download can
        // leave it empty or cut short.
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) {
          reply->reject("cannot create " + path);
          return;
        }
        std::uint64_t total = 0;
        bool write_failed = false;
        auto error = client.send(
            request,
            [&](const http::ResponseHead& head) {
              // total is 0 when there is no Content-Length. A status outside 2xx makes the client
              // stop before any byte is written.
              total = head.content_length.value_or(0);
              return head.status >= 200 && head.status < 300;
            },
            [&](std::string_view chunk) {
              if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
                write_failed = true;
                return false;
              }
              // Each message carries this chunk's size, not the running sum; the page adds them
              // up.
              if (progress) progress->send(dump({{"progress", chunk.size()}, {"total", total}}));
              return true;
            });
        bool closed = std::fclose(out) == 0;
        // A write or close failure comes first. A stop that a callback asked for (kind Consumer)
        // reads as "request failed", and any other error gives its own text.
        if (write_failed || !closed) reply->reject("cannot write " + path);
        else if (error) reply->reject(error->kind == http::Error::Kind::Consumer ? "request failed" : error->text);
        else reply->resolve("null");
        return;
      }
      // The file goes out as it is read, never held in memory whole.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      // Only a regular file is sent, since its size from fstat is what the body's length and the
      // progress total are taken from.
      if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        reply->reject("cannot read " + path);
        return;
      }
      const auto total = static_cast<std::uint64_t>(st.st_size);
      std::uint64_t reported = 0;  // a body sent again after a redirect is not counted twice
      // pread at an explicit offset lets the client read again from any point, such as after a
      // redirect, with no shared file position to move.
      request.body_reader = http::BodyReader{
          total, [fd, total, &reported, progress](std::uint64_t offset, char* buffer, std::size_t n) -> std::size_t {
            ssize_t got;
            do got = ::pread(fd, buffer, n, static_cast<off_t>(offset));
            while (got < 0 && errno == EINTR);
            // Gives 0 both at the end of the file and on a read error.
            if (got <= 0) return 0;
            const std::uint64_t end = offset + static_cast<std::uint64_t>(got);
            // Only bytes past the furthest offset already reported count. For a 1000-byte file
            // sent again from 0 after 500 bytes, reads up to 500 report nothing, and the next
            // read, ending at 800, reports 300.
            if (progress && end > reported) {
              progress->send(dump({{"progress", end - reported}, {"total", total}}));
              reported = end;
            }
            return static_cast<std::size_t>(got);
          }};
      // Unlike the download, this collects the whole response; the file is closed only once the
      // client is done with the reader.
      auto result = client.fetch(request);
      ::close(fd);
      if (auto* e = std::get_if<http::Error>(&result)) {
        reply->reject(e->text);
        return;
      }
      auto& r = std::get<http::Response>(result);
      if (r.head.status < 200 || r.head.status >= 300) {
        reply->reject("request failed with status code " + std::to_string(r.head.status));
        return;
      }
      // The 2xx response body is answered as text, through http::body_text.
      reply->resolve(dump(http::body_text(r.head, r.body)));
    });
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_http_plugin() { return std::make_unique<HttpPlugin>(); }
std::unique_ptr<Plugin> make_upload_plugin() { return std::make_unique<UploadPlugin>(); }

}  // namespace corlumo::shell
