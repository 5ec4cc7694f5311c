// verify_file: compares a file's SHA-512, as base64 text, with the page's
// digest text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/commands.hpp"
#include "commands/decode.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/runtime.hpp"

namespace corlumo {

int open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> sha512_base64_of_file(const std::string& path) {
  // Only a regular file has an end to read to; anything else answers as
  // unreadable.
  const int fd = open_regular_file(path);
  if (fd < 0) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  crypto::Sha512 digest;
  unsigned char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    digest.update(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  auto d = digest.finish();
  return crypto::base64(d.data(), d.size());
}

void verify_file_task(Call call) {
  ArgDecoder args(call);
  std::string filepath, sha512;
  if (!args.text("filepath", filepath) || !args.text("sha512", sha512)) return call.reply->reject(args.error());
  // The opening, the reads and the digest updates run together as one job
  // on the blocking pool, which answers when it is done; this worker is free
  // meanwhile. A pool that cannot grow queues the job for its threads; only
  // when it has no thread and can start none does the job run here: a
  // regular file has an end, and the answer is the file's, never a false
  // made up for the lack of a thread.
  auto job = std::make_shared<std::function<void()>>(
      [reply = call.reply, filepath = std::move(filepath), sha512 = std::move(sha512)] {
        auto text = sha512_base64_of_file(filepath);
        answer_json(*reply, Json(text && *text == sha512));
      });
  if (runtime::blocking_pool().try_submit([job] { (*job)(); }) != 0) (*job)();
}

}  // namespace corlumo
