#include "commands/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string_view>

#include "commands/commands.hpp"
#include "common/errors.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer_stats/transfer_stats.hpp"

namespace corlumo {

namespace {

std::atomic<long long> g_stall_limit_ms{60'000};
std::atomic<std::uint64_t> g_stall_min_bytes{1024};

// The most of an error response's body that is kept for the error text.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// A file behind an 8192-byte buffer. A chunk that does not fit in the free
// space first empties the buffer; a chunk of a whole buffer or more then goes
// to the file directly, a smaller one into the buffer.
class BufferedFile {
 public:
  static constexpr std::size_t kCapacity = 8192;

  // What is still buffered goes to the file when the writer is released,
  // also after a failed transfer (errors are then ignored).
  ~BufferedFile() {
    if (fd_ < 0) return;
    flush_buffer();
    ::close(fd_);
  }

  // errno on failure, 0 on success. This runs inside the transfer, where no
  // stall limit reaches, so nothing here may wait: the opening does not wait
  // (O_NONBLOCK, which the writes then drop again), and a FIFO is refused,
  // since writing into it would wait for its reader. Its text is the one
  // that the system gives for a FIFO that nobody reads.
  int create(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd_ < 0) return errno;
    struct stat st {};
    int e = ::fstat(fd_, &st) != 0 ? errno : S_ISFIFO(st.st_mode) ? ENXIO : 0;
    if (e == 0 && ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) e = errno;
    if (e != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return e;
  }

  int write(std::string_view data) {
    if (data.size() > kCapacity - used_) {
      if (int e = flush_buffer()) return e;
    }
    if (data.size() >= kCapacity) return write_all(data.data(), data.size());
    std::copy(data.begin(), data.end(), buf_ + used_);
    used_ += data.size();
    return 0;
  }

  int flush() { return flush_buffer(); }

 private:
  int flush_buffer() {
    if (used_ == 0) return 0;
    int e = write_all(buf_, used_);
    used_ = 0;
    return e;
  }

  int write_all(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return 0;
  }

  int fd_ = -1;
  char buf_[kCapacity];
  std::size_t used_ = 0;
};

}  // namespace

std::chrono::milliseconds download_stall_limit() {
  return std::chrono::milliseconds(g_stall_limit_ms.load());
}

void set_download_stall_limit(std::chrono::milliseconds limit) { g_stall_limit_ms = limit.count(); }

std::uint64_t download_stall_min_bytes() { return g_stall_min_bytes.load(); }

void set_download_stall_min_bytes(std::uint64_t bytes) { g_stall_min_bytes = bytes; }

std::string DownloadError::display_text() const {
  switch (kind) {
    case Kind::Io: return os_errno != 0 ? errors::os_error(os_errno) : text;
    case Kind::Request: return text;
    case Kind::HttpStatus: return errors::status_error(status, text);
  }
  return text;
}

std::optional<DownloadError> download_stream(const std::string& url, const std::string& file_path,
                                             const Headers& headers,
                                             const std::optional<std::string>& body,
                                             std::optional<bool> no_proxy, const ChannelPtr& progress) {
  const http::Client client(http::Client::Options{.proxies = !no_proxy.value_or(false)});

  http::Request request;
  request.method = body ? "POST" : "GET";
  request.url = url;
  request.body = body;
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  request.stall_limit = download_stall_limit();
  request.stall_min_bytes = download_stall_min_bytes();

  // What the callbacks found.
  std::optional<DownloadError> io_error;
  bool status_failed = false;
  http::ResponseHead head;
  std::string error_body;
  std::uint64_t total = 0;

  BufferedFile file;
  std::optional<transfer_stats::TransferMeter> meter;

  auto on_head = [&](const http::ResponseHead& h) {
    head = h;
    if (h.status < 200 || h.status > 299) {
      status_failed = true;
      return true;
    }
    total = h.content_length.value_or(0);
    // A NUL byte would cut the path short and create another file.
    if (file_path.find('\0') != std::string::npos) {
      io_error = DownloadError::io("file path contains a NUL byte");
      return false;
    }
    if (int e = file.create(file_path)) {
      io_error = DownloadError::io(e);
      return false;
    }
    meter = transfer_stats::TransferMeter::start();
    return true;
  };

  auto on_chunk = [&](std::string_view chunk) {
    if (status_failed) {
      std::size_t room = kMaxErrorBody - error_body.size();
      error_body.append(chunk.substr(0, room));
      return error_body.size() < kMaxErrorBody;
    }
    if (int e = file.write(chunk)) {
      io_error = DownloadError::io(e);
      return false;
    }
    transfer_stats::record_chunk(*meter, chunk.size());
    const transfer_stats::DownloadProgress message{chunk.size(), meter->total_transferred, total,
                                                   meter->transfer_speed};
    if (auto text = transfer_stats::serialize_progress(message)) {
      if (progress) progress->send(std::move(*text));  // a page gone away changes nothing
    }
    return true;
  };

  auto err = client.send(request, on_head, on_chunk);

  if (io_error) return io_error;
  if (status_failed) {
    // A body that could not be read in full gives an empty text; one cut at
    // the size limit keeps what was read.
    const bool read_ok = !err || err->kind == http::Error::Kind::Consumer;
    return DownloadError::status_error(static_cast<std::uint16_t>(head.status),
                                       read_ok ? http::body_text(head, error_body) : std::string());
  }
  if (err) return DownloadError::request(err->text);
  if (int e = file.flush()) return DownloadError::io(e);
  return std::nullopt;
}

void download_task(Call call) {
  ArgDecoder decoder(call);
  DownloadArgs a;
  if (!decoder.text("url", a.url) || !decoder.text("filePath", a.file_path) ||
      !decoder.headers("headers", a.headers) || !decoder.optional_text("body", a.body) ||
      !decoder.optional_bool("noProxy", a.no_proxy) || !decoder.channel("onProgress", a.on_progress))
    return call.reply->reject(decoder.error());

  // The transfer is blocking work (network and file): it runs on the blocking
  // pool and answers from there, so that this task holds no worker while it
  // waits. When the pool cannot grow, the transfer waits for one of its
  // threads; only when it has none and can start none does the transfer
  // reject with the operating system's error text. One that ends with an
  // exception is an I/O error with a text of its own.
  ReplyPtr reply = call.reply;
  auto transfer = [reply, a = std::move(a)] {
    std::optional<DownloadError> failure;
    try {
      failure = download_stream(a.url, a.file_path, a.headers, a.body, a.no_proxy, a.on_progress);
    } catch (const std::exception& e) {
      failure = DownloadError::io(std::string("the transfer task did not finish: ") + e.what());
    }
    if (failure) return reply->reject(failure->display_text());
    answer_null(*reply);
  };
  if (int e = runtime::blocking_pool().try_submit(std::move(transfer))) reply->reject(errors::os_error(e));
}

}  // namespace corlumo
