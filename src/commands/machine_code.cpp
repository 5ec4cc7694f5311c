// get_app_machine_code: the code that the installed product keeps in its data
// folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/commands.hpp"
#include "common/utf8.hpp"
#include "platform/dirs/dirs.hpp"

namespace corlumo {

namespace {

// The file is a small settings file; a larger one is not taken.
constexpr std::size_t kMaxConfigSize = 1 << 20;

// The whole text of a regular file of at most kMaxConfigSize bytes. This runs
// on the main thread, so nothing here may wait or read without end: the
// opening does not wait (O_NONBLOCK; a FIFO would wait for a writer), and what
// is not a regular file (a FIFO, a device such as /dev/zero, a folder) is not
// read at all.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxConfigSize) {
    ::close(fd);
    return std::nullopt;
  }
  // The file may grow while it is read: one byte beyond the limit is enough
  // to know that it is too large.
  std::string text(kMaxConfigSize + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxConfigSize) return std::nullopt;
  text.resize(got);
  return text;
}

}  // namespace

std::optional<std::string> get_app_machine_code(const AppHandle* app) {
  std::optional<std::filesystem::path> support;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/') {
    support = std::filesystem::path(data);
  } else if (auto home = app ? app->home_dir() : dirs::home_dir()) {
    support = *home / ".local" / "share";
  }
  if (!support) return std::nullopt;
  std::filesystem::path file = *support / "Corlumo" / "config.json";

  std::optional<std::string> text = read_small_file(file);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;

  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find("machineCode");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace corlumo
